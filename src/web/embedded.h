// The page's files, built into the executable (every file under src/web/ui at build time), so
// the single program serves its own interface.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qv::web {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated: "index.html", "fonts/geist.woff2"
  const unsigned char* data;
  std::size_t size;
};

std::span<const EmbeddedFile> EmbeddedUi();
// The file at the relative path, or nullptr.
const EmbeddedFile* FindEmbedded(std::string_view rel);

}  // namespace qv::web
