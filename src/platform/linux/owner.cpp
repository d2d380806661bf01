#include "platform/owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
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

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// One list of the entry, read through `get` (a getxattr of the right kind); whether it opens the
// entry to others. No list, or a file system without them, opens nothing.
template <class Get>
bool AclOpen(Get get, const char* name, uid_t owner, gid_t group) {
  std::vector<char> buf(512);
  for (;;) {
    ssize_t n = get(name, buf.data(), buf.size());
    if (n >= 0) return AclOpensToOthers(std::string_view(buf.data(), n), owner, group);
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return false;
    // Lists beyond this size are not read: taken as opening it, like one that cannot be read.
    if (errno != ERANGE || buf.size() >= (1u << 16)) return true;
    buf.resize(buf.size() * 4);
  }
}

template <class Get>
void ReadAcls(Owner& o, Get get) {
  if (!o.recorded || S_ISLNK(o.mode)) return;
  o.acl_open = AclOpen(get, kAccessAcl, o.uid, o.gid) ||
               (S_ISDIR(o.mode) && AclOpen(get, kDefaultAcl, o.uid, o.gid));
}

std::uint32_t Le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uid_t CurrentUser() { return ::geteuid(); }

bool TrustedUser(uid_t uid) { return uid == CurrentUser() || uid == 0; }

bool OpenToOthersAbove(const Owner& o) {
  if (!o.recorded) return false;
  if (!TrustedUser(o.uid)) return true;
  if (S_ISLNK(o.mode)) return false;
  return o.OthersMayWrite() && !(S_ISDIR(o.mode) && o.Sticky());
}

bool OpenToOthers(const Owner& o) {
  if (!o.recorded) return false;
  if (!TrustedUser(o.uid)) return true;
  if (S_ISLNK(o.mode)) return false;
  return o.OthersMayWrite();
}

bool AclOpensToOthers(std::string_view xattr, uid_t owner, gid_t group) {
  // A version word, then entries of tag (16 bits), permissions (16 bits) and id (32 bits).
  constexpr std::uint32_t kVersion = 2;
  constexpr unsigned kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                     kOther = 0x20;
  constexpr unsigned kWrite = 0x02;
  const auto* p = reinterpret_cast<const unsigned char*>(xattr.data());
  if (xattr.size() < 4 || (xattr.size() - 4) % 8 != 0 || Le(p, 4) != kVersion) return true;
  const std::size_t count = (xattr.size() - 4) / 8;
  // Named entries and the owning group are held to the mask, when there is one.
  bool mask_writes = true;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* e = p + 4 + 8 * i;
    if (Le(e, 2) == kMask) mask_writes = (Le(e + 2, 2) & kWrite) != 0;
  }
  const uid_t me = CurrentUser();
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned char* e = p + 4 + 8 * i;
    const unsigned tag = Le(e, 2);
    const bool writes = (Le(e + 2, 2) & kWrite) != 0;
    const std::uint32_t id = Le(e + 4, 4);
    if (!writes) continue;
    switch (tag) {
      case kUserObj:
      case kMask:
        break;
      case kUser:
        if (mask_writes && id != owner && id != me && id != 0) return true;
        break;
      case kGroupObj:
        if (mask_writes && !OwnGroup(group, owner)) return true;
        break;
      case kGroup:
        if (mask_writes && !OwnGroup(id, owner)) return true;
        break;
      case kOther:
        return true;
      default:
        return true;  // a kind of entry this reading does not know
    }
  }
  return false;
}

bool Owner::ModeOpen() const {
  if (mode & S_IWOTH) return true;
  return (mode & S_IWGRP) && !OwnGroup(gid, uid);
}

bool Owner::OthersMayWrite() const { return acl_open || ModeOpen(); }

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
  ReadAcls(o, [&](const char* name, char* buf, std::size_t size) {
    return ::lgetxattr(path.c_str(), name, buf, size);
  });
  return std::optional<Owner>(o);
}

Result<Owner> OwnerOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError(errno, "fstat"));
  Owner o = FromStat(st);
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0) o.recorded = KeepsOwners(fs, st.st_dev);
  ReadAcls(o, [&](const char* name, char* buf, std::size_t size) {
    ssize_t n = ::fgetxattr(fd, name, buf, size);
    // A descriptor that only marks a place (O_PATH) is read through its entry in /proc, which
    // leads to the same file whatever has since been put at its path.
    if (n < 0 && errno == EBADF) {
      n = ::getxattr(fmt::format("/proc/self/fd/{}", fd).c_str(), name, buf, size);
    }
    return n;
  });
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
