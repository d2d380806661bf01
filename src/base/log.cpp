#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <sys/time.h>

namespace qv::log {
namespace {
std::mutex g_mu;
std::FILE* g_file = nullptr;
bool g_quiet = false;
}  // namespace

void Line(std::string_view text) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}\n", stamp, text);
  std::lock_guard lock(g_mu);
  if (!g_quiet) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (g_file) {
    std::fwrite(line.data(), 1, line.size(), g_file);
    std::fflush(g_file);
  }
}

void SetFile(const std::filesystem::path& file) {
  std::lock_guard lock(g_mu);
  if (g_file) {
    std::fclose(g_file);
    g_file = nullptr;
  }
  if (!file.empty()) {
    g_file = std::fopen(file.c_str(), "ae");
  }
}

void SetQuiet(bool quiet) {
  std::lock_guard lock(g_mu);
  g_quiet = quiet;
}

}  // namespace qv::log
