// A server's in-game AI working state ("gameai-state.json" in its folder): the day's counters
// behind the daily limits and the token budget, the players seen recently, and the last 100
// exchanges. Memory is the truth once loaded; the file is a copy written while the AI is on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"
#include "gameai/settings.h"

namespace qv::gameai {

using SysTime = std::chrono::system_clock::time_point;

struct Counters {
  std::string day;                       // YYYY-MM-DD, local
  std::map<std::string, int> players;    // lower-cased name -> questions today
  std::map<std::string, int> companion;  // lower-cased name -> companion requests today
  int count = 0;
  std::int64_t tokens = 0;

  // Starts the counts again when `t` falls on another local day.
  void Roll(SysTime t);
  int Used(std::string_view name, bool companion_kind) const;
};

using SeenMap = std::map<std::string, SysTime>;

struct State {
  Counters counters;
  SeenMap seen;
  std::vector<nlohmann::ordered_json> history;  // oldest first, at most 100

  nlohmann::ordered_json ToJson() const;
};

inline constexpr std::size_t kMaxHistory = 100;
inline constexpr std::size_t kMaxSeen = 50;

// The latest spelling wins; at most 50 names are kept, the longest unseen dropped.
void See(SeenMap& m, const std::string& name, SysTime t);
std::vector<std::string> RecentNames(const SeenMap& m);

// Missing → empty; a file that does not decode is moved aside, one that cannot be read is
// reported in `how` (and must not be written over).
State LoadState(const std::filesystem::path& dir, Loaded* how = nullptr);
Status SaveState(const std::filesystem::path& dir, const State& s);

}  // namespace qv::gameai
