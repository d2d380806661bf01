// Shared pieces of the catalog tests: a data folder of their own for the whole test program,
// callers of each kind, and a catalog over a temporary operation log.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testing.h"
#include "app/datadir.h"
#include "ops/catalog/catalog.h"

namespace qv::catalog::testing {

using TempDir = qv::testsupport::TempDir;

// The data folder is chosen once per process; every test of the program shares it. Made before
// anything set up from it, it is removed after that is gone, as the test program ends.
inline const std::filesystem::path& DataDir() {
  static TempDir dir;
  static const bool ready = [] {
    ::setenv("QUARVANE_DATA_DIR", (dir.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir.path() / "xdg").c_str(), 1);
    std::filesystem::create_directories(dir.path() / "data");
    auto st = app::Init();
    if (!st) ADD_FAILURE() << st.error().message;
    return true;
  }();
  (void)ready;
  return dir.path();
}

inline ops::Caller Local() { return {"ui", "本机", "", true}; }
inline ops::Caller Lan() { return {"lan", "192.168.1.20", "", false}; }
inline ops::Caller Mcp() { return {"mcp", "claude", "c1", true}; }

// A catalog with its operation log in a folder of its own.
struct Catalog {
  explicit Catalog(Env env = {}) {
    DataDir();
    if (env.log_dir.empty()) env.log_dir = logs.path();
    reg = New(std::move(env));
  }
  Result<ops::Reply> Do(std::string_view op, std::string_view args, const ops::Caller& c = Local()) {
    return reg->Do(Context(), op, std::string(args), c);
  }
  TempDir logs;
  std::unique_ptr<ops::Registry> reg;
};

}  // namespace qv::catalog::testing
