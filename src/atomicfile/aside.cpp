#include "atomicfile/aside.h"

#include <ctime>
#include <string>

#include "platform/fs.h"

namespace qv::atomicfile {

Result<std::filesystem::path> MoveAside(const std::filesystem::path& path) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::filesystem::path aside = path;
  aside += ".broken-" + std::string(stamp);
  for (int i = 2; std::filesystem::exists(aside); ++i) {
    aside = path;
    aside += ".broken-" + std::string(stamp) + "-" + std::to_string(i);
  }
  if (auto st = platform::RenameDurable(path, aside); !st) return Fail(st.error());
  return aside;
}

}  // namespace qv::atomicfile
