#include "app/datadir.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/runlock.h"
#include "app/trust.h"
#include "atomicfile/keptfolder.h"
#include "base/log.h"
#include "base/syswords.h"
#include "platform/owner.h"
#include "platform/sysinfo.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

struct Dirs {
  fs::path data, runtimes, cache, servers, backups;
  std::string warning;
};

Dirs& TheDirs() {
  static Dirs d;
  return d;
}

std::string TempDirText() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// The user's home: HOME, else the system's record of the user. Never a shared folder such as
// /tmp, where another user could have made the folders on the way first.
fs::path Home() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir &&
      *pw.pw_dir) {
    return pw.pw_dir;
  }
  return "/";
}

fs::path UserDataHome() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x) / "quarvane";
  return Home() / ".local" / "share" / "quarvane";
}

// Another user's settings are never obeyed: the file is refused before it is read.
Status CheckSettingsOwner(const fs::path& file) {
  auto o = platform::OwnerOf(file, /*follow=*/false);
  if (o && *o && !Trusted(**o)) return Fail(NotOwnEntry(Entry::kSettings, file, (*o)->uid));
  return Ok();
}

// Makes the folder and the missing ones above it for this user alone: they hold the settings,
// the servers and what the program runs, which no one else has any business reading or changing.
// Folders already there keep their permissions.
Status MakeOwnDir(const fs::path& dir) {
  fs::path at;
  for (const auto& part : dir) {
    if (part.empty()) continue;
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    int err = errno;
    // What is already there does only as a folder (or a link to one).
    struct stat st {};
    if (err == EEXIST) err = ::stat(at.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err == 0) continue;
    return Fail(
        Errorf(500, "建不了文件夹 {}：{}", at.string(), SystemWords(err)).WithCode(code::kIo));
  }
  return Ok();
}

// Closes a folder of this user that an earlier release left readable by all (`follow`: also
// through a link at its name). The data folder and the folders in it hold the worlds, the
// backups and the record of every server, so they become this user's alone (0700), as
// "config.json" is closed where it is read. The folder as it was when it was closed.
std::optional<platform::Owner> CloseToOthers(int at, const char* name, bool follow) {
  int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<platform::Owner> was;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
      ::fchmod(fd, st.st_mode & 06700) == 0) {
    was = platform::Owner{st.st_uid, st.st_gid, st.st_mode, true};
  }
  ::close(fd);
  return was;
}

// The folders in the data folder, each as itself. Only after they were checked: one that others
// could write into stops the start instead (CheckOwnFolders), as what they put in it stays.
void CloseFoldersIn(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) {
    if (fd >= 0) ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != ".." && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN)) {
      (void)CloseToOthers(::dirfd(d), e->d_name, false);
    }
  }
  ::closedir(d);
}

// The data folder itself, before its entries are checked, so nothing more can be added behind
// the check: whatever others put in it while it was open is theirs and stops the start. The
// result is a note for people when others could write into it until now; empty otherwise.
std::string CloseDataFolder(const fs::path& dir) {
  // Its path was checked, links and all (CheckDataFolder).
  auto was = CloseToOthers(AT_FDCWD, dir.c_str(), true);
  if (!was || !was->OthersMayWrite()) return "";
  return fmt::format(
      "数据文件夹 {} 原来别的用户也能往里写（权限 {:04o}），Quarvane 已把它改成只有你能用"
      "（权限 0700）",
      dir.string(), was->mode & 07777);
}

// From here on what the program reads and writes in the data folder by its path is reached
// through the folder's door: each step judged when it is used.
void OpenDataDoor(const fs::path& dir) {
  atomicfile::SetRefusal(KeptEntryRefusal);
  auto door = atomicfile::KeptFolder::Open(dir, "数据文件夹里的");
  if (!door) {
    // A folder that cannot be opened has its own error at each use.
    atomicfile::SetDataFolder(std::nullopt);
    return;
  }
  atomicfile::SetDataFolder(std::move(*door));
}

}  // namespace

Result<fs::path> ChooseDataDir() {
  if (const char* env = std::getenv("QUARVANE_DATA_DIR"); env && *env) {
    std::error_code ec;
    fs::path abs = fs::absolute(env, ec);
    return ec ? fs::path(env) : abs.lexically_normal();
  }
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  fs::path dir = exe->parent_path();
  // A program started from a throw-away build location keeps its data where it was started.
  std::string text = dir.string();
  if (text.find("go-build") != std::string::npos || text.starts_with(TempDirText())) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) dir = cwd;
  }
  if (::access(dir.c_str(), W_OK) != 0) dir = UserDataHome();
  return dir;
}

Status Init(bool own) {
  auto dir = ChooseDataDir();
  if (!dir) return Fail(dir.error());
  Dirs& d = TheDirs();
  d.data = *dir;
  d.runtimes = *dir / "runtimes";
  d.cache = *dir / "cache";
  d.servers = *dir / "servers";
  d.backups = *dir / "backups";
  d.warning.clear();
  // Before anything in the folder is made or read; the folder once more when it has been made.
  if (own) {
    if (auto checked = CheckDataFolder(d.data); !checked) return Fail(checked.error());
    if (auto st = CheckSettingsOwner(d.data / "config.json"); !st) return st;
  }
  for (const fs::path& p : {d.runtimes, d.cache, d.servers, d.backups}) {
    if (auto st = MakeOwnDir(p); !st) return st;
  }
  // Made here so that they are this user's alone too; those who write into them say so when
  // they cannot (a data folder that is read-only still starts).
  for (const char* p : {"logs", "data"}) (void)MakeOwnDir(d.data / p);
  if (own) {
    std::string closed = CloseDataFolder(d.data);
    auto checked = CheckDataFolder(d.data);
    if (!checked) return Fail(checked.error());
    // What the program runs is found in these: they are held to the same rule as what it runs,
    // the first of them here, and everything below where it is used, through the door below.
    if (auto st = CheckOwnFolders(d.data); !st) return st;
    CloseFoldersIn(d.data);
    d.warning = checked->empty() ? std::move(closed) : std::move(*checked);
    if (!d.warning.empty()) log::Line(d.warning);
    auto locked = LockDataDir(d.data);
    if (!locked && locked.error().Is(kNotOwn)) return Fail(locked.error());
    if (!locked) {
      log::Printf("{}，这次启动不防止同一文件夹上再开一个 Quarvane", locked.error().message);
    } else if (!*locked) {
      return Fail(Errorf(409, "数据文件夹 {} 正被另一个 Quarvane 使用", d.data.string())
                      .WithCode(kDataDirBusy));
    }
  }
  OpenDataDoor(d.data);
  LoadConfig();
  MigrateCFKey();
  return Ok();
}

const fs::path& DataDir() { return TheDirs().data; }
const fs::path& RuntimesDir() { return TheDirs().runtimes; }
const fs::path& CacheDir() { return TheDirs().cache; }
const fs::path& DefaultServersDir() { return TheDirs().servers; }
const fs::path& DefaultBackupsDir() { return TheDirs().backups; }
const std::string& DataDirWarning() { return TheDirs().warning; }

}  // namespace qv::app
