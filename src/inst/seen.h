// The servers the program has listed, remembered in "servers-seen.json" of the data folder: each
// one's name and folder, and the servers folder it lies in (empty for an adopted server). A
// servers folder that is gone at a start (an external disk not plugged in) would otherwise take
// its servers off the list without a word and free their names; an adopted server whose folder
// is gone would lose the name it was adopted under.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv::inst {

struct SeenServer {
  std::string name;
  std::string dir;
  std::string root;  // the servers folder it lies in; empty for an adopted server
  bool operator==(const SeenServer&) const = default;
};

struct SeenRecord {
  std::vector<SeenServer> servers;
  // The sentence about a record that could not be read, set aside under another name.
  std::string aside;
};

// A missing record is an empty one. A record that cannot be read is kept under another name
// ("servers-seen.json.broken-<time>"), logged and said in `aside`; what it still names is lost.
SeenRecord ReadSeen(const std::filesystem::path& file);
// Written whole through a temporary file and a rename.
Status WriteSeen(const std::filesystem::path& file, const std::vector<SeenServer>& servers);

}  // namespace qv::inst
