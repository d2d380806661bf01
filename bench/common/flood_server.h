// A registered server whose "java" is a script running `yes` with one server log line, so the
// manager's own start and console reader see a child printing as fast as it is read; and the
// options of a manager over the folder it lies in. For the benchmarks of the console reader and
// of what hooks into it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_bus.h"
#include "inst/manager.h"

namespace qv::bench {

// Lays out root/servers/flood; `line` is what the child prints, over and over.
inline std::filesystem::path WriteFloodServer(const std::filesystem::path& root,
                                              const std::filesystem::path& yes,
                                              std::string_view line) {
  namespace fs = std::filesystem;
  fs::path dir = root / "servers" / "flood";
  fs::create_directories(dir);
  std::ofstream(dir / "server.properties") << "server-port=0\n";
  fs::path script = root / "fake-java";
  std::ofstream(script) << "#!/bin/sh\nexec '" << yes.string() << "' '" << line << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  qv::inst::Settings s;
  s.name = "flood";
  s.core = "vanilla";
  s.java_path = script.string();
  s.xmx_mb = 1024;
  s.xms_mb = 512;
  s.launch_target = "jar:server.jar";
  std::ofstream(dir / "instance.json") << qv::inst::EncodeSettings(s);
  return dir;
}

inline qv::inst::ManagerOptions FloodManagerOptions(const std::filesystem::path& root,
                                                    qv::events::Bus* bus) {
  qv::inst::ManagerOptions o;
  o.roots = std::vector<std::string>{(root / "servers").string()};
  o.instance_dirs = std::vector<std::string>{};
  o.data_dir = root / "data";
  o.bus = bus;
  return o;
}

}  // namespace qv::bench
