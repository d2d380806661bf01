// File helpers the instance manager shares: whole-file reads, atomic replaces and path locks.
#pragma once

#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "atomicfile/pathlock.h"

namespace qv::inst {

// The whole file; a missing file gives an error with code kNotFound.
Result<std::string> ReadFileBytes(const std::filesystem::path& file);

// Replaces the file through a temporary file beside it; the mode is applied to the new file.
Status WriteFileAtomic(const std::filesystem::path& file, std::string_view data, int mode);

using atomicfile::LockPathContext;

}  // namespace qv::inst
