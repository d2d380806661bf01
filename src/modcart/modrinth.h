// Helpers over Modrinth's wire records (kept as JSON as Modrinth sends them), shared by the
// client, the closure and the folder scan.
#pragma once

#include <string>
#include <vector>

#include "base/nlohmann.h"

namespace qv::modcart {

// A text member, "" when absent or not text.
std::string S(const nlohmann::json& j, const char* k);
// The text entries of a list member.
std::vector<std::string> SList(const nlohmann::json& j, const char* k);
// The version has a file, one of the loaders, and (when mc is given) that game version.
bool Compatible(const std::vector<std::string>& loaders, const std::string& mc,
                const nlohmann::json& v);
// The compatible version to install: the lowest version-type rank, then the latest date; the
// earlier one on a tie. Null when none fits.
const nlohmann::json* PickVersion(const std::vector<nlohmann::json>& versions,
                                  const std::vector<std::string>& loaders, const std::string& mc);

}  // namespace qv::modcart
