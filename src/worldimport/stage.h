// Staging: the chosen world's files copied, one by one, out of their source into the change's
// "new" folder, under a free-space lease and with each file's size and time checked, so the
// swap afterwards only renames folders. The server's own world is never touched here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "diskguard/diskguard.h"
#include "worldimport/compat.h"
#include "worldimport/source.h"

namespace qv::worldimport {

struct StagedFile {
  const SourceEntry* e = nullptr;  // the scan's entry; not owned
  std::string to;                  // relative to the staging folder, "/" separators
};

struct Resolved {
  std::vector<StagedFile> staged;
  std::vector<std::string> left_out;
};
// files: the candidate's files in scan order (they must outlive the result).
Result<Resolved> ResolveMoves(const std::vector<SourceEntry>& files, const std::vector<Move>& moves,
                              const std::vector<std::string>& exclusions);

struct StageOptions {
  std::function<void(int64_t done, int64_t total)> progress;
  std::function<void()> on_wait;
  bool allow_unknown = false;  // the plan accepted a volume whose free space cannot be read
  diskguard::Query query;      // free space; diskguard::Free when empty
};

// Machine code of the refusal for lack of space (data: need, free).
inline constexpr std::string_view kStageNoSpace = "stage_no_space";

// `stage` is the staging folder relative to the server folder `dir`; everything is written
// through the folder's door.
Status StageFiles(const Context& ctx, const Source& src, const std::vector<StagedFile>& files,
                  const std::filesystem::path& dir, const std::string& stage,
                  const StageOptions& opt = {});
// The staged world folders of the level name, in the order level, nether, end.
Result<std::vector<std::string>> StagedDirs(const std::filesystem::path& dir,
                                            const std::string& stage, const std::string& level,
                                            const std::vector<StagedFile>& files);
// A full disk, said so.
Error DiskErr(Error e);

}  // namespace qv::worldimport
