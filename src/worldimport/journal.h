// One change of a server's world: a folder of its own under .quarvane/world-import, a journal
// that says how far the change has come, and moves of whole world folders by rename between the
// server folder and the change folder. Nothing is copied into place, so the previous world
// survives as a restore point and every step can be undone after a crash at any moment: each
// single move is one rename on one volume made durable before the next, and the journal is
// replaced whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::worldimport {

namespace txstate {
inline constexpr std::string_view kStaging = "staging";
inline constexpr std::string_view kStaged = "staged";
inline constexpr std::string_view kCommitting = "committing";
inline constexpr std::string_view kCommitted = "committed";
inline constexpr std::string_view kRollingBack = "rolling-back";
inline constexpr std::string_view kRolledBack = "rolled-back";
inline constexpr std::string_view kRestoring = "restoring";
inline constexpr std::string_view kRestored = "restored";
inline constexpr std::string_view kStuck = "stuck";
}  // namespace txstate

// Machine code of a failed folder move; the error's data holds {"errno": n}.
inline constexpr std::string_view kMoveFailed = "move_failed";

// One journaled folder move, both ends relative to the server folder with "/" separators.
struct Step {
  std::string from;
  std::string to;
  bool operator==(const Step&) const = default;
};

struct Journal {
  std::string id;
  std::string inst;
  std::string state;
  std::string created;  // RFC 3339
  std::string updated;  // RFC 3339, set by every save
  std::string source;
  std::string candidate;
  std::string level_name;
  std::vector<Step> old_out;
  std::vector<Step> new_in;
  std::vector<Step> cur_out;
  std::vector<Step> old_in;
  std::map<std::string, std::string> props_before;
  std::map<std::string, std::string> props_after;
  std::string old_level_sha;
  std::string new_level_sha;
  std::map<std::string, std::string> new_dir_ids;
  int64_t old_bytes = 0;
  int64_t new_bytes = 0;
  std::string last_exit;
  std::string err;
  std::vector<std::string> stuck;

  Status Validate() const;
};

inline constexpr int64_t kMaxJournalBytes = 1 << 20;

// The world folders of a level name: L, L_nether, L_the_end.
std::vector<std::string> WorldDirNames(std::string_view level);

std::string TxRel(std::string_view id);
std::filesystem::path TxAbs(const std::filesystem::path& dir, std::string_view id);
std::filesystem::path JournalPath(const std::filesystem::path& dir, std::string_view id);

std::string EncodeJournal(const Journal& j);
Result<Journal> DecodeJournal(std::string_view text);
// Writes journal.json.tmp, makes it durable, renames it over journal.json and makes the rename
// durable; a crash leaves the previous or the new journal whole.
Status SaveJournal(const std::filesystem::path& dir, Journal& j);
Result<Journal> LoadJournal(const std::filesystem::path& dir, std::string_view id);

// Whether anything (a link included, not followed) is at `rel` of the server folder `dir`. A
// link on the way that leads out of the folder is an error, never followed.
Result<bool> Present(const std::filesystem::path& dir, std::string_view rel);
bool Exists(const std::filesystem::path& dir, std::string_view rel);
// A rename inside the server folder that never replaces a folder (and replaces a file only when
// asked), then fsync of both parent folders. A link at either name moves or stays as a link.
Status MoveFile(const std::filesystem::path& dir, std::string_view from, std::string_view to,
                bool replace);

Status DoStep(const std::filesystem::path& dir, std::string_view from, std::string_view to);
// Result: whether both ends were empty (the folder is missing).
Result<bool> UndoStep(const std::filesystem::path& dir, std::string_view from, std::string_view to,
                      bool strict);
Error ExplainMove(Error err, std::string_view from, std::string_view to);
Result<bool> Arrived(const std::filesystem::path& dir, std::string_view from, std::string_view to,
                     const std::vector<Step>& outward);

// The outcome of a swap or a return: stuck means a failure whose undo failed too.
struct TxResult {
  bool stuck = false;
  Status status;
};

// The swap: the journal is "staged" (or "staging" for a new server) with its steps filled;
// props are the server.properties changes to make (key → new value).
TxResult CommitTx(const std::filesystem::path& dir, Journal& j,
                  const std::map<std::string, std::string>& props);
Status RollbackTx(const std::filesystem::path& dir, Journal& j);
Status ApplyProps(const std::filesystem::path& dir, Journal& j,
                  const std::map<std::string, std::string>& props);
Status RevertProps(const std::filesystem::path& dir, const Journal& j);
bool StageIsOurs(const std::filesystem::path& dir, const Journal& j);
// `stage` is relative to the server folder `dir`.
void RememberStagedDirs(const std::filesystem::path& dir, std::string_view stage,
                        const std::vector<std::string>& names, Journal& j);
Error MarkStuck(const std::filesystem::path& dir, Journal& j, Error cause);

// These take a path `rel` inside the server folder `dir` and go through its door.
std::string FileSHA(const std::filesystem::path& dir, std::string_view rel);
Result<std::string> FileSHAStrict(const std::filesystem::path& dir, std::string_view rel);
int64_t DirBytes(const std::filesystem::path& dir, std::string_view rel);
// The sum so far beside the first failure.
std::pair<int64_t, Status> DirBytesStrict(const std::filesystem::path& dir, std::string_view rel);
void CleanupEmpty(const std::filesystem::path& dir, std::string_view rel);

// Tests only: called before and after every journal save (and between writing the temporary
// file and its rename), folder move and server.properties write, with a short label.
using StepObserver = std::function<void(std::string_view what)>;
void SetStepObserver(StepObserver fn);
void ObserveStep(std::string_view what);

}  // namespace qv::worldimport
