#include "atomicfile/ownfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "atomicfile/fault.h"
#include "base/log.h"

namespace qv::atomicfile {

namespace fs = std::filesystem;

Status OwnFolder(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Fail(FolderFault(ec.value(), dir.parent_path()));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (::unlink(dir.c_str()) != 0 && errno != ENOENT) return Fail(FolderFault(errno, dir));
    log::Printf("{} 是一个链接，程序不往链接那头放文件：链接已去掉（它指向的文件夹原样没动），换成了程序自己的文件夹",
                dir.string());
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return Ok();
  int err = errno;
  if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    err = ENOTDIR;
  }
  return Fail(FolderFault(err, dir));
}

void SweepOwnFiles(const fs::path& dir, std::chrono::seconds max_age,
                   const OwnName& ours) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  const std::time_t now = std::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!ours.Matches(name)) continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (max_age.count() < 0 || now - st.st_mtime > max_age.count()) ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

bool OwnName::Matches(std::string_view name) const {
  if (name.size() < prefix.size() + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  std::string_view random = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (random.size() < min_len || random.size() > max_len) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto ok = [&](char c) {
    switch (kind) {
      case Kind::kHexLower:
        return digit(c) || (c >= 'a' && c <= 'f');
      case Kind::kDigits:
        return digit(c);
      case Kind::kAlnum:
        return digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    return false;
  };
  return std::all_of(random.begin(), random.end(), ok);
}

}  // namespace qv::atomicfile
