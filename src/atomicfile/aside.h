// Damaged documents are kept, not overwritten: MoveAside renames one to
// "<name>.broken-<local time stamp>" (with "-2", "-3", ... when that exists), so that a fresh
// document can be written without losing what the old one still held.
#pragma once

#include <filesystem>
#include <string>

#include <string_view>

#include "base/error.h"

namespace qv::atomicfile {

class ServerFolder;

// Returns the new path.
Result<std::filesystem::path> MoveAside(const std::filesystem::path& path);
// The free name MoveAside would take now, for a caller that records where the file goes before
// it moves it (MoveTo then moves it there).
std::filesystem::path AsideName(const std::filesystem::path& path);
Result<std::filesystem::path> MoveTo(const std::filesystem::path& path,
                                     const std::filesystem::path& aside);

// MoveAside, with a log line "<path> <why>，已挪到 <new path>" (or why it could not be moved).
// Returns the new path, or `path` itself when it stayed where it was.
std::filesystem::path MoveAsideLogged(const std::filesystem::path& path, const std::string& why);

// MoveAside for `rel` of a server folder, through its door: no link on the way is followed and
// nothing already at the new name is replaced. Returns the new path.
Result<std::filesystem::path> MoveAsideIn(const ServerFolder& sf, std::string_view rel);

}  // namespace qv::atomicfile
