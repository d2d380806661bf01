// System queries the program needs about the machine it runs on: the running executable,
// physical memory and a readable name of the operating system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace qv::platform {

// The absolute path of the running executable.
Result<std::filesystem::path> ExecutablePath();

// Total physical memory in bytes; 0 when unknown.
std::uint64_t TotalMemory();

// The operating system as "name（major.minor.patch）", e.g. "Debian GNU/Linux 12（6.1.0）":
// the distribution's pretty name and the kernel release numbers.
std::string OSVersion();

}  // namespace qv::platform
