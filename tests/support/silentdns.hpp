#pragma once
// A name server that takes every query and never answers, for tests of
// time limits that a host name lookup must stay inside. The test runs again
// in a network and mount namespace of its own (util-linux unshare, which
// needs root): there the loopback interface is up, a UDP socket on
// 127.0.0.1:53 swallows the queries, and /etc/resolv.conf names it and
// tells the resolver to wait 30 s per query.
//
//   TEST(X, Y) {
//     if (!testsupport::InSilentDNS()) return testsupport::RerunInSilentDNS();
//     ... a lookup of any name not in /etc/hosts now hangs ...
//   }

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/run.hpp"

namespace velmorane::testsupport {

inline constexpr const char* kSilentDNSEnv = "VELMORANE_TEST_SILENT_DNS";

// True inside the rerun, once the silent name server is in place.
inline bool InSilentDNS() {
  if (std::getenv(kSilentDNSEnv) == nullptr) return false;
  static bool ready = [] {
    if (RunCommand("ip link set lo up", true).code != 0) return false;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // Kept open for the life of the process; nothing ever reads it.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    auto conf = std::filesystem::temp_directory_path() / ("silent-resolv-" + std::to_string(::getpid()));
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    return ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  }();
  EXPECT_TRUE(ready) << "silent name server not set up";
  return ready;
}

// Runs the current test again inside the namespaces and reports its result
// as this test's; skips where unshare or root is missing.
inline void RerunInSilentDNS() {
  // Inside already, with the set-up failed and reported: no rerun of the rerun.
  if (std::getenv(kSilentDNSEnv) != nullptr) return;
  if (::geteuid() != 0 || RunCommand("unshare -mn true", false).code != 0) {
    GTEST_SKIP() << "needs root and unshare for a private name server";
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  auto run = RunCommand(std::string(kSilentDNSEnv) + "=1 unshare -mn '" + self.string() + "' --gtest_filter='" + filter +
                            "'",
                        true);
  EXPECT_EQ(run.code, 0) << run.out;
}

}  // namespace velmorane::testsupport
