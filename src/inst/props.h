// server.properties, in the two views the program needs: the line-preserving editor (`Props`),
// which keeps comments and order and writes values with \u escapes, and the full Java
// properties reading (`JavaProps`) for every decision that depends on what the game will see.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::atomicfile {
class ServerFolder;
}

namespace qv::inst {

struct PropLine {
  std::string raw;  // the line as read (entries: written back as is while key and value stay)
  std::string key;
  std::string val;  // trimmed, \u escapes decoded
  bool is_kv = false;
};

struct KV {
  std::string key;
  std::string value;
};

class Props {
 public:
  std::vector<PropLine> lines;

  // The value of the first entry with exactly that key.
  std::pair<std::string, bool> Get(std::string_view key) const;
  // Sets the first entry with that key, or appends one at the end.
  void Set(std::string_view key, std::string_view value);
  // Every entry in file order, duplicates included.
  std::vector<KV> Pairs() const;
  // The file's text as the editor writes it.
  std::string Render() const;
  // Writes the file atomically with mode 0644.
  Status Save(const std::filesystem::path& file) const;
};

// Refuses keys that would change the file's structure when written ("=", ":", white space
// inside, line breaks) and empty keys. Values are made safe by escaping on write.
Status CheckPropKey(std::string_view key);

// Refuses a value the game cannot use for a key it reads as a whole number (a port outside
// 1–65535, a negative player count, a view distance outside 3–32, …); the sentence names the
// key and the range. A level-name that leads out of the server folder (an absolute path, "..")
// is refused too: the game would write the world there. Other keys take any value.
Status CheckPropValue(std::string_view key, std::string_view value);

Props ParseProps(std::string_view text);
// The functions below that take a `file` take a file at the top of a server folder
// (server.properties): it is reached through the folder's door, so a link in its place that
// leads out of the folder is refused in words, never read or written through.
Result<Props> LoadProps(const std::filesystem::path& file);

// Locked read-change-write of a properties file.
Status UpdatePropsContext(const Context& ctx, const std::filesystem::path& file,
                          const std::function<Status(Props&)>& change);

// The full Java .properties reading: the last occurrence of a key wins.
std::map<std::string, std::string> JavaProps(std::string_view text);
// JavaProps of the file, or an empty map when it cannot be read.
std::map<std::string, std::string> JavaPropsOf(const std::filesystem::path& file);
// The text of server.properties at the top of a server folder already open, for a caller that
// takes both views of it from one read. A missing file gives an error with code kNotFound.
Result<std::string> ReadServerProps(const atomicfile::ServerFolder& sf);

// Sets one key so that both views agree on its value.
Status ForceProp(const std::filesystem::path& file, std::string_view key, std::string_view value);

// Sets enable-rcon to false when a server.properties that came from someone else switches it
// on: its password is one that others know. True when it was on (and is now off); a missing
// file is false.
Result<bool> SwitchOffForeignRcon(const std::filesystem::path& file);

// Value escapes of the editor.
std::string EscapeUnicode(std::string_view value);
std::string UnescapeUnicode(std::string_view value);
// The escapes of a Java .properties key or value.
std::string UnescapeJava(std::string_view text);

// True, false, or nothing when server.properties cannot be read or has no "white-list" key.
std::optional<bool> WhitelistOn(const std::filesystem::path& server_dir);

}  // namespace qv::inst
