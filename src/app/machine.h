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
// The smallest server heap the page's memory control offers, in MiB.
inline constexpr int kMinHeapMB = 1024;
// The largest server heap the page's memory control offers on this machine, in MiB: all but
// 2 GB for the system, never below 2 GB.
int MaxHeapMB();
// The sentence of the page's memory field for a heap it does not take (anything but a whole
// number from kMinHeapMB to MaxHeapMB()); every route that takes a heap refuses in these words.
std::string HeapRefusal();
// The system's name and version as "name（major.minor.patch）".
std::string OSVersion();
// Bytes available to this user on the volume that holds the path.
Result<std::int64_t> DiskFree(const std::filesystem::path& path);

}  // namespace qv::app
