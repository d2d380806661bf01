/*
 * Turns the platform's memory readings into MiB and derives the heap ceiling and its refusal text
 * from them; system version and disk space pass straight through.
 */
#include "app/machine.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/fs.h"
#include "platform/sysinfo.h"

namespace qv::app {

std::int64_t TotalRAMMB() {
  auto m = platform::QueryMemory();
  return m ? static_cast<std::int64_t>(m->total >> 20) : 8192;
}

// With 16384 MiB this gives 14336, with 3000 it gives 2048; a failed query counts as 8192 and
// gives 6144.
int MaxHeapMB() { return static_cast<int>(std::max<std::int64_t>(2048, TotalRAMMB() - 2048)); }

std::string HeapRefusal() {
  return fmt::format("内存要填 {} 到 {} 之间的整数（单位 MB）", kMinHeapMB, MaxHeapMB());
}

std::int64_t AvailRAMMB() {
  auto m = platform::QueryMemory();
  return m ? static_cast<std::int64_t>(m->available >> 20) : 0;
}

std::string OSVersion() { return platform::OSVersion(); }

Result<std::int64_t> DiskFree(const std::filesystem::path& path) {
  return platform::FreeSpace(path);
}

}  // namespace qv::app
