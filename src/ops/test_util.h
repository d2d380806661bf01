// Shared pieces of the ops tests: a temporary folder, a settable clock and a small registry.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testing.h"
#include "ops/registry.h"

namespace qv::ops::testing {

// Record times are written in the local zone; the tests expect UTC.
inline const bool kUtc = [] {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  return true;
}();

using TempDir = qv::testsupport::TempDir;

inline std::vector<std::string> ReadLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every record of the log files in a folder. The run time ("ms") of a run is measured on the
// real clock even when the test's clock is fake; with `zero_ms` it is written as 0 to keep
// records comparable.
inline std::vector<std::string> LogLinesIn(const std::filesystem::path& dir, bool zero_ms = true) {
  std::vector<std::string> out;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    for (auto& l : ReadLines(f.path())) {
      auto at = l.rfind("\"ms\":");
      if (zero_ms && at != std::string::npos) {
        size_t end = at + 5;
        while (end < l.size() && l[end] >= '0' && l[end] <= '9') ++end;
        l.replace(at + 5, end - at - 5, "0");
      }
      out.push_back(l);
    }
  }
  return out;
}

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ns = std::make_shared<std::atomic<int64_t>>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::sys_days{std::chrono::year{2026} / 3 / 14}.time_since_epoch() +
          std::chrono::hours(10))
          .count());
  Registry::Clock Fn() const {
    auto p = ns;
    return [p] { return TimePoint(std::chrono::nanoseconds(p->load())); };
  }
  void Advance(std::chrono::nanoseconds d) const { *ns += d.count(); }
};

}  // namespace qv::ops::testing
