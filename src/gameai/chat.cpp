/*
 * Prepares text for the game chat: strips characters unfit for a chat line, builds tellraw
 * commands and cuts long text into pieces. BreakRunes counts code points and serves Pack and
 * BreakAt; FitRunes adds up estimated widths and serves Fit and FitLine. Both return a head and a
 * rest, and Pack and Fit feed the rest back until nothing is left. Those two split the text into
 * lines before cleaning it, because cleaning turns line breaks into spaces.
 */
#include "gameai/chat.h"

#include <fmt/format.h>

#include <algorithm>

#include "gameai/ask.h"

namespace qv::gameai {

namespace {

bool IsSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::u32string Trim(std::u32string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && IsSpace(s[a])) ++a;
  while (b > a && IsSpace(s[b - 1])) --b;
  return std::u32string(s.substr(a, b - a));
}

std::u32string CleanRunes(std::u32string_view in) {
  std::u32string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    char32_t c = in[i];
    if (c == 0xA7) {
      ++i;  // the code after it goes too
      continue;
    }
    if (c == '\n' || c == '\r' || c == '\t') {
      out.push_back(' ');
      continue;
    }
    // Runes turns undecodable bytes into U+FFFD, so dropping it here makes them vanish.
    if (c == 0xFFFD || c < 32 || (c >= 127 && c <= 159) || c == 0x2028 || c == 0x2029) continue;
    out.push_back(c);
  }
  return out;
}

std::vector<std::u32string> Lines(std::u32string_view text) {
  std::vector<std::u32string> out;
  std::u32string cur;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the CR of a CRLF pair is dropped; a lone CR stays in its line for CleanRunes to turn
    // into a space.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n') {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(text[i]);
    }
  }
  out.push_back(std::move(cur));
  return out;
}

bool In(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// An estimate by class, not by glyph: "Hi 你" counts 6 + 6 + 4 + 9 = 25.
int Width(char32_t c) { return c == ' ' ? 4 : c <= 127 ? 6 : 9; }
int Width(std::u32string_view s) {
  int w = 0;
  for (char32_t c : s) w += Width(c);
  return w;
}

std::pair<std::u32string, std::u32string> BreakRunes(std::u32string_view t, std::size_t n) {
  if (t.size() <= n) return {std::u32string(t), U""};
  std::size_t cut = n;
  // Looks back from the limit for punctuation or a space, but not so far that the head gets very
  // short: with n = 10 it tries cuts 10 down to 7, then cuts hard at 10.
  for (std::size_t p = n; p > n * 6 / 10; --p) {
    if (In(t[p - 1], U"。！？；，、.!?;, ）)")) {
      cut = p;
      break;
    }
  }
  return {Trim(t.substr(0, cut)), Trim(t.substr(cut))};
}

std::pair<std::u32string, std::u32string> FitRunes(std::u32string_view t, int room) {
  std::size_t i = 0;
  int w = 0;
  while (i < t.size() && w + Width(t[i]) <= room) w += Width(t[i++]);
  if (i == t.size()) return {std::u32string(t), U""};
  // Takes one code point even when it is wider than the room; otherwise the loop in Fit would
  // never end.
  if (i == 0) i = 1;
  int best = 0;
  std::size_t best_k = 0;
  int depth = 0, head = 0;
  for (std::size_t k = 1; k <= i; ++k) {
    char32_t c = t[k - 1];
    if (c == '(' || c == 0xFF08) ++depth;
    if ((c == ')' || c == 0xFF09) && depth > 0) --depth;
    head += Width(c);
    // Breaks before 40% of the room are ignored: with room 300 the head must reach 120.
    if (10 * head < 4 * room) continue;
    int score = 0;
    bool next_space = k < t.size() && t[k] == ' ';
    // Sentence ends score highest, then commas and closing brackets, then spaces, then Chinese
    // punctuation inside brackets. The ASCII full stop is absent, so the dot in "3.5" is no break
    // point.
    if (depth == 0 && In(c, U"。！？；!?;")) {
      score = 4;
    } else if (depth == 0 && In(c, U"，、：,:）)")) {
      score = 3;
    } else if (c == ' ' || next_space) {
      score = 2;
    } else if (In(c, U"。！？；，、：")) {
      score = 1;
    }
    // Equal scores go to the later position, which fills the line further.
    if (score > 0 && score >= best) {
      best = score;
      best_k = k;
    }
  }
  std::size_t cut = best_k;
  if (!cut) {
    cut = i;
    // A hard cut would start the next line with this punctuation, so one character moves down with
    // it. t[i] exists, as i is below the size whenever it is 2 or more.
    if (i >= 2 && In(t[i], U"。！？；，、：）")) cut = i - 1;
  }
  return {Trim(t.substr(0, cut)), Trim(t.substr(cut))};
}

}  // namespace

std::string CleanText(std::string_view text) { return Utf8(CleanRunes(Runes(text))); }

std::string JsonText(std::string_view text) {
  std::string out;
  for (char32_t c : CleanRunes(Runes(text))) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c > 0xFFFF) {
      char32_t v = c - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else if (c > 127) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Label and text are escaped, but target and color go in as given, so the caller must pass values
// that fit the command.
std::string Tellraw(std::string_view target, std::string_view label, std::string_view text,
                    std::string_view color) {
  return fmt::format(
      "tellraw {} "
      "{{\"text\":\"{}\",\"color\":\"aqua\",\"extra\":[{{\"text\":\"{}\",\"color\":\"{}\"}}]}}",
      target, JsonText(label), JsonText(text), color);
}

std::string MdLine(std::string_view line) {
  std::u32string s = Trim(Runes(line));
  std::size_t h = 0;
  while (h < s.size() && s[h] == '#') ++h;
  s = Trim(std::u32string_view(s).substr(h));
  if (s.size() >= 2 && (s[0] == '-' || s[0] == '*' || s[0] == '+') && s[1] == ' ') {
    s = U"· " + Trim(std::u32string_view(s).substr(2));
  }
  // Marks go whether or not they are paired.
  for (std::u32string mark : {U"**", U"__", U"`"}) {
    for (std::size_t p; (p = s.find(mark)) != std::u32string::npos;) s.erase(p, mark.size());
  }
  return Utf8(s);
}

std::string Flat(std::string_view text) {
  std::u32string out;
  for (const auto& l : Lines(Runes(text))) {
    std::u32string c = Trim(CleanRunes(l));
    if (c.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += c;
  }
  return Utf8(out);
}

std::pair<std::string, std::string> BreakAt(std::string_view text, std::size_t n) {
  auto [a, b] = BreakRunes(Runes(text), n);
  return {Utf8(a), Utf8(b)};
}

std::pair<std::vector<std::string>, bool> Pack(std::string_view text, std::size_t width,
                                               std::size_t max) {
  std::vector<std::u32string> msgs;
  std::u32string cur;
  for (const auto& raw : Lines(Runes(text))) {
    std::u32string line = Trim(CleanRunes(Runes(MdLine(Utf8(raw)))));
    while (!line.empty()) {
      // The two extra are the spaces that join lines within one message.
      std::size_t used = cur.size() + (cur.empty() ? 0 : 2);
      std::size_t room = used >= width ? 0 : width - used;
      if (line.size() <= room) {
        if (!cur.empty()) cur += U"  ";
        cur += line;
        line.clear();
      } else if (!cur.empty() && line.size() <= width) {
        msgs.push_back(std::move(cur));
        cur.clear();
      } else if (room < width / 4) {
        // The line is longer than a whole message here. At width 100 with 80 in cur, room is 18,
        // under a quarter, so cur is closed first; with 50 in cur, the line is split to fill the
        // 48 left.
        if (!cur.empty()) msgs.push_back(std::move(cur));
        cur.clear();
      } else {
        auto [head, rest] = BreakRunes(line, room);
        if (!cur.empty()) cur += U"  ";
        cur += head;
        msgs.push_back(std::move(cur));
        cur.clear();
        line = rest;
      }
    }
  }
  if (!cur.empty()) msgs.push_back(std::move(cur));
  bool cut = false;
  if (msgs.size() > max) {
    msgs.resize(max);
    auto& last = msgs.back();
    // The notice added below is 24 code points long, so the last message stays within width, which
    // must itself be at least 24.
    if (last.size() > width - 24) last.resize(width - 24);
    while (!last.empty() && IsSpace(last.back())) last.pop_back();
    last += U"……（完整回答请在 Quarvane 面板查看）";
    cut = true;
  }
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(Utf8(m));
  return {out, cut};
}

std::pair<std::string, std::string> FitLine(std::string_view text, int room) {
  auto [a, b] = FitRunes(Runes(text), room);
  return {Utf8(a), Utf8(b)};
}

std::vector<std::string> Fit(std::string_view text, std::string_view label) {
  // Every line leaves space for the label, which the result does not contain.
  const int room = 310 - Width(Runes(label));
  std::vector<std::u32string> out;
  for (const auto& raw : Lines(Runes(text))) {
    std::u32string t = Trim(CleanRunes(raw));
    while (!t.empty()) {
      auto [head, rest] = FitRunes(t, room);
      // Evens out two lines when the second would be a short stub. With room 300, a text of width
      // 330 and a rest of 40, the new limit is 165 + 30 = 195, which leaves about 135 for the
      // second line.
      if (!rest.empty() && 4 * Width(rest) < room && Width(t) <= 2 * room) {
        auto [h2, r2] = FitRunes(t, Width(t) / 2 + room / 10);
        if (!r2.empty() && Width(r2) <= room) {
          head = h2;
          rest = r2;
        }
      }
      out.push_back(head);
      t = rest;
    }
  }
  if (out.size() > 16) {
    out.resize(16);
    // The ellipsis is two characters of width 9, hence the 18 below.
    auto& last = out.back();
    while (!last.empty() && Width(last) + 18 > room) last.pop_back();
    last += U"……";
  }
  std::vector<std::string> res;
  for (const auto& l : out) res.push_back(Utf8(l));
  return res;
}

}  // namespace qv::gameai
