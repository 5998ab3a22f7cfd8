#pragma once
// For tests of what a server does when the process runs out of file
// descriptors, as it does under a low `ulimit -n` with many connections
// held open by someone else.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace velmorane::testsupport {

// While it lives, the process has no free descriptor: every later open,
// socket, pipe or accept fails with EMFILE. Sockets made before it can
// still connect (that needs no new descriptor).
class DescriptorStarvation {
 public:
  DescriptorStarvation() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // The lowest free descriptor: every one below it is taken.
    int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    rlimit tight{static_cast<rlim_t>(lowest), saved_.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &tight);
  }
  ~DescriptorStarvation() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorStarvation(const DescriptorStarvation&) = delete;
  DescriptorStarvation& operator=(const DescriptorStarvation&) = delete;

 private:
  rlimit saved_{};
};

// Whether starving this process would make a sanitizer report a fault that
// is not there: UndefinedBehaviorSanitizer opens a pipe to check a virtual
// call whose types it has not met yet, and takes the failure for a bad
// object. The ThreadSanitizer and plain trees run these tests.
inline bool StarvationConfusesSanitizer() {
  return ::dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr;
}

// User and system time of this whole process so far, in seconds.
inline double ProcessCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

}  // namespace velmorane::testsupport
