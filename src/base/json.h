// The one way JSON text from outside the program (request bodies, operation arguments, MCP and
// AI messages, answers of outside services) becomes a value: bounded in size and in nesting, so
// no document can make a later walk over it (or its serialisation) run out of stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/nlohmann.h"

namespace qv {

inline constexpr int kJsonMaxDepth = 64;
inline constexpr std::string_view kJsonTooDeepCode = "json_too_deep";

// Whether the nesting of arrays and objects in the text stays within max_depth. Only the
// brackets outside strings count; the text need not be valid JSON.
bool JsonDepthWithin(std::string_view text, int max_depth = kJsonMaxDepth);

// The refusal for text nested deeper than kJsonMaxDepth (status 400, code kJsonTooDeepCode).
Error JsonTooDeep();

// Appends `s` as a JSON string, byte for byte as the JSON library writes it (UTF-8 kept, control
// characters escaped), without building a value; false, with `out` unchanged, when `s` is not
// valid UTF-8 (the caller decides what such text becomes).
bool AppendJsonQuoted(std::string& out, std::string_view s);

// Exactly one JSON value. Text longer than max_bytes is refused (status 413), text nested too
// deep is refused with JsonTooDeep(), text that is not one valid value with white space around
// it gives "请求体不是合法的单个 JSON 值" (status 400).
template <class J = nlohmann::json>
Result<J> ParseJsonBounded(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) {
    return std::unexpected(Errorf(413, "内容太大了（超过 {} 字节），没有处理", max_bytes));
  }
  if (!JsonDepthWithin(text)) return std::unexpected(JsonTooDeep());
  J v = J::parse(text, nullptr, false);
  if (v.is_discarded()) return std::unexpected(BadRequest("请求体不是合法的单个 JSON 值"));
  return v;
}

// Same, for text the program wrote itself or already checked, where a fault is a null value
// rather than an error (the shape of nlohmann's parse without exceptions).
template <class J = nlohmann::json>
J ParseJsonOrDiscarded(std::string_view text, std::size_t max_bytes = std::size_t{64} << 20) {
  if (text.size() > max_bytes || !JsonDepthWithin(text)) return J(J::value_t::discarded);
  return J::parse(text, nullptr, false);
}

}  // namespace qv
