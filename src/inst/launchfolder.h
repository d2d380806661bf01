// A start's own folder for what it runs (PinLaunchFile): made new at every start with a random
// name nobody else could have made, filled only through its descriptor, and removed when the run
// ends or the start fails, by the names this start made in it. Whatever was in the folder of
// launch folders before, and whatever someone put there meanwhile, is never used.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "atomicfile/ownfolder.h"
#include "base/error.h"
#include "platform/process.h"

namespace qv::inst {

// The name of a launch folder, matched whole by the cleaning at the program's start.
inline constexpr atomicfile::OwnName kLaunchFolderName = atomicfile::MkstempName("run-", "");

class LaunchFolder {
 public:
  // None: the JVM is handed the server folder's own names.
  LaunchFolder() = default;
  LaunchFolder(LaunchFolder&&) noexcept = default;
  LaunchFolder& operator=(LaunchFolder&& o) noexcept;
  ~LaunchFolder() { Remove(); }

  // A new folder in `parent`/`sub` (in `parent` itself when `sub` is empty). `parent` is opened
  // without following a link at its name; a link at `sub` is taken away (never followed) and a
  // folder of the program's own made there. `outcome` ends a refusal.
  static Result<LaunchFolder> Make(const std::filesystem::path& parent, std::string_view sub,
                                   std::string_view outcome);

  bool Empty() const { return !dir_; }
  // Whether this start made `rel` in its folder.
  bool Has(const std::string& rel) const { return made_.contains(rel); }
  const std::filesystem::path& Path() const { return path_; }

  // Puts a hard link to the file open at `fd` at `rel` in this folder (the folders on the way
  // made), and gives its path; a name this folder already made for the same file gives the same
  // path (a library named twice on a launch line). Nothing where no link can be made (another
  // disk, a file that may not be linked to). Any other name already there refuses the start: this
  // start did not put it there.
  Result<std::optional<std::string>> Link(const std::string& rel, int fd, std::string_view outcome);
  // Makes the folder `rel` in this folder (the folders on the way too; "" is this folder) through
  // the descriptors of the folders above it, and gives its path; a folder this start made gives
  // the same path, and any other name already there refuses the start.
  Result<std::string> MakeFolder(const std::string& rel, std::string_view outcome);

  // For filling a folder of this one name by name without looking up the folders above each
  // name again: the folder `rel` opened (made as MakeFolder makes it), then, given the
  // descriptor `at` of the folder of a name `rel` of this one, the folder made there (SubFolder)
  // or a hard link to the file open at `fd` put there (LinkIn), as MakeFolder and Link would.
  Result<platform::OwnedFd> OpenFolder(const std::string& rel, std::string_view outcome);
  Result<platform::OwnedFd> SubFolder(int at, const std::string& rel, std::string_view outcome);
  Result<std::optional<std::string>> LinkIn(int at, const std::string& rel, int fd,
                                            std::string_view outcome);

  // Removes what this start made and the folder itself; nothing is followed.
  void Remove();

 private:
  platform::OwnedFd base_, dir_;
  std::string name_;
  std::filesystem::path path_;
  // The folder `rel` opened from this folder's descriptor, made (with those on the way) where this
  // start has not made it yet.
  Result<platform::OwnedFd> Reach(const std::filesystem::path& rel, std::string_view outcome);

  std::map<std::string, bool> made_;  // name -> whether it is a folder
};

}  // namespace qv::inst
