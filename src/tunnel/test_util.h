// Shared set-up of the tunnel tests: a data folder of their own, a per-test sealing key, and
// the fake frp client placed where the program looks for frpc.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "tunnel/tunnel.h"

namespace qv::tunnel::testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-tunnel-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    log::SetQuiet(true);
  }
  void TearDown() override {
    log::SetQuiet(false);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  ManagerOptions Options() const {
    ManagerOptions o;
    o.data_dir = dir_;
    o.providers.arch = "amd64";
    o.bus = &bus_;
    o.load_retry = std::chrono::milliseconds(1);
    return o;
  }
  fs::path FrpcFolder(const std::string& provider) const {
    return dir_ / "runtimes" / "frpc" / provider;
  }
#ifdef QV_FAKEFRPC
  // The fake client as "frpc" of the provider, following the script (empty: none).
  void PlaceFakeFrpc(const std::string& provider, const std::string& script = "") {
    fs::create_directories(FrpcFolder(provider));
    fs::copy_file(QV_FAKEFRPC, FrpcFolder(provider) / "frpc", fs::copy_options::overwrite_existing);
    if (!script.empty()) WriteFile(FrpcFolder(provider) / "fakefrpc.script", script);
  }
#endif

  fs::path dir_;
  mutable events::Bus bus_;
};

}  // namespace qv::tunnel::testing
