#include "platform/owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/fs.h"

namespace qv::platform {
namespace {

// File systems that keep no owner per file (as the kernel names them in statfs).
constexpr long kMsdosMagic = 0x4d44;
constexpr long kExfatMagic = 0x2011BAB0;
constexpr long kNtfsMagic = 0x5346544e;
constexpr long kFuseMagic = 0x65735546;

// The type of the mount that holds device `dev`, as /proc/self/mountinfo names it.
std::string MountType(dev_t dev) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string want = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
  for (std::string line; std::getline(in, line);) {
    // "id parent major:minor root mountpoint options [optional...] - type source options"
    std::size_t a = line.find(' ');
    std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    std::size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    if (c == std::string::npos || line.compare(b + 1, c - b - 1, want) != 0) continue;
    std::size_t dash = line.find(" - ", c);
    if (dash == std::string::npos) continue;
    std::size_t end = line.find(' ', dash + 3);
    return line.substr(dash + 3, end == std::string::npos ? end : end - dash - 3);
  }
  return "";
}

bool KeepsOwners(const struct statfs& fs, dev_t dev) {
  switch (static_cast<long>(fs.f_type)) {
    case kMsdosMagic:
    case kExfatMagic:
    case kNtfsMagic:
      return false;
    case kFuseMagic:
      // A FUSE file system on a block device is how NTFS and exFAT drives are mounted when
      // the kernel does not read them itself; network and archive ones have owners of their own.
      return MountType(dev) != "fuseblk";
    default:
      return true;
  }
}

Owner FromStat(const struct stat& st) { return Owner{st.st_uid, st.st_gid, st.st_mode, true}; }

std::optional<std::string> NameOf(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{}, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return std::nullopt;
  return std::string(pw.pw_name);
}

// Users beyond this many in the user database are not read through: a group whose members
// cannot all be seen is not taken for one user's own.
constexpr int kMaxUsers = 100000;

// Whether a user other than `uid` has `gid` as primary group: such a user is in the group
// without being listed among its members.
bool OthersHavePrimary(gid_t gid, uid_t uid) {
  // The walk over the user database has one position for the whole process.
  static std::mutex mu;
  std::lock_guard lock(mu);
  ::setpwent();
  std::vector<char> buf(16384);
  bool other = false;
  int seen = 0;
  for (;;) {
    passwd pw{}, *found = nullptr;
    int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found) break;
    if (++seen > kMaxUsers || (pw.pw_gid == gid && pw.pw_uid != uid)) {
      other = true;
      break;
    }
  }
  ::endpwent();
  return other;
}

// A group made for one user alone (Debian gives every user one of the same name): its write
// bit lets in nobody else, as long as no other user is in it, listed as a member or by having
// it as their primary group.
bool OwnGroup(gid_t gid, uid_t uid) {
  auto user = NameOf(uid);
  if (!user) return false;
  std::vector<char> buf(65536);
  group gr{}, *found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) != 0 || !found) return false;
  if (*user != gr.gr_name) return false;
  for (char** m = gr.gr_mem; m && *m; ++m) {
    if (*user != *m) return false;
  }
  return !OthersHavePrimary(gid, uid);
}

}  // namespace

uid_t CurrentUser() { return ::geteuid(); }

bool Owner::OthersMayWrite() const {
  if (mode & S_IWOTH) return true;
  return (mode & S_IWGRP) && !OwnGroup(gid, uid);
}

bool Owner::Sticky() const { return (mode & S_ISVTX) != 0; }

Result<std::optional<Owner>> OwnerOf(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    if (errno == ENOENT) return std::optional<Owner>();
    return Fail(ErrnoError(errno, "stat " + path.string()));
  }
  Owner o = FromStat(st);
  // A link lies in its folder's file system; anything else may be the top of a mount.
  struct statfs fs {};
  const std::filesystem::path where = S_ISLNK(st.st_mode) ? path.parent_path() : path;
  if (::statfs(where.empty() ? "." : where.c_str(), &fs) == 0)
    o.recorded = KeepsOwners(fs, st.st_dev);
  return std::optional<Owner>(o);
}

Result<Owner> OwnerOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError(errno, "fstat"));
  Owner o = FromStat(st);
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0) o.recorded = KeepsOwners(fs, st.st_dev);
  return o;
}

std::string UserText(uid_t uid) {
  auto name = NameOf(uid);
  return name ? fmt::format("{}（uid {}）", *name, uid) : fmt::format("uid {}", uid);
}

std::string UserName(uid_t uid) { return NameOf(uid).value_or(std::to_string(uid)); }

Result<uid_t> PeerUser(int socket_fd) {
  ucred who{};
  socklen_t len = sizeof who;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &who, &len) != 0) {
    return Fail(ErrnoError(errno, "SO_PEERCRED"));
  }
  return who.uid;
}

}  // namespace qv::platform
