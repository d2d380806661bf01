#include "worldimport/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/syswords.h"

namespace qv::worldimport {

namespace {

Error SysError(std::string_view what, int err) {
  Error e = Errorf(500, "{}：{}", what, SystemWords(err)).WithCode(code::kIo);
  if (err == ENOENT) e.code = code::kNotFound;
  return e;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> DirectoryIdentity(const atomicfile::ServerFolder& sf, std::string_view rel) {
  auto at = sf.Locate(rel, false);
  if (!at) return std::unexpected(at.error());
  if (at->name.empty()) return std::unexpected(Error(409, "世界目录不是普通文件夹"));
  // One look at the entry itself, relative to the folder that holds it: a link or a file that
  // took the folder's name is told, never followed.
  struct statx sx;
  if (::statx(at->dir.Get(), at->name.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) {
    return std::unexpected(SysError("读取世界目录失败", errno));
  }
  if (!S_ISDIR(sx.stx_mode)) return std::unexpected(Error(409, "世界目录不是普通文件夹"));
  // The change time moves on every rename, so only the birth time can tell a recreated folder
  // that reuses an inode number from the original.
  if (!(sx.stx_mask & STATX_BTIME) || sx.stx_ino == 0) {
    return std::unexpected(Error(500, "磁盘没有提供可靠的目录编号"));
  }
  uint64_t dev = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  uint64_t birth = (static_cast<uint64_t>(sx.stx_btime.tv_sec) << 32) | sx.stx_btime.tv_nsec;
  return fmt::format("{:016x}:{:016x}:{:016x}", dev, static_cast<uint64_t>(sx.stx_ino), birth);
}

namespace {

Result<bool> HeldOn(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    return std::unexpected(SysError("检查 session.lock 失败", errno));
  }
  return fl.l_type != F_UNLCK;
}

}  // namespace

Result<bool> SessionLockHeld(const std::filesystem::path& world) {
  Fd f{::open((world / "session.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    return std::unexpected(SysError("打开 session.lock 失败", err));
  }
  return HeldOn(f.fd);
}

Result<bool> SessionLockHeld(const atomicfile::ServerFolder& sf, std::string_view rel) {
  std::string lock = std::string(rel) + "/session.lock";
  auto at = sf.Stat(lock, false);
  if (!at) return std::unexpected(at.error());
  if (!at->has_value()) return false;
  auto in = sf.OpenRead(lock);
  if (!in) return std::unexpected(in.error());
  return HeldOn(in->Get());
}

}  // namespace qv::worldimport
