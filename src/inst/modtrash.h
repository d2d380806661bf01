// The mod trash: a deleted mod or plugin jar of a server is moved into ".quarvane/已删除/mods"
// (or "plugins") inside the server folder instead of being destroyed, so the user can bring it
// back by hand. Only while the server is stopped, under its exclusive world hold, and only when
// every path involved really lies inside the server folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "inst/manager.h"

namespace qv::inst {

// The trash folder of one kind ("mods" or "plugins") inside the server folder.
std::filesystem::path TrashDir(const std::filesystem::path& server_dir, std::string_view folder);

// Moves the file and returns its new place relative to the server folder (the absolute path
// when no relative form exists). A link at the name is removed itself, never what it leads to,
// and "" is returned.
Result<std::string> TrashMod(Manager& m, std::string_view name, std::string_view folder,
                             std::string_view file);

// Both the file and the trash folder must resolve to places inside the server folder.
Status TrashPathsInside(const std::filesystem::path& server_dir, const std::filesystem::path& file,
                        const std::filesystem::path& trash, std::string_view folder,
                        std::string_view file_name);

}  // namespace qv::inst
