/*
 * Keeps the registry of game servers: finds their folders at start, sorts each into loaded,
 * damaged or unavailable, and then answers lookups, creation, settings changes and deletion. The
 * constructor runs the whole scan before automation starts, so nothing automatic sees a
 * half-filled list. Server folders lead through LoadOne, which either registers an Instance or
 * records why it could not; Get later turns those records into errors, or judges an untrusted
 * folder again. The registry and its marks are shared under mu_, while each instance's settings
 * and process state are under its own proc_mu. Where locks nest, seen_mu_, retrust_mu_ and
 * creating_ports_mu_ are taken before mu_, and that order must be kept.
 */
#include "inst/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "app/config.h"
#include "app/datadir.h"
#include "app/trust.h"
#include "atomicfile/fault.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/serverfolder.h"
#include "inst/fileio.h"
#include "base/ascii.h"
#include "base/brackets.h"
#include "base/log.h"
#include "inst/launch.h"
#include "java/runtime.h"
#include "java/scan.h"
#include "inst/props.h"
#include "inst/realpath.h"
#include "inst/schedule.h"
#include "mclog/mclog.h"
#include "platform/fs.h"
#include "winname/winname.h"

namespace qv::inst {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The result is a view into the caller's text, so it must not outlive that text. Only the six
// ASCII blanks are cut, whatever the locale; text of blanks alone gives an empty view.
std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Instance

Instance::Instance(Settings s, fs::path dir)
    : settings(std::move(s)),
      dir_(std::move(dir)),
      name_(settings.name),
      console_(procutil::NewConsole()),
      bus_(&events::Default()) {}

// An empty state means the server has not been started, so callers can compare with "stopped" and
// need not know about the empty form.
std::string Instance::Status() const {
  std::lock_guard l(proc_mu);
  return state.empty() ? "stopped" : state;
}

// Returns a copy made under proc_mu, so the caller can read many fields that belong together
// without holding the lock while it does slow work.
Settings Instance::SettingsSnapshot() const {
  std::lock_guard l(proc_mu);
  return settings;
}

Instance::Mem Instance::MemSnapshot() const {
  std::lock_guard l(proc_mu);
  return {settings.xmx_mb, settings.xms_mb, settings.console_encoding};
}

Policies Instance::PoliciesSnapshot() const {
  std::lock_guard l(proc_mu);
  return settings.policies;
}

std::vector<std::string> Instance::ExtraJVMSnapshot() const {
  std::lock_guard l(proc_mu);
  return settings.extra_jvm;
}

std::optional<WorldFrom> Instance::WorldFromSnapshot() const {
  std::lock_guard l(proc_mu);
  return settings.world_from;
}

std::string Instance::ConsoleEnc() const {
  std::lock_guard l(proc_mu);
  return settings.console_encoding;
}

// The online list has its own mutex, apart from proc_mu, so console lines can update it while a
// start or a settings change holds the process lock.
std::vector<std::string> Instance::OnlinePlayers() const {
  std::lock_guard l(online_mu_);
  return {online_.begin(), online_.end()};
}

int Instance::OnlineCount() const {
  std::lock_guard l(online_mu_);
  return static_cast<int>(online_.size());
}

int64_t Instance::UptimeSec() const {
  std::lock_guard l(proc_mu);
  // Both conditions are needed: a state of "running" with no recorded start time would otherwise
  // count from the clock's epoch and give decades of uptime.
  if (state != "running" || started_at == system_clock::time_point{}) return 0;
  return duration_cast<seconds>(system_clock::now() - started_at).count();
}

// Reads server.properties from disk at each call, so an edit made outside the program shows at
// once.
int Instance::Port() const { return PortIn(JavaPropsOf(dir_ / "server.properties")); }

// Takes the port from properties already read. A missing, non-numeric or zero value gives 25565,
// the game's default; text after the leading digits is ignored, so " 25570x" gives 25570 and "abc"
// gives 25565.
int Instance::PortIn(const std::map<std::string, std::string>& props) {
  auto it = props.find("server-port");
  if (it == props.end()) return 25565;
  std::string_view v = Trim(it->second);
  int64_t n = 0;
  size_t i = 0;
  // The bound on n is tested before each multiplication, so a long row of digits stops the loop
  // early and n cannot overflow: the largest it can reach is 100000000 * 10 + 9.
  while (i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])) && n <= 100000000) {
    n = n * 10 + (v[i] - '0');
    i++;
  }
  // When i is 0 no digit was read, which n alone could not tell from a written "0"; both fall back
  // to the default.
  if (i == 0 || n <= 0 || n > INT32_MAX) return 25565;
  return static_cast<int>(n);
}

std::string Instance::LastStartError() const {
  std::lock_guard l(proc_mu);
  return start_err;
}

std::string Instance::LastStartCommand() const {
  std::lock_guard l(proc_mu);
  return start_cmd;
}

std::optional<PortBusy> Instance::LastStartPortBusy() const {
  std::lock_guard l(proc_mu);
  return start_busy;
}

bool Instance::LastStartJava() const {
  std::lock_guard l(proc_mu);
  return start_java;
}

system_clock::time_point Instance::LastStart() const {
  std::lock_guard l(proc_mu);
  return started_at;
}

int Instance::PID() const {
  std::lock_guard l(proc_mu);
  // A run record can exist without a child process, so both pointers are tested; 0 means there is
  // no process to name.
  return proc && proc->cmd ? proc->cmd->Pid() : 0;
}

// The version and the path are read under one lock, so a SetJava going on at the same time cannot
// give the new version with the old path.
std::pair<int, std::string> Instance::JavaSnapshot() const {
  std::lock_guard l(proc_mu);
  return {settings.java_major, settings.java_path};
}

bool Instance::JavaMissing() const {
  // Trim's view points into the temporary pair, which lives only to the end of this statement;
  // building a string here copies the text in time.
  std::string p(Trim(JavaSnapshot().second));
  if (p.empty()) return true;
  std::error_code ec;
  auto st = fs::status(p, ec);
  // The status follows links, so a link whose target is gone counts as missing, and so does a path
  // that leads to a folder. Whether the file can run is not tested here.
  return ec || !fs::exists(st) || fs::is_directory(st);
}

// Lists, by relative path, the candidate files that exist in an adopted server's folder. A server
// that was not adopted gives an empty list.
std::vector<std::string> Instance::QuarvaneFiles(const atomicfile::ServerFolder& sf) const {
  Settings s = SettingsSnapshot();
  if (!s.adopted) return {};
  std::vector<std::string> cands = {"run.bat", "run.sh", "run.before-quarvane.bat"};
  // The two argument files count only for a launch target with the prefix "args:"; with another
  // target they are not claimed as the program's.
  if (std::string_view(s.launch_target).starts_with("args:")) {
    cands.push_back("user_jvm_args.txt");
    cands.push_back("user_jvm_args.before-quarvane.txt");
  }
  for (const char* c : {"log4j2_112-116.xml", "log4j2_17-111.xml", "gameai.json", "gameai-state.json",
                        ".quarvane", "config/quarvane"}) {
    cands.push_back(c);
  }
  std::vector<std::string> out;
  // Asked through the door: a folder on the way that leads out is no file of ours.
  for (auto& c : cands) {
    auto st = sf.Stat(c, /*follow=*/false);
    // Two levels are tested: the look itself may fail or be refused, and a look that worked may
    // find nothing. In both cases the name is left out.
    if (st && st->has_value()) out.push_back(c);
  }
  return out;
}

std::string Instance::LastExit() const {
  std::lock_guard l(proc_mu);
  return last_exit;
}

// Turns a console line into a change of the online list and an event. Lines that are neither a
// join nor a leave end here without taking the lock.
void Instance::TrackPlayers(std::string_view line) {
  auto parsed = mclog::Parse(line);
  if (!parsed.IsJoin() && !parsed.IsLeave()) return;
  bool changed;
  {
    std::lock_guard l(online_mu_);
    if (parsed.IsJoin()) {
      // insert and erase report whether the set really changed. A second join line for a player
      // already listed, or a leave for one not listed, therefore publishes nothing.
      changed = online_.insert(parsed.player).second;
    } else {
      changed = online_.erase(parsed.player) > 0;
    }
  }
  if (!changed) return;
  // Published after online_mu_ is released, so a subscriber may ask for OnlinePlayers or
  // OnlineCount without blocking on a lock its own thread holds.
  bus_->Publish(parsed.IsJoin() ? events::kPlayerJoin : events::kPlayerLeave,
                {{"instance", name_}, {"player", parsed.player}});
}

// Empties the list in one go and publishes no leave events for the players dropped.
void Instance::ClearOnline() {
  std::lock_guard l(online_mu_);
  online_.clear();
}

// ---------------------------------------------------------------------------------------
// Manager: registry

Manager::Manager(ManagerOptions opts)
    : opts_(std::move(opts)), bus_(opts_.bus ? opts_.bus : &events::Default()) {
  // The scan must be complete before automation starts on the next line, because the automation
  // threads work on this manager's list.
  LoadAll();
  StartAutomation(*this, [this](std::function<void(std::stop_token)> fn) { Spawn(std::move(fn)); });
}

// Shutdown order matters: first close the door to new threads, then ask the old ones to stop, then
// kill the children so that blocked readers wake, and only then join. Joining before the kill
// could wait for as long as a server keeps running.
Manager::~Manager() {
  std::vector<Worker> threads;
  {
    std::lock_guard l(threads_mu_);
    // From here Spawn drops its task. Without the flag, a task started during shutdown could add a
    // thread after the list was taken, and nothing here would join it.
    threads_closed_ = true;
    // The threads are moved to a local list so that they are joined without threads_mu_; one that
    // calls Spawn while it winds down would otherwise block on the lock and never end.
    threads.swap(threads_);
  }
  // Every thread is asked before the first is joined, so they wind down side by side and not one
  // after another.
  for (auto& w : threads) w.thread.request_stop();
  // Runs still going end with their children: killing them ends their readers.
  std::vector<std::shared_ptr<Instance>> all;
  {
    std::lock_guard l(mu_);
    // Copied out so that mu_ is free before each proc_mu is taken; the shared pointers also keep
    // the instances alive through the kill.
    for (auto& [_, i] : insts_) all.push_back(i);
  }
  for (auto& i : all) {
    std::lock_guard l(i->proc_mu);
    if (i->proc && i->proc->cmd) {
      // Set before the kill and under the same lock, so whoever takes proc_mu next finds the mark
      // together with the ended process.
      i->killing = true;
      i->proc->cmd->Kill();
    }
  }
  threads.clear();  // joins
}

// Runs fn on a thread of the manager's own, which the destructor stops and joins. A task that runs
// long must watch its stop_token, or shutdown waits for it.
void Manager::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard l(threads_mu_);
  if (threads_closed_) return;
  // Join the threads that have finished, so a long-running program does not collect them.
  std::erase_if(threads_, [](Worker& w) { return w.done->load(); });
  // The flag is shared between the worker record and the thread, because records move when the
  // vector grows or is swapped and a reference into one would dangle.
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({done, std::jthread([fn = std::move(fn), done](std::stop_token st) {
                        fn(st);
                        // Stored as the thread's last act, so when a later Spawn erases this
                        // record, the join in the jthread's destructor has next to nothing to wait
                        // for.
                        done->store(true);
                      })});
}

// Builds the lists once, from the constructor. The servers folders go first and the remembered
// single folders after them, with one set of keys for both, so a remembered folder that also lies
// in a servers folder is taken once.
void Manager::LoadAll() {
  std::vector<std::string> roots = opts_.roots ? *opts_.roots : app::InstanceRoots();
  std::vector<std::string> dirs = opts_.instance_dirs ? *opts_.instance_dirs : app::InstanceDirs();
  std::set<std::string> seen;
  // The record of the last run is read before any folder is looked at: NoteUnavailable takes old
  // names from it, and NoteMissingServers compares the disk with it.
  if (fs::path file = SeenFile(); !file.empty()) {
    SeenRecord record = ReadSeen(file);
    {
      std::lock_guard w(seen_mu_);
      // While this is set SaveSeen writes nothing, so the record on disk stays as it is for the
      // whole run.
      seen_held_ = record.held;
    }
    std::lock_guard l(mu_);
    seen_ = std::move(record.servers);
    seen_aside_ = std::move(record.aside);
  }
  for (auto& root : roots) {
    if (root.empty()) continue;
    std::error_code ec;
    std::vector<fs::path> subs;
    // On an error increment turns the iterator into the end one, so the loop stops and ec still
    // holds the reason for the tests below.
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code ec2;
      // The entry's own error code is kept apart, so one entry that cannot be examined is skipped
      // and does not pass for a failure of the whole folder. Links to folders count as folders.
      if (it->is_directory(ec2)) subs.push_back(it->path());
    }
    // One folder that cannot be read keeps only its own servers off the list; what was listed
    // before a failure part-way is still loaded. A folder that is gone is named too: its
    // servers are missing from the list, and nothing may quietly make it again at its old path.
    if (ec == std::errc::no_such_file_or_directory) {
      NoteUnreadable(root, "找不到这个文件夹（移动硬盘没接上？）");
    } else if (ec) {
      NoteUnreadable(root, ec.value() == ENOTDIR
                               ? "这个位置上是一个文件，不是文件夹"
                               : "读不了这个文件夹：" + atomicfile::WhyUnreadable(ec.value()));
    }
    // Directory order is arbitrary and the first server loaded keeps a disputed name. Sorting
    // makes the same one win at every start.
    std::sort(subs.begin(), subs.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    // These folders were merely found, not remembered, so one without an instance.json is passed
    // over in silence.
    for (auto& d : subs) LoadOne(d, seen, false);
    // A folder that is gone takes none of its servers off the list; neither does a servers
    // folder made again empty (the default one is made at every start).
    NoteMissingServers(root,
                       !ec || ec == std::errc::no_such_file_or_directory
                           ? std::string("（移动硬盘没接上？）")
                           : fmt::format("（存放它的文件夹 {} 读不了）", root),
                       !ec, seen);
  }
  for (auto& d : dirs) {
    // Passed as remembered: if such a folder is gone or holds no server now, it is listed with the
    // reason and not skipped.
    if (!d.empty()) LoadOne(d, seen, true);
  }
  // Saved only after both passes, so the record holds the servers that are unavailable as well and
  // they are still known at the next start.
  SaveSeen();
}

// An explicit seen_file wins. When the roots were given by option but no file was, the path is
// empty, which turns the record off: nothing is read at load and SaveSeen returns at once.
fs::path Manager::SeenFile() const {
  if (opts_.seen_file) return *opts_.seen_file;
  if (opts_.roots) return {};
  fs::path data = opts_.data_dir.empty() ? app::DataDir() : opts_.data_dir;
  return data.empty() ? fs::path() : data / "servers-seen.json";
}

// Compares the servers recorded under this root with what was just loaded, and lists the lost ones
// as unavailable. It must run after the root's folders were loaded, or each recorded server would
// look lost.
void Manager::NoteMissingServers(const std::string& root, const std::string& why, bool readable,
                                 std::set<std::string>& seen) {
  const std::string clean_root = CleanPath(root);
  std::vector<SeenServer> held;
  {
    std::lock_guard l(mu_);
    for (const auto& s : seen_) {
      if (s.root != clean_root || insts_.count(s.name)) continue;
      // In a folder that reads, only a server whose own folder is gone; one whose folder is
      // there but holds no server any more was taken away by the person.
      struct stat st{};
      // lstat does not follow links, so a link left at the path still counts as there even when
      // its target is gone. Errors other than the two for a missing path, such as a denied one, do
      // not prove the folder gone either.
      if (readable && !(::lstat(s.dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))) {
        continue;
      }
      if (std::any_of(unavailable_.begin(), unavailable_.end(),
                      [&](const UnavailableServer& u) { return u.name == s.name; })) {
        continue;
      }
      held.push_back(s);
    }
  }
  // Done in a second loop without mu_ around it, so that resolving paths and writing the log do
  // not hold up other users of the registry.
  for (const auto& s : held) {
    // A remembered folder inside it is this server: it is listed once.
    seen.insert("path:" + RealPathLenient(s.dir));
    std::string reason = fmt::format("找不到文件夹 {}{}", s.dir, why);
    log::Printf("服务器「{}」现在用不了，列表里标成了找不到文件夹：{}", s.name, reason);
    std::lock_guard l(mu_);
    unavailable_.push_back({s.name, s.dir, std::move(reason)});
  }
}

// Writes the loaded and the unavailable servers, each with its folder and the parent it lies in.
// To be called without mu_, which it takes itself.
void Manager::SaveSeen() {
  fs::path file = SeenFile();
  if (file.empty()) return;
  // Held through the write, so two savers cannot interleave and leave the older list on disk. It
  // is taken before mu_, and mu_ is given up before the file is written.
  std::lock_guard w(seen_mu_);
  if (seen_held_) return;
  std::vector<SeenServer> now;
  {
    std::lock_guard l(mu_);
    auto add = [&](const std::string& name, const fs::path& dir) {
      std::string clean = CleanPath(dir.string());
      now.push_back({name, clean, CleanPath(fs::path(clean).parent_path().string())});
    };
    for (const auto& [name, inst] : insts_) add(name, inst->Dir());
    for (const auto& u : unavailable_) add(u.name, u.dir);
  }
  // An unchanged list costs no write. The copy compared with is updated only after a write that
  // worked, so a failed one is tried again at the next call.
  if (now == seen_saved_) return;
  if (auto st = WriteSeen(file, now); !st) {
    log::Printf("没能记下各个服务器文件夹里有哪些服务器：{}", st.error().message);
    return;
  }
  seen_saved_ = std::move(now);
}

std::string Manager::SeenAside() const {
  std::lock_guard l(mu_);
  return seen_aside_;
}

// The notice is cleared in memory only once that is recorded on disk; on failure it stays, so what
// is shown and what is stored agree.
Status Manager::CloseSeenAside() {
  fs::path file = SeenFile();
  std::lock_guard w(seen_mu_);
  if (!file.empty()) {
    if (auto st = inst::CloseSeenAside(file); !st) {
      return Fail(Wrap("没能记下这条提示已经看过：", st.error()));
    }
  }
  std::lock_guard l(mu_);
  seen_aside_.clear();
  return Ok();
}

std::vector<DamagedServer> Manager::Damaged() const {
  std::lock_guard l(mu_);
  return damaged_;
}

std::vector<UnavailableServer> Manager::Unavailable() const {
  std::lock_guard l(mu_);
  return unavailable_;
}

namespace {

// Whether an unavailable server was listed from the servers folder `root` (already cleaned).
bool ListedFrom(const UnavailableServer& u, const std::string& root) {
  // The folder is cleaned before its parent is taken: the standard library gives "/srv/a" as the
  // parent of "/srv/a/", not "/srv". Only direct children match; for "/srv/a/b" the parent is
  // "/srv/a".
  return CleanPath(fs::path(CleanPath(u.dir.string())).parent_path().string()) == root;
}

// Each name carries its own quotes and there is no separator, so "a" and "b" give 「a」「b」; an empty
// list gives empty text.
std::string NamesInQuotes(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += fmt::format("「{}」", n);
  return out;
}

}  // namespace

// Completes copies of the noted places with what can change after the scan: the servers still
// listed as unavailable from each one, and whether the place is the default servers folder. The
// stored entries are not altered.
std::vector<UnreadablePlace> Manager::UnreadablePlaces() const {
  const std::string own = opts_.roots ? std::string() : CleanPath(app::DefaultServersDir().string());
  std::lock_guard l(mu_);
  std::vector<UnreadablePlace> out = unreadable_;
  for (auto& p : out) {
    const std::string root = CleanPath(p.path);
    p.own = !own.empty() && root == own;
    for (const auto& u : unavailable_) {
      if (ListedFrom(u, root)) p.servers.push_back(u.name);
    }
  }
  return out;
}

// Drops a place that could not be read from the configuration and the lists, and returns the names
// of the servers that went with it. When servers are listed from it and drop_servers is false, it
// refuses and names them, so the caller can ask first.
Result<std::vector<std::string>> Manager::ForgetPlace(const std::string& path, bool drop_servers) {
  const std::string root = CleanPath(path);
  std::vector<UnavailableServer> held;
  {
    std::lock_guard l(mu_);
    // Only a place noted in this run qualifies. One that reads, or was already forgotten, is
    // refused before anything changes.
    if (std::none_of(unreadable_.begin(), unreadable_.end(),
                     [&](const UnreadablePlace& p) { return CleanPath(p.path) == root; })) {
      return Fail(NotFound(fmt::format(
          "{} 不是这次启动时读不出来的服务器文件夹，没有改动；刷新页面后再看", path)));
    }
    for (const auto& u : unavailable_) {
      if (ListedFrom(u, root)) held.push_back(u);
    }
  }
  if (!opts_.roots && root == CleanPath(app::DefaultServersDir().string())) {
    return Fail(Conflict(fmt::format(
        "{} 是 Quarvane 自己的服务器文件夹，每次启动都会用到，不能忘掉；它里面找不到的服务器可以一台台移除",
        path)));
  }
  std::vector<std::string> names;
  for (const auto& u : held) names.push_back(u.name);
  if (!names.empty() && !drop_servers) {
    return Fail(Conflict(fmt::format(
        "服务器文件夹 {} 里还记着服务器{}，没有忘掉它；要连这些服务器一起从列表里移除，确认后再试",
        path, NamesInQuotes(names))));
  }
  // The folder and the remembered server folders in it are what bring them back at the next
  // start: forgetting holds only once the configuration without them is saved.
  if (!opts_.roots) {
    std::set<std::string> dirs;
    for (const auto& u : held) dirs.insert(Lower(RealPathLenient(u.dir)));
    auto saved = app::ForgetServersFolder(root, [&](const std::string& d) {
      // Remembered folders are matched by resolved path without regard to letter case. When the
      // folders came from an option they are not the configuration's, and none is dropped.
      return !opts_.instance_dirs && dirs.count(Lower(RealPathLenient(d))) > 0;
    });
    if (!saved) return Fail(Wrap("没能忘掉这个服务器文件夹：", saved.error()));
  }
  {
    std::lock_guard l(mu_);
    std::erase_if(unreadable_, [&](const UnreadablePlace& p) { return CleanPath(p.path) == root; });
    // Just the entries collected above are erased, by name and folder, so one added while the
    // configuration was being saved is kept.
    std::erase_if(unavailable_, [&](const UnavailableServer& u) {
      return std::any_of(held.begin(), held.end(), [&](const UnavailableServer& h) {
        return h.name == u.name && h.dir == u.dir;
      });
    });
  }
  SaveSeen();
  log::Printf("忘掉了服务器文件夹 {}{}，磁盘上的文件都没动", path,
              names.empty() ? std::string() : "，从列表里移除了服务器" + NamesInQuotes(names));
  return names;
}

void Manager::NoteUnreadable(const std::string& path, std::string reason) {
  log::Printf("服务器文件夹 {} 读不出来：{}；里面记着的服务器在列表里标成了用不了", path, reason);
  std::lock_guard l(mu_);
  unreadable_.push_back({path, std::move(reason)});
}

namespace {

// The name a server is listed under when its document cannot be read: its folder's.
std::string FolderName(const fs::path& dir) {
  // Normalising "/srv/a/" keeps the trailing slash, which leaves the file name empty; going to the
  // parent then gives "/srv/a" and the name "a". For "/" the name stays empty and the path itself
  // is used.
  fs::path clean = dir.lexically_normal();
  if (clean.filename().empty()) clean = clean.parent_path();
  std::string name = clean.filename().string();
  return name.empty() ? dir.string() : name;
}

}  // namespace

void Manager::NoteUnavailable(const fs::path& dir, std::string reason) {
  // The name it was listed under: an adopted server's name need not be its folder's.
  std::string name = FolderName(dir);
  {
    std::lock_guard l(mu_);
    const std::string clean = CleanPath(dir.string());
    for (const auto& s : seen_) {
      // The recorded name wins over the folder's, so the server keeps the name the user knows and
      // ListedTwinLocked keeps others from taking it.
      if (s.dir == clean) name = s.name;
    }
  }
  log::Printf("服务器「{}」现在用不了，列表里标成了找不到文件夹：{}", name, reason);
  std::lock_guard l(mu_);
  // The last field is set only for entries made here; those from NoteMissingServers leave it at
  // its default.
  unavailable_.push_back({std::move(name), dir, std::move(reason), true});
}

// Lists a server that is there but was not loaded. An untrusted one keeps its command and
// remembered flag, which Retrust needs to judge and load it again.
void Manager::NoteDamaged(const fs::path& dir, std::string reason, bool untrusted,
                          std::string command, bool remembered) {
  std::string name = FolderName(dir);
  if (untrusted) {
    log::Printf("服务器「{}」列表里标成了不可信：{}", name, reason);
  } else {
    log::Printf("服务器「{}」的 instance.json 用不了，列表里标成了读不出来，文件原样没动：{}（{}）",
                name, reason, dir.string());
  }
  std::lock_guard l(mu_);
  damaged_.push_back(
      {std::move(name), dir, std::move(reason), untrusted, std::move(command), remembered});
}

namespace {

// What follows from a server folder found not trusted.
constexpr std::string_view kNotLoaded =
    "这台服务器没有载入，也不会启动；改好后再启动它（或在列表里点「重新检查」）就能管理它";

}  // namespace

// Decides the fate of one folder: skipped, unavailable, damaged or registered. Steps go from the
// outside in: the folder itself, then trust, then the document, then the name, and each must pass
// before the next is looked at. With judged set the caller has just checked trust, and the check
// is not repeated.
void Manager::LoadOne(const fs::path& dir, std::set<std::string>& seen, bool remembered,
                      bool judged) {
  // One folder reached twice (a remembered folder inside a folder of servers, a link) is
  // loaded once. Folders whose paths differ only in letter case are different folders here and
  // both are loaded: taking them for one would hide a server that is on the disk.
  std::string key;
  int stat_err = 0;
  bool is_dir = false;
  // stat follows links, so a link and its target share device and inode and get one key. A path
  // that cannot be examined has neither, and falls back to its resolved path, the form
  // NoteMissingServers also puts into the set.
  if (struct stat st{}; stat(dir.c_str(), &st) == 0) {
    is_dir = S_ISDIR(st.st_mode);
    key = fmt::format("ino:{}:{}", static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino));
  } else {
    stat_err = errno;
    key = "path:" + RealPathLenient(dir);
  }
  // Only a test: the key is added further down, where the folder turns out to be a server or a
  // remembered one. A plain folder leaves no key.
  if (seen.count(key)) return;
  // A remembered folder was an adopted server's: when it is not there the server is listed as
  // unavailable, so that it is not silently lost and nothing else takes its name.
  if (remembered && (stat_err == ENOENT || stat_err == ENOTDIR)) {
    seen.insert(key);
    NoteUnavailable(dir, fmt::format("找不到文件夹 {}（移动硬盘没接上？）", dir.string()));
    return;
  }
  if (remembered && stat_err == 0 && !is_dir) {
    seen.insert(key);
    NoteUnavailable(dir, fmt::format("记住的服务器文件夹 {} 现在是一个文件，不是文件夹", dir.string()));
    return;
  }
  // What another user could have written is not even read.
  std::error_code doc_ec;
  if (auto trusted = judged ? Ok() : app::CheckServerFolder(dir, kNotLoaded);
      !trusted && (remembered || fs::exists(fs::symlink_status(dir / "instance.json", doc_ec)))) {
    seen.insert(key);
    NoteDamaged(dir, trusted.error().message, /*untrusted=*/true, trusted.error().command,
                remembered);
    return;
  }
  // One opening of the folder for the document and the records of a world change cut short.
  auto sf = atomicfile::ServerFolder::Open(dir);
  // A folder that would not open is turned into the same kind of failure as a document that would
  // not read, so one branch below handles both.
  auto s = sf ? ReadSettings(*sf) : Result<Settings>(Fail(sf.error()));
  if (!s) {
    // No document: a folder of a servers folder that is no server.
    if (s.error().Is(code::kNotFound)) {
      if (!remembered) return;
      seen.insert(key);
      NoteUnavailable(dir, fmt::format("文件夹 {} 里没有 instance.json 了（被挪走或改了名？）", dir.string()));
      return;
    }
    seen.insert(key);
    NoteDamaged(dir, s.error().message);
    return;
  }
  seen.insert(key);
  // Backup folders and other paths are built from the name, so a name from a document
  // written elsewhere must pass the same rules as a name typed in.
  if (auto st = ValidateName(s->name); !st) {
    NoteDamaged(dir, fmt::format("instance.json 里的名字「{}」用不了：{}", s->name, st.error().message));
    return;
  }
  // Copied before the settings are moved into the instance on the next line; s->name cannot be
  // relied on after that.
  std::string name = s->name;
  auto inst = std::make_shared<Instance>(std::move(*s), dir);
  // Replaces the default bus the constructor set. It happens before the instance enters the
  // registry, so no event can go to the wrong bus.
  inst->bus_ = bus_;
  bool records = false;
  // Read before mu_ is taken, since it goes to the disk. A non-empty text becomes the server's
  // world block, which keeps BeginPackingInstance from starting.
  std::string block = PendingWorldTx(*sf, &records);
  std::optional<fs::path> taken;
  {
    std::lock_guard l(mu_);
    if (auto it = insts_.find(name); it != insts_.end()) {
      // Only the folder is noted under the lock. NoteDamaged takes mu_ itself, so calling it here
      // would deadlock.
      taken = it->second->Dir();
    } else {
      // Two such servers from an earlier release both stay listed, each under its exact name;
      // the user is told, and no folder is renamed.
      if (auto other = CaseTwinLocked(name)) {
        log::Printf("服务器「{}」和「{}」的名字只差大小写，两台都列出来了；建议把其中一台移出列表后换个名字再接管（{}）",
                    name, *other, dir.string());
      }
      insts_[name] = inst;
      if (!block.empty()) world_block_[name] = block;
      if (records) world_records_.insert(name);
    }
  }
  // The server loaded first keeps the name; the other is shown, not hidden.
  if (taken) {
    NoteDamaged(dir, fmt::format("instance.json 里的名字「{}」和文件夹 {} 里的服务器重复了，这台没有载入；"
                                 "改掉其中一台 instance.json 里的 name 后重启 Quarvane",
                                 name, taken->string()));
  }
}

namespace {

// A listed server that cannot be used: the error carries its folder and what is wrong.
Error Unusable(std::string_view code, std::string message, const fs::path& dir,
               const std::string& reason) {
  // Status 409 is the same for each reason; callers tell the cases apart by the code and find the
  // folder and the reason as separate fields, without parsing the message.
  Error e(409, std::move(message));
  e.code = std::string(code);
  e.data = {{"dir", dir.string()}, {"reason", reason}};
  return e;
}

}  // namespace

// Checks an untrusted server's folder again and loads it if it now passes, so a repaired folder
// works without a restart. To be called without mu_, which it takes several times. Each way to
// fail gives an error that matches what the lists then say.
Result<std::shared_ptr<Instance>> Manager::Retrust(const DamagedServer& held) {
  // One attempt at a time: two callers that both found the entry would otherwise both load the
  // folder, and the second would be listed as a duplicate of the first.
  std::lock_guard r(retrust_mu_);
  const auto same = [&](const DamagedServer& d) {
    return d.untrusted && d.name == held.name && d.dir == held.dir;
  };
  {
    // Another caller may have judged it while this one waited.
    std::lock_guard l(mu_);
    if (std::none_of(damaged_.begin(), damaged_.end(), same)) {
      if (auto it = insts_.find(held.name); it != insts_.end()) return it->second;
      return Fail(NotFound(fmt::format("服务器「{}」不存在", held.name)));
    }
  }
  if (auto trusted = app::CheckServerFolder(held.dir, kNotLoaded); !trusted) {
    const Error& e = trusted.error();
    // Still refused: by what is wrong now, which may not be what was wrong at start.
    std::lock_guard l(mu_);
    for (auto& d : damaged_) {
      if (!same(d)) continue;
      d.reason = e.message;
      d.command = e.command;
    }
    return Fail(Unusable(kCodeInstanceUntrusted, e.message, held.dir, e.message)
                    .WithCommand(e.command));
  }
  {
    std::lock_guard l(mu_);
    // Removed before loading, so that a failure in LoadOne leaves one new entry with the present
    // reason and not a second beside the old.
    std::erase_if(damaged_, same);
  }
  log::Printf("服务器「{}」的文件夹已经改好，现在载入：{}", held.name, held.dir.string());
  // A fresh set, because the keys of the start-up scan would serve to skip this very folder.
  std::set<std::string> seen;
  LoadOne(held.dir, seen, held.remembered, /*judged=*/true);
  SaveSeen();
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard l(mu_);
    for (auto& [n, i] : insts_) {
      // Found by folder, not by the old name: the entry was named after its folder, while the
      // loaded server uses the name in its document.
      if (i->Dir() == held.dir) inst = i;
    }
  }
  if (inst) {
    // Called with mu_ released, so the callback may use the manager's lookups. retrust_mu_ is
    // still held, so it must not lead into another Retrust.
    if (late_load) late_load(inst);
    return inst;
  }
  // Its settings could not be taken after all: listed as damaged, in the words of that.
  std::lock_guard l(mu_);
  for (const auto& d : damaged_) {
    if (d.dir == held.dir) return Fail(Unusable(kCodeInstanceDamaged, d.reason, d.dir, d.reason));
  }
  return Fail(NotFound(fmt::format("服务器「{}」不存在", held.name)));
}

// A loaded server wins over damaged and unavailable entries of the same name. Looking up an
// untrusted one can load it, so this call may reach the disk and change the lists.
Result<std::shared_ptr<Instance>> Manager::Get(std::string_view name) {
  std::unique_lock l(mu_);
  auto it = insts_.find(name);
  if (it != insts_.end()) return it->second;
  for (const auto& d : damaged_) {
    if (d.name != name) continue;
    if (d.untrusted) {
      // Copied before the unlock: d refers into damaged_, which may change as soon as the lock is
      // gone, and Retrust needs mu_ for itself.
      const DamagedServer held = d;
      l.unlock();
      return Retrust(held);
    }
    return Fail(Unusable(kCodeInstanceDamaged,
                         fmt::format("服务器「{}」的设置文件 instance.json 用不了：{}。修好它（或从备份放回）后重启 "
                                     "Quarvane 就能管理这台服务器；文件原样留着，程序没有改动它",
                                     name, d.reason),
                         d.dir, d.reason));
  }
  for (const auto& u : unavailable_) {
    if (u.name != name) continue;
    return Fail(Unusable(kCodeInstanceUnavailable,
                         fmt::format("服务器「{}」现在用不了：{}。把文件夹接上或放回原处后重启 Quarvane 就能接着"
                                     "管理它；不再用它的话，可以在服务器列表里把它移除（不会删除任何文件）",
                                     name, u.reason),
                         u.dir, u.reason));
  }
  return Fail(NotFound(fmt::format("服务器「{}」不存在", name)));
}

// Newest server first; servers with equal creation times keep the registry's order.
std::vector<std::shared_ptr<Instance>> Manager::List() const {
  std::vector<std::shared_ptr<Instance>> out;
  {
    std::lock_guard l(mu_);
    for (auto& [_, i] : insts_) out.push_back(i);
  }
  std::vector<std::pair<system_clock::time_point, std::shared_ptr<Instance>>> keyed;
  // Each creation time is read once, before sorting. Comparing through fresh snapshots would lock
  // and copy all settings at each comparison, and would do so under mu_ if it were done in the
  // loop above.
  for (auto& i : out) keyed.emplace_back(i->SettingsSnapshot().created_at, i);
  std::stable_sort(keyed.begin(), keyed.end(), [](auto& a, auto& b) { return a.first > b.first; });
  out.clear();
  for (auto& [_, i] : keyed) out.push_back(i);
  return out;
}

namespace {

Error ErrCaseTwin(const std::string& existing) {
  return BadRequest(fmt::format(
      "已经有一个名字只差大小写的服务器「{}」，两台服务器的名字不能只差大小写，请换一个名字",
      existing));
}

}  // namespace

std::string Manager::NameKey(std::string_view name) { return winname::Fold(name); }

// Finds a loaded server whose name differs from this one but folds to the same key, for example
// "Lobby" for "lobby". The exact name is not reported, so callers must test for that themselves.
// The caller holds mu_.
std::optional<std::string> Manager::CaseTwinLocked(std::string_view name) const {
  std::string key = NameKey(name);
  for (auto& [n, _] : insts_) {
    if (n != name && NameKey(n) == key) return n;
  }
  return std::nullopt;
}

std::optional<std::string> Manager::CreatingTwinLocked(std::string_view name) const {
  std::string key = NameKey(name);
  for (auto& k : creating_) {
    // creating_ holds names and folder keys together; those with the prefix "dir:" are folders and
    // must not be compared as names.
    if (!k.starts_with("dir:") && NameKey(k) == key) return k;
  }
  return std::nullopt;
}

// Covers damaged and unavailable servers as well, so a new server cannot take a name that one of
// them will need when it comes back.
std::optional<std::string> Manager::ListedTwinLocked(std::string_view name) const {
  std::vector<std::string_view> names;
  for (auto& [n, _] : insts_) names.push_back(n);
  for (auto& d : damaged_) names.push_back(d.name);
  for (auto& u : unavailable_) names.push_back(u.name);
  // Exact matches are sought through all lists first. ReserveName picks its message by whether the
  // result equals the name, so a twin found early must not hide an exact match further on.
  for (auto n : names) {
    if (n == name) return std::string(n);
  }
  std::string key = NameKey(name);
  for (auto n : names) {
    if (NameKey(n) == key) return std::string(n);
  }
  return std::nullopt;
}

// Checks and reserves under one lock, so two creations cannot both find the name free. The
// reservation stays until Unreserve is called with the same name.
Status Manager::ReserveName(const std::string& name) {
  std::lock_guard l(mu_);
  if (auto held = ListedTwinLocked(name)) {
    if (*held == name) return Fail(BadRequest(fmt::format("已有同名的服务器「{}」", name)));
    return Fail(ErrCaseTwin(*held));
  }
  if (auto other = CreatingTwinLocked(name)) {
    if (*other == name) return Fail(BadRequest(fmt::format("「{}」正在创建中，请稍候", name)));
    return Fail(BadRequest(fmt::format(
        "名字只差大小写的服务器「{}」正在创建中，两台服务器的名字不能只差大小写，请换一个名字",
        *other)));
  }
  creating_.insert(name);
  return Ok();
}

Status Manager::Register(std::shared_ptr<Instance> inst) {
  inst->bus_ = bus_;
  std::unique_lock l(mu_);
  if (insts_.count(inst->Name())) {
    return Fail(BadRequest(fmt::format("已经有一台叫「{}」的服务器了", inst->Name())));
  }
  if (auto other = CaseTwinLocked(inst->Name())) return Fail(ErrCaseTwin(*other));
  // std::move here is only a cast; the pointer is emptied inside the assignment, after Name() has
  // supplied the key.
  insts_[inst->Name()] = std::move(inst);
  // SaveSeen takes seen_mu_ and then mu_, so mu_ must be released first.
  l.unlock();
  SaveSeen();
  return Ok();
}

// Tries the wanted name, then "name 2" to "name 99". Nothing is reserved, and when all are taken
// the wanted name comes back unchanged, so the caller still has to pass ReserveName.
std::string Manager::FreeName(const std::string& wanted) const {
  std::lock_guard l(mu_);
  auto taken = [&](const std::string& n) {
    return ListedTwinLocked(n) || CreatingTwinLocked(n);
  };
  if (!taken(wanted)) return wanted;
  for (int i = 2; i <= 99; i++) {
    std::string n = fmt::format("{} {}", wanted, i);
    if (!taken(n)) return n;
  }
  return wanted;
}

bool Manager::Reserve(const std::vector<std::string>& keys) {
  std::lock_guard l(mu_);
  // All keys are tested before the first is inserted, so a refusal leaves nothing behind that
  // would have to be undone.
  for (auto& k : keys) {
    if (creating_.count(k)) return false;
  }
  for (auto& k : keys) creating_.insert(k);
  return true;
}

// Refuses a folder that equals, contains or lies in one already being worked on. With "dir:/srv/a"
// held, "dir:/srv/a/b" and "dir:/srv" are refused, while "dir:/srv/ab" is accepted.
bool Manager::ReserveDirKey(const std::string& key) {
  auto within = [](std::string_view inner, std::string_view outer) {
    if (!inner.starts_with(outer)) return false;
    if (inner.size() == outer.size()) return true;
    // The match must end at a path separator. An outer key such as "dir:/" already ends in one, so
    // the next character of the inner key need not be a slash.
    return outer.ends_with('/') || inner[outer.size()] == '/';
  };
  std::lock_guard l(mu_);
  for (auto& k : creating_) {
    if (!k.starts_with("dir:")) continue;
    if (within(k, key) || within(key, k)) return false;
  }
  creating_.insert(key);
  return true;
}

void Manager::Unreserve(const std::vector<std::string>& keys) {
  std::lock_guard l(mu_);
  for (auto& k : keys) creating_.erase(k);
}

// Sets a port aside for a server being created. With offered set the port is only a suggestion and
// may be replaced, the result then naming the server that has it; otherwise it is taken as asked
// or refused. Existing servers block only a suggested port, while other creations block both
// kinds.
Result<DefaultPort> Manager::ReservePort(const std::string& name, int port, bool offered) {
  // Held from the search to the entry, so two creations cannot settle on one port. List and the
  // snapshots take mu_ and proc_mu inside it, so this lock must not be taken while holding either.
  std::lock_guard l(creating_ports_mu_);
  std::vector<PortUse> uses;
  for (const auto& i : List()) {
    const std::string core = i->SettingsSnapshot().core;
    if (int p = ConnectPort(i->Dir(), core, IsProxy(core)); p > 0) uses.push_back({p, i->Name(), ""});
  }
  for (const auto& [n, p] : creating_ports_) {
    // The server's own earlier reservation is left out, so asking again can keep the port or
    // replace it without a conflict with itself.
    if (n != name) uses.push_back({p, n, "creating"});
  }
  const auto holder = std::find_if(uses.begin(), uses.end(), [&](const PortUse& u) {
    return u.port == port && (offered || u.status == "creating");
  });
  if (holder == uses.end()) {
    creating_ports_[name] = port;
    return DefaultPort{port, ""};
  }
  const int free = DefaultPortSkipping(uses, port).port;
  // When the search could find nothing but the port already in use, there is nothing to offer and
  // the request fails like an explicit one.
  if (offered && free != port) {
    creating_ports_[name] = free;
    return DefaultPort{free, holder->instance};
  }
  return Fail(Conflict(fmt::format(
      "端口 {} 已经给了{}服务器「{}」，两台服务器不能同时用一个端口。换一个端口再建（比如 {}）",
      port, holder->status == "creating" ? "正在创建的" : "", holder->instance, free)));
}

void Manager::ReleasePort(const std::string& name) {
  std::lock_guard l(creating_ports_mu_);
  creating_ports_.erase(name);
}

std::vector<PortUse> Manager::CreatingPorts() const {
  std::lock_guard l(creating_ports_mu_);
  std::vector<PortUse> out;
  for (const auto& [n, p] : creating_ports_) out.push_back({p, n, "creating"});
  return out;
}

// Letter case is ignored here, unlike in LoadOne: for work in progress, refusing two folders that
// may be one costs less than letting both proceed.
std::string Manager::DirKey(const fs::path& dir) { return "dir:" + Lower(RealPathLenient(dir)); }

// Compares the object and not just the name: a server may be deleted and another registered under
// its name while a caller still holds the old pointer. The caller holds mu_.
bool Manager::IsRegisteredLocked(const std::shared_ptr<Instance>& inst) const {
  auto it = insts_.find(inst->Name());
  return it != insts_.end() && it->second == inst;
}

// ---------------------------------------------------------------------------------------
// Deletion

namespace {

// Takes a server off the list and keeps its files: once the document is renamed, a later scan
// finds no instance.json in the folder. A folder that does not open, or has no document, counts as
// done already.
Status ReleaseInstanceDir(const Instance& inst) {
  auto sf = atomicfile::ServerFolder::Open(inst.Dir());
  if (!sf) return Ok();
  auto st = sf->Stat("instance.json", false);
  if (!st || !st->has_value() || (*st)->kind == atomicfile::EntryKind::kDir) return Ok();
  if (auto mv = sf->Rename("instance.json", "instance.json.bak"); !mv) {
    return Fail(
        Error(500, fmt::format("没能把这台服务器移出列表{}。可以关掉占用这个文件夹的程序再试。",
                               Bracketed(mv.error().message))));
  }
  return Ok();
}

// Deletes the folder only after it has proved to be this server's: the path must not be a root,
// nor be or hold the data folder, and the document read now must carry the same name.
Status SafeRemoveInstanceDir(const Instance& inst, const fs::path& data_dir) {
  std::string dir = CleanPath(inst.Dir().string());
  fs::path p(dir);
  auto refuse = [&] { return Fail(BadRequest(fmt::format("服务器文件夹异常，已拒绝删除：{}", dir))); };
  // A root is its own parent, which the second test catches; the others catch what cleaning can
  // make of an empty or relative path.
  if (inst.Dir().empty() || p.parent_path() == p || dir == "/" || dir == ".") return refuse();
  if (!data_dir.empty()) {
    // Both paths are resolved before they are compared, so a link cannot hide that the folder is,
    // or holds, the data folder.
    std::string data = RealPathLenient(data_dir);
    std::string real = RealPathLenient(p);
    // The data folder itself, or a folder that holds it, would take every server with it.
    if (InsideReal(real, data)) return refuse();
  }
  auto s = ReadSettings(p);
  if (!s) {
    if (s.error().Is(code::kNotFound)) {
      return Fail(BadRequest(fmt::format("找不到 instance.json，已拒绝删除: {}", dir)));
    }
    return Fail(BadRequest(fmt::format(
        "这个文件夹对不上这台服务器（instance.json 读不出来，或里面的名字不一致），已拒绝删除: {}", dir)));
  }
  // The folder may have been swapped since the server was loaded, so the name on disk decides and
  // not the one in memory.
  if (s->name != inst.Name()) {
    return Fail(BadRequest(fmt::format(
        "这个文件夹对不上这台服务器（instance.json 读不出来，或里面的名字不一致），已拒绝删除: {}", dir)));
  }
  if (auto st = RemoveServerFolder(p); !st) return Fail(Wrap("删除文件失败: ", st.error(), 500));
  return Ok();
}

}  // namespace

std::optional<fs::path> Manager::UnavailableDir(std::string_view name, std::string_view dir) const {
  // An empty dir accepts the first entry with the name; otherwise the folder has to match too,
  // compared in cleaned form.
  std::lock_guard l(mu_);
  for (const auto& u : unavailable_) {
    if (u.name == name && (dir.empty() || CleanPath(u.dir.string()) == CleanPath(dir))) return u.dir;
  }
  return std::nullopt;
}

Status Manager::ForgetUnavailable(std::string_view name, bool delete_files, const fs::path& found) {
  // Its folder is not there to prove it is this server's; should it come back it stays whole.
  if (delete_files) {
    return Fail(Conflict(fmt::format(
        "服务器「{}」的文件夹 {} 现在找不到，没有可删的文件；只能把它从列表里移除", name, found.string())));
  }
  // The remembered folder is what brings it back at the next start: the removal holds only once
  // the configuration without it is saved.
  if (!opts_.instance_dirs) {
    std::string real = Lower(RealPathLenient(found));
    auto saved = app::UpdateConfig([&](app::Config& c) -> qv::Status {
      std::erase_if(c.instance_dirs,
                    [&](const std::string& d) { return Lower(RealPathLenient(d)) == real; });
      return Ok();
    });
    if (!saved) return Fail(Wrap("没能把它移出列表：", saved.error()));
  }
  {
    std::lock_guard l(mu_);
    // Matched by name and folder together, since two unavailable servers may share a name.
    std::erase_if(unavailable_, [&](const UnavailableServer& u) { return u.name == name && u.dir == found; });
  }
  SaveSeen();
  return Ok();
}

// Removes a server from the list, with its files if asked. Refusals come first, then the world
// hold that keeps other work out, then the disk, and the registry last, so a failed step on disk
// leaves the server listed.
Status Manager::Delete(std::string_view name, bool delete_files, std::string_view dir) {
  // The result is not judged yet: an unavailable server gives an error here but can still be
  // removed by the branch below.
  auto got = Get(name);
  // The folder the caller saw tells two listed servers of one name apart (an unavailable one
  // keeps the name it was listed under, which a registered server may have too); without it,
  // the name is an unavailable server's only when no other server has it.
  if (!dir.empty() || (!got && got.error().Is(kCodeInstanceUnavailable))) {
    if (auto found = UnavailableDir(name, dir)) return ForgetUnavailable(name, delete_files, *found);
  }
  if (!got) return Fail(got.error());
  auto inst = *got;
  if (!dir.empty() && CleanPath(inst->Dir().string()) != CleanPath(dir)) {
    return Fail(Conflict(fmt::format("服务器「{}」的文件夹是 {}，不是 {}，没有移除；刷新服务器列表后再试", name,
                                     inst->Dir().string(), dir)));
  }
  if (IsPacking(name)) return Fail(BadRequest("这台服务器正在打包，等打包完成后再删除或移出列表"));
  if (auto busy = WorldBusy(name); !busy.empty()) return Fail(BadRequest(busy));
  if (inst->Status() != "stopped") return Fail(BadRequest("请先停止服务器再删除"));
  auto hold = BeginWorldChangeInstanceForce(inst, "删除", false);
  if (!hold) return Fail(hold.error());
  // Releases the hold on each way out, failed returns included.
  struct Guard {
    Release r;
    ~Guard() { r(); }
  } guard{*hold};

  std::vector<std::string> remembered;
  if (!opts_.instance_dirs) {
    // Must be resolved before the files are deleted: a link in the path can no longer be followed
    // once the folder is gone, and the remembered entries would not match.
    std::string real = Lower(RealPathLenient(inst->Dir()));
    for (auto& d : app::InstanceDirs()) {
      if (Lower(RealPathLenient(d)) == real) remembered.push_back(d);
    }
  }
  fs::path data_dir = opts_.data_dir;
  if (data_dir.empty()) data_dir = app::DataDir();
  auto st = delete_files ? SafeRemoveInstanceDir(*inst, data_dir) : ReleaseInstanceDir(*inst);
  if (!st) return st;
  {
    std::lock_guard l(mu_);
    auto it = insts_.find(name);
    // Erases only if the name still belongs to this very object, so a server registered under it
    // in the meantime stays.
    if (it != insts_.end() && it->second == inst) insts_.erase(it);
  }
  for (auto& d : remembered) app::ForgetInstanceDir(d);
  SaveSeen();
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Packing mark

std::pair<Release, bool> Manager::BeginPackingInstance(const std::shared_ptr<Instance>& inst) {
  // A refusal is an empty Release with false, so the caller must test the flag before calling it.
  // On success the server counts as packing, which Delete refuses, until the Release is called;
  // the Release uses this manager and must not outlive it.
  if (!inst) return {nullptr, false};
  std::string name = inst->Name();
  {
    std::lock_guard l(mu_);
    // All conditions and the mark itself are handled under one hold of mu_, so a world change
    // cannot slip in between the test and the insert.
    if (!IsRegisteredLocked(inst) || world_intent_.count(name)) return {nullptr, false};
    if (auto it = world_hold_.find(name); it != world_hold_.end() && !it->second.empty()) {
      return {nullptr, false};
    }
    if (auto it = world_block_.find(name); it != world_block_.end() && !it->second.empty()) {
      return {nullptr, false};
    }
    // insert fails when the name is already marked, which lets one packing run at a time for each
    // server.
    if (!packing_.insert(name).second) return {nullptr, false};
  }
  // The flag is shared because a Release can be copied and a once_flag cannot. However many copies
  // are called, the mark is cleared once, and a late call cannot clear that of a newer packing.
  auto once = std::make_shared<std::once_flag>();
  return {[this, once, name] {
            std::call_once(*once, [&] {
              std::lock_guard l(mu_);
              packing_.erase(name);
            });
          },
          true};
}

bool Manager::IsPacking(std::string_view name) const {
  std::lock_guard l(mu_);
  return packing_.count(name) > 0;
}

// ---------------------------------------------------------------------------------------
// Settings

Status Manager::SaveInstance(Instance& inst) {
  std::string text = EncodeSettings(inst.settings);
  const fs::path doc = inst.Dir() / "instance.json";
  auto sf = atomicfile::ServerFolder::Open(inst.Dir());
  if (!sf) return Fail(sf.error());
  // Through the door, by a temporary file of ours and a rename: a link at the name that leads
  // out is refused, never written through.
  if (auto st = sf->Write("instance.json", text, 0644); !st) {
    // The refusal for a path that leads out keeps its own code. Other failures with a system error
    // number are turned into a message that names the file and the size to be written.
    if (st.error().Is(atomicfile::kCodeOutside)) return st;
    int err = platform::ErrnoOf(st.error());
    return Fail(err ? atomicfile::WriteFault(err, doc, text.size()) : st.error());
  }
  return Ok();
}

void Manager::SetWorldFromLocked(Instance& inst, std::optional<WorldFrom> wf) {
  // With nothing stored and nothing to store the file is left alone.
  if (!inst.settings.world_from && !wf) return;
  inst.settings.world_from = std::move(wf);
  // A failed save is only reported on the server's console. The new value stays in memory, since
  // it describes the world now in place whether or not it could be written.
  if (auto st = SaveInstance(inst); !st) {
    inst.Console().Append("[Quarvane] 没能把「当前世界从哪份备份来」记进 instance.json：" +
                          st.error().message);
  }
}

// The form for callers that do not hold proc_mu; one that does must use SetWorldFromLocked, as
// locking twice would hang.
void Manager::SetWorldFrom(Instance& inst, std::optional<WorldFrom> wf) {
  std::lock_guard l(inst.proc_mu);
  SetWorldFromLocked(inst, std::move(wf));
}

// Changes only what is given: an xmx_mb of 0 or less leaves both memory values, an empty encoding
// leaves the encoding, and an absent extra_jvm leaves the options. The new values are validated
// before they are stored, and a failed save puts the old settings back.
Status Manager::UpdateSettings(std::string_view name, int xmx_mb, int xms_mb, std::string_view encoding,
                               const std::optional<std::vector<std::string>>& extra_jvm,
                               bool from_host) {
  auto got = Get(name);
  if (!got) return Fail(got.error());
  auto inst = *got;
  // Holds the server's use for the whole change and is given back by the guard. It is taken before
  // proc_mu, as are the slow checks that follow.
  auto use = UseWorldInstance(inst, "保存启动设置");
  if (!use) return Fail(use.error());
  struct Guard {
    Release r;
    ~Guard() { r(); }
  } guard{*use};
  if (!encoding.empty() && encoding != "gbk" && encoding != "auto" && encoding != "utf-8") {
    return Fail(BadRequest(fmt::format("不支持的控制台编码: {}", encoding)));
  }
  std::optional<std::pair<bool, std::string>> plan;
  bool proxy = false;
  {
    Settings snap = inst->SettingsSnapshot();
    plan = log4j_plan ? log4j_plan(snap) : Log4jPlanCached(snap.mc);
    proxy = IsProxy(snap.core);
    // What a start would refuse is not saved: it would only stop every start after it. Judged
    // before the lock, as the files the options name may be many.
    if (extra_jvm) {
      if (auto st = ValidateJVMArgs(*extra_jvm, snap.extra_jvm, from_host); !st) return st;
      snap.extra_jvm = *extra_jvm;
      if (auto st = JudgeJvmOptions(snap, inst->Dir(), "这些 JVM 参数没有保存"); !st) return st;
    }
  }
  std::lock_guard l(inst->proc_mu);
  Settings& s = inst->settings;
  if (extra_jvm) {
    // Judged again under the lock, because the stored options that the new ones are compared with
    // may have changed since the snapshot.
    if (auto st = ValidateJVMArgs(*extra_jvm, s.extra_jvm, from_host); !st) return st;
  }
  Settings old = s;
  if (xmx_mb > 0) {
    if (auto st = ValidateXmx(xmx_mb); !st) return st;
    // A minimum that is too small or above the maximum is replaced, not refused: 4096 with 64
    // gives 1024, and 512 with 600 gives 512.
    if (xms_mb < 128 || xms_mb > xmx_mb) xms_mb = std::min(xmx_mb, 1024);
    s.xmx_mb = xmx_mb;
    s.xms_mb = xms_mb;
  }
  if (!encoding.empty()) s.console_encoding = std::string(encoding);
  if (extra_jvm) s.extra_jvm = WithJVMFlags(*extra_jvm, Log4jFlags(s, inst->Dir(), plan, proxy));
  // What is in memory is what the next start uses; it must not drift from what was saved.
  if (auto st = SaveInstance(*inst); !st) {
    s = old;
    return st;
  }
  // Written only after the settings are saved. If this fails the caller gets the error, but the
  // new settings stay, both in memory and in instance.json.
  return WriteRunBat(s, inst->Dir());
}

// Asks the cheap sources first: the option's own test, then the scanned and the installed runtimes
// by resolved path, so a link to a known one matches. The probe comes last because it has to run
// the program.
bool Manager::KnownJava(const std::string& path) const {
  if (opts_.known_java && opts_.known_java(path)) return true;
  std::string real = RealPathLenient(path);
  for (auto& j : java::Cached()) {
    if (RealPathLenient(j.path) == real) return true;
  }
  for (auto& r : java::Installed()) {
    if (RealPathLenient(r.path) == real) return true;
  }
  return java::ProbeJava(path).has_value();
}

Status Manager::SetJava(std::string_view name, int major, const std::string& path) {
  auto got = Get(name);
  if (!got) return Fail(got.error());
  auto inst = *got;
  std::error_code ec;
  auto st = fs::status(path, ec);
  // Tested before KnownJava, so a wrong path gets its own message and nothing is run for it.
  if (path.empty() || ec || !fs::exists(st) || fs::is_directory(st)) {
    return Fail(BadRequest(fmt::format("找不到 Java：{}", path)));
  }
  // Only a Java the program knows, or one that answers like a Java, becomes the program a
  // server runs: any other file there would be started with the server's rights.
  if (!KnownJava(path)) {
    return Fail(BadRequest(fmt::format(
        "「{}」不像是能用的 Java（运行 -version 没有成功），请选一个扫描到的 Java 或下载的 Java 运行时", path)));
  }
  auto use = UseWorldInstance(inst, "保存实例设置");
  if (!use) return Fail(use.error());
  struct Guard {
    Release r;
    ~Guard() { r(); }
  } guard{*use};
  std::lock_guard l(inst->proc_mu);
  int old_major = inst->settings.java_major;
  std::string old_path = inst->settings.java_path;
  inst->settings.java_major = major;
  inst->settings.java_path = path;
  // Both fields go back together when the save fails, so the next start does not use a Java that
  // instance.json does not name.
  if (auto sv = SaveInstance(*inst); !sv) {
    inst->settings.java_major = old_major;
    inst->settings.java_path = old_path;
    return sv;
  }
  return WriteRunBat(inst->settings, inst->Dir());
}

// ---------------------------------------------------------------------------------------
// Hooks

void Manager::SetStartHook(std::function<void(const std::string&)> fn) {
  std::lock_guard l(auto_mu_);
  start_hook_ = std::move(fn);
}

void Manager::SetLineHook(std::function<void(const std::string&, const std::string&)> fn) {
  std::lock_guard l(auto_mu_);
  line_hook_ = std::move(fn);
}

void Manager::SetAutoHook(std::function<void(const AutoAction&)> fn) {
  std::lock_guard l(auto_mu_);
  auto_hook_ = std::move(fn);
}

// The hook is copied under auto_mu_ and called after it is released, as in BeforeStart and
// NoteLine. A hook may therefore take its time or set another hook, but one replaced at that
// moment can still be called once more.
void Manager::NoteAuto(const AutoAction& a) {
  std::function<void(const AutoAction&)> fn;
  {
    std::lock_guard l(auto_mu_);
    fn = auto_hook_;
  }
  if (fn) fn(a);
}

// Both functions are set under one lock, so a plan made by the new placer is not handed to the old
// release function.
void Manager::SetWorldPlacer(WorldPlacer placer, WorldReleaseFn release) {
  std::lock_guard l(mu_);
  world_placer_ = std::move(placer);
  world_release_ = std::move(release);
}

WorldPlacer Manager::GetWorldPlacer() const {
  std::lock_guard l(mu_);
  return world_placer_;
}

void Manager::ReleaseWorldPlan(const std::string& owner, const std::string& plan) {
  WorldReleaseFn fn;
  {
    std::lock_guard l(mu_);
    fn = world_release_;
  }
  // An empty plan means there is nothing to give back, and without a registered function the call
  // does nothing.
  if (fn && !plan.empty()) fn(owner, plan);
}

void Manager::BeforeStart(Instance& inst) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard l(auto_mu_);
    fn = start_hook_;
  }
  if (!fn) return;
  // The hook runs only for a stopped server, so a start request for one already running or
  // starting does not trigger it. The state is read before the hook and not held during it.
  if (inst.Status() == "stopped") fn(inst.Name());
}

void Manager::NoteLine(Instance& inst, const std::string& line) {
  std::function<void(const std::string&, const std::string&)> fn;
  {
    std::lock_guard l(auto_mu_);
    fn = line_hook_;
  }
  if (fn) fn(inst.Name(), line);
}

}  // namespace qv::inst
