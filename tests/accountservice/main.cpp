// velmorane-account-double: the account service double as a program, for
// end-to-end tests and for trying the program's account features on one
// machine. Prints the service's URL on the first line of standard output
// and serves until SIGINT or SIGTERM. Browser sign-ins are approved at once
// as the account of --user.
//
// Usage: velmorane-account-double [--port N] [--user EMAIL] [--quiet]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "accountservice.hpp"
#include "base/log.hpp"

namespace {

int usage() {
  std::fputs("usage: velmorane-account-double [--port N] [--user EMAIL] [--quiet]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmorane;
  accountdouble::Options options;
  std::string user = "user@velmorane.test";
  bool quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--user" && i + 1 < argc) {
      user = argv[++i];
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      return usage();
    }
  }
  if (!quiet) options.log = [](const std::string& line) { base::LogLine(line); };

  // Wait for the signals on this thread; the service's thread must not take them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  accountdouble::AccountService service(options);
  service.SetAutoApprove(user);
  if (auto st = service.Start(); !st) {
    base::Logf("{}", st.error().message());
    return 1;
  }
  std::printf("%s\n", service.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  service.Stop();
  return 0;
}
