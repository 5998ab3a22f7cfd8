/*
 * Turns one input line into a request, picks the answer by method name and writes the response as
 * one line of JSON. What decodeRequest returns goes to handle, and the rpcResponse from there to
 * encodeResponse; either of the first two can return none, and then nothing is written. A tool
 * call runs through callTool to a Client built for that single call. Its failures come back as
 * ordinary results with "isError" set, so the JSON-RPC error member is left for unknown methods.
 * No state is kept between requests.
 */
#include "agentmcp/protocol.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace velmorane::agentmcp {

using json = nlohmann::json;

namespace {

// Copying a JSON value and writing it back recurse once per level; a line
// of a million brackets would overflow the stack. Requests are a few levels
// deep, so anything deeper is not a request.
constexpr int kMaxDepth = 1000;

// Part of the "initialize" result. serve_test.cpp compares that result in full, so a change of
// wording has to be made in both places.
constexpr std::string_view kInstructions =
    "This server controls only the Velmorane terminal session selected by the user. Read the "
    "terminal first. Commands are sent only after the user approves each exact command in "
    "Velmorane.";

// Thrown from the parser callback to stop at once; returning false there would only drop the value
// and parse on. It does not derive from json::exception, hence the separate handler in
// decodeRequest.
struct TooDeep {};

// Compact form. The replace handler turns invalid UTF-8 into U+FFFD; the default strict handler
// would throw, and Serve would end with an internal error because of one bad byte in a tool's
// text.
std::string dumpJSON(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json toolResult(std::string_view text, bool isError) {
  return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}, {"isError", isError}};
}

// A JSON number cut toward zero; anything else is zero. Values beyond the
// 64-bit range saturate instead of overflowing.
std::int64_t wholeNumber(const json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) return 0;
  // is_number_integer() is true for unsigned values too. They must go to the clamp below:
  // 18446744073709551615 taken as a signed value here would come out as -1.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  }
  if (it->is_number_float()) {
    // 1500.7 becomes 1500 and -2048.9 becomes -2048. NaN is sorted out next because it compares
    // false with both bounds and would reach the cast.
    double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return 0;
    // 2^63 is exact as a double; everything from there on does not fit.
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // Minus 2^63 is the minimum itself, so equality loses nothing here, and anything lower would
    // make the cast undefined.
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// Takes no request: whatever protocolVersion the client asks for, the answer names
// kProtocolVersion.
json initializeResult() {
  return json{
      {"protocolVersion", kProtocolVersion},
      {"capabilities", {{"tools", json::object()}}},
      {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
      {"instructions", kInstructions},
  };
}

}  // namespace

// A missing or null "jsonrpc" is accepted, and so is any text in it. A missing or null method
// leaves the name empty, which handle answers as an unknown method; a method of another type makes
// the line no request at all.
std::optional<rpcRequest> decodeRequest(std::string_view line) {
  json value;
  try {
    // The callback gets the nesting depth with each event, so a line of 100000 brackets is given
    // up soon after level 1000, before there is a finished value to copy.
    value = json::parse(line, [](int depth, json::parse_event_t, json&) {
      if (depth > kMaxDepth) throw TooDeep{};
      return true;
    });
  } catch (const json::exception&) {
    return std::nullopt;
  } catch (const TooDeep&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;

  rpcRequest req;
  if (auto it = value.find("jsonrpc"); it != value.end() && !it->is_string() && !it->is_null()) {
    return std::nullopt;
  }
  if (auto it = value.find("method"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    req.method = it->get<std::string>();
  }
  // A null id still fills the optional and is echoed as null, while an absent one leaves it empty
  // and the response then has no "id".
  if (auto it = value.find("id"); it != value.end()) req.id = std::move(*it);
  if (auto it = value.find("params"); it != value.end()) req.params = std::move(*it);
  return req;
}

// Line feeds inside strings are escaped by the JSON writer, so the result stays on one line even
// when a tool's text has many.
std::string encodeResponse(const rpcResponse& resp) {
  // Written by hand because the member order is fixed; the objects inside
  // are nlohmann's, whose members come out in name order.
  std::string line = R"({"jsonrpc":"2.0")";
  if (resp.id) line += R"(,"id":)" + dumpJSON(*resp.id);
  if (resp.result) line += R"(,"result":)" + dumpJSON(*resp.result);
  if (resp.error) {
    line += R"(,"error":)" + dumpJSON(json{{"code", resp.error->code}, {"message", resp.error->message}});
  }
  line += '}';
  return line;
}

// Braces holding name and value pairs become objects, so json::array marks the places where a list
// is meant. The bounds only inform the agent; callTool does not compare arguments with them.
json toolDefinitions() {
  return json::array({
      {
          {"name", "terminal_snapshot"},
          {"description",
           "Read the recent visible output of the selected Velmorane terminal session. Secrets may "
           "be present; use only what is necessary for the user's task."},
          {"inputSchema",
           {
               {"type", "object"},
               {"properties", {{"maxBytes", {{"type", "integer"}, {"minimum", 1024}, {"maximum", 65536}}}}},
               {"additionalProperties", false},
           }},
      },
      {
          {"name", "run_command"},
          {"description",
           "Propose one printable command for the selected terminal. Velmorane shows the exact "
           "command to the user and sends it only after explicit approval. Returns output captured "
           "until the terminal becomes quiet."},
          {"inputSchema",
           {
               {"type", "object"},
               {"properties",
                {
                    {"command", {{"type", "string"}, {"minLength", 1}, {"maxLength", 8192}}},
                    {"waitMs", {{"type", "integer"}, {"minimum", 300}, {"maximum", 5000}}},
                }},
               {"required", json::array({"command"})},
               {"additionalProperties", false},
           }},
      },
  });
}

// Checks shapes only: params must be an object, and the name and arguments may be absent or null
// but not of another type. The tool name is not looked up here, so an unknown one is forwarded and
// the tool server's refusal becomes the result.
json callTool(const base::Context& ctx, const std::optional<json>& params, const std::string& toolURL,
              const std::string& token, const HTTPClient* client) {
  const json invalid = toolResult("invalid tool arguments", true);
  if (!params || !params->is_object()) return invalid;
  std::string name;
  if (auto it = params->find("name"); it != params->end() && !it->is_null()) {
    if (!it->is_string()) return invalid;
    name = it->get<std::string>();
  }
  json args = json::object();
  if (auto it = params->find("arguments"); it != params->end() && !it->is_null()) {
    if (!it->is_object()) return invalid;
    args = *it;
  }

  std::string command;
  if (auto it = args.find("command"); it != args.end() && it->is_string()) command = it->get<std::string>();
  // The schema's bounds are the tool server's to apply.
  std::int64_t maxBytes = wholeNumber(args, "maxBytes");
  // Zero stands for "not given": waitMs as the text "1500" yields 0, and the tests expect the
  // forwarded body to have no such member.
  std::int64_t waitMs = wholeNumber(args, "waitMs");

  Client forward{toolURL, token, client};
  auto text = forward.call(ctx, name, command, maxBytes, waitMs);
  if (!text) return toolResult(text.error().message(), true);
  // No text is a success, whichever tool was called, so the replacement text goes out with isError
  // false.
  if (text->empty()) return toolResult(kNoOutputText, false);
  return toolResult(*text, false);
}

// Goes by the method name, not by whether an id is present: a ping without an id is answered, and
// the two listed notifications get no answer even with one.
std::optional<rpcResponse> handle(const base::Context& ctx, const std::string& toolURL,
                                  const std::string& token, const HTTPClient* client,
                                  const rpcRequest& req) {
  rpcResponse resp;
  resp.id = req.id;
  if (req.method == "initialize") {
    resp.result = initializeResult();
  } else if (req.method == "ping") {
    resp.result = json::object();
  } else if (req.method == "tools/list") {
    resp.result = json{{"tools", toolDefinitions()}};
  } else if (req.method == "tools/call") {
    resp.result = callTool(ctx, req.params, toolURL, token, client);
  } else if (req.method == "notifications/initialized" || req.method == "notifications/cancelled") {
    return std::nullopt;
  } else {
    resp.error = rpcError{-32601, "method not found"};
  }
  return resp;
}

}  // namespace velmorane::agentmcp
