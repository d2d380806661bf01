#include "inst/launch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <system_error>

#include "app/trust.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/ownfolder.h"
#include "atomicfile/serverfolder.h"
#include "base/ascii.h"
#include "base/quote.h"
#include "inst/fileio.h"
#include "mcsrc/registry.h"
#include "modinfo/jarfacts.h"
#include "platform/fs.h"
#include "procutil/jvmopts.h"
#include "zipguard/zipguard.h"

namespace qv::inst {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWinArgs = "win_args.txt";
constexpr std::string_view kUnixArgs = "unix_args.txt";

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back one at a time as themselves
// (so they are copied through unchanged).
struct Cp {
  char32_t c;
  size_t len;
  bool valid;
};

Cp NextCp(std::string_view s, size_t i) {
  unsigned char c = s[i];
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {c, 1, false};
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n; k++) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return {c, 1, false};
    cp = (cp << 6) | (cc & 0x3F);
  }
  return {cp, static_cast<size_t>(n), true};
}

bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The text with every control character made a blank.
std::string NoControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Cp cp = NextCp(s, i);
    if (cp.valid && IsControl(cp.c)) {
      out += ' ';
    } else {
      out.append(s.substr(i, cp.len));
    }
    i += cp.len;
  }
  return out;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Cp cp = NextCp(s, i);
    if (cp.valid && IsControl(cp.c)) return true;
    i += cp.len;
  }
  return false;
}

// The argument file of an "args:" target in the form each platform's launcher reads: Forge
// and NeoForge installers write win_args.txt (";" class path) and unix_args.txt (":") side by
// side, so a server moved between machines keeps working with either name in its settings.
std::string ArgsFileFor(std::string_view rel, bool windows, const fs::path& dir) {
  std::string r(rel);
  for (auto& c : r) {
    if (c == '\\') c = '/';
  }
  size_t slash = r.rfind('/');
  std::string base = slash == std::string::npos ? r : r.substr(slash + 1);
  std::string head = slash == std::string::npos ? "" : r.substr(0, slash + 1);
  if (windows) {
    if (base == kUnixArgs) r = head + std::string(kWinArgs);
    for (auto& c : r) {
      if (c == '/') c = '\\';
    }
    return r;
  }
  if (base == kWinArgs) {
    std::string twin = head + std::string(kUnixArgs);
    if (dir.empty() || ServerHas(dir, twin)) r = twin;
  }
  return r;
}

std::vector<std::string> Args(const Settings& s, bool windows, const fs::path& dir) {
  std::vector<std::string> a;
  a.push_back(fmt::format("-Xms{}M", s.xms_mb));
  a.push_back(fmt::format("-Xmx{}M", s.xmx_mb));
  a.push_back("-Dfile.encoding=UTF-8");
  if (s.console_encoding != "gbk") {
    a.push_back("-Dstdout.encoding=UTF-8");
    a.push_back("-Dstderr.encoding=UTF-8");
  }
  for (auto& e : s.extra_jvm) a.push_back(e);
  std::string_view t = s.launch_target;
  if (t.starts_with("args:")) {
    a.push_back("@" + ArgsFileFor(t.substr(5), windows, dir));
    a.push_back("nogui");
  } else if (t.starts_with("jar:")) {
    a.push_back("-jar");
    a.push_back(std::string(t.substr(4)));
    a.push_back("nogui");
  }
  return a;
}

std::string KeyOf(std::string_view arg) {
  size_t eq = arg.find('=');
  return std::string(eq == std::string_view::npos ? arg : arg.substr(0, eq));
}

}  // namespace

namespace {

constexpr std::string_view kLibWhat = "这台服务器启动时加载的库";

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t from = text.find_first_not_of(" \t\r\n", at);
    if (from == std::string_view::npos) break;
    std::size_t to = text.find_first_of(" \t\r\n", from);
    if (to == std::string_view::npos) to = text.size();
    out.emplace_back(text.substr(from, to - from));
    at = to;
  }
  return out;
}

// A Class-Path entry is a relative URL: "%20" and the like stand for bytes.
std::string Unescape(std::string_view url) {
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (url[i] == '%' && i + 2 < url.size() &&
        std::isxdigit(static_cast<unsigned char>(url[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

// `name` taken from `base` (a folder inside the server folder, "" for the folder itself), ".."
// and "." worked out; nothing when it climbs out of the server folder or is absolute.
std::optional<std::string> Within(std::string_view base, std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  auto add = [&](std::string_view path) {
    for (const auto& part : fs::path(std::string(path))) {
      const std::string p = part.string();
      if (p.empty() || p == "." || p == "/") continue;
      if (p == "..") {
        if (parts.empty()) return false;
        parts.pop_back();
      } else {
        parts.push_back(p);
      }
    }
    return true;
  };
  if (!add(base) || !add(name)) return std::nullopt;
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

// A file of the launch line, `rel` inside the server folder, opened through the folder's door and
// checked as code the server runs (`what` names it in a refusal). Empty when it is not there; a
// link that leads out, or a file others may change, refuses the start.
Result<platform::OwnedFd> OpenLaunchFile(const atomicfile::ServerFolder& sf, std::string_view what,
                                         const std::string& rel, std::string_view outcome) {
  auto fd = sf.OpenRead(rel);
  if (!fd) {
    if (fd.error().Is(code::kNotFound)) return platform::OwnedFd();
    if (fd.error().Is(atomicfile::kCodeOutside)) {
      Error e = fd.error();
      e.message = fmt::format("{}「{}」：{}，{}", what, rel, e.message, outcome);
      return Fail(std::move(e));
    }
    return Fail(
        Error(fd.error().status, fmt::format("{} {} 打不开：{}，{}", what,
                                             sf.PathOf(rel).string(), fd.error().message, outcome))
            .WithCode(fd.error().code));
  }
  platform::OwnedFd held(fd->Release());
  if (auto st = app::CheckHeld(what, sf.PathOf(rel), held.Get(), outcome); !st) {
    return Fail(st.error());
  }
  return held;
}

// Whether the file held at `fd` is the very entry `rel` reaches through the door now: the JVM
// is handed the name, not the descriptor (it opens what it runs by the real path of whatever it
// is given), and the folder's checks keep others from changing names in it, so what it opens by
// that name is what was checked.
Status SameEntry(const atomicfile::ServerFolder& sf, std::string_view what, const std::string& rel,
                 int fd, std::string_view outcome) {
  auto there = sf.Locate(rel, true);
  struct stat held {}, at {};
  if (!there || there->name.empty() || ::fstat(fd, &held) != 0 ||
      ::fstatat(there->dir.Get(), there->name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != at.st_dev || held.st_ino != at.st_ino) {
    return Fail(Error(409, fmt::format("{} {} 在 Quarvane 检查它的时候被换掉了，{}", what,
                                       sf.PathOf(rel).string(), outcome)));
  }
  return Ok();
}

Error NotInFolder(std::string_view file, std::string_view entry, std::string_view outcome) {
  return Error(403, fmt::format("{} 要加载的「{}」不在服务器文件夹里，Quarvane 只运行服务器文件夹里"
                                "检查过的库，{}",
                                file, entry, outcome))
      .WithCode(atomicfile::kCodeOutside);
}

Error LibraryLeadsOut(Error e, std::string_view entry, std::string_view outcome) {
  e.message = fmt::format("{}「{}」：{}，{}", kLibWhat, entry, e.message, outcome);
  return e;
}

bool JarName(std::string_view name) {
  return name.size() > 4 && Lower(name.substr(name.size() - 4)) == ".jar";
}

// A folder the launch line names, `at` inside the server folder, read by the JVM for code: as a
// "*" entry the jars directly in it, otherwise everything below it. Each is walked through the
// door, so a jar or a folder in it that leads out refuses the start, and every jar in it is
// checked as code the server runs.
Status CheckLibraryFolder(const atomicfile::ServerFolder& sf, const std::string& at, bool star,
                          std::string_view entry, std::string_view outcome) {
  if (star) {
    auto list = sf.List(at);
    if (!list) {
      if (list.error().Is(code::kNotFound)) return Ok();
      return Fail(LibraryLeadsOut(list.error(), entry, outcome));
    }
    for (const auto& e : *list) {
      if (!JarName(e.name)) continue;
      const std::string rel = at.empty() ? e.name : at + "/" + e.name;
      if (e.leads_out) return Fail(LibraryLeadsOut(atomicfile::ServerFolder::LeadsOut(rel, false), entry, outcome));
      if (e.target != atomicfile::EntryKind::kFile && e.kind != atomicfile::EntryKind::kFile) continue;
      if (auto fd = OpenLaunchFile(sf, kLibWhat, rel, outcome); !fd) return Fail(fd.error());
    }
    return Ok();
  }
  std::optional<std::string> out;
  auto walked = sf.Walk(
      at,
      [&](const atomicfile::WalkEntry& e) -> Result<atomicfile::WalkStep> {
        if (e.kind == atomicfile::EntryKind::kFile && JarName(e.rel)) {
          if (auto fd = OpenLaunchFile(sf, kLibWhat, e.rel, outcome); !fd) return Fail(fd.error());
        }
        return atomicfile::WalkStep::kGoOn;
      },
      [&](const std::string& rel) {
        if (!out) out = rel;
      });
  if (!walked) {
    if (walked.error().Is(code::kNotFound)) return Ok();
    if (walked.error().Is(atomicfile::kCodeOutside)) {
      return Fail(LibraryLeadsOut(walked.error(), entry, outcome));
    }
    return Fail(walked.error());
  }
  if (out) return Fail(LibraryLeadsOut(atomicfile::ServerFolder::LeadsOut(*out, false), entry, outcome));
  return Ok();
}

// Puts the file held open at `rel` as a hard link in the start's own folder, made from the
// descriptor, so no name is looked up again: the JVM opens what it runs by the real path of the
// name it is given, and a name in that folder is one only the program can change, whatever happens
// to the server folder's modes meanwhile. Nothing without a folder or where no link can be made:
// the JVM is then given the server folder's own name.
Result<std::optional<std::string>> LinkInto(LaunchFolder* mirror, const std::string& rel, int fd,
                                            std::string_view outcome) {
  if (!mirror) return std::optional<std::string>();
  return mirror->Link(rel, fd, outcome);
}

// The libraries a launch line names, `entries` as written (relative ones from `base`, a folder
// inside the server folder): each file opened through the door and checked, each folder walked
// through it. A missing one is passed over (so does the JVM); one that leads out, or an absolute
// or climbing name, refuses the start. The JVM is given each by its place in the server folder,
// under the name it was written with (module names and the loader's lists go by file names):
// the door found it inside, and no one else may change a name in the folder. The names to give
// the JVM, in order.
Result<std::vector<std::string>> CheckLibraries(const atomicfile::ServerFolder& sf,
                                                LaunchFolder* mirror, std::string_view base,
                                                const std::vector<std::string>& entries,
                                                std::string_view file, std::string_view outcome) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    if (entry.empty()) continue;
    auto rel = Within(base, entry);
    if (!rel) return Fail(NotInFolder(file, entry, outcome));
    std::string at = *rel;
    const bool star = at.ends_with("*");
    while (!at.empty() && (at.back() == '/' || at.back() == '*')) at.pop_back();
    if (star || entry.back() == '/' || sf.IsDir(at)) {
      if (auto st = sf.Stat(at); !st && st.error().Is(atomicfile::kCodeOutside)) {
        return Fail(LibraryLeadsOut(st.error(), entry, outcome));
      }
      if (auto st = CheckLibraryFolder(sf, at, star, entry, outcome); !st) return Fail(st.error());
      out.push_back(sf.PathOf(at).string() + (star ? "/*" : ""));
      continue;
    }
    auto fd = OpenLaunchFile(sf, kLibWhat, at, outcome);
    if (!fd) return Fail(fd.error());
    if (!*fd) continue;
    auto linked = LinkInto(mirror, at, fd->Get(), outcome);
    if (!linked) return Fail(linked.error());
    out.push_back(linked->value_or(sf.PathOf(at).string()));
  }
  return out;
}

std::string Joined(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(1, sep)) + p;
  return out;
}

std::vector<std::string> Split(std::string_view list, char sep) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= list.size()) {
    std::size_t next = list.find(sep, at);
    if (next == std::string_view::npos) next = list.size();
    out.emplace_back(list.substr(at, next - at));
    at = next + 1;
  }
  return out;
}

// The words of an argument file as the JVM's launcher reads them: split at blanks, a "#" before
// a word starting a comment to the end of the line, quotes (" or ') holding blanks up to the end
// of their line, and inside quotes a backslash escaping the next character (\n, \r, \t and \f
// standing for those controls, a backslash at the end of the line joining the next one).
std::vector<std::string> ArgWords(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\n' || c == '\r') {
        quote = 0;
        out.push_back(std::move(word));
        word.clear();
        in_word = false;
      } else if (c == '\\' && i + 1 < text.size()) {
        const char n = text[++i];
        if (n == '\n' || n == '\r') {
          if (n == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
          while (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) ++i;
        } else {
          word += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n == 'f' ? '\f' : n;
        }
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '#' && !in_word) {
      while (i + 1 < text.size() && text[i + 1] != '\n' && text[i + 1] != '\r') ++i;
    } else if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

// One word written so that ArgWords (and the JVM) reads it back as it is.
std::string QuoteArgWord(std::string_view w) {
  std::string out = "\"";
  for (char c : w) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// An argument file (Forge's and NeoForge's unix_args.txt), read from the checked descriptor:
// every library it names on a class path, a module path or the loader's -DlegacyClassPath is
// opened through the server folder's door and checked, and the JVM is given a copy of the file
// naming those by their places in the folder, held in memory of the program's own (nothing is
// written into the server folder or the data folder). The copy is returned.
Result<platform::OwnedFd> PinArgsFile(const atomicfile::ServerFolder& sf, LaunchFolder* mirror,
                                      const std::string& name, int fd, std::string_view outcome) {
  const std::string file = sf.PathOf(name).string();
  constexpr std::size_t kMax = 1 << 20;
  std::string text;
  char buf[64 * 1024];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Fail(Error(500, fmt::format("这台服务器的启动参数文件 {} 读不出来：{}，{}", file,
                                         atomicfile::WhyUnreadable(errno), outcome)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    off += n;
    if (text.size() > kMax) {
      return Fail(Error(
          400,
          fmt::format("这台服务器的启动参数文件 {} 超过 1 MB，不像是启动参数，{}", file, outcome)));
    }
  }
  std::vector<std::string> words = ArgWords(text);
  auto pin = [&](std::string_view list) -> Result<std::string> {
    auto named = CheckLibraries(sf, mirror, "", Split(list, ':'), file, outcome);
    if (!named) return Fail(named.error());
    for (const auto& n : *named) {
      // A ":" in a name would split it in two on the JVM's list.
      if (n.find(':') != std::string::npos) {
        return Fail(
            Error(400, fmt::format("{} 的路径里有冒号，放不进 Java 的库列表，{}", n, outcome)));
      }
    }
    return Joined(*named, ':');
  };
  static constexpr std::string_view kLists[] = {"-cp", "-classpath",    "--class-path",
                                                "-p",  "--module-path", "--upgrade-module-path"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string& w = words[i];
    std::optional<std::size_t> value;  // where the list starts in w, or in the next word
    bool next = false;
    for (std::string_view l : kLists) {
      if (w == l) next = true;
      if (l.starts_with("--") && w.size() > l.size() && w.starts_with(l) && w[l.size()] == '=') {
        value = l.size() + 1;
      }
    }
    if (w.starts_with("-DlegacyClassPath=")) value = std::string_view("-DlegacyClassPath=").size();
    if (next && i + 1 < words.size()) {
      auto named = pin(words[i + 1]);
      if (!named) return Fail(named.error());
      words[++i] = *named;
    } else if (value) {
      auto named = pin(std::string_view(w).substr(*value));
      if (!named) return Fail(named.error());
      w = w.substr(0, *value) + *named;
    }
  }
  std::string out;
  for (const auto& w : words) out += QuoteArgWord(w) + "\n";
  platform::OwnedFd copy(::memfd_create("quarvane-launch-args", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) return Fail(platform::ErrnoError(errno, "memfd_create"));
  for (std::size_t done = 0; done < out.size();) {
    ssize_t n = ::write(copy.Get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(platform::ErrnoError(errno, "write"));
    done += static_cast<std::size_t>(n);
  }
  // Nobody, the server included, changes the copy afterwards.
  (void)::fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  return copy;
}

}  // namespace

Result<std::vector<platform::OwnedFd>> PinLaunchFile(const Settings& s, const fs::path& dir,
                                                     LaunchFolder* mirror,
                                                     std::vector<std::string>& args,
                                                     std::string_view outcome) {
  std::vector<platform::OwnedFd> held;
  std::string_view t = s.launch_target;
  const bool jar = t.starts_with("jar:");
  // Both targets end the line with the file and "nogui" (Args).
  if ((!jar && !t.starts_with("args:")) || args.size() < 2) return held;
  std::string& arg = args[args.size() - 2];
  const std::string name(jar ? std::string_view(arg) : std::string_view(arg).substr(1));
  const std::string_view what = jar ? "这台服务器的服务端 jar" : "这台服务器的启动参数文件";
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  auto fd = OpenLaunchFile(*sf, what, name, outcome);
  if (!fd) return Fail(fd.error());
  // One that is missing is refused too: left to the JVM, it could be put there after the check.
  if (!*fd) {
    return Fail(Error(404, fmt::format("找不到{} {}，{}", what, sf->PathOf(name).string(), outcome))
                    .WithCode(code::kNotFound));
  }
  if (!jar) {
    auto copy = PinArgsFile(*sf, mirror, name, fd->Get(), outcome);
    if (!copy) return Fail(copy.error());
    arg = "@" + platform::InheritedPath(copy->Get());
    held.push_back(std::move(*copy));
    return held;
  }
  if (auto same = SameEntry(*sf, what, name, fd->Get(), outcome); !same) return Fail(same.error());
  // The libraries the jar's manifest names (Forge before 1.17), which the JVM looks for beside
  // the jar.
  std::map<std::string, std::string> mf;
  if (auto zip = zipguard::OpenFd(fd->Get(), name)) {
    if (auto entry = (*zip)->Open("META-INF/MANIFEST.MF")) {
      if (auto text = (*entry)->ReadAll(1 << 20)) mf = modinfo::ParseManifest(*text);
    }
  }
  const std::string file = sf->PathOf(name).string();
  std::vector<std::string> cp_entries;
  if (auto cp = Words(mf["Class-Path"]); !cp.empty()) {
    std::vector<std::string> entries;
    for (const auto& w : cp) {
      // A URL with a scheme of its own leads wherever it says.
      if (auto colon = w.find(':'); colon != std::string::npos && w.find('/') > colon) {
        return Fail(NotInFolder(file, w, outcome));
      }
      entries.push_back(Unescape(w));
    }
    const std::string jar_dir = fs::path(name).parent_path().generic_string();
    auto libs = CheckLibraries(*sf, nullptr, jar_dir, entries, file, outcome);
    if (!libs) return Fail(libs.error());
    cp_entries = std::move(entries);
  }
  arg = file;
  // The JVM looks for the manifest's libraries beside the jar it is given: linked beside it too,
  // or, where any one cannot be, all taken from the server folder.
  auto jar_link = LinkInto(mirror, name, fd->Get(), outcome);
  if (!jar_link) return Fail(jar_link.error());
  if (!*jar_link) return held;
  const std::string jar_dir = fs::path(name).parent_path().generic_string();
  for (const auto& entry : cp_entries) {
    auto rel = Within(jar_dir, entry);
    if (!rel || rel->empty() || rel->back() == '/' || rel->back() == '*' || sf->IsDir(*rel)) continue;
    auto lib = sf->OpenRead(*rel);
    if (!lib) continue;
    auto linked = LinkInto(mirror, *rel, lib->Get(), outcome);
    if (!linked) return Fail(linked.error());
    if (!*linked) return held;
  }
  arg = **jar_link;
  return held;
}

std::vector<std::string> LaunchArgs(const Settings& s, const fs::path& dir) {
  return Args(s, false, dir);
}

std::vector<std::string> WindowsLaunchArgs(const Settings& s) { return Args(s, true, {}); }

char32_t BatNoControl(char32_t c) { return IsControl(c) ? U' ' : c; }

std::string BatEscapeTitle(std::string_view text) {
  std::string s = NoControl(text);
  std::string out;
  for (char c : s) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '^':
        out += "^^";
        break;
      case '&':
      case '|':
      case '<':
      case '>':
      case '(':
      case ')':
        out += '^';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string BatQuoteArg(std::string_view arg) {
  std::string s = NoControl(arg);
  std::string out = "\"";
  size_t pending = 0;
  for (char c : s) {
    if (c == '\\') {
      pending++;
      continue;
    }
    if (c == '"') {
      out.append(pending * 2, '\\');
      out += "\"\"";
    } else if (c == '%') {
      out.append(pending, '\\');
      out += "%%";
    } else {
      out.append(pending, '\\');
      out += c;
    }
    pending = 0;
  }
  out.append(pending * 2, '\\');
  out += '"';
  return out;
}

std::string ShQuoteArg(std::string_view arg) { return ShQuote(arg); }

std::string RunBatText(const Settings& s) {
  std::string out;
  out += "@echo off\r\n";
  out += "setlocal DisableDelayedExpansion\r\n";
  out += "chcp 65001 >nul\r\n";
  out += "title " + BatEscapeTitle(s.name) + " - Quarvane\r\n";
  out += "cd /d \"%~dp0\"\r\n";
  out += BatQuoteArg(s.java_path);
  for (auto& a : WindowsLaunchArgs(s)) out += " " + BatQuoteArg(a);
  out += "\r\n";
  out += "pause\r\n";
  return out;
}

std::string RunShText(const Settings& s, const fs::path& dir) {
  std::string out;
  out += "#!/bin/sh\n";
  out += "# " + NoControl(s.name) + " - Quarvane\n";
  out += "cd \"$(dirname \"$0\")\" || exit 1\n";
  out += "exec " + ShQuoteArg(s.java_path);
  for (auto& a : LaunchArgs(s, dir)) out += " " + ShQuoteArg(a);
  out += "\n";
  return out;
}

std::string UserJvmArgsText(const Settings& s) {
  return fmt::format("# Quarvane 生成\n-Xms{}M\n-Xmx{}M\n", s.xms_mb, s.xmx_mb);
}

Status WriteRunBat(const Settings& s, const fs::path& dir) {
  if (std::string_view(s.launch_target).starts_with("args:")) {
    (void)WriteServerFile(dir, "user_jvm_args.txt", UserJvmArgsText(s), 0644);
  }
  if (auto st = WriteServerFile(dir, "run.bat", RunBatText(s), 0644); !st) return st;
  return WriteServerFile(dir, "run.sh", RunShText(s, dir), 0755);
}

bool DangerousJvmArg(std::string_view arg) {
  std::string t = Lower(arg);
  // An argument file or a flags file can carry any option, the dangerous ones included.
  if (t.starts_with("@")) return true;
  for (std::string_view bad : {"-xx:onoutofmemoryerror", "-xx:onerror", "-javaagent", "-agentlib",
                               "-agentpath", "-xrun", "-xx:flags=", "-xx:vmoptionsfile"}) {
    if (t.find(bad) != std::string::npos) return true;
  }
  return false;
}

Status ValidateJVMArgs(const std::vector<std::string>& next,
                       const std::vector<std::string>& current, bool from_host) {
  std::set<std::string_view> have(current.begin(), current.end());
  for (auto& a : next) {
    if (have.count(a)) continue;
    if (HasControl(a)) return Fail(BadRequest("JVM 参数里不能有换行、制表符这类控制字符"));
    if (a.find('"') != std::string::npos) return Fail(BadRequest("JVM 参数里不能有双引号"));
    if (!from_host && !procutil::JvmOptionSafeForRemote(a)) {
      return Fail(Error(403, "会运行命令或加载代理的 JVM 参数只能在本机设置"));
    }
  }
  return Ok();
}

bool IsLog4jFlag(std::string_view arg) {
  return arg == kLog4jNoLookups || arg == kLog4jConf112 || arg == kLog4jConf17;
}

std::vector<std::string> WithJVMFlags(const std::vector<std::string>& user,
                                      const std::vector<std::string>& managed) {
  std::set<std::string> managed_keys;
  for (auto& m : managed) managed_keys.insert(KeyOf(m));
  std::set<std::string> kept;
  std::vector<std::string> out;
  for (auto& a : user) {
    if (!managed_keys.count(KeyOf(a))) {
      out.push_back(a);
      continue;
    }
    bool is_managed = std::find(managed.begin(), managed.end(), a) != managed.end();
    if (is_managed && !kept.count(a)) {
      kept.insert(a);
      out.push_back(a);
    }
  }
  for (auto& m : managed) {
    if (!kept.count(m)) {
      kept.insert(m);
      out.push_back(m);
    }
  }
  return out;
}

std::optional<std::pair<bool, std::string>> Log4jPlanCached(const std::string& mc) {
  static const struct {
    const char* from;
    bool flag;
    const char* file;
  } kRows[] = {{"1.18.1", false, ""},
               {"1.17", true, ""},
               {"1.12", true, "log4j2_112-116.xml"},
               {"1.7", true, "log4j2_17-111.xml"}};
  for (auto& r : kRows) {
    auto d = mcsrc::NewerOrEqualCached(mc, r.from);
    if (!d.decided) return std::nullopt;
    if (d.newer_or_equal) return std::make_pair(r.flag, std::string(r.file));
  }
  return std::make_pair(false, std::string());
}

std::vector<std::string> Log4jFlags(const Settings& s, const fs::path& dir,
                                    const std::optional<std::pair<bool, std::string>>& plan,
                                    bool proxy) {
  if (proxy) return {};
  std::vector<std::string> flags;
  if (plan) {
    if (plan->first) flags.emplace_back(kLog4jNoLookups);
    if (!plan->second.empty()) flags.push_back("-Dlog4j.configurationFile=" + plan->second);
  } else {
    for (auto& e : s.extra_jvm) {
      if (IsLog4jFlag(e)) flags.push_back(e);
    }
  }
  std::vector<std::string> out;
  constexpr std::string_view kConf = "-Dlog4j.configurationFile=";
  for (auto& f : flags) {
    if (std::string_view(f).starts_with(kConf)) {
      if (!ServerHas(dir, f.substr(kConf.size()))) continue;
    }
    out.push_back(f);
  }
  return out;
}

}  // namespace qv::inst
