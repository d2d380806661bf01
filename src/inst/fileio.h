// File helpers the instance manager shares: whole-file reads, atomic replaces and path locks.
#pragma once

#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "atomicfile/pathlock.h"

namespace qv::inst {

// The program's own folder where a download waits before it goes into a server folder through
// its door (dl::FetchInto): <cache>/pending-download, or the system's temporary folder when the
// program has no cache folder.
std::filesystem::path DownloadStage();

// The whole file; a missing file gives an error with code kNotFound.
// For the program's own files; a server's go through ReadServerFile.
Result<std::string> ReadFileBytes(const std::filesystem::path& file);

// Replaces the file through a temporary file beside it; the mode is applied to the new file.
// For the program's own files; a server's go through WriteServerFile.
Status WriteFileAtomic(const std::filesystem::path& file, std::string_view data, int mode);

// The file `rel` of the server folder `dir`, reached through the folder's door
// (atomicfile/serverfolder.h): a link on the way that leads out of the folder is refused in
// words, never followed. A missing file gives an error with code kNotFound.
Result<std::string> ReadServerFile(const std::filesystem::path& dir, std::string_view rel,
                                   std::size_t max_bytes = 64u << 20);
// Whether something stands at `rel` of the server folder `dir`, asked through its door. A link
// that leads out counts as there, so whatever reads it next refuses it in words; a folder that
// cannot be opened holds nothing.
bool ServerHas(const std::filesystem::path& dir, std::string_view rel);
// Replaces the file `rel` of the server folder `dir` whole, through the folder's door.
Status WriteServerFile(const std::filesystem::path& dir, std::string_view rel,
                       std::string_view data, int mode);

// Removes the whole server folder `dir`: what it holds through its door (never through a link),
// then the emptied folder by its name. A link at `dir` itself is removed as a link.
Status RemoveServerFolder(const std::filesystem::path& dir);

using atomicfile::LockPathContext;

}  // namespace qv::inst
