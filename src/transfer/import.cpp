// The import: an uploaded package becomes a new stopped server. The name and folder are
// reserved at once; the task then fetches Java and, for a package without the core, the server
// software, unpacks the payload under its guards and registers the server. A success or a cancel
// removes the package, a failure keeps it for another try and removes the half-made folder.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "atomicfile/fault.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/serverfolder.h"
#include "base/brackets.h"
#include "diskguard/diskguard.h"
#include "inst/control.h"
#include "inst/create.h"
#include "inst/fileio.h"
#include "inst/launch.h"
#include "inst/leftovers.h"
#include "inst/manager.h"
#include "inst/props.h"
#include "java/runtime.h"
#include "mcsrc/loaders.h"
#include "mcsrc/registry.h"
#include "tasks/task.h"
#include "transfer/transfer.h"
#include "winname/winname.h"

namespace qv::transfer {

namespace fs = std::filesystem;

namespace {

// StartStep takes indexes into this list: RunImport starts 0, 1, 4 and 5, and also 2 and 3 for a
// full package; DownloadCore starts 2, and 3 only when it runs an installer. Reordering the titles
// means changing those numbers too.
const char* const kImportSteps[] = {"校验交接包", "准备 Java 运行时", "下载服务端核心",
                                    "安装服务端", "解包服务器文件",   "生成启动脚本"};
// Used twice: ImportAsync refuses with it before anything is reserved, and RunImport again once
// the unpacked eula.txt has been read.
constexpr const char* kNeedEula = "需要同意 Minecraft EULA 才能开服";

std::string ModeName(std::string_view mode) {
  return mode == "distributable" ? "发给朋友的一份" : "服主交接";
}

// A path behind "jar:" or "args:" stays inside the server folder (Windows rules).
bool LocalPath(std::string p) {
  // One separator form lets the scan below see both kinds of slash. A leading separator makes the
  // path absolute, and a colon could name a drive, so either one fails the path wherever it would
  // lead.
  std::replace(p.begin(), p.end(), '/', '\\');
  if (p.empty() || p.front() == '\\' || p.find(':') != std::string::npos) return false;
  int depth = 0;
  size_t start = 0;
  // Walks the segments and counts how deep the path stands below the server folder. "a/../b" goes
  // 1, 0, 1 and passes; "a/../../b" reaches -1 at the second ".." and fails there, even if later
  // segments would lead back in. Empty and "." segments leave the depth alone.
  for (;;) {
    size_t i = p.find('\\', start);
    std::string seg = p.substr(start, i == std::string::npos ? std::string::npos : i - start);
    if (seg == "..") {
      if (--depth < 0) return false;
    } else if (!seg.empty() && seg != ".") {
      if (winname::Reserved(seg)) return false;
      depth++;
    }
    if (i == std::string::npos) break;
    start = i + 1;
  }
  return true;
}

}  // namespace

Result<std::string> Service::ImportAsync(const fs::path& pack, ImportReq req) {
  // The manifest, the Java choice and the EULA are checked before the call that reserves, so a bad
  // package is answered directly with an error: no task appears and nothing has to be given back.
  auto m = ReadManifest(pack);
  if (!m) return Fail(m.error());
  if (auto st = m->Check(); !st) return Fail(st.error());
  // Zero means that no version was chosen and leaves the choice to RunImport. Both ends, 8 and 40,
  // are accepted.
  if (req.java_major != 0 && (req.java_major < 8 || req.java_major > 40))
    return Fail(BadRequest("Java 版本应在 8 到 40 之间"));
  bool proxy = mcsrc::KindOf(m->core.core) == "proxy";
  // Consent comes from the request or from an accepted eula.txt inside the package. The package is
  // opened for this only when the request did not already agree. Proxies need no consent.
  bool eula = req.eula || PackEULAAccepted(pack);
  if (!eula && !proxy) return Fail(BadRequest(kNeedEula));
  inst::CreateReq cr;
  cr.name = req.name;
  cr.core = m->core.core;
  cr.mc = m->core.mc;
  cr.build = m->core.build;
  cr.xmx_mb = req.xmx_mb;
  cr.eula = eula;
  cr.root = req.root;
  cr.from_host = req.from_host;
  // On success the name and folder are held until ReleaseCreate. No return stands between here and
  // Spawn, and one added there would have to release them itself.
  auto dir = c_.ValidateCreate(cr);
  if (!dir) return Fail(dir.error());
  req.name = cr.name;  // trimmed
  std::vector<std::string> steps(std::begin(kImportSteps), std::end(kImportSteps));
  // The task is named after the server it makes, which the person may have named otherwise
  // than the packed one (a copy beside the original).
  auto [task, ctx] = m_.Tasks.New(
      fmt::format("导入交接包 {}（{} {}）", req.name, m->core.core, m->core.mc), steps);
  task->SetKind("transfer-in");
  // The flag is shared because `release` is copied into the task's closure. exchange returns the
  // old value, so whichever copy runs first calls ReleaseCreate and later calls do nothing.
  auto released = std::make_shared<std::atomic<bool>>(false);
  std::string name = req.name;
  fs::path d = *dir;
  auto release = [this, released, name, d] {
    if (!released->exchange(true)) c_.ReleaseCreate(name, d);
  };
  // The closure owns copies of what it needs, since ImportAsync returns the task ID while the
  // import is still running. The manifest is moved in, so `m` must not be read after this point.
  Spawn(
      task->ID(),
      [this, task = task, man = std::move(*m), pack, d, req, release](const Context& c) {
        // The package stays for another try after a failure (a core download that failed, a
        // busy network): it goes when the import succeeds or is cancelled, and with the upload
        // folder when the program ends.
        bool keep_pack = false, cleaned = false;
        // Runs its body once. It reads keep_pack by reference at that moment, so the failure path
        // has to settle keep_pack before calling it. The package goes first, then the reservation.
        auto cleanup = [&] {
          if (cleaned) return;
          cleaned = true;
          if (!keep_pack) {
            if (auto folder = atomicfile::KeptAt(pack.parent_path())) {
              (void)folder->Remove(pack.filename().string());
            }
          }
          release();
        };
        // However the run ends, the reservation is given back.
        struct Guard {
          // On both paths below, cleanup has already run when this destructor calls it, and
          // `cleaned` turns the second call into nothing. The guard matters for an exit that skips
          // those calls.
          std::function<void()> f;
          ~Guard() { f(); }
        } guard{cleanup};
        auto st = RunImport(c, *task, man, pack, d, req);
        if (st) {
          // The reservation is given back before the task reports its end, so a caller waiting for
          // the finish does not find the name still held by this import.
          cleanup();
          task->Finish(req.name);
          return;
        }
        // The folder is compared as well as the name, so a server of the same name living in
        // another folder is left alone.
        if (auto got = m_.Get(req.name); got && (*got)->Dir() == d) (void)m_.Delete(req.name, false);
        (void)c_.DiscardCreating(req.name, d);
        // Either sign of a cancel drops the package: the context itself or the error's code. `c`
        // is the outer context, without the import_limit that RunImport puts on its own derived
        // one.
        keep_pack = !c.Canceled() && !st.error().Is(code::kCanceled);
        cleanup();
        task->Fail(st.error());
      },
      ctx);
  return task->ID();
}

Status Service::RunImport(const Context& outer, tasks::Task& task, const Manifest& m,
                          const fs::path& pack, const fs::path& dir, const ImportReq& req) {
  // One time limit covers the whole run: lookups, Java, the core download, the installer and the
  // unpacking.
  Context ctx = outer.WithTimeout(opt_.import_limit);
  const std::string& core = m.core.core;
  const std::string& mc = m.core.mc;
  bool proxy = mcsrc::KindOf(core) == "proxy";

  task.StartStep(0);
  task.Logf("交接包：{}（{} {}，{} 导出，{}）", m.InstName(), core, mc, LocalMinute(m.exported_at),
            ModeName(m.mode));
  task.Logf("包内清单：世界 {}、模组 {} 个、插件 {} 个", FmtBytes(m.world_bytes), m.mods.size(),
            m.plugins.size());
  if (!m.excluded.empty()) {
    std::string list;
    for (size_t i = 0; i < m.excluded.size(); i++) list += (i ? "、" : "") + m.excluded[i];
    task.Logf("包里没有：{}", list);
  }
  // Gates the later steps that depend on the version: the Java lookup in the official metadata and
  // the log4j mitigation. An unreachable or unknown version list is only logged here, since a full
  // package may not need it.
  bool known = true;
  if (!proxy) {
    auto k = mcsrc::KnownVersion(ctx, mc);
    if (!k) {
      task.Logf("没拿到 Minecraft 版本清单{}，版本相关的事先跳过", Bracketed(k.error().message));
      known = false;
    } else if (!*k) {
      task.Logf("官方清单里没有版本 {}，核心下载可能失败", mc);
      known = false;
    }
  }
  if (m.full) task.Log("完整模式：核心启动文件随包带来，不再联网下载");

  task.StartStep(1);
  // The order of choice is the person's pick, the packed javaMajor, the official metadata, and for
  // a proxy the fixed version of its core. A packed 17 wins without asking the metadata; a missing
  // javaMajor reads as 0 and falls through.
  int major = 0;
  int packed = m.InstInt("javaMajor");
  if (req.java_major != 0) {
    major = req.java_major;
    task.Logf("按你选的用 Java {}", major);
  } else if (packed >= 8 && packed <= 40) {
    major = packed;
    task.Logf("交接的那台用 Java {}（来自交接包里的 instance.json）", major);
  } else if (!proxy) {
    if (known) {
      if (auto meta = mcsrc::GetVersionMeta(ctx, mc)) major = meta->java_major;
    }
    // Still 0 when the version is not known or its metadata could not be fetched. Without a number
    // there is nothing to resolve, so the import stops before any Java download.
    if (major == 0) {
      return Fail(BadRequest(fmt::format(
          "包里没写要用的 Java 大版本，官方清单里也没有 {}，没法替它自动选 Java", mc)));
    }
    task.Logf("MC {} 需要 Java {}（来自官方元数据）", mc, major);
  } else {
    major = mcsrc::FixedJavaOf(core);
  }
  auto log = task.LogFn();
  auto progress = task.ProgressFn(fmt::format("下载 Java {}", major));
  // A resolver set in the options takes the place of java::Resolve and gets the same arguments.
  const auto& resolve = c_.options().resolve_java;
  auto java = resolve ? resolve(ctx, major, log, progress) : java::Resolve(ctx, major, log, progress);
  if (!java) return Fail(java.error());
  task.Logf("Java 就绪: {}", java->string());
  std::error_code ec;
  // This function creates the folder only once Java is ready, so a failed Java download does not
  // get as far as making it. The mark is set before the first server file goes in.
  fs::create_directories(dir, ec);
  if (ec) return Fail(atomicfile::FolderFault(ec.value(), dir));
  ::chmod(dir.c_str(), 0755);
  if (auto st = inst::MarkCreating(dir); !st) return st;

  // The build starts as the manifest's and is replaced only when DownloadCore settled on one
  // itself. A Fabric package with build "latest", for example, is registered with the actual
  // loader version.
  std::string target, build = m.core.build;
  if (m.full) {
    target = m.InstText("launchTarget");
    task.StartStep(2);
    task.Log("核心启动文件随包带来，跳过下载");
    task.StartStep(3);
    task.Log("依赖库也在包里，跳过安装器");
  } else {
    auto got = DownloadCore(ctx, task, m, dir, *java);
    if (!got) return Fail(got.error());
    target = got->target;
    if (!got->build.empty()) build = got->build;
  }

  task.StartStep(4);
  ExtractOpts eo;
  // A package without the core is unpacked as slim. Core files found in it anyway come back in
  // core_left and are reported below, while the freshly downloaded core stays in use.
  eo.slim = !m.full;
  eo.declared = m.counts.bytes;
  eo.declared_files = m.counts.files;
  // This first query only decides whether to log a notice, and its failure does not stop the
  // import. The callback below asks the disk again on each call, because the free space changes
  // while files are written.
  if (auto f = diskguard::Free(dir); !f) {
    task.Logf("没查到存放位置所在的盘还剩多少空间{}，这一步检查跳过", Bracketed(f.error().message));
  }
  eo.free = [dir]() -> Result<uint64_t> {
    auto f = diskguard::Free(dir);
    if (!f) return Fail(f.error());
    return static_cast<uint64_t>(*f);
  };
  tasks::Task* t = &task;
  // A new progress function is built on each call so that its label can carry the current file
  // count.
  auto counted = [t](int64_t files, int64_t done, int64_t total) {
    t->ProgressFn(fmt::format("解包交接包（已 {} 个文件）", files))(done, total);
  };
  auto ex = ExtractPrefix(ctx, pack, dir, task.ProgressFn("解包交接包"), counted, eo);
  if (!ex) return Fail(ex.error());
  task.Logf("解出 {}", FmtBytes(ex->written));
  if (!ex->control_left.empty()) {
    std::string list;
    for (size_t i = 0; i < ex->control_left.size(); i++)
      list += (i ? "、" : "") + ex->control_left[i];
    task.Logf("包里带的 {} 没有采用：这几个文件由 Quarvane 按这台电脑的情况重新生成", list);
  }
  if (!ex->core_left.empty()) {
    task.Logf("⚠ 这个包没带服务端核心，核心用的是刚下载的那份；包里有 {} 个属于核心的文件（{}）没有采用",
              ex->core_left.size(), ShortList(ex->core_left, 5));
  }
  // Has to come after the unpacking, since it works on what the package brought, and before the
  // settings are built and the server is registered. The world folder is checked here for the same
  // reason.
  inst::ScrubControlFiles(dir);
  if (auto [level, ok] = inst::CheckLevelName(dir); !ok) {
    return Fail(BadRequest(fmt::format(
        "交接包里的 server.properties 把世界文件夹（level-name）指到了服务器文件夹外面：{}", level)));
  }

  task.StartStep(5);
  if (m.full) {
    // A packed "jar:" target is kept and checked below. Any other value, including an empty one or
    // an "args:" target, is replaced by what LocateLaunchTarget finds among the unpacked files.
    if (!target.starts_with("jar:")) {
      auto found = inst::LocateLaunchTarget(dir);
      if (!found) return Fail(found.error());
      target = *found;
      task.Logf("启动目标: {}", target);
    }
  }
  // Both kinds of target are checked alike, whether packed, located or downloaded:
  // "jar:server.jar" leaves "server.jar". LocalPath runs first, so a path leading out of the
  // folder never reaches lstat. lstat looks at the entry itself and does not follow a link.
  for (const char* prefix : {"jar:", "args:"}) {
    if (!target.starts_with(prefix)) continue;
    std::string p = target.substr(std::string_view(prefix).size());
    if (!LocalPath(p))
      return Fail(BadRequest(fmt::format("交接包里写的启动文件不在服务器文件夹里：{}", p)));
    struct stat st {};
    if (::lstat((dir / p).c_str(), &st) != 0) {
      return Fail(BadRequest(
          fmt::format("包里缺少启动文件 {}（导出端服务器文件可能已损坏或不完整）", p)));
    }
  }
  std::vector<std::string> flags;
  bool agent = false;
  // The packed JVM flags are collected for the log only and never reach the new settings. Log4j
  // flags are not even listed, because the mitigation is decided anew further down.
  for (const auto& f : m.InstList("extraJvm")) {
    if (inst::IsLog4jFlag(f)) continue;
    flags.push_back(f);
    if (f.starts_with("-javaagent:")) agent = true;
  }
  if (!flags.empty()) {
    task.Logf("原来的 JVM 参数没有带过来，需要的话到「设置 → 启动与内存」里自己加：{}",
              ShortList(flags, 12));
    if (agent) {
      task.Log(
          "⚠ 原来的服务器启动时挂了外部程序（-javaagent，外置登录就是这么接的）：对应的 jar "
          "不在交接包里。还要用的话，向原服主要来这个 jar，确认可信以后放进服务器文件夹，再把这条参数"
          "加回去；不加的话依赖它的功能（比如外置登录）不起作用");
    }
  }
  if (auto [schedules, crash] = m.InstPolicies(); schedules > 0 || crash) {
    task.Logf("原来的定时任务（{} 条）和崩溃自动重启的设置没有带过来，需要的话在这台服务器的设置里重新加",
              schedules);
  }
  inst::Settings s;
  s.name = req.name;
  s.core = core;
  s.mc = mc;
  s.build = build;
  s.java_major = major;
  s.java_path = java->string();
  // With no request and a packed 8192 on a machine whose maximum is 6000, this gives 8192, then
  // 6000, and xms becomes 1024. A missing value reads as 0 and becomes 2048, as does any amount
  // below 512.
  s.xmx_mb = req.xmx_mb > 0 ? req.xmx_mb : m.InstInt("xmxMb");
  if (s.xmx_mb < 512) s.xmx_mb = 2048;
  // The pack's own amount was chosen on another machine; this one may have less memory.
  s.xmx_mb = std::min(s.xmx_mb, inst::MaxXmxMb());
  s.xms_mb = std::min(s.xmx_mb, 1024);
  s.launch_target = target;
  std::string enc = m.InstText("consoleEncoding");
  // Other values are ignored, and the default of Settings stays.
  if (enc == "utf-8" || enc == "gbk") s.console_encoding = enc;
  s.created_at = std::chrono::system_clock::now();

  fs::path props = dir / "server.properties";
  // A port outside 1 to 65535, including 0 for none given, leaves the packed value untouched. The
  // file is rewritten only when the value differs, and the change is logged only when there was an
  // old port to name.
  if (!proxy && req.port >= 1 && req.port <= 65535) {
    auto now = inst::JavaPropsOf(props);
    auto it = now.find("server-port");
    std::string want = std::to_string(req.port);
    if (it == now.end() || it->second != want) {
      if (auto st = inst::ForceProp(props, "server-port", want); !st) return st;
      if (it != now.end())
        task.Logf("端口按你的填写改成了 {}（包里是 {}）", req.port, it->second);
    }
  }
  if (!proxy) {
    // An error here ends the import, so a server is not registered with this step undone.
    auto off = inst::SwitchOffForeignRcon(props);
    if (!off) return Fail(off.error());
    if (*off) {
      task.Log(
          "原来开着 RCON（远程控制台），密码是原服主设的，已经先关掉。要用的话到「设置 → "
          "全部配置」里换一个密码再打开");
    }
    std::string text;
    bool agreed = false;
    auto folder = atomicfile::ServerFolder::Open(dir);
    if (!folder) return Fail(folder.error());
    // Consent is judged again on the file that now lies in the folder. One that is absent or
    // unreadable counts as not agreed, and then only the person's own consent in the request
    // allows a new one to be written.
    if (auto got = folder->Read("eula.txt", 1 << 20)) agreed = EulaAccepted(*got);
    if (!agreed) {
      if (!req.eula) return Fail(BadRequest(kNeedEula));
      std::string eula = fmt::format("# 用户已在 Quarvane 中确认同意 Minecraft EULA ({})\neula=true\n",
                                     inst::kEulaUrl);
      if (auto st = folder->Write("eula.txt", eula, 0644); !st) return st;
      task.Log("已写入 eula.txt（你在上一步同意了 Minecraft EULA）");
    }
    // Stays false both when the version is not known and when the mitigation fails; either way the
    // fallback flag is added instead of stopping the import.
    bool mitigated = false;
    if (known) {
      mitigated = inst::ApplyLog4jMitigation(ctx, task, s, dir, c_.options().log4j).has_value();
    }
    if (!mitigated) {
      s.extra_jvm.push_back(std::string(inst::kLog4jNoLookups));
      task.Log(
          "⚠ 判断不了这个版本要不要 log4shell 防护（多半是没联网），先加上 formatMsgNoLookups "
          "这一条。它对新版本没有影响；1.17 以前的老版本还需要 Mojang "
          "的日志配置文件，这次没能准备，这样的服先不要开给不认识的人进");
    }
  }
  // The last look at a cancel or the time limit before registration. Registering comes at the very
  // end, so failures up to here leave no registered server behind.
  if (auto st = ctx.Err(); !st) return st;
  auto reg = c_.FinalizeCreate(dir, s);
  if (!reg) return Fail(reg.error());
  task.Log("交接完成 ✔ 世界、配置、模组和插件都带过来了（没带过来的东西见上面几行）");
  return Ok();
}

Result<Service::Core> Service::DownloadCore(const Context& ctx, tasks::Task& task,
                                            const Manifest& m, const fs::path& dir,
                                            const fs::path& java) {
  task.StartStep(2);
  const std::string& core = m.core.core;
  const std::string& mc = m.core.mc;
  const std::string& build = m.core.build;
  std::optional<mcsrc::VersionMeta> meta;
  // A proxy has no Minecraft version metadata, so `meta` stays empty for it, and the `vanilla`
  // helper below refuses to run without it.
  if (mcsrc::KindOf(core) != "proxy") {
    auto got = mcsrc::GetVersionMeta(ctx, mc);
    if (!got) return Fail(got.error());
    meta = *got;
  }
  // Fetches the official server jar to the path the caller names, because each installer or
  // launcher expects it somewhere else. Anything under 1 MiB (1048576 bytes) is below the minimum
  // size set for it.
  auto vanilla = [&](const std::string& rel) -> Status {
    if (!meta) return Fail(Internal("没有这个版本的元数据"));
    auto a = mcsrc::VanillaServerArtifact(*meta);
    if (!a) return Fail(a.error());
    a->file_name = "server.jar";
    a->min_size = 1048576;
    return c_.FetchToInstance(ctx, task, "vanilla/" + mc, dir, rel, *a);
  };
  // The launch target is not known beforehand: it is looked up from what the installer left in the
  // folder. The installer jar is removed afterwards, and a failure to remove it does not matter.
  auto install = [&](const std::string& installer) -> Result<Core> {
    task.StartStep(3);
    task.Log("运行官方安装器（将从网络下载依赖库，耗时视网络情况数分钟）...");
    inst::InstallerOptions io{c_.options().installer_limit, c_.options().installer_retry_wait};
    if (auto st = inst::RunInstaller(ctx, task, java, dir, installer, io); !st)
      return Fail(st.error());
    auto target = inst::LocateLaunchTarget(dir);
    if (!target) return Fail(target.error());
    task.Logf("启动目标: {}", *target);
    (void)atomicfile::WithServerFolder(
        dir, [&](const atomicfile::ServerFolder& sf) { return sf.Remove(installer); });
    return Core{*target, ""};
  };
  if (core == "vanilla") {
    if (auto st = vanilla("server.jar"); !st) return Fail(st.error());
    return Core{"jar:server.jar", ""};
  }
  if (core == "forge") {
    auto a = mcsrc::ForgeInstallerArtifact(ctx, mc, build);
    if (!a) return Fail(a.error());
    if (auto st = c_.FetchToInstance(ctx, task, "forge", dir, a->file_name, *a); !st)
      return Fail(st.error());
    // Only a definite "older than 1.17" places the jar beforehand: 1.16.5 gets
    // minecraft_server.1.16.5.jar, 1.20.1 gets none. If the comparison fails, the step is skipped
    // and the import goes on.
    auto newer = mcsrc::NewerOrEqual(ctx, mc, "1.17");
    if (newer && !*newer) {
      task.Log("预放置原版服务端（加速安装器）");
      if (auto st = vanilla("minecraft_server." + mc + ".jar"); !st) return Fail(st.error());
    }
    // The name is built again here and has to equal the a->file_name under which the installer was
    // just saved, or the installer will not be found.
    return install(fmt::format("forge-{}-{}-installer.jar", mc, build));
  }
  if (core == "neoforge") {
    auto builds = mcsrc::NeoBuilds(ctx, mc);
    if (!builds) return Fail(builds.error());
    std::string path;
    // A build that is not in the list leaves `path` empty, and the artifact is then asked for with
    // the build number alone.
    if (auto it = builds->installer_paths.find(build); it != builds->installer_paths.end())
      path = it->second;
    auto a = mcsrc::NeoInstallerArtifact(ctx, build, path);
    if (!a) return Fail(a.error());
    if (auto st = c_.FetchToInstance(ctx, task, "neoforge", dir, a->file_name, *a); !st)
      return Fail(st.error());
    task.Log("预放置原版服务端（加速安装器）");
    // For 1.21.1 this is libraries/net/minecraft/server/1.21.1/server-1.21.1.jar.
    if (auto st = vanilla("libraries/net/minecraft/server/" + mc + "/server-" + mc + ".jar"); !st)
      return Fail(st.error());
    return install(fmt::format("neoforge-{}-installer.jar", build));
  }
  if (core == "fabric") {
    // An empty or "latest" build becomes the first recommended loader, or the first in the list
    // when none is recommended. The choice is returned as the build, so that the settings record a
    // real version.
    std::string loader = build;
    if (loader.empty() || loader == "latest") {
      auto loaders = mcsrc::FabricLoaders(ctx, mc);
      if (!loaders) return Fail(loaders.error());
      if (loaders->empty()) return Fail(NotFound(fmt::format("MC {} 暂无 Fabric 支持", mc)));
      auto it = std::find_if(loaders->begin(), loaders->end(), [](auto& b) { return b.recommended; });
      loader = (it != loaders->end() ? *it : loaders->front()).id;
    }
    auto iv = mcsrc::FabricInstallerVersion(ctx);
    if (!iv) return Fail(iv.error());
    auto a = mcsrc::FabricServerArtifact(mc, loader, *iv);
    if (!a) return Fail(a.error());
    if (auto st = c_.FetchToInstance(ctx, task, "fabric", dir, a->file_name, *a); !st)
      return Fail(st.error());
    task.Log("预下载原版服务端供 Fabric 使用");
    if (auto st = vanilla("server.jar"); !st) return Fail(st.error());
    // Tells the Fabric launcher which jar holds the game, so the name must match the server.jar
    // fetched just above.
    if (auto st = atomicfile::WithServerFolder(dir,
                                               [](const atomicfile::ServerFolder& sf) {
                                                 return sf.Write("fabric-server-launcher.properties",
                                                                 "serverJar=server.jar\n", 0644);
                                               });
        !st) {
      return Fail(st.error());
    }
    return Core{"jar:" + a->file_name, loader};
  }
  // Every other core, proxies included, is a single download saved as server.jar whatever the
  // artifact's own name, which keeps the launch target fixed.
  auto a = mcsrc::GenericArtifact(ctx, core, mc, build);
  if (!a) return Fail(a.error());
  if (auto st = c_.FetchToInstance(ctx, task, core, dir, "server.jar", *a); !st)
    return Fail(st.error());
  return Core{"jar:server.jar", ""};
}

}  // namespace qv::transfer
