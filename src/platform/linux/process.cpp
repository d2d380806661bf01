#include "platform/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/syswords.h"

extern char** environ;

namespace qv::platform {

namespace {

constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC

std::string ErrnoText(int e) { return SystemWords(e); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// --- Registry of live children and the watchdog --------------------------------------

struct Registry {
  std::mutex mu;
  std::set<pid_t> live;  // leaders (= group ids) of children not yet reaped
  int watch_fd = -1;     // the program's end of the watchdog's socket
  pid_t watch_pid = -1;
};

// Never destroyed: children may still be reaped by objects that outlive static destruction,
// and the first child may be started from another file's static initialisation.
Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

// Messages to the watchdog: +pgid registers a group, -pgid drops it.
void TellWatchdogLocked(int32_t msg) {
  if (Reg().watch_fd < 0) return;
  const char* p = reinterpret_cast<const char*>(&msg);
  size_t left = sizeof msg;
  while (left > 0) {
    ssize_t n = ::send(Reg().watch_fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // the watchdog is gone; the death signal still covers direct children
      CloseFd(Reg().watch_fd);
      if (Reg().watch_pid > 0) ::waitpid(Reg().watch_pid, nullptr, WNOHANG);
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Unregister(pid_t pid) {
  std::lock_guard lock(Reg().mu);
  if (Reg().live.erase(pid)) TellWatchdogLocked(-pid);
}

// The watchdog lives in a process of its own: it keeps the groups it is told about and,
// when the program's end of the socket closes (the program ended, whichever way), kills
// them. Only async-signal-safe calls run here, on memory set aside before the fork.
constexpr int kWatchMax = 16384;
pid_t g_watch_groups[kWatchMax];

[[noreturn]] void WatchdogMain(int sock, int devnull) {
  ::setpgid(0, 0);  // out of the terminal's signals aimed at the program's group
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) ::sigaction(sig, &ign, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::dup2(devnull, 0);
  ::dup2(devnull, 1);
  ::dup2(devnull, 2);
  if (sock > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(sock - 1), 0U);
  ::syscall(SYS_close_range, static_cast<unsigned>(sock + 1), ~0U, 0U);
  int count = 0;
  char buf[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = ::read(sock, buf + have, sizeof buf - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    size_t used = 0;
    while (have - used >= sizeof(int32_t)) {
      int32_t msg;
      std::memcpy(&msg, buf + used, sizeof msg);
      used += sizeof msg;
      if (msg > 0) {
        if (count < kWatchMax) g_watch_groups[count++] = msg;
      } else {
        for (int i = 0; i < count; ++i) {
          if (g_watch_groups[i] == -msg) {
            g_watch_groups[i] = g_watch_groups[--count];
            break;
          }
        }
      }
    }
    std::memmove(buf, buf + used, have - used);
    have -= used;
  }
  for (int i = 0; i < count; ++i) ::kill(-g_watch_groups[i], SIGKILL);
  ::_exit(0);
}

void StartWatchdog() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    WatchdogMain(sv[1], devnull);
  }
  ::close(sv[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(sv[0]);
    return;
  }
  // The watchdog outlives us by design; nothing waits for it. It becomes a child of the
  // system once we end, and until then it stays a child of ours that never exits first.
  std::lock_guard lock(Reg().mu);
  Reg().watch_fd = sv[0];
  Reg().watch_pid = pid;
}

// --- The spawning thread ------------------------------------------------------------------

// The parent-death signal fires when the thread that forked the child ends, not the
// process; children are therefore forked on this thread, which lives as long as the program.
class Spawner {
 public:
  Spawner() : thread_([this](std::stop_token st) { Loop(st); }) {}

  void Run(const std::function<void()>& fn) {
    std::promise<void> done;
    auto fut = done.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back([&] {
        fn();
        done.set_value();
      });
    }
    cv_.notify_one();
    fut.wait();
  }

 private:
  void Loop(std::stop_token st) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        if (!cv_.wait(lock, st, [&] { return !queue_.empty(); })) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;  // last, so it stops before the queue goes away
};

Spawner& TheSpawner() {
  static Spawner s;
  return s;
}

// What the child reports through the exec pipe when it cannot become the program.
struct ChildFailure {
  int stage;  // 1 working directory, 2 exec, 3 standard streams, 4 process group
  int err;
};

[[noreturn]] void ChildFail(int fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Moves `from` onto `to` for exec; a descriptor already in place only loses close-on-exec.
bool Place(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) >= 0;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

std::string InheritedPath(int fd) { return fmt::format("/dev/fd/{}", fd); }

std::string ExitStatus::Describe() const {
  if (signal != 0) return fmt::format("被信号 {} 结束", signal);
  return fmt::format("退出码 {}", code);
}

Status OpenFolder(const std::filesystem::path& dir, std::string_view opener,
                  std::chrono::milliseconds limit, const std::function<void(pid_t)>& reap) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(dir, ec);
  std::string shown = (ec ? dir : full).lexically_normal().string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  auto fail = [&](const std::string& why) {
    return Fail(Error(500, "没能打开文件夹：" + why + "。请复制这个路径自己打开：" + shown));
  };
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  std::string prog(opener);
  std::string arg = shown;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, prog.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(fmt::format("这台电脑上找不到打开文件夹的程序 {}", prog));
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
      if (WIFSIGNALED(status)) return fail(fmt::format("{} 被信号 {} 结束", prog, WTERMSIG(status)));
      int code = WEXITSTATUS(status);
      // xdg-open: 2 the folder is missing, 3 no program for it (no desktop), 4 the program failed.
      if (code == 3) {
        return fail(fmt::format("这台电脑上没有能打开文件夹的桌面程序（{} 退出码 3）", prog));
      }
      return fail(fmt::format("{} 出错了（退出码 {}）", prog, code));
    }
    if (got < 0 && errno != EINTR) return Ok();  // reaped elsewhere: nothing more to learn
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (reap) reap(pid);
  return Ok();
}

namespace {

// A file: URI of an absolute path, every byte outside the unreserved set and "/" escaped (a
// comma too, which dbus-send would take for the end of the array item).
std::string FileURI(const std::string& path) {
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Whether a session bus is there to ask; without one dbus-send would try to start a bus of its
// own for the display.
bool SessionBus() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  return run && *run && ::stat((std::string(run) + "/bus").c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode);
}

}  // namespace

Status ShowFile(const std::filesystem::path& file, std::string_view opener,
                std::chrono::milliseconds limit, const std::function<void(pid_t)>& reap) {
  std::error_code ec;
  std::filesystem::path full = std::filesystem::absolute(file, ec);
  if (ec) full = file;
  full = full.lexically_normal();
  if (SessionBus() && LookPath("dbus-send")) {
    SpawnOptions o;
    o.args = {"dbus-send",
              "--session",
              "--print-reply",
              fmt::format("--reply-timeout={}", limit.count()),
              "--dest=org.freedesktop.FileManager1",
              "/org/freedesktop/FileManager1",
              "org.freedesktop.FileManager1.ShowItems",
              "array:string:" + FileURI(full.string()),
              "string:"};
    o.pipe_stdin = false;
    o.stderr_mode = ErrMode::kMerge;
    // No file manager on the bus answers with an error at once; one that hangs is given up on
    // after the limit, and the folder is opened instead.
    auto r = Run(o, Context().WithTimeout(limit + std::chrono::seconds(1)), {}, 64 << 10);
    if (r && r->status.Ok()) return Ok();
  }
  return OpenFolder(full.parent_path(), opener, limit, reap);
}

std::optional<std::filesystem::path> LookPath(std::string_view name, std::string_view path) {
  if (name.empty()) return std::nullopt;
  std::string dirs;
  if (path.empty()) {
    const char* p = std::getenv("PATH");
    dirs = p ? p : "/usr/local/bin:/usr/bin:/bin";
  } else {
    dirs = std::string(path);
  }
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string_view dir = std::string_view(dirs).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    std::filesystem::path cand = std::filesystem::path(dir.empty() ? "." : dir) / name;
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
        ::access(cand.c_str(), X_OK) == 0) {
      return cand;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

void KillAll() {
  std::lock_guard lock(Reg().mu);
  for (pid_t pid : Reg().live) ::kill(-pid, SIGKILL);
}

namespace {
// At exit another thread may still hold the registry (exit called mid-start); waiting for it
// forever would hang the exit, so after a moment the watchdog is left to do the work.
void KillAllAtExit() {
  auto& r = Reg();
  for (int i = 0; i < 100; ++i) {
    if (r.mu.try_lock()) {
      for (pid_t pid : r.live) ::kill(-pid, SIGKILL);
      r.mu.unlock();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace

void InitProcessCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    StartWatchdog();
    std::atexit(KillAllAtExit);
    (void)TheSpawner();
  });
}

Result<std::unique_ptr<Process>> Process::Start(const SpawnOptions& opts) {
  if (opts.args.empty() || opts.args[0].empty()) return Fail(Internal("没有给出要启动的程序"));
  InitProcessCleanup();

  const std::string& prog = opts.args[0];
  std::filesystem::path exe;
  if (opts.exec_fd >= 0) {
    exe = prog;  // only for messages: the descriptor is what runs
  } else if (prog.find('/') != std::string::npos) {
    std::error_code ec;
    exe = std::filesystem::absolute(prog, ec);
    if (ec) exe = prog;
  } else if (auto found = LookPath(prog)) {
    exe = std::filesystem::absolute(*found);
  } else {
    return Fail(Errorf(500, "找不到程序「{}」", prog).WithCode(code::kNotFound));
  }

  // Everything the child touches is prepared here: between fork and exec only
  // async-signal-safe calls may run.
  std::string exe_s = exe.string();
  std::string dir_s = opts.dir.string();
  std::vector<char*> argv;
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv[0] = const_cast<char*>(prog.c_str());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  int devnull = -1;
  auto close_all = [&] {
    for (int* p : {in, out, err, report}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
    CloseFd(devnull);
  };
  bool need_null = !opts.pipe_stdin || !opts.pipe_stdout || opts.stderr_mode == ErrMode::kNull;
  if ((need_null && (devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0) ||
      (opts.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
      (opts.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
      (opts.stderr_mode == ErrMode::kPipe && ::pipe2(err, O_CLOEXEC) != 0) ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close_all();
    return Fail(Errorf(500, "启动程序「{}」失败：{}", prog, ErrnoText(e)));
  }
  int child_in = opts.pipe_stdin ? in[0] : devnull;
  int child_out = opts.pipe_stdout ? out[1] : devnull;
  int child_err = opts.stderr_mode == ErrMode::kPipe   ? err[1]
                  : opts.stderr_mode == ErrMode::kNull ? devnull
                                                       : -1;
  bool merge = opts.stderr_mode == ErrMode::kMerge;
  char* const* env_arr = opts.env ? envp.data() : environ;
  const char* dir_c = dir_s.empty() ? nullptr : dir_s.c_str();
  const pid_t parent = ::getpid();
  int report_w = report[1];
  const int exec_fd = opts.exec_fd;
  const std::vector<int>& keep = opts.inherit_fds;

  pid_t pid = -1;
  int fork_errno = 0;
  TheSpawner().Run([&] {
    // Held across the fork so that KillAll never misses a child it could have seen.
    std::lock_guard lock(Reg().mu);
    pid = ::fork();
    if (pid == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      // Ignored signals survive exec; a child must not start with SIGPIPE ignored because
      // the program ignores it.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) {
        ::sigaction(sig, &dfl, nullptr);
      }
      if (::setpgid(0, 0) != 0) ChildFail(report_w, 4);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(report_w, 4);
      if (::getppid() != parent) ::_exit(127);  // the program died before the signal was armed
      if (!Place(child_in, 0) || !Place(child_out, 1)) ChildFail(report_w, 3);
      if (merge ? ::dup2(1, 2) < 0 : (child_err >= 0 && !Place(child_err, 2))) {
        ChildFail(report_w, 3);
      }
      if (dir_c && ::chdir(dir_c) != 0) ChildFail(report_w, 1);
      // Descriptors some library opened without close-on-exec stay with the program.
      ::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec);
      for (int fd : keep) {
        if (::fcntl(fd, F_SETFD, 0) != 0) ChildFail(report_w, 3);
      }
      if (exec_fd >= 0) {
        // A script's interpreter opens the script again through /dev/fd, so the descriptor
        // stays open across the exec.
        if (::fcntl(exec_fd, F_SETFD, 0) != 0) ChildFail(report_w, 2);
        ::syscall(SYS_execveat, exec_fd, "", argv.data(), env_arr, AT_EMPTY_PATH);
      } else {
        ::execve(exe_s.c_str(), argv.data(), env_arr);
      }
      ChildFail(report_w, 2);
    }
    if (pid < 0) {
      fork_errno = errno;
      return;
    }
    ::setpgid(pid, pid);  // also from this side, so the group exists before we return
    Reg().live.insert(pid);
    TellWatchdogLocked(pid);
  });
  if (pid < 0) {
    close_all();
    return Fail(Errorf(500, "启动程序「{}」失败：{}", prog, ErrnoText(fork_errno)));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (p->pidfd_ >= 0) ::fcntl(p->pidfd_, F_SETFD, FD_CLOEXEC);
  CloseFd(in[0]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(report[1]);
  CloseFd(devnull);
  p->in_fd_ = std::exchange(in[1], -1);
  p->out_fd_ = std::exchange(out[0], -1);
  p->err_fd_ = std::exchange(err[0], -1);

  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  CloseFd(report[0]);
  if (got > 0) {
    p->Wait();  // the child has already called _exit
    std::string why = ErrnoText(failure.err);
    if (failure.stage == 1) {
      return Fail(Errorf(500, "无法进入工作文件夹「{}」：{}", dir_s, why));
    }
    Error e = Errorf(500, "启动程序「{}」失败：{}", prog, why);
    if (failure.err == ENOENT) e.code = code::kNotFound;
    return Fail(std::move(e));
  }
  return p;
}

Process::~Process() {
  Kill();
  Wait();
  CloseFd(in_fd_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  CloseFd(pidfd_);
}

Status Process::Write(std::string_view data) {
  std::lock_guard lock(in_mu_);
  if (in_fd_ < 0) return Fail(Internal("程序的输入已经关闭"));
  // A child that closed its input would raise SIGPIPE in the whole program; the signal is
  // held back on this thread and taken away again, so the caller sees EPIPE instead.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  int e = 0;
  while (!data.empty()) {
    ssize_t n = ::write(in_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (e == EPIPE && !was_pending) {
    struct timespec zero {};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (e != 0) return Fail(Errorf(500, "写入程序的输入失败：{}", ErrnoText(e)).WithCode(code::kIo));
  return Ok();
}

void Process::CloseStdin() {
  std::lock_guard lock(in_mu_);
  CloseFd(in_fd_);
}

namespace {
Result<size_t> ReadFd(int fd, std::span<char> buf) {
  if (fd < 0) return Fail(Internal("这个输出没有接管道"));
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) {
      return Fail(Errorf(500, "读取程序输出失败：{}", ErrnoText(errno)).WithCode(code::kIo));
    }
  }
}
}  // namespace

Result<size_t> Process::ReadStdout(std::span<char> buf) { return ReadFd(out_fd_, buf); }
Result<size_t> Process::ReadStderr(std::span<char> buf) { return ReadFd(err_fd_, buf); }

bool Process::ReapLocked(bool block) {
  if (status_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  ExitStatus s;
  if (r < 0) {
    // Someone else reaped it (SIGCHLD ignored or a wait for any child); the status is lost.
    s.code = -1;
  } else if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  status_ = s;
  Unregister(pid_);
  return true;
}

std::optional<ExitStatus> Process::Exited() {
  std::lock_guard lock(state_mu_);
  if (ReapLocked(false)) return status_;
  return std::nullopt;
}

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(state_mu_);
      if (ReapLocked(false)) return status_;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd_ >= 0) {
      struct pollfd pfd {
        pidfd_, POLLIN, 0
      };
      ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

ExitStatus Process::Wait() {
  for (;;) {
    if (auto s = Wait(std::chrono::hours(24))) return *s;
  }
}

void Process::Kill() { Signal(SIGKILL); }

bool Process::Signal(int sig) {
  std::lock_guard lock(state_mu_);
  if (ReapLocked(false)) return false;
  // The leader is not reaped, so its id cannot have been reused for another group.
  if (::kill(-pid_, sig) != 0 && errno == ESRCH) ::kill(pid_, sig);
  return true;
}

Result<RunResult> Run(const SpawnOptions& opts, const Context& ctx,
                      const std::function<void(std::string_view)>& on_line, size_t max_output) {
  if (auto done = ctx.Err(); !done) return Fail(done.error());
  auto started = Process::Start(opts);
  if (!started) return Fail(std::move(started.error()));
  Process& p = **started;
  p.CloseStdin();

  RunResult r;
  std::string line;  // the unfinished line for on_line
  auto take_out = [&](std::string_view chunk) {
    if (r.output.size() < max_output) {
      r.output.append(chunk.substr(0, max_output - r.output.size()));
    }
    if (!on_line) return;
    for (char c : chunk) {
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        on_line(line);
        line.clear();
      } else if (line.size() < max_output) {
        line.push_back(c);
      }
    }
  };

  struct pollfd fds[2];
  int nfds = 0;
  if (p.StdoutFd() >= 0) fds[nfds++] = {p.StdoutFd(), POLLIN, 0};
  if (p.StderrFd() >= 0) fds[nfds++] = {p.StderrFd(), POLLIN, 0};
  char buf[16384];
  int open_streams = nfds;
  while (open_streams > 0) {
    if (ctx.Done()) {
      p.Kill();
      p.Wait();
      return Fail(ctx.Err().error());
    }
    int n = ::poll(fds, static_cast<nfds_t>(nfds), 100);
    if (n < 0 && errno != EINTR) {
      p.Kill();
      return Fail(Errorf(500, "读取程序输出失败：{}", ErrnoText(errno)).WithCode(code::kIo));
    }
    for (int i = 0; i < nfds && n > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got;
      do {
        got = ::read(fds[i].fd, buf, sizeof buf);
      } while (got < 0 && errno == EINTR);
      if (got <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_streams;
        continue;
      }
      std::string_view chunk(buf, static_cast<size_t>(got));
      if (fds[i].fd == p.StdoutFd()) {
        take_out(chunk);
      } else if (r.error_output.size() < max_output) {
        r.error_output.append(chunk.substr(0, max_output - r.error_output.size()));
      }
    }
  }
  if (on_line && !line.empty()) on_line(line);
  // Output closed; a child that keeps running without output still honours the context.
  for (;;) {
    if (auto st = p.Wait(std::chrono::milliseconds(100))) {
      r.status = *st;
      return r;
    }
    if (ctx.Done()) {
      p.Kill();
      p.Wait();
      return Fail(ctx.Err().error());
    }
  }
}

}  // namespace qv::platform
