// Damaged documents are kept, not overwritten: MoveAside renames one to
// "<name>.broken-<local time stamp>" (with "-2", "-3", ... when that exists), so that a fresh
// document can be written without losing what the old one still held.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace qv::atomicfile {

// Returns the new path.
Result<std::filesystem::path> MoveAside(const std::filesystem::path& path);

}  // namespace qv::atomicfile
