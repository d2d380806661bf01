// Measures recorded 48 kHz mono sound: its level and the frequency of a plain tone.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace qv::testsupport {

// The frequency of a tone from its rising zero crossings, in Hz (0 when too quiet).
inline double ToneHz(const std::vector<int16_t>& s, int rate = 48000) {
  int first = -1, last = -1, count = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++count;
    }
  }
  if (count < 3 || last <= first) return 0;
  return static_cast<double>(count - 1) * rate / (last - first);
}

inline double Rms(const std::vector<int16_t>& s) {
  if (s.empty()) return 0;
  double sum = 0;
  for (int16_t v : s) sum += static_cast<double>(v) * v;
  return std::sqrt(sum / static_cast<double>(s.size()));
}

}  // namespace qv::testsupport
