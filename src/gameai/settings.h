// A server's in-game AI settings ("gameai.json" in its folder): the switch, prefixes, the players
// it may act for, the command templates, four limits and the recognition options; the partial
// changes the page and the operations make; and the file's versions. Only a missing file counts
// as empty: one that does not decode is moved aside, one that cannot be read is never written
// over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"
#include "gameai/ask.h"

namespace qv::gameai {

struct Limits {
  int cooldown = 8;
  int per_player = 60;
  int per_server = 300;
  std::int64_t budget = 500000;
};

struct Settings {
  bool enabled = false;
  std::string prefix = "@AI";
  std::vector<std::string> aliases;
  std::vector<std::string> allowed;
  std::map<std::string, bool> templates;  // every template id after loading
  Limits limits;
  bool loose = false;
  bool any_thread = false;
  std::string pattern;
  unsigned custom = 0;  // 1 cooldown, 2 perPlayer, 4 perServer, 8 budget: set by the owner

  static Settings Defaults();
  std::vector<std::string> Prefixes() const;
  bool Authorized(std::string_view name) const;
  std::map<std::string, bool> EnabledTemplates() const;
  gameai::Rules Rules() const;
  nlohmann::ordered_json ToJson() const;
};

struct Patch {
  std::optional<bool> enabled;
  std::optional<std::string> prefix;
  std::optional<std::vector<std::string>> aliases, allowed, remove_allowed, add_allowed;
  std::optional<std::map<std::string, bool>> templates;
  std::optional<std::int64_t> cooldown, per_player, per_server, budget;
  std::optional<bool> loose, any_thread;
  std::optional<std::string> pattern;

  // The JSON form the page and the operations send; wrong types are a 400.
  static Result<Patch> FromJson(const nlohmann::json& j);
  Result<Settings> Apply(const Settings& s) const;
};

Status CheckPrefix(std::string_view text);

// How a settings or state file was found.
struct Loaded {
  std::string aside;                // a broken file was moved here (a console note names it)
  std::optional<Error> unreadable;  // the file exists but cannot be read: saves are refused
};

// A JSON object document: nullopt for a missing file, for one that cannot be read (noted in
// `how`) and for one that does not decode (moved aside, noted in `how`).
std::optional<nlohmann::json> ReadDocument(const std::filesystem::path& path, Loaded* how);

Settings LoadSettings(const std::filesystem::path& dir, Loaded* how = nullptr);
Status SaveSettings(const std::filesystem::path& dir, const Settings& s);

// Two-space JSON with a trailing line feed, written to "<path>.tmp" and moved over the path.
Status WriteJSONFile(const std::filesystem::path& path, const nlohmann::ordered_json& v);

}  // namespace qv::gameai
