// A ready-made server uploaded as an archive: unpacked into a new folder as it is, recognised
// with the folder scan of adoption, adjusted to the import page's choices and registered.
#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cstring>

#include "atomicfile/atomicfile.h"
#include "atomicfile/fault.h"
#include "atomicfile/serverfolder.h"
#include "atomicfile/stream.h"
#include "base/brackets.h"
#include "base/json.h"
#include "diskguard/diskguard.h"
#include "inst/adopt.h"
#include "inst/control.h"
#include "inst/fileio.h"
#include "inst/importpack.h"
#include "inst/launch.h"
#include "inst/leftovers.h"
#include "inst/props.h"
#include "inst/realpath.h"
#include "java/runtime.h"
#include "mcsrc/registry.h"
#include "winname/winname.h"

namespace qv::inst {

namespace fs = std::filesystem;

namespace {

// Trims what isspace counts as blank. A string of blanks moves b up to e, so the result is empty.
// The cast is needed because isspace is undefined for a negative char, which a UTF-8 byte can be.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// Wording for the task log. Blanks and letter case are ignored, so " TRUE " reads as on; a value
// that is neither true nor false gets the same default text as an absent one.
std::string OnOff(const std::optional<std::string>& v, bool def_on) {
  std::string t = v ? Trim(*v) : "";
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "true") return "开";
  if (t == "false") return "关";
  return def_on ? "没写，默认开" : "没写，默认关";
}

// Takes the Java major of the highest floor that mc reaches, so the pairs must stay newest first:
// 1.19.4 misses 26.1 and 1.20.5, reaches 1.18 and gives 17. Listed oldest first, it would stop at
// 1.17 with 16. A version below all four floors gets 8.
int JavaFromCachedManifest(const std::string& mc) {
  for (auto [v, major] : {std::pair{"26.1", 25}, std::pair{"1.20.5", 21}, std::pair{"1.18", 17},
                          std::pair{"1.17", 16}}) {
    auto d = mcsrc::NewerOrEqualCached(mc, v);
    // 0 means unknown. Going on to the next pair instead could let a version that can't be
    // compared fall through to 8.
    if (!d.decided) return 0;
    if (d.newer_or_equal) return major;
  }
  return 8;
}


// Receives the entries of one archive and keeps the tallies that RunServerImport logs. It borrows
// the context and the folder, so both must outlive it. It is filled by position there, so the
// order of the fields matters.
struct ServerSink {
  const Context& ctx;
  const atomicfile::ServerFolder& sf;
  // Folded name to the spelling that was seen first.
  std::map<std::string, std::string> first;
  std::vector<std::string> unusable, twins, repeated;
  std::int64_t written = 0;

  // The first entry of a name is the one kept: a later one of the same name (stored twice, or
  // once as GBK and once as UTF-8, as when a second tool added the files again) is only listed.
  Status Write(const std::string& rel, modpack::EntryStream& in) {
    if (auto st = ctx.Err(); !st) return st;
    // Skipped entries return Ok so that the extraction goes on. A control file of the program is
    // dropped silently; other refused names are listed in the log.
    if (!OverrideAllowed(rel)) {
      if (!IsControlFile(rel)) unusable.push_back(rel);
      return Ok();
    }
    // With mods/a.jar kept, a later Mods/a.jar folds to the same key but is spelled differently,
    // so it joins twins; a second mods/a.jar joins repeated.
    std::string key = winname::Fold(rel);
    if (auto it = first.find(key); it != first.end()) {
      (it->second != rel ? twins : repeated).push_back(rel);
      return Ok();
    }
    first[key] = rel;
    const fs::path dir = sf.Root();
    // The check below compares text. Its added slash keeps /srv/ab, reached by an entry named
    // ../ab, from passing as a path inside /srv/a.
    fs::path dest = dir / CleanPath(rel);
    if (!dest.string().starts_with(dir.string() + "/"))
      return Fail(BadRequest(fmt::format("整合包内含非法路径: {}", rel)));
    if (auto st = WriteEntry(ctx, in, sf, dest.lexically_relative(dir).generic_string()); !st)
      return st;
    written++;
    return Ok();
  }
};

// java stays 0 when the folder did not say which Java it needs; RunServerImport then works one
// out.
struct Detected {
  std::string core, mc, build, launch;
  int java = 0;
};

// Tries three answers in order: a scan that is complete by itself; a scan whose launch target
// equals the pack's, with the core taken from the pack and an empty version or build filled from
// it; the pack alone, provided its launch file is in the folder. If none fits, the server counts
// as unknown.
Result<Detected> DetectImportedServer(const fs::path& dir, const modpack::Pack& pack) {
  auto scan = ScanServerDir(dir);
  // JSON nested too deeply ends the detection with its own error; other scan failures still fall
  // through to the pack.
  if (!scan && scan.error().Is(kJsonTooDeepCode)) return Fail(scan.error());
  if (scan) {
    if (mcsrc::ValidCore(scan->core) && !scan->mc.empty() && !scan->launch_target.empty())
      return Detected{scan->core, scan->mc, scan->build, scan->launch_target, scan->java_major};
    // The equal launch target ties the pack's core to the very file the scan found, so the two
    // sources can't describe different servers.
    if (!scan->launch_target.empty() && scan->launch_target == pack.launch &&
        mcsrc::ValidCore(pack.core) && !pack.mc.empty()) {
      return Detected{pack.core, scan->mc.empty() ? pack.mc : scan->mc,
                      scan->build.empty() ? pack.loader : scan->build, scan->launch_target,
                      scan->java_major};
    }
  }
  if (mcsrc::ValidCore(pack.core) && !pack.mc.empty() && !pack.launch.empty() &&
      ServerHas(dir, LaunchFile(pack.launch)))
    return Detected{pack.core, pack.mc, pack.loader, pack.launch, 0};
  return Fail(modpack::ServerUnknownError());
}

// Writes the import page's choices into server.properties; failures are logged and the import goes
// on. Port and white-list are set in either case, online-mode and allow-flight only in a new file,
// so an archive's own values survive. The save comes before the RCON and white-list steps because
// those work on the file, not on props: saving props after them would undo them.
void ApplyServerProps(const Context& ctx, tasks::Task& task, const fs::path& dir,
                      const std::string& mc, const CreateReq& req) {
  fs::path file = dir / "server.properties";
  // Must be asked before the save, which creates the file.
  bool brought = ServerHas(dir, "server.properties");
  auto props = LoadProps(file);
  if (!props) {
    task.Logf("没改 server.properties{}", Bracketed(props.error().message));
    return;
  }
  props->Set("server-port", std::to_string(req.port));
  if (!brought) {
    props->Set("online-mode", req.online_mode ? "true" : "false");
    props->Set("allow-flight", req.allow_flight ? "true" : "false");
    if (!req.online_mode) {
      // The cached comparison is used when it can decide. Otherwise the lookup that takes the
      // context is asked, and its failure counts as older than 1.19, which leaves the key unset.
      auto d = mcsrc::NewerOrEqualCached(mc, "1.19");
      bool ge = d.decided ? d.newer_or_equal : mcsrc::NewerOrEqual(ctx, mc, "1.19").value_or(false);
      if (ge) props->Set("enforce-secure-profile", "false");
    }
  }
  if (auto st = props->Save(file); !st) {
    task.Logf("没改 server.properties{}", Bracketed(st.error().message));
    return;
  }
  if (auto off = SwitchOffForeignRcon(file); !off) {
    task.Logf("没能关掉压缩包带来的 RCON{}", Bracketed(off.error().message));
  } else if (*off) {
    task.Log(
        "压缩包里的 server.properties 开着 RCON（远程控制台），密码是原服主设的，已经先关掉。要用的话到"
        "「设置 → 全部配置」里换一个密码再打开");
  }
  // Read from disk before ForceProp replaces the value; old serves only the log text.
  auto full = JavaPropsOf(file);
  std::optional<std::string> old;
  if (auto it = full.find("white-list"); it != full.end()) old = it->second;
  std::string now = req.whitelist ? "true" : "false";
  std::string phrase = "白名单" + OnOff(now, false);
  if (auto st = ForceProp(file, "white-list", now); !st) {
    task.Logf("没能把白名单开关写进 server.properties{}", Bracketed(st.error().message));
    phrase = "白名单没能写进去，到「玩家」里看一眼";
  } else if (old) {
    std::string a = Trim(*old);
    for (auto& c : a) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compared trimmed and in lower case, so " TRUE " against true is not announced as a change.
    if (a != now)
      phrase = fmt::format("白名单按导入页的开关从「{}」改成了「{}」", OnOff(old, false),
                           OnOff(now, false));
  }
  if (!brought) {
    task.Logf("压缩包里没有 server.properties，按导入页新建：端口 {}，正版验证{}，允许飞行{}，{}",
              req.port, OnOff(req.online_mode ? "true" : "false", true),
              OnOff(req.allow_flight ? "true" : "false", false), phrase);
  } else {
    // props still has the archive's values for these two, since they are set above only when no
    // file was brought.
    std::optional<std::string> online, flight;
    if (auto [v, ok] = props->Get("online-mode"); ok) online = v;
    if (auto [v, ok] = props->Get("allow-flight"); ok) flight = v;
    task.Logf(
        "端口已设为 {}，{}。正版验证（{}）和允许飞行（{}）沿用压缩包里 server.properties "
        "的设置，导入页上的这两项没有用上，要改到「设置 → 常用」里改",
        req.port, phrase, OnOff(online, true), OnOff(flight, false));
  }
}

}  // namespace

// Checks and reserves while the caller waits, then leaves the work to a background task and
// returns its id. What the pack knows replaces the request's core, version and build first, so the
// check and the reservation see the archive's values. The registered settings come from the later
// detection, which may differ.
Result<std::string> Importer::ImportServerAsync(modpack::Pack pack, CreateReq req) {
  if (pack.zip_path.empty()) return Fail(BadRequest("服务端压缩包的路径丢了"));
  if (mcsrc::ValidCore(pack.core)) req.core = pack.core;
  if (!pack.mc.empty()) req.mc = pack.mc;
  if (!pack.loader.empty()) req.build = pack.loader;
  // Checked before the reservation, so a refusal has nothing to release.
  if (auto st = creator_.CheckInstanceReq(req, false); !st) return Fail(st.error());
  auto dir = creator_.ReserveInstanceDir(req);
  if (!dir) return Fail(dir.error());
  auto [task, ctx] =
      manager().Tasks.New(fmt::format("导入服务端 {}", pack.name.empty() ? req.name : pack.name),
                          {"解压服务端文件", "识别核心和版本", "准备 Java", "登记到 Quarvane"});
  task->EnableCancel();
  task->SetKind("server-in");
  std::string id = task->ID();
  // The work outlives this call, so the lambda owns what it needs; pack and req are moved into it
  // and must not be used below.
  Spawn(id,
        [this, task = task, ctx = ctx, pack = std::move(pack), req = std::move(req), d = *dir]() {
          auto st = RunServerImport(ctx, *task, pack, d, req);
          if (st) {
            task->Finish(req.name);
          } else {
            // The half-made folder is discarded first, since arguments are evaluated before the
            // call, and the outcome goes into the failure report.
            FailCreate(*task, st.error(), creator_.DiscardCreating(req.name, d));
          }
          // The uploaded archive is removed after success and failure alike. The error_code form
          // reports instead of throwing, so a failed removal can't keep the release below from
          // running.
          std::error_code ec;
          fs::remove(pack.zip_path, ec);
          // Released last, so the name and folder stay reserved while a failed import is cleaned
          // away.
          creator_.ReleaseCreate(req.name, d);
        });
  return id;
}

// Runs the four steps named when the task was made; the numbers given to StartStep are positions
// in that list. A failure simply returns, because the calling task discards the folder.
Status Importer::RunServerImport(const Context& outer, tasks::Task& task, const modpack::Pack& pack,
                                 const fs::path& dir, const CreateReq& req) {
  // The hour covers the whole import, a Java download included, not just the unpacking.
  Context ctx = outer.WithTimeout(std::chrono::hours(1));
  task.StartStep(0);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(Wrap("创建服务器文件夹失败：", atomicfile::FolderFault(ec.value(), dir)));
  ::chmod(dir.c_str(), 0755);
  if (auto st = MarkCreating(dir); !st) return st;
  task.Logf("按现成服务端解压（文件在{}）",
            pack.root.empty() ? std::string("压缩包最外层") : "「" + pack.root + "」这一层");
  // Cleaned so that the root has the same form as the entry paths, which ServerSink compares with
  // it as text.
  auto into = atomicfile::ServerFolder::Open(fs::path(CleanPath(dir.string())));
  if (!into) return Fail(into.error());
  ServerSink sink{ctx, *into, {}, {}, {}};
  auto ex = modpack::ExtractServer(
      &pack, [&](const std::string& rel, modpack::EntryStream& in) { return sink.Write(rel, in); },
      ctx);
  if (ex.err) {
    // A cancelled or timed-out run reports that, rather than the extraction error that came of it.
    if (auto c = ctx.Err(); !c) return c;
    return Fail(Wrap("解压服务端失败: ", *ex.err));
  }
  ScrubControlFiles(dir);
  // The creation mark is one of the program's own files; the scrub must not end its protection.
  if (auto st = MarkCreating(dir); !st) return st;
  task.Logf("解压了 {} 个文件", sink.written);
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (auto& x : v) s += (s.empty() ? "" : "、") + x;
    return s;
  };
  if (!sink.unusable.empty())
    task.Logf("这些文件的名字在 Windows 上不能用，没有解压：{}", join(sink.unusable));
  if (!sink.twins.empty())
    task.Logf(
        "这些文件和压缩包里前面的文件只差大小写，在 Windows "
        "上是同一个文件，没有解压（留的是前面那个）：{}",
        join(sink.twins));
  if (!sink.repeated.empty())
    task.Logf("这些文件在压缩包里出现了不止一次（同一个名字存了两遍），只解压了前面那个：{}",
              join(sink.repeated));
  // The archive's server.properties names the world folder; a name that leads out of the server
  // folder ends the import here.
  if (auto [text, ok] = CheckLevelName(dir); !ok) {
    return Fail(BadRequest(LevelNameOutside("服务端的 server.properties ", text)));
  }

  task.StartStep(1);
  auto det = DetectImportedServer(dir, pack);
  if (!det) return Fail(det.error());
  if ((det->core == "mohist" || det->core == "banner") &&
      std::any_of(dir.string().begin(), dir.string().end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return Fail(BadRequest(fmt::format(
        "Mohist/Banner 与非英文路径不兼容，请把存放文件夹设为纯英文路径（当前将创建于：{}）",
        dir.string())));
  }
  task.Logf("按接管已有服务器的办法认出：{} {}，启动文件 {}", det->core, det->mc,
            LaunchFile(det->launch));

  task.StartStep(2);
  bool proxy = mcsrc::KindOf(det->core) == "proxy";
  // 0 stands for not known yet, and each source is asked only while it lasts: the folder itself,
  // the fixed value for a proxy core, the cached comparison, then the version's metadata.
  int major = det->java;
  if (major == 0 && proxy) major = mcsrc::FixedJavaOf(det->core);
  if (major == 0) major = JavaFromCachedManifest(det->mc);
  if (major == 0) {
    if (auto meta = mcsrc::GetVersionMeta(ctx, det->mc)) major = meta->java_major;
  }
  // Catches the 0 of an unanswered search as well as a stated number below 8.
  if (major < 8) {
    return Fail(
        BadRequest(fmt::format("认出了 {} {}，但没法确定该用哪个 "
                               "Java（服务端没写，本地也没有版本清单）。请先解压，用「新建服务器 → "
                               "接管已有服务器」自己选 Java。",
                               det->core, det->mc)));
  }
  task.Logf("使用 Java {}", major);
  auto progress = task.ProgressFn(fmt::format("下载 Java {}", major));
  auto java = creator_.options().resolve_java
                  ? creator_.options().resolve_java(ctx, major, task.LogFn(), progress)
                  : java::Resolve(ctx, major, task.LogFn(), progress);
  if (!java) return Fail(java.error());
  task.Logf("Java 就绪: {}", java->string());

  task.StartStep(3);
  Settings s;
  s.name = req.name;
  s.core = det->core;
  s.mc = det->mc;
  s.build = det->build;
  s.launch_target = det->launch;
  s.java_major = major;
  s.java_path = java->string();
  s.xmx_mb = req.xmx_mb;
  // The starting heap is capped at 1024 and never exceeds the maximum: 4096 gives 1024, 512 gives
  // 512.
  s.xms_mb = std::min(req.xmx_mb, 1024);
  s.created_at = std::chrono::system_clock::now();
  if (!proxy) {
    ApplyServerProps(ctx, task, dir, det->mc, req);
    auto folder = atomicfile::ServerFolder::Open(dir);
    if (!folder) return Fail(folder.error());
    std::string eula;
    if (auto fd = folder->OpenRead("eula.txt")) {
      // One read of at most 64 KiB is looked at. A missing file or a failed read leaves the text
      // empty, which counts as not agreed.
      eula.resize(64 << 10);
      ssize_t n = ::read(fd->Get(), eula.data(), eula.size());
      eula.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    // Matches a whole line in any letter case with blanks around its parts, so "EULA = TRUE"
    // counts and "# eula=true" does not. The trailing \s* also takes the \r of Windows line ends.
    static const RE2 kEula(R"((?im)^\s*eula\s*=\s*true\s*$)");
    if (!RE2::PartialMatch(eula, kEula)) {
      // Consent from the import page is needed only when the archive's own file does not give it.
      if (!req.eula) return Fail(BadRequest("需要同意 Minecraft EULA 才能开服"));
      std::string text =
          fmt::format("# 用户已在 Quarvane 中确认同意 Minecraft EULA ({})\neula=true\n", kEulaUrl);
      if (auto st = folder->Write("eula.txt", text, 0644); !st) return st;
      task.Log("已写入 eula.txt");
    }
    // A cached plan lets the mitigation run at once. Without one, the version must first be found
    // in the version list; an unlisted version is passed over. Trouble here is logged and doesn't
    // fail the import. It has to happen before s is moved into the Instance below.
    auto plan = Log4jPlanCached(det->mc);
    if (plan) {
      if (auto st = ApplyLog4jMitigation(ctx, task, s, dir, creator_.options().log4j); !st)
        task.Logf("没能判断要不要加 log4shell 防护（{}），先跳过", st.error().message);
    } else {
      auto known = mcsrc::KnownVersion(ctx, det->mc);
      if (!known) {
        task.Logf("没拿到 Minecraft 版本清单{}，log4shell 防护先跳过",
                  Bracketed(known.error().message));
      } else if (*known) {
        if (auto st = ApplyLog4jMitigation(ctx, task, s, dir, creator_.options().log4j); !st)
          task.Logf("没能判断要不要加 log4shell 防护（{}），先跳过", st.error().message);
      }
    }
  }
  if (auto st = creator_.CompleteCreate(ctx, task, std::make_shared<Instance>(std::move(s), dir),
                                        nullptr);
      !st)
    return st;
  task.Log("服务端导入完成 ✔ 世界、模组、插件和配置用的是压缩包里的那份，没有重新下载核心");
  return Ok();
}

}  // namespace qv::inst
