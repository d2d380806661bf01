// Backups and restore of a server's world: ZIP archives of the world folders in the server's
// backup folder (hot backups of a running server pause automatic saving through its console),
// the listing over every backup folder the program knows, deletion, retention of the newest
// archives, and the restore of a world from an archive on a stopped server.
//
// The manager owns the instances, their locks, consoles and world guards; it hands them to
// these functions through `BackupHost`, so the module stays free of the manager's internals.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "diskguard/diskguard.h"
#include "procutil/console.h"

namespace qv::atomicfile {
class KeptFolder;
}

namespace qv::inst {

// The error kind of a backup refused or discarded because the server was starting, stopping
// or restarted; the scheduler waits for the server to settle and tries again.
inline constexpr std::string_view kCodeBackupUnsettled = "backup_unsettled";
bool IsBackupUnsettled(const Error& e);

// A failure `e` of reading the server folder `dir` through its door at a folder that may not be
// looked into, told as a start tells that folder (app::NotListedRefusal, code app::kNotOwn, with
// the command that mends it); nothing for any other failure.
std::optional<Error> UnlistedIn(const Error& e, const std::filesystem::path& dir,
                                std::string_view outcome);

struct BackupInfo {
  std::string file;
  double size_mb = 0;
  std::string time;   // modification time, local, YYYY-MM-DD HH:MM:SS
  std::string label;  // omitted when empty
  std::string dir;
  bool elsewhere = false;  // omitted when false
};
nlohmann::ordered_json ToJson(const BackupInfo& b);

// The run of a server as noted under its process lock.
struct RunNote {
  const void* proc = nullptr;  // identity of the running child, nullptr when none
  int64_t gen = 0;
  std::string state;  // "", "stopped", "starting", "running" or "stopping"
};

// Where a restored world came from.
struct RestoreRecord {
  std::string backup;
  std::string label;
  std::string backup_time;  // YYYY-MM-DD HH:MM:SS
  std::chrono::system_clock::time_point at{};
};

// Release of a guard; only the first call acts.
using GuardRelease = std::function<void()>;

// What backups need of the manager for one server.
struct BackupHost {
  std::string name;                 // the server's name (from instance.json)
  std::filesystem::path dir;        // the server folder
  std::mutex* backup_mu = nullptr;  // one backup of a server at a time
  procutil::Console* console = nullptr;
  // The run, read under the server's process lock.
  std::function<RunNote()> run;
  // Writes one console command to the running child (the manager's writeLine).
  std::function<Status(std::string_view line)> write_line;
  // The world folder name from server.properties (LevelNameStrict); "world" when unset.
  std::function<Result<std::string>()> level_name;
  // World guards: the shared use, the exclusive hold of a stopped server, the busy reason.
  std::function<Result<GuardRelease>(const std::string& reason)> use_world;
  std::function<Result<GuardRelease>(const std::string& reason)> begin_world_change;
  std::function<std::string()> world_busy;
  // Stores the restore record in instance.json.
  std::function<void(const RestoreRecord&)> set_world_from;
  // Publishes a bus event.
  std::function<void(const std::string& type, nlohmann::json data)> publish;
};

// Settings of the module; defaults are the program's values.
struct BackupOptions {
  // Backup roots, the first is where new archives go; empty: app::AllBackupRoots().
  std::vector<std::string> roots;
  int keep = 0;                                // archives kept per server; 0: app::BackupKeep()
  std::chrono::milliseconds save_wait{15000};  // wait for the server's save confirmation
  diskguard::Query free_space;                 // null: the volume's real free space
  int threads = 0;                             // compression workers; 0: from the machine
  std::function<std::chrono::system_clock::time_point()> now;  // null: the system clock
};

// The label cleaned for a file name: \ / : * ? " < > | and space become "_", then at most
// 20 code points.
std::string SanitizeLabel(std::string_view label);
// YYYYMMDD-HHMMSS.nnnnnnnnn[-label].zip in local time.
std::string BackupFileName(std::chrono::system_clock::time_point t, std::string_view label);
struct ParsedBackupName {
  bool ok = false;
  std::chrono::system_clock::time_point time{};
  std::string label;
};
ParsedBackupName ParseBackupName(std::string_view file);
// Whether the program made an archive of this name (the name it writes, with the nine
// digits); only such archives are pruned, never a user's own ".zip".
bool IsProgramBackupName(std::string_view file);

// The server's backup folder in a root. The last element of the server name must be a valid
// Windows file name, so a crafted name in instance.json cannot point outside the root.
Result<std::filesystem::path> BackupDirIn(const std::filesystem::path& root, std::string_view name);

// The world folders (level name, "_nether", "_the_end") that exist as folders, relative with
// "/" separators. A world folder reached through a link that leads out of the server folder is
// refused in words (code atomicfile::kCodeOutside): a backup without it would not be the world.
Result<std::vector<std::string>> WorldDirsStrict(const std::filesystem::path& dir,
                                                 std::string_view level);

Result<std::vector<BackupInfo>> ListBackups(const BackupHost& h, const BackupOptions& o = {});
struct ZipTally;
// With the world use "备份". What the backup left out is told on the console, in the log and in
// `tally`.
Result<std::string> CreateBackup(const BackupHost& h, std::string_view label,
                                 const BackupOptions& o = {}, ZipTally* tally = nullptr);
// Without a world guard (the caller holds the exclusive hold); `keep_file` survives pruning.
Result<std::string> CreateBackupUnguarded(const BackupHost& h, std::string_view label,
                                          std::string_view keep_file, const BackupOptions& o = {});
Status DeleteBackup(const BackupHost& h, std::string_view file, const BackupOptions& o = {});
// On a stopped server: an automatic backup of the current world, then the archive's world
// folders replace the current ones. Only world folders are restored.
Status RestoreBackup(const BackupHost& h, std::string_view file, const BackupOptions& o = {});

// What a backup of a live world could not take as it was listed.
struct ZipTally {
  // Files and folders gone (or no longer files) between the listing and the read: the server
  // or a mod removed or renamed them meanwhile.
  int64_t vanished = 0;
  // Files whose path is longer than a ZIP entry can name.
  std::vector<std::string> not_stored;
};

// Writes the world folders of `server_dir` into the archive `rel` of the backups folder
// `folder`, through a temporary file beside it; `settle` runs after the archive is complete and
// before it takes its name. The folders are read through the server folder's door: links inside
// them that lead out are left out and added to `left_out`; what vanished meanwhile or cannot be
// named in a ZIP is left out and told in `tally`. Every name on disk is kept byte for byte
// (entryname.h).
Status ZipWorldDirs(const std::filesystem::path& server_dir, const std::vector<std::string>& worlds,
                    const atomicfile::KeptFolder& folder, const std::string& rel,
                    diskguard::Lease& lease, int threads, const std::function<Status()>& settle,
                    std::vector<std::string>* left_out = nullptr, ZipTally* tally = nullptr);

}  // namespace qv::inst
