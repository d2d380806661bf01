/*
 * Renames a damaged document to a stamped name beside it, by one of two routes. By plain path,
 * AsideName picks a free name first and MoveTo then renames to it, so a caller can note the name
 * in between. Inside an opened folder, the rename itself refuses a name already held and the loop
 * tries the next number.
 */
#include "atomicfile/aside.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "atomicfile/keptfolder.h"
#include "atomicfile/serverfolder.h"
#include "base/log.h"
#include "platform/fs.h"

namespace qv::atomicfile {
namespace {

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // A stamp such as 20260101-000000 takes 15 characters and the closing null.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return stamp;
}

}  // namespace

std::filesystem::path AsideName(const std::filesystem::path& path) {
  const std::string stamp = Stamp();
  std::filesystem::path aside = path;
  aside += ".broken-" + stamp;
  // Looked at without following a link (through the data folder's door when it lies there): a
  // name that cannot be looked at is taken as free, and the move then reports what is wrong.
  auto taken = [](const std::filesystem::path& p) {
    auto there = EntryAt(p);
    return there && there->has_value();
  };
  for (int i = 2; taken(aside); ++i) {
    // Built again from `path` each round so that suffixes do not pile up: after "-2" comes "-3",
    // not "-2-3".
    aside = path;
    aside += ".broken-" + stamp + "-" + std::to_string(i);
  }
  return aside;
}

Result<std::filesystem::path> MoveTo(const std::filesystem::path& path,
                                     const std::filesystem::path& aside) {
  auto from = PlaceOf(path);
  if (!from) return Fail(from.error());
  auto to = PlaceOf(aside);
  if (!to) return Fail(to.error());
  if (::renameat(from->dir, from->name.c_str(), to->dir, to->name.c_str()) != 0) {
    return Fail(
        platform::ErrnoError(errno, fmt::format("rename {} {}", path.string(), aside.string())));
  }
  // The rename has already happened here, so a failed flush is not reported as a failed move.
  if (to->door) {
    ::fsync(to->dir);
  } else {
    (void)platform::SyncDir(aside.parent_path().empty() ? std::filesystem::path(".")
                                                        : aside.parent_path());
  }
  return aside;
}

Result<std::filesystem::path> MoveAside(const std::filesystem::path& path) {
  return MoveTo(path, AsideName(path));
}

std::filesystem::path MoveAsideLogged(const std::filesystem::path& path, const std::string& why) {
  auto aside = MoveAside(path);
  if (aside) {
    log::Printf("{} {}，已挪到 {}", path.string(), why, aside->string());
    return *aside;
  }
  log::Printf("{} {}，也没能挪开：{}", path.string(), why, aside.error().message);
  return path;
}

Result<std::filesystem::path> MoveAsideIn(const ServerFolder& sf, std::string_view rel) {
  const std::string base = std::string(rel) + ".broken-" + Stamp();
  std::string aside = base;
  for (int i = 2;; ++i) {
    auto moved = sf.Rename(rel, aside, /*replace=*/false);
    if (moved) return sf.PathOf(aside);
    // Only a name already held is worth another try. The bare name goes first, then "-2" up to
    // "-1000"; a clash on that last one (i is 1001) is returned as the error.
    if (platform::ErrnoOf(moved.error()) != EEXIST || i > 1000) return Fail(moved.error());
    aside = base + "-" + std::to_string(i);
  }
}

// Numbers its tries as MoveAsideIn does, through this folder's own Rename.
Result<std::filesystem::path> KeptFolder::MoveAside(std::string_view rel) const {
  const std::string base = std::string(rel) + ".broken-" + Stamp();
  std::string aside = base;
  for (int i = 2;; ++i) {
    auto moved = Rename(rel, aside, /*replace=*/false);
    if (moved) return PathOf(aside);
    if (platform::ErrnoOf(moved.error()) != EEXIST || i > 1000) return Fail(moved.error());
    aside = base + "-" + std::to_string(i);
  }
}

}  // namespace qv::atomicfile
