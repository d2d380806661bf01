// Handover packages: one stopped server carried to another computer as a ".qvpack" archive.
// The server's files lie under "instance/", the manifest ("manifest.json") is the last entry.
// The export packs a stopped server (its worlds, configuration, mods, plugins and player lists,
// optionally the server software) into a package in a folder of the user's choice; the import
// turns an uploaded package into a new stopped server, downloading and installing the server
// software again when the package does not carry it, and unpacks the payload only after every
// entry, the declared totals and the free space have been checked.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "atomicfile/ownfolder.h"
#include "atomicfile/serverfolder.h"
#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "modinfo/modinfo.h"

namespace qv::inst {
class Manager;
class Creator;
class Instance;
}  // namespace qv::inst

namespace qv::tasks {
class Task;
}

namespace qv::transfer {

inline constexpr const char* kQuarvaneVersion = "3.2.2";
inline constexpr int64_t kFormatVersion = 1;

// ---------------------------------------------------------------------------------------------
// The format

struct CoreRef {
  std::string core, mc, build, kind;
};

struct ModEntry {
  std::string file, id, name, version, loader, sha1;
  int64_t size = 0;
};

struct PackCounts {
  int64_t files = 0;
  int64_t bytes = 0;
};

struct Manifest {
  int64_t format_version = 0;
  std::string mode;
  std::string quarvane_version;
  std::string exported_at;        // RFC 3339 as written
  nlohmann::ordered_json instance = nlohmann::ordered_json::object();  // the server's settings
  CoreRef core;
  std::vector<ModEntry> mods, plugins;
  int64_t world_bytes = 0;
  std::vector<std::string> excluded;
  bool full = false;
  PackCounts counts;

  // Whether a reader accepts the manifest.
  Status Check() const;
  void AddMod(std::string_view rel, const modinfo::Mod& mod, int64_t size, std::string sha1);

  // Fields of `instance` readers rely on.
  std::string InstName() const;
  int InstInt(const char* key) const;
  std::string InstText(const char* key) const;
  std::vector<std::string> InstList(const char* key) const;
  // (schedules, crash restart on)
  std::pair<int, bool> InstPolicies() const;
};

// The document: two-space indent, no newline at the end; text that is not UTF-8 is replaced.
std::string EncodeManifest(const Manifest& m);
Result<Manifest> DecodeManifest(std::string_view text);

struct Summary {
  std::string name, core, mc, build, kind, mode;
  bool full = false;
  int port = 0;
  int64_t world_bytes = 0;
  int mods = 0, plugins = 0, xmx_mb = 0, java_major = 0;
  std::string exported_at, quarvane;
  int64_t file_bytes = 0;
};
nlohmann::ordered_json ToJson(const Summary& s);

Result<Manifest> ReadManifest(const std::filesystem::path& pack);
Result<Summary> Summarize(const std::filesystem::path& pack);
int PackPort(const std::filesystem::path& pack);

// One file to pack.
struct PackFile {
  std::string rel;  // relative to the server folder, "/" separators
  int64_t size = 0;
  std::optional<modinfo::Mod> mod;
  std::optional<std::string> bytes;  // packed in place of the file's content
};

using ByteProgress = std::function<void(int64_t done, int64_t total)>;
using CountProgress = std::function<void(int64_t files, int64_t done, int64_t total)>;

// Writes the package of files read through the server folder's door into `file` (opened for
// writing, closed here; `path` names it); `m` is filled in all but its mods and plugins, which
// the writing adds. A file gone since it was listed is left out of the package and its counts,
// and counted in `vanished`.
Status WritePack(const Context& ctx, atomicfile::Fd file, const std::filesystem::path& path,
                 const atomicfile::ServerFolder& sf, const std::vector<PackFile>& files,
                 Manifest& m, const ByteProgress& bytes, const CountProgress& count,
                 int64_t* vanished = nullptr);

// Helpers shared by export and import.
bool ValidMode(std::string_view mode);
bool VersionLike(std::string_view s);
uint16_t ZipMethod(std::string_view rel);
std::string FileSafeName(std::string_view s);
std::string FmtBytes(int64_t n);
std::string FirstSeg(std::string_view path);
std::string ShortList(const std::vector<std::string>& names, size_t n);
bool ValidUTF8(std::string_view s);
// Whether a text has a line that reads eula=true (letter case and blanks around the parts free).
bool EulaAccepted(std::string_view text);
bool PackEULAAccepted(const std::filesystem::path& pack);
// "2006-01-02 15:04" in local time of an RFC 3339 text; the text itself when it cannot be read.
std::string LocalMinute(std::string_view rfc3339);
// RFC 3339 with nanoseconds (trailing zeros dropped) and the local offset.
std::string RFC3339Local(std::chrono::system_clock::time_point t);

// ---------------------------------------------------------------------------------------------
// Guarded unpacking

struct ExtractOpts {
  bool slim = false;
  int64_t declared = 0;
  int64_t declared_files = 0;
  std::function<Result<uint64_t>()> free;  // the target volume's free bytes; empty: the lease's
};

struct ExtractResult {
  int64_t written = 0;
  std::vector<std::string> control_left;  // Windows form
  std::vector<std::string> core_left;
};

struct PayloadName {
  std::string rel;  // Windows form ("\" separators)
  bool payload = false;
};
// The entry's path in the server folder, whether it is a payload file, or the refusal.
Result<PayloadName> PayloadPath(std::string_view stored, bool is_dir, bool regular);
bool OnlyBadNames(std::string_view rel);
bool CoreTurf(std::string_view rel);
bool ShortNameLike(std::string_view seg);

Result<ExtractResult> ExtractPrefix(const Context& ctx, const std::filesystem::path& pack,
                                    const std::filesystem::path& target, const ByteProgress& bytes,
                                    const CountProgress& count, const ExtractOpts& o);

// ---------------------------------------------------------------------------------------------
// Export and import

struct ExportReq {
  std::string inst;
  bool full = false;
  std::string mode;
  std::string dest;
};

struct ImportReq {
  std::string name;
  int xmx_mb = 0;
  int port = 0;
  bool eula = false;
  int java_major = 0;
  std::string root;
  bool from_host = false;  // the caller sits at this machine (a root outside the servers folders)
};

struct MadeDir {
  std::filesystem::path dir;
  bool created = false;
};

std::string ExportName(std::string_view server, std::chrono::system_clock::time_point t);
// Moves the finished file to `final` without replacing anything there; an existing file is an
// error with code kExists.
Status PlaceFile(const Context& ctx, const std::filesystem::path& tmp,
                 const std::filesystem::path& final);
inline constexpr std::string_view kExists = "exists";
// The top-level entries of the server folder the package does not carry (links out are named
// apart and never looked into).
std::vector<std::string> LeftOut(const atomicfile::ServerFolder& sf,
                                 const std::vector<PackFile>& files,
                                 std::string_view launch_target);
// Whether the folder at `rel` holds a regular file somewhere below it (links not followed).
bool HasRegularFile(const atomicfile::ServerFolder& sf, const std::string& rel);
bool CoreJar(std::string_view lower_name, std::string_view launch_target);

// The name the handover upload gives its packages: the nanoseconds of the upload, ".qvpack".
inline constexpr atomicfile::OwnName kUploadName = atomicfile::DigitsName("", 19, 19, ".qvpack");

// What tests may change; the defaults are the program's.
struct Options {
  std::filesystem::path cache_dir;  // empty: app::CacheDir()
  std::chrono::milliseconds import_limit{std::chrono::minutes(90)};
};

class Service {
 public:
  Service(inst::Manager& m, inst::Creator& c, Options opt = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  Result<std::string> ExportAsync(ExportReq req);
  Result<MadeDir> MakeExportDir(const std::string& name, const std::string& wanted);
  Result<std::string> ImportAsync(const std::filesystem::path& pack, ImportReq req);

  // <cache>/transfer and <cache>/transfer/import
  std::filesystem::path TransferDir() const;
  std::filesystem::path UploadDir() const;
  // Empties the upload folder of the packages uploaded to it (kUploadName): at start-up no
  // import is running, and a package uploaded before a crash or a quit is never asked for again.
  // The service also empties it when it ends. A link at the folder's name is never followed.
  void RemoveLeftoverUploads() const;

 private:
  Result<std::filesystem::path> RunExport(const Context& ctx, tasks::Task& task,
                                          std::shared_ptr<inst::Instance> in, bool full,
                                          const std::string& mode, const std::filesystem::path& dest);
  Status RunImport(const Context& ctx, tasks::Task& task, const Manifest& m,
                   const std::filesystem::path& pack, const std::filesystem::path& dir,
                   const ImportReq& req);
  struct Core {
    std::string target, build;
  };
  Result<Core> DownloadCore(const Context& ctx, tasks::Task& task, const Manifest& m,
                            const std::filesystem::path& dir, const std::filesystem::path& java);
  void Spawn(const std::string& id, std::function<void(const Context&)> fn, const Context& task_ctx);

  inst::Manager& m_;
  inst::Creator& c_;
  Options opt_;
  std::mutex mu_;
  struct Job {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Job> jobs_;
};

}  // namespace qv::transfer
