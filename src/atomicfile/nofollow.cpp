#include "atomicfile/nofollow.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "atomicfile/fault.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/placed.h"
#include "base/syswords.h"
#include "platform/fs.h"

namespace qv::atomicfile {
namespace {

Error Refused(int err, const std::filesystem::path& file) {
  Error e = platform::ErrnoError(err, file.string());
  e.message = fmt::format("{} {}", file.filename().string(), WhyUnreadable(err));
  if (err == ENOENT) {
    e.code = code::kNotFound;
    e.status = 404;
  } else if (e.code == code::kNotFound) {
    // A file standing where a folder of the path should be is no missing file.
    e.code = code::kIo;
    e.status = 500;
  }
  return e;
}

// The type of an open file, EISDIR or EINVAL for anything but a regular file, 0 for one.
int NotRegular(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errno;
  if (S_ISREG(st.st_mode)) return 0;
  return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
}

}  // namespace

namespace placed {

Result<int> Open(const Result<Place>& place, const std::filesystem::path& file, int flags,
                 mode_t mode) {
  if (!place) {
    if (int err = platform::ErrnoOf(place.error())) return Fail(Refused(err, file));
    return Fail(place.error());
  }
  int fd = -1;
  do {
    fd = ::openat(place->dir, place->name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // A pipe without a reader, a socket or a device refuses a write open: not a file either.
    if (err == ENXIO || err == ENODEV || err == EOPNOTSUPP) err = EINVAL;
    // A file opened to be written on a full or read-only disk is told as every write is.
    if ((flags & O_ACCMODE) != O_RDONLY && (err == EROFS || err == ENOSPC || err == EDQUOT))
      return Fail(WriteFault(err, file));
    return Fail(Refused(err, file));
  }
  if (int err = NotRegular(fd); err != 0) {
    ::close(fd);
    return Fail(Refused(err, file));
  }
  if (auto judged = place->Judge(fd); !judged) {
    ::close(fd);
    return Fail(judged.error());
  }
  // Regular files ignore the flag; it was only there so a pipe could not block the open.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<std::string> Read(const Result<Place>& place, const std::filesystem::path& file,
                         std::size_t max_bytes) {
  auto fd = Open(place, file, O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(*fd);
      return Fail(Refused(err, file));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(*fd);
      return Fail(Refused(EFBIG, file));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return out;
}

}  // namespace placed

namespace {

// Inside the data folder every folder on the way is judged as it is opened, and so is the file.
Result<int> OpenWith(const std::filesystem::path& file, int flags, mode_t mode) {
  return placed::Open(PlaceOf(file), file, flags, mode);
}

}  // namespace

std::string WhyUnreadable(int err) { return SystemWords(err); }

Result<std::string> ReadRegular(const std::filesystem::path& file, std::size_t max_bytes) {
  return placed::Read(PlaceOf(file), file, max_bytes);
}

bool NotADocument(const Error& e) {
  int err = platform::ErrnoOf(e);
  return err == ELOOP || err == EMLINK || err == EISDIR || err == EINVAL || err == EFBIG;
}

Result<int> OpenRegular(const std::filesystem::path& file, int flags, mode_t mode) {
  return OpenWith(file, flags, mode);
}

Result<int> OpenAppend(const std::filesystem::path& file, mode_t mode) {
  return OpenWith(file, O_WRONLY | O_APPEND | O_CREAT, mode);
}

Result<int> OpenTruncate(const std::filesystem::path& file, mode_t mode) {
  return OpenWith(file, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

}  // namespace qv::atomicfile
