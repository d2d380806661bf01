// Background tasks: long work (creating a server, imports, Java downloads, ...) runs on a
// thread of its own and reports steps, log lines, progress, warnings and pending files
// through a Task, which the user interface lists and polls until it ends. One Manager per
// process keeps every task of the run. Ids are a tag made afresh for each run and a count
// ("tk3m9q-1", "tk3m9q-2", ...), so an id a page kept from an earlier run names no task of
// this one instead of another task; they are never reused.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::tasks {

using Json = nlohmann::ordered_json;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Log lines held per task before the middle is dropped.
inline constexpr size_t kLogMax = 400;
inline constexpr size_t kLogHead = 40;
inline constexpr size_t kLogTail = kLogMax - kLogHead;

struct Step {
  std::string name;
  std::string status;  // "pending", "running", "done", "error", "cancelled"
  bool operator==(const Step&) const = default;
};

struct WarnItem {
  std::string name;
  std::string url;
  bool operator==(const WarnItem&) const = default;
};

struct Warning {
  std::string kind;
  std::string title;
  std::string note;
  std::vector<WarnItem> items;
  bool operator==(const Warning&) const = default;
};

// A file a modpack import could not fetch, left for the user to resolve.
struct PendingItem {
  std::string id;
  std::string path;
  std::string reason;
  std::string note;
  std::string host;
  int64_t size = 0;
  std::vector<std::string> urls;
  std::string sha1;
  std::optional<std::vector<std::string>> options;  // written as null when unset
  bool operator==(const PendingItem&) const = default;
};

struct NetRetryView {
  int count = 0;
  std::string host;
  std::string what;
  int64_t ago = 0;  // whole seconds since the last retry
};

// One row of the task list.
struct Summary {
  std::string id, title, kind, label;
  int64_t done = 0, total = 0;
  bool ended = false, can_cancel = false;
  std::string error, result;
  int warning_count = 0, pending_count = 0;
  bool cancelled = false, cancelling = false;
};

// The full view of one task; every list is a copy.
struct Snapshot {
  std::string id, title, kind;
  std::vector<Step> steps;
  std::vector<std::string> log;
  std::string label;
  int64_t done = 0, total = 0;
  bool ended = false, can_cancel = false;
  std::string error, result;
  std::string error_command;  // the shell line that mends what `error` names, run as is
  std::vector<Warning> warnings;
  std::vector<PendingItem> pending;
  std::optional<NetRetryView> net;
  bool cancelled = false, cancelling = false;
};

Json ToJson(const Step& s);
Json ToJson(const WarnItem& w);
Json ToJson(const Warning& w);
Json ToJson(const PendingItem& p);
Json ToJson(const Summary& s);
Json ToJson(const Snapshot& s);
// Reads the fields of a pending item from a JSON object (missing fields stay empty; a
// wrong type is an error). Used for the stored list of unresolved import files.
Result<PendingItem> PendingItemFromJson(const nlohmann::json& j);

class Manager;

class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Never changes after creation, so it is read without the lock.
  const std::string& ID() const { return id_; }

  void SetKind(std::string kind);
  // Ends the running steps before the index and marks that step running; clears the
  // progress and the retry notice. An index outside the steps changes no step.
  void StartStep(int index);

  void Log(std::string line);
  template <class... A>
  void Logf(fmt::format_string<A...> f, A&&... a) {
    Log(fmt::format(f, std::forward<A>(a)...));
  }
  // The task's log as a callback for code that takes a log function. The callbacks keep
  // the task alive.
  std::function<void(std::string_view)> LogFn();
  // A progress callback (done, total; total -1 when unknown) labelled for this task.
  std::function<void(int64_t, int64_t)> ProgressFn(std::string label);
  // Notes a network retry of the address (its host is shown) while fetching `what`.
  void NetRetry(std::string_view address, std::string what);

  void AddWarning(std::string kind, std::string title, std::string note,
                  std::vector<WarnItem> items = {});
  // Replaces the first warning of the kind in place, or appends one.
  void SetWarning(std::string kind, std::string title, std::string note,
                  std::vector<WarnItem> items = {});
  void RemoveWarning(std::string_view kind);
  void SetPending(std::vector<PendingItem> items);
  std::vector<PendingItem> PendingItems() const;

  void EnableCancel();
  // The point of no return: refuses later cancels; false when a cancel was already
  // requested or the task ended, and then the caller must give up.
  bool BeginCommit();
  bool Cancelled() const;
  // Marks the task cancel-requested without signalling its context, for work that stops
  // itself at a safe point.
  void NoteCancel();

  void Finish(std::string result);
  void Fail(const Error& err);
  // Ends as cancelled when a cancel was requested; otherwise exactly like Fail.
  void EndCancelled(const Error& err);

  tasks::Snapshot Snapshot() const;
  tasks::Summary Summary() const;

 private:
  friend class Manager;
  Task(std::string id, std::string title, const std::vector<std::string>& steps, Clock clock);

  void LogLocked(std::string line);
  bool TryCancel();

  const std::string id_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::string title_;
  std::string kind_;
  std::vector<Step> steps_;
  std::vector<std::string> log_;
  int64_t log_cut_ = 0;
  std::string label_;
  int64_t done_ = 0, total_ = 0;
  bool ended_ = false;
  std::string err_, err_command_;
  std::string result_;
  std::vector<Warning> warnings_;
  std::vector<PendingItem> pending_;
  std::stop_source cancel_;
  bool can_cancel_ = false;
  bool cancelled_ = false;
  bool end_cancel_ = false;
  int net_count_ = 0;
  std::string net_host_;
  std::string net_what_;
  std::optional<std::chrono::steady_clock::time_point> net_at_;
};

class Manager {
 public:
  // `clock` is for tests of the retry notice's age; the program uses the steady clock.
  explicit Manager(Clock clock = nullptr);
  // The id the n-th task of this manager gets (n from 1).
  std::string IdOf(int64_t n) const;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers a new task and returns it with the context its work must watch; the
  // context ends when the task is cancelled or ends.
  std::pair<std::shared_ptr<Task>, Context> New(std::string title,
                                                const std::vector<std::string>& steps);
  std::shared_ptr<Task> Get(std::string_view id) const;
  // Every task of the run, newest first.
  std::vector<tasks::Summary> List() const;
  // Requests cancellation; true when accepted.
  bool Cancel(std::string_view id);

 private:
  Clock clock_;
  std::string tag_;  // this run's part of every id
  mutable std::mutex mu_;
  int64_t seq_ = 0;
  std::map<std::string, std::shared_ptr<Task>, std::less<>> m_;
};

std::unique_ptr<Manager> NewManager();

}  // namespace qv::tasks
