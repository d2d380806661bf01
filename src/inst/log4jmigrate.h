// The switch of old servers to the right official logging configuration. Servers of game
// versions 1.7 to 1.11.2 that were set up with the configuration file for 1.12 to 1.16.5 are
// not protected against the log4shell lookups by it; the migration fetches the file published
// for their versions and swaps the reference in their settings and launch script. It also
// holds the fetcher of the two official files that every log4j step of the manager uses.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dl/fetch.h"
#include "procutil/console.h"

namespace qv::inst {

inline constexpr std::string_view kLog4jFile112 = "log4j2_112-116.xml";
inline constexpr std::string_view kLog4jFile17 = "log4j2_17-111.xml";

// Where the official files come from.
struct Log4jStore {
  // Base addresses of the launcher object store and of its mirror; empty: the program's
  // settings of those hosts (mcsrc::GetHosts).
  std::string official;
  std::string mirror;
  // "official", "mirror" or anything else (mirror first); empty: the configured source.
  std::string source;
  // file name -> expected SHA-1; empty: the two official digests.
  std::map<std::string, std::string, std::less<>> digests;
  std::chrono::milliseconds limit{120000};  // of one fetch during the migration
  dl::Tuning tuning;                        // the downloader's waits
};

// The two official files and their SHA-1 digests.
const std::map<std::string, std::string, std::less<>>& OfficialLog4jDigests();

// Fetches one official file into the server folder through the verified downloader (a file
// already there that verifies is kept). Any other name fails "没有 %s 这份官方日志配置".
Status FetchLog4jXML(const Context& ctx, const std::filesystem::path& dir, std::string_view file,
                     const Log4jStore& store = {});

// The log4j plan of a game version from the cached manifest: (add the no-lookups flag,
// configuration file or empty), or nullopt when it cannot be decided.
using Log4jPlanFn = std::function<std::optional<std::pair<bool, std::string>>(std::string_view mc)>;

// What the test of a server needs.
struct Log4jView {
  std::string mc;
  bool proxy = false;
  std::vector<std::string> extra_jvm;
};
bool NeedsLog4jMigrate(const Log4jView& v, const Log4jPlanFn& plan);

// The console note of a start of a server that still needs the switch; empty when it does not.
std::string Log4jStartNote(const Log4jView& v, const Log4jPlanFn& plan);

// The switch with the server's process lock held: the view's extra JVM arguments are the live
// ones; save writes instance.json, write_run_bat the launch script.
struct Log4jLocked {
  std::vector<std::string>& extra_jvm;
  std::string mc;
  bool proxy = false;
  std::string state;
  std::function<Status()> save;
  std::function<Status()> write_run_bat;
};
struct SwapResult {
  bool switched = false;
  std::optional<Error> err;  // the save's error (not switched) or the script's (switched)
};
SwapResult SwapLog4jConfigLocked(Log4jLocked& l, const Log4jPlanFn& plan);

// What the migration of one server needs of the manager.
struct Log4jHost {
  std::string name;
  std::filesystem::path dir;
  procutil::Console* console = nullptr;
  std::function<Log4jView()> snapshot;  // under the process lock
  // Runs fn with the process lock held.
  std::function<void(const std::function<void(Log4jLocked&)>& fn)> locked;
  std::function<Result<std::function<void()>>(const std::string& reason)> use_world;
  Log4jPlanFn plan;
};

// One server; every outcome goes to its console and the process log. A second call for the
// same server folder while one runs returns at once.
void MigrateLog4jOne(const Context& ctx, const Log4jHost& h, const Log4jStore& store = {});

}  // namespace qv::inst
