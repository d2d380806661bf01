/*
 * Creates a server from a request, from checks to a registered instance. ValidateCreate checks the
 * request and reserves its name, folder and port; CreateAsync then runs CreateSteps on a thread,
 * which gets Java, downloads the server software, runs an installer if there is one, writes the
 * configuration and hands over to CompleteCreate. Registration comes last, so a failed job can
 * still have its folder removed by DiscardCreating. The reservations stay held until that cleanup
 * is over, and ReleaseCreate gives them back on success and failure alike.
 */
#include "inst/create.h"
#include "atomicfile/serverfolder.h"
#include "base/syswords.h"
#include "inst/leftovers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/config.h"
#include "app/datadir.h"
#include "app/trust.h"
#include "atomicfile/fault.h"
#include "atomicfile/stream.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/log.h"
#include "diskguard/diskguard.h"
#include "inst/fileio.h"
#include "inst/launch.h"
#include "inst/props.h"
#include "inst/realpath.h"
#include "java/runtime.h"
#include "mcsrc/hosts.h"
#include "mcsrc/loaders.h"
#include "platform/process.h"
#include "procutil/env.h"

namespace qv::inst {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::string Trim(std::string_view s) {
  // The range from tab to carriage return takes in line feed, vertical tab and form feed as well.
  auto sp = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// U+0000..U+001F, U+007F and the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F).
bool HasControl(std::string_view s) {
  // Works on bytes: "\n" is caught at once and U+0085, the bytes C2 85, by the pair test. "é" is
  // C3 A9 and passes, and a C2 at the very end has no second byte to judge.
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

// Proxies take separate paths below: no EULA, no port reservation, no server.properties and a
// fixed Java version.
bool IsProxyCore(std::string_view core) { return mcsrc::KindOf(core) == "proxy"; }

// The size test keeps a lone "/" from becoming empty.
std::string TrimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The request

Result<CreateReq> CreateReqFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(BadRequest("创建请求不是 JSON 对象"));
  // Keys that are absent or null leave the defaults of CreateReq in place. from_host, world_owner
  // and port_note are not read here, so a JSON body cannot set them and the caller has to fill in
  // the first two.
  CreateReq r;
  try {
    auto str = [&](const char* k, std::string& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto num = [&](const char* k, int& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<int>();
    };
    auto flag = [&](const char* k, bool& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<bool>();
    };
    str("name", r.name);
    str("core", r.core);
    str("mc", r.mc);
    str("build", r.build);
    num("xmxMb", r.xmx_mb);
    num("port", r.port);
    flag("portOffered", r.port_offered);
    flag("eula", r.eula);
    flag("onlineMode", r.online_mode);
    flag("allowFlight", r.allow_flight);
    str("motd", r.motd);
    str("difficulty", r.difficulty);
    str("gamemode", r.gamemode);
    flag("whitelist", r.whitelist);
    str("localSource", r.local_source);
    str("root", r.root);
    str("worldPlan", r.world_plan);
    flag("worldAck", r.world_ack);
  } catch (const nlohmann::json::exception& e) {
    return Fail(BadRequest(fmt::format("创建请求的参数类型不对：{}", JsonExceptionText(e))));
  }
  return r;
}

nlohmann::ordered_json ToJson(const CreateReq& r) {
  // The ordered type keeps the keys in the order written here. Optional keys appear only when set,
  // and reading them back gives the same fields.
  nlohmann::ordered_json j;
  j["name"] = r.name;
  j["core"] = r.core;
  j["mc"] = r.mc;
  j["build"] = r.build;
  j["xmxMb"] = r.xmx_mb;
  j["port"] = r.port;
  if (r.port_offered) j["portOffered"] = true;
  j["eula"] = r.eula;
  j["onlineMode"] = r.online_mode;
  j["allowFlight"] = r.allow_flight;
  j["motd"] = r.motd;
  j["difficulty"] = r.difficulty;
  j["gamemode"] = r.gamemode;
  j["whitelist"] = r.whitelist;
  if (!r.local_source.empty()) j["localSource"] = r.local_source;
  j["root"] = r.root;
  if (!r.world_plan.empty()) j["worldPlan"] = r.world_plan;
  if (r.world_ack) j["worldAck"] = true;
  return j;
}

// ---------------------------------------------------------------------------------------
// Checks and reservation

std::string Slugify(std::string_view name) {
  // Keeps ASCII letters, digits, "-" and "_", turns blanks and dots into "-" and drops the rest,
  // then strips dashes and underscores at both ends. "My Server.1!" becomes "My-Server-1". A name
  // written wholly in Chinese leaves nothing and gets a name made from the local time.
  std::string out;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    // isalnum depends on the locale, so the second test keeps bytes of UTF-8 characters out
    // whatever the locale says.
    if (std::isalnum(u) && u < 0x80) {
      out += c;
    } else if (c == '-' || c == '_') {
      out += c;
    } else if (c == ' ' || c == '\t' || c == '.') {
      out += '-';
    }
  }
  size_t b = out.find_first_not_of("-_");
  // Nothing but dashes and underscores is left, or nothing at all; clearing leads to the
  // time-based name below.
  if (b == std::string::npos)
    out.clear();
  else
    out = out.substr(b, out.find_last_not_of("-_") - b + 1);
  if (out.empty()) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    out = std::string("server-") + buf;
  }
  return out;
}

Creator::Creator(Manager& m, CreateOptions opt) : m_(m), opt_(std::move(opt)) {}

Creator::~Creator() {
  std::vector<Job> jobs;
  {
    // The jobs are moved out under the lock and joined after it is released, so the lock is not
    // held while a job winds down.
    std::lock_guard l(mu_);
    jobs.swap(jobs_);
  }
  for (auto& j : jobs) {
    // The job's function ignores its stop token, so cancelling the task is what makes a running
    // creation end early; otherwise the join would wait for the full run.
    if (!j.done->load()) m_.Tasks.Cancel(j.id);
  }
  jobs.clear();  // joins
}

Status Creator::CheckInstanceReq(CreateReq& req, bool check_core) const {
  // The trimmed name is written back, so the reservation, the slug and the settings all use the
  // form checked here.
  req.name = Trim(req.name);
  if (auto st = ValidateName(req.name); !st) return st;
  if (auto st = ValidateXmx(req.xmx_mb); !st) return st;
  if (check_core) {
    if (!mcsrc::ValidCore(req.core))
      return Fail(BadRequest(fmt::format("未知核心类型: {}", req.core)));
    if (Trim(req.mc).empty()) return Fail(BadRequest("请选择版本"));
  }
  // This runs even when check_core is false, so such a caller must still set core correctly or a
  // proxy would be asked for the EULA.
  if (!req.eula && !IsProxyCore(req.core))
    return Fail(BadRequest("需要同意 Minecraft EULA 才能开服"));
  // These land in server.properties; a line break would add keys of the caller's choosing.
  if (HasControl(req.motd) || HasControl(req.difficulty) || HasControl(req.gamemode)) {
    return Fail(BadRequest("服务器描述、难度和游戏模式里不能有换行、制表符这类控制字符"));
  }
  std::string root = Trim(req.root);
  // A relative folder would land wherever the program happens to run from.
  if (!root.empty() && !fs::path(root).is_absolute())
    return Fail(BadRequest("存放文件夹要填完整的路径（以 / 开头），或者留空用默认位置"));
  // A request from the computer itself may name another folder; one from elsewhere has to stay
  // within the known roots.
  if (!root.empty() && !req.from_host) {
    std::vector<std::string> allowed = opt_.allowed_roots;
    // allowed_roots replaces the program's own list when it is not empty; the two are not merged.
    if (allowed.empty()) {
      allowed = app::InstanceRoots();
      allowed.push_back(app::ServersRoot());
    }
    // Both the wanted folder and each root are resolved before they are compared, so a link inside
    // a root cannot make a place elsewhere look as if it were within.
    std::string real = RealPathLenient(CleanPath(root));
    bool inside = false;
    for (auto& a : allowed) {
      if (!a.empty() && InsideReal(RealPathLenient(CleanPath(a)), real)) inside = true;
    }
    if (!inside) {
      return Fail(Error(403, "只有在这台电脑上操作时，才能把服务器建在服务器文件夹以外的地方")
                      .WithHint("不填存放文件夹，服务器会建在默认的服务器文件夹里"));
    }
  }
  return Ok();
}

Result<fs::path> Creator::ReserveInstanceDir(CreateReq& req) {
  // The name first, before the parent folder is made: a refused name writes nothing.
  if (auto st = m_.ReserveName(req.name); !st) return Fail(st.error());
  // Only the page's own offer may be moved; a port the caller chose, or the 25565 that no port
  // means, stays as given and is refused only over a creation under way.
  const bool offered = req.port_offered;
  // Must come before the port is reserved: it also fills in defaults, and a port outside 1 to
  // 65535 becomes 25565 there, the number ReservePort then works with.
  auto dir = ReserveDirFor(req);
  if (!dir) {
    // ReserveDirFor gives back its own folder key when it fails, so only the name is left to
    // release.
    m_.Unreserve({req.name});
    return dir;
  }
  // A proxy listens where its own configuration says; a game server on the port written now.
  if (IsProxyCore(req.core)) return dir;
  auto port = m_.ReservePort(req.name, req.port, offered);
  if (!port) {
    // From here the folder key is held too and has to go back with the name.
    m_.Unreserve({Manager::DirKey(*dir), req.name});
    return Fail(port.error());
  }
  if (port->port != req.port) {
    // The note is put together before req.port is overwritten, because it names both the old port
    // and the new one.
    req.port_note = fmt::format("端口 {} 已经给了服务器「{}」，这台新服务器用端口 {}", req.port,
                                port->owner, port->port);
    req.port = port->port;
  }
  return dir;
}

namespace {

// A servers folder the program knows (the configured one, an earlier one) that is gone, an
// external disk not plugged in say, is never made again at its old path by a creation: the
// servers on that disk would then hide behind an empty folder of the same name. The program's
// own default folder is made again freely.
Status KnownRootThere(const fs::path& parent) {
  // Cleaned paths are compared as text, so both sides go through CleanPath first.
  std::string want = CleanPath(parent.string());
  std::string own = CleanPath(app::DefaultServersDir().string());
  for (const auto& r : app::InstanceRoots()) {
    std::string root = CleanPath(r);
    if (root.empty() || root == own) continue;
    // The slash is added so that the root "/srv/mc" covers "/srv/mc/a" but not "/srv/mc2". The
    // root "/" already ends in one, and "//" would match nothing.
    if (want != root && !want.starts_with(root == "/" ? root : root + "/")) continue;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(root, ec))) continue;
    return Fail(Conflict(fmt::format(
        "存放服务器的文件夹 {} 找不到了（移动硬盘没接上？），没有在原来的位置重新建它。接上以后再建；"
        "要换地方的话，可以在「设置 → 存储位置」换服务器文件夹，或者新建时另填存放文件夹",
        root)));
  }
  return Ok();
}

}  // namespace

Result<fs::path> Creator::ReserveDirFor(CreateReq& req) {
  // Defaults are written back into the request, so later steps and the saved settings see the real
  // numbers. A memory size of 0 means 2048 MB here, although CheckInstanceReq has already run
  // ValidateXmx on the value.
  if (req.port < 1 || req.port > 65535) req.port = 25565;
  if (req.xmx_mb == 0) req.xmx_mb = 2048;
  std::string root = Trim(req.root);
  fs::path parent = root.empty() ? fs::path(app::ServersRoot()) : fs::path(CleanPath(root));
  // What the place is decides before anything is made there or any rule about owners runs.
  if (auto place = atomicfile::SystemPlace(parent / Slugify(req.name))) {
    return Fail(Wrap("存放文件夹不可用：", *place));
  }
  if (auto st = KnownRootThere(parent); !st) return Fail(st.error());
  std::error_code ec;
  // Creates missing parents and accepts a folder that is already there; the test after it catches
  // a plain file in that place.
  fs::create_directories(parent, ec);
  if (ec || !fs::is_directory(parent, ec)) {
    return Fail(
        Wrap("存放文件夹不可用：", ec ? atomicfile::FolderFault(ec.value(), parent)
                                       : Error(500, parent.string() + " 不是文件夹")));
  }
  // Looked at each time: the folder may have been given away or opened since it was chosen.
  if (auto st = app::CheckKept("服务器文件夹", parent, "新服务器没有建", app::Depth::kFolder); !st) {
    return Fail(st.error());
  }
  std::string slug = Slugify(req.name);
  fs::path cand;
  // The first free name wins: "survival", then "survival-2", up to "survival-999". symlink_status
  // does not follow links, so a dangling link counts as taken.
  for (int i = 1; i <= 999; i++) {
    fs::path p = parent / (i == 1 ? slug : fmt::format("{}-{}", slug, i));
    std::error_code sec;
    auto st = fs::symlink_status(p, sec);
    if (!sec && st.type() == fs::file_type::not_found) {
      cand = p;
      break;
    }
    // A library may report a missing path through the error code instead of the file type, so both
    // forms count as free. Other errors move on to the next number.
    if (sec && sec == std::errc::no_such_file_or_directory) {
      cand = p;
      break;
    }
  }
  if (cand.empty()) return Fail(BadRequest("无法为新服务器分配文件夹（同名文件夹过多）"));
  // The whole path is tested, not just the slug: the slug is ASCII already, so a byte from 0x80 up
  // comes from the parent folder.
  if (req.core == "mohist" || req.core == "banner") {
    std::string s = cand.string();
    if (std::any_of(s.begin(), s.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return Fail(BadRequest(fmt::format(
          "Mohist/Banner 与非英文路径不兼容，请把存放文件夹设为纯英文路径（当前将创建于：{}）",
          s)));
    }
  }
  // The folder is not kept on disk yet, so this reservation is what stops a second creation from
  // picking the same free name.
  if (!m_.Reserve({Manager::DirKey(cand)}))
    return Fail(BadRequest("另一个服务器正在创建同名文件夹，请稍后再试"));
  // A folder that holds folders may still take no new one (the kernel's own folders under /proc
  // answer so): tried here, the person hears why at once instead of after a Java download.
  if (::mkdir(cand.c_str(), 0755) != 0) {
    // errno is copied first because Unreserve could change it. The rmdir below runs only where
    // mkdir succeeded, so a folder made by someone else is not removed.
    if (int err = errno; err != EEXIST) {
      m_.Unreserve({Manager::DirKey(cand)});
      return Fail(Wrap("存放文件夹不可用：", atomicfile::FolderFault(err, cand), 400));
    }
  } else {
    ::rmdir(cand.c_str());
  }
  // On return the path is reserved but not on disk; CreateSteps makes the folder once Java is
  // ready.
  return cand;
}

Result<fs::path> Creator::ValidateCreate(CreateReq& req) {
  // The plain checks come first, so a faulty request is turned away before a name is reserved or a
  // parent folder made. After success the caller owes a ReleaseCreate.
  if (auto st = CheckInstanceReq(req, true); !st) return Fail(st.error());
  return ReserveInstanceDir(req);
}

void Creator::ReleaseCreate(const std::string& name, const fs::path& dir) {
  // Undoes the three reservations of ReserveInstanceDir. It has to follow cleanup of a failed
  // folder, or a new creation could take the same folder while it is being emptied.
  m_.ReleasePort(name);
  m_.Unreserve({Manager::DirKey(dir)});
  m_.Unreserve({name});
}

Result<std::string> Creator::CreateAsync(CreateReq req) {
  // Runs on the caller's thread, so refusals come back as the direct answer and no task is made
  // for them.
  auto dir = ValidateCreate(req);
  if (!dir) return Fail(dir.error());
  std::vector<std::string> steps(std::begin(kCreateSteps), std::end(kCreateSteps));
  auto [task, ctx] =
      m_.Tasks.New(fmt::format("创建服务器 {}（{} {}）", req.name, req.core, req.mc), steps);
  task->EnableCancel();
  if (!req.port_note.empty()) task->Log(req.port_note);
  std::string id = task->ID();
  // Shared by the job entry and the thread: the thread sets it last, and the destructor and the
  // next CreateAsync read it.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard l(mu_);
  // Finished jobs are joined here, so a long-running program does not collect threads.
  std::erase_if(jobs_, [](Job& j) { return j.done->load(); });
  jobs_.push_back(Job{id, done, {}});
  // The entry is in the list before its thread starts, and the lock is held across both steps, so
  // the destructor cannot miss a running job. The job's function does not take this lock itself.
  jobs_.back().thread = std::jthread(
      [this, task = task, ctx = ctx, req = std::move(req), d = *dir, done](std::stop_token) {
        // The request goes in by value, so the name, plan and owner used below are unchanged by
        // what the steps do with their copy.
        auto st = RunCreateWith(ctx, *task, d, nullptr, req);
        if (st) {
          task->Finish(req.name);
        } else {
          // DiscardCreating runs while the arguments are evaluated, so the folder is dealt with
          // before the task shows as ended.
          FailCreate(*task, st.error(), DiscardCreating(req.name, d));
        }
        if (!req.world_plan.empty()) m_.ReleaseWorldPlan(req.world_owner, req.world_plan);
        ReleaseCreate(req.name, d);
        // Must stay the last statement: once it is true, the next CreateAsync joins this thread,
        // and that wait should be short.
        done->store(true);
      });
  return id;
}

// ---------------------------------------------------------------------------------------
// Failure

Error CancelledOr(const tasks::Task& task, const Error& err) {
  // A cancel shows up as different errors depending on the step it hits, so the task's own state
  // decides. A time limit is not a cancel and keeps its error.
  if (task.Cancelled()) return Canceled("已取消，没有创建服务器");
  return err;
}

void FailCreate(tasks::Task& task, const Error& err, const Status& cleanup) {
  Error e = CancelledOr(task, err);
  // With leftovers on disk the task ends as failed even after a cancel, so that the person reads
  // about the files. The first error stays attached as the cause.
  if (!cleanup) {
    Error w = e;
    w.message = fmt::format("{}；清理半成品失败：{}", e.message, cleanup.error().message);
    w.cause = std::make_shared<const Error>(e);
    task.Fail(w);
    return;
  }
  task.EndCancelled(e);
}

// Empties and removes the folder of a failed creation. A folder that is already gone counts as
// success, and in doubtful cases the files are kept and an error is returned.
Status Creator::DiscardCreating(const std::string& name, const fs::path& dir) {
  // The reservations are this job's until it releases them; a registered server of the name
  // means the folder may already be someone's.
  if (m_.Get(name)) return Fail(BadRequest("服务器目录不再由这次创建任务独占，已保留文件"));
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  fs::path data = m_.Options().data_dir.empty() ? app::DataDir() : m_.Options().data_dir;
  // Refuses a top-level path such as "/", whose parent is itself, and the data folder. The data
  // folder is compared by text and by identity, so another spelling or a link to it is recognised
  // too.
  if (ec || abs.empty() || abs.parent_path() == abs ||
      abs.lexically_normal() == data.lexically_normal() || fs::equivalent(abs, data, ec)) {
    return Fail(Internal("创建目录异常，已保留文件"));
  }
  // This call sets ec afresh, so an error left by equivalent, for example over a missing path, is
  // not mistaken for one of its own.
  auto st = fs::symlink_status(abs, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Ok();
    return Fail(Internal(SystemWords(ec)));
  }
  if (st.type() == fs::file_type::not_found) return Ok();
  if (st.type() == fs::file_type::symlink) return Fail(BadRequest("创建目录已变成链接，已保留文件"));
  // What the half-made folder holds goes through its door, so a link in it (an installer may
  // leave one) is removed as a link and never followed.
  auto sf = atomicfile::ServerFolder::Open(abs);
  if (!sf) return Fail(Error(500, fmt::format("删除半成品目录失败: {}", sf.error().message)));
  auto list = sf->List("");
  if (!list) return Fail(Error(500, fmt::format("删除半成品目录失败: {}", list.error().message)));
  for (const auto& e : *list) {
    // Stops at the first entry that will not go; what was removed before it stays removed.
    if (auto gone = sf->RemoveAll(e.name); !gone) {
      return Fail(Error(500, fmt::format("删除半成品目录失败: {}", gone.error().message)));
    }
  }
  // remove takes only an empty folder, so a file that appeared after the listing makes this fail
  // instead of being deleted unseen.
  fs::remove(abs, ec);
  if (ec) return Fail(Error(500, fmt::format("删除半成品目录失败: {}", SystemWords(ec))));
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Downloads and copies

namespace {

// Checks the context before each read and limits a read to 1 MiB, so a cancel or time limit stops
// a large copy between blocks. It holds the context by reference, so the context must outlive it.
class CtxReader : public atomicfile::Reader {
 public:
  CtxReader(const Context& ctx, int fd) : ctx_(ctx), inner_(fd) {}
  atomicfile::IoResult Read(std::span<char> buf) override {
    if (auto st = ctx_.Err(); !st) return {0, st.error()};
    return inner_.Read(buf.subspan(0, std::min<size_t>(buf.size(), 1 << 20)));
  }

 private:
  const Context& ctx_;
  atomicfile::FdReader inner_;
};

}  // namespace

Status CopyFileContext(const Context& ctx, int from, const atomicfile::ServerFolder& sf,
                       const std::string& rel) {
  // Zeroed first, so if fstat fails the lease is asked for 0 bytes and not for a random number.
  struct stat sb {};
  ::fstat(from, &sb);
  // Without a slash the target lies directly in the server folder and there is no parent to make.
  if (auto cut = rel.rfind('/'); cut != std::string::npos) {
    if (auto made = sf.MakeDirs(rel.substr(0, cut)); !made) {
      return Fail(atomicfile::WriteFaultOf(made.error(), sf, rel.substr(0, cut), true));
    }
  }
  diskguard::Options o;
  o.need = sb.st_size;
  o.allow_unknown = true;
  auto lease = diskguard::Acquire(ctx, sf.PathOf(rel).parent_path(), o);
  if (!lease) return Fail(lease.error());
  // Closes the lease on each way out. It is declared after the lease, so it is destroyed first,
  // while the lease still exists.
  struct Closed {
    diskguard::Lease& l;
    ~Closed() { l.Close(); }
  } closed{**lease};
  // The bytes go to a temporary file and take the name rel only at Commit, so a failed or
  // cancelled copy does not leave half a file under that name.
  auto tmp = sf.CreateTemp(rel);
  if (!tmp) return Fail(atomicfile::WriteFaultOf(tmp.error(), sf, rel));
  atomicfile::FdWriter fw(tmp->Get());
  // Writes pass through the lease's writer, not straight to the file, so the disk guard takes part
  // in the copy.
  auto w = (*lease)->Writer(fw);
  CtxReader r(ctx, from);
  auto res = atomicfile::Copy(*w, r);
  if (res.err) return Fail(*res.err);
  if (auto st = sf.Commit(*tmp, 0644); !st) return Fail(atomicfile::WriteFaultOf(st.error(), sf, rel));
  return Ok();
}

Status Creator::FetchToInstance(const Context& ctx, tasks::Task& task, const std::string& cache_sub,
                                const fs::path& dir, const std::string& rel,
                                const mcsrc::Artifact& a) {
  // The download lands in the cache first and is copied from there, so rel may differ from the
  // cached file name. cache_sub keeps equal file names of different kinds apart, as with
  // "server.jar" for each game version.
  fs::path cache =
      (opt_.cache_dir.empty() ? app::CacheDir() : opt_.cache_dir) / cache_sub / a.file_name;
  dl::Request req;
  req.urls = a.urls;
  req.dest = cache;
  req.sha1 = a.sha1;
  req.sha256 = a.sha256;
  req.md5 = a.md5;
  req.min_size = a.min_size;
  std::string file = a.file_name;
  // The file name is copied into the callback, while the task is held by reference and has to live
  // until Fetch returns.
  req.on_retry = [&task, file](const std::string& host, const Error& err) {
    task.Logf("从 {} 下载 {} 没成功{}，换下一个下载源或稍后重试", host, file,
              Bracketed(err.message));
    task.NetRetry(host, "下载失败");
  };
  if (auto st = dl::Fetch(ctx, task.ProgressFn("下载 " + file), req); !st) return st;
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  // O_CLOEXEC keeps the descriptor from passing to a process started meanwhile by another
  // creation.
  atomicfile::Fd in(::open(cache.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in)
    return Fail(Error(500, fmt::format("打不开 {}: {}", cache.string(), SystemWords(errno))));
  return CopyFileContext(ctx, in.Get(), *sf, rel);
}

// ---------------------------------------------------------------------------------------
// The installer

std::string NetWatch::Line(std::string_view line) {
  // The patterns are static, so they are compiled once and not for each line of output.
  static const RE2 kUrl(R"(https?://([^/\s"'<>]+))");
  static const RE2 kUnknown(R"(UnknownHostException:\s+([A-Za-z0-9.\-]+))");
  static const RE2 kNet(
      R"((?i)SocketTimeoutException|timed out|ConnectException|UnknownHostException|NoRouteToHostException)");
  static const RE2 kTimeout(R"((?i)timed out)");
  std::string h;
  // The host is remembered from line to line, because a line such as "Read timed out" names none.
  // A download line seen earlier then supplies it.
  if (RE2::PartialMatch(line, kUrl, &h) || RE2::PartialMatch(line, kUnknown, &h)) host_ = h;
  std::string_view t = line;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  // Lines of a Java stack trace do not reset reported_, so one exception with its causes gives one
  // report. The next ordinary line opens the way for a new one.
  bool cont = t.starts_with("at ") || t.starts_with("Caused by") || t.starts_with("...") ||
              t.starts_with("Suppressed");
  if (!cont) reported_ = false;
  if (reported_ || !RE2::PartialMatch(line, kNet)) return "";
  reported_ = true;
  // "SocketTimeoutException" or "connect timed out" returns the timeout wording,
  // "ConnectException: Connection refused" the wording for no connection. An empty result means
  // there is nothing to report.
  if (RE2::PartialMatch(line, kTimeout) ||
      line.find("SocketTimeoutException") != std::string_view::npos) {
    return "连接超时";
  }
  return "连不上";
}

namespace {

Status RunInstallerOnce(const Context& outer, tasks::Task& task, const fs::path& java,
                        const fs::path& dir, const std::string& installer,
                        const InstallerOptions& opt) {
  // Checked on every run, directly before the start, so a Java that changed between retries is
  // looked at again.
  if (auto trusted = app::CheckRunnable("Java", java, "安装器没有运行", app::Instead::kJava);
      !trusted) {
    return Fail(trusted.error());
  }
  // The limit is counted per run and sits inside the outer context, so whichever ends first stops
  // the installer.
  Context ctx = outer.WithTimeout(opt.limit);
  platform::SpawnOptions so;
  // The installer is given as a bare file name and "." as the target; both depend on so.dir being
  // the server folder.
  so.args = {java.string(), "-jar", installer, "--installServer", "."};
  if (!app::OfficialOnly()) {
    so.args.push_back("--mirror");
    // The slash is trimmed before "/maven/" is added, so a mirror setting that ends in "/" does
    // not yield "//maven/".
    so.args.push_back(TrimSlash(mcsrc::GetHosts().mirror) + "/maven/");
  }
  so.dir = dir;
  so.env = procutil::CleanEnv();
  so.pipe_stdin = false;
  // Errors and normal output arrive on one pipe, so the single loop below empties both and the
  // installer cannot block on a second, unread one.
  so.stderr_mode = platform::ErrMode::kMerge;
  auto started = platform::Process::Start(so);
  if (!started) return Fail(Wrap("无法启动安装器: ", started.error()));
  std::unique_ptr<platform::Process> proc = std::move(*started);
  platform::Process* raw = proc.get();
  // The time limit or a cancel kills the installer, which ends the reads below.
  std::jthread watch([raw, ctx](std::stop_token stop) {
    // Polls every 50 ms, so a cancel takes effect even while the main thread is blocked in a read.
    // It uses a plain pointer, so it has to be joined before proc is destroyed.
    while (!stop.stop_requested()) {
      if (ctx.Done()) {
        raw->Kill();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  NetWatch net;
  bool success = false, cert = false, complete = true;
  std::string pending;
  std::vector<char> buf(64 << 10);
  constexpr size_t kMaxLine = 1 << 20;
  auto handle = [&](std::string_view raw_line) {
    std::string line = Trim(raw_line);
    if (line.empty()) return;
    task.Logf("[安装器] {}", line);
    // The two phrases are the installer's own words, and the verdict after its exit rests on them
    // along with the exit code.
    if (line.find("installed successfully") != std::string::npos) success = true;
    if (line.find("Failed to validate certificates") != std::string::npos) cert = true;
    if (auto r = net.Line(line); !r.empty()) task.NetRetry(net.host(), r);
  };
  while (true) {
    auto n = proc->ReadStdout(buf);
    // A failed read ends the loop, while 0 bytes is the normal end. After a failure the output no
    // longer counts as evidence and only the exit code decides.
    if (!n) {
      if (complete)
        task.Logf("⚠ 安装器的输出没有读完{}，装没装成只能看它的退出码",
                  Bracketed(n.error().message));
      complete = false;
      break;
    }
    if (*n == 0) break;
    // Reading goes on after an overlong line, because an unread pipe would fill up and leave the
    // installer hanging.
    if (!complete) continue;  // reading the rest away
    pending.append(buf.data(), *n);
    size_t pos;
    // A read may end in the middle of a line, so the rest waits in pending for the next one. The
    // view passed to handle is valid only until the erase.
    while ((pos = pending.find('\n')) != std::string::npos) {
      handle(std::string_view(pending).substr(0, pos));
      pending.erase(0, pos + 1);
    }
    if (pending.size() > kMaxLine) {
      task.Logf("⚠ 安装器的输出没有读完（{}），装没装成只能看它的退出码", "一行超过 1 MiB");
      complete = false;
      pending.clear();
    }
  }
  // The last line may lack a line break and would otherwise be lost, perhaps the one that reports
  // success.
  if (complete && !pending.empty()) handle(pending);
  auto exit = proc->Wait();
  // Stopped only after Wait, so the time limit also covers an installer that has closed its output
  // but keeps running.
  watch.request_stop();
  watch.join();
  if (!exit.Ok()) {
    // A kill by limit or cancel also looks like a bad exit, so the context's reason is given in
    // its place.
    if (auto st = ctx.Err(); !st) return st;
    return Fail(Wrap("安装器退出异常: ", Error(500, exit.Describe())));
  }
  if (complete) {
    // The installer can exit with 0 after a failed certificate check, so that text without the
    // success phrase counts as a failure. Without either phrase there is only a warning.
    if (cert && !success)
      return Fail(Error(502, "安装器连不上 Forge 的服务器（证书校验没过），什么都没装就退出了"));
    if (!success)
      task.Log(
          "⚠ 安装器正常退出了，但没有看到它说安装成功。服务器开不起来的话，删掉这台重新建一次");
  }
  return Ok();
}

}  // namespace

Status RunInstaller(const Context& ctx, tasks::Task& task, const fs::path& java,
                    const fs::path& dir, const std::string& installer,
                    const InstallerOptions& opt) {
  Error last = Internal("安装器没有运行");
  // Three runs at most, with a wait before the second and third. They use the same folder, so what
  // an earlier run downloaded is still there.
  for (int run = 1; run <= 3; run++) {
    if (run > 1) {
      task.Logf("安装器第 {} 次重试（多为瞬时网络问题，已下载的库会被复用）...", run);
      task.NetRetry("", fmt::format("安装器出错退出，第 {} 次重试", run));
      if (!ctx.SleepFor(opt.retry_wait)) return ctx.Err();
    }
    auto st = RunInstallerOnce(ctx, task, java, dir, installer, opt);
    if (st) return Ok();
    // This asks the outer context. A run that only used up its own limit leaves it untouched and
    // is tried again, while a cancel or the overall limit ends the loop.
    if (auto c = ctx.Err(); !c) return c;
    last = st.error();
  }
  Error e = Wrap("安装器多次运行失败：", last);
  e.message +=
      "。请查看服务器文件夹里的 installer.jar.log，或在「设置 → 下载与网络」中切换下载源后重试。";
  return Fail(e);
}

Result<std::string> LocateLaunchTarget(const fs::path& dir) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  // Accepts real folders and links to folders, but not links that lead out of the server folder,
  // so the launch target stays inside it.
  auto is_dir = [](const atomicfile::ListEntry& e) {
    return !e.leads_out && (e.kind == atomicfile::EntryKind::kDir ||
                            (e.kind == atomicfile::EntryKind::kLink &&
                             e.target == atomicfile::EntryKind::kDir));
  };
  for (const char* base :
       {"libraries/net/minecraftforge/forge", "libraries/net/neoforged/neoforge"}) {
    std::vector<std::string> subs;
    // A missing folder just leaves the list empty, since a server normally has only one of the
    // two.
    if (auto list = sf->List(base)) {
      for (const auto& e : *list) {
        if (is_dir(e)) subs.push_back(std::string(base) + "/" + e.name);
      }
    }
    // The file name is the outer loop: a win_args.txt in one of the subfolders is preferred to a
    // unix_args.txt in another.
    for (const char* file : {"win_args.txt", "unix_args.txt"}) {
      for (auto& s : subs) {
        if (sf->IsFile(s + "/" + file)) return "args:" + s + "/" + file;
      }
    }
  }
  // Without an argument file, a jar at the top of the folder is looked for. "forge-1.12.2-x.jar"
  // fits, while "forge-1.12.2-x-installer.jar" is left out, as it would start the installer again.
  std::vector<std::string> jars;
  if (auto list = sf->List("")) {
    for (const auto& e : *list) {
      const std::string& n = e.name;
      if (n.starts_with("forge-") && n.ends_with(".jar") &&
          n.find("installer") == std::string::npos) {
        jars.push_back(n);
      }
    }
  }
  // Sorted so that the choice among several jars does not depend on the order of the listing.
  std::sort(jars.begin(), jars.end());
  if (!jars.empty()) return "jar:" + jars.front();
  return Fail(Internal("安装器未生成可识别的服务端启动文件，请查看服务器文件夹中的 installer.log"));
}

// ---------------------------------------------------------------------------------------
// Configuration

Status ApplyLog4jMitigation(const Context& ctx, tasks::Task& task, Settings& s, const fs::path& dir,
                            const Log4jStore& store) {
  auto known = mcsrc::KnownVersion(ctx, s.mc);
  if (!known) return Fail(known.error());
  bool flag = false;
  std::string file;
  // A version that is not known cannot be compared, so it gets the flag and the 1.12 file
  // together.
  if (!*known) {
    flag = true;
    file = std::string(kLog4jFile112);
  } else {
    // Rows go from newest to oldest and the first one reached decides, so the order matters.
    // 1.18.1 needs nothing and 1.17.1 gets the flag alone; 1.16.5 fails the first two rows and
    // gets the flag plus the 1.12 file. Versions below 1.7 match no row and get nothing.
    static const struct {
      const char* from;
      bool flag;
      std::string_view file;
    } kPlan[] = {{"1.18.1", false, ""},
                 {"1.17", true, ""},
                 {"1.12", true, kLog4jFile112},
                 {"1.7", true, kLog4jFile17}};
    for (auto& row : kPlan) {
      auto ge = mcsrc::NewerOrEqual(ctx, s.mc, row.from);
      if (!ge) return Fail(ge.error());
      if (*ge) {
        flag = row.flag;
        file = std::string(row.file);
        break;
      }
    }
  }
  std::vector<std::string> added;
  if (flag) added.emplace_back(kLog4jNoLookups);
  if (!file.empty()) {
    // A failed download is logged and does not stop the creation. The option naming the file is
    // added only once the file is there, so the server is not pointed at a missing configuration.
    if (auto st = FetchLog4jXML(ctx, dir, file, store); !st) {
      task.Logf(
          "log4j 防护配置没下载成{}。服务器照样能开，但 {} 只靠这份配置防 "
          "log4shell，现在等于没防，先别让不认识的人进服",
          Bracketed(st.error().message), s.mc);
    } else {
      added.push_back("-Dlog4j.configurationFile=" + file);
      task.Logf("已启用 log4shell 漏洞缓解（Mojang 官方方案，{}）", file);
    }
  }
  // Added to the flags already in the settings; since CompleteCreate writes the script from those
  // settings, this has to run before it.
  if (!added.empty()) s.extra_jvm = WithJVMFlags(s.extra_jvm, added);
  return Ok();
}

Status WriteCreateWhitelist(tasks::Task& task, const fs::path& dir, bool on) {
  fs::path file = dir / "server.properties";
  // Read before ForceProp changes the file, or the old value could not be named in the log.
  auto before = JavaPropsOf(file);
  std::string val = on ? "true" : "false";
  if (auto st = ForceProp(file, "white-list", val); !st) {
    return Fail(Wrap("没能把白名单开关写进 server.properties：", st.error()));
  }
  // Anything other than true or false, an empty value included, is shown as not written.
  auto show = [](std::string v) {
    v = Trim(v);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    if (v == "true") return std::string("开");
    if (v == "false") return std::string("关");
    return std::string("没写，默认关");
  };
  auto it = before.find("white-list");
  if (it != before.end()) {
    std::string old = Trim(it->second);
    std::transform(old.begin(), old.end(), old.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // Compared after trimming and lower-casing, so "TRUE" with the switch on is no change and gets
    // the ordinary line below.
    if (old != val) {
      task.Logf("整合包自带的 server.properties 里白名单是「{}」，按导入页上的开关改成了「{}」",
                show(it->second), show(val));
      return Ok();
    }
  }
  task.Log(on ? "白名单：开（只有名单里的玩家能进，开服后到「玩家」里加名字）"
              : "白名单：关（任何知道地址的人都能进）");
  return Ok();
}

// ---------------------------------------------------------------------------------------
// The pipeline

Status Creator::RunCreateWith(const Context& ctx, tasks::Task& task, const fs::path& dir,
                              const ExtraStep& extra, CreateReq req) {
  // Two contexts go on from here: lim carries the time limit for downloads and installation, ctx
  // only the caller's cancel for the final commit.
  Context lim = ctx.WithTimeout(opt_.limit);
  return CreateSteps(lim, ctx, task, dir, extra, req);
}

Status Creator::CreateSteps(const Context& lim, const Context& ctx, tasks::Task& task,
                            const fs::path& dir, const ExtraStep& extra, CreateReq& req) {
  bool proxy = IsProxyCore(req.core);
  // 1. The game version and its Java.
  task.StartStep(0);
  int major = 0;
  if (proxy) {
    // Proxies have no game version to ask, so their Java version comes from a fixed table; game
    // servers take it from the version's metadata.
    major = mcsrc::FixedJavaOf(req.core);
    task.Logf("代理端 {} 使用 Java {}", req.core, major);
  } else {
    auto meta = mcsrc::GetVersionMeta(lim, req.mc);
    if (!meta) return Fail(meta.error());
    major = meta->java_major;
    task.Logf("MC {} 需要 Java {}（来自官方元数据）", req.mc, major);
  }

  // 2. Java.
  task.StartStep(1);
  auto log = task.LogFn();
  auto progress = task.ProgressFn(fmt::format("下载 Java {}", major));
  // resolve_java takes the place of the normal lookup when it is set, with the same arguments.
  auto java = opt_.resolve_java ? opt_.resolve_java(lim, major, log, progress)
                                : java::Resolve(lim, major, log, progress);
  if (!java) return Fail(java.error());
  task.Logf("Java 就绪: {}", java->string());
  std::error_code ec;
  // Made only now, so a failure in the version lookup or the Java download leaves no server folder
  // behind.
  fs::create_directories(dir, ec);
  if (ec) return Fail(Wrap("创建服务器文件夹失败：", atomicfile::FolderFault(ec.value(), dir)));
  ::chmod(dir.c_str(), 0755);
  // A crash before the server is registered leaves a folder nobody lists; the mark lets the
  // next start remove it.
  if (auto st = MarkCreating(dir); !st) return st;

  // 3. The server software.
  task.StartStep(2);
  Settings s;
  s.name = req.name;
  s.core = req.core;
  s.mc = req.mc;
  s.build = req.build;
  s.java_major = major;
  s.java_path = java->string();
  s.xmx_mb = req.xmx_mb;
  // The starting heap is at most 1024 MB and not above the maximum: 2048 gives 1024, 512 gives
  // 512. A larger start than maximum would keep Java from starting.
  s.xms_mb = std::min(req.xmx_mb, 1024);
  s.created_at = system_clock::now();
  // Fetches the Mojang server for this version to a place given by the caller. The fixed file name
  // sets only the cache entry, so each use of one version shares the same cached jar whatever rel
  // is.
  auto vanilla = [&](const std::string& rel) -> Status {
    auto meta = mcsrc::GetVersionMeta(lim, req.mc);
    if (!meta) return Fail(meta.error());
    auto a = mcsrc::VanillaServerArtifact(*meta);
    if (!a) return Fail(a.error());
    a->file_name = "server.jar";
    a->min_size = 1048576;
    return FetchToInstance(lim, task, "vanilla/" + req.mc, dir, rel, *a);
  };
  // Stays empty for cores that need no installer, and step 4 goes by that.
  std::string installer;
  if (req.core == "vanilla") {
    if (auto st = vanilla("server.jar"); !st) return st;
    s.launch_target = "jar:server.jar";
  } else if (req.core == "forge") {
    auto a = mcsrc::ForgeInstallerArtifact(lim, req.mc, req.build);
    if (!a) return Fail(a.error());
    if (auto st = FetchToInstance(lim, task, "forge", dir, a->file_name, *a); !st) return st;
    auto old = mcsrc::NewerOrEqual(lim, req.mc, "1.17");
    // Applies only when the comparison worked and the version is below 1.17. If it fails, the jar
    // is not placed early, which costs time but not the creation.
    if (old && !*old) {
      task.Log("预放置原版服务端（加速安装器）");
      if (auto st = vanilla("minecraft_server." + req.mc + ".jar"); !st) return st;
    }
    // The file was saved under a->file_name, so this composed name has to equal it, or the
    // installer would not be found when it is run.
    installer = fmt::format("forge-{}-{}-installer.jar", req.mc, req.build);
  } else if (req.core == "neoforge") {
    auto builds = mcsrc::NeoBuilds(lim, req.mc);
    if (!builds) return Fail(builds.error());
    std::string path;
    // A build missing from the map leaves the path empty, and NeoInstallerArtifact gets it that
    // way.
    if (auto it = builds->installer_paths.find(req.build); it != builds->installer_paths.end())
      path = it->second;
    auto a = mcsrc::NeoInstallerArtifact(lim, req.build, path);
    if (!a) return Fail(a.error());
    if (auto st = FetchToInstance(lim, task, "neoforge", dir, a->file_name, *a); !st) return st;
    task.Log("预放置原版服务端（加速安装器）");
    if (auto st =
            vanilla("libraries/net/minecraft/server/" + req.mc + "/server-" + req.mc + ".jar");
        !st)
      return st;
    installer = fmt::format("neoforge-{}-installer.jar", req.build);
  } else if (req.core == "fabric") {
    auto inst_ver = mcsrc::FabricInstallerVersion(lim);
    if (!inst_ver) return Fail(inst_ver.error());
    // Without a fixed build the recommended loader is taken, else the first in the list. The real
    // number goes into s.build, so the settings do not keep "latest".
    if (req.build.empty() || req.build == "latest") {
      auto loaders = mcsrc::FabricLoaders(lim, req.mc);
      if (!loaders) return Fail(loaders.error());
      if (loaders->empty()) return Fail(NotFound(fmt::format("Fabric 没有 {} 的加载器", req.mc)));
      auto it =
          std::find_if(loaders->begin(), loaders->end(), [](auto& b) { return b.recommended; });
      s.build = (it != loaders->end() ? *it : loaders->front()).id;
    }
    auto a = mcsrc::FabricServerArtifact(req.mc, s.build, *inst_ver);
    if (!a) return Fail(a.error());
    if (auto st = FetchToInstance(lim, task, "fabric", dir, a->file_name, *a); !st) return st;
    task.Log("预下载原版服务端供 Fabric 使用");
    if (auto st = vanilla("server.jar"); !st) return st;
    // Tells Fabric's launcher which jar holds the game, the one placed just above; the launch
    // target is the launcher itself.
    if (auto st = WriteServerFile(dir, "fabric-server-launcher.properties",
                                  "serverJar=server.jar\n", 0644);
        !st) {
      return st;
    }
    s.launch_target = "jar:" + a->file_name;
  } else {
    // The remaining cores, proxies among them, are one jar that is saved as server.jar whatever
    // its download was called.
    auto a = mcsrc::GenericArtifact(lim, req.core, req.mc, req.build);
    if (!a) return Fail(a.error());
    if (auto st = FetchToInstance(lim, task, req.core, dir, "server.jar", *a); !st) return st;
    s.launch_target = "jar:server.jar";
  }

  // 4. The installer.
  task.StartStep(3);
  if (!installer.empty()) {
    task.Log("运行官方安装器（将从网络下载依赖库，耗时视网络情况数分钟）...");
    InstallerOptions io{opt_.installer_limit, opt_.installer_retry_wait};
    if (auto st = RunInstaller(lim, task, *java, dir, installer, io); !st) return st;
    // Forge and NeoForge lay out their files differently from version to version, so the target is
    // looked up from what the installer left and not worked out in advance.
    auto target = LocateLaunchTarget(dir);
    if (!target) return Fail(target.error());
    s.launch_target = *target;
    task.Logf("启动目标: {}", *target);
    // The installer is of no more use once the target is found; if it cannot be deleted, the
    // creation still goes on.
    if (auto sf = atomicfile::ServerFolder::Open(dir)) (void)sf->Remove(installer);
  } else {
    task.Log("该核心无需安装步骤，跳过");
  }

  // 5. eula.txt, server.properties and the log4j protection.
  task.StartStep(4);
  if (proxy) {
    task.Log(
        "代理端无需 EULA 与 server.properties，首次启动后在服务器文件夹里编辑它自带的配置文件");
  } else {
    if (req.eula) {
      std::string eula =
          fmt::format("# 用户已在 Quarvane 中确认同意 Minecraft EULA ({})\neula=true\n", kEulaUrl);
      if (auto st = WriteServerFile(dir, "eula.txt", eula, 0644); !st) return st;
    }
    // An existing file is loaded and edited, so settings already in it are not simply replaced by
    // a new file.
    auto props = LoadProps(dir / "server.properties");
    if (!props) return Fail(props.error());
    props->Set("server-port", std::to_string(req.port));
    props->Set("online-mode", req.online_mode ? "true" : "false");
    props->Set("allow-flight", req.allow_flight ? "true" : "false");
    if (!req.online_mode) {
      // From 1.19 on, the game can demand signed player profiles, which players on an offline-mode
      // server do not have, so they would be turned away. If the version cannot be compared, the
      // key is left alone.
      if (auto ge = mcsrc::NewerOrEqual(lim, req.mc, "1.19"); ge && *ge)
        props->Set("enforce-secure-profile", "false");
    }
    props->Set("motd", req.motd.empty() ? "Quarvane 服务器" : req.motd);
    if (!req.difficulty.empty()) props->Set("difficulty", req.difficulty);
    if (!req.gamemode.empty()) props->Set("gamemode", req.gamemode);
    if (auto st = props->Save(dir / "server.properties"); !st) return st;
    if (auto st = ApplyLog4jMitigation(lim, task, s, dir, opt_.log4j); !st) return st;
  }

  // 6. An imported world.
  if (!req.world_plan.empty()) {
    // Runs before registration, so when the world cannot be placed the whole creation fails and
    // its folder is discarded.
    auto placer = m_.GetWorldPlacer();
    if (!placer) return Fail(Internal("地图导入功能没有准备好"));
    if (auto st = placer(lim, task, req.world_owner, req.world_plan, dir); !st) {
      return Fail(Wrap("没能把地图放进新服务器：", st.error()));
    }
  }

  // 7. Scripts, instance.json and the registry.
  task.StartStep(5);
  // The whitelist is written after the caller's extra step, so a server.properties brought in by
  // that step does not override the switch in the request. extra is copied into the function and
  // may be empty.
  ExtraStep full = extra;
  if (!proxy) {
    bool wl = req.whitelist;
    full = [extra, &task, dir, wl](Instance& inst) -> Status {
      if (extra) {
        if (auto st = extra(inst); !st) return st;
      }
      return WriteCreateWhitelist(task, dir, wl);
    };
  }
  // Gets ctx and not lim, so a creation that finishes its long steps just within the limit is not
  // cut off while it is being saved.
  return CompleteCreate(ctx, task, std::make_shared<Instance>(std::move(s), dir), full);
}

Status Creator::CompleteCreate(const Context& ctx, tasks::Task& task,
                               std::shared_ptr<Instance> inst, const ExtraStep& extra) {
  // The extra step may change the instance and its folder, so it runs while a failure can still be
  // cleaned up and before the settings are copied.
  if (extra) {
    if (auto st = extra(*inst); !st) return st;
  }
  if (auto st = ctx.Err(); !st) return st;
  // The point of no return for a cancel: if the task was cancelled first, this yields false and
  // nothing is saved or registered.
  if (!task.BeginCommit()) return Fail(Canceled("已取消，没有创建服务器"));
  // Taken after the extra step, so the script contains what that step changed.
  Settings s = inst->SettingsSnapshot();
  if (auto st = WriteRunBat(s, inst->Dir()); !st) return st;
  // The script and instance.json are written before Register. DiscardCreating refuses a registered
  // name, so a failure up to here still leaves a folder it may delete.
  if (auto st = m_.SaveInstance(*inst); !st) return st;
  app::RememberRoot(inst->Dir().parent_path().string());
  if (auto st = m_.Register(inst); !st) return st;
  // Comes off only after registration; until then a crash leaves the mark, and the next start can
  // tell the folder is unfinished.
  UnmarkCreating(inst->Dir());
  task.Log("服务器创建完成 ✔");
  return Ok();
}

Result<std::shared_ptr<Instance>> Creator::FinalizeCreate(const fs::path& dir, Settings s) {
  // The same closing order as CompleteCreate, but without a task, an extra step or a cancel check.
  // On failure it only returns the error and removes nothing, so the caller has to clean up the
  // folder.
  auto inst = std::make_shared<Instance>(std::move(s), dir);
  if (auto st = WriteRunBat(inst->SettingsSnapshot(), dir); !st) return Fail(st.error());
  if (auto st = m_.SaveInstance(*inst); !st) return Fail(st.error());
  app::RememberRoot(dir.parent_path().string());
  if (auto st = m_.Register(inst); !st) return Fail(st.error());
  UnmarkCreating(dir);
  return inst;
}

}  // namespace qv::inst
