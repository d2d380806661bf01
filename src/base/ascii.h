// ASCII letter case and white space. Every name the program compares without regard to case (keys, host names,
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

// Without the ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return)
// at either end.
inline std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace qv
