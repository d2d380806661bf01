// What a world's level.dat says: version, name, mode, difficulty, seed, the server software and
// mods that touched it, data packs, game rules and dimensions. Every text taken from a world
// passes CleanText before it is stored or shown, so formatting codes, control characters and
// direction overrides never reach the page.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"
#include "worldimport/nbt/nbt.h"

namespace qv::worldimport {

struct LevelMeta {
  bool has_version = false;
  std::string version_name;
  int32_t version_id = 0;
  int32_t data_version = 0;
  bool snapshot = false;
  std::string series;
  int32_t legacy_nbt = 0;
  std::string level_name;
  std::vector<std::string> server_brands;
  bool was_modded = false;
  int64_t game_type = 0;
  bool has_game_type = false;
  bool hardcore = false;
  int64_t difficulty = 0;
  bool has_difficulty = false;
  bool allow_commands = false;
  std::string seed;
  bool has_player_tag = false;
  std::string player_uuid;
  std::string singleplayer_uuid;
  std::vector<std::string> version_history;
  std::vector<std::string> enabled_packs;
  std::vector<std::string> disabled_packs;
  std::map<std::string, std::string> game_rules;
  std::vector<std::string> dimensions;
  std::vector<std::string> mod_markers;
  // level.dat had a rule compound (even an empty one): the shared data then adds none.
  bool rules_from_level = false;

  // Completes the record from data/minecraft/game_rules.dat and world_gen_settings.dat of newer
  // worlds; either root may be absent.
  void ApplySharedData(const nbt::Compound* game_rules_root, const nbt::Compound* world_gen_root);
};

nlohmann::ordered_json ToJson(const LevelMeta& m);

// Fails only when the root has no compound named Data: "level.dat 里没有 Data 这一节".
Result<LevelMeta> ParseLevel(const nbt::Compound& root);

// Drops § codes with their letter, control characters and direction overrides, turns tab and line
// feed into spaces, cuts to max_chars characters (then "…") and trims white space.
std::string CleanText(std::string_view text, size_t max_chars);
std::vector<std::string> CapStrings(const std::vector<std::string>& items, size_t max_items);
std::vector<std::string> HistoryStrings(const std::vector<nbt::Value>& items);
std::map<std::string, std::string> GameRules(const nbt::Compound& c);
std::vector<std::string> DimKeys(const nbt::Compound& c);
std::string EntityUUID(const nbt::Compound& entity);

}  // namespace qv::worldimport
