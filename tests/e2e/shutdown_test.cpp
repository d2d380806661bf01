// The program with a running server: an interrupt stops the server with its own stop command
// and the program exits 0; a program killed outright takes its servers with it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "fixtures/fakeserver/fakeserver.h"
#include "inst/manager.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gone, or only a zombie waiting for a reaper (the killed program can no longer reap it).
bool Gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

class Program {
 public:
  explicit Program(const fs::path& data) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      setenv("QUARVANE_DATA_DIR", data.c_str(), 1);
      std::string bin = std::string(QV_BINARY_DIR) + "/quarvane";
      execl(bin.c_str(), bin.c_str(), "-nogui", "-port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512];
    static const std::regex start(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
    while (fgets(line, sizeof line, f)) {
      std::cmatch m;
      if (std::regex_search(line, m, start)) {
        port_ = std::stoi(m[1]);
        token_ = m[2];
        break;
      }
    }
    out_ = f;
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  bool Up() const { return port_ > 0; }
  pid_t pid() const { return pid_; }

  nlohmann::json Call(const std::string& method, const std::string& path) {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(30, 0);
    httplib::Headers h{{"X-Token", token_}};
    auto r = method == "POST" ? c.Post(path.c_str(), h, "{}", "application/json")
                              : c.Get(path.c_str(), h);
    if (!r) return nullptr;
    return nlohmann::json::parse(r->body, nullptr, false);
  }

  // The exit status within the limit, or -1.
  int WaitExit(std::chrono::milliseconds limit) {
    int status = 0;
    bool done = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!done) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
  FILE* out_ = nullptr;
  bool reaped_ = false;
};

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("qv-e2e-shutdown-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    dir_ = data_ / "servers" / "A";
    qv::fakeserver::PrepareDir(dir_);
    fs::copy_file(qv::fakeserver::JarPath(), dir_ / "server.jar");
    qv::inst::Settings s;
    s.name = "A";
    s.core = "vanilla";
    s.mc = "1.20.1";
    s.java_path = qv::fakeserver::JavaPath().string();
    s.java_major = 17;
    s.xmx_mb = 512;
    s.xms_mb = 64;
    s.launch_target = "jar:server.jar";
    s.created_at = std::chrono::system_clock::now();
    std::ofstream(dir_ / "instance.json") << qv::inst::EncodeSettings(s);
  }
  void TearDown() override { fs::remove_all(data_); }

  // Starts server A through the API and waits until it is running; returns its process id.
  int StartServer(Program& p) {
    auto r = p.Call("POST", "/api/instances/A/start");
    EXPECT_TRUE(r.is_object() && r.value("ok", false)) << r.dump();
    int pid = 0;
    bool running = Eventually(
        [&] {
          auto list = p.Call("GET", "/api/instances");
          if (!list.is_object() || !list["data"].is_array()) return false;
          for (auto& i : list["data"]) {
            if (i.value("name", "") == "A" && i.value("status", "") == "running") {
              pid = ServerPid();
              return pid > 0;
            }
          }
          return false;
        },
        90s);
    EXPECT_TRUE(running) << p.Call("GET", "/api/instances").dump();
    return pid;
  }

  // The Java process working in the server folder.
  int ServerPid() const {
    std::error_code ec;
    auto want = fs::canonical(dir_, ec);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      std::string n = e.path().filename();
      if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
      std::error_code ec2;
      if (fs::read_symlink(e.path() / "cwd", ec2) == want && !ec2) return std::stoi(n);
    }
    return 0;
  }

  fs::path data_, dir_;
};

TEST_F(ShutdownTest, InterruptStopsRunningServersAndExitsZero) {
  Program p(data_);
  ASSERT_TRUE(p.Up());
  int pid = StartServer(p);
  ASSERT_GT(pid, 0);
  kill(p.pid(), SIGINT);
  EXPECT_EQ(p.WaitExit(30s), 0);
  // The server saved and stopped by its own stop command, not by a kill.
  EXPECT_NE(ReadAll(dir_ / "logs" / "latest.log").find("Stopping the server"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 5s));
}

TEST_F(ShutdownTest, KilledProgramTakesItsServersAlong) {
  Program p(data_);
  ASSERT_TRUE(p.Up());
  int pid = StartServer(p);
  ASSERT_GT(pid, 0);
  kill(p.pid(), SIGKILL);
  p.WaitExit(5s);
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }, 1s)) << "server " << pid << " outlived the program";
}

}  // namespace
