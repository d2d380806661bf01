// What holding a whole tree to the trust rule costs at each start: the home of the machine's
// Java, and a server folder laid out as a modded one (a few thousand entries: libraries, mods,
// configs, a world). Reports the median of the runs in milliseconds.
//
//   trust_walk_bench [java launcher] [runs]    (default /usr/lib/jvm/default-java/bin/java, 20)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/trust.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

double MedianMs(int runs, const std::function<bool()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = steady_clock::now();
    if (!once()) {
      std::fprintf(stderr, "refused\n");
      std::exit(1);
    }
    ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// A modded server's shape: 300 libraries in nested folders, 200 mods, 600 config files and a
// world of 3000 region and data files.
std::size_t LayServer(const fs::path& dir) {
  std::size_t n = 0;
  auto file = [&](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    ++n;
  };
  file(dir / "instance.json");
  for (int i = 0; i < 300; ++i) {
    file(dir / "libraries" / ("g" + std::to_string(i % 40)) / ("a" + std::to_string(i)) / "1.0" /
         ("a" + std::to_string(i) + "-1.0.jar"));
  }
  for (int i = 0; i < 200; ++i) file(dir / "mods" / ("mod" + std::to_string(i) + ".jar"));
  for (int i = 0; i < 600; ++i) {
    file(dir / "config" / ("c" + std::to_string(i % 60)) / ("f" + std::to_string(i) + ".toml"));
  }
  for (int i = 0; i < 3000; ++i) {
    file(dir / "world" / (i % 2 ? "region" : "data") / ("r." + std::to_string(i) + ".mca"));
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path java = argc > 1 ? argv[1] : "/usr/lib/jvm/default-java/bin/java";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  const fs::path root = fs::temp_directory_path() / ("qv-trust-bench-" + std::to_string(getpid()));
  const std::size_t files = LayServer(root / "server");
  const double server =
      MedianMs(runs, [&] { return qv::app::CheckServerTree(root / "server", "").has_value(); });
  std::printf("server folder of %zu files: %.2f ms\n", files, server);
  if (auto home = qv::app::JavaHome(fs::canonical(java))) {
    const double jdk =
        MedianMs(runs, [&] { return qv::app::CheckJavaHome("Java", java, "").has_value(); });
    std::printf("Java home %s: %.2f ms\n", home->c_str(), jdk);
  } else {
    std::printf("%s lies in no Java home\n", java.c_str());
  }
  fs::remove_all(root);
  return 0;
}
