// The common small chunks of a streamed reply read without building a JSON document: a reply of
// megabytes arrives as tens of thousands of them, and a full parse of each was most of the cost
// of reading it. Each reader returns nullopt for any chunk it does not read exactly as the full
// parse would (error objects, tool calls, usage, duplicate keys, invalid JSON or UTF-8, ...);
// the caller then parses that chunk fully.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::ai {

// A chat-completions chunk with at most one choice whose delta carries text.
struct ChatDelta {
  std::optional<std::string> model;  // "model" when it is a string
  bool has_choice = false;
  // The choice's delta fields when they are strings (empty otherwise) and its finish reason.
  std::string reasoning_content, reasoning, content, finish;
};
std::optional<ChatDelta> FastChatDelta(std::string_view data);

// A messages-protocol "content_block_delta" event.
struct BlockDelta {
  int64_t index = 0;
  std::string type;  // the delta's "type" ("" when it is not a string)
  // The delta's fields when they are strings (empty otherwise).
  std::string text, thinking, signature, partial_json;
};
std::optional<BlockDelta> FastBlockDelta(std::string_view data);

}  // namespace qv::ai
