// The server process: launch, console reader, commands, stop with its watchdog, kill, the
// classification of how a run ended, and the stop of every server when the program quits.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/datadir.h"
#include "app/trust.h"
#include "base/ascii.h"
#include "base/brackets.h"
#include "inst/control.h"
#include "inst/launch.h"
#include "inst/ports.h"
#include "inst/props.h"
#include "inst/realpath.h"
#include "mclog/mclog.h"
#include "mcsrc/registry.h"
#include "procutil/env.h"

namespace qv::inst {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// A new folder of the program's own for what a start runs (PinLaunchFile): in the data folder's
// cache, or in a private temporary folder of this process when there is none. Each run takes its
// own folder away; the private one goes as the process ends, when the runs have left it empty.
Result<LaunchFolder> NewLaunchFolder(std::string_view outcome) {
  if (!app::CacheDir().empty()) return LaunchFolder::Make(app::CacheDir(), "launch", outcome);
  static const struct PrivateFolder {
    std::filesystem::path path;
    PrivateFolder() {
      std::string t = (std::filesystem::temp_directory_path() / "quarvane-launch-XXXXXX").string();
      if (::mkdtemp(t.data())) path = t;
    }
    ~PrivateFolder() {
      if (!path.empty()) ::rmdir(path.c_str());
    }
  } tmp;
  if (tmp.path.empty()) return LaunchFolder();
  return LaunchFolder::Make(tmp.path, "", outcome);
}

constexpr size_t kReadBuf = 64 << 10;
constexpr size_t kMaxLine = 1 << 20;

constexpr const char* kNotRunning = "服务器未在运行";
// The console note of a stop the program sends; the diagnosis reads it as a stop on request.
constexpr std::string_view kStopNote = "[Quarvane] 正在保存世界并停止服务器...";

std::string_view Trim(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool HasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

bool Stopped(const std::string& state) { return state.empty() || state == "stopped"; }

// Whether a console line of a run reads as an error: the game's ERROR and FATAL lines, and the
// JVM's own ("Error: Could not find or load main class …", exceptions and their causes).
bool ErrorLine(std::string_view line) {
  if (line.starts_with("Error") || line.starts_with("Exception") || line.starts_with("Caused by") ||
      line.find("Exception:") != std::string_view::npos || line.find("Error:") != std::string_view::npos) {
    return true;
  }
  mclog::Line l = mclog::Parse(line);
  return l.level == "ERROR" || l.level == "FATAL" || l.level == "SEVERE";
}

// Why a run that ended before the server was running did not start: the console's last error
// lines of the run (else its last lines), which the program did not write itself.
std::string FailedStartText(const std::vector<std::string>& lines, const std::string& how) {
  size_t from = 0;
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i].starts_with("[Quarvane] 启动:")) {
      from = i + 1;
      break;
    }
  }
  std::vector<std::string> own, errors;
  for (size_t i = from; i < lines.size(); ++i) {
    std::string_view l = Trim(lines[i]);
    if (l.empty() || l.starts_with("[Quarvane]")) continue;
    own.emplace_back(l.substr(0, 300));
    if (ErrorLine(l)) errors.emplace_back(l.substr(0, 300));
  }
  auto& pick = errors.empty() ? own : errors;
  if (pick.size() > 3) pick.erase(pick.begin(), pick.end() - 3);
  std::string text = "服务器还没启动完就退出了（" + how + "）";
  if (pick.empty()) return text + "，控制台里没有它留下的话";
  text += errors.empty() ? "，控制台最后几行：" : "，控制台最后的报错：";
  for (auto& l : pick) text += "\n" + l;
  return text;
}

}  // namespace

Error ErrStopTimeout() {
  return Error(504, "服务器在规定时间内没有停下").WithCode(kCodeStopTimeout);
}

nlohmann::ordered_json ToJson(const PortBusy& p) {
  nlohmann::ordered_json j;
  j["port"] = p.port;
  if (!p.owner.empty()) j["owner"] = p.owner;
  if (p.suggest != 0) j["suggest"] = p.suggest;
  return j;
}

Status WriteLine(Proc& p, std::string_view line) {
  if (!p.cmd) return Fail(Error(500, "进程没有输入管道"));
  std::string data(line);
  data += '\n';
  return p.cmd->Write(data);
}

bool StopCommand(std::string_view core, std::string_view command) {
  std::string_view c = command;
  if (!c.empty() && c.front() == '/') c.remove_prefix(1);
  c = Trim(c);
  if (c.empty()) return false;
  size_t end = c.find_first_of(" \t\r\n\v\f");
  std::string word = Lower(c.substr(0, end));
  if (core == "velocity") return word == "shutdown" || word == "end" || word == "stop";
  if (core == "waterfall") return word == "end";
  return word == "stop";
}

bool ServerReady(std::string_view line) {
  if (line.find("Done (") != std::string_view::npos && line.find(")!") != std::string_view::npos) {
    return true;
  }
  return line.find("Mohist 启动成功") != std::string_view::npos ||
         line.find("Mohist started") != std::string_view::npos ||
         line.find("Listening on /") != std::string_view::npos;
}

std::string DifficultyCommand(std::string_view mc, const std::map<std::string, std::string>& props) {
  std::string_view v = mc.substr(0, mc.find('-'));
  if (v.empty() || VersionLess(v, "26.1")) return {};
  if (auto it = props.find("hardcore"); it != props.end() && Lower(Trim(it->second)) == "true") return {};
  auto it = props.find("difficulty");
  if (it == props.end()) return {};
  std::string d = Lower(Trim(it->second));
  if (d == "0") d = "peaceful";
  if (d == "1") d = "easy";
  if (d == "2") d = "normal";
  if (d == "3") d = "hard";
  if (d == "peaceful" || d == "easy" || d == "normal" || d == "hard") return "difficulty " + d;
  return {};
}

// ---------------------------------------------------------------------------------------
// Start

namespace {
constexpr std::string_view kWontStart = "这台服务器不会启动";
}  // namespace

// What a start checks of the files it hands the JVM, done before the instance's lock is taken:
// walking a large world takes long, and neither a listing nor another server's start waits for
// a walk. The verdicts count once the lock is held, in the order a start gives its reasons.
struct StartChecks {
  std::string java_path;  // the Java they were made for
  Status tree;
  Result<platform::OwnedFd> java = platform::OwnedFd();
  Status home;

  // Checked at every start, whole: the folder or the Java may have been opened to others since,
  // and the JVM or a loader may read code from anywhere in the folder. What runs is what was
  // checked: the Java is opened here and the child gets it open, so nothing put at its path
  // later runs; its libraries run as much as the launcher: the home of the launcher opened.
  static StartChecks Of(const fs::path& dir, const std::string& java_path) {
    StartChecks c{java_path};
    c.tree = app::CheckServerTree(dir, kWontStart);
    if (!c.tree) return c;
    c.java =
        app::OpenRunnable("这台服务器用的 Java", java_path, kWontStart, app::Instead::kJava);
    if (!c.java) return c;
    c.home = app::CheckJavaHome("这台服务器用的 Java", platform::InheritedPath(c.java->Get()),
                                kWontStart);
    return c;
  }
};

Status Manager::Start(std::string_view name) { return DoStart(name, std::nullopt); }

Status Manager::StartAfterRun(std::string_view name, int64_t run) { return DoStart(name, run); }

Status Manager::DoStart(std::string_view name, std::optional<int64_t> after_run) {
  auto got = Get(name);
  if (!got) return Fail(got.error());
  auto inst = *got;
  auto use = UseWorldInstance(inst, "准备启动");
  if (!use) return Fail(use.error());
  struct Guard {
    Release r;
    ~Guard() { r(); }
  } guard{*use};
  if (IsPacking(inst->Name())) return Fail(BadRequest("这台服务器正在打包交接包，等打包完成后再启动"));
  BeforeStart(*inst);
  std::vector<PortPeer> peers;
  for (auto& other : List()) {
    if (other == inst) continue;
    std::string core = other->SettingsSnapshot().core;
    int port = ConnectPort(other->Dir(), core, IsProxy(core));
    if (port > 0) peers.push_back({other->Name(), port, other->Status() != "stopped"});
  }
  // The port is taken first, so a second start on it is refused at once, whatever this one's
  // checks take.
  auto take = TakePort(*inst, peers);
  // A server already on its way has nothing to check: its lock says so at once.
  std::optional<StartChecks> checks;
  if (take && inst->Status() == "stopped")
    checks = StartChecks::Of(inst->Dir(), inst->JavaSnapshot().second);
  Status st;
  {
    std::lock_guard l(inst->proc_mu);
    if (after_run && (inst->run_gen != *after_run || !(inst->state.empty() || inst->state == "stopped"))) {
      st = Fail(Error(409, "服务器已经由别人启动了").WithCode(kCodeSuperseded));
    } else {
      if (!take) return StartFailed(*inst, take.error(), true);
      st = StartLocked(inst, peers, checks);
      if (st && inst->proc) inst->proc->port_take = *take;
    }
  }
  if (!st && take) GivePort(inst->Name(), *take);
  return st;
}

Result<std::uint64_t> Manager::TakePort(const Instance& inst, const std::vector<PortPeer>& peers) {
  Settings s = inst.SettingsSnapshot();
  StartPortPlan plan = StartPort(inst.Dir(), IsProxy(s.core), s.extra_jvm);
  if (!plan.probe) return 0;
  PortBusyError busy;
  {
    std::lock_guard l(mu_);
    if (port_holds_.contains(inst.Name())) return 0;
    for (const auto& [name, hold] : port_holds_) {
      if (PortsMeet(hold.host, hold.port, plan.host, plan.port)) {
        busy.owner = name;
        break;
      }
    }
    if (busy.owner.empty()) {
      port_holds_[inst.Name()] = PortHold{plan.host, plan.port, ++port_takes_};
      return port_takes_;
    }
  }
  busy.port = plan.port;
  std::vector<int> ports;
  for (const auto& p : peers) ports.push_back(p.port);
  busy.suggest = FreePortFrom(plan.network, plan.host, plan.port, ports);
  return Fail(busy.ToError());
}

void Manager::GivePort(std::string_view name, std::uint64_t take) {
  if (take == 0) return;
  std::lock_guard l(mu_);
  if (auto it = port_holds_.find(name); it != port_holds_.end() && it->second.take == take) {
    port_holds_.erase(it);
  }
}

bool Manager::IsProxy(std::string_view core) const {
  if (is_proxy) return is_proxy(core);
  return mcsrc::KindOf(core) == "proxy";
}

Status Manager::CheckStartPort(Instance& inst, const std::vector<PortPeer>& peers) {
  StartPortPlan plan = StartPort(inst.Dir(), IsProxy(inst.settings.core), inst.settings.extra_jvm);
  if (!plan.probe) return Ok();
  auto busy = CheckBindPort(plan.network, plan.host, plan.port);
  if (!busy) return Ok();
  for (auto& p : peers) {
    if (p.running && p.port == plan.port) {
      busy->owner = p.name;
      break;
    }
  }
  if (!busy->owner.empty()) {
    std::vector<int> ports;
    for (auto& p : peers) ports.push_back(p.port);
    busy->suggest = FreePortFrom(plan.network, plan.host, plan.port, ports);
  }
  return Fail(busy->ToError());
}

Status Manager::StartFailed(Instance& inst, Error err, bool echo, bool java) {
  inst.start_err = err.message;
  inst.start_cmd = err.command;
  inst.start_java = java;
  inst.start_busy.reset();
  if (const Error* pb = err.Find(kCodePortBusy); pb && pb->data.is_object()) {
    PortBusy b;
    b.port = pb->data.value("port", 0);
    b.owner = pb->data.value("owner", std::string());
    b.suggest = pb->data.value("suggest", 0);
    inst.start_busy = b;
  }
  if (echo) inst.Console().Append("[Quarvane] 没能启动：" + inst.start_err);
  return Fail(std::move(err));
}

Status Manager::StartLocked(const std::shared_ptr<Instance>& inst,
                            const std::vector<PortPeer>& peers,
                            std::optional<StartChecks>& checks) {
  if (inst->state == "running") return Fail(BadRequest("服务器已经在运行了"));
  if (inst->state == "starting") return Fail(BadRequest("服务器正在启动，等它启动完成"));
  if (inst->state == "stopping") return Fail(BadRequest("服务器正在停止，等它停下来再启动"));
  if (auto busy = WorldBusy(inst->Name()); !busy.empty()) return Fail(BadRequest(busy));
  if (IsPacking(inst->Name())) return Fail(BadRequest("这台服务器正在打包交接包，等打包完成后再启动"));
  const Settings& s = inst->settings;
  struct stat st;
  if (::stat(s.java_path.c_str(), &st) != 0) {
    inst->Console().Append("[Quarvane] 找不到 Java：" + s.java_path);
    return StartFailed(*inst,
                       BadRequest("找不到这台服务器用的 Java，请到这台服务器详情页的「设置 → 启动与内存」里重新选一个 Java。"),
                       false);
  }
  // Not made before the lock (the server was not stopped then), or made for a Java that has been
  // changed since: made now, for the one set.
  if (!checks || checks->java_path != s.java_path)
    checks = StartChecks::Of(inst->Dir(), s.java_path);
  if (!checks->tree) return StartFailed(*inst, checks->tree.error(), true);
  // The game writes its world wherever level-name leads, and no door holds the game: the path
  // it is handed is walked through the folder's door first.
  if (!IsProxy(s.core)) {
    if (auto world = CheckWorldFolder(inst->Dir()); !world) {
      return StartFailed(*inst, Wrap(fmt::format("{}：", kWontStart), world.error()), true);
    }
  }
  auto& java = checks->java;
  if (!java) return StartFailed(*inst, java.error(), true, true);
  if (!checks->home) return StartFailed(*inst, checks->home.error(), true, true);
  auto pc = port_check ? port_check(*inst, peers) : CheckStartPort(*inst, peers);
  if (!pc) return StartFailed(*inst, pc.error(), true);
  if (start_note) {
    if (std::string note = start_note(inst); !note.empty()) inst->Console().Append(note);
  }
  auto args = LaunchArgs(s, inst->Dir());
  std::vector<std::string> run_args = args;
  // A start that fails takes its launch folder with it.
  auto launch = NewLaunchFolder(kWontStart);
  if (!launch) return StartFailed(*inst, launch.error(), true);
  auto launch_file = PinLaunchFile(s, inst->Dir(), &*launch, run_args, kWontStart);
  if (!launch_file) return StartFailed(*inst, launch_file.error(), true);
  platform::SpawnOptions so;
  so.args.push_back(s.java_path);
  so.args.insert(so.args.end(), run_args.begin(), run_args.end());
  so.exec_fd = java->Get();
  for (const auto& f : *launch_file) so.inherit_fds.push_back(f.Get());
  so.dir = inst->Dir();
  so.env = procutil::CleanEnv();
  so.pipe_stdin = true;
  so.pipe_stdout = true;
  so.stderr_mode = platform::ErrMode::kMerge;
  std::string joined;
  for (auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  inst->Console().Append("[Quarvane] 启动: java " + joined);
  auto child = platform::Process::Start(so);
  if (!child) return StartFailed(*inst, Wrap("启动失败: ", child.error(), 500), true);

  auto p = std::make_shared<Proc>();
  p->cmd = std::move(*child);
  p->args = std::move(args);
  p->launch = std::move(*launch);
  inst->start_err.clear();
  inst->start_cmd.clear();
  inst->start_busy.reset();
  inst->start_java = false;
  inst->proc = p;
  inst->state = "starting";
  inst->user_stop = false;
  inst->killing = false;
  inst->started_at = system_clock::now();
  int64_t gen = ++inst->run_gen;
  inst->ClearOnline();
  Spawn([this, inst, p, gen](std::stop_token) { ReadConsole(inst, p, gen); });
  bus_->Publish(events::kInstanceStart, {{"instance", inst->Name()}});
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Console reader

// The one way a run is marked as stopped on request. Whatever asks (the stop button, a restart,
// a world import, a backup restore, a stop command typed or sent, a kill), the run's end is then
// never a crash, and the console gets `note`, one of the stop notes the diagnosis reads as "asked"
// (diag's ExitState). Called with proc_mu held; returns whether the run was marked before.
bool Manager::AskStopLocked(Instance& inst, std::string_view note) {
  bool old = inst.user_stop;
  inst.user_stop = true;
  if (inst.state == "starting" || inst.state == "running") inst.state = "stopping";
  if (!note.empty()) inst.Console().Append(std::string(note));
  return old;
}

// As AskStopLocked for the run of `p`, with the note written only when the run was not marked yet.
bool Manager::MarkUserStop(Instance& inst, const std::shared_ptr<Proc>& p, std::string_view note) {
  std::lock_guard l(inst.proc_mu);
  if (!p || inst.proc != p) return true;
  return AskStopLocked(inst, inst.user_stop ? std::string_view() : note);
}

void Manager::ReadConsole(std::shared_ptr<Instance> inst, std::shared_ptr<Proc> p, int64_t gen) {
  (void)gen;
  std::vector<char> buf(kReadBuf);
  std::string pending;
  bool overlong = false;
  // The lines of one read go to the console together: one lock of the console and of each
  // viewer's queue per read instead of per line. The batch is handed over before anything
  // that others may act on (the server counting as running), so no one sees the state change
  // before the line behind it.
  std::vector<std::string> batch;
  // The server's own lines of the batch, for the line hook once they are in the console.
  std::vector<std::string> noted;
  auto flush = [&] {
    if (!batch.empty()) inst->Console().AppendBatch(std::move(batch));
    batch.clear();
    for (const auto& l : noted) {
      if (l.find(" the game") != std::string::npos) inst->TrackPlayers(l);
      NoteLine(*inst, l);
    }
    noted.clear();
  };
  std::string enc;
  auto handle = [&](std::string_view raw) {
    while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string line = DecodeConsole(raw, enc);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    batch.push_back(line);
    // Only lines the server itself logged count; a player typing the words does not.
    mclog::Line parsed;
    bool maybe_stop = line.find("Stopping the server") != std::string::npos;
    if (maybe_stop) parsed = mclog::Parse(line);
    if (maybe_stop && parsed.IsStopping() && !MarkUserStop(*inst, p)) {
      batch.push_back("[Quarvane] 服务器正在关闭（有人执行了 stop）");
    }
    noted.push_back(line);
    if (ServerReady(line)) {
      flush();
      std::string mc;
      {
        std::lock_guard l(inst->proc_mu);
        if (inst->state != "starting" || inst->proc != p) return;
        inst->state = "running";
        mc = inst->settings.mc;
      }
      std::string cmd = DifficultyCommand(mc, JavaPropsOf(inst->Dir() / "server.properties"));
      if (cmd.empty()) return;
      inst->Console().Append("[Quarvane] 26.1 起游戏只在新建世界时读 server.properties 的难度，按设置执行 " + cmd);
      Spawn([inst, p, cmd](std::stop_token) {
        if (auto st = WriteLine(*p, cmd); !st) {
          inst->Console().Append("[Quarvane] 没能发出 " + cmd + Bracketed(st.error().message) +
                                 "，难度可能还是游戏里原来的");
        }
      });
    }
  };
  while (true) {
    auto n = p->cmd->ReadStdout(buf);
    if (!n || *n == 0) break;
    enc = inst->ConsoleEnc();
    std::string_view chunk(buf.data(), *n);
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!overlong) {
        size_t room = kMaxLine - pending.size();
        if (part.size() > room) {
          // A line beyond the limit is cut; the rest of it is drained and dropped so that
          // the child never blocks on a full pipe.
          pending.append(part.substr(0, room));
          overlong = true;
        } else {
          pending.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (pending.empty() && !overlong) {
        handle(part);
      } else {
        handle(pending);
      }
      pending.clear();
      overlong = false;
      chunk.remove_prefix(nl + 1);
    }
    flush();
  }
  if (!pending.empty()) handle(pending);
  flush();

  platform::ExitStatus status = p->cmd->Wait();
  bool user_stop, restart, never_ran;
  std::uint64_t take;
  {
    std::lock_guard l(inst->proc_mu);
    user_stop = inst->user_stop;
    never_ran = inst->state == "starting";
    take = p->port_take;
  }
  // The JVM is gone and its port with it; given back before the server shows as stopped, so a
  // start that sees it stopped finds the port free.
  GivePort(inst->Name(), take);
  // A server that ends before it was running, without anybody asking, did not start: that is
  // the start's failure, kept with the console's last error lines until the next start.
  std::string failed_start;
  if (never_ran && !user_stop) {
    failed_start = FailedStartText(inst->Console().Lines(), status.Describe());
  }
  // The closing line is in the console before the server shows as stopped, so whoever sees the
  // new state finds the line that explains it.
  if (!status.Ok()) {
    inst->Console().Append("[Quarvane] 服务器进程已退出（" + status.Describe() + "）");
  } else if (!user_stop) {
    inst->Console().Append("[Quarvane] 服务器进程已退出（退出码 0，但没人让它停）");
  } else {
    inst->Console().Append("[Quarvane] 服务器已正常关闭");
  }
  // The JVM is gone: what this run was handed goes with it.
  p->launch.Remove();
  {
    std::lock_guard l(inst->proc_mu);
    if (inst->killing) {
      inst->last_exit = "killed";
    } else if (!user_stop) {
      inst->last_exit = "crash";
    } else if (status.Ok()) {
      inst->last_exit = "clean";
    } else {
      inst->last_exit = "killed";
    }
    restart = inst->settings.policies.crash_restart;
    if (!failed_start.empty() && inst->proc == p) {
      inst->start_err = failed_start;
      inst->start_cmd.clear();
      inst->start_busy.reset();
    }
    inst->state = "stopped";
    if (inst->proc == p) inst->proc.reset();
  }
  inst->ClearOnline();
  bus_->Publish(user_stop ? events::kInstanceStop : events::kInstanceCrash, {{"instance", inst->Name()}});
  if (!user_stop && restart && crash_restart && !closing_.load()) {
    auto fn = crash_restart;
    Spawn([fn, inst, gen](std::stop_token) { fn(inst, gen); });
  }
}

// ---------------------------------------------------------------------------------------
// Stop, kill, commands

Status Manager::Stop(std::string_view name) {
  auto got = Get(name);
  if (!got) return Fail(got.error());
  auto inst = *got;
  std::shared_ptr<Proc> p;
  {
    std::lock_guard l(inst->proc_mu);
    if (!inst->proc || Stopped(inst->state)) return Fail(BadRequest(kNotRunning));
    AskStopLocked(*inst, kStopNote);
    inst->state = "stopping";
    p = inst->proc;
  }
  (void)WriteLine(*p, "stop");
  auto timeout = opts_.stop_timeout;
  auto tick = opts_.stop_tick;
  Spawn([inst, p, timeout, tick](std::stop_token stop) {
    Context ctx(stop);
    auto deadline = steady_clock::now() + timeout;
    while (true) {
      {
        std::lock_guard l(inst->proc_mu);
        if (inst->proc != p) return;
        if (steady_clock::now() >= deadline) {
          inst->Console().Append("[Quarvane] 停止超时，强制结束进程");
          inst->killing = true;
          p->cmd->Kill();
          return;
        }
      }
      auto wait = std::min<steady_clock::duration>(tick, deadline - steady_clock::now());
      if (!ctx.SleepFor(std::max<steady_clock::duration>(wait, milliseconds(1)))) return;
    }
  });
  return Ok();
}

Status Manager::Kill(std::string_view name) {
  auto got = Get(name);
  if (!got) return Fail(got.error());
  auto inst = *got;
  std::lock_guard l(inst->proc_mu);
  if (!inst->proc) return Fail(BadRequest(kNotRunning));
  AskStopLocked(*inst, "[Quarvane] 强制结束进程");
  inst->killing = true;
  inst->proc->cmd->Kill();
  return Ok();
}

Status Manager::CommandEcho(std::string_view name, std::string_view command, std::string_view echo) {
  auto got = Get(name);
  if (!got) return Fail(got.error());
  auto inst = *got;
  std::shared_ptr<Proc> p;
  std::string core;
  {
    std::lock_guard l(inst->proc_mu);
    p = inst->proc;
    core = inst->settings.core;
  }
  if (!p) return Fail(BadRequest(kNotRunning));
  std::string_view cmd = Trim(command);
  if (cmd.empty()) return Ok();
  // One call is one command: a line break inside would make the server run several.
  if (HasControl(cmd)) return Fail(BadRequest("命令里不能有换行、制表符这类控制字符"));
  inst->Console().Append(echo.empty() ? "> " + std::string(cmd) : std::string(echo));
  // The plain echo "> stop" is itself the stop note; an echo of the caller's own words is not.
  if (StopCommand(core, cmd)) MarkUserStop(*inst, p, echo.empty() ? std::string_view() : kStopNote);
  return WriteLine(*p, cmd);
}

Status Manager::Command(std::string_view name, std::string_view command) {
  return CommandEcho(name, command, "");
}

void Manager::ShutdownAll(milliseconds limit) {
  closing_.store(true);
  std::vector<std::string> names;
  for (auto& i : List()) {
    if (i->Status() != "stopped") names.push_back(i->Name());
  }
  for (auto& n : names) (void)Stop(n);
  if (names.empty()) return;
  auto deadline = steady_clock::now() + limit;
  while (true) {
    bool all = true;
    for (auto& n : names) {
      auto got = Get(n);
      if (got && (*got)->Status() != "stopped") all = false;
    }
    if (all || steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::min<steady_clock::duration>(milliseconds(300), deadline - steady_clock::now()));
  }
}

Status Manager::OpenDir(std::string_view name, std::string_view sub) {
  auto got = Get(name);
  if (!got) return Fail(got.error());
  auto inst = *got;
  fs::path target = inst->Dir();
  std::string s(Trim(sub));
  if (!s.empty()) {
    for (auto& c : s) {
      if (c == '\\') c = '/';
    }
    std::string clean = CleanPath(s);
    if (clean.front() == '/' || clean == ".." || clean.starts_with("../")) {
      return Fail(BadRequest("只能打开服务器文件夹里面的文件夹"));
    }
    target /= clean;
  }
  std::error_code ec;
  if (!fs::is_directory(target, ec)) {
    return Fail(NotFound("这个文件夹还不存在（服务器可能还没生成它）"));
  }
  // The opener's verdict is awaited briefly; one still running later is only reaped.
  return platform::OpenFolder(CleanPath(target.string()), opts_.opener, seconds(5), [this](pid_t pid) {
    Spawn([pid](std::stop_token stop) {
      while (!stop.stop_requested() && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        std::this_thread::sleep_for(milliseconds(200));
      }
    });
  });
}

Status Manager::StopWaitInst(const std::shared_ptr<Instance>& inst, std::string_view what) {
  if (auto st = Stop(inst->Name()); !st) return st;
  auto deadline = steady_clock::now() + opts_.stop_wait_limit;
  while (steady_clock::now() < deadline) {
    if (inst->Status() == "stopped") return Ok();
    std::this_thread::sleep_for(milliseconds(std::min<int64_t>(300, opts_.stop_wait_limit.count())));
  }
  if (inst->Status() == "stopped") return Ok();
  return Fail(Error(504, fmt::format("等了 {} 秒服务器还没停下来，{}",
                                     duration_cast<seconds>(opts_.stop_wait_limit).count(), what)));
}

Status Manager::StopWait(std::string_view name, std::string_view what) {
  auto got = Get(name);
  if (!got) return Fail(got.error());
  if ((*got)->Status() == "stopped") return Ok();
  return StopWaitInst(*got, what);
}

Status Manager::Restart(std::string_view name) {
  auto got = Get(name);
  if (!got) return Fail(got.error());
  if (auto st = StopWaitInst(*got, "没有重新启动"); !st) return st;
  if (wait_port_free) {
    wait_port_free(**got);
  } else {
    auto inst = *got;
    Settings s = inst->SettingsSnapshot();
    PortWaitHooks hooks;
    hooks.status = [inst] { return inst->Status(); };
    hooks.note = [inst](const std::string& line) { inst->Console().Append(line); };
    WaitPortFree(StartPort(inst->Dir(), IsProxy(s.core), s.extra_jvm), hooks);
  }
  return Start(name);
}

Status Manager::StopAndWait(std::string_view name, milliseconds limit) {
  auto got = Get(name);
  if (!got) return Fail(got.error());
  auto inst = *got;
  std::shared_ptr<Proc> p;
  std::string old_state;
  bool old_user_stop;
  {
    std::lock_guard l(inst->proc_mu);
    if (!inst->proc || Stopped(inst->state)) return Ok();
    p = inst->proc;
    old_state = inst->state;
    old_user_stop = inst->user_stop;
    AskStopLocked(*inst, "[Quarvane] 正在保存世界并停止服务器（换地图，不会强制结束）...");
    inst->state = "stopping";
  }
  if (auto st = WriteLine(*p, "stop"); !st) {
    std::lock_guard l(inst->proc_mu);
    if (inst->proc == p && inst->state == "stopping") {
      inst->state = old_state;
      inst->user_stop = old_user_stop;
    }
    return Fail(Wrap("没能给服务器发停止命令：", st.error()));
  }
  auto deadline = steady_clock::now() + limit;
  while (steady_clock::now() < deadline) {
    {
      std::lock_guard l(inst->proc_mu);
      if (inst->proc != p) return Ok();
    }
    std::this_thread::sleep_for(std::min<steady_clock::duration>(milliseconds(300), deadline - steady_clock::now()));
  }
  {
    std::lock_guard l(inst->proc_mu);
    if (inst->proc != p) return Ok();
  }
  inst->Console().Append("[Quarvane] 换地图：服务器在规定时间内没有停下，已放弃换地图；服务器会继续自己关闭");
  return Fail(ErrStopTimeout());
}

}  // namespace qv::inst
