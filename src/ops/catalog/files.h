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

namespace qv::catalog {

// The Modrinth API base (ends in "/v2"); a setting.
std::string ModrinthAPI();
// Where the mod cart's upload route stores a jar until the operation has staged it.
std::filesystem::path LocalUploadDir();

// Lower-case hex SHA-1 of the file's bytes; empty when it cannot be read.
std::string FileSha1(const std::filesystem::path& path);

// Success when the real location of `path` lies inside the real server folder; else the
// outside error (code inst::kCodeOutside) or the resolver's error.
Status RealInside(const std::filesystem::path& server_dir, const std::filesystem::path& path);

// "config", "defaultconfigs", "<level-name>/serverconfig", "plugins".
std::vector<std::string> ConfigRoots(const std::filesystem::path& server_dir);

struct ConfigPathResult {
  std::string rel;  // cleaned, with "/"
  std::filesystem::path abs;
};
Result<ConfigPathResult> ConfigPath(const std::filesystem::path& server_dir, std::string_view path,
                                    bool write);

struct TextFormat {
  bool gbk = false, bom = false, crlf = false;
  std::string Decode(std::string_view bytes) const;
  Result<std::string> Encode(std::string_view text) const;
};
TextFormat SniffText(std::string_view bytes);

// The placeholders `next` adds over `old`, joined with "、".
std::string Placeholders(std::string_view old_text, std::string_view next);

// Backups of one configuration file, oldest first (full paths).
std::vector<std::filesystem::path> BackupsOf(const std::filesystem::path& server_dir,
                                             std::string_view rel);
// Writes a new backup and keeps the newest 20 of that file; gives its path relative to the
// server folder.
Result<std::string> BackupConfig(const std::filesystem::path& server_dir, std::string_view rel,
                                 std::string_view bytes);

}  // namespace qv::catalog
