// A server's add-on jars (listed, switched off and on by renaming, moved to the server's trash)
// and the configuration files of its mods and plugins (listed, read in windows of lines, and
// written with a backup of every earlier state, so each write can be undone).
#include <fcntl.h>
#include <fmt/format.h>
#include <iconv.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "atomicfile/fault.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/serverfolder.h"
#include "platform/fs.h"
#include "base/ascii.h"
#include "base/brackets.h"
#include "base/utf8.h"
#include "inst/fileio.h"
#include "inst/keylock.h"
#include "inst/manager.h"
#include "inst/modtrash.h"
#include "inst/realpath.h"
#include "modcart/modcart.h"
#include "modinfo/modinfo.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/files.h"
#include "ops/catalog/troubleshoot.h"
#include "ops/linediff.h"

namespace qv::catalog {

namespace fs = std::filesystem;

namespace {

// One limit for two steps of instance.config.read: the size found by Stat is compared with it
// first, and it is then passed to the read itself.
constexpr std::int64_t kReadMax = 1024 * 1024;
// Counted over a whole listing, not per folder: the walk stops adding once the array holds this
// many files.
constexpr std::size_t kListMax = 500;
// Counted per source path, as BackupsOf groups them. Each undo uses up one backup, so this is also
// how many steps back undo can reach.
constexpr std::size_t kBackupsKept = 20;
// What a write reads of the file it replaces (to back it up) or of a backup it restores.
constexpr std::size_t kWholeMax = 64u << 20;
// Ending of the small file beside a backup that holds the path it was taken from. BackupsOf skips
// names with this ending, so a record is not taken for a backup.
constexpr const char* kSourceSuffix = ".path";

// The length test comes first because s.size() - end.size() is unsigned and would wrap for a
// shorter s.
bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Scans left to right and resumes after each hit, so inserted text is not searched again:
// replacing \n by \r\n ends although the replacement holds a \n itself.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty needle is found right where the search starts, so at would stand still and the loop
  // would not end.
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (std::size_t hit; (hit = s.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
    out.append(s.substr(at, hit - at));
    out.append(to);
  }
  out.append(s.substr(at));
  return out;
}

// Gives lower-case hex with two digits for each byte, so 0x0a becomes 0a. n is the length the
// algorithm reports: SHA-256 gives 32 bytes and thus 64 digits.
std::string Digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// The whole file, read through the server folder's door: a link on the way that leads out is
// refused in the door's words, a pipe or a device at the name is never waited on.
Result<std::string> ReadAll(const atomicfile::ServerFolder& sf, std::string_view rel,
                            std::size_t max = kWholeMax) {
  return sf.Read(rel, max);
}

// This strict check is what decides the encoding in SniffText. The character 中 in GBK is D6 D0: D6
// looks like the lead of a two-byte sequence, but D0 is no continuation byte, so the text is not
// UTF-8. Plain ASCII passes.
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // n is how many continuation bytes the lead byte calls for, with 9 for a byte that cannot
    // lead. For example 0xE4 shifted right by 4 is 14, so n is 2.
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
    // Besides bad leads this drops C0 and C1, which could only spell overlong forms, and F5 to F7,
    // which lie beyond Unicode. The i + n test refuses a sequence cut off by the end of the text,
    // which keeps the reads of s[i + k] below in range.
    if (n == 9 || (n == 1 && c < 0xC2) || (n == 3 && c > 0xF4) || (n && i + n >= s.size())) {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    // The second byte can still spoil a well-shaped sequence: after E0 or F0 a low one makes an
    // overlong form, after ED a high one makes a surrogate, and after F4 a high one passes
    // U+10FFFF.
    if (n >= 2) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (n == 2 && ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0))) return false;
      if (n == 3 && ((c == 0xF0 && d < 0x90) || (c == 0xF4 && d >= 0x90))) return false;
    }
    i += n + 1;
  }
  return true;
}

// All or nothing: when iconv reports a character it cannot convert, the whole call fails and the
// part already converted is dropped.
Result<std::string> ToGbk(std::string_view text) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return Fail(Internal("没有 GBK 编码器"));
  // GBK takes at most two bytes for a character, so this is ample for ordinary text; the E2BIG
  // branch grows the buffer should it run out.
  std::string out(text.size() * 2 + 16, '\0');
  char* in = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* o = out.data();
  std::size_t o_left = out.size();
  bool bad = false;
  while (in_left > 0) {
    if (::iconv(cd, &in, &in_left, &o, &o_left) == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        // resize may move the buffer, so the write position is rebuilt from the number of bytes
        // used. iconv has already advanced in and in_left past what it converted, so the next turn
        // carries on from there.
        std::size_t used = out.size() - o_left;
        out.resize(out.size() * 2);
        o = out.data() + used;
        o_left = out.size() - used;
        continue;
      }
      bad = true;
      break;
    }
  }
  ::iconv_close(cd);
  if (bad)
    return Fail(
        BadRequest("原文件是 GBK 编码，新内容里有 GBK 表示不了的字（如表情符号），写不进去"));
  // Cuts off the tail of zero bytes that iconv did not fill.
  out.resize(out.size() - o_left);
  return out;
}

// ---- mods ----

struct ModsArgs {
  std::string inst, q;
  // Either detail or a non-empty q switches the rows to their full form.
  bool detail = false, projects = false;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("q", q);
    f.Get("detail", detail);
    f.Get("projects", projects);
  }
};

struct ToggleArgs {
  std::string inst, file;
  bool enable = false;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("file", file);
    f.Get("enable", enable);
  }
};

struct TrashArgs {
  std::string inst, file;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("file", file);
  }
};

// What ModToggle settles for both the preview and the run. from is the present name and to the
// wanted one; from need not exist, namely when the jar is already in the wanted state.
struct Toggle {
  std::shared_ptr<inst::Instance> in;
  std::string from, to;  // relative to the server folder
  // stem is the jar name without .disabled. state is text for the reader that code also compares:
  // the preview checks it against 启用 or 禁用 and the run against 两份都在, so the words must be changed
  // in all these places together.
  std::string stem, state;
};

std::string LastName(std::string_view rel) {
  auto cut = rel.rfind('/');
  return std::string(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
}

// Resolves a jar name to its enabled and disabled paths and finds out which exist, without
// renaming anything. Both spellings are accepted: a.jar and a.jar.disabled give the stem a.jar,
// and enable alone decides the direction.
Result<Toggle> ModToggle(const Cat& c, std::string_view name, std::string_view file, bool enable) {
  auto in = c.GetInst(name);
  if (!in) return Fail(in.error());
  std::string dir = ModsDir(**in);
  if (dir.empty()) return Fail(BadRequest(fmt::format("「{}」没有模组或插件文件夹", name)));
  std::string f = Trim(file);
  auto cut = f.find_last_of("/\\");
  std::string last = cut == std::string::npos ? f : f.substr(cut + 1);
  std::string stem = EndsWith(last, ".disabled") ? last.substr(0, last.size() - 9) : last;
  // f differs from last as soon as it holds a slash or backslash, so only a bare name passes and
  // the paths built below stay directly in dir. A stem of four characters is just .jar with
  // nothing before it.
  if (f != last || !EndsWith(Lower(stem), ".jar") || stem.size() <= 4) {
    return Fail(BadRequest(
        fmt::format("file 应是 {} 文件夹里的 jar 文件名（如 xxx.jar 或 xxx.jar.disabled）", dir)));
  }
  auto sf = atomicfile::ServerFolder::Open((*in)->Dir());
  if (!sf) return Fail(sf.error());
  std::string on = dir + "/" + stem, off = on + ".disabled";
  // Through the door: a mods folder (or a jar) that is a link leading out is refused in words.
  auto is_file = [&](const std::string& rel) -> Result<bool> {
    // The link is followed, so a link to a jar elsewhere in the server folder counts as a file. An
    // absent name is simply false, while a look-up that fails ends the whole toggle.
    auto st = sf->Stat(rel, true);
    if (!st) return Fail(st.error());
    return st->has_value() && (*st)->kind == atomicfile::EntryKind::kFile;
  };
  auto has_on = is_file(on);
  if (!has_on) return Fail(has_on.error());
  auto has_off = is_file(off);
  if (!has_off) return Fail(has_off.error());
  // From here on at least one of the two names exists, which the run relies on when it finds from
  // missing.
  if (!*has_on && !*has_off) return Fail(NotFound(fmt::format("{} 文件夹里没有 {}", dir, stem)));
  Toggle t;
  t.in = *in;
  t.stem = stem;
  t.state = *has_on && *has_off ? "两份都在" : *has_on ? "启用" : "禁用";
  // Enabling a.jar in mods goes from mods/a.jar.disabled to mods/a.jar; disabling swaps the two.
  t.from = enable ? off : on;
  t.to = enable ? on : off;
  return t;
}

// ---- configuration files ----

struct CfgReadArgs {
  std::string inst, path;
  int64_t start = 0, lines = 0;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("path", path);
    f.Get("start", start);
    f.Get("lines", lines);
  }
};

struct CfgEdit {
  std::string find, replace;
};

struct CfgWriteArgs {
  std::string inst, path, mode;
  std::vector<CfgEdit> edits;
  // Optional, so that an empty string, which empties the file, is told apart from content that was
  // not given.
  std::optional<std::string> content;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("path", path);
    f.Get("mode", mode);
    f.Get("content", content);
    if (const auto* e = f.Find("edits"); e && e->is_array()) {
      // An entry without a text find is still kept, with an empty one, so that the numbers in
      // later messages match the caller's list. PlanConfig then refuses it for the empty find.
      for (const auto& x : *e) {
        CfgEdit ed;
        if (x.is_object()) {
          if (x.contains("find") && x["find"].is_string()) ed.find = x["find"];
          if (x.contains("replace") && x["replace"].is_string()) ed.replace = x["replace"];
        }
        edits.push_back(std::move(ed));
      }
    }
  }
};

// ConfigRoots puts the result into a path, so a value holding a slash, backslash or colon gives
// way to world. So do an empty value, a missing key and a file that cannot be read.
std::string WorldName(const fs::path& server_dir) {
  auto text = inst::ReadServerFile(server_dir, "server.properties", 4u << 20);
  std::istringstream in(text ? *text : std::string());
  std::string line;
  while (std::getline(in, line)) {
    // getline cuts at \n only, so a file with CRLF endings leaves a \r on each line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The key must match to the letter, and the first such line decides.
    if (line.substr(0, eq) != "level-name") continue;
    std::string v = Trim(line.substr(eq + 1));
    if (v.empty() || v.find_first_of("/\\:") != std::string::npos) return "world";
    return v;
  }
  return "world";
}

// Entries are lower case with the dot. ConfigExt lowers only the extension it is asked about, so a
// new entry has to be written in the same form to be found.
const std::vector<std::string>& ConfigExts() {
  static const std::vector<std::string> kExts = {".toml",       ".json", ".json5", ".jsonc",
                                                 ".yml",        ".yaml", ".cfg",   ".conf",
                                                 ".properties", ".txt",  ".ini",   ".snbt"};
  return kExts;
}

bool ConfigExt(std::string_view ext) {
  const auto& e = ConfigExts();
  return std::find(e.begin(), e.end(), Lower(ext)) != e.end();
}

// std::filesystem takes a leading dot as part of the name, so a file called .toml has no extension
// here, while a.json.bak has .bak.
std::string ExtOf(std::string_view rel) {
  auto slash = rel.rfind('/');
  std::string last(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  return fs::path(last).extension().string();
}

// An empty dir stands for the server folder itself and must not produce a leading slash.
std::string JoinRel(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

// Where `rel` really lies inside the server folder, every link on the way followed; empty when
// it cannot be told or it leads out.
std::optional<std::string> RealRel(const atomicfile::ServerFolder& sf, std::string_view rel) {
  auto at = sf.Locate(rel, true);
  if (!at) return std::nullopt;
  // With no last name left, the place is the folder itself, and joining would leave a trailing
  // slash.
  return at->name.empty() ? at->dir_rel : JoinRel(at->dir_rel, at->name);
}

// The character after the root must be a slash: config holds config/a.toml but not configs/a.toml.
// An empty root is the server folder and holds everything.
bool UnderRel(std::string_view root, std::string_view rel) {
  return root.empty() || rel == root ||
         (rel.size() > root.size() && rel.starts_with(root) && rel[root.size()] == '/');
}

// Paths are reported by the names walked, links included, because the caller passes them back to
// the read. The real path travels alongside only to judge where an entry lies.
nlohmann::ordered_json ListConfigs(const atomicfile::ServerFolder& sf, const std::string& folder) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  // Entries are judged by where they really lie: a link inside a root that leads elsewhere
  // (outside the server, or into its world or mods) is neither entered nor listed.
  std::vector<std::string> roots;
  // Roots are kept in resolved form, like the entries compared with them, so a root that is itself
  // a link within the server still holds its own files.
  for (const auto& r : ConfigRoots(sf.Root())) {
    auto real = RealRel(sf, r);
    if (real && sf.IsDir(r)) roots.push_back(*real);
  }
  auto inside_roots = [&](const std::string& real) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& r) { return UnderRel(r, real); });
  };
  // Walk in lexical order, entering folders down to three levels.
  std::function<void(const std::string&, const std::string&, int)> walk =
      [&](const std::string& dir, const std::string& real_dir, int depth) {
        auto list = sf.List(dir);
        if (!list) return;
        for (const auto& e : *list) {
          // Tested inside the loop, so that once the array is full the walks of the folders above
          // end as well.
          if (files.size() >= kListMax) return;
          if (e.leads_out) continue;
          const bool link = e.kind == atomicfile::EntryKind::kLink;
          const auto kind = link ? e.target : e.kind;
          const std::string rel = JoinRel(dir, e.name);
          // Only a link needs resolving. Any other entry lies right below its folder's real path,
          // which saves a look-up for each.
          std::optional<std::string> real =
              link ? RealRel(sf, rel) : std::optional<std::string>(JoinRel(real_dir, e.name));
          if (!real) continue;
          if (kind == atomicfile::EntryKind::kDir) {
            // The starting folder has depth 1, so for config the files of config/a/b are listed
            // and those of config/a/b/c are not. The limit also ends a chain of links that lead
            // back to a folder above.
            if (depth < 3 && inside_roots(*real)) walk(rel, *real, depth + 1);
            continue;
          }
          if (kind != atomicfile::EntryKind::kFile) continue;
          if (!ConfigExt(fs::path(e.name).extension().string())) continue;
          if (!inside_roots(*real)) continue;
          files.push_back({{"path", rel}, {"size", e.info.size}});
        }
      };
  // A folder whose real place cannot be told gives an empty list, not an error.
  if (auto real = RealRel(sf, folder)) walk(folder, *real, 1);
  return files;
}

// The lines of a whole line that hides a secret behind "***".
int MaskedSecretLines(std::string_view text) {
  // Compiled once, on first use. The whole line has to match: rcon.password=*** and token: "***"
  // count, while a line with more text after the stars does not.
  static const RE2 kMasked(
      R"((?i)\s*[a-z0-9_.\-]*(?:password|passwd|secret|token|api[_-]?key|credential)[a-z0-9_.\-]*\s*[=:]\s*['"]?\*\*\*['"]?\s*)");
  int n = 0;
  std::size_t i = 0;
  // The <= lets the piece after the last newline be looked at too, even when it is empty; i then
  // becomes size + 1 and the loop ends.
  while (i <= text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (RE2::FullMatch(line, kMasked)) ++n;
    i = j + 1;
  }
  return n;
}

// Both HoldsPlaceholder and Placeholders look for these strings byte for byte, brackets included.
constexpr const char* kMarks[] = {"<用户名>", "<局域网IP>", "<程序目录>", "<令牌>", "<计算机名>"};

// Asked when an edit's find is not in the file, to tell text that was copied from a masked view
// from text that was merely mistyped.
bool HoldsPlaceholder(std::string_view s) {
  for (const char* m : kMarks) {
    if (s.find(m) != std::string_view::npos) return true;
  }
  return MaskedSecretLines(s) > 0;
}

// A missing file gets a word of its own, because an empty file has a proper hash too and the two
// must differ. The preview passes decoded text, so a change of line endings alone leaves the value
// as it was.
std::string TextHash(std::string_view text, bool exists) {
  return exists ? Digest(EVP_sha256(), text) : "无";
}

// Makes one file name of a path: a slash becomes two underscores and each run of other unusual
// bytes becomes one. Thus config/a b.toml gives config__a_b.toml, and so does config/a_b.toml,
// which is why each backup records its source.
std::string Flatten(std::string_view rel) {
  std::string s = ReplaceAll(rel, "/", "__");
  std::string out;
  bool in_run = false;
  // Read as unsigned because isalnum is undefined for negative values, which the bytes of
  // non-ASCII text are where plain char is signed.
  for (unsigned char c : s) {
    bool ok = std::isalnum(c) && c < 0x80;
    ok = ok || c == '_' || c == '.' || c == '-';
    if (ok) {
      out += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  return out;
}

constexpr const char* kBackupDir = ".quarvane/config-backups";

// The source path recorded beside a backup, or empty for a backup without one.
std::string SourceOf(const atomicfile::ServerFolder& sf, const std::string& backup) {
  auto read = sf.Read(backup + kSourceSuffix, 64 << 10);
  if (!read) return {};
  std::string s = std::move(*read);
  // BackupConfig ends the record with a newline, which has to go before the path can be compared
  // with another.
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  return s;
}

void RemoveBackup(const atomicfile::ServerFolder& sf, const std::string& backup) {
  (void)sf.Remove(backup);
  (void)sf.Remove(backup + kSourceSuffix);
}

// A write worked out in full before the file is touched. The preview and the run each build their
// own, so a refusal shows up in the preview and is tested again when the write is due.
struct CfgPlan {
  std::shared_ptr<inst::Instance> in;
  std::string rel;
  // Decoded text with plain newlines, the form in which edits are matched and diffs are made. old
  // stays empty for a file that does not exist, and next stays empty for reset.
  std::string old, next;
  bool exists = false;
  // Bytes as they lie on disk: raw is what gets backed up and undo is the backup to restore, so
  // neither passes through a change of encoding.
  std::string raw, undo;
  TextFormat format;
  std::string mode;
};

// Checks go from the server to the path, then the file, then the mode, and nothing is written
// here. That lets the preview call it, while the run calls it once more under the lock.
Result<CfgPlan> PlanConfig(const Cat& c, const CfgWriteArgs& a) {
  auto in = c.GetInst(a.inst);
  if (!in) return Fail(in.error());
  auto sf = atomicfile::ServerFolder::Open((*in)->Dir());
  if (!sf) return Fail(sf.error());
  auto cp = ConfigPath(*sf, a.path, true);
  if (!cp) return Fail(cp.error());
  // The backups are written through the door as well; one that would lead out is refused
  // before anything is changed.
  if (auto b = sf->Stat(kBackupDir); !b) return Fail(b.error());
  CfgPlan p;
  p.in = *in;
  p.rel = cp->rel;
  p.mode = a.mode;
  auto st = sf->Stat(p.rel, false);
  if (!st) return Fail(st.error());
  if (st->has_value()) {
    // A file that is there but cannot be read would be replaced without its backup.
    auto raw = sf->IsDir(p.rel) ? Result<std::string>(Fail(Errorf(500, "{} 是个文件夹", p.rel)))
                                : ReadAll(*sf, p.rel);
    // Leading out of the server folder keeps the door's own error; any other failed read becomes a
    // 409 that says nothing was changed.
    if (!raw && raw.error().Is(atomicfile::kCodeOutside)) return Fail(raw.error());
    if (!raw) {
      return Fail(Errorf(409, "{} 读不出来{}，没法先备份它，没有修改", p.rel,
                         Bracketed(raw.error().message)));
    }
    p.exists = true;
    p.raw = std::move(*raw);
    p.format = SniffText(p.raw);
    p.old = p.format.Decode(p.raw);
  }
  const std::string& mode = a.mode;
  if (mode.empty() || mode == "edit") {
    if (!p.exists) return Fail(NotFound(fmt::format("没有 {}；新建文件请用 mode=replace", p.rel)));
    if (a.edits.empty()) return Fail(BadRequest("edits 不能为空"));
    // Edits build on one another: each find is looked for in the text the earlier ones left, and
    // next is set only when all of them fit. After an edit from a to b, a later find has to name
    // b.
    std::string text = p.old;
    int n = 0;
    for (const auto& e : a.edits) {
      ++n;
      if (e.find.empty()) return Fail(BadRequest(fmt::format("第 {} 处修改的 find 是空的", n)));
      int count = 0;
      std::size_t at = std::string::npos;
      // Counts to the end instead of stopping at the second hit, because the message below names
      // the number.
      for (std::size_t pos = text.find(e.find); pos != std::string::npos;
           pos = text.find(e.find, pos + e.find.size())) {
        if (count == 0) at = pos;
        ++count;
      }
      // Comes before the plain not-found message, which would send the caller looking for a slip
      // in spaces or quotes.
      if (count == 0 && HoldsPlaceholder(e.find)) {
        return Fail(
            BadRequest(fmt::format("第 {} 处修改：原文里有 Quarvane 隐藏掉的内容（***、<用户名> "
                                   "这类），换一段不含它们的原文",
                                   n)));
      }
      if (count == 0) {
        return Fail(BadRequest(fmt::format(
            "第 {} 处修改：文件里找不到要替换的原文（要和文件里一字不差，包括空格和引号）", n)));
      }
      if (count > 1) {
        return Fail(BadRequest(fmt::format(
            "第 {} 处修改：要替换的原文出现了 {} 次，多带几个字，让它只出现一次", n, count)));
      }
      // Exactly one hit is left at this point, so at holds its position.
      text.replace(at, e.find.size(), e.replace);
    }
    p.next = std::move(text);
  } else if (mode == "replace") {
    if (!a.content) return Fail(BadRequest("mode=replace 时要给 content"));
    // This mode also serves for a new file. old is then empty, so the diff shows the whole content
    // as added.
    p.next = *a.content;
  } else if (mode == "reset") {
    if (!p.exists) return Fail(NotFound(fmt::format("没有 {}，不用恢复默认", p.rel)));
  } else if (mode == "undo") {
    // Existence is not asked for, so a reset, which deletes the file, can be undone too. The list
    // runs from oldest to newest, hence back().
    auto list = BackupsOf(*sf, p.rel);
    if (list.empty()) {
      return Fail(NotFound(fmt::format("{} 没有 Quarvane 留下的备份，撤销不了", p.rel)));
    }
    auto bytes = ReadAll(*sf, list.back());
    if (!bytes) return Fail(Wrap("", bytes.error(), bytes.error().status ? bytes.error().status : 500));
    // The decoded text serves the preview's diff; the run writes the kept bytes of p.undo.
    p.next = SniffText(*bytes).Decode(*bytes);
    p.undo = std::move(*bytes);
  } else {
    return Fail(BadRequest("mode 只能是 edit、replace、reset、undo"));
  }
  // reset writes no text and undo restores bytes taken from the file earlier, so only the modes
  // that bring new text are tested.
  if (mode.empty() || mode == "edit" || mode == "replace") {
    if (auto marks = Placeholders(p.old, p.next); !marks.empty()) {
      return Fail(BadRequest(
          fmt::format("新内容里有 Quarvane "
                      "替换掉的隐私占位符（{}），不能原样写回；只改需要改的那几行（用 edits）",
                      marks)));
    }
    // A trial whose result is dropped. Text that GBK cannot hold is thus refused in the preview
    // already, and in the run before a backup is made.
    if (auto enc = p.format.Encode(p.next); !enc) return Fail(enc.error());
  }
  return p;
}

}  // namespace

// An empty string means that the file could not be hashed, so a caller must not compare it as if
// it were a digest.
std::string FileSha1(const atomicfile::ServerFolder& sf, std::string_view rel) {
  auto sum = modcart::FileSHA1(sf, rel);
  return sum ? *sum : std::string();
}

// Worked out afresh on each call because the third root follows server.properties: with
// level-name=alpha it is alpha/serverconfig.
std::vector<std::string> ConfigRoots(const fs::path& server_dir) {
  return {"config", "defaultconfigs", WorldName(server_dir) + "/serverconfig", "plugins"};
}

// Turns a caller's path into one relative to the server folder, or refuses it. The tests go from
// spelling to root to extension to where it leads on disk. write is the stricter setting: it
// insists on a known extension and, below plugins, on a path inside a plugin's own folder.
Result<ConfigPathResult> ConfigPath(const atomicfile::ServerFolder& sf, std::string_view path,
                                    bool write) {
  std::string p = Trim(ReplaceAll(path, "\\", "/"));
  std::string clean = p.empty() ? "" : inst::CleanPath(p);
  // The colon test turns away drive paths such as C:/x. A cleaned path that still begins with ..
  // lies above the server folder, and a lone dot is the server folder itself.
  if (p.empty() || p.front() == '/' || p.find(':') != std::string::npos || clean == ".." ||
      clean.starts_with("../") || clean == ".") {
    return Fail(BadRequest("路径不对：要写相对服务器文件夹的路径，如 config/xxx.toml"));
  }
  auto roots = ConfigRoots(sf.Root());
  bool matched = false;
  for (const auto& r : roots) {
    // The slash belongs to the test: without it configs/a.toml would pass as lying under config.
    if (clean != r && !clean.starts_with(r + "/")) continue;
    matched = true;
    if (r == "plugins" && clean.size() > r.size()) {
      std::string rest = clean.substr(r.size() + 1);
      // For plugins/Essentials rest has no slash: a read may list that folder, a write may not
      // name it. With a dot, as in plugins/x.jar, the name is taken for a file lying directly in
      // plugins and is refused for reading as well.
      if (rest.find('/') == std::string::npos && (write || rest.find('.') != std::string::npos)) {
        return Fail(BadRequest(
            "plugins 下只能读写插件自己文件夹里的配置，如 plugins/Essentials/config.yml"));
      }
    }
    break;
  }
  if (!matched) {
    std::string joined;
    for (const auto& r : roots) joined += (joined.empty() ? "" : "、") + r;
    return Fail(BadRequest(fmt::format("只能读写 {} 下的配置文件", joined)));
  }
  std::string ext = ExtOf(clean);
  // A read lets a path without an extension through, because a folder to be listed commonly has
  // none. The next test also admits a folder with a dot in its name, again for reading only.
  bool ext_ok = write ? ConfigExt(ext) : (ext.empty() || ConfigExt(ext));
  if (!ext_ok && !(!write && sf.IsDir(clean))) {
    return Fail(BadRequest(
        fmt::format("不是配置文件（只认 .toml .json .yml .cfg .properties .txt 等）：{}", clean)));
  }
  // Where the path leads is asked of the door here only to refuse early in plain words; every
  // read and write after this goes through the door again, so a link swapped in meanwhile is
  // refused there all the same.
  auto followed = sf.Stat(clean, true);
  if (!followed && followed.error().Is(atomicfile::kCodeOutside)) {
    Error e = BadRequest("路径不对：指到了服务器文件夹外面");
    if (!followed.error().hint.empty()) e.WithHint(followed.error().hint);
    return Fail(e);
  }
  // Asked once with the link followed and once without: a link that is there while its target is
  // not is dangling. A path absent both ways passes, which replace needs for a new file and undo
  // needs after a reset.
  auto self = sf.Stat(clean, false);
  bool dangling = followed && self && !followed->has_value() && self->has_value() &&
                  (*self)->kind == atomicfile::EntryKind::kLink;
  if (!followed || !self || dangling) {
    return Fail(BadRequest("查不清这个路径实际指到哪里（可能是断掉的目录联接），没有读写"));
  }
  return ConfigPathResult{clean};
}

// Notes what Encode needs to give new text the form of the old file. Bytes that are not valid
// UTF-8 are taken for GBK, so a file of plain ASCII counts as UTF-8.
TextFormat SniffText(std::string_view bytes) {
  TextFormat f;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    f.bom = true;
    bytes.remove_prefix(3);
  }
  f.gbk = !ValidUtf8(bytes);
  // One CRLF anywhere is enough, so a file with mixed endings is written back with CRLF
  // throughout.
  f.crlf = bytes.find("\r\n") != std::string_view::npos;
  return f;
}

// Callers work on plain newlines whatever the file uses, so a find spanning two lines matches in a
// CRLF file too. Encode puts the CRLF back.
std::string TextFormat::Decode(std::string_view bytes) const {
  return ReplaceAll(DecodeText(bytes), "\r\n", "\n");
}

Result<std::string> TextFormat::Encode(std::string_view text) const {
  std::string s(text);
  // Pairs are folded to \n first; otherwise a \r\n already in the new text would come out as
  // \r\r\n.
  if (crlf) s = ReplaceAll(ReplaceAll(s, "\r\n", "\n"), "\n", "\r\n");
  // Returns before the byte order mark is considered, since that mark is UTF-8 and has no place in
  // GBK bytes.
  if (gbk) return ToGbk(s);
  if (bom) return "\xEF\xBB\xBF" + s;
  return s;
}

// Names the marks that next brings in. One that the old text already holds is let through, so a
// file that really contains it can still be edited. An empty result means that nothing was added.
std::string Placeholders(std::string_view old_text, std::string_view next) {
  std::string out;
  auto add = [&](std::string_view m) {
    if (!out.empty()) out += "、";
    out += m;
  };
  for (const char* m : kMarks) {
    if (next.find(m) != std::string_view::npos && old_text.find(m) == std::string_view::npos)
      add(m);
  }
  // Compared by count, not by presence: a file with one masked line may keep it, but a second one
  // is reported.
  if (MaskedSecretLines(next) > MaskedSecretLines(old_text)) add("***");
  return out;
}

// Sorted from oldest to newest. BackupConfig only takes a name that sorts after the last one, so
// the order of the text is the order of writing. Without a backup folder the list is empty.
std::vector<std::string> BackupsOf(const atomicfile::ServerFolder& sf, std::string_view rel) {
  std::vector<std::string> out;
  // Flatten turns a ~ in a path into an underscore, so the first ~ ends the path part and a.toml
  // does not pick up the backups of a.toml.txt.
  std::string prefix = Flatten(rel) + "~";
  auto list = sf.List(kBackupDir);
  if (!list) return out;
  for (const auto& e : *list) {
    if (!e.name.starts_with(prefix) || EndsWith(e.name, kSourceSuffix)) continue;
    if (e.kind != atomicfile::EntryKind::kFile) continue;
    std::string backup = std::string(kBackupDir) + "/" + e.name;
    // Paths that flatten alike keep separate series: a backup records its source; one
    // without a record (written before records existed) counts for every such path.
    std::string src = SourceOf(sf, backup);
    if (!src.empty() && src != rel) continue;
    out.push_back(std::move(backup));
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
// A full disk is told as such (507); every other failed write is the program's (500).
int WriteStatus(const Error& e) { return e.Find(qv::code::kNoSpace) ? 507 : 500; }
}  // namespace

// Returns the backup's path relative to the server folder. If either of its two writes fails, both
// pieces are removed. Old backups are pruned only at the end, so a backup that fails does not cost
// an earlier one.
Result<std::string> BackupConfig(const atomicfile::ServerFolder& sf, std::string_view rel,
                                 std::string_view bytes) {
  if (auto made = sf.MakeDirs(kBackupDir); !made) {
    return Fail(atomicfile::WriteFaultOf(made.error(), sf, kBackupDir, true));
  }
  (void)sf.Chmod(kBackupDir, 0755);
  auto now = std::chrono::system_clock::now();
  std::string prefix = Flatten(rel) + "~";
  std::string file;
  // Two backups within one millisecond would share a name; the later one moves on a
  // millisecond, which keeps the names in time order.
  for (int bump = 0;; ++bump) {
    // The step is added to the time and not to the printed digits, so after .999 comes .000 of the
    // next second and the name still sorts later.
    auto t = now + std::chrono::milliseconds(bump);
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    file = fmt::format("{}/{}{}.{:03d}", kBackupDir, prefix, buf, static_cast<int>(ms));
    // A free name is not enough: it must also sort after the newest backup. Undo takes the last of
    // the list, so a name that sorted earlier would make it restore the wrong state.
    auto newest = BackupsOf(sf, rel);
    auto taken = sf.Stat(file, false);
    if (!taken) return Fail(taken.error());
    if (!taken->has_value() && (newest.empty() || newest.back() < file)) break;
    // Ends the search after names covering about 100 seconds, so that it cannot run on for ever.
    if (bump > 100000) return Fail(Internal("备份文件名用尽了"));
  }
  // The record of the source goes first: a backup without it would count for every path that
  // flattens alike.
  if (auto st = sf.Write(file + kSourceSuffix, std::string(rel) + "\n", 0644); !st) {
    RemoveBackup(sf, file);
    return Fail(st.error());  // the door words a failed write, with the room it needed
  }
  if (auto st = sf.Write(file, bytes, 0644); !st) {
    RemoveBackup(sf, file);
    return Fail(atomicfile::WriteFaultOf(st.error(), sf, file));
  }
  // Listed again so that the new backup counts. With 21 entries, i = 0 gives 20 < 21 and the
  // oldest goes; i = 1 gives 21 < 21 and the loop ends. Adding to i, not subtracting from the
  // size, avoids an unsigned wrap for short lists.
  auto list = BackupsOf(sf, rel);
  for (std::size_t i = 0; i + kBackupsKept < list.size(); ++i) RemoveBackup(sf, list[i]);
  return file;
}

namespace {

// The text a link holds, read from the link itself through the door's descriptor of its folder:
// what it leads to is never opened. Bytes that are no UTF-8 are shown as U+FFFD.
std::string LinkText(const atomicfile::ServerFolder& sf, const std::string& rel) {
  // Located without following, so that name is the link's own and readlinkat reads the link in its
  // folder.
  auto at = sf.Locate(rel, false);
  if (!at) return {};
  char buf[4096];
  ssize_t n = ::readlinkat(at->dir.Get(), at->name.c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  // readlinkat writes no closing zero, so the length has to come from n.
  std::string_view raw(buf, static_cast<std::size_t>(n));
  std::string out;
  for (std::size_t i = 0, len = 0; i < raw.size(); i += len) {
    utf8::Append(out, utf8::DecodeOrReplace(raw, i, &len));
  }
  return out;
}

// target stays empty when the link's text could not be read; the note then says only that it
// points outside.
struct LinkOut {
  std::string target;
  std::string note;
};

// The links in the add-on folder that lead out of the server folder, whatever they are named and
// whatever they lead to, each with the sentence that says what it is and what can be done.
std::map<std::string, LinkOut> LinksOut(const atomicfile::ServerFolder& sf, const std::string& dir) {
  std::map<std::string, LinkOut> out;
  auto list = sf.List(dir);
  if (!list) return out;
  for (const auto& e : *list) {
    if (e.kind != atomicfile::EntryKind::kLink || !e.leads_out) continue;
    std::string target = LinkText(sf, dir + "/" + e.name);
    std::string where = target.empty() ? "服务器文件夹外面" : "服务器文件夹外面的 " + target;
    out[e.name] = {target,
                   fmt::format("{}/{} 是一个链接，指向{}。Quarvane 不经过它读写，所以不能停用它。"
                               "可以删除这个链接（只删链接本身，它指向的东西不会动）；要让服务器用"
                               "那边的文件，把文件本身放进 {} 文件夹。",
                               dir, e.name, where, dir)};
  }
  return out;
}

}  // namespace

// Registers five operations: three on add-on jars and two on configuration files. Their callbacks
// hold self, so the catalog lives at least as long as they do, and the object must already be
// owned by a shared_ptr when this is called.
void Cat::FileOps() {
  auto self = shared_from_this();

  ops::Op list;
  list.name = "instance.mods.list";
  list.title = "查看模组清单";
  list.desc =
      "解析 mods 目录（插件服是 plugins 目录）里的 jar：文件名、模组 ID、版本、是否已禁用。给了 q "
      "或 "
      "detail 为 true 时，匹配的那几个再带上依赖（必需 / 不兼容、版本范围、装在哪一端）和 mixin "
      "配置。指向服务器文件夹外面的链接（什么名字、指向文件还是文件夹都算）也列出来：link 是链接里写着的去处，"
      "linkNote 说明它是什么、能怎么办；程序不经过它读写，只能删除链接本身。";
  list.level = ops::Level::R;
  list.params = WithInst(
      {{"q", ops::String("按文件名、模组 ID 或名称过滤（不分大小写）").Len(0, 100)},
       {"detail", ops::Boolean("带上依赖和 mixin 配置")},
       {"projects",
        ops::Boolean("按文件内容在 Modrinth 上认出是哪个项目（要联网，认出来的带 projectId）")}});
  list.run = [self](const Context& ctx, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<ModsArgs>(args);
    if (!a) return Fail(a.error());
    auto in = self->GetInst(a->inst);
    if (!in) return Fail(in.error());
    std::string dir = ModsDir(**in);
    if (dir.empty()) {
      return Fail(BadRequest(fmt::format("「{}」是 {} 核心，没有模组或插件文件夹", a->inst,
                                         (*in)->SettingsSnapshot().core)));
    }
    auto sf = atomicfile::ServerFolder::Open((*in)->Dir());
    if (!sf) return Fail(sf.error());
    auto mods = modinfo::ReadDir(*sf, dir);
    if (!mods) return Fail(Wrap("", mods.error(), 500));
    // Which Modrinth project each enabled jar is, by its content; a failed look-up leaves the
    // rows without project ids.
    std::map<std::string, std::string> project_of;
    if (a->projects && self->modcart) {
      modcart::Local local = self->modcart->ScanLocal(ctx, (*in)->Dir() / dir);
      // Turned round from project to file, because the rows below look up by file name. Should two
      // projects name the same file, emplace keeps the first.
      for (const auto& [project, file] : local.by_project) project_of.emplace(file, project);
    }
    std::string filter = Lower(Trim(a->q));
    int need = 0, disabled = 0;
    ops::Json rows = ops::Json::array();
    auto links = LinksOut(*sf, dir);
    // Puts the link's text on a row and crosses the link off, so that after the loop links holds
    // only those without a row. err is dropped because the note already tells why the entry is not
    // usable.
    auto said = [&](ops::Json& row, const std::string& file) {
      auto l = links.find(file);
      if (l == links.end()) return;
      row.erase("err");
      row["link"] = l->second.target;
      row["linkNote"] = l->second.note;
      links.erase(l);
    };
    for (const auto& m : *mods) {
      // Taken before the filter, like the count of disabled jars, so needJava and the totals speak
      // for the whole folder and not for the rows shown.
      need = std::max(need, modinfo::JavaMajorOf(m));
      if (m.disabled) ++disabled;
      if (!filter.empty() &&
          Lower(m.file + " " + m.id + " " + m.name).find(filter) == std::string::npos) {
        continue;
      }
      if (a->detail || !filter.empty()) {
        rows.push_back(m);
        said(rows.back(), m.file);
        continue;
      }
      ops::Json b;
      b["file"] = m.file;
      if (!m.id.empty()) b["id"] = m.id;
      if (!m.name.empty()) b["name"] = m.name;
      if (!m.version.empty()) b["version"] = m.version;
      if (m.disabled) b["disabled"] = true;
      if (!m.err.empty()) b["err"] = m.err;
      if (auto p = project_of.find(m.file); p != project_of.end()) b["projectId"] = p->second;
      said(b, m.file);
      rows.push_back(std::move(b));
    }
    // A link out that is not named like a jar (a link to a folder) is listed too: the server may
    // still follow it, and the person can only see it here.
    for (auto& [file, l] : links) {
      // A jar row dropped by the filter above left its link in the map. It does not come back
      // here: the file name was part of the text that failed to match, so it cannot match on its
      // own.
      if (!filter.empty() && Lower(file).find(filter) == std::string::npos) continue;
      rows.push_back({{"file", file}, {"link", l.target}, {"linkNote", l.note}});
    }
    ops::Json out;
    out["dir"] = dir;
    out["count"] = mods->size();
    out["disabled"] = disabled;
    out["mods"] = std::move(rows);
    if (need > 0) out["needJava"] = need;
    return out;
  };
  reg->Register(std::move(list));

  ops::Op toggle;
  toggle.name = "instance.mods.toggle";
  toggle.title = "禁用或启用模组";
  toggle.desc =
      "把 mods（或 plugins）目录里的 jar 改名成 .jar.disabled "
      "来禁用，改回来就是启用；不删文件，可以撤销。重启服务器后生效。";
  toggle.level = ops::Level::W;
  toggle.params =
      WithInst({{"file", ops::String("jar 文件名（见 instance.mods.list 的 file）").Len(1, 200)},
                {"enable", ops::Boolean("true 启用，false 禁用")}},
               {"file", "enable"});
  toggle.preview = [self](const Context&, const ops::Caller&,
                          const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = Bind<ToggleArgs>(args);
    if (!a) return Fail(a.error());
    auto t = ModToggle(*self, a->inst, a->file, a->enable);
    if (!t) return Fail(t.error());
    std::string want = a->enable ? "启用" : "禁用";
    std::string label = t->stem;
    auto sf = atomicfile::ServerFolder::Open(t->in->Dir());
    if (!sf) return Fail(sf.error());
    // Reads the jar under its present name. Without a mod id the label stays the bare file name.
    if (auto m = modinfo::Read(*sf, t->from); !m.id.empty()) {
      label += fmt::format("（{} {}）", m.id, m.version);
    }
    ops::Plan plan;
    if (t->state == want) {
      plan.summary = fmt::format("模组 {} 已经是{}的了", label, want);
    } else {
      plan.summary = fmt::format("{}「{}」的模组 {}", want, a->inst, label);
      plan.changes.push_back({"文件名", LastName(t->from), LastName(t->to)});
    }
    plan.pre["模组文件"] = t->state;
    // Only a warning: a running server does not stop the toggle, and the rename is tried all the
    // same.
    if (t->in->Status() != "stopped") {
      plan.warning = "服务器正在运行：重启后才生效；运行中 jar 被占用时改名会失败，可以先停服";
    }
    return plan;
  };
  toggle.run = [self](const Context&, const ops::Caller&,
                      const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<ToggleArgs>(args);
    if (!a) return Fail(a.error());
    auto t = ModToggle(*self, a->inst, a->file, a->enable);
    if (!t) return Fail(t.error());
    std::string from = LastName(t->from), to = LastName(t->to);
    // Comes before the rename because with both present either direction would land on the name of
    // the other jar.
    if (t->state == "两份都在") {
      return Fail(Conflict(fmt::format("{} 和 {} 都在，请先手动删掉一份", from, to)));
    }
    ops::Json out;
    auto sf = atomicfile::ServerFolder::Open(t->in->Dir());
    if (!sf) return Fail(sf.error());
    // ModToggle found at least one of the two names, so a missing from means that the jar already
    // has the wanted one. That is reported as success with a note.
    if (!sf->Exists(t->from)) {
      out["file"] = to;
      out["note"] = "本来就是这个状态";
      return out;
    }
    if (auto st = sf->Rename(t->from, t->to, false); !st) {
      if (st.error().Is(atomicfile::kCodeOutside)) return Fail(st.error());
      return Fail(Wrap("改名失败（服务器运行中 jar 可能被占用，先停服再试）：", st.error(), 500));
    }
    out["file"] = to;
    return out;
  };
  reg->Register(std::move(toggle));

  ops::Op del;
  del.name = "instance.mods.delete";
  del.title = "删除插件或模组";
  del.desc =
      "把 mods（或 plugins）文件夹里的一个 jar 移进服务器文件夹的 .quarvane/已删除/ "
      "下面，能找回；是链接的话只删链接本身（它指向的东西不动，返回的 link 为 true）；服务器必须停着。";
  del.level = ops::Level::H;
  del.params = WithInst(
      {{"file", ops::String("jar 文件名（见 instance.mods.list 的 file，停用的是 .jar.disabled）")
                    .Len(1, 200)}},
      {"file"});
  del.run = [self](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<TrashArgs>(args);
    if (!a) return Fail(a.error());
    auto in = self->GetInst(a->inst);
    if (!in) return Fail(in.error());
    std::string dir = ModsDir(**in);
    if (dir.empty()) return Fail(BadRequest(fmt::format("「{}」没有模组或插件文件夹", a->inst)));
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    // An empty path is not a failure: it stands for a link that was removed with nothing kept. The
    // answer then carries link instead of movedTo.
    auto moved = inst::TrashMod(**m, a->inst, dir, a->file);
    if (!moved) return Fail(BadRequest(moved.error().message));
    ops::Json out;
    out["file"] = a->file;
    if (moved->empty()) {
      out["link"] = true;  // only the link went; nothing was kept to bring back
      return out;
    }
    out["movedTo"] = *moved;
    out["dir"] = (fs::path(".quarvane") / "已删除" / dir).string();
    return out;
  };
  reg->Register(std::move(del));

  ops::Op read;
  read.name = "instance.config.read";
  read.title = "读取模组配置文件";
  read.desc =
      "读 config/、defaultconfigs/、<世界>/serverconfig/ 和 plugins/<插件>/ 下的配置文件。path "
      "为空或是目录时列出里面的文件；是文件时返回内容（从 start 行起最多 lines 行）。";
  read.level = ops::Level::R;
  read.params = WithInst(
      {{"path", ops::String("相对实例目录的路径，如 "
                            "config/create-common.toml、world/serverconfig；空串列出可读的目录")
                    .Len(0, 300)},
       {"start", ops::Integer("从第几行起（从 1 起），默认 1").Range(1, 10000000)},
       {"lines", ops::Integer("最多几行，默认 400").Range(1, 2000)}});
  read.run = [self](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<CfgReadArgs>(args);
    if (!a) return Fail(a.error());
    auto in = self->GetInst(a->inst);
    if (!in) return Fail(in.error());
    auto sf = atomicfile::ServerFolder::Open((*in)->Dir());
    if (!sf) return Fail(sf.error());
    // Slashes and dots are stripped from both ends only to see whether anything is left: an empty
    // path, / and ./ all ask for the roots. ConfigPath below gets the path as it was given.
    std::string bare = Trim(a->path);
    auto strip = [](char c) { return c == '/' || c == '\\' || c == '.'; };
    while (!bare.empty() && strip(bare.front())) bare.erase(0, 1);
    while (!bare.empty() && strip(bare.back())) bare.pop_back();
    bare = Trim(bare);
    ops::Json out;
    if (bare.empty()) {
      ops::Json roots = ops::Json::array();
      for (const auto& r : ConfigRoots(sf->Root())) {
        // Only the roots present on this server are shown, so the answer can be an empty array.
        if (sf->IsDir(r)) roots.push_back({{"path", r}, {"dir", true}});
      }
      out["roots"] = std::move(roots);
      return out;
    }
    auto cp = ConfigPath(*sf, a->path, false);
    if (!cp) return Fail(cp.error());
    auto st = sf->Stat(cp->rel, true);
    if (!st) return Fail(st.error());
    if (!st->has_value()) return Fail(NotFound(fmt::format("没有 {}", cp->rel)));
    if ((*st)->kind == atomicfile::EntryKind::kDir) {
      out["path"] = cp->rel;
      out["files"] = ListConfigs(*sf, cp->rel);
      return out;
    }
    auto size = (*st)->size;
    if (size > kReadMax) {
      return Fail(BadRequest(
          fmt::format("{} 太大（{}），只读 1 MB 以内的配置文件", cp->rel, FmtSize(size))));
    }
    auto bytes = ReadAll(*sf, cp->rel, kReadMax);
    if (!bytes) return Fail(bytes.error());
    std::string text = ReplaceAll(DecodeText(*bytes), "\r\n", "\n");
    // These are views into text, which must stay alive and unchanged until content has been put
    // together.
    std::vector<std::string_view> lines;
    std::string_view tv = text;
    for (std::size_t i = 0;;) {
      std::size_t j = tv.find('\n', i);
      // What follows the last newline counts as a line of its own: a\nb\n has three lines, the
      // last one empty, and an empty file has one.
      if (j == std::string_view::npos) {
        lines.push_back(tv.substr(i));
        break;
      }
      lines.push_back(tv.substr(i, j - i));
      i = j + 1;
    }
    int64_t start = a->start < 1 ? 1 : a->start;
    int64_t count = a->lines < 1 ? 400 : a->lines;
    int64_t total = static_cast<int64_t>(lines.size());
    std::string content;
    // With 1000 lines, start 401 and no lines given, end is min(1000, 400 + 400) = 800: indexes
    // 400 to 799 are returned and more is true. A start past the last line gives empty content and
    // more false.
    int64_t end = std::min(total, start - 1 + count);
    for (int64_t k = start - 1; k < end; ++k) {
      if (k > start - 1) content += '\n';
      content += lines[static_cast<std::size_t>(k)];
    }
    out["path"] = cp->rel;
    out["size"] = static_cast<std::int64_t>(bytes->size());
    out["totalLines"] = total;
    out["start"] = start;
    out["content"] = content;
    out["more"] = end < total;
    return out;
  };
  reg->Register(std::move(read));

  ops::Op write;
  write.name = "instance.config.write";
  write.title = "修改模组配置文件";
  write.desc =
      "改 config/、defaultconfigs/、<世界>/serverconfig/ 或 plugins/<插件>/ "
      "下的配置文件，改之前自动备份原文件，可以撤销。mode：edit（默认，按 edits 逐处替换，每处的 "
      "find "
      "要和文件里一字不差且只出现一次）、replace（用 content "
      "整体替换或新建）、reset（备份后删掉，让模组下次启动时重新生成默认配置）、undo（恢复到上一次"
      "修改之前）。";
  write.level = ops::Level::W;
  {
    ops::Schema edit =
        ops::Object({{"find", ops::String("文件里的原文（一字不差，只出现一次）").Len(1, 20000)},
                     {"replace", ops::String("换成的内容").Len(0, 20000)}},
                    {"find", "replace"});
    write.params = WithInst(
        {{"path", ops::String("相对实例目录的路径，如 config/create-common.toml").Len(1, 300)},
         {"mode", ops::String("edit、replace、reset、undo，默认 edit")
                      .OneOf({"", "edit", "replace", "reset", "undo"})},
         {"edits", ops::Array(edit, "逐处替换").MaxLen(20)},
         {"content", ops::String("mode=replace 时的完整新内容").Len(0, 500000)}},
        {"path"});
  }
  write.preview = [self](const Context&, const ops::Caller&,
                         const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = Bind<CfgWriteArgs>(args);
    if (!a) return Fail(a.error());
    auto p = PlanConfig(*self, *a);
    if (!p) return Fail(p.error());
    ops::Plan plan;
    plan.pre[p->rel] = TextHash(p->old, p->exists);
    if (a->mode == "undo") {
      plan.summary = fmt::format("撤销「{}」的 {} 上一次的修改（恢复到 Quarvane 留下的备份）",
                                 a->inst, p->rel);
      plan.diff = ops::LineDiff(p->old, p->next, 3, 300);
    } else if (a->mode == "reset") {
      plan.summary = fmt::format("恢复「{}」的 {} 为默认：先备份，再删掉它，模组下次启动时重新生成",
                                 a->inst, p->rel);
    } else {
      plan.summary = p->exists
                         ? fmt::format("修改「{}」的 {}（先备份原文件，可以撤销）", a->inst, p->rel)
                         : fmt::format("新建「{}」的 {}", a->inst, p->rel);
      plan.diff = ops::LineDiff(p->old, p->next, 3, 300);
      // An empty diff does not refuse the write; it is only said in the summary.
      if (plan.diff.empty()) plan.summary += "：内容没有变化";
    }
    if (p->in->Status() != "stopped") {
      plan.warning =
          "服务器正在运行：多数模组要重启后才读新配置，有的还会在关服时把旧值写回，最好先停服再改";
    }
    return plan;
  };
  write.run = [self](const Context& ctx, const ops::Caller&,
                     const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<CfgWriteArgs>(args);
    if (!a) return Fail(a.error());
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    auto in = self->GetInst(a->inst);
    if (!in) return Fail(in.error());
    auto use = (*m)->UseWorldInstance(*in, "修改配置文件");
    if (!use) return Fail(BadRequest(use.error().message));
    // Gives the hold on the server back on every way out of the run. unlocked is declared later
    // and so is destroyed first: the lock opens before the server is released.
    struct Done {
      inst::Release r;
      ~Done() {
        if (r) r();
      }
    } release{*use};
    // One key for each server name, not for each file. Planning, backup, write and the removal of
    // a used backup thus run as one unit against other writes that take the same key.
    auto unlock = inst::LockKeyContext(ctx, "config|" + a->inst);
    if (!unlock) return Fail(unlock.error());
    struct Unlocked {
      inst::Unlock u;
      ~Unlocked() {
        if (u) u();
      }
    } unlocked{*unlock};
    // Planned anew under the lock: the file may have changed since the preview, and both the edits
    // and the backup must start from the bytes that are there now.
    auto p = PlanConfig(*self, *a);
    if (!p) return Fail(p.error());
    // The change and its backup go through the server folder's door: a link on the way that
    // leads out is refused in words, whatever it pointed to when the path was checked.
    auto sf = atomicfile::ServerFolder::Open(p->in->Dir());
    if (!sf) return Fail(sf.error());
    ops::Json out;
    out["path"] = p->rel;
    out["mode"] = a->mode.empty() ? "edit" : a->mode;
    // Undo makes no backup of what it replaces. Such a backup would be the newest, and the next
    // undo would bring it back instead of going one step further into the past.
    if (p->exists && a->mode != "undo") {
      auto b = BackupConfig(*sf, p->rel, p->raw);
      if (!b && b.error().Is(atomicfile::kCodeOutside)) return Fail(b.error());
      if (!b) return Fail(Wrap("备份原文件失败，没有修改：", b.error(), WriteStatus(b.error())));
      out["backup"] = *b;
    }
    if (a->mode == "reset") {
      // The backup is already written at this point, so undo can bring the file back.
      if (auto gone = sf->Remove(p->rel); !gone) return Fail(gone.error());
      return out;
    }
    // A new file may name folders that do not exist yet, and an undo may find the folder gone as
    // well.
    if (auto cut = p->rel.rfind('/'); cut != std::string::npos) {
      if (auto made = sf->MakeDirs(p->rel.substr(0, cut)); !made) {
        if (made.error().Is(atomicfile::kCodeOutside)) return Fail(made.error());
        int err = platform::ErrnoOf(made.error());
        // When the failure carries an errno it is reworded for the folder. The status is taken
        // from that reworded error, so a full disk can still come out as 507.
        Error e = err ? atomicfile::FolderFault(err, sf->PathOf(p->rel).parent_path()) : made.error();
        return Fail(Wrap("", e, WriteStatus(e)));
      }
    }
    std::string bytes;
    if (a->mode == "undo") {
      bytes = p->undo;
    } else {
      // PlanConfig has already tried this conversion on the same text; here its bytes are kept and
      // written.
      auto enc = p->format.Encode(p->next);
      if (!enc) return Fail(enc.error());
      bytes = std::move(*enc);
    }
    if (auto st = sf->Write(p->rel, bytes, 0644); !st)
      return Fail(Wrap("", st.error(), WriteStatus(st.error())));
    if (a->mode == "undo") {
      // Dropped only after the write has succeeded, so a failed undo can be tried again. With
      // backups A and then B, the first undo restores B and removes it, and the next one restores
      // A.
      auto list = BackupsOf(*sf, p->rel);
      if (!list.empty()) RemoveBackup(*sf, list.back());
    }
    return out;
  };
  reg->Register(std::move(write));
}

}  // namespace qv::catalog
