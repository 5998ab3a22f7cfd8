/*
 * Tests Serve from input stream to output stream: the tests write lines to a temporary file, run
 * Serve over it and look at the output and the Status. Tool calls go to ToolServerDouble, an HTTP
 * server on a loopback port with a thread of its own, which records each request it could read and
 * gives the answer scripted for the case. Serve runs in the test's thread, so once it has returned
 * with the double's answer, the request behind that answer is already recorded and can be
 * compared.
 */
#include "agentmcp/serve.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentmcp/protocol.hpp"

namespace velmorane::agentmcp {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using net::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// With this token co_await hands back the error code as the first tuple element instead of
// throwing, so a connection that breaks off ends in a plain co_return.
constexpr auto kAwaitTuple = net::as_tuple(net::use_awaitable);
// The one capability check() accepts. Tests that need a refusal pass something else.
constexpr const char* kToken = "3f1c0a9d";

// What the double saw of one request.
struct Seen {
  std::string method, target, authorization, contentType, body;
};

// How the double answers a request that passed its checks. `raw`, when set,
// is written to the socket as is (then the connection closes), for replies
// no well-behaved server would send.
struct Answer {
  unsigned status = 200;
  // An object with neither "text" nor "error", which the client takes as a success without output.
  std::string body = "{}\n";
  std::chrono::milliseconds delay{0};
  // An empty string counts as set: no bytes are written and the connection closes, as the case
  // "peer closes without reply" needs.
  std::optional<std::string> raw;
};

std::string toolResponse(std::string_view member, std::string_view text) {
  return json{{member, text}}.dump() + "\n";
}

// The main instance's terminal tool server as the MCP server sees it: POST on
// "/tool" only, "Bearer " capability, a JSON body of at most 32768 bytes, and
// JSON replies with "text" or "error".
class ToolServerDouble {
 public:
  // The socket is bound and listening before the constructor returns, so url() is valid and a
  // client may connect even if the thread has not reached its first accept; the system queues the
  // connection. acceptLoop is spawned before the thread starts because run() returns immediately
  // when there is no work.
  explicit ToolServerDouble(std::function<Answer(const json&)> answer) : answer_(std::move(answer)) {
    acceptor_.open(tcp::v4());
    // Port 0 lets the system choose a free port, which url() reads back, so tests running at the
    // same time do not collide.
    acceptor_.bind({net::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    net::co_spawn(ioc_, acceptLoop(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // stop() makes run() return without waiting for pending timers, so a double with a 20 s answer
  // outstanding still goes away quickly. The join has to finish before the members are destroyed,
  // since the thread uses them.
  ~ToolServerDouble() {
    ioc_.stop();
    thread_.join();
  }

  std::string url(std::string_view path = "/tool") const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  // Returns a copy made under the lock, because the server's thread may append while the test
  // looks at the list.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  net::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kAwaitTuple);
      if (ec) co_return;
      // Each connection gets its own coroutine, so an answer that is being delayed does not keep
      // the next connection from being accepted.
      net::co_spawn(ioc_, serve(std::move(socket)), net::detached);
    }
  }

  net::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // A larger body makes the read below fail; the coroutine then returns, which closes the
    // connection with no answer and no entry in seen_.
    parser.body_limit(32768);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, kAwaitTuple);
    if (ec) co_return;
    const auto& req = parser.get();
    {
      // Recorded before check(), so refused requests are listed too. The block releases the mutex
      // before the first co_await that follows, where the coroutine may be suspended.
      std::lock_guard lock(mu_);
      seen_.push_back({std::string(req.method_string()), std::string(req.target()),
                       std::string(req[http::field::authorization]),
                       std::string(req[http::field::content_type]), req.body()});
    }
    Answer a = check(req);
    if (a.delay > 0ms) {
      net::steady_timer timer(ioc_, a.delay);
      co_await timer.async_wait(kAwaitTuple);
    }
    if (a.raw) {
      co_await net::async_write(socket, net::buffer(*a.raw), kAwaitTuple);
      // Returning destroys the socket and so closes the connection. The case "body cut by the
      // peer" relies on it: its header promises 100 bytes, fewer arrive, and then the stream ends.
      co_return;
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.set(http::field::content_type, a.status == 404 ? "text/plain" : "application/json");
    res.body() = a.body;
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    res.prepare_payload();
    co_await http::async_write(socket, res, kAwaitTuple);
  }

  // The path is checked first, so a request for "/elsewhere" gets the plain text 404 whatever its
  // token is; that is the reply that is not JSON in ReportsToolServerFailures. The scripted answer
  // is used only when path, method, token and body have all passed.
  Answer check(const http::request<http::string_body>& req) {
    if (req.target() != "/tool") return {404, "404 page not found\n"};
    if (req.method() != http::verb::post) return {405, toolResponse("error", "method not allowed")};
    std::string_view auth = req[http::field::authorization];
    // A token without the prefix would pass here as well; ForwardsToolCalls compares the whole
    // header.
    if (auth.starts_with("Bearer ")) auth.remove_prefix(7);
    if (auth != kToken) return {401, toolResponse("error", "invalid or expired capability")};
    // With exceptions turned off, a parse error gives a discarded value, which is not an object
    // and so gets the 400 below.
    json body = json::parse(req.body(), nullptr, false);
    if (!body.is_object()) return {400, toolResponse("error", "invalid request")};
    return answer_(body);
  }

  std::function<Answer(const json&)> answer_;
  net::io_context ioc_;
  // Built from ioc_, which must therefore stay declared above it; members are destroyed in
  // reverse, so the acceptor also goes first.
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

struct Served {
  base::Status status;
  std::string output;
};

// Runs Serve over a temporary input file and an in-memory output stream.
Served serve(const std::string& input, const std::string& url = "", const std::string& token = "",
             const HTTPClient* client = nullptr, const base::Context& ctx = base::Context::Background()) {
  std::FILE* in = std::tmpfile();
  EXPECT_NE(in, nullptr);
  EXPECT_EQ(std::fwrite(input.data(), 1, input.size(), in), input.size());
  // Besides going back to the first byte, this is the repositioning C requires between writing to
  // a stream and reading from it.
  std::rewind(in);
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  EXPECT_NE(out, nullptr);
  Served s{Serve(ctx, in, out, url, token, client), ""};
  // Must come before buf and size are read: open_memstream brings them up to date only on a flush
  // or close, and a run without answers never flushes. The buffer then belongs to the caller,
  // hence the free below.
  std::fclose(out);
  std::fclose(in);
  s.output.assign(buf, size);
  std::free(buf);
  return s;
}

// `params` is inserted as raw JSON text and need not be an object, which the malformed cases use.
// The id 9 is the one callResult expects.
std::string callLine(const std::string& params) {
  return R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)" + params + "}\n";
}

// The tool result of one "tools/call" line, checked to be the only output.
json callResult(const Served& s) {
  // Holds for failing tools as well: their errors travel inside the result, and Serve itself still
  // ends with Ok.
  EXPECT_TRUE(s.status) << s.status.error().message();
  EXPECT_EQ(std::count(s.output.begin(), s.output.end(), '\n'), 1) << s.output;
  json line = json::parse(s.output, nullptr, false);
  EXPECT_EQ(line.value("id", 0), 9) << s.output;
  return line.value("result", json::object());
}

std::string resultText(const json& result) {
  // contains() has to come first, because operator[] on a const json must not be given a missing
  // key.
  return result.contains("content") ? result["content"][0].value("text", "") : "";
}

// Members are in name order because nlohmann's default object is a sorted map. The text is
// compared byte for byte, so a new member belongs at its sorted place.
const std::string kInitializeResult =
    R"({"capabilities":{"tools":{}},"instructions":"This server controls only the Velmorane )"
    R"(terminal session selected by the user. Read the terminal first. Commands are sent only after )"
    R"(the user approves each exact command in Velmorane.","protocolVersion":"2025-06-18",)"
    R"("serverInfo":{"name":"velmorane-terminal","version":"1"}})";

const std::string kToolsResult =
    R"({"tools":[{"description":"Read the recent visible output of the selected Velmorane terminal )"
    R"(session. Secrets may be present; use only what is necessary for the user's task.",)"
    R"("inputSchema":{"additionalProperties":false,"properties":{"maxBytes":{"maximum":65536,)"
    R"("minimum":1024,"type":"integer"}},"type":"object"},"name":"terminal_snapshot"},)"
    R"({"description":"Propose one printable command for the selected terminal. Velmorane shows the )"
    R"(exact command to the user and sends it only after explicit approval. Returns output captured )"
    R"(until the terminal becomes quiet.","inputSchema":{"additionalProperties":false,"properties":)"
    R"({"command":{"maxLength":8192,"minLength":1,"type":"string"},"waitMs":{"maximum":5000,)"
    R"("minimum":300,"type":"integer"}},"required":["command"],"type":"object"},"name":"run_command"}]})";

// Ends with the brace that closes the whole response, so the cases add only the line feed.
const std::string kNotFound = R"("error":{"code":-32601,"message":"method not found"}})";

// Comparing the complete output also catches extra lines and a changed member order. In the case
// of skipped lines, the valid ping at the end shows that the loop went on after each of them.
TEST(ServeTest, AnswersProtocolLines) {
  // 100000 levels are far beyond kMaxDepth, while the 200000 bytes stay below the 1 MiB line
  // limit, so it is decodeRequest that turns the line down and not readLine.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  } cases[] = {
      {"initialize ignores the client's version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
       "\n",
       R"({"jsonrpc":"2.0","id":1,"result":)" + kInitializeResult + "}\n"},
      {"ping with a text id", R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})"
                              "\n",
       R"({"jsonrpc":"2.0","id":"a-1","result":{}})"
       "\n"},
      {"request without id is answered without id", "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n",
       "{\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
      {"null id is echoed", "{\"id\":null,\"method\":\"ping\"}\n", "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"},
      {"tools/list", "{\"id\":2,\"method\":\"tools/list\"}\n",
       R"({"jsonrpc":"2.0","id":2,"result":)" + kToolsResult + "}\n"},
      {"known notifications get no answer",
       "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
       "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/cancelled\",\"params\":{\"requestId\":1}}\n",
       ""},
      {"other notifications get an error without id", "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n",
       "{\"jsonrpc\":\"2.0\"," + kNotFound + "\n"},
      {"unknown method", "{\"id\":7,\"method\":\"resources/list\"}\n", "{\"jsonrpc\":\"2.0\",\"id\":7," + kNotFound + "\n"},
      {"missing method", "{\"id\":8}\n", "{\"jsonrpc\":\"2.0\",\"id\":8," + kNotFound + "\n"},
      {"lines that are not request objects are skipped",
       "garbage\n\n[{\"id\":1,\"method\":\"ping\"}]\n{\"id\":1,\"method\":5}\n\"ping\"\n{\"id\":1,\"method\":\"ping\"} x\n"
       "{\"id\":" + deep + ",\"method\":\"ping\"}\n{\"id\":3,\"method\":\"ping\"}\n",
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n"},
      {"CRLF line and a last line without line feed",
       "{\"id\":4,\"method\":\"ping\"}\r\n{\"id\":5,\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":4,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":5,\"result\":{}}\n"},
      {"tools/call without capability is a tool error",
       callLine(R"({"name":"terminal_snapshot","arguments":{}})"),
       R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"Velmorane terminal capability is missing",)"
       R"("type":"text"}],"isError":true}})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto s = serve(c.input);
    EXPECT_TRUE(s.status) << c.name << ": " << s.status.error().message();
    EXPECT_EQ(s.output, c.want) << c.name;
  }
}

TEST(ServeTest, InputLineLimit) {
  const std::string ping = R"({"id":1,"method":"ping"})";
  const std::string pong = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  // Spaces after a JSON value are allowed, so the line grows to exactly n bytes and still decodes
  // as the ping. n must not be smaller than the ping itself, or the unsigned subtraction wraps
  // around.
  auto padded = [&](size_t n) { return ping + std::string(n - ping.size(), ' '); };

  // Exactly 1048576 bytes before the line feed, which does not count toward the limit. The second
  // ping shows that reading goes on at the right place afterwards.
  auto atLimit = serve(padded(kMaxLineBytes) + "\n" + ping + "\n");
  EXPECT_TRUE(atLimit.status);
  EXPECT_EQ(atLimit.output, pong + pong);

  // One byte more ends Serve, so the last ping stays unread and only the first one is answered.
  auto over = serve(ping + "\n" + padded(kMaxLineBytes + 1) + "\n" + ping + "\n");
  ASSERT_FALSE(over.status);
  EXPECT_EQ(over.status.error().message(), "read input: line longer than 1048576 bytes");
  EXPECT_EQ(over.output, pong) << "answers before the long line are written, none after";
}

TEST(ServeTest, WriteFailureEndsServe) {
  std::FILE* in = std::tmpfile();
  ASSERT_NE(in, nullptr);
  std::fputs("{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n", in);
  std::rewind(in);
  // Linux's /dev/full refuses every write with "no space left". The short answer first lands in
  // the stream's buffer, so the failure shows up at the flush in writeLine; without that flush
  // Serve would report success.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  auto st = Serve(base::Context::Background(), in, full, "", "");
  std::fclose(full);
  std::fclose(in);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write output: No space left on device");
}

// Checks both sides of a call: what the agent gets back and what the tool server received. A
// member expected to be missing from `sent` is one that callTool reduced to an empty text or zero,
// such as a numeric command or a waitMs given as text. Numbers outside the 64-bit range arrive as
// its limits, so 1e300 becomes INT64_MAX.
TEST(ServeTest, ForwardsToolCalls) {
  const std::string kNoOutput(kNoOutputText);
  struct Case {
    const char* name;
    std::string params;
    std::optional<json> sent;  // none: the tool server is not contacted
    Answer answer;
    std::string text;
    bool isError;
  } cases[] = {
      {"run_command with fractional waitMs", R"({"name":"run_command","arguments":{"command":"  ls -l ","waitMs":1500.7}})",
       json{{"tool", "run_command"}, {"command", "  ls -l "}, {"waitMs", 1500}}, {200, toolResponse("text", "total 0")},
       "total 0", false},
      {"waitMs as text is not sent", R"({"name":"run_command","arguments":{"command":"pwd","waitMs":"1500","x":1}})",
       json{{"tool", "run_command"}, {"command", "pwd"}}, {200, toolResponse("text", "/home/u")}, "/home/u", false},
      {"bounds are the tool server's", R"({"name":"terminal_snapshot","arguments":{"maxBytes":-2048.9,"command":7}})",
       json{{"tool", "terminal_snapshot"}, {"maxBytes", -2048}}, {200, toolResponse("text", "$ ")}, "$ ", false},
      {"huge numbers saturate", R"({"name":"terminal_snapshot","arguments":{"maxBytes":1e300,"waitMs":-1e300}})",
       json{{"tool", "terminal_snapshot"}, {"maxBytes", INT64_MAX}, {"waitMs", INT64_MIN}}, {200, "{}\n"}, kNoOutput, false},
      {"empty text becomes the no-output text", R"({"name":"run_command","arguments":{"command":"true"}})",
       json{{"tool", "run_command"}, {"command", "true"}}, {200, "{}\n"}, kNoOutput, false},
      {"missing arguments", R"({"name":"terminal_snapshot"})", json{{"tool", "terminal_snapshot"}},
       {200, toolResponse("text", "x")}, "x", false},
      {"unknown tool goes to the tool server", R"({"name":"format_disk","arguments":{}})",
       json{{"tool", "format_disk"}}, {400, toolResponse("error", "unknown terminal tool")}, "unknown terminal tool", true},
      {"refusal", R"({"name":"run_command","arguments":{"command":"rm -rf /"}})",
       json{{"tool", "run_command"}, {"command", "rm -rf /"}},
       {400, toolResponse("error", "command was not approved in Velmorane")}, "command was not approved in Velmorane", true},
      {"arguments not an object", R"({"name":"run_command","arguments":["ls"]})", std::nullopt, {}, "invalid tool arguments", true},
      {"params not an object", R"("run_command")", std::nullopt, {}, "invalid tool arguments", true},
      {"name not a text", R"({"name":1,"arguments":{}})", std::nullopt, {}, "invalid tool arguments", true},
  };
  for (const auto& c : cases) {
    // A new double for each case, so seen() holds the requests of this case alone.
    ToolServerDouble server([&](const json&) { return c.answer; });
    auto result = callResult(serve(callLine(c.params), server.url(), kToken));
    EXPECT_EQ(resultText(result), c.text) << c.name;
    // The default is the opposite of the expected value, so a result without "isError" fails too.
    EXPECT_EQ(result.value("isError", !c.isError), c.isError) << c.name;
    auto seen = server.seen();
    // The URL and token are valid in these cases as well, so an empty list means that callTool
    // turned the arguments down before any contact.
    if (!c.sent) {
      EXPECT_TRUE(seen.empty()) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below index the first element.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/tool");
    EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + kToken);
    EXPECT_EQ(seen[0].contentType, "application/json");
    // Compared as JSON values: member order does not matter, but an additional member such as the
    // unknown "x" would fail the case.
    EXPECT_EQ(json::parse(seen[0].body, nullptr, false), *c.sent) << c.name << ": " << seen[0].body;
  }
}

TEST(ServeTest, ReportsToolServerFailures) {
  // 2 << 20 is 2097152 bytes, more than the client reads of a reply. As the text itself it leaves
  // the JSON value cut off and is an error; the same number of spaces after a complete value does
  // no harm.
  const std::string big(2 << 20, 'x');
  struct Case {
    const char* name;
    std::string path;
    std::string token;
    Answer answer;
    std::string want;  // a prefix when it ends in "*"
    // True by default, so only the two cases in which the client still finds a complete first
    // value have to set it.
    bool isError = true;
  } cases[] = {
      {"revoked capability", "/tool", "0000", {}, "invalid or expired capability"},
      {"capability missing", "/tool", " ", {}, "Velmorane terminal capability is missing"},
      {"token that would add header lines", "/tool", std::string(kToken) + "\r\nX-Extra: 1", {},
       "contact Velmorane: invalid Authorization header value"},
      {"error member with status 200", "/tool", kToken, {200, toolResponse("error", "boom")}, "boom"},
      {"status line when there is no error text", "/tool", kToken, {500, "{}\n"}, "500 Internal Server Error"},
      {"reply that is not JSON", "/elsewhere", kToken, {}, "decode Velmorane response: *"},
      {"reply that is not an object", "/tool", kToken, {200, "\"text\"\n"}, "decode Velmorane response: *"},
      {"only the first value is read", "/tool", kToken, {200, "{\"text\":\"a\"} trailing {"}, "a", false},
      {"first value within the read limit", "/tool", kToken, {200, toolResponse("text", "ok") + std::string(2 << 20, ' ')}, "ok", false},
      {"value cut by the read limit", "/tool", kToken, {200, toolResponse("text", big)}, "decode Velmorane response: *"},
      {"body cut by the peer", "/tool", kToken,
       {.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"text\":\"par"},
       "decode Velmorane response: *"},
      {"peer closes without reply", "/tool", kToken, {.raw = ""}, "contact Velmorane: *"},
  };
  for (const auto& c : cases) {
    ToolServerDouble server([&](const json&) { return c.answer; });
    auto result = callResult(serve(callLine(R"({"name":"terminal_snapshot","arguments":{}})"), server.url(c.path), c.token));
    EXPECT_EQ(result.value("isError", !c.isError), c.isError) << c.name;
    std::string text = resultText(result);
    if (c.want.ends_with('*')) {
      // The star is cut off before comparing. The failure message is held to 200 characters, as a
      // wrong text could be megabytes long.
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << text.substr(0, 200);
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
  }
}

// Each case sends a tool call that cannot succeed and then a ping. The call must come back as a
// tool error within the time bound, and the ping must be answered as usual.
TEST(ServeTest, ContactFailuresKeepTheProtocolGoing) {
  std::string downURL;
  {
    net::io_context ioc;
    // Takes a free port from the system and gives it up at the end of the block, so that nothing
    // should be listening at downURL when the first case connects.
    tcp::acceptor probe(ioc, {net::ip::make_address("127.0.0.1"), 0});
    downURL = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/tool";
  }
  // 20 s is longer than the 10 s bound checked below, so a call that sat out the answer instead of
  // stopping early would fail the case.
  ToolServerDouble slow([](const json&) { return Answer{200, toolResponse("text", "late"), 20s}; });
  HTTPClient shortLimit{300ms};
  auto [cancelled, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before any case runs, so the tool call starts with a context that has already ended.
  // Serve only passes the context on, which is why the ping after it is still answered.
  cancel();

  struct Case {
    const char* name;
    std::string url;
    const HTTPClient* client;
    base::Context ctx;
    std::string want;  // a prefix when it ends in "*"
  } cases[] = {
      {"tool server down", downURL, nullptr, base::Context::Background(), "contact Velmorane: connect 127.0.0.1:*"},
      {"time limit passes while the approval is pending", slow.url(), &shortLimit, base::Context::Background(),
       "contact Velmorane: request timed out"},
      {"context ended", slow.url(), nullptr, cancelled, "contact Velmorane: context canceled"},
      {"not an http URL", "https://127.0.0.1:1/tool", nullptr, base::Context::Background(),
       "contact Velmorane: unsupported protocol scheme \"https\""},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto s = serve(callLine(R"({"name":"run_command","arguments":{"command":"ls"}})") + "{\"id\":10,\"method\":\"ping\"}\n",
                   c.url, kToken, c.client, c.ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
    ASSERT_TRUE(s.status) << c.name;
    // Two output lines are expected here, so callResult, which insists on exactly one, cannot be
    // used and the first line is cut out by hand.
    auto nl = s.output.find('\n');
    ASSERT_NE(nl, std::string::npos) << c.name;
    auto result = json::parse(s.output.substr(0, nl), nullptr, false).value("result", json::object());
    EXPECT_EQ(result.value("isError", false), true) << c.name;
    std::string text = resultText(result);
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.want.substr(0, c.want.size() - 1))) << c.name << ": " << text;
    } else {
      EXPECT_EQ(text, c.want) << c.name;
    }
    // Everything after the first line must be the ping's answer and nothing more, so a second
    // answer to the failed call would be noticed.
    EXPECT_EQ(s.output.substr(nl + 1), "{\"jsonrpc\":\"2.0\",\"id\":10,\"result\":{}}\n") << c.name;
  }
}

}  // namespace
}  // namespace velmorane::agentmcp
