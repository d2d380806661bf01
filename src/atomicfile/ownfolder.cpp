#include "atomicfile/ownfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  if (::mkdir(dir.c_str(), 0755) == 0) return Ok();
  int err = errno;
  if (err == EEXIST && ::lstat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    err = ENOTDIR;
  }
  return Fail(FolderFault(err, dir));
}

void SweepOwnFiles(const fs::path& dir, std::chrono::seconds max_age,
                   const std::function<bool(std::string_view)>& ours) {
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
    if (!ours(name)) continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (max_age.count() < 0 || now - st.st_mtime > max_age.count()) ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

bool RandomName(std::string_view name, std::string_view prefix, std::size_t len,
                std::string_view alphabet, std::string_view suffix) {
  if (name.size() != prefix.size() + len + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (char c : name.substr(prefix.size(), len)) {
    if (alphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace qv::atomicfile
