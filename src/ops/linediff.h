// A short, readable line diff of two versions of a text file, shown to the person who decides
// on a change (typically an AI's rewrite of a server's configuration file). Unified-diff-like,
// with Chinese hunk headers numbered by the old text's lines.
#pragma once

#include <string>
#include <string_view>

namespace qv::ops {

// Lines joined by line feeds, no final line feed; equal texts give "". A max_lines of 0 or
// below means no limit.
std::string LineDiff(std::string_view old_text, std::string_view new_text, int context,
                     int max_lines);

}  // namespace qv::ops
