#include "ops/frame.h"

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

namespace qv::ops {

namespace {

constexpr char32_t kOpen = U'【', kClose = U'】';
constexpr char32_t kShownOpen = U'〖', kShownClose = U'〗';
// What parts a marker's words where they stand in the text.
constexpr std::string_view kSplit = "·";
// The words of the frame's markers, after their opening bracket.
constexpr std::u32string_view kWords[] = {U"数据开始", U"数据结束"};

// The traditional forms of the markers' characters, which a model reads as the same words.
// Only these characters matter here, so the table holds no more than them.
char32_t Simplified(char32_t c) {
  switch (c) {
    case U'數': return U'数';
    case U'據': return U'据';
    case U'開': return U'开';
    case U'結': return U'结';
    default: return c;
  }
}

// Angle brackets that are neither opening nor closing punctuation to Unicode (the less-than sign
// and its look-alikes), yet read as brackets around a word.
constexpr char32_t kAngleOpen[] = {U'<', U'\u02C2', U'\u1438'};
constexpr char32_t kAngleClose[] = {U'>', U'\u02C3', U'\u1433'};

struct CodePoint {
  std::size_t at = 0, len = 0;  // bytes of the text
  char32_t c = 0;
  bool valid = false;  // a byte that is no UTF-8 passes as it is
  char32_t folded = 0;  // the one character it stands for under NFKC, or itself
  char32_t word = 0;    // folded, and a traditional character as its simplified form
  bool ignorable = false;
  bool mark = false;  // a combining mark: it sits on the character before it
  bool bidi = false;  // a direction control
  char32_t shown = 0;  // written instead, when set
  bool dropped = false;
  bool split = false;  // the words of a marker are parted right before it
};

// The one character a compatibility form stands for (︻ for 【, a full-width letter for its
// letter); the character itself when it has no such mapping or maps to several.
char32_t Fold(const icu::Normalizer2* nfkc, char32_t c) {
  if (c < 0x80 || !nfkc) return c;
  icu::UnicodeString d;
  if (!nfkc->getDecomposition(static_cast<UChar32>(c), d) || d.countChar32() != 1) return c;
  return static_cast<char32_t>(d.char32At(0));
}

std::vector<CodePoint> Read(std::string_view text) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(err);
  if (U_FAILURE(err)) nfkc = nullptr;
  std::vector<CodePoint> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    CodePoint cp;
    cp.at = static_cast<std::size_t>(i);
    UChar32 c;
    U8_NEXT(s, i, n, c);
    cp.len = static_cast<std::size_t>(i) - cp.at;
    if (c >= 0) {
      cp.valid = true;
      cp.c = static_cast<char32_t>(c);
      cp.folded = Fold(nfkc, cp.c);
      cp.word = Simplified(cp.folded);
      cp.ignorable = cp.c >= 0x80 && u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
      cp.mark = cp.c >= 0x80 && (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
      cp.bidi = u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
    }
    out.push_back(cp);
  }
  return out;
}

// Every opening bracket counts as one, whatever its shape or width; so does every closing one.
bool Bracket(const CodePoint& cp, bool opening) {
  if (!cp.valid) return false;
  const auto c = static_cast<UChar32>(cp.folded);
  const auto t = u_charType(c);
  const auto paired = u_getIntPropertyValue(c, UCHAR_BIDI_PAIRED_BRACKET_TYPE);
  if (opening) {
    return t == U_START_PUNCTUATION || t == U_INITIAL_PUNCTUATION || paired == U_BPT_OPEN ||
           std::ranges::find(kAngleOpen, cp.folded) != std::end(kAngleOpen);
  }
  return t == U_END_PUNCTUATION || t == U_FINAL_PUNCTUATION || paired == U_BPT_CLOSE ||
         std::ranges::find(kAngleClose, cp.folded) != std::end(kAngleClose);
}
bool Opening(const CodePoint& cp) { return Bracket(cp, true); }
bool Closing(const CodePoint& cp) { return Bracket(cp, false); }
// What a model reads past between a marker's characters and brackets: spaces, invisible
// characters and combining marks.
bool Blank(const CodePoint& cp) {
  return cp.valid && (cp.ignorable || cp.mark || u_isUWhiteSpace(static_cast<UChar32>(cp.c)));
}
bool BlankChar(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  return u_isUWhiteSpace(u) || u_hasBinaryProperty(u, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
         (U_GET_GC_MASK(u) & U_GC_M_MASK) != 0 || (c < 0x20);
}
// How many code points at `j` a blank takes: one for a blank itself, more for a blank written
// as an escape (a tab as "\t", a control as "\u001f"), which a model reads as the blank: JSON
// writes them so, and most tool results reach the model as JSON, where a server.properties
// escape the game wrote ("motd=a\tb") is seen with its backslash doubled. Zero when there is
// none.
std::size_t BlankAt(const std::vector<CodePoint>& cps, std::size_t j) {
  if (Blank(cps[j])) return 1;
  std::size_t at = j;
  while (at < cps.size() && cps[at].c == U'\\') ++at;
  if (at == j || at >= cps.size()) return 0;
  const char32_t e = cps[at].c;
  if (e == U't' || e == U'n' || e == U'r' || e == U'f' || e == U'b') return at + 1 - j;
  if (e != U'u' || at + 5 > cps.size()) return 0;
  char32_t v = 0;
  for (std::size_t k = at + 1; k < at + 5; ++k) {
    const char32_t h = cps[k].c;
    const int d = h >= U'0' && h <= U'9'   ? static_cast<int>(h - U'0')
                  : h >= U'a' && h <= U'f' ? static_cast<int>(h - U'a' + 10)
                  : h >= U'A' && h <= U'F' ? static_cast<int>(h - U'A' + 10)
                                           : -1;
    if (d < 0) return 0;
    v = v * 16 + static_cast<char32_t>(d);
  }
  return BlankChar(v) ? at + 5 - j : 0;
}

struct Words {
  std::size_t second_half = 0;  // the index of the first character of the words' second half
  std::size_t last = 0;         // the index of their last character
};
// A marker's words starting at `i`, read past what BlankAt passes over, or nothing.
std::optional<Words> WordsAt(const std::vector<CodePoint>& cps, std::size_t i) {
  for (auto words : kWords) {
    std::size_t j = i, k = 0;
    Words at{i, i};
    while (k < words.size() && j < cps.size()) {
      if (std::size_t n = k > 0 ? BlankAt(cps, j) : 0) {
        j += n;
        continue;
      }
      if (!cps[j].valid || cps[j].word != words[k]) break;
      if (k == words.size() / 2) at.second_half = j;
      at.last = j;
      ++k;
      ++j;
    }
    if (k == words.size()) return at;
  }
  return std::nullopt;
}

void Write(std::string& out, char32_t c) {
  char buf[4];
  int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, static_cast<UChar32>(c));
  out.append(buf, static_cast<std::size_t>(len));
}

// The text as it may stand inside a frame.
std::string EscapeMarkers(std::string_view text) {
  std::vector<CodePoint> cps = Read(text);
  for (auto& cp : cps) {
    if (cp.valid && cp.folded == kOpen) cp.shown = kShownOpen;
    if (cp.valid && cp.folded == kClose) cp.shown = kShownClose;
  }
  // The words of a marker read as a marker to a model whatever stands around them (brackets of
  // any shape, none, pipes, stars), in traditional characters, or with spaces, marks or
  // invisible characters in them; no list of brackets can be complete. So the words themselves
  // never stand as they are: they are parted in the middle by a visible dot, which leaves their
  // sense to a reader and their form to no one. They lose the invisible characters, and the
  // brackets around them are shown as the frame's own escapes besides.
  for (std::size_t i = 0; i < cps.size(); ++i) {
    auto words = WordsAt(cps, i);
    if (!words) continue;
    const std::size_t last = words->last;
    cps[words->second_half].split = true;
    for (std::size_t j = i; j <= last; ++j) cps[j].dropped = cps[j].ignorable;
    std::size_t b = i;
    while (b > 0 && Blank(cps[b - 1])) --b;
    if (b > 0 && Opening(cps[b - 1])) {
      cps[b - 1].shown = kShownOpen;
      for (std::size_t j = b; j < i; ++j) cps[j].dropped = cps[j].ignorable;
    }
    std::size_t e = last + 1;
    while (e < cps.size() && Blank(cps[e])) ++e;
    if (e < cps.size() && Closing(cps[e])) {
      cps[e].shown = kShownClose;
      for (std::size_t j = last + 1; j < e; ++j) cps[j].dropped = cps[j].ignorable;
    }
    i = last;
  }
  std::string out;
  out.reserve(text.size());
  for (const auto& cp : cps) {
    if (cp.split) out += kSplit;
    // A direction control turns what follows it around on a screen, and the model may be shown
    // the text as a person would see it: it is written out, never obeyed.
    if (cp.bidi) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp.c));
      continue;
    }
    if (cp.dropped) continue;
    if (cp.shown) {
      Write(out, cp.shown);
    } else {
      out.append(text.substr(cp.at, cp.len));
    }
  }
  return out;
}

}  // namespace

std::string FrameData(std::string_view text) {
  std::string inside = EscapeMarkers(text);
  std::string out;
  out.reserve(kDataStart.size() + inside.size() + kDataEnd.size() + 2);
  out += kDataStart;
  out += '\n';
  out += inside;
  out += '\n';
  out += kDataEnd;
  return out;
}

}  // namespace qv::ops
