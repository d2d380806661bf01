// The toolbox makes files for players rather than for servers: client modpacks in Modrinth's
// .mrpack format (from a mod server's jars or from the toolbox's own cart, configuration files
// screened for secrets) and offline skin resource packs that put friends' skins onto the game's
// default-skin slots. Every generated file waits in a bounded download cache until the person
// fetches it; the small set of modpack settings the page keeps between runs is the draft.
//
// Locks: the build lock (one modpack or skin-pack build at a time) is taken before the draft
// lock or the cache lock, and those two are never held together.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atomicfile/keptfolder.h"
#include "atomicfile/serverfolder.h"
#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::modcart {
class Service;
}

namespace qv::toolbox {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

inline constexpr std::size_t kMaxCacheEntries = 24;
inline constexpr std::int64_t kMaxCacheBytes = 1LL << 30;
inline constexpr std::int64_t kMaxOverrideFile = 64LL << 20;
inline constexpr std::int64_t kMaxOverrideTotal = 256LL << 20;
inline constexpr std::size_t kMaxServerRows = 4000;
inline constexpr int kMaxSkinRows = 18;
inline constexpr std::int64_t kMaxSkinBytes = 2LL << 20;

// The toolbox's coded errors are qv::Error values with status 400, 404 or 500; the catalog
// answers them with that status.
inline Error ErrBadRequest(std::string m) { return Error(400, std::move(m)); }
inline Error ErrNotFound(std::string m) { return Error(404, std::move(m)); }
// An error of the toolbox without a code of its own: the operation layer's default status.
inline Error Plain(std::string m) { return Error(400, std::move(m)); }

// ---- download cache ----

struct DownloadEntry {
  std::string id;         // 24 lower-case hex digits
  std::string file_name;  // the name the person receives the file under
  fs::path path;          // the entry's .bin file
  std::int64_t size = 0;
  std::string sha1;
  Clock::time_point at;
};
ojson ToJson(const DownloadEntry& e);
std::optional<DownloadEntry> DownloadEntryFrom(const nlohmann::json& j);

bool ValidDownloadID(std::string_view id);

// ---- modpack draft ----

struct DraftConfig {
  std::string name = "我的整合包";
  std::string version_id = "1.0.0";
  std::string summary;
  std::string core = "fabric";
  std::string mc = "1.20.1";
  std::string loader_version;
  bool include_config = false;
};
ojson ToJson(const DraftConfig& d);

struct DraftPatch {
  std::optional<std::string> name, version_id, summary, core, mc, loader_version;
  std::optional<bool> include_config;
};

// ---- client modpack ----

struct MrpackReq {
  std::string source, inst, name, version_id, summary, core, mc, loader_version;
  bool include_config = false;
  std::optional<bool> with_deps;
  std::string dest_dir;
};

struct MrpackItemView {
  std::string title, file_name, pack_path, mode, client_env, server_env;
  bool from_dep = false;
  std::string dep_of, url, sha1, sha512;
  std::int64_t size = 0;
  std::string note;
  fs::path src;     // file to read at build time (overrides), as shown in messages
  fs::path root;    // the server folder the source lies in; empty for the cart's staged jars
  std::string rel;  // the source inside `root`, read through the folder's door
};
ojson ToJson(const MrpackItemView& v);

struct MrpackPreviewResp {
  std::string source, name, version_id, summary, core, mc, loader_key, loader_version;
  std::vector<MrpackItemView> files, overrides;
  int download_count = 0, override_count = 0, client_only_count = 0, config_count = 0;
  std::vector<std::string> warnings;
  bool null_warnings = false;  // the server source answers null when there are none
  std::vector<std::string> missing_deps, conflicts, unresolved;
};
ojson ToJson(const MrpackPreviewResp& p);

struct MrpackBuildResp {
  std::string download_id, file_name;
  std::int64_t size = 0;
  std::string sha1, saved_path;
  int download_count = 0, override_count = 0, client_only_count = 0, config_count = 0;
  std::string mc, loader_key, loader_version;
  std::vector<std::string> warnings;
};
ojson ToJson(const MrpackBuildResp& b);

// A server as the modpack export reads it.
struct ServerInfo {
  std::string name, core, mc, build;
  fs::path dir;
};
// Finds a server by name; nullopt when there is none.
using ServerLookup = std::function<std::optional<ServerInfo>(const std::string& name)>;
// The recommended loader version of a pack core for a game version.
using LoaderLookup =
    std::function<Result<std::string>(const Context& ctx, const std::string& core, const std::string& mc)>;

// The loader table: pack core, dependency key and note of a server core; nullopt when the core
// has no client pack.
struct CoreSpec {
  std::string core, loader_key, note;
};
std::optional<CoreSpec> MrpackCoreSpec(std::string_view server_core);
std::string CleanLoaderBuild(std::string_view core, std::string_view mc, std::string_view build);
std::string SideEnv(std::string_view side);
// The loader lookup over the server-software registry's builds (15 s limit).
Result<std::string> RegistryLoaderVersion(const Context& ctx, const std::string& core,
                                          const std::string& mc);

// ---- configuration screening ----

struct ConfigRows {
  std::vector<MrpackItemView> rows;
  std::vector<std::string> warnings;
};
Result<ConfigRows> CollectSafeConfigOverrides(const fs::path& server_dir);
// `file` is the file inside the server folder `sf`, read through its door.
bool LooksSecret(std::string_view rel, const atomicfile::ServerFolder& sf, const std::string& file,
                 std::int64_t size);
bool SecretContent(std::string_view bytes);
bool PasswordKey(std::string_view lower_key);
bool CountKey(std::string_view key);

// ---- offline skin pack ----

struct SkinSlot {
  int index = -1;
  std::string id, character, model, model_label, path;
};
ojson ToJson(const SkinSlot& s);

struct SkinEntrySpec {
  std::string player, model;
  int slot = -1;
  bool keep = false, skip = false;
};

struct SkinEntryView {
  int index = 0;
  std::string player, uuid;
  std::int32_t hash_code = 0;
  bool has_hash = false;
  SkinSlot slot;
  bool conflict = false, skipped = false, kept = false, upgraded = false;
  std::string note;
};
ojson ToJson(const SkinEntryView& v);

struct SkinConflict {
  int slot_index = 0;
  std::string slot_id, model, path;
  std::vector<std::string> players;
  std::vector<int> entries;
};

struct SkinPreviewResp {
  std::string mc, mode;
  bool modern = false;
  int slot_count = 0, pack_format = 0, min_format = 0, max_format = 0;
  std::vector<SkinSlot> slots;
  std::vector<SkinEntryView> items;
  std::vector<SkinConflict> conflicts;
  std::vector<std::string> notes;
};
ojson ToJson(const SkinPreviewResp& p);

struct SkinBuildReq {
  std::string mc, pack_name, description, mode;
  std::vector<SkinEntrySpec> entries;
  std::map<int, fs::path> files;
  std::string dest_dir;
};

struct SkinBuildResp {
  std::string download_id, file_name;
  std::int64_t size = 0;
  std::string sha1;
  int pack_format = 0, slot_count = 0, texture_count = 0;
  std::vector<SkinEntryView> items;
  std::string saved_path;
};
ojson ToJson(const SkinBuildResp& b);

inline constexpr std::string_view kSkinNotice =
    "资源包需要每位朋友放进各自客户端的 resourcepacks 文件夹并启用才能生效；拥有正版皮肤的在线账号"
    "不会被默认皮肤覆盖。";

struct MCVersion {
  int major = 0, minor = 0, patch = 0;
};
std::optional<MCVersion> ParseMCVersion(std::string_view text);
Result<int> PackFormatForMC(std::string_view mc);
struct Slots {
  std::vector<SkinSlot> slots;
  bool modern = false;
};
Result<Slots> SlotsForMC(std::string_view mc);
std::array<unsigned char, 16> OfflineUUIDBytes(std::string_view name);
std::string FormatUUID(const std::array<unsigned char, 16>& b);
struct PlayerSlot {
  std::string uuid;
  std::int32_t hash = 0;
  bool modern = false;
  SkinSlot slot;
};
Result<PlayerSlot> ResolvePlayerSlot(std::string_view name, std::string_view mc);
struct PackMeta {
  int format = 0, min_format = 0, max_format = 0;
  std::string json;
};
Result<PackMeta> BuildPackMcmeta(std::string_view mc, std::string_view description);
std::string NormalizeSkinMode(std::string_view mode);
Result<SkinPreviewResp> PreviewSkinPack(std::string_view mc, std::string_view mode,
                                        const std::vector<SkinEntrySpec>& rows);
struct NormalizedSkin {
  std::string png;
  bool upgraded = false;
};
// The check's own message on failure (without the row prefix).
Result<NormalizedSkin> ValidateAndNormalizeSkinPNG(const fs::path& path);

// ---- archives ----

// The download cache's folder `dir` made a real folder of the program's own, only its owner's
// (0700), and reached through the data folder's door: a link the person put at its name is taken
// away (what it leads to is left as it is), never written, swept or changed through, and what is
// in it is judged as it is used.
Result<atomicfile::KeptFolder> OwnCacheFolder(const fs::path& dir);

// A new file in the download cache (0600, opened for writing), named as the cache names its
// files; removed again unless the cache took it (Forget).
class CacheFile {
 public:
  static Result<CacheFile> Create(const fs::path& dir);
  CacheFile(CacheFile&& o) noexcept;
  CacheFile& operator=(CacheFile&&) = delete;
  ~CacheFile();
  const fs::path& path() const { return path_; }
  int fd() const { return fd_; }
  // The cache folder that holds it, and its name there.
  const atomicfile::KeptFolder& folder() const { return *folder_; }
  const std::string& name() const { return name_; }
  // Flushed and closed.
  Status Close();
  void Forget() { name_.clear(); }

 private:
  CacheFile(std::shared_ptr<const atomicfile::KeptFolder> folder, std::string name, int fd)
      : folder_(std::move(folder)), name_(std::move(name)), fd_(fd) {
    path_ = folder_->PathOf(name_);
  }
  std::shared_ptr<const atomicfile::KeptFolder> folder_;
  std::string name_;
  fs::path path_;
  int fd_ = -1;
};

// A ZIP archive written into a cache file and hashed as it goes out; every entry deflated,
// stamped with the time of writing and 0644, non-ASCII names stored as flagged UTF-8, no folder
// entries. A pack dropped before the cache keeps it leaves no file behind.
class PackFile {
 public:
  static Result<PackFile> Create(const fs::path& dir, const Context& ctx);
  PackFile(PackFile&&) noexcept;
  ~PackFile();
  Status Add(const std::string& name, std::string_view bytes);
  // Streams the rest of an open file; on_total hears the entry's size so far before each piece
  // and may stop it.
  Status AddFd(const std::string& name, int fd, const std::function<Status(std::uint64_t)>& on_total);
  Status Finish();
  // After Finish.
  const std::string& Sha1() const;
  CacheFile& File();

 private:
  PackFile();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- helpers shared by the makers ----

std::string SafeFileStem(std::string_view text, std::string_view fallback);
std::string Sha1Hex(std::string_view bytes);
// 24 random hex digits.
Result<std::string> NewDownloadID();
// Local time as YYYYMMDD-HHMMSS.
std::string StampNow();

// ---- the service ----

class Service {
 public:
  // Empty folders take the defaults: data/toolbox and cache/toolbox of the data folder.
  Service(ServerLookup servers, modcart::Service* cart, fs::path data_dir = {},
          fs::path cache_dir = {});
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  fs::path SkinUploadDir() const { return cache_dir_.empty() ? fs::path() : cache_dir_ / "skin-upload"; }
  fs::path DownloadsDir() const { return cache_dir_.empty() ? fs::path() : cache_dir_ / "downloads"; }
  const fs::path& DataDir() const { return data_dir_; }

  // ---- cache ----
  Result<DownloadEntry> SaveArtifact(const std::string& file_name, const std::string& bytes,
                                     const std::string& sha1);
  // Takes a finished file of the cache's own folder in as the artifact.
  Result<DownloadEntry> SaveArtifact(const std::string& file_name, CacheFile& file,
                                     const std::string& sha1);
  Result<DownloadEntry> GetDownload(std::string_view id);
  // Where the extra copy into a host folder goes, refused before anything is made; an empty
  // folder gives an empty path.
  Result<fs::path> HostDestination(std::string_view dir, const std::string& file_name);
  // The extra copy into a host folder; an empty folder gives an empty path.
  Result<std::string> CopyToHostDir(std::string_view dir, const std::string& file_name,
                                    const std::string& bytes);
  // A finished pack: copied to `host` (when not empty), then kept as a download.
  struct Kept {
    DownloadEntry entry;
    std::string saved_path;
  };
  Result<Kept> KeepPack(PackFile& pack, const std::string& file_name, const fs::path& host);

  // ---- draft ----
  Result<DraftConfig> ReadMrpackDraft();
  DraftConfig GetMrpackDraft();
  Result<DraftConfig> PatchMrpackDraft(const DraftPatch& patch);

  // ---- makers ----
  Result<MrpackPreviewResp> PreviewMrpack(const Context& ctx, const MrpackReq& req);
  Result<MrpackBuildResp> BuildMrpack(const Context& ctx, const MrpackReq& req);
  Result<SkinBuildResp> BuildSkinPack(const SkinBuildReq& req);

  // Tests move these; the program keeps the defaults.
  LoaderLookup loader_lookup = RegistryLoaderVersion;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::string file_host = "cdn.modrinth.com";
  // Runs between a build's own preview and the packing, so tests can change the files under it.
  std::function<void()> after_preview;

 private:
  void LoadCachedDownloads();
  void EvictLocked();
  Result<DraftConfig> ReadDraftLocked();
  Result<MrpackPreviewResp> PreviewFromInstance(const Context& ctx, const MrpackReq& req);
  Result<MrpackPreviewResp> PreviewFromDraft(const Context& ctx, const MrpackReq& req);
  Result<SkinBuildResp> FinishBuildSkinPack(const SkinBuildReq& req, SkinPreviewResp preview);

  ServerLookup servers_;
  modcart::Service* cart_;
  fs::path data_dir_, cache_dir_;

  std::mutex draft_mu_;
  std::mutex build_mu_;
  std::mutex dl_mu_;
  std::vector<std::string> dl_order_;
  std::map<std::string, DownloadEntry> dl_map_;
};

}  // namespace qv::toolbox
