/*
 * Replaces the program's own binary with a downloaded release and restarts it. ApplyUpdate checks
 * the preconditions and looks up the release, Apply downloads it against its digest, and StartSwap
 * writes a shell script and launches it detached. The script does the exchange only after the
 * given process has ended; nothing here ends that process, so success means that the script is
 * waiting. A set of claimed data folders, shared under a mutex, keeps two updates of one folder
 * from overlapping.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "app/config.h"
#include "app/datadir.h"
#include "atomicfile/atomicfile.h"
#include "base/ascii.h"
#include "platform/fs.h"
#include "platform/sysinfo.h"
#include "update/update.h"

extern char** environ;

namespace qv::update {
namespace fs = std::filesystem;
namespace {

// The swap script. Its settings are read once and unset at the top, so the restarted program
// inherits none of them; its tools come from QV_UPDATE_SYS only.
constexpr std::string_view kScript = R"SH(#!/bin/sh
# Quarvane self-update: waits until the program has quit, moves the verified new binary over
# the old one, starts it, and deletes this script.
qv_pid=$QV_UPDATE_PID
qv_exe=$QV_UPDATE_EXE
qv_new=$QV_UPDATE_NEW
qv_dir=$QV_UPDATE_DIR
qv_bat=$QV_UPDATE_BAT
qv_maxwaits=$QV_UPDATE_MAXWAITS
qv_maxtries=$QV_UPDATE_MAXTRIES
qv_startwait=$QV_UPDATE_STARTWAIT
qv_path=$PATH
PATH=$QV_UPDATE_SYS
unset QV_UPDATE_PID QV_UPDATE_EXE QV_UPDATE_NEW QV_UPDATE_DIR QV_UPDATE_BAT QV_UPDATE_SYS \
  QV_UPDATE_MAXWAITS QV_UPDATE_MAXTRIES QV_UPDATE_STARTWAIT
qv_old=$qv_exe.old
qv_stage=$qv_exe.update.tmp

say() { printf '%s update.sh: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*"; }

# Ended processes and zombies do not count.
alive() {
  qv_stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  qv_stat=${qv_stat##*) }
  [ "${qv_stat%% *}" != Z ]
}

start() {
  ( PATH=$qv_path; export PATH; cd "$qv_dir" && exec "$1" ) </dev/null >/dev/null 2>&1 &
  qv_child=$!
}

# Keeps the old binary beside it, then renames the staged new one over it in one step (the
# stage lies in the same folder, so the final move never copies). A running program is never
# swapped under it.
swap() {
  alive "$qv_pid" && return 1
  if [ -e "$qv_new" ]; then
    ln -f "$qv_exe" "$qv_old" 2>/dev/null || cp -p "$qv_exe" "$qv_old" || return 1
    mv -f "$qv_new" "$qv_stage" || return 1
  fi
  [ -e "$qv_stage" ] || return 1
  chmod 755 "$qv_stage" && mv -f "$qv_stage" "$qv_exe"
}

qv_waits=0
while alive "$qv_pid"; do
  qv_waits=$((qv_waits + 1))
  [ "$qv_waits" -lt "$qv_maxwaits" ] || break
  sleep 1
done

qv_tries=0
qv_swapped=
while :; do
  if swap; then qv_swapped=1; break; fi
  qv_tries=$((qv_tries + 1))
  [ "$qv_tries" -lt "$qv_maxtries" ] || break
  sleep 1
done

if [ -z "$qv_swapped" ]; then
  [ -e "$qv_stage" ] && mv -f "$qv_stage" "$qv_new"
  rm -f "$qv_old"
  if alive "$qv_pid"; then
    say "程序一直没有退出，没有替换，也没有启动任何东西"
  else
    say "没能替换程序，重新启动旧版本；新版本留在 $qv_new"
    [ -e "$qv_exe" ] && start "$qv_exe"
  fi
  rm -f "$qv_bat"
  exit 1
fi

start "$qv_exe"
qv_ok=1
qv_code=0
qv_i=0
while [ "$qv_i" -lt $((qv_startwait * 4)) ]; do
  if ! alive "$qv_child"; then
    wait "$qv_child"
    qv_code=$?
    [ "$qv_code" -eq 0 ] || qv_ok=
    break
  fi
  sleep 0.25
  qv_i=$((qv_i + 1))
done

if [ -n "$qv_ok" ]; then
  rm -f "$qv_old"
  say "已换上新版本并启动"
else
  say "新版本启动就退出了（退出码 $qv_code），换回旧版本"
  mv -f "$qv_old" "$qv_exe" && start "$qv_exe"
fi
rm -f "$qv_bat"
)SH";

constexpr std::string_view kSys = "/usr/bin:/bin";

// Data folders whose update is under way (download running or script started).
std::mutex applying_mu;
std::set<fs::path> applying;

// Accepts exactly the 64 digits of a SHA-256, in either letter case; Apply lowers them before the
// download compares.
bool IsHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Starts the script in a session of its own, as a grandchild that init adopts, so it is
// neither killed with the program nor waited for by it. Everything the children touch is
// prepared before the first fork.
Status SpawnDetached(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const fs::path& dir, const fs::path& log) {
  // These arrays point into args and env, which must stay unchanged until the exec. They are built
  // now because another thread may hold the allocator's lock at the fork, and an allocation in the
  // child could then hang forever.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string dir_s = dir.string();

  // Not through a link at the log's name: the script's output would be appended to its target.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  // Losing the log does not stop the update; the script's output is discarded instead.
  if (log_fd < 0) log_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int pipe_fd[2];
  if (log_fd < 0 || null_fd < 0 || ::pipe2(pipe_fd, O_CLOEXEC) != 0) {
    // Saved first, since close may overwrite errno. The pipe needs no closing here: it was either
    // not attempted or failed without opening anything.
    int e = errno;
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return Fail(Wrap("启动更新脚本失败：", platform::ErrnoError(e, "准备管道")));
  }

  pid_t mid = ::fork();
  if (mid == 0) {
    ::setsid();
    pid_t pid = ::fork();
    // Both outcomes of the second fork lead the middle process here. It exits with 0 in either
    // case and reports a failure through the pipe, which is why the parent does not look at its
    // exit status. Using _exit keeps the program's exit handlers and buffered output from running
    // a second time.
    if (pid != 0) {
      if (pid < 0) {
        int e = errno;
        (void)!::write(pipe_fd[1], &e, sizeof e);
      }
      ::_exit(0);
    }
    // A blocked signal stays blocked across exec, and an ignored one stays ignored. Without this
    // reset the script and the restarted program would inherit the settings of the calling thread.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
    // dup2 clears the close-on-exec mark on its copies, so descriptors 0, 1 and 2 survive the exec
    // while the originals close.
    if (::chdir(dir_s.c_str()) != 0 || ::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 ||
        ::dup2(log_fd, 2) < 0) {
      int e = errno;
      (void)!::write(pipe_fd[1], &e, sizeof e);
      ::_exit(127);
    }
    // No descriptor of the program (its listening socket above all) may live on in the
    // script or the restarted program.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
    ::execve(argv[0], argv.data(), envp.data());
    // Reached only when execve failed, as a successful call does not return.
    int e = errno;
    (void)!::write(pipe_fd[1], &e, sizeof e);
    ::_exit(127);
  }
  // Kept before the closes below can change it. The parent has to close its own write end, or the
  // read would never see the end of the pipe.
  int fork_errno = errno;
  ::close(pipe_fd[1]);
  ::close(log_fd);
  ::close(null_fd);
  if (mid < 0) {
    ::close(pipe_fd[0]);
    return Fail(Wrap("启动更新脚本失败：", platform::ErrnoError(fork_errno, "fork")));
  }
  int status = 0;
  // Returns quickly, because the middle process exits right after its fork. Collecting it leaves
  // no zombie, and the grandchild is not waited for.
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes at the script's exec; a process forked meanwhile by another thread may
  // hold a copy a little longer, so the wait is bounded (silence then means it started).
  int child_errno = 0;
  // Stays 0 at the end of the pipe and when the poll times out; both count as a successful start.
  ssize_t n = 0;
  pollfd pfd{pipe_fd[0], POLLIN, 0};
  int ready;
  while ((ready = ::poll(&pfd, 1, 10000)) < 0 && errno == EINTR) {
  }
  if (ready > 0) {
    while ((n = ::read(pipe_fd[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
  }
  ::close(pipe_fd[0]);
  // A full int means that a child sent its errno. If /bin/sh were missing, execve would fail with
  // ENOENT, the value 2 would arrive here and the caller would get that error.
  if (n == sizeof child_errno) {
    return Fail(Wrap("启动更新脚本失败：", platform::ErrnoError(child_errno, "启动 /bin/sh")));
  }
  return Ok();
}

}  // namespace

// Returns once the script has started, not once the binary is exchanged. Paths and limits travel
// as environment variables, so blanks or quotes in a path need no escaping in the script text.
Status StartSwap(const fs::path& dir, const fs::path& exe, const fs::path& new_exe, pid_t pid,
                 const ApplyOptions& opts) {
  const fs::path script = dir / "update.sh";
  std::error_code ec;
  // The error is ignored, since on a first update there is no old script to change.
  fs::permissions(script, fs::perms(0644), ec);  // clears a read-only mark left on an old one
  // No execute permission is needed, because the script is passed to /bin/sh as an argument.
  if (auto st = atomicfile::Write(script, kScript, 0644); !st) return st;

  // The first two limits count attempts with a one-second sleep between them, so a max_waits of 3
  // sleeps twice. The start wait is in seconds but is polled four times a second: 5 gives up to 20
  // looks at the new process.
  std::vector<std::pair<std::string, std::string>> vars = {
      {"QV_UPDATE_PID", std::to_string(pid)},
      {"QV_UPDATE_EXE", exe.string()},
      {"QV_UPDATE_NEW", new_exe.string()},
      {"QV_UPDATE_DIR", dir.string()},
      {"QV_UPDATE_BAT", script.string()},
      {"QV_UPDATE_SYS", std::string(kSys)},
      {"QV_UPDATE_MAXWAITS", std::to_string(opts.max_waits)},
      {"QV_UPDATE_MAXTRIES", std::to_string(opts.max_tries)},
      {"QV_UPDATE_STARTWAIT", std::to_string(opts.start_wait)},
  };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // Older values of these names are left out, so none appears twice. The rest is passed on
    // because the restarted program receives its environment through the script.
    if (!kv.starts_with("QV_UPDATE_")) env.emplace_back(kv);
  }
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return SpawnDetached({"/bin/sh", script.string()}, env, dir, dir / "update.log");
}

Status Apply(const Context& ctx, const Release& rel) { return Apply(ctx, rel, ApplyOptions{}); }

Status Apply(const Context& ctx, const Release& rel, const ApplyOptions& opts) {
  if (rel.asset_url.empty()) {
    return Fail(Errorf(502, "这个版本没有附带适合本机的程序文件（quarvane{}）", AssetSuffix()));
  }
  // A digest that is not one would check nothing.
  if (rel.sha256.empty() || !IsHex64(rel.sha256)) {
    return Fail(Error(
        502, "拿不到这个版本的 SHA256SUMS（文件没有，或下不下来）。没有这份校验，已取消更新。"));
  }
  fs::path exe = opts.exe;
  if (exe.empty()) {
    auto p = platform::ExecutablePath();
    if (!p) return Fail(p.error());
    exe = *p;
  }
  fs::path dir = opts.data_dir.empty() ? app::DataDir() : opts.data_dir;
  // The data folder may lie on another file system than the program, so the script first moves
  // this file beside the program and renames it from there.
  fs::path new_exe = dir / "quarvane.new";

  // A second script would find the new binary gone and start the program a second time.
  std::unique_lock claim(applying_mu);
  if (applying.contains(dir)) return Fail(Conflict("更新已经在进行，程序马上会自动重启"));
  // The test and the insertion happen under one lock, so only one of two simultaneous calls gets
  // the claim. The lock is released before the download, which lets the other fail with a conflict
  // at once instead of waiting.
  applying.insert(dir);
  claim.unlock();
  bool started = false;
  // Gives the claim back on every return that leaves started false, such as a failed download or a
  // script that could not be launched. It holds references, so it must be declared after the
  // variables it reads.
  struct ClaimGuard {
    const fs::path& dir;
    const bool& started;
    ~ClaimGuard() {
      if (started) return;  // stays claimed until the program quits
      std::lock_guard lock(applying_mu);
      applying.erase(dir);
    }
  } guard{dir, started};

  dl::Request req;
  // Whichever address delivers the file, it is held to the same digest.
  req.urls = dl::GHMirrors(rel.asset_url);
  req.dest = new_exe;
  req.sha256 = Lower(rel.sha256);
  req.min_size = opts.min_size;
  // Limits the download alone; launching the script is not under this deadline.
  Context limited = ctx.WithTimeout(std::chrono::minutes(10));
  Status st = opts.tuning ? dl::Fetch(limited, {}, req, *opts.tuning) : dl::Fetch(limited, {}, req);
  if (!st) return Fail(Wrap("下载新版本失败: ", st.error(), 502));
  std::error_code ec;
  // A failure here is not fatal, as the script sets the mode again on the staged file.
  fs::permissions(new_exe, fs::perms(0755), ec);
  // Without an explicit process id the script waits for this very process to end.
  auto swap = StartSwap(dir, exe, new_exe, opts.pid > 0 ? opts.pid : ::getpid(), opts);
  started = bool(swap);
  return swap;
}

Status ApplyUpdate(const Context& ctx, bool from_host, const RunningServer& running) {
  return ApplyUpdate(ctx, from_host, running, ApplyOptions{});
}

Status ApplyUpdate(const Context& ctx, bool from_host, const RunningServer& running,
                   const ApplyOptions& opts) {
  // The cheap refusals come first, so a remote caller or a running server causes no network
  // traffic.
  if (!from_host) return Fail(Error(403, "只能在运行 Quarvane 的这台电脑上更新程序"));
  if (running) {
    if (auto name = running()) {
      return Fail(Errorf(400, "服务器「{}」仍在运行，请先停止所有服务器再更新", *name));
    }
  }
  // The release is looked up afresh rather than taken from the caller, so what gets installed is
  // what the feed offers now.
  auto r = Check(ctx, app::GetConfig().update_repo);
  if (!r) {
    Error e = r.error();
    e.status = 502;
    return Fail(std::move(e));
  }
  // Also true when the running version is ahead of the channel, so this path never installs an
  // older release.
  if (!r->newer) return Fail(Error(502, "已是最新版本"));
  if (auto st = Apply(ctx, r->release, opts); !st) {
    Error e = st.error();
    // A conflict keeps its 409, so the caller can tell an update already under way from a failed
    // one.
    if (e.status != 409) e.status = 502;
    return Fail(std::move(e));
  }
  return Ok();
}

// Stores the trimmed text without testing its owner/name form; Check does that when it is used. An
// empty value is accepted and turns off the check at start.
Status SetRepo(std::string_view repo, bool from_host) {
  if (!from_host) return Fail(Error(403, "更新仓库只能在本机修改"));
  std::string_view t = repo;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string value(t);
  auto c = app::UpdateConfig([&](app::Config& cfg) {
    cfg.update_repo = value;
    return Ok();
  });
  if (!c) return Fail(c.error());
  return Ok();
}

}  // namespace qv::update
