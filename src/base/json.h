// The one way JSON text becomes a value, wherever it comes from (request bodies, operation
// arguments, MCP and AI messages, answers of outside services, files the program keeps, files and
// archive members it imports): bounded in size and in nesting, so no document can make a later
// walk over it (a copy, a comparison, its serialisation) run out of stack. Nothing else in src/
// calls the JSON library's readers; base/json_test.cpp checks that.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/nlohmann.h"

namespace qv {

inline constexpr int kJsonMaxDepth = 64;
// The program's own documents and records may hold a value of kJsonMaxDepth from outside a few
// levels down (an operation's arguments in a log record, a tool call in a saved conversation).
inline constexpr int kJsonOwnMaxDepth = kJsonMaxDepth + 16;
inline constexpr std::string_view kJsonTooDeepCode = "json_too_deep";
inline constexpr std::string_view kJsonTooBigCode = "json_too_big";
inline constexpr std::string_view kJsonInvalidCode = "json_invalid";

// Size bounds by kind of document, for reads that have no tighter bound of their own.
inline constexpr std::size_t kJsonStoredMax = std::size_t{64} << 20;  // the program's own files
inline constexpr std::size_t kJsonMemberMax = std::size_t{16} << 20;  // a file being imported
inline constexpr std::size_t kJsonReplyMax = std::size_t{32} << 20;   // an outside service's reply

// Whether the nesting of arrays and objects in the text stays within max_depth. Only the
// brackets outside strings count; the text need not be valid JSON. Inline, with the templates
// below, so the window library (which links none of the program's libraries) reads JSON the
// same way.
inline bool JsonDepthWithin(std::string_view text, int max_depth = kJsonMaxDepth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// The refusal for text nested deeper than kJsonMaxDepth (status 400, code kJsonTooDeepCode).
Error JsonTooDeep();

// The refusal for a named document (a file, an archive member, a service's reply) nested deeper
// than max_depth: the sentence names it (status 400, code kJsonTooDeepCode).
Error JsonTooDeep(std::string_view what, int max_depth = kJsonMaxDepth);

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

// What the reader refused in `text`, as a clause a caller can put after its own words ("第 3 行
// 附近写错了", "内容没写完就结束了（可能被截断了）", "有个数字太大了…"): status 400, code
// kJsonInvalidCode, data {"byte": where the reader stopped, "line"} for a syntax error, with
// "trailing": true when a whole value was followed by more text. The library's own text is
// never part of it.
Error JsonReadFault(const std::exception& ex, std::string_view text);

// An exception caught around reading a JSON value (a get<> of the wrong type, a missing key, a
// dump of text that is not UTF-8), as words a user can read: "「name」应是文本，实际是数字",
// "缺少「id」这一项"... The library's own text is never part of it; any other exception gives
// its own text (the program's own throws carry their sentence).
std::string JsonExceptionText(const std::exception& e);

// A named document (a file, an archive member, an outside service's reply), for callers that
// word their own refusal of bad text: text longer than max_bytes gives a sentence naming it
// (status 413, code kJsonTooBigCode), text nested too deep gives JsonTooDeep(what), text that is
// not one valid value gives JsonReadFault, which a caller puts in its sentence (or turns into a
// whole one with JsonFaultSentence).
template <class J = nlohmann::json>
Result<J> ParseJsonNamed(std::string_view text, std::size_t max_bytes, std::string_view what,
                         int max_depth = kJsonMaxDepth) {
  if (text.size() > max_bytes) {
    return std::unexpected(Errorf(413, "{} 太大了（超过 {} 字节），没有读取", what, max_bytes)
                               .WithCode(kJsonTooBigCode));
  }
  if (!JsonDepthWithin(text, max_depth)) return std::unexpected(JsonTooDeep(what, max_depth));
  try {
    return J::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(JsonReadFault(e, text));
  }
}

// Same, where any fault gives a discarded value rather than an error (the shape of nlohmann's
// parse without exceptions): for text the program wrote itself, or text from outside whose
// faults of every kind the caller treats alike.
template <class J = nlohmann::json>
J ParseJsonOrDiscarded(std::string_view text, std::size_t max_bytes = std::size_t{64} << 20,
                       int max_depth = kJsonMaxDepth) {
  if (text.size() > max_bytes || !JsonDepthWithin(text, max_depth)) {
    return J(J::value_t::discarded);
  }
  return J::parse(text, nullptr, false);
}

// Whether the text is exactly one valid JSON value within the bounds, without building it.
template <class J = nlohmann::json>
bool JsonAccepts(std::string_view text, std::size_t max_bytes) {
  return text.size() <= max_bytes && JsonDepthWithin(text) && J::accept(text);
}

// The same value as the other of the library's two value types (keys ordered or not), through
// its text; a value the program built from bounded documents.
template <class To, class From>
To JsonAs(const From& v) {
  return ParseJsonOrDiscarded<To>(v.dump(), std::size_t{1} << 40, kJsonOwnMaxDepth);
}

}  // namespace qv
