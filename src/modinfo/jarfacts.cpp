/*
 * Pulls single facts out of small text files: the attributes of a manifest, a name and version
 * from the first line of a tab-separated list, and the value of a key in key=value text. The
 * functions are independent and share no state. Input without the wanted fact gives an empty
 * result, not an error.
 */
#include "modinfo/jarfacts.h"

#include <algorithm>

#include "modinfo/text.h"

namespace qv::modinfo {

std::map<std::string, std::string> ParseManifest(std::string_view manifest) {
  std::map<std::string, std::string> attrs;
  // Points at the value a continuation line extends; std::map never moves its elements, so it
  // survives later inserts.
  std::string* last = nullptr;
  for (const std::string& line : SplitLines(manifest)) {
    if (line.empty()) {
      // A blank line after the first attributes ends the main section.
      if (!attrs.empty()) break;
      continue;
    }
    if (line[0] == ' ') {
      if (last) *last += line.substr(1);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name(Trim(std::string_view(line).substr(0, colon)));
    last = &(attrs[name] = std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
  return attrs;
}

Bundled BundlerVersion(std::string_view versions_list) {
  std::string_view text = Trim(versions_list);
  std::string_view first = Trim(text.substr(0, text.find('\n')));
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t tab = first.find('\t', start);
    fields.push_back(first.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  if (fields.size() < 3) return {};
  // "x\t1.2\t1.2/Server-1.2.jar" gives "server" and "1.2". The folder goes before the dash cut, so
  // a dash in it does no harm.
  std::string path(fields[2]);
  std::replace(path.begin(), path.end(), '\\', '/');
  path = Lower(path);
  if (path.ends_with(".jar")) path.resize(path.size() - 4);
  if (size_t slash = path.rfind('/'); slash != std::string::npos) path.erase(0, slash + 1);
  if (size_t dash = path.find('-'); dash != std::string::npos) path.resize(dash);
  return {path, std::string(Trim(fields[1]))};
}

std::string PropOf(std::string_view properties, std::string_view key) {
  size_t start = 0;
  while (start <= properties.size()) {
    size_t nl = properties.find('\n', start);
    std::string_view line = properties.substr(
        start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // The first matching line wins, and later '=' signs stay in the value.
    if (size_t eq = line.find('=');
        eq != std::string_view::npos && Trim(line.substr(0, eq)) == key) {
      return std::string(Trim(line.substr(eq + 1)));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return {};
}

}  // namespace qv::modinfo
