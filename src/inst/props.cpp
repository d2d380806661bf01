/*
 * Reads, edits and writes key=value text through two readings that can disagree. ParseProps turns
 * text into lines that Props edits and Render joins again; it splits at the first "=", and Get and
 * Set take the first of several equal keys. JavaProps builds a map instead, with continuation
 * lines, ":" or blanks as separators and the last duplicate winning. UpdatePropsContext and
 * ForceProp lock the path before loading and keep it locked through the save, so concurrent
 * changes are not lost. ForceProp also rereads what it saved and appends a line when the Java
 * reading still differs.
 */
#include "inst/props.h"

#include "base/ascii.h"
#include "base/utf8.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "atomicfile/serverfolder.h"
#include "inst/control.h"
#include "inst/keylock.h"
#include "inst/fileio.h"

namespace qv::inst {
namespace {

// Unicode white space as Go's unicode.IsSpace sees it, for UTF-8 text.
size_t SpaceLenAt(std::string_view s, size_t i) {
  // The unsigned type matters: as a signed char, a byte such as 0xC2 would be negative and match
  // none of the comparisons below.
  unsigned char c = s[i];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  // 0xC2 0x85 is U+0085 and 0xC2 0xA0 is U+00A0; the size check keeps a sequence cut off at the
  // end from being read past it.
  if (c == 0xC2 && i + 1 < s.size()) {
    unsigned char d = s[i + 1];
    if (d == 0x85 || d == 0xA0) return 2;
  }
  if (c == 0xE1 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x9A &&
      (unsigned char)s[i + 2] == 0x80)
    return 3;  // U+1680
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char d = s[i + 1], e = s[i + 2];
    // Third bytes 0x80 to 0x8A are U+2000 to U+200A; 0xA8, 0xA9 and 0xAF are U+2028, U+2029 and
    // U+202F.
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8A) || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
    if (d == 0x81 && e == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
      (unsigned char)s[i + 2] == 0x80)
    return 3;  // U+3000
  return 0;
}

// Tries the last one, two and three bytes and accepts a length only if the space found there ends
// exactly at `end`. For U+3000 (E3 80 80) lengths 1 and 2 start on a continuation byte and fail,
// and 3 matches.
size_t SpaceLenBefore(std::string_view s, size_t end) {
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (SpaceLenAt(s, end - n) == n) return n;
  }
  return 0;
}

// The result is a view into `s`, so it must not outlive the text behind it. Text of nothing but
// white space gives an empty view, since `b` has then reached the end.
std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = SpaceLenAt(s, b);
    if (!n) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = SpaceLenBefore(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

void AppendUtf8(std::string& out, uint32_t cp) { utf8::Append(out, cp); }

uint32_t DecodeUtf8(std::string_view s, size_t i, size_t* len) {
  return utf8::DecodeOrReplace(s, i, len);
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A \u escape at s[i] (the backslash); `upper_ok` also accepts \U.
bool ParseUEscape(std::string_view s, size_t i, bool upper_ok, uint32_t* unit) {
  // TakeUnit asks for a second escape at i + 6, which may lie at or past the end, so the length is
  // tested before any character is read.
  if (i + 6 > s.size() || s[i] != '\\') return false;
  if (!(s[i + 1] == 'u' || (upper_ok && s[i + 1] == 'U'))) return false;
  uint32_t v = 0;
  for (int k = 2; k < 6; ++k) {
    int h = HexVal(s[i + k]);
    if (h < 0) return false;
    // Four hex digits are required, so the unit stays within 0xFFFF: "4F60" gives 0x4F60.
    v = v * 16 + h;
  }
  *unit = v;
  return true;
}

// Resolves a \u unit at s[i], joining a surrogate pair; returns the characters consumed.
size_t TakeUnit(std::string_view s, size_t i, uint32_t unit, bool upper_ok, std::string& out) {
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    uint32_t low = 0;
    if (ParseUEscape(s, i + 6, upper_ok, &low) && low >= 0xDC00 && low <= 0xDFFF) {
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      return 12;
    }
    // A high half without its low half becomes U+FFFD, and only its own six characters are
    // consumed, so whatever follows is still decoded by itself.
    AppendUtf8(out, 0xFFFD);
    return 6;
  }
  if (unit >= 0xDC00 && unit <= 0xDFFF) {
    AppendUtf8(out, 0xFFFD);
    return 6;
  }
  AppendUtf8(out, unit);
  return 6;
}

// The pieces are views into `text`, which must stay alive. "a\n" gives "a" and an empty last
// piece, and empty text gives one empty piece.
std::vector<std::string_view> SplitLF(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

bool IsJavaBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::string_view CutLeadingJavaBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsJavaBlank(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

std::string UnescapeUnicode(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    uint32_t unit = 0;
    if (v[i] == '\\' && ParseUEscape(v, i, true, &unit)) {
      i += TakeUnit(v, i, unit, true, out);
    } else {
      out += v[i++];
    }
  }
  return out;
}

std::string EscapeUnicode(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size();) {
    size_t len = 1;
    uint32_t cp = DecodeUtf8(v, i, &len);
    i += len;
    if (cp == '\n') {
      out += "\\n";  // a raw line break would start a new key
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      uint32_t c = cp - 0x10000;
      // For U+1F600, c is 0xF600: the top bits 0x3D give d83d and the low ten bits 0x200 give
      // de00, the reverse of the sum in TakeUnit.
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (c >> 10), 0xDC00 + (c & 0x3FF));
    }
  }
  // An odd run of backslashes at the end would join the next line in the game's reading.
  size_t run = 0;
  while (run < out.size() && out[out.size() - 1 - run] == '\\') ++run;
  // Doubling the last backslash makes the run even: a value ending in one backslash is written
  // with two, which the Java reading turns back into one.
  if (run % 2 == 1) out += '\\';
  return out;
}

std::string UnescapeJava(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;  // a backslash at the very end is dropped
    char n = s[i + 1];
    switch (n) {
      case 't': out += '\t'; i += 2; break;
      case 'n': out += '\n'; i += 2; break;
      case 'f': out += '\f'; i += 2; break;
      case 'r': out += '\r'; i += 2; break;
      case 'u': {
        uint32_t unit = 0;
        // Here `upper_ok` is false, so \U falls to the default case and yields a plain "U".
        if (ParseUEscape(s, i, false, &unit)) {
          i += TakeUnit(s, i, unit, false, out);
        } else {
          // A malformed escape stays as text; only the backslash and "u" are consumed, so the
          // characters after them are copied by the next rounds.
          out += "\\u";
          i += 2;
        }
        break;
      }
      // Any other escaped character loses its backslash, which is how "\=" in a key becomes "="
      // and a doubled backslash becomes one.
      default: out += n; i += 2; break;
    }
  }
  return out;
}

Status CheckPropValue(std::string_view key, std::string_view value) {
  struct Range {
    std::string_view key;
    int64_t min, max;
  };
  // The whole numbers the game reads, with the values it can use.
  static constexpr Range kRanges[] = {
      {"server-port", 1, 65535},
      {"query.port", 1, 65535},
      {"rcon.port", 1, 65535},
      {"max-players", 0, 2147483647},
      {"view-distance", 3, 32},
      {"simulation-distance", 3, 32},
      {"spawn-protection", 0, 2147483647},
      {"max-world-size", 1, 29999984},
      {"op-permission-level", 0, 4},
      {"function-permission-level", 1, 4},
      {"entity-broadcast-range-percentage", 10, 1000},
      {"player-idle-timeout", 0, 2147483647},
      {"rate-limit", 0, 2147483647},
      {"network-compression-threshold", -1, 2147483647},
      {"max-tick-time", -1, 9223372036854775807},
  };
  // The game makes the world folder wherever this leads, absolute paths and ".." included.
  if (TrimSpace(key) == "level-name" && !TrimSpace(value).empty() && !SafeLevelName(value)) {
    // A blank level-name does not get here; as the table has no row for it, it is accepted.
    return Fail(BadRequest(LevelNameOutside("这次修改", value)));
  }
  for (const auto& r : kRanges) {
    if (r.key != TrimSpace(key)) continue;
    std::string_view v = TrimSpace(value);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole trimmed value must be one number: "20x" stops before the end, an empty value or
    // one beyond 64 bits sets `ec`, and 70000 parses but exceeds the port limit.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < r.min || n > r.max) {
      return Fail(BadRequest(fmt::format("{} 要填 {} 到 {} 之间的整数（现在填的是「{}」）", r.key,
                                         r.min, r.max, value)));
    }
    return Ok();
  }
  return Ok();
}

Status CheckPropKey(std::string_view key) {
  if (TrimSpace(key).empty()) return Fail(BadRequest("配置项名称不能为空"));
  for (char c : key) {
    if (c == '=' || c == ':' || c == '\n' || c == '\r') {
      return Fail(BadRequest(fmt::format("配置项名称「{}」里不能有 =、: 或换行", key)));
    }
  }
  return Ok();
}

Props ParseProps(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only the "\r" of a "\r\n" pair is dropped. A lone "\r" stays within its line here, whereas
    // JavaProps ends the line at it.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    norm += text[i];
  }
  Props p;
  for (std::string_view line : SplitLF(norm)) {
    std::string_view t = TrimSpace(line);
    PropLine pl;
    size_t eq = line.find('=');
    // A line without "=" is kept as raw text, so "level-name:world" is no entry for the editor
    // although JavaProps reads it as one.
    if (t.empty() || t[0] == '#' || t[0] == '!' || eq == std::string_view::npos) {
      pl.raw = std::string(line);
    } else {
      pl.raw = std::string(line);
      pl.key = std::string(TrimSpace(line.substr(0, eq)));
      pl.val = UnescapeUnicode(TrimSpace(line.substr(eq + 1)));
      pl.is_kv = true;
    }
    p.lines.push_back(std::move(pl));
  }
  // Text ending in "\n" splits into a last empty line, and Render ends each line with "\n";
  // without this loop every load and save would add a blank line.
  while (!p.lines.empty() && !p.lines.back().is_kv && TrimSpace(p.lines.back().raw).empty()) {
    p.lines.pop_back();
  }
  return p;
}

namespace {

// A properties file lies in a server folder (server.properties at its top): it is read and
// written through the folder's door, so a link in its place that leads out is refused in words.
constexpr std::size_t kPropsMax = 4u << 20;

Result<std::string> ReadPropsFile(const std::filesystem::path& file) {
  return ReadServerFile(file.parent_path(), file.filename().string(), kPropsMax);
}

Status WritePropsFile(const std::filesystem::path& file, std::string_view text) {
  return WriteServerFile(file.parent_path(), file.filename().string(), text, 0644);
}

}  // namespace

Result<Props> LoadProps(const std::filesystem::path& file) {
  auto data = ReadPropsFile(file);
  if (!data) {
    // A missing file counts as empty so that a later Save can create it. Other errors must be
    // passed on, or a save after a failed read would replace the user's settings with an almost
    // empty file.
    if (data.error().Is(code::kNotFound)) return Props{};
    return Fail(data.error());
  }
  return ParseProps(*data);
}

// The flag tells a key with an empty value from one that is absent.
std::pair<std::string, bool> Props::Get(std::string_view key) const {
  for (const auto& l : lines) {
    if (l.is_kv && l.key == key) return {l.val, true};
  }
  return {"", false};
}

// `raw` is left alone; Untouched later sees that it no longer yields the new value. Later
// duplicates keep their old values, and the Java reading takes the last of them, which is why
// ForceProp exists.
void Props::Set(std::string_view key, std::string_view value) {
  for (auto& l : lines) {
    if (l.is_kv && l.key == key) {
      l.val = std::string(value);
      return;
    }
  }
  lines.push_back(PropLine{.key = std::string(key), .val = std::string(value), .is_kv = true});
}

std::vector<KV> Props::Pairs() const {
  std::vector<KV> out;
  for (const auto& l : lines) {
    if (l.is_kv) out.push_back({l.key, l.val});
  }
  return out;
}

namespace {

// An entry still as it was read is written back byte for byte, so a line the editor could not
// write itself (an odd key of the user's) never blocks a change elsewhere in the file.
bool Untouched(const PropLine& l) {
  // An entry with empty `raw` was added by Set and has no line to reuse, so it counts as changed;
  // a comment or blank line never does.
  if (!l.is_kv || l.raw.empty()) return !l.is_kv;
  size_t eq = l.raw.find('=');
  // This must split, trim and decode exactly as ParseProps does; if the two drift apart, lines
  // nobody edited would be rewritten.
  return eq != std::string::npos && TrimSpace(std::string_view(l.raw).substr(0, eq)) == l.key &&
         UnescapeUnicode(TrimSpace(std::string_view(l.raw).substr(eq + 1))) == l.val;
}

}  // namespace

std::string Props::Render() const {
  std::string out;
  for (const auto& l : lines) {
    if (l.is_kv && !Untouched(l)) {
      out += l.key;
      out += '=';
      out += EscapeUnicode(l.val);
    } else {
      out += l.raw;
    }
    out += '\n';
  }
  return out;
}

Status Props::Save(const std::filesystem::path& file) const {
  for (const auto& l : lines) {
    // Only changed or added entries have their keys checked, and a refusal returns before the file
    // is written.
    if (!Untouched(l)) {
      if (auto st = CheckPropKey(l.key); !st) return st;
    }
  }
  return WritePropsFile(file, Render());
}

Status UpdatePropsContext(const Context& ctx, const std::filesystem::path& file,
                          const std::function<Status(Props&)>& change) {
  auto unlock = LockPathContext(ctx, file);
  if (!unlock) return Fail(unlock.error());
  // Loading has to come after the lock: two callers that both read first would each save without
  // the other's change. If `change` fails, nothing is saved.
  auto props = LoadProps(file);
  if (!props) return Fail(props.error());
  if (auto st = change(*props); !st) return st;
  return props->Save(file);
}

std::map<std::string, std::string> JavaProps(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      norm += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      norm += text[i];
    }
  }
  std::vector<std::string_view> nat = SplitLF(norm);
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < nat.size(); ++i) {
    std::string_view first = CutLeadingJavaBlanks(nat[i]);
    // Comments are recognised only at the start of a logical line; a continuation line beginning
    // with "#" is joined below as data.
    if (first.empty() || first[0] == '#' || first[0] == '!') continue;
    std::string line(first);
    auto odd_backslashes = [](const std::string& s) {
      size_t run = 0;
      while (run < s.size() && s[s.size() - 1 - run] == '\\') ++run;
      return run % 2 == 1;
    };
    while (odd_backslashes(line) && i + 1 < nat.size()) {
      // The backslash goes, and so do the next line's leading blanks: "a=b\" followed by "  c"
      // becomes "a=bc". On the last line there is nothing to join, and UnescapeJava drops the
      // backslash.
      line.pop_back();
      line += CutLeadingJavaBlanks(nat[++i]);
    }
    // Key up to the first unescaped separator.
    size_t k = 0;
    bool ended_on_blank = false;
    while (k < line.size()) {
      char c = line[k];
      if (c == '\\') {
        // Steps over the escaped character too, so in `k\=x=1` the first "=" is passed and the key
        // ends at the second.
        k += 2;
        continue;
      }
      if (c == '=' || c == ':') break;
      if (IsJavaBlank(c)) {
        ended_on_blank = true;
        break;
      }
      ++k;
    }
    // A backslash at the very end moves `k` one past the size, and substr would throw for a start
    // beyond the end.
    if (k > line.size()) k = line.size();
    std::string key = line.substr(0, k);
    size_t v = k;
    if (v < line.size()) {
      if (!ended_on_blank) ++v;  // the "=" or ":"
      while (v < line.size() && IsJavaBlank(line[v])) ++v;
      // Blanks may surround one "=" or ":". In "level-name = world" the key ends at the blank,
      // then the "=" and the next blank are skipped; in "a b" the blank alone separates.
      if (ended_on_blank && v < line.size() && (line[v] == '=' || line[v] == ':')) {
        ++v;
        while (v < line.size() && IsJavaBlank(line[v])) ++v;
      }
    }
    // Assigning overwrites an earlier value, so the last duplicate wins, also when the same key
    // was spelled with different escapes.
    out[UnescapeJava(key)] = UnescapeJava(std::string_view(line).substr(v));
  }
  return out;
}

std::map<std::string, std::string> JavaPropsOf(const std::filesystem::path& file) {
  auto data = ReadPropsFile(file);
  if (!data) return {};
  return JavaProps(*data);
}

Result<std::string> ReadServerProps(const atomicfile::ServerFolder& sf) {
  return sf.Read("server.properties", kPropsMax);
}

Result<bool> SwitchOffForeignRcon(const std::filesystem::path& file) {
  auto data = ReadPropsFile(file);
  if (!data) {
    if (data.error().Is(code::kNotFound)) return false;
    return Fail(data.error());
  }
  auto now = JavaProps(*data);
  auto it = now.find("enable-rcon");
  if (it == now.end()) return false;
  std::string v = Lower(TrimSpace(it->second));
  if (v != "true") return false;
  // A plain Set would not be enough, as the "true" seen by the Java reading may come from a later
  // duplicate or a line written with ":".
  if (auto st = ForceProp(file, "enable-rcon", "false"); !st) return Fail(st.error());
  return true;
}

Status ForceProp(const std::filesystem::path& file, std::string_view key, std::string_view value) {
  // The key is checked up front because the line appended at the end is written without going
  // through Save.
  if (auto st = CheckPropKey(key); !st) return st;
  auto unlock = LockPathContext(Context(), file);
  if (!unlock) return Fail(unlock.error());
  auto props = LoadProps(file);
  if (!props) return Fail(props.error());
  props->Set(key, value);
  if (auto st = props->Save(file); !st) return st;
  auto full = JavaPropsOf(file);
  auto it = full.find(std::string(key));
  // With "level-name=a" and later "level-name:b", the save changes only the first, and the Java
  // reading still gives b; the line appended below then comes last and wins.
  if (it != full.end() && it->second == value) return Ok();
  auto raw = ReadPropsFile(file);
  if (!raw) return Fail(raw.error());
  std::string text = std::move(*raw);
  if (!text.empty() && text.back() != '\n') text += '\n';
  // If the last line ends in a continuation backslash, this empty line is what it joins, so the
  // new key still starts a line of its own.
  text += '\n';
  text += std::string(key) + "=" + EscapeUnicode(value) + "\n";
  return WritePropsFile(file, text);
}

std::optional<bool> WhitelistOn(const std::filesystem::path& server_dir) {
  auto data = ReadServerFile(server_dir, "server.properties", kPropsMax);
  if (!data) return std::nullopt;
  auto m = JavaProps(*data);
  auto it = m.find("white-list");
  if (it == m.end()) return std::nullopt;
  std::string v(TrimSpace(it->second));
  // std::tolower is undefined for negative values, hence the cast of each byte to unsigned char.
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Any value other than "true" is false, so "no" counts as off, while nullopt is kept for a
  // missing key or a failed read.
  return v == "true";
}

}  // namespace qv::inst
