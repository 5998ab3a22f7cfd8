#include "platform/headless_shell.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "base/log.hpp"
#include "platform/page_transport.hpp"
#include "platform/desktop_open.hpp"
#include "webassets/assets.hpp"

namespace velmorane::platform {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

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
// socket, on the server's own thread.
class PageServer {
 public:
  base::Status Listen() {
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(base::Errorf("headless: listen: {}", ec.message()));
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
    return base::Ok();
  }
  std::uint16_t Port() const { return port_; }
  void Close() {
    asio::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    http::request<http::empty_body> req;
    http::response<http::string_body> res;

    void read() {
      req = {};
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
      if (req.method() == http::verb::get || req.method() == http::verb::head) {
        asset = webassets::Find(req.target());
      }
      if (asset == nullptr) {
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
      if (req.method() == http::verb::head) res.content_length(asset != nullptr ? asset->body.size() : 9);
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
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        beast::error_code ignored;
        s.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(std::move(s))->read();
      }
      accept();
    });
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::uint16_t port_ = 0;
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell() {
    if (const char* raw = std::getenv("VELMORANE_TEST_DIALOG_ANSWERS"); raw != nullptr) {
      std::string_view all(raw);
      while (!all.empty()) {
        auto nl = all.find('\n');
        answers_.emplace_back(all.substr(0, nl));
        all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
      }
    }
  }

  base::Status Run(const ShellOptions& options) override {
    PageServer pages;
    if (auto st = pages.Listen(); !st) return st;
    PageTransportOptions topts;
    topts.calls = options.calls;
    topts.origin = "http://127.0.0.1:" + std::to_string(pages.Port());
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
      std::lock_guard lock(mu_);
      transport_ = transport->get();
    }

    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    ctx_ = ctx;
    if (options.hooks.onStartup) options.hooks.onStartup(ctx);

    std::string url = "http://127.0.0.1:" + std::to_string(pages.Port()) + "/#ws=" +
                      urlEncode((*transport)->URL()) + "&token=" + (*transport)->Token();
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);

    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return quit_; });
    }
    pages.Close();
    {
      std::lock_guard lock(mu_);
      transport_ = nullptr;
    }
    (*transport)->Close();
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
    std::lock_guard lock(mu_);
    if (answers_.empty()) return base::Fail(base::Errorf("headless: no dialog answer queued for \"{}\"", options.title));
    std::string answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  base::Result<std::string> OpenDialog(const OpenDialogOptions& options) override {
    return MessageDialog(MessageDialogOptions{.type = "", .title = options.title});
  }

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

  void Quit() override {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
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
        all.swap(threads);
      }
      for (auto& t : all) t.join();
    }
  };

  void runHook(const std::function<void(const base::Context&)>& hook) {
    if (hook) hooks_.start([this, &hook] { hook(ctx_); });
  }

  void closeRequested(const ShellOptions& options) {
    hooks_.start([this, &options] {
      if (options.hooks.onBeforeClose && options.hooks.onBeforeClose(ctx_)) return;
      Quit();
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  PageTransport* transport_ = nullptr;
  std::deque<std::string> answers_;
  std::string clipboard_;
  base::Context ctx_ = base::Context::Background();
  HookThreads hooks_;
};

}  // namespace

std::unique_ptr<Shell> NewHeadlessShell() { return std::make_unique<HeadlessShell>(); }

}  // namespace velmorane::platform
