// System queries the program needs about the machine it runs on: the running executable,
// physical memory and a readable name of the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::platform {

// The absolute path of the running executable.
Result<std::filesystem::path> ExecutablePath();

// Physical memory in bytes: total and available to new work (MemAvailable).
struct MemoryStatus {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
};
// Nothing when the system cannot be asked.
std::optional<MemoryStatus> QueryMemory();

// The operating system as "name（major.minor.patch）", e.g. "Debian GNU/Linux 12（6.1.0）":
// the distribution's pretty name and the kernel release numbers.
std::string OSVersion();
// The same wording from given parts.
std::string FormatOSVersion(std::string_view name, int major, int minor, int patch);

// The processor cores this program may run on (those its affinity allows), at least 1.
int UsableCpus();

// The machine's network name as the system has it set (empty when it cannot be read).
std::string HostName();

// Hands memory the program has freed back to the system when at least `at_least` bytes of it
// are held for reuse (after a burst of work the allocator keeps it otherwise). True when it did.
bool ReturnFreeMemory(std::size_t at_least);

}  // namespace qv::platform
