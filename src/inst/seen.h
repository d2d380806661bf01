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
  // The sentences about records that could not be read and were set aside under another name,
  // this start or an earlier one the person has not closed yet, one a line.
  std::string aside;
  // This one could not be read nor moved aside: writing the record would destroy it.
  bool held = false;
};

// A missing record is an empty one. A record that cannot be read is kept under another name
// ("servers-seen.json.broken-<time>"), logged and said in `aside`; what it still names is lost.
// The move is recorded first in "servers-seen-aside.json" beside it, so every later start tells
// it again until the person closes it (CloseSeenAside) or takes the kept file away.
SeenRecord ReadSeen(const std::filesystem::path& file);
// The person has read the notice: it is not told again (the kept files stay where they are).
Status CloseSeenAside(const std::filesystem::path& file);
// Written whole through a temporary file and a rename.
Status WriteSeen(const std::filesystem::path& file, const std::vector<SeenServer>& servers);

}  // namespace qv::inst
