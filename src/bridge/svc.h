// Simple Voice Chat in a server: which server software can carry the voice-bridge mod, finding
// Simple Voice Chat among a server's jars (with a cache of jar scans), and fetching the right
// build from Modrinth: the newest, most stable one for the server's loader and exact game
// version, checked against Modrinth's SHA-1, proven to be Simple Voice Chat for that loader,
// and moved into place without ever leaving a partial file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::bridge {

// Whether the voice-bridge mod can load on this software and game version; else why not.
std::pair<bool, std::string> SupportOf(const std::string& software, const std::string& version);
std::vector<int> VersionParts(std::string_view v);
bool VersionLess(std::string_view a, std::string_view b);

struct JarScan {
  bool is_svc = false;
  std::string version;
  std::string loader;  // "neoforge", "forge" or "fabric"
};
// A jar the program downloaded itself, by its path.
JarScan ScanJarForSVC(const std::filesystem::path& jar);
// A jar already open (a server's, opened through its folder's door).
JarScan ScanJarForSVC(int fd, std::string_view name);
std::optional<std::string> TomlModVersion(std::string_view bytes, std::string_view mod_id);

struct SVCInfo {
  bool installed = false;
  std::string file, version, loader;
  std::vector<std::string> disabled;
};
nlohmann::json SVCInfoJSON(const SVCInfo& i);

// Finds Simple Voice Chat in a server's mods folder; jar scans are cached by path, size and
// modification time.
class SVCDetector {
 public:
  SVCInfo Detect(const std::filesystem::path& server_dir);

 private:
  struct Entry {
    int64_t size = 0;
    int64_t mtime = 0;
    JarScan scan;
  };
  std::mutex mu_;
  std::map<std::string, Entry> cache_;
};

// What the installer needs to know of a server and of the program around it.
struct ServerFacts {
  std::string name;
  std::filesystem::path dir;
  std::string software;  // the server software id ("neoforge", "forge", "mohist", ...)
  std::string mc;        // the game version
  std::string status;    // "stopped", "starting", "running", "stopping"
};
struct SVCDeps {
  std::function<Result<ServerFacts>(const std::string& name)> lookup;
  SVCDetector* detector = nullptr;
  // The Modrinth API base; empty = the public API, whose files must come from its file host.
  std::string modrinth_api;
  // A line for the server's console (the caller puts its own prefix in front).
  std::function<void(const std::string& name, const std::string& line)> console;
  // Marks that the server must restart to load a changed mod ("svc").
  std::function<void(const std::string& name, const std::string& reason)> mark_restart;
};

struct SVCPlan {
  std::string loader, mc, status;
  bool running = false;
  std::vector<std::string> disabled;
};
struct SVCResult {
  std::string file, version, name, type;
  bool restart = false;
};
nlohmann::json SVCResultJSON(const SVCResult& r);

inline constexpr const char* kModrinthAPI = "https://api.modrinth.com/v2";
inline constexpr const char* kModrinthFileHost = "cdn.modrinth.com";

Result<SVCPlan> PreviewSVC(const SVCDeps& deps, const std::string& server);
Result<SVCResult> InstallSVC(const Context& ctx, const SVCDeps& deps, const std::string& server);

}  // namespace qv::bridge
