// The voice-bridge mod as the program carries it: two jar variants built into the executable
// with pinned SHA-256 digests, the inspection of a server's mods folder, and the installation
// that writes the chosen jar verified and removes other copies of the mod.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::bridge {

inline constexpr const char* kBridgeVersion = "0.2.0";

struct JarStatus {
  bool installed = false;
  std::string file;
  std::string variant;
  bool current = false;
  std::vector<std::string> others;
  std::string version = kBridgeVersion;
};
nlohmann::json JarStatusJSON(const JarStatus& s);

// The built-in bytes of a variant ("main" or "", "javafml"), checked against the pinned digest.
Result<std::string_view> Jar(std::string_view variant);
// The install file name of a variant; empty for an unknown one.
std::string JarName(std::string_view variant);
// Whether a file name is one of ours ("quarvane-voicebridge*.jar", any letter case).
bool IsBridgeJarName(std::string_view name);

Result<JarStatus> InspectJar(const std::filesystem::path& mods_dir);

struct InstallOutcome {
  std::vector<std::string> removed;
  JarStatus status;
};
// Fails only before the jar is in place; deletion failures of old copies come back in
// `partial` (one line each) with the outcome.
struct InstallResult {
  InstallOutcome outcome;
  std::optional<Error> partial;
};
Result<InstallResult> InstallJar(const std::filesystem::path& mods_dir, std::string_view variant);

// Tests hand the installer other bytes for a variant, as a damaged program would have.
void SetJarBytesForTest(std::function<std::string_view(std::string_view variant)> f);

}  // namespace qv::bridge
