// A headless PulseAudio daemon of the test's own: a null sink as the default playback device,
// its own runtime folder and socket, and PULSE_SERVER of this process pointed at it (so that
// both the code under test and the players it starts use it). libpulse never spawns a daemon by
// itself for root, so the test starts one explicitly; it works as root and as a user.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testing.h"

namespace qv::testsupport {

class HeadlessPulse {
 public:
  HeadlessPulse() : dir_("qv_pulse") {
    std::filesystem::create_directories(dir_ / "rt");
    std::filesystem::create_directories(dir_ / "home");
    socket_ = (dir_ / "rt" / "native").string();
    // Made before the fork (see ExecStrings).
    ExecStrings envp = ExecStrings::Environment(
        {{"XDG_RUNTIME_DIR", (dir_ / "rt").string()}, {"HOME", (dir_ / "home").string()}});
    std::string unix_mod = "module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1";
    ExecStrings argv({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                      "--disallow-exit", "--log-target=stderr", "-L", unix_mod, "-L",
                      "module-null-sink sink_name=qvnull sink_properties=device.description=QVNull"});
    char* const* argv_a = argv.Array();
    char* const* envp_a = envp.Array();
    int log = open((dir_ / "pulse.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
      if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
      }
      execvpe(argv_a[0], argv_a, envp_a);
      _exit(127);
    }
    if (log >= 0) close(log);
    server_ = "unix:" + socket_;
    setenv("PULSE_SERVER", server_.c_str(), 1);
    up_ = Eventually([&] { return Run("pactl info >/dev/null 2>&1") == 0; },
                     std::chrono::seconds(30), std::chrono::milliseconds(100));
  }
  ~HeadlessPulse() {
    for (int p : players_) Kill(p);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!Eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; },
                      std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
  }
  HeadlessPulse(const HeadlessPulse&) = delete;
  HeadlessPulse& operator=(const HeadlessPulse&) = delete;

  bool Up() const { return up_; }
  const std::string& Server() const { return server_; }
  std::string Log() const { return ReadFile(dir_ / "pulse.log"); }
  const std::filesystem::path& Dir() const { return dir_.path(); }

  static int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

  // A WAV of a sine tone made by sox.
  std::filesystem::path Tone(int hz, double seconds, int rate = 44100, int channels = 2,
                             double vol = 0.5) {
    auto p = dir_ / ("tone_" + std::to_string(hz) + "_" + std::to_string(rate) + "_" +
                     std::to_string(static_cast<int>(seconds * 1000)) + ".wav");
    if (!std::filesystem::exists(p)) {
      Run("sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " " +
          p.string() + " synth " + std::to_string(seconds) + " sine " + std::to_string(hz) +
          " vol " + std::to_string(vol));
    }
    return p;
  }

  // Starts a command through /bin/sh -c (exec'd, so the pid is the command's own unless the
  // command is a compound one); the pid is killed with the helper.
  int Spawn(const std::string& cmd) {
    int pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    players_.push_back(pid);
    return pid;
  }
  int Play(const std::filesystem::path& wav) { return Spawn("exec paplay " + wav.string()); }
  // Ends a started command and its group.
  void Kill(int pid) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // Whether a started command ended; reaps it.
  bool Exited(int pid) { return waitpid(pid, nullptr, WNOHANG) == pid; }

  // Waits until the server lists a playback stream of that process.
  bool Playing(int pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string cmd = "pactl list sink-inputs | grep -q 'application.process.id = \"" +
                      std::to_string(pid) + "\"'";
    return Eventually([&] { return Run(cmd) == 0; }, limit, std::chrono::milliseconds(100));
  }

 private:
  TempDir dir_;
  std::string socket_, server_;
  int pid_ = -1;
  bool up_ = false;
  std::vector<int> players_;
};

}  // namespace qv::testsupport
