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

// An interrupt during the start-up Java scan does not wait for its probes: those running are
// killed with their processes, no more start, and the list a finished scan saved is kept rather
// than replaced by a part of one. The stop is timed against a stop of the same program on the
// same machine once its scan has ended.
TEST_F(ShutdownTest, InterruptDoesNotWaitForTheJavaScan) {
  const fs::path stubs = data_.string() + "-stubs";
  const fs::path started = stubs / "started";
  const fs::path cache = data_ / "cache" / "javas.json";
  auto stub = [&](const std::string& name, const std::string& body) {
    qv::testsupport::WriteFile(stubs / name / "java", "#!/bin/sh\n" + body);
    fs::permissions(stubs / name / "java", fs::perms::owner_all);
    return (stubs / name).string() + ":";
  };
  const std::string quick =
      stub("quick", "echo 'openjdk version \"17.0.8\" 2023-07-18' >&2\n") + "/usr/bin:/bin";
  // Forty Javas that never answer (the program gives each 5 s, eight at a time): a stop that
  // waited for the scan would take some 25 s.
  std::string hanging;
  for (int i = 0; i < 40; ++i) {
    hanging +=
        stub("hang" + std::to_string(i), "echo $$ >> '" + started.string() + "'\nexec sleep 60\n");
  }
  hanging += "/usr/bin:/bin";
  using Clock = std::chrono::steady_clock;
  auto interrupt = [](Program& p) {
    auto t = Clock::now();
    EXPECT_EQ(p.Stop(120s), 0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
  };

  std::chrono::milliseconds settled{};
  {
    Program p(data_, {{"PATH", quick}, {"JAVA_HOME", ""}});
    ASSERT_TRUE(p.Up());
    ASSERT_TRUE(Eventually([&] { return ReadFile(cache).find("17.0.8") != std::string::npos; }))
        << "the scan's list: " << ReadFile(cache);
    settled = interrupt(p);
  }
  const std::string saved = ReadFile(cache);
  {
    Program p(data_, {{"PATH", hanging}, {"JAVA_HOME", ""}});
    ASSERT_TRUE(p.Up());
    ASSERT_TRUE(Eventually([&] { return !ReadFile(started).empty(); })) << "no probe started";
    auto took = interrupt(p);
    // A stop that waited for a running probe would wait out its 5 s limit on top of what an
    // ordinary stop takes (the whole scan: 25 s and more). Killing the probes costs far less, also
    // on a loaded machine, so the bound is the ordinary stop plus less than one limit.
    EXPECT_LT(took, settled + 4s) << "a stop after the scan took " << settled.count() << " ms";
  }
  std::istringstream pids(ReadFile(started));
  int n = 0;
  for (int pid = 0; pids >> pid; ++n) {
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }, 5s))
        << "probe " << pid << " outlived the program";
  }
  EXPECT_LT(n, 40) << "probes went on starting after the stop";
  EXPECT_EQ(ReadFile(cache), saved);
  fs::remove_all(stubs);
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
