#pragma once
// For tests that drive the real command-line tools (ssh-keygen, ssh-add):
// runs one shell command line and returns its exit code and output.

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace velmorane::testsupport {

struct Run {
  int code;
  std::string out;
};

// `cmd` must be built only from test-owned paths and literals. With
// `withStderr` the tool's error output is part of `out`, else dropped.
inline Run RunCommand(const std::string& cmd, bool withStderr) {
  std::string out;
  FILE* p = ::popen((cmd + (withStderr ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

}  // namespace velmorane::testsupport
