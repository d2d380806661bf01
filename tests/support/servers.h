// A registered server made of the fake Minecraft server: its folder under a servers folder, with
// the jar, server.properties and an instance.json the manager loads. Tests that include this put
// qv_inst and qv_fakeserver in their DEPS.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/fakeserver/fakeserver.h"
#include "inst/manager.h"

namespace qv::testsupport {

struct FakeServerOptions {
  std::string core = "vanilla";
  std::string mc = "1.20.1";
  std::string build;
  int java_major = 17;
  std::vector<std::string> extra_jvm;
  int xmx_mb = 512;
  std::string console_encoding;
  fakeserver::DirOptions dir;
};

// Lays out servers_root/name and returns the folder; `written` gets the settings its
// instance.json holds.
inline std::filesystem::path MakeFakeServer(const std::filesystem::path& servers_root,
                                            const std::string& name,
                                            const FakeServerOptions& o = {},
                                            inst::Settings* written = nullptr) {
  std::filesystem::path dir = servers_root / name;
  fakeserver::PrepareDir(dir, o.dir);
  std::filesystem::copy_file(fakeserver::JarPath(), dir / "server.jar",
                             std::filesystem::copy_options::overwrite_existing);
  inst::Settings s;
  s.name = name;
  s.core = o.core;
  s.mc = o.mc;
  s.build = o.build;
  s.java_path = fakeserver::JavaPath().string();
  s.java_major = o.java_major;
  s.xmx_mb = o.xmx_mb;
  s.xms_mb = 64;
  s.launch_target = "jar:server.jar";
  s.extra_jvm = o.extra_jvm;
  s.console_encoding = o.console_encoding;
  s.created_at = std::chrono::system_clock::now();
  std::ofstream(dir / "instance.json", std::ios::binary | std::ios::trunc)
      << inst::EncodeSettings(s);
  if (written) *written = s;
  return dir;
}

}  // namespace qv::testsupport
