// What of the data folder the program believes: only what this user or the administrator
// made. Another local user who got to make the folder, its settings, its lock or its socket
// first could otherwise have the program listen on the network behind their password, or
// send a browser to their address. As with any program that keeps its keys in a folder, such
// an entry is refused with a sentence naming it, its owner and what to do, and nothing in it
// is read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/owner.h"
#include "platform/process.h"

namespace qv::app {

// The code of a refusal: a start given it stops.
inline constexpr std::string_view kNotOwn = "not_own";

// Whether what this user made may be believed: this user or the administrator.
bool TrustedUser(uid_t uid);
// Whether an entry so owned may be believed: made by a trusted user, as shown (on a drive that
// keeps no owners, the owner its mounting gives every entry).
bool Trusted(const platform::Owner& o);

// The entries of the data folder whose owner is checked.
enum class Entry { kSettings, kLock, kSocket };

// The refusal of `path` (an entry of the data folder) owned by `owner`.
Error NotOwnEntry(Entry what, const std::filesystem::path& path, uid_t owner);

// The refusal of a program of another user answering on the data folder `dir`.
Error NotOwnPeer(const std::filesystem::path& dir, uid_t peer);

// The refusal of one entry `path` that another user owns or may change as `owner` shows it
// (platform::OpenToOthers): in the words and with the command of the refusals below. `mend` is
// its real place when `path` is reached through links.
Error NotTrustedEntry(std::string_view what, const std::filesystem::path& path,
                      const platform::Owner& owner, std::string_view outcome,
                      const std::filesystem::path& mend = {});

// What a refusal that can give no command (what is at fault is not the person's to mend)
// offers instead: a place of the person's own, or, for a Java, another Java or one the program
// downloads.
enum class Instead { kPlace, kJava };

// Checks the data folder `dir` (absolute) and every folder above it, and the links on the way:
// one of them that another user owns is refused. What exists is checked; a folder still to be
// made is not there to check. The result is a warning for people when others may write into
// the folder, or into a folder above it where they could replace it; empty otherwise.
Result<std::string> CheckDataFolder(const std::filesystem::path& dir);

// What the program runs, or reads what to run from (a server's folder and its "instance.json",
// a Java launcher, frpc, a jar it copies into a server, the list of Javas): it is used only when
// it, the folders above it, the links on the way and where they lead all belong to this user or
// the administrator and no other user may change them. A folder with the sticky bit (as /tmp
// has) counts as closed: nobody else may move what is in it. The data folder and the folders
// above it are checked at start (CheckDataFolder, with only a warning when others may write
// into it) and are not checked again here; a drive that keeps no owners is not checked either.
// `what` says what `path` is to people ("Java"); `outcome` what follows from the refusal. The
// refusal (code kNotOwn) names the path, the entry at fault, its owner and the command to run.
Status CheckRunnable(std::string_view what, const std::filesystem::path& path,
                     std::string_view outcome, Instead instead = Instead::kPlace);

// How much of a kept folder is held to the rule: all of it, or the folder alone (a folder of
// servers: each server is held to it when listed, and its whole tree at each of its starts).
enum class Depth { kWhole, kFolder };

// A folder the person chose to keep servers or backups in (`what` names it): held to the rule
// of CheckRunnable, as what is kept there is read back and run, in words about keeping, and so is
// everything in it as `depth` says.
Status CheckKept(std::string_view what, const std::filesystem::path& dir, std::string_view outcome,
                 Depth depth = Depth::kWhole);

// A folder whose every entry the program may read code from or hand to what it runs: the path to
// it held to the rule of CheckRunnable, then everything in it at any depth, each entry judged as
// it was when looked at (its owner, its permission bits and, where they can grant write, its
// access control lists), a folder on the very descriptor it is listed through. Links in it are
// judged by who made them and never followed. A folder that cannot be listed, or lies deeper
// than 128 levels, is refused: what is in it cannot be seen. The walk goes on past the first
// fault, so the command mends the whole tree at once: a tree is never believed because its top
// was mended.
Status CheckTree(std::string_view what, const std::filesystem::path& dir, std::string_view outcome);

// A server folder as a start needs it: CheckServerFolder, then the whole folder (CheckTree), as
// the JVM and a loader may read code from anywhere in it.
Status CheckServerTree(const std::filesystem::path& dir, std::string_view outcome);

// The installation folder of the Java whose launcher lies (once links are resolved) at
// `launcher`: the folder above its bin/, when that holds what every Java has; none otherwise.
std::optional<std::filesystem::path> JavaHome(const std::filesystem::path& launcher);

// The whole installation folder of a Java (JavaHome), as its libraries run in every server that
// uses it: CheckTree, and where every link in it leads (the target, the folders above it, and a
// folder's whole tree), as the JVM loads through them. A launcher outside any such folder has
// nothing more to check. A refusal without a command offers another Java (Instead::kJava).
Status CheckJavaHome(std::string_view what, const std::filesystem::path& launcher,
                     std::string_view outcome);

// What the program runs, or hands to what it runs as code (a server's jar), opened for that
// use. After CheckRunnable on `path` the open file is checked once more: a regular file of
// this user or the administrator that no one else may change, whose real path passes
// CheckRunnable and still leads to it. Run from the descriptor (platform::SpawnOptions's
// exec_fd, platform::InheritedPath), what runs is what was checked, whatever is put at the
// path afterwards.
Result<platform::OwnedFd> OpenRunnable(std::string_view what, const std::filesystem::path& path,
                                       std::string_view outcome,
                                       Instead instead = Instead::kPlace);

// A file the program already holds open (through a server folder's door) and is about to hand
// to what it runs as code, such as a library of a server's launch line: refused like
// OpenRunnable (code kNotOwn, naming `path`) unless it is a regular file of this user or the
// administrator that no one else may change.
Status CheckHeld(std::string_view what, const std::filesystem::path& path, int fd,
                 std::string_view outcome);

// A server folder: the folder and its "instance.json". When that is refused, the whole folder is
// looked at as its start would (CheckServerTree), so the command mends all of it.
Status CheckServerFolder(const std::filesystem::path& dir, std::string_view outcome);

// The first entries of the data folder, whatever their names (the settings, the lock and the
// socket have checks of their own), and where a link among them leads: one another user owns or
// may change is refused for the whole start, as everything the program keeps, reads and runs is
// in them. What lies deeper is judged when it is used, through the data folder's door
// (atomicfile/keptfolder.h), and refuses only that use.
Status CheckOwnFolders(const std::filesystem::path& data_dir);

// The refusal of an entry at fault met by a kept folder's door (atomicfile::RefusalFn): in words
// about keeping, naming `at` in `tree` and the command that mends that tree.
Error KeptEntryRefusal(std::string_view what, const std::filesystem::path& tree,
                       const std::filesystem::path& at, const platform::Owner& o);

// The refusal of the folder `at` in the tree `tree` (named by `what`), found closed to looking in
// by a use that reads the tree whole (a backup, an export): in the words and with the command a
// walk of the tree gives it at a start.
Error NotListedRefusal(std::string_view what, const std::filesystem::path& tree,
                       const std::filesystem::path& at, std::string_view outcome);

}  // namespace qv::app
