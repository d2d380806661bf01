// The modpack upload: the form's file stored under the cache's "import" folder, its fields made
// into the import's arguments. The stored file belongs to the import from then on, which removes
// it when the archive cannot be read, the import cannot start, or its task ends.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "web/http.h"
#include "web/uploads.h"

namespace qv::web {

inline constexpr std::int64_t kModpackLimit = 4LL << 30;
inline constexpr std::string_view kModpackTooLarge = "这个整合包超过了 4 GB 的上限，导不进来。";

// The arguments of the import from a parsed form and the stored file's path.
std::string ImportFormArgs(const Form& form, const std::string& stored);

// Parses the upload, stores the file in `folder` and returns the arguments.
Result<std::string> ImportModpackArgs(Request& r, const std::filesystem::path& folder,
                                      const UploadEnv& env);

}  // namespace qv::web
