#include "app/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "app/datadir.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "platform/fs.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kElsewhere = "请换一个属于自己的文件夹放 Quarvane";

unsigned Bits(const platform::Owner& o) { return o.mode & 07777; }

Error Refusal(std::string text) { return Error(403, std::move(text)).WithCode(kNotOwn); }

// Whether another user could change what this entry leads to (the sticky bit counting as
// closed wherever it is met).
bool OpenShown(const platform::Owner& o) { return platform::OpenToOthersAbove(o); }

// The number of leading entries of `path` that are `base` and the folders above it: those were
// checked at start. Zero when `path` does not lie inside `base`.
std::size_t CheckedAbove(const fs::path& path, const fs::path& base) {
  if (base.empty()) return 0;
  auto p = path.begin();
  std::size_t n = 0;
  for (const auto& b : base) {
    if (b.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != b) return 0;
    ++p, ++n;
  }
  return p == path.end() ? 0 : n;
}

// The first entry of `path` (absolute, normal) past `base` that is open to others.
std::optional<std::pair<fs::path, platform::Owner>> FirstOpen(const fs::path& path,
                                                               const fs::path& base) {
  const std::size_t skip = CheckedAbove(path, base);
  fs::path at;
  std::size_t i = 0;
  for (const auto& part : path) {
    if (part.empty()) continue;
    at /= part;
    if (i++ < skip) continue;
    auto o = platform::OwnerOf(at, /*follow=*/false);
    // What cannot be looked at cannot be run either: its own error follows when it is used.
    if (!o || !*o) break;
    if (OpenShown(**o)) return std::pair{at, **o};
  }
  return std::nullopt;
}

fs::path Normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// The path with its links resolved, down to the deepest entry that exists.
std::optional<fs::path> RealDeepest(fs::path p) {
  std::error_code ec;
  while (!fs::exists(fs::symlink_status(p, ec)) && p != p.parent_path()) p = p.parent_path();
  auto real = platform::RealPath(p);
  if (!real) return std::nullopt;
  return *real;
}

// What is at stake, in the refusal's words.
enum class Use {
  kRun,   // what runs, or decides what runs
  kKeep,  // a folder the program keeps the owner's files in
};

Error RunnableRefusal(std::string_view what, const fs::path& path, const fs::path& at,
                      const platform::Owner& o, std::string_view outcome, Use use = Use::kRun) {
  const uid_t me = platform::CurrentUser();
  const bool folder = S_ISDIR(o.mode);
  // An entry inside the tree `path` is mended with the whole tree: what else is in it was never
  // looked at past the first fault.
  const bool inside = at != path && CheckedAbove(at, path) > 0;
  const fs::path fix = inside ? path : at;
  std::string place;
  if (inside) {
    place = " 里的 " + at.string();
  } else if (at != path) {
    const bool above = CheckedAbove(path, at) > 0;
    place = above ? " 所在的 " + at.string() : "（实际经过 " + at.string() + "）";
  }
  const std::string_view stake = use == Use::kRun ? "他们能换掉 Quarvane 要运行的东西"
                                                  : "他们能拿走、换掉放在里面的东西";
  if (!TrustedUser(o.uid)) {
    // A link is handed over as itself: a plain chown would change where it leads instead.
    const std::string cmd = fmt::format(
        "sudo chown {}{} '{}'",
        inside || (folder && !S_ISLNK(o.mode)) ? "-R " : S_ISLNK(o.mode) ? "-h " : "",
        platform::UserName(me), fix.string());
    return Refusal(fmt::format(
               "{} {}{} 属于另一个用户 {}，{}，{}。"
               "确认里面的东西可信的话，把它改归自己：{}",
               what, path.string(), place, platform::UserText(o.uid),
               use == Use::kRun ? "Quarvane 不运行别人能换掉的东西"
                                : "Quarvane 不把东西放进别人能拿走、换掉的地方",
               outcome, cmd))
        .WithCommand(cmd);
  }
  const std::string sudo = o.uid == me ? "" : "sudo ";
  if (!o.ModeOpen()) {
    const std::string cmd =
        fmt::format("{}setfacl -b {}'{}'", sudo, inside ? "-R " : "", fix.string());
    return Refusal(fmt::format(
               "{} {}{} 归 {}，但它的访问控制列表（ACL）让别的用户也能{}，{}，{}。"
               "请去掉这些额外的权限：{}",
               what, path.string(), place, platform::UserText(o.uid), folder ? "往里写" : "改动它",
               stake, outcome, cmd))
        .WithCommand(cmd);
  }
  const std::string cmd = fmt::format("{}chmod {}go-w '{}'", sudo, inside ? "-R " : "", fix.string());
  return Refusal(fmt::format(
             "{} {}{} 归 {}，但别的用户也能{}（权限 {:04o}），{}，{}。"
             "请收回别人的写权限：{}",
             what, path.string(), place, platform::UserText(o.uid), folder ? "往里写" : "改动它",
             Bits(o), stake, outcome, cmd))
      .WithCommand(cmd);
}

Status CheckRunnableIn(std::string_view what, const fs::path& given, const fs::path& base,
                       std::string_view outcome, Use use = Use::kRun) {
  const fs::path path = Normal(given);
  if (auto open = FirstOpen(path, base)) {
    return Fail(RunnableRefusal(what, path, open->first, open->second, outcome, use));
  }
  // Then where the links on the way lead.
  auto real = RealDeepest(path);
  if (!real) return Ok();
  auto real_base = base.empty() ? std::nullopt : RealDeepest(base);
  if (auto open = FirstOpen(*real, real_base.value_or(fs::path()))) {
    return Fail(RunnableRefusal(what, path, open->first, open->second, outcome, use));
  }
  return Ok();
}

// What a walk met first that others may change: where, and as it was when opened.
struct Fault {
  fs::path at;
  platform::Owner owner;
};

// Folders deeper than this below where a walk began are not walked: refused, as not seen.
constexpr int kMaxDepth = 128;

// Every entry of the folder open at `top` (its path `top_path`), at any depth, each judged on the
// descriptor it was opened as, so what was judged is what is there: a folder is listed through
// the very descriptor judged, never reopened by its path. Links are entries of their own, judged
// by who made them and never followed. `enter(rel)` says whether a folder at `rel` (relative to
// the top) is walked into; it is judged either way. The first entry open to others, or a tree too
// deep to see whole (its deepest folder, with a zero owner), is the result.
std::optional<Fault> FirstOpenIn(int top, const fs::path& top_path,
                                 const std::function<bool(const fs::path&)>& enter) {
  struct Level {
    DIR* dir;
    fs::path rel;
  };
  std::vector<Level> stack;
  const auto open_level = [&](int at_fd, const fs::path& rel) -> bool {
    int fd = ::openat(at_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    stack.push_back({d, rel});
    return true;
  };
  std::optional<Fault> found;
  // What cannot be listed or looked at cannot be read or run either: its own error follows.
  open_level(top, fs::path());
  while (!stack.empty() && !found) {
    Level& level = stack.back();
    const dirent* e = ::readdir(level.dir);
    if (!e) {
      ::closedir(level.dir);
      stack.pop_back();
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const fs::path rel = level.rel / name;
    platform::OwnedFd fd(::openat(::dirfd(level.dir), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    auto own = platform::OwnerOf(fd.Get());
    if (!own) continue;
    if (OpenShown(*own)) {
      found = Fault{top_path / rel, *own};
    } else if (S_ISDIR(own->mode) && enter(rel)) {
      if (stack.size() >= static_cast<std::size_t>(kMaxDepth)) {
        found = Fault{top_path / rel, platform::Owner{}};
      } else {
        open_level(fd.Get(), rel);
      }
    }
  }
  for (auto& level : stack) ::closedir(level.dir);
  return found;
}

bool EnterAll(const fs::path&) { return true; }

// The folder at `path` (links followed), opened: its real place was held to the rule, and so is
// the open folder itself.
Result<platform::OwnedFd> OpenTop(std::string_view what, const fs::path& path,
                                  std::string_view outcome, Use use) {
  platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return platform::OwnedFd();  // not there, or not a folder: its own error follows
  std::error_code ec;
  const fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.Get()), ec);
  if (ec || !real.is_absolute()) return Fail(Internal("看不出打开的文件夹在哪里：" + path.string()));
  if (auto st = CheckRunnableIn(what, real, DataDir(), outcome, use); !st) return Fail(st.error());
  auto own = platform::OwnerOf(fd.Get());
  if (!own) return Fail(own.error());
  if (OpenShown(*own)) return Fail(RunnableRefusal(what, path, real, *own, outcome, use));
  return fd;
}

Error TooDeep(std::string_view what, const fs::path& path, const fs::path& at,
              std::string_view outcome) {
  return Refusal(fmt::format("{} {} 里的 {} 层数太多（超过 {} 层），Quarvane 看不全里面的东西，{}",
                             what, path.string(), at.string(), kMaxDepth, outcome));
}

// The tree at `path` walked whole (but for what `enter` leaves out), after the path to it.
Status CheckTreeIn(std::string_view what, const fs::path& given, std::string_view outcome,
                   Use use, const std::function<bool(const fs::path&)>& enter) {
  const fs::path path = Normal(given);
  if (auto st = CheckRunnableIn(what, path, DataDir(), outcome, use); !st) return st;
  auto top = OpenTop(what, path, outcome, use);
  if (!top) return Fail(top.error());
  if (!*top) return Ok();
  if (auto fault = FirstOpenIn(top->Get(), path, enter)) {
    if (fault->owner.mode == 0) return Fail(TooDeep(what, path, fault->at, outcome));
    return Fail(RunnableRefusal(what, path, fault->at, fault->owner, outcome, use));
  }
  return Ok();
}

// Entries of the data folder with a check of their own, in words of their own (datadir.cpp,
// runlock.cpp).
bool CheckedApart(std::string_view name) {
  return name == "config.json" || name == "quarvane.lock" || name == "quarvane.sock";
}

}  // namespace

bool TrustedUser(uid_t uid) { return platform::TrustedUser(uid); }

bool Trusted(const platform::Owner& o) { return !o.recorded || TrustedUser(o.uid); }

Error NotOwnEntry(Entry what, const fs::path& path, uid_t owner) {
  const std::string who = platform::UserText(owner);
  const uid_t me = platform::CurrentUser();
  switch (what) {
    case Entry::kSettings:
      return Refusal(fmt::format(
          "数据文件夹里的 {} 属于另一个用户 {}，Quarvane 不照别人写的设置运行，这次启动不再继续。"
          "确认里面的设置可信的话，把它改归自己（sudo chown {} '{}'）；不然删掉它，设置回到默认",
          path.string(), who, platform::UserName(me), path.string()));
    case Entry::kLock:
      return Refusal(fmt::format(
          "数据文件夹里的 {} 属于另一个用户 {}，可能有别人的程序在用这个文件夹，这次启动不再继续。"
          "{}；确认没有别人在用这个文件夹的话，删掉它再启动（sudo rm '{}'）",
          path.string(), who, kElsewhere, path.string()));
    case Entry::kSocket:
      return Refusal(
          fmt::format("数据文件夹里应答用的 {} 属于另一个用户 {}，在那里应答的不是你的 Quarvane，"
                      "这次启动不交给它，也不再继续。{}，或者请管理员查一下是谁占着这个文件夹",
                      path.string(), who, kElsewhere));
  }
  return Refusal(path.string());
}

Error NotOwnPeer(const fs::path& dir, uid_t peer) {
  return Refusal(
      fmt::format("在数据文件夹 {} 上应答的是另一个用户 {}的程序，不是你的 Quarvane，"
                  "这次启动不交给它，也不再继续。{}，或者请管理员查一下是谁占着这个文件夹",
                  dir.string(), platform::UserText(peer), kElsewhere));
}

Result<std::string> CheckDataFolder(const fs::path& dir) {
  const auto folder_refused = [&](const fs::path& real, uid_t owner) {
    return Fail(Refusal(fmt::format(
        "数据文件夹 {}{} 属于另一个用户 {}，Quarvane 不用别人的文件夹，里面的东西一样都没有读。"
        "{}；确认里面的东西都可信的话，也可以把它改归自己（sudo chown -R {} '{}'）",
        dir.string(), real == dir ? "" : "（实际是 " + real.string() + "）",
        platform::UserText(owner), kElsewhere, platform::UserName(platform::CurrentUser()),
        real.string())));
  };
  const auto above_refused = [&](const fs::path& above, uid_t owner) {
    return Fail(Refusal(
        fmt::format("数据文件夹 {} 所在的 {} 属于另一个用户 {}，那个用户随时能把数据文件夹换掉，"
                    "Quarvane 不在这里启动。{}",
                    dir.string(), above.string(), platform::UserText(owner), kElsewhere)));
  };
  // The path as given, entry by entry without following links: a link on the way that another
  // user made could be pointed elsewhere by them at any time.
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    auto o = platform::OwnerOf(at, /*follow=*/false);
    if (!o || !*o) break;  // what cannot be looked at cannot be used either: its own error follows
    if (Trusted(**o)) continue;
    return at == dir ? folder_refused(dir, (*o)->uid) : above_refused(at, (*o)->uid);
  }
  // Then where the links lead, folder by folder down to the deepest one that exists.
  fs::path deepest = dir;
  std::error_code ec;
  while (!fs::exists(deepest, ec) && deepest != deepest.parent_path()) {
    deepest = deepest.parent_path();
  }
  auto real = platform::RealPath(deepest);
  if (!real) return std::string();
  std::vector<fs::path> chain;
  at.clear();
  for (const auto& part : *real) chain.push_back(at /= part);
  std::string warning;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto o = platform::OwnerOf(chain[i], /*follow=*/false);
    if (!o || !*o) break;
    const platform::Owner& own = **o;
    const bool is_data = deepest == dir && i + 1 == chain.size();
    if (!Trusted(own))
      return is_data ? folder_refused(chain[i], own.uid) : above_refused(chain[i], own.uid);
    if (!warning.empty() || !own.OthersMayWrite()) continue;
    if (is_data && !own.recorded) {
      warning = fmt::format(
          "数据文件夹 {} 在一个不记录文件所有者的盘上（比如 exFAT、NTFS 格式的移动硬盘），"
          "这台电脑上的其他用户也能改动里面的设置和服务器文件。"
          "放心不下的话，把 Quarvane 放到本机硬盘上属于自己的文件夹里",
          dir.string());
    } else if (is_data) {
      warning = fmt::format(
          "数据文件夹 {} 别的用户也能往里写（权限 {:04o}），他们能改掉 Quarvane "
          "的设置和服务器文件。"
          "请收回别人的写权限：chmod go-w '{}'",
          dir.string(), Bits(own), chain[i].string());
    } else if (own.recorded && !own.Sticky()) {
      // In a sticky folder (such as /tmp) nobody else may move or remove what is ours.
      warning = fmt::format(
          "数据文件夹 {} 所在的 {} 别的用户也能往里写（权限 {:04o}），他们能把整个数据文件夹换掉。"
          "请收回别人的写权限（chmod go-w '{}'），或者把 Quarvane 放到别处",
          dir.string(), chain[i].string(), Bits(own), chain[i].string());
    }
  }
  return warning;
}

Status CheckRunnable(std::string_view what, const fs::path& path, std::string_view outcome) {
  return CheckRunnableIn(what, path, DataDir(), outcome);
}

Status CheckServerFolder(const fs::path& dir, std::string_view outcome) {
  return CheckRunnable("服务器设置文件", dir / "instance.json", outcome);
}

Status CheckServerTree(const fs::path& dir, std::string_view outcome) {
  if (auto st = CheckServerFolder(dir, outcome); !st) return st;
  return CheckTree("服务器文件夹", dir, outcome);
}

Status CheckTree(std::string_view what, const fs::path& dir, std::string_view outcome) {
  return CheckTreeIn(what, dir, outcome, Use::kRun, EnterAll);
}

Status CheckKept(std::string_view what, const fs::path& dir, std::string_view outcome,
                 Depth depth) {
  if (depth == Depth::kWhole) return CheckTreeIn(what, dir, outcome, Use::kKeep, EnterAll);
  if (auto st = CheckRunnableIn(what, dir, DataDir(), outcome, Use::kKeep); !st) return st;
  auto top = OpenTop(what, Normal(dir), outcome, Use::kKeep);
  return top ? Ok() : Fail(top.error());
}

std::optional<fs::path> JavaHome(const fs::path& launcher) {
  const fs::path bin = launcher.parent_path();
  if (bin.filename() != "bin") return std::nullopt;
  const fs::path home = bin.parent_path();
  if (home == home.root_path()) return std::nullopt;
  // Only a Java's own folder, known by what every one has: a launcher that lies in the bin/ of a
  // shared prefix (/usr) does not make that prefix a Java's.
  std::error_code ec;
  for (const char* mark : {"release", "lib/modules", "lib/rt.jar"}) {
    if (fs::is_regular_file(home / mark, ec)) return home;
  }
  if (fs::is_directory(home / "lib" / "server", ec)) return home;
  return std::nullopt;
}

Status CheckJavaHome(std::string_view what, const fs::path& launcher, std::string_view outcome) {
  auto real = platform::RealPath(launcher);
  if (!real) return Ok();  // a launcher that is not there has its own error
  auto home = JavaHome(*real);
  if (!home) return Ok();
  return CheckTree(fmt::format("{} 的安装文件夹", what), *home, outcome);
}

Status CheckOwnFolders(const fs::path& data_dir) {
  // Its path was checked at start (CheckDataFolder); a data folder that cannot be opened has its
  // own error where it is used.
  platform::OwnedFd top(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return Ok();
  // Its first entries one by one, the files with checks of their own left to them. What lies
  // deeper is judged where it is used, step by step through the data folder's door
  // (atomicfile/keptfolder.h): a start costs the same whatever the backups and the cache hold,
  // and an entry at fault down there refuses only what uses it.
  DIR* d = ::fdopendir(::openat(top.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return Ok();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && !CheckedApart(n)) names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  constexpr std::string_view kWhat = "数据文件夹里的";
  constexpr std::string_view kOutcome = "这次启动不再继续";
  for (const auto& name : names) {
    const fs::path first = data_dir / name;
    // The entry, and where it leads when it is a link.
    if (auto st = CheckRunnableIn(kWhat, first, data_dir, kOutcome); !st) return st;
    platform::OwnedFd fd(::openat(top.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    auto own = platform::OwnerOf(fd.Get());
    if (!own) continue;
    // What the program keeps its things in: a name others may add there is new content, sticky
    // bit or not.
    if (platform::OpenToOthers(*own))
      return Fail(RunnableRefusal(kWhat, first, first, *own, kOutcome));
    // A link the person made to a folder elsewhere: that folder, as reached.
    if (S_ISLNK(own->mode)) {
      fd = platform::OwnedFd(::openat(top.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd) continue;
      own = platform::OwnerOf(fd.Get());
      if (!own) continue;
      if (platform::OpenToOthers(*own)) {
        return Fail(RunnableRefusal(kWhat, first, first, *own, kOutcome));
      }
    }
  }
  return Ok();
}

static_assert(kNotOwn == atomicfile::kCodeNotOwn,
              "one code for every refusal of what others may change");

Error KeptEntryRefusal(std::string_view what, const fs::path& tree, const fs::path& at,
                       const platform::Owner& o) {
  return RunnableRefusal(what, tree, at, o, "这次没有用它", Use::kKeep);
}

Status CheckHeld(std::string_view what, const fs::path& path, int fd, std::string_view outcome) {
  auto own = platform::OwnerOf(fd);
  if (!own) return Fail(own.error());
  if (!S_ISREG(own->mode)) {
    return Fail(Refusal(fmt::format("{} {} 不是普通文件，Quarvane 不运行它，{}", what,
                                    path.string(), outcome)));
  }
  if (OpenShown(*own)) return Fail(RunnableRefusal(what, path, path, *own, outcome));
  return Ok();
}

Result<platform::OwnedFd> OpenRunnable(std::string_view what, const fs::path& given,
                                       std::string_view outcome) {
  if (auto st = CheckRunnable(what, given, outcome); !st) return Fail(st.error());
  const fs::path path = Normal(given);
  // Not blocking: a pipe put at the path would otherwise hold the start until someone writes.
  platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) {
      return Fail(Error(404, fmt::format("找不到{} {}，{}", what, path.string(), outcome))
                      .WithCode(code::kNotFound));
    }
    return Fail(Error(500, fmt::format("{} {} 打不开：{}，{}", what, path.string(),
                                       atomicfile::WhyUnreadable(err), outcome))
                    .WithCode(code::kIo));
  }
  auto own = platform::OwnerOf(fd.Get());
  if (!own) return Fail(own.error());
  if (!S_ISREG(own->mode)) {
    return Fail(Refusal(fmt::format("{} {} 不是普通文件，Quarvane 不运行它，{}", what,
                                    path.string(), outcome)));
  }
  // Where the open file really is: the path may have led elsewhere by the time it was opened.
  std::error_code ec;
  const fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.Get()), ec);
  if (ec || !real.is_absolute()) return Fail(Internal("看不出打开的文件在哪里：" + path.string()));
  if (OpenShown(*own)) return Fail(RunnableRefusal(what, path, real, *own, outcome));
  if (auto st = CheckRunnable(what, real, outcome); !st) return Fail(st.error());
  struct stat held {}, there {};
  if (::fstat(fd.Get(), &held) != 0 || ::lstat(real.c_str(), &there) != 0 ||
      held.st_dev != there.st_dev || held.st_ino != there.st_ino) {
    return Fail(Refusal(fmt::format(
        "{} {} 在 Quarvane 检查它的时候被换掉了，{}。可能有别的用户在改动它所在的文件夹："
        "请查一下是谁，收回别人的写权限以后再试",
        what, path.string(), outcome)));
  }
  return fd;
}

}  // namespace qv::app
