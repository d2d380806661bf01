/*
 * Stamps each message with the local time, to the second, and writes it to standard error and to
 * an optional file, with one mutex guarding the file handle and the quiet flag.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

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
  // The line is formatted before the lock is taken, so threads wait only for the writes.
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
    // Never through a link at the log's name: the lines would land in whatever it points to.
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      g_file = ::fdopen(fd, "a");
      // A successful fdopen hands the descriptor to g_file; after a failed one it must be closed
      // here or it leaks.
      if (!g_file) ::close(fd);
    }
  }
}

void SetQuiet(bool quiet) {
  std::lock_guard lock(g_mu);
  g_quiet = quiet;
}

}  // namespace qv::log
