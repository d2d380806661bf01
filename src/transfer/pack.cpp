// The package format: the manifest, the writer, the readers and the small shared helpers.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include "atomicfile/fault.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/stream.h"
#include "base/json.h"
#include "base/jsonfault.h"
#include "base/syswords.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "diskguard/diskguard.h"
#include "inst/props.h"
#include "inst/zipstream.h"
#include "mcsrc/registry.h"
#include "transfer/transfer.h"
#include "zipguard/zipguard.h"

namespace qv::transfer {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// Helpers

bool ValidMode(std::string_view mode) { return mode == "handover" || mode == "distributable"; }

// Checks the Minecraft and build versions of a manifest, which the import later puts into file
// names and cache paths; hence no separators and no "..". "1.20.1" passes, "1/20" and "1..20"
// fail. Empty passes, since a package may have no build.
bool VersionLike(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() > 64 || s.find("..") != std::string_view::npos) return false;
  if (s.front() == ' ' || s.front() == '.' || s.back() == ' ' || s.back() == '.') return false;
  for (char c : s) {
    // isalnum is undefined for negative values, which a plain char can hold, so the byte is made
    // unsigned first.
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
    if (!(std::isalnum(u) || c == ' ' || c == '+' || c == '-' || c == '.' || c == '_')) return false;
  }
  return true;
}

// Returns the zip method number: 0 stores, 8 deflates. Formats that are already compressed gain
// little from deflating and would only cost time. Only the last path segment is searched for a
// dot, so "a.b/README" has no extension and gets 8, while "region/r.0.0.MCA" gets 0.
uint16_t ZipMethod(std::string_view rel) {
  size_t sep = rel.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? rel : rel.substr(sep + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return 8;
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  for (const char* s : {".ogg", ".png", ".zip", ".mp3", ".mca", ".jar", ".bin"}) {
    if (ext == s) return 0;
  }
  return 8;
}

std::string FileSafeName(std::string_view s) {
  std::string out;
  // strchr also finds the terminating zero of its set, so the `&& c` keeps a zero byte from being
  // taken for a forbidden character. Each forbidden one becomes a single underscore; bytes of
  // multi-byte characters pass unchanged.
  for (char c : s) out += std::strchr("\\/:*?\"<>|", c) && c ? '_' : c;
  auto trim = [&](const char* set) {
    size_t b = out.find_first_not_of(set);
    // A name made only of trimmed characters, such as " .. ", ends up empty, so callers must be
    // ready for an empty result.
    if (b == std::string::npos) {
      out.clear();
      return;
    }
    out = out.substr(b, out.find_last_not_of(set) - b + 1);
  };
  trim(" .");
  trim(" \t\r\n\v\f");
  return out;
}

std::string FmtBytes(int64_t n) {
  if (n >= (int64_t(1) << 30)) return fmt::format("{:.1f} GB", double(n) / double(1 << 30));
  if (n >= (int64_t(1) << 20)) return fmt::format("{:.1f} MB", double(n) / double(1 << 20));
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", double(n) / 1024.0);
}

// Accepts both separators: "mods\a.jar" gives "mods". A path without a separator is returned
// whole, and one that starts with a separator gives an empty string.
std::string FirstSeg(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t i = p.find('/');
  return i == std::string::npos ? p : p.substr(0, i);
}

// The number at the end is the total, not the rest: seven names with n = 5 show five names
// followed by 7.
std::string ShortList(const std::vector<std::string>& names, size_t n) {
  auto join = [&](size_t k) {
    std::string out;
    for (size_t i = 0; i < k; i++) {
      if (i) out += "、";
      out += names[i];
    }
    return out;
  };
  if (names.size() <= n) return join(names.size());
  return fmt::format("{} 等 {} 项", join(n), names.size());
}

bool ValidUTF8(std::string_view s) { return utf8::Valid(s); }

// The setting must stand alone on its line, in any letter case and with blanks around it. "EULA =
// true" counts; "#eula=true" and "eula=true yes" do not. The pattern is compiled once and then
// shared.
bool EulaAccepted(std::string_view text) {
  static const RE2 kEula(R"((?im)^\s*eula\s*=\s*true\s*$)");
  return RE2::PartialMatch(text, kEula);
}

namespace {

// A package in the transfer cache (uploaded, or written by the program), opened through the data
// folder's door and read by its descriptor.
Result<std::unique_ptr<zipguard::ReadCloser>> OpenPack(const fs::path& pack) {
  auto folder = atomicfile::KeptAt(pack.parent_path());
  if (!folder) return Fail(folder.error());
  auto fd = folder->OpenRegular(pack.filename().string(), O_RDONLY);
  if (!fd) return Fail(fd.error());
  const atomicfile::Fd held(*fd);
  return zipguard::OpenFd(held.Get(), pack.filename().string());
}

}  // namespace

// Any trouble, from a package that cannot be opened to a missing entry, reads as not accepted, so
// a damaged package can never stand in for consent.
bool PackEULAAccepted(const fs::path& pack) {
  auto z = OpenPack(pack);
  if (!z) return false;
  for (const auto& e : (*z)->Entries()) {
    // The declared size is checked before the entry is opened, and the same 64 KiB limit is given
    // to ReadAll, so the declared size is not the only bound.
    if (e.name != "instance/eula.txt" || e.size > 65536) continue;
    auto r = (*z)->OpenEntry(e);
    if (!r) return false;
    auto text = (*r)->ReadAll(65536);
    if (!text) return false;
    return EulaAccepted(*text);
  }
  return false;
}

std::string RFC3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. Half a
  // second before the epoch gives secs 0 and frac -500000000, which becomes secs -1 and frac
  // 500000000.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac) {
    // Padding to nine digits keeps the leading zeros that carry the value: 5000000 ns is
    // "005000000", and after trimming the end ".005".
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // The sign is taken off before the split, so that hours and minutes come out positive: -12600
  // seconds gives "-03:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Turns an RFC 3339 time from any zone into local time, to the minute, for display. Text it cannot
// read is returned unchanged rather than refused, because the value comes from a manifest and is
// only shown.
std::string LocalMinute(std::string_view s) {
  int y, mo, d, h, mi, se;
  // A field counts only if it lies within the text and all of its characters were used, so "1x" in
  // a two-digit place fails.
  auto num = [&](size_t at, size_t len, int& out) {
    if (at + len > s.size()) return false;
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, out);
    return ec == std::errc() && p == s.data() + at + len;
  };
  // Fixed positions of "2024-05-01T12:30:45"; the zone or a fraction starts at index 19.
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) ||
      !num(17, 2, se)) {
    return std::string(s);
  }
  size_t i = 19;
  // The fraction is stepped over just to reach the zone, as the result stops at minutes.
  if (i < s.size() && s[i] == '.') {
    i++;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) i++;
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    off = 0;
  } else if (i + 6 <= s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om)) return std::string(s);
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return std::string(s);
  }
  // The fields are first taken as if they were UTC, then the zone's offset is subtracted: 12:30 at
  // +08:00 loses 28800 seconds and becomes 04:30 UTC, which localtime_r turns into local time.
  std::time_t t = UtcSeconds(y, mo, d, h, mi, se) - off;
  std::tm loc{};
  localtime_r(&t, &loc);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", loc.tm_year + 1900, loc.tm_mon + 1,
                     loc.tm_mday, loc.tm_hour, loc.tm_min);
}

// ---------------------------------------------------------------------------------------------
// The manifest

namespace {

// Member lookup without regard to letter case.
const ojson* Member(const ojson& obj, std::string_view key) {
  // Gives the first match in document order, or null when there is none or `obj` is not an object.
  // The pointer leads into `obj`, so it holds only while `obj` lives and is not changed.
  if (!obj.is_object()) return nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &it.value();
    }
  }
  return nullptr;
}

// This getter and the two after it treat a value of the wrong type like a missing one, giving an
// empty string, 0 or false. A manifest with odd values thus decodes without an exception, and
// Check decides what is unacceptable.
std::string Text(const ojson& obj, std::string_view key) {
  const ojson* v = Member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
int64_t Int(const ojson& obj, std::string_view key) {
  const ojson* v = Member(obj, key);
  if (!v || !v->is_number()) return 0;
  // A fractional number loses its fraction: 2048.7 reads as 2048.
  if (v->is_number_float()) return static_cast<int64_t>(v->get<double>());
  return v->get<int64_t>();
}
bool Bool(const ojson& obj, std::string_view key) {
  const ojson* v = Member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

ojson ModsJson(const std::vector<ModEntry>& list) {
  // An empty list is written as null, not as an empty array. ModsOf returns an empty list for
  // anything that is not an array, so the two agree.
  if (list.empty()) return nullptr;
  ojson a = ojson::array();
  for (const auto& e : list) {
    ojson j;
    j["file"] = e.file;
    if (!e.id.empty()) j["id"] = e.id;
    if (!e.name.empty()) j["name"] = e.name;
    if (!e.version.empty()) j["version"] = e.version;
    if (!e.loader.empty()) j["loader"] = e.loader;
    j["sha1"] = e.sha1;
    j["size"] = e.size;
    a.push_back(std::move(j));
  }
  return a;
}

std::vector<ModEntry> ModsOf(const ojson& obj, std::string_view key) {
  std::vector<ModEntry> out;
  const ojson* v = Member(obj, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    // Elements that are not objects are dropped; an object with missing fields is kept with empty
    // texts and size 0.
    if (!e.is_object()) continue;
    out.push_back({Text(e, "file"), Text(e, "id"), Text(e, "name"), Text(e, "version"),
                   Text(e, "loader"), Text(e, "sha1"), Int(e, "size")});
  }
  return out;
}

}  // namespace

std::string Manifest::InstName() const { return Text(instance, "name"); }
// A missing key gives 0, which callers take as "not given": RunImport then moves on to its next
// source for Java or to its default memory.
int Manifest::InstInt(const char* key) const { return static_cast<int>(Int(instance, key)); }
std::string Manifest::InstText(const char* key) const { return Text(instance, key); }
std::vector<std::string> Manifest::InstList(const char* key) const {
  std::vector<std::string> out;
  const ojson* v = Member(instance, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}
// Returns the number of schedules and whether restart after a crash was on. crashRestart may be a
// plain boolean or an object with "enabled": two schedules with {"enabled": true} give {2, true}.
// The import uses this only to say what was not carried over.
std::pair<int, bool> Manifest::InstPolicies() const {
  const ojson* p = Member(instance, "policies");
  if (!p || !p->is_object()) return {0, false};
  int schedules = 0;
  if (const ojson* s = Member(*p, "schedules"); s && s->is_array())
    schedules = static_cast<int>(s->size());
  bool crash = false;
  if (const ojson* c = Member(*p, "crashRestart")) {
    if (c->is_boolean()) crash = c->get<bool>();
    if (c->is_object()) crash = Bool(*c, "enabled");
  }
  return {schedules, crash};
}

// The key names must stay in step with DecodeManifest. The ordered JSON type keeps the keys in the
// order they are set here.
std::string EncodeManifest(const Manifest& m) {
  ojson j;
  j["formatVersion"] = m.format_version;
  j["mode"] = m.mode;
  j["quarvaneVersion"] = m.quarvane_version;
  j["exportedAt"] = m.exported_at;
  j["instance"] = m.instance;
  j["core"] = {{"core", m.core.core}, {"mc", m.core.mc}, {"build", m.core.build},
               {"kind", m.core.kind}};
  j["mods"] = ModsJson(m.mods);
  j["plugins"] = ModsJson(m.plugins);
  j["worldBytes"] = m.world_bytes;
  j["excluded"] = m.excluded;
  j["full"] = m.full;
  j["counts"] = {{"files", m.counts.files}, {"bytes", m.counts.bytes}};
  // A text that is not UTF-8 (a mod's metadata, say) must not stop the package.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Lenient on purpose of shape only: the text must be a JSON object, but missing or mistyped fields
// just keep their defaults. Callers therefore have to run Check before they rely on the result.
Result<Manifest> DecodeManifest(std::string_view text) {
  auto parsed = ParseJsonNamed<ojson>(text, 8u << 20, "manifest.json");
  // The too-deep error is passed on as it is; this test must come before the next one, which
  // rewords every other parse error into a sentence about the manifest.
  if (!parsed && parsed.error().Is(kJsonTooDeepCode)) return Fail(parsed.error());
  if (!parsed) return Fail(JsonFaultSentence(parsed.error(), text, "交接包里的 manifest.json"));
  ojson j = std::move(*parsed);
  if (!j.is_object()) return Fail(BadRequest("manifest.json 解析失败（不是 JSON 对象）"));
  Manifest m;
  m.format_version = Int(j, "formatVersion");
  m.mode = Text(j, "mode");
  m.quarvane_version = Text(j, "quarvaneVersion");
  m.exported_at = Text(j, "exportedAt");
  // Anything but an object is ignored. The server name then reads as empty, and Check refuses the
  // package for it.
  if (const ojson* v = Member(j, "instance"); v && v->is_object()) m.instance = *v;
  if (const ojson* c = Member(j, "core"); c && c->is_object()) {
    m.core = {Text(*c, "core"), Text(*c, "mc"), Text(*c, "build"), Text(*c, "kind")};
  }
  m.mods = ModsOf(j, "mods");
  m.plugins = ModsOf(j, "plugins");
  m.world_bytes = Int(j, "worldBytes");
  if (const ojson* v = Member(j, "excluded"); v && v->is_array()) {
    for (const auto& e : *v) {
      if (e.is_string()) m.excluded.push_back(e.get<std::string>());
    }
  }
  m.full = Bool(j, "full");
  if (const ojson* c = Member(j, "counts"); c && c->is_object()) {
    m.counts = {Int(*c, "files"), Int(*c, "bytes")};
  }
  return m;
}

Status Manifest::Check() const {
  // The newer format is tested first, so that the person is told to upgrade instead of getting a
  // complaint about a mode or core this program does not know yet.
  if (format_version > kFormatVersion) {
    return Fail(BadRequest(fmt::format(
        "这是用更新版本的 Quarvane 导出的交接包（清单版本 {}，本程序支持 {}），请先升级 Quarvane",
        format_version, kFormatVersion)));
  }
  // A manifest without formatVersion decodes to 0 and is caught here, so ordinary JSON that
  // happens to carry the right file name is refused.
  if (format_version <= 0 || mode.empty())
    return Fail(BadRequest("manifest.json 缺少版本或模式信息，这可能不是 Quarvane 的交接包"));
  if (!ValidMode(mode)) return Fail(BadRequest(fmt::format("不认识的交接包类型：{}", mode)));
  if (!mcsrc::ValidCore(core.core)) {
    return Fail(BadRequest(
        fmt::format("交接包里的服务端类型 {} 不被这个版本支持", ojson(core.core).dump(
                                                                     -1, ' ', false,
                                                                     nlohmann::json::error_handler_t::replace))));
  }
  std::string name = InstName();
  if (name.find_first_not_of(" \t\r\n\v\f") == std::string::npos)
    return Fail(BadRequest("manifest 里没有服务器信息"));
  // Quoting the value as JSON makes control characters visible in the message. The replace handler
  // is needed because dump otherwise throws on text that is not valid UTF-8.
  auto quote = [](const std::string& s) {
    return ojson(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  if (!VersionLike(core.mc))
    return Fail(BadRequest(fmt::format("交接包里的{}写法不对：{}", "Minecraft 版本", quote(core.mc))));
  if (!VersionLike(core.build))
    return Fail(BadRequest(fmt::format("交接包里的{}写法不对：{}", "构建版本", quote(core.build))));
  return Ok();
}

// The first path segment picks the list, while only the last one is kept as the file name:
// "mods/sub/a.jar" is recorded as "a.jar" under mods. A file under any other folder is not
// recorded.
void Manifest::AddMod(std::string_view rel, const modinfo::Mod& mod, int64_t size,
                      std::string sha1) {
  std::string r(rel);
  std::replace(r.begin(), r.end(), '\\', '/');
  size_t s = r.rfind('/');
  ModEntry e{s == std::string::npos ? r : r.substr(s + 1), mod.id, mod.name, mod.version,
             mod.loader, std::move(sha1), size};
  std::string first = FirstSeg(rel);
  if (first == "mods") mods.push_back(std::move(e));
  if (first == "plugins") plugins.push_back(std::move(e));
}

ojson ToJson(const Summary& s) {
  ojson j;
  j["name"] = s.name;
  j["core"] = s.core;
  j["mc"] = s.mc;
  if (!s.build.empty()) j["build"] = s.build;
  j["kind"] = s.kind;
  j["mode"] = s.mode;
  j["full"] = s.full;
  j["port"] = s.port;
  j["worldBytes"] = s.world_bytes;
  j["mods"] = s.mods;
  j["plugins"] = s.plugins;
  j["xmxMb"] = s.xmx_mb;
  j["javaMajor"] = s.java_major;
  j["exportedAt"] = s.exported_at;
  j["quarvaneVersion"] = s.quarvane;
  j["fileBytes"] = s.file_bytes;
  return j;
}

Result<Manifest> ReadManifest(const fs::path& pack) {
  auto z = OpenPack(pack);
  if (!z) {
    Error e = Wrap("打不开这个交接包（", z.error(), 400);
    e.message += "）";
    return Fail(std::move(e));
  }
  // The archive as a whole is checked before its entries are looked through, so a refusal here
  // comes before the manifest is read.
  if (auto st = zipguard::CheckReadable(**z, zipguard::kRezip); !st) {
    return Fail(st.error());
  }
  const zipguard::Entry* entry = nullptr;
  for (const auto& e : (*z)->Entries()) {
    if (e.name == "manifest.json") {
      entry = &e;
      break;
    }
  }
  if (!entry) return Fail(BadRequest("交接包里没有 manifest.json，可能是普通 zip 或损坏的交接包"));
  // The same 8 MiB limit is applied three times: to the declared size here, to the actual read
  // below, and to the parser in DecodeManifest.
  if (entry->size > (8u << 20))
    return Fail(BadRequest("manifest.json 大小异常，这可能不是 Quarvane 的交接包"));
  auto r = (*z)->OpenEntry(*entry);
  if (!r) return Fail(r.error());
  auto text = (*r)->ReadAll(8u << 20);
  if (!text) return Fail(text.error());
  // The entry's reader is let go before the archive it reads from is closed.
  r->reset();
  (void)(*z)->Close();
  return DecodeManifest(*text);
}

// Zero stands for "no port known", whatever the cause, so a summary can still be made without it.
int PackPort(const fs::path& pack) {
  auto z = OpenPack(pack);
  if (!z) return 0;
  for (const auto& e : (*z)->Entries()) {
    if (e.name != "instance/server.properties" || e.size > (1u << 20)) continue;
    auto r = (*z)->OpenEntry(e);
    if (!r) return 0;
    auto text = (*r)->ReadAll(1u << 20);
    if (!text) return 0;
    auto props = inst::ParseProps(*text);
    auto [s, found] = props.Get("server-port");
    if (!found) continue;
    // Leading blanks are skipped and parsing stops at the first character that is not a digit, so
    // " 25565 " gives 25565. Text without a number, zero and negative values count as no port; a
    // number too large for int is capped at INT32_MAX.
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    int64_t port = 0;
    auto [p, ec] = std::from_chars(s.data() + b, s.data() + s.size(), port);
    if (ec != std::errc() || p == s.data() + b || port <= 0) continue;
    return port > INT32_MAX ? INT32_MAX : static_cast<int>(port);
  }
  return 0;
}

Result<Summary> Summarize(const fs::path& pack) {
  auto m = ReadManifest(pack);
  if (!m) return Fail(m.error());
  if (auto st = m->Check(); !st) return Fail(st.error());
  auto folder = atomicfile::KeptAt(pack.parent_path());
  // The folder's error is put into the same Result type, so the single check below covers both an
  // unreachable folder and a failed lookup.
  auto at = folder ? folder->Entry(pack.filename().string())
                   : Result<std::optional<atomicfile::EntryInfo>>(Fail(folder.error()));
  if (!at) return Fail(Wrap("读不了交接包大小: ", at.error()));
  // The lookup can succeed and still find no entry. That is reported in the system's own words for
  // a missing file.
  if (!*at) return Fail(Internal(fmt::format("读不了交接包大小: {}", SystemWords(ENOENT))));
  const auto size = (*at)->size;
  Summary s;
  s.name = m->InstName();
  s.core = m->core.core;
  s.mc = m->core.mc;
  s.build = m->core.build;
  s.kind = m->core.kind;
  s.mode = m->mode;
  s.full = m->full;
  s.port = PackPort(pack);
  s.world_bytes = m->world_bytes;
  s.mods = static_cast<int>(m->mods.size());
  s.plugins = static_cast<int>(m->plugins.size());
  s.xmx_mb = m->InstInt("xmxMb");
  s.java_major = m->InstInt("javaMajor");
  s.exported_at = LocalMinute(m->exported_at);
  s.quarvane = m->quarvane_version;
  s.file_bytes = static_cast<int64_t>(size);
  return s;
}

// ---------------------------------------------------------------------------------------------
// The writer

namespace {

// Two lower-case digits per byte, the high half first: 0xAF becomes "af".
std::string Hex(const unsigned char* d, unsigned n) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += k[d[i] >> 4];
    out += k[d[i] & 15];
  }
  return out;
}

}  // namespace

Status WritePack(const Context& ctx, atomicfile::Fd file, const fs::path& path,
                 const atomicfile::ServerFolder& sf, const std::vector<PackFile>& files, Manifest& m,
                 const ByteProgress& bytes, const CountProgress& count, int64_t* vanished) {
  diskguard::Options lo;
  lo.allow_unknown = true;
  auto lease = diskguard::Acquire(ctx, path.parent_path(), lo);
  if (!lease) return Fail(lease.error());
  // The server and its world are the owner's to hand over: readable by them alone.
  const int fd = file.Release();
  ::fchmod(fd, 0600);
  atomicfile::NamedFdWriter fw(fd, path);
  auto guarded = (*lease)->Writer(fw);
  Status result = Ok();
  {
    // The inner scope ends the zip writer's life before the descriptor beneath it is closed.
    inst::ZipStreamWriter zw(*guarded, ctx, 0, 6);
    int64_t done = 0, written = 0;
    for (const auto& f : files) {
      if (auto st = ctx.Err(); !st) {
        result = st;
        break;
      }
      std::string name = "instance/" + f.rel;
      std::replace(name.begin(), name.end(), '\\', '/');
      inst::ZipEntryOptions eo;
      // Files in compressed formats are stored as they are; the rest are deflated.
      eo.store = ZipMethod(f.rel) == 0;
      EVP_MD_CTX* sha = nullptr;
      // The hash is fed while the zip writer goes through the file, so a mod does not have to be
      // read a second time.
      if (f.mod) {
        sha = EVP_MD_CTX_new();
        EVP_DigestInit_ex(sha, EVP_sha1(), nullptr);
        eo.on_data = [sha](std::string_view d) { EVP_DigestUpdate(sha, d.data(), d.size()); };
      }
      if (f.bytes) {
        if (auto st = zw.AddBytes(name, *f.bytes, eo); !st) {
          result = Fail(Wrap(fmt::format("打包 {} 失败: ", f.rel), st.error()));
          break;
        }
        // Progress adds the sizes noted when the files were listed and is capped at the total, so
        // it does not pass the end. With sizes 60, 30 and 10, losing the second file lowers the
        // total from 100 to 70, and the third brings `done` to exactly 70.
        done = std::min(done + f.size, m.counts.bytes);
        if (bytes) bytes(done, m.counts.bytes);
        if (++written % 2048 == 0 && count) count(written, done, m.counts.bytes);
        continue;
      }
      // Opened through the door: a file that became a link out since it was listed is refused.
      auto in = sf.OpenRead(f.rel);
      if (!in) {
        if (sha) EVP_MD_CTX_free(sha);
        // One the running server removed since it was listed is left out, as a backup leaves it.
        if (atomicfile::GoneSinceListed(in.error())) {
          // The totals are lowered because the manifest is written last and has to state what the
          // package really holds; the import passes these counts to the unpacking as the declared
          // ones.
          m.counts.files--;
          m.counts.bytes -= f.size;
          if (vanished) ++*vanished;
          continue;
        }
        result = Fail(Wrap(fmt::format("读不了 {}：", f.rel), in.error()));
        break;
      }
      struct stat fst {};
      // The time is read from the open descriptor, so it belongs to the very file being packed. If
      // that fails, the entry keeps the default time.
      if (::fstat(in->Get(), &fst) == 0) eo.mtime = fst.st_mtime;
      auto st = zw.AddFd(name, in->Get(), f.rel, eo);
      if (!st) {
        if (sha) EVP_MD_CTX_free(sha);
        result = Fail(Wrap(fmt::format("打包 {} 失败: ", f.rel), st.error()));
        break;
      }
      if (sha) {
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(sha, d, &n);
        EVP_MD_CTX_free(sha);
        // The mod can be listed only now, when the whole file has passed through the hash.
        m.AddMod(f.rel, *f.mod, f.size, Hex(d, n));
      }
      done = std::min(done + f.size, m.counts.bytes);
      if (bytes) bytes(done, m.counts.bytes);
      written++;
      if (written % 2048 == 0 && count) count(written, done, m.counts.bytes);
    }
    if (result) {
      // Reports the final count, which the reports at every 2048 files usually miss.
      if (count) count(written, done, m.counts.bytes);
      inst::ZipEntryOptions eo;
      // The manifest goes in last, because the mod lists with their hashes and the corrected
      // counts are complete only after the loop.
      if (auto st = zw.AddBytes("manifest.json", EncodeManifest(m), eo); !st) result = st;
    }
    if (result) {
      // After a failure the writer is still finished, but its outcome is ignored so that the first
      // error is the one reported.
      if (auto st = zw.Finish(); !st) result = st;
    } else {
      (void)zw.Finish();
    }
  }
  // close can bring up a write error that had not shown before, so a package counts as written
  // only if it succeeds. An earlier error takes precedence, and errno is read before another call
  // can change it.
  int rc = ::close(fd);
  if (result && rc != 0) result = Fail(atomicfile::WriteFault(errno, path));
  return result;
}

}  // namespace qv::transfer
