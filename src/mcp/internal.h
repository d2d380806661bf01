// Pieces shared by the service, endpoint and tool files of the MCP package.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "mcp/service.h"

namespace qv::mcp {

std::string DumpJSON(const Json& j, int indent = -1);
std::string RFC3339(std::chrono::system_clock::time_point t);
std::string_view TrimSpace(std::string_view s);

// A proposal made through MCP, as proposal_status reports it.
struct Service::Record {
  std::string id, op, title, actor;
  ops::Level level = ops::Level::R;
  std::chrono::system_clock::time_point created, expires, done;
  std::string outcome;  // empty while open
  std::string text;
  std::uint64_t seq = 0;
};

// A JSON-RPC error.
struct RpcError {
  int code = 0;
  std::string message;
  std::optional<Json> data;
};

// A proposal_status call that waits: the record it waits on and until when.
struct StatusWait {
  std::string id;
  std::chrono::system_clock::time_point deadline;
};

// The answer of one tool call: a tool result, a JSON-RPC error, or a wait.
using ToolAnswer = std::variant<Json, RpcError, StatusWait>;

// {"content":[{"type":"text","text":…}],"isError":…} plus the 2026-07-28 members.
Json ToolResult(std::string_view text, bool is_error, std::string_view version,
                const Json& server_info);

}  // namespace qv::mcp
