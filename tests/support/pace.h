// The machine's pace, measured outside the code under test, for the time bounds of tests that
// tell a stall from a busy machine (the same measure as machinePace() of the page tests).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace qv::testsupport {

// The slowest of three runs of a fixed piece of work (a hash over 16 MiB; about 20 ms on a quiet
// core of this build). Cores that others keep busy slow the program's work and this alike,
// while a stall in the program does not make this any faster.
inline std::chrono::microseconds MachinePace() {
  static const std::vector<std::uint64_t> work(1 << 20, 7);
  std::chrono::microseconds slowest{0};
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    std::uint64_t h = 1469598103934665603ull;
    for (int round = 0; round < 2; ++round) {
      for (std::uint64_t v : work) h = (h ^ v) * 1099511628211ull;
    }
    volatile std::uint64_t sink = h;
    (void)sink;
    slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::microseconds>(
                                    std::chrono::steady_clock::now() - t0));
  }
  return slowest;
}

// A bound of at least `times` the machine's pace now, and never less than `least`.
inline std::chrono::milliseconds PacedBound(std::chrono::milliseconds least, int times) {
  return std::max(least, std::chrono::duration_cast<std::chrono::milliseconds>(times * MachinePace()));
}

}  // namespace qv::testsupport
