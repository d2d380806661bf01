// The program's own files inside a server folder (settings, launch scripts, log4j copies,
// feature data) that must neither travel to another server nor be overwritten from outside,
// and the world folder a server uses, found from "level-name" without ever leaving the folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qv::atomicfile {
class ServerFolder;
}

namespace qv::inst {

// The path relative to the server folder is one of the program's files or folders.
bool IsControlFile(std::string_view rel);
// Deletes the program's files and folders at the top of the folder; failures are ignored.
void ScrubControlFiles(const std::filesystem::path& dir);

bool SafeLevelName(std::string_view value);
// The world folder relative to the server folder, with forward slashes; "world" when unset
// or unsafe. Fails only when server.properties exists but cannot be read.
Result<std::string> LevelNameStrict(const std::filesystem::path& dir);
Result<std::string> LevelNameStrict(const atomicfile::ServerFolder& sf);
std::string LevelName(const std::filesystem::path& dir);
// The level-name for display, and whether it can be trusted.
std::pair<std::string, bool> CheckLevelName(const std::filesystem::path& dir);
// Refuses, in words, a world folder `level_name` that would lead out of the server folder: by
// its words (an absolute path, "..") or through a link inside the folder on the way.
Status CheckWorldPath(const std::filesystem::path& dir, std::string_view level_name);
// The same for the world folder server.properties names (unsafe or ambiguous values refused
// too), for what the game is about to be handed.
Status CheckWorldFolder(const std::filesystem::path& dir);
// The sentence that refuses a level-name leading out of the server folder; `whose` says where
// the value comes from ("服务端的 server.properties ").
std::string LevelNameOutside(std::string_view whose, std::string_view value);

}  // namespace qv::inst
