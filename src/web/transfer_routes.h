// The handover routes: the export of a server (which may first create its export folder), the
// upload of a package straight into the upload folder, and the import.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/error.h"

namespace qv::web {

class Server;

inline constexpr std::int64_t kTransferLimit = 8LL << 30;
inline constexpr std::string_view kTransferTooLarge =
    "这个交接包超过了 8 GB 的上限，导不进来。世界这么大的服务器，把整个服务器文件夹拷到这台电脑上，"
    "再到「新建服务器」页选「接管已有服务器」。";

// What the routes need of the handover packages.
struct TransferHooks {
  // The folder uploaded packages are stored in.
  std::filesystem::path upload_dir;
  // Makes the export folder of a server: the folder, and whether it was created now.
  std::function<Result<std::pair<std::filesystem::path, bool>>(const std::string& name,
                                                               const std::string& wanted)>
      make_export_dir;
  // Reads a stored package's summary; an error refuses the upload.
  std::function<Status(const std::filesystem::path& pack)> summarize;
};

// The route group, for the server's groups.
std::function<void(Server&)> TransferRoutes(TransferHooks hooks);

}  // namespace qv::web
