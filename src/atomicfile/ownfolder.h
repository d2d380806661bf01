// Folders the program keeps its own passing files in (uploads waiting to be used): made real
// folders of ours, and swept of old files by the exact names the program writes there. The
// person may have put a link at such a folder's name; nothing is ever written or removed through
// it, since the files behind it are theirs.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace qv::atomicfile {

// Makes `dir` (and the folders above it) a folder; a link at its own name is taken away (only
// the link: what it points to is left as it is) and a real folder made in its place.
Status OwnFolder(const std::filesystem::path& dir);

// Removes the regular files directly in `dir` older than `max_age` (all of them for a negative
// age) whose names `ours` accepts. A link at `dir` is never followed, nor is any entry in it.
void SweepOwnFiles(const std::filesystem::path& dir, std::chrono::seconds max_age,
                   const std::function<bool(std::string_view name)>& ours);

// Whether `name` is `prefix`, then exactly `len` characters of `alphabet`, then `suffix`: the
// names upload writers give with their random part.
bool RandomName(std::string_view name, std::string_view prefix, std::size_t len,
                std::string_view alphabet, std::string_view suffix);
inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kDigits = "0123456789";

}  // namespace qv::atomicfile
