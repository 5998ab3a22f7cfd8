// The executable: picks the mode this start runs in, builds App and runs the
// shell around it.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentmcp/serve.hpp"
#include "app/close_confirmation.hpp"
#include "app/launch.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "bridge/app.hpp"
#include "bridge/bindings.hpp"
#include "bridge/platform/platformapi.hpp"
#include "bridge/terminals/terminalsapi.hpp"
#include "elevated/elevated.hpp"
#include "platform/datadir_lock.hpp"
#include "platform/headless_shell.hpp"
#include "platform/shell.hpp"
#include "platform/single_instance.hpp"
#include "platform/system.hpp"
#include "platform/window_gtk.hpp"

namespace velmorane::app {
namespace {

[[noreturn]] void fatal(const std::string& message) {
  base::LogLine(message);
  std::fflush(nullptr);
  ::_exit(1);
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string currentDir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

bool hasFlag(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& a : args) {
    if (base::EqualFold(base::TrimSpace(a), flag)) return true;
  }
  return false;
}

// Threads that libraries start before main (the web engine's) do not block
// the stop signals; the handler that runs there passes the signal on to the
// waiting thread, or remembers it until that thread exists.
std::atomic<bool> stopWaiterSet{false};
pthread_t stopWaiter;
std::atomic<int> stopPending{0};

extern "C" void forwardStop(int sig) {
  if (stopWaiterSet.load()) {
    ::pthread_kill(stopWaiter, sig);
  } else {
    stopPending.store(sig);
  }
}

// SIGINT and SIGTERM end the program through the same orderly shut-down as
// closing the window. They are blocked in every thread and taken by one
// waiting thread, so no handler runs inside arbitrary code.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    struct sigaction sa {};
    sa.sa_handler = forwardStop;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
  }
  void OnSignal(std::function<void()> onStop) {
    std::thread([set = set_, onStop = std::move(onStop)] {
      stopWaiter = ::pthread_self();
      stopWaiterSet.store(true);
      // A short wait so that a signal remembered by the handler just as
      // this thread appeared is still seen.
      timespec tick{0, 200'000'000};
      while (stopPending.load() == 0 && sigtimedwait(&set, nullptr, &tick) < 0) {
      }
      onStop();
    }).detach();
  }

 private:
  sigset_t set_;
};

std::string jsonString(const std::string& s) {
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unique_ptr<platform::Shell> newShell(const std::vector<std::string>& args) {
  if (hasFlag(args, "--headless")) return platform::NewHeadlessShell();
  if (envOrEmpty("DISPLAY").empty() && envOrEmpty("WAYLAND_DISPLAY").empty()) {
    fatal("velmorane: no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
  }
  return platform::NewWindowShell();
}

// The overlay window: a second process that only reads the state file the
// main window's page publishes and hands clicked targets back through a new
// start. It never starts App's services and never takes the data-folder
// lock, which belongs to the main window.
base::Status runActivityOverlay(const launchConfiguration& cfg, const std::vector<std::string>& args,
                                StopSignals& signals) {
  auto built = cfg.QALive ? bridge::App::NewQALiveApp(cfg.DataDir)
               : cfg.QA   ? bridge::App::NewQAApp(cfg.DataDir)
                          : bridge::App::NewApp();
  if (!built) return base::Fail(built.error());
  std::unique_ptr<bridge::App> app = std::move(*built);
  std::unique_ptr<platform::Shell> shell = newShell(args);

  std::shared_mutex shellMu;
  bool started = false;
  auto onSecond = [&](const platform::SecondInstanceData&) {
    std::shared_lock lock(shellMu);
    if (!started) return;
    shell->Unminimise();
    shell->Show();
  };
  auto instance = platform::SingleInstance::Acquire(cfg.InstanceID, {args, currentDir()}, onSecond,
                                                    platform::DefaultInstanceDir());
  if (!instance) return base::Fail(instance.error());
  if (instance->handedOver) return base::Ok();

  bridge::Bindings bindings = bridge::Bindings::ForOverlay(*app);
  platform::ShellOptions options;
  options.title = cfg.Title;
  options.width = 380;
  options.height = 480;
  options.minWidth = 72;
  options.minHeight = 54;
  options.resizable = false;
  options.startHidden = true;
  options.utility = true;
  options.background = {0, 0, 0, 0};
  options.startPage = "/overlay.html";
  options.calls = &bindings;
  // The same web storage as the main window: the overlay follows its
  // language.
  if (auto dir = bridge::velmoraneDataDir(); dir) options.stateDir = *dir;
  options.hooks.onStartup = [&](const base::Context&) {
    std::unique_lock lock(shellMu);
    started = true;
  };
  options.hooks.onDomReady = [&](const base::Context&) { shell->Show(); };
  options.hooks.onShutdown = [&](const base::Context&) {
    std::unique_lock lock(shellMu);
    started = false;
  };
  options.hooks.onSecondInstance = onSecond;
  signals.OnSignal([&shell] { shell->Quit(); });
  return shell->Run(options);
}

int run(int argc, char** argv) {
  StopSignals signals;
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);

  // Helper modes run and end before anything else starts.
  {
    std::vector<std::string> whole(argv, argv + argc);
    auto helper = elevated::RunElevatedShellHelper(base::Context::Background(), whole);
    if (helper.handled) {
      if (!helper.status) base::Logf("velmorane elevated shell helper: {}", helper.status.error());
      return 0;
    }
  }
  if (argc == 2 && std::strcmp(argv[1], "agent-mcp") == 0) {
    auto st = agentmcp::Serve(base::Context::Background(), stdin, stdout,
                              envOrEmpty("VELMORANE_AGENT_TOOL_URL"), envOrEmpty("VELMORANE_AGENT_TOOL_TOKEN"));
    if (!st) base::Logf("velmorane agent mcp: {}", st.error());
    return 0;
  }

  auto home = platform::HomeDir();
  std::string dataDirEnv = envOrEmpty("VELMORANE_DATA_DIR");
  launchConfiguration cfg = resolveLaunchConfiguration(args, dataDirEnv, home ? *home : "");
  if (platform::IsElevated()) applyElevation(cfg);

  if (cfg.QA) {
    if (base::TrimSpace(dataDirEnv).empty() && !cfg.QALive && !home) {
      base::Logf("velmorane: home directory unavailable, QA state stays in {}: {}", cfg.DataDir, home.error());
    }
    // Every later data-folder lookup and every child process uses it.
    if (::setenv("VELMORANE_DATA_DIR", cfg.DataDir.c_str(), 1) != 0) {
      fatal(fmt::format("velmorane QA data directory: {}", std::strerror(errno)));
    }
    base::Logf("velmorane: isolated QA mode at {}", cfg.DataDir);
  }

  if (cfg.Overlay) {
    if (auto st = runActivityOverlay(cfg, args, signals); !st) base::Logf("velmorane activity overlay: {}", st.error());
    return 0;
  }

  auto built = cfg.QADownload ? bridge::App::NewQADownloadApp(cfg.DataDir)
               : cfg.QALive   ? bridge::App::NewQALiveApp(cfg.DataDir)
               : cfg.QA       ? bridge::App::NewQAApp(cfg.DataDir)
                              : bridge::App::NewApp();
  if (!built) fatal(fmt::format("velmorane: {}", built.error()));
  std::unique_ptr<bridge::App> app = std::move(*built);
  app->SetFatal([](const std::string& message) { fatal(message); });

  if (auto [folder, requested] = requestedLocalShell(args, ""); requested) {
    app->platform().QueueLocalShellLaunch(folder);
  }
  auto [target, targetValid] = requestedActivityTarget(args);

  // --headless is for the end-to-end tests: the pages over loopback HTTP,
  // no window.
  std::unique_ptr<platform::Shell> shell = newShell(args);
  app->SetShell(shell.get());
  app->SetEventSink([&shell](const base::Context&, std::string_view name, std::string payload) {
    shell->Emit(name, std::move(payload));
  });

  // The shell's context: set by start-up, cleared by shut-down, read by
  // hand-overs that may arrive at any time.
  std::shared_mutex shellMu;
  std::optional<base::Context> shellCtx;

  auto onSecond = [&](const platform::SecondInstanceData& data) {
    if (auto [folder, requested] = requestedLocalShell(data.args, data.workingDir); requested) {
      app->platform().QueueLocalShellLaunch(folder);
    }
    std::shared_lock lock(shellMu);
    if (!shellCtx) return;
    shell->Unminimise();
    shell->Show();
    if (auto [t, valid] = requestedActivityTarget(data.args); valid) shell->Emit("activity:open", jsonString(t));
  };

  auto instance = platform::SingleInstance::Acquire(cfg.InstanceID, {args, currentDir()}, onSecond,
                                                    platform::DefaultInstanceDir());
  if (!instance) fatal(fmt::format("velmorane: {}", instance.error()));
  if (instance->handedOver) return 0;
  // Taken after the hand-over, so that a second start in the same runtime
  // folder still hands over instead of being refused, and before the vault
  // store opens at start-up. A start with another runtime folder but the
  // same data folder ends here.
  std::optional<platform::DataDirLock> dataLock;
  if (auto dir = bridge::velmoraneDataDir(); dir) {
    auto lock = platform::DataDirLock::Acquire(*dir);
    if (!lock) fatal(fmt::format("velmorane: {}", lock.error()));
    dataLock.emplace(std::move(*lock));
  }

  bridge::Bindings bindings(*app);
  platform::ShellOptions options;
  options.title = cfg.Title;
  options.background = {12, 12, 14, 255};
  options.calls = &bindings;
  if (auto dir = bridge::velmoraneDataDir(); dir) options.stateDir = *dir;
  options.hooks.onStartup = [&](const base::Context& ctx) {
    {
      std::unique_lock lock(shellMu);
      shellCtx = ctx;
    }
    app->Startup(ctx);
  };
  options.hooks.onDomReady = [&](const base::Context&) {
    // The start-up benchmark times the start to this line.
    if (!envOrEmpty("VELMORANE_TRACE_STARTUP").empty()) base::LogLine("velmorane: page ready");
    if (targetValid) shell->Emit("activity:open", jsonString(target));
    if (cfg.QA) {
      shell->Centre();
      shell->Unminimise();
      shell->Show();
    }
  };
  options.hooks.onBeforeClose = [&](const base::Context&) {
    if (app->UpdateShutdownRequested.load()) return false;
    return preventCloseWithOpenSessions(app->terminals().ActiveSessionCount(), app->platform().Locale(),
                                        [&](const platform::MessageDialogOptions& o) { return shell->MessageDialog(o); });
  };
  options.hooks.onShutdown = [&](const base::Context& ctx) {
    {
      std::unique_lock lock(shellMu);
      shellCtx.reset();
    }
    app->Shutdown(ctx);
  };
  options.hooks.onSecondInstance = onSecond;

  signals.OnSignal([&shell] { shell->Quit(); });
  if (auto st = shell->Run(options); !st) fatal(fmt::format("velmorane: {}", st.error()));
  return 0;
}

}  // namespace
}  // namespace velmorane::app

int main(int argc, char** argv) { return velmorane::app::run(argc, argv); }
