/*
 * Turns JSON text into Value trees and writes such trees back as text. ParseJson runs a single-use
 * recursive-descent Reader over the text: one cursor moves forward through it, each read method
 * leaves the cursor just past what it consumed, and the first failure is passed up unchanged with
 * the byte where it happened. Encoding walks the tree recursively and appends to one output
 * string. Number text is copied through in both directions and never converted, while strings are
 * decoded on reading and escaped again on writing.
 */
#include "ops/json.h"

#include "base/utf8.h"

#include <cstdint>

#include <fmt/format.h>

namespace qv::ops {

// The factories set the kind and the one field that belongs to it and leave the rest at their
// defaults. The defaulted operator== compares all fields, so a leftover in an unrelated one would
// make equal values differ.
Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = b;
  return v;
}
// Equality of numbers is equality of their text: 1.5 and 1.50 compare as different values.
Value Value::Number(std::string literal) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(literal);
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(s);
  return v;
}
Value Value::MakeArray(Array a) {
  Value v;
  v.kind_ = Kind::kArray;
  v.array_ = std::move(a);
  return v;
}
Value Value::MakeObject(Object o) {
  Value v;
  v.kind_ = Kind::kObject;
  v.object_ = std::move(o);
  return v;
}

// A member whose value is null still gives a non-null pointer, so callers can tell it from an
// absent one. The pointer refers into this object's map and lasts only as long as that member
// does.
const Value* Value::Find(std::string_view name) const {
  if (kind_ != Kind::kObject) return nullptr;
  auto it = object_.find(std::string(name));
  return it == object_.end() ? nullptr : &it->second;
}

namespace {

// Deep nesting would exhaust the stack of the recursive reader; real arguments nest a few levels.
constexpr int kMaxDepth = 1000;

using utf8::kReplacement;

void AppendUtf8(std::string& out, uint32_t cp) { utf8::Append(out, cp); }


// Returns 0 for bytes that are not valid UTF-8. Callers must then step one byte on themselves, or
// their loops would never end.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) { return utf8::Decode(s, i, cp); }

// Holds a view, so the text must outlive the reader; the values it returns own copies of their
// strings.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // The flag is raised only after a complete first value. For "01" the value 0 reads well and the
  // 1 is left over, so this counts as trailing content rather than a malformed number.
  Result<Value> ReadTop(bool* trailing) {
    SkipSpace();
    auto v = ReadValue(0);
    if (!v) return v;
    SkipSpace();
    if (i_ != s_.size()) {
      if (trailing) *trailing = true;
      return Fail(Unexpected("一个完整的值后面还有多余的内容"));
    }
    return v;
  }

 private:
  static Error Err(std::string m) { return Error(400, std::move(m)); }

  // Needs the cursor to be inside the text. Bytes outside printable ASCII are shown in hex, so
  // that a piece of a multi-byte character never lands in the message.
  std::string Quote() const {
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
    return fmt::format("0x{:02x}", c);
  }
  // What was wrong, and where: the byte's place counts from 1, as an editor's column would.
  Error Unexpected(std::string_view wrong) const {
    if (i_ >= s_.size()) return Err(kEnded);
    return Err(fmt::format("第 {} 个字节 {} 处：{}", i_ + 1, Quote(), wrong));
  }
  static constexpr const char* kEnded = "内容没写完就结束了";

  // Only JSON's own four white space characters count; a no-break space or a byte order mark is
  // left for the caller to reject.
  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // The top value has depth 0 and each array or object passes depth + 1 to its children, so a
  // value at depth 1000 is still read and one at 1001 is refused.
  Result<Value> ReadValue(int depth) {
    if (depth > kMaxDepth) return Fail(Err(fmt::format("嵌套超过了 {} 层", kMaxDepth)));
    if (i_ >= s_.size()) return Fail(Err(kEnded));
    char c = s_[i_];
    switch (c) {
      case '{': return ReadObject(depth);
      case '[': return ReadArray(depth);
      case '"': {
        std::string str;
        if (auto st = ReadString(str); !st) return Fail(st.error());
        return Value::String(std::move(str));
      }
      case 't':
        if (Literal("true")) return Value::Bool(true);
        break;
      case 'f':
        if (Literal("false")) return Value::Bool(false);
        break;
      case 'n':
        if (Literal("null")) return Value();
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber();
        return Fail(Unexpected("这里应是一个值"));
    }
    // A broken literal: find the first byte that differs.
    std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    // Literal leaves the cursor alone on a mismatch, so the common prefix is measured from the
    // word's start. "nulx" gives k = 3 and the error names byte 4, 'x'; "nul" runs to the end and
    // is reported as unfinished text.
    size_t k = 0;
    while (i_ + k < s_.size() && k < word.size() && s_[i_ + k] == word[k]) ++k;
    i_ += k;
    return Fail(Unexpected(fmt::format("这里应是 {}", word)));
  }

  // Checks the grammar only and keeps the matching slice, so neither range nor precision is lost.
  // The cursor must be on '-' or a digit.
  Result<Value> ReadNumber() {
    size_t start = i_;
    auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    if (s_[i_] == '-') {
      ++i_;
      if (!digit()) return Fail(Unexpected("数字写错了"));
    }
    // Indexing needs no bounds check here: the first character, or the digit check after the minus
    // sign, has shown that a digit is present. A leading zero ends the integer part.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit()) return Fail(Unexpected("小数点后面应是数字"));
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return Fail(Unexpected("数字的指数部分应是数字"));
      while (digit()) ++i_;
    }
    return Value::Number(std::string(s_.substr(start, i_ - start)));
  }

  // On a bad digit the cursor stays on it, so the error points there. The result is written only
  // after four good digits: 00e9 accumulates 0, 0, 14, 233.
  Status ReadHex4(uint32_t* out) {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return Fail(Err(kEnded));
      char c = s_[i_];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return Fail(Unexpected("\\u 后面应是四位十六进制数"));
      v = v * 16 + d;
      ++i_;
    }
    *out = v;
    return Ok();
  }

  // Appends the decoded content to `out`, with the cursor on the opening quote at entry and past
  // the closing one on success.
  Status ReadString(std::string& out) {
    ++i_;  // opening quote
    while (true) {
      if (i_ >= s_.size()) return Fail(Err(kEnded));
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return Ok();
      }
      if (c < 0x20) return Fail(Unexpected("字符串里有没转义的控制字符"));
      if (c == '\\') {
        ++i_;
        if (i_ >= s_.size()) return Fail(Err(kEnded));
        char e = s_[i_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            uint32_t cp = 0;
            if (auto st = ReadHex4(&cp); !st) return st;
            if (cp >= 0xD800 && cp < 0xDC00) {
              // A high surrogate counts only together with a following low one.
              size_t save = i_;
              uint32_t lo = 0;
              if (s_.substr(i_, 2) == "\\u") {
                i_ += 2;
                if (auto st = ReadHex4(&lo); !st) return st;
                if (lo >= 0xDC00 && lo < 0xE000) {
                  AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                  break;
                }
              }
              i_ = save;
              cp = kReplacement;
            } else if (cp >= 0xDC00 && cp < 0xE000) {
              cp = kReplacement;
            }
            AppendUtf8(out, cp);
            break;
          }
          default:
            // The cursor has already passed the escape's letter; stepping back makes the error
            // name that letter.
            --i_;
            return Fail(Unexpected("字符串里的转义写错了"));
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      uint32_t cp;
      size_t n = DecodeUtf8(s_, i_, &cp);
      if (n == 0) {
        // One replacement per undecodable byte, after which decoding tries again at the next one.
        AppendUtf8(out, kReplacement);
        ++i_;
      } else {
        out.append(s_.substr(i_, n));
        i_ += n;
      }
    }
  }

  Result<Value> ReadArray(int depth) {
    ++i_;
    Value::Array items;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return Value::MakeArray(std::move(items));
    }
    while (true) {
      SkipSpace();
      auto v = ReadValue(depth + 1);
      if (!v) return v;
      items.push_back(std::move(*v));
      SkipSpace();
      if (i_ >= s_.size()) return Fail(Err(kEnded));
      if (s_[i_] == ',') {
        ++i_;
        // A value must follow the comma, so "[1,]" fails in ReadValue at the bracket.
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return Value::MakeArray(std::move(items));
      }
      return Fail(Unexpected("列表的元素后面应是逗号或 ]"));
    }
  }

  Result<Value> ReadObject(int depth) {
    ++i_;
    Value::Object members;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Value::MakeObject(std::move(members));
    }
    while (true) {
      SkipSpace();
      if (i_ >= s_.size()) return Fail(Err(kEnded));
      if (s_[i_] != '"') return Fail(Unexpected("这里应是带引号的键名"));
      std::string name;
      if (auto st = ReadString(name); !st) return Fail(st.error());
      SkipSpace();
      if (i_ >= s_.size()) return Fail(Err(kEnded));
      if (s_[i_] != ':') return Fail(Unexpected("键名后面应是冒号"));
      ++i_;
      SkipSpace();
      auto v = ReadValue(depth + 1);
      if (!v) return v;
      members.insert_or_assign(std::move(name), std::move(*v));  // the last duplicate wins
      SkipSpace();
      if (i_ >= s_.size()) return Fail(Err(kEnded));
      if (s_[i_] == ',') {
        ++i_;
        // The loop's start demands a quoted name again, so a closing brace right after a comma is
        // refused.
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return Value::MakeObject(std::move(members));
      }
      return Fail(Unexpected("键值对后面应是逗号或 }"));
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// The flag is cleared first, so a caller may reuse one variable across calls.
Result<Value> ParseJson(std::string_view text, bool* trailing) {
  if (trailing) *trailing = false;
  return Reader(text).ReadTop(trailing);
}

size_t CharLenAt(std::string_view s, size_t i) {
  uint32_t cp;
  size_t n = DecodeUtf8(s, i, &cp);
  return n == 0 ? 1 : n;
}

// Writes the quotes too and appends to what `out` already holds. Valid non-ASCII characters stay
// as raw UTF-8, except the two separators below.
void EncodeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Line and paragraph separators break JavaScript string literals.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Number text goes out unchecked, so the output is valid JSON only if each number was built from a
// valid literal. Members come out sorted because the map iterates in key order.
void EncodeTo(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull: out += "null"; break;
    case Value::Kind::kBool: out += v.boolean() ? "true" : "false"; break;
    case Value::Kind::kNumber: out += v.text(); break;
    case Value::Kind::kString: EncodeString(out, v.text()); break;
    case Value::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const auto& e : v.array()) {
        if (!first) out += ',';
        first = false;
        EncodeTo(out, e);
      }
      out += ']';
      break;
    }
    case Value::Kind::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.object()) {
        if (!first) out += ',';
        first = false;
        EncodeString(out, k);
        out += ':';
        EncodeTo(out, e);
      }
      out += '}';
      break;
    }
  }
}

std::string Encode(const Value& v) {
  std::string out;
  EncodeTo(out, v);
  return out;
}

}  // namespace qv::ops
