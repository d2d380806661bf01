#include "platform/owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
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

// What statx says of `name` of `dir` (flags as statx takes them): the owner and where it lies,
// with the mount it belongs to, as one call. -1 with errno when it cannot be looked at.
int StatxOwner(int dir, const char* name, int flags, Owner& o) {
  struct statx sx {};
  if (::statx(dir, name, flags, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return -1;
  o = Owner{sx.stx_uid, sx.stx_gid, static_cast<mode_t>(sx.stx_mode), true};
  o.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  o.mount = (sx.stx_mask & STATX_MNT_ID) ? sx.stx_mnt_id : 0;
  o.mount_root = (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                 (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
  return 0;
}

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

bool JudgeOwnGroup(gid_t gid, uid_t uid) {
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

// Which version of a database file a decision was taken on: a change made the usual way
// (useradd, usermod, an editor) replaces the file or changes its size or times.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime = 0, ctime = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return Stamp{};
  return Stamp{st.st_dev, st.st_ino, st.st_size,
               st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
               st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

// The decisions on groups for the whole program, dropped when the databases change. The lock
// is held only to look up and to store: a decision is taken outside it, so a walk that meets a
// new group holds up nobody else's.
class GroupDecisions {
 public:
  bool Own(gid_t gid, uid_t uid) {
    const Stamp passwd = StampOf("/etc/passwd"), group = StampOf("/etc/group");
    {
      std::lock_guard lock(mu_);
      if (passwd != passwd_ || group != group_) {
        known_.clear();
        passwd_ = passwd;
        group_ = group;
      }
      for (const auto& k : known_) {
        if (k.gid == gid && k.uid == uid) return k.own;
      }
    }
    // Taken after the stamps were read: a decision is never older than the stamps it is kept
    // under, and a change after them shows at the next call.
    const bool own = JudgeOwnGroup(gid, uid);
    std::lock_guard lock(mu_);
    if (passwd == passwd_ && group == group_ && known_.size() < kKept) {
      known_.push_back({gid, uid, own});
    }
    return own;
  }

 private:
  // Groups an ordinary machine shows its owners' files in are few; past this many, decisions
  // are taken afresh rather than kept without bound.
  static constexpr std::size_t kKept = 4096;
  struct Known {
    gid_t gid;
    uid_t uid;
    bool own;
  };
  std::mutex mu_;
  Stamp passwd_, group_;
  std::vector<Known> known_;
};

GroupDecisions& Decisions() {
  static GroupDecisions* d = new GroupDecisions();
  return *d;
}

// The walk cache of this thread, when one lives.
thread_local WalkCache* current_cache = nullptr;

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// One list of the entry, read through `get` (a getxattr of the right kind); whether it opens the
// entry to others. No list opens nothing; a file system without lists says so in `none`.
template <class Get>
bool AclOpen(Get get, const char* name, uid_t owner, gid_t group, bool& none) {
  std::vector<char> buf(512);
  for (;;) {
    ssize_t n = get(name, buf.data(), buf.size());
    if (n >= 0) return AclOpensToOthers(std::string_view(buf.data(), n), owner, group);
    if (errno == ENOTSUP || errno == EOPNOTSUPP) none = true;
    if (errno == ENODATA || none) return false;
    // Lists beyond this size are not read: taken as opening it, like one that cannot be read.
    if (errno != ERANGE || buf.size() >= (1u << 16)) return true;
    buf.resize(buf.size() * 4);
  }
}

// Whether the entry's access list could grant write to others: only with the group's write bit,
// which is the list's mask when the entry has a list beyond its permission bits. With the bits
// open already there is nothing more to learn.
bool AccessAclMatters(const Owner& o) {
  return !S_ISLNK(o.mode) && (o.mode & S_IWGRP) && !o.ModeOpen();
}

// The lists of the entry that can matter, read through `get`; `acls` is cleared when its file
// system answers that it keeps none.
template <class Get>
void ReadAcls(Owner& o, bool& acls, Get get) {
  if (!acls || S_ISLNK(o.mode)) return;
  bool none = false;
  o.acl_open = (AccessAclMatters(o) && AclOpen(get, kAccessAcl, o.uid, o.gid, none)) ||
               (!none && S_ISDIR(o.mode) && AclOpen(get, kDefaultAcl, o.uid, o.gid, none));
  if (none) acls = false;
}

std::uint32_t Le(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

#ifndef SYS_getxattrat
#define SYS_getxattrat 464  // the same number on every architecture since Linux 6.13
#endif

// An extended attribute of the entry `name` of the open folder `dir`, a link at it not followed:
// with one call where the kernel has getxattrat (Linux 6.13), else through the folder's entry in
// /proc, which costs a longer lookup.
ssize_t XattrAt(int dir, const char* name, const char* attr, char* buf, std::size_t size) {
  static std::atomic<bool> lacking{false};
  if (!lacking.load(std::memory_order_relaxed)) {
    struct {
      std::uint64_t value;
      std::uint32_t size;
      std::uint32_t flags;
    } args{reinterpret_cast<std::uintptr_t>(buf), static_cast<std::uint32_t>(size), 0};
    const long n =
        ::syscall(SYS_getxattrat, dir, name, AT_SYMLINK_NOFOLLOW, attr, &args, sizeof args);
    // A kernel without it says ENOSYS; a filter of system calls may say EPERM.
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    lacking.store(true, std::memory_order_relaxed);
  }
  return ::lgetxattr(fmt::format("/proc/self/fd/{}/{}", dir, name).c_str(), attr, buf, size);
}

// The facts of the file system of `dev`: the cache's when there is one (where what is learnt
// about them is kept), else found out into `local`.
template <class Ask>
WalkCache::FsFacts& FsOf(WalkCache* cache, WalkCache::FsFacts& local, dev_t dev, Ask ask) {
  if (cache) return cache->Fs(dev, ask);
  const long type = ask();
  local = WalkCache::FsFacts{KeepsOwners(type, type == kFuseMagic ? MountType(dev) : ""), true};
  return local;
}

// The statfs type of what `statfs_call` looks at; 0 when it cannot tell.
template <class Call>
long TypeBy(Call statfs_call) {
  struct statfs fs {};
  return statfs_call(&fs) == 0 ? static_cast<long>(fs.f_type) : 0;
}

}  // namespace

WalkCache::WalkCache() : me_(::geteuid()), outer_(current_cache) { current_cache = this; }

WalkCache::~WalkCache() { current_cache = outer_; }

WalkCache::FsFacts& WalkCache::NewFs(dev_t dev, long fs_type) {
  fs_.push_back(
      {dev, FsFacts{KeepsOwners(fs_type, fs_type == kFuseMagic ? MountType(dev) : ""), true}});
  return fs_.back().facts;
}

bool WalkCache::OwnGroup(gid_t gid, uid_t uid) {
  for (const auto& g : groups_) {
    if (g.gid == gid && g.uid == uid) return g.own;
  }
  const bool own = Decisions().Own(gid, uid);
  groups_.push_back({gid, uid, own});
  return own;
}

bool KeepsOwners(long fs_type, std::string_view mount_type) {
  switch (fs_type) {
    case kMsdosMagic:
    case kExfatMagic:
    case kNtfsMagic:
      return false;
    case kFuseMagic:
      // A FUSE file system on a block device is how NTFS and exFAT drives are mounted when
      // the kernel does not read them itself; network and archive ones have owners of their own.
      return mount_type != "fuseblk";
    default:
      return true;
  }
}

bool OwnGroup(gid_t gid, uid_t uid) {
  if (current_cache) return current_cache->OwnGroup(gid, uid);
  return Decisions().Own(gid, uid);
}

uid_t CurrentUser() { return current_cache ? current_cache->Me() : ::geteuid(); }

bool TrustedUser(uid_t uid) { return uid == CurrentUser() || uid == 0; }

bool OpenToOthersAbove(const Owner& o) {
  if (!TrustedUser(o.uid)) return true;
  if (S_ISLNK(o.mode)) return false;
  return o.OthersMayWrite() && !(S_ISDIR(o.mode) && o.Sticky());
}

bool OpenToOthers(const Owner& o) {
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

bool Owner::MountedApart(const Owner& parent) const {
  return mount_root || dev != parent.dev || (mount && parent.mount && mount != parent.mount);
}

bool Owner::Sticky() const { return (mode & S_ISVTX) != 0; }

Result<std::optional<Owner>> OwnerOf(const std::filesystem::path& path, bool follow) {
  Owner o;
  if (StatxOwner(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW, o) != 0) {
    if (errno == ENOENT) return std::optional<Owner>();
    return Fail(ErrnoError(errno, "stat " + path.string()));
  }
  // A link lies in its folder's file system; anything else may be the top of a mount.
  const std::filesystem::path where = S_ISLNK(o.mode) ? path.parent_path() : path;
  WalkCache::FsFacts local;
  auto& fs = FsOf(nullptr, local, o.dev, [&] {
    return TypeBy(
        [&](struct statfs* f) { return ::statfs(where.empty() ? "." : where.c_str(), f); });
  });
  o.recorded = fs.keeps_owners;
  ReadAcls(o, fs.acls, [&](const char* name, char* buf, std::size_t size) {
    return follow ? ::getxattr(path.c_str(), name, buf, size)
                  : ::lgetxattr(path.c_str(), name, buf, size);
  });
  return std::optional<Owner>(o);
}

Result<Owner> OwnerOf(int fd, WalkCache* cache) {
  Owner o;
  if (StatxOwner(fd, "", AT_EMPTY_PATH, o) != 0) return Fail(ErrnoError(errno, "fstat"));
  WalkCache::FsFacts local;
  auto& fs = FsOf(cache, local, o.dev,
                  [&] { return TypeBy([&](struct statfs* f) { return ::fstatfs(fd, f); }); });
  o.recorded = fs.keeps_owners;
  // A descriptor that only marks a place (O_PATH) has no lists of its own to read: they are read
  // through its entry in /proc, which leads to the same file whatever has since been put at its
  // path. Asked only when a list is to be read.
  std::optional<bool> marks_only;
  ReadAcls(o, fs.acls, [&](const char* name, char* buf, std::size_t size) {
    if (!marks_only) marks_only = (::fcntl(fd, F_GETFL) & O_PATH) == O_PATH;
    if (!*marks_only) return ::fgetxattr(fd, name, buf, size);
    return ::getxattr(fmt::format("/proc/self/fd/{}", fd).c_str(), name, buf, size);
  });
  return o;
}

Result<std::optional<Owner>> OwnerAt(int dir, const char* name, WalkCache* cache) {
  Owner o;
  if (StatxOwner(dir, name, AT_SYMLINK_NOFOLLOW, o) != 0) {
    if (errno == ENOENT) return std::optional<Owner>();
    return Fail(ErrnoError(errno, fmt::format("stat {}", name)));
  }
  WalkCache::FsFacts local;
  auto& fs = FsOf(cache, local, o.dev, [&] {
    return TypeBy([&](struct statfs* f) {
      // Most entries lie on their folder's file system; the top of a mount is looked at itself,
      // by its name seen from the folder as opened.
      struct stat d {};
      if (::fstat(dir, &d) == 0 && d.st_dev == o.dev) return ::fstatfs(dir, f);
      return ::statfs(fmt::format("/proc/self/fd/{}/{}", dir, name).c_str(), f);
    });
  });
  o.recorded = fs.keeps_owners;
  ReadAcls(o, fs.acls, [&](const char* attr, char* buf, std::size_t size) {
    return XattrAt(dir, name, attr, buf, size);
  });
  return std::optional<Owner>(o);
}

std::vector<std::filesystem::path> MountPoints() {
  std::vector<std::filesystem::path> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // "id parent major:minor root mountpoint ...": the fifth field, with space, tab, newline and
    // backslash written as \ooo.
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos) continue;
    const std::size_t end = line.find(' ', at);
    const std::string_view raw =
        std::string_view(line).substr(at, end == std::string::npos ? end : end - at);
    std::string point;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size() &&
          std::isdigit(static_cast<unsigned char>(raw[i + 1]))) {
        point += static_cast<char>(((raw[i + 1] - '0') << 6) | ((raw[i + 2] - '0') << 3) |
                                   (raw[i + 3] - '0'));
        i += 3;
      } else {
        point += raw[i];
      }
    }
    if (!point.empty() && point.front() == '/') out.emplace_back(std::move(point));
  }
  return out;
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
