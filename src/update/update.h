// Self-update: asks the release feed of the program's repository (GitHub's REST API) for a
// newer version on the "stable" or "latest" channel, and installs it. The Linux program is
// published as a release asset named "…-linux-x64" or "…-linux-arm64" (AssetSuffix() for this
// build, e.g. "quarvane-linux-x64"), beside a checksum asset ("SHA256SUMS" or "….sha256") that
// holds "digest  file-name" lines. Nothing is installed without that digest: the download is
// verified before any file of the program changes.
//
// The swap itself runs in a small shell script ("update.sh" in the data folder) started apart
// from the program: it waits until the program has quit, moves the new binary over the old
// one in one rename (keeping the old one as "<exe>.old" until the new one has started), starts
// it in the data folder, puts the old one back when the new one fails at once, and deletes
// itself. Its settings arrive in the environment:
//   QV_UPDATE_PID        the program's process id
//   QV_UPDATE_EXE        the running executable
//   QV_UPDATE_NEW        the verified download ("quarvane.new" in the data folder)
//   QV_UPDATE_DIR        the data folder (the restarted program's working folder)
//   QV_UPDATE_BAT        the script's own path (kept under its old name), deleted at its end
//   QV_UPDATE_SYS        the folders of the system tools the script uses, its PATH
//                        ("/usr/bin:/bin"), so that no user PATH entry can stand in for them
//   QV_UPDATE_MAXWAITS   seconds to wait for the program to quit (120)
//   QV_UPDATE_MAXTRIES   tries of the move, one second apart (60)
//   QV_UPDATE_STARTWAIT  seconds the new program must run (or end well) before the old one
//                        is dropped (5)
// The restarted program inherits none of them. A program that has not quit after the waits is
// not replaced (a running binary is never swapped under it) and nothing is started.
//
// Installing an update and choosing where updates come from are for the host's own person
// only: ApplyUpdate and SetRepo refuse callers off the host, and neither takes an address, a
// digest or a repository from its caller: the release is looked up again from the configured
// repository.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "dl/fetch.h"
#include "update/version.h"

namespace qv::update {

// The running program's version ("3.2.2").
std::string CurrentVersion();
// "-linux-x64" or "-linux-arm64": the ending of this build's release asset name.
std::string AssetSuffix();

// The feed's base address: SetFeedBase, else QUARVANE_UPDATE_API, else
// "https://api.github.com". No trailing "/".
std::string FeedBase();
void SetFeedBase(std::string base);

struct Release {
  std::string tag;
  std::string notes;
  std::int64_t size_bytes = 0;  // of the chosen asset; 0 when none
  bool prerelease = false;      // the feed says so, or the tag has a pre-release part
  std::string asset_url;        // "" when the release has no asset for this platform
  std::string asset_name;
  std::string channel;  // "stable" or "latest"
  std::string sha256;   // from the checksum asset; "" when none
  std::string checksum_url;

  // {"tag","notes","sizeBytes","prerelease"}: what callers see.
  nlohmann::ordered_json ToJSON() const;
};

struct CheckResult {
  Release release;
  bool newer = false;  // the release's tag is above the running version
};

// The configured channel (UpdateChannel of the configuration) for the running version.
Result<CheckResult> Check(const Context& ctx, std::string_view repo);
Result<CheckResult> Check(const Context& ctx, std::string_view repo, std::string_view channel,
                          std::string_view current);

// The first field of the first line of the list at `url` whose last field (without one
// leading "*") is exactly `file_name`; "" when there is none or the list cannot be read.
std::string FetchChecksum(const Context& ctx, const std::string& url, std::string_view file_name);

// The update-check operation's reply for a check result: current, latest, hasUpdate, channel,
// prerelease, currentPrerelease, ahead.
nlohmann::ordered_json CheckReply(const CheckResult& r, std::string_view current);
// The update-check operation: Check of the configured repository under a 30-second limit;
// a failure carries status 502.
Result<nlohmann::ordered_json> CheckConfigured(const Context& ctx);

// The check at start (when switched on in the settings): Check of the configured repository
// under a 30-second limit; a newer release is logged as "发现新版本 %s（当前 v%s），可在设置中
// 一键更新", a failure is dropped. Blocks; start-up runs it on a thread of its own.
void CheckOnStart(const Context& ctx);

// Where Apply puts things. Empty fields take the program's own values; tests point them at a
// copy of a small program in a temporary folder and shorten the waits.
struct ApplyOptions {
  std::filesystem::path data_dir;  // the data folder
  std::filesystem::path exe;       // the executable to replace
  pid_t pid = 0;                   // the process the script waits for
  std::int64_t min_size = std::int64_t(4) << 20;
  int max_waits = 120;
  int max_tries = 60;
  int start_wait = 5;
  std::optional<dl::Tuning> tuning;
};

// Downloads the release's asset (mirrors first) to "quarvane.new" in the data folder under a
// 10-minute limit, verified against its SHA-256 and minimum size, then starts the swap script.
// The caller quits the program afterwards. Failures: no asset ("这个版本没有附带适合本机的程序
// 文件（…）"), no digest (the SHA256SUMS refusal), "下载新版本失败: %w" (502), the script's,
// or 409 "更新已经在进行，程序马上会自动重启" once an update of this data folder is under way
// (until the program quits).
Status Apply(const Context& ctx, const Release& rel);
Status Apply(const Context& ctx, const Release& rel, const ApplyOptions& opts);

// Writes "update.sh" into `dir` and starts it apart from the program (own session, not killed
// with the program), with the variables above. Not waited for.
Status StartSwap(const std::filesystem::path& dir, const std::filesystem::path& exe,
                 const std::filesystem::path& new_exe, pid_t pid, const ApplyOptions& opts);

// The name of the first server that is not stopped, or nothing.
using RunningServer = std::function<std::optional<std::string>()>;

// The update operation, for the host's own person: refuses callers off the host (403) and
// any running server (409 "服务器「%s」仍在运行，请先停止所有服务器再更新"); then Check of the
// configured repository (502 on failure), "已是最新版本" (409) when nothing is newer, and Apply
// (502 on failure). On success the caller quits the program (after 500 ms, so its answer
// "updating" still goes out).
Status ApplyUpdate(const Context& ctx, bool from_host, const RunningServer& running);
Status ApplyUpdate(const Context& ctx, bool from_host, const RunningServer& running,
                   const ApplyOptions& opts);

// Stores the repository (trimmed) as the update source; callers off the host are refused (403).
Status SetRepo(std::string_view repo, bool from_host);

}  // namespace qv::update
