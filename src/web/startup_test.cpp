// Starts the built program and talks to it from outside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Started {
  std::unique_ptr<qv::platform::Process> proc;
  std::string line;
  int port = 0;
  std::string token;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("qv-startup-{}-{}", ::getpid(),
                                                   std::chrono::steady_clock::now().time_since_epoch().count());
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Started Start(std::vector<std::string> args) {
    qv::platform::SpawnOptions o;
    o.args = {std::string(QV_BINARY_DIR) + "/quarvane"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{
        "QUARVANE_DATA_DIR=" + (dir_ / "data").string(),
        "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
        "XDG_CONFIG_HOME=" + (dir_ / "cfg").string(),
        "HOME=" + dir_.string(),
        "ASAN_OPTIONS=detect_leaks=1",
    };
    o.pipe_stdin = false;
    o.stderr_mode = qv::platform::ErrMode::kNull;
    auto p = qv::platform::Process::Start(o);
    EXPECT_TRUE(p) << p.error().message;
    Started s;
    s.proc = std::move(*p);
    std::string out;
    char buf[512];
    while (out.find('\n') == std::string::npos) {
      auto n = s.proc->ReadStdout(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    s.line = out.substr(0, out.find('\n'));
    auto colon = s.line.find("127.0.0.1:");
    if (colon != std::string::npos) s.port = std::stoi(s.line.substr(colon + 10));
    auto tok = s.line.find("token=");
    if (tok != std::string::npos) s.token = s.line.substr(tok + 6);
    return s;
  }
  fs::path dir_;
};

TEST_F(StartupTest, BusyPortServesElsewhereAndQuitsOnSignals) {
  // Hold 27333 (or find it already held): the program must pick another port either way.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(27333);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool held = ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(holder, 1) == 0;
  (void)held;

  for (int sig : {SIGTERM, SIGINT}) {
    Started s = Start({"-nogui"});
    ASSERT_THAT(s.line, ::testing::MatchesRegex(
                            "Quarvane 已启动: http://127\\.0\\.0\\.1:[0-9]+/\\?token=[0-9a-f]{32}"));
    EXPECT_NE(s.port, 27333);
    httplib::Client c("127.0.0.1", s.port);
    auto res = c.Get("/api/app");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->body, "{\"ok\":false,\"error\":\"需要登录\"}\n");
    res = c.Get("/api/app", httplib::Headers{{"X-Token", s.token}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, HasSubstr("{\"ok\":true,\"data\":{"));
    res = c.Get("/api/app", httplib::Headers{{"X-Token", s.token}, {"Host", "evil.example"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    ::kill(s.proc->Pid(), sig);
    auto st = s.proc->Wait(20s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->Ok()) << st->Describe();
  }
  ::close(holder);
}

TEST_F(StartupTest, ShutdownOperationEndsWithZeroAndBrowserGetsAddress) {
  // A stub browser opener records the address it was given.
  fs::path stub = dir_ / "bin" / "xdg-open";
  std::ofstream(stub) << "#!/bin/sh\necho \"$1\" > \"" << (dir_ / "opened").string() << "\"\n";
  fs::permissions(stub, fs::perms::owner_all);
  Started s = Start({"-port", "0"});
  ASSERT_GT(s.port, 0);
  for (int i = 0; i < 100 && !fs::exists(dir_ / "opened"); ++i) std::this_thread::sleep_for(50ms);
  std::string opened;
  std::getline(std::ifstream(dir_ / "opened"), opened);
  EXPECT_EQ(opened, s.line.substr(s.line.find("http://")));

  httplib::Client c("127.0.0.1", s.port);
  auto res = c.Post("/api/shutdown", httplib::Headers{{"X-Token", s.token}}, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto st = s.proc->Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Ok()) << st->Describe();
}

TEST_F(StartupTest, CommandLineErrorsAndHelp) {
  qv::platform::SpawnOptions o;
  o.args = {std::string(QV_BINARY_DIR) + "/quarvane", "-bogus"};
  o.pipe_stdin = false;
  o.stderr_mode = qv::platform::ErrMode::kNull;
  auto p = qv::platform::Process::Start(o);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Wait().code, 2);
  o.args = {std::string(QV_BINARY_DIR) + "/quarvane", "-help"};
  p = qv::platform::Process::Start(o);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->Wait().code, 0);
}

}  // namespace
