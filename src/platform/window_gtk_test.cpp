#include "platform/window_gtk.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__)
// GLib is built without frame pointers: the fast unwinder stops inside it,
// and the suppressions for what its constructors allocate at load time never
// see the loader's frames. The slow unwinder does.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace velmorane::platform {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A private X server for the test, found through -displayfd so that
// parallel runs never pick the same display.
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
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// One X server for the whole run: GTK opens its display once per process
// and keeps it. Empty when Xvfb did not start.
const std::string& testDisplay() {
  static const std::string display = [] {
    static Xvfb x;
    if (x.display().empty()) return std::string();
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // Without a session bus GLib would start one tied to this X server, and
    // when the server goes at the end, GLib's bus connection ends the whole
    // process. The file chooser's settings and the accessibility bridge are
    // the ones that would ask for it.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmorane-test-bus", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    return x.display();
  }();
  return display;
}

// Takes a picture of the whole screen; true when it holds something.
bool screenshot(const std::string& path) {
  std::string cmd = "import -display " + testDisplay() + " -window root " + path;
  struct stat st {};
  return std::system(cmd.c_str()) == 0 && ::stat(path.c_str(), &st) == 0 && st.st_size > 1000;
}

// The page a smoke test needs: an inline script the policy must block, and
// a module that calls through the transport, paints, says ready, answers
// the event, and then tries to reload and to navigate away.
const webassets::Asset kPages[] = {
    {"/index.html", "text/html; charset=utf-8",
     "<!doctype html><html><head><meta charset=utf-8><title>smoke</title>"
     "<script>window.inlineRan = true;</script>"
     "<link rel=stylesheet href=/app.css>"
     "<script type=module src=/app.js></script></head>"
     "<body style=\"margin:0;font:48px sans-serif;color:#04140a\"><p id=out>loading</p></body></html>"},
    {"/app.js", "text/javascript; charset=utf-8",
     R"(const cfg = window.__velmorane;
const ws = new WebSocket(cfg.ws);
let next = 1;
const call = (method, args) => ws.send(JSON.stringify({ t: "call", id: next++, method, args }));
ws.onopen = () => {
  ws.send(JSON.stringify({ t: "hello", token: cfg.token }));
  call("Echo", [String(!!window.inlineRan), typeof cfg.token, location.href,
                getComputedStyle(document.getElementById("out")).letterSpacing]);
};
ws.onmessage = (m) => {
  const f = JSON.parse(m.data);
  if (f.t === "reply" && f.id === 1) {
    document.body.style.background = "#37b66a";
    document.getElementById("out").textContent = "bound call answered: " + JSON.stringify(f.result);
    ws.send(JSON.stringify({ t: "ready" }));
  } else if (f.t === "event" && f.name === "test:quit") {
    ws.send(JSON.stringify({ t: "window", op: "quit" }));
  } else if (f.t === "event") {
    call("Done", [f.name, f.data]);
    location.reload();
    location.href = "https://example.invalid/";
    setTimeout(() => call("StillHere", []), 1000);
  }
};
)"},
    {"/app.css", "text/css; charset=utf-8", "#out { letter-spacing: 3px; }"},
};

const webassets::Asset* findPage(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& a : kPages) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

// Runs `fn` on the GTK main loop and waits for it.
void onGtk(std::function<void()> fn) {
  struct Job {
    std::function<void()> fn;
    std::promise<void> done;
  } job{std::move(fn), {}};
  auto done = job.done.get_future();
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        j->fn();
        j->done.set_value();
        return G_SOURCE_REMOVE;
      },
      &job);
  done.wait();
}

// Waits for the file chooser to show, answers it with `response` as a user
// would, and tells what it offered.
json answerChooser(int response) {
  for (int i = 0; i < 600; ++i) {
    json seen;
    onGtk([&] {
      GList* all = gtk_window_list_toplevels();
      for (GList* w = all; w != nullptr; w = w->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(w->data);
        seen["title"] = gtk_window_get_title(GTK_WINDOW(w->data));
        seen["modal"] = gtk_window_get_modal(GTK_WINDOW(w->data)) == TRUE;
        gchar* folder = gtk_file_chooser_get_current_folder(chooser);
        seen["folder"] = folder != nullptr ? folder : "";
        g_free(folder);
        if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
          gchar* name = gtk_file_chooser_get_current_name(chooser);
          seen["name"] = name != nullptr ? name : "";
          g_free(name);
        }
        seen["filters"] = json::array();
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        for (GSList* f = filters; f != nullptr; f = f->next) {
          seen["filters"].push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
        }
        g_slist_free(filters);
        gtk_dialog_response(GTK_DIALOG(w->data), response);
        break;
      }
      g_list_free(all);
    });
    if (!seen.is_null()) return seen;
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

class Recorder : public CallTarget {
 public:
  bool Has(std::string_view) const override { return true; }
  base::Result<std::string> Invoke(const base::Context&, std::string_view method,
                                   std::string_view args) const override {
    std::lock_guard lock(mu);
    calls.emplace_back(method, args);
    cv.notify_all();
    return std::string(args);
  }
  // Waits (up to 60 s) for a call of `method`; its arguments.
  json await(std::string_view method) const {
    std::unique_lock lock(mu);
    json found;
    cv.wait_for(lock, 60s, [&] {
      for (const auto& [m, a] : calls) {
        if (m == method) {
          found = json::parse(a);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int count(std::string_view method) const {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& [m, a] : calls) n += m == method ? 1 : 0;
    return n;
  }
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable std::vector<std::pair<std::string, std::string>> calls;
};

// The real window on a real X server: the page comes from app://, reaches
// the back end through the loopback transport with the injected token,
// hears an event after it said ready, cannot reload or leave, quits through
// the before-close hook, and a message box that is open when the window
// quits fails instead of hanging. The page loads while start-up runs, yet
// its calls wait for start-up.
TEST(WindowShell, SmokeUnderXvfb) {
  ASSERT_FALSE(testDisplay().empty()) << "Xvfb did not start";

  std::mutex loadMu;
  std::condition_variable loadCv;
  bool scriptAsked = false;
  auto shell = NewWindowShell([&](std::string_view path) {
    if (path == "/app.js") {
      std::lock_guard lock(loadMu);
      scriptAsked = true;
      loadCv.notify_all();
    }
    return findPage(path);
  });
  Recorder calls;
  std::mutex mu;
  std::vector<std::string> journal;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    journal.push_back(std::move(s));
  };
  std::string stateDir = ::testing::TempDir() + "window-smoke-" + std::to_string(::getpid());
  ShellOptions options;
  options.title = "Velmorane";
  options.background = {12, 12, 14, 255};
  options.stateDir = stateDir;
  options.calls = &calls;
  options.hooks.onStartup = [&](const base::Context&) {
    {
      std::unique_lock lock(loadMu);
      note(loadCv.wait_for(lock, 60s, [&] { return scriptAsked; }) ? "page-loading" : "page-not-loading");
    }
    std::this_thread::sleep_for(200ms);  // the page's call must wait for this
    note(calls.count("Echo") == 0 ? "startup-before-page" : "startup-after-page");
  };
  options.hooks.onDomReady = [&](const base::Context&) {
    note("dom-ready");
    shell->Emit("test:ping", R"({"n":1})");
  };
  options.hooks.onBeforeClose = [&](const base::Context&) {
    note("before-close");
    return false;
  };
  options.hooks.onShutdown = [&](const base::Context&) { note("shutdown"); };

  std::atomic<bool> dialogFailed{false};
  std::thread driver([&] {
    json echo = calls.await("Echo");
    EXPECT_EQ(echo, json({"false", "string", "app://main/", "3px"}))
        << "inline script must be blocked, token injected, style sheets applied";
    EXPECT_EQ(calls.await("Done"), json({"test:ping", {{"n", 1}}}));
    EXPECT_EQ(calls.await("StillHere"), json::array());
    EXPECT_EQ(calls.count("Echo"), 1) << "the page reloaded";

    ASSERT_TRUE(shell->ClipboardWriteText("clip · board").has_value());
    EXPECT_EQ(shell->ClipboardReadText().value(), "clip · board");

    // File choosers: the save dialog proposes its folder, name and filter
    // and answers the accepted path; a cancelled one answers nothing.
    base::Result<std::string> saved, folder;
    std::thread saving([&] {
      saved = shell->SaveFileDialog({"Bericht speichern", {{"Textprotokoll (*.log)", "*.log"}}, stateDir, "report.log"});
    });
    EXPECT_EQ(answerChooser(GTK_RESPONSE_ACCEPT), json({{"title", "Bericht speichern"},
                                                        {"modal", true},
                                                        {"folder", stateDir},
                                                        {"name", "report.log"},
                                                        {"filters", {"Textprotokoll (*.log)"}}}));
    saving.join();
    EXPECT_EQ(saved.value_or("failed"), stateDir + "/report.log");
    std::thread choosing([&] { folder = shell->OpenFolderDialog({"Projektordner auswählen", {}, stateDir, ""}); });
    EXPECT_EQ(answerChooser(GTK_RESPONSE_CANCEL)["title"], "Projektordner auswählen");
    choosing.join();
    EXPECT_EQ(folder.value_or("failed"), "");

    std::thread dialog([&] {
      auto answer = shell->MessageDialog({"question", "Velmorane beenden?", "Es sind noch 2 Sessions geöffnet.",
                                          {}, "No", "No"});
      dialogFailed = !answer.has_value();
    });
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(screenshot(VELMORANE_SCREENSHOT_DIR "/window-smoke.png"));
    shell->Emit("test:quit", "");  // the page asks to quit, through the before-close hook
    dialog.join();
  });

  auto st = shell->Run(options);
  driver.join();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_TRUE(dialogFailed.load());
  EXPECT_EQ(journal, (std::vector<std::string>{"page-loading", "startup-before-page", "dom-ready", "before-close",
                                               "shutdown"}));
  struct stat data {};
  EXPECT_EQ(::stat((stateDir + "/webview/data").c_str(), &data), 0);
  EXPECT_EQ(data.st_mode & 0777, 0700u);
  std::string rm = "rm -rf " + stateDir;
  (void)std::system(rm.c_str());
}

// Answers the built page's start-up calls as the back end would.
class StartupCalls : public CallTarget {
 public:
  bool Has(std::string_view) const override { return true; }
  base::Result<std::string> Invoke(const base::Context&, std::string_view method, std::string_view) const override {
    {
      std::lock_guard lock(mu);
      calls.emplace_back(method);
    }
    cv.notify_all();
    if (method == "Platform") {
      return std::string(R"({"os":"linux","arch":"amd64","elevated":false,"deviceUser":"ada",)"
                         R"("qa":false,"qaLive":false,"qaDownload":false})");
    }
    return std::string("null");
  }
  // Waits (up to 60 s) until `method` was called `n` times; the calls so far.
  std::vector<std::string> await(std::string_view method, int n) const {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return std::count(calls.begin(), calls.end(), method) >= n; });
    return calls;
  }
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  mutable std::vector<std::string> calls;
};

// The front end as built, in the real window: its bundles and style sheet
// load from app:// under the policy, the page tells its language and reads
// the platform first, takes the launch queue, takes it again on the
// hand-over event, and paints its frame.
TEST(WindowShell, RunsTheBuiltPage) {
  ASSERT_FALSE(testDisplay().empty()) << "Xvfb did not start";
  auto shell = NewWindowShell();
  StartupCalls calls;
  ShellOptions options;
  options.title = "Velmorane";
  options.background = {11, 13, 18, 255};
  options.calls = &calls;

  std::thread driver([&] {
    auto first = calls.await("TakeLocalShellLaunches", 1);
    // Telling the back end its language goes out beside the platform
    // question, without waiting for it.
    EXPECT_EQ(std::erase(first, "SetLocale"), 1u);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), "Platform");
    shell->Emit("app:open-local-shell", "");
    auto later = calls.await("TakeLocalShellLaunches", 2);
    EXPECT_EQ(std::count(later.begin(), later.end(), "TakeLocalShellLaunches"), 2);
    std::this_thread::sleep_for(500ms);  // the frame paints
    EXPECT_TRUE(screenshot(VELMORANE_SCREENSHOT_DIR "/window-page.png"));
    shell->Quit();
  });
  auto st = shell->Run(options);
  driver.join();
  ASSERT_TRUE(st.has_value()) << st.error().message();
}

}  // namespace
}  // namespace velmorane::platform
