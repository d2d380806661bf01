// Bringing the world from before an import back, undoing a return that failed or was cut short,
// and finishing or undoing a change found unfinished after a restart.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "worldimport/journal.h"

namespace qv::worldimport {

// The journal is "committed", freshly loaded; the server is stopped and its world held.
TxResult RestoreTx(const std::filesystem::path& dir, Journal& j);
Status UndoRestore(const std::filesystem::path& dir, Journal& j);
Status ReapplyProps(const std::filesystem::path& dir, const Journal& j);
// By the journal's state; a failed undo leaves the journal "stuck" and returns its cause.
Status RecoverTx(const std::filesystem::path& dir, Journal& j);

}  // namespace qv::worldimport
