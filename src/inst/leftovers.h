// What a crash of the program leaves behind in the folders it manages, removed at the next
// start: its own temporary files (".quarvane-write-<number>.tmp" beside written files,
// ".backup-<XXXXXX>.tmp" in backup folders, "instance.json.tmp" and the cart's "cart.json.tmp"),
// the downloads cut short (".quarvane-download-<number>.part" and, in mods and plugins,
// ".quarvane-download-<random>.download"), the staging folders of a restore, and the folder of a
// server creation that never completed. Only names the program itself gives are touched, matched
// whole with the random part each writer puts in; a creation marks its new folder when it makes
// it, so a folder of the user's never qualifies.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::atomicfile {
class ServerFolder;
}

namespace qv::inst {

inline constexpr std::string_view kBackupTempPrefix = ".backup-";
inline constexpr std::string_view kRestoreStagingPrefix = "restore-";  // under ".quarvane/"
// Beside the folder a linked world points to, so the restore stays on that disk.
inline constexpr std::string_view kLinkedStagingPrefix = ".quarvane-restore-";

// Marks a folder the program has just made for a new server; Unmark once the server is
// registered.
Status MarkCreating(const std::filesystem::path& dir);
void UnmarkCreating(const std::filesystem::path& dir);
bool IsMarkedCreating(const std::filesystem::path& dir);
bool IsMarkedCreating(const atomicfile::ServerFolder& sf);

struct LeftoverPlaces {
  std::filesystem::path data_dir;
  std::vector<std::string> instance_roots;  // folders holding server folders
  std::vector<std::string> instance_dirs;   // servers kept elsewhere (never removed whole)
  std::vector<std::string> backup_roots;    // folders holding one backup folder per server
};
// The places of the program's settings.
LeftoverPlaces DefaultLeftoverPlaces();

// Removes the leftovers the start must not meet (in the data folder and in each server folder);
// each removal is logged. Returns what was removed.
std::vector<std::filesystem::path> RemoveLeftovers(const LeftoverPlaces& places);

// Removes, off the start's way, what earlier runs left where nothing waits for it: their launch
// folders in the cache (by the exact names the program gives them) and the temporary files of
// backups cut short, each last changed before `before_ns` (nanoseconds since the epoch, the
// moment this run began), so nothing this run makes is ever taken. Never through a link; ends
// early when `stop` is asked.
void SweepEarlierRuns(const LeftoverPlaces& places, std::int64_t before_ns,
                      const std::stop_token& stop);

}  // namespace qv::inst
