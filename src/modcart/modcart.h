// The mod cart: per-server lists of Modrinth projects and of jars the user uploaded, kept in one
// document (cart.json) that is never overwritten while it cannot be read; the Modrinth client
// behind search and dependency resolution; the dependency closure that turns a cart into the
// files to install for one server; and installation into a server folder that never replaces a
// file already there.
//
// Cart keys: an instance name, "" for the creation wizard's draft, "<toolbox>" for the
// toolbox's client-modpack list (the only cart that takes client-only mods).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "atomicfile/serverfolder.h"
#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "dl/fetch.h"
#include "modinfo/modinfo.h"

namespace qv::modcart {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

inline constexpr std::string_view kToolbox = "<toolbox>";
inline constexpr std::string_view kPublicAPI = "https://api.modrinth.com/v2";
inline constexpr std::string_view kFileHost = "cdn.modrinth.com";
inline constexpr std::string_view kWebsite = "https://modrinth.com";
// The code of the error that blocks every change while cart.json cannot be read (status 503).
inline constexpr std::string_view kLoadErrCode = "modcart.load";
inline constexpr int kMaxEntries = 50;
inline constexpr std::int64_t kMaxUpload = 268435456;  // 256 MiB

// One Modrinth project in a cart.
struct Item {
  std::string project_id, slug, title, icon, kind, license, server_side, client_side, added_at;
};
void to_json(ojson& j, const Item& v);

// One uploaded jar in a cart; `inst` is the cart key in memory only.
struct LocalFile {
  std::string sha1, file_name;
  std::int64_t size = 0;
  std::string title, mod_id, version, loader, added_at;
  std::string inst;
  std::string unread;  // why the jar's descriptor could not be read, when it could not
};
void to_json(ojson& j, const LocalFile& v);

struct Skipped {
  std::string project_id, title, reason;
};
void to_json(ojson& j, const Skipped& v);

struct MRDep {
  std::string version_id, project_id, file_name, dependency_type;
};
void to_json(ojson& j, const MRDep& v);

// One Modrinth file chosen for installation.
struct File {
  std::string project_id, slug, title, version_id, version_number, version_type, file_name, url,
      sha1, sha512;
  std::int64_t size = 0;
  std::string license, server_side, client_side;
  bool from_dep = false;
  std::string dependency_of;
  std::vector<MRDep> deps;
};
void to_json(ojson& j, const File& v);

struct Hit {
  std::string project_id, slug, title, description;
  std::int64_t downloads = 0;
  std::string icon_url, license;
};
void to_json(ojson& j, const Hit& v);

struct SearchResult {
  std::vector<Hit> hits;
  int offset = 0;
  std::int64_t total = 0;
  bool more = false;
};
void to_json(ojson& j, const SearchResult& v);

// The Modrinth file a jar is (by its SHA-1).
struct SHA1Match {
  std::string project_id, slug, title, server_side, client_side, version_id, version_number,
      file_name, url, sha1, sha512;
  std::int64_t size = 0;
};

struct DepInfo {
  File project;  // brief form
  std::string dependency_type, dependency_of;
};
void to_json(ojson& j, const DepInfo& v);

struct Unresolved {
  std::string project_id, title, reason;
};
void to_json(ojson& j, const Unresolved& v);

// The verdict on one uploaded jar in a dependency check.
struct LocalCheck {
  std::string sha1, file_name, title;
  std::int64_t size = 0;
  bool recognized = false;
  std::string project_id, version_id, version, warn, covers, skip;
  bool name_taken = false;
};
void to_json(ojson& j, const LocalCheck& v);

// A dependency an unrecognized uploaded jar declares that nothing provides.
struct ManualDep {
  std::string id, range, required_by, file;
};
void to_json(ojson& j, const ManualDep& v);

struct Plan {
  std::vector<File> files;
  std::vector<DepInfo> missing, optional;
  std::vector<std::string> conflicts, local_hits;
  std::vector<Unresolved> unresolved;
  std::vector<LocalCheck> local;
  std::vector<ManualDep> manual;
  std::string local_note;
  void AddHit(const std::string& name);
  void AddConflict(const std::string& text);
};
void to_json(ojson& j, const Plan& v);

// What a server's mods or plugins folder holds.
struct Local {
  std::vector<std::string> jar_names;
  std::map<std::string, std::string> by_project;  // project id -> jar name
  std::vector<std::string> mod_ids;               // with provided ids, repeats kept
  std::map<std::string, std::string> mod_names;   // lower-cased mod id -> jar name
  std::map<std::string, std::string> by_sha1;     // sha1 -> first jar name
  // Whether the folder already holds the project (a Modrinth project record).
  std::optional<std::string> Has(const nlohmann::json& project, const std::string& file) const;
};

// One finding of the offline dependency check.
struct MissingMod {
  std::string id, range, have, required_by, file;
};
void to_json(ojson& j, const MissingMod& v);

struct CheckResult {
  std::vector<MissingMod> missing, stale;
  int checked = 0;
};

// Values that tests shorten or hook; the program keeps the defaults.
struct Tuning {
  std::chrono::milliseconds retry_wait{1500};        // between the two tries of a request
  std::chrono::milliseconds request_timeout{30000};  // per request
  std::chrono::milliseconds load_retry{200};         // between reads of cart.json at start
  dl::Tuning fetch;                                  // the downloader's own waits
  // Called with the target path after a download was verified and before it is placed.
  std::function<void(const fs::path& target)> before_place;
};

class Service {
 public:
  // dir: <data folder>/data/modcart; api: the Modrinth v2 base address ("" = the public one).
  Service(fs::path dir, std::string api, Tuning tuning = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const fs::path& Dir() const { return dir_; }
  const std::string& API() const { return api_; }
  bool Official() const { return official_; }

  // ---- store ----
  // Retries the load while blocked; the load error (status 503, code kLoadErrCode) or none.
  Status LoadErr();
  std::vector<Item> List(const std::string& key);
  struct AddResult {
    std::vector<Item> items;
    std::vector<Skipped> skipped;
  };
  // On "nothing added" the error carries the skipped list in its data ("skipped").
  Result<AddResult> Add(const Context& ctx, const std::string& key, std::vector<std::string> ids);
  Result<std::vector<Item>> RemoveMany(const std::string& key, const std::vector<std::string>& ids);
  Status Clear(const std::string& key);
  // Marks an installation batch for the server; the returned function ends it (idempotent).
  Result<std::function<void()>> BeginInstall(const std::string& name);

  // ---- uploaded jars ----
  std::vector<LocalFile> Locals(const std::string& key);
  struct AddLocalResult {
    LocalFile file;
    bool already = false;
  };
  Result<AddLocalResult> AddLocal(const std::string& key, const fs::path& upload,
                                  const std::string& file_name);
  Result<std::vector<LocalFile>> RemoveLocal(const std::string& key, const std::string& sha1);
  Status ClearAll(const std::string& key);
  // "copied", "same" or "differs". `sub` is the mods or plugins folder inside the server folder
  // `server_dir`; the jar goes in through the folder's door.
  Result<std::string> InstallLocal(const fs::path& server_dir, const std::string& sub,
                                   const LocalFile& f);
  modinfo::Mod ReadStaged(const LocalFile& f) const;
  // The staged jar of the key and SHA-1 when it exists as a regular file.
  std::optional<fs::path> StagedPath(const std::string& key, const std::string& sha1) const;
  fs::path StagedDir(const std::string& key) const;

  // ---- Modrinth ----
  Result<SearchResult> Search(const Context& ctx, const std::string& query, const std::string& kind,
                              const std::vector<std::string>& loaders, const std::string& mc,
                              const std::string& category, int offset, bool toolbox);
  Result<std::map<std::string, SHA1Match>> LookupSHA1(const Context& ctx,
                                                      const std::vector<std::string>& hashes);
  // Wire lookups (records as Modrinth sends them).
  Result<std::vector<nlohmann::json>> Projects(const Context& ctx,
                                               const std::vector<std::string>& ids);
  Result<std::vector<nlohmann::json>> Versions(const Context& ctx, const std::string& project,
                                               const std::vector<std::string>& loaders,
                                               const std::string& mc);
  Result<nlohmann::json> Version(const Context& ctx, const std::string& id);
  Result<std::map<std::string, nlohmann::json>> VersionFiles(
      const Context& ctx, const std::vector<std::string>& hashes);

  // ---- server folders ----
  struct Downloaded {
    fs::path path;
    bool already = false;
    bool same = false;  // what already held the name is this very file
  };
  // Downloads into the program's own folder, then moves the file into `sub` of the server
  // folder `server_dir` through its door.
  Result<Downloaded> Download(const Context& ctx, const fs::path& server_dir,
                              const std::string& sub, const dl::Progress& progress,
                              const File& file);
  // The jars of `sub` in the server folder, read through its door; links that lead out are
  // left out.
  Local ScanLocal(const Context& ctx, const fs::path& server_dir, const std::string& sub);
  // The same for a folder right inside a server folder.
  Local ScanLocal(const Context& ctx, const fs::path& folder) {
    return ScanLocal(ctx, folder.parent_path(), folder.filename().string());
  }

  // ---- dependency closure ----
  Result<Plan> ClosureWith(const Context& ctx, const std::vector<Item>& items,
                           const std::vector<LocalFile>& locals, const Local& local,
                           const std::vector<std::string>& loaders, const std::string& mc);

 private:
  friend struct Resolver;
  friend struct Staged;
  Status LoadLocked();
  Status RetryLoadLocked();
  Status WriteLocked(const std::map<std::string, std::vector<Item>>& carts,
                     const std::map<std::string, std::vector<LocalFile>>& locals);
  Status PutLocked(const std::string& key, std::vector<Item> items);
  Status PutLocalsLocked(const std::string& key, std::vector<LocalFile> files);
  std::map<std::string, std::vector<LocalFile>> CheckedLocals(
      std::map<std::string, std::vector<LocalFile>> in) const;
  void SweepStaged();
  std::optional<Error> ReallyMissing() const;
  fs::path CartPath() const { return dir_ / "cart.json"; }
  Status GetJSON(const Context& ctx, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& query,
                 nlohmann::json& out);
  Status DoJSON(const Context& ctx, const std::string& method, const std::string& url,
                const std::string* body, nlohmann::json& out);

  fs::path dir_;
  std::string api_;
  bool official_ = false;
  Tuning tuning_;

  std::mutex mu_;
  std::map<std::string, std::vector<Item>> carts_;
  std::map<std::string, std::vector<LocalFile>> locals_;
  std::optional<Error> load_err_;
  // The document as last read or written (nothing when there was none): something else found at
  // its name later is read before the cart is shown or changed.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  static std::optional<Stamp> StampOf(const fs::path& file);
  std::optional<Stamp> stored_;

  std::mutex install_mu_;
  std::set<std::string> installing_;
};

// ---- free functions ----
std::string Fingerprint(const std::vector<Item>& items);
std::string LocalFingerprint(const std::vector<LocalFile>& files);
std::vector<Item> Merge(const std::vector<std::vector<Item>>& lists);
std::vector<LocalFile> MergeLocal(const std::vector<std::vector<LocalFile>>& lists);
// The mod categories, or the plugin ones for kind "plugin".
std::vector<std::string> Categories(const std::string& kind);
bool ValidID(std::string_view id);
bool IsNotFound(const Error& e);
// SHA-1 of a file of the program's own as 40 lower-case hex digits.
Result<std::string> FileSHA1(const fs::path& path);
// SHA-1 of a file inside a server folder, read through its door.
Result<std::string> FileSHA1(const atomicfile::ServerFolder& sf, std::string_view rel);
// The jars of `sub` in the server folder as modinfo reads them, sorted by lower-case name. Only
// plain files are read: a link, inside or out, is not.
Result<std::vector<modinfo::Mod>> ReadJars(const atomicfile::ServerFolder& sf,
                                          const std::string& sub);
// Moves `from`, a file of the program's own, to `rel` inside the server folder without replacing
// anything: false when the name is taken. `from` is gone afterwards either way.
Result<bool> MoveIn(const fs::path& from, const atomicfile::ServerFolder& sf,
                    const std::string& rel);
// The rules a jar's file name must pass (400 with the reason otherwise).
Status CheckLocalName(const std::string& name);
// "draft", "toolbox" or "i-" + 24 hex digits.
std::string Bucket(const std::string& key);
std::string ServerName(const std::vector<std::string>& loaders);
// `unread` is why the jar's descriptor could not be read (modinfo::Mod::err), said in place of
// the bare "no descriptor" when given.
std::string LoaderWarn(const std::string& jar_loader, const std::vector<std::string>& loaders,
                       const std::string& mc, const std::string& unread = {});
std::string LoaderName(const std::string& id);
// The offline dependency check of the mods or plugins folder `sub` of a server folder.
Result<CheckResult> CheckLocal(const fs::path& server_dir, const std::string& sub);
bool MustHave(const modinfo::Dep& d);
bool InRange(const std::string& have, const std::string& range);
int CompareVersion(const std::string& a, const std::string& b);
// Keeps control, format and replacement characters out, trims, cuts to `limit` characters.
std::string CleanText(std::string_view s, size_t limit);

}  // namespace qv::modcart
