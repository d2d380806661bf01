// The read-only scan of a server folder before it is taken over.
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "atomicfile/serverfolder.h"
#include "base/ascii.h"
#include "base/json.h"
#include "inst/adopt.h"
#include "inst/props.h"
#include "inst/realpath.h"
#include "mcsrc/registry.h"
#include "mcsrc/version_order.h"
#include "modinfo/jarfacts.h"
#include "winname/winname.h"
#include "zipguard/zipguard.h"

namespace qv::inst {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// All-blank text gives an empty string. The casts to unsigned char matter because isspace is
// undefined for negative values, which UTF-8 bytes can be where char is signed.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

using atomicfile::EntryKind;
using atomicfile::ServerFolder;

// At most `limit` bytes of a regular file in the folder being scanned, read through its door:
// a link that leads out, a pipe or a device gives nothing.
std::string ReadCapped(const ServerFolder& sf, const std::string& rel, size_t limit) {
  auto fd = sf.OpenRead(rel);
  // A missing or refused file looks the same to callers as an empty one, so they test only for
  // empty text.
  if (!fd) return {};
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // The min keeps the total at `limit`, so longer text is cut there, possibly in the middle of a
    // line. An interrupted read is retried; another error ends the loop and keeps what has been
    // read so far.
    ssize_t n = ::read(fd->Get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The entries of a folder in the folder being scanned, in name order; what leads out of it is
// left out.
std::vector<atomicfile::ListEntry> ListDir(const ServerFolder& sf, const std::string& rel,
                                           size_t limit) {
  // A folder that is missing or can't be listed gives an empty list, not an error, so callers can
  // probe optional folders directly. `limit` counts only the entries that are kept.
  std::vector<atomicfile::ListEntry> out;
  auto list = sf.List(rel);
  if (!list) return out;
  for (auto& e : *list) {
    if (out.size() >= limit) break;
    if (!e.leads_out) out.push_back(std::move(e));
  }
  return out;
}

// What an entry is, a link inside taken as what it leads to.
EntryKind KindOf(const atomicfile::ListEntry& e) {
  return e.kind == EntryKind::kLink ? e.target : e.kind;
}

std::string Under(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// Returns the first value that isn't blank, already trimmed. The order of the arguments is
// therefore the order of preference.
std::string FirstNonEmpty(std::initializer_list<std::string> v) {
  for (auto& s : v) {
    auto t = Trim(s);
    if (!t.empty()) return t;
  }
  return "";
}

// Takes the leftmost dotted number of two or three parts: "paper-1.20.4-435.jar" gives "1.20.4". A
// number without a dot doesn't count, and no match gives an empty string.
std::string FirstVersion(std::string_view text) {
  static const RE2 re(R"((\d+\.\d+(?:\.\d+)?))");
  std::string v;
  re2::StringPiece in(text.data(), text.size());
  if (RE2::PartialMatch(in, re, &v)) return v;
  return "";
}

bool Less(const std::string& a, const std::string& b) { return mcsrc::VersionLess(a, b); }

// One way to start the server. ScanServerDir raises `rank` by what the scripts and earlier
// settings say, and the highest rank is chosen. `note` reaches the user only if this candidate is
// chosen; `shim` marks a Forge jar whose file name ends in "-shim".
struct Cand {
  AdoptTarget t;
  int rank = 0;
  std::string note;
  bool shim = false;
};

// The launch facts of a jar at the top of the folder; none when it is no readable archive.
std::optional<Cand> InspectJar(const atomicfile::ServerFolder& sf, const std::string& name) {
  // Read from what the door opened: the name may lead elsewhere since it was listed.
  auto fd = sf.OpenRead(name);
  if (!fd) return std::nullopt;
  auto zr = zipguard::OpenFd(fd->Get(), name);
  if (!zr) return std::nullopt;
  static const char* const kWanted[] = {"version.json", "patch.properties", "install.properties",
                                        "META-INF/MANIFEST.MF", "META-INF/versions.list"};
  std::map<std::string, std::string> in;
  // Keeps the first readable copy of each wanted entry and stops once all are found. An entry that
  // fails to open or read counts as absent, so a later one of the same name may still fill its
  // place.
  for (const auto& e : (*zr)->Entries()) {
    if (in.size() == std::size(kWanted)) break;
    if (in.count(e.name) || std::none_of(std::begin(kWanted), std::end(kWanted),
                                         [&](const char* w) { return e.name == w; }))
      continue;
    auto er = (*zr)->OpenEntry(e);
    if (!er) continue;
    auto text = (*er)->ReadAll(1 << 20);
    if (text) in[e.name] = std::move(*text);
  }
  std::string stem = Lower(name);
  if (stem.ends_with(".jar")) stem.resize(stem.size() - 4);
  Cand c;
  c.t.target = "jar:" + name;
  // From here operator[] puts an empty text into the map for an absent entry, which then parses to
  // nothing. The size test in the loop above must therefore come first, and version.json is tested
  // with count before it is parsed.
  auto mf = modinfo::ParseManifest(in["META-INF/MANIFEST.MF"]);
  std::string main = mf.count("Main-Class") ? mf["Main-Class"] : "";
  std::string impl = mf.count("Implementation-Version") ? mf["Implementation-Version"] : "";
  std::string low = Lower(main);
  std::string vid;
  if (in.count("version.json")) {
    auto j = ParseJsonOrDiscarded(in["version.json"], kJsonMemberMax);
    if (j.is_object()) {
      if (auto it = j.find("id"); it != j.end() && it->is_string()) vid = it->get<std::string>();
      if (auto it = j.find("java_version"); it != j.end() && it->is_number_integer())
        c.t.java_major = it->get<int>();
    }
  }
  auto bundled = modinfo::BundlerVersion(in["META-INF/versions.list"]);
  // The version from versions.list goes before the id in version.json; both may be empty, and then
  // the branches below fall back further.
  std::string declared = FirstNonEmpty({bundled.version, vid});
  auto patched = [&] {
    return FirstNonEmpty({declared, modinfo::PropOf(in["patch.properties"], "version")});
  };
  // Used when the main class says nothing: "forge-1.20.1-47.2.0.jar" gives game version 1.20.1 and
  // build 47.2.0.
  static const RE2 kForgeName(R"((?i)forge-(\d+(?:\.\d+)+)-(\d+(?:\.\d+)+).*)");
  std::string fmc, fbuild;
  // The first matching branch wins. Ranks order the candidates when no script or earlier settings
  // point at one: a plain vanilla jar (10) loses to an unrecognised jar (20), which loses to a
  // Paper-type jar (30) and to a mod loader (40 or 45).
  if (low.find("leavesclip") != std::string::npos) {
    c.t.core = "leaves", c.rank = 30, c.t.mc = patched();
  } else if (low.find("paperclip") != std::string::npos) {
    c.rank = 30, c.t.mc = patched();
    std::string w = bundled.prefix;
    // Without a telling prefix in the bundle, the file name up to its first dash decides:
    // "purpur-1.20.4-2100.jar" gives "purpur". A name without a dash is taken whole, so
    // "server.jar" gives "server" and ends up as paper.
    if (w.empty() || w == "server") w = stem.substr(0, stem.find('-'));
    if (w == "folia" || w == "paper" || w == "leaves" || w == "purpur") {
      c.t.core = w;
    } else {
      c.t.core = "paper";
      // These names don't point to a fork, so the user gets no note about one.
      if (w != "server" && w != "paperclip" && w != "paperspigot") {
        c.note =
            "这个服务端是 Paper 的分支（用的是 Paper 的启动器），Quarvane 把它当 Paper "
            "管理：启动、控制台、插件都一样。"
            "如果它其实是 Purpur、Folia 或 Leaves，可以在「服务端类型」里改。";
      }
    }
  } else if (main == "net.minecraft.bundler.Main" || main.starts_with("net.minecraft.server.")) {
    c.t.core = "vanilla", c.rank = 10, c.t.mc = declared;
  } else if (main.starts_with("net.fabricmc.")) {
    c.t.core = "fabric", c.rank = 40;
    c.t.mc = modinfo::PropOf(in["install.properties"], "game-version");
    c.t.build = modinfo::PropOf(in["install.properties"], "fabric-loader-version");
  } else if (main.starts_with("com.velocitypowered.")) {
    // Only the part before the first space is kept; without a space, find gives npos and substr
    // keeps the whole text. For the proxies `mc` holds the proxy's own version, not a game
    // version.
    c.t.core = "velocity", c.rank = 30, c.t.mc = impl.substr(0, impl.find(' '));
  } else if (main.starts_with("net.md_5.bungee.") || low.find("waterfall") != std::string::npos) {
    c.t.core = "waterfall", c.rank = 30, c.t.mc = FirstVersion(impl);
    if (Lower(name).find("waterfall") == std::string::npos)
      c.note = "这是 BungeeCord 系的代理端，Quarvane 把它当 Waterfall 管理。";
  } else if (low.find("banner") != std::string::npos) {
    c.t.core = "banner", c.rank = 45, c.t.mc = declared;
  } else if (low.find("mohist") != std::string::npos) {
    c.t.core = "mohist", c.rank = 45, c.t.mc = declared;
  } else if (main.starts_with("net.minecraftforge.") ||
             RE2::FullMatch(name, kForgeName, &fmc, &fbuild)) {
    c.t.core = "forge", c.rank = 40;
    // Both captures are filled only when the file name made the match. If the main class settled
    // it, they are empty and the game version is looked for further down.
    if (!fmc.empty()) c.t.mc = fmc, c.t.build = fbuild;
    c.shim = stem.ends_with("-shim");
  } else if (main.starts_with("org.bukkit.craftbukkit.")) {
    c.t.core = "paper", c.rank = 30, c.t.mc = declared;
    c.note = "这是 Spigot / CraftBukkit，Quarvane 把它当 Paper 管理（启动、控制台、插件都一样）。";
  } else {
    // The core stays empty, which later makes ScanServerDir ask the user to choose a type. The jar
    // remains a candidate, since it may still be the server.
    c.rank = 20, c.t.mc = declared;
  }
  // A Fabric launcher's name can carry loader and launcher numbers too, so no game version is
  // guessed from it; ScanServerDir fills the gap from its fallback.
  if (c.t.mc.empty() && c.t.core != "fabric") c.t.mc = FirstVersion(name);
  return c;
}

// Installed Forge/NeoForge argument files; unix_args.txt counts where no win_args.txt stands.
std::vector<Cand> ScanArgsTargets(const ServerFolder& sf) {
  std::vector<Cand> out;
  for (auto [core, base] : {std::pair{"neoforge", "libraries/net/neoforged/neoforge"},
                            std::pair{"forge", "libraries/net/minecraftforge/forge"}}) {
    std::vector<Cand> found;
    for (auto& e : ListDir(sf, base, 5000)) {
      if (KindOf(e) != EntryKind::kDir) continue;
      std::string ver = e.name;
      const std::string at = Under(base, ver);
      std::string file;
      if (sf.IsFile(at + "/win_args.txt")) {
        file = "win_args.txt";
      } else if (sf.IsFile(at + "/unix_args.txt")) {
        file = "unix_args.txt";
      } else {
        continue;
      }
      Cand c;
      c.t.core = core;
      c.t.target = fmt::format("args:{}/{}/{}", base, ver, file);
      std::string text = ReadCapped(sf, at + "/" + file, 1 << 20);
      std::vector<std::string> words;
      size_t i = 0;
      while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
        size_t s = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) i++;
        if (i > s) words.push_back(text.substr(s, i - s));
      }
      // An option's value is the word after it. Testing k + 1 against the size keeps the last word
      // from reading past the end and also holds for an empty list.
      for (size_t k = 0; k + 1 < words.size(); k++) {
        if (words[k] == "--fml.mcVersion") c.t.mc = words[k + 1];
        if (words[k] == "--fml.forgeVersion" || words[k] == "--fml.neoForgeVersion")
          c.t.build = words[k + 1];
      }
      // Where the file named no versions, the folder name serves. Forge folders join both, so
      // "1.20.1-47.2.0" splits at the first dash into game version and build; a NeoForge folder
      // name is the build alone, and its game version stays empty for the fallback.
      if (std::string(core) == "forge") {
        if (auto d = ver.find('-'); d != std::string::npos) {
          if (c.t.mc.empty()) c.t.mc = ver.substr(0, d);
          if (c.t.build.empty()) c.t.build = ver.substr(d + 1);
        }
      } else if (c.t.build.empty()) {
        c.t.build = ver;
      }
      found.push_back(c);
    }
    std::stable_sort(found.begin(), found.end(),
                     [](const Cand& a, const Cand& b) { return Less(b.t.build, a.t.build); });
    // With the newest build first, ranks run 50, 49, 48, 47 and then stay at 46. That floor keeps
    // every installed loader above the best rank a jar gets from InspectJar, which is 45.
    for (size_t k = 0; k < found.size(); k++)
      found[k].rank = std::max(46, 50 - static_cast<int>(k));
    out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

// What the start scripts reveal. Targets are stored in lower case, so lookups must lower their key
// as well. `xmx` holds the heap given on the same line as a target, and `def` the first counting
// heap of any line, used when a target has none of its own.
struct Hints {
  std::set<std::string> targets;
  std::map<std::string, int> xmx;
  int def = 0;
  bool other_flags = false;
  bool used = false;
  int XmxFor(const std::string& t) const {
    auto it = xmx.find(Lower(t));
    return it != xmx.end() && it->second > 0 ? it->second : def;
  }
};

// Expects a trimmed line, since a leading blank would hide the marker. "@rem java" counts as a
// comment, while "remote.bat" doesn't, because "rem" must stand alone or be followed by a space or
// tab.
bool IsComment(std::string line) {
  line = Lower(line);
  if (line.starts_with("@")) line.erase(0, 1);
  return line.starts_with("::") || line.starts_with("#") || line == "rem" ||
         line.starts_with("rem ") || line.starts_with("rem\t");
}

// Recognises a start file by its title ending followed directly by the cd line, CRLF included.
// ScanScripts skips such files so that their contents aren't read as hints, which means a change
// to the written text must be matched here.
bool IsOurRunBat(std::string_view text) {
  return text.find(" - Quarvane\r\ncd /d \"%~dp0\"") != std::string_view::npos ||
         text.find(" - Stavewick\r\ncd /d \"%~dp0\"") != std::string_view::npos;
}

bool IsOurRunSh(std::string_view text) {
  return text.find("Quarvane") != std::string_view::npos && text.starts_with("#!");
}

void ScanLine(const std::string& line, Hints& h) {
  // The first group takes a quoted name, which may hold spaces, and the second an unquoted one.
  // Slashes and percent signs are excluded, so a jar in a subfolder or a name built from a
  // variable gives no target. From `java -Xmx4G -jar "my server.jar"` comes "jar:my server.jar"
  // with 4096 MiB.
  static const RE2 kJar(
      R"re((?i)-jar\s+(?:"(?:%~dp0\\?)?(?:\.[/\\])?([^"/\\%]+\.jar)"|(?:%~dp0\\?)?(?:\.[/\\])?([^"/\\%\s]+\.jar)))re");
  static const RE2 kArgs(
      R"re((?i)@"?(?:%~dp0\\?)?(?:\.[/\\])?(libraries[/\\][^"\s]*?)[/\\](?:win|unix)_args\.txt)re");
  static const RE2 kFlags(R"re((?:^|[\s"])-(?:XX:|D[A-Za-z]|javaagent:|-add-))re");
  std::vector<std::string> found;
  re2::StringPiece in(line);
  std::string a, b;
  while (RE2::FindAndConsume(&in, kJar, &a, &b)) found.push_back("jar:" + Lower(a.empty() ? b : a));
  in = re2::StringPiece(line);
  std::string p;
  while (RE2::FindAndConsume(&in, kArgs, &p)) {
    // Scripts may write the path with backslashes, while the targets it is compared with use
    // forward slashes.
    std::replace(p.begin(), p.end(), '\\', '/');
    found.push_back("args:" + Lower(p) + "/win_args.txt");
  }
  int x = XmxOf(line);
  for (auto& t : found) {
    h.targets.insert(t);
    // The first heap seen for a target stays, here and for `def` below, so later lines and later
    // scripts don't replace it.
    if (x > 0 && !h.xmx.count(t)) h.xmx[t] = x;
  }
  if (x > 0 && h.def == 0) h.def = x;
  // Only the presence of such flags is recorded. They are not carried over; ScanServerDir turns
  // this into a note.
  if (RE2::PartialMatch(line, kFlags)) h.other_flags = true;
}

// Windows and shell scripts are gathered apart, because a folder may hold both with different
// settings. The shell hints are returned only when no Windows script was used.
Hints ScanScripts(const ServerFolder& sf) {
  Hints win, sh;
  int read = 0;
  for (auto& e : ListDir(sf, "", 5000)) {
    if (KindOf(e) == EntryKind::kDir) continue;
    std::string name = e.name;
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : Lower(name.substr(dot));
    bool is_win = ext == ".bat" || ext == ".cmd" || ext == ".ps1";
    if (!is_win && ext != ".sh") continue;
    if (read >= 30) break;
    // Counted before the checks below, so empty files and the program's own start files also use
    // up the limit of 30.
    read++;
    std::string text = ReadCapped(sf, name, 256 << 10);
    if (text.empty()) continue;
    if (is_win && IsOurRunBat(text)) continue;
    if (!is_win && name == "run.sh" && IsOurRunSh(text)) continue;
    Hints& h = is_win ? win : sh;
    h.used = true;
    size_t s = 0;
    // The <= lets text that ends in a newline pass once more with an empty rest, which is still a
    // valid substr; the missing newline then ends the loop.
    while (s <= text.size()) {
      size_t n = text.find('\n', s);
      std::string line = Trim(text.substr(s, n == std::string::npos ? std::string::npos : n - s));
      if (!line.empty() && !IsComment(line)) ScanLine(line, h);
      if (n == std::string::npos) break;
      s = n + 1;
    }
  }
  return win.used ? win : sh;
}

// Splits one line of a Java argument file. Quotes may open inside a word and are removed: `-Da="x
// y" -Xmx2G # note` gives `-Da=x y` and `-Xmx2G`. A # starts a comment only at the beginning of a
// word.
std::vector<std::string> ArgfileTokens(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> out;
  std::string cur;
  // Kept apart from `cur` because a quoted empty word is still a word, though `cur` is empty.
  bool in_word = false;
  char quote = 0;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && i + 1 < line.size() &&
                 (line[i + 1] == quote || line[i + 1] == '\\')) {
        // Inside quotes a backslash escapes only the active quote or another backslash; before
        // other characters it is kept, as it is outside quotes.
        cur += line[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      if (in_word) out.push_back(cur), cur.clear(), in_word = false;
    } else if (c == '"' || c == '\'') {
      quote = c, in_word = true;
    } else if (c == '#' && !in_word) {
      break;
    } else {
      cur += c, in_word = true;
    }
  }
  // Also emits a word whose quote was never closed, since quotes don't run on to the next line
  // here.
  if (in_word) out.push_back(cur);
  return out;
}

// `blanks` counts the arguments left out because they hold a space or tab; the user is told the
// number.
struct UserArgs {
  int xmx = 0;
  std::vector<std::string> args;
  int blanks = 0;
};

UserArgs ReadUserJVMArgs(const ServerFolder& sf) {
  UserArgs u;
  std::string text = ReadCapped(sf, "user_jvm_args.txt", 256 << 10);
  // A UTF-8 byte order mark would otherwise stick to the first argument and hide a leading -Xmx
  // from the test below.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  size_t s = 0;
  while (s < text.size()) {
    size_t n = text.find('\n', s);
    for (auto& a :
         ArgfileTokens(text.substr(s, n == std::string::npos ? std::string::npos : n - s))) {
      std::string low = Lower(a);
      if (low.starts_with("-xmx")) {
        // The last counting -Xmx wins. Heap options never enter `args`, even when their value
        // doesn't count, because the heap is kept as a setting of its own; -Xms is dropped
        // altogether.
        if (int x = XmxOf(a); x > 0) u.xmx = x;
      } else if (low.starts_with("-xms")) {
      } else if (a.find_first_of(" \t") != std::string::npos) {
        u.blanks++;
      } else if (u.args.size() < 100) {
        u.args.push_back(a);
      }
    }
    if (n == std::string::npos) break;
    s = n + 1;
  }
  return u;
}

// The server's own startup line is preferred to the launcher's argument list, whose items may be
// separated by commas. Only the first 512 KiB of the log are searched.
std::string McFromLogs(const ServerFolder& sf) {
  std::string text = ReadCapped(sf, "logs/latest.log", 512 << 10);
  static const RE2 a(R"(Starting minecraft server version (\S+))");
  static const RE2 b(R"(--fml\.mcVersion,?\s+([^\s,\]]+))");
  std::string v;
  if (RE2::PartialMatch(text, a, &v)) return v;
  if (RE2::PartialMatch(text, b, &v)) return v;
  return "";
}

std::string McFromLayout(const ServerFolder& sf) {
  std::string best;
  for (auto& e : ListDir(sf, ".fabric/server", 200)) {
    std::string n = e.name;
    if (KindOf(e) != EntryKind::kFile || !n.ends_with("-server.jar")) continue;
    // Cuts the 11 characters of "-server.jar", so "1.20.1-server.jar" leaves "1.20.1". The newest
    // version wins when there are several.
    n.resize(n.size() - 11);
    if (FirstVersion(n).empty()) continue;
    if (best.empty() || Less(best, n)) best = n;
  }
  // The Fabric folder is the stronger sign, so the general versions folder counts only when it
  // gave nothing.
  if (!best.empty()) return best;
  for (auto& e : ListDir(sf, "versions", 200)) {
    std::string n = e.name;
    if (KindOf(e) != EntryKind::kDir || FirstVersion(n).empty()) continue;
    if (best.empty() || Less(best, n)) best = n;
  }
  return best;
}

// A jar is labelled by its file name, with type and version in brackets; an argument file by type,
// build and game version, without its path. An empty or unknown core keeps the "not recognised"
// text.
std::string LabelOf(const AdoptTarget& t) {
  std::string disp = "没认出来的服务端";
  for (auto& c : mcsrc::Cores()) {
    if (!t.core.empty() && c.id == t.core) disp = c.name;
  }
  if (t.target.starts_with("jar:")) {
    return fmt::format("{}（{}{}）", t.target.substr(4), disp, t.mc.empty() ? "" : " " + t.mc);
  }
  std::string s = disp + (t.build.empty() ? "" : " " + t.build);
  if (!t.mc.empty()) s += "（Minecraft " + t.mc + "）";
  return s;
}

std::string SuggestName(const fs::path& dir, const std::optional<Settings>& prev) {
  // A name from earlier settings is kept as long as it still validates, so adopting a folder again
  // doesn't rename the server.
  if (prev && ValidateName(Trim(prev->name))) return Trim(prev->name);
  std::string base = dir.filename().string();
  std::string out;
  for (char c : base) {
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
      continue;
    out += c;
  }
  // Applied before and after the cut, because cutting to length can leave a new dot or space at
  // the end.
  auto strip = [](std::string s) {
    s = Trim(s);
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
    return s;
  };
  out = strip(out);
  // cut to 36 characters
  size_t count = 0, i = 0;
  while (i < out.size() && count < 36) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    // Steps over whole UTF-8 characters by their first byte, so the limit counts characters and
    // none is split: 0xE6 >> 4 is 14, hence 3 bytes, and 36 such characters take 108 bytes. The
    // min below covers a sequence broken off at the end.
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    count++;
  }
  out = strip(out.substr(0, std::min(i, out.size())));
  if (!ValidateName(out)) return "我的服务器";
  return out;
}

// Judges by entry names alone and opens no jar, so NoServerErr can try many folders cheaply. A
// match is only a suggestion to the user.
bool LooksLikeServer(const ServerFolder& sf, const std::string& rel) {
  for (auto& e : ListDir(sf, rel, 5000)) {
    std::string n = Lower(e.name);
    if (n == "eula.txt" || n == "libraries" || n == "instance.json" || n == "velocity.toml" ||
        n == "server.properties")
      return true;
    if (n.ends_with(".jar") && KindOf(e) != EntryKind::kDir) return true;
  }
  return false;
}

Error NoServerErr(const ServerFolder& sf) {
  std::string names;
  int looked = 0, named = 0;
  for (auto& e : ListDir(sf, "", 5000)) {
    if (KindOf(e) != EntryKind::kDir) continue;
    // Checks at most 200 subfolders, one level down, and names at most five.
    if (looked++ >= 200 || named >= 5) break;
    if (LooksLikeServer(sf, e.name)) {
      names += "「" + e.name + "」";
      named++;
    }
  }
  if (!names.empty()) {
    return BadRequest(fmt::format(
        "这个文件夹里没找到服务端。它下面的{}像是服务器，请选到具体那一个文件夹", names));
  }
  return BadRequest(
      "这个文件夹里没找到服务端：最外层没有能启动的 jar，也没有 Forge / NeoForge 装好后的 "
      "libraries 文件夹。请选服务端 jar "
      "所在的那个文件夹");
}

}  // namespace

int XmxOf(std::string_view line) {
  // At most nine digits are taken, so stoll can't overflow and the product with 1024 fits in a
  // long long. A value without a unit letter doesn't match.
  static const RE2 re(R"((?i)-Xmx(\d{1,9})([kmg]))");
  re2::StringPiece in(line.data(), line.size());
  std::string num, unit;
  int best = 0;
  while (RE2::FindAndConsume(&in, re, &num, &unit)) {
    long long n = std::stoll(num);
    char u = static_cast<char>(std::tolower(static_cast<unsigned char>(unit[0])));
    long long mb = u == 'g' ? n * 1024 : u == 'k' ? n / 1024 : n;
    // Only 512 MiB to 1 TiB counts. A value outside is skipped and leaves the earlier one
    // standing, so "-Xmx4G -Xmx256m" gives 4096.
    if (mb >= 512 && mb <= 1048576) best = static_cast<int>(mb);
  }
  return best;
}

// Text without a known prefix comes back unchanged.
std::string LaunchFile(std::string_view target) {
  if (target.starts_with("args:")) return std::string(target.substr(5));
  if (target.starts_with("jar:")) return std::string(target.substr(4));
  return std::string(target);
}

ojson ToJson(const AdoptScan& s) {
  ojson j;
  j["dir"] = s.dir;
  j["name"] = s.name;
  j["core"] = s.core;
  j["mc"] = s.mc;
  j["build"] = s.build;
  j["launchTarget"] = s.launch_target;
  j["targets"] = ojson::array();
  for (auto& t : s.targets) {
    j["targets"].push_back({{"target", t.target},
                            {"label", t.label},
                            {"core", t.core},
                            {"mc", t.mc},
                            {"build", t.build},
                            {"javaMajor", t.java_major}});
  }
  j["javaMajor"] = s.java_major;
  j["xmxMb"] = s.xmx_mb;
  j["extraJvm"] = s.extra_jvm;
  j["port"] = s.port;
  j["eula"] = s.eula;
  j["hasWorld"] = s.has_world;
  j["managed"] = s.managed;
  j["notes"] = s.notes;
  // Three states: null means the whitelist setting wasn't determined, which is not the same as
  // off.
  j["whitelistOn"] = s.whitelist_on ? ojson(*s.whitelist_on) : ojson(nullptr);
  return j;
}

Result<AdoptScan> ScanServerDir(const fs::path& dir) {
  AdoptScan s;
  s.dir = dir.string();
  // Everything below is read through the door of the folder being adopted: a link in it that
  // leads out is neither read nor listed.
  auto opened = ServerFolder::Open(dir);
  if (!opened) return Fail(opened.error());
  const ServerFolder& sf = *opened;
  // The backup is tried only when the main file is missing, empty or can't be decoded. Settings
  // nested too deeply stop the scan with that error instead.
  for (auto f : {"instance.json", "instance.json.bak"}) {
    auto text = ReadCapped(sf, f, 4 << 20);
    if (text.empty()) continue;
    auto st = DecodeSettings(text);
    if (!st && st.error().Is(kJsonTooDeepCode)) return Fail(st.error());
    if (st) {
      s.prev = *st;
      s.managed = true;
      break;
    }
  }
  std::vector<Cand> cands = ScanArgsTargets(sf);
  std::vector<Cand> jars;
  int inspected = 0;
  for (auto& e : ListDir(sf, "", 5000)) {
    std::string low = Lower(e.name);
    // Installers and BuildTools are jars that set up or build a server rather than run one, so
    // they are passed over and don't count towards the 60 inspected.
    if (KindOf(e) != EntryKind::kFile || !low.ends_with(".jar") ||
        low.find("installer") != std::string::npos || low.find("buildtools") != std::string::npos)
      continue;
    if (++inspected > 60) break;
    if (auto c = InspectJar(sf, e.name)) jars.push_back(*c);
  }
  Hints hints = ScanScripts(sf);
  const Cand* forge_args = nullptr;
  for (auto& c : cands)
    if (c.t.core == "forge") {
      forge_args = &c;
      break;
    }
  // Copied as text because push_back below may move the elements of `cands` and leave `forge_args`
  // dangling. The first forge entry is the newest build, as ScanArgsTargets sorted them.
  std::string forge_target = forge_args ? forge_args->t.target : "";
  std::string vanilla_mc;
  int vanilla_java = 0;
  for (auto& j : jars) {
    // A shim jar starts the same installation as the argument file, so it is not offered twice. A
    // script naming the shim counts for the argument file instead, heap included. Without an
    // argument file the shim stays a candidate.
    if (j.shim && !forge_target.empty()) {
      std::string jt = Lower(j.t.target);
      if (hints.targets.count(jt)) {
        std::string ft = Lower(forge_target);
        hints.targets.insert(ft);
        if (!hints.xmx.count(ft) && hints.xmx.count(jt)) hints.xmx[ft] = hints.xmx[jt];
      }
      continue;
    }
    if (j.t.core == "vanilla" && !j.t.mc.empty() && vanilla_mc.empty()) {
      vanilla_mc = j.t.mc;
      vanilla_java = j.t.java_major;
    }
    cands.push_back(j);
  }
  if (cands.empty()) return Fail(NoServerErr(sf));
  std::string fallback = FirstNonEmpty({McFromLogs(sf), vanilla_mc, McFromLayout(sf)});
  for (auto& c : cands) {
    // A proxy has no game version, so the fallback must not fill its field. The vanilla jar's Java
    // version is borrowed only by candidates of the same game version.
    if (mcsrc::KindOf(c.t.core) != "proxy") {
      if (c.t.mc.empty()) c.t.mc = fallback;
      if (c.t.java_major == 0 && c.t.mc == vanilla_mc && !vanilla_mc.empty())
        c.t.java_major = vanilla_java;
    }
    if (hints.targets.count(Lower(c.t.target))) c.rank += 100;
    // The bonuses outweigh the base ranks. A Paper jar named in a script reaches 130 and beats an
    // unnamed installation at 50; the target of earlier settings gets at least 210 and beats the
    // 150 that a script and the best base rank give together.
    if (s.prev && Lower(c.t.target) == Lower(s.prev->launch_target)) c.rank += 200;
  }
  std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (!a.t.mc.empty() && !b.t.mc.empty() && a.t.mc != b.t.mc) return Less(b.t.mc, a.t.mc);
    return false;
  });
  // A copy, so the values from earlier settings applied below don't change the list of targets,
  // which shows what the scan itself found.
  Cand chosen = cands.front();
  bool replaced = false;
  if (s.prev && Lower(s.prev->launch_target) == Lower(chosen.t.target) &&
      mcsrc::ValidCore(s.prev->core) && !s.prev->mc.empty()) {
    chosen.t.core = s.prev->core;
    chosen.t.mc = s.prev->mc;
    chosen.t.build = s.prev->build;
    replaced = true;
  }
  for (auto& c : cands) {
    AdoptTarget t = c.t;
    t.label = LabelOf(t);
    s.targets.push_back(t);
  }
  s.launch_target = chosen.t.target;
  s.core = chosen.t.core;
  s.mc = chosen.t.mc;
  s.build = chosen.t.build;
  s.java_major = chosen.t.java_major;
  bool heap_prev = s.prev && s.prev->xmx_mb >= 512;
  // Heap from earlier settings comes first, then user_jvm_args.txt for an argument-file target,
  // then the scripts. 0 means none was found.
  s.xmx_mb = heap_prev ? s.prev->xmx_mb : hints.XmxFor(chosen.t.target);
  if (s.prev) s.extra_jvm = s.prev->extra_jvm;
  int carried = 0, blanks = 0;
  if (chosen.t.target.starts_with("args:")) {
    auto u = ReadUserJVMArgs(sf);
    if (u.xmx > 0 && !heap_prev) s.xmx_mb = u.xmx;
    for (auto& a : u.args) {
      // Arguments already in the earlier settings are not added again, and `carried` counts only
      // the new ones. The comparison is by exact text.
      if (std::find(s.extra_jvm.begin(), s.extra_jvm.end(), a) == s.extra_jvm.end()) {
        s.extra_jvm.push_back(a);
        carried++;
      }
    }
    blanks = u.blanks;
  }
  // For a proxy, the port, world, EULA and whitelist fields keep their defaults, since these files
  // belong to a game server.
  if (mcsrc::KindOf(s.core) != "proxy") {
    auto props = LoadProps(dir / "server.properties");
    std::string level = "world";
    if (props) {
      for (auto& kv : props->Pairs()) {
        if (kv.key == "server-port") {
          try {
            size_t used = 0;
            std::string v = Trim(kv.value);
            int p = std::stoi(v, &used);
            // stoi stops at the first character that isn't a digit: "25565abc" uses 5 of 8
            // characters and so gives 0. Text without a leading number throws and also gives 0.
            s.port = used == v.size() ? p : 0;
          } catch (...) {
            s.port = 0;
          }
          break;
        }
      }
      if (auto [v, ok] = props->Get("level-name"); ok && !Trim(v).empty()) level = Trim(v);
    }
    // The door refuses a world that climbs or leads out of the folder.
    fs::path world = fs::path(CleanPath((dir / level).string()));
    // A level name such as "." resolves to the server folder itself, which exists but is no world,
    // hence the comparison.
    s.has_world = world != fs::path(CleanPath(dir.string())) && sf.IsDir(level);
    std::string eula = ReadCapped(sf, "eula.txt", 64 << 10);
    // Matches a whole line in any letter case and with blanks around the parts, so a commented
    // "#eula=true" doesn't count.
    static const RE2 kEula(R"((?im)^\s*eula\s*=\s*true\s*$)");
    s.eula = RE2::PartialMatch(eula, kEula);
    s.whitelist_on = WhitelistOn(dir);
  }
  s.name = SuggestName(dir, s.prev);
  // The note explains the type the scan picked, so it is dropped when earlier settings supplied
  // the type.
  if (!replaced && !chosen.note.empty()) s.notes.push_back(chosen.note);
  if (s.core.empty())
    s.notes.push_back(
        "没认出这是哪种服务端，请选一个最接近的：插件服选 Paper，模组服按加载器选 Forge、NeoForge "
        "或 Fabric。");
  if (s.mc.empty()) s.notes.push_back("没认出版本，请手动填写。");
  if (s.targets.size() > 1)
    s.notes.push_back(fmt::format(
        "这个文件夹里有 {} 个能启动的文件，已经选了最可能的那个，不对可以改。", s.targets.size()));
  if (carried > 0)
    s.notes.push_back(fmt::format("user_jvm_args.txt 里的 {} 个 JVM 参数会带过来。", carried));
  if (blanks > 0) {
    s.notes.push_back(fmt::format(
        "user_jvm_args.txt 里有 {} 个带空格的 JVM 参数带不过来。需要的话，接管后对照 {} 手动补上。",
        blanks, "user_jvm_args.before-quarvane.txt"));
  }
  if (hints.other_flags && !s.prev) {
    s.notes.push_back(
        "原来的启动脚本里还有别的 JVM 参数，不会自动带过来。需要的话，接管后在「设置 → "
        "启动与内存」里补上。");
  }
  return s;
}

}  // namespace qv::inst
