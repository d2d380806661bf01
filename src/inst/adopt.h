// Taking over a server folder that already exists, in place. The scan reads the folder without
// changing it and works out how the server is started (a jar at the top, or the argument file
// of an installed Forge/NeoForge), which software and game version that is, the memory and JVM
// arguments its own start files used, its port, world and EULA. Adoption checks the user's
// choices against a fresh scan, keeps a copy of each start file it replaces beside it
// ("*.before-quarvane.*"), writes the program's start files and settings, and puts every
// touched file back byte for byte when any write fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"
#include "inst/manager.h"

namespace qv::inst {

struct AdoptTarget {
  std::string target, label, core, mc, build;
  int java_major = 0;
};

struct AdoptScan {
  std::string dir, name, core, mc, build, launch_target;
  std::vector<AdoptTarget> targets;
  int java_major = 0;
  int xmx_mb = 0;
  std::vector<std::string> extra_jvm;
  int port = 0;
  bool eula = false;
  bool has_world = false;
  bool managed = false;
  std::vector<std::string> notes;
  std::optional<bool> whitelist_on;
  std::optional<Settings> prev;  // not serialised
};
nlohmann::ordered_json ToJson(const AdoptScan& s);

struct AdoptReq {
  std::string dir, name, core, mc, build, launch_target;
  int xmx_mb = 0;
  int java_major = 0;
  std::string java_path;
  bool eula = false;
  int port = 0;
};

// Reads the folder (an absolute, cleaned path of an existing folder); fails only when nothing
// in it can start a server.
Result<AdoptScan> ScanServerDir(const std::filesystem::path& dir);

// The file a launch target points at, relative to the server folder.
std::string LaunchFile(std::string_view target);

// The heap size in MiB of the last counting "-Xmx" of a line, 0 when none.
int XmxOf(std::string_view line);

}  // namespace qv::inst
