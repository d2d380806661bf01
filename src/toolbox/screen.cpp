// Which configuration files of a server may go into a client modpack that is handed to
// friends. Passwords, bot tokens, API keys, key stores, logs and backup copies belong to the
// server owner; a file that cannot be screened is held back, and one suspicious line holds
// back the whole file. A best effort: the packed files are listed for a last look.
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"
#include "inst/control.h"
#include "toolbox/toolbox.h"
#include "winname/winname.h"

namespace qv::toolbox {

namespace {

// Picks the files below a server's config folder that are fit for packing.
// CollectSafeConfigOverrides walks the folder, drops links, unusable names and oversized files,
// then asks LooksSecret about each file that is left. LooksSecret settles what it can from the
// path and the size, and only then reads the text and passes it to SecretContent. There a fixed
// set of patterns finds keys with their values, and PasswordKey, CountKey and Long weigh what was
// found. The word set and the patterns are built on first use and constant afterwards.
constexpr std::array<std::string_view, 16> kSecretPathWords = {
    "password", "passwd", "secret",  "token",    "credential", "apikey",    "api_key", "api-key",
    "webhook",  "discord", "mysql",  "mariadb",  "postgres",   "jdbc",      "luckperms", "oauth"};
constexpr std::array<std::string_view, 14> kSecretExts = {
    ".db", ".sqlite", ".sqlite3", ".pem", ".key", ".p12", ".pfx",
    ".jks", ".keystore", ".crt", ".cer", ".der", ".env", ".log"};
constexpr std::array<std::string_view, 7> kBackupSuffixes = {".bak", ".old",      ".orig", ".backup",
                                                             ".tmp", ".disabled", "~"};
// Words that mark a key as a setting about tokens and the like, such as max-tokens, and not as a
// secret itself. Entries must be lowercase, since CountKey lowercases each word before the lookup.
const std::set<std::string, std::less<>>& CountWords() {
  static const std::set<std::string, std::less<>> w = {
      "count", "max", "min", "limit", "per", "cost", "rate", "amount", "size", "length",
      "len", "expire", "expires", "expiry", "ttl", "timeout", "interval", "duration", "cooldown",
      "chance", "bucket", "refill", "regen", "enable", "enabled", "disable", "disabled", "type",
      "mode", "format", "prefix", "suffix", "color", "colour", "display", "show", "required",
      "item", "items", "drop", "drops", "reward", "rewards", "level", "slot", "slots", "spawn",
      "worth", "price", "cap", "delay", "time", "seconds", "ticks", "number", "num", "total",
      "weight", "multiplier", "range"};
  return w;
}
// Compared in lowercase, and excused for the bare pattern only: a quoted "none" under the key
// token still counts as a value.
constexpr std::array<std::string_view, 9> kHarmless = {"~",    "no",   "on",   "off",  "yes",
                                                       "none", "null", "true", "false"};

// A file above 8 MiB is held back unread. One between this and the 64 MiB limit below therefore
// ends in the held list, while one above 64 MiB gets a warning of its own.
constexpr std::int64_t kScanLimit = 8LL << 20;
constexpr std::int64_t kConfigFileLimit = 64LL << 20;
constexpr std::int64_t kConfigTotal = 256LL << 20;
constexpr std::size_t kConfigRows = 4000;

// kv lets the value stand on a later line and cuts it at the first space or quote. quoted takes
// the full text between quotes; bare takes an unquoted value on the key's own line that does not
// start with #, [ or {. The two pass patterns want pass as the whole key, so bypass: x does not
// match.
struct Patterns {
  RE2 kv, quoted, bare, pass_kv, pass_quoted, xml, url_cred, yaml_next, yaml_block;
  Patterns()
      : kv(R"re((?i)([a-z0-9_.-]*?(?:password|passwd|pwd|passphrase|secret|token|api[_-]?key|webhook|private[_-]?key|access[_-]?key|license[_-]?key|auth[_-]?(?:key|token|code)|credential)[a-z0-9_.-]*)["']?\s*[:=]\s*["']?([^\s"',;}\]<>]+))re"),
        quoted(R"re((?i)([a-z0-9_.-]*?(?:password|passwd|pwd|passphrase|secret|token|api[_-]?key|webhook|private[_-]?key|access[_-]?key|license[_-]?key|auth[_-]?(?:key|token|code)|credential)[a-z0-9_.-]*)["']?[ \t]*[:=][ \t]*(?:"([^"\r\n]*)"|'([^'\r\n]*)'))re"),
        bare(R"re((?i)([a-z0-9_.-]*?(?:password|passwd|pwd|passphrase|secret|token|api[_-]?key|webhook|private[_-]?key|access[_-]?key|license[_-]?key|auth[_-]?(?:key|token|code)|credential)[a-z0-9_.-]*)["']?[ \t]*[:=][ \t]*([^\s"',;}\]<>#\[{][^\s"',;}\]<>]*))re"),
        pass_kv(R"re((?im)(?:^|[\s{,"'])pass["']?\s*[:=]\s*["']?([^\s"',;}\]<>]+))re"),
        pass_quoted(R"re((?im)(?:^|[\s{,"'])pass["']?[ \t]*[:=][ \t]*(?:"[^"\r\n]*[^"\s\r\n][^"\r\n]*"|'[^'\r\n]*[^'\s\r\n][^'\r\n]*'))re"),
        xml(R"re((?i)<[a-z0-9_.-]*(?:password|passwd|pwd|secret|token|api[_-]?key|webhook)[a-z0-9_.-]*(?:\s[^>]*)?>\s*[^<\s])re"),
        url_cred(R"re((?i)[a-z][a-z0-9+.-]*://[^\s/:@"']+:[^\s/@"']+@)re"),
        yaml_next(R"re((?im)^\s*[a-z0-9_.-]*(?:password|passwd|secret|token|api[_-]?key|webhook)[a-z0-9_.-]*\s*:\s*\r?\n\s*-?\s*["']?[^\s"']{4,})re"),
        yaml_block(R"re((?im)^[ \t]*["']?[a-z0-9_.-]*(?:password|passwd|secret|token|api[_-]?key|webhook)[a-z0-9_.-]*["']?[ \t]*:[ \t]*[|>][-+0-9]*[ \t]*\r?\n[ \t]*[^\s#])re") {}
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

std::string TrimWS(std::string_view s) { return std::string(TrimSpace(s)); }

// Tells a likely secret from a number, version or date: at least six bytes, with one or more
// outside digits, dot and minus. abc123 counts as long; 1.20.4, 2024-05-01 and 12345678 do not.
bool Long(std::string_view v) {
  if (v.size() < 6) return false;
  return v.find_first_not_of("0123456789.-") != std::string_view::npos;
}

// Every match of the pattern, left to right, without overlaps; each gets the groups.
template <class F>
void EachMatch(const RE2& re, std::string_view text, int ngroups, F&& fn) {
  std::vector<re2::StringPiece> g(static_cast<std::size_t>(ngroups) + 1);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  g.data(), ngroups + 1))
      return;
    if (fn(g)) return;
    std::size_t end = static_cast<std::size_t>(g[0].data() - text.data()) + g[0].size();
    // An empty match would leave pos where it was and repeat forever, so the search then moves on
    // by one byte.
    pos = end > pos ? end : pos + 1;
  }
}

bool ValidUTF8(std::string_view s) { return utf8::Valid(s); }

// A group that took no part in the match has a null pointer and becomes an empty string.
std::string Str(const re2::StringPiece& p) { return p.data() ? std::string(p.data(), p.size()) : std::string(); }

}  // namespace

// Expects a lowercase key; passw covers both password and passwd. Under such a key even a
// one-letter value is a hit.
bool PasswordKey(std::string_view k) {
  return k.find("passw") != std::string_view::npos || k.find("pwd") != std::string_view::npos ||
         k.find("passphrase") != std::string_view::npos;
}

// Splits the key at -, . and _ and at a capital after a lowercase letter or digit, then looks for
// a whole word from CountWords. maxTokens gives max and Tokens and hits on max; secretcount stays
// one word and does not hit. Pass the key in its original case, or the capitals that part the
// words are lost.
bool CountKey(std::string_view key) {
  std::string word;
  bool hit = false;
  auto test = [&] {
    if (!word.empty() && CountWords().contains(Lower(word))) hit = true;
    word.clear();
  };
  char prev = 0;
  for (std::size_t i = 0; i < key.size() && !hit;) {
    std::size_t len = 1;
    utf8::DecodeOrReplace(key, i, &len);
    char c = key[i];
    if (len == 1 && (c == '-' || c == '.' || c == '_')) {
      test();
      prev = c;
      i += len;
      continue;
    }
    if (len == 1 && c >= 'A' && c <= 'Z' &&
        ((prev >= 'a' && prev <= 'z') || (prev >= '0' && prev <= '9')))
      test();
    word.append(key.substr(i, len));
    prev = len == 1 ? c : 0;
    i += len;
  }
  if (!hit) test();
  return hit;
}

// Any one hit decides, so the order of the steps affects the cost and not the answer. A lone line
// max-tokens: 4096 passes: the value is not Long and max is a count word. A lone line token: 4096
// is a hit in the bare step, as its key has no count word.
bool SecretContent(std::string_view text) {
  const auto& p = P();
  bool hit = false;
  // A Long value is a hit here even under a count word: max-tokens: unlimited holds the file back.
  EachMatch(p.kv, text, 2, [&](const auto& g) {
    std::string key = Lower(Str(g[1])), value = Lower(Str(g[2]));
    if (PasswordKey(key) || Long(value)) hit = true;
    return hit;
  });
  if (hit) return true;
  re2::StringPiece t(text.data(), text.size());
  if (RE2::PartialMatch(t, p.pass_kv) || RE2::PartialMatch(t, p.xml) ||
      RE2::PartialMatch(t, p.url_cred) || RE2::PartialMatch(t, p.yaml_next))
    return true;
  EachMatch(p.quoted, text, 3, [&](const auto& g) {
    std::string key = Str(g[1]);
    // Only one of the two groups is set in a match, so joining them gives the quoted text. Blank
    // quotes mean that nothing was filled in.
    std::string value = TrimWS(Str(g[2]) + Str(g[3]));
    if (value.empty()) return false;
    if (PasswordKey(Lower(key)) || !CountKey(key) || Long(value)) hit = true;
    return hit;
  });
  if (hit) return true;
  EachMatch(p.bare, text, 2, [&](const auto& g) {
    std::string key = Str(g[1]);
    std::string value = Lower(Str(g[2]));
    if (std::find(kHarmless.begin(), kHarmless.end(), value) != kHarmless.end()) return false;
    if (PasswordKey(Lower(key)) || !CountKey(key) || Long(value)) hit = true;
    return hit;
  });
  if (hit) return true;
  return RE2::PartialMatch(t, p.pass_quoted) || RE2::PartialMatch(t, p.yaml_block);
}

// rel is the path below config, by which the name is judged; file is the path from the server
// folder, used for reading. The path words match anywhere, folders included, so
// discord/messages.yml is held back whatever it contains.
bool LooksSecret(std::string_view rel, const atomicfile::ServerFolder& sf, const std::string& file,
                 std::int64_t size) {
  std::string lower = Lower(rel);
  while (!lower.empty() && lower.back() == '/') lower.pop_back();
  std::string last = lower.substr(lower.find_last_of('/') == std::string::npos ? 0 : lower.find_last_of('/') + 1);
  std::string ext;
  if (auto dot = last.find_last_of('.'); dot != std::string::npos) ext = last.substr(dot);
  for (auto w : kSecretPathWords)
    if (lower.find(w) != std::string::npos) return true;
  if (std::find(kSecretExts.begin(), kSecretExts.end(), ext) != kSecretExts.end()) return true;
  for (auto s : kBackupSuffixes)
    if (last.ends_with(s)) return true;
  if (size > kScanLimit) return true;
  // What cannot be read through the door is held back like a secret.
  auto text = sf.Read(file, static_cast<std::size_t>(kScanLimit));
  if (!text) return true;
  return SecretContent(*text);
}

Result<ConfigRows> CollectSafeConfigOverrides(const fs::path& server_dir) {
  ConfigRows out;
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  if (!sf) return Fail(sf.error());
  auto top = sf->Stat("config", false);
  if (!top) return Fail(Plain(fmt::format("检查 config 文件夹失败：{}", top.error().message)));
  if (!top->has_value()) return out;
  if ((*top)->kind != atomicfile::EntryKind::kDir) {
    out.warnings.push_back("config 不是普通文件夹（可能是联接/符号链接），已跳过配置文件打包");
    return out;
  }
  std::vector<std::string> held;
  std::int64_t total = 0;
  // Carries the limit error out of the walk. It is checked before the walk's own result, so the
  // caller gets this message and not the general one about reading the folder.
  std::optional<Error> stop;
  // Depth first, names in ascending byte order, links neither followed nor packed; one that
  // leads out of the server folder is named.
  auto walked = sf->Walk(
      "config",
      [&](const atomicfile::WalkEntry& e) -> Result<atomicfile::WalkStep> {
        if (e.link) return atomicfile::WalkStep::kSkip;
        if (e.kind == atomicfile::EntryKind::kDir) return atomicfile::WalkStep::kGoOn;
        std::string clean = e.rel.substr(std::string_view("config/").size());
        if (clean.empty() || clean == "." || clean.starts_with("..")) return atomicfile::WalkStep::kGoOn;
        // A name that is not UTF-8 could not stand in the archive as the same name.
        if (inst::IsControlFile("config/" + clean) || !winname::PathOK("config/" + clean) ||
            !ValidUTF8(clean))
          return atomicfile::WalkStep::kGoOn;
        if (e.kind != atomicfile::EntryKind::kFile) return atomicfile::WalkStep::kGoOn;
        if (e.info.size > kConfigFileLimit) {
          out.warnings.push_back("配置文件太大已跳过（超过 64 MB）：config/" + clean);
          return atomicfile::WalkStep::kGoOn;
        }
        if (LooksSecret(clean, *sf, e.rel, e.info.size)) {
          held.push_back("config/" + clean);
          return atomicfile::WalkStep::kGoOn;
        }
        total += e.info.size;
        // Held and skipped files do not count towards the limits. File 4001, or a total above 256
        // MiB, fails the whole call, so the caller never gets a partial list.
        if (total > kConfigTotal || out.rows.size() >= kConfigRows) {
          stop = ErrBadRequest("config 目录下的文件过多或总大小超过 256 MB，无法全部打包");
          return atomicfile::WalkStep::kStop;
        }
        MrpackItemView v;
        v.title = "config/" + clean;
        v.file_name = clean.substr(clean.find_last_of('/') == std::string::npos ? 0 : clean.find_last_of('/') + 1);
        v.pack_path = "overrides/config/" + clean;
        v.mode = "override";
        v.note = "服务端 config 配置文件";
        v.size = e.info.size;
        v.src = sf->PathOf(e.rel);
        v.root = server_dir;
        v.rel = e.rel;
        out.rows.push_back(std::move(v));
        return atomicfile::WalkStep::kGoOn;
      },
      [&](const std::string& rel) {
        out.warnings.push_back(fmt::format("「{}」是指向服务器文件夹外面的链接，没有打进包", rel));
      });
  if (stop) return Fail(*stop);
  if (!walked) return Fail(Plain(fmt::format("读取 config 文件夹失败：{}", walked.error().message)));
  // At most eight names are listed, but the number is that of all held files: with ten, eight
  // names are followed by a total of 10.
  if (!held.empty()) {
    std::string list;
    for (std::size_t i = 0; i < held.size() && i < 8; ++i) list += (i ? "、" : "") + held[i];
    std::string more = held.size() > 8 ? fmt::format(" 等 {} 个", held.size()) : "";
    out.warnings.push_back(
        "这些配置文件看起来带着密码、令牌、密钥、数据库，或者是备份副本，没有打进包：" + list + more +
        "。它们是服主自己的，发给朋友的包里不该有；确实要的话，请自己检查过内容再单独发。这只是尽量挑"
        "出来，打进包的配置文件都列在下面，发之前请看一眼");
  }
  return out;
}

}  // namespace qv::toolbox
