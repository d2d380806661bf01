#include "base/json.h"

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
  const std::size_t had = out.size();
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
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

}  // namespace qv
