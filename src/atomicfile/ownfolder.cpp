/*
 * Makes the program's own folders and clears old passing files out of them, working by a single
 * name relative to an open parent descriptor rather than by full path. OwnFolder and SweepOwnFiles
 * find the place first and hand it to placed::Own and placed::Sweep, which look at that name
 * without following a link. Own reports what went wrong, while Sweep gives up silently.
 * OwnName::Matches decides which entries a sweep may delete.
 */
#include "atomicfile/ownfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "atomicfile/fault.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/placed.h"
#include "base/log.h"
#include "platform/fs.h"

namespace qv::atomicfile {

namespace fs = std::filesystem;

namespace placed {

Status Own(const Result<Place>& place, const fs::path& dir) {
  if (!place) {
    // With an errno, the fault is told of the parent, since the search failed before reaching the
    // folder's own name; without one the error passes on unchanged.
    if (int err = platform::ErrnoOf(place.error()))
      return Fail(FolderFault(err, dir.parent_path()));
    return Fail(place.error());
  }
  const char* name = place->name.c_str();
  struct stat st{};
  if (::fstatat(place->dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    if (::unlinkat(place->dir, name, 0) != 0 && errno != ENOENT)
      return Fail(FolderFault(errno, dir));
    log::Printf("{} 是一个链接，程序不往链接那头放文件：链接已去掉（它指向的文件夹原样没动），换成了程序自己的文件夹",
                dir.string());
  }
  int err = 0;
  // Creating comes before looking, so a folder that already exists, or that appears meanwhile,
  // counts as success, while a plain file or a new link at the name becomes ENOTDIR.
  if (::mkdirat(place->dir, name, 0700) != 0) {
    err = errno;
    if (err == EEXIST && ::fstatat(place->dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      err = S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
  }
  if (err != 0) return Fail(FolderFault(err, dir));
  if (!place->door) return Ok();
  // One that was there already is used only when no one else may change it.
  Fd made(::openat(place->dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!made) return Fail(FolderFault(errno, dir));
  return place->Judge(made.Get());
}

void Sweep(const Result<Place>& place, std::chrono::seconds max_age, const OwnName& ours) {
  if (!place) return;
  int fd =
      ::openat(place->dir, place->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (!place->Judge(fd)) {
    ::close(fd);
    return;
  }
  // The stream owns fd from here: closedir closes it, and until then fd still serves the calls
  // made relative to it.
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
    // The comparison is strict and in seconds: with a limit of 86400, a file aged 82800 stays and
    // one aged 90000 goes.
    if (max_age.count() < 0 || now - st.st_mtime > max_age.count()) ::unlinkat(fd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace placed

Status OwnFolder(const fs::path& dir) {
  // Inside the data folder the folders on the way are reached (and made) through its door.
  return placed::Own(PlaceOf(dir, /*make=*/true), dir);
}

void SweepOwnFiles(const fs::path& dir, std::chrono::seconds max_age, const OwnName& ours) {
  // A link at the folder's own name is never followed; inside the data folder the folders on the
  // way are judged too.
  placed::Sweep(PlaceOf(dir), max_age, ours);
}

bool OwnName::Matches(std::string_view name) const {
  // Keeps prefix and suffix from sharing characters and the subtraction below from wrapping: with
  // "ab" as both, the name "ab" has 2 characters where 4 are needed.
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
  // An empty random part passes, so a FixedName, with lengths 0 to 0, matches exactly its prefix.
  return std::all_of(random.begin(), random.end(), ok);
}

}  // namespace qv::atomicfile
