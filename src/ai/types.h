// The vocabulary of the model connection: protocols and features, tools and tool calls, replies
// with their usage, the streaming events of a request, the provider errors with their one-line
// hints, the package's error values and the scrubber that keeps the provider key out of every
// message. Plain values and small pure functions only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::ai {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

inline constexpr std::string_view kOpenAI = "openai";
inline constexpr std::string_view kAnthropic = "anthropic";
bool ValidProtocol(std::string_view p);
bool ValidFeature(std::string_view f);  // "assistant", "gamechat", "companion"

// Error codes of this package; callers test with Error::Is.
namespace code {
inline constexpr std::string_view kAPI = "ai.api";  // data: {status, type, message}
inline constexpr std::string_view kNet = "ai.net";
inline constexpr std::string_view kInterrupted = "ai.interrupted";
inline constexpr std::string_view kTooMuch = "ai.too_much";
inline constexpr std::string_view kNotEnabled = "ai.not_enabled";
inline constexpr std::string_view kStale = "ai.stale_settings";
inline constexpr std::string_view kLineTooLong = "ai.line_too_long";
inline constexpr std::string_view kQuota = "ai.quota";  // data: {feature, limit, used}
}  // namespace code

Error ErrInterrupted();
Error ErrTooMuch();
Error ErrNotEnabled();
Error ErrStaleSettings();
Error ErrLineTooLong();

struct Tool {
  std::string name;
  std::string description;
  std::string schema;  // JSON object text
};

struct ToolCall {
  std::string id;
  std::string name;
  std::string args = "{}";  // compact JSON object text
  std::string raw;          // the received text, only when bad
  std::string bad;          // why the arguments are not an object
};

struct ToolResult {
  std::string id;
  std::string content;
  bool is_error = false;
};

struct Usage {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0;
  bool estimated = false;
  int64_t Prompt() const { return input + cache_read + cache_write; }
  int64_t Total() const { return input + output + cache_read + cache_write; }
  void Add(const Usage& o);
};

struct Refusal {
  std::string category, explanation;
};

struct Attempt {
  std::string model;
  bool fallback = false;
  Usage usage;
};

struct Result {
  std::string text;
  std::string reasoning;
  std::vector<ToolCall> tool_calls;
  std::string stop;  // "end", "tool_use", "max_tokens", "refusal", "pause", "other"
  std::string stop_raw;
  std::optional<Refusal> refusal;
  std::string model;
  Usage usage;
  std::vector<Attempt> attempts;
  bool partial = false;
  // Not serialised.
  std::string protocol;
  std::string message;                // the history message in wire form; empty: nothing to keep
  std::vector<std::string> call_ids;  // in order
};

struct Event {
  std::string type;  // text, reasoning, tool_start, tool_delta, tool_done, usage, fallback, retry
  std::string text;
  int index = 0;
  ToolCall tool;
  Usage usage;
  std::string model;
  int attempt = 0;
  std::string err;
  std::string hint;
};
using EventFn = std::function<void(const Event&)>;

struct Model {
  std::string id;
  std::string name;
  int64_t max_output = 0;
};

// The provider's HTTP error or an error object inside its reply.
struct APIError {
  int status = 0;
  std::string type;
  std::string message;
  std::chrono::milliseconds retry_after{0};
  bool in_stream = false;

  std::string Text() const;
  std::string Hint() const;
  bool Retryable() const;
  bool QuotaGone() const;
  std::string LowerText() const;
  // As the program's error value: status 502, code kAPI, the hint, the fields as data.
  Error ToError() const;
  static std::optional<APIError> From(const Error& e);  // the first in the chain
};

// "连不上服务商：" + cause; the cause must already be scrubbed.
Error NetError(std::string cause);

// The first hint in the chain (a provider or connection error's own hint, even when empty).
std::string HintOf(const Error& e);
// "a：b" keeping both: the code of a, the chain of b, b's hint.
Error Join(Error a, Error b);

std::string Scrub(std::string_view text, std::string_view key);
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words);
std::string StatusHint(int status);
using qv::Lower;
// Cuts to n code points followed by "…" when longer.
std::string CutRunes(std::string_view s, size_t n);
size_t RuneCount(std::string_view s);
bool ReasoningWord(std::string_view lower_text);

// JSON text with invalid UTF-8 replaced (never throws), no trailing newline.
std::string MustJSON(const Json& v);
std::string MustJSON(const OJson& v);
std::string Quote(std::string_view s);  // a JSON string
// Removes insignificant white space; the input unchanged when it is not valid JSON.
std::string CompactJSON(std::string_view text);
// The text of a JSON string value; empty for anything else.
std::string RawText(const Json& v);

// JSON forms.
OJson ToJson(const Usage& u);
OJson ToJson(const ToolCall& c);
OJson ToJson(const Result& r);
OJson ToJson(const Event& e);
OJson ToJson(const Model& m);

// The arguments text of a tool call → (compact object, reason).
std::pair<std::string, std::string> ParseArgs(std::string_view text);

}  // namespace qv::ai
