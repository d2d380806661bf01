// Runs the built program (build folder's `quarvane`) against a data folder of the test's own and
// talks to its API on loopback. Tests that include this link cpp-httplib.
#pragma once

#include <httplib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/nlohmann.h"
#include "support/testing.h"

namespace qv::testsupport {

struct Reply {
  int status = 0;  // 0 when nothing answered
  nlohmann::json body;
};

class Program {
 public:
  // Starts `quarvane -nogui -port 0` with QUARVANE_DATA_DIR=data and the extra environment
  // (an empty value unsets the variable); waits for its start line (Up() is false when the
  // program ended first). With stderr_file, the program's log goes there; a wrapper command
  // gets the program's command line as its arguments.
  explicit Program(const std::filesystem::path& data,
                   const std::map<std::string, std::string>& env = {},
                   const std::filesystem::path& stderr_file = {},
                   const std::vector<std::string>& wrapper = {},
                   std::string binary = std::string(QV_BINARY_DIR) + "/quarvane") {
    // Everything the child needs is made here, before the fork.
    auto changes = env;
    changes.try_emplace("QUARVANE_DATA_DIR", data.string());
    // Without a runtime folder of the session, the sound library makes one in the temporary
    // folder when the program first asks for sound, and nothing ever removes it.
    changes.try_emplace("PULSE_RUNTIME_PATH", (own_ / "pulse").string());
    ExecStrings envp = ExecStrings::Environment(changes);
    // A wrapper command (a namespace, a limit) runs first and hands over to the program.
    std::vector<std::string> args = wrapper;
    for (const char* a : {binary.c_str(), "-nogui", "-port", "0"}) args.emplace_back(a);
    ExecStrings argv(std::move(args));
    char* const* argv_a = argv.Array();
    char* const* envp_a = envp.Array();
    int err_fd = -1;
    if (!stderr_file.empty()) {
      err_fd = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      if (err_fd >= 0) close(err_fd);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (err_fd >= 0) dup2(err_fd, 2);
      dup2(out[1], 1);
      execvpe(argv_a[0], argv_a, envp_a);
      _exit(127);
    }
    if (err_fd >= 0) close(err_fd);
    close(out[1]);
    out_ = out[0];
    // The start line, within a minute: a program that hangs before it fails the test.
    static const std::regex start(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pid_ > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[1024];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      std::smatch m;
      if (std::regex_search(text, m, start)) {
        port_ = std::stoi(m[1]);
        token_ = m[2];
        break;
      }
    }
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool Up() const { return port_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // One API call with the run token; the body is sent as JSON for POST, PUT and DELETE.
  Reply Call(const std::string& method, const std::string& path, const std::string& body = "{}") {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    httplib::Headers h{{"X-Token", token_}};
    auto r = [&] {
      if (method == "POST") return c.Post(path.c_str(), h, body, "application/json");
      if (method == "PUT") return c.Put(path.c_str(), h, body, "application/json");
      if (method == "DELETE") return c.Delete(path.c_str(), h, body, "application/json");
      return c.Get(path.c_str(), h);
    }();
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = nlohmann::json::parse(r->body, nullptr, false);
    return out;
  }

  // A task's document once it has ended, polled every 200 ms; the last one seen (or null) when
  // the limit passes first.
  nlohmann::json WaitTask(const std::string& id,
                          std::chrono::milliseconds limit = std::chrono::seconds(180)) {
    nlohmann::json t;
    Eventually(
        [&] {
          auto r = Call("GET", "/api/tasks/" + id);
          t = r.body.is_object() ? r.body["data"] : nlohmann::json();
          return t.is_object() && t.value("ended", false);
        },
        limit, std::chrono::milliseconds(200));
    return t;
  }

  // Reads the event stream of a server's console until a line holds the needle (true) or the
  // limit passes (false); the text seen so far goes to `seen`.
  bool ConsoleShows(const std::string& name, const std::string& needle,
                    std::chrono::seconds limit = std::chrono::seconds(60),
                    std::string* seen = nullptr) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (std::chrono::steady_clock::now() < until) {
      httplib::Client c("127.0.0.1", port_);
      c.set_read_timeout(2, 0);
      text.clear();
      bool found = false;
      c.Get(("/api/instances/" + name + "/console?token=" + token_).c_str(),
            httplib::Headers{{"X-Token", token_}}, [&](const char* data, size_t n) {
              text.append(data, n);
              found = text.find(needle) != std::string::npos;
              return !found;
            });
      if (found) {
        if (seen) *seen = text;
        return true;
      }
    }
    if (seen) *seen = text;
    return false;
  }

  // Asks the program to quit with an interrupt; the exit status within the limit, or -1.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGINT);
    return WaitExit(limit);
  }

  // The exit status within the limit (128+signal when killed), or -1.
  int WaitExit(std::chrono::milliseconds limit) {
    int status = 0;
    bool done = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit,
                           std::chrono::milliseconds(50));
    if (!done) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  TempDir own_{"qv_program"};  // what the program's libraries keep for the run
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  int out_ = -1;  // the program's standard output, kept open while it runs
  bool reaped_ = false;
};

}  // namespace qv::testsupport
