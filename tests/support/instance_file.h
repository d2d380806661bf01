// The least instance.json a manager loads as a stopped vanilla server, for tests that need a
// registered folder but never start it. Tests that include this put qv_inst in their DEPS.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "inst/manager.h"
#include "support/testing.h"

namespace qv::testsupport {

inline void WriteInstanceFile(const std::filesystem::path& dir, const std::string& name,
                              const std::string& mc = "1.20.1") {
  inst::Settings s;
  s.name = name;
  s.core = "vanilla";
  s.mc = mc;
  s.launch_target = "jar:server.jar";
  s.created_at = std::chrono::system_clock::now();
  WriteFile(dir / "instance.json", inst::EncodeSettings(s));
}

}  // namespace qv::testsupport
