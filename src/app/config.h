// The one global configuration of the program: held in memory (the truth while the program
// runs) and in "config.json" of the data folder, plus the small services that read it for
// others: folders of instances and backups, trusted download hosts, the CurseForge key, the
// update channel, the tray hint and the window colour.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"
#include "secret/secret.h"

namespace qv::atomicfile {
class KeptFolder;
}

namespace qv::app {

// A download host the user trusted for a scope ("modpack" for modpack files).
struct TrustedHost {
  std::string host;   // trimmed, lower-case, without a trailing dot
  std::string scope;  // as the caller gave it
  std::string at;     // RFC 3339 local time with fractional seconds and zone offset
  bool operator==(const TrustedHost&) const = default;
};

// Fields in the order of the document.
struct Config {
  std::string source = "auto";  // "auto", "mirror" or "official"
  std::string cf_api_key;       // legacy plain CurseForge key, moved to the secret store at start
  std::string webhook_url;
  std::string update_repo;  // owner/name; the built-in default when empty on load
  bool check_update_on_start = false;
  std::string update_channel;  // "latest", "stable" or empty
  bool listen_lan = false;
  std::string access_password_hash;
  bool minimize_to_tray = false;
  bool tray_hinted = false;
  std::string servers_dir;
  std::string backups_dir;
  std::vector<std::string> roots;
  int backup_keep = 0;
  std::vector<std::string> backup_roots;
  bool onboarded = false;
  bool tos_accepted = false;
  std::vector<std::string> instance_dirs;
  std::string chrome_color;
  std::vector<TrustedHost> trusted_hosts;
  bool operator==(const Config&) const = default;
};

// The configuration before any file is loaded.
Config DefaultConfig();
// The document text: keys in field order, two-space indentation, "source" always, every other
// key left out when empty, false or zero; no trailing newline.
std::string EncodeConfig(const Config& c);
// Reads a document into a configuration whose fields start empty. Fails on text that is not
// a JSON object of the right types, and when "source" is missing or empty.
Result<Config> DecodeConfig(std::string_view text);

// A copy of the live configuration.
Config GetConfig();
// Hands a copy to `change`; its error abandons the update (returned unchanged). Otherwise the
// copy (with "source" normalised and a replaced servers or backups folder remembered) is saved
// and then becomes the live configuration; a failed save is returned (507 when the disk is
// full) and the live configuration keeps its old values. `change` runs under the
// configuration's lock and must not call this module.
Result<Config> UpdateConfig(const std::function<Status(Config&)>& change);

int BackupKeep();
std::vector<std::string> InstanceDirs();
bool MirrorFirst();
bool MirrorOnly();
bool OfficialOnly();

std::string ServersRoot();
std::string BackupsRoot();
// The backups folder in use, and the way to it, held to the rule of what the program keeps
// (trust.h CheckKept) at each use; what is in it is judged where it is used (OpenBackupsRoot).
// `outcome` says what follows a refusal.
Status CheckBackupsRoot(std::string_view outcome);
std::vector<std::string> InstanceRoots();
// The folder in use first, then the default and the ones used before; a folder another user
// owns or may write into is left out, so nothing is written to or restored from it.
std::vector<std::string> AllBackupRoots();
// A backups folder opened as a kept folder (atomicfile/keptfolder.h): its own path held to the
// rule (or, for the default one, reached through the data folder's door), what is in it judged
// where it is used. With `make` a missing folder is made. Missing otherwise: code kNotFound.
Result<atomicfile::KeptFolder> OpenBackupsRoot(const std::string& root, bool make = false);
void RememberRoot(const std::string& folder);
void RememberInstanceDir(const std::string& folder);
void ForgetInstanceDir(const std::string& folder);
// The person gave up a servers folder: it leaves the earlier folders and, when it is the servers
// folder of the settings, new servers go to the default folder again (without the folder being
// remembered as an earlier one). Remembered server folders for which `drop_dir` is true go with
// it. Saved before it takes effect; nothing on disk but config.json is touched.
Status ForgetServersFolder(const std::string& folder,
                           const std::function<bool(const std::string&)>& drop_dir);

void TrustHost(std::string_view host, const std::string& scope);
// True when the host was trusted for exactly this scope; reads the live configuration on
// every call, so hosts trusted later count.
std::function<bool(std::string_view host)> TrustedHostFunc(std::string scope);

// The secret store of the data folder ("secrets.json").
secret::Store Secrets();
// The CurseForge key, or empty (errors of the store give empty).
std::string CFKey();
secret::KeyState CFKeyState();
// Stores the trimmed key sealed (empty deletes it) and clears a legacy plain key.
Status SetCFKey(std::string_view key);

std::string UpdateChannelFor(std::string_view channel, std::string_view version);
std::string UpdateChannel();
// Shows the one-time tray hint through `show` (called outside every lock) unless it was
// shown before; true when it was shown now.
bool TrayHintOnce(const std::function<bool()>& show);
// "#rrggbb" in lower case, or nothing.
std::optional<std::string> ParseHexColor(std::string_view text);

// Lexical clean of a path: repeated separators collapse, "." parts drop, ".." removes the part
// before it, a trailing separator drops (except the root). Touches no disk.
std::string CleanPath(std::string_view path);

// A config.json that could not be read at a start. It is moved aside whole, never replaced or
// written over, and the program runs on defaults until the user sets things again. The move is
// recorded first in "config-aside.json" of the data folder, so the notice outlives the start
// that made it (and a kill right after the move): every later start tells it again until the
// person closes it, or takes the kept file away (renamed back, or removed).
struct ConfigAside {
  std::string reason;          // why it could not be read (the latest, when there were several)
  std::filesystem::path kept;  // where it lies now; empty when it could not be moved
  std::string message;         // the sentence for the log and the page, naming every kept file
};
// The one that stands, if any.
std::optional<ConfigAside> ConfigSetAside();
// The person has read the notice: it is not told again (the kept files stay where they are).
Status CloseConfigAside();

// Start-up pieces, used by Init (datadir.h).
void LoadConfig();
void MigrateCFKey();

}  // namespace qv::app
