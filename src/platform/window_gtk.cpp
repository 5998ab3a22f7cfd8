/*
 * Runs one GTK window around a web view and turns other threads' calls into work on the GTK loop.
 * Run starts the page transport, builds the window around its address and token, launches the
 * start-up hook and stays in gtk_main until Quit. Dialog and clipboard calls block their caller
 * until the queued work, or the closing window, supplies a result. mu_ guards the transport
 * pointer, the running flag and the table of waits; GTK objects belong to the main thread. The
 * start-up, page-ready and before-close hooks run on separate threads, which Run joins before
 * destroying the window.
 */
#include "platform/window_gtk.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/desktop_open.hpp"
#include "platform/page_transport.hpp"

namespace velmorane::platform {
namespace {

namespace fs = std::filesystem;

// The script allow list, serveScheme and decidePolicy spell this origin out again, so all four
// must change together.
constexpr const char* kOrigin = "app://main";
constexpr const char* kStartPage = "app://main/";

// Runs `fn` on the GTK main loop. Safe from any thread; queued until the
// loop runs.
void onMain(std::function<void()> fn) {
  // On the heap because the caller may have returned before the loop gets to it; the destroy
  // notify below frees it once the source is removed.
  auto* box = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The web view's storage sits in the data folder, which must stay the
// user's alone however it came to be created first.
base::Status makePrivateDir(const fs::path& dir) {
  if (auto st = base::MakePrivateDirs(dir); !st) return base::Fail(base::Wrap("web view data folder: ", st.error()));
  ::chmod(dir.c_str(), 0700);
  return base::Ok();
}

// Puts a backslash before each quote and backslash, so the text can sit in a double-quoted script
// literal: a"b\c becomes a\"b\\c. The input must hold no line breaks or other control characters,
// which pass unchanged.
std::string jsonEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The page loads while the start-up hook runs, but its calls and its
// page-ready hook wait until the hook has returned: nothing the page asks
// for may find the App half started.
class AfterStartup final : public CallTarget {
 public:
  // Has accepts a null target but Invoke needs one, so Run passes this object to the transport
  // only when options.calls is set.
  explicit AfterStartup(const CallTarget* calls) : calls_(calls) {}

  [[nodiscard]] bool Has(std::string_view method) const override { return calls_ != nullptr && calls_->Has(method); }

  [[nodiscard]] base::Result<std::string> Invoke(const base::Context& ctx, std::string_view method,
                                                 std::string_view argsJson) const override {
    // Blocks the calling thread until Open. A call whose context ends before that gets the
    // context's error and never reaches the target.
    if (!Wait(ctx)) return base::Fail(ctx.Err().error());
    return calls_->Invoke(ctx, method, argsJson);
  }

  void Open() {
    {
      // open_ changes under mu_ so that a waiter cannot test it, miss the notification and sleep
      // on. It never goes back to false.
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

  // False when the context ended first.
  [[nodiscard]] bool Wait(const base::Context& ctx) const {
    std::unique_lock lock(mu_);
    // The stop token wakes the wait when the context is cancelled. The result is open_ itself, so
    // a context that ends after Open still yields true.
    return cv_.wait(lock, ctx.StopToken(), [this] { return open_; });
  }

 private:
  const CallTarget* calls_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool open_ = false;
};

// The thread that calls Run becomes the GTK thread. Window, dialog and clipboard methods called
// from other threads queue a closure with onMain, or use onMainWait when they need an answer.
class WindowShell final : public Shell {
 public:
  explicit WindowShell(AssetLookup assets) : assets_(std::move(assets)) {}

  // Blocks until Quit. A missing display, a transport that does not start or a window that cannot
  // be built returns an error before the start-up thread exists. options must outlive the call, as
  // callbacks read it through options_.
  base::Status Run(const ShellOptions& options) override {
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      return base::Fail(base::Errorf("no display: cannot open a display (DISPLAY={:?}, WAYLAND_DISPLAY={:?})",
                                     display != nullptr ? display : "", wayland != nullptr ? wayland : ""));
    }
    // Recorded before hooks exist: onMainWait compares against it to refuse a wait that would
    // block the loop it depends on.
    mainThread_ = std::this_thread::get_id();
    options_ = &options;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    // Lives on this stack frame and is captured by reference by the start-up and page-ready
    // threads, so both are joined before Run returns.
    AfterStartup started(options.calls);

    PageTransportOptions topts;
    topts.calls = options.calls != nullptr ? &started : nullptr;
    topts.origin = kOrigin;
    // The page-ready hook gets its own thread because started.Wait may last as long as start-up,
    // which would hold up the transport.
    topts.onReady = [this, &started] {
      startHook([this, &started] {
        if (started.Wait(ctx_) && options_->hooks.onDomReady) options_->hooks.onDomReady(ctx_);
      });
    };
    topts.onWindowOp = [this](std::string_view op, std::string_view edge) {
      // Copied into strings because the closure runs later, when the text behind the views may be
      // gone.
      onMain([this, op = std::string(op), edge = std::string(edge)] { windowOp(op, edge); });
    };
    topts.onOpenURL = [this](std::string_view url) {
      if (auto st = OpenURL(url); !st) base::Logf("velmorane: open link: {}", st.error());
    };
    // Started before the window is built, because buildWindow writes the transport's address and
    // token into the page script.
    auto transport = PageTransport::Start(std::move(topts));
    if (!transport) return base::Fail(transport.error());
    {
      std::lock_guard lock(mu_);
      transport_ = transport->get();
    }

    if (auto st = buildWindow(options, **transport); !st) {
      (*transport)->Close();
      return st;
    }

    {
      std::lock_guard lock(mu_);
      // Set before the start-up thread begins, so a dialog asked for in onStartup waits for
      // gtk_main instead of being refused as closed.
      running_ = true;
    }

    // Start-up may take a while (the vault, key derivation), and so does
    // the web engine's first page (its processes start): the two overlap.
    startup_ = std::thread([this, &started] {
      if (options_->hooks.onStartup) options_->hooks.onStartup(ctx_);
      started.Open();
    });
    webkit_web_view_load_uri(view_, kStartPage);
    if (options.startHidden) {
      // Realised but not mapped, the window lets the page load out of sight. Presenting it later
      // does not show its children, hence the explicit show of the view.
      gtk_widget_show(GTK_WIDGET(view_));
      gtk_widget_realize(window_);
    } else {
      gtk_widget_show_all(window_);
    }

    // A Quit that came before the loop skips it. One that arrives just after this test still
    // works, because its queued closure runs inside gtk_main.
    if (!quitRequested_.load()) gtk_main();

    {
      // With running_ false no new wait can register, and with transport_ null Emit does nothing;
      // both must hold before the waits are failed and the transport is closed.
      std::lock_guard lock(mu_);
      running_ = false;
      transport_ = nullptr;
    }
    // Releases threads blocked in a dialog or clipboard call. The joins below could otherwise wait
    // for a hook that waits for a loop no longer running.
    failPendingDialogs();
    (*transport)->Close();
    startup_.join();
    joinHooks();
    if (window_ != nullptr) gtk_widget_hide(window_);
    // Runs on the GTK thread with the context still live, so it can use ctx_ but a message box
    // asked for here is refused.
    if (options.hooks.onShutdown) options.hooks.onShutdown(ctx_);
    cancel();
    // The view goes with the window. Both pointers are cleared before the drain below, so leftover
    // window closures find null and return.
    if (window_ != nullptr) gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
    // Run what was queued for the loop so that nothing queued is lost.
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    return base::Ok();
  }

  void Emit(std::string_view name, std::string payloadJson) override {
    // Held across the transport call: Run clears transport_ under this lock before closing, so the
    // transport is not closed in the middle of an event.
    std::lock_guard lock(mu_);
    if (transport_ != nullptr) transport_->Emit(name, payloadJson);
  }

  base::Result<std::string> MessageDialog(const MessageDialogOptions& options) override {
    if (std::this_thread::get_id() == mainThread_) {
      return base::Fail("shell: a message box cannot wait on the window's own thread");
    }
    // options is captured by value: if the window closes first, this call returns while the
    // closure is still queued, and a reference would dangle.
    auto fut = onMainWait<base::Result<std::string>>([this, options](auto resolve) { showDialog(options, resolve); });
    return fut;
  }

  base::Result<std::string> OpenFileDialog(const FileDialogOptions& options) override {
    return firstChosen(choose(GTK_FILE_CHOOSER_ACTION_OPEN, false, options));
  }
  base::Result<std::vector<std::string>> OpenFilesDialog(const FileDialogOptions& options) override {
    return choose(GTK_FILE_CHOOSER_ACTION_OPEN, true, options);
  }
  base::Result<std::string> SaveFileDialog(const FileDialogOptions& options) override {
    return firstChosen(choose(GTK_FILE_CHOOSER_ACTION_SAVE, false, options));
  }
  base::Result<std::string> OpenFolderDialog(const FileDialogOptions& options) override {
    return firstChosen(choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, options));
  }

  base::Result<std::string> ClipboardReadText() override {
    return onMainWait<base::Result<std::string>>([](auto resolve) {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      // Runs the main loop until the clipboard's owner answers, so other queued work may run
      // before it returns. Null, meaning no text, becomes an empty string.
      gchar* text = gtk_clipboard_wait_for_text(cb);
      std::string out = text != nullptr ? text : "";
      g_free(text);
      resolve(out);
    });
  }

  base::Status ClipboardWriteText(std::string_view text) override {
    auto r = onMainWait<base::Result<std::string>>([t = std::string(text)](auto resolve) {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, t.data(), static_cast<gint>(t.size()));
      gtk_clipboard_store(cb);
      resolve(std::string());
    });
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  void Show() override {
    onMain([this] {
      if (window_ != nullptr) gtk_window_present(GTK_WINDOW(window_));
    });
  }
  void Unminimise() override {
    onMain([this] {
      if (window_ != nullptr) gtk_window_deiconify(GTK_WINDOW(window_));
    });
  }
  void Centre() override {
    onMain([this] {
      if (window_ == nullptr) return;
      GdkDisplay* display = gtk_widget_get_display(window_);
      GdkWindow* gdkWin = gtk_widget_get_window(window_);
      GdkMonitor* monitor = gdkWin != nullptr ? gdk_display_get_monitor_at_window(display, gdkWin)
                                              : gdk_display_get_primary_monitor(display);
      if (monitor == nullptr) return;
      GdkRectangle area;
      gdk_monitor_get_workarea(monitor, &area);
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      // The work area's origin counts: for an area at 0,27 of 1920 by 1053 and a window of 1000 by
      // 700, x is 460 and y is 27 + 176 = 203.
      gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - w) / 2, area.y + (area.height - h) / 2);
    });
  }

  void Quit() override {
    // Set before queueing, so that Run skips gtk_main if the request comes first; the closure then
    // runs in the final drain, where the loop level is 0 and gtk_main_quit is not called.
    quitRequested_ = true;
    onMain([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  std::string PageOrigin() const override { return kOrigin; }

  base::Status OpenURL(std::string_view url) override {
    // The check comes first, so a refused address never reaches the desktop's handler.
    if (auto st = CheckExternalURL(url); !st) return st;
    if (auto st = LaunchDefaultForURI(std::string(url)); !st) return base::Fail(base::Wrap("open link: ", st.error()));
    return base::Ok();
  }

 private:
  template <typename T>
  using Resolver = std::function<void(T)>;

  // Runs `work` on the main loop and waits for the value it resolves. A
  // window that closes first fails the wait instead of leaving it hanging.
  template <typename T>
  T onMainWait(std::function<void(Resolver<T>)> work) {
    if (std::this_thread::get_id() == mainThread_) return base::Fail("shell: called on the window's own thread");
    auto promise = std::make_shared<std::promise<T>>();
    auto fut = promise->get_future();
    int id;
    {
      std::lock_guard lock(mu_);
      // Tested under the lock that also covers adding the entry. Run clears running_ before
      // failPendingDialogs empties pending_, so no wait can slip in after that sweep and hang.
      if (!running_) return base::Fail("shell: the window is closed");
      id = ++nextWait_;
      pending_[id] = [promise](const std::string& why) { promise->set_value(base::Fail(why)); };
    }
    // The entry in pending_ is the right to answer: whoever removes it sets the promise. A late or
    // second answer finds erase returning 0 and stops, because setting a promise twice throws.
    auto resolve = [this, id, promise](T value) {
      {
        std::lock_guard lock(mu_);
        if (pending_.erase(id) == 0) return;
      }
      promise->set_value(std::move(value));
    };
    onMain([work = std::move(work), resolve] { work(resolve); });
    return fut.get();
  }

  void failPendingDialogs() {
    std::map<int, std::function<void(const std::string&)>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(pending_);
    }
    for (auto& [id, fail] : all) fail("shell: the window is closed");
  }

  void showDialog(const MessageDialogOptions& o, const Resolver<base::Result<std::string>>& resolve) {
    if (window_ == nullptr) return resolve(base::Fail("shell: the window is closed"));
    GtkMessageType type = o.type == "warning"    ? GTK_MESSAGE_WARNING
                          : o.type == "error"    ? GTK_MESSAGE_ERROR
                          : o.type == "question" ? GTK_MESSAGE_QUESTION
                                                 : GTK_MESSAGE_INFO;
    // Custom labels win over the type. Without them a question gets Yes and No, and the other
    // types a single OK.
    bool yesNo = o.buttons.empty() && o.type == "question";
    GtkButtonsType buttons = !o.buttons.empty() ? GTK_BUTTONS_NONE : yesNo ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_),
                                               static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                               type, buttons, "%s", o.title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", o.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), o.title.c_str());

    auto labels = std::make_shared<std::vector<std::string>>();
    if (!o.buttons.empty()) {
      for (std::size_t i = 0; i < o.buttons.size(); ++i) {
        // The response id is the label's index. GTK's built-in ids are negative and cannot clash:
        // with Save and Discard, a click on Discard gives 1, which the handler turns back into
        // that label.
        gtk_dialog_add_button(GTK_DIALOG(dialog), o.buttons[i].c_str(), static_cast<gint>(i));
        if (o.buttons[i] == o.defaultButton) gtk_dialog_set_default_response(GTK_DIALOG(dialog), static_cast<gint>(i));
      }
      *labels = o.buttons;
    } else if (yesNo) {
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), o.defaultButton == "Yes" ? GTK_RESPONSE_YES : GTK_RESPONSE_NO);
    }
    struct Ctx {
      std::shared_ptr<std::vector<std::string>> labels;
      std::string cancel;
      bool yesNo;
      Resolver<base::Result<std::string>> resolve;
    };
    // Owned by the signal connection, whose destroy notify deletes it with the dialog even if no
    // response was ever given.
    auto* c = new Ctx{labels, o.cancelButton, yesNo, resolve};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          auto* cx = static_cast<Ctx*>(data);
          std::string answer;
          if (response >= 0 && static_cast<std::size_t>(response) < cx->labels->size()) {
            answer = (*cx->labels)[static_cast<std::size_t>(response)];
          } else if (response == GTK_RESPONSE_YES) {
            answer = "Yes";
          } else if (response == GTK_RESPONSE_NO) {
            answer = "No";
          } else if (response == GTK_RESPONSE_OK) {
            answer = "Ok";
          } else {
            // Closed with Escape or the title bar: the cancel answer.
            answer = !cx->cancel.empty() ? cx->cancel : cx->yesNo ? "No" : "";
          }
          // Comes before the destroy, which drops the connection that owns cx.
          cx->resolve(answer);
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        c, [](gpointer data, GClosure*) { delete static_cast<Ctx*>(data); }, static_cast<GConnectFlags>(0));
    gtk_widget_show_all(dialog);
  }

  using Chosen = base::Result<std::vector<std::string>>;

  // An error stays an error, while a cancelled chooser becomes a successful empty string that
  // callers must tell from a path.
  static base::Result<std::string> firstChosen(Chosen chosen) {
    if (!chosen) return base::Fail(chosen.error());
    return chosen->empty() ? std::string() : std::move(chosen->front());
  }

  Chosen choose(GtkFileChooserAction action, bool many, const FileDialogOptions& options) {
    return onMainWait<Chosen>([this, action, many, options](auto resolve) { showChooser(action, many, options, resolve); });
  }

  // Main thread. Answers the chosen paths; none when cancelled.
  void showChooser(GtkFileChooserAction action, bool many, const FileDialogOptions& o, const Resolver<Chosen>& resolve) {
    if (window_ == nullptr) return resolve(base::Fail("shell: the window is closed"));
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE            ? "_Save"
                         : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select"
                                                                           : "_Open";
    GtkWidget* dialog = gtk_file_chooser_dialog_new(o.title.c_str(), GTK_WINDOW(window_), action, "_Cancel",
                                                    GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, many ? TRUE : FALSE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (action != GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
      for (const auto& f : o.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.displayName.c_str());
        // One filter may hold several patterns: "*.pem; *.key" adds *.pem and *.key, and an empty
        // piece, as after a trailing semicolon, is skipped.
        for (auto pattern : base::Split(f.pattern, ';')) {
          pattern = base::TrimSpace(pattern);
          if (!pattern.empty()) gtk_file_filter_add_pattern(filter, std::string(pattern).c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
      }
    }
    if (!o.defaultFolder.empty()) gtk_file_chooser_set_current_folder(chooser, o.defaultFolder.c_str());
    if (!o.defaultName.empty()) {
      // A file to save may not exist yet, so its name goes into the entry field. Otherwise an
      // existing item is selected, which needs a full path and therefore a default folder.
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_name(chooser, o.defaultName.c_str());
      } else if (!o.defaultFolder.empty()) {
        gtk_file_chooser_select_filename(chooser, (fs::path(o.defaultFolder) / o.defaultName).c_str());
      }
    }

    auto* r = new Resolver<Chosen>(resolve);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
          std::vector<std::string> paths;
          // Any other response leaves paths empty, which is how a cancel is reported.
          if (response == GTK_RESPONSE_ACCEPT) {
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
            for (GSList* n = names; n != nullptr; n = n->next) paths.emplace_back(static_cast<char*>(n->data));
            g_slist_free_full(names, g_free);
          }
          (*static_cast<Resolver<Chosen>*>(data))(std::move(paths));
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        r, [](gpointer data, GClosure*) { delete static_cast<Resolver<Chosen>*>(data); }, static_cast<GConnectFlags>(0));
    gtk_widget_show_all(dialog);
  }

  // Builds the view and window without showing them. It fails when a storage folder cannot be
  // made, which is settled before any GTK or WebKit object is created.
  base::Status buildWindow(const ShellOptions& options, const PageTransport& transport) {
    WebKitWebsiteDataManager* data = nullptr;
    if (!options.stateDir.empty()) {
      fs::path base = fs::path(options.stateDir) / "webview";
      for (const auto& dir : {base / "data", base / "cache"}) {
        if (auto st = makePrivateDir(dir); !st) return st;
      }
      data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(), "base-cache-directory",
                                             (base / "cache").c_str(), nullptr);
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(context, "app", &WindowShell::serveScheme, this, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = "window.__velmorane = Object.freeze({\"ws\":\"" + jsonEscape(transport.URL()) +
                         "\",\"token\":\"" + jsonEscape(transport.Token()) + "\"});";
    const char* allow[] = {"app://main/*", nullptr};
    // Top frame and own pages only, so framed or foreign documents do not get the token; document
    // start puts it in place before the page's own scripts run.
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);

    // Starts with a floating reference that the window takes over when the view is added to it;
    // view_ owns nothing.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                         nullptr));
    g_object_unref(context);
    g_object_unref(content);
    GdkRGBA bg{options.background.r / 255.0, options.background.g / 255.0, options.background.b / 255.0,
               options.background.a / 255.0};
    webkit_web_view_set_background_color(view_, &bg);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowShell::decidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                       return nullptr;  // no second window, ever
                     }),
                     nullptr);
    // The built-in menu offers Reload and Back; the page brings its own.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                    -> gboolean { return TRUE; }),
                     nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(window_);
    gtk_window_set_title(win, options.title.c_str());
    gtk_window_set_decorated(win, options.frameless ? FALSE : TRUE);
    gtk_window_set_default_size(win, options.width, options.height);
    GdkGeometry hints{};
    hints.min_width = options.minWidth;
    hints.min_height = options.minHeight;
    gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (!options.resizable) {
      // A window that may not be resized takes its child's requested size,
      // which the page's "size" operation changes.
      gtk_window_set_resizable(win, FALSE);
      gtk_widget_set_size_request(GTK_WIDGET(view_), options.width, options.height);
    }
    if (options.utility) {
      gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
      gtk_window_set_skip_taskbar_hint(win, TRUE);
      gtk_window_set_skip_pager_hint(win, TRUE);
      gtk_window_set_keep_above(win, TRUE);
      // Without an RGBA visual the transparent parts would be drawn black;
      // where no compositor runs they are black whatever we do.
      GdkScreen* screen = gtk_widget_get_screen(window_);
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual != nullptr) {
        gtk_widget_set_visual(window_, visual);
      }
      gtk_widget_set_app_paintable(window_, TRUE);
      // The page keeps the window's place for the next start, but the web
      // engine cannot tell it where the window is: the shell does.
      g_signal_connect(window_, "configure-event", G_CALLBACK(&WindowShell::reportPosition), this);
    } else {
      gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    }

    // The window's own background shows until the web view paints.
    GtkCssProvider* css = gtk_css_provider_new();
    // CSS takes colours as 0 to 255 but alpha as 0 to 1: 128 is written as 0.502.
    std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", options.background.r,
                                   options.background.g, options.background.b, options.background.a / 255.0);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // The title bar takes the same path as the page's quit operation. Returning TRUE stops GTK
    // from destroying the window before the hook has decided.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       static_cast<WindowShell*>(self)->requestClose();
                       return TRUE;  // closing is decided off this thread
                     }),
                     this);
    return base::Ok();
  }

  static void serveScheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<WindowShell*>(self);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    const webassets::Asset* asset = nullptr;
    if (uri.starts_with("app://main/")) {
      std::string_view path = uri.substr(std::string_view("app://main").size());
      std::string_view bare = path.substr(0, path.find_first_of("?#"));
      if (bare == "/" || bare == "/index.html") path = shell->options_->startPage;
      asset = shell->assets_(path);
    }
    if (asset == nullptr) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    // The bytes are not copied and no free function is given, so an AssetLookup must return assets
    // that stay in place while WebKit reads the stream.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->body.data(),
                                                               static_cast<gssize>(asset->body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    std::string type(asset->contentType);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Headers given here replace the response's own, content type
    // included: without it style sheets have no type and strict mode
    // refuses them.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    std::string csp(webassets::ContentSecurityPolicy());
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // Takes ownership of the headers, so they are not released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean reportPosition(GtkWidget* w, GdkEvent*, gpointer self) {
    if (!gtk_widget_get_mapped(w)) return FALSE;  // not yet where the page put it
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    static_cast<WindowShell*>(self)->Emit("window:position", fmt::format(R"({{"x":{},"y":{}}})", x, y));
    return FALSE;
  }

  // Only the app's own pages load, and never again by reload (a reload
  // would drop every terminal). Clicked links go to the browser.
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(req);
    WebKitNavigationType kind = webkit_navigation_action_get_navigation_type(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && kind != WEBKIT_NAVIGATION_TYPE_RELOAD &&
        uri.starts_with("app://main/")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Scripted navigation elsewhere is simply dropped; a clicked link goes to OpenURL unless it is
    // an app: address.
    if (kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED && !uri.starts_with("app:")) {
      if (auto st = static_cast<WindowShell*>(self)->OpenURL(uri); !st) base::Logf("velmorane: open link: {}", st.error());
    }
    return TRUE;
  }

  // Main thread.
  void windowOp(const std::string& op, const std::string& edge) {
    if (window_ == nullptr) return;
    GtkWindow* win = GTK_WINDOW(window_);
    if (op == "minimise") {
      gtk_window_iconify(win);
    } else if (op == "toggle-maximise") {
      if (gtk_window_is_maximized(win)) {
        gtk_window_unmaximize(win);
      } else {
        gtk_window_maximize(win);
      }
    } else if (op == "quit") {
      requestClose();
    } else if (op == "keep-above") {
      // Window managers on Wayland ignore this; X11 ones honour it.
      gtk_window_set_keep_above(win, edge == "on" ? TRUE : FALSE);
    } else if (op == "size" || op == "move") {
      // The argument travels in the edge field: "W,H" or "X,Y".
      int a = 0, b = 0;
      // Both numbers are required, so "400" is ignored. A move may be negative, but a size counts
      // only from 1 to 4096 each way.
      if (std::sscanf(edge.c_str(), "%d,%d", &a, &b) != 2) return;
      if (op == "move") {
        gtk_window_move(win, a, b);  // no effect on Wayland, which places windows itself
      } else if (a > 0 && b > 0 && a <= 4096 && b <= 4096) {
        gtk_widget_set_size_request(GTK_WIDGET(view_), a, b);
        gtk_window_resize(win, a, b);
      }
    } else if (op == "drag" || op == "resize") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return;
      int x = 0, y = 0;
      // The request comes from the page and not from a GDK event, so the pointer is asked for its
      // position and button 1 is assumed.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (op == "drag") {
        gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
        return;
      }
      GdkWindowEdge e;
      if (edge == "top") {
        e = GDK_WINDOW_EDGE_NORTH;
      } else if (edge == "right") {
        e = GDK_WINDOW_EDGE_EAST;
      } else if (edge == "bottom") {
        e = GDK_WINDOW_EDGE_SOUTH;
      } else if (edge == "left") {
        e = GDK_WINDOW_EDGE_WEST;
      } else {
        return;
      }
      gtk_window_begin_resize_drag(win, e, 1, x, y, GDK_CURRENT_TIME);
    }
  }

  // The before-close hook may ask a message box, which needs the main loop:
  // it runs on a thread of its own; one at a time.
  void requestClose() {
    // Further close requests are ignored while one is being decided.
    if (closing_.exchange(true)) return;
    startHook([this] {
      bool keep = options_->hooks.onBeforeClose && options_->hooks.onBeforeClose(ctx_);
      // Reset in both cases, so a window kept open can be asked again.
      closing_ = false;
      if (!keep) Quit();
    });
  }

  void startHook(std::function<void()> fn) {
    std::lock_guard lock(hookMu_);
    hooks_.emplace_back(std::move(fn));
  }
  void joinHooks() {
    // Loops because a hook may start another. Joining happens outside hookMu_, or such a hook
    // would block in startHook while being waited for.
    for (;;) {
      std::vector<std::thread> all;
      {
        std::lock_guard lock(hookMu_);
        all.swap(hooks_);
      }
      if (all.empty()) return;
      for (auto& t : all) t.join();
    }
  }

  AssetLookup assets_;
  const ShellOptions* options_ = nullptr;
  std::thread::id mainThread_;
  base::Context ctx_ = base::Context::Background();
  // For the main thread alone; null before buildWindow and after teardown.
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::thread startup_;
  std::atomic<bool> quitRequested_{false};
  std::atomic<bool> closing_{false};

  std::mutex mu_;  // transport_, running_, pending_
  PageTransport* transport_ = nullptr;
  bool running_ = false;
  int nextWait_ = 0;
  // Waits not yet answered; calling an entry fails its wait with the given reason.
  std::map<int, std::function<void(const std::string&)>> pending_;

  std::mutex hookMu_;
  std::vector<std::thread> hooks_;
};

}  // namespace

std::unique_ptr<Shell> NewWindowShell(AssetLookup assets) { return std::make_unique<WindowShell>(std::move(assets)); }

}  // namespace velmorane::platform
