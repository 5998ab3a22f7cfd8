// velmorane-account-double: the account service double as a program, for
// end-to-end tests and for trying the program's account features on one
// machine. Prints the service's URL on the first line of standard output
// and serves until SIGINT or SIGTERM. Browser sign-ins are approved at once
// as the account of --user.
//
// With --commands it also reads one command a line on standard input, for
// tests that stage what a misbehaving service does, and answers each with
// one line on standard output:
//   rekey-device NAME   lists a new random public key under the id of the
//                       one device called NAME; answers "rekeyed ID FINGERPRINT"
//
// Usage: velmorane-account-double [--port N] [--user EMAIL] [--quiet] [--commands]

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "accountservice.hpp"
#include "base/log.hpp"
#include "base/random.hpp"
#include "synccrypto/devicekey.hpp"

namespace {

int usage() {
  std::fputs("usage: velmorane-account-double [--port N] [--user EMAIL] [--quiet] [--commands]\n", stderr);
  return 2;
}

std::string runCommand(velmorane::accountdouble::AccountService& service, const std::string& line) {
  using namespace velmorane;
  constexpr std::string_view kRekey = "rekey-device ";
  if (!line.starts_with(kRekey)) return "error: unknown command";
  auto ids = service.DevicesNamed(line.substr(kRekey.size()));
  if (ids.size() != 1) return fmt::format("error: {} devices of that name", ids.size());
  std::vector<std::uint8_t> key(32);
  if (auto st = base::RandomBytes(key); !st) return "error: " + st.error().message();
  if (auto st = service.SetDevicePublicKey(ids[0], key); !st) return "error: " + st.error().message();
  return fmt::format("rekeyed {} {}", ids[0], synccrypto::DeviceKeyFingerprint(key));
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmorane;
  accountdouble::Options options;
  std::string user = "user@velmorane.test";
  bool quiet = false;
  bool commands = false;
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
    } else if (arg == "--commands") {
      commands = true;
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
  if (commands) {
    // Ends with the process: the main thread leaves on a signal.
    std::thread([&service] {
      for (std::string line; std::getline(std::cin, line);) {
        std::printf("%s\n", runCommand(service, line).c_str());
        std::fflush(stdout);
      }
    }).detach();
  }
  int sig = 0;
  sigwait(&signals, &sig);
  service.Stop();
  return 0;
}
