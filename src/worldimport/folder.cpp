#include "worldimport/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::worldimport {

namespace {

Error SysError(std::string_view what, int err) {
  Error e = Errorf(500, "{}：{}", what, std::strerror(err)).WithCode(code::kIo);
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

Result<std::string> DirectoryIdentity(const std::filesystem::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(SysError("读取世界目录失败", errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(Error(409, "世界目录不是普通文件夹"));
  Fd f{::open(dir.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd < 0) {
    int err = errno;
    // The entry was swapped for a link or a file between the look and the open.
    if (err == ELOOP || err == ENOTDIR) return std::unexpected(Error(409, "世界目录的类型已改变"));
    return std::unexpected(SysError("打开世界目录失败", err));
  }
  struct statx sx;
  if (::statx(f.fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) {
    return std::unexpected(SysError("读取世界目录失败", errno));
  }
  if (!S_ISDIR(sx.stx_mode)) return std::unexpected(Error(409, "世界目录的类型已改变"));
  // The change time moves on every rename, so only the birth time can tell a recreated folder
  // that reuses an inode number from the original.
  if (!(sx.stx_mask & STATX_BTIME) || sx.stx_ino == 0) {
    return std::unexpected(Error(500, "磁盘没有提供可靠的目录编号"));
  }
  uint64_t dev = (static_cast<uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  uint64_t birth = (static_cast<uint64_t>(sx.stx_btime.tv_sec) << 32) | sx.stx_btime.tv_nsec;
  return fmt::format("{:016x}:{:016x}:{:016x}", dev, static_cast<uint64_t>(sx.stx_ino), birth);
}

Result<bool> SessionLockHeld(const std::filesystem::path& world) {
  Fd f{::open((world / "session.lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    return std::unexpected(SysError("打开 session.lock 失败", err));
  }
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;
  if (::fcntl(f.fd, F_OFD_GETLK, &fl) != 0) {
    return std::unexpected(SysError("检查 session.lock 失败", errno));
  }
  return fl.l_type != F_UNLCK;
}

}  // namespace qv::worldimport
