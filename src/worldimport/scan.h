// The world scan: looks at one picked folder, ZIP archive or single file and says what it is.
// Java worlds inside become candidates, each described from the source's listing (level.dat,
// layout, dimensions, players, what lies beside it, what is doubtful); anything else (a Bedrock
// world, a handover package, a modpack, packs, blueprints, a bare server, an unreadable archive)
// becomes a finding that tells the user what to do instead. Nothing on disk changes, and file
// contents are read only where a decision needs them, within fixed budgets per scan.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "worldimport/level.h"
#include "worldimport/nbt/nbt.h"
#include "worldimport/source.h"

namespace qv::worldimport {

struct Issue {
  std::string sev;  // "block", "confirm", "warn", "info"
  std::string code;
  std::string msg;
  std::string detail;
  bool operator==(const Issue&) const = default;
};
nlohmann::ordered_json ToJson(const Issue& i);
// Rank of a severity, block first.
int SeverityRank(std::string_view sev);

struct Dimension {
  std::string id;
  std::string rel;
  int64_t regions = 0;
};

struct Candidate {
  std::string id;
  std::string root;
  std::vector<std::string> group;
  std::string folder_name;
  std::string layout;
  LevelMeta meta;
  std::vector<Dimension> dimensions;
  bool dimensions_null = false;  // a world known only from level.dat_old
  int64_t player_files = 0;
  std::vector<std::string> datapacks;
  bool resource_pack = false;
  bool has_icon = false;
  std::vector<std::string> readme;
  int64_t files = 0;
  int64_t bytes = 0;
  std::vector<Issue> issues;
  std::vector<std::string> source_hints;
  std::vector<std::string> players;  // lower case, without ".dat"; the first 10,000

  bool HasPlayerFile(std::string_view name) const;
};
nlohmann::ordered_json ToJson(const Candidate& c);

struct SourceRef {
  std::string kind;  // "folder", "zip", "file"
  std::filesystem::path path;
  std::string name;
  bool uploaded = false;
};

struct Scan {
  std::string id;
  std::string owner;
  SourceRef source;
  std::string kind;
  std::vector<Candidate> candidates;
  std::vector<Issue> issues;
  std::string fingerprint;
  int64_t files = 0;
  int64_t bytes = 0;
  std::string created_at;
  std::string expires_at;
};
nlohmann::ordered_json ToJson(const Scan& s);
// Every string in j that is not UTF-8 (names from a folder another system wrote) read as GBK,
// as the program shows such names everywhere.
void ShowNames(nlohmann::ordered_json& j);

struct CandInfo {
  size_t index = 0;  // the candidate's place in the scan's list
  std::vector<std::string> roots;
  std::vector<SourceEntry> files;
  std::string fp;
};

struct DirListing {
  std::vector<std::string> files;
  std::vector<std::string> subdirs;
};
struct DirHints {
  std::vector<std::string> readme;
  std::vector<std::string> hints;
};

inline constexpr int64_t kScanBudgetBytes = 1LL << 30;
inline constexpr int64_t kScanBudgetTags = 16'000'000;
inline constexpr int kMaxWorlds = 256;

class ScanResult {
 public:
  Scan scan;
  std::unique_ptr<Source> src;
  std::map<std::string, CandInfo> cands;
  int64_t too_many_worlds = 0;
  nbt::Budget budget;
  std::unordered_map<std::string, DirListing> kids;
  std::unordered_map<std::string, DirHints> hints;
  int probe_reads = 0;
  int64_t probe_bytes = 0;
  Context ctx;
  bool cancelled = false;

  bool Stop();
  std::optional<std::string> Probe(const SourceEntry& e, int64_t largest);
  void Classify(std::string_view ext);
  void FindWorlds();
  void AddCandidate(const std::string& id, const std::string& root);

  // Candidate details.
  Result<LevelMeta> ReadLevel(const SourceEntry* e);
  std::optional<nbt::Compound> ReadNBT(const std::string& path);
  bool BedrockHeader(const SourceEntry& e);
  std::string LayoutOf(const Candidate& c) const;
  int64_t RegionCount(const std::string& folder) const;
  std::vector<Dimension> DimensionsOf(const Candidate& c) const;
  void PlayersOf(Candidate& c) const;
  void ExtrasOf(Candidate& c);
  void CheckCandidate(Candidate& c) const;
  const DirHints& HintsOf(const std::string& folder);
  const DirListing& Children(const std::string& folder);

  bool LooksBedrock();
  bool LooksQvpack();
  bool LooksModpack();
  bool LooksPack(std::string_view name);
  bool LooksStructures();
  bool HasServerFiles();
  bool DamagedOnly();
};

// Scans an absolute, clean path. A source refusal is a finding, not a failure; a cancelled scan
// fails with the context's error.
Result<std::unique_ptr<ScanResult>> ScanPath(const Context& ctx, const std::filesystem::path& path,
                                             std::string_view display, bool uploaded);

std::string FolderName(std::string_view root, std::string_view display);
bool StructureExt(std::string_view ext);
bool IsStructure(const nbt::Compound& root, std::string_view ext);

}  // namespace qv::worldimport
