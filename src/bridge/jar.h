// The voice-bridge mod as the program installs it. The program carries no jar of the mod: the
// user gives it the two jars (one per loading variant) in one folder of the data folder,
// "runtimes/mods", under the names BundledName gives, beside a manifest ("voicebridge-manifest.json")
// that names each jar's size and SHA-256. Every digest check is made against that manifest: when
// a jar is read from the folder, when it is about to be written into a server and once it is
// written, and when a jar found in a server's mods folder is identified. When a jar is missing or
// does not match, every installation refuses before it writes anything, with one sentence that
// names the file and the folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::bridge {

inline constexpr const char* kBridgeVersion = "0.2.0";
inline constexpr const char* kBridgeModId = "quarvane_voicebridge";
// The manifest beside the jars in the folder of the program's mods.
inline constexpr const char* kBridgeManifest = "voicebridge-manifest.json";

struct JarStatus {
  bool installed = false;
  std::string file;
  std::string variant;
  bool current = false;
  std::vector<std::string> others;
  std::string version = kBridgeVersion;
};
nlohmann::json JarStatusJSON(const JarStatus& s);

// The install file name of a variant ("main" or "", "javafml"); empty for an unknown one.
std::string JarName(std::string_view variant);
// The name of a variant's jar in the folder of the program's mods; empty for an unknown one.
std::string BundledName(std::string_view variant);
// Whether a file name is one of ours ("quarvane-voicebridge*.jar", any letter case).
bool IsBridgeJarName(std::string_view name);

// One row of the manifest: the jar's name in the folder, its length and its SHA-256 as 64
// lower-case hexadecimal digits.
struct Pin {
  std::string file;
  int64_t size = 0;
  std::string sha256;
};
// The manifest's rows by variant. A missing or broken manifest is an error (status 409) whose
// text is the sentence the user sees.
Result<std::map<std::string, Pin>> LoadPins(const std::filesystem::path& bundle);

// The bytes of a variant's jar from the folder, checked against the manifest. An unknown variant
// is status 400; a missing or mismatched file, or a manifest without the variant, is status 409
// with the sentence that names the file and the folder.
Result<std::string> Jar(const std::filesystem::path& bundle, std::string_view variant);
// The sentence of Jar's failure for a known variant, or nothing when the jar is there and right.
std::optional<std::string> Unavailable(const std::filesystem::path& bundle,
                                       std::string_view variant);

// Identifies the jars of a server's mods folder against the manifest in `bundle`; without a
// usable manifest nothing is identified.
Result<JarStatus> InspectJar(const std::filesystem::path& bundle,
                             const std::filesystem::path& mods_dir);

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
Result<InstallResult> InstallJar(const std::filesystem::path& bundle,
                                 const std::filesystem::path& mods_dir, std::string_view variant);

// A file of the mods folder: a regular file of at most 64 MiB. Missing (or a path that is not
// absolute, so nothing is read from the working folder) is status 404; other failures carry
// their reason. One another user could change is refused (app::CheckRunnable).
Result<std::string> ReadBundled(const std::filesystem::path& p);

}  // namespace qv::bridge
