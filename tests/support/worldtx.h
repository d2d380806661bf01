// A server folder prepared for a world swap as the import leaves it just before the swap: the
// previous world (world, world_nether) in place, the imported one (world, world_the_end) staged
// in the change folder's "new", and a journal in state "staged" with its steps, digests, staged
// folder identities and byte count. Tests that include this put qv_worldimport in their DEPS.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "support/testing.h"
#include "worldimport/journal.h"

namespace qv::testsupport {

using FileMap = std::map<std::string, std::string>;  // relative path → content

// Every regular file below root (links and folders not listed), relative with "/".
inline FileMap FilesUnder(const std::filesystem::path& root) {
  FileMap out;
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && !it->is_symlink()) {
      out[it->path().lexically_relative(root).generic_string()] = ReadFile(it->path());
    }
  }
  return out;
}

// The world folders' files of the server folder (world, world_nether, world_the_end).
inline FileMap WorldFiles(const std::filesystem::path& dir, const std::string& level = "world") {
  FileMap out;
  for (const auto& d : worldimport::WorldDirNames(level)) {
    for (auto& [k, v] : FilesUnder(dir / d)) out[d + "/" + k] = v;
  }
  return out;
}

inline const FileMap& OldWorld() {
  static const FileMap m = {
      {"world/level.dat", "OLD-LEVEL-DAT"},
      {"world/region/r.0.0.mca", std::string(50, 'o')},
      {"world/playerdata/p.dat", "old player"},
      {"world_nether/DIM-1/region/r.0.0.mca", std::string(30, 'n')},
  };
  return m;
}

inline const FileMap& NewWorld() {
  static const FileMap m = {
      {"world/level.dat", "NEW-LEVEL-DAT"},
      {"world/region/r.1.1.mca", std::string(70, 'x')},
      {"world_the_end/DIM1/region/r.0.0.mca", std::string(20, 'e')},
  };
  return m;
}

inline constexpr const char* kTxID = "w0123456789abcdef01";

inline worldimport::Journal PrepareSwap(const std::filesystem::path& dir,
                                        const std::string& id = kTxID) {
  using namespace worldimport;
  for (const auto& [rel, data] : OldWorld()) WriteFile(dir / rel, data);
  std::filesystem::path stage = TxAbs(dir, id) / "new";
  for (const auto& [rel, data] : NewWorld()) WriteFile(stage / rel, data);
  Journal j;
  j.id = id;
  j.inst = "A";
  j.state = std::string(txstate::kStaging);
  j.created = "2026-01-02T03:04:05Z";
  j.source = "map.zip";
  j.candidate = "New";
  j.level_name = "world";
  std::string tx = TxRel(id);
  j.old_out = {{"world", tx + "/old/world"}, {"world_nether", tx + "/old/world_nether"}};
  j.new_in = {{tx + "/new/world", "world"}, {tx + "/new/world_the_end", "world_the_end"}};
  j.old_level_sha = FileSHA(dir, "world/level.dat");
  j.new_level_sha = FileSHA(dir, tx + "/new/world/level.dat");
  j.new_bytes = DirBytes(dir, tx + "/new");
  j.old_bytes = DirBytes(dir, "world") + DirBytes(dir, "world_nether");
  RememberStagedDirs(dir, tx + "/new", {"world", "world_the_end"}, j);
  j.state = std::string(txstate::kStaged);
  if (!SaveJournal(dir, j)) throw std::runtime_error("journal not saved");
  return j;
}

}  // namespace qv::testsupport
