// The facts a server jar states about itself, read the same way wherever a jar is examined (a
// server pack's jars inside an upload, the jars of a server folder on disk): the main section of
// its manifest, the bundler's versions list, and "key=value" property files inside it.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qv::modinfo {

// The attributes of the manifest's main section (up to the first empty line after at least one
// attribute); continuation lines (one leading space) are joined, a later name replaces an
// earlier one.
std::map<std::string, std::string> ParseManifest(std::string_view manifest);

// "META-INF/versions.list" of a bundler jar: the prefix of the inner server jar's name (lower
// case, before its first "-", e.g. "paper", "purpur", "server") and the version it lists. Both
// empty when the first line has fewer than three tab-separated fields.
struct Bundled {
  std::string prefix;
  std::string version;
};
Bundled BundlerVersion(std::string_view versions_list);

// The trimmed value of the first "key=value" line whose trimmed key equals `key`, else empty.
std::string PropOf(std::string_view properties, std::string_view key);

}  // namespace qv::modinfo
