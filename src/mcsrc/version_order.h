// The order of version texts by their leading numbers, without the version manifest: game
// versions, loader and build versions of server packs and folders, the difficulty command's
// threshold. "1.20.9" < "1.20.10", "1.20" == "1.20.0", a text with a suffix before the same
// numbers without one ("1.20.1-pre1" < "1.20.1"), and "" < "1.0".
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qv::mcsrc {

// The leading numbers of a version (runs of 1 to 9 digits joined by "." before a digit) and the
// rest of the text from where reading stopped.
struct SplitVersion {
  std::vector<std::uint32_t> nums;
  std::string_view rest;
};
SplitVersion SplitVer(std::string_view v);

// True when a sorts before b.
bool VersionLess(std::string_view a, std::string_view b);

}  // namespace qv::mcsrc
