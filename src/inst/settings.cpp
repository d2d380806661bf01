/*
 * Turns a server's settings into the text of instance.json and back, and checks names and heap
 * sizes given by users. Reading goes from the folder through the two ReadSettings overloads, which
 * refuse a link and bound the size, into DecodeSettings, where typed getters fill a default
 * Settings and the first bad field ends the work. EncodeSettings goes the other way and leaves out
 * optional values that are empty, which the decoder then restores as defaults. Times have two
 * written forms, one with a zone and one in plain local time, and the parser accepts both. The
 * functions share no mutable state.
 */
#include <algorithm>
#include <cerrno>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "app/machine.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/serverfolder.h"
#include "platform/fs.h"
#include "base/ascii.h"
#include "base/json.h"
#include "inst/fileio.h"
#include "base/safejson.h"
#include "base/timefmt.h"
#include "inst/manager.h"

namespace qv::inst {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono;

// Writes the time as seen at the given offset; without one, FormatRFC3339 decides the form.
std::string FormatTime(system_clock::time_point t, std::optional<int> offset) {
  if (!offset) return FormatRFC3339(t);
  std::string out = FormatTimeIn(t, offset, "%Y-%m-%dT%H:%M:%S");
  // floor goes to the earlier second even before 1970, so the remainder is never negative: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto secs = floor<seconds>(t);
  auto ns = duration_cast<nanoseconds>(t - secs).count();
  if (ns > 0) {
    // Padding to nine digits comes before the zeros are stripped, so half a second gives .5 and
    // five milliseconds give .005 rather than .5.
    std::string f = fmt::format("{:09}", ns);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.' + f;
  }
  int off = *offset;
  if (off == 0) return out + 'Z';
  // The sign is taken before off is made positive, because division and remainder of a negative
  // number would both be negative. -12600 gives -03:30.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// With an offset, the shift is added first and the sum is then read as UTC, which yields the wall
// clock of that zone: 19:04:05Z plus 28800 seconds prints as 03:04:05 the next day. Without one,
// the machine's own zone applies.
std::string FormatTimeIn(system_clock::time_point t, std::optional<int> offset,
                         const char* format) {
  std::time_t tt = system_clock::to_time_t(floor<seconds>(t));
  std::tm tm{};
  if (offset) {
    tt += *offset;
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  char buf[64];
  // strftime returns 0 when the text does not fit in buf, so an overlong format gives an empty
  // string.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The plain form that ParseTimeWithOffset reads back as local time. Fractions of a second are
// lost.
std::string FormatLocalSeconds(system_clock::time_point t) {
  return FormatTimeIn(t, std::nullopt, "%Y-%m-%d %H:%M:%S");
}

namespace {

// Reads exactly n digits at pos, and fails rather than reading past the end. out may hold a
// partial number after a failure. Callers ask for four digits at most, so an int can't overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Error BadTime(std::string_view text) {
  return Error(400, fmt::format("时间格式不对: {}", text));
}

}  // namespace

Result<system_clock::time_point> ParseTime(std::string_view s) {
  auto p = ParseTimeWithOffset(s);
  if (!p) return Fail(p.error());
  return p->at;
}

// Accepts "2026-01-02T03:04:05.5+08:00", where the zone is required and the fraction optional, and
// "2026-01-02 03:04:05", which means local time. The returned offset keeps them apart: it is empty
// for the local form and 0 for Z.
Result<ParsedTime> ParseTimeWithOffset(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The length test must stay ahead of the character tests, since s[16] and the others are indexed
  // without a check of their own.
  if (!Digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !Digits(s, 11, 2, h) || s[13] != ':' || !Digits(s, 14, 2, mi) || s[16] != ':' ||
      !Digits(s, 17, 2, se)) {
    return Fail(BadTime(s));
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return Fail(BadTime(s));
  if (s[10] == ' ') {
    // The plain form of recorded times: local time, nothing after the seconds.
    if (s.size() != 19) return Fail(BadTime(s));
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // -1 lets mktime work out whether daylight saving time applied on that date.
    tm.tm_isdst = -1;
    std::time_t tt = std::mktime(&tm);
    if (tt == -1) return Fail(BadTime(s));
    return ParsedTime{system_clock::from_time_t(tt), std::nullopt};
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) pos++;
    size_t n = pos - start;
    // Nine digits is the limit because nanos counts nanoseconds.
    if (n == 0 || n > 9) return Fail(BadTime(s));
    int64_t v = 0;
    for (size_t i = start; i < pos; i++) v = v * 10 + (s[i] - '0');
    // Scales a short fraction up to nanoseconds: .5 is read as 5 and multiplied by ten eight times
    // to 500000000.
    for (size_t i = n; i < 9; i++) v *= 10;
    nanos = v;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The position of the colon is checked against the length before it is indexed.
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return Fail(BadTime(s));
    }
    // -03:30 becomes -(3 * 3600 + 30 * 60) = -12600.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Fail(BadTime(s));
  }
  // Nothing may follow the zone.
  if (pos != s.size()) return Fail(BadTime(s));
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // A date such as 30 February passes the range test above and is refused here.
  if (!ymd.ok()) return Fail(BadTime(s));
  // The offset is subtracted to reach UTC: 03:04:05+08:00 is 19:04:05Z on the day before.
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset);
  return ParsedTime{time_point_cast<system_clock::duration>(tp + nanoseconds(nanos)),
                    static_cast<int>(offset)};
}

namespace {

// JSON text as the settings document writes it: HTML-sensitive characters escaped so the
// document can be shown inside a page without surprises.
std::string Dump(const Json& j) { return SafeDump(j, 2); }

Json SchedulesJson(const std::vector<Schedule>& list) {
  Json arr = Json::array();
  for (auto& s : list) {
    Json o;
    o["type"] = s.type;
    o["at"] = s.at;
    if (!s.args.empty()) o["args"] = s.args;
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace

// Json is the ordered kind, so keys appear in the order they are assigned here; moving a line
// changes the stored document.
std::string EncodeSettings(const Settings& s) {
  Json j;
  j["name"] = s.name;
  j["core"] = s.core;
  j["mc"] = s.mc;
  j["build"] = s.build;
  j["javaMajor"] = s.java_major;
  j["javaPath"] = s.java_path;
  j["xmxMb"] = s.xmx_mb;
  j["xmsMb"] = s.xms_mb;
  j["launchTarget"] = s.launch_target;
  if (!s.extra_jvm.empty()) j["extraJvm"] = s.extra_jvm;
  if (!s.console_encoding.empty()) j["consoleEncoding"] = s.console_encoding;
  Json p;
  p["crashRestart"] = s.policies.crash_restart;
  if (!s.policies.schedules.empty()) p["schedules"] = SchedulesJson(s.policies.schedules);
  j["policies"] = std::move(p);
  // Written at the offset it was read with, so loading and saving again leaves the zone as it was.
  j["createdAt"] = FormatTime(s.created_at, s.created_offset);
  if (s.adopted) j["adopted"] = true;
  if (s.world_from) {
    Json w;
    w["backup"] = s.world_from->backup;
    if (!s.world_from->label.empty()) w["label"] = s.world_from->label;
    if (!s.world_from->backup_time.empty()) w["backupTime"] = s.world_from->backup_time;
    w["at"] = FormatLocalSeconds(s.world_from->at);
    j["worldFrom"] = std::move(w);
  }
  return Dump(j);
}

namespace {

// Field lookup of a decoder that matches key names without letter case; an exact match wins.
const nlohmann::json* Field(const nlohmann::json& obj, std::string_view key) {
  auto exact = obj.find(std::string(key));
  // An exact key that holds null ends the search as absent, even if another spelling of the key
  // has a value.
  if (exact != obj.end()) return exact->is_null() ? nullptr : &*exact;
  std::string want = Lower(key);
  const nlohmann::json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // No break, so the last match wins. This object type iterates in sorted key order, so with
    // "NAME" and "Name" both present, "Name" is taken.
    if (Lower(it.key()) == want) found = &it.value();
  }
  return found && !found->is_null() ? found : nullptr;
}

Error TypeError(std::string_view key, std::string_view want) {
  return Error(400, fmt::format("instance.json 里的 {} 应该是{}", key, want));
}

// As with the other getters, a missing or null key succeeds and leaves out untouched, so the
// caller's default stands. A value of the wrong type is an error, never converted.
Status GetString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  auto* v = Field(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, "文本"));
  out = v->get<std::string>();
  return Ok();
}

// A number written with a decimal point is accepted if it is whole: 2048.0 gives 2048, while
// 2048.5 is refused. Text that holds digits is refused too.
Status GetInt(const nlohmann::json& obj, std::string_view key, int& out) {
  auto* v = Field(obj, key);
  if (!v) return Ok();
  if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    if (n < INT32_MIN || n > INT32_MAX) return Fail(TypeError(key, "整数"));
    out = static_cast<int>(n);
    return Ok();
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d)) || d < INT32_MIN || d > INT32_MAX) {
      return Fail(TypeError(key, "整数"));
    }
    out = static_cast<int>(d);
    return Ok();
  }
  return Fail(TypeError(key, "整数"));
}

Status GetBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  auto* v = Field(obj, key);
  if (!v) return Ok();
  if (!v->is_boolean()) return Fail(TypeError(key, "true 或 false"));
  out = v->get<bool>();
  return Ok();
}

// Drops the written offset. createdAt needs it kept and so is decoded separately in
// DecodeSettings.
Status GetTime(const nlohmann::json& obj, std::string_view key, system_clock::time_point& out) {
  auto* v = Field(obj, key);
  if (!v) return Ok();
  if (!v->is_string()) return Fail(TypeError(key, "时间文本"));
  auto t = ParseTime(v->get<std::string>());
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

// Returns from the enclosing function on failure. The do-while shell makes it one statement, so it
// needs a semicolon and fits after an if without braces.
#define QV_TRY(expr)                      \
  do {                                    \
    auto st_ = (expr);                    \
    if (!st_) return Fail(st_.error());   \
  } while (0)

}  // namespace

// Builds a Settings from stored text. Unknown keys are ignored, and name is the one key that must
// be present. The rest of ValidateName is not applied here, so a stored name that breaks those
// rules still loads.
Result<Settings> DecodeSettings(std::string_view text) {
  // A UTF-8 byte order mark, as some Windows editors add, is dropped before parsing.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto parsed = ParseJsonNamed(text, kJsonStoredMax, "instance.json");
  // The depth error keeps its own code and text; other parse errors become one plain message.
  if (!parsed && parsed.error().Is(kJsonTooDeepCode)) return Fail(parsed.error());
  if (!parsed) return Fail(Error(400, "instance.json 不是有效的 JSON"));
  auto& j = *parsed;
  if (!j.is_object()) return Fail(Error(400, "instance.json 不是一个 JSON 对象"));
  Settings s;
  QV_TRY(GetString(j, "name", s.name));
  QV_TRY(GetString(j, "core", s.core));
  QV_TRY(GetString(j, "mc", s.mc));
  QV_TRY(GetString(j, "build", s.build));
  QV_TRY(GetInt(j, "javaMajor", s.java_major));
  QV_TRY(GetString(j, "javaPath", s.java_path));
  QV_TRY(GetInt(j, "xmxMb", s.xmx_mb));
  QV_TRY(GetInt(j, "xmsMb", s.xms_mb));
  QV_TRY(GetString(j, "launchTarget", s.launch_target));
  if (auto* v = Field(j, "extraJvm")) {
    if (!v->is_array()) return Fail(TypeError("extraJvm", "文本列表"));
    for (auto& e : *v) {
      // A null stays in the list as an empty argument, so the ones after it keep their positions.
      if (e.is_null()) {
        s.extra_jvm.emplace_back();
      } else if (e.is_string()) {
        s.extra_jvm.push_back(e.get<std::string>());
      } else {
        return Fail(TypeError("extraJvm", "文本列表"));
      }
    }
  }
  QV_TRY(GetString(j, "consoleEncoding", s.console_encoding));
  if (auto* p = Field(j, "policies")) {
    if (!p->is_object()) return Fail(TypeError("policies", "对象"));
    QV_TRY(GetBool(*p, "crashRestart", s.policies.crash_restart));
    if (auto* list = Field(*p, "schedules")) {
      if (!list->is_array()) return Fail(TypeError("schedules", "列表"));
      for (auto& e : *list) {
        Schedule sc;
        // A null entry likewise becomes a Schedule with default fields instead of being dropped.
        if (!e.is_null()) {
          if (!e.is_object()) return Fail(TypeError("schedules", "对象列表"));
          QV_TRY(GetString(e, "type", sc.type));
          QV_TRY(GetString(e, "at", sc.at));
          QV_TRY(GetString(e, "args", sc.args));
        }
        s.policies.schedules.push_back(std::move(sc));
      }
    }
  }
  if (auto* v = Field(j, "createdAt")) {
    if (!v->is_string()) return Fail(TypeError("createdAt", "时间文本"));
    auto t = ParseTimeWithOffset(v->get<std::string>());
    if (!t) return Fail(t.error());
    s.created_at = t->at;
    s.created_offset = t->offset;
  }
  QV_TRY(GetBool(j, "adopted", s.adopted));
  if (auto* w = Field(j, "worldFrom")) {
    if (!w->is_object()) return Fail(TypeError("worldFrom", "对象"));
    WorldFrom wf;
    QV_TRY(GetString(*w, "backup", wf.backup));
    QV_TRY(GetString(*w, "label", wf.label));
    QV_TRY(GetString(*w, "backupTime", wf.backup_time));
    QV_TRY(GetTime(*w, "at", wf.at));
    // Set only after all four fields were read. An empty object still counts as an origin, with
    // default fields.
    s.world_from = std::move(wf);
  }
  if (s.name.empty()) return Fail(Error(400, "没有 name"));
  return s;
}

Result<Settings> ReadSettings(const fs::path& dir) {
  // Not through a link at the name, and never stalled by a pipe put there: a start reads
  // every server's document before the page is up.
  // Through the door, and never through a link at the name: ours is never a link, and a link
  // there is named as such rather than followed.
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  return ReadSettings(*sf);
}

Result<Settings> ReadSettings(const atomicfile::ServerFolder& sf) {
  const fs::path& dir = sf.Root();
  // A failed Stat or an absent entry is not reported here; the Read below meets the same condition
  // and gives the error.
  auto at = sf.Stat("instance.json", false);
  if (at && at->has_value() && (*at)->kind == atomicfile::EntryKind::kLink) {
    Error e = platform::ErrnoError(ELOOP, (dir / "instance.json").string());
    e.message = "instance.json " + atomicfile::WhyUnreadable(ELOOP);
    return Fail(std::move(e));
  }
  auto data = sf.Read("instance.json", kJsonStoredMax);
  if (!data) {
    // Told as the document's own state ("instance.json 是一个文件夹…"), as the list shows it.
    if (int err = platform::ErrnoOf(data.error()); err != 0 && !data.error().Is(code::kNotFound)) {
      data.error().message = "instance.json " + atomicfile::WhyUnreadable(err);
    }
  }
  if (!data) return Fail(data.error());
  return DecodeSettings(*data);
}

namespace {

// Code points of UTF-8 text; a byte that does not start a valid sequence counts as one.
std::vector<char32_t> CodePoints(std::string_view s) {
  // The length of a sequence comes from the lead byte's high bits, and each following byte adds
  // six bits. For 服, the bytes E6 9C 8D: E6 >> 4 is 14, so n is 3, and the value grows from 6 to
  // 0x19C to 0x670D.
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    char32_t cp = 0xFFFD;
    // A sequence cut off by the end of the text counts as broken.
    bool ok = n > 0 && i + n <= s.size();
    if (ok) {
      cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (int k = 1; k < n; k++) {
        unsigned char cc = s[i + k];
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    if (!ok) {
      out.push_back(0xFFFD);
      // Only one byte is skipped, so a good character right after a broken lead byte is still
      // read.
      i++;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool UnicodeSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// White space at both ends removed, Unicode spaces (the ideographic space among them) too.
std::string_view TrimSpace(std::string_view s) {
  // Byte length of the space at the front, or 0 if there is none. Four bytes are enough to look
  // at, as no UTF-8 character is longer. U+3000 gives 3.
  auto cps_front = [&]() -> size_t {
    auto cps = CodePoints(s.substr(0, std::min<size_t>(s.size(), 4)));
    if (cps.empty() || !UnicodeSpace(cps[0])) return 0;
    char32_t c = cps[0];
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  };
  while (!s.empty()) {
    size_t n = cps_front();
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes, at most three, to the start of the last character. For a
    // closing U+3000, stored as E3 80 80, start moves back two bytes and all three are removed
    // together.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    auto cps = CodePoints(s.substr(start));
    // A broken tail decodes to several code points or to U+FFFD, so trimming stops there.
    if (cps.size() != 1 || !UnicodeSpace(cps[0])) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace

int MaxXmxMb() { return app::MaxHeapMB(); }

// 0 passes without a range check; other values must lie between the two limits, both included.
Status ValidateXmx(int xmx_mb) {
  // The page's memory control offers this range; whoever asks the program gets the same answer.
  if (xmx_mb != 0 && (xmx_mb < app::kMinHeapMB || xmx_mb > MaxXmxMb())) {
    return Fail(BadRequest(app::HeapRefusal()));
  }
  return Ok();
}

// Trims for the check alone: the caller's text is not changed, so padding is still in it. The
// order of the tests decides which message a name with several problems gets.
Status ValidateName(std::string_view raw) {
  std::string_view name = TrimSpace(raw);
  auto cps = CodePoints(name);
  // Counts characters, not bytes: forty Chinese characters take 120 bytes and still pass.
  if (cps.empty() || cps.size() > 40) return Fail(BadRequest("服务器名称需为 1~40 个字符"));
  for (char32_t c : cps) {
    // Covers the control characters below space, DEL, and U+0080 to U+009F, which take two bytes
    // in UTF-8 and so can't be found by looking at single bytes.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      return Fail(BadRequest("服务器名称不能包含换行、制表符这类控制字符"));
    }
  }
  if (name.find_first_of("\\/:*?\"<>|") != std::string_view::npos) {
    return Fail(BadRequest("服务器名称不能包含字符 \\/:*?\"<>|"));
  }
  // back() needs a name that is not empty, which the length test above ensures. This also refuses
  // "." and "..", and Windows drops a trailing dot from file names.
  if (name.back() == '.') return Fail(BadRequest("服务器名称不合法"));
  return Ok();
}

}  // namespace qv::inst
