#pragma once
// For the bridge's tests of terminal openers: the page's side of a terminal
// on the data plane, the registry App is built with, and a watch on the
// processes a test has started.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include "bridge/json.hpp"

#include "bridge/app.hpp"
#include "bridge/services.hpp"
#include "session/manager.hpp"
#include "tests/support/wait.hpp"

namespace velmorane::bridge::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The Origin of the tests' pages; every data plane a test builds serves it.
inline constexpr const char* kPageOrigin = "app://main";

// The page's side of one terminal: attaches with the opener's answer and
// gathers everything the terminal prints.
class View {
 public:
  explicit View(const ConnectResponse& r) : ws_(io_) {
    auto port = static_cast<std::uint16_t>(std::stoi(r.WSURL.substr(r.WSURL.rfind(':') + 1)));
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(boost::beast::http::field::origin, kPageOrigin); }));
    beast::error_code ec;
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/attach?token=" + r.Token, ec);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) return;
    readNext();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~View() {
    net::post(io_, [this] {
      beast::error_code ec;
      ws_.next_layer().close(ec);
    });
    if (thread_.joinable()) thread_.join();
  }

  void Type(std::string keys) { send(std::move(keys), false); }
  // A control message: {"t":"pause"} or {"t":"resume"}.
  void Control(std::string message) { send(std::move(message), true); }
  // True once the output seen so far contains `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = testsupport::kWaitLimit) {
    std::unique_lock lock(mu_);
    // Each look starts where the last one could not have found it, so that
    // a long output is searched once.
    std::size_t from = 0;
    return cv_.wait_for(lock, timeout, [&] {
      if (out_.find(text, from) != std::string::npos) return true;
      from = out_.size() < text.size() ? 0 : out_.size() - text.size() + 1;
      return false;
    });
  }
  bool WaitEnded(std::chrono::milliseconds timeout = testsupport::kWaitLimit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return out_;
  }

 private:
  void send(std::string data, bool text) {
    std::promise<beast::error_code> done;
    net::post(io_, [&] {
      ws_.text(text);
      ws_.async_write(net::buffer(data), [&](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    auto ec = done.get_future().get();
    EXPECT_FALSE(ec) << ec.message();
  }

  void readNext() {
    ws_.async_read(buf_, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      out_ += beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      cv_.notify_all();
      readNext();
    });
  }

  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
};

// The processes this test process has started, with their state letter.
inline std::vector<std::pair<pid_t, char>> Children() {
  std::vector<std::pair<pid_t, char>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    std::istringstream rest(line.substr(close + 2));
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.emplace_back(std::stoi(entry.path().filename()), state);
  }
  return out;
}

inline bool WaitNoChildren() {
  for (int i = 0; i < 500; ++i) {
    if (Children().empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Registry final : public SessionRegistry {
 public:
  explicit Registry(std::shared_ptr<session::Manager> mgr) : mgr_(std::move(mgr)) {}
  int ActiveLen() override { return mgr_->ActiveLen(); }
  void CloseAll() override { mgr_->CloseAll(); }

 private:
  std::shared_ptr<session::Manager> mgr_;
};

inline ConnectResponse FromJSON(const nlohmann::json& j) {
  return {j.at("sessionId").get<std::string>(), j.at("wsUrl").get<std::string>(), j.at("token").get<std::string>()};
}

}  // namespace velmorane::bridge::testing
