// The voice-bridge mod's settings file, config/quarvane/voicebridge.properties in a server
// folder: the mod opens its music port on 127.0.0.1 with the port and token written here and
// rereads the file within about two seconds. The program creates and repairs it before a
// broadcast, edits the list of players who get no music, and the link reads port and token
// from it at every connection attempt.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::bridge {

inline constexpr int kDefaultPort = 24470;
inline constexpr const char* kConfigRel = "config/quarvane/voicebridge.properties";

struct Config {
  bool enabled = false;
  int port = kDefaultPort;
  std::string token;  // never shown to the page
  std::string exclude;
  bool selftest = false;
  bool bypass = true;

  // Empty when the settings can carry a broadcast.
  std::string Problem() const;
};
nlohmann::json ConfigJSON(const Config& c);

std::filesystem::path ConfigPath(const std::filesystem::path& server_dir);
// The file's read error is returned as it is (code::kNotFound for a missing file).
Result<Config> ReadConfig(const std::filesystem::path& server_dir);

using PortTest = std::function<bool(int port)>;
struct Ensured {
  Config config;
  bool changed = false;
};
// Creates or repairs the file: enabled, a usable port (not claimed by `in_use`, and on a new
// choice one that `can_bind` accepts; the default test listens on 127.0.0.1 for a moment), a
// token of at least 16 characters, the exclude list when given. Writes only when something
// changed; a file that exists but cannot be read is never replaced.
Result<Ensured> EnsureConfig(const std::filesystem::path& server_dir,
                             const std::optional<std::string>& exclude, const PortTest& in_use,
                             const PortTest& can_bind);
// Sets `exclude` in an existing file; writes only when the value changed.
Result<bool> SetExclude(const std::filesystem::path& server_dir, const std::string& normalized);
std::vector<std::string> ExcludeNames(std::string_view text);
Result<std::string> NormalizeExclude(std::string_view text);

}  // namespace qv::bridge
