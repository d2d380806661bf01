/*
 * Keeps the program's settings in one in-memory Config and mirrors them to config.json in the data
 * folder. LoadConfig fills it at start, and a file that cannot be used is renamed and reported
 * through a notice, or blocks saving when the rename fails. Readers take copies or look under a
 * shared lock; UpdateConfig and ForgetServersFolder edit a copy and publish it only after the
 * write succeeds, while the Remember functions and ForgetInstanceDir change memory first. The rest
 * derives folders, trusted hosts, the update channel and the CurseForge key from these settings.
 */
#include "app/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>

#include "app/datadir.h"
#include "app/trust.h"
#include "atomicfile/asiderecord.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/keptfolder.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/fs.h"

#ifndef QV_VERSION
// Used when the build does not define it. UpdateChannel looks for a hyphen in this value, so it
// decides the channel when the settings name none.
#define QV_VERSION "3.2.2"
#endif
#ifndef QV_UPDATE_REPO
#define QV_UPDATE_REPO "quarvane/quarvane"
#endif

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Entry name in the secrets store. A key saved under the present name would no longer be found if
// this changed.
constexpr std::string_view kCFKeyName = "cf.key";

// Not recursive: code that runs while it is held, including the callbacks given to UpdateConfig
// and ForgetServersFolder, must not call GetConfig or anything else here that locks it.
std::shared_mutex mu;
// Guarded by mu. Built on first use, so it holds the defaults even before LoadConfig has run.
Config& Live() {
  static Config c = DefaultConfig();
  return c;
}
// Guarded by mu.
std::optional<ConfigAside>& Aside() {
  static std::optional<ConfigAside> a;
  return a;
}
// A damaged config.json that could not be moved aside: saving would destroy it, so nothing is
// saved until the user deals with it. Guarded by mu.
bool& SavesBlocked() {
  static bool b = false;
  return b;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Returns a view into the caller's text, which must outlive it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The second argument must already have gone through CleanPath. The entries are cleaned here
// because they may come straight from the file, so "/srv/a/" in the list matches "/srv/a".
bool Contains(const std::vector<std::string>& list, const std::string& cleaned_folder) {
  for (const auto& e : list) {
    if (CleanPath(e) == cleaned_folder) return true;
  }
  return false;
}

// The rule of RememberRoot: true when the folder was appended.
bool AddRoot(std::vector<std::string>& roots, const std::string& folder, const fs::path& def) {
  if (folder.empty()) return false;
  std::string c = CleanPath(folder);
  // The default folder is not stored because InstanceRoots and AllBackupRoots add it themselves.
  if (c == CleanPath(def.string()) || Contains(roots, c)) return false;
  roots.push_back(c);
  return true;
}

// "config.json" is replaced whole through a temporary file, so a crash or a full disk in the
// middle never leaves a torn file that the next start would throw away. A failed save keeps
// the change in memory; the next change writes the file again.
Status WriteLocked(const Config& c) {
  // Without a data folder there is nowhere to write, and the settings live in memory only. This
  // counts as success so that UpdateConfig still applies the change.
  if (DataDir().empty()) return Ok();
  if (SavesBlocked()) {
    return Fail(
        Conflict("设置没有保存：原来的 config.json 读不出来也没能挪开，"
                 "保存会把它盖掉。请把它挪走或修好，再重启 Quarvane"));
  }
  // Only its owner reads it: it holds the access password's hash.
  auto st = atomicfile::Write(DataDir() / "config.json", EncodeConfig(c), 0600);
  if (!st) {
    log::Printf("保存 config.json 失败：{}", st.error().message);
    return Fail(Wrap("保存设置失败，改动没有生效：", st.error(),
                     st.error().Is(code::kNoSpace) ? 507 : 500));
  }
  return Ok();
}

// For callers that have already changed Live(). If the write fails, the change stays in memory and
// goes out with the next successful save, which writes the whole Config.
void SaveLocked(const Config& c) { (void)WriteLocked(c); }

// Local time with its offset, and a fraction without trailing zeros: 120000000 ns is written as
// ".12".
std::string NowRFC3339() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch() -
                                                                 std::chrono::seconds(secs))
                .count();
  // to_time_t may round up. For 10.6 s rounded to 11 the rest is -400000000 ns, and borrowing a
  // second gives 10 s and 600000000 ns.
  if (ns < 0) {
    --secs;
    ns += 1000000000;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (ns != 0) {
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is taken off before dividing so that the minutes do not come out negative: -12600
  // gives "-03:30".
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
}

// Decoding: a type mismatch fails the whole document, as a strict JSON reader would.
struct Bad {};

// A null, which also stands for a missing key, reads as empty; the readers below treat null the
// same way with their own zero value.
std::string Str(const ojson& v) {
  if (v.is_null()) return {};
  if (!v.is_string()) throw Bad{};
  return v.get<std::string>();
}
bool Bool(const ojson& v) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) throw Bad{};
  return v.get<bool>();
}
int Int(const ojson& v) {
  if (v.is_null()) return 0;
  // Only whole numbers pass: 5.0 is stored as a floating-point value and is refused.
  if (!v.is_number_integer()) throw Bad{};
  auto n = v.get<std::int64_t>();
  if (n < INT32_MIN || n > INT32_MAX) throw Bad{};
  return static_cast<int>(n);
}
std::vector<std::string> Strs(const ojson& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) throw Bad{};
  // A null element becomes an empty string and stays in the list; it does not fail the document.
  for (const auto& e : v) out.push_back(Str(e));
  return out;
}

}  // namespace

Config DefaultConfig() {
  Config c;
  c.source = "auto";
  c.update_repo = QV_UPDATE_REPO;
  return c;
}

// Empty, false and zero values are left out, and DecodeConfig turns missing keys back into the
// same values. A new setting needs a line in both functions, or it is lost on restart. source is
// written even when empty because decoding requires the key.
std::string EncodeConfig(const Config& c) {
  ojson j = ojson::object();
  j["source"] = c.source;
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto flag = [&](const char* k, bool v) {
    if (v) j[k] = true;
  };
  auto list = [&](const char* k, const std::vector<std::string>& v) {
    if (!v.empty()) j[k] = v;
  };
  str("cfApiKey", c.cf_api_key);
  str("webhookUrl", c.webhook_url);
  str("updateRepo", c.update_repo);
  flag("checkUpdateOnStart", c.check_update_on_start);
  str("updateChannel", c.update_channel);
  flag("listenLan", c.listen_lan);
  str("accessPasswordHash", c.access_password_hash);
  flag("minimizeToTray", c.minimize_to_tray);
  flag("trayHinted", c.tray_hinted);
  str("serversDir", c.servers_dir);
  str("backupsDir", c.backups_dir);
  list("roots", c.roots);
  if (c.backup_keep != 0) j["backupKeep"] = c.backup_keep;
  list("backupRoots", c.backup_roots);
  flag("onboarded", c.onboarded);
  flag("tosAccepted", c.tos_accepted);
  list("instanceDirs", c.instance_dirs);
  str("chromeColor", c.chrome_color);
  if (!c.trusted_hosts.empty()) {
    ojson hosts = ojson::array();
    for (const auto& h : c.trusted_hosts) {
      hosts.push_back(ojson{{"host", h.host}, {"scope", h.scope}, {"at", h.at}});
    }
    j["trustedHosts"] = std::move(hosts);
  }
  // Folder names on disk need not be valid UTF-8, and the default handler would throw on them. Bad
  // bytes are replaced instead, so such a path does not read back exactly as it was.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All or nothing: one field of the wrong type rejects the document, and LoadConfig then starts
// with defaults. Unknown keys are ignored, and the next save drops them.
Result<Config> DecodeConfig(std::string_view text) {
  auto parsed = ParseJsonNamed<ojson>(text, kJsonStoredMax, "config.json");
  // Too deep nesting keeps its own message; other parse failures share the one about a truncated
  // or damaged file.
  if (!parsed && parsed.error().Is(kJsonTooDeepCode)) return Fail(parsed.error());
  if (!parsed) return Fail(BadRequest("config.json 不是完整的 JSON（被截断或者改坏了）"));
  ojson j = std::move(*parsed);
  if (j.is_discarded() || !j.is_object()) return Fail(BadRequest("config.json 不是 JSON 对象"));
  Config c;
  c.source.clear();
  // Returns a reference, so the null for a missing key has to be static to outlive the call.
  auto at = [&](const char* k) -> const ojson& {
    static const ojson null;
    auto it = j.find(k);
    return it == j.end() ? null : *it;
  };
  try {
    c.source = Str(at("source"));
    c.cf_api_key = Str(at("cfApiKey"));
    c.webhook_url = Str(at("webhookUrl"));
    c.update_repo = Str(at("updateRepo"));
    c.check_update_on_start = Bool(at("checkUpdateOnStart"));
    c.update_channel = Str(at("updateChannel"));
    c.listen_lan = Bool(at("listenLan"));
    c.access_password_hash = Str(at("accessPasswordHash"));
    c.minimize_to_tray = Bool(at("minimizeToTray"));
    c.tray_hinted = Bool(at("trayHinted"));
    c.servers_dir = Str(at("serversDir"));
    c.backups_dir = Str(at("backupsDir"));
    c.roots = Strs(at("roots"));
    c.backup_keep = Int(at("backupKeep"));
    c.backup_roots = Strs(at("backupRoots"));
    c.onboarded = Bool(at("onboarded"));
    c.tos_accepted = Bool(at("tosAccepted"));
    c.instance_dirs = Strs(at("instanceDirs"));
    c.chrome_color = Str(at("chromeColor"));
    const ojson& hosts = at("trustedHosts");
    if (!hosts.is_null()) {
      if (!hosts.is_array()) throw Bad{};
      for (const auto& h : hosts) {
        if (h.is_null()) {
          c.trusted_hosts.emplace_back();
          continue;
        }
        if (!h.is_object()) throw Bad{};
        // The contains test comes first because operator[] on a const object must not be given a
        // missing key.
        auto field = [&](const char* k) { return h.contains(k) ? Str(h[k]) : std::string(); };
        c.trusted_hosts.push_back({field("host"), field("scope"), field("at")});
      }
    }
  } catch (const Bad&) {
    return Fail(BadRequest("config.json 的字段类型不对"));
  }
  if (c.source.empty()) return Fail(BadRequest("config.json 缺少 source"));
  return c;
}

namespace {

// What the file held, or why it is unusable; `missing` is a first start (nothing to keep).
struct ConfigFile {
  bool missing = false;
  std::string text;
  // A reason worded for the person, empty when the text may be decoded. When it is set, text may
  // hold only part of the file.
  std::string unusable;
};

std::string ReadFailure(int err) {
  if (err == EACCES || err == EPERM) return "没有权限读 config.json";
  if (err == EIO) return "读 config.json 时磁盘出错";
  return fmt::format("读不了 config.json（系统错误码 {}）", err);
}

ConfigFile ReadConfigFile(const fs::path& path) {
  ConfigFile out;
  // Never through a link (the settings are this folder's own), and never waiting on a pipe
  // that was put in the file's place.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    // Only a file that does not exist counts as a first start. Other failures mean something is
    // there, and it must not be overwritten with defaults.
    if (err == ENOENT) {
      out.missing = true;
    } else if (err == ELOOP) {
      out.unusable = "config.json 是一个链接，设置文件不顺着链接去读";
    } else {
      out.unusable = ReadFailure(err);
    }
    return out;
  }
  struct stat st {};
  // The type and owner are read from the open descriptor, not from the path, so what is judged is
  // the same file that is read below.
  if (::fstat(fd, &st) != 0) {
    out.unusable = ReadFailure(errno);
  } else if (S_ISDIR(st.st_mode)) {
    out.unusable = "config.json 是一个文件夹，不是文件";
  } else if (!S_ISREG(st.st_mode)) {
    out.unusable = "config.json 不是普通文件";
  } else {
    // It holds the access password's hash: a file an earlier release left readable by every
    // local user is closed to them now, before another save would.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 0700);
    char buf[64 << 10];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.unusable = ReadFailure(errno);
        break;
      }
      if (n == 0) break;
      out.text.append(buf, static_cast<std::size_t>(n));
      // Measured on the bytes received, so a file that grows while being read is stopped too, at
      // most one buffer past the limit.
      if (out.text.size() > kJsonStoredMax) {
        out.unusable = "config.json 太大了，不像是设置文件";
        break;
      }
    }
    if (out.unusable.empty() && Trim(out.text).empty()) out.unusable = "config.json 是空的";
  }
  ::close(fd);
  return out;
}

// The set-asides of config.json the person has not closed yet, recorded in the data folder.
atomicfile::AsideRecord Record() {
  return atomicfile::AsideRecord(DataDir() / "config-aside.json", DataDir() / "config.json",
                                 "reason",
                                 [](const std::string&) { return "config.json 读不出来"; });
}

// The short cause that Notice puts in brackets after the name of the file that could not be
// renamed.
std::string Cause(const Error& e) {
  int err = platform::ErrnoOf(e);
  if (err == EACCES || err == EPERM || err == EROFS) return "数据文件夹不让改动";
  if (err == ENOSPC) return "磁盘满了";
  return fmt::format("改名失败，系统错误码 {}", err);
}

// Names every kept file and what the user lost; `unmoved` is this start's unusable file that
// could not be kept under another name (why, and the cause).
ConfigAside Notice(const std::vector<atomicfile::KeptAside>& kept,
                   const std::optional<std::pair<std::string, std::string>>& unmoved) {
  constexpr std::string_view kLost =
      "回到默认的是全部设置：局域网访问和访问密码、"
      "接管的服务器（它们的文件夹没有动，可以重新接管）、"
      "服务器和备份的存放文件夹（里面的东西都还在）、备份保留份数、事件推送地址、标题栏颜色等";
  ConfigAside a;
  std::string told;
  // Joins the events into one sentence, with "；后来" between a clause and the one before it.
  auto tell = [&](const std::string& clause) { told += told.empty() ? clause : "；后来" + clause; };
  for (const auto& k : kept) {
    tell(fmt::format("{}，已原样改名为 {} 保留", k.text, k.file));
    // Each round overwrites these two, so they end up describing the last kept file, while the
    // message names them all.
    a.reason = k.text;
    a.kept = DataDir() / k.file;
  }
  // This start's failure comes last and takes over the reason. The kept path is cleared because
  // the file still lies under its old name, and the message says that changes will not be saved.
  if (unmoved) {
    tell(fmt::format("{}，也没能把它改名保留（{}）", unmoved->first, unmoved->second));
    a.reason = unmoved->first;
    a.kept.clear();
    a.message = fmt::format(
        "{}。Quarvane 这次用默认设置启动，为了不盖掉它，这次改的设置不会保存。{}。", told, kLost);
  } else {
    a.message = fmt::format("{}。Quarvane 从那时起用默认设置。{}。", told, kLost);
  }
  return a;
}

}  // namespace

// Call this before other threads can change settings. The lock is not held while the files are
// read, and SavesBlocked gets its final value only at the end.
void LoadConfig() {
  {
    std::unique_lock lock(mu);
    Live() = DefaultConfig();
    Aside().reset();
    SavesBlocked() = false;
  }
  const fs::path path = DataDir() / "config.json";
  const atomicfile::AsideRecord record = Record();
  std::vector<atomicfile::KeptAside> kept = record.Read();
  ConfigFile file = ReadConfigFile(path);
  std::string why = std::move(file.unusable);
  if (!file.missing && why.empty()) {
    auto c = DecodeConfig(file.text);
    if (c) {
      // Fills the gap in memory only; the file gets the value with the next save.
      if (c->update_repo.empty()) c->update_repo = QV_UPDATE_REPO;
      std::unique_lock lock(mu);
      Live() = std::move(*c);
    } else {
      why = c.error().message;
    }
  }
  std::optional<std::pair<std::string, std::string>> unmoved;
  if (!why.empty()) {
    // Without the move recorded the file is not moved either: the notice would not outlive
    // this start.
    if (auto moved = record.SetAside(kept, [&](const fs::path&) { return why; }); !moved) {
      unmoved.emplace(why, Cause(moved.error()));
    }
  }
  // A notice recorded at an earlier start is enough to go on, so it appears again at each start
  // until CloseConfigAside clears the record.
  if (kept.empty() && !unmoved) return;
  ConfigAside a = Notice(kept, unmoved);
  log::Line(a.message);
  std::unique_lock lock(mu);
  // Files kept under another name do not block saving; only an unusable config.json still in its
  // place does.
  SavesBlocked() = unmoved.has_value();
  Aside() = std::move(a);
}

std::optional<ConfigAside> ConfigSetAside() {
  std::shared_lock lock(mu);
  return Aside();
}

// The record on disk is cleared before the copy in memory, so a failure leaves the notice showing.
// Closing it does not lift SavesBlocked, which stays until LoadConfig runs again.
Status CloseConfigAside() {
  std::unique_lock lock(mu);
  if (!Aside()) return Ok();
  if (auto st = Record().Clear(); !st) {
    return Fail(Wrap("没能记下这条提示已经看过：", st.error()));
  }
  Aside().reset();
  return Ok();
}

Config GetConfig() {
  std::shared_lock lock(mu);
  return Live();
}

// The callback edits a copy while mu is held. If it returns an error, or the write fails, the copy
// is dropped and the live settings stay as they were.
Result<Config> UpdateConfig(const std::function<Status(Config&)>& change) {
  std::unique_lock lock(mu);
  Config next = Live();
  if (auto st = change(next); !st) return Fail(st.error());
  if (next.source != "mirror" && next.source != "official") next.source = "auto";
  const Config& old = Live();
  // The former folder is remembered so that its servers are still found. Moving from /srv/a to
  // /srv/b adds /srv/a to roots, and InstanceRoots then lists the default, /srv/b and /srv/a.
  if (next.servers_dir != old.servers_dir)
    AddRoot(next.roots, old.servers_dir, DefaultServersDir());
  if (next.backups_dir != old.backups_dir) {
    AddRoot(next.backup_roots, old.backups_dir, DefaultBackupsDir());
  }
  // Only what reached the disk takes effect: a change that would be gone after a restart
  // (a revoked password coming back) must not look saved now.
  if (auto st = WriteLocked(next); !st) return Fail(st.error());
  Live() = next;
  return next;
}

// Zero, meaning not set, and negative numbers give 10; 5000 is cut to 1000.
int BackupKeep() {
  int n = GetConfig().backup_keep;
  if (n <= 0) return 10;
  return n > 1000 ? 1000 : n;
}

std::vector<std::string> InstanceDirs() {
  std::shared_lock lock(mu);
  return Live().instance_dirs;
}

// "auto" is mirror first but neither of the two "only" modes. An unknown value read from the file
// behaves like "auto" here, since LoadConfig does not correct it.
bool MirrorFirst() { return GetConfig().source != "official"; }
bool MirrorOnly() { return GetConfig().source == "mirror"; }
bool OfficialOnly() { return GetConfig().source == "official"; }

std::string ServersRoot() {
  auto c = GetConfig();
  return c.servers_dir.empty() ? DefaultServersDir().string() : CleanPath(c.servers_dir);
}

std::string BackupsRoot() {
  auto c = GetConfig();
  return c.backups_dir.empty() ? DefaultBackupsDir().string() : CleanPath(c.backups_dir);
}

namespace {
// Compares with the entries as they are, so the list must have been built by this function alone.
// The first occurrence keeps its place.
void AddUnique(std::vector<std::string>& out, const std::string& folder) {
  if (folder.empty()) return;
  std::string c = CleanPath(folder);
  for (const auto& e : out) {
    if (e == c) return;
  }
  out.push_back(c);
}
}  // namespace

std::vector<std::string> InstanceRoots() {
  auto c = GetConfig();
  std::vector<std::string> out;
  AddUnique(out, DefaultServersDir().string());
  AddUnique(out, c.servers_dir);
  for (const auto& r : c.roots) AddUnique(out, r);
  return out;
}

// The folder and the way to it; what is in it is judged where it is used (OpenBackupsRoot).
Status CheckBackupsRoot(std::string_view outcome) {
  return CheckKept("备份文件夹", BackupsRoot(), outcome, Depth::kFolder);
}

Result<atomicfile::KeptFolder> OpenBackupsRoot(const std::string& root, bool make) {
  constexpr std::string_view kWhat = "备份文件夹";
  // The default one is reached through the data folder's door, every step judged.
  if (auto door = atomicfile::DataFolder()) {
    // Only a folder strictly below the data folder goes this way; the data folder itself has an
    // empty relative path and is handled by the checks further down.
    if (auto rel = door->RelOf(root); rel && !rel->empty()) {
      return door->Sub(*rel, std::string(kWhat), make);
    }
  }
  // Comes before MakeFolders, so that no folder is created at a place the check refuses.
  if (auto st = CheckKept(kWhat, root, "这次没有用它", Depth::kFolder); !st)
    return Fail(st.error());
  if (make) {
    if (auto st = atomicfile::MakeFolders(root, 0700); !st) return Fail(st.error());
  }
  return atomicfile::KeptFolder::Open(root, std::string(kWhat));
}

// The configured folder comes first, then the default, then former ones. Folders that fail the
// check are silently left out of the result but stay in the settings.
std::vector<std::string> AllBackupRoots() {
  auto c = GetConfig();
  std::vector<std::string> out;
  AddUnique(out, c.backups_dir);
  AddUnique(out, DefaultBackupsDir().string());
  for (const auto& r : c.backup_roots) AddUnique(out, r);
  std::erase_if(
      out, [](const std::string& r) { return !CheckKept("备份文件夹", r, "", Depth::kFolder); });
  return out;
}

void RememberRoot(const std::string& folder) {
  if (folder.empty()) return;
  std::unique_lock lock(mu);
  // Live() is changed directly, so the folder is known for this run even when the save fails.
  if (AddRoot(Live().roots, folder, DefaultServersDir())) SaveLocked(Live());
}

// Entries are compared in lower case, unlike roots: "/srv/A" and "/srv/a" count as one, and the
// spelling stored first is kept.
void RememberInstanceDir(const std::string& folder) {
  if (folder.empty()) return;
  std::string c = CleanPath(folder);
  std::string key = Lower(c);
  std::unique_lock lock(mu);
  for (const auto& e : Live().instance_dirs) {
    if (Lower(CleanPath(e)) == key) return;
  }
  Live().instance_dirs.push_back(c);
  SaveLocked(Live());
}

void ForgetInstanceDir(const std::string& folder) {
  if (folder.empty()) return;
  std::string key = Lower(CleanPath(folder));
  std::unique_lock lock(mu);
  auto& dirs = Live().instance_dirs;
  auto n = std::erase_if(dirs, [&](const std::string& e) { return Lower(CleanPath(e)) == key; });
  if (n > 0) SaveLocked(Live());
}

// Does not go through UpdateConfig, which would put the cleared servers_dir straight back into
// roots. drop_dir may be empty; otherwise it runs under mu and gets each entry as stored.
Status ForgetServersFolder(const std::string& folder,
                           const std::function<bool(const std::string&)>& drop_dir) {
  const std::string key = CleanPath(folder);
  std::unique_lock lock(mu);
  Config next = Live();
  std::erase_if(next.roots, [&](const std::string& r) { return CleanPath(r) == key; });
  if (!next.servers_dir.empty() && CleanPath(next.servers_dir) == key) next.servers_dir.clear();
  if (drop_dir) std::erase_if(next.instance_dirs, drop_dir);
  // With nothing to remove this succeeds without a write, even while saving is blocked.
  if (next == Live()) return Ok();
  if (auto st = WriteLocked(next); !st) return Fail(st.error());
  Live() = next;
  return Ok();
}

// The name is stored trimmed, in lower case and without one final dot: " Example.COM. " becomes
// "example.com". If the save fails, the host is not trusted in memory either.
void TrustHost(std::string_view host, const std::string& scope) {
  std::string_view h = Trim(host);
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  std::string name = Lower(h);
  if (name.empty()) return;
  (void)UpdateConfig([&](Config& c) -> Status {
    for (const auto& t : c.trusted_hosts) {
      // A known pair keeps its first date. The same host under another scope gets an entry of its
      // own.
      if (t.host == name && t.scope == scope) return Ok();
    }
    c.trusted_hosts.push_back({name, scope, NowRFC3339()});
    return Ok();
  });
}

// The list is read at every call, so a host trusted later is accepted by a function made earlier.
// The comparison is exact: the caller passes the name in the form TrustHost stores.
std::function<bool(std::string_view)> TrustedHostFunc(std::string scope) {
  return [scope = std::move(scope)](std::string_view host) {
    std::shared_lock lock(mu);
    for (const auto& t : Live().trusted_hosts) {
      if (t.host == host && t.scope == scope) return true;
    }
    return false;
  };
}

secret::Store Secrets() { return secret::NewStore(DataDir() / "secrets.json"); }

std::string CFKey() {
  auto c = GetConfig();
  // A key still in config.json wins over the one in the secrets store.
  if (!c.cf_api_key.empty()) return c.cf_api_key;
  auto key = Secrets().Get(std::string(kCFKeyName));
  return key ? *key : std::string();
}

secret::KeyState CFKeyState() {
  if (!GetConfig().cf_api_key.empty()) return {true, false};
  return Secrets().State(std::string(kCFKeyName));
}

// The new key is stored before the plain one is cleared, so a failed store leaves the old key in
// use. The clearing matters because CFKey would otherwise go on returning the plain one.
Status SetCFKey(std::string_view key) {
  if (auto st = Secrets().Set(std::string(kCFKeyName), Trim(key)); !st) return st;
  if (!GetConfig().cf_api_key.empty()) {
    (void)UpdateConfig([](Config& c) {
      c.cf_api_key.clear();
      return Ok();
    });
  }
  return Ok();
}

void MigrateCFKey() {
  std::string plain = GetConfig().cf_api_key;
  if (plain.empty()) return;
  if (auto st = Secrets().Set(std::string(kCFKeyName), plain); !st) {
    log::Line("CurseForge API Key 加密失败，暂时保留 config.json 里的明文:" + st.error().message);
    return;
  }
  (void)UpdateConfig([](Config& c) {
    c.cf_api_key.clear();
    return Ok();
  });
  log::Line("已把 config.json 里的 CurseForge API Key 加密挪进 secrets.json");
}

// "latest" and "stable" are taken as given. Anything else falls back to the version: "3.3.0-beta"
// gives "latest", "3.2.2" gives "stable".
std::string UpdateChannelFor(std::string_view channel, std::string_view version) {
  if (channel == "latest" || channel == "stable") return std::string(channel);
  return Trim(version).find('-') != std::string_view::npos ? "latest" : "stable";
}

std::string UpdateChannel() { return UpdateChannelFor(GetConfig().update_channel, QV_VERSION); }

bool TrayHintOnce(const std::function<bool()>& show) {
  if (GetConfig().tray_hinted) return false;
  // A hint that could not be shown is not marked, so the next call tries again. show runs without
  // mu held and may read the settings.
  if (!show()) return false;
  (void)UpdateConfig([](Config& c) {
    c.tray_hinted = true;
    return Ok();
  });
  return true;
}

// Accepts exactly "#" and six hex digits: "#1A2b3C" becomes "#1a2b3c", while the short form "#abc"
// is refused.
std::optional<std::string> ParseHexColor(std::string_view text) {
  if (text.size() != 7 || text[0] != '#') return std::nullopt;
  for (char ch : text.substr(1)) {
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return std::nullopt;
  }
  return Lower(text);
}

// Works on the text alone and never asks the disk: "/srv/a/../b/" becomes "/srv/b", a relative
// path stays relative, and a link and its target remain two different folders. Lists and
// comparisons here depend on this one form.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  fs::path p = fs::path(path).lexically_normal();
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace qv::app
