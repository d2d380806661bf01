// A data folder of the test's own with the Mojang fakes routed and trusted, and the program's
// folders set up from it. The program's folders are process-wide values, so a test binary makes
// one of these for all its suites. Tests that include this put qv_app and qv_testfakes in their
// DEPS.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "app/datadir.h"
#include "support/mojang.h"

namespace qv::testsupport {

class World : public RoutedMojang {
 public:
  World(std::string_view prefix, fakes::MojangOptions options)
      : RoutedMojang(std::move(options)),
        data(Fresh(prefix)),
        env_data_("QUARVANE_DATA_DIR", data.string()) {
    if (!app::Init()) throw std::runtime_error("init");
  }
  ~World() {
    std::error_code ec;
    std::filesystem::remove_all(data, ec);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  const std::filesystem::path data;

 private:
  // Emptied first: a folder left by an earlier run under the same process id would leak in.
  static std::filesystem::path Fresh(std::string_view prefix) {
    auto dir = std::filesystem::temp_directory_path() /
               (std::string(prefix) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }

  fakes::ScopedEnv env_data_;
};

}  // namespace qv::testsupport
