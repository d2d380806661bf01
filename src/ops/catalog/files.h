// A server's add-on jars and its mods' and plugins' configuration files: where a configuration
// path may lead, the text forms a write keeps (encoding, byte-order mark, line ends), and the
// per-file backups that make every write undoable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::inst {
class Instance;
}
namespace qv::atomicfile {
class ServerFolder;
}

namespace qv::catalog {

// The Modrinth API base (ends in "/v2"); a setting.
std::string ModrinthAPI();
// Where the mod cart's upload route stores a jar until the operation has staged it.
std::filesystem::path LocalUploadDir();

// Lower-case hex SHA-1 of a file inside the server folder, read through its door; empty when it
// cannot be read.
std::string FileSha1(const atomicfile::ServerFolder& sf, std::string_view rel);
// "config", "defaultconfigs", "<level-name>/serverconfig", "plugins".
std::vector<std::string> ConfigRoots(const std::filesystem::path& server_dir);

struct ConfigPathResult {
  std::string rel;  // cleaned, with "/"
};
// A configuration path checked: relative, under one of the roots, of a configuration kind, and
// not leading out of the server folder (a link that does is refused in words).
Result<ConfigPathResult> ConfigPath(const atomicfile::ServerFolder& sf, std::string_view path,
                                    bool write);

struct TextFormat {
  bool gbk = false, bom = false, crlf = false;
  std::string Decode(std::string_view bytes) const;
  Result<std::string> Encode(std::string_view text) const;
};
TextFormat SniffText(std::string_view bytes);

// The placeholders `next` adds over `old`, joined with "、".
std::string Placeholders(std::string_view old_text, std::string_view next);

// Backups of one configuration file, oldest first (paths relative to the server folder).
std::vector<std::string> BackupsOf(const atomicfile::ServerFolder& sf, std::string_view rel);
// Writes a new backup and keeps the newest 20 of that file; gives its path relative to the
// server folder.
Result<std::string> BackupConfig(const atomicfile::ServerFolder& sf, std::string_view rel,
                                 std::string_view bytes);

}  // namespace qv::catalog
