// Taking over a server folder in place: the folder rules, the checks against a fresh scan, and
// the task that writes the program's files with every touched file restorable.
#include "base/syswords.h"
#include "inst/fileio.h"
#include "inst/adopt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "atomicfile/serverfolder.h"
#include "atomicfile/fault.h"
#include "app/config.h"
#include "app/datadir.h"
#include "app/trust.h"
#include "atomicfile/atomicfile.h"
#include "base/ascii.h"
#include "base/brackets.h"
#include "inst/create.h"
#include "inst/importpack.h"
#include "inst/launch.h"
#include "inst/props.h"
#include "inst/realpath.h"
#include "java/runtime.h"
#include "mcsrc/registry.h"

namespace qv::inst {

namespace fs = std::filesystem;

namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// Folders are compared in this one form, so that two spellings of a place are seen as the same.
// Both sides of a comparison need it.
std::string Real(const fs::path& p) { return RealPathLenient(fs::path(CleanPath(p.string()))); }

// An empty base contains nothing, so an unset folder does not block an adoption. The arguments
// stand in the opposite order to InsideReal's.
bool Within(const std::string& path, const std::string& base) {
  return !base.empty() && InsideReal(base, path);
}

// Both paths must already have gone through Real. The order of the tests matters: equal paths are
// also equal in lower case, and have to get the message that the folder is already listed.
std::optional<Error> OverlapErr(const std::string& chosen, const std::string& other,
                                const std::string& name) {
  if (chosen == other) return BadRequest(fmt::format("这个文件夹已经在列表里了，就是「{}」", name));
  // The remembered folders are one when their paths differ only in letter case, so a second
  // such folder would be forgotten at the next start.
  if (Lower(chosen) == Lower(other))
    return BadRequest(fmt::format(
        "这个文件夹和服务器「{}」的文件夹路径只差大小写，不能再接管一个；请先给文件夹换个名字", name));
  if (Within(chosen, other))
    return BadRequest(fmt::format("这个文件夹在服务器「{}」的文件夹里面，不能单独接管", name));
  if (Within(other, chosen))
    return BadRequest(
        fmt::format("这个文件夹里面还放着服务器「{}」，请选到具体那一台服务器的文件夹", name));
  return std::nullopt;
}

// One file as it was before the adoption. existed tells an empty file from a missing one: Restore
// writes the first back and removes the second.
struct Snap {
  std::string name;
  std::string data;
  bool existed = false;
};

// Reads every listed file; a file that exists but cannot be read refuses the adoption before
// anything is written, since it could not be put back.
Result<std::vector<Snap>> SnapshotFiles(const fs::path& dir,
                                        const std::vector<std::string>& names) {
  // Start files are small; a folder, a pipe or a huge file in their place is no start file and
  // is never read whole into memory.
  constexpr off_t kMaxSnap = 4 << 20;
  auto odd = [](const std::string& n) {
    return BadRequest(
        fmt::format("文件夹里的 {} 不是正常的文件（是个文件夹，或者大得反常），没有接管", n));
  };
  auto unreadable = [](const std::string& n, int err) {
    return Error(500, fmt::format("读不了 {}（{}），接管前没法给它留底，没有动任何文件", n,
                                  SystemWords(err)));
  };
  std::vector<Snap> out;
  // Through the folder's door: a start file that is a link is no file of this folder to keep.
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  for (auto& n : names) {
    Snap s;
    s.name = n;
    auto at = sf->Stat(n, false);
    if (!at) return Fail(at.error());
    // A missing file is recorded too, so that Restore can remove it if the adoption creates it.
    if (!at->has_value()) {
      out.push_back(s);
      continue;
    }
    if ((*at)->kind != atomicfile::EntryKind::kFile) return Fail(odd(n));
    // Not blocking: the door never waits on a pipe in a start file's place.
    auto opened = sf->OpenRead(n);
    if (!opened) return Fail(opened.error());
    const int fd = opened->Get();
    struct stat st;
    if (::fstat(fd, &st) != 0) return Fail(unreadable(n, errno));
    // Looked at again through the open descriptor, since the name may lead to something else by
    // now than it did at Stat. The size limit is 4 MiB (4 << 20 bytes).
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxSnap) return Fail(odd(n));
    s.existed = true;
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(unreadable(n, errno));
      }
      if (r == 0) break;
      s.data.append(buf, static_cast<size_t>(r));
      // grown since it was examined
      if (s.data.size() > static_cast<size_t>(kMaxSnap)) return Fail(odd(n));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// Puts every file back; the names of those that could not be restored.
std::vector<std::string> Restore(const fs::path& dir, const std::vector<Snap>& snaps) {
  // One failure does not stop the rest, so as much as possible is put back. If the folder itself
  // cannot be opened, every name is reported.
  std::vector<std::string> failed;
  auto sf = atomicfile::ServerFolder::Open(dir);
  for (auto& s : snaps) {
    if (!sf) {
      failed.push_back(s.name);
    } else if (s.existed) {
      if (!sf->Write(s.name, s.data, 0644)) failed.push_back(s.name);
    } else if (!sf->Remove(s.name)) {
      failed.push_back(s.name);
    }
  }
  return failed;
}

Error WithRestore(const fs::path& dir, const std::vector<Snap>& snaps, Error err) {
  auto failed = Restore(dir, snaps);
  if (failed.empty()) return err;
  std::string list;
  for (auto& f : failed) list += (list.empty() ? "" : "、") + f;
  // The copy keeps the rest of the original error; only the message grows, by the names of the
  // files left changed.
  Error e = err;
  e.message = fmt::format("{}；这些文件没能恢复成接管前的样子：{}", err.message, list);
  return e;
}

// True when a copy was made, false when one was there already. An existing copy stays as it is, so
// adopting the folder a second time does not replace the first original with a later file.
Result<bool> BackupOnce(const fs::path& dir, const std::string& file, const std::string& copy) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  auto there = sf->Stat(copy, false);
  if (!there) return Fail(there.error());
  if (there->has_value()) return false;
  // Read through the door as well: a start file that is a link out of the folder is not copied.
  auto in = sf->OpenRead(file);
  if (!in) return Fail(in.error());
  if (auto st = CopyFileContext(Context(), in->Get(), *sf, copy); !st) return Fail(st.error());
  return true;
}

bool EulaAccepted(const fs::path& dir) {
  // Through the door: an eula.txt that is a link out of the folder is no agreement of this one.
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return false;
  auto fd = sf->OpenRead("eula.txt");
  if (!fd) return false;
  std::string t(65536, '\0');
  ssize_t n = ::read(fd->Get(), t.data(), t.size());
  if (n <= 0) return false;
  t.resize(static_cast<size_t>(n));
  size_t s = 0;
  while (s < t.size()) {
    size_t e = t.find('\n', s);
    std::string line = Trim(t.substr(s, e == std::string::npos ? std::string::npos : e - s));
    std::string low;
    // Inner blanks and letter case do not matter: "EULA = TRUE" becomes "eula=true". A comment
    // such as "#eula=true" keeps its # and does not match, as the whole line is compared.
    for (char c : line)
      if (!std::isspace(static_cast<unsigned char>(c)))
        low += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (low == "eula=true") return true;
    if (e == std::string::npos) break;
    s = e + 1;
  }
  return false;
}

// 25565, Minecraft's default port, stands in for an entry that is missing or unusable. std::stoi
// throws on text without a number but stops quietly at trailing characters, so used is compared
// with the length: "25570x" uses 5 of 6 characters and is refused.
int PropsPort(const fs::path& dir) {
  auto m = JavaPropsOf(dir / "server.properties");
  auto it = m.find("server-port");
  if (it == m.end()) return 25565;
  try {
    std::string v = Trim(it->second);
    size_t used = 0;
    int p = std::stoi(v, &used);
    if (used == v.size() && p > 0) return p;
  } catch (...) {
  }
  return 25565;
}

}  // namespace

// Applies the folder rules in order, from a blank path to who may change the folder. Comparisons
// with other folders use the resolved path, but the cleaned one is returned, so the server keeps
// the path the user gave.
Result<fs::path> Importer::CheckAdoptDir(const std::string& path) {
  std::string t = Trim(path);
  if (t.empty()) return Fail(BadRequest("请先选择服务器所在的文件夹"));
  if (t.front() != '/') return Fail(BadRequest("请填完整的路径（如 /home/me/MyServer）"));
  fs::path clean(CleanPath(t));
  // What the place is decides before any rule about who owns it: no command can mend it.
  if (auto place = atomicfile::SystemPlace(clean, "不能当服务器文件夹")) return Fail(*place);
  std::error_code ec;
  if (!fs::is_directory(clean, ec))
    return Fail(BadRequest(fmt::format("找不到这个文件夹：{}", clean.string())));
  std::string real = Real(clean);
  if (clean == clean.root_path() || fs::path(real) == fs::path(real).root_path() || real == "/")
    return Fail(BadRequest("不能选整个磁盘，请选服务器所在的那个文件夹"));
  fs::path data =
      manager().Options().data_dir.empty() ? app::DataDir() : manager().Options().data_dir;
  // Refused when the program's folder lies inside the chosen one. A chosen folder below the
  // program's is not refused here; the next loop shuts out the runtimes and the cache.
  if (Within(Real(data), real)) {
    return Fail(
        BadRequest("不能选 Quarvane 自己的程序文件夹（或它的上层）。服务器和 Quarvane "
                   "放在同一个文件夹里的话，请先把 Quarvane "
                   "挪到一个单独的文件夹"));
  }
  for (const fs::path& own : {app::RuntimesDir(), app::CacheDir()}) {
    if (!own.empty() && Within(real, Real(own)))
      return Fail(BadRequest(
          fmt::format("这个文件夹是 Quarvane 自己用的（{}），不能当服务器接管", own.string())));
  }
  for (auto& root : app::AllBackupRoots()) {
    if (root.empty()) continue;
    std::string r = Real(root);
    // Both directions count: the server inside a backup folder, or a backup folder inside the
    // server.
    if (Within(real, r) || Within(r, real))
      return Fail(BadRequest(fmt::format(
          "这个文件夹和 Quarvane 的备份文件夹（{}）叠在一起了，不能当服务器接管", root)));
  }
  for (auto& root : {app::DefaultServersDir().string(), app::ServersRoot()}) {
    // Only this direction is refused. A folder inside the servers root is an ordinary place for a
    // server and passes.
    if (!root.empty() && Within(Real(root), real))
      return Fail(BadRequest("这是存放服务器的总文件夹，请选到里面具体那一台服务器的文件夹"));
  }
  for (auto& in : manager().List()) {
    if (auto e = OverlapErr(real, Real(in->Dir()), in->Name())) return Fail(*e);
  }
  // Adopting would write a new instance.json over the one that could not be read.
  for (auto& d : manager().Damaged()) {
    if (Real(d.dir) == real) {
      return Fail(BadRequest(fmt::format(
          "这个文件夹已经在列表里了（「{}」），只是它的 instance.json 用不了：{}。先修好或挪走这个文件，"
          "重启 Quarvane 后再看",
          d.name, d.reason)));
    }
  }
  // The adopted server runs what is in the folder as this user: a folder another user owns or may
  // change, or anything in it, would let them choose what that is.
  if (auto trusted = app::CheckTree("服务器文件夹", real, "不能接管"); !trusted) {
    return Fail(trusted.error());
  }
  return clean;
}

// The look before the adoption. Nothing is reserved here, so AdoptAsync repeats the folder check
// and the scan instead of relying on this result.
Result<AdoptScan> Importer::ScanAdopt(const std::string& dir) {
  auto clean = CheckAdoptDir(dir);
  if (!clean) return Fail(clean.error());
  auto s = ScanServerDir(*clean);
  if (!s) return Fail(s.error());
  s->name = manager().FreeName(s->name);
  return s;
}

// Checks the request, reserves the name and the folder, and starts RunAdopt as a background job;
// the task's id is returned without waiting for it. The reservations come after the plain checks,
// and from then on an early return has to release what was taken so far.
Result<std::string> Importer::AdoptAsync(AdoptReq req) {
  req.name = Trim(req.name);
  if (auto st = ValidateName(req.name); !st) return Fail(st.error());
  if (!mcsrc::ValidCore(req.core)) return Fail(BadRequest("请选择服务端的类型"));
  req.mc = Trim(req.mc);
  req.build = Trim(req.build);
  auto bad = [](const std::string& s) { return s.find_first_of("\r\n\t\"") != std::string::npos; };
  if (req.mc.empty() || req.mc.size() > 40 || bad(req.mc))
    return Fail(BadRequest("请填写版本号（如 1.20.1）"));
  if (req.build.size() > 60 || bad(req.build)) return Fail(BadRequest("构建版本不对"));
  // 0 leaves the choice to RunAdopt; a version that is named has to lie between 8 and 30.
  if (req.java_major != 0 && (req.java_major < 8 || req.java_major > 30))
    return Fail(BadRequest("Java 版本应在 8 到 30 之间"));
  if (req.port < 0 || req.port > 65535) return Fail(BadRequest("端口需为 1 ~ 65535 的整数"));
  bool proxy = mcsrc::KindOf(req.core) == "proxy";
  // With port 0 and the proxy test in RunAdopt, server.properties of a proxy is left alone.
  if (proxy) req.port = 0;
  if (!req.java_path.empty()) {
    // RunAdopt takes a given path without asking that Java for its version, so the version has to
    // come with it.
    if (req.java_major == 0) return Fail(BadRequest("指定了 Java 的路径，还要写明它是哪个版本"));
    fs::path jp(req.java_path);
    if (jp.filename() != "java" || req.java_path.find_first_of("\"\r\n") != std::string::npos)
      return Fail(BadRequest(fmt::format("Java 的路径不对：{}", req.java_path)));
    std::error_code ec;
    if (!fs::exists(jp, ec) || fs::is_directory(jp, ec))
      return Fail(BadRequest(fmt::format("找不到 Java：{}", req.java_path)));
  }
  auto clean = CheckAdoptDir(req.dir);
  if (!clean) return Fail(clean.error());
  req.dir = clean->string();
  auto scan = ScanServerDir(*clean);
  if (!scan) return Fail(scan.error());
  // The target must appear in the scan just made: files may have gone since the user looked, and a
  // request may name something that is not in this folder.
  if (std::none_of(scan->targets.begin(), scan->targets.end(),
                   [&](const AdoptTarget& t) { return t.target == req.launch_target; }))
    return Fail(BadRequest("选的启动文件不在这个文件夹里，请重新识别一次"));
  if (!proxy && !scan->eula && !req.eula)
    return Fail(BadRequest("需要同意 Minecraft EULA 才能开服"));
  // In UTF-8 a character beyond ASCII has bytes of 0x80 and up, so one such byte in the path is
  // enough to refuse it for these two cores.
  if ((req.core == "mohist" || req.core == "banner") &&
      std::any_of(req.dir.begin(), req.dir.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return Fail(BadRequest(fmt::format(
        "Mohist / Banner 不能放在带中文的路径下（现在是 {}）。请把文件夹挪到纯英文路径下再接管",
        req.dir)));
  }
  if (auto st = ValidateXmx(req.xmx_mb); !st) return Fail(st.error());
  if (req.xmx_mb == 0) req.xmx_mb = 2048;
  if (auto st = manager().ReserveName(req.name); !st) return Fail(st.error());
  std::string real = Real(*clean);
  // Compared with the list once more, since another server may have been registered during the
  // scan. The name is already reserved, so a refusal releases it.
  for (auto& in : manager().List()) {
    if (auto e = OverlapErr(real, Real(in->Dir()), in->Name())) {
      manager().Unreserve({req.name});
      return Fail(*e);
    }
  }
  std::string key = Manager::DirKey(*clean);
  // Guards the folder while the job runs and the server is not yet in the list. If the key is
  // taken, the name reserved above has to be given back.
  if (!manager().ReserveDirKey(key)) {
    manager().Unreserve({req.name});
    return Fail(BadRequest("这个文件夹（或它的上层、下层）正在新建或接管中，请稍候"));
  }
  auto [task, ctx] =
      manager().Tasks.New(fmt::format("接管服务器 {}（{} {}）", req.name, req.core, req.mc),
                          {"检查服务器文件夹", "准备 Java 运行时", "登记到 Quarvane"});
  task->SetKind("adopt");
  std::string id = task->ID();
  // The job can outlive this call, so the request, the scan and the key are captured by value. The
  // Importer itself is held only by pointer and has to live until the job is done.
  Spawn(id, [this, task = task, ctx = ctx, req, s = *scan, key]() {
    Context lim = ctx.WithTimeout(std::chrono::minutes(30));
    auto st = RunAdopt(lim, *task, req, s);
    if (st) {
      task->Finish(req.name);
    } else {
      task->Fail(st.error());
    }
    // Released after success and failure alike. A finished adoption is registered by then, so its
    // name and folder are found in the list without the reservations.
    manager().Unreserve({key});
    manager().Unreserve({req.name});
  });
  return id;
}

// Works in three steps: settle the Java version, get that Java, then write the files and register.
// The server folder is not written before the third step, so failures up to there need no
// restoring; from the first write on, errors go through WithRestore.
Status Importer::RunAdopt(const Context& ctx, tasks::Task& task, const AdoptReq& req,
                          const AdoptScan& scan) {
  const fs::path dir(req.dir);
  bool proxy = mcsrc::KindOf(req.core) == "proxy";
  bool args = req.launch_target.starts_with("args:");
  task.StartStep(0);
  task.Logf("服务器文件夹：{}", req.dir);
  task.Logf("启动方式：{}", LaunchFile(req.launch_target));
  // Turns true only if the version list could be read and has this version. While it is false, the
  // metadata lookup and the log4j step are skipped, so an adoption can succeed without the list.
  bool listed = false;
  if (!proxy) {
    auto k = mcsrc::KnownVersion(ctx, req.mc);
    if (!k) {
      task.Logf("没拿到 Minecraft 版本清单{}，按版本自动判断的事先跳过",
                Bracketed(k.error().message));
    } else {
      listed = *k;
    }
  }
  // Sources in falling order: the user's choice, the fixed version of a proxy, the official
  // metadata, and last what the chosen start file states. 0 means still unknown.
  int major = req.java_major;
  if (major > 0) {
    task.Logf("按你选的用 Java {}", major);
  } else if (proxy) {
    major = mcsrc::FixedJavaOf(req.core);
    task.Logf("代理端 {} 使用 Java {}", req.core, major);
  } else {
    if (listed) {
      auto meta = mcsrc::GetVersionMeta(ctx, req.mc);
      if (meta) {
        major = meta->java_major;
        task.Logf("MC {} 需要 Java {}（来自官方元数据）", req.mc, major);
      } else {
        task.Logf("没拿到 MC {} 的官方元数据{}", req.mc, Bracketed(meta.error().message));
      }
    }
    if (major == 0) {
      for (auto& t : scan.targets) {
        // The file's own demand counts only if the scan found the Minecraft version that was
        // requested, since the user may have entered another one.
        if (t.target == req.launch_target && t.mc == req.mc && t.java_major > 0) {
          major = t.java_major;
          task.Logf("服务端自己写明需要 Java {}", major);
          break;
        }
      }
    }
  }
  // Also catches 0, when no source had an answer, and stops before a Java is fetched.
  if (major < 8) {
    return Fail(
        BadRequest(fmt::format("没法按版本「{}」自动选 "
                               "Java（官方清单里没有这个版本，或者现在连不上网）。请返回上一步，在"
                               "「Java」里手动选一个版本再试",
                               req.mc)));
  }
  task.StartStep(1);
  fs::path java;
  if (!req.java_path.empty()) {
    std::error_code ec;
    if (!fs::exists(req.java_path, ec) || fs::is_directory(req.java_path, ec))
      return Fail(BadRequest(fmt::format("找不到 Java：{}", req.java_path)));
    java = req.java_path;
  } else {
    auto progress = task.ProgressFn(fmt::format("下载 Java {}", major));
    // A resolver set in the creator's options takes the place of java::Resolve.
    auto r = creator_.options().resolve_java
                 ? creator_.options().resolve_java(ctx, major, task.LogFn(), progress)
                 : java::Resolve(ctx, major, task.LogFn(), progress);
    if (!r) return Fail(r.error());
    java = *r;
  }
  task.Logf("Java 就绪: {}", java.string());

  task.StartStep(2);
  std::string lf = LaunchFile(req.launch_target);
  // Getting Java can take a while, so the start file is looked for again. 13 is the length of
  // "/win_args.txt": "a/win_args.txt" is cut to "a" and tested as "a/unix_args.txt".
  if (!ServerHas(dir, lf)) {
    // An argument file written for Windows runs here from its unix twin.
    bool twin = args && lf.ends_with("/win_args.txt") &&
                ServerHas(dir, lf.substr(0, lf.size() - 13) + "/unix_args.txt");
    if (!twin) return Fail(BadRequest(fmt::format("启动文件不见了：{}", lf)));
  }
  Settings s;
  s.name = req.name;
  s.core = req.core;
  s.mc = req.mc;
  s.build = req.build;
  s.java_major = major;
  s.java_path = java.string();
  s.xmx_mb = req.xmx_mb;
  // The starting heap is at most 1024 MB and never above the maximum: 4096 gives 1024, 512 gives
  // 512.
  s.xms_mb = std::min(req.xmx_mb, 1024);
  s.launch_target = req.launch_target;
  s.created_at = std::chrono::system_clock::now();
  s.adopted = true;
  // Where the scan found earlier settings, these parts carry over; the rest comes from the
  // request. A default time point means that no creation date was recorded, and the time set above
  // stays.
  if (scan.prev) {
    s.extra_jvm = scan.prev->extra_jvm;
    s.policies = scan.prev->policies;
    s.console_encoding = scan.prev->console_encoding;
    if (scan.prev->created_at != std::chrono::system_clock::time_point{}) {
      s.created_at = scan.prev->created_at;
      s.created_offset = scan.prev->created_offset;
    }
  }
  if (args) {
    int added = 0;
    for (auto& a : scan.extra_jvm) {
      // An argument carried over from the earlier settings may be in the file as well; the search
      // keeps it from being listed twice.
      if (std::find(s.extra_jvm.begin(), s.extra_jvm.end(), a) == s.extra_jvm.end()) {
        s.extra_jvm.push_back(a);
        added++;
      }
    }
    if (added > 0)
      task.Logf("user_jvm_args.txt 里的 {} 个 JVM 参数已带到「自定义 JVM 参数」", added);
  }
  int old_port = proxy ? 0 : PropsPort(dir);
  // 0 means keep the port. An equal number is no change either, and server.properties then stays
  // untouched and out of the snapshot.
  bool port_change = !proxy && req.port > 0 && req.port != old_port;
  // Restore reaches only the files named here, so a new step that writes another one needs its
  // name added. The backup copies are listed too: if the adoption fails, those it made are removed
  // again.
  std::vector<std::string> names = {"run.bat",       "run.before-quarvane.bat",
                                    "run.sh",        "run.before-quarvane.sh",
                                    "instance.json", "instance.json.tmp"};
  if (args) {
    names.push_back("user_jvm_args.txt");
    names.push_back("user_jvm_args.before-quarvane.txt");
  }
  if (!proxy) {
    for (auto n : {"eula.txt", "log4j2_112-116.xml", "log4j2_17-111.xml"}) names.push_back(n);
  }
  if (port_change) names.push_back("server.properties");
  // Taken before the first write; a later snapshot would hold changed text.
  auto snaps = SnapshotFiles(dir, names);
  if (!snaps) return Fail(snaps.error());
  if (port_change) {
    if (auto st = ForceProp(dir / "server.properties", "server-port", std::to_string(req.port));
        !st) {
      return Fail(
          WithRestore(dir, *snaps, Wrap("没能改 server.properties 里的端口：", st.error())));
    }
    task.Logf(
        "server.properties 里的端口从 {} 改成了 {}（和 Quarvane "
        "里别的服务器错开），朋友连的地址跟着变",
        old_port, req.port);
  }
  auto inst = std::make_shared<Instance>(s, dir);
  // Gathers the steps that can fail halfway, so that the one caller below restores the files
  // whichever return was taken.
  auto write = [&]() -> Status {
    Settings cur = inst->SettingsSnapshot();
    if (!proxy) {
      // An agreement already in the folder is left as written; eula.txt is written only when none
      // is found.
      if (!EulaAccepted(dir)) {
        if (!req.eula) return Fail(BadRequest("需要同意 Minecraft EULA 才能开服"));
        std::string eula = fmt::format(
            "# 用户已在 Quarvane 中确认同意 Minecraft EULA ({})\neula=true\n", kEulaUrl);
        if (auto st = WriteServerFile(dir, "eula.txt", eula, 0644); !st) return st;
        task.Log("已写入 eula.txt（你在上一步同意了 Minecraft EULA）");
      }
      if (listed) {
        if (auto st = ApplyLog4jMitigation(ctx, task, cur, dir, creator_.options().log4j); !st) {
          task.Logf("没能判断要不要加 log4shell 防护{}，先跳过", Bracketed(st.error().message));
        }
      }
    }
    if (ServerHas(dir, "run.bat")) {
      std::string text;
      for (auto& sn : *snaps)
        if (sn.name == "run.bat") text = sn.data;
      // Either heading marks a run.bat that needs no backup. The text comes from the snapshot, so
      // it is the state before the first write.
      if (text.find(" - Quarvane\r\ncd /d \"%~dp0\"") == std::string::npos &&
          text.find(" - Stavewick\r\ncd /d \"%~dp0\"") == std::string::npos) {
        auto made = BackupOnce(dir, "run.bat", "run.before-quarvane.bat");
        if (!made) return Fail(Wrap("备份原来的 run.bat 失败: ", made.error()));
        if (*made) task.Logf("原来的 run.bat 另存为 {}", "run.before-quarvane.bat");
      }
    }
    if (ServerHas(dir, "run.sh")) {
      std::string text;
      for (auto& sn : *snaps)
        if (sn.name == "run.sh") text = sn.data;
      // Here the whole text is compared: only a run.sh equal to what RunShText gives for these
      // settings goes without a copy, so one changed by hand is kept.
      if (text != RunShText(cur, dir)) {
        auto made = BackupOnce(dir, "run.sh", "run.before-quarvane.sh");
        if (!made) return Fail(Wrap("备份原来的 run.sh 失败: ", made.error()));
        if (*made) task.Logf("原来的 run.sh 另存为 {}", "run.before-quarvane.sh");
      }
    }
    if (args && ServerHas(dir, "user_jvm_args.txt")) {
      std::string text;
      for (auto& sn : *snaps)
        if (sn.name == "user_jvm_args.txt") text = sn.data;
      if (!text.starts_with("# Quarvane 生成") && !text.starts_with("# Stavewick 生成")) {
        auto made = BackupOnce(dir, "user_jvm_args.txt", "user_jvm_args.before-quarvane.txt");
        if (!made) return Fail(Wrap("备份原来的 user_jvm_args.txt 失败: ", made.error()));
        if (*made)
          task.Logf("原来的 user_jvm_args.txt 另存为 {}（里面的内存设置改由 Quarvane 管）",
                    "user_jvm_args.before-quarvane.txt");
      }
    }
    {
      // The braces end this lock before WriteRunBat and before proc_mu is locked again below,
      // which would block on a plain mutex.
      std::lock_guard l(inst->proc_mu);
      inst->settings = cur;
    }
    if (auto st = WriteRunBat(cur, dir); !st) return st;
    std::lock_guard l(inst->proc_mu);
    return manager().SaveInstance(*inst);
  };
  if (auto st = write(); !st) return Fail(WithRestore(dir, *snaps, st.error()));
  // Runs only after the new files are written, and a failure is ignored, so it cannot undo the
  // adoption.
  if (auto sf = atomicfile::ServerFolder::Open(dir)) (void)sf->Remove("instance.json.bak");
  app::RememberInstanceDir(dir.string());
  // Registration comes last, when the files are complete; if it fails, they are put back as after
  // a failed write.
  if (auto st = manager().Register(inst); !st) return Fail(WithRestore(dir, *snaps, st.error()));
  task.Log(port_change ? "接管完成 ✔ 世界、模组、插件都没有动，配置文件只改了端口"
                       : "接管完成 ✔ 世界、模组、插件和配置文件都没有动");
  return Ok();
}

}  // namespace qv::inst
