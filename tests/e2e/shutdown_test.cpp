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

#include "base/nlohmann.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "inst/manager.h"
#include "support/program.h"
#include "support/servers.h"
#include "support/testing.h"

namespace {

using qv::testsupport::ReadFile;
using qv::testsupport::Eventually;
using qv::testsupport::Program;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using qv::testsupport::ProcessGone;

class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = fs::temp_directory_path() / ("qv-e2e-shutdown-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(data_);
    dir_ = qv::testsupport::MakeFakeServer(data_ / "servers", "A");
  }
  void TearDown() override { fs::remove_all(data_); }

  // Starts server A through the API and waits until it is running; returns its process id.
  int StartServer(Program& p) {
    auto r = p.Call("POST", "/api/instances/A/start").body;
    EXPECT_TRUE(r.is_object() && r.value("ok", false)) << r.dump();
    int pid = 0;
    bool running = Eventually(
        [&] {
          auto list = p.Call("GET", "/api/instances").body;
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
    EXPECT_TRUE(running) << p.Call("GET", "/api/instances").body.dump();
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
  EXPECT_NE(ReadFile(dir_ / "logs" / "latest.log").find("Stopping the server"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }, 5s));
}

TEST_F(ShutdownTest, KilledProgramTakesItsServersAlong) {
  Program p(data_);
  ASSERT_TRUE(p.Up());
  int pid = StartServer(p);
  ASSERT_GT(pid, 0);
  kill(p.pid(), SIGKILL);
  p.WaitExit(5s);
  EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }, 5s))
      << "server " << pid << " outlived the program";
}

}  // namespace
