// Child processes that end with the program. A child is started from an argument list (no
// shell) with pipes for its standard streams, a working directory and a given environment,
// in a process group of its own, and with a parent-death signal so that it is killed
// however the program ends.
//
// How far this reaches on Linux:
//  - Direct children: always. Each gets SIGKILL from the kernel when the program dies,
//    even by kill -9 (PR_SET_PDEATHSIG, armed between fork and exec, with a check that the
//    program did not die before it was armed). Children are forked from one long-lived
//    thread, because the death signal follows the forking thread, not the process.
//  - Grandchildren that stay in the child's process group (the usual case: a server that
//    starts a helper, a shell running a pipeline): at a normal exit the program kills every
//    live child's group (KillAll, run at exit); on kill -9 of the program a small watchdog
//    process, started with the first child, sees the program's socket close and kills the
//    same groups. The watchdog only knows groups whose leader has not yet been reaped.
//  - Grandchildren that leave the group (setsid, setpgid) or outlive a reaped child: not
//    covered; they behave as on a system without job objects.
// The program does not become a child subreaper: orphaned grandchildren would then have to
// be reaped by us, and a wait for any child would steal the exit status of our own
// children from their owners.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::platform {

enum class ErrMode {
  kPipe,     // a pipe of its own (ReadStderr)
  kMerge,    // into the standard output pipe
  kNull,     // /dev/null
  kInherit,  // the program's standard error
};

// A descriptor the program holds, closed when it goes.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& o) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();
  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The name under which a child that inherited descriptor `fd` opens that same file again,
// whatever has since been put at the file's old path.
std::string InheritedPath(int fd);

struct SpawnOptions {
  // args[0] is the program: a path (relative paths count from the program's working
  // directory), or a bare name looked up on the program's PATH. With `exec_fd` it is only the
  // name the child is given.
  std::vector<std::string> args;
  // The open program to run in place of looking up args[0]: the file that was checked runs,
  // even if something else has been put at its path since. A script gets its interpreter as
  // usual and reads itself through InheritedPath.
  int exec_fd = -1;
  // Descriptors the child keeps at the same numbers (for the InheritedPath of a file it is
  // given); all others are closed on exec.
  std::vector<int> inherit_fds;
  std::filesystem::path dir;                    // empty: the program's working directory
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt inherits
  bool pipe_stdin = true;                       // else /dev/null
  bool pipe_stdout = true;                      // else /dev/null
  ErrMode stderr_mode = ErrMode::kPipe;
};

struct ExitStatus {
  int code = -1;   // exit code; -1 when ended by a signal
  int signal = 0;  // the signal that ended it, else 0
  bool Ok() const { return signal == 0 && code == 0; }
  std::string Describe() const;  // "退出码 1", "被信号 9 结束"
};

class Process {
 public:
  // Starts the child. Failures (program not found, working directory missing, exec
  // refused) are errors; the child never runs then.
  static Result<std::unique_ptr<Process>> Start(const SpawnOptions& opts);

  // Kills the group when the child still runs and reaps it, so no zombie stays behind.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }

  // Writes every byte to standard input; a child that closed its input gives an error,
  // never a signal. Serialised by the process's own input lock.
  Status Write(std::string_view data);
  void CloseStdin();

  // Blocking reads; 0 means end of output. One reader thread per stream.
  Result<size_t> ReadStdout(std::span<char> buf);
  Result<size_t> ReadStderr(std::span<char> buf);
  // The descriptors, for callers that poll; -1 when not piped.
  int StdoutFd() const { return out_fd_; }
  int StderrFd() const { return err_fd_; }

  // Waits for the child to end; nullopt when the timeout passed first.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
  ExitStatus Wait();
  // The exit status when the child has ended, without waiting.
  std::optional<ExitStatus> Exited();

  // SIGKILL to the child's whole process group. Does nothing once the child was reaped.
  void Kill();
  // Sends `sig` to the child's group; false when the child was already reaped.
  bool Signal(int sig);

 private:
  Process() = default;
  bool ReapLocked(bool block);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::mutex in_mu_;
  std::mutex state_mu_;
  std::optional<ExitStatus> status_;
};

struct RunResult {
  ExitStatus status;
  std::string output;        // standard output (with standard error when merged)
  std::string error_output;  // standard error when it has a pipe of its own
};

// Runs a child to its end: short probes (java -version), installers. Standard input is closed
// at once; output beyond `max_output` bytes per stream is read and dropped. Each complete
// line of standard output (without its line end) also goes to `on_line` when given. When the
// context ends first, the child's group is killed and the context's error is returned.
Result<RunResult> Run(const SpawnOptions& opts, const Context& ctx,
                      const std::function<void(std::string_view)>& on_line = {},
                      size_t max_output = 8 << 20);

// Kills the process group of every child that has not been reaped. Runs at normal exit;
// the shutdown path may call it earlier once servers were asked to stop.
void KillAll();

// Arms the exit handler and the watchdog; Start does it on first use, the entry may call it
// at start-up so the cost is not paid by the first child.
void InitProcessCleanup();

// Opens a folder in the desktop's file manager through `opener` (a program found on PATH, such
// as xdg-open) in a session of its own, so that what it opens outlives the program. Waits up to
// `limit` for the opener's exit status: a failure (without a desktop xdg-open exits 3) is an
// error whose sentence gives the folder's full path to copy. An opener still running at the
// deadline counts as opened, and `reap` gets its pid to wait for it elsewhere. The caller's
// thread waits, so call it from a worker, never from an event loop.
Status OpenFolder(const std::filesystem::path& dir, std::string_view opener,
                  std::chrono::milliseconds limit, const std::function<void(pid_t)>& reap);

// Shows a file in the desktop's file manager with the file selected: the file managers' own
// D-Bus call (org.freedesktop.FileManager1.ShowItems, sent by dbus-send) where a session bus
// answers it within `limit`, else the file's folder through `opener` as OpenFolder opens it.
Status ShowFile(const std::filesystem::path& file, std::string_view opener,
                std::chrono::milliseconds limit, const std::function<void(pid_t)>& reap);

// Finds a bare program name on the PATH given (the program's own when empty).
std::optional<std::filesystem::path> LookPath(std::string_view name, std::string_view path = {});

}  // namespace qv::platform
