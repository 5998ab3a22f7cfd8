#pragma once
// The stdio MCP server that a coding agent starts as "velmorane agent-mcp":
// it forwards the agent's tool calls to the terminal tool server of the
// running main instance.

#include <cstdio>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmorane::agentmcp {

// Serves newline-delimited JSON-RPC 2.0 from `in` to `out` until `in` ends
// (then Ok). `toolURL` and `token` address the tool server.
[[nodiscard]] base::Status Serve(const base::Context& ctx, std::FILE* in, std::FILE* out,
                                 const std::string& toolURL, const std::string& token);

}  // namespace velmorane::agentmcp
