#include "inst/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "app/config.h"
#include "app/datadir.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/ownfolder.h"
#include "atomicfile/serverfolder.h"
#include "base/log.h"
#include "inst/control.h"
#include "inst/launchfolder.h"

namespace qv::inst {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCreatingMarker = "creating";  // under ".quarvane/"

using atomicfile::OwnName;

// The names the program gives its own temporary files and folders, each with the random part its
// writer puts in: atomicfile and the downloader a 64-bit number in decimal, the mod cart's
// downloads and restore staging one in 16 hex digits, mkstemp (backups, the voice bridge's
// download) six letters or digits.
constexpr OwnName kWriteTemp =
    atomicfile::DigitsName(atomicfile::kTempPrefix, 1, 20, atomicfile::kTempSuffix);
// Downloads in progress, beside their destination: ".part" while the bytes come in,
// ".download" for a mod being put into a server.
constexpr OwnName kDownloadPart = atomicfile::DigitsName(".quarvane-download-", 1, 20, ".part");
constexpr OwnName kCartDownload = atomicfile::HexName(".quarvane-download-", 16, ".download");
constexpr OwnName kBridgeDownload = atomicfile::MkstempName(".quarvane-download-", ".download");
constexpr OwnName kBackupTemp = atomicfile::MkstempName(kBackupTempPrefix, ".tmp");
constexpr OwnName kRestoreStaging = atomicfile::HexName(kRestoreStagingPrefix, 16, "");
constexpr OwnName kLinkedStaging = atomicfile::HexName(kLinkedStagingPrefix, 16, "");
// A launch folder of earlier versions in the cache (named by a hash of the server folder).
constexpr OwnName kOldLaunchFolder = atomicfile::HexName("", 16, "");
// The settings and the cart are saved through these and a rename; a save cut short (a full
// disk, a kill) leaves only that file behind.
constexpr OwnName kSettingsTemp = atomicfile::FixedName("instance.json.tmp");
constexpr OwnName kCartTemp = atomicfile::FixedName("cart.json.tmp");

bool IsRealDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// The folder `names` below `base`, opened one name at a time without following a link at any
// of them: the program's own folders hold only what it put there, and a link the person put in
// their place leads to files of theirs.
atomicfile::Fd OpenOwnBelow(const fs::path& base, std::initializer_list<std::string_view> names) {
  atomicfile::Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::string_view n : names) {
    if (!dir) break;
    std::string name(n);
    int next = ::openat(dir.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    dir = atomicfile::Fd(next);
  }
  return dir;
}

// The real folders (never links) directly in a folder of servers or of backups.
std::vector<fs::path> RealSubDirs(const fs::path& root) {
  std::vector<fs::path> subs;
  atomicfile::Fd dir = OpenOwnBelow(root, {});
  if (!dir) return subs;
  int fd = ::dup(dir.Get());
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    if (fd >= 0) ::close(fd);
    return subs;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      subs.push_back(root / std::string(n));
    }
  }
  ::closedir(d);
  std::sort(subs.begin(), subs.end());
  return subs;
}

// Entries of a server folder's folder `rel` that bear one of our names, removed through the
// folder's door: a link at `rel` or on its way that leads out is named in the log and left
// alone, and a link among the entries is never taken for one of ours.
void RemoveNamedIn(const atomicfile::ServerFolder& sf, const std::string& rel, const OwnName& ours,
                   bool dirs, std::vector<fs::path>& removed) {
  auto list = sf.List(rel);
  if (!list) {
    if (list.error().Is(atomicfile::kCodeOutside)) {
      log::Printf("没有清理 {}：{}", sf.PathOf(rel).string(), list.error().message);
    }
    return;
  }
  for (const auto& e : *list) {
    if (!ours.Matches(e.name)) continue;
    if (e.kind != (dirs ? atomicfile::EntryKind::kDir : atomicfile::EntryKind::kFile)) continue;
    std::string at = rel.empty() ? e.name : rel + "/" + e.name;
    auto gone = sf.RemoveAll(at);
    if (!gone) {
      log::Printf("清理上次异常退出留下的 {} 失败：{}", sf.PathOf(at).string(),
                  gone.error().message);
      continue;
    }
    log::Printf("已清理上次异常退出留下的 {}", sf.PathOf(at).string());
    removed.push_back(sf.PathOf(at));
  }
}

// Regular files of ours directly in an own folder opened by OpenOwnBelow, those whose last
// change `when` accepts.
void RemoveOwnFiles(const atomicfile::Fd& dir, const fs::path& shown, const OwnName& ours,
                    const std::function<bool(std::int64_t mtime_ns)>& when,
                    std::vector<fs::path>& removed) {
  if (!dir) return;
  int fd = ::dup(dir.Get());
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  std::vector<std::string> hits;
  while (dirent* e = ::readdir(d)) {
    if (!ours.Matches(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        (!when ||
         when(static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec))) {
      hits.emplace_back(e->d_name);
    }
  }
  ::closedir(d);
  for (const auto& h : hits) {
    if (::unlinkat(dir.Get(), h.c_str(), 0) != 0) {
      log::Printf("清理上次异常退出留下的 {} 失败：{}", (shown / h).string(), std::strerror(errno));
      continue;
    }
    log::Printf("已清理上次异常退出留下的 {}", (shown / h).string());
    removed.push_back(shown / h);
  }
}

void CleanServerDir(const atomicfile::ServerFolder* sf, std::vector<fs::path>& removed) {
  RemoveNamedIn(*sf, "", kWriteTemp, false, removed);
  RemoveNamedIn(*sf, "", kDownloadPart, false, removed);
  RemoveNamedIn(*sf, "", kSettingsTemp, false, removed);
  // Downloads cut short in the folders mods and plugins are installed into.
  for (const char* sub : {"mods", "plugins"}) {
    for (const OwnName* n : {&kDownloadPart, &kCartDownload, &kBridgeDownload}) {
      RemoveNamedIn(*sf, sub, *n, false, removed);
    }
  }
  RemoveNamedIn(*sf, ".quarvane", kWriteTemp, false, removed);
  RemoveNamedIn(*sf, ".quarvane", kRestoreStaging, true, removed);
  // A restore of a linked world stages beside the folder the link points to; only a link that
  // stays inside the server folder is followed to find it.
  auto level = LevelNameStrict(*sf);
  if (!level) return;
  for (const std::string& w : {*level, *level + "_nether", *level + "_the_end"}) {
    auto st = sf->Stat(w, false);
    if (!st || !st->has_value() || (*st)->kind != atomicfile::EntryKind::kLink) continue;
    auto real = sf->Locate(w, true);
    if (!real) continue;
    RemoveNamedIn(*sf, real->dir_rel, kLinkedStaging, true, removed);
  }
}

// A server folder a creation left unfinished, removed whole through its door; only the emptied
// folder itself is taken away by its name in the folder of servers.
void RemoveUnfinished(const fs::path& root, const fs::path& sub,
                      const atomicfile::ServerFolder* sf, std::vector<fs::path>& removed) {
  auto list = sf->List("");
  if (!list) return;
  for (const auto& e : *list) {
    if (auto gone = sf->RemoveAll(e.name); !gone) {
      log::Printf("清理上次异常退出留下的 {} 失败：{}", sub.string(), gone.error().message);
      return;
    }
  }
  atomicfile::Fd parent = OpenOwnBelow(root, {});
  std::string name = sub.filename().string();
  if (!parent || ::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) != 0) {
    log::Printf("清理上次异常退出留下的 {} 失败：{}", sub.string(), std::strerror(errno));
    return;
  }
  log::Printf("已清理上次异常退出留下的 {}", sub.string());
  removed.push_back(sub);
}

}  // namespace

Status MarkCreating(const fs::path& dir) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(Wrap("创建服务器文件夹失败：", sf.error()));
  if (auto st = sf->MakeDirs(".quarvane"); !st) {
    return Fail(Wrap("创建服务器文件夹失败：", st.error()));
  }
  if (auto st = sf->Write(
          ".quarvane/" + std::string(kCreatingMarker),
          "Quarvane is creating this server; an unfinished one is removed at the next start.\n",
          0644);
      !st) {
    return Fail(Wrap("创建服务器文件夹失败：", st.error()));
  }
  return Ok();
}

void UnmarkCreating(const fs::path& dir) {
  if (auto sf = atomicfile::ServerFolder::Open(dir)) {
    (void)sf->Remove(".quarvane/" + std::string(kCreatingMarker));
  }
}

bool IsMarkedCreating(const fs::path& dir) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  return sf && IsMarkedCreating(*sf);
}

bool IsMarkedCreating(const atomicfile::ServerFolder& sf) {
  auto st = sf.Stat(".quarvane/" + std::string(kCreatingMarker), false);
  return st && st->has_value() && (*st)->kind == atomicfile::EntryKind::kFile;
}

LeftoverPlaces DefaultLeftoverPlaces() {
  return {app::DataDir(), app::InstanceRoots(), app::InstanceDirs(), app::AllBackupRoots()};
}

std::vector<fs::path> RemoveLeftovers(const LeftoverPlaces& places) {
  std::vector<fs::path> removed;
  if (!places.data_dir.empty()) {
    const fs::path& d = places.data_dir;
    RemoveOwnFiles(OpenOwnBelow(d, {}), d, kWriteTemp, {}, removed);
    RemoveOwnFiles(OpenOwnBelow(d, {"cache"}), d / "cache", kWriteTemp, {}, removed);
    RemoveOwnFiles(OpenOwnBelow(d, {"cache"}), d / "cache", kDownloadPart, {}, removed);
    RemoveOwnFiles(OpenOwnBelow(d, {"cache", "toolbox", "downloads"}),
                   d / "cache" / "toolbox" / "downloads", kWriteTemp, {}, removed);
    RemoveOwnFiles(OpenOwnBelow(d, {"data", "ai", "sessions"}), d / "data" / "ai" / "sessions",
                   kWriteTemp, {}, removed);
    RemoveOwnFiles(OpenOwnBelow(d, {"data", "modcart"}), d / "data" / "modcart", kCartTemp, {},
                   removed);
  }
  for (const auto& root : places.instance_roots) {
    if (root.empty()) continue;
    for (const auto& sub : RealSubDirs(root)) {
      // One opening of the folder serves every look and every removal in it.
      auto sf = atomicfile::ServerFolder::Open(sub);
      if (!sf) continue;
      if (IsMarkedCreating(*sf))
        RemoveUnfinished(root, sub, &*sf, removed);
      else
        CleanServerDir(&*sf, removed);
    }
  }
  for (const auto& d : places.instance_dirs) {
    if (d.empty() || !IsRealDir(d)) continue;
    if (auto sf = atomicfile::ServerFolder::Open(d)) CleanServerDir(&*sf, removed);
  }
  return removed;
}

void SweepEarlierRuns(const LeftoverPlaces& places, std::int64_t before_ns,
                      const std::stop_token& stop) {
  // Only what an earlier run left: an entry this run made or changed is at least as new as its
  // start (the file system stamps with the same clock).
  const auto earlier = [before_ns](std::int64_t mtime_ns) { return mtime_ns < before_ns; };
  std::size_t launch_folders = 0;
  if (!places.data_dir.empty()) {
    // What earlier runs were handed, left by a program that ended before its servers did. Only
    // names the program gives its launch folders go (now or in earlier versions); anything else
    // there is not the program's. The folder is opened one name at a time without following a
    // link, and entered through a door opened on that very folder, so a link there is removed as
    // a link, never followed.
    atomicfile::Fd own = OpenOwnBelow(places.data_dir, {"cache", "launch"});
    auto sf = own ? atomicfile::ServerFolder::Open(places.data_dir / "cache" / "launch")
                  : Result<atomicfile::ServerFolder>(Fail(NotFound("")));
    struct stat a {
    }, b{};
    if (sf && ::fstat(own.Get(), &a) == 0 && ::fstat(sf->RootFd(), &b) == 0 &&
        a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
      if (auto list = sf->List("")) {
        for (const auto& e : *list) {
          if (stop.stop_requested()) return;
          const bool ours = kLaunchFolderName.Matches(e.name) || kOldLaunchFolder.Matches(e.name);
          if (!ours || e.kind != atomicfile::EntryKind::kDir || !earlier(e.info.mtime_ns)) continue;
          if (auto gone = sf->RemoveAll(e.name); !gone) {
            log::Printf("清理启动用的文件夹 {} 失败：{}", sf->PathOf(e.name).string(),
                        gone.error().message);
            continue;
          }
          ++launch_folders;
        }
      }
    }
  }
  if (launch_folders > 0) log::Printf("已清理以前留下的 {} 个启动用的文件夹", launch_folders);
  // The temporary files of backups cut short, in each server's folder of each backups folder.
  for (const auto& root : places.backup_roots) {
    if (root.empty()) continue;
    for (const auto& sub : RealSubDirs(root)) {
      if (stop.stop_requested()) return;
      std::vector<fs::path> removed;
      const std::string name = sub.filename().string();
      RemoveOwnFiles(OpenOwnBelow(root, {name}), sub, kBackupTemp, earlier, removed);
      RemoveOwnFiles(OpenOwnBelow(root, {name}), sub, kWriteTemp, earlier, removed);
    }
  }
}

}  // namespace qv::inst
