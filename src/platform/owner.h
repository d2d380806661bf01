// Who made a file, and who is at the other end of a local connection: the facts the program
// needs to refuse what another user of the machine has put where it takes its settings from.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::platform {

// The user this process acts for.
uid_t CurrentUser();

// An entry's owner and permissions as the system shows them.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // type and permission bits
  // False on a drive whose file system keeps no owners (FAT, exFAT, NTFS): the kernel shows every
  // entry there as the owner and with the permissions the drive was mounted with (uid=, gid=,
  // umask=, dmask=, fmask=) and holds every user to them, so they are judged as shown; this says
  // only that mending them means mounting the drive otherwise, not chmod or chown.
  bool recorded = true;
  // Whether its access control list grants write to a user or group beyond the owner, this user
  // and the administrator; for a folder, or hands such write on to what is made in it (its
  // default list), as what the program makes there would be open to them from the start.
  bool acl_open = false;
  // Where it lies: its file system, and the mount it belongs to (0 when the system does not
  // say), and whether it is the top of a mount (a file system, or a folder or file mounted
  // there from elsewhere): what lies at and past such an entry is not the folder's that holds it.
  dev_t dev = 0;
  std::uint64_t mount = 0;
  bool mount_root = false;

  // Whether it lies on another mount than `parent`, an entry of the folder it is in: a command
  // that mends the folder must not reach into it.
  bool MountedApart(const Owner& parent) const;

  // Whether users other than the owner may add, remove or rename entries in it (as a folder) or
  // change it (as a file): writable by all, by a group that is not the owner's own, or through
  // its access control list.
  bool OthersMayWrite() const;
  // The same, by the permission bits alone.
  bool ModeOpen() const;
  // The sticky bit: in such a folder only an entry's owner may remove or rename it.
  bool Sticky() const;
};

// Whether what this user made may be believed: this user or the administrator.
bool TrustedUser(uid_t uid);

// The rule every entry the program believes is held to: whether another user could change what
// this entry is or leads to (theirs, or open to their writes). A link's own permissions mean
// nothing; who made it does. Inside a tree the program reads or keeps things in, a folder others
// may add names to is open even with the sticky bit: a name added there is new content.
bool OpenToOthers(const Owner& o);
// The same for a folder above a root the person chose (as /tmp above a folder of theirs): there
// the sticky bit keeps others from moving or replacing what is theirs, so it counts as closed.
bool OpenToOthersAbove(const Owner& o);

// Whether a file system, by its type as statfs gives it (and, for FUSE, the type its mount names:
// "fuseblk" for a drive the kernel does not read itself), keeps an owner per file.
bool KeepsOwners(long fs_type, std::string_view mount_type = "");

// Whether `gid` is a group made for `uid` alone (Debian gives every user one of the same name):
// its write bit lets in nobody else, as long as no other user is in it, listed as a member or by
// having it as their primary group. Judged once per group for the whole program until the user
// or group database (/etc/passwd, /etc/group) changes.
bool OwnGroup(gid_t gid, uid_t uid);

// Whether a POSIX access control list, in the form the kernel keeps it in the extended
// attributes ("system.posix_acl_access", "system.posix_acl_default"), grants write to anyone
// beyond `owner` (the entry's owner, of group `group`), this user and the administrator: a named
// user, a named group or the owning group with another member, or all others, as far as the mask
// lets them. A list that cannot be read is taken to grant it.
bool AclOpensToOthers(std::string_view xattr, uid_t owner, gid_t group);

// What a walk over many entries learns once and keeps while it lives: whether each file system
// met keeps owners and access control lists, whether each group met is an owner's own, and who
// this process acts for. While one lives, the thread that made it asks nobody about a group twice
// (OwnGroup and the rule above take its answers), so an entry costs what looking at it costs.
// Made and ended on one thread.
class WalkCache {
 public:
  WalkCache();
  ~WalkCache();
  WalkCache(const WalkCache&) = delete;
  WalkCache& operator=(const WalkCache&) = delete;

  struct FsFacts {
    bool keeps_owners = true;
    bool acls = true;  // false once it answered that it keeps none
  };
  // The facts of the file system of device `dev`, found out (by `ask`, a statfs of something on
  // it) the first time it is met.
  template <class Ask>
  FsFacts& Fs(dev_t dev, Ask ask);
  // The decision of OwnGroup, remembered for this walk.
  bool OwnGroup(gid_t gid, uid_t uid);
  // CurrentUser, asked once.
  uid_t Me() const { return me_; }

 private:
  FsFacts& NewFs(dev_t dev, long fs_type);
  struct Fs_ {
    dev_t dev;
    FsFacts facts;
  };
  struct Group {
    gid_t gid;
    uid_t uid;
    bool own;
  };
  std::vector<Fs_> fs_;
  std::vector<Group> groups_;
  uid_t me_;
  WalkCache* outer_ = nullptr;
};

template <class Ask>
WalkCache::FsFacts& WalkCache::Fs(dev_t dev, Ask ask) {
  for (auto& f : fs_) {
    if (f.dev == dev) return f.facts;
  }
  return NewFs(dev, ask());
}

// The owner of the entry at `path`; `follow` follows a link at the entry itself. A missing
// entry gives nothing and no error.
Result<std::optional<Owner>> OwnerOf(const std::filesystem::path& path, bool follow);
// The owner of an open file (any descriptor: one that only marks a place, O_PATH, has its access
// control lists read through its entry in /proc, which leads to the same file).
Result<Owner> OwnerOf(int fd, WalkCache* cache = nullptr);
// The owner of the entry `name` of the open folder `dir`, a link at it not followed, at the cost
// of one stat where its permission bits leave its access control list no way to grant write to
// others (no group write: with a list, the group bits are its mask). A missing entry gives
// nothing and no error. For a folder about to be listed, open it and ask OwnerOf(fd) instead:
// its default list is read from that descriptor.
Result<std::optional<Owner>> OwnerAt(int dir, const char* name, WalkCache* cache = nullptr);

// Where something is mounted in this process's view of the machine (/proc/self/mountinfo), each
// place once per mount on it.
std::vector<std::filesystem::path> MountPoints();

// A user as people know them: "name（uid 1001）", or "uid 1001" when the system has no name.
std::string UserText(uid_t uid);
// A user as commands take them: the name, or the number when the system has no name.
std::string UserName(uid_t uid);

// The user of the process at the other end of a connected local socket, as the kernel recorded
// it when that process connected or started listening.
Result<uid_t> PeerUser(int socket_fd);

}  // namespace qv::platform
