#include "inst/fileio.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "atomicfile/serverfolder.h"

namespace qv::inst {

Result<std::string> ReadFileBytes(const std::filesystem::path& file) {
  // Not in a server folder: callers hand the program's own files; a server's go through
  // ReadServerFile.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    Error err(e == ENOENT ? 404 : 500, fmt::format("读取 {} 失败: {}", file.string(), strerror(e)));
    err.code = e == ENOENT ? code::kNotFound : code::kIo;
    return Fail(std::move(err));
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Fail(Error(500, fmt::format("读取 {} 失败: {}", file.string(), strerror(e)))
                      .WithCode(code::kIo));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  close(fd);
  return out;
}

Status WriteFileAtomic(const std::filesystem::path& file, std::string_view data, int mode) {
  // Not in a server folder: callers hand the program's own files; a server's go through
  // WriteServerFile.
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

}  // namespace qv::inst
