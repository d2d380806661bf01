// The built program with a tunnel bound to a server: frpc follows the server's start and stop,
// the automatic actions reach the operation log, and frpc ends with a killed program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/nlohmann.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "inst/manager.h"
#include "support/program.h"
#include "support/servers.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using qv::testsupport::Eventually;
using qv::testsupport::ProcessGone;
using qv::testsupport::ReadFile;

// The fixture lays out a data folder whose custom frpc is a fake binary, and the test drives the
// program over its HTTP API. It judges the result by the fake's record.json, the process table,
// the server status and the operation log. StartProgram has to run before Call, Status or Actions,
// which all go through prog_. The one test walks a start, a quick restart, a lasting stop and a
// kill in that order, comparing frpc process ids between the steps.
class TunnelFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes in separate folders; an earlier process with
    // the same id may have left one, so it is cleared.
    data_ = fs::temp_directory_path() / ("qv-e2e-tunnel-" + std::to_string(getpid()));
    fs::remove_all(data_);
    qv::testsupport::MakeFakeServer(data_ / "servers", "A");
    frpc_dir_ = data_ / "runtimes" / "frpc" / "custom";
    fs::create_directories(frpc_dir_);
    fs::copy_file(QV_FAKEFRPC, frpc_dir_ / "frpc");
    // A hand-written list: the plain token is sealed at the first read.
    std::ofstream(data_ / "tunnels.json")
        << R"({"seq":1,"tunnels":[{"id":"tun1","provider":"custom",
      "name":"跟着 A","credential":"frps-token-1","serverAddr":"frp.example.com","serverPort":7000,
      "remotePort":30065,"localPort":25565,"boundInstance":"A","autoStart":true}]})";
  }
  void TearDown() override {
    // Kills and reaps the program first, so it cannot write into the folder while it is being
    // removed.
    prog_.reset();
    fs::remove_all(data_);
  }

  void StartProgram() {
    prog_.emplace(data_, std::map<std::string, std::string>{
                             {"XDG_CONFIG_HOME", (data_ / "config").string()}});
    ASSERT_TRUE(prog_->Up());
  }

  nlohmann::json Call(const std::string& method, const std::string& path) {
    return prog_->Call(method, path).body;
  }

  std::string Status() {
    auto list = Call("GET", "/api/instances");
    // An absent "data" becomes null here and fails the array check. The empty result matches no
    // awaited status, so a poll simply tries again.
    if (!list.is_object() || !list["data"].is_array()) return "";
    for (auto& i : list["data"]) {
      if (i.value("name", "") == "A") return i.value("status", "");
    }
    return "";
  }

  // The running fake frpc's process id, or 0.
  int FrpcPid() {
    // Parsing without exceptions turns half-written text into a non-object, which counts as no
    // process yet.
    auto rec = nlohmann::json::parse(ReadFile(frpc_dir_ / "record.json"), nullptr, false);
    if (!rec.is_object()) return 0;
    int pid = rec.value("pid", 0);
    // The record can outlive the process it names, so the id counts only while that process
    // exists.
    return pid > 0 && !ProcessGone(pid) ? pid : 0;
  }

  std::vector<nlohmann::json> Actions(const std::string& op) {
    std::vector<nlohmann::json> out;
    auto log = Call("GET", "/api/ops/log?limit=5000&op=" + op);
    if (!log.is_object() || !log["data"].is_array()) return out;
    for (auto& r : log["data"]) {
      if (r.value("op", "") == op) out.push_back(r);
    }
    return out;
  }

  fs::path data_, frpc_dir_;
  std::optional<qv::testsupport::Program> prog_;
};

TEST_F(TunnelFollowTest, FrpcFollowsItsServer) {
  StartProgram();
  EXPECT_EQ(ReadFile(data_ / "tunnels.json").find("frps-token-1"), std::string::npos);

  // Taken before the request, so the measured time cannot come out shorter than the tunnel's wait;
  // 1800 ms leaves 200 ms of slack.
  auto started = Clock::now();
  auto r = Call("POST", "/api/instances/A/start");
  ASSERT_TRUE(r.is_object() && r.value("ok", false)) << r.dump();
  ASSERT_TRUE(Eventually([&] { return FrpcPid() > 0; }, 90s));
  // The tunnel waits about 2 s after the server's start.
  EXPECT_GE(Clock::now() - started, 1800ms);
  int frpc = FrpcPid();
  auto rec = nlohmann::json::parse(ReadFile(frpc_dir_ / "record.json"));
  // The fake received the plain token although the file no longer holds it.
  EXPECT_EQ(rec["token"], "frps-token-1");
  ASSERT_TRUE(Eventually([&] { return !Actions("tunnel.start").empty(); }, 20s));
  auto start = Actions("tunnel.start")[0];
  EXPECT_EQ(start["src"], "schedule");
  EXPECT_EQ(start["actor"], "跟随服务器");
  EXPECT_EQ(start["ok"], true) << start.dump();
  ASSERT_TRUE(Eventually([&] { return Status() == "running"; }, 90s));

  // A restart within 5 s keeps the tunnel.
  r = Call("POST", "/api/instances/A/stop");
  // Waits out the stop, so that the next start meets a stopped server.
  ASSERT_TRUE(Eventually([&] { return Status() == "stopped"; }, 60s));
  r = Call("POST", "/api/instances/A/start");
  ASSERT_TRUE(r.is_object() && r.value("ok", false)) << r.dump();
  ASSERT_TRUE(Eventually([&] { return Status() == "running"; }, 90s));
  // Six seconds outlast the 5 s grace, so a stop still pending from before the restart would show
  // by now.
  std::this_thread::sleep_for(6s);
  // The same id proves frpc was kept, not ended and replaced.
  EXPECT_EQ(FrpcPid(), frpc);
  EXPECT_TRUE(Actions("tunnel.stop").empty());

  // A stop for good ends it about 5 s later.
  auto stopping = Clock::now();
  Call("POST", "/api/instances/A/stop");
  ASSERT_TRUE(Eventually([&] { return ProcessGone(frpc); }, 60s));
  EXPECT_GE(Clock::now() - stopping, 4500ms);
  ASSERT_TRUE(Eventually([&] { return !Actions("tunnel.stop").empty(); }, 20s));
  EXPECT_EQ(Actions("tunnel.stop")[0]["actor"], "跟随服务器");

  // A program killed outright takes frpc along.
  Call("POST", "/api/instances/A/start");
  // A new id is required, so the ended frpc cannot satisfy the wait.
  ASSERT_TRUE(Eventually([&] { return FrpcPid() > 0 && FrpcPid() != frpc; }, 90s));
  int again = FrpcPid();
  prog_.reset();  // killed outright
  EXPECT_TRUE(Eventually([&] { return ProcessGone(again); }, 10s)) << "frpc outlived the program";
}

}  // namespace
