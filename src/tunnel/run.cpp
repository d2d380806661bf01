// frpc runs: starting the process, watching its output, and stopping it.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include "app/trust.h"
#include "base/ascii.h"
#include "base/brackets.h"
#include "base/log.h"
#include "platform/process.h"
#include "procutil/env.h"
#include "secret/secret.h"
#include "tunnel/tunnel.h"

namespace qv::tunnel {
namespace {

namespace fs = std::filesystem;

// In bytes, without the newline. A line of exactly this length is still handled whole.
constexpr size_t kMaxLine = 512 * 1024;

// The cast matters: isspace is undefined for negative values, which UTF-8 bytes become where char
// is signed. Text of blanks alone gives an empty string.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool Contains(const std::string& s, std::string_view w) { return s.find(w) != std::string::npos; }

// Every setting except the public address, which a run itself updates.
bool SameConfig(Tunnel a, Tunnel b) {
  a.public_addr.clear();
  b.public_addr.clear();
  return a == b;
}

// An IPv6 address needs brackets to keep its last group apart from the port: ::1 and 7000 give
// [::1]:7000. The host must come without brackets, as a colon is the only sign looked for.
std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

Status Manager::Start(const std::string& id) { return StartWith(id, "启动失败："); }

// Reserves the id under the lock, prepares and starts frpc without it, since that may include a
// download, and locks again to register the run. The prefix goes into the stored last error only,
// not into the returned one.
Status Manager::StartWith(const std::string& id, const std::string& prefix) {
  Tunnel rec, snapshot;
  int guard = 0;
  {
    std::lock_guard lock(mu_);
    if (auto e = RetryLoadLocked()) return Fail(*e);
    Tunnel* t = GetLocked(id);
    if (!t) return Fail(NotFound("隧道不存在"));
    // starting_ covers the time until the run stands in running_, so two calls at once cannot both
    // start frpc for one tunnel.
    if (running_.contains(id) || starting_.contains(id)) return Fail(Conflict("隧道已在运行"));
    starting_.insert(id);
    // Copies, because the record may change once the lock is released. snapshot stays as stored
    // for the comparison at the end, while rec gets the plain credential.
    rec = snapshot = *t;
    guard = guard_port_;
  }
  // Frees the id on every way out, success included. The destructor takes mu_, so the locks of
  // this function must be released before it runs.
  struct Unmark {
    Manager* m;
    std::string id;
    ~Unmark() {
      std::lock_guard lock(m->mu_);
      m->starting_.erase(id);
    }
  } unmark{this, id};

  auto con = Console(id);
  auto report = [&](Error e) -> Status {
    con->Append("[Quarvane] ❌ " + e.message);
    SetLastErr(id, prefix + e.message);
    return Fail(std::move(e));
  };
  // For errors about the frpc file. If a hint fits, it becomes the message, with status and code
  // kept and the original as cause; the original text then follows on a console line of its own.
  auto report_dir = [&](Error e, const fs::path& dir) -> Status {
    std::string hint = FrpcBlockedHint(e, dir);
    if (hint.empty()) return report(std::move(e));
    Error h(e.status, hint);
    h.code = e.code;
    h.cause = std::make_shared<const Error>(e);
    auto st = report(std::move(h));
    con->Append("[Quarvane] 系统报错原文：" + e.message);
    return st;
  };

  // Checked before the credential is read and before any download. A guard port of 0 switches the
  // check off.
  if (rec.provider == kCustom && guard > 0 && rec.local_port == guard) {
    return report(Errorf(
        400,
        "本地端口 {} 是 Quarvane 自己的网页端口，不能映射到公网：要填的是 Minecraft 服务器的端口",
        guard));
  }
  auto plain = secret::Unseal(rec.credential);
  if (!plain) {
    return report(Error(400,
                        "这条隧道的凭据读不出来（可能换了电脑或系统用户）。请重新填写。"
                        "也可以删掉这条隧道再加一次。"));
  }
  // rec holds plain text from here until it is cleared below. It must not be written back to the
  // stored record.
  rec.credential = *plain;
  auto provider = ProviderOf(rec.provider, opt_.providers);
  if (!provider) return report(Errorf(400, "未知服务商: {}", rec.provider));
  auto exe = provider->EnsureFrpc(*con);
  if (!exe) return report_dir(exe.error(), FrpcDir(opt_.providers, provider->ID()));
  // Run from the file that was checked, whatever is put at its path afterwards.
  auto frpc = app::OpenRunnable("frpc", *exe, "这条隧道不会启动");
  if (!frpc && frpc.error().Is(code::kNotFound)) {
    Error gone = ErrFrpcGone();
    gone.message += Bracketed(frpc.error().message);
    gone.cause = std::make_shared<const Error>(frpc.error());
    return report_dir(Wrap("frpc 启动失败: ", gone), exe->parent_path());
  }
  if (!frpc) return report(frpc.error());
  auto spec = provider->Launch(rec);
  if (!spec) return report(spec.error());

  platform::SpawnOptions so;
  so.args = {exe->string()};
  // The opened file is what gets executed, and args[0] merely names its path. frpc has to stay
  // alive until the start and the fstat after a failure are done.
  so.exec_fd = frpc->Get();
  so.args.insert(so.args.end(), spec->args.begin(), spec->args.end());
  so.dir = exe->parent_path();
  // The proxy variables are dropped before the provider's entries are added, so the filter does
  // not touch those.
  auto env = DropProxyEnv(procutil::CleanEnv());
  env.insert(env.end(), spec->env.begin(), spec->env.end());
  so.env = std::move(env);
  // Watch reads stdout alone; without the merge, messages on stderr would not reach it.
  so.stderr_mode = platform::ErrMode::kMerge;
  con->Append(fmt::format("[Quarvane] 启动 frpc（{}）...", provider->ID()));
  auto proc = platform::Process::Start(so);
  if (!proc) {
    Error e = proc.error();
    struct stat held {};
    if (e.Is(code::kNotFound)) {
      Error gone = ErrFrpcGone();
      gone.message += Bracketed(e.message);
      gone.cause = std::make_shared<const Error>(e);
      e = gone;
    } else if (::fstat(frpc->Get(), &held) == 0 && (held.st_mode & S_IXUSR) == 0) {
      // What was checked and handed to the start is the file: its own bits say why.
      e.code = "tunnel.frpc_noexec";
    }
    return report_dir(Wrap("frpc 启动失败: ", e), exe->parent_path());
  }
  auto run = std::make_shared<RunState>();
  // Shared, because Stop takes its own reference and may still call Kill while Watch is dropping
  // the run.
  run->proc = std::shared_ptr<platform::Process>(std::move(*proc));
  {
    std::unique_lock lock(mu_);
    Tunnel* now = GetLocked(id);
    // The preparation ran without the lock, so the record is looked up again. If a setting changed
    // or the record is gone, the new process is ended before anything refers to it.
    if (!now || !SameConfig(*now, snapshot)) {
      lock.unlock();
      run->proc->Kill();
      run->proc->Wait();
      return report(Conflict("启动的这段时间里这条隧道被改过或删掉了，这次没有启动，请再启动一次"));
    }
    // Must come before Watch starts: if frpc exits at once and Watch finds no entry, it returns
    // without reporting the exit.
    running_[id] = run;
  }
  // Also before Watch, or an error that frpc prints at once could be wiped.
  SetLastErr(id, "");
  // The masker needs the plain credential, so it is made first; the copy of rec handed to Watch
  // then carries none.
  auto mask = CredMasker(rec.credential);
  rec.credential.clear();
  Spawn([this, rec, run, con, mask, exe = *exe, id](std::stop_token) {
    Watch(rec, run, con, mask, exe, id);
  });
  return Ok();
}

// Runs on a thread of its own for one run: handles the output until it ends, waits for the
// process, then removes the run and reports how it ended.
void Manager::Watch(Tunnel rec, std::shared_ptr<RunState> run,
                    std::shared_ptr<procutil::Console> con,
                    std::function<std::string(const std::string&)> mask, fs::path exe,
                    std::string id) {
  auto handle = [&](std::string line) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    con->Append(mask(line));
    HandleLine(rec, *run, line, mask, *con);
  };
  // An over-long line is handled by its first 512 KiB; the rest of it is read and dropped, so
  // frpc never blocks on a full pipe and later lines still arrive.
  std::string pending;
  bool cutting = false;
  std::vector<char> buf(64 * 1024);
  while (true) {
    auto n = run->proc->ReadStdout(buf);
    if (!n || *n == 0) break;
    std::string_view chunk(buf.data(), *n);
    // A chunk may hold several lines or a part of one. From "ab\ncd" the line ab is handled, and
    // cd waits in pending for the next read.
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      chunk = nl == std::string_view::npos ? std::string_view() : chunk.substr(nl + 1);
      if (!cutting) {
        // Takes at most one byte beyond the limit, which is enough to tell an over-long line. With
        // 500000 bytes pending, 24289 more are taken, which makes 524289, and the line is cut to
        // 524288.
        pending.append(piece.substr(0, std::min(piece.size(), kMaxLine + 1 - pending.size())));
        if (pending.size() > kMaxLine) {
          pending.resize(kMaxLine);
          handle(std::move(pending));
          pending.clear();
          con->Append("[Quarvane] frpc 输出的一行超过 512 KiB，后面的部分已略去");
          cutting = true;
        }
      }
      if (nl == std::string_view::npos) break;
      // This newline ends a line whose beginning was already handled, so nothing is passed on.
      if (cutting) {
        cutting = false;
      } else {
        handle(std::move(pending));
        pending.clear();
      }
    }
  }
  if (!pending.empty() && !cutting) handle(std::move(pending));

  auto status = run->proc->Wait();
  std::string msg = "frpc 意外退出";
  if (status.signal == 0) msg += fmt::format("（退出码 {}）", status.code);
  std::string hint = FrpcGoneHint(exe);
  bool stopped = false, registered = false;
  std::string name = rec.name;
  {
    std::lock_guard lock(mu_);
    stopped = run->stopped;
    if (Tunnel* t = GetLocked(id)) name = t->name;
    auto it = running_.find(id);
    // Only this run's own entry is removed; an entry holding another run stays.
    if (it != running_.end() && it->second == run) {
      registered = true;
      running_.erase(it);
      if (!stopped) {
        // The hint about a missing frpc replaces an earlier error. The general message does not,
        // since a line that frpc printed says more.
        if (!hint.empty()) {
          last_err_[id] = ClipLastErr(hint);
        } else if (!last_err_.contains(id)) {
          last_err_[id] = ClipLastErr(msg + "，检查凭据和隧道 ID，或者点「日志」看 frpc 的输出");
        }
      }
    }
  }
  if (stopped) {
    con->Append("[Quarvane] 隧道已停止");
    return;
  }
  if (!registered) return;
  con->Append(hint.empty() ? "[Quarvane] frpc 意外退出（检查凭据/隧道 ID 是否正确，或查看上方日志）"
                           : "[Quarvane] " + msg + "。" + hint);
  Publish(events::kTunnelDown, {{"tunnel", name}});
}

// Looks for a prompt first, then success and a public address, and last for error words. A success
// line returns before those, so a word such as "fail" in it is not stored as an error.
void Manager::HandleLine(const Tunnel& rec, RunState& run, const std::string& line,
                         const std::function<std::string(const std::string&)>& mask,
                         procutil::Console& con) {
  std::string lower = Lower(line);
  if ((Contains(line, "同意") && Contains(lower, "y/n")) || Contains(line, "请输入")) {
    (void)run.proc->Write("y\n");
    return;
  }
  bool success = Contains(lower, "start proxy success") || Contains(lower, "proxy added") ||
                 Contains(line, "启动成功") || Contains(line, "映射启动成功") ||
                 Contains(line, "创建成功");
  auto addrs = UsablePublicAddrs(line, mask);
  auto set_online = [&] {
    std::lock_guard lock(mu_);
    run.online = true;
  };
  if (success) set_online();
  // The address comes from the settings, not from the line: frp.example.com and 30065 give
  // frp.example.com:30065.
  if (success && rec.provider == kCustom) {
    SetPublicAddr(rec, JoinHostPort(NormServerAddr(rec.server_addr), rec.remote_port), con);
    return;
  }
  if (!addrs.empty() && (success || Contains(line, "连接") || Contains(lower, "remote"))) {
    set_online();
    std::string chosen;
    for (const auto& a : addrs) {
      if (!IsIPAddr(a)) chosen = a;
    }
    if (!chosen.empty()) {
      run.saw_domain = true;
    } else if (!run.saw_domain) {
      chosen = addrs.back();
    }
    if (!chosen.empty()) SetPublicAddr(rec, chosen, con);
  }
  if (success) {
    SetLastErr(rec.id, "");
    return;
  }
  for (const char* w : {"error", "fail", "shutdown", "rejected", "invalid"}) {
    if (Contains(lower, w)) {
      // The line is still unmasked here, so it has to be masked before it is stored.
      SetLastErr(rec.id, Trim(mask(line)));
      return;
    }
  }
  if (Contains(line, "失败") || Contains(line, "错误")) SetLastErr(rec.id, Trim(mask(line)));
}

// An address equal to the stored one is neither saved nor announced again. If saving fails, the
// new address still holds in memory and is published.
void Manager::SetPublicAddr(const Tunnel& rec, const std::string& addr, procutil::Console& con) {
  bool changed = false;
  std::optional<Error> save_err;
  std::string name = rec.name;
  {
    std::lock_guard lock(mu_);
    Tunnel* t = GetLocked(rec.id);
    if (!t) return;
    name = t->name;
    changed = t->public_addr != addr;
    t->public_addr = addr;
    if (changed) {
      if (auto st = SaveLocked(); !st) save_err = st.error().cause ? *st.error().cause : st.error();
    }
  }
  if (save_err) {
    log::Printf("隧道「{}」的公网地址没能存盘: {}", name, save_err->message);
    con.Append(
        "[Quarvane] ⚠ 公网地址没能存进 tunnels.json（不影响这次运行；重启 Quarvane 前没存上的话，"
        "卡片上会显示上次的地址）。系统报错：" +
        save_err->message);
  }
  if (!changed) return;
  if (rec.IsVoice()) {
    con.Append("[Quarvane] ✔ 语音公网地址: " + addr +
               "（Quarvane 会把它写进绑定服务器的 voice_host）");
  } else {
    con.Append("[Quarvane] ✔ 公网地址: " + addr + "（把它发给朋友直连）");
  }
  Publish(events::kTunnelUp, {{"tunnel", name}, {"id", rec.id}, {"addr", addr}});
}

void Manager::Publish(std::string type, events::Data data) {
  opt_.bus->Publish(std::move(type), std::move(data));
}

// Marks the run and kills the process; Watch does the rest. The id may therefore still count as
// running when this returns.
Status Manager::Stop(const std::string& id) {
  std::shared_ptr<platform::Process> proc;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return Fail(Conflict("隧道未在运行"));
    // Set before the kill, so that Watch cannot take the exit for an unexpected one.
    it->second->stopped = true;
    proc = it->second->proc;
  }
  proc->Kill();
  return Ok();
}

// The ids are collected first because Stop takes mu_ itself. A run that has ended in between gives
// a conflict, which is ignored.
void Manager::StopAll() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, _] : running_) ids.push_back(id);
  }
  for (const auto& id : ids) (void)Stop(id);
}

}  // namespace qv::tunnel
