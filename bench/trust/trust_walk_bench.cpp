// What holding a whole tree to the trust rule costs at each start. Two uses:
//
//   trust_walk_bench [java launcher] [runs]    (default /usr/lib/jvm/default-java/bin/java, 20)
//     the home of the machine's Java, and a server folder laid out as a modded one (a few
//     thousand entries: libraries, mods, configs, a world); the median of the runs in ms.
//
//   trust_walk_bench --walk DIR [runs]
//     the tree at DIR (laid by trust_walk_compare.py, which runs an old build beside a new one):
//     the median of the runs in ms and per entry in µs, as "walk <entries> <ms> <µs per entry>".
//     A refused tree is walked all the same and said so.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/trust.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

double MedianMs(int runs, const std::function<bool()>& once, bool refusal_ok = false) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = steady_clock::now();
    if (!once() && !refusal_ok) {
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

int Walk(const fs::path& dir, int runs) {
  std::size_t entries = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    ++entries;
  }
  bool refused = false;
  const double ms = MedianMs(
      runs,
      [&] {
        auto st = qv::app::CheckTree("服务器文件夹", dir, "");
        refused = !st;
        return st.has_value();
      },
      /*refusal_ok=*/true);
  std::printf("walk %zu %.2f %.3f%s\n", entries, ms, ms * 1000.0 / entries,
              refused ? " refused" : "");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--walk") == 0) {
    return Walk(argv[2], argc > 3 ? std::atoi(argv[3]) : 5);
  }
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
