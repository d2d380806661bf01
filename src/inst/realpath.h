// Where a file really lies. Server folders hold links; before the program deletes, moves,
// reads out or lists a file for a server it resolves the real path, so that a link inside a
// server folder can never lead it to a file outside.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::inst {

inline constexpr std::string_view kCodePathUnresolved = "path_unresolved";
inline constexpr std::string_view kCodeOutside = "outside";

Error ErrPathUnresolved();  // "查不清这个路径实际指到哪里"
Error ErrOutside();         // "这个文件实际在服务器文件夹外面"

// The cleaned path with links resolved for the deepest part that exists and the missing rest
// appended as written. An existing entry that cannot be resolved (a dangling link, a denied
// folder) is an error, never a guess.
Result<std::string> RealPathStrict(const std::filesystem::path& path);

// Best effort: like RealPathStrict, but any failure moves one level up; never fails.
std::string RealPathLenient(const std::filesystem::path& path);

// True when `path` equals `root` or lies below it, comparing whole path components. Both must
// already be real paths. An empty root (or one of separators only) contains nothing.
bool InsideReal(std::string_view root, std::string_view path);

// Lexical clean: repeated separators collapse, "." dropped, ".." removes the element before.
std::string CleanPath(std::string_view path);

}  // namespace qv::inst
