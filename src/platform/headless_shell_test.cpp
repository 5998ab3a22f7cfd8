/*
 * Plays the part of a browser page against a running shell, using blocking HTTP and WebSocket
 * clients. The first test runs the shell on a second thread, captures the printed URL through a
 * redirected standard output, and takes both ports and the token from it; the later HTTP and
 * transport steps build on those values. Hooks write to a journal shared between threads, which is
 * compared whole once the shell has stopped. The second test only draws queued answers through the
 * dialog calls.
 */
#include "platform/headless_shell.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/wait.hpp"

namespace velmorane::platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

// Accepts every method name and returns the arguments unchanged, so a call with ["hi"] must come
// back with the result ["hi"].
class EchoCalls : public CallTarget {
 public:
  bool Has(std::string_view) const override { return true; }
  base::Result<std::string> Invoke(const base::Context&, std::string_view, std::string_view args) const override {
    return std::string(args);
  }
};

// Takes the text from "key=" to the next '&', or to the end for the last entry. In
// "#ws=abc&token=12" the key "ws" gives at 1 and end 7, so 3 characters from index 4 are "abc". A
// missing key gives an empty string.
std::string fragmentValue(const std::string& url, const std::string& key) {
  auto at = url.find(key + "=");
  if (at == std::string::npos) return "";
  auto end = url.find('&', at);
  return url.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// Turns each %XX into one byte, so "%3A%2F" becomes ":/"; a '%' with fewer than two characters
// after it is copied as it stands, and so is '+'.
std::string urlDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The whole life of the headless shell as the end-to-end tests see it: the
// URL on standard output, the pages with their policy, the transport behind
// the fragment, dialog answers from the queue, the clipboard, and closing
// through the before-close hook.
TEST(HeadlessShell, ServesPagesTransportDialogsAndClosesInOrder) {
  ::setenv("VELMORANE_TEST_DIALOG_ANSWERS", "Yes\nSessions schließen und beenden", 1);
  auto shell = NewHeadlessShell();
  ::unsetenv("VELMORANE_TEST_DIALOG_ANSWERS");

  std::mutex mu;
  std::vector<std::string> journal;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    journal.push_back(std::move(s));
  };
  std::atomic<int> closeAsks{0};
  EchoCalls calls;
  ShellOptions options;
  options.calls = &calls;
  options.hooks.onStartup = [&](const base::Context&) { note("startup"); };
  options.hooks.onDomReady = [&](const base::Context&) { note("dom-ready"); };
  options.hooks.onBeforeClose = [&](const base::Context&) {
    note("before-close");
    // fetch_add returns the count before the increment: the first request sees 0 and returns true,
    // which keeps the shell open; the second sees 1 and returns false.
    return closeAsks.fetch_add(1) == 0;  // the first request is declined
  };
  options.hooks.onShutdown = [&](const base::Context&) { note("shutdown"); };

  // Standard output goes through a pipe for as long as the URL takes.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Empties the buffer into the real output first; otherwise earlier test output could land in the
  // pipe and be taken for the URL line.
  std::fflush(stdout);
  int savedOut = ::dup(1);
  ::dup2(fds[1], 1);
  base::Status runResult;
  std::thread runner([&] { runResult = shell->Run(options); });
  std::string line;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  // Flushed while descriptor 1 is still the pipe, so nothing left in the buffer spills into the
  // restored output.
  std::fflush(stdout);
  ::dup2(savedOut, 1);
  ::close(savedOut);
  ::close(fds[0]);
  ::close(fds[1]);

  ASSERT_TRUE(line.starts_with("http://127.0.0.1:")) << line;
  std::string origin = line.substr(0, line.find('/', 7));
  std::string wsURL = urlDecode(fragmentValue(line, "ws"));
  std::string token = fragmentValue(line, "token");
  ASSERT_EQ(token.size(), 64u);
  ASSERT_TRUE(wsURL.starts_with("ws://127.0.0.1:")) << wsURL;
  std::string httpPort = origin.substr(origin.rfind(':') + 1);
  std::string wsHost = wsURL.substr(5, wsURL.size() - 6);
  std::string wsPort = wsHost.substr(wsHost.find(':') + 1);

  asio::io_context io;
  tcp::resolver resolver(io);
  {
    beast::tcp_stream stream(io);
    stream.connect(resolver.resolve("127.0.0.1", httpPort));
    // A page of a DNS name rebound to 127.0.0.1 sends its own name as Host
    // and must get nothing (it ends the connection, so it comes last).
    struct Row {
      const char* target;
      std::string host;
      int status;
    } rows[] = {
        {"/", "127.0.0.1:" + httpPort, 200},
        {"/no/such/file.js", "127.0.0.1:" + httpPort, 404},
        {"/", "rebound.example:" + httpPort, 403},
    };
    for (const auto& row : rows) {
      http::request<http::empty_body> req(http::verb::get, row.target, 11);
      req.set(http::field::host, row.host);
      http::write(stream, req);
      beast::flat_buffer buf;
      http::response<http::string_body> res;
      http::read(stream, buf, res);
      EXPECT_EQ(res.result_int(), row.status) << row.target << " " << row.host;
      EXPECT_NE(res["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
      if (row.status == 200) {
        EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
        EXPECT_NE(res.body().find("<html"), std::string::npos);
      } else {
        EXPECT_EQ(res.body().find("<html"), std::string::npos) << row.host;
      }
    }
  }

  auto connect = [&](websocket::stream<tcp::socket>& ws, const std::string& withOrigin) {
    asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", wsPort));
    timeval tv{10, 0};
    ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The client sends no Origin by itself, and the transport refuses the upgrade unless it equals
    // the page's origin.
    ws.set_option(websocket::stream_base::decorator(
        [withOrigin](websocket::request_type& req) { req.set(http::field::origin, withOrigin); }));
    beast::error_code ec;
    ws.handshake(wsHost, "/", ec);
    return !ec;
  };
  {
    websocket::stream<tcp::socket> foreign(io);
    EXPECT_FALSE(connect(foreign, "app://main")) << "the window's origin is not the headless page's";
  }
  websocket::stream<tcp::socket> ws(io);
  ASSERT_TRUE(connect(ws, origin));
  auto send = [&](const json& j) { ws.write(asio::buffer(j.dump())); };
  auto next = [&] {
    beast::flat_buffer buf;
    ws.read(buf);
    return json::parse(beast::buffers_to_string(buf.data()));
  };
  // Has to come first: the transport closes a connection whose first frame is anything but a hello
  // with the right token.
  send({{"t", "hello"}, {"token", token}});
  send({{"t", "call"}, {"id", 1}, {"method", "Echo"}, {"args", {"hi"}}});
  EXPECT_EQ(next(), json({{"t", "reply"}, {"id", 1}, {"result", {"hi"}}}));
  send({{"t", "ready"}});
  // Events reach only connections past their hello, which the Echo reply has already proved. It
  // does not matter whether ready has been handled yet, since earlier events are held until it is.
  shell->Emit("activity:open", R"("vaults")");
  EXPECT_EQ(next(), json({{"t", "event"}, {"name", "activity:open"}, {"data", "vaults"}}));

  MessageDialogOptions dialog{"question", "Velmorane beenden?", "…", {}, "No", "No"};
  EXPECT_EQ(shell->MessageDialog(dialog).value(), "Yes");
  EXPECT_EQ(shell->MessageDialog(dialog).value(), "Sessions schließen und beenden");
  EXPECT_FALSE(shell->MessageDialog(dialog).has_value());

  ASSERT_TRUE(shell->ClipboardWriteText("ssh-ed25519 AAAA… user@host").has_value());
  EXPECT_EQ(shell->ClipboardReadText().value(), "ssh-ed25519 AAAA… user@host");

  EXPECT_TRUE(shell->OpenURL("https://example.org/").has_value());
  EXPECT_FALSE(shell->OpenURL("file:///etc/passwd").has_value());

  auto noted = [&](const std::string& s) {
    std::lock_guard lock(mu);
    return std::find(journal.begin(), journal.end(), s) != journal.end();
  };
  // The hook reports from another thread; quitting before its entry is in could change the order
  // compared at the end.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return noted("dom-ready"); }));
  send({{"t", "window"}, {"op", "quit"}});  // declined by the hook
  // The second quit waits until the first was counted, so the decline and the approval stay two
  // separate requests.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return closeAsks.load() >= 1; }));
  send({{"t", "window"}, {"op", "quit"}});  // allowed
  // Joined before runResult is read, since the runner thread writes it.
  runner.join();
  ASSERT_TRUE(runResult.has_value());
  EXPECT_EQ(journal, (std::vector<std::string>{"startup", "dom-ready", "before-close", "before-close", "shutdown"}));
}

// Message boxes and file choosers share one queue, in the order they are
// asked; an empty answer is a cancel, not a failure; only an exhausted
// queue fails.
TEST(HeadlessShell, DialogsTakeQueuedAnswersInOrder) {
  ::setenv("VELMORANE_TEST_DIALOG_ANSWERS",
           "/tmp/report.log\n\nYes\n/home/u/a.conf\t/home/u/b c.conf\n\n/home/u/keys\n/tmp/in.velmsync\n", 1);
  // Seven newlines make eight answers, one for each of the eight dialogs that succeed below; the
  // ninth finds the queue empty. Run is never called, so dialogs must work without it.
  auto shell = NewHeadlessShell();
  ::unsetenv("VELMORANE_TEST_DIALOG_ANSWERS");

  FileDialogOptions save{"Velmorane-Diagnosebericht speichern", {{"Textprotokoll (*.log)", "*.log"}}, "", "report.log"};
  FileDialogOptions confs{"WireGuard-Konfigurationen auswählen", {{"WireGuard-Konfiguration", "*.conf"}}, "", ""};
  EXPECT_EQ(shell->SaveFileDialog(save).value(), "/tmp/report.log");
  EXPECT_EQ(shell->SaveFileDialog(save).value(), "");
  EXPECT_EQ(shell->MessageDialog({"question", "Überschreiben?", "", {}, "No", "No"}).value(), "Yes");
  // A tab separates several paths within one answer, so the space in "b c.conf" stays part of its
  // name.
  EXPECT_EQ(shell->OpenFilesDialog(confs).value(), (std::vector<std::string>{"/home/u/a.conf", "/home/u/b c.conf"}));
  EXPECT_EQ(shell->OpenFilesDialog(confs).value(), std::vector<std::string>{});
  EXPECT_EQ(shell->OpenFolderDialog({"Projektordner auswählen", {}, "", ""}).value(), "/home/u/keys");
  EXPECT_EQ(shell->OpenFileDialog(confs).value(), "/tmp/in.velmsync");
  EXPECT_EQ(shell->OpenFileDialog(confs).value(), "") << "the trailing newline queues a cancel";
  auto none = shell->OpenFolderDialog({"Projektordner auswählen", {}, "", ""});
  ASSERT_FALSE(none.has_value());
  // The title in the message tells which dialog ran out of answers.
  EXPECT_NE(none.error().message().find("Projektordner auswählen"), std::string::npos) << none.error().message();
}

}  // namespace
}  // namespace velmorane::platform
