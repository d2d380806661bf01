// Finishing or undoing the world changes a crash or a power cut left unfinished, before the
// program serves anything: each server's journals are read, an unfinished staging is cleared,
// an interrupted swap, undo or return is put right, and the server's start block is lifted once
// nothing unfinished is left.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "worldimport/journal.h"

namespace qv::inst {
class Manager;
class Instance;
}  // namespace qv::inst

namespace qv::worldimport {

struct JournalList {
  std::vector<Journal> readable;  // newest first
  struct Unreadable {
    std::filesystem::path path;  // the change folder
    Error err;
  };
  std::vector<Unreadable> unreadable;
};

// Every change folder of the server that holds a journal.json; one without it is passed over.
JournalList ListJournals(const std::filesystem::path& dir);

// Whether an import of this process is copying into the change (such a staging is left alone).
using ActiveChange = std::function<bool(std::string_view inst, std::string_view id)>;

// Recovers one server's journals; blocked tells whether the server has a start block.
void RecoverInstance(inst::Manager& m, const std::shared_ptr<inst::Instance>& inst, bool blocked,
                     const ActiveChange& active = {});
// Every server, in the manager's list order; runs on the caller's thread.
void RecoverAllWorlds(inst::Manager& m, const ActiveChange& active = {});

}  // namespace qv::worldimport
