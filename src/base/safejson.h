// JSON text safe to embed anywhere: "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8
// replaced. Those characters only occur inside strings in JSON text, so replacing them everywhere
// is exact.
#pragma once

#include <cstddef>
#include <string>

#include "base/nlohmann.h"

namespace qv {

inline std::string SafeDump(const nlohmann::ordered_json& j, int indent) {
  std::string raw = j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace qv
