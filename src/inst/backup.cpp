#include "inst/backup.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <set>

#include "app/config.h"
#include "app/trust.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/fault.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/serverfolder.h"
#include "base/gbk.h"
#include "base/log.h"
#include "inst/entryname.h"
#include "inst/leftovers.h"
#include "inst/zipstream.h"
#include "mclog/mclog.h"
#include "platform/fs.h"
#include "winname/winname.h"
#include "zipguard/zipguard.h"

namespace qv::inst {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kAutoLabel = "还原前自动";

Error Unsettled(std::string msg) {
  return Error(409, std::move(msg)).WithCode(kCodeBackupUnsettled);
}

Clock::time_point Now(const BackupOptions& o) { return o.now ? o.now() : Clock::now(); }

std::vector<std::string> Roots(const BackupOptions& o) {
  return o.roots.empty() ? app::AllBackupRoots() : o.roots;
}

int Keep(const BackupOptions& o) { return o.keep > 0 ? std::min(o.keep, 1000) : app::BackupKeep(); }

std::string LocalStamp(Clock::time_point t, const char* fmt) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

std::string LastElement(std::string_view p) {
  auto at = p.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? p : p.substr(at + 1));
}

std::string RandomHex() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

diskguard::Options LeaseOptions(const BackupOptions& o) {
  diskguard::Options opt;
  opt.allow_unknown = true;
  opt.query = o.free_space;
  return opt;
}

// Regular files of one world folder, through the door: links inside are not followed (as a
// copy of the world would not), links that lead out are named in `out_links`, folders gone
// before they were listed are counted in `gone`.
Status Walk(const atomicfile::ServerFolder& sf, const std::string& rel, std::vector<std::string>& out,
            std::vector<std::string>& out_links, int64_t& gone) {
  auto st = sf.Walk(
      rel,
      [&](const atomicfile::WalkEntry& e) -> Result<atomicfile::WalkStep> {
        if (e.link) return atomicfile::WalkStep::kSkip;
        // A backslash on disk is part of a name, not a separator.
        if (e.kind == atomicfile::EntryKind::kFile &&
            e.rel.substr(e.rel.rfind('/') + 1) != "session.lock")
          out.push_back(e.rel);
        return atomicfile::WalkStep::kGoOn;
      },
      [&](const std::string& link) { out_links.push_back(link); },
      [&](const std::string&) { ++gone; });
  if (!st) return Fail(Wrap("读取世界文件夹失败：", st.error()));
  return Ok();
}

bool Inside(std::string_view path, std::string_view root) {
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

struct CheckedArchive {
  std::vector<std::string> roots;  // world folders the archive restores
  // Per entry, the path it is written to; empty for a folder entry.
  std::vector<std::string> paths;
};

// Every entry must be a file inside one of the server's own world folders: the level-name
// folder and its "_nether" and "_the_end" siblings. Anything else (a "level.dat" planted in
// mods/, a file at the top of the server folder, a path that climbs out) is refused before
// anything changes. An entry that carries its name in the program's own field is restored under
// those very bytes (any name Linux allows); any other is read as archives from elsewhere are, a
// "\" as a separator and every element a name Windows allows.
Result<CheckedArchive> CheckEntries(const zipguard::Reader& zr, const std::string& level) {
  const std::vector<std::string> allowed = {level, level + "_nether", level + "_the_end"};
  std::set<std::string> used;
  CheckedArchive out;
  for (const auto& e : zr.Entries()) {
    std::optional<std::string> own;
    if (auto extra = zr.Extra(e, kOwnNameField)) own = OwnNameOf(*extra, e.raw_name);
    std::string n = own ? *own : e.raw_name;
    if (!own) std::replace(n.begin(), n.end(), '\\', '/');
    bool dir = !own && !n.empty() && n.back() == '/';
    std::string p = dir ? n.substr(0, n.size() - 1) : n;
    std::string root;
    if (own ? SafeRelative(p) : PlainRelative(p)) {
      for (const auto& r : allowed) {
        if (Inside(p, r)) root = r;
      }
    }
    bool ok = !root.empty() ||
              (dir && std::find(allowed.begin(), allowed.end(), p) != allowed.end());
    if (!ok) return Fail(BadRequest(fmt::format("备份内含非法路径: {}", e.name)));
    if (!dir) used.insert(root);
    out.paths.push_back(dir ? std::string() : p);
  }
  for (const auto& r : allowed) {
    if (used.contains(r)) out.roots.push_back(r);
  }
  if (out.roots.empty()) return Fail(BadRequest("备份里没有世界文件，没有还原"));
  return out;
}

// A backups folder, opened through its door; nothing when it is not there.
Result<std::optional<atomicfile::KeptFolder>> OpenRoot(const std::string& root, bool make = false) {
  auto folder = app::OpenBackupsRoot(root, make);
  if (!folder) {
    if (folder.error().Is(code::kNotFound)) return std::optional<atomicfile::KeptFolder>();
    return Fail(folder.error());
  }
  return std::optional<atomicfile::KeptFolder>(std::move(*folder));
}

// The name of the server's own folder in each backups folder.
Result<std::string> BackupDirName(const BackupHost& h) {
  auto dir = BackupDirIn("/", h.name);
  if (!dir) return Fail(dir.error());
  return dir->filename().string();
}

// The server's backup folder in `folder`, listed: each entry is judged as it is listed, so one
// another user put there or may change refuses every use of this server's backups (and of no
// other server's). Nothing when the folder is not there.
Result<std::optional<std::vector<atomicfile::KeptEntry>>> ListServerDir(
    const atomicfile::KeptFolder& folder, const std::string& sub) {
  auto list = folder.List(sub);
  if (!list) {
    if (platform::ErrnoOf(list.error()) == ENOENT) {
      return std::optional<std::vector<atomicfile::KeptEntry>>();
    }
    return Fail(list.error());
  }
  return std::optional<std::vector<atomicfile::KeptEntry>>(std::move(*list));
}

// A copy of a backup: the backups folder that holds it and its name there.
struct Copy {
  atomicfile::KeptFolder folder;
  std::string rel;
};

Result<std::vector<Copy>> BackupCopies(const BackupHost& h, std::string_view file,
                                       const BackupOptions& o) {
  std::string name = LastElement(file);
  if (name.empty() || !name.ends_with(".zip") || name == ".." ||
      name.find(':') != std::string::npos || winname::Reserved(name))
    return Fail(BadRequest("非法备份文件名"));
  auto sub = BackupDirName(h);
  if (!sub) return Fail(sub.error());
  std::vector<Copy> copies;
  // Something else at the name (a pipe, a folder) is told for what it is, in the door's words,
  // unless a real copy is found elsewhere.
  std::optional<Error> not_file;
  for (const auto& root : Roots(o)) {
    auto folder = OpenRoot(root);
    if (!folder) return Fail(folder.error());
    if (!*folder) continue;
    auto list = ListServerDir(**folder, *sub);
    if (!list) return Fail(list.error());
    if (!*list) continue;
    for (const auto& e : **list) {
      if (e.name != name) continue;
      if (e.kind == atomicfile::EntryKind::kFile) {
        copies.push_back({std::move(**folder), *sub + "/" + name});
      } else if (!not_file) {
        const int err = e.kind == atomicfile::EntryKind::kDir    ? EISDIR
                        : e.kind == atomicfile::EntryKind::kLink ? ELOOP
                                                                 : EINVAL;
        not_file = Conflict(fmt::format("备份文件 {} {}，没有用它",
                                        (*folder)->PathOf(*sub + "/" + name).string(),
                                        atomicfile::WhyUnreadable(err)));
      }
      break;
    }
  }
  if (copies.empty() && not_file) return Fail(std::move(*not_file));
  if (copies.empty()) return Fail(NotFound(fmt::format("备份文件不存在: {}", file)));
  return copies;
}

void Prune(const BackupHost& h, std::string_view keep_file, const BackupOptions& o) {
  auto list = ListBackups(h, o);
  if (!list) return;
  auto sub = BackupDirName(h);
  if (!sub) return;
  int keep = Keep(o);
  int seen = 0;
  std::vector<std::string> drop;
  for (const auto& b : *list) {
    if (!IsProgramBackupName(b.file)) continue;  // a user's own archive is never ours to delete
    if (seen++ < keep || b.file == keep_file) continue;
    drop.push_back(b.file);
  }
  if (drop.empty()) return;
  for (const auto& root : Roots(o)) {
    auto folder = OpenRoot(root);
    if (!folder || !*folder) continue;
    for (const auto& f : drop) (void)(*folder)->Remove(*sub + "/" + f);
  }
}

// Where a new backup of the server goes: its folder in the backups folder in use, made when
// missing (only a folder made here gets its mode: one the user has, read-only say, keeps theirs)
// and listed, so a folder holding what another user put there is refused before anything is
// written into it.
struct Destination {
  atomicfile::KeptFolder folder;
  std::string sub;
};

Result<Destination> BackupDestination(const BackupHost& h, const BackupOptions& o) {
  auto roots = Roots(o);
  if (roots.empty()) return Fail(Internal("没有备份文件夹"));
  auto sub = BackupDirName(h);
  if (!sub) return Fail(sub.error());
  auto folder = OpenRoot(roots.front(), /*make=*/true);
  if (!folder) return Fail(folder.error());
  if (!*folder) return Fail(atomicfile::FolderFault(ENOENT, roots.front()));
  if (auto st = (*folder)->MakeDirs(*sub, 0755); !st) {
    if (int err = platform::ErrnoOf(st.error())) {
      return Fail(atomicfile::FolderFault(err, (*folder)->PathOf(*sub)));
    }
    return Fail(st.error());
  }
  auto list = ListServerDir(**folder, *sub);
  if (!list) return Fail(list.error());
  return Destination{std::move(**folder), std::move(*sub)};
}

Result<std::unique_ptr<diskguard::Lease>> BackupLease(const BackupHost& h, const BackupOptions& o) {
  auto dest = BackupDestination(h, o);
  if (!dest) return Fail(dest.error());
  return diskguard::Acquire(Context{}, dest->folder.PathOf(dest->sub), LeaseOptions(o));
}

Result<std::string> BackupWith(const BackupHost& h, std::string_view label,
                               std::string_view keep_file, diskguard::Lease& lease,
                               const BackupOptions& o, ZipTally* tally) {
  std::unique_lock backup_lock =
      h.backup_mu ? std::unique_lock(*h.backup_mu) : std::unique_lock<std::mutex>();
  auto level = h.level_name ? h.level_name() : Result<std::string>(std::string("world"));
  if (!level) return Fail(level.error());
  auto worlds = WorldDirsStrict(h.dir, *level);
  if (!worlds) return Fail(worlds.error());
  if (worlds->empty()) return Fail(BadRequest("还没有世界。服务器可能还没启动过。"));

  RunNote noted = h.run ? h.run() : RunNote{};
  auto stopped = [](const std::string& s) { return s.empty() || s == "stopped"; };
  bool hot = false;
  if (stopped(noted.state)) {
  } else if (noted.state == "running") {
    hot = true;
  } else {
    return Fail(Unsettled("服务器正在启动或停止，请稍后再备份"));
  }

  procutil::Subscription sub;
  struct Closing {
    std::function<void()> fn;
    ~Closing() {
      if (fn) fn();
    }
  } closing;
  if (hot) {
    if (!noted.proc || !h.write_line) return Fail(Unsettled("服务器进程状态已变化，请重试备份"));
    if (h.console) {
      h.console->Append("[Quarvane] 开始热备份：暂停自动保存...");
      sub = h.console->Subscribe();
    }
    if (auto st = h.write_line("save-off"); !st) return Fail(st.error());
    closing.fn = [&] {
      RunNote now = h.run ? h.run() : RunNote{};
      if (now.proc != noted.proc || now.gen != noted.gen) return;
      if (h.write_line("save-on") && h.console)
        h.console->Append("[Quarvane] 热备份操作结束，已恢复自动保存");
    };
    if (auto st = h.write_line("save-all flush"); !st) return Fail(st.error());
    // Only the server's own confirmation counts: a player typing the words into the chat
    // must not start the copy while the world is still being written.
    auto deadline = std::chrono::steady_clock::now() + o.save_wait;
    bool saved = false;
    while (sub.Active()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto line = sub.Next(left);
      if (!line) break;
      if (mclog::Parse(*line).IsSaved()) {
        saved = true;
        break;
      }
    }
    if (!saved && h.console)
      h.console->Append(
          "[Quarvane] "
          "没有等到服务器保存完成的确认，照常备份（最后这一小段时间的改动可能没有进这份备份）");
  }

  auto settle = [&]() -> Status {
    RunNote now = h.run ? h.run() : RunNote{};
    bool same = now.proc == noted.proc && now.gen == noted.gen &&
                (now.state == noted.state || (stopped(now.state) && stopped(noted.state)));
    if (!same) return Fail(Unsettled("备份期间服务器停止或重新启动，这次备份已作废，请重新备份"));
    return Ok();
  };

  std::string file = BackupFileName(Now(o), label.empty() ? "" : SanitizeLabel(label));
  auto dest = BackupDestination(h, o);
  if (!dest) return Fail(dest.error());
  std::vector<std::string> left_out;
  ZipTally own_tally;
  if (!tally) tally = &own_tally;
  if (auto st = ZipWorldDirs(h.dir, *worlds, dest->folder, dest->sub + "/" + file, lease, o.threads,
                             settle, &left_out, tally);
      !st) {
    if (auto s2 = settle(); !s2) return Fail(s2.error());
    if (auto told = UnlistedIn(st.error(), h.dir, "这次没有备份")) return Fail(std::move(*told));
    return Fail(Wrap("压缩备份失败: ", st.error()));
  }
  if (!left_out.empty()) {
    std::string list;
    for (const auto& l : left_out) list += (list.empty() ? "" : "、") + l;
    std::string line = fmt::format(
        "[Quarvane] 备份 {} 没有包含这些指向服务器文件夹外面的链接，也没有读它们指向的东西：{}。{}", file,
        list, atomicfile::ServerFolder::LeadsOut(left_out.front(), false).hint);
    if (h.console) h.console->Append(line);
    log::Printf("{}", line);
  }
  if (!tally->not_stored.empty()) {
    std::string list;
    for (const auto& l : tally->not_stored) list += (list.empty() ? "" : "、") + gbk::Readable(l);
    std::string line = fmt::format(
        "[Quarvane] 备份 {} 没有包含这些文件：路径太长，ZIP 里写不下它们的名字：{}。把它们挪到浅一些的文件夹里，"
        "下次备份就会带上",
        file, list);
    if (h.console) h.console->Append(line);
    log::Printf("{}", line);
  }
  if (tally->vanished > 0) {
    std::string line = fmt::format(
        "[Quarvane] 备份 {} 时有 {} 个文件或文件夹在读到之前已被服务器删掉或改名，没有包含在这份备份里",
        file, tally->vanished);
    if (h.console) h.console->Append(line);
    log::Printf("{}", line);
  }
  Prune(h, keep_file, o);
  if (h.publish) h.publish("backup.done", {{"instance", h.name}, {"file", file}});
  return file;
}

}  // namespace

bool IsBackupUnsettled(const Error& e) { return e.Is(kCodeBackupUnsettled); }

std::optional<Error> UnlistedIn(const Error& e, const fs::path& dir, std::string_view outcome) {
  for (const Error* p = &e; p; p = p->cause.get()) {
    const auto& d = p->data;
    if (!d.is_object() || !d.contains("errno") || !d["errno"].is_number_integer() ||
        d["errno"].get<int>() != EACCES || !d.contains("rel") || !d["rel"].is_string()) {
      continue;
    }
    const fs::path at = dir / d["rel"].get<std::string>();
    // Only a folder: a file it may not read is told by the door's own words.
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return app::NotListedRefusal("服务器文件夹", dir, at, outcome);
  }
  return std::nullopt;
}

nlohmann::ordered_json ToJson(const BackupInfo& b) {
  nlohmann::ordered_json j;
  j["file"] = b.file;
  j["sizeMb"] = b.size_mb;
  j["time"] = b.time;
  if (!b.label.empty()) j["label"] = b.label;
  j["dir"] = b.dir;
  if (b.elsewhere) j["elsewhere"] = true;
  return j;
}

std::string SanitizeLabel(std::string_view label) {
  std::string out;
  size_t points = 0;
  for (size_t i = 0; i < label.size() && points < 20;) {
    unsigned char c = static_cast<unsigned char>(label[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    len = std::min(len, label.size() - i);
    if (len == 1 && (c < 0x20 || c == 0x7F ||
                     std::string_view("\\/:*?\"<>| ").find(static_cast<char>(c)) !=
                         std::string_view::npos))
      out.push_back('_');
    else
      out.append(label.substr(i, len));
    i += len;
    ++points;
  }
  return out;
}

std::string BackupFileName(Clock::time_point t, std::string_view label) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() %
            1'000'000'000;
  if (ns < 0) ns += 1'000'000'000;
  std::string name = fmt::format("{}.{:09d}", LocalStamp(t, "%Y%m%d-%H%M%S"), ns);
  if (!label.empty()) name += "-" + std::string(label);
  return name + ".zip";
}

ParsedBackupName ParseBackupName(std::string_view file) {
  static const RE2 re(R"(^(\d{8}-\d{6})(?:\.\d+)?(?:-(.+))?\.zip$)");
  std::string stamp, label;
  ParsedBackupName out;
  if (!RE2::FullMatch(file, re, &stamp, &label)) return out;
  std::tm tm{};
  const char* end = strptime(stamp.c_str(), "%Y%m%d-%H%M%S", &tm);
  if (!end || *end) return out;
  tm.tm_isdst = -1;
  std::time_t tt = mktime(&tm);
  if (tt == -1) return out;
  out.ok = true;
  out.time = Clock::from_time_t(tt);
  out.label = label;
  return out;
}

bool IsProgramBackupName(std::string_view file) {
  static const RE2 re(R"(^\d{8}-\d{6}\.\d{9}(?:-.+)?\.zip$)");
  return RE2::FullMatch(file, re) && ParseBackupName(file).ok;
}

Result<fs::path> BackupDirIn(const fs::path& root, std::string_view name) {
  std::string last = LastElement(name);
  if (!winname::OK(last) || last == "." || last == "..")
    return Fail(BadRequest(fmt::format("服务器名「{}」不能用作备份文件夹名", name)));
  return root / last;
}

Result<std::vector<std::string>> WorldDirsStrict(const fs::path& dir, std::string_view level) {
  std::vector<std::string> out;
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) {
    if (sf.error().Is(code::kNotFound)) return out;
    return Fail(sf.error());
  }
  std::string w(level);
  for (const std::string& rel : {w, w + "_nether", w + "_the_end"}) {
    // A world folder may be a link to another folder of the server: what counts is where it
    // points. One that leads out of the server folder is refused, never followed.
    auto st = sf->Stat(rel, true);
    if (!st) {
      if (st.error().Is(atomicfile::kCodeOutside)) return Fail(st.error());
      return Fail(Wrap(fmt::format("看不了世界文件夹「{}」在不在：", rel), st.error()));
    }
    if (st->has_value() && (*st)->kind == atomicfile::EntryKind::kDir) out.push_back(rel);
  }
  return out;
}

Result<std::vector<BackupInfo>> ListBackups(const BackupHost& h, const BackupOptions& o) {
  auto roots = Roots(o);
  auto sub = BackupDirName(h);
  if (!sub) return Fail(sub.error());
  std::vector<BackupInfo> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < roots.size(); ++i) {
    auto folder = OpenRoot(roots[i]);
    if (!folder) return Fail(Wrap("读取备份文件夹失败：", folder.error()));
    if (!*folder) continue;
    auto list = ListServerDir(**folder, *sub);
    if (!list) {
      // Another folder than the one in use may be unreadable; one with what another user put
      // there is refused wherever it is.
      if (i == 0 || list.error().status == 403) {
        return Fail(Wrap("读取备份文件夹失败：", list.error()));
      }
      continue;
    }
    if (!*list) continue;
    for (const auto& e : **list) {
      if (!e.name.ends_with(".zip") || seen.contains(e.name)) continue;
      if (e.kind != atomicfile::EntryKind::kFile) continue;
      seen.insert(e.name);
      BackupInfo b;
      b.file = e.name;
      b.size_mb = static_cast<double>(e.info.size) / 1048576.0;
      b.time = LocalStamp(Clock::from_time_t(e.info.mtime_ns / 1000000000), "%Y-%m-%d %H:%M:%S");
      b.label = ParseBackupName(e.name).label;
      b.dir = (*folder)->PathOf(*sub).string();
      b.elsewhere = i > 0;
      out.push_back(std::move(b));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const BackupInfo& a, const BackupInfo& b) { return a.file > b.file; });
  return out;
}

Result<std::string> CreateBackup(const BackupHost& h, std::string_view label,
                                 const BackupOptions& o, ZipTally* tally) {
  auto lease = BackupLease(h, o);
  if (!lease) return Fail(lease.error());
  GuardRelease release;
  if (h.use_world) {
    auto r = h.use_world("备份");
    if (!r) return Fail(r.error());
    release = *r;
  }
  auto out = BackupWith(h, label, "", **lease, o, tally);
  if (release) release();
  (*lease)->Close();
  return out;
}

Result<std::string> CreateBackupUnguarded(const BackupHost& h, std::string_view label,
                                          std::string_view keep_file, const BackupOptions& o) {
  auto lease = BackupLease(h, o);
  if (!lease) return Fail(lease.error());
  auto out = BackupWith(h, label, keep_file, **lease, o, nullptr);
  (*lease)->Close();
  return out;
}

Status DeleteBackup(const BackupHost& h, std::string_view file, const BackupOptions& o) {
  auto copies = BackupCopies(h, file, o);
  if (!copies) return Fail(copies.error());
  for (const auto& c : *copies) {
    auto gone = c.folder.Remove(c.rel);
    if (!gone) {
      if (int err = platform::ErrnoOf(gone.error())) {
        return Fail(Wrap("删除备份失败：", atomicfile::WriteFault(err, c.folder.PathOf(c.rel))));
      }
      return Fail(Wrap("删除备份失败：", gone.error()));
    }
  }
  return Ok();
}

Status ZipWorldDirs(const fs::path& server_dir, const std::vector<std::string>& worlds,
                    const atomicfile::KeptFolder& folder, const std::string& rel,
                    diskguard::Lease& lease, int threads, const std::function<Status()>& settle,
                    std::vector<std::string>* left_out, ZipTally* tally) {
  ZipTally own_tally;
  if (!tally) tally = &own_tally;
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  if (!sf) return Fail(sf.error());
  const fs::path dest = folder.PathOf(rel);
  const std::string dir = rel.substr(0, rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/'));
  std::string tmp_name;
  auto made = folder.CreateBeside(rel, kBackupTempPrefix, ".tmp", tmp_name);
  // Told for the backup being made: the temporary file beside it is ours.
  if (!made) {
    if (int err = platform::ErrnoOf(made.error())) return Fail(atomicfile::WriteFault(err, dest));
    return Fail(made.error());
  }
  const std::string tmp = dir.empty() ? tmp_name : dir + "/" + tmp_name;
  struct Cleanup {
    const atomicfile::KeptFolder& folder;
    std::string rel;
    ~Cleanup() {
      if (!rel.empty()) (void)folder.Remove(rel);
    }
  } cleanup{folder, tmp};
  const int fd = made->Get();
  // The world is the owner's: a backup is readable by them alone, wherever it is kept.
  fchmod(fd, 0600);
  Status result = Ok();
  {
    atomicfile::NamedFdWriter file(fd, dest);
    auto w = lease.Writer(file);
    ZipStreamWriter zip(*w, Context{}, threads);
    std::vector<std::string> out_links;
    for (const auto& world : worlds) {
      std::vector<std::string> files;
      if (result = Walk(*sf, world, files, out_links, tally->vanished); !result) break;
      for (const auto& rel_file : files) {
        auto in = sf->OpenRead(rel_file);
        if (!in) {
          // The running server (a save, a rename, a mod's cache) changed the world meanwhile.
          if (atomicfile::GoneSinceListed(in.error())) {
            ++tally->vanished;
            continue;
          }
          result = Fail(in.error());
          break;
        }
        EntryName name = NameForEntry(rel_file);
        ZipEntryOptions eo;
        eo.extra = std::move(name.extra);
        result = zip.AddFd(name.field, in->Get(), rel_file, eo);
        if (!result && result.error().Is(kCodeNameTooLong)) {
          tally->not_stored.push_back(rel_file);
          result = Ok();
        }
        if (!result) break;
      }
      if (!result) break;
    }
    if (left_out) *left_out = std::move(out_links);
    Status fin = zip.Finish();
    if (result && !fin) result = fin;
  }
  if (!result) return result;
  if (::fsync(fd) != 0) return Fail(atomicfile::WriteFault(errno, dest));
  if (::close(made->Release()) != 0) return Fail(atomicfile::WriteFault(errno, dest));
  if (settle) {
    if (auto st = settle(); !st) return st;
  }
  // A new name each time: nothing is replaced.
  if (auto st = folder.Rename(tmp, rel, /*replace=*/false); !st) {
    if (int err = platform::ErrnoOf(st.error())) {
      return Fail(Wrap("替换文件失败：", atomicfile::WriteFault(err, dest)));
    }
    return Fail(st.error());
  }
  cleanup.rel.clear();
  return Ok();
}

Status RestoreBackup(const BackupHost& h, std::string_view file, const BackupOptions& o) {
  RunNote run = h.run ? h.run() : RunNote{};
  if (!run.state.empty() && run.state != "stopped")
    return Fail(BadRequest("请先停止服务器再还原备份"));
  if (h.world_busy) {
    if (std::string busy = h.world_busy(); !busy.empty()) return Fail(BadRequest(busy));
  }
  GuardRelease release;
  if (h.begin_world_change) {
    auto r = h.begin_world_change("还原备份");
    if (!r) return Fail(r.error());
    release = *r;
  }
  struct ReleaseOnExit {
    GuardRelease& r;
    ~ReleaseOnExit() {
      if (r) r();
    }
  } release_on_exit{release};

  auto copies = BackupCopies(h, file, o);
  if (!copies) return Fail(copies.error());
  const Copy& source = copies->front();
  const std::string source_name = LastElement(source.rel);
  // Opened once through the door; what is checked and unpacked is this very file.
  auto source_fd = source.folder.OpenFile(source.rel, O_RDONLY);
  if (!source_fd) return Fail(Wrap("备份打不开，没有还原：", source_fd.error()));

  auto level = h.level_name ? h.level_name() : Result<std::string>(std::string("world"));
  if (!level) return Fail(Wrap("没有还原，什么都没动：", level.error()));
  auto worlds = WorldDirsStrict(h.dir, *level);
  if (!worlds) return Fail(Wrap("没有还原，什么都没动：", worlds.error()));

  // The archive is opened and every entry checked before anything is written, so a refused
  // archive leaves neither the world nor the backup folder changed.
  auto zr = zipguard::OpenFdContext(Context{}, source_fd->Get(), source_name, zipguard::kMaxEntries,
                                    zipguard::kMaxDirBytes);
  if (!zr) return Fail(Wrap("备份打不开，没有还原：", zr.error()));
  struct ZipCloser {
    zipguard::ReadCloser& z;
    ~ZipCloser() { (void)z.Close(); }
  } zip_closer{**zr};
  auto checked = CheckEntries(**zr, *level);
  if (!checked) return Fail(checked.error());

  if (!worlds->empty()) {
    auto auto_backup = CreateBackupUnguarded(h, kAutoLabel, source_name, o);
    if (!auto_backup) return Fail(Wrap("还原前自动备份失败，已中止: ", auto_backup.error()));
  }

  auto lease = diskguard::Acquire(Context{}, h.dir, LeaseOptions(o));
  if (!lease) return Fail(lease.error());

  // Everything below is written through the server folder's door: a world folder that is a link
  // out of it was refused above (WorldDirsStrict), and one that becomes one meanwhile is refused
  // by the door itself, so nothing outside is written or deleted.
  auto folder = atomicfile::ServerFolder::Open(h.dir);
  if (!folder) return Fail(Wrap("没有还原，什么都没动：", folder.error()));
  const atomicfile::ServerFolder& sf = *folder;

  // Each world folder is unpacked into a staging folder on its own disk first and the old one
  // is moved aside only once every new one is complete, so a failure half-way (a full disk)
  // keeps the world. A world folder that is a link inside the server folder keeps its link: the
  // folder it points to is the one replaced, staged beside it.
  const std::string tag = RandomHex();
  struct Place {
    std::string real;     // the folder replaced: the world folder, or where its link points
    std::string staging;  // on the same disk as real
    bool linked = false;
  };
  std::map<std::string, Place> places;
  std::vector<std::string> stagings;
  struct StagingCleanup {
    const atomicfile::ServerFolder& sf;
    std::vector<std::string>& dirs;
    ~StagingCleanup() {
      for (const auto& d : dirs) (void)sf.RemoveAll(d);
    }
  } staging_cleanup{sf, stagings};
  auto join = [](const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; };
  const std::string own_staging = ".quarvane/" + std::string(kRestoreStagingPrefix) + tag;
  for (const std::string& w : {*level, *level + "_nether", *level + "_the_end"}) {
    Place p{w, own_staging, false};
    auto self = sf.Stat(w, false);
    if (!self) return Fail(Wrap("没有还原，什么都没动：", self.error()));
    if (self->has_value() && (*self)->kind == atomicfile::EntryKind::kLink) {
      auto at = sf.Locate(w, true);
      if (!at) return Fail(Wrap("没有还原，什么都没动：", at.error()));
      if (!at->name.empty()) {
        auto target = sf.Stat(join(at->dir_rel, at->name), false);
        if (target && target->has_value() && (*target)->kind == atomicfile::EntryKind::kDir) {
          p = {join(at->dir_rel, at->name),
               join(at->dir_rel, std::string(kLinkedStagingPrefix) + tag), true};
        }
      }
    }
    if (std::find(stagings.begin(), stagings.end(), p.staging) == stagings.end()) {
      auto made = sf.MakeDirs(p.staging + "/new");
      if (made) made = sf.MakeDirs(p.staging + "/old");
      if (!made)
        return Fail(Wrap("解压备份失败: ", atomicfile::WriteFaultOf(made.error(), sf, p.staging, true)));
      stagings.push_back(p.staging);
    }
    places[w] = p;
  }

  const auto& entries = (*zr)->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (auto st = (*lease)->Check(0); !st) return Fail(Wrap("解压备份失败: ", st.error()));
    const std::string& n = checked->paths[i];
    if (n.empty()) continue;
    std::string root;
    for (const auto& [w, _] : places) {
      if (Inside(n, w)) root = w;
    }
    const std::string target = places.at(root).staging + "/new/" + n;
    const std::string parent = target.substr(0, target.rfind('/'));
    if (auto made = sf.MakeDirs(parent); !made)
      return Fail(Wrap("解压备份失败: ", atomicfile::WriteFaultOf(made.error(), sf, parent, true)));
    auto er = (*zr)->OpenEntry(e);
    if (!er) return Fail(Wrap("解压备份失败: ", er.error()));
    auto out = sf.OpenWrite(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!out) return Fail(Wrap("解压备份失败: ", atomicfile::WriteFaultOf(out.error(), sf, target)));
    const fs::path shown = sf.PathOf(target);
    int fd = out->Release();
    Status copied = Ok();
    {
      atomicfile::NamedFdWriter fw(fd, shown, e.size);
      auto w = (*lease)->Writer(fw);
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n_read = (*er)->Read(buf.data(), buf.size());
        if (!n_read) {
          copied = Fail(n_read.error());
          break;
        }
        if (*n_read == 0) break;
        auto wr = w->Write(std::span<const char>(buf.data(), *n_read));
        if (!wr.ok()) {
          copied = Fail(*wr.err);
          break;
        }
      }
    }
    if (close(fd) != 0 && copied)
      copied = Fail(atomicfile::WriteFault(errno, shown));
    if (!copied) return Fail(Wrap("解压备份失败: ", copied.error()));
  }

  // Swap: current world folders (and anything in the way of the archive's) move aside, the
  // restored folders move in; a failure puts everything back. A linked world folder that the
  // archive does not hold is left empty, so its link still leads somewhere.
  std::vector<std::string> aside_names = *worlds;
  for (const auto& r : checked->roots) {
    if (std::find(aside_names.begin(), aside_names.end(), r) == aside_names.end()) {
      auto there = sf.Stat(places.at(r).real, false);
      if (there && there->has_value()) aside_names.push_back(r);
    }
  }
  std::vector<std::pair<std::string, std::string>> moved_aside, placed;
  std::vector<std::string> emptied;
  auto rollback = [&] {
    for (const auto& d : emptied) (void)sf.Remove(d);
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) (void)sf.Rename(it->second, it->first);
    for (auto it = moved_aside.rbegin(); it != moved_aside.rend(); ++it)
      (void)sf.Rename(it->second, it->first);
  };
  for (size_t i = 0; i < aside_names.size(); ++i) {
    const Place& p = places.at(aside_names[i]);
    std::string to = p.staging + "/old/" + std::to_string(i);
    if (auto st = sf.Rename(p.real, to); !st) {
      rollback();
      return Fail(Wrap("清理旧世界失败: ", atomicfile::WriteFaultOf(st.error(), sf, p.real)));
    }
    moved_aside.emplace_back(p.real, to);
  }
  for (const auto& r : checked->roots) {
    const Place& p = places.at(r);
    Status st = Ok();
    if (auto slash = p.real.rfind('/'); slash != std::string::npos) st = sf.MakeDirs(p.real.substr(0, slash));
    if (st) st = sf.Rename(p.staging + "/new/" + r, p.real);
    if (!st) {
      rollback();
      return Fail(Wrap("解压备份失败: ", atomicfile::WriteFaultOf(st.error(), sf, p.real)));
    }
    placed.emplace_back(p.staging + "/new/" + r, p.real);
  }
  for (const auto& name : aside_names) {
    const Place& p = places.at(name);
    if (!p.linked || sf.Exists(p.real)) continue;
    if (sf.MakeDirs(p.real)) emptied.push_back(p.real);
  }
  (*lease)->Close();

  if (h.console) h.console->Append("[Quarvane] 世界已还原至备份 " + LastElement(file));
  if (h.set_world_from) {
    RestoreRecord rec;
    rec.backup = source_name;
    auto parsed = ParseBackupName(rec.backup);
    if (parsed.ok) {
      rec.label = parsed.label;
      rec.backup_time = LocalStamp(parsed.time, "%Y-%m-%d %H:%M:%S");
    } else {
      struct stat st {};
      if (::fstat(source_fd->Get(), &st) == 0)
        rec.backup_time = LocalStamp(Clock::from_time_t(st.st_mtime), "%Y-%m-%d %H:%M:%S");
    }
    rec.at = Now(o);
    h.set_world_from(rec);
  }
  return Ok();
}

}  // namespace qv::inst
