#pragma once
// The MCP side: JSON-RPC 2.0 requests, one per line, answered one after the
// other. Internal to the package; the executable only sees Serve.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agentmcp/client.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::agentmcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerName = "velmorane-terminal";
inline constexpr std::string_view kServerVersion = "1";
// Agents send one request per line and requests are small; 1 MiB bounds what
// a runaway writer can make us hold.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;
inline constexpr std::size_t kFirstLineBuffer = 1 << 16;

inline constexpr std::string_view kNoOutputText =
    "Command accepted; no output was captured before the terminal became quiet. Read the terminal "
    "snapshot if more context is needed.";

struct rpcRequest {
  std::optional<nlohmann::json> id;  // absent for a notification
  std::string method;
  std::optional<nlohmann::json> params;
};

struct rpcError {
  int code = 0;
  std::string message;
};

struct rpcResponse {
  std::optional<nlohmann::json> id;
  std::optional<nlohmann::json> result;
  std::optional<rpcError> error;
};

// The request on one input line, or none when the line is not a JSON-RPC
// request object.
[[nodiscard]] std::optional<rpcRequest> decodeRequest(std::string_view line);
// One output line without its line feed: "jsonrpc", "id", "result", "error".
[[nodiscard]] std::string encodeResponse(const rpcResponse& resp);

// The answer to one request, or none for the notifications that get none.
[[nodiscard]] std::optional<rpcResponse> handle(const base::Context& ctx, const std::string& toolURL,
                                                const std::string& token, const HTTPClient* client,
                                                const rpcRequest& req);
// The two tools of "tools/list".
[[nodiscard]] nlohmann::json toolDefinitions();
// The result of one "tools/call"; failures are inside it with "isError".
[[nodiscard]] nlohmann::json callTool(const base::Context& ctx, const std::optional<nlohmann::json>& params,
                                      const std::string& toolURL, const std::string& token,
                                      const HTTPClient* client);

// Serve with a chosen HTTP client (none: the default one).
[[nodiscard]] base::Status Serve(const base::Context& ctx, std::FILE* in, std::FILE* out,
                                 const std::string& toolURL, const std::string& token,
                                 const HTTPClient* client);

}  // namespace velmorane::agentmcp
