/*
 * Runs the start-up hooks on the thread that calls Run, sleeps there until Quit is called, and
 * then runs the shutdown hook. Run and Quit share one flag under a mutex, with a condition
 * variable to wake the sleeper.
 */
#include "platform/console_shell.hpp"

#include <condition_variable>
#include <mutex>

namespace velmorane::platform {
namespace {

class ConsoleShell final : public Shell {
 public:
  base::Status Run(const ShellOptions& options) override {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    if (options.hooks.onStartup) options.hooks.onStartup(ctx);
    if (options.hooks.onDomReady) options.hooks.onDomReady(ctx);
    {
      std::unique_lock lock(mu_);
      // The flag is tested before sleeping, so a Quit made during the start-up hooks is not lost.
      cv_.wait(lock, [&] { return quit_; });
    }
    // The shutdown hook still gets a live context; it is cancelled only afterwards.
    if (options.hooks.onShutdown) options.hooks.onShutdown(ctx);
    cancel();
    return base::Ok();
  }

  void Emit(std::string_view, std::string) override {}

  base::Result<std::string> MessageDialog(const MessageDialogOptions&) override {
    return base::Fail("shell: no window to show a message in");
  }

  void Show() override {}
  void Unminimise() override {}
  void Centre() override {}

  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  base::Status OpenURL(std::string_view) override { return base::Fail("shell: no browser without a desktop"); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

}  // namespace

std::unique_ptr<Shell> NewConsoleShell() { return std::make_unique<ConsoleShell>(); }

}  // namespace velmorane::platform
