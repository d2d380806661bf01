// The player lists of a server ("whitelist.json", "ops.json", "banned-players.json") and the
// player actions of the players page: while the server runs the game's own console command is
// sent, while it is stopped the list file is edited so the change is there at the next start.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"
#include "inst/manager.h"

namespace qv::inst {

struct PlayerEntry {
  std::string name;
  std::string uuid;  // empty when the file has none
  bool operator==(const PlayerEntry&) const = default;
};

struct PlayerLists {
  std::vector<std::string> online;  // byte order
  std::vector<PlayerEntry> whitelist, ops, banned;
  std::optional<bool> whitelist_on;
  // The lists whose file could not be read, by their key ("ops"), each with the sentence saying
  // why: such a list reads as empty, and the reader must be told it is not.
  std::vector<std::pair<std::string, std::string>> unread;
};
// {"online","whitelist","ops","banned","whitelistOn"}, and "unread" {key: sentence} when a file
// could not be read; lists are never null.
nlohmann::ordered_json ToJson(const PlayerLists& p);

// The base address of the profile look-up service (no trailing "/"). A setting: the built-in
// default, overridden by QUARVANE_PROFILE_URL (read at first use) or SetProfileServiceUrl.
std::string ProfileServiceUrl();
void SetProfileServiceUrl(std::string base);

struct PlayerOptions {
  std::string profile_url;  // empty: ProfileServiceUrl()
  std::chrono::milliseconds lookup_timeout{15000};
  std::function<std::chrono::system_clock::time_point()> now;  // null: the system clock
};

// The online set and the three lists; reading the files never fails.
Result<PlayerLists> GetPlayers(Manager& m, std::string_view name);
// One of "op", "deop", "whitelist-add", "whitelist-remove", "kick", "ban", "pardon".
Status PlayerAction(Manager& m, std::string_view name, std::string_view action,
                    std::string_view player, const PlayerOptions& o = {});

// The UUID a new entry gets: the profile service's when server.properties says
// online-mode=true, else the offline one.
Result<std::string> LookupUUID(const Instance& inst, std::string_view player,
                               const PlayerOptions& o = {});
// The name-based (version 3) UUID of "OfflinePlayer:" + the name, as the game makes it.
std::string OfflineUUID(std::string_view player);

// The player lists below lie at the top of a server folder (`file` is the folder / "ops.json")
// and are read and written through the folder's door: one that is a link leading out of the
// folder is refused in words, never read or written through.
// The entries with a text `name`, in file order; empty for a missing or unreadable file.
std::vector<PlayerEntry> ReadPlayerFile(const std::filesystem::path& file);
// The objects of the file. A missing file (or one of white space only) is an empty list; a file
// that is not a JSON array of objects is an error naming the file, so it is never overwritten.
Result<std::vector<nlohmann::json>> ReadPlayerRaw(const std::filesystem::path& file);
// Two-space indentation, keys in byte order, no final line end, mode 0644.
Status WritePlayerRaw(const std::filesystem::path& file, const std::vector<nlohmann::json>& objs);
// Appends `entry` unless the player is listed already (then the file is left alone).
Status UpsertPlayerFile(const std::filesystem::path& file, std::string_view player,
                        const nlohmann::json& entry);
// Drops every entry of the player; the file is rewritten even when nothing matched.
Status RemoveFromPlayerFile(const std::filesystem::path& file, std::string_view player);

}  // namespace qv::inst
