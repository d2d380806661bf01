// The test-made jars of the voice-bridge and companion server mods with their two manifests
// (built by tests/fixtures/modbundle), laid into a data folder's runtimes/mods where the program
// looks for the real mods. Tests that use it put qv_modbundle in their DEPS.
#pragma once

#include <filesystem>
#include <string>

#include "support/testing.h"

namespace qv::testsupport {

// The folder the program reads the mods from: "<data folder>/runtimes/mods".
inline std::filesystem::path ModBundleDir(const std::filesystem::path& data_dir) {
  return data_dir / "runtimes" / "mods";
}

// Copies every jar and both manifests into `dir` (created when missing); returns `dir`.
inline std::filesystem::path LayModsInto(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  for (const auto& e : std::filesystem::directory_iterator(QV_MODBUNDLE_DIR))
    std::filesystem::copy_file(e.path(), dir / e.path().filename(),
                               std::filesystem::copy_options::overwrite_existing);
  return dir;
}

// Lays the bundle into a data folder; returns its runtimes/mods.
inline std::filesystem::path LayModBundle(const std::filesystem::path& data_dir) {
  return LayModsInto(ModBundleDir(data_dir));
}

// The bytes of one file of the bundle.
inline std::string ModBundleFile(const std::string& name) {
  return ReadFile(std::filesystem::path(QV_MODBUNDLE_DIR) / name);
}

}  // namespace qv::testsupport
