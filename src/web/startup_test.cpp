// Starts the built program and talks to it from outside.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/servers.h"
#include "support/testing.h"

#include "platform/process.h"
#include "web/sessions.h"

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

  Started Start(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    qv::platform::SpawnOptions o;
    o.args = prefix;
    o.args.push_back(std::string(QV_BINARY_DIR) + "/quarvane");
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
  // Hold 27333: the program must pick another port. Another test running at the same moment (a
  // second build on this machine, say) may hold it for a while and let it go at any time, so the
  // test waits to hold it itself; only a holder that keeps it all along is trusted to go on
  // holding it.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(27333);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool held = qv::testsupport::Eventually(
      [&] {
        return ::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               ::listen(holder, 1) == 0;
      },
      30s, 100ms);
  if (!held) std::cerr << "27333 stayed held by another program for 30 s\n";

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

int ThreadsOf(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Connections that only connect, made from this process (its own file limit raised first).
std::vector<int> Connect(int port, int n) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  std::vector<int> fds;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

int AppStatus(const Started& s) {
  httplib::Client c("127.0.0.1", s.port);
  // Long enough for a busy machine; a program that stalls never answers at all.
  c.set_connection_timeout(15, 0);
  c.set_read_timeout(15, 0);
  auto res = c.Get("/api/app", httplib::Headers{{"X-Token", s.token}});
  return res ? res->status : -1;
}

TEST_F(StartupTest, ThousandsOfIdleConnectionsNeitherStallNorGrowThreads) {
  Started s = Start({"-nogui", "-port", "0"});
  ASSERT_GT(s.port, 0);
  ASSERT_EQ(AppStatus(s), 200);
  int before = ThreadsOf(s.proc->Pid());
  auto fds = Connect(s.port, 5000);
  EXPECT_EQ(fds.size(), 5000u);
  EXPECT_EQ(AppStatus(s), 200);
  // The pools are made at start: connections add no threads. A thread for each would add
  // thousands; on a busy machine a few of the start's own (the Java scan and the like) may come
  // after the count before was taken.
  EXPECT_LT(ThreadsOf(s.proc->Pid()) - before, 16) << "threads before the connections: " << before;
  for (int fd : fds) ::close(fd);
  ::kill(s.proc->Pid(), SIGTERM);
  auto st = s.proc->Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Ok()) << st->Describe();
}

TEST_F(StartupTest, LowFileLimitRefusesPastTheCapWithoutDying) {
  // A running server (the fake one, a real JVM) beside the flood must live through it.
  qv::testsupport::MakeFakeServer(dir_ / "data" / "servers", "F");
  Started s = Start({"-nogui", "-port", "0"}, {"/usr/bin/prlimit", "--nofile=160:160"});
  ASSERT_GT(s.port, 0);
  httplib::Client c("127.0.0.1", s.port);
  c.set_read_timeout(30, 0);
  httplib::Headers auth{{"X-Token", s.token}};
  auto res = c.Post("/api/instances/F/start", auth, "{}", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto running = [&] {
    auto r = c.Get("/api/instances", auth);
    return r && r->body.find("\"status\":\"running\"") != std::string::npos;
  };
  ASSERT_TRUE(qv::testsupport::Eventually(running, 120s));
  // Far more connections than descriptors: those past the cap are closed at once.
  auto fds = Connect(s.port, 600);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(s.proc->Wait(0ms).has_value()) << "the program ended";
  for (int fd : fds) ::close(fd);
  int status = -1;
  for (int i = 0; i < 100 && (status = AppStatus(s)) != 200; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(running()) << "the server beside the flood stopped";
  ::kill(s.proc->Pid(), SIGTERM);
  auto st = s.proc->Wait(20s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Ok()) << st->Describe();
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

// Runs a command and returns its standard output.
std::string Output(std::vector<std::string> args) {
  qv::platform::SpawnOptions o;
  o.args = std::move(args);
  o.pipe_stdin = false;
  o.stderr_mode = qv::platform::ErrMode::kNull;
  auto p = qv::platform::Process::Start(o);
  if (!p) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*p)->ReadStdout(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  (*p)->Wait();
  return out;
}

// A phone on the LAN: the program runs in one network namespace, the client in another, joined
// by a veth pair, so the client's address is not loopback. Nothing touches the host's network.
class LanNamespaceAsRootTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    // CI runs as root: there these run, and a missing tool is a failure (scripts/setup installs
    // both). An ordinary user cannot make network namespaces; the skip is counted and says so.
    if (::geteuid() != 0) {
      GTEST_SKIP() << "cannot run as an ordinary user: network namespaces need root (CI runs as root)";
    }
    ASSERT_TRUE(qv::platform::LookPath("ip")) << "ip is missing (iproute2; scripts/setup installs it)";
    ASSERT_TRUE(qv::platform::LookPath("curl")) << "curl is missing (scripts/setup installs it)";
    srv_ = fmt::format("qvw{}s", ::getpid());
    cli_ = fmt::format("qvw{}c", ::getpid());
    for (auto cmd : {
             fmt::format("ip netns add {}", srv_),
             fmt::format("ip netns add {}", cli_),
             fmt::format("ip -n {} link add v0 type veth peer name v1 netns {}", srv_, cli_),
             fmt::format("ip -n {} addr add 10.77.0.1/24 dev v0", srv_),
             fmt::format("ip -n {} addr add 10.77.0.2/24 dev v1", cli_),
             fmt::format("ip -n {} link set v0 up", srv_),
             fmt::format("ip -n {} link set lo up", srv_),
             fmt::format("ip -n {} link set v1 up", cli_),
         }) {
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    made_ = true;
  }
  void TearDown() override {
    if (made_) {
      std::system(fmt::format("ip netns del {} 2>/dev/null", srv_).c_str());
      std::system(fmt::format("ip netns del {} 2>/dev/null", cli_).c_str());
    }
    StartupTest::TearDown();
  }
  std::string Curl(std::vector<std::string> extra) {
    std::vector<std::string> args = {"ip", "netns", "exec", cli_, "curl", "-s", "-i", "-m", "10"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Output(args);
  }
  std::string srv_, cli_;
  bool made_ = false;
};

TEST_F(LanNamespaceAsRootTest, PhoneLogsInWithPassword) {
  auto hash = qv::web::BcryptHash("s3cret", 4);
  ASSERT_TRUE(hash);
  std::ofstream(dir_ / "data" / "config.json")
      << fmt::format(R"({{"source":"auto","listenLan":true,"accessPasswordHash":"{}"}})", *hash);
  qv::platform::SpawnOptions o;
  o.args = {"ip", "netns", "exec", srv_, std::string(QV_BINARY_DIR) + "/quarvane", "-nogui",
            "-port", "0"};
  o.env = std::vector<std::string>{"QUARVANE_DATA_DIR=" + (dir_ / "data").string(),
                                   "PATH=/usr/sbin:/usr/bin:/bin", "HOME=" + dir_.string(),
                                   "XDG_CONFIG_HOME=" + (dir_ / "cfg").string()};
  o.pipe_stdin = false;
  o.stderr_mode = qv::platform::ErrMode::kNull;
  auto p = qv::platform::Process::Start(o);
  ASSERT_TRUE(p);
  std::string line;
  char buf[512];
  while (line.find('\n') == std::string::npos) {
    auto n = (*p)->ReadStdout(buf);
    if (!n || *n == 0) break;
    line.append(buf, *n);
  }
  ASSERT_THAT(line, HasSubstr("Quarvane 已启动: http://127.0.0.1:"));
  int port = std::stoi(line.substr(line.find("127.0.0.1:") + 10));
  std::string base = fmt::format("http://10.77.0.1:{}", port);

  // The page is open, the API is not.
  EXPECT_THAT(Curl({base + "/"}), HasSubstr("HTTP/1.1 200"));
  std::string r = Curl({base + "/api/app"});
  EXPECT_THAT(r, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(r, HasSubstr("需要登录"));

  auto t0 = std::chrono::steady_clock::now();
  r = Curl({"-X", "POST", "-d", R"({"password":"nope"})", base + "/api/login"});
  EXPECT_THAT(r, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(r, HasSubstr("密码错误"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms);

  r = Curl({"-X", "POST", "-d", R"({"password":"s3cret"})", base + "/api/login"});
  ASSERT_THAT(r, HasSubstr("HTTP/1.1 200"));
  auto at = r.find("Set-Cookie: ");
  ASSERT_NE(at, std::string::npos);
  std::string cookie = r.substr(at + 12, r.find(';', at) - at - 12);
  EXPECT_THAT(r, HasSubstr("HttpOnly; SameSite=Lax"));

  r = Curl({"-H", "Cookie: " + cookie, base + "/api/app"});
  EXPECT_THAT(r, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(r, HasSubstr("\"lanActive\":true"));
  // A changing call carrying another site's origin is refused even with the cookie.
  r = Curl({"-X", "POST", "-H", "Cookie: " + cookie, "-H", "Origin: http://evil.example", base + "/api/shutdown"});
  EXPECT_THAT(r, HasSubstr("HTTP/1.1 403"));

  (*p)->Signal(SIGTERM);
  auto st = (*p)->Wait(20s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Ok()) << st->Describe();
}

}  // namespace
