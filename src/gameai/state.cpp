/*
 * Keeps the day's usage counts, the recently seen players and the history, and converts them to
 * and from JSON. Loading and saving go through ReadDocument and WriteJSONFile, shared with the
 * settings. Counters carry the day they belong to, and only Roll compares it with the clock, so it
 * has to run before counts are read or raised.
 */
#include "gameai/state.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/ascii.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "inst/manager.h"

namespace qv::gameai {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// Uses the machine's time zone, so the day changes at local midnight. tm counts years from 1900
// and months from 0, hence the additions.
std::string LocalDay(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

// Any other day clears the counts, an earlier one included. New Counters have an empty day, so the
// first Roll just fills it in.
void Counters::Roll(SysTime t) {
  std::string d = LocalDay(t);
  if (d != day) {
    day = d;
    players.clear();
    companion.clear();
    count = 0;
    tokens = 0;
  }
}

// Only the name asked for is lower-cased here, so whoever adds to the maps must store lower-cased
// keys. An unknown name gives 0.
int Counters::Used(std::string_view name, bool companion_kind) const {
  const auto& m = companion_kind ? companion : players;
  auto it = m.find(Lower(name));
  return it == m.end() ? 0 : it->second;
}

void See(SeenMap& m, const std::string& name, SysTime t) {
  std::string l = Lower(name);
  // Removes other spellings of the same name first: seeing "steve" after "Steve" leaves one entry,
  // "steve".
  std::erase_if(m, [&](const auto& e) { return e.first != name && Lower(e.first) == l; });
  m[name] = t;
  if (m.size() > kMaxSeen) {
    std::vector<std::pair<std::string, SysTime>> v(m.begin(), m.end());
    // Newest first, so cutting the list to kMaxSeen drops those unseen for longest.
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    v.resize(kMaxSeen);
    m = SeenMap(v.begin(), v.end());
  }
}

// Newest first; the stable sort leaves names with equal times in the map's key order.
std::vector<std::string> RecentNames(const SeenMap& m) {
  std::vector<std::pair<std::string, SysTime>> v(m.begin(), m.end());
  std::stable_sort(v.begin(), v.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> out;
  for (auto& e : v) out.push_back(e.first);
  return out;
}

ojson State::ToJson() const {
  ojson c;
  c["day"] = counters.day;
  c["players"] = ojson(counters.players);
  if (!counters.companion.empty()) c["companion"] = ojson(counters.companion);
  c["count"] = counters.count;
  c["tokens"] = counters.tokens;
  ojson seen_j = ojson::object();
  for (const auto& [n, t] : seen) seen_j[n] = FormatRFC3339(t, true);
  ojson j;
  j["counters"] = c;
  j["seen"] = seen_j;
  j["history"] = history;
  return j;
}

// More lenient than LoadSettings: a wrong type costs only that entry, not the file.
State LoadState(const fs::path& dir, Loaded* how) {
  State s;
  auto doc = ReadDocument(dir / "gameai-state.json", how);
  if (!doc) return s;
  const auto& j = *doc;
  // What decodes is taken; what does not is left empty.
  if (auto c = j.find("counters"); c != j.end() && c->is_object()) {
    if (c->contains("day") && (*c)["day"].is_string()) s.counters.day = (*c)["day"];
    for (auto [key, map] : {std::pair{"players", &s.counters.players},
                            std::pair{"companion", &s.counters.companion}}) {
      if (c->contains(key) && (*c)[key].is_object()) {
        for (const auto& [n, v] : (*c)[key].items()) {
          if (v.is_number_integer()) (*map)[n] = v.get<int>();
        }
      }
    }
    if (c->contains("count") && (*c)["count"].is_number_integer()) s.counters.count = (*c)["count"];
    if (c->contains("tokens") && (*c)["tokens"].is_number_integer())
      s.counters.tokens = (*c)["tokens"];
  }
  if (auto seen = j.find("seen"); seen != j.end() && seen->is_object()) {
    for (const auto& [n, v] : seen->items()) {
      if (!v.is_string()) continue;
      if (auto t = inst::ParseTime(v.get<std::string>())) s.seen[n] = *t;
    }
  }
  if (auto h = j.find("history"); h != j.end() && h->is_array()) {
    for (const auto& r : *h) {
      if (r.is_object()) s.history.push_back(JsonAs<ojson>(r));
    }
    if (s.history.size() > kMaxHistory) {
      // History runs oldest first, so the surplus goes from the front: of 130 entries the first 30
      // are erased.
      s.history.erase(s.history.begin(), s.history.end() - static_cast<long>(kMaxHistory));
    }
  }
  return s;
}

// Takes no note of how the file was found, so the caller must check Loaded::unreadable before
// saving.
Status SaveState(const fs::path& dir, const State& s) {
  return WriteJSONFile(dir / "gameai-state.json", s.ToJson());
}

}  // namespace qv::gameai
