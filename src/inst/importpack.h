// A new server from an uploaded modpack, and the files of the pack that could not be fetched
// on their own ("没装上的文件"). The import is an ordinary server creation whose extra step
// downloads the pack's files (at most six at a time, each verified), resolves CurseForge
// references, lays the override files over the folder and sorts out what is left: files the
// folder already holds or a local source folder supplies are kept as they are, the rest wait
// for the user. Those wait in the task while the program runs and in
// ".quarvane/import-pending.json" (with a readable twin at the top of the folder) afterwards, and
// are settled in batches: skip, copy a local file in place, or trust the file's host and download
// it with its SHA-1 checked. Every placement is confined to the folders mods belong in and never
// enters the world.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "atomicfile/serverfolder.h"
#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "inst/adopt.h"
#include "inst/create.h"
#include "modpack/modpack.h"
#include "tasks/task.h"

namespace qv::inst {

// One decision of the user on one unresolved file.
struct PendingAction {
  std::string id, act, path, url;
  bool ack = false;
};
Result<PendingAction> PendingActionFromJson(const nlohmann::json& j);

struct ResolveOutcome {
  std::string id, path, act;
  bool ok = false;
  std::string note;
};
nlohmann::ordered_json ToJson(const ResolveOutcome& o);

struct PendingRecord {
  tasks::PendingItem item;
  bool skipped = false;
};

// The stored list of one server.
struct PendingList {
  std::string pack;
  std::optional<std::chrono::system_clock::time_point> at;
  std::optional<int> at_offset;
  std::vector<PendingRecord> items;
};

// What the page shows for one server.
struct PendingView {
  std::string inst;
  std::string pack;
  std::string at;  // RFC 3339 without fraction; empty when unknown
  std::vector<tasks::PendingItem> pending, skipped;
};
nlohmann::ordered_json ToJson(const PendingView& v);
PendingView ViewOf(const std::string& name, const std::optional<PendingList>& list);

// The options of an item from its reason, addresses and skipped flag.
std::vector<std::string> PendingOptions(std::string_view reason, bool has_urls, bool skipped);

// Reads ".quarvane/import-pending.json" of the folder, sanitised; none when there is no file.
Result<std::optional<PendingList>> ReadPendingList(const std::filesystem::path& dir);
// Writes the list and its report, or removes both when the list has no items.
Status WritePendingList(const std::filesystem::path& dir, const PendingList& list);
Result<PendingList> DecodePendingList(std::string_view text);

// Paths a pack may write: valid Windows names, inside the folder, not the program's own files.
// Writes one archive entry to `dest_rel` of the server folder, through its door (its folders
// made), under a free-space lease of the folder.
Status WriteEntry(const Context& ctx, modpack::EntryStream& in, const atomicfile::ServerFolder& sf,
                  const std::string& dest_rel);

bool OverrideAllowed(std::string_view rel);
// Hosts the guarded client lets through without a look-up behind a proxy.
bool KnownDownloadHost(std::string_view host);
// A file in the local source folder for the pack's relative path, or empty.
std::filesystem::path FindLocalFile(const std::string& folder, const std::string& rel);
// Copies the file `src` to `rel` of the server folder through its door: written beside it and
// renamed into place (mode 0644), under the destination's path lock and a free-space lease; a
// finished context stops the copy and its error is returned.
Status CopyLocalFile(const Context& ctx, const std::filesystem::path& src,
                     const atomicfile::ServerFolder& sf, const std::string& rel, bool shared);
// "a、b、c" or the first n and "、…等 %d 个".
std::string ShortNames(const std::vector<std::string>& names, size_t n);

// What tests may change.
struct ImportOptions {
  int parallel = 6;                 // downloads at once
  // Where downloads wait before they go into a server folder; empty: DownloadStage().
  std::filesystem::path stage_dir;
  dl::Lookup lookup;                // host look-up for the public-address test
};

class Importer {
 public:
  explicit Importer(Creator& creator, ImportOptions opt = {});
  ~Importer();
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Checks and reserves at once, then starts the import task and returns its id.
  Result<std::string> ImportModpackAsync(modpack::Pack pack, std::string cf_key, CreateReq req);

  struct TaskResolution {
    std::vector<ResolveOutcome> resolved;
    std::vector<tasks::PendingItem> pending;
  };
  Result<TaskResolution> ResolveImportPending(const Context& ctx, const std::string& task_id,
                                              const std::vector<PendingAction>& actions);

  Result<PendingView> ImportPending(const std::string& name);
  struct InstanceResolution {
    std::vector<ResolveOutcome> resolved;
    PendingView view;
  };
  Result<InstanceResolution> ResolveInstancePending(const Context& ctx, const std::string& name,
                                                    const std::vector<PendingAction>& actions);

  // Taking over an existing server folder in place.
  Result<std::filesystem::path> CheckAdoptDir(const std::string& path);
  Result<AdoptScan> ScanAdopt(const std::string& dir);
  Result<std::string> AdoptAsync(AdoptReq req);

  Manager& manager() { return creator_.manager(); }
  Creator& creator() { return creator_; }

  // The background jobs of other imports of this package (server archives, adoption) run here.
  void Spawn(const std::string& task_id, std::function<void()> fn);

 private:
  struct Ref {
    std::string name;
    std::chrono::system_clock::time_point created;
  };
  Status ApplyModpack(const Context& ctx, tasks::Task& task, const modpack::Pack& pack,
                      Instance& inst, const std::string& key, const CreateReq& req);
  void FinishImportPack(tasks::Task& task, Instance& inst, const std::string& pack_name,
                        std::vector<modpack::PendingFile> pending,
                        const std::vector<std::pair<std::string, std::string>>& kept);
  Result<std::string> ImportServerAsync(modpack::Pack pack, CreateReq req);
  Status RunServerImport(const Context& ctx, tasks::Task& task, const modpack::Pack& pack,
                         const std::filesystem::path& dir, const CreateReq& req);
  Status RunAdopt(const Context& ctx, tasks::Task& task, const AdoptReq& req,
                  const AdoptScan& scan);
  Result<std::shared_ptr<Instance>> PendingInstance(const std::string& task_id);
  std::vector<std::string> PendingTasksOf(const Instance& inst);
  Result<std::optional<PendingList>> LoadPending(const std::shared_ptr<Instance>& inst);
  void SyncPendingTasks(const Instance& inst, const std::optional<PendingList>& list);
  void PendingLog(const Instance& inst, const std::string& line);
  Result<std::optional<PendingList>> ResolvePending(const Context& ctx,
                                                    const std::shared_ptr<Instance>& inst,
                                                    const std::vector<PendingAction>& actions,
                                                    std::vector<ResolveOutcome>& out);
  std::pair<bool, std::string> TrustDownload(const Context& ctx,
                                             const std::shared_ptr<Instance>& inst,
                                             const std::string& url, bool ack,
                                             const tasks::PendingItem& item);

  Creator& creator_;
  ImportOptions opt_;
  // The folder of the program's own that downloads land in before they go into a server.
  std::filesystem::path StageBase() const;
  std::mutex pend_mu_;
  std::map<std::string, Ref> pending_inst_;
  std::mutex resolve_mu_;
  std::mutex jobs_mu_;
  struct Job {
    std::string id;
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Job> jobs_;
};

// The only place a pending file may be written, or the refusal.
Result<std::filesystem::path> PendingDestination(const Instance& inst, const std::string& rel);

}  // namespace qv::inst
