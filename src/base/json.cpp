/*
 * Words JSON faults for users and writes JSON strings without building a value. A refused text
 * passes through two steps: JsonReadFault sorts the library's exception into a clause with a
 * position, and JsonFaultSentence makes that a full sentence naming the document. The second step
 * tells a syntax error from an oversized number by the "byte" entry the first one leaves in the
 * data, so the two must change together. JsonExceptionText serves faults met later, while a parsed
 * value is being used.
 */
#include "base/json.h"

#include <algorithm>
#include <string>

#include "base/jsonfault.h"
#include "base/utf8.h"

namespace qv {

Error JsonTooDeep() {
  return BadRequest(fmt::format("内容嵌套太深（超过 {} 层），没有处理", kJsonMaxDepth))
      .WithCode(kJsonTooDeepCode);
}

Error JsonTooDeep(std::string_view what, int max_depth) {
  return BadRequest(fmt::format("{} 的内容嵌套太深（超过 {} 层），没有读取", what, max_depth))
      .WithCode(kJsonTooDeepCode);
}

bool AppendJsonQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  // The length to cut back to, so that invalid UTF-8 found late leaves `out` as the caller passed
  // it.
  const std::size_t had = out.size();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // Marks the start of a run that needs no escaping; the whole run is checked first and then
    // appended in one go.
    const char* b = p;
    while (p < end) {
      auto c = static_cast<unsigned char>(*p);
      if (c < 0x20 || c == '"' || c == '\\') break;
      uint32_t cp = 0;
      if (c < 0x80) {
        ++p;
      } else if (std::size_t n = utf8::Decode(s, static_cast<std::size_t>(p - s.data()), &cp)) {
        p += n;
      } else {
        out.resize(had);
        return false;
      }
    }
    out.append(b, static_cast<std::size_t>(p - b));
    // The run ended with the text; otherwise it stopped at a character that must be escaped.
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.push_back('"');
  return true;
}

Error JsonReadFault(const std::exception& ex, std::string_view text) {
  Error e = BadRequest("内容读不懂，不是合法的 JSON");
  e.code = std::string(kJsonInvalidCode);
  const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&ex);
  // Without a parse_error there is no position, so the data stays null.
  if (pe == nullptr) {
    // The reader's only other refusal of text within the bounds: a number it cannot hold.
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&ex) != nullptr) {
      e.message = "有个数字太大了，超出了能读的范围";
    }
    return e;
  }
  const std::string_view lib = pe->what();
  const std::size_t byte = pe->byte;
  const std::size_t at = std::min<std::size_t>(byte > 0 ? byte - 1 : 0, text.size());
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
  e.data = {{"byte", byte}, {"line", line}};
  // Only the kind of fault is taken from the library's words, never the words themselves.
  if (lib.find("; expected end of input") != std::string_view::npos) {
    e.message = fmt::format("第 {} 行附近，一个完整的值后面还有多余的内容", line);
    e.data["trailing"] = true;
  } else if (lib.find("unexpected end of input") != std::string_view::npos) {
    e.message = "内容没写完就结束了（可能被截断了）";
  } else if (lib.find("UTF-8") != std::string_view::npos) {
    e.message = fmt::format("第 {} 行附近有一段文字不是 UTF-8 编码", line);
  } else if (lib.find("control character") != std::string_view::npos) {
    e.message = fmt::format("第 {} 行附近的文字里有没转义的控制字符", line);
  } else {
    e.message = fmt::format("第 {} 行附近写错了", line);
  }
  return e;
}

namespace {

// Translates the library's type names; an unknown one gets a general word, so the library's own
// never reaches the user.
std::string_view KindWord(std::string_view type) {
  if (type == "string") return "文本";
  if (type == "number") return "数字";
  if (type == "boolean") return "真假值";
  if (type == "null") return "空值 null";
  if (type == "array") return "列表";
  if (type == "object") return "对象";
  return "别的类型";
}

}  // namespace

std::string JsonExceptionText(const std::exception& e) {
  const auto* je = dynamic_cast<const nlohmann::json::exception*>(&e);
  // The program's own throws already carry a sentence, so their text passes through unchanged.
  if (je == nullptr) return e.what();
  const std::string_view lib = e.what();
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e)) {
    // The text is not at hand here, so the place is given in bytes rather than as a line.
    return fmt::format("不是合法的 JSON（第 {} 个字节附近写错了）", pe->byte);
  }
  if (dynamic_cast<const nlohmann::json::type_error*>(&e) != nullptr) {
    // "type must be string, but is number"
    constexpr std::string_view kMust = "type must be ", kBut = ", but is ";
    if (auto m = lib.find(kMust), b = lib.find(kBut);
        m != std::string_view::npos && b != std::string_view::npos && b > m) {
      // For "type must be string, but is number", `want` is what stands between the two markers
      // and `got` is the rest of the message.
      std::string_view want = lib.substr(m + kMust.size(), b - m - kMust.size());
      std::string_view got = lib.substr(b + kBut.size());
      return fmt::format("有一项应是{}，实际是{}", KindWord(want), KindWord(got));
    }
    if (lib.find("UTF-8") != std::string_view::npos) return "有一段文字不是 UTF-8 编码";
    return "有一项的类型不对";
  }
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&e) != nullptr) {
    // "key 'id' not found"
    constexpr std::string_view kKey = "key '";
    // The search for the closing words runs from the end, because the key itself might contain
    // them. For "key 'id' not found", k is 0 and q is 7, which leaves 7 - 0 - 5 = 2 characters,
    // "id".
    if (auto k = lib.find(kKey), q = lib.rfind("' not found");
        k != std::string_view::npos && q != std::string_view::npos && q > k + kKey.size()) {
      std::string key(lib.substr(k + kKey.size(), q - k - kKey.size()));
      // The key can come from outside, so one that is not UTF-8 or exceeds 200 bytes is left out
      // of the sentence.
      if (utf8::Valid(key) && key.size() <= 200) return fmt::format("缺少「{}」这一项", key);
      return "缺少一项必需的内容";
    }
    if (lib.find("array index") != std::string_view::npos) return "列表里少了要找的那一项";
    return "有个数字太大了，超出了能读的范围";
  }
  return "内容的格式不对";
}

namespace {

// The key the reader had last met when it stopped: read once more, only for a refusal, with
// a callback that notes each key. The text is within the bounds ParseJsonNamed checked.
std::string LastKey(std::string_view text) {
  // Lives outside the try block, so the last key survives the exception that ends the second read.
  // It stays empty when no key came before the fault, as in "[1, -1e999]".
  std::string field;
  try {
    nlohmann::json ignored = nlohmann::json::parse(
        text, [&field](int, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
          // The key event fires before the key's value is read, so for
          // {"formatVersion":1,"worldBytes":1e400} the field is "worldBytes" when the number is
          // refused.
          if (ev == nlohmann::json::parse_event_t::key && v.is_string()) {
            field = v.get<std::string>();
          }
          return true;
        });
    (void)ignored;
  } catch (const std::exception&) {
  }
  return field;
}

}  // namespace

// `text` must be the same text that was refused, since an oversized number makes it be read again
// to find the key.
Error JsonFaultSentence(const Error& refusal, std::string_view text, std::string_view what) {
  // Refusals for size or depth already name the document, so they are returned as they are.
  if (refusal.code != kJsonInvalidCode) return refusal;
  bool syntax = refusal.data.is_object() && refusal.data.contains("byte") &&
                refusal.data["byte"].is_number_unsigned();
  if (!syntax) {
    // The reader's only other refusal of text within the bounds: a number it cannot hold.
    std::string field = LastKey(text);
    // An unusable key is dropped, which selects the sentence without a field.
    if (!utf8::Valid(field) || field.size() > 200) field.clear();
    Error e = BadRequest(
        field.empty()
            ? fmt::format("{} 里有个数字太大了，超出了能读的范围，没有读取", what)
            : fmt::format("{} 里「{}」的数字太大了，超出了能读的范围，没有读取", what, field));
    e.code = std::string(kJsonInvalidCode);
    e.data = {{"field", field}};
    return e;
  }
  // Where the reader stopped was counted when it refused the text.
  Error e = BadRequest(fmt::format("{} 不是合法的 JSON（第 {} 行附近写错了）", what,
                                   refusal.data.value("line", std::size_t{1})));
  e.code = std::string(kJsonInvalidCode);
  // Keeps the byte, the line and any "trailing" mark for callers that look at the data.
  e.data = refusal.data;
  return e;
}

}  // namespace qv
