// What an uploaded archive is: a Modrinth modpack (an .mrpack with "modrinth.index.json"), a
// CurseForge modpack (a zip with "manifest.json"), or, when neither index is found, a
// ready-made server, recognised without extracting anything. For a modpack it yields the
// server software and game version, the files to download with their SHA-1, the files that
// wait for the user's decision, the CurseForge references still to be resolved through the
// CurseForge API with the user's key, and the folders of override files; for a server pack the
// software, game version, build and launch target. Later steps reopen the archive by its path
// and hand its files one by one to a sink that decides where each lands; nothing here writes
// to disk.
//
// Every path that will name a file passes one rule: cleaned lexically, it must not climb out
// ("..", "../…"), be absolute or hold a ":" (a drive or a stream on Windows, where the pack may
// travel). Archives are opened through the archive guard, and every jar inside one too.
//
// Outside addresses are settings:
//   QUARVANE_CURSEFORGE_API_URL   https://api.curseforge.com   the CurseForge API's base address
//   QUARVANE_CURSEFORGE_SITE      www.curseforge.com           the CurseForge web site's host
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dl/hostpolicy.h"
#include "mcsrc/registry.h"

namespace qv::modpack {

// A file to download and verify.
struct File {
  std::string path;  // relative to the server folder, "/" separators, cleaned
  std::string sha1;  // hexadecimal, as the source gives it
  std::vector<std::string> urls;
  std::int64_t size = 0;
  bool operator==(const File&) const = default;
};

// A file that cannot be fetched automatically and waits for the user.
struct PendingFile {
  std::string path, sha1;
  std::vector<std::string> urls;
  std::int64_t size = 0;
  // "host" (https only on hosts outside the allowed list), "nohash" (no SHA-1), "badurl" (no
  // https address); the import adds reasons of its own.
  std::string reason;
  std::string note;  // empty here
  bool operator==(const PendingFile&) const = default;
};

// One file of a CurseForge manifest.
struct CFRef {
  std::int64_t project_id = 0, file_id = 0;
  bool required = false;
  std::string file_name;  // set once the name passed the file-name test
  std::string name;       // the project's display name, cleaned
  std::string url;        // the file's page on the CurseForge site, empty when unknown
  std::string dir;        // "mods", "shaderpacks", "datapacks" or "resourcepacks"
  // Why it was left unresolved: "nokey", "api", "gone", "name" or "nodist".
  std::string why;
  bool operator==(const CFRef&) const = default;
};

struct Pack {
  std::string format;  // "mrpack", "curseforge" or "server"
  std::string name;
  std::string mc;
  mcsrc::Core
      core;  // "fabric", "neoforge", "forge", "vanilla"; any registry id (or empty) for a server
  std::string loader;  // loader version; for a server pack the build found
  std::vector<File> files;
  std::vector<PendingFile> pending;
  std::vector<CFRef> cf_refs;
  std::filesystem::path zip_path;
  std::vector<std::string> override_dirs;  // inside the archive, in the order they are applied
  std::string root;    // the folder holding the index or the server; "" for the top level
  std::string launch;  // server packs: "jar:<file>" or "args:<argument file>", or empty

  // Moves every pending "host" file with an address that the test now allows into `files`,
  // keeping only its allowed addresses. Called before the pack is shared.
  void Reclassify(const dl::TrustedHostTest& trusted);
};

// Machine code of the errors that carry a headline (Error::hint) for the page.
inline constexpr std::string_view kHintCode = "modpack.hint";

// Reads an uploaded archive and says what it is.
Result<Pack> Parse(const std::filesystem::path& archive, const Context& ctx = {});

// ---- CurseForge ----

struct CFResolution {
  std::vector<File> files;
  std::vector<CFRef> left;  // unresolved, each with its `why`
  // Set when something went wrong; with results it is a warning for the import.
  std::optional<Error> err;
};
// Resolves references with two requests at most (files, then projects); none without a key.
// The key never appears in an error or the log.
CFResolution ResolveCF(const Context& ctx, const std::vector<CFRef>& refs, std::string_view key);

// The CurseForge settings as in effect now (environment or default).
std::string CurseForgeAPIBase();
std::string CurseForgeSiteHost();

// ---- handing files over ----

// One archive entry for the sink: yields at most the entry's declared size plus one byte, so a
// sink that reads more than `declared` knows the entry lied about its size.
class EntryStream {
 public:
  virtual ~EntryStream() = default;
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  virtual std::uint64_t declared() const = 0;
};

// (cleaned relative path, the entry) -> error; the first error ends the run.
using Sink = std::function<Status(const std::string& rel, EntryStream& in)>;

inline constexpr std::int64_t kMaxExtractFiles = 200'000;
inline constexpr std::int64_t kMaxExtractBytes = 8LL << 30;  // 8,589,934,592

// Hands every regular file under the pack's override folders to the sink (within one folder in
// archive order). `server_dir` is not consulted: the sink decides where each file lands. A name
// that one folder holds twice (stored twice, or once as GBK and once as UTF-8) is handed over
// once, its first entry; the later ones are added to `repeated` when given.
Status ExtractOverrides(const Pack& pack, const std::filesystem::path& server_dir, const Sink& sink,
                        const Context& ctx = {}, std::vector<std::string>* repeated = nullptr);

struct Extracted {
  std::int64_t count = 0;  // files handed over successfully
  std::optional<Error> err;
};
// Hands every regular file of a server pack's folder to the sink.
Extracted ExtractServer(const Pack* pack, const Sink& sink, const Context& ctx = {});

// ---- texts ----

// The error (with headline) for an archive that looks like a server whose software and game
// version were not recognised.
Error ServerUnknownError();
// A display name made from an uploaded file's name (may be empty).
std::string DisplayNameFromUpload(std::string_view file_name);
// The user's note for a pending reason.
std::string PendingNote(std::string_view reason);

}  // namespace qv::modpack
