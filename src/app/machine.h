// Machine queries the program shows or plans with: physical memory, the operating system
// and free disk space.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace qv::app {

// Total physical memory in MiB; 8192 when the system cannot be asked.
std::int64_t TotalRAMMB();
// Available physical memory in MiB; 0 when the system cannot be asked.
std::int64_t AvailRAMMB();
// The system's name and version as "name（major.minor.patch）".
std::string OSVersion();
// Bytes available to this user on the volume that holds the path.
Result<std::int64_t> DiskFree(const std::filesystem::path& path);

}  // namespace qv::app
