/*
 * Moves a server's in-game AI settings between three forms: JSON requests, the Settings value and
 * the file on disk. A change passes through Patch::FromJson, which checks types only, then
 * Patch::Apply, which checks values on a copy and returns it; SaveSettings writes such a value
 * out. LoadSettings is more lenient: a wrong type sets the whole file aside, while a value of the
 * right type that breaks a rule is skipped and its default stays. The custom bits tie these
 * together: Apply sets one for each limit given, SaveSettings stores them as names, and
 * LoadSettings takes a version 2 limit only when it is named.
 */
#include "gameai/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "atomicfile/aside.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/serverfolder.h"
#include "base/ascii.h"
#include "base/json.h"
#include "gameai/commands.h"
#include "platform/fs.h"

namespace qv::gameai {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Apply and LoadSettings share these upper bounds. The first three fit an int, so narrowing after
// the range check loses nothing; the budget needs 64 bits.
constexpr int kMaxCooldown = 3600;
constexpr int kMaxPerPlayer = 100000;
constexpr int kMaxPerServer = 1000000;
constexpr std::int64_t kMaxBudget = 100000000000;

// Includes spaces outside ASCII, such as the no-break space 0xA0 and the ideographic space 0x3000,
// so they are trimmed and refused like a plain one.
bool IsUSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Works on code points, not bytes, so a space of several bytes is removed whole. Text of nothing
// but spaces ends with a == b and gives an empty string.
std::string Trim(std::string_view s) {
  std::u32string r = Runes(s);
  std::size_t a = 0, b = r.size();
  while (a < b && IsUSpace(r[a])) ++a;
  while (b > a && IsUSpace(r[b - 1])) --b;
  return Utf8(std::u32string_view(r).substr(a, b - a));
}

// Borrows JSON's quoting and escaping, so an empty text is still visible in a message as "". The
// replace handler keeps invalid UTF-8 from throwing.
std::string Quoted(std::string_view s) {
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Expects text that is already trimmed, because a space at either end is refused like one in the
// middle. The length is counted in code points: 16 Chinese characters pass although they take 48
// bytes.
Status CheckPrefix(std::string_view text) {
  std::u32string r = Runes(text);
  if (r.empty() || r.size() > 16) {
    return Fail(Error(400, fmt::format("前缀要 1–16 个字：{}", Quoted(text))));
  }
  for (char32_t c : r) {
    // The comma, slash and colon are refused in their full-width forms too (0xFF0C, 0xFF0F,
    // 0xFF1A), as is the ideographic comma 0x3001. The full-width @ is not in the list and passes.
    bool bad = IsUSpace(c) || c < 32 || (c >= 127 && c <= 159) || c == ',' || c == '/' ||
               c == ':' || c == 0x3001 || c == 0xFF0C || c == 0xFF0F || c == 0xFF1A || c == '<' ||
               c == '>' || c == '"' || c == '\\' || c == 0xA7;
    if (bad) {
      return Fail(Error(
          400,
          fmt::format("前缀「{}」里有不能用的字符（空格、/、、、冒号、逗号、< > \" \\ §）", text)));
    }
  }
  return Ok();
}

// Gives every template an entry, also those that are off. LoadSettings relies on this when it uses
// the map to tell known ids from unknown ones.
Settings Settings::Defaults() {
  Settings s;
  for (const auto& t : CommandTemplates()) s.templates[t.id] = t.on_by_default;
  return s;
}

std::vector<std::string> Settings::Prefixes() const {
  std::vector<std::string> out{prefix};
  out.insert(out.end(), aliases.begin(), aliases.end());
  return out;
}

// Lower-cases both sides, so the spelling's case does not matter. An empty list authorizes nobody.
bool Settings::Authorized(std::string_view name) const {
  std::string l = Lower(name);
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const std::string& a) { return Lower(a) == l; });
}

// Walks the templates rather than the stored map, so an id with no template behind it is left out.
// The result holds only true entries; off is shown by absence.
std::map<std::string, bool> Settings::EnabledTemplates() const {
  std::map<std::string, bool> out;
  for (const auto& t : CommandTemplates()) {
    if (auto it = templates.find(t.id); it != templates.end() && it->second) out[t.id] = true;
  }
  return out;
}

gameai::Rules Settings::Rules() const {
  gameai::Rules r;
  r.prefixes = Prefixes();
  r.loose_names = loose;
  r.any_thread = any_thread;
  // A pattern that does not compile leaves r.pattern as the Rules constructor made it; no error is
  // reported here.
  if (auto p = CompilePattern(pattern)) r.pattern = *p;
  return r;
}

// Uses the key names Patch::FromJson reads. Unlike the file it carries neither "v" nor "custom",
// so it cannot stand in for what SaveSettings writes.
ojson Settings::ToJson() const {
  ojson j;
  j["enabled"] = enabled;
  j["prefix"] = prefix;
  j["aliases"] = aliases;
  j["allowed"] = allowed;
  ojson t = ojson::object();
  for (const auto& [k, v] : templates) t[k] = v;
  j["templates"] = t;
  j["cooldown"] = limits.cooldown;
  j["perPlayer"] = limits.per_player;
  j["perServer"] = limits.per_server;
  j["budget"] = limits.budget;
  j["looseNames"] = loose;
  j["anyThread"] = any_thread;
  if (!pattern.empty()) j["pattern"] = pattern;
  return j;
}

// An absent or null key leaves its optional empty, which Apply reads as "no change"; unknown keys
// are ignored. Ranges and contents are left to Apply.
Result<Patch> Patch::FromJson(const nlohmann::json& j) {
  Patch p;
  if (!j.is_object()) return Fail(Error(400, "参数应为 JSON 对象"));
  auto bad = [](const char* key) {
    return Fail(Error(400, fmt::format("参数 {} 的类型不对", key)));
  };
  try {
    auto get = [&](const char* key) -> const nlohmann::json* {
      auto it = j.find(key);
      return it == j.end() || it->is_null() ? nullptr : &*it;
    };
    if (auto v = get("enabled")) {
      if (!v->is_boolean()) return bad("enabled");
      p.enabled = v->get<bool>();
    }
    if (auto v = get("prefix")) {
      if (!v->is_string()) return bad("prefix");
      p.prefix = v->get<std::string>();
    }
    for (auto [key, field] :
         {std::pair{"aliases", &p.aliases}, std::pair{"allowed", &p.allowed},
          std::pair{"removeAllowed", &p.remove_allowed}, std::pair{"addAllowed", &p.add_allowed}}) {
      if (auto v = get(key)) {
        if (!v->is_array()) return bad(key);
        // The list is built apart and stored only when each element is a string. An empty array
        // still sets the optional, so {"allowed":[]} clears the list while leaving the key out
        // keeps it.
        std::vector<std::string> list;
        for (const auto& e : *v) {
          if (!e.is_string()) return bad(key);
          list.push_back(e.get<std::string>());
        }
        *field = std::move(list);
      }
    }
    if (auto v = get("templates")) {
      if (!v->is_object()) return bad("templates");
      std::map<std::string, bool> m;
      for (auto& [k, e] : v->items()) {
        if (!e.is_boolean()) return bad("templates");
        m[k] = e.get<bool>();
      }
      p.templates = std::move(m);
    }
    for (auto [key, field] :
         {std::pair{"cooldown", &p.cooldown}, std::pair{"perPlayer", &p.per_player},
          std::pair{"perServer", &p.per_server}, std::pair{"budget", &p.budget}}) {
      if (auto v = get(key)) {
        // Whole numbers written as floats count as integers: 8.0 is taken as 8, 8.5 is refused.
        // The 9e18 bound stays below the int64 maximum of about 9.22e18, without which the cast
        // would be undefined.
        if (v->is_number_integer()) {
          *field = v->get<std::int64_t>();
        } else if (v->is_number_float() && std::floor(v->get<double>()) == v->get<double>() &&
                   std::abs(v->get<double>()) < 9e18) {
          *field = static_cast<std::int64_t>(v->get<double>());
        } else {
          return bad(key);
        }
      }
    }
    if (auto v = get("looseNames")) {
      if (!v->is_boolean()) return bad("looseNames");
      p.loose = v->get<bool>();
    }
    if (auto v = get("anyThread")) {
      if (!v->is_boolean()) return bad("anyThread");
      p.any_thread = v->get<bool>();
    }
    if (auto v = get("pattern")) {
      if (!v->is_string()) return bad("pattern");
      p.pattern = v->get<std::string>();
    }
  } catch (const std::exception& e) {
    return Fail(Error(400, std::string("参数不对：") + JsonExceptionText(e)));
  }
  return p;
}

// All or nothing: every change goes to the copy, so a failed check returns an error and the
// caller's settings stay as they were.
Result<Settings> Patch::Apply(const Settings& in) const {
  Settings s = in;
  auto fail = [](std::string m) -> Result<Settings> { return Fail(Error(400, std::move(m))); };
  if (enabled) s.enabled = *enabled;
  if (prefix) {
    std::string p = Trim(*prefix);
    if (auto st = CheckPrefix(p); !st) return Fail(st.error());
    s.prefix = p;
  }
  if (aliases) {
    // The new list replaces the old one. Blank entries are skipped and duplicates are found
    // without regard to case, the first spelling winning: ["ai","AI",""] becomes ["ai"].
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& raw : *aliases) {
      std::string a = Trim(raw);
      if (a.empty()) continue;
      if (auto st = CheckPrefix(a); !st) {
        std::string m = st.error().message;
        // CheckPrefix words its errors for a prefix; swapping the leading word makes the message
        // speak of an alias. The match depends on that exact wording.
        if (m.starts_with("前缀")) m = m.substr(std::string("前缀").size());
        return fail("别名" + m);
      }
      if (!seen.insert(Lower(a)).second) continue;
      out.push_back(a);
    }
    // Counted after blanks and duplicates are gone, so nine entries with one repeat still pass.
    if (out.size() > 8) return fail("别名最多 8 个");
    s.aliases = std::move(out);
  }
  // The order is replace, remove, add. A name given in both removeAllowed and addAllowed therefore
  // ends up in the list.
  if (allowed || remove_allowed || add_allowed) {
    std::vector<std::string> list = s.allowed;
    auto check = [&](const std::string& raw, std::string* out) -> Status {
      std::string n = Trim(raw);
      if (auto why = ValidSender(n, true); !why.empty()) {
        return Fail(Error(400, fmt::format("「{}」不能授权：{}", n, why)));
      }
      *out = n;
      return Ok();
    };
    if (allowed) {
      list.clear();
      for (const auto& raw : *allowed) {
        std::string n;
        if (auto st = check(raw, &n); !st) return Fail(st.error());
        list.push_back(n);
      }
    }
    if (remove_allowed) {
      std::set<std::string> gone;
      // Names to remove skip the ValidSender check, since one that matches nothing does no harm. "
      // STEVE " removes "Steve".
      for (const auto& r : *remove_allowed) gone.insert(Lower(Trim(r)));
      std::erase_if(list, [&](const std::string& n) { return gone.count(Lower(n)) > 0; });
    }
    if (add_allowed) {
      for (const auto& raw : *add_allowed) {
        std::string n;
        if (auto st = check(raw, &n); !st) return Fail(st.error());
        list.push_back(n);
      }
    }
    std::vector<std::string> uniq;
    // Existing names come before added ones and the first spelling is kept, so adding "steve" to a
    // list with "Steve" changes nothing.
    std::set<std::string> seen;
    for (const auto& n : list) {
      if (seen.insert(Lower(n)).second) uniq.push_back(n);
    }
    // The cap applies to the final list, so one patch can remove and add names on a full list.
    if (uniq.size() > 200) return fail("能执行命令的玩家最多 200 个");
    // Compares lower-cased names to give Alex, bob, Steve; plain byte order would put bob last.
    std::stable_sort(uniq.begin(), uniq.end(), [](const std::string& a, const std::string& b) {
      return Lower(a) < Lower(b);
    });
    s.allowed = std::move(uniq);
  }
  if (templates) {
    for (const auto& [k, v] : *templates) {
      // Ids already in the map pass at once; others must belong to a known template. Ids the patch
      // does not mention keep their value.
      if (!s.templates.count(k)) {
        bool known = false;
        for (const auto& t : CommandTemplates()) known = known || t.id == k;
        if (!known) return fail("没有这个命令模板：" + k);
      }
      s.templates[k] = v;
    }
  }
  // Each flag is the limit's bit in Settings::custom and also selects the field below. The budget
  // is handled apart, as it is 64 bits wide and has its own message.
  struct L {
    const std::optional<std::int64_t>& v;
    const char* label;
    std::int64_t max;
    unsigned flag;
  } limits[] = {{cooldown, "冷却", kMaxCooldown, 1},
                {per_player, "每人每天的次数", kMaxPerPlayer, 2},
                {per_server, "全服每天的次数", kMaxPerServer, 4}};
  for (const auto& l : limits) {
    if (!l.v) continue;
    if (*l.v < 0 || *l.v > l.max) {
      return fail(fmt::format("{}要在 0 到 {} 之间（0 表示不限）", l.label, l.max));
    }
    if (l.flag == 1) s.limits.cooldown = static_cast<int>(*l.v);
    if (l.flag == 2) s.limits.per_player = static_cast<int>(*l.v);
    if (l.flag == 4) s.limits.per_server = static_cast<int>(*l.v);
    // The bit is set even when the value equals the default: {"cooldown":8} gives custom 1, so the
    // 8 counts as the owner's choice when the file is loaded again.
    s.custom |= l.flag;
  }
  if (budget) {
    if (*budget < 0 || *budget > kMaxBudget) {
      return fail("全服每天的 token 要在 0 到 1000 亿之间（0 表示不限）");
    }
    s.limits.budget = *budget;
    s.custom |= 8;
  }
  if (loose) s.loose = *loose;
  if (any_thread) s.any_thread = *any_thread;
  if (pattern) {
    std::string p = Trim(*pattern);
    // The length is checked in code points after trimming and before compiling, so an overlong
    // pattern never reaches CompilePattern.
    if (Runes(p).size() > 500) return fail("自定义正则最多 500 个字");
    if (auto c = CompilePattern(p); !c) return Fail(c.error());
    s.pattern = p;
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// The file

Status WriteJSONFile(const fs::path& path, const ojson& v) {
  // Replacing invalid UTF-8 keeps dump from throwing, so failures leave this function as a Status.
  std::string bytes = v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The documents lie at the top of the server folder and are written through its door: a link
  // at the name that leads out is refused, never written through.
  auto sf = atomicfile::ServerFolder::Open(path.parent_path());
  if (!sf) return Fail(sf.error());
  if (auto st = sf->Write(path.filename().string(), bytes, 0644); !st) {
    // The refusal of a path leading outside is passed on unchanged to keep its code; other errors
    // are wrapped with the file name and a 500.
    if (st.error().Is(atomicfile::kCodeOutside)) return st;
    return Fail(Wrap(fmt::format("写 {} 失败：", path.filename().string()), st.error(), 500));
  }
  return Ok();
}

// Reads a JSON document: nullopt and no error for a missing file; a document that does not
// decode is moved aside (the defaults follow); one that cannot be read is reported.
std::optional<nlohmann::json> ReadDocument(const fs::path& path, Loaded* how) {
  auto sf = atomicfile::ServerFolder::Open(path.parent_path());
  // A folder that could not be opened hands its error to the same branch as a failed read, so a
  // not-found from either counts as a missing file.
  auto read = sf ? sf->Read(path.filename().string(), kJsonStoredMax)
                 : Result<std::string>(Fail(sf.error()));
  if (!read) {
    if (read.error().Is(code::kNotFound)) return std::nullopt;
    // A link, a folder or a pipe at the name is left where it is and named: the user may have
    // put it there, and nothing is written over it while it stands.
    if (how) how->unreadable = Error(500, "读不了 " + read.error().message);
    return std::nullopt;
  }
  nlohmann::json j = ParseJsonOrDiscarded(*read, kJsonStoredMax);
  // Valid JSON that is not an object, such as an array, is treated like text that does not parse.
  if (j.is_discarded() || !j.is_object()) {
    // sf holds a folder here, because a failed open would have made the read fail above.
    auto moved = atomicfile::MoveAsideIn(*sf, path.filename().string());
    if (how) {
      if (moved) {
        how->aside = moved->string();
      } else {
        // The broken file is still in place when the move fails, so it is reported as unreadable
        // to keep a save from replacing it.
        how->unreadable = moved.error();
      }
    }
    return std::nullopt;
  }
  return j;
}

Settings LoadSettings(const fs::path& dir, Loaded* how) {
  Settings s = Settings::Defaults();
  Loaded local;
  // With no `how` from the caller the notes go to a local, so the code below can write through h
  // without testing it.
  Loaded* h = how ? how : &local;
  auto doc = ReadDocument(dir / "gameai.json", h);
  // Missing, unreadable and broken files all give the defaults; only `how` tells them apart.
  if (!doc) return s;
  const nlohmann::json& j = *doc;
  Settings d = Settings::Defaults();
  // A value of the wrong type anywhere is a file that does not decode.
  auto broken = [&]() {
    auto moved = atomicfile::WithServerFolder(dir, [](const atomicfile::ServerFolder& sf) {
      return atomicfile::MoveAsideIn(sf, "gameai.json");
    });
    if (moved) {
      h->aside = moved->string();
    } else {
      h->unreadable = moved.error();
    }
    return d;
  };
  // Takes the type test as a pointer to a json member. Missing and null keys pass, which is why
  // the blocks below test the type again before reading.
  auto type_ok = [&](const char* k, bool (nlohmann::json::*is)() const noexcept) {
    auto it = j.find(k);
    return it == j.end() || it->is_null() || ((*it).*is)();
  };
  if (!type_ok("v", &nlohmann::json::is_number_integer) ||
      !type_ok("enabled", &nlohmann::json::is_boolean) ||
      !type_ok("prefix", &nlohmann::json::is_string) ||
      !type_ok("aliases", &nlohmann::json::is_array) ||
      !type_ok("allowed", &nlohmann::json::is_array) ||
      !type_ok("templates", &nlohmann::json::is_object) ||
      !type_ok("cooldown", &nlohmann::json::is_number) ||
      !type_ok("perPlayer", &nlohmann::json::is_number) ||
      !type_ok("perServer", &nlohmann::json::is_number) ||
      !type_ok("budget", &nlohmann::json::is_number) ||
      !type_ok("looseNames", &nlohmann::json::is_boolean) ||
      !type_ok("anyThread", &nlohmann::json::is_boolean) ||
      !type_ok("pattern", &nlohmann::json::is_string) ||
      !type_ok("custom", &nlohmann::json::is_array)) {
    return broken();
  }
  // contains must come first: operator[] on a const json requires the key to exist.
  for (const char* k : {"aliases", "allowed", "custom"}) {
    if (j.contains(k) && j[k].is_array()) {
      for (const auto& e : j[k]) {
        if (!e.is_string()) return broken();
      }
    }
  }
  if (j.contains("templates") && j["templates"].is_object()) {
    for (const auto& [k, e] : j["templates"].items()) {
      if (!e.is_boolean()) return broken();
    }
  }
  // A file without "v" counts as version 0 and follows the older rule for limits below.
  const int version = j.contains("v") && j["v"].is_number_integer() ? j["v"].get<int>() : 0;
  if (j.contains("enabled") && j["enabled"].is_boolean()) s.enabled = j["enabled"];
  // A stored prefix that CheckPrefix refuses is passed over, so "a b" leaves "@AI" in place.
  // Nothing is trimmed here.
  if (j.contains("prefix") && j["prefix"].is_string() &&
      CheckPrefix(j["prefix"].get<std::string>())) {
    s.prefix = j["prefix"];
  }
  if (j.contains("aliases") && j["aliases"].is_array()) {
    for (const auto& e : j["aliases"]) {
      // Only accepted aliases count towards the eight; refused ones are skipped without using up a
      // place.
      if (s.aliases.size() >= 8) break;
      if (CheckPrefix(e.get<std::string>())) s.aliases.push_back(e);
    }
  }
  if (j.contains("allowed") && j["allowed"].is_array()) {
    for (const auto& e : j["allowed"]) {
      if (ValidSender(e.get<std::string>(), true).empty()) s.allowed.push_back(e);
    }
  }
  if (j.contains("templates") && j["templates"].is_object()) {
    for (const auto& [k, e] : j["templates"].items()) {
      // s.templates starts with every known id, so unknown ids are dropped and templates the file
      // does not mention keep their default.
      if (s.templates.count(k)) s.templates[k] = e.get<bool>();
    }
  }
  std::set<std::string> custom;
  if (j.contains("custom") && j["custom"].is_array()) {
    for (const auto& e : j["custom"]) custom.insert(e.get<std::string>());
  }
  // The two default columns serve files below version 2, where a value equal to either is taken as
  // never chosen: cooldown 15 or 8 gives 8, while 20 is kept. The flags match Settings::custom.
  struct L {
    const char* key;
    std::int64_t max, old_default, now_default;
    unsigned flag;
  } limits[] = {{"cooldown", kMaxCooldown, 15, 8, 1},
                {"perPlayer", kMaxPerPlayer, 30, 60, 2},
                {"perServer", kMaxPerServer, 300, 300, 4},
                {"budget", kMaxBudget, 500000, 500000, 8}};
  for (const auto& l : limits) {
    if (!j.contains(l.key) || !j[l.key].is_number()) continue;
    double dv = j[l.key].get<double>();
    // Fractions and values out of range are skipped, so a cooldown of 4000 leaves 8. The largest
    // maximum, 100000000000, is far below 2^53, so the double holds each accepted value exactly.
    if (!(dv >= 0 && dv <= static_cast<double>(l.max)) || std::floor(dv) != dv) continue;
    auto v = static_cast<std::int64_t>(dv);
    // From version 2 on, "custom" alone decides: a cooldown of 30 that is not named there is
    // ignored.
    bool take = version >= 2 ? custom.count(l.key) > 0 : (v != l.old_default && v != l.now_default);
    if (!take) continue;
    if (l.flag == 1) s.limits.cooldown = static_cast<int>(v);
    if (l.flag == 2) s.limits.per_player = static_cast<int>(v);
    if (l.flag == 4) s.limits.per_server = static_cast<int>(v);
    if (l.flag == 8) s.limits.budget = v;
    // Marking the limit carries an older file's choice over, since the next save writes version 2
    // and names it in "custom".
    s.custom |= l.flag;
  }
  if (j.contains("looseNames") && j["looseNames"].is_boolean()) s.loose = j["looseNames"];
  if (j.contains("anyThread") && j["anyThread"].is_boolean()) s.any_thread = j["anyThread"];
  if (j.contains("pattern") && j["pattern"].is_string()) {
    std::string p = j["pattern"];
    if (CompilePattern(p)) s.pattern = p;
  }
  return s;
}

// Does not know how the file was found when loaded, so the caller must have ruled out
// Loaded::unreadable.
Status SaveSettings(const fs::path& dir, const Settings& s) {
  ojson f;
  f["v"] = 2;
  f["enabled"] = s.enabled;
  f["prefix"] = s.prefix;
  f["aliases"] = s.aliases;
  f["allowed"] = s.allowed;
  ojson t = ojson::object();
  for (const auto& [k, v] : s.templates) t[k] = v;  // std::map: alphabetical
  f["templates"] = t;
  // All four limits are written, chosen or not. Those missing from "custom" are ignored on loading
  // and so follow the defaults then in force.
  f["cooldown"] = s.limits.cooldown;
  f["perPlayer"] = s.limits.per_player;
  f["perServer"] = s.limits.per_server;
  f["budget"] = s.limits.budget;
  f["looseNames"] = s.loose;
  f["anyThread"] = s.any_thread;
  if (!s.pattern.empty()) f["pattern"] = s.pattern;
  ojson custom = ojson::array();
  // The order must follow the bits 1, 2, 4, 8, because position i is tested with 1u << i: custom 9
  // gives "cooldown" and "budget".
  const char* keys[] = {"cooldown", "perPlayer", "perServer", "budget"};
  for (int i = 0; i < 4; ++i) {
    if (s.custom & (1u << i)) custom.push_back(keys[i]);
  }
  f["custom"] = custom;
  return WriteJSONFile(dir / "gameai.json", f);
}

}  // namespace qv::gameai
