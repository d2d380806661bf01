/*
 * Reads, writes and removes files in two ways. The program's own files are opened by their plain
 * path, while a server's files go through a ServerFolder opened afresh in each call, whose error
 * is handed on when the folder cannot be opened. RemoveServerFolder needs both: it handles the
 * folder's own name through a descriptor of the parent and empties the folder through the door.
 * Nothing is kept between calls, so a read followed by a write of the same file is one step only
 * under a lock the caller takes.
 */
#include "inst/fileio.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/datadir.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/serverfolder.h"
#include "base/syswords.h"

namespace qv::inst {

std::filesystem::path DownloadStage() {
  return app::CacheDir().empty() ? std::filesystem::temp_directory_path()
                                 : app::CacheDir() / "pending-download";
}

Result<std::string> ReadFileBytes(const std::filesystem::path& file) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the calls that build the message may change errno.
    int e = errno;
    Error err(e == ENOENT ? 404 : 500,
              fmt::format("读取 {} 失败: {}", file.string(), SystemWords(e)));
    err.code = e == ENOENT ? code::kNotFound : code::kIo;
    return Fail(std::move(err));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again.
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Fail(Error(500, fmt::format("读取 {} 失败: {}", file.string(), SystemWords(e)))
                      .WithCode(code::kIo));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  close(fd);
  return out;
}

Status WriteFileAtomic(const std::filesystem::path& file, std::string_view data, int mode) {
  return atomicfile::Write(file, data, static_cast<mode_t>(mode));
}

Result<std::string> ReadServerFile(const std::filesystem::path& dir, std::string_view rel,
                                   std::size_t max_bytes) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  return sf->Read(rel, max_bytes);
}

Status WriteServerFile(const std::filesystem::path& dir, std::string_view rel,
                       std::string_view data, int mode) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  return sf->Write(rel, data, static_cast<mode_t>(mode));
}

Status RemoveServerFolder(const std::filesystem::path& dir) {
  const std::string name = dir.filename().string();
  // A path that ends in "/" has an empty filename, and "." or ".." would name some other folder
  // than the one meant, so these are refused before anything is opened.
  if (name.empty() || name == "." || name == "..") {
    return Fail(BadRequest(fmt::format("服务器文件夹异常，已拒绝删除：{}", dir.string())));
  }
  atomicfile::Fd parent(::open(dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    int e = errno;
    return Fail(Error(500, fmt::format("删除 {} 失败: {}", dir.string(), SystemWords(e))));
  }
  struct stat at {};
  // Looks at the entry itself and not at a link's target. The device and inode found here are
  // compared with the opened folder below.
  if (::fstatat(parent.Get(), name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0) {
    // A folder that is already gone counts as removed, so removing twice succeeds.
    if (errno == ENOENT) return Ok();
    int e = errno;
    return Fail(Error(500, fmt::format("删除 {} 失败: {}", dir.string(), SystemWords(e))));
  }
  if (S_ISLNK(at.st_mode)) {
    if (::unlinkat(parent.Get(), name.c_str(), 0) != 0) {
      int e = errno;
      return Fail(Error(500, fmt::format("删除 {} 失败: {}", dir.string(), SystemWords(e))));
    }
    return Ok();
  }
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  struct stat root {};
  // The folder was reached twice, once by name and once by opening it, and the name may have
  // changed hands in between. Only the same device and inode pair shows that the opened folder is
  // the one the name stood for.
  if (::fstat(sf->RootFd(), &root) != 0 || root.st_dev != at.st_dev || root.st_ino != at.st_ino) {
    return Fail(Error(409, fmt::format("服务器文件夹 {} 刚被换掉了，没有删除", dir.string())));
  }
  auto list = sf->List("");
  if (!list) return Fail(list.error());
  for (const auto& e : *list) {
    if (auto gone = sf->RemoveAll(e.name); !gone) return Fail(gone.error());
  }
  // AT_REMOVEDIR takes only an empty folder, so a file that appeared after the listing makes this
  // fail and is not lost.
  if (::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) != 0) {
    int e = errno;
    return Fail(Error(500, fmt::format("删除 {} 失败: {}", dir.string(), SystemWords(e))));
  }
  return Ok();
}

bool ServerHas(const std::filesystem::path& dir, std::string_view rel) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  return sf && sf->Exists(rel);
}

}  // namespace qv::inst
