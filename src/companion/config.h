// The companion mod's settings file, config/quarvane/companion.properties in a server folder:
// whether the mod opens its control port on 127.0.0.1, which port, the control token, the most
// companions at once, the creatures companions must not attack and the no-dig zones. The mod
// rereads it within about two seconds; the program makes it usable before a connection,
// switches it off, applies a person's partial changes, and reads it before every attempt.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "companion/wire.h"

namespace qv::companion {

inline constexpr int kDefaultPort = 24480;
inline constexpr int kPortCandidates = 100;
inline constexpr int kMaxCompanions = 16;
inline constexpr int kDefaultMax = 4;
inline constexpr int kMaxZones = 64;
inline constexpr int kMaxDeny = 64;

const std::vector<std::string>& DefaultDeny();

struct Config {
  bool exists = false;
  bool enabled = false;
  int port = kDefaultPort;
  std::string token;  // never shown
  int max_companions = kDefaultMax;
  std::vector<std::string> attack_deny;
  bool deny_default = true;
  std::vector<Zone> zones;
  std::vector<std::string> problems;

  // Empty when a connection can be tried.
  std::string Problem() const;
};
// The page's keys in order: exists, enabled, port, maxCompanions, attackDeny,
// attackDenyDefault, zones, problems (when any).
OJson ConfigJSON(const Config& c);

// The configuration file's place inside the server folder.
inline constexpr std::string_view kConfigRel = "config/quarvane/companion.properties";
std::filesystem::path ConfigPath(const std::filesystem::path& server_dir);
Result<Config> ReadConfig(const std::filesystem::path& server_dir);

Result<std::string> NormalizeEntityID(std::string_view text);
bool ValidZoneName(std::string_view name);
Status CheckZone(const Zone& z);
Result<Zone> ParseZone(const std::string& name, const std::string& value);

using PortTest = std::function<bool(int)>;
struct Ensured {
  bool changed = false;
  Config config;
};
Result<Ensured> EnsureConfig(const std::filesystem::path& server_dir, const PortTest& in_use,
                             const PortTest& can_bind = nullptr);
Result<bool> Disable(const std::filesystem::path& server_dir);

struct Patch {
  std::optional<int64_t> max_companions;
  std::optional<std::vector<std::string>> attack_deny;
  bool deny_default = false;
  std::optional<std::vector<Zone>> zones;
  std::vector<std::string> remove_zones;
  std::vector<Zone> add_zones;

  bool EditsZones() const { return zones || !remove_zones.empty() || !add_zones.empty(); }
  bool Changes() const { return max_companions || attack_deny || deny_default || EditsZones(); }
};
// The normalised patch, or a plain refusal (status 400).
Result<Patch> CheckPatch(const Patch& p);
// The zones the patch leads to from the current ones (400 on a clash or more than 64).
Result<std::vector<Zone>> MergeZones(const Patch& p, const std::vector<Zone>& current);
Result<Config> Update(const std::filesystem::path& server_dir, const Patch& p);

int PickPort(const PortTest& in_use, const PortTest& can_bind);
bool CanBindLocal(int port);

}  // namespace qv::companion
