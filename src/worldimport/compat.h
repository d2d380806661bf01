// How one world found by a scan fits one server, before anything is copied: the game-version
// relation, where each of the world's folders belongs for the server's kind of software, the mods
// or loader the world needs, whether the server keeps its worlds where an import cannot handle
// them, and which server.properties values should follow the world. Every finding is an Issue;
// nothing here changes a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "worldimport/level.h"
#include "worldimport/scan.h"

namespace qv::worldimport {

// (order, known): 1 when a is newer than b, 0 the same, -1 older; known false when the two
// cannot be compared.
using VersionOrder =
    std::function<std::pair<int, bool>(const Context&, const std::string&, const std::string&)>;
// The game's version manifest decides.
std::pair<int, bool> ManifestOrder(const Context& ctx, const std::string& a, const std::string& b);

struct Move {
  std::string from;
  std::string to;
  bool operator==(const Move&) const = default;
};

struct Mapping {
  std::vector<Move> moves;
  std::vector<std::string> exclusions;
  std::string layout;
  std::vector<Issue> notes;
};

struct SettingChange {
  std::string key;
  std::string before;
  std::string after;
  std::string why;
  bool operator==(const SettingChange&) const = default;
};

struct Target {
  std::string inst;
  bool is_new = false;
  std::filesystem::path dir;
  std::string core;
  std::string mc;
  std::string level_name = "world";
  std::map<std::string, std::string> props;
  int32_t jar_wv = 0;
  std::string launch;
  std::string root_config;
};

std::string CoreFamily(std::string_view core);
bool BukkitLike(std::string_view family);
// (modern, known).
std::pair<bool, bool> IsModern(const Context& ctx, const VersionOrder& order,
                               const std::string& mc);

// (relation, issues): "same", "older", "newer" or "unknown".
std::pair<std::string, std::vector<Issue>> Relation(const Context& ctx, const VersionOrder& order,
                                                    const Target& t, const LevelMeta& m);
// The mapping and its block issues.
std::pair<Mapping, std::vector<Issue>> PlanMapping(const Candidate& c, std::string_view family,
                                                   bool modern, const std::string& level);

struct Loaders {
  std::vector<std::string> loaders;
  bool modded = false;
  std::vector<std::string> evidence;
};
Loaders SourceLoaders(const Candidate& c);
std::vector<Issue> ModChecks(const Candidate& c, std::string_view family);

int32_t JarWorldVersion(const std::filesystem::path& dir, std::string_view launch);
// Sets t.root_config.
std::vector<Issue> WorldRootChecks(Target& t);
std::vector<SettingChange> SettingSuggestions(const std::map<std::string, std::string>& props,
                                              const LevelMeta& m);

}  // namespace qv::worldimport
