// The export: a stopped server packed into a package, as a task, under the server's packing
// mark, and moved into the chosen folder without ever replacing a file there.
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <set>

#include "app/datadir.h"
#include "atomicfile/fault.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/ownfolder.h"
#include "atomicfile/serverfolder.h"
#include "atomicfile/stream.h"
#include "base/ascii.h"
#include "base/json.h"
#include "base/syswords.h"
#include "diskguard/diskguard.h"
#include "inst/backup.h"
#include "inst/control.h"
#include "inst/create.h"
#include "inst/decode.h"
#include "inst/importpack.h"
#include "inst/manager.h"
#include "inst/props.h"
#include "inst/realpath.h"
#include "mcsrc/registry.h"
#include "tasks/task.h"
#include "transfer/transfer.h"

#include "base/log.h"
#include "platform/fs.h"
#include "winname/winname.h"

namespace qv::transfer {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// server.properties is a short text; anything near this is not one.
constexpr std::size_t kMaxPropsBytes = 4 << 20;
// RunExport starts these steps by index (0, 1, 2), so their order and number must match its
// StartStep calls.
const char* const kExportSteps[] = {"收集清单", "打包交接包", "收尾"};
// Each is walked whole through WalkFolder. One that the server lacks is passed over without an
// error.
const char* const kExportFolders[] = {"mods",   "plugins", "config",       "defaultconfigs", "kubejs",
                                      "scripts", "local",   "mohist-config", "modules"};
// Paths handed one by one to TakeFile, which ignores the missing ones. forwarding.secret is
// skipped in the distributable mode.
const char* const kExportFiles[] = {
    "server.properties", "eula.txt",        "whitelist.json",   "ops.json",
    "banned-players.json", "banned-ips.json", "server-icon.png", "bukkit.yml",
    "spigot.yml",        "commands.yml",    "permissions.yml",  "help.yml",
    "wepif.yml",         "paper.yml",       "purpur.yml",       "pufferfish.yml",
    "leaves.yml",        "velocity.toml",   "forwarding.secret", "forwarding.toml",
    "config.yml",        "waterfall.yml",   "modules.yml",      "locations.yml"};
// Names that LeftOut does not report. It looks them up in lower case, so a new entry must be
// written in lower case. Being listed here does not keep anything out of the package: libraries is
// still packed in full mode.
const std::set<std::string> kKnownUnneeded = {
    "logs",        "crash-reports",     "debug",           "cache",
    "libraries",   "versions",          ".fabric",         ".mixin.out",
    ".console_history", "run.bat",      "run.sh",          "instance.json",
    "user_jvm_args.txt", "usercache.json", "version_history.json", "session.lock",
    "未解析模组清单.txt", "导入待决清单.txt", "instance.json.bak", "instance.json.tmp",
    "run.before-quarvane.bat", "log4j2_112-116.xml", "log4j2_17-111.xml", "gameai.json",
    "gameai-state.json", ".quarvane"};
constexpr const char* kNotStopped = "交接前请先停止服务器（运行中打包会不完整）";

// Strips spaces and the control characters from tab to carriage return at both ends. Bytes of
// multi-byte UTF-8 characters fall outside both tests and stay.
std::string Trim(std::string_view s) {
  auto sp = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// A folder path given by the user lies inside the server folder (letter case ignored).
bool InsideServer(const fs::path& dest, const fs::path& dir) {
  std::error_code ec;
  // Links in the part of the path that exists are resolved first, so a link elsewhere that leads
  // into the server folder counts as inside. If that fails, the path is only tidied as text.
  fs::path a = fs::weakly_canonical(dest, ec);
  if (ec) a = dest.lexically_normal();
  fs::path b = fs::weakly_canonical(dir, ec);
  if (ec) b = dir.lexically_normal();
  fs::path rel = fs::path(Lower(a.string())).lexically_relative(fs::path(Lower(b.string())));
  if (rel.empty()) return false;
  std::string r = rel.generic_string();
  // For a server at /srv/a, /srv/A/out gives "out" and is inside, /srv/a itself gives "." and is
  // inside, and /srv/ab gives "../ab" and is not. The slash in the test keeps a folder named "..x"
  // from passing for a step upwards.
  return !(r == ".." || r.starts_with("../"));
}

// The link a refusal of the door names, or `rel` when it names none.
std::string LinkOf(const Error& e, const std::string& rel) {
  if (e.data.is_object() && e.data.contains("link") && e.data["link"].is_string())
    return e.data["link"].get<std::string>();
  return rel;
}

// The collection of one export run. Everything is read through the server folder's door: a
// link that stays inside is taken as before (a world kept in another folder of the server), one
// that leads out is never followed and is named in `outside`.
struct Collection {
  // Borrowed, like m below. Both must be set before the first walk and must outlive the
  // collection; RunExport keeps them as locals declared earlier.
  const atomicfile::ServerFolder* sf = nullptr;
  std::vector<PackFile> files;
  struct Known {
    dev_t dev;
    ino_t ino;
  };
  // Folded path to the file first met under it. The first file to claim a name keeps it, so the
  // order of the calls in RunExport decides which of two clashing files is packed.
  std::map<std::string, Known> seen;
  std::vector<std::string> bad_windows, dups, not_utf8, outside, not_regular;
  int64_t world_bytes = 0;
  Manifest* m = nullptr;

  // Several walks can meet the same link, so a link is listed once only.
  void Out(const std::string& link) {
    if (std::find(outside.begin(), outside.end(), link) == outside.end()) outside.push_back(link);
  }

  // Admits one file to the package. The same device and inode under the same folded name is a
  // repeat visit and is dropped silently; a different file there, such as mods/a.jar after
  // mods/A.jar, goes to dups because both could not be unpacked side by side on Windows.
  void Take(const std::string& rel, const atomicfile::EntryInfo& st) {
    std::string key = winname::Fold(rel);
    if (auto it = seen.find(key); it != seen.end()) {
      if (it->second.dev == st.dev && it->second.ino == st.ino) return;
      dups.push_back(rel);
      return;
    }
    // Recorded before the name is checked, so a refused file that is visited again returns above
    // and is not listed twice in bad_windows.
    seen.emplace(key, Known{st.dev, st.ino});
    if (!winname::PathOK(rel)) {
      bad_windows.push_back(rel);
      return;
    }
    // The list and the manifest's two counters move together here. Whoever changes a size later
    // must change counts.bytes by the same amount, as RunExport does for server.properties.
    files.push_back({rel, st.size, std::nullopt, std::nullopt});
    m->counts.files++;
    m->counts.bytes += st.size;
  }

  // Walks a folder relative to the server folder: name order, links inside it not followed.
  Status Walk(const Context& ctx, const std::string& rel_dir, bool world) {
    // A folder that is missing or leads out of the server is no failure. Any other listing error
    // ends the export, so a package never silently lacks a folder that could not be read.
    auto list = sf->List(rel_dir);
    if (!list) {
      if (list.error().Is(code::kNotFound)) return Ok();
      if (list.error().Is(atomicfile::kCodeOutside)) {
        Out(LinkOf(list.error(), rel_dir));
        return Ok();
      }
      if (auto told = inst::UnlistedIn(list.error(), sf->PathOf(""), "这次没有导出交接包")) {
        return Fail(std::move(*told));
      }
      return Fail(list.error());
    }
    for (const auto& e : *list) {
      // Asked before each entry, so a cancel takes effect in the middle of a large world.
      if (auto st = ctx.Err(); !st) return st;
      const std::string& name = e.name;
      std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
      // A folder with such a name is not entered: it is listed once under its own path, and
      // everything in it stays out with it.
      if (!ValidUTF8(name)) {
        not_utf8.push_back(rel);
        continue;
      }
      if (e.kind == atomicfile::EntryKind::kLink) {
        // Only a link that leads out is reported. One that stays inside is passed over without a
        // word, since following it could pack the same files twice or go round in a loop.
        if (e.leads_out) Out(rel);
        continue;
      }
      if (e.kind == atomicfile::EntryKind::kDir) {
        if (auto s = Walk(ctx, rel, world); !s) return s;
        continue;
      }
      // Pipes and devices are noted for the report, then dropped by the next line together with
      // session.lock, which is skipped at every depth.
      if (e.kind == atomicfile::EntryKind::kOther) not_regular.push_back(rel);
      if (e.kind != atomicfile::EntryKind::kFile || name == "session.lock") continue;
      if (inst::IsControlFile(rel)) continue;
      if (world) world_bytes += e.info.size;
      Take(rel, e.info);
    }
    return Ok();
  }

  // A world folder (or another folder the export takes whole): entered through a link that stays
  // inside, named when it leads out.
  Status WalkFolder(const Context& ctx, const std::string& rel, bool world) {
    // Here the link is followed, unlike in Walk and in TakeFile's first look: a world or folder
    // asked for by name may itself be a link to another place in the server.
    auto st = sf->Stat(rel, true);
    if (!st) {
      if (st.error().Is(atomicfile::kCodeOutside)) {
        Out(LinkOf(st.error(), rel));
        return Ok();
      }
      return Fail(st.error());
    }
    // A missing name or a plain file counts as nothing to pack, so callers can pass optional
    // folders such as the nether without checking first.
    if (!st->has_value() || (*st)->kind != atomicfile::EntryKind::kDir) return Ok();
    return Walk(ctx, rel, world);
  }

  // A top-level (or given) file: a regular file, not reached through a link.
  void TakeFile(const std::string& rel) {
    auto st = sf->Stat(rel, false);
    if (!st) {
      if (st.error().Is(atomicfile::kCodeOutside)) Out(LinkOf(st.error(), rel));
      return;
    }
    if (!st->has_value()) return;
    if ((*st)->kind == atomicfile::EntryKind::kLink) {
      // The second look follows the link only to learn whether it leads out and has to be
      // reported. In either case the link is not packed.
      if (auto t = sf->Stat(rel, true); !t && t.error().Is(atomicfile::kCodeOutside)) Out(rel);
      return;
    }
    if ((*st)->kind == atomicfile::EntryKind::kOther) not_regular.push_back(rel);
    if ((*st)->kind != atomicfile::EntryKind::kFile) return;
    // A link on the way (a folder of the path) is refused as well.
    if (rel.find('/') != std::string::npos) {
      // For bin/core.jar the located folder must be exactly "bin". Any other answer means the path
      // went through a link, and the file is not taken.
      auto parent = sf->Locate(rel, false);
      if (!parent || parent->dir_rel != rel.substr(0, rel.rfind('/'))) return;
    }
    Take(rel, **st);
  }
};

}  // namespace

// Builds the package name from the server's name and local time: 2 January 2025, 03:04:05 gives
// "-交接包-20250102-030405.qvpack" after the name. A server name with nothing usable in it becomes
// "server". The result can still clash with an existing file, which RunExport handles.
std::string ExportName(std::string_view server, std::chrono::system_clock::time_point t) {
  std::string name = FileSafeName(server);
  if (name.empty()) name = "server";
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{}-交接包-{:04}{:02}{:02}-{:02}{:02}{:02}.qvpack", name, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Tells whether a top-level jar is the server core rather than something the user would miss.
// lower_name must already be in lower case: the launch target "jar:Paper.jar" is lowered after its
// four-character prefix is cut and then matches "paper.jar".
bool CoreJar(std::string_view lower_name, std::string_view launch_target) {
  if (launch_target.starts_with("jar:") && Lower(launch_target.substr(4)) == lower_name)
    return true;
  return lower_name == "server.jar" || lower_name.starts_with("minecraft_server") ||
         lower_name.starts_with("fabric-server-launch") || lower_name.starts_with("forge-") ||
         lower_name.starts_with("neoforge-") || lower_name.ends_with("-installer.jar");
}

// Stops at the first regular file and does not look through links. A walk that fails counts as
// true, so a folder that cannot be read is reported as left out instead of being taken for empty.
bool HasRegularFile(const atomicfile::ServerFolder& sf, const std::string& rel) {
  bool found = false;
  auto st = sf.Walk(rel, [&](const atomicfile::WalkEntry& e) -> Result<atomicfile::WalkStep> {
    if (e.link) return atomicfile::WalkStep::kSkip;
    if (e.kind == atomicfile::EntryKind::kFile) {
      found = true;
      return atomicfile::WalkStep::kStop;
    }
    return atomicfile::WalkStep::kGoOn;
  });
  return !st || found;
}

// Lists top-level names that no packed file covers, with a slash after folders. Only the first
// path segment counts: one packed file mods/a.jar covers all of mods, so files refused deeper down
// must be reported from the collection's own lists. If the server folder cannot be listed, the
// result is empty.
std::vector<std::string> LeftOut(const atomicfile::ServerFolder& sf,
                                 const std::vector<PackFile>& files,
                                 std::string_view launch_target) {
  std::vector<std::string> out;
  auto list = sf.List("");
  if (!list) return out;
  std::set<std::string> covered;
  for (const auto& f : files) covered.insert(Lower(FirstSeg(f.rel)));
  for (const auto& e : *list) {
    const std::string& name = e.name;
    std::string lower = Lower(name);
    if (covered.count(lower) || kKnownUnneeded.count(lower)) continue;
    // A link out is named with the other links left out, never looked into.
    if (e.leads_out) continue;
    if (e.kind == atomicfile::EntryKind::kDir) {
      // Folders without a single regular file are not mentioned, as nothing is lost with them.
      if (HasRegularFile(sf, name)) out.push_back(name + "/");
      continue;
    }
    std::string ext;
    if (auto d = lower.rfind('.'); d != std::string::npos) ext = lower.substr(d);
    if (ext == ".log" || ext == ".lck") continue;
    if (ext == ".jar" && CoreJar(lower, launch_target)) continue;
    out.push_back(name);
  }
  return out;
}

// A folder of the transfer cache that could not be made or reached, in the shared sentence when
// the system said why, and in the door's words when it refused.
Error FolderFault(const Error& e, const fs::path& dir) {
  if (int err = platform::ErrnoOf(e); err && !e.Is(atomicfile::kCodeNotOwn)) {
    return atomicfile::FolderFault(err, dir);
  }
  return e;
}

// Moves the finished package to its final name and never replaces a file. It tries a rename inside
// the cache when both names share a folder, then a rename into the chosen folder, then a copy.
// After a copy tmp is still there; the caller removes it.
Status PlaceFile(const Context& ctx, const fs::path& tmp, const fs::path& final) {
  // The finished package leaves the transfer cache through the data folder's door.
  auto cache = atomicfile::KeptAt(tmp.parent_path());
  if (!cache) return Fail(cache.error());
  const std::string name = tmp.filename().string();
  // RunExport looks for the kExists code and then tries again under another name, so each way of
  // meeting an existing file must end here.
  const auto exists = [&] { return Fail(Errorf(409, "{} 已经存在", final.string()).WithCode(kExists)); };
  // Never over a file of the user's: the rename refuses an existing name.
  if (final.parent_path() == tmp.parent_path()) {
    auto moved = cache->Rename(name, final.filename().string(), /*replace=*/false);
    if (!moved && platform::ErrnoOf(moved.error()) == EEXIST) return exists();
    return moved;
  }
  // Into the export folder the person chose, by its path.
  if (::renameat2(cache->RootFd(), name.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0)
    return Ok();
  // Any other failure falls through to the copy. That covers a target on another file system,
  // where a rename cannot work, and one that does not support the no-replace flag.
  if (errno == EEXIST) return exists();
  auto opened = cache->OpenRegular(name, O_RDONLY);
  if (!opened) return Fail(opened.error());
  const atomicfile::Fd in(*opened);
  struct stat sb {};
  if (::fstat(in.Get(), &sb) != 0) {
    return Fail(Errorf(500, "打不开 {}：{}", tmp.string(), atomicfile::WhyUnreadable(errno)));
  }
  diskguard::Options o;
  o.need = sb.st_size;
  o.allow_unknown = true;
  // The space is asked for before the target is created, so a refusal leaves no empty file in the
  // user's folder.
  auto lease = diskguard::Acquire(ctx, final.parent_path(), o);
  if (!lease) return Fail(lease.error());
  // O_EXCL carries the no-replace rule over to the copy: a file that appeared since the failed
  // rename is reported, not overwritten.
  int out = ::open(final.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    if (e == EEXIST) return exists();
    return Fail(atomicfile::WriteFault(e, final, static_cast<uint64_t>(sb.st_size)));
  }
  atomicfile::NamedFdWriter fw(out, final, static_cast<uint64_t>(sb.st_size));
  auto w = (*lease)->Writer(fw);
  atomicfile::FdReader r(in.Get());
  auto res = atomicfile::Copy(*w, r);
  // The leased writer sits on top of the one that uses this descriptor, so it has to go before the
  // descriptor is closed.
  w.reset();
  int rc = ::close(out);
  std::optional<Error> err = res.err;
  // Some file systems report a failed write only at close, so its result counts too. An earlier
  // copy error takes precedence.
  if (!err && rc != 0) err = atomicfile::WriteFault(errno, final, static_cast<uint64_t>(sb.st_size));
  // The half-written file can be deleted without harm to the user's files, because the exclusive
  // open proves that this call created it.
  if (err) {
    ::unlink(final.c_str());
    return Fail(*err);
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// The service

Service::Service(inst::Manager& m, inst::Creator& c, Options opt) : m_(m), c_(c), opt_(opt) {}

// The jobs are swapped out under the lock but joined outside it, so anything that needs mu_ is not
// held up by a long join. The uploads go last, when no job can still be reading them.
Service::~Service() {
  std::vector<Job> jobs;
  {
    std::lock_guard l(mu_);
    jobs.swap(jobs_);
  }
  jobs.clear();  // asks each job to stop and joins it
  // Packages kept for another try go with the program.
  RemoveLeftoverUploads();
}

fs::path Service::TransferDir() const {
  return (opt_.cache_dir.empty() ? app::CacheDir() : opt_.cache_dir) / "transfer";
}
fs::path Service::UploadDir() const { return TransferDir() / "import"; }

void Service::RemoveLeftoverUploads() const {
  // Only the packages the upload route wrote, never through a link at the folder's name.
  if (auto cache = atomicfile::KeptAt(TransferDir())) {
    cache->Sweep(UploadDir().filename().string(), std::chrono::seconds(-1), kUploadName);
  }
}

// Runs fn on a thread of its own that the service keeps until it has finished. The callbacks
// capture this, which is sound because the destructor joins each job before the members go.
void Service::Spawn(const std::string& id, std::function<void(const Context&)> fn,
                    const Context& task_ctx) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard l(mu_);
  // Erasing a job joins its thread. done is set after fn has returned, so that join is brief even
  // though the lock is held.
  std::erase_if(jobs_, [](Job& j) { return j.done->load(); });
  jobs_.push_back(Job{done, {}});
  jobs_.back().thread = std::jthread([fn = std::move(fn), task_ctx, done](std::stop_token stop) {
    // The job ends with its task or when the program shuts down.
    std::stop_source src;
    // Both stop signals feed one source, so fn has a single context to watch. A callback on a
    // token that is already stopped runs at once, so a cancel made before the thread started is
    // not lost. src is declared first and therefore outlives both callbacks.
    std::stop_callback a(task_ctx.token(), [&] { src.request_stop(); });
    std::stop_callback b(stop, [&] { src.request_stop(); });
    fn(Context(src.get_token(), task_ctx.deadline()));
    done->store(true);
  });
  (void)id;
}

// Checks all that can be answered at once and reports it as this call's own error, then marks the
// server as being packed, creates the task and starts the job. The returned id is the task's;
// later failures appear on that task only.
Result<std::string> Service::ExportAsync(ExportReq req) {
  auto got = m_.Get(req.inst);
  if (!got) return Fail(got.error());
  auto in = *got;
  if (in->Status() != "stopped") return Fail(BadRequest(kNotStopped));
  fs::path dest;
  std::string d = Trim(req.dest);
  if (!d.empty()) {
    if (!fs::path(d).is_absolute()) return Fail(BadRequest("请填完整的文件夹路径，或清空用默认位置"));
    dest = fs::path(inst::CleanPath(d));
    std::error_code ec;
    auto st = fs::status(dest, ec);
    // A missing folder may show as the file type or as an error code, so both are tested to give
    // the clearer message.
    if (st.type() == fs::file_type::not_found ||
        (ec && ec == std::errc::no_such_file_or_directory)) {
      return Fail(BadRequest(
          fmt::format("{}: {}", "导出文件夹不可用（找不到这个文件夹）", dest.string())));
    }
    if (ec || st.type() != fs::file_type::directory)
      return Fail(BadRequest(fmt::format("导出文件夹不可用: {}", dest.string())));
    if (InsideServer(dest, in->Dir()))
      return Fail(BadRequest("导出文件夹不能放在这台服务器的文件夹里面，请另选一个位置"));
  } else {
    dest = TransferDir();
    if (auto made = atomicfile::KeptAt(dest, /*make=*/true); !made) return Fail(FolderFault(made.error(), dest));
  }
  std::string mode = req.mode.empty() ? "handover" : req.mode;
  // This check must stay above the packing mark. An early return after the mark is set would leave
  // the server marked, since only the job releases it.
  if (!ValidMode(mode))
    return Fail(BadRequest(
        fmt::format("打包方式不认识：{}（可用 handover、distributable）", req.mode)));
  auto [release, ok] = m_.BeginPackingInstance(in);
  if (!ok) return Fail(BadRequest("这台服务器正在打包中，请稍候"));
  auto s = in->SettingsSnapshot();
  std::vector<std::string> steps(std::begin(kExportSteps), std::end(kExportSteps));
  auto [task, ctx] =
      m_.Tasks.New(fmt::format("导出交接包 {}（{} {}）", in->Name(), s.core, s.mc), steps);
  task->SetKind("transfer-out");
  task->EnableCancel();
  bool full = req.full;
  Spawn(
      task->ID(),
      [this, task = task, in, full, mode, dest, release = release](const Context& c) {
        // Releases the packing mark however the job ends. It is also called by hand before the
        // task is failed or finished, so whoever sees the task end finds the server free again.
        // The release therefore runs twice and must put up with that.
        struct Once {
          inst::Release r;
          ~Once() { r(); }
        } once{release};
        auto path = RunExport(c, *task, in, full, mode, dest);
        once.r();
        if (!path) {
          task->Fail(path.error());
          return;
        }
        task->Logf("交接包已生成: {}", path->string());
        task->Finish(path->string());
      },
      ctx);
  return task->ID();
}

// The job itself, on its own thread: collects the file list and manifest, writes the package to a
// temporary file in the transfer cache, then moves it into dest. It returns the final path, which
// may carry a longer name than first planned.
Result<fs::path> Service::RunExport(const Context& ctx, tasks::Task& task,
                                    std::shared_ptr<inst::Instance> in, bool full,
                                    const std::string& mode, const fs::path& dest) {
  task.StartStep(0);
  // Asked again because the server could have been started between the request and the start of
  // this thread.
  if (in->Status() != "stopped") return Fail(BadRequest(kNotStopped));
  auto now = std::chrono::system_clock::now();
  inst::Settings s = in->SettingsSnapshot();
  Manifest m;
  m.format_version = kFormatVersion;
  m.mode = mode;
  m.quarvane_version = kQuarvaneVersion;
  m.exported_at = RFC3339Local(now);
  {
    inst::Settings copy = s;
    // The path to Java only means something on this machine, so it is emptied in a copy, and the
    // server's own settings stay as they are.
    copy.java_path.clear();
    try {
      m.instance = ParseJsonOrDiscarded<ojson>(inst::EncodeSettings(copy));
      // Thrown only to reach the handler below, which falls back to name, core and game version
      // when the settings do not come out as a JSON object.
      if (!m.instance.is_object()) throw std::runtime_error("instance.json");
    } catch (const std::exception&) {
      m.instance = ojson{{"name", copy.name}, {"core", copy.core}, {"mc", copy.mc}};
    }
  }
  m.core = {s.core, s.mc, s.build, mcsrc::KindOf(s.core)};
  m.full = full;
  bool distributable = mode == "distributable";
  task.Log("含世界、配置、模组与名单（logs、崩溃报告与锁定文件不进包）");
  if (full) task.Log("完整模式：核心启动文件一并带走");

  auto folder = atomicfile::ServerFolder::Open(in->Dir());
  if (!folder) return Fail(folder.error());
  const atomicfile::ServerFolder& sf = *folder;
  Collection col;
  col.sf = &sf;
  col.m = &m;
  // 5. The worlds.
  auto level = inst::LevelNameStrict(in->Dir());
  if (!level) return Fail(level.error());
  std::set<std::string> known;
  for (const std::string& w : {*level, *level + "_nether", *level + "_the_end"}) {
    // Recorded in lower case and tidied ("./World" becomes "world") whether or not the folder
    // exists, so the search for other worlds below does not walk these three again.
    known.insert(Lower(fs::path(w).lexically_normal().string()));
    if (auto st = col.WalkFolder(ctx, w, true); !st) {
      // A cancel goes back as it is, without the words about a failed count of the worlds.
      if (st.error().Is(code::kCanceled)) return Fail(st.error());
      return Fail(Wrap("清点世界文件夹失败: ", st.error()));
    }
  }
  // 6. Other worlds.
  auto top = sf.List("");
  if (top) {
    for (const auto& e : *top) {
      if (e.kind != atomicfile::EntryKind::kDir) continue;
      const std::string& name = e.name;
      if (known.count(Lower(name)) || !ValidUTF8(name)) continue;
      // A level.dat directly inside is what makes a top-level folder a world. Links never get this
      // far, because only real folders pass the kind check above.
      auto dat = sf.Stat(name + "/level.dat", false);
      if (!dat || !dat->has_value()) continue;
      if (auto st = col.Walk(ctx, name, true); !st) {
        if (st.error().Is(code::kCanceled)) return Fail(st.error());
        return Fail(Wrap("清点世界文件夹失败: ", st.error()));
      }
      task.Logf("另一个世界 {} 也一起带上", name);
    }
  }
  // 7-8. The folders, and what the jars directly in mods and plugins say of themselves (read only
  // of the files taken, so a jar a link leads to is never opened).
  for (const char* folder : kExportFolders) {
    if (auto st = col.WalkFolder(ctx, folder, false); !st) return Fail(st.error());
  }
  for (const std::string folder : {"mods", "plugins"}) {
    int count = 0;
    for (auto& f : col.files) {
      if (!f.rel.starts_with(folder + "/")) continue;
      std::string name = f.rel.substr(folder.size() + 1);
      // mods/sub/a.jar leaves "sub/a.jar" here and is skipped: it is still packed, but it is
      // neither read for its mod details nor counted.
      if (name.find('/') != std::string::npos || !modinfo::IsJar(name)) continue;
      f.mod = modinfo::Read(sf, f.rel);
      ++count;
    }
    if (count) task.Logf("{} {} 个", folder == "mods" ? "模组" : "插件", count);
  }
  // 9. The top-level files; a friend's copy leaves the proxy's forwarding secret out.
  bool secret_left = false;
  for (const char* file : kExportFiles) {
    if (distributable && std::string(file) == "forwarding.secret") {
      // Only its presence is noted, so the report can tell the recipient that a secret must be
      // generated. The content is not read.
      if (auto st = sf.Stat(file, false); st && st->has_value()) secret_left = true;
      continue;
    }
    col.TakeFile(file);
  }
  // 10. The core.
  if (full) {
    std::vector<std::string> cands;
    // When the launch target is server.jar itself, the same file is offered twice. Take recognises
    // it by device and inode and keeps one.
    if (s.launch_target.starts_with("jar:")) cands.push_back(s.launch_target.substr(4));
    cands.push_back("server.jar");
    for (const auto& c : cands) col.TakeFile(c);
    if (top) {
      for (const auto& e : *top) {
        const std::string& name = e.name;
        if (name.starts_with("minecraft_server") && name.ends_with(".jar")) col.TakeFile(name);
      }
    }
    if (auto st = col.WalkFolder(ctx, "libraries", false); !st) return Fail(st.error());
    col.TakeFile("fabric-server-launcher.properties");
  }
  // A friend's copy carries server.properties with the RCON password emptied.
  if (distributable) {
    for (auto& f : col.files) {
      if (f.rel != "server.properties") continue;
      auto raw = sf.Read(f.rel, kMaxPropsBytes);
      if (!raw) break;
      auto text = std::optional<inst::Props>(inst::ParseProps(*raw));
      auto [pw, found] = text->Get("rcon.password");
      if (!found || pw.empty()) break;
      text->Set("rcon.password", "");
      // The changed text lives only in the package's entry; the server's own file is not written.
      f.bytes = text->Render();
      // If emptying a six-character password is the only change, diff is -6, and both the entry
      // and the manifest total shrink by 6, so the sizes match the bytes that will be packed.
      int64_t diff = static_cast<int64_t>(f.bytes->size()) - f.size;
      f.size += diff;
      m.counts.bytes += diff;
      task.Log("发给朋友的包里 server.properties 的 RCON 密码（rcon.password）已清空");
      break;
    }
  }
  // 11-16. What stays out.
  m.world_bytes = col.world_bytes;
  m.excluded = {"logs（日志可能含玩家 IP，不进包）", "crash-reports（崩溃报告）",
                "session.lock（世界锁定文件）"};
  if (secret_left) {
    m.excluded.push_back("forwarding.secret（代理转发密钥，发给朋友的包不带）");
    task.Log("forwarding.secret（代理转发密钥）没有进包：发给朋友的包不带密钥，对方要自己生成一个");
  }
  if (!col.outside.empty()) {
    std::string list = ShortList(col.outside, 12);
    m.excluded.push_back("指向服务器文件夹外面的链接，没有进包，也没有读它们指向的东西：" + list);
    task.Logf("⚠ 这些是指向服务器文件夹外面的链接，没有打进包，也没有读它们指向的东西：{}。{}", list,
              atomicfile::ServerFolder::LeadsOut(col.outside.front(), false).hint);
  }
  auto left = LeftOut(sf, col.files, s.launch_target);
  // Takes out names that are reported under a heading of their own, so nothing is listed twice. It
  // must run before the reports below, because it can still add to not_utf8.
  std::erase_if(left, [&](const std::string& n) {
    if (!ValidUTF8(n)) {
      col.not_utf8.push_back(n);
      return true;
    }
    // A pipe or a device where a list or a setting should be is named for what it is below.
    if (std::find(col.not_regular.begin(), col.not_regular.end(), n) != col.not_regular.end())
      return true;
    return secret_left && n == "forwarding.secret";
  });
  if (!col.not_utf8.empty()) {
    std::vector<std::string> shown;
    // The raw bytes are not valid UTF-8 and could not go into the JSON manifest, so a decoded form
    // is shown instead.
    for (const auto& n : col.not_utf8) shown.push_back(inst::DecodeText(n));
    std::string list = ShortList(shown, 12);
    m.excluded.push_back("名字不是 UTF-8 编码的文件，没有进包：" + list);
    task.Logf("这些文件的名字不是 UTF-8 编码（多半是别的系统按 GBK 写的），没有打进包，要的话改个名字再导出：{}",
              list);
  }
  if (!col.bad_windows.empty()) {
    std::string list = ShortList(col.bad_windows, 12);
    m.excluded.push_back("名字在别的 Windows 上不能用的文件（设备名这类），没有进包：" + list);
    task.Logf("这些文件的名字在别的 Windows 上不能用（设备名这类），没有打进包，要的话改个名字再导出：{}",
              list);
  }
  if (!col.not_regular.empty()) {
    std::string list = ShortList(col.not_regular, 12);
    m.excluded.push_back("不是普通文件的（管道、设备这类），没有进包：" + list);
    task.Logf("⚠ 这些不是普通文件（管道、设备这类），里面没有能打包的内容，没有进包：{}", list);
  }
  if (!col.dups.empty()) {
    std::string list = ShortList(col.dups, 12);
    m.excluded.push_back("和别的文件只差大小写的文件（Windows 上放不到一起），没有进包：" + list);
    task.Logf("这些文件和包里别的文件只差大小写，在 Windows 上放不到一起，没有打进包，要的话改个名字再导出：{}",
              list);
  }
  if (!full) m.excluded.push_back("服务端核心（导入时自动重新下载）");
  if (!left.empty()) {
    std::string text;
    size_t shown = std::min<size_t>(left.size(), 30);
    for (size_t i = 0; i < shown; i++) {
      if (i) text += "、";
      text += left[i];
    }
    // The number is the total, not the remainder: with 42 names, 30 are written out, followed by
    // "…等 42 项".
    if (left.size() > 30) text += fmt::format("…等 {} 项", left.size());
    m.excluded.push_back("服务器文件夹里的这些不在交接范围内，没有进包：" + text);
    task.Logf("⚠ 这些没有进包（交接包只带世界、配置、模组和名单），对方需要的话请另外拷给他：{}", text);
  }
  if (auto pending = inst::ReadPendingList(in->Dir()); pending && *pending) {
    std::vector<std::string> paths;
    // Two passes put the files still waiting for a decision ahead of those the user skipped, so a
    // shortened list begins with the waiting ones.
    for (bool skipped : {false, true}) {
      for (const auto& r : (*pending)->items) {
        if (r.skipped == skipped) paths.push_back(r.item.path);
      }
    }
    if (!paths.empty()) {
      std::string list = ShortList(paths, 12);
      m.excluded.push_back(fmt::format("导入整合包时没装上的 {} 个文件（原来这台服务器上就没有）：{}",
                                       paths.size(), list));
      task.Logf("⚠ 这台服务器导入整合包时有 {} 个文件没装上，交接包里也没有它们：{}。要的话先在这台服务器的详情页处理完再导出，或者告诉接手的人自己补",
                paths.size(), list);
    }
  }
  task.Logf("待打包 {} 个文件、{}", m.counts.files, FmtBytes(m.counts.bytes));

  // 18-20. The package.
  task.StartStep(1);
  std::string name = ExportName(in->Name(), std::chrono::system_clock::now());
  fs::path tmp_dir = TransferDir();
  auto cache = atomicfile::KeptAt(tmp_dir, /*make=*/true);
  if (!cache) return Fail(FolderFault(cache.error(), tmp_dir));
  // The task's id keeps two exports that start in the same second from writing to one temporary
  // file.
  const std::string tmp_name = fmt::format("{}-{}.part", name, task.ID());
  fs::path tmp = tmp_dir / tmp_name;
  // Clears the temporary file on every way out: a failure, a cancel, or a package that was copied.
  // After a rename the name is already gone, so the result is ignored. It refers to cache, which
  // must stay declared above it.
  struct Remove {
    const atomicfile::KeptFolder& in;
    std::string name;
    ~Remove() { (void)in.Remove(name); }
  } remove{*cache, tmp_name};
  auto progress = task.ProgressFn("打包交接包");
  tasks::Task* t = &task;
  // The label contains the number of files done, so a new progress function is made for each
  // report.
  auto counted = [t](int64_t files, int64_t done, int64_t total) {
    t->ProgressFn(fmt::format("打包交接包（已 {} 个文件）", files))(done, total);
  };
  auto opened = cache->OpenRegular(tmp_name, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (!opened) return Fail(opened.error());
  int64_t vanished = 0;
  if (auto st = WritePack(ctx, atomicfile::Fd(*opened), tmp, sf, col.files, m, progress, counted,
                          &vanished);
      !st)
    return Fail(st.error());
  if (vanished > 0)
    task.Logf("打包时有 {} 个文件已被服务器删掉或改名，没有放进交接包", vanished);
  // The size has to be read now, since a rename in the next step takes the file away from this
  // folder.
  auto written = cache->Entry(tmp_name);
  if (!written || !*written) {
    return Fail(Errorf(500, "读不了交接包: {}", written ? SystemWords(ENOENT) : written.error().message));
  }
  const int64_t size = (*written)->size;

  // 21-23. Into place.
  task.StartStep(2);
  fs::path final = dest / name;
  auto placed = PlaceFile(ctx, tmp, final);
  // One more try with the current time in nanoseconds added before the extension. If that name is
  // taken as well, the export fails rather than replace anything.
  if (!placed && placed.error().code == kExists) {
    std::string base = name.substr(0, name.size() - std::string_view(".qvpack").size());
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    final = dest / fmt::format("{}-{}.qvpack", base, ns);
    placed = PlaceFile(ctx, tmp, final);
  }
  if (!placed) return Fail(placed.error());
  task.Logf("交接包大小：{}（含世界 {}）", FmtBytes(size),
            FmtBytes(m.world_bytes));
  task.Log("把整个文件发给接手的人，对方在「新建服务器」页选「交接包」导入即可");
  return final;
}

// Creates the last level of an export folder. The flag in the answer says whether this call made
// it, so asking again for a folder that exists succeeds with false.
Result<MadeDir> Service::MakeExportDir(const std::string& name, const std::string& wanted) {
  std::string w = Trim(wanted);
  if (w.empty() || w.front() != '/')
    return Fail(BadRequest("请填完整的文件夹路径，比如 /home/你/交接包，或者清空用默认位置"));
  fs::path dir = fs::path(inst::CleanPath(w));
  auto got = m_.Get(name);
  if (!got) return Fail(got.error());
  if ((*got)->Status() != "stopped") return Fail(BadRequest(kNotStopped));
  // Checked before anything is created, by the same rule as in ExportAsync, so a folder made here
  // will not be refused there for lying inside the server.
  if (InsideServer(dir, (*got)->Dir()))
    return Fail(BadRequest("导出文件夹不能放在这台服务器的文件夹里面，请另选一个位置"));
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (!ec && st.type() == fs::file_type::directory) return MadeDir{dir, false};
  if (!ec && st.type() != fs::file_type::not_found)
    return Fail(BadRequest(fmt::format("「{}」已经是一个文件，不是文件夹，请换一个名字", dir.string())));
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail(BadRequest(fmt::format("导出文件夹不可用: {}", SystemWords(ec))));
  fs::path parent = dir.parent_path();
  std::string last = dir.filename().string();
  // The root has itself as parent and cannot be created. The last name must also be valid on
  // Windows, even though the folder is made here.
  if (parent == dir || last.empty() || !winname::OK(last))
    return Fail(BadRequest(fmt::format("「{}」不能用作文件夹名，请换一个名字", last)));
  if (!fs::is_directory(parent, ec)) {
    return Fail(BadRequest(fmt::format(
        "上一级文件夹「{}」不在。Quarvane 只新建最后一级，请检查路径有没有打错，或者点「浏览…」选一个已有的文件夹",
        parent.string())));
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    // Someone else may have made the folder since the check above. If it is a folder, that is the
    // wanted result, reported as not made by this call.
    if (e == EEXIST && fs::is_directory(dir, ec)) return MadeDir{dir, false};
    return Fail(atomicfile::FolderFault(e, dir));
  }
  return MadeDir{dir, true};
}

}  // namespace qv::transfer
