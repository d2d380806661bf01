// The door into a folder the program keeps the person's things in: the data folder, and a
// backups folder they chose. Whatever the program uses in one is reached from the folder's open
// descriptor one name at a time, never following a link by accident, and every folder on the way
// and the entry itself are judged, as they are opened, by the rule every believed entry is held
// to (platform::OpenToOthers): an entry another user owns or may change refuses what uses it, and
// nothing else. So the cost of a use is the few steps it takes, whatever else the folder holds,
// and a bad entry deep in one corner never stops the rest.
//
// A link the person made on the way is followed: where it leads is held to the rule the way a
// chosen folder's own path is (the folders above it may be shared with the sticky bit, as /tmp
// is; the folder it leads to and all below may not), and the walk goes on from there. A link
// another user made is refused. The last name of a path is acted on relative to the folder that
// holds it.
//
// Once the program has opened its data folder (SetDataFolder), the path helpers of this package
// (nofollow.h, atomicfile.h, ownfolder.h, aside.h and the ones below) go through this door for
// every path that lies in it, and by the path as given elsewhere.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atomicfile/ownfolder.h"
#include "atomicfile/serverfolder.h"
#include "base/error.h"
#include "platform/owner.h"

namespace qv::atomicfile {

// The code of every refusal of an entry another user could change (the program's own code for
// such refusals, app::kNotOwn).
inline constexpr std::string_view kCodeNotOwn = "not_own";

// The refusal of an entry another user could change: `at` (as it was opened, `o`), met on the way
// to what is used in `tree`, a folder of the kept folder that people know as `what`. The program
// words it with the command that mends it (SetRefusal); this layer only finds it.
using RefusalFn = std::function<Error(std::string_view what, const std::filesystem::path& tree,
                                      const std::filesystem::path& at, const platform::Owner& o)>;
void SetRefusal(RefusalFn fn);

// An entry of a listed folder, as it is (a link as a link).
struct KeptEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
  EntryInfo info;
};

struct Place;

class KeptFolder {
 public:
  // The folder at `root`, opened (links on its own path followed: the caller held that path to
  // the rule). `what` names it to people ("备份文件夹").
  static Result<KeptFolder> Open(const std::filesystem::path& root, std::string what);

  // The folder `rel` of this one as a kept folder of its own, reached through this door.
  Result<KeptFolder> Sub(std::string_view rel, std::string what, bool make = false) const;
  // The folder `rel` of this one, reached through this door, its refusals named as this one
  // names them (the tree of a refusal is still the first folder below this one's top): what a
  // part of the program keeps in one corner of the data folder, used by names relative to it.
  Result<KeptFolder> Within(std::string_view rel, bool make = false) const;

  const std::filesystem::path& Root() const { return root_; }
  const std::string& What() const { return what_; }
  int RootFd() const { return fd_->Get(); }
  std::filesystem::path PathOf(std::string_view rel) const;
  // `path` relative to this folder when its name lies inside it ("" for the folder itself).
  std::optional<std::string> RelOf(const std::filesystem::path& path) const;

  // The folder that holds the last name of `rel`, every folder on the way opened and judged; with
  // `make`, missing ones are made (mode 0700). The last name is neither opened nor judged: the
  // caller acts on it without following a link and judges what it opened.
  struct Spot {
    Fd held;  // the folder, unless it is this folder itself
    int dir = -1;
    std::string name;  // "" for this folder itself
    std::string rel;   // as asked
  };
  // With `follow` false a link on the way is refused (ELOOP) rather than followed: for what
  // the program unpacks, whose links it made from an archive and never walks through.
  Result<Spot> Locate(std::string_view rel, bool make = false, bool follow = true) const;
  // Where `rel` is, as the path helpers act on a place (keptfolder.h's Place).
  Result<Place> PlaceAt(std::string_view rel, bool make = false) const;
  // The folder `rel` opened for listing or for *at calls, a link the person made at its own name
  // followed, judged like every step before it.
  Result<Fd> OpenDir(std::string_view rel, bool make = false) const;
  // What the caller opened as `rel` (any kind, an O_PATH descriptor too), judged.
  Status Judge(int fd, std::string_view rel) const;

  // The entries of the folder `rel` in byte order of their names, each judged as it is listed:
  // one at fault refuses the listing. A missing folder gives an error with code kNotFound.
  // Without `judge_each` only the folder is judged: for a caller that uses each entry apart
  // (through this door, which judges it then), so one at fault refuses only its own use.
  Result<std::vector<KeptEntry>> List(std::string_view rel, bool judge_each = true) const;
  // A regular file opened with `flags` (made with `mode`), never through a link at its name and
  // never waiting on a pipe there; judged.
  Result<Fd> OpenFile(std::string_view rel, int flags, mode_t mode = 0600) const;
  // A new file beside `rel` under a name of `prefix`, six letters or digits and `suffix`, open
  // for reading and writing; its name in the folder that holds it comes back in `name`.
  Result<Fd> CreateBeside(std::string_view rel, std::string_view prefix, std::string_view suffix,
                          std::string& name) const;
  // Makes the folder `rel` and the missing ones on its way with `mode` (`follow`: as Locate).
  Status MakeDirs(std::string_view rel, mode_t mode = 0700, bool follow = true) const;
  // Removes the file or link at `rel` (never what a link leads to). False when nothing was there.
  Result<bool> Remove(std::string_view rel) const;
  // Removes the empty folder at `rel` (a link there is not one). False when nothing was there.
  Result<bool> RemoveFolder(std::string_view rel) const;
  // Moves `from` to `to` (names inside this folder); with `replace` false an existing target is
  // refused (EEXIST in the error's data).
  Status Rename(std::string_view from, std::string_view to, bool replace = true) const;

  // What stands at `rel` itself (a link as a link); nothing when missing.
  Result<std::optional<EntryInfo>> Entry(std::string_view rel) const;
  // The whole regular file `rel`, at most `max_bytes`, as ReadRegular (nofollow.h) reads one.
  Result<std::string> Read(std::string_view rel, std::size_t max_bytes) const;
  // A regular file opened as OpenRegular (nofollow.h) opens one; the caller closes it.
  Result<int> OpenRegular(std::string_view rel, int flags, mode_t mode = 0600) const;
  // Replaces the file `rel` whole, as atomicfile::Write does (WriteProtected with `protect`).
  Status Write(std::string_view rel, std::string_view bytes, mode_t mode,
               bool protect = false) const;
  // Moves the damaged document `rel` aside, as MoveAside (aside.h) does; its new path.
  Result<std::filesystem::path> MoveAside(std::string_view rel) const;
  // Removes `rel` and, for a folder, everything below it, by descriptor: a link is removed as a
  // link and never followed, and nothing outside `rel` is touched. Only the way to `rel` is
  // judged: what is removed is not used. The count of entries removed, 0 when nothing was there.
  Result<std::uintmax_t> RemoveAll(std::string_view rel) const;
  // The bytes of the regular files at and below `rel`, links not followed; 0 when missing.
  Result<std::int64_t> SizeOf(std::string_view rel) const;
  // OwnFolder and SweepOwnFiles (ownfolder.h) for the folder `rel` of this one.
  Status Own(std::string_view rel) const;
  void Sweep(std::string_view rel, std::chrono::seconds max_age, const OwnName& ours) const;

 private:
  KeptFolder(std::filesystem::path root, std::string what, Fd fd);

  // The folder `name` in the folder open at `dir` (reached as `rel`), opened and judged; a link
  // the person made there is followed. `links` counts the links followed on this walk.
  Result<Fd> Step(int dir, const std::string& name, const std::string& rel, bool make,
                  int& links, bool follow = true) const;
  Result<Fd> FollowLink(int dir, const std::string& name, const std::string& rel, int& links) const;
  Result<Spot> Walk(std::string_view rel, bool make, bool open_last, int& links,
                    bool follow = true) const;
  Error Refused(std::string_view rel, const std::filesystem::path& at,
                const platform::Owner& o) const;

  std::filesystem::path root_;
  std::string what_;
  std::shared_ptr<const Fd> fd_;
  std::string real_;  // where the folder really is, for links that lead back into it
  // The folder refusals name their trees from, and this one's place in it ("" when the same).
  std::filesystem::path top_;
  std::string prefix_;
};

// The program's data folder, through its door: set once it has been checked at start (none
// clears it). Without one, the path helpers go by the path as given.
void SetDataFolder(std::optional<KeptFolder> folder);
std::shared_ptr<const KeptFolder> DataFolder();

// The folder `dir` of the data folder as a kept folder of its own (KeptFolder::Within; missing
// folders made with `make`), for the parts of the program that keep their things in one corner
// of it. Without an open data folder (a package's own tests) the folder is opened by its path,
// and what is below it judged the same; once one is open, a folder outside it is refused.
Result<KeptFolder> KeptAt(const std::filesystem::path& dir, bool make = false);
// The file or link at `path` of the data folder removed, and what stands there looked at (a link
// as a link), through the door of the folder that holds it (KeptAt). False, and nothing, when
// nothing was there.
Result<bool> RemoveKept(const std::filesystem::path& path);
Result<std::optional<EntryInfo>> EntryKept(const std::filesystem::path& path);

// Where a path helper acts on `path`: the folder that holds its last name, through the data
// folder's door when `path` lies in it (with `make`, missing folders on the way are made), and
// the working folder with the path as it is given otherwise.
struct Place {
  Fd held;
  int dir = -100;  // AT_FDCWD
  std::string name;
  std::shared_ptr<const KeptFolder> door;  // none outside the data folder
  std::string rel;
  // What the caller opened at this place, judged when it lies in the data folder.
  Status Judge(int fd) const;
};
Result<Place> PlaceOf(const std::filesystem::path& path, bool make = false);

// The entries of the folder at `dir` (links at its name followed only inside the data folder,
// through its door), each judged as it is listed there. A missing folder: code kNotFound.
Result<std::vector<KeptEntry>> ListFolder(const std::filesystem::path& dir);
// Makes `dir` and the folders on its way that are missing, with `mode`.
Status MakeFolders(const std::filesystem::path& dir, mode_t mode = 0700);
// Removes the file or link at `path` (never what a link leads to, never a folder). False when
// nothing was there.
Result<bool> RemoveFile(const std::filesystem::path& path);
// What stands at `path` itself (a link as a link); nothing when missing.
Result<std::optional<EntryInfo>> EntryAt(const std::filesystem::path& path);

// A new name for an entry of the program's own: `prefix`, six random letters and digits (what
// mkdtemp puts for its XXXXXX), `suffix`.
std::string RandomName(std::string_view prefix, std::string_view suffix);

}  // namespace qv::atomicfile
