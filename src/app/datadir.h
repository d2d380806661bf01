// The data folder: where the program keeps all its files, chosen once at start, with its
// standard folders "runtimes", "cache", "servers" and "backups".
//
// The folder is QUARVANE_DATA_DIR when that is set; otherwise the executable's folder (the
// working folder when the executable runs from a temporary folder); and when that folder is
// not writable (an installed program), $XDG_DATA_HOME/quarvane (~/.local/share/quarvane).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace qv::app {

// Chooses the data folder, creates the four standard folders, loads "config.json" and moves
// a plain CurseForge key into the secret store. Runs before any other thread starts.
// The program itself passes `own`: the folder's lock (runlock.h) is taken before anything in it
// is read or changed, and a folder that another running program holds gives an error with code
// kDataDirBusy (DataDir() then names the folder). A folder that cannot be locked at all (read
// only) is used without the lock, with a log line. Before that, the folder, the folders above
// it, its lock and its "config.json" are refused (code kNotOwn, trust.h) when another user owns
// them. Then the folder is closed to others (0700), with a note kept when they could write into
// it until now, or a warning when they still can (a folder above it open to them); each of its
// first entries is refused likewise when another user owns it or may change it (CheckOwnFolders),
// and the folders among them that pass are closed to others too. From then on what the program
// uses deeper in it is reached through its door (atomicfile/keptfolder.h), judged step by step
// where it is used. Folders it makes are its user's alone (0700).
Status Init(bool own = false);

// The folder values, set by Init and read without a lock afterwards.
const std::filesystem::path& DataDir();
const std::filesystem::path& RuntimesDir();
const std::filesystem::path& CacheDir();
const std::filesystem::path& DefaultServersDir();
const std::filesystem::path& DefaultBackupsDir();
// The warning of this start about who else may change the data folder; empty when none.
const std::string& DataDirWarning();

// The data folder Init would choose, without creating anything.
Result<std::filesystem::path> ChooseDataDir();

}  // namespace qv::app
