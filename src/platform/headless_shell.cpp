/*
 * Runs the program without a window: a local HTTP server hands the embedded pages to an ordinary
 * browser, and a PageTransport carries calls and events between page and program. Run starts both,
 * prints the address to open and sleeps until Quit, then takes them down in order. Page requests
 * are handled on the server's thread, while the ready and close hooks get threads of their own;
 * state shared between them, such as the transport pointer and the queued dialog answers, is
 * guarded by one mutex. Dialogs take prepared answers instead of asking anyone.
 */
#include "platform/headless_shell.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "base/accept.hpp"
#include "base/log.hpp"
#include "base/strings.hpp"
#include "platform/page_transport.hpp"
#include "platform/desktop_open.hpp"
#include "webassets/assets.hpp"

namespace velmorane::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Keeps letters, digits and -_.~ and writes each other byte as a percent sign and two hex digits:
// a colon, 0x3a, becomes %3A. Bytes are read as unsigned, because isalnum and the table lookup
// must not get negative values.
std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Serves the embedded pages, one keep-alive connection at a time per
// socket, on the server's own thread. Only requests naming the server by
// its address are answered: a page of a DNS name rebound to 127.0.0.1
// sends its own name as Host and gets nothing. Anyone can connect, so only
// the newest few connections are kept.
class PageServer {
 public:
  base::Status Listen() {
    beast::error_code ec;
    // Port 0 lets the system choose a free one, which is read back once the socket is bound.
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(base::Errorf("headless: listen: {}", ec.message()));
    port_ = acceptor_.local_endpoint().port();
    host_ = "127.0.0.1:" + std::to_string(port_);
    // Queued before the thread starts: io_.run returns as soon as it has no work, which would end
    // the server at once.
    accept();
    thread_ = std::thread([this] { io_.run(); });
    return base::Ok();
  }
  std::uint16_t Port() const { return port_; }
  void Close() {
    // The acceptor, the timer and the sessions are used on the server's thread without a lock, so
    // closing is handed to that thread, and the join then waits for it to finish.
    asio::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      acceptPause_.cancel();
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Each pending read or write holds a shared pointer to its session, so the session lives as long
  // as an operation is under way and goes when a handler starts no other.
  struct Session : std::enable_shared_from_this<Session> {
    Session(PageServer& server, tcp::socket s) : owner(server), stream(std::move(s)) {}
    ~Session() { owner.sessions_.Remove(this); }
    PageServer& owner;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    http::response<http::string_body> res;

    void read() {
      // A fresh message for each request, while `buffer` is kept because it may already hold the
      // start of the next one.
      req = {};
      // Set once per round, so the thirty seconds cover waiting for the request and sending its
      // reply; an idle keep-alive connection ends this way too.
      stream.expires_after(std::chrono::seconds(30));
      http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return self->close();
        self->respond();
      });
    }
    void respond() {
      res = {};
      res.version(req.version());
      res.keep_alive(req.keep_alive());
      res.set("Content-Security-Policy", webassets::ContentSecurityPolicy());
      res.set("X-Content-Type-Options", "nosniff");
      res.set(http::field::cache_control, "no-store");
      const webassets::Asset* asset = nullptr;
      bool ownHost = req[http::field::host] == owner.host_;
      if (ownHost && (req.method() == http::verb::get || req.method() == http::verb::head)) {
        asset = webassets::Find(req.target());
      }
      if (!ownHost) {
        res.result(http::status::forbidden);
        res.keep_alive(false);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "forbidden";
      } else if (asset == nullptr) {
        res.result(req.method() == http::verb::get || req.method() == http::verb::head ? http::status::not_found
                                                                                         : http::status::method_not_allowed);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "not found";
      } else {
        res.result(http::status::ok);
        res.set(http::field::content_type, asset->contentType);
        if (req.method() == http::verb::get) res.body() = std::string(asset->body);
      }
      res.prepare_payload();
      // A HEAD reply for a page has an empty body, for which prepare_payload would announce length
      // 0; the header must give the size a GET would return.
      if (req.method() == http::verb::head) res.content_length(asset != nullptr ? asset->body.size() : res.body().size());
      // `res` must stay alive and unchanged until the write is done, which is why it is a member
      // and the next read starts only in this handler.
      http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec || !self->res.keep_alive()) return self->close();
        self->read();
      });
    }
    void close() {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.socket().close(ignored);
    }
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // An accept that fails for a lasting reason, such as too many open files, would fail again
        // at once, so the retry waits on a timer instead of spinning.
        acceptPause_.expires_after(backoff_.Failed(ec.message()));
        acceptPause_.async_wait([this](beast::error_code e) {
          if (!e && acceptor_.is_open()) accept();
        });
        return;
      }
      backoff_.Succeeded();
      beast::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<Session>(*this, std::move(s));
      // Making room for the new session may push out an older one; closing its socket fails its
      // pending operation, and so lets it go.
      if (auto oldest = sessions_.Add(session)) oldest->close();
      session->read();
      accept();
    });
  }

  // A browser opens a handful of connections per page.
  static constexpr std::size_t kMaxSessions = 32;

  std::string host_;
  // Must be declared before io_, so that it is destroyed after it: io_ drops the handlers still
  // pending, these release their sessions, and ~Session calls Remove here.
  base::Unproven<Session> sessions_{kMaxSessions};
  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  asio::steady_timer acceptPause_{io_};
  base::AcceptBackoff backoff_{"headless: page server accept"};
  std::thread thread_;
  std::uint16_t port_ = 0;
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell() {
    if (const char* raw = std::getenv("VELMORANE_TEST_DIALOG_ANSWERS"); raw != nullptr) {
      // One answer per line, used up in the order in which the dialogs ask.
      for (auto answer : base::Split(raw, '\n')) answers_.emplace_back(answer);
    }
  }

  base::Status Run(const ShellOptions& options) override {
    PageServer pages;
    // The server has to listen first, because its port is part of the origin given to the
    // transport.
    if (auto st = pages.Listen(); !st) return st;
    PageTransportOptions topts;
    topts.calls = options.calls;
    topts.origin = "http://127.0.0.1:" + std::to_string(pages.Port());
    {
      std::lock_guard lock(mu_);
      origin_ = topts.origin;
    }
    // These callbacks keep a reference to `options`, which holds only while Run is active; Run
    // therefore closes the transport and joins the hook threads before it returns.
    topts.onReady = [this, &options] { runHook(options.hooks.onDomReady); };
    topts.onWindowOp = [this, &options](std::string_view op, std::string_view) {
      if (op == "quit") closeRequested(options);
    };
    topts.onOpenURL = [this](std::string_view url) { (void)OpenURL(url); };
    auto transport = PageTransport::Start(std::move(topts));
    if (!transport) {
      pages.Close();
      return base::Fail(transport.error());
    }
    {
      // Until this point Emit finds a null pointer and drops its events.
      std::lock_guard lock(mu_);
      transport_ = transport->get();
    }

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    if (options.hooks.onStartup) options.hooks.onStartup(ctx);

    // The transport's address and token follow the # sign, a part that browsers do not send to the
    // page server.
    std::string url = "http://127.0.0.1:" + std::to_string(pages.Port()) + "/#ws=" +
                      urlEncode((*transport)->URL()) + "&token=" + (*transport)->Token();
    std::printf("%s\n", url.c_str());
    // Output to a pipe is buffered in blocks, and Run sleeps next; without the flush a waiting
    // reader might not see the address.
    std::fflush(stdout);

    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_; });
    }
    pages.Close();
    {
      // Emit holds the same mutex during its whole call, so once the pointer is cleared no Emit is
      // still inside the transport when it closes.
      std::lock_guard lock(mu_);
      transport_ = nullptr;
    }
    (*transport)->Close();
    // Joined after the transport closes, since its callbacks start these threads, and before
    // onShutdown, so the hooks do not run beside it.
    hooks_.join();
    if (options.hooks.onShutdown) options.hooks.onShutdown(ctx);
    cancel();
    return base::Ok();
  }

  void Emit(std::string_view name, std::string payloadJson) override {
    std::lock_guard lock(mu_);
    if (transport_ != nullptr) transport_->Emit(name, payloadJson);
  }

  base::Result<std::string> MessageDialog(const MessageDialogOptions& options) override {
    return nextAnswer(options.title);
  }

  base::Result<std::string> OpenFileDialog(const FileDialogOptions& options) override {
    return nextAnswer(options.title);
  }
  // One queued answer stands for the whole selection, with tabs between the paths. Empty pieces
  // are skipped, so an empty answer means no files.
  base::Result<std::vector<std::string>> OpenFilesDialog(const FileDialogOptions& options) override {
    auto answer = nextAnswer(options.title);
    if (!answer) return base::Fail(answer.error());
    std::vector<std::string> paths;
    for (auto path : base::Split(*answer, '\t')) {
      if (!path.empty()) paths.emplace_back(path);
    }
    return paths;
  }
  base::Result<std::string> SaveFileDialog(const FileDialogOptions& options) override {
    return nextAnswer(options.title);
  }
  base::Result<std::string> OpenFolderDialog(const FileDialogOptions& options) override {
    return nextAnswer(options.title);
  }

  // The clipboard is a string in this object; the desktop's own is neither read nor changed.
  base::Result<std::string> ClipboardReadText() override {
    std::lock_guard lock(mu_);
    return clipboard_;
  }
  base::Status ClipboardWriteText(std::string_view text) override {
    std::lock_guard lock(mu_);
    clipboard_ = std::string(text);
    return base::Ok();
  }

  void Show() override {}
  void Unminimise() override {}
  void Centre() override {}

  // Ends Run without asking onBeforeClose; a quit from the page goes through closeRequested, which
  // does ask.
  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
  }

  std::string PageOrigin() const override {
    std::lock_guard lock(mu_);
    return origin_;
  }

  base::Status OpenURL(std::string_view url) override {
    if (auto st = CheckExternalURL(url); !st) return st;
    // No browser here; the line lets a test see what would have opened.
    base::Logf("velmorane: open in browser: {}", url);
    return base::Ok();
  }

 private:
  // Hooks that may ask dialogs run off the transport's thread.
  struct HookThreads {
    std::mutex mu;
    std::vector<std::thread> threads;
    void start(std::function<void()> fn) {
      std::lock_guard lock(mu);
      threads.emplace_back(std::move(fn));
    }
    void join() {
      std::vector<std::thread> all;
      {
        std::lock_guard lock(mu);
        // The threads are moved out so that they are joined without the lock; a hook that calls
        // start while it is being waited for would otherwise deadlock.
        all.swap(threads);
      }
      for (auto& t : all) t.join();
    }
  };

  base::Result<std::string> nextAnswer(std::string_view title) {
    std::lock_guard lock(mu_);
    // Fails instead of waiting, so a dialog nobody prepared for shows up as an error with its
    // title.
    if (answers_.empty()) return base::Fail(base::Errorf("headless: no dialog answer queued for \"{}\"", title));
    std::string answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  void runHook(const std::function<void(const base::Context&)>& hook) {
    // The hook is captured by reference and must outlive its thread; it lives in the options that
    // Run holds.
    if (hook) hooks_.start([this, &hook] { hook(ctx_); });
  }

  void closeRequested(const ShellOptions& options) {
    hooks_.start([this, &options] {
      // A true result from onBeforeClose cancels the quit; without that hook the shell quits
      // straight away.
      if (options.hooks.onBeforeClose && options.hooks.onBeforeClose(ctx_)) return;
      Quit();
    });
  }

  // Mutable, because PageOrigin is const and still has to lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  PageTransport* transport_ = nullptr;
  std::string origin_;
  std::deque<std::string> answers_;
  std::string clipboard_;
  base::Context ctx_ = base::Context::Background();
  HookThreads hooks_;
};

}  // namespace

std::unique_ptr<Shell> NewHeadlessShell() { return std::make_unique<HeadlessShell>(); }

}  // namespace velmorane::platform
