// Start-up of the real window against a bare page in the same web view, in
// the same run, under one private X server: the time from starting the
// process until its page says it is ready (the page transport's "ready").
//  - bare page: this program again (--bare), running the same window shell
//    with a page whose only script opens the transport and says ready;
//  - Velmorane: the executable as a new user starts it (normal mode, an
//    empty data folder).
// They take turns round by round, so that load from elsewhere on the
// machine falls on all alike. One unmeasured round of each warms the
// system's caches first. Given several executables (an older build beside
// the current one, say), each is measured in every round.
// Usage: startup_bench [rounds, default 10] [path of velmorane ...]

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "platform/window_gtk.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The line both pages' processes write when their page said it is ready.
constexpr std::string_view kReadyLine = "velmorane: page ready";
constexpr auto kStartLimit = std::chrono::seconds(30);

const velmorane::webassets::Asset kBarePage[] = {
    {"/index.html", "text/html; charset=utf-8",
     "<!doctype html><html><head><meta charset=utf-8><title>Velmorane</title>"
     "<script type=module src=/bare.js></script></head><body></body></html>"},
    {"/bare.js", "text/javascript; charset=utf-8",
     R"(const cfg = window.__velmorane;
const ws = new WebSocket(cfg.ws);
ws.onopen = () => {
  ws.send(JSON.stringify({ t: "hello", token: cfg.token }));
  ws.send(JSON.stringify({ t: "ready" }));
};)"},
};

int runBarePage(const std::string& stateDir) {
  auto shell = velmorane::platform::NewWindowShell([](std::string_view path) -> const velmorane::webassets::Asset* {
    if (path == "/") path = "/index.html";
    for (const auto& a : kBarePage) {
      if (a.path == path) return &a;
    }
    return nullptr;
  });
  velmorane::platform::ShellOptions options;
  options.title = "Velmorane";
  options.background = {12, 12, 14, 255};
  options.stateDir = stateDir;
  options.hooks.onDomReady = [](const velmorane::base::Context&) { velmorane::base::LogLine(kReadyLine); };
  if (auto st = shell->Run(options); !st) {
    std::fprintf(stderr, "bare page: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}

// A private X server, found through -displayfd so that it never takes a
// display that is in use.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1400x900x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') display_ += c;
    ::close(fds[0]);
    if (!display_.empty()) display_ = ":" + display_;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// Starts argv with the extra environment, and answers the milliseconds until
// it wrote the ready line; nothing when it ended or stayed silent too long.
std::optional<double> timeToReady(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& kv : extraEnv) {
    auto name = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(kv);
  }
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);

  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
    return std::nullopt;
  }

  std::optional<double> ms;
  std::string said;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + kStartLimit - Clock::now()).count();
    pollfd p{err[0], POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    auto n = ::read(err[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<std::size_t>(n));
    if (said.find(kReadyLine) != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  ::kill(pid, SIGTERM);
  // Drain what it says while it shuts down, so that it never blocks on a
  // full pipe.
  while (::read(err[0], std::array<char, 4096>().data(), 4096) > 0) {
  }
  ::close(err[0]);
  ::waitpid(pid, nullptr, 0);
  if (!ms) std::fprintf(stderr, "%s never said its page was ready:\n%s\n", args[0], said.c_str());
  return ms;
}

struct Summary {
  double median, min, p90;
};

Summary summarise(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front(), ms[std::min(ms.size() - 1, ms.size() * 9 / 10)]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--bare") return runBarePage(argv[2]);

  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::vector<std::string> apps(argv + std::min(argc, 2), argv + argc);
  if (apps.empty()) apps.emplace_back(VELMORANE_BINARY);
  std::string self = fs::canonical("/proc/self/exe").string();

  Xvfb x;
  if (x.display().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  // No desktop session: nothing may start a bus tied to the private X
  // server, and settings stay in memory, as under the window tests.
  std::vector<std::string> env = {"DISPLAY=" + x.display(), "WAYLAND_DISPLAY=",
                                  "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velmorane-bench-bus",
                                  "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1", "VELMORANE_TRACE_STARTUP=1"};

  auto scratch = fs::temp_directory_path() / ("velmorane-startup-bench-" + std::to_string(::getpid()));
  // Which -1 is the bare page, else the index of the executable.
  auto measure = [&](int which, int round) -> std::optional<double> {
    auto dir = scratch / std::to_string(round) / std::to_string(which);
    fs::create_directories(dir / "data");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    auto folders = env;
    folders.push_back("VELMORANE_DATA_DIR=" + (dir / "data").string());
    folders.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    auto ms = which < 0 ? timeToReady({self, "--bare", (dir / "data").string()}, folders)
                        : timeToReady({apps[static_cast<std::size_t>(which)]}, folders);
    fs::remove_all(dir);
    return ms;
  };

  // times[0] is the bare page's, times[1 + i] those of apps[i].
  std::vector<std::vector<double>> times(apps.size() + 1);
  int kinds = static_cast<int>(times.size());
  for (int round = 0; round <= rounds; ++round) {
    // Rotating who goes first spreads a trend in the machine's load.
    for (int k = 0; k < kinds; ++k) {
      int which = (k + round) % kinds - 1;
      auto ms = measure(which, round);
      if (!ms) {
        fs::remove_all(scratch);
        return 1;
      }
      if (round > 0) times[static_cast<std::size_t>(which + 1)].push_back(*ms);
    }
  }
  fs::remove_all(scratch);

  auto bare = summarise(times[0]);
  std::printf("start to page ready, %d rounds each (ms)   median     min     p90   over bare\n", rounds);
  std::printf("  bare page in the same web view      %7.0f %7.0f %7.0f\n", bare.median, bare.min, bare.p90);
  for (std::size_t i = 0; i < apps.size(); ++i) {
    auto app = summarise(times[i + 1]);
    std::printf("  Velmorane, new user                 %7.0f %7.0f %7.0f   %+5.0f (x%.2f)  %s\n", app.median, app.min,
                app.p90, app.median - bare.median, app.median / bare.median, apps[i].c_str());
  }
  return 0;
}
