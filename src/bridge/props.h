// The line-preserving editor of the ".properties" files that our server mods read and people
// also edit by hand (the voice-bridge and companion settings, Simple Voice Chat's server
// settings). Only the lines a change needs are touched: comments, blank lines, unknown keys,
// key order, a byte-order mark and the line-end style survive a read-modify-write cycle.
// (server.properties has its own editor in the instance manager, with other rules.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::bridge {

class Props {
 public:
  std::vector<std::string> lines;  // physical lines without their ends
  bool crlf = false;
  bool bom = false;

  // Appends "# " + text.
  void Comment(std::string_view text);
  // The unescaped value of the last entry with the key.
  std::optional<std::string> Get(std::string_view key) const;
  // Sets the key; false when it occurs once and already has that value.
  bool Set(std::string_view key, std::string_view value);
  // Distinct keys in the order of their first occurrence.
  std::vector<std::string> Keys() const;
  // Removes every entry of the key with all its lines.
  bool Delete(std::string_view key);
  std::string Bytes() const;

  struct Entry {
    size_t first = 0, last = 0;
    std::string key, val;
  };
  std::vector<Entry> Entries() const;
};

Props ParseProps(std::string_view bytes);
// The file's error is returned as it is; a missing file has code::kNotFound.
Result<Props> LoadProps(const std::filesystem::path& path);
// An empty file that will be written with CR LF and no byte-order mark.
Props NewProps();

// For files of the data folder; a server's go through WriteServerFile.
// Writes the whole file through a ".<base>.*.tmp" file beside it, flushed, then renamed over
// the target (retried a few times, as a virus scanner or indexer may hold the target briefly).
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes);

// A file of a server folder (`rel` below `server_dir`), read, parsed or written whole through
// the folder's door (atomicfile/serverfolder.h): a link on the way that leads out of the folder
// is refused in words, never read or written through. Writes make the missing folders above.
Result<std::string> ReadServerFile(const std::filesystem::path& server_dir, std::string_view rel);
Result<Props> LoadServerProps(const std::filesystem::path& server_dir, std::string_view rel);
Status WriteServerFile(const std::filesystem::path& server_dir, std::string_view rel,
                       std::string_view bytes);

// 32 lower-case hex digits from 16 random bytes; an error when the random source fails.
Result<std::string> RandomToken();

// Reads a whole file; a missing one gives code::kNotFound.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace qv::bridge
