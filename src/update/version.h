// Version texts of releases ("v3.3.0-beta.1"), read and ordered as semantic versions: three
// numeric parts, an optional pre-release list that ranks below the plain version, build
// metadata ignored. Tags that are not versions still parse (missing parts count as 0).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::update {

struct Version {
  // Each part's ASCII digits without leading zeros; "" stands for 0.
  std::array<std::string, 3> num;
  // Absent when the text had no "-"; present (possibly with empty identifiers) when it had.
  std::optional<std::vector<std::string>> pre;
};

Version ParseVer(std::string_view text);
// -1, 0 or 1: a below, equal to or above b.
int Compare(std::string_view a, std::string_view b);
// The text carries a pre-release part.
bool IsPre(std::string_view text);

}  // namespace qv::update
