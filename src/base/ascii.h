// ASCII letter case. Every name the program compares without regard to case (keys, host names,
// file suffixes, loader and core ids, commands) is ASCII; bytes of other scripts stay as they are.
#pragma once

#include <string>
#include <string_view>

namespace qv {

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qv
