/*
 * Answers questions about the Linux host and the running process from procfs, system calls and
 * os-release, and can hand free heap memory back to the kernel. The functions share no state, so
 * they can be called in any order. ExecutablePath and QueryMemory report failure to the caller;
 * the other queries fall back to a plain value.
 */
#include "platform/sysinfo.h"

#include <malloc.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/syswords.h"

namespace qv::platform {

Result<std::filesystem::path> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(Errorf(500, "找不到程序自身的位置：{}", SystemWords(errno)));
    // readlink cuts a long path silently, so a result that fills the buffer (4096 of 4096) may be
    // incomplete and is read again with twice the room.
    if (static_cast<size_t>(n) < buf.size())
      return std::filesystem::path(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

std::optional<MemoryStatus> QueryMemory() {
  MemoryStatus m;
  bool have_total = false, have_avail = false;
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    // Drops the rest of the line, such as " kB", so the next read starts at a key.
    std::getline(in, unit);
    if (key == "MemTotal:") m.total = kib * 1024, have_total = true;
    if (key == "MemAvailable:") m.available = kib * 1024, have_avail = true;
  }
  if (have_total && have_avail) return m;
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return std::nullopt;
  m.total = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
  m.available = static_cast<std::uint64_t>(si.freeram + si.bufferram) * si.mem_unit;
  return m;
}

namespace {

std::string PrettyName() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
      std::string v = line.substr(12);
      // The length check keeps a lone quote from matching itself.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      if (!v.empty()) return v;
    }
  }
  return "Linux";
}

}  // namespace

int UsableCpus() {
  cpu_set_t set;
  // The affinity mask can be smaller than the number of online CPUs, for example under taskset.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::string HostName() {
  char name[256] = {};
  // The last byte stays zero, so a truncated name is still terminated.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string OSVersion() {
  struct utsname u {};
  int major = 0, minor = 0, patch = 0;
  // Parsing stops at the first mismatch: "6.8.0-45-generic" gives 6, 8, 0, and missing parts stay
  // 0.
  if (::uname(&u) == 0) std::sscanf(u.release, "%d.%d.%d", &major, &minor, &patch);
  return FormatOSVersion(PrettyName(), major, minor, patch);
}

std::string FormatOSVersion(std::string_view name, int major, int minor, int patch) {
  return fmt::format("{}（{}.{}.{}）", name, major, minor, patch);
}

bool ReturnFreeMemory(std::size_t at_least) {
#if defined(__GLIBC__)
  struct mallinfo2 mi = mallinfo2();
  // fordblks counts all free heap bytes, so true means some memory went back, not necessarily
  // at_least.
  if (mi.fordblks < at_least) return false;
  return malloc_trim(0) != 0;
#else
  (void)at_least;
  return false;
#endif
}

}  // namespace qv::platform
