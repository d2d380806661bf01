// The one door into a server folder. Whatever the program reads, writes, renames, deletes,
// lists, packs or unpacks inside a server's folder (adopted folders too) goes through a
// ServerFolder: every path is taken relative to the folder's open descriptor and walked one
// entry at a time from it, so nothing inside the folder (a plugin, a mod, a server pack unzipped
// with its links) can lead the program out of it. A link that stays inside works as a link; one
// that leads out is never followed: reads say so in words, writes refuse in words, and a walk
// names it and leaves it out.
//
// Code that handles a server folder by path (std::ifstream, std::filesystem, open(2)) instead of
// through here is refused by a check over the sources (serverfolder_test.cpp), unless the line
// says what else it touches.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::atomicfile {

// The code of every refusal of a link that leads out of the server folder.
inline constexpr std::string_view kCodeOutside = "outside";

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int Get() const { return fd_; }
  int Release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What stands at a name inside the folder.
enum class EntryKind { kFile, kDir, kLink, kOther };

struct EntryInfo {
  EntryKind kind = EntryKind::kOther;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;  // last change, nanoseconds since the epoch
  mode_t mode = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// What an entry is, from its mode; and all the door tells of it, from what the system gave.
inline EntryKind EntryKindOf(mode_t m) {
  if (S_ISREG(m)) return EntryKind::kFile;
  if (S_ISDIR(m)) return EntryKind::kDir;
  if (S_ISLNK(m)) return EntryKind::kLink;
  return EntryKind::kOther;
}
EntryInfo EntryInfoOf(const struct stat& st);

// One entry of a folder listing. A link is listed as a link; `leads_out` says whether following
// it would leave the server folder (then `target` is what it would be followed to, kOther when
// it leads out or nowhere).
struct ListEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  EntryKind target = EntryKind::kOther;
  bool leads_out = false;
  EntryInfo info;  // of the entry itself, or of what a link inside leads to
};

// One entry met by Walk, with its path relative to the folder ("world/region/r.0.0.mca").
struct WalkEntry {
  std::string rel;
  EntryKind kind = EntryKind::kOther;  // what it is, links inside followed to their target
  bool link = false;                   // reached through a link at its own name
  EntryInfo info;
};

// What to do with an entry a walk meets.
enum class WalkStep { kGoOn, kSkip, kStop };

// A file being written under a temporary name beside its target (the names Write uses, which
// start-up cleaning knows), renamed into place by ServerFolder::Commit only when whole; one that
// is never committed is removed when this goes.
class TempFile {
 public:
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) noexcept = default;
  ~TempFile();
  // Open for writing and for reading back (O_RDWR).
  int Get() const { return fd_.Get(); }

 private:
  friend class ServerFolder;
  TempFile() = default;
  Fd fd_, dir_;
  std::string tmp_, name_, rel_;
};

class ServerFolder {
 public:
  // Opens the server folder. Its own path may pass links (a folder the person chose is wherever
  // it lies); only what is inside it is held to the door.
  static Result<ServerFolder> Open(const std::filesystem::path& root);

  ServerFolder(ServerFolder&&) noexcept = default;
  ServerFolder& operator=(ServerFolder&&) noexcept = default;

  const std::filesystem::path& Root() const { return root_; }
  // The folder's descriptor (owned by this object).
  int RootFd() const { return fd_.Get(); }
  // `rel` as a path below the folder, for messages and for programs the server itself runs.
  std::filesystem::path PathOf(std::string_view rel) const;

  // What stands at `rel`, links inside followed (`follow`) or taken as they are; nothing when
  // missing. A link that leads out is refused with kCodeOutside when followed.
  Result<std::optional<EntryInfo>> Stat(std::string_view rel, bool follow = true) const;
  // Whether something is at `rel` (links followed); a link leading out counts as there.
  bool Exists(std::string_view rel) const;
  bool IsDir(std::string_view rel) const;
  bool IsFile(std::string_view rel) const;

  // A regular file opened for reading (O_RDONLY), never a pipe or a device; `info`, when given,
  // gets what was opened.
  Result<Fd> OpenRead(std::string_view rel, EntryInfo* info = nullptr) const;
  // The whole regular file, at most max_bytes (more is refused in words).
  Result<std::string> Read(std::string_view rel, std::size_t max_bytes) const;
  // A file opened for writing with `flags` (O_WRONLY|O_CREAT|O_TRUNC...), made with `mode`;
  // never through a link at its name, never anything but a regular file.
  Result<Fd> OpenWrite(std::string_view rel, int flags, mode_t mode = 0644) const;
  // Replaces the file whole through a temporary file beside it and a rename.
  Status Write(std::string_view rel, std::string_view data, mode_t mode = 0644) const;
  // A new temporary file beside `rel` (links on the way inside followed, one out refused), to be
  // filled through its descriptor and then committed.
  Result<TempFile> CreateTemp(std::string_view rel) const;
  // Makes the temporary file whole (mode, fsync) and renames it to its target; with `replace`
  // false an existing target is refused (EEXIST in the error's data) and stays as it was.
  Status Commit(TempFile& t, mode_t mode = 0644, bool replace = true) const;
  // Copies what `from` (a file the program holds open, read from where it stands to its end)
  // into `rel` through a temporary file and Commit.
  Status CopyIn(int from, std::string_view rel, mode_t mode = 0644, bool replace = true) const;
  // A folder opened for listing or for *at calls (O_RDONLY|O_DIRECTORY).
  Result<Fd> OpenDir(std::string_view rel) const;
  // The folder's entries in byte order of their names. A missing folder gives an error with code
  // kNotFound.
  Result<std::vector<ListEntry>> List(std::string_view rel) const;

  // A folder listed and kept open, so that what it holds is opened from it rather than by
  // walking again from the top for every name.
  struct Listing {
    Fd dir;
    std::string rel;  // the folder as it was asked for
    std::vector<ListEntry> entries;
  };
  // List, keeping the folder open. Without `facts` an entry carries only its kind (a link, what
  // it leads to): its size, times and mode are not looked up.
  Result<Listing> ListHeld(std::string_view rel, bool facts = true) const;
  // The entry `name` of a listed folder opened as OpenRead would open `rel`/`name`; a link at
  // the name (one there now, whatever the listing saw) goes by the door's rules from the top.
  Result<Fd> OpenReadIn(const Listing& l, std::string_view name, EntryInfo* info = nullptr) const;

  // Makes the folder and the missing ones above it.
  Status MakeDirs(std::string_view rel, mode_t mode = 0755) const;
  // Moves `from` to `to` inside the folder; a link at `from` moves as a link. With `replace`
  // false an existing target is refused (EEXIST in the error's data).
  Status Rename(std::string_view from, std::string_view to, bool replace = true) const;
  // Removes the file, the link itself (never what it leads to) or the empty folder at `rel`.
  // False when nothing was there.
  Result<bool> Remove(std::string_view rel) const;
  // Removes `rel` and, for a folder, everything below it, never through a link. Returns the
  // count of entries removed (0 when nothing was there).
  Result<std::uintmax_t> RemoveAll(std::string_view rel) const;
  // Whether the file's modes, times... may be changed: chmod on the entry itself.
  Status Chmod(std::string_view rel, mode_t mode) const;

  // Walks the tree below `rel` (the folder itself for ""), folders before what they hold,
  // names in byte order. Links inside to files are given as the files they lead to; links to
  // folders are not entered (a tree with a loop would never end); links that lead out are given
  // to `out` and never followed. `fn` decides whether to enter a folder. A folder below `rel`
  // that is gone by the time it is listed is left out and given to `gone`.
  Status Walk(std::string_view rel, const std::function<Result<WalkStep>(const WalkEntry&)>& fn,
              const std::function<void(const std::string& rel)>& out = {},
              const std::function<void(const std::string& rel)>& gone = {}) const;

  // The refusal of a link that leads out; `link` is the link's path inside the folder, `write`
  // whether the program was about to change something.
  static Error LeadsOut(std::string_view link, bool write);

  // The folder holding `rel` opened as a descriptor, and the last name of `rel`, after every
  // link on the way was followed inside the folder: for code that needs *at system calls of its
  // own. The last name is "" when `rel` is the folder itself.
  struct Parent {
    Fd dir;
    std::string name;
    std::string dir_rel;  // the real place of the folder, relative to the server folder
  };
  Result<Parent> Locate(std::string_view rel, bool follow_last) const;

 private:
  ServerFolder(std::filesystem::path root, Fd fd) : root_(std::move(root)), fd_(std::move(fd)) {}

  // Where Locate ends: `dir` is the server folder's own descriptor or `held`.
  struct Spot {
    Fd held;
    int dir = -1;
    std::string name;
    std::string dir_rel;
  };
  // Locate without a copy of the server folder's descriptor. Without `follow_last` the last name
  // is not looked at: the caller acts on it without following a link (O_NOFOLLOW) and comes
  // back with `follow_last` when it meets one.
  Result<Spot> Find(std::string_view rel, bool follow_last) const;
  // The folder at `rel` opened without following a link at its own name unless it is one inside,
  // with its real place relative to the server folder.
  Result<std::pair<Fd, std::string>> OpenDirReal(std::string_view rel) const;
  // The folder's real path, for absolute links that point inside it.
  std::string RealPath() const;
  // The entries of the folder open at `dir`, whose real place inside is `real`.
  Result<std::vector<ListEntry>> Entries(int dir, const std::string& real, std::string_view rel,
                                         bool facts) const;

  std::filesystem::path root_;
  Fd fd_;
};

// A failure of the door on `rel` told in the program's shared sentence of a failed write or a
// folder that could not be made (fault.h), from the system error it carries; a refusal of a link
// out, or an error without a system error, is given back as it is.
Error WriteFaultOf(const Error& e, const ServerFolder& sf, std::string_view rel, bool folder = false);

// Whether a failure to open what a listing just showed says it is no longer there, or no longer
// a file (removed, renamed, or replaced by a folder): a running server changed it meanwhile.
bool GoneSinceListed(const Error& e);

// Opens the server folder and runs `fn` with it: the common shape of a one-off access.
template <class F>
auto WithServerFolder(const std::filesystem::path& root, F&& fn) -> decltype(fn(
    std::declval<const ServerFolder&>())) {
  auto sf = ServerFolder::Open(root);
  if (!sf) return std::unexpected<Error>(sf.error());
  return fn(*sf);
}

}  // namespace qv::atomicfile
