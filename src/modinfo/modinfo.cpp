/*
 * Turns the descriptors inside a jar into a Mod record. ReadFile and ReadFd name a record and pass
 * it with an opened archive to Facts, which picks one descriptor in a fixed order and gives its
 * text to the matching parser; the parsers fill the record in place and leave their failures in
 * its err. ReadDir takes the same path for the jars of a folder, behind a process-wide cache with
 * its own mutex. JavaMajorOf works later on a finished record, while FindClass opens archives
 * itself and touches neither Facts nor the cache.
 */
#include "modinfo/modinfo.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "atomicfile/serverfolder.h"
#include "base/json.h"
#include "modinfo/text.h"
#include "zipguard/zipguard.h"

namespace qv::modinfo {

namespace {

constexpr std::uint64_t kMaxDescriptor = 4 << 20;  // 4,194,304 bytes
// 1,048,576 bytes. ParsePluginYML stops at a longer line and keeps what it gathered before it.
constexpr size_t kMaxYamlLine = 1 << 20;

// Raised once per call of Facts, also for an archive that failed to open. No other data is
// published through it, so relaxed operations are enough.
std::atomic<std::uint64_t> g_reads{0};

// ---- the jar's entries ----

class Jar {
 public:
  // The map holds views of the entry names and pointers to the entries, so the reader must outlive
  // this object and its entry list must not change meanwhile.
  explicit Jar(zipguard::Reader& r) : r_(r) {
    // A later entry of the same name replaces an earlier one.
    for (const auto& e : r.Entries()) by_name_[e.name] = &e;
  }

  // The entry's text without a UTF-8 byte-order mark; none when it is missing, declares more
  // than 4 MiB or cannot be read.
  std::optional<std::string> Text(const std::string& name) {
    auto it = by_name_.find(name);
    // The declared size is only what the archive claims, so it is checked before unpacking and
    // ReadAll below is given the same limit again.
    if (it == by_name_.end() || it->second->size > kMaxDescriptor) return std::nullopt;
    if (!zipguard::CheckEntryReadable(*it->second, "")) {
      // Said instead of "no descriptor": the descriptor is there, written in a way we cannot read.
      if (unreadable_.empty() && name != "META-INF/MANIFEST.MF") {
        // Only the first refusal is kept. The manifest does not count, because a jar can be
        // understood without it, and Facts uses this sentence only when it found no descriptor it
        // could read.
        const auto& e = *it->second;
        unreadable_ = e.encrypted
                          ? fmt::format("jar 里的「{}」加了密码，读不出来", name)
                          : fmt::format("jar 里的「{}」用了不支持的压缩方式（{}），读不出来", name,
                                        zipguard::MethodName(e.method));
      }
      return std::nullopt;
    }
    auto f = r_.OpenEntry(*it->second);
    if (!f) return std::nullopt;
    auto text = (*f)->ReadAll(kMaxDescriptor);
    if (!text) return std::nullopt;
    return std::string(DropBOM(*text));
  }

  // Why a descriptor that is there could not be read; empty when none was refused.
  const std::string& Unreadable() const { return unreadable_; }

 private:
  // Borrowed, not owned: Facts holds the open archive while it uses this object.
  zipguard::Reader& r_;
  std::string unreadable_;
  std::unordered_map<std::string_view, const zipguard::Entry*> by_name_;
};

// ---- manifest ----

std::string ManifestValue(std::string_view manifest, std::string_view key) {
  // The first line whose name matches in any letter case wins, and the search covers the whole
  // text, not just the main section. The result is empty when no line matches.
  std::vector<std::string> lines = SplitLines(manifest);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string::npos ||
        !EqualFold(Trim(std::string_view(line).substr(0, colon)), key)) {
      continue;
    }
    std::string value(Trim(std::string_view(line).substr(colon + 1)));
    // The jar format wraps long values onto lines that begin with one space. Just that space is
    // dropped, so "1.2." followed by " 3-beta" gives "1.2.3-beta".
    for (size_t k = i + 1; k < lines.size() && !lines[k].empty() && lines[k][0] == ' '; ++k) {
      value += lines[k].substr(1);
    }
    return value;
  }
  return {};
}

// The search keeps values in the order they first appeared, so mixin configurations from a
// mods.toml stay ahead of those the manifest adds.
void AppendOnce(std::vector<std::string>& list, std::string v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
}

// ---- TOML subset ----

using Value = std::variant<std::string, bool>;

// One [name] or [[name]] section with its keys. Array tables are not grouped: two [[mods]] headers
// give two tables called "mods", in document order.
struct Table {
  std::string name;
  // The transparent std::less<> lets the getters look up a string_view without building a
  // std::string.
  std::map<std::string, Value, std::less<>> kv;

  // A value of the other type reads as absent: a boolean gives an empty string here, and a quoted
  // "true" gives false in Bool.
  std::string Str(std::string_view key) const {
    auto it = kv.find(key);
    if (it == kv.end()) return {};
    if (auto* s = std::get_if<std::string>(&it->second)) return *s;
    return {};
  }
  bool Bool(std::string_view key) const {
    auto it = kv.find(key);
    if (it == kv.end()) return false;
    if (auto* b = std::get_if<bool>(&it->second)) return *b;
    return false;
  }
  bool Has(std::string_view key) const { return kv.contains(key); }
};

std::string UnquoteKey(std::string_view key) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    std::string_view part = key.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (start > 0) out += '.';
    out += TrimChars(Trim(part), "\"'");
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Resolves \n, \t, \" and \\; the `continue` statements in the switch go on with the loop, after
// ++i has skipped the escaped letter.
std::string UnescapeBasic(std::string_view s) {
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      switch (s[i + 1]) {
        case 'n':
          out += '\n';
          ++i;
          continue;
        case 't':
          out += '\t';
          ++i;
          continue;
        case '"':
          out += '"';
          ++i;
          continue;
        case '\\':
          out += '\\';
          ++i;
          continue;
        // Dropped, so an escaped "\r\n" comes out as a single line feed.
        case 'r':
          ++i;
          continue;
        default:
          break;
      }
    }
    out += s[i];
  }
  return out;
}

// One parsed value. An error does not void the value: the text read up to that point comes with
// it.
struct ValueRead {
  Value value;
  std::string err;
};

// A double-quoted string: up to the next unescaped quote; anything after it is ignored.
ValueRead BasicString(std::string_view v) {
  std::string raw;
  // Starts at 1 to pass the opening quote. An escape is copied as a pair, so \" does not end the
  // string, and UnescapeBasic resolves it afterwards.
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      raw += v[i];
      raw += v[i + 1];
      ++i;
      continue;
    }
    if (v[i] == '"') return {UnescapeBasic(raw), {}};
    raw += v[i];
  }
  // The rest of the line still serves as the value: displayName="Half gives Half together with the
  // error.
  return {UnescapeBasic(raw), "字符串没有结束的引号"};
}

// `i` is the index of the key's line. A multi-line string moves it to the line with the closing
// delimiter, so ParseTOML does not take the string's content for keys. What is neither string nor
// boolean, such as a number or an array, comes back as text without its comment.
ValueRead TomlValue(std::string_view v, const std::vector<std::string>& lines, size_t& i) {
  // Triple quotes must be tried first: to the single-quote branches below, """ would look like an
  // empty string followed by ignored text.
  for (std::string_view delim : {std::string_view("\"\"\""), std::string_view("'''")}) {
    if (!v.starts_with(delim)) continue;
    std::string text(v.substr(3));
    while (text.find(delim) == std::string::npos && i + 1 < lines.size()) {
      text += '\n';
      text += lines[++i];
    }
    if (size_t end = text.find(delim); end != std::string::npos) text.resize(end);
    // TOML drops a line break that directly follows the opening delimiter.
    if (text.starts_with('\n')) text.erase(0, 1);
    // Escapes exist only in the double-quoted form; ''' strings are literal.
    if (delim[0] == '"') text = UnescapeBasic(text);
    return {std::move(text), {}};
  }
  if (v.starts_with('"')) return BasicString(v);
  if (v.starts_with('\'')) {
    size_t end = v.find('\'', 1);
    if (end == std::string_view::npos) return {std::string(v.substr(1)), "字符串没有结束的引号"};
    return {std::string(v.substr(1, end - 1)), {}};
  }
  if (v.starts_with("true")) return {true, {}};
  if (v.starts_with("false")) return {false, {}};
  return {std::string(Trim(StripComment(v))), {}};
}

struct TomlDoc {
  std::vector<Table> tables;
  std::string err;  // the first error, "" when none
};

// Reads line by line into the current table, which a header or the end of the text closes. Lines
// without "=" are passed over, a repeated key replaces the earlier value, and parsing goes on
// after an error, so the tables are usable even when `err` is set.
TomlDoc ParseTOML(std::string_view text) {
  TomlDoc doc;
  std::vector<std::string> lines = SplitLines(text);
  Table cur;
  // Needed at each header and once more after the loop, or the last table would be lost. Keys
  // above the first header form a table with an empty name; a table with neither name nor keys is
  // dropped.
  auto close = [&] {
    if (!cur.name.empty() || !cur.kv.empty()) doc.tables.push_back(std::move(cur));
    cur = Table{};
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = Trim(lines[i]);
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with('[')) {
      std::string_view head = Trim(StripComment(line));
      close();
      cur.name = UnquoteKey(Trim(TrimChars(head, "[]")));
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Counted from 1 and taken before TomlValue, which may move `i` to the end of a multi-line
    // string.
    size_t key_line = i + 1;
    std::string key = UnquoteKey(Trim(line.substr(0, eq)));
    ValueRead r = TomlValue(Trim(line.substr(eq + 1)), lines, i);
    cur.kv[key] = std::move(r.value);
    if (!r.err.empty() && doc.err.empty()) doc.err = fmt::format("第 {} 行：{}", key_line, r.err);
  }
  close();
  return doc;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Goes through the tables in document order. The first "mods" table with a modId describes the jar
// and the later ones only add to `also`, so the owner check on dependencies depends on the mods
// table standing before them.
void ParseModsTOML(Mod& m, std::string_view text, std::string_view impl_version) {
  TomlDoc doc = ParseTOML(text);
  // Noted without returning: the tables that were read still fill the record.
  if (!doc.err.empty()) m.err = "mods.toml 读不懂：" + doc.err;
  bool have_first = false;
  for (const Table& t : doc.tables) {
    if (t.name == "mods") {
      std::string mod_id = t.Str("modId");
      if (mod_id.empty()) continue;
      if (!have_first) {
        have_first = true;
        m.id = mod_id;
        m.name = t.Str("displayName");
        m.version = t.Str("version");
        // Forge's placeholder for the version in the manifest. It becomes empty when the manifest
        // has no Implementation-Version.
        if (m.version == "${file.jarVersion}") m.version = std::string(impl_version);
      } else {
        AppendOnce(m.also, mod_id);
      }
    } else if (t.name.starts_with("dependencies.")) {
      // 13 is the length of "dependencies.". An owner that still holds a "${" placeholder is
      // counted as this jar's, and while no id is known no owner is ruled out.
      std::string owner(TrimChars(std::string_view(t.name).substr(13), "\"'"));
      // Dependencies of a second mod in the same jar are not this jar's.
      if (owner != m.id && !m.id.empty() && owner.find("${") == std::string::npos) continue;
      Dep d;
      d.id = t.Str("modId");
      if (d.id.empty()) continue;
      d.range = t.Str("versionRange");
      d.side = Upper(t.Str("side"));
      // A declared type decides alone, and `mandatory` is asked only when there is none. Any other
      // type, such as "optional", leaves the dependency neither required nor excluding.
      std::string type = Lower(t.Str("type"));
      if (type == "required") {
        d.required = true;
      } else if (type == "incompatible" || type == "discouraged") {
        d.kind = type;
      } else if (type.empty()) {
        d.required = t.Bool("mandatory");
      }
      m.deps.push_back(std::move(d));
    } else if (t.name == "mixins") {
      if (std::string c = t.Str("config"); !c.empty()) AppendOnce(m.mixins, std::move(c));
    }
  }
}

// ---- Fabric and Quilt (JSON) ----

using json = nlohmann::json;

// A present value of the wanted kind; null counts as absent, as the standard decoders have it.
const json* Field(const json& obj, const char* key, json::value_t want, const char* want_name) {
  // A wrong type throws, and ParseFabric and ParseQuilt turn that into the record's err. The
  // pointer leads into `obj` and is good only as long as that lives.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  bool ok =
      it->type() == want || (want == json::value_t::number_integer && it->is_number_integer());
  if (!ok) {
    throw std::runtime_error(
        fmt::format("字段「{}」应是{}，实际是 {}", key, want_name, it->type_name()));
  }
  return &*it;
}

std::string StrField(const json& obj, const char* key) {
  const json* v = Field(obj, key, json::value_t::string, "字符串");
  return v ? v->get<std::string>() : std::string();
}

json ParseJSON(std::string_view text, std::string_view what) {
  // Failures become exceptions here, so a syntax error leaves the parsers by the same way as a
  // wrong field type.
  auto parsed = ParseJsonNamed(text, kJsonMemberMax, what);
  if (!parsed) throw std::runtime_error(parsed.error().message);
  json j = std::move(*parsed);
  if (!j.is_object()) {
    throw std::runtime_error(fmt::format("顶层应是对象，实际是 {}", j.type_name()));
  }
  return j;
}

// Gives a Fabric version range as one string: ["1.20.1","1.20.2"] becomes "1.20.1 || 1.20.2", the
// form JavaMajorOf splits again. Any other shape, or a list with an element that is not a string,
// gives an empty range instead of an error, so the dependency itself is kept.
std::string RangeText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& e : v) {
    if (!e.is_string()) return {};
    if (!first) out += " || ";
    first = false;
    out += e.get_ref<const std::string&>();
  }
  return out;
}

void ParseFabric(Mod& m, std::string_view text) {
  // Filled apart and moved into `m` only after everything was read. A field of the wrong type late
  // in the text therefore leaves just the err, never half a record.
  Mod got;
  try {
    json j = ParseJSON(text, "fabric.mod.json");
    got.id = StrField(j, "id");
    got.name = StrField(j, "name");
    got.version = StrField(j, "version");
    got.env = StrField(j, "environment");
    const json* depends = Field(j, "depends", json::value_t::object, "对象");
    const json* breaks = Field(j, "breaks", json::value_t::object, "对象");
    const json* mixins = Field(j, "mixins", json::value_t::array, "数组");
    const json* provides = Field(j, "provides", json::value_t::array, "数组");
    std::vector<std::string> provided;
    if (provides) {
      for (const auto& p : *provides) {
        if (p.is_null()) continue;
        if (!p.is_string()) {
          throw std::runtime_error(
              fmt::format("字段「provides」的元素应是字符串，实际是 {}", p.type_name()));
        }
        provided.push_back(p.get<std::string>());
      }
    }
    for (auto& p : provided) {
      // Some mods list their own id under "provides"; it is already in `id`, so only other names
      // go into `also`.
      if (!p.empty() && p != got.id) AppendOnce(got.also, std::move(p));
    }
    // nlohmann's objects keep their keys sorted byte-wise, which is the order wanted here.
    if (depends) {
      for (const auto& [k, v] : depends->items())
        got.deps.push_back({k, RangeText(v), true, {}, {}});
    }
    if (breaks) {
      // What the mod breaks is a relation that excludes, so it is not required and JavaMajorOf
      // skips it by its kind.
      for (const auto& [k, v] : breaks->items()) {
        got.deps.push_back({k, RangeText(v), false, "incompatible", {}});
      }
    }
    if (mixins) {
      // An entry is either a file name or an object with a "config" name; entries of other shapes
      // and empty names are skipped without an error.
      for (const auto& e : *mixins) {
        if (e.is_string()) {
          if (!e.get_ref<const std::string&>().empty()) got.mixins.push_back(e.get<std::string>());
        } else if (e.is_object()) {
          auto c = e.find("config");
          if (c != e.end() && c->is_string() && !c->get_ref<const std::string&>().empty()) {
            got.mixins.push_back(c->get<std::string>());
          }
        }
      }
    }
  } catch (const std::exception& e) {
    m.err = std::string("fabric.mod.json 读不懂：") + JsonExceptionText(e);
    return;
  }
  m.id = std::move(got.id);
  m.name = std::move(got.name);
  m.version = std::move(got.version);
  m.env = std::move(got.env);
  m.also = std::move(got.also);
  m.deps = std::move(got.deps);
  m.mixins = std::move(got.mixins);
}

void ParseQuilt(Mod& m, std::string_view text) {
  std::string id, version, name;
  try {
    json j = ParseJSON(text, "quilt.mod.json");
    // Takes id, version and metadata.name only, so `deps` stays empty for a Quilt jar. Without
    // "quilt_loader" all three are empty and no error is set.
    if (const json* ql = Field(j, "quilt_loader", json::value_t::object, "对象")) {
      id = StrField(*ql, "id");
      version = StrField(*ql, "version");
      if (const json* meta = Field(*ql, "metadata", json::value_t::object, "对象")) {
        name = StrField(*meta, "name");
      }
    }
  } catch (const std::exception& e) {
    m.err = std::string("quilt.mod.json 读不懂：") + JsonExceptionText(e);
    return;
  }
  m.id = std::move(id);
  m.version = std::move(version);
  m.name = std::move(name);
}

// ---- plugin.yml (YAML subset) ----

std::string YamlScalar(std::string_view v) {
  // The comment has to go first: in 'MyPlugin' # the name, the closing quote is at the end only
  // once the comment is gone.
  return std::string(TrimChars(Trim(StripComment(v)), "\"'"));
}

// Handles top-level "key: value" lines and the two list forms of depend and softdepend. `open`
// carries the key of a block list from its own line to the items below it.
void ParsePluginYML(Mod& m, std::string_view text) {
  std::string open;  // the open list key, "" for none
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - pos > kMaxYamlLine) break;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;

    // An indented line or one starting with "-" belongs to the key above. It counts only as a "- "
    // item under an open depend or softdepend, so nested keys of other sections are not taken for
    // the plugin's own.
    if (line[0] == ' ' || line[0] == '\t' || line[0] == '-') {
      std::string_view t = Trim(line);
      if (!t.starts_with("- ") || open.empty()) continue;
      // An item that is only a comment names nothing.
      if (std::string id = YamlScalar(t.substr(2)); !id.empty()) {
        m.deps.push_back({std::move(id), {}, open == "depend", {}, {}});
      }
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, colon));
    std::string_view value = Trim(line.substr(colon + 1));
    // A top-level line with a colon ends the open list: after "author: x", an item "- NotADep"
    // adds nothing.
    open.clear();
    if (key == "name") {
      m.id = m.name = YamlScalar(value);
    } else if (key == "version") {
      m.version = YamlScalar(value);
    } else if (key == "depend" || key == "softdepend") {
      if (value.empty()) {
        open = std::string(key);
        continue;
      }
      // Covers both a single name and an inline list: [Vault, "ProtocolLib"] loses its brackets,
      // is split at the comma, and each piece is unquoted. An empty list leaves one empty piece,
      // which is skipped.
      std::string_view items = TrimChars(value, "[]");
      size_t start = 0;
      while (true) {
        size_t comma = items.find(',', start);
        std::string id = YamlScalar(
            items.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (!id.empty()) m.deps.push_back({std::move(id), {}, key == "depend", {}, {}});
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    }
  }
}

// ---- Java demand ----

int JavaMajorOfVersion(std::string_view v) {
  // Uses the leading digits alone: "17.0.2" gives 17 and "21-beta" gives 21.
  v = Trim(TrimChars(Trim(v), "\"'"));
  size_t n = 0;
  while (n < v.size() && v[n] >= '0' && v[n] <= '9') ++n;
  // At most three digits, which also keeps the sum below far from overflowing.
  if (n < 1 || n > 3) return 0;
  int x = 0;
  for (size_t k = 0; k < n; ++k) x = x * 10 + (v[k] - '0');
  // Numbers outside 8 to 40 count as no demand, so "1.8" (leading number 1) and "41" both give 0.
  return x >= 8 && x <= 40 ? x : 0;
}

int JavaMajorOfExpr(std::string_view e) {
  e = Trim(e);
  if (e.empty() || e == "*") return 0;
  // A Maven-style interval: the part before the comma is the lower bound, so "[21,)" gives 21. An
  // exclusive bound is taken as it stands, "(16,]" giving 16, and a missing one gives 0.
  if (e.starts_with('[') || e.starts_with('(')) {
    return JavaMajorOfVersion(TrimChars(Trim(e.substr(0, e.find(','))), "[]()"));
  }
  std::vector<std::string_view> words = Fields(e);
  // The first word starting with ">" decides, wherever it stands: ">=17 <22" gives 17. In ">= 17"
  // nothing is left of the operator's word, so the next word holds the number.
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (!w.starts_with('>')) continue;
    w.remove_prefix(w.starts_with(">=") ? 2 : 1);
    if (w.empty() && i + 1 < words.size()) w = words[i + 1];
    return JavaMajorOfVersion(w);
  }
  for (std::string_view op : {">=", ">", "^", "~"}) {
    if (e.starts_with(op)) return JavaMajorOfVersion(Trim(e.substr(op.size())));
  }
  // An upper bound alone demands no minimum.
  if (e.starts_with('<')) return 0;
  return JavaMajorOfVersion(e);
}

// ---- the metadata cache ----

// A jar is read again when it is another file (device and inode) or was changed since.
struct Cached {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  // Kept also when it carries an err, so a broken jar is not parsed again until the file changes.
  Mod info;
};

// `mu` guards `entries`, which are keyed by the jar's path. Records are copied in and out under
// the lock, so no reference to an entry leaves it.
struct Cache {
  std::mutex mu;
  std::unordered_map<std::string, Cached> entries;
};

Cache& TheCache() {
  static Cache* c = new Cache();  // lives as long as the process
  return *c;
}

bool EndsWithFold(std::string_view s, std::string_view suffix) {
  // The length test comes first, since the subtraction would wrap around for a name shorter than
  // the suffix.
  return s.size() >= suffix.size() && EqualFold(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

// ordered_json writes keys as they were inserted, so the order of these lines is the order in the
// output. `required` is written even when false.
void to_json(nlohmann::ordered_json& j, const Dep& d) {
  j = nlohmann::ordered_json::object();
  j["id"] = d.id;
  if (!d.range.empty()) j["range"] = d.range;
  j["required"] = d.required;
  if (!d.kind.empty()) j["kind"] = d.kind;
  if (!d.side.empty()) j["side"] = d.side;
}

void to_json(nlohmann::ordered_json& j, const Mod& m) {
  j = nlohmann::ordered_json::object();
  j["file"] = m.file;
  j["size"] = m.size;
  if (m.disabled) j["disabled"] = true;
  j["loader"] = m.loader;
  if (!m.id.empty()) j["id"] = m.id;
  if (!m.name.empty()) j["name"] = m.name;
  if (!m.version.empty()) j["version"] = m.version;
  if (!m.env.empty()) j["env"] = m.env;
  if (!m.also.empty()) j["also"] = m.also;
  if (!m.deps.empty()) {
    auto& deps = j["deps"] = nlohmann::ordered_json::array();
    for (const Dep& d : m.deps) deps.push_back(d);
  }
  if (!m.mixins.empty()) j["mixins"] = m.mixins;
  if (!m.err.empty()) j["err"] = m.err;
}

// Built from the ordered form so that the rules for leaving fields out exist once; plain json then
// sorts the keys.
void to_json(nlohmann::json& j, const Dep& d) {
  nlohmann::ordered_json o;
  to_json(o, d);
  j = JsonAs<nlohmann::json>(o);
}

void to_json(nlohmann::json& j, const Mod& m) {
  nlohmann::ordered_json o;
  to_json(o, m);
  j = JsonAs<nlohmann::json>(o);
}

bool IsJar(std::string_view file_name) {
  return EndsWithFold(file_name, ".jar") || EndsWithFold(file_name, ".jar.disabled");
}

namespace {

// The facts of an archive already opened (or the failure to open it).
Mod Facts(Mod m, Result<std::unique_ptr<zipguard::ReadCloser>> zr) {
  g_reads.fetch_add(1, std::memory_order_relaxed);
  if (!zr) {
    m.err = "不是有效的 jar（zip）文件：" + zr.error().message;
    return m;
  }
  Jar j(**zr);
  std::string manifest = j.Text("META-INF/MANIFEST.MF").value_or("");
  // Both are read before choosing, because the loader names both when both are present. Only the
  // NeoForge text is parsed then.
  auto neo = j.Text("META-INF/neoforge.mods.toml");
  auto forge = j.Text("META-INF/mods.toml");
  if (neo || forge) {
    m.loader = neo && forge ? "neoforge+forge" : neo ? "neoforge" : "forge";
    ParseModsTOML(m, neo ? *neo : *forge, ManifestValue(manifest, "Implementation-Version"));
    std::string configs = ManifestValue(manifest, "MixinConfigs");
    size_t start = 0;
    // Adds the manifest's comma-separated names to those the TOML declared; empty pieces, as
    // between ",,", and names already listed are skipped.
    while (true) {
      size_t comma = configs.find(',', start);
      std::string_view piece = Trim(std::string_view(configs).substr(
          start, comma == std::string::npos ? comma : comma - start));
      if (!piece.empty()) AppendOnce(m.mixins, std::string(piece));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (auto fabric = j.Text("fabric.mod.json")) {
    m.loader = "fabric";
    ParseFabric(m, *fabric);
  } else if (auto quilt = j.Text("quilt.mod.json")) {
    m.loader = "quilt";
    ParseQuilt(m, *quilt);
  } else if (auto plugin = j.Text("paper-plugin.yml"); plugin || (plugin = j.Text("plugin.yml"))) {
    m.loader = "plugin";
    // paper-plugin.yml wins when a jar has both; plugin.yml is read only if the first gave no
    // text.
    ParsePluginYML(m, *plugin);
  } else if (!j.Unreadable().empty()) {
    m.err = j.Unreadable();
  } else {
    m.err = "jar 里没有模组或插件的描述文件（mods.toml、fabric.mod.json、plugin.yml）";
  }
  (void)(*zr)->Close();
  return m;
}

Mod Named(std::string_view file) {
  Mod m;
  m.file = std::string(file);
  m.disabled = EndsWithFold(m.file, ".disabled");
  return m;
}

std::string LastName(std::string_view rel) {
  auto at = rel.rfind('/');
  return std::string(at == std::string_view::npos ? rel : rel.substr(at + 1));
}

}  // namespace

Mod ReadFile(const std::filesystem::path& jar) {
  Mod m = Named(jar.filename().string());
  std::error_code ec;
  if (auto size = std::filesystem::file_size(jar, ec); !ec)
    m.size = static_cast<std::int64_t>(size);
  return Facts(std::move(m), zipguard::Open(jar));
}

Mod ReadFd(int fd, std::string_view file) {
  Mod m = Named(file);
  struct stat st {};
  // If fstat fails, the size stays 0 and the jar is still read.
  if (::fstat(fd, &st) == 0) m.size = static_cast<std::int64_t>(st.st_size);
  return Facts(std::move(m), zipguard::OpenFd(fd, file));
}

Mod Read(const atomicfile::ServerFolder& sf, std::string_view rel) {
  auto fd = sf.OpenRead(rel);
  if (!fd) {
    // A link that leads out is named and never read.
    Mod m = Named(LastName(rel));
    m.err = fd.error().message;
    return m;
  }
  return ReadFd(fd->Get(), LastName(rel));
}

Result<std::vector<Mod>> ReadDir(const atomicfile::ServerFolder& sf, std::string_view rel) {
  std::vector<Mod> out;
  // Kept open: every jar is opened from the listed folder, not by walking again from the top.
  auto list = sf.ListHeld(rel, /*facts=*/false);
  if (!list) {
    // Only a folder that is not there is an empty one; a file in its place is an error.
    if (list.error().Is(code::kNotFound) && !sf.Exists(rel)) return out;
    return Fail(list.error());
  }
  // Paths built with this prefix are relative to the server folder; the empty `rel` is that folder
  // itself and must not produce a leading slash.
  const std::string dir = rel.empty() ? std::string() : std::string(rel) + "/";
  Cache& cache = TheCache();
  for (const auto& e : list->entries) {
    if (!IsJar(e.name)) continue;
    // A folder may be named like a jar, directly or through a link that stays inside; neither is
    // listed.
    const bool dir_entry = e.kind == atomicfile::EntryKind::kDir ||
                           (e.kind == atomicfile::EntryKind::kLink && !e.leads_out &&
                            e.target == atomicfile::EntryKind::kDir);
    if (dir_entry) continue;
    if (e.leads_out) {
      // Named with the door's words and left unread: what it leads to is not the server's.
      Mod m = Named(e.name);
      m.err = atomicfile::ServerFolder::LeadsOut(dir + e.name, false).message;
      out.push_back(std::move(m));
      continue;
    }
    // The key is what was opened, not what was listed: the name may lead elsewhere by now.
    atomicfile::EntryInfo st;
    auto fd = sf.OpenReadIn(*list, e.name, &st);
    if (!fd) {
      Mod m = Named(e.name);
      m.err = fd.error().message;
      out.push_back(std::move(m));
      continue;
    }
    std::string key = sf.PathOf(dir + e.name).string();
    {
      // The lock covers the lookup and the copy, not the reading below, so a slow jar does not
      // hold up other callers. Two threads may then read the same jar, and the later one stores
      // its record over the earlier.
      std::lock_guard lock(cache.mu);
      auto hit = cache.entries.find(key);
      if (hit != cache.entries.end() && hit->second.size == st.size &&
          hit->second.mtime_ns == st.mtime_ns && hit->second.dev == st.dev &&
          hit->second.ino == st.ino) {
        out.push_back(hit->second.info);
        continue;
      }
    }
    Mod m = ReadFd(fd->Get(), e.name);
    {
      std::lock_guard lock(cache.mu);
      cache.entries[key] = Cached{st.size, st.mtime_ns, st.dev, st.ino, m};
    }
    out.push_back(std::move(m));
  }
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(out.size());
  // Each name is lowered once instead of at every comparison, and the index lets each record be
  // moved out exactly once. The stable sort keeps names that differ only in case in listing order.
  for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(Lower(out[i].file), i);
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Mod> sorted;
  sorted.reserve(out.size());
  for (const auto& k : keys) sorted.push_back(std::move(out[k.second]));
  return sorted;
}

// The alternatives of one range are satisfied by the lowest, so "17 || 21" gives 17; separate java
// dependencies must all hold, so the highest of them wins. One alternative without a demand makes
// its whole range 0.
int JavaMajorOf(const Mod& mod) {
  int best = 0;
  for (const Dep& d : mod.deps) {
    if (!EqualFold(Trim(d.id), "java") || !d.kind.empty()) continue;
    // Never survives the loop, which evaluates at least one piece even for an empty range.
    int demand = INT_MAX;
    std::string_view range = d.range;
    size_t start = 0;
    while (true) {
      size_t bar = range.find("||", start);
      demand = std::min(demand, JavaMajorOfExpr(range.substr(
                                    start, bar == std::string_view::npos ? bar : bar - start)));
      if (bar == std::string_view::npos) break;
      start = bar + 2;
    }
    best = std::max(best, demand);
  }
  return best;
}

std::string FindClass(const atomicfile::ServerFolder& sf, std::string_view rel,
                      std::string_view class_name) {
  // "com.example.Foo.class" turns into "com/example/Foo/class" and loses its last 6 characters, so
  // both spellings end as the entry "com/example/Foo.class". The input ".class" leaves nothing and
  // finds nothing.
  std::string path(Trim(class_name));
  std::replace(path.begin(), path.end(), '.', '/');
  if (path.ends_with("/class")) path.resize(path.size() - 6);
  if (path.empty()) return {};
  std::string entry = path + ".class";

  auto list = sf.List(rel);
  // A folder that cannot be listed gives the same empty answer as a class that no jar holds.
  if (!list) return {};
  const std::string dir = rel.empty() ? std::string() : std::string(rel) + "/";
  // The listing is in byte order of the names already.
  for (const auto& e : *list) {
    if (e.leads_out || !IsJar(e.name) || EndsWithFold(e.name, ".disabled")) continue;
    auto fd = sf.OpenRead(dir + e.name);
    // A jar that cannot be opened is passed over, so it does not hide a match in a later one.
    if (!fd) continue;
    auto zr = zipguard::OpenFd(fd->Get(), e.name);
    if (!zr) continue;
    bool found = (*zr)->Find(entry) != nullptr;
    (void)(*zr)->Close();
    if (found) return e.name;
  }
  return {};
}

// FindClass opens archives without going through Facts, so its work does not show in this number.
std::uint64_t JarReads() { return g_reads.load(std::memory_order_relaxed); }

}  // namespace qv::modinfo
