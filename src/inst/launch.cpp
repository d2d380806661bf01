#include "inst/launch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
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
#include "inst/realpath.h"
#include "mcsrc/registry.h"
#include "modinfo/jarfacts.h"
#include "platform/fs.h"
#include "procutil/codeopts.h"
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
constexpr std::string_view kArgsWhat = "这台服务器的启动参数文件";
// Argument files in argument files are words of their own to the JVM; a flags file in an options
// file in an argument file is as deep as the JVM itself reads.
constexpr int kMaxNested = 3;
// Folders below a folder of the launch line, as deep as a tree the start walks may be.
constexpr int kMaxDepth = 128;

std::vector<std::string> ManifestWords(std::string_view text) {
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

// A file the door opened (`fd`, for `rel` inside the server folder) checked as code the server
// runs (`what` names it in a refusal). Empty when it is not there; a link that leads out, or a
// file others may change, refuses the start.
Result<platform::OwnedFd> Checked(const atomicfile::ServerFolder& sf, Result<atomicfile::Fd> fd,
                                  std::string_view what, const std::string& rel,
                                  std::string_view outcome) {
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

// A file of the launch line, `rel` inside the server folder, opened through the folder's door and
// checked (Checked).
Result<platform::OwnedFd> OpenLaunchFile(const atomicfile::ServerFolder& sf, std::string_view what,
                                         const std::string& rel, std::string_view outcome) {
  return Checked(sf, sf.OpenRead(rel), what, rel, outcome);
}

Error Missing(std::string_view what, const fs::path& path, std::string_view outcome) {
  return Error(404, fmt::format("找不到{} {}，{}", what, path.string(), outcome))
      .WithCode(code::kNotFound);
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

Error LibraryLeadsOut(Error e, std::string_view entry, std::string_view outcome,
                      std::string_view what = kLibWhat) {
  e.message = fmt::format("{}「{}」：{}，{}", what, entry, e.message, outcome);
  return e;
}

// A name the launcher takes for a jar when it expands "dir/*" (its wildcard rule).
bool LauncherJarName(std::string_view name) {
  return name.size() > 4 && (name.ends_with(".jar") || name.ends_with(".JAR"));
}

// A name System.loadLibrary looks for in a library folder (lib<name>.so).
bool NativeLibraryName(std::string_view name) {
  return name.size() > 6 && name.starts_with("lib") && name.ends_with(".so");
}

// What of a folder on a launch line the JVM reads.
enum class FolderUse {
  kStar,     // the jars directly in it ("dir/*", the extension folders)
  kLibs,     // the native libraries directly in it, by file name
  kTree,     // everything below it (a class folder, a folder of modules)
  kClasses,  // the classes below it: the JVM's own class path "." (the server folder)
  kLook,     // nothing handed over: a folder a word of the launch line names, looked through
};

// A name the class loader reads a class from.
bool ClassName(std::string_view name) { return name.size() > 6 && name.ends_with(".class"); }

// A folder of the launch line, `at` inside the server folder, made again in the start's launch
// folder: the folders in it made there through that folder's descriptors, each once, and each
// file the JVM would read from it opened through the door, checked and hard-linked from its
// descriptor, so the JVM reads nothing of the server folder by name, whatever is added or
// swapped there later. Every file is checked even where no link can be made (the server on
// another disk): the JVM is then given the server folder's own name. A link in it that leads out
// refuses the start, as it would be read.
class FolderPin {
 public:
  FolderPin(const atomicfile::ServerFolder& sf, LaunchFolder* mirror, FolderUse use,
            std::string_view entry, std::string_view outcome, std::string_view what = kLibWhat)
      : sf_(sf), mirror_(mirror), use_(use), entry_(entry), outcome_(outcome), what_(what) {}

  // The launch folder's name for the folder, or nothing where it could not be made whole.
  Result<std::optional<std::string>> Pin(const std::string& at) {
    linking_ = mirror_ && !mirror_->Empty() && use_ != FolderUse::kLook;
    Made top{nullptr, at};
    if (linking_) {
      auto folder = mirror_->OpenFolder(at, outcome_);
      if (!folder) return Fail(folder.error());
      top.fd = std::move(*folder);
    }
    if (auto st = Walk(top, 0); !st) return Fail(st.error());
    if (!linking_) return std::optional<std::string>();
    return std::optional<std::string>(at.empty() ? mirror_->Path().string()
                                                 : (mirror_->Path() / at).string());
  }

 private:
  // A folder of the launch folder, made when the first name is put in it (at once for a whole
  // tree, where an empty folder is what the JVM finds too).
  struct Made {
    Made* above;
    std::string rel;
    platform::OwnedFd fd;
  };

  Result<int> Ensure(Made& m) {
    if (m.fd) return m.fd.Get();
    auto at = Ensure(*m.above);
    if (!at) return Fail(at.error());
    auto made = mirror_->SubFolder(*at, m.rel, outcome_);
    if (!made) return Fail(made.error());
    m.fd = std::move(*made);
    return m.fd.Get();
  }

  bool Wanted(const atomicfile::ListEntry& e, atomicfile::EntryKind kind) const {
    switch (use_) {
      case FolderUse::kStar:
        return LauncherJarName(e.name);
      case FolderUse::kLibs:
        return NativeLibraryName(e.name);
      case FolderUse::kClasses:
        return kind == atomicfile::EntryKind::kDir || ClassName(e.name);
      case FolderUse::kTree:
      case FolderUse::kLook:
        return true;
    }
    return true;
  }

  Status Walk(Made& here, int depth) {
    const std::string& rel = here.rel;
    if (depth > kMaxDepth) {
      return Fail(Error(400, fmt::format("{}「{}」里的文件夹层数太多（超过 {} 层），{}", what_,
                                         entry_, kMaxDepth, outcome_)));
    }
    auto list = sf_.ListHeld(rel, false);
    if (!list) {
      if (list.error().Is(code::kNotFound)) return Ok();
      return Fail(LibraryLeadsOut(list.error(), entry_, outcome_, what_));
    }
    // A link inside back to a folder on the way would make names without end; the JVM finds
    // what is there by the first of them.
    struct stat st {};
    if (::fstat(list->dir.Get(), &st) != 0) return Fail(platform::ErrnoError(errno, "fstat"));
    const std::pair<dev_t, ino_t> self{st.st_dev, st.st_ino};
    if (!above_.insert(self).second) return Ok();
    if (linking_ && use_ != FolderUse::kClasses) {
      if (auto made = Ensure(here); !made) return Fail(made.error());
    }
    for (const auto& e : list->entries) {
      const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      const auto kind = e.kind == atomicfile::EntryKind::kLink ? e.target : e.kind;
      if (!Wanted(e, kind)) continue;
      if (e.leads_out) {
        // The class path "." as handed over holds only what was checked: a folder outside is
        // not in it. Given by the server folder's own name, the JVM would follow it.
        if (use_ == FolderUse::kClasses && linking_ && !ClassName(e.name)) continue;
        return Fail(LibraryLeadsOut(atomicfile::ServerFolder::LeadsOut(child, false), entry_,
                                    outcome_, what_));
      }
      const bool tree = use_ == FolderUse::kTree || use_ == FolderUse::kClasses ||
                        use_ == FolderUse::kLook;
      if (kind == atomicfile::EntryKind::kDir && tree) {
        Made below{&here, child};
        if (auto st = Walk(below, depth + 1); !st) return st;
        continue;
      }
      if (kind != atomicfile::EntryKind::kFile || use_ == FolderUse::kLook) continue;
      auto fd = Checked(sf_, sf_.OpenReadIn(*list, e.name), kLibWhat, child, outcome_);
      if (!fd) return Fail(fd.error());
      if (!*fd || !linking_) continue;
      auto at = Ensure(here);
      if (!at) return Fail(at.error());
      auto linked = mirror_->LinkIn(*at, child, fd->Get(), outcome_);
      if (!linked) return Fail(linked.error());
      if (!*linked) linking_ = false;
    }
    above_.erase(self);
    return Ok();
  }

  const atomicfile::ServerFolder& sf_;
  LaunchFolder* mirror_;
  FolderUse use_;
  std::string_view entry_, outcome_, what_;
  bool linking_ = false;
  std::set<std::pair<dev_t, ino_t>> above_;
};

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

bool Blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The options of a -XX:VMOptionsFile as the JVM reads them: split at blanks, a quote (" or ')
// holding everything up to the same quote, blanks and line ends too. With `flags`, those of a
// -XX:Flags file: a "#" before an option starting a comment to the end of the line, a line end
// ending an option even inside quotes, and a quote first in an option kept as it is.
std::vector<std::string> OptionWords(std::string_view text, bool flags) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && Blank(text[i])) ++i;
    if (i >= text.size()) break;
    if (flags && text[i] == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    std::string word;
    char quote = 0;
    bool first = true;
    for (; i < text.size(); ++i, first = false) {
      const char c = text[i];
      if (flags && c == '\n') break;
      if (quote) {
        if (c == quote) {
          quote = 0;
        } else {
          word += c;
        }
      } else if (Blank(c)) {
        break;
      } else if ((c == '"' || c == '\'') && !(flags && first)) {
        quote = c;
      } else {
        word += c;
      }
    }
    out.push_back(std::move(word));
  }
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

// One option written so that OptionWords reads it back as it is, or nothing where its quotes
// leave no way to.
std::optional<std::string> QuoteOptionWord(std::string_view w, bool flags) {
  const bool plain = std::ranges::none_of(w, [](char c) { return Blank(c) || c == '"' || c == '\''; });
  if (plain && !w.empty()) return std::string(w);
  if (flags && (w.find('\n') != std::string_view::npos || w.empty())) return std::nullopt;
  for (char q : {'"', '\''}) {
    if (w.find(q) != std::string_view::npos) continue;
    // A flags file keeps a quote first in an option as it is: the quote opens after the flag's
    // name (or its first character).
    if (flags) {
      const std::size_t eq = w.find('=');
      const std::size_t at = eq == std::string_view::npos || eq == 0 ? 1 : eq + 1;
      return std::string(w.substr(0, at)) + q + std::string(w.substr(at)) + q;
    }
    return q + std::string(w) + q;
  }
  return std::nullopt;
}

// How the words of a launch line are read.
enum class Reader {
  kLauncher,  // the launcher's command line: @ words are argument files
  kArgFile,   // an argument file: an @ word is a word like any other
  kOptions,   // a -XX:VMOptionsFile: JVM options only
  kFlags,     // a -XX:Flags file: -XX flags written without "-XX:"
};

// A sealed copy, in the program's own memory, of `text`: what the JVM reads in place of a file of
// options, by /dev/fd/N.
Result<platform::OwnedFd> SealedCopy(std::string_view text) {
  platform::OwnedFd copy(::memfd_create("quarvane-launch-args", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) return Fail(platform::ErrnoError(errno, "memfd_create"));
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(copy.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(platform::ErrnoError(errno, "write"));
    done += static_cast<std::size_t>(n);
  }
  // Nobody, the server included, changes the copy afterwards.
  (void)::fcntl(copy.Get(), F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
  return copy;
}

// The text of a file of options held at `fd`, read from the descriptor, at most 1 MB.
Result<std::string> ReadOptions(int fd, std::string_view what, const std::string& file,
                                std::string_view outcome) {
  constexpr std::size_t kMax = 1 << 20;
  std::string text;
  char buf[64 * 1024];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return Fail(Error(500, fmt::format("{} {} 读不出来：{}，{}", what, file,
                                         atomicfile::WhyUnreadable(errno), outcome)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    off += n;
    if (text.size() > kMax) {
      return Fail(Error(400, fmt::format("{} {} 超过 1 MB，不像是启动参数，{}", what, file, outcome)));
    }
  }
  return text;
}

// Whether `path`, a name outside the server folder already held to the rule, is a folder;
// nothing when it is not there.
std::optional<bool> OutsideFolder(const fs::path& path) {
  platform::OwnedFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? std::nullopt : std::optional<bool>(false);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

// What a word of the launch line may name a file or folder by, whatever the option: the word
// itself when it is no option, each element of a list in it (split at ":", and at "," too), and
// what follows each "=" in one of them.
std::vector<std::string> NamesIn(std::string_view word) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view name) {
    if (!name.empty() && std::ranges::find(out, name) == out.end()) out.emplace_back(name);
  };
  const auto piece = [&](std::string_view p) {
    if (!p.starts_with('-')) add(p);
    for (std::size_t eq = p.find('='); eq != std::string_view::npos; eq = p.find('=', eq + 1)) {
      add(p.substr(eq + 1));
    }
  };
  piece(word);
  for (const auto& part : Split(word, ':')) {
    piece(part);
    for (const auto& item : Split(part, ',')) piece(item);
  }
  return out;
}

// The keys and values of a Java properties file, as far as a port's settings go: a line each,
// "#" and "!" starting comments, the key ending at "=", ":" or a blank.
std::map<std::string, std::string> PropertiesOf(std::string_view text) {
  std::map<std::string, std::string> out;
  for (const auto& raw : Split(text, '\n')) {
    std::string_view line = raw;
    while (!line.empty() && Blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && Blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    const std::size_t end = line.find_first_of("=: \t\f");
    std::string_view value = end == std::string_view::npos ? "" : line.substr(end + 1);
    while (!value.empty() && (Blank(value.front()) || value.front() == '=' || value.front() == ':')) {
      value.remove_prefix(1);
    }
    out[std::string(line.substr(0, end))] = std::string(value);
  }
  return out;
}

// A class data archive that names its base archive inside itself (the JVM's own mark of a
// dynamic archive, first in its header).
bool TopArchive(int fd) {
  std::uint32_t magic = 0;
  return ::pread(fd, &magic, sizeof magic, 0) == sizeof magic && magic == 0xf00baba8u;
}

// The words of a start's launch line walked with the table of what the JVM reads code from
// (procutil::CodeOptions), each value rewritten as its row says: what lies inside the server
// folder opened through the door, checked, and pinned as a hard link in the start's launch folder
// (or, where no link can be made, given by the server folder's own name once checked); what lies
// outside it held to the rule with everything it names and pinned where it can be; a file of
// more options read from its checked descriptor and handed over as a sealed copy naming what was
// pinned; what cannot be checked refused in words.
class LinePinner {
 public:
  LinePinner(const atomicfile::ServerFolder& sf, LaunchFolder* mirror,
             std::optional<fs::path> java_home, std::string_view outcome)
      : sf_(sf), mirror_(mirror), java_home_(std::move(java_home)), outcome_(outcome) {}

  // The words [from, to) of `words`, read as `how` reads them, rewritten in place. `file` is
  // where they come from, for refusals ("" for the server's own JVM arguments).
  Status Words(std::vector<std::string>& words, std::size_t from, std::size_t to, Reader how,
               const std::string& file, int depth) {
    const bool launcher = how == Reader::kLauncher || how == Reader::kArgFile;
    bool at_files = how == Reader::kLauncher;
    bool source = false;
    for (std::size_t i = from; i < to; ++i) {
      std::string& w = words[i];
      if (how == Reader::kFlags) {
        const std::string as = "-XX:" + w;
        if (auto st = Ports(as, file); !st) return st;
        auto m = procutil::MatchCodeOption(as);
        if (!m || m->next || Unpinned(*m->row)) {
          if (auto st = Named(as, file); !st) return st;
        }
        if (!m || m->next) continue;
        auto v = Value(*m->row, std::string_view(as).substr(m->value_at), file, depth);
        if (!v && Later(v.error())) continue;
        if (!v) return Fail(v.error());
        w = as.substr(4, m->value_at - 4) + *v;
        continue;
      }
      if (launcher) {
        if (w == "--disable-@files") at_files = false;
        if (w == "--source" || w.starts_with("--source=")) source = true;
        // An argument file is known by the table, as every other file of options is: "@@" is
        // the launcher's escape of a word that starts with "@".
        if (at_files && !w.starts_with("@@")) {
          if (auto m = procutil::MatchCodeOption(w);
              m && m->row->source == procutil::CodeSource::kArgFile) {
            auto copy = Value(*m->row, std::string_view(w).substr(m->value_at), file, depth);
            if (!copy && Later(copy.error())) continue;
            if (!copy) return Fail(copy.error());
            w = w.substr(0, m->value_at) + *copy;
            continue;
          }
        }
        // The first word that is no option is what the launcher runs; the rest is its own.
        if (!w.starts_with('-')) {
          if (source || w.ends_with(".java")) {
            auto v = File(w, SourceRow().what);
            if (!v) return Fail(v.error());
            w = *v;
          } else if (auto st = Named(w, file); !st) {
            return st;
          }
          return Runs(words, i, to, file);
        }
      }
      if (auto st = Ports(w, file); !st) return st;
      auto m = procutil::MatchCodeOption(w);
      if (!m) {
        if (auto st = Named(w, file); !st) return st;
        if (launcher && procutil::TakesNextWord(w) && i + 1 < to) {
          if (auto st = Named(words[++i], file); !st) return st;
        }
        continue;
      }
      std::string* value = &w;
      std::size_t at = m->value_at;
      if (m->next) {
        if (i + 1 >= to) {
          return Fail(Error(400, fmt::format("{}JVM 参数「{}」后面少了它要的值，{}", Where(file),
                                             m->row->option, outcome_)));
        }
        value = &words[++i];
        at = 0;
      }
      if (Unpinned(*m->row)) {
        if (auto st = Named(*value, file); !st) return st;
      }
      if (ClassPathRow(*m->row)) class_path_ = true;
      auto v = Value(*m->row, std::string_view(*value).substr(at), file, depth);
      if (!v && Later(v.error())) continue;
      if (!v) return Fail(v.error());
      *value = value->substr(0, at) + *v;
      // -jar and -m name what the launcher runs, like a main class.
      if (launcher && m->row->source == procutil::CodeSource::kJar) {
        class_path_ = true;
        return Rest(words, i + 1, to, file);
      }
      // A module runs with no class path unless one is given.
      if (launcher && (m->row->option == "-m" || m->row->option == "--module")) {
        return Rest(words, i + 1, to, file);
      }
    }
    return Ok();
  }

  // The JVM options on the line that open a port through which another user of this computer
  // could run code as the owner: refused when met (a debugger's), or at the end of the line
  // (JmxPorts), once every property that decides it has been read.
  Status Ports(std::string_view w, const std::string& file) {
    const auto jdwp = [&](std::string_view option) {
      return Fail(Error(403, fmt::format(
          "{}JVM 参数「{}」让 Java 开一个调试端口：本机的端口这台电脑上的每个用户都连得上，别的用户"
          "可以通过它让这台服务器以你的身份运行任何代码。要查看运行中的服务器，请用同一个用户在本机"
          "直接连它（比如 jcmd <进程号> 或 jconsole 里选这个进程），那样不用开端口，{}",
          Where(file), option, outcome_)));
    };
    if (w == "-agentlib:jdwp" || w.starts_with("-agentlib:jdwp=")) return jdwp("-agentlib:jdwp");
    if (w.starts_with("-Xrunjdwp")) return jdwp("-Xrunjdwp");
    if (w.starts_with("-agentpath:")) {
      const std::string_view lib = w.substr(11, w.find('=') == std::string_view::npos
                                                    ? std::string_view::npos
                                                    : w.find('=') - 11);
      if (fs::path(std::string(lib)).filename() == "libjdwp.so") return jdwp("-agentpath:…/libjdwp.so");
    }
    constexpr std::string_view kJmx = "-Dcom.sun.management.";
    if (w.starts_with(kJmx)) {
      const std::size_t eq = w.find('=');
      const std::string key(w.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2));
      jmx_[key] = eq == std::string_view::npos ? "" : std::string(w.substr(eq + 1));
    }
    return Ok();
  }

 public:
  // A JMX port of the line that takes connections without a password or in the clear (the JVM's
  // defaults are both on, so only a line that turns one off is refused).
  Status JmxPorts() {
    // The management configuration file sets the same properties; the line's own win over it.
    std::map<std::string, std::string> props;
    if (auto it = jmx_.find("com.sun.management.config.file"); it != jmx_.end()) {
      auto text = ManagementFile(it->second);
      if (!text) return Fail(text.error());
      props = PropertiesOf(*text);
    }
    for (const auto& [k, v] : jmx_) props[k] = v;
    const auto got = [&](std::string_view key) -> const std::string* {
      auto it = props.find(fmt::format("com.sun.management.jmxremote.{}", key));
      return it == props.end() ? nullptr : &it->second;
    };
    const auto off = [&](std::string_view key) {
      const std::string* v = got(key);
      return v && Lower(*v) != "true";
    };
    const std::string* port = got("port");
    if (!port) port = got("rmi.port");
    if (!port || (!off("authenticate") && !off("ssl"))) return Ok();
    return Fail(Error(403, fmt::format(
        "JVM 参数「-Dcom.sun.management.jmxremote.{}」开了一个{}的 JMX 端口：本机的端口这台电脑上的"
        "每个用户都连得上，别的用户可以通过它让这台服务器以你的身份运行代码。要查看运行中的服务器，"
        "请去掉这个端口，用同一个用户在本机直接连它（比如 jcmd <进程号> 或 jconsole 里选这个进程），"
        "那样不用开端口；一定要端口的话，请用密码文件（-Dcom.sun.management.jmxremote.password.file）"
        "并打开 SSL，{}",
        got("port") ? "port" : "rmi.port", off("authenticate") ? "不用密码" : "不加密", outcome_)));
  }

 private:
  // Rows whose value the table hands over as it is: what it names is held to the rule as any
  // other word's.
  static bool Unpinned(const procutil::CodeOption& row) {
    using procutil::CodeSource;
    return row.source == CodeSource::kName || row.source == CodeSource::kNotRead ||
           row.source == CodeSource::kJdkLibrary;
  }

  bool Later(const Error& e) const { return judge_only_ && e.Is(code::kNotFound); }

  // The text of the management configuration file `name` (held to the rule with the rest of the
  // line), read from what was checked; none when it is not there.
  Result<std::string> ManagementFile(std::string_view name) {
    constexpr std::string_view kWhat = "这台服务器启动时 Java 读的管理配置文件";
    auto rel = Within("", name);
    if (!rel || rel->empty()) {
      auto fd = Outside(name, kWhat);
      if (!fd) return fd.error().Is(code::kNotFound) ? Result<std::string>() : Fail(fd.error());
      return ReadOptions(fd->first.Get(), kWhat, fd->second.string(), outcome_);
    }
    auto fd = OpenLaunchFile(sf_, kWhat, *rel, outcome_);
    if (!fd) return Fail(fd.error());
    if (!*fd) return std::string();
    return ReadOptions(fd->Get(), kWhat, sf_.PathOf(*rel).string(), outcome_);
  }

  static bool ClassPathRow(const procutil::CodeOption& row) {
    return row.source == procutil::CodeSource::kLauncherPaths ||
           row.option == "-Djava.class.path=";
  }

  // What the launcher runs is words[at] (a main class, or a source file): a line that gives no
  // class path has the JVM read classes from the folder it runs in ("."), so that folder's
  // classes are handed over pinned, as -cp's would be. Then the words the server is given.
  Status Runs(std::vector<std::string>& words, std::size_t at, std::size_t to,
              const std::string& file) {
    std::size_t main = at;
    if (!class_path_ && mirror_ && !mirror_->Empty()) {
      class_path_ = true;
      FolderPin pin(sf_, mirror_, FolderUse::kClasses, ".", outcome_);
      auto made = pin.Pin("");
      if (!made) return Fail(made.error());
      const std::string given = made->value_or(sf_.Root().string());
      if (auto st = Listable(given); !st) return st;
      words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), {"-cp", given});
      main += 2;
      to += 2;
    }
    return Rest(words, main + 1, to, file);
  }

  // The words the server itself is given: each held to the rule as a word of its own.
  Status Rest(const std::vector<std::string>& words, std::size_t from, std::size_t to,
              const std::string& file) {
    for (std::size_t i = from; i < to && i < words.size(); ++i) {
      if (auto st = Named(words[i], file); !st) return st;
    }
    return Ok();
  }

  // Every existing file or folder `word` names (NamesIn), held to the rule with everything below
  // it whatever the option does with it: inside the server folder through its door (a link out
  // refused), outside it as a chosen folder is. What names nothing that exists is left as is.
  Status Named(std::string_view word, const std::string& file) {
    const std::size_t eq = word.find('=');
    const std::string what = fmt::format(
        "{}启动参数「{}」写到的", Where(file),
        word.starts_with('-') && eq != std::string_view::npos ? word.substr(0, eq) : word);
    for (const auto& name : NamesIn(word)) {
      if (auto st = NamedOne(what, name); !st) return st;
    }
    return Ok();
  }

  Status NamedOne(const std::string& what, const std::string& name) {
    auto rel = Within("", name);
    if (!rel) {
      const fs::path path = OutsidePath(name);
      struct stat st {};
      // What the JVM finds nothing at (or cannot look into) it reads nothing from.
      if (::stat(path.c_str(), &st) != 0) return Ok();
      // A device holds no one's code: what counts is who may put another at its name.
      if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && app::TrustedUser(st.st_uid)) {
        auto real = RealPathStrict(path);
        return app::CheckRunnable(what, fs::path(real ? *real : path.string()).parent_path(),
                                  outcome_);
      }
      if (auto ok = app::CheckRunnable(what, path, outcome_); !ok) return ok;
      if (S_ISDIR(st.st_mode)) return app::CheckTree(what, path, outcome_);
      return Ok();
    }
    auto info = sf_.Stat(*rel);
    if (!info) {
      if (!info.error().Is(atomicfile::kCodeOutside)) return Ok();
      Error e = info.error();
      e.message = fmt::format("{}「{}」：{}，{}", what, name, e.message, outcome_);
      return Fail(std::move(e));
    }
    if (!*info) return Ok();
    if ((*info)->kind == atomicfile::EntryKind::kDir) {
      FolderPin look(sf_, nullptr, FolderUse::kLook, name, outcome_, what);
      if (auto made = look.Pin(*rel); !made) return Fail(made.error());
      return Ok();
    }
    if ((*info)->kind != atomicfile::EntryKind::kFile) return Ok();
    auto fd = OpenLaunchFile(sf_, what, *rel, outcome_);
    if (!fd) return Fail(fd.error());
    return Ok();
  }

 public:
  // A file of options held at `fd` (`name` for refusals), rewritten: the name of a sealed copy.
  Result<std::string> Copy(int fd, const std::string& name, Reader how, std::string_view what,
                           int depth) {
    if (depth >= kMaxNested) {
      return Fail(Error(400, fmt::format("{} {} 是套在别的参数文件里的参数文件，套得太深了（超过 {} 层），{}",
                                         what, name, kMaxNested, outcome_)));
    }
    auto text = ReadOptions(fd, what, name, outcome_);
    if (!text) return Fail(text.error());
    std::vector<std::string> words =
        how == Reader::kArgFile ? ArgWords(*text) : OptionWords(*text, how == Reader::kFlags);
    if (auto st = Words(words, 0, words.size(), how, name, depth + 1); !st) return Fail(st.error());
    std::string out;
    for (const auto& w : words) {
      if (how == Reader::kArgFile) {
        out += QuoteArgWord(w) + "\n";
        continue;
      }
      auto q = QuoteOptionWord(w, how == Reader::kFlags);
      if (!q) {
        return Fail(Error(400, fmt::format("{} {} 里的「{}」没法原样转给 Java（引号套不下），{}",
                                           what, name, w, outcome_)));
      }
      out += *q + "\n";
    }
    auto copy = SealedCopy(out);
    if (!copy) return Fail(copy.error());
    std::string path = platform::InheritedPath(copy->Get());
    held_.push_back(std::move(*copy));
    return path;
  }

  // The jar at `name` (the launcher's -jar, a Java agent) with the libraries its manifest's
  // `lists` name beside it, which the JVM looks for beside the jar it is given: linked beside it
  // too, or, where any one cannot be, all taken from the server folder.
  Result<std::string> Jar(std::string_view name, std::string_view what,
                          std::initializer_list<std::string_view> lists) {
    auto rel = Within("", name);
    if (!rel || rel->empty()) {
      auto fd = Outside(name, what);
      if (!fd) return Fail(fd.error());
      auto mf = Manifest(fd->first.Get(), name);
      for (auto list : lists) {
        if (!ManifestWords(mf[std::string(list)]).empty()) {
          return Fail(Error(403, fmt::format("{} {} 在服务器文件夹外面，它的清单还要加载别的库，Quarvane "
                                             "没法把它们一起检查好交给 Java（把它和它要的库放进服务器文件夹就行），{}",
                                             what, fd->second.string(), outcome_)));
        }
      }
      return LinkOutside(fd->second, fd->first.Get());
    }
    auto fd = OpenLaunchFile(sf_, what, *rel, outcome_);
    if (!fd) return Fail(fd.error());
    // One that is missing is refused too: left to the JVM, it could be put there after the check.
    if (!*fd) return Fail(Missing(what, sf_.PathOf(*rel), outcome_));
    const std::string file = sf_.PathOf(*rel).string();
    const std::string jar_dir = fs::path(*rel).parent_path().generic_string();
    auto mf = Manifest(fd->Get(), *rel);
    std::vector<std::string> entries;
    for (auto list : lists) {
      for (const auto& w : ManifestWords(mf[std::string(list)])) {
        // A URL with a scheme of its own leads wherever it says.
        if (auto colon = w.find(':'); colon != std::string::npos && w.find('/') > colon) {
          return Fail(NotInFolder(file, w, outcome_));
        }
        auto at = Within(jar_dir, Unescape(w));
        if (!at) return Fail(NotInFolder(file, w, outcome_));
        entries.push_back(*at);
      }
    }
    auto jar_link = LinkInto(mirror_, *rel, fd->Get(), outcome_);
    if (!jar_link) return Fail(jar_link.error());
    bool linking = jar_link->has_value();
    for (const auto& at : entries) {
      if (at.empty() || sf_.IsDir(at)) {
        FolderPin pin(sf_, linking ? mirror_ : nullptr, FolderUse::kTree, at, outcome_);
        auto made = pin.Pin(at);
        if (!made) return Fail(made.error());
        linking = linking && made->has_value();
        continue;
      }
      auto lib = OpenLaunchFile(sf_, kLibWhat, at, outcome_);
      if (!lib) return Fail(lib.error());
      if (!*lib || !linking) continue;
      auto linked = mirror_->Link(at, lib->Get(), outcome_);
      if (!linked) return Fail(linked.error());
      linking = linked->has_value();
    }
    if (linking) return **jar_link;
    if (auto same = SameEntry(sf_, what, *rel, fd->Get(), outcome_); !same) return Fail(same.error());
    return file;
  }

  std::vector<platform::OwnedFd> TakeHeld() { return std::move(held_); }

  // Judging options as they are saved: a file not there yet is the start's to refuse, as it may
  // well be put there before.
  void JudgeOnly() { judge_only_ = true; }

 private:
  static const procutil::CodeOption& SourceRow() {
    for (const auto& r : procutil::CodeOptions()) {
      if (r.source == procutil::CodeSource::kSourceFile) return r;
    }
    std::abort();
  }

  static std::string Where(const std::string& file) {
    return file.empty() ? std::string() : fmt::format("{} 里的 ", file);
  }

  // What the JVM is given in place of `value` for the option of `row`.
  Result<std::string> Value(const procutil::CodeOption& row, std::string_view value,
                            const std::string& file, int depth) {
    using procutil::CodeSource;
    // The name before the agent's own options.
    const std::size_t stop = row.options_after ? value.find(row.options_after) : std::string_view::npos;
    const std::string_view name = value.substr(0, stop);
    const std::string rest(stop == std::string_view::npos ? "" : value.substr(stop));
    switch (row.source) {
      case CodeSource::kUncheckable:
        return Fail(Error(403, fmt::format("{}{}，{}", Where(file), row.refusal, outcome_)));
      case CodeSource::kName:
      case CodeSource::kNotRead:
        return std::string(value);
      case CodeSource::kJdkLibrary:
        if (auto st = JdkLibrary(row, name); !st) return Fail(st.error());
        return std::string(value);
      case CodeSource::kFile:
      case CodeSource::kSourceFile: {
        auto pinned = File(name, row.what);
        if (!pinned) return Fail(pinned.error());
        return *pinned + rest;
      }
      case CodeSource::kArchive: {
        const auto parts = Split(value, ':');
        std::vector<std::string> out;
        for (const auto& part : parts) {
          auto pinned = File(part, row.what, [&](int fd, const fs::path& shown) -> Status {
            if (parts.size() > 1 || !TopArchive(fd)) return Ok();
            return Fail(Error(403, fmt::format("{} {} 只是上层归档，它自己记着底层归档在哪里，Quarvane "
                                               "查不了那个文件（请把底层归档一起写上：{}<底层归档>:<上层归档>），{}",
                                               row.what, shown.string(), row.option, outcome_)));
          });
          if (!pinned) return Fail(pinned.error());
          if (auto st = Listable(*pinned); !st) return Fail(st.error());
          out.push_back(*pinned);
        }
        return ListOf(out);
      }
      case CodeSource::kJar: {
        return Jar(value, row.what, {"Class-Path"});
      }
      case CodeSource::kAgentJar: {
        auto pinned = Jar(name, row.what, {"Boot-Class-Path", "Class-Path"});
        if (!pinned) return Fail(pinned.error());
        return *pinned + rest;
      }
      case CodeSource::kPaths:
      case CodeSource::kLauncherPaths:
      case CodeSource::kJarFolders:
      case CodeSource::kLibFolders: {
        std::string module;
        std::string_view list = value;
        if (row.module_first) {
          const std::size_t eq = value.find('=');
          if (eq != std::string_view::npos) {
            module = std::string(value.substr(0, eq + 1));
            list = value.substr(eq + 1);
          }
        }
        auto pinned = Paths(row, list);
        if (!pinned) return Fail(pinned.error());
        return module + *pinned;
      }
      case CodeSource::kArgFile:
        return OptionsFile(value, Reader::kArgFile, row.what, depth);
      case CodeSource::kOptionsFile:
        return OptionsFile(value, Reader::kOptions, row.what, depth);
      case CodeSource::kFlagsFile:
        return OptionsFile(value, Reader::kFlags, row.what, depth);
    }
    return std::string(value);
  }

  // A library name the JVM looks up in the Java's own lib folder first, and then wherever the
  // dynamic linker looks: only one in the Java's folder (held to the rule with the rest of it at
  // this start) is what the JVM surely loads.
  Status JdkLibrary(const procutil::CodeOption& row, std::string_view name) {
    auto refuse = [&] {
      return Fail(Error(403, fmt::format("JVM 参数「{}{}」要加载的代理库不在这台服务器用的 Java 里，Java 会"
                                         "到系统的库目录里按名字去找，Quarvane 查不了找到的是哪个文件（别处的"
                                         "代理库请用 -agentpath:<完整路径>），{}",
                                         row.option, name, outcome_)));
    };
    if (name.empty() || name.find('/') != std::string_view::npos || !java_home_) return refuse();
    const std::string lib = fmt::format("lib{}.so", name);
    // Java 8 keeps its libraries one folder deeper.
    for (const fs::path& at : {*java_home_ / "lib" / lib, *java_home_ / "lib" / "amd64" / lib,
                               *java_home_ / "jre" / "lib" / "amd64" / lib}) {
      auto fd = app::OpenRunnable(row.what, at, outcome_);
      if (fd) return Ok();
      if (!fd.error().Is(code::kNotFound)) return Fail(fd.error());
    }
    return refuse();
  }

  // `name` as the JVM resolves it (from the server folder, where it runs) when it lies outside
  // the server folder.
  fs::path OutsidePath(std::string_view name) {
    if (!name.empty() && name.front() == '/') return fs::path(name).lexically_normal();
    if (!real_root_) {
      auto real = RealPathStrict(sf_.Root());
      real_root_ = real ? fs::path(*real) : sf_.Root();
    }
    return (*real_root_ / fs::path(name)).lexically_normal();
  }

  // A file outside the server folder, held to the rule, opened and checked on its descriptor.
  Result<std::pair<platform::OwnedFd, fs::path>> Outside(std::string_view name,
                                                         std::string_view what) {
    const fs::path path = OutsidePath(name);
    auto fd = app::OpenRunnable(what, path, outcome_);
    if (!fd) return Fail(fd.error());
    return std::make_pair(std::move(*fd), path);
  }

  // The file held at `fd` from `path` outside the server folder, hard-linked into the launch
  // folder under a folder of its own (named after no entry of the server folder), its own name
  // kept; its path where no link can be made (another disk, or a file of the administrator's).
  Result<std::string> LinkOutside(const fs::path& path, int fd) {
    if (!mirror_ || mirror_->Empty()) return path.string();
    std::string folder;
    do {
      folder = fmt::format(".outside-{}", ++outside_);
    } while (sf_.Exists(folder) || mirror_->Has(folder));
    std::string base = path.filename().string();
    if (base.empty() || base == "." || base == "..") base = "file";
    auto linked = mirror_->Link(folder + "/" + base, fd, outcome_);
    if (!linked) return Fail(linked.error());
    return linked->value_or(path.string());
  }

  // One file the JVM reads: pinned. `inspect` looks at it (as held) before it is handed over.
  Result<std::string> File(std::string_view name, std::string_view what,
                           const std::function<Status(int, const fs::path&)>& inspect = {}) {
    if (name.empty()) {
      return Fail(Error(400, fmt::format("{}没有写是哪个文件，{}", what, outcome_)));
    }
    auto rel = Within("", name);
    if (!rel || rel->empty()) {
      auto fd = Outside(name, what);
      if (!fd) return Fail(fd.error());
      if (inspect) {
        if (auto st = inspect(fd->first.Get(), fd->second); !st) return Fail(st.error());
      }
      return LinkOutside(fd->second, fd->first.Get());
    }
    auto fd = OpenLaunchFile(sf_, what, *rel, outcome_);
    if (!fd) return Fail(fd.error());
    if (!*fd) return Fail(Missing(what, sf_.PathOf(*rel), outcome_));
    if (inspect) {
      if (auto st = inspect(fd->Get(), sf_.PathOf(*rel)); !st) return Fail(st.error());
    }
    auto linked = LinkInto(mirror_, *rel, fd->Get(), outcome_);
    if (!linked) return Fail(linked.error());
    return linked->value_or(sf_.PathOf(*rel).string());
  }

  // A file of more options: read from its checked descriptor and handed over as a sealed copy.
  Result<std::string> OptionsFile(std::string_view name, Reader how, std::string_view what,
                                  int depth) {
    auto rel = Within("", name);
    if (!rel || rel->empty()) {
      auto fd = Outside(name, what);
      if (!fd) return Fail(fd.error());
      return Copy(fd->first.Get(), fd->second.string(), how, what, depth);
    }
    auto fd = OpenLaunchFile(sf_, what, *rel, outcome_);
    if (!fd) return Fail(fd.error());
    if (!*fd) return Fail(Missing(what, sf_.PathOf(*rel), outcome_));
    return Copy(fd->Get(), sf_.PathOf(*rel).string(), how, what, depth);
  }

  // The list of a class path, a module path or library folders, each entry handed over as the
  // row says. One that is not there is passed over, as the JVM passes it over.
  Result<std::string> Paths(const procutil::CodeOption& row, std::string_view list) {
    using procutil::CodeSource;
    std::vector<std::string> out;
    for (const auto& entry : Split(list, ':')) {
      if (entry.empty()) continue;
      // Only the launcher makes "dir/*" (or "*") the jars in dir.
      const bool star = row.source == CodeSource::kLauncherPaths &&
                        (entry == "*" || entry.ends_with("/*"));
      const std::string named = star ? entry.substr(0, entry.size() - 1) : entry;
      const FolderUse use = star || row.source == CodeSource::kJarFolders ? FolderUse::kStar
                            : row.source == CodeSource::kLibFolders      ? FolderUse::kLibs
                                                                         : FolderUse::kTree;
      const bool folders_only =
          row.source == CodeSource::kJarFolders || row.source == CodeSource::kLibFolders;
      auto given = Entry(row, entry, named.empty() ? std::string_view(".") : std::string_view(named),
                         use, star || folders_only, folders_only);
      if (!given) return Fail(given.error());
      if (!*given) continue;
      if (auto st = Listable(**given); !st) return Fail(st.error());
      out.push_back(**given + (star ? "/*" : ""));
    }
    return ListOf(out);
  }

  // One entry of a list (`name`, as written): the name to give the JVM, nothing when it is not
  // there. `folder` says the JVM takes it as a folder whatever it is; `folders_only` that it
  // passes over a file.
  Result<std::optional<std::string>> Entry(const procutil::CodeOption& row, std::string_view entry,
                                           std::string_view name, FolderUse use, bool folder,
                                           bool folders_only) {
    auto rel = Within("", name);
    if (!rel) {
      const fs::path path = OutsidePath(name);
      if (auto st = app::CheckRunnable(row.what, path, outcome_); !st) return Fail(st.error());
      auto dir = OutsideFolder(path);
      if (!dir || (!*dir && folder)) return std::optional<std::string>();
      if (*dir) {
        if (auto st = app::CheckTree(row.what, path, outcome_); !st) return Fail(st.error());
        return std::optional<std::string>(path.string());
      }
      auto fd = Outside(name, row.what);
      if (!fd) return Fail(fd.error());
      auto linked = LinkOutside(fd->second, fd->first.Get());
      if (!linked) return Fail(linked.error());
      return std::optional<std::string>(*linked);
    }
    if (auto st = sf_.Stat(*rel); !st) {
      if (st.error().Is(atomicfile::kCodeOutside)) return Fail(LibraryLeadsOut(st.error(), entry, outcome_));
    }
    if (folder || rel->empty() || sf_.IsDir(*rel)) {
      if (!sf_.IsDir(*rel)) return std::optional<std::string>();
      FolderPin pin(sf_, mirror_, use, entry, outcome_);
      auto made = pin.Pin(*rel);
      if (!made) return Fail(made.error());
      return std::optional<std::string>(made->value_or(sf_.PathOf(*rel).string()));
    }
    if (folders_only) return std::optional<std::string>();
    auto fd = OpenLaunchFile(sf_, kLibWhat, *rel, outcome_);
    if (!fd) return Fail(fd.error());
    if (!*fd) return std::optional<std::string>();
    auto linked = LinkInto(mirror_, *rel, fd->Get(), outcome_);
    if (!linked) return Fail(linked.error());
    return std::optional<std::string>(linked->value_or(sf_.PathOf(*rel).string()));
  }

  static std::string ListOf(const std::vector<std::string>& parts) { return Joined(parts, ':'); }

  // A ":" in a name would split it in two on the JVM's list.
  Status Listable(const std::string& given) const {
    if (given.find(':') == std::string::npos) return Ok();
    return Fail(Error(400, fmt::format("{} 的路径里有冒号，放不进 Java 的列表，{}", given, outcome_)));
  }

  std::map<std::string, std::string> Manifest(int fd, std::string_view name) {
    if (auto zip = zipguard::OpenFd(fd, name)) {
      if (auto entry = (*zip)->Open("META-INF/MANIFEST.MF")) {
        if (auto text = (*entry)->ReadAll(1 << 20)) return modinfo::ParseManifest(*text);
      }
    }
    return {};
  }

  const atomicfile::ServerFolder& sf_;
  LaunchFolder* mirror_;
  std::optional<fs::path> java_home_;
  std::string_view outcome_;
  std::optional<fs::path> real_root_;
  int outside_ = 0;
  std::vector<platform::OwnedFd> held_;
  bool class_path_ = false;
  bool judge_only_ = false;
  // The JVM's management properties as the line sets them, the last one given winning.
  std::map<std::string, std::string> jmx_;
};

}  // namespace

Result<std::vector<platform::OwnedFd>> PinLaunchFile(const Settings& s, const fs::path& dir,
                                                     LaunchFolder* mirror,
                                                     std::vector<std::string>& args,
                                                     std::string_view outcome) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  std::optional<fs::path> home;
  if (auto real = RealPathStrict(s.java_path)) home = app::JavaHome(*real);
  LinePinner pin(*sf, mirror, home, outcome);
  const auto done = [&]() -> Result<std::vector<platform::OwnedFd>> {
    if (auto st = pin.JmxPorts(); !st) return Fail(st.error());
    return pin.TakeHeld();
  };
  std::string_view t = s.launch_target;
  const bool jar = t.starts_with("jar:");
  // Both targets end the line with the file and "nogui" (Args), after "-jar" for a jar.
  const bool targeted = (jar || t.starts_with("args:")) && args.size() >= (jar ? 3u : 2u);
  const std::size_t end = targeted ? args.size() - (jar ? 3 : 2) : args.size();
  // What comes before: the program's own options and the server's JVM arguments.
  if (auto st = pin.Words(args, 0, end, Reader::kLauncher, "", 0); !st) return Fail(st.error());
  if (!targeted) return done();
  std::string& arg = args[args.size() - 2];
  if (jar) {
    auto pinned = pin.Jar(arg, "这台服务器的服务端 jar", {"Class-Path"});
    if (!pinned) return Fail(pinned.error());
    arg = *pinned;
    return done();
  }
  const std::string name = arg.substr(1);
  auto fd = OpenLaunchFile(*sf, kArgsWhat, name, outcome);
  if (!fd) return Fail(fd.error());
  // One that is missing is refused too: left to the JVM, it could be put there after the check.
  if (!*fd) return Fail(Missing(kArgsWhat, sf->PathOf(name), outcome));
  auto copy = pin.Copy(fd->Get(), sf->PathOf(name).string(), Reader::kArgFile, kArgsWhat, 0);
  if (!copy) return Fail(copy.error());
  arg = "@" + *copy;
  return done();
}

Status JudgeJvmOptions(const Settings& s, const fs::path& dir, std::string_view outcome) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  std::optional<fs::path> home;
  if (auto real = RealPathStrict(s.java_path)) home = app::JavaHome(*real);
  LinePinner pin(*sf, nullptr, home, outcome);
  pin.JudgeOnly();
  std::vector<std::string> words = s.extra_jvm;
  if (auto st = pin.Words(words, 0, words.size(), Reader::kLauncher, "", 0); !st) return st;
  return pin.JmxPorts();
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
    // What a start would refuse is not saved: it would only stop the server's next start.
    if (auto m = procutil::MatchCodeOption(a);
        m && m->row->source == procutil::CodeSource::kUncheckable &&
        m->row->holding == procutil::Holding::kRefused) {
      return Fail(BadRequest(fmt::format("{}，这个参数没有保存", m->row->refusal)));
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
