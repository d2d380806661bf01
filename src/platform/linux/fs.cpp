/*
 * Wraps Linux file calls so that a failure comes back as an Error carrying its errno, and puts
 * finished files in place under their final names. ErrnoError stores the number in the error's
 * data and ErrnoOf reads it back, which is how PlaceNoReplace tells a taken target from a real
 * failure. Once a name has changed, the target's parent folder is synced and the result of that
 * sync is dropped.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "base/syswords.h"

namespace qv::platform {

Error ErrnoError(int err, std::string_view what) {
  Error e(500, fmt::format("{}: {}", what, SystemWords(err)));
  if (err == ENOENT || err == ENOTDIR) {
    e.code = code::kNotFound;
    e.status = 404;
  } else if (err == ENOSPC || err == EDQUOT) {
    e.code = code::kNoSpace;
    e.status = 507;
  } else {
    e.code = code::kIo;
  }
  e.data = nlohmann::json{{"errno", err}};
  return e;
}

int ErrnoOf(const Error& e) {
  // The outermost error that holds an integer errno wins, so a wrapped error still answers; 0
  // means none was found.
  for (const Error* p = &e; p; p = p->cause.get()) {
    if (p->data.is_object() && p->data.contains("errno") && p->data["errno"].is_number_integer()) {
      return p->data["errno"].get<int>();
    }
  }
  return 0;
}

Result<std::int64_t> FreeSpace(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Fail(ErrnoError(errno, "statvfs " + path.string()));
  // The product of two 64-bit counts can overflow, hence 128 bits: 1000 blocks of 4096 bytes give
  // 4096000, and a result past the int64 maximum is cut to it.
  unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (bytes > static_cast<unsigned __int128>(kMax)) return kMax;
  return static_cast<std::int64_t>(bytes);
}

bool NoFreeFiles(const std::filesystem::path& path) {
  struct statvfs st {};
  // Some file systems report no inode total at all; their zero free count must not read as full.
  if (::statvfs(path.c_str(), &st) != 0 || st.f_files == 0) return false;
  return (::geteuid() == 0 ? st.f_ffree : st.f_favail) == 0;
}

bool ReadOnlyDisk(const std::filesystem::path& path) {
  struct statvfs st {};
  return ::statvfs(path.c_str(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
}

bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsLink() const { return S_ISLNK(mode); }
bool FileInfo::OwnerWritable() const { return (mode & S_IWUSR) != 0; }

Result<std::optional<FileInfo>> Stat(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) {
    // Only ENOENT gives the empty optional, which with `follow` includes a dangling link; ENOTDIR
    // stays an error.
    if (errno == ENOENT) return std::optional<FileInfo>();
    return Fail(ErrnoError(errno, "stat " + path.string()));
  }
  return std::optional<FileInfo>(FileInfo{st.st_dev, st.st_ino, st.st_mode});
}

namespace {

Status SyncPath(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + path.string()));
  int rc = ::fsync(fd);
  // Kept because close may overwrite errno; an fsync failure is reported ahead of a close failure.
  int err = errno;
  if (::close(fd) != 0 && rc == 0) return Fail(ErrnoError(errno, "close " + path.string()));
  if (rc != 0) return Fail(ErrnoError(err, "fsync " + path.string()));
  return Ok();
}

}  // namespace

Status SyncFile(const std::filesystem::path& path) { return SyncPath(path, O_RDWR); }

Status SyncDir(const std::filesystem::path& dir) {
  // The parent of a bare name such as "a.db" is an empty path, which open rejects.
  return SyncPath(dir.empty() ? std::filesystem::path(".") : dir, O_RDONLY | O_DIRECTORY);
}

Status RenameDurable(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Fail(ErrnoError(errno, fmt::format("rename {} {}", from.string(), to.string())));
  }
  (void)SyncDir(to.parent_path());
  return Ok();
}

Status RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return Fail(ErrnoError(errno, fmt::format("rename {} {}", from.string(), to.string())));
  }
  (void)SyncDir(to.parent_path());
  return Ok();
}

// True means the target was placed, false that the name was taken. After a link `tmp` still
// exists; after the fallback rename it is gone.
Result<bool> PlaceNoReplace(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  if (::link(tmp.c_str(), target.c_str()) == 0) {
    (void)SyncDir(target.parent_path());
    return true;
  }
  int err = errno;
  struct stat st{};
  if (err == EEXIST || ::lstat(target.c_str(), &st) == 0) return false;
  auto moved = RenameNoReplace(tmp, target);
  if (moved) return true;
  // The target can appear between lstat and the rename, which then refuses with EEXIST.
  if (ErrnoOf(moved.error()) == EEXIST) return false;
  return Fail(moved.error());
}

Result<std::filesystem::path> RealPath(const std::filesystem::path& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return Fail(ErrnoError(errno, "realpath " + path.string()));
  std::filesystem::path out(r);
  std::free(r);
  return out;
}

}  // namespace qv::platform
