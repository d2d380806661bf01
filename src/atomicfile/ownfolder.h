// Folders the program keeps its own passing files in (uploads waiting to be used): made real
// folders of ours, and swept of old files by the exact names the program writes there. The
// person may have put a link at such a folder's name; nothing is ever written or removed through
// it, since the files behind it are theirs.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace qv::atomicfile {

// Makes `dir` (and the folders above it) a folder only its owner may enter; a link at its own
// name is taken away (only the link: what it points to is left as it is) and a real folder made
// in its place.
Status OwnFolder(const std::filesystem::path& dir);

// A name the program gives a passing file or folder of its own (a temporary file beside a write,
// an upload waiting to be used, a download in progress): `prefix`, then a random part of `kind`
// between `min_len` and `max_len` characters long, then `suffix`. Cleaning and sweeping go by
// names matched whole this way, so a file of the person's that merely begins or ends alike
// ("instance.json.tmpl", "notes.upload") is never taken for one.
struct OwnName {
  enum class Kind {
    kHexLower,  // what the hex writers print: an uppercase digit is never theirs
    kDigits,
    kAlnum,  // mkstemp's XXXXXX: letters of either case and digits
  };
  std::string_view prefix;
  Kind kind = Kind::kDigits;
  std::size_t min_len = 0;
  std::size_t max_len = 0;
  std::string_view suffix;

  bool Matches(std::string_view name) const;
};

constexpr OwnName HexName(std::string_view prefix, std::size_t len, std::string_view suffix) {
  return {prefix, OwnName::Kind::kHexLower, len, len, suffix};
}
constexpr OwnName DigitsName(std::string_view prefix, std::size_t min_len, std::size_t max_len,
                             std::string_view suffix) {
  return {prefix, OwnName::Kind::kDigits, min_len, max_len, suffix};
}
constexpr OwnName MkstempName(std::string_view prefix, std::string_view suffix) {
  return {prefix, OwnName::Kind::kAlnum, 6, 6, suffix};
}
// A fixed name the program truncates and writes over at every save.
constexpr OwnName FixedName(std::string_view name) { return {name, OwnName::Kind::kDigits, 0, 0, ""}; }

// Removes the regular files directly in `dir` older than `max_age` (all of them for a negative
// age) that bear the name `ours`. A link at `dir` is never followed, nor is any entry in it.
void SweepOwnFiles(const std::filesystem::path& dir, std::chrono::seconds max_age,
                   const OwnName& ours);

}  // namespace qv::atomicfile
