// The instance manager: the one registry of the servers ("instances") the program manages,
// their persistent settings ("instance.json" in each server folder), their Java child
// processes with console and online players, the world guards that keep work on one
// server's world from overlapping, and the hooks through which other subsystems are called.
//
// Lock order: an instance's backup_mu, then its proc_mu, then the manager's mu; never the
// reverse. Hooks are read under auto_mu and called with no lock of the manager held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "events/event_bus.h"
#include "inst/launchfolder.h"
#include "inst/ports.h"
#include "inst/seen.h"
#include "mcsrc/version_order.h"
#include "platform/process.h"
#include "procutil/console.h"
#include "tasks/task.h"

namespace qv::atomicfile {
class ServerFolder;
}

namespace qv::inst {

// ---------------------------------------------------------------------------------------
// Settings ("instance.json")

struct Schedule {
  std::string type;  // "backup", "restart" or "command"
  std::string at;    // "HH:MM"
  std::string args;  // backup label or console command; left out when empty
  bool operator==(const Schedule&) const = default;
};

struct Policies {
  bool crash_restart = false;
  std::vector<Schedule> schedules;  // left out when empty
  bool operator==(const Policies&) const = default;
};

// Which backup the current world was restored from.
struct WorldFrom {
  std::string backup;
  std::string label;        // left out when empty
  std::string backup_time;  // left out when empty
  std::chrono::system_clock::time_point at{};
  bool operator==(const WorldFrom&) const = default;
};

struct Settings {
  std::string name;
  std::string core;
  std::string mc;
  std::string build;
  int java_major = 0;
  std::string java_path;
  int xmx_mb = 0;
  int xms_mb = 0;
  std::string launch_target;           // "jar:<file>" or "args:<relative path>"
  std::vector<std::string> extra_jvm;  // left out when empty
  std::string console_encoding;        // "", "auto", "gbk", "utf-8"; left out when empty
  Policies policies;
  std::chrono::system_clock::time_point created_at{};
  // The zone offset (seconds east of UTC) createdAt was written with, kept for showing and
  // writing it again; empty: the machine's zone.
  std::optional<int> created_offset;
  bool adopted = false;                 // left out when false
  std::optional<WorldFrom> world_from;  // left out when absent
  bool operator==(const Settings&) const = default;
};

// The document text: keys in the fixed order, two-space indentation, no final newline,
// "<", ">" and "&" inside texts as \u escapes.
std::string EncodeSettings(const Settings& s);
// Reads a document (a leading byte-order mark dropped, key names matched without letter
// case, unknown keys ignored). A document without a name fails "没有 name".
Result<Settings> DecodeSettings(std::string_view text);
// Reads "instance.json" of the folder; a missing file gives an error with code kNotFound.
Result<Settings> ReadSettings(const std::filesystem::path& dir);
Result<Settings> ReadSettings(const atomicfile::ServerFolder& sf);

// RFC 3339 with the local offset (or the given one, in seconds east of UTC) and up to nine
// fraction digits (trailing zeros dropped).
std::string FormatTime(std::chrono::system_clock::time_point t,
                       std::optional<int> offset = std::nullopt);
// strftime-style text of the time in that offset (the machine's zone when empty).
std::string FormatTimeIn(std::chrono::system_clock::time_point t, std::optional<int> offset,
                         const char* format);
// "YYYY-MM-DD HH:MM:SS" in the machine's zone, as world origins record their times.
std::string FormatLocalSeconds(std::chrono::system_clock::time_point t);
// RFC 3339, or "YYYY-MM-DD HH:MM:SS" read in the machine's zone.
Result<std::chrono::system_clock::time_point> ParseTime(std::string_view text);
struct ParsedTime {
  std::chrono::system_clock::time_point at;
  std::optional<int> offset;  // empty for the form without one
};
Result<ParsedTime> ParseTimeWithOffset(std::string_view text);

// The naming rules of a server name (applied to the trimmed name).
Status ValidateName(std::string_view name);
// The largest heap a server may be given on this machine (MiB): all but 2 GiB of its memory,
// and never under 2048.
int MaxXmxMb();
// The heap a caller asks for: 0 leaves the choice to the program, anything else outside 1024 MiB
// to MaxXmxMb() is refused rather than quietly replaced by another number.
Status ValidateXmx(int xmx_mb);

// ---------------------------------------------------------------------------------------
// Run-time records

// The port conflict of the last failed start.
struct PortBusy {
  int port = 0;
  std::string owner;  // omitted when empty
  int suggest = 0;    // omitted when 0
  bool operator==(const PortBusy&) const = default;
};
nlohmann::ordered_json ToJson(const PortBusy& p);

// An error with this code is a busy game port; its data holds {"port","owner","suggest"}.
inline constexpr std::string_view kCodePortBusy = "port_busy";
// A StartAfterRun that found another run begun, or the server no longer stopped, carries this
// code: someone else started it meanwhile.
inline constexpr std::string_view kCodeSuperseded = "superseded";
// ErrStopTimeout of StopAndWait carries this code.
inline constexpr std::string_view kCodeStopTimeout = "stop_timeout";
Error ErrStopTimeout();  // "服务器在规定时间内没有停下"

// What a start checks of its files before it takes the instance's lock (server.cpp).
struct StartChecks;

// Another server of the program, as the port check before a start sees it.
struct PortPeer {
  std::string name;
  int port = 0;
  bool running = false;  // not stopped
};

// One running child.
struct Proc {
  std::unique_ptr<platform::Process> cmd;
  std::vector<std::string> args;  // the launch arguments without the Java path
  LaunchFolder launch;            // what this run was handed; removed when it ends
  std::uint64_t port_take = 0;    // the manager's hold on its game port; 0 for none
};

// Writes one whole line (and "\n") to the child's standard input; lines never interleave.
Status WriteLine(Proc& p, std::string_view line);

// The record of an automatic action for the operation log.
struct AutoAction {
  std::string op;
  std::string actor;
  nlohmann::json args = nlohmann::json::object();
  std::optional<Error> err;
  std::chrono::milliseconds dur{0};
};

class Manager;
class Instance;

// Places an imported world into a server being created.
using WorldPlacer = std::function<Status(const Context& ctx, tasks::Task& task,
                                         const std::string& owner, const std::string& plan,
                                         const std::filesystem::path& dir)>;
using WorldReleaseFn = std::function<void(const std::string& owner, const std::string& plan)>;
// Ends a guard; only the first call acts.
using Release = std::function<void()>;

// ---------------------------------------------------------------------------------------
// Instance

class Instance {
 public:
  Instance(Settings s, std::filesystem::path dir);
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Never changes after the instance was made.
  const std::filesystem::path& Dir() const { return dir_; }
  const std::string& Name() const { return name_; }
  procutil::Console& Console() const { return *console_; }
  std::shared_ptr<procutil::Console> ConsolePtr() const { return console_; }

  // Readers; each takes the lock it needs and hands out a copy.
  std::string Status() const;  // "stopped", "starting", "running" or "stopping"
  Settings SettingsSnapshot() const;
  struct Mem {
    int xmx_mb = 0, xms_mb = 0;
    std::string console_encoding;
  };
  Mem MemSnapshot() const;
  Policies PoliciesSnapshot() const;
  std::vector<std::string> ExtraJVMSnapshot() const;
  std::optional<WorldFrom> WorldFromSnapshot() const;
  std::string ConsoleEnc() const;
  std::vector<std::string> OnlinePlayers() const;  // sorted
  int OnlineCount() const;
  int64_t UptimeSec() const;
  int Port() const;  // server-port of server.properties, 25565 when unusable
  // Port's reading of server.properties already read (JavaProps).
  static int PortIn(const std::map<std::string, std::string>& props);
  std::string LastStartError() const;
  // The one command that mends why the last start was refused, when it names one.
  std::string LastStartCommand() const;
  std::optional<PortBusy> LastStartPortBusy() const;
  // Whether the last start failed on the server's Java (refused, or not to be opened).
  bool LastStartJava() const;
  std::chrono::system_clock::time_point LastStart() const;
  int PID() const;
  std::pair<int, std::string> JavaSnapshot() const;
  bool JavaMissing() const;
  // The files the program put into an adopted server's folder, looked for through its door.
  std::vector<std::string> QuarvaneFiles(const atomicfile::ServerFolder& sf) const;
  std::string LastExit() const;

  // Keeps the online set from one console line; publishes player.join / player.leave.
  void TrackPlayers(std::string_view line);
  void ClearOnline();

  // backup_mu: one backup at a time; taken before proc_mu.
  std::mutex backup_mu;
  // proc_mu guards settings and every run field below.
  mutable std::mutex proc_mu;
  Settings settings;
  std::shared_ptr<Proc> proc;
  std::string state;  // empty counts as "stopped"
  bool user_stop = false;
  std::chrono::system_clock::time_point started_at{};
  int crash_count = 0;
  int64_t run_gen = 0;
  bool killing = false;
  std::string last_exit;  // "clean", "crash", "killed" or empty
  std::string start_err;
  std::string start_cmd;
  std::optional<PortBusy> start_busy;
  bool start_java = false;  // the last start failed on its Java

 private:
  friend class Manager;
  const std::filesystem::path dir_;
  const std::string name_;
  const std::shared_ptr<procutil::Console> console_;
  events::Bus* bus_ = nullptr;
  mutable std::mutex online_mu_;
  std::set<std::string> online_;
};

// ---------------------------------------------------------------------------------------
// Manager

// A server folder whose "instance.json" could not be taken at start (unreadable, not JSON, a
// folder or a link at its name, a name that cannot be used or is taken). It is listed so the
// user sees it, can never be started or changed, and its file is left exactly as it is.
// One that another user could change (app::CheckServerFolder) is listed alike, untouched and
// unread, as not trusted, and judged again whenever it is asked for (Manager::Get): once mended
// it is loaded as it would have been at start.
struct DamagedServer {
  std::string name;  // the folder's name: the document's own cannot be trusted
  std::filesystem::path dir;
  std::string reason;  // what is wrong, as a sentence
  bool untrusted = false;
  std::string command;  // untrusted: the one shell line that mends it, when there is one
  bool remembered = false;  // an adopted server's folder
};
// A server that is not there at start: an adopted server whose remembered folder is gone, or a
// server of a servers folder that cannot be read (an external disk that is not plugged in, moved,
// or something else at its path). It is listed so the user sees it, keeps its name, can never be
// started or changed, and can be removed from the list, which forgets the folder and deletes
// nothing.
struct UnavailableServer {
  std::string name;  // the name it was last listed under (the folder's, when never recorded)
  std::filesystem::path dir;
  std::string reason;  // what is wrong, as a sentence
  // A remembered (adopted) folder: once removed from the list it is not looked for again, where a
  // server found in a servers folder is listed again whenever its folder is back at a start.
  bool adopted = false;
};
// A folder of servers that could not be read at start. The servers recorded in it are listed
// as unavailable until it can be read again, or until the person forgets the folder.
struct UnreadablePlace {
  std::string path;
  std::string reason;
  // The unavailable servers listed from it now, by name.
  std::vector<std::string> servers;
  // The program's own default servers folder is never forgotten: it is made again at every start.
  bool own = false;
};
// An error with this code names a damaged server; its data holds {"dir","reason"}.
inline constexpr std::string_view kCodeInstanceDamaged = "instance_damaged";
// An error with this code names an unavailable server; its data holds {"dir","reason"}.
inline constexpr std::string_view kCodeInstanceUnavailable = "instance_unavailable";
// An error with this code names a server another user could change; its data holds
// {"dir","reason"}.
inline constexpr std::string_view kCodeInstanceUntrusted = "instance_untrusted";

// What tests and the start-up code may change; the defaults are the program's.
struct ManagerOptions {
  // Folders whose sub-folders are servers; nullopt: app::InstanceRoots().
  std::optional<std::vector<std::string>> roots;
  // Remembered adopted server folders; nullopt: app::InstanceDirs().
  std::optional<std::vector<std::string>> instance_dirs;
  // The data folder that deletion must never remove; empty: app::DataDir().
  std::filesystem::path data_dir;
  // The record of the servers each folder held (seen.h); nullopt: "servers-seen.json" of the
  // data folder when the folders are the program's (`roots` not given); empty: none.
  std::optional<std::filesystem::path> seen_file;
  events::Bus* bus = nullptr;  // nullptr: events::Default()
  std::chrono::milliseconds stop_timeout{30000};  // watchdog after "stop"
  std::chrono::milliseconds stop_tick{500};
  std::chrono::milliseconds stop_wait_limit{40000};  // StopWait / Restart
  // The program that opens a folder for the user.
  std::string opener = "xdg-open";
  // Whether a path names a Java the program knows besides the machine scan and the
  // portable runtimes; the `-version` probe is tried when neither knows it.
  std::function<bool(const std::filesystem::path&)> known_java;
};

class Manager {
 public:
  explicit Manager(ManagerOptions opts = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The process's one task manager.
  tasks::Manager Tasks;

  // Registry. A server listed as not trusted is judged again here, and loaded once it passes.
  Result<std::shared_ptr<Instance>> Get(std::string_view name);
  std::vector<std::shared_ptr<Instance>> List() const;  // newest createdAt first
  // A stopped server leaves the list, with or without its folder. An unavailable server can
  // only leave the list: its remembered folder is forgotten and nothing on disk is touched.
  // A non-empty `dir` is the folder the caller saw listed: the one of that name and folder
  // goes, and a server of the name in another folder is refused.
  Status Delete(std::string_view name, bool delete_files, std::string_view dir = {});
  // Enters a server whose folder and settings are ready (creation, import, adoption);
  // fails when the name is taken, also by a name that differs from it only in letter case.
  Status Register(std::shared_ptr<Instance> inst);
  // The wanted name, or "%s %d" with 2..99, neither registered nor reserved (letter case
  // aside).
  std::string FreeName(const std::string& wanted) const;

  // Reserves a name for a new server (creation, every import, adoption). Names that differ
  // only in letter case are one name here: a server may be found by either on a disk that
  // ignores case, and its folder, backups and records must never be taken for another's. A
  // damaged or unavailable server holds its name too: it comes back under it once mended. The
  // error names the server or creation that holds the name; nothing is reserved then.
  Status ReserveName(const std::string& name);
  // The key under which two server names are one (Unicode simple case folding).
  static std::string NameKey(std::string_view name);

  // Creation reservations (names and "dir:" folder keys); a name key is compared exactly, so
  // new servers' names go through ReserveName.
  bool Reserve(const std::vector<std::string>& keys);
  // Reserves a "dir:" folder key unless a reserved folder key is that folder, lies inside it or
  // holds it, so that two jobs never prepare folders inside one another.
  bool ReserveDirKey(const std::string& key);
  void Unreserve(const std::vector<std::string>& keys);
  static std::string DirKey(const std::filesystem::path& dir);

  // Gives the server being created as `name` the game port `port` until ReleasePort, which the
  // creation calls once the server is registered or given up: between the two the port is
  // always seen, held here or in the registered server's folder. A port another creation holds
  // is refused in words naming that server and offering a free one; a port a registered server
  // has is kept (the person was told they cannot run together), unless `offered`: a port the
  // page offered and nobody chose is exchanged for a free one. Answers the port given, and the
  // server that had the one asked for when it was exchanged.
  Result<DefaultPort> ReservePort(const std::string& name, int port, bool offered);
  void ReleasePort(const std::string& name);
  // The ports of the servers being created, as the port offers count them.
  std::vector<PortUse> CreatingPorts() const;

  // Packing mark.
  std::pair<Release, bool> BeginPackingInstance(const std::shared_ptr<Instance>& inst);
  bool IsPacking(std::string_view name) const;

  // Settings.
  Status SaveInstance(Instance& inst);  // caller holds inst.proc_mu (or inst is unregistered)
  void SetWorldFrom(Instance& inst, std::optional<WorldFrom> wf);
  void SetWorldFromLocked(Instance& inst, std::optional<WorldFrom> wf);
  // Memory, console encoding and extra JVM arguments. Arguments that run commands or load
  // agents are accepted only when `from_host` (the caller sits at this machine).
  Status UpdateSettings(std::string_view name, int xmx_mb, int xms_mb, std::string_view encoding,
                        const std::optional<std::vector<std::string>>& extra_jvm, bool from_host);
  Status SetJava(std::string_view name, int major, const std::string& path);

  // Hooks.
  void SetStartHook(std::function<void(const std::string&)> fn);
  void SetLineHook(std::function<void(const std::string&, const std::string&)> fn);
  void SetAutoHook(std::function<void(const AutoAction&)> fn);
  void NoteAuto(const AutoAction& a);
  void SetWorldPlacer(WorldPlacer placer, WorldReleaseFn release);
  WorldPlacer GetWorldPlacer() const;
  void ReleaseWorldPlan(const std::string& owner, const std::string& plan);
  void BeforeStart(Instance& inst);
  void NoteLine(Instance& inst, const std::string& line);

  // What the program's start does for each server it loaded (finishing a world change cut
  // short), done for one loaded later: a server not trusted at start, mended since.
  std::function<void(const std::shared_ptr<Instance>&)> late_load;

  // Internal hooks that sibling modules of this package set at start-up.
  // The busy-port probe before a start, called with the instance's proc_mu held (it must
  // not take it) after the state checks; it decides itself that a proxy or server-port 0
  // needs no probe. Its error (code kCodePortBusy for a busy port) fails the start.
  // nullptr skips the probe.
  std::function<qv::Status(Instance&, const std::vector<PortPeer>&)> port_check;
  // Waits briefly for the game port of a stopped server to become free (Restart).
  std::function<void(Instance&)> wait_port_free;
  // A note for the console before a start, called with proc_mu held; it may start a
  // background fix of its own. Empty: no note.
  std::function<std::string(const std::shared_ptr<Instance>&)> start_note;
  // The crash restart after an unrequested exit with the policy on: (instance, run_gen).
  std::function<void(const std::shared_ptr<Instance>&, int64_t)> crash_restart;
  // The managed log4j flags decided from the version manifest: (add flag, config file), or
  // nullopt when undecided. nullptr: Log4jPlanCached of the cached manifest.
  std::function<std::optional<std::pair<bool, std::string>>(const Settings&)> log4j_plan;
  // Whether the software id is a proxy (no game port, no log4j flags). nullptr: the
  // software registry's kind.
  std::function<bool(std::string_view core)> is_proxy;

  // Process.
  qv::Status Start(std::string_view name);
  // A start only if the server is still stopped after run `run` (its run_gen), checked under
  // the same lock as the start itself; else it fails with kCodeSuperseded and leaves no trace.
  qv::Status StartAfterRun(std::string_view name, int64_t run);
  qv::Status Stop(std::string_view name);
  qv::Status Kill(std::string_view name);
  qv::Status CommandEcho(std::string_view name, std::string_view command, std::string_view echo);
  qv::Status Command(std::string_view name, std::string_view command);
  void ShutdownAll(std::chrono::milliseconds limit);
  qv::Status OpenDir(std::string_view name, std::string_view sub);
  qv::Status Restart(std::string_view name);
  qv::Status StopWait(std::string_view name, std::string_view what);
  qv::Status StopAndWait(std::string_view name, std::chrono::milliseconds limit);
  bool Closing() const { return closing_.load(); }
  // Whether the software id is a proxy (is_proxy, or the software registry when unset).
  bool IsProxy(std::string_view core) const;

  // World guards.
  Result<Release> UseWorldInstance(const std::shared_ptr<Instance>& inst, const std::string& reason);
  std::string WorldUsers(std::string_view name) const;
  std::string WorldBusy(std::string_view name) const;
  Result<Release> BeginWorldChangeInstance(const std::shared_ptr<Instance>& inst,
                                           const std::string& reason);
  Result<Release> BeginWorldRecovery(std::string_view name, const std::string& reason);
  Result<Release> BeginWorldChange(std::string_view name, const std::string& reason, bool force);
  Result<Release> BeginWorldChangeInstanceForce(const std::shared_ptr<Instance>& inst,
                                                const std::string& reason, bool force);
  class WorldIntent;
  Result<std::shared_ptr<WorldIntent>> BeginWorldIntentInstance(const std::shared_ptr<Instance>& inst,
                                                                const std::string& reason);
  void SetWorldBlock(std::string_view name, std::string message);
  std::map<std::string, std::string> WorldBlocked() const;
  // Whether the server's folder held records of world changes (or could not be looked into)
  // when it was loaded: one without has nothing to recover at start.
  bool HadWorldRecordsAtLoad(std::string_view name) const;

  // Loading; the constructor calls it once. A damaged piece never stops it: a server folder
  // whose settings cannot be taken becomes a damaged entry, a folder that cannot be read an
  // unreadable place, and everything else loads.
  void LoadAll();
  std::vector<DamagedServer> Damaged() const;  // in the order they were found
  std::vector<UnavailableServer> Unavailable() const;  // in the order they were found
  std::vector<UnreadablePlace> UnreadablePlaces() const;
  // The person gives up a servers folder that could not be read: it is no longer read at start,
  // and the unavailable servers listed from it leave the list, which `drop_servers` must allow
  // when there are any (refused naming them otherwise). Nothing on disk is deleted. Returns the
  // names of the servers that left the list.
  Result<std::vector<std::string>> ForgetPlace(const std::string& path, bool drop_servers);
  // The sentences about records of the servers that could not be read and were set aside, at
  // this start or an earlier one (empty when there is nothing to tell).
  std::string SeenAside() const;
  // The person has read it: later starts no longer tell it (the kept files stay).
  Status CloseSeenAside();

  const ManagerOptions& Options() const { return opts_; }
  events::Bus& Bus() const { return *bus_; }

 private:
  friend class Instance;
  // `judged`: its folder was found trusted just now (Retrust), and is not walked again.
  void LoadOne(const std::filesystem::path& dir, std::set<std::string>& seen, bool remembered,
               bool judged = false);
  void NoteDamaged(const std::filesystem::path& dir, std::string reason, bool untrusted = false,
                   std::string command = {}, bool remembered = false);
  // The server `held` not trusted, judged again: loaded when it passes now, its sentence
  // renewed when not. One at a time: the walk is done once for all who ask together.
  Result<std::shared_ptr<Instance>> Retrust(const DamagedServer& held);
  std::mutex retrust_mu_;  // taken before mu_
  void NoteUnreadable(const std::string& path, std::string reason);
  void NoteUnavailable(const std::filesystem::path& dir, std::string reason);
  // The servers recorded in a servers folder whose folders are not there (all of them, when the
  // servers folder cannot be read) are listed as unavailable under their names, unless listed.
  void NoteMissingServers(const std::string& root, const std::string& why, bool readable,
                          std::set<std::string>& seen);
  // The record of what is listed now, written when it changed.
  std::filesystem::path SeenFile() const;
  void SaveSeen();
  std::mutex seen_mu_;                  // one write of the record at a time; taken before mu_
  std::vector<SeenServer> seen_;        // guarded by mu_: the record as read at start
  std::vector<SeenServer> seen_saved_;  // guarded by seen_mu_: what the file holds
  std::string seen_aside_;              // guarded by mu_
  // Guarded by seen_mu_: the record read at start was damaged and could not be moved aside, so
  // it is not written over.
  bool seen_held_ = false;
  // The folder of the unavailable server of the name (and of the folder `dir`, when given).
  std::optional<std::filesystem::path> UnavailableDir(std::string_view name,
                                                      std::string_view dir) const;
  Status ForgetUnavailable(std::string_view name, bool delete_files,
                           const std::filesystem::path& found);
  std::vector<DamagedServer> damaged_;           // guarded by mu_
  std::vector<UnavailableServer> unavailable_;  // guarded by mu_
  std::vector<UnreadablePlace> unreadable_;      // guarded by mu_
  bool IsRegisteredLocked(const std::shared_ptr<Instance>& inst) const;
  // A registered server (or a reserved name) that differs from the name only in letter case
  // (or is it, for the reservations).
  std::optional<std::string> CaseTwinLocked(std::string_view name) const;
  std::optional<std::string> CreatingTwinLocked(std::string_view name) const;
  // A listed server (registered, damaged or unavailable) of the name, else one whose name
  // differs from it only in letter case.
  std::optional<std::string> ListedTwinLocked(std::string_view name) const;
  // Start and StartAfterRun (`after_run`: the run the server must still be stopped after).
  qv::Status DoStart(std::string_view name, std::optional<int64_t> after_run);
  // `checks`: the files' checks made before the lock (server.cpp), or none to make them here.
  qv::Status StartLocked(const std::shared_ptr<Instance>& inst, const std::vector<PortPeer>& peers,
                         std::optional<StartChecks>& checks);
  // `java`: what failed is the server's Java, which another one can take the place of.
  qv::Status StartFailed(Instance& inst, Error err, bool echo, bool java = false);
  qv::Status CheckStartPort(Instance& inst, const std::vector<PortPeer>& peers);
  // A start holds its game port from the request until its run has ended or the start failed,
  // so a second start on the port is refused by order, before the first JVM has bound it. The
  // hold's id (0 when none was taken: no port to probe, or the server holds one already), or
  // the busy port naming the server that holds it.
  Result<std::uint64_t> TakePort(const Instance& inst, const std::vector<PortPeer>& peers);
  void GivePort(std::string_view name, std::uint64_t take);
  void ReadConsole(std::shared_ptr<Instance> inst, std::shared_ptr<Proc> p, int64_t gen);
  bool MarkUserStop(Instance& inst, const std::shared_ptr<Proc>& p, std::string_view note = {});
  bool AskStopLocked(Instance& inst, std::string_view note);
  bool KnownJava(const std::string& path) const;
  qv::Status StopWaitInst(const std::shared_ptr<Instance>& inst, std::string_view what);
  void Spawn(std::function<void(std::stop_token)> fn);

  ManagerOptions opts_;
  events::Bus* bus_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Instance>, std::less<>> insts_;
  std::set<std::string, std::less<>> creating_;
  std::set<std::string, std::less<>> packing_;
  std::map<std::string, std::shared_ptr<WorldIntent>, std::less<>> world_intent_;
  std::map<std::string, std::string, std::less<>> world_hold_;
  std::map<std::string, std::string, std::less<>> world_block_;
  std::set<std::string, std::less<>> world_records_;
  std::map<std::string, std::map<std::string, int>, std::less<>> world_use_;
  // The game ports held by starts, by server name.
  struct PortHold {
    std::string host;
    int port = 0;
    std::uint64_t take = 0;
  };
  std::map<std::string, PortHold, std::less<>> port_holds_;
  std::uint64_t port_takes_ = 0;
  // The game ports of servers being created, by name. Its lock is held while the registered
  // servers' ports are read, so two creations never both find a port free.
  mutable std::mutex creating_ports_mu_;
  std::map<std::string, int, std::less<>> creating_ports_;
  WorldPlacer world_placer_;
  WorldReleaseFn world_release_;

  mutable std::mutex auto_mu_;
  std::function<void(const AutoAction&)> auto_hook_;
  std::function<void(const std::string&)> start_hook_;
  std::function<void(const std::string&, const std::string&)> line_hook_;

  std::atomic<bool> closing_{false};

  // Threads of runs (console readers, watchdogs, difficulty commands); joined at destruction.
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex threads_mu_;
  std::vector<Worker> threads_;
  bool threads_closed_ = false;  // set by the destructor; later work is not started
};

// A pending world replacement of one server: keeps starts and other world work away and
// becomes an exclusive hold once the server has stopped (Change).
class Manager::WorldIntent : public std::enable_shared_from_this<Manager::WorldIntent> {
 public:
  WorldIntent(Manager* m, std::shared_ptr<Instance> i, std::string why)
      : m_(m), i_(std::move(i)), why_(std::move(why)) {}
  qv::Status Change();
  void Release();
  const std::string& Why() const { return why_; }

 private:
  friend class Manager;
  Manager* m_;
  std::shared_ptr<Instance> i_;
  std::string why_;
  bool held_ = false;  // under the manager's mu
};

// The start-block message that the server folder's world-import journals call for, or empty.
std::string PendingWorldTx(const std::filesystem::path& dir);
// `records`, when given, is set when the folder holds any world-change record or cannot be
// looked into.
std::string PendingWorldTx(const atomicfile::ServerFolder& sf, bool* records = nullptr);

// The decoded console line: "gbk", "utf-8", or (empty/"auto") UTF-8 when valid, else GBK.
std::string DecodeConsole(std::string_view raw, std::string_view encoding);

// Whether the command stops a server of that software.
bool StopCommand(std::string_view core, std::string_view command);
// Whether the console line announces that the game is ready.
bool ServerReady(std::string_view line);
using mcsrc::VersionLess;
// The command that applies server.properties' difficulty on games from 26.1, or empty.
std::string DifficultyCommand(std::string_view mc, const std::map<std::string, std::string>& props);

}  // namespace qv::inst
