/*
 * Decides which relative paths in a server folder belong to the program and which world folder
 * that server uses. Path checks compare a lower-cased, forward-slash form of the path with fixed
 * lists, and the scrub deletes the same lists. World checks turn the text of server.properties
 * into a level-name, clean it by its words, and in CheckWorldPath also follow it on disk through
 * ServerFolder. The LevelNameStrict pair and LevelName fall back to "world" for a refused name,
 * while CheckWorldFolder reports an error instead.
 */
#include "inst/control.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "atomicfile/serverfolder.h"
#include "inst/fileio.h"
#include "inst/props.h"
#include "inst/realpath.h"
#include "winname/winname.h"

namespace qv::inst {

namespace fs = std::filesystem;

namespace {

// IsControlFile compares these with the output of Norm, so an entry has to be lower case with
// forward slashes or it would not match. The array size is written out and must follow the list.
constexpr std::array<std::string_view, 11> kControlNames = {
    "instance.json",     "instance.json.tmp", "instance.json.bak", "run.bat",
    "run.before-quarvane.bat", "user_jvm_args.txt", "log4j2_112-116.xml", "log4j2_17-111.xml",
    "gameai.json",       "gameai-state.json", "导入待决清单.txt"};
// "run.sh" is this platform's twin of run.bat and belongs to the program just the same.
constexpr std::string_view kRunSh = "run.sh";
// The trailing slash makes the prefix test match only what lies inside: "logs/latest.log" matches,
// "logs-old/a" does not. ScrubControlFiles cuts the slash off again.
constexpr std::array<std::string_view, 4> kControlDirs = {"config/quarvane/", ".quarvane/", "logs/",
                                                          "crash-reports/"};

std::string Norm(std::string_view rel) {
  std::string out(rel);
  for (auto& c : out) {
    if (c == '\\') c = '/';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimDotsBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find('/', i);
    out.push_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// The cleaned value with forward slashes, or empty when it may not name the world folder.
std::string CleanLevelName(std::string_view raw) {
  // The tests run on the words alone and touch no disk; links are left to CheckWorldPath. Only
  // spaces and breaks at the two ends are dropped, so a name with inner blanks survives.
  std::string_view v = Trim(raw);
  if (v.empty()) return {};
  std::string slashed(v);
  for (auto& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (slashed.front() == '/') return {};
  // A colon covers drive forms such as "C:/world", which do not begin with a slash and would pass
  // the test above.
  if (slashed.find(':') != std::string::npos) return {};
  std::string cleaned = CleanPath(slashed);
  // "." would make the server folder itself the world.
  if (cleaned == "." || cleaned.front() == '/') return {};
  auto parts = Split(cleaned);
  for (auto p : parts) {
    if (p == "..") return {};
    if (winname::Reserved(p)) return {};
    // A part made only of dots and blanks, such as "...", trims to nothing and is refused.
    if (TrimDotsBlanks(p).empty()) return {};
  }
  // The first part is compared without trailing dots and blanks and without case: ".Quarvane ./w"
  // gives ".quarvane" and is refused, since that folder is the program's own.
  std::string first = Norm(TrimDotsBlanks(parts.front()));
  if (first == ".quarvane") return {};
  return cleaned;
}

}  // namespace

bool IsControlFile(std::string_view rel) {
  // Names must match the whole path, so "run.bat" and "RUN.BAT" are the program's but
  // "mods/run.bat" is not.
  std::string p = Norm(rel);
  for (auto n : kControlNames) {
    if (p == n) return true;
  }
  if (p == kRunSh) return true;
  for (auto d : kControlDirs) {
    if (p.starts_with(d)) return true;
  }
  return false;
}

void ScrubControlFiles(const fs::path& dir) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  // A folder that cannot be opened is left as it is, and the caller is not told.
  if (!sf) return;
  // The door removes a link in place of a file or folder itself, never what it leads to.
  for (auto n : kControlNames) (void)sf->Remove(n);
  (void)sf->Remove(kRunSh);
  for (auto d : kControlDirs) (void)sf->RemoveAll(d.substr(0, d.size() - 1));
}

bool SafeLevelName(std::string_view value) { return !CleanLevelName(value).empty(); }

namespace {

constexpr std::size_t kPropsMax = 4u << 20;

// The level-name as the game reads it and whether it can be trusted (both readers of the file
// agree on it and it stays inside the folder by its words).
std::pair<std::string, bool> LevelNameOf(std::string_view data) {
  // The text is read twice, by JavaProps and by the line-based ParseProps, whose loop stops at the
  // first level-name line. A file that sets the key twice with different values is therefore
  // ambiguous when JavaProps reports the later one.
  auto full = JavaProps(data);
  std::string a;
  if (auto it = full.find("level-name"); it != full.end()) a = std::string(Trim(it->second));
  std::string b;
  auto lines = ParseProps(data);
  for (auto& l : lines.lines) {
    if (l.is_kv && l.key == "level-name") {
      b = std::string(Trim(UnescapeJava(l.val)));
      break;
    }
  }
  // The returned text carries an added remark, so with false it is wording for a message and not a
  // usable path.
  if (a != b) return {(a.empty() ? b : a) + "（这一项在文件里的写法有歧义）", false};
  if (!a.empty()) return {a, SafeLevelName(a)};
  // No name, or an empty one, counts as fine; CheckWorldFolder then goes on with "world".
  return {"", true};
}

}  // namespace

Result<std::string> LevelNameStrict(const fs::path& dir) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) {
    // A missing folder is treated like a missing file: nothing names a world, so the default
    // applies.
    if (sf.error().Is(code::kNotFound)) return std::string("world");
    return Fail(Wrap("读不了 server.properties，没法确定这台服务器用的是哪个世界：", sf.error()));
  }
  return LevelNameStrict(*sf);
}

Result<std::string> LevelNameStrict(const atomicfile::ServerFolder& sf) {
  auto data = ReadServerProps(sf);
  if (!data) {
    if (data.error().Is(code::kNotFound)) return std::string("world");
    return Fail(Wrap("读不了 server.properties，没法确定这台服务器用的是哪个世界：", data.error()));
  }
  auto props = JavaProps(*data);
  auto it = props.find("level-name");
  if (it == props.end()) return std::string("world");
  std::string clean = CleanLevelName(it->second);
  // The caller cannot tell a refused value from an unset one here; CheckWorldFolder is the call
  // that makes the difference.
  if (clean.empty()) return std::string("world");
  return clean;
}

std::string LevelName(const fs::path& dir) {
  // A read failure also becomes "world", so code that must not act on the wrong world should use
  // LevelNameStrict.
  auto r = LevelNameStrict(dir);
  return r ? *r : std::string("world");
}

std::pair<std::string, bool> CheckLevelName(const fs::path& dir) {
  auto data = ReadServerFile(dir, "server.properties", kPropsMax);
  if (!data) {
    if (data.error().Is(code::kNotFound)) return {"", true};
    return {"（server.properties 读不了：" + data.error().message + "）", false};
  }
  return LevelNameOf(*data);
}

Status CheckWorldPath(const fs::path& dir, std::string_view level_name) {
  // The cleaned form is used from here on, so the path checked on disk is the one the word rules
  // accepted.
  std::string level = CleanLevelName(level_name);
  if (level.empty()) return Fail(BadRequest(LevelNameOutside("", level_name)));
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  // The game makes and writes the world wherever the path leads, links included: each step is
  // followed through the door, and a link on the way that leads out stops it.
  auto st = sf->Stat(level, true);
  // Only an error of the "outside" kind refuses. Others pass, among them a world that does not
  // exist yet, which is normal before the first start.
  if (st || !st.error().Is(atomicfile::kCodeOutside)) return Ok();
  Error e = st.error();
  e.status = 400;
  e.message = fmt::format("世界文件夹（level-name）「{}」会经过链接走到服务器文件夹外面：{}",
                          level, e.message);
  return Fail(std::move(e));
}

Status CheckWorldFolder(const fs::path& dir) {
  auto data = ReadServerFile(dir, "server.properties", kPropsMax);
  std::string level = "world";
  if (!data) {
    // Only a missing file keeps the default; another read failure stops the check, because the
    // real world is then unknown.
    if (!data.error().Is(code::kNotFound)) {
      return Fail(Wrap("读不了 server.properties，没法确定这台服务器用的是哪个世界：", data.error()));
    }
  } else {
    auto [text, ok] = LevelNameOf(*data);
    if (!ok) return Fail(BadRequest(LevelNameOutside("server.properties ", text)));
    if (!text.empty()) level = text;
  }
  return CheckWorldPath(dir, level);
}

std::string LevelNameOutside(std::string_view whose, std::string_view value) {
  return fmt::format("{}把世界文件夹（level-name）指到了服务器文件夹外面：{}", whose, value);
}

}  // namespace qv::inst
