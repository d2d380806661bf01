/*
 * Reads two shapes of streamed JSON chunk in one forward pass, decoding the wanted strings
 * straight into a plain struct. A cursor class checks the grammar and walks an object by handing
 * each key to a callback, which must consume that key's value and nothing more. A callback that
 * returns false ends the whole read as nullopt, so a half-filled struct never gets out. The two
 * public readers share no state and differ in which keys they keep, pass over or give up on.
 */
#include "ai/fastdelta.h"

#include <cstring>

#include "base/utf8.h"

namespace qv::ai {

namespace {

// A strict reader of the JSON grammar as the full parser takes it (RFC 8259, UTF-8 checked,
// surrogate pairs joined, no comments). Any failure makes the caller give the chunk to the full
// parser, so anything unusual may simply fail here.
class Scan {
 public:
  explicit Scan(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) {}

  void Ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool AtEnd() {
    Ws();
    return p_ == end_;
  }
  // Whitespace is skipped even when the byte does not match, but the byte itself stays, so a
  // caller can try ',' and then '}' at the same place.
  bool Take(char c) {
    Ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }
  char Peek() {
    Ws();
    return p_ < end_ ? *p_ : '\0';
  }

  // A key without escapes (a key with one is left to the full parser).
  bool Key(std::string_view& out) {
    if (!Take('"')) return false;
    const char* b = p_;
    while (p_ < end_ && *p_ != '"') {
      auto c = static_cast<unsigned char>(*p_);
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(b, static_cast<std::size_t>(p_ - b));
    ++p_;
    return Take(':');
  }

  // A string value, decoded into `out` (or only checked when out is null).
  bool String(std::string* out) {
    if (!Take('"')) return false;
    for (;;) {
      const char* b = p_;
      while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      // Runs of plain ASCII are appended in one piece. On a later failure `out` keeps what was
      // decoded so far; the callers drop the whole result then.
      if (out) out->append(b, static_cast<std::size_t>(p_ - b));
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const char* s = p_;
        if (!Utf8()) return false;
        if (out) out->append(s, static_cast<std::size_t>(p_ - s));
        continue;
      }
      // an escape
      if (++p_ == end_) return false;
      char e = *p_++;
      char one = 0;
      switch (e) {
        case '"':
          one = '"';
          break;
        case '\\':
          one = '\\';
          break;
        case '/':
          one = '/';
          break;
        case 'b':
          one = '\b';
          break;
        case 'f':
          one = '\f';
          break;
        case 'n':
          one = '\n';
          break;
        case 'r':
          one = '\r';
          break;
        case 't':
          one = '\t';
          break;
        case 'u': {
          std::uint32_t cp;
          if (!Hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!Hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) utf8::Append(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(one);
    }
  }

  // An integer without fraction or exponent that fits comfortably in 64 bits.
  bool Int(int64_t& out) {
    Ws();
    bool neg = p_ < end_ && *p_ == '-';
    if (neg) ++p_;
    const char* d = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    std::size_t n = static_cast<std::size_t>(p_ - d);
    // Eighteen digits stay below 10^18, well inside int64_t, so the sum below cannot overflow. No
    // digits at all and a leading zero such as 01 fail too.
    if (n == 0 || n > 18 || (n > 1 && *d == '0')) return false;
    // 1.0 is a float to a full parse, not an integer, so it is left to that parse.
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    int64_t v = 0;
    for (const char* q = d; q < p_; ++q) v = v * 10 + (*q - '0');
    out = neg ? -v : v;
    return true;
  }

  // Any value, checked and passed over.
  bool Skip(int depth = 0) {
    // Bounds the recursion: a value nested more than 32 levels below the first goes to the full
    // parser instead of using up the stack.
    if (depth > 32) return false;
    char c = Peek();
    if (c == '"') return String(nullptr);
    if (c == '{') {
      ++p_;
      if (Take('}')) return true;
      for (;;) {
        // After a comma the loop demands another key, so a trailing comma fails. Keys go through
        // String here, so escaped or non-ASCII ones are accepted: nothing compares them.
        if (!String(nullptr) || !Take(':') || !Skip(depth + 1)) return false;
        if (Take(',')) continue;
        return Take('}');
      }
    }
    if (c == '[') {
      ++p_;
      if (Take(']')) return true;
      for (;;) {
        if (!Skip(depth + 1)) return false;
        if (Take(',')) continue;
        return Take(']');
      }
    }
    if (c == 't') return Lit("true");
    if (c == 'f') return Lit("false");
    if (c == 'n') return Lit("null");
    return Number();
  }

  bool Null() {
    if (Peek() != 'n') return false;
    return Lit("null");
  }

  // An object: `on_key(key)` reads the value and returns false to give up.
  template <class F>
  bool Object(F&& on_key) {
    // Repeated keys are not noticed here; a callback that cares keeps its own seen flags.
    if (!Take('{')) return false;
    if (Take('}')) return true;
    for (;;) {
      std::string_view key;
      if (!Key(key) || !on_key(key)) return false;
      if (Take(',')) continue;
      return Take('}');
    }
  }

 private:
  bool Lit(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0)
      return false;
    p_ += w.size();
    return true;
  }
  bool Number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_) return false;
    // Nothing more is read after a leading 0, so 01 leaves the 1 behind and the caller's check for
    // a comma or bracket fails on it.
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == d) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* d = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == d) return false;
    }
    return true;
  }
  bool Hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }
  // One well-formed UTF-8 sequence (no overlong forms, no surrogates, at most U+10FFFF).
  bool Utf8() {
    std::uint32_t cp = 0;
    std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    std::size_t n = utf8::Decode(rest, 0, &cp);
    p_ += n;
    return n > 0;
  }

  const char* p_;
  const char* end_;
};

// A string value into `out`, or, for any other value, passing over it (and leaving `out` empty),
// as a full parse's "the string, else nothing" reads it. A key seen twice gives up: which of the
// two a full parse keeps is its business.
bool StringOrNothing(Scan& s, bool& seen, std::string& out) {
  if (seen) return false;
  seen = true;
  if (s.Peek() == '"') return s.String(&out);
  return s.Skip();
}

}  // namespace

// Walks the top object, then the single choice, then its delta, filling d on the way. Keys whose
// handling needs more than text make it give up, while keys the result does not carry are checked
// and skipped. The seen flags are per object, so the same name at another level does not count as
// a repeat.
std::optional<ChatDelta> FastChatDelta(std::string_view data) {
  Scan s(data);
  ChatDelta d;
  bool seen_error = false, seen_model = false, seen_choices = false, seen_usage = false;
  auto choice = [&]() {
    bool seen_message = false, seen_delta = false, seen_finish = false, seen_cusage = false;
    return s.Object([&](std::string_view k) {
      if (k == "delta") {
        if (seen_delta) return false;
        seen_delta = true;
        // A delta of another type counts as having no fields, but the choice is still there, so
        // has_choice becomes true.
        if (s.Peek() != '{') return s.Skip();
        bool seen_rc = false, seen_r = false, seen_c = false, seen_tc = false;
        return s.Object([&](std::string_view dk) {
          if (dk == "content") return StringOrNothing(s, seen_c, d.content);
          if (dk == "reasoning_content") return StringOrNothing(s, seen_rc, d.reasoning_content);
          if (dk == "reasoning") return StringOrNothing(s, seen_r, d.reasoning);
          if (dk == "tool_calls") {
            // An array may hold calls to gather, which ChatDelta has no place for; null and other
            // types carry none and are passed over.
            if (seen_tc || s.Peek() == '[') return false;
            seen_tc = true;
          }
          return s.Skip();
        });
      }
      if (k == "finish_reason") return StringOrNothing(s, seen_finish, d.finish);
      if (k == "message" || k == "usage") {
        bool& seen = k == "message" ? seen_message : seen_cusage;
        // A message object would take the place of the delta, and a usage object holds counts;
        // neither fits in ChatDelta. Other types, such as null, are passed over.
        if (seen || s.Peek() == '{') return false;
        seen = true;
      }
      return s.Skip();
    });
  };
  bool ok = s.Object([&](std::string_view k) {
    if (k == "model") {
      if (seen_model) return false;
      seen_model = true;
      if (s.Peek() != '"') return s.Skip();
      std::string m;
      if (!s.String(&m)) return false;
      d.model = std::move(m);
      return true;
    }
    if (k == "choices") {
      if (seen_choices) return false;
      seen_choices = true;
      if (s.Peek() != '[') return s.Skip();
      s.Take('[');
      if (s.Take(']')) return true;
      // one choice, an object
      if (s.Peek() != '{' || !choice()) return false;
      d.has_choice = true;
      // A second choice leaves a comma here instead of the bracket, which gives the chunk up.
      return s.Take(']');
    }
    if (k == "error") {
      if (seen_error) return false;
      seen_error = true;
      return s.Null();
    }
    if (k == "usage") {
      if (seen_usage || s.Peek() == '{') return false;
      seen_usage = true;
    }
    return s.Skip();
  });
  if (!ok || !s.AtEnd()) return std::nullopt;
  return d;
}

// Reads type, index and delta in whatever order they come, so the event type is kept in a local
// and compared after the walk. A missing index stays 0, while one that is not a plain integer
// gives up, as does a delta that is not an object.
std::optional<BlockDelta> FastBlockDelta(std::string_view data) {
  Scan s(data);
  BlockDelta d;
  bool seen_type = false, seen_index = false, seen_delta = false;
  std::string type;
  bool ok = s.Object([&](std::string_view k) {
    if (k == "type") {
      if (seen_type) return false;
      seen_type = true;
      return s.String(&type);
    }
    if (k == "index") {
      if (seen_index) return false;
      seen_index = true;
      return s.Int(d.index);
    }
    if (k == "delta") {
      if (seen_delta) return false;
      seen_delta = true;
      bool st = false, sx = false, sh = false, ss = false, sp = false;
      return s.Object([&](std::string_view dk) {
        if (dk == "type") return StringOrNothing(s, st, d.type);
        if (dk == "text") return StringOrNothing(s, sx, d.text);
        if (dk == "thinking") return StringOrNothing(s, sh, d.thinking);
        if (dk == "signature") return StringOrNothing(s, ss, d.signature);
        if (dk == "partial_json") return StringOrNothing(s, sp, d.partial_json);
        return s.Skip();
      });
    }
    return s.Skip();
  });
  if (!ok || !s.AtEnd() || type != "content_block_delta" || !seen_delta) return std::nullopt;
  // Such a delta carries its data in a field this struct lacks, so the full parse must take it.
  if (d.type == "citations_delta") return std::nullopt;
  return d;
}

}  // namespace qv::ai
