// What the benchmarks that pit the program's archive writing against Info-ZIP on the same files
// share: the folder they work in, sectors of world-like data, timing the zip command, running
// the program's side in a child process so that its peak memory is its own, and the report with
// its verdict (at least as fast as zip, under 64 MiB).
#pragma once

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

namespace qv::bench {

// A fresh folder of the benchmark's own on the disk QV_BENCH_DIR names, else the temporary one.
inline std::filesystem::path BenchDir(std::string_view name) {
  const char* env = std::getenv("QV_BENCH_DIR");
  return std::filesystem::path(env ? env : std::filesystem::temp_directory_path().string()) /
         fmt::format("{}-{}", name, getpid());
}

inline double Seconds(std::chrono::steady_clock::time_point a,
                      std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// One sector of a region file: random bytes as compressed chunks are, or what block palettes and
// light data look like (long runs with small variation).
inline void FillSector(std::mt19937_64& rng, std::string& buf, bool random) {
  if (random) {
    for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(buf.data() + i, &v, 8);
    }
    return;
  }
  uint64_t v = rng();
  for (size_t i = 0; i < buf.size(); ++i)
    buf[i] = static_cast<char>((i % 64 < 48) ? (v >> (i % 8)) & 0x0F : (v >> (i % 56)) & 0xFF);
}

struct Run {
  double seconds = 0;
  int status = 0;       // the shell's exit code, or the child's wait status
  double rss_mib = 0;   // the child's peak resident memory
};

// Runs a shell command and times it.
inline Run TimeShell(const std::string& command) {
  auto t0 = std::chrono::steady_clock::now();
  Run r;
  r.status = std::system(command.c_str());
  r.seconds = Seconds(t0, std::chrono::steady_clock::now());
  return r;
}

// Runs body() in a child process, which exits with its return value; times it and reads the
// child's peak resident memory.
template <class F>
Run TimeChild(F&& body) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  Run r;
  rusage ru{};
  wait4(pid, &r.status, 0, &ru);
  r.seconds = Seconds(t0, std::chrono::steady_clock::now());
  r.rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return r;
}

struct Side {
  std::string_view label;  // e.g. "zip -r -6", "backup"
  Run run;
  uintmax_t bytes = 0;     // the archive written
};

// Prints the comparison of the program's side with zip on `mib` MiB of `what` ("world",
// "server"), the program's archive called `product`; removes the folder unless QV_BENCH_KEEP is
// set. The exit code: 0 when the program's side succeeded, was at least as fast as zip and
// stayed under 64 MiB.
inline int ReportAgainstZip(const std::filesystem::path& base, int64_t mib, std::string_view what,
                            const Side& zip, const Side& ours, std::string_view product) {
  fmt::print("{:<17}{} MiB\n", what, mib);
  fmt::print("{:<17}{:.2f} s  {:.1f} MiB/s  archive {:.1f} MiB  (exit {})\n", zip.label,
             zip.run.seconds, mib / zip.run.seconds, zip.bytes / 1048576.0, zip.run.status);
  fmt::print("{:<17}{:.2f} s  {:.1f} MiB/s  {} {:.1f} MiB  peak RSS {:.1f} MiB\n", ours.label,
             ours.run.seconds, mib / ours.run.seconds, product, ours.bytes / 1048576.0,
             ours.run.rss_mib);
  bool ok = WIFEXITED(ours.run.status) && WEXITSTATUS(ours.run.status) == 0 &&
            ours.run.seconds <= zip.run.seconds && ours.run.rss_mib < 64;
  fmt::print("{}\n", ok ? "PASS: at least as fast as zip, under 64 MiB" : "FAIL");
  if (std::getenv("QV_BENCH_KEEP"))
    fmt::print("kept {}\n", base.string());
  else
    std::filesystem::remove_all(base);
  return ok ? 0 : 1;
}

}  // namespace qv::bench
