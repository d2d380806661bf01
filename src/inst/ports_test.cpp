#include "inst/ports.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace qv::inst {
namespace {
namespace fs = std::filesystem;

// A listener of this test process on a loopback port the kernel picks.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

std::string SelfComm() {
  std::ifstream in("/proc/self/comm");
  std::string s;
  std::getline(in, s);
  return s;
}

class PortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qv-ports-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(PortsTest, BusyPortNamesTheListenerAndSuggestsAFreePortPastPeers) {
  Listener held;
  auto busy = CheckBindPort("tcp", "127.0.0.1", held.port);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->port, held.port);
  EXPECT_FALSE(busy->reserved);
  EXPECT_EQ(busy->owner_pid, getpid());
  EXPECT_EQ(busy->owner_process, SelfComm());
  EXPECT_EQ(busy->Message(),
            fmt::format("端口 {} 被别的程序占着，换个端口或关掉占用它的程序", held.port));
  Error e = busy->ToError();
  EXPECT_EQ(e.status, 400);
  EXPECT_TRUE(e.Is("port_busy"));
  EXPECT_EQ(e.data["pid"], getpid());

  // The wildcard probe sees the loopback listener as well.
  EXPECT_TRUE(CheckBindPort("tcp", "", held.port).has_value());

  // Next port held by another listener, the one after by another server of ours (stopped).
  Listener next;
  int start = held.port;
  // Ports of other servers (one stopped, one running) are skipped without a probe.
  int s = FreePortFrom("tcp", "127.0.0.1", start, {start + 1, start + 2});
  EXPECT_GT(s, start + 2);
  EXPECT_FALSE(CheckBindPort("tcp", "127.0.0.1", s).has_value());

  // A suggestion never lands on a port another listener holds.
  int s2 = FreePortFrom("tcp", "127.0.0.1", next.port - 1, {});
  EXPECT_NE(s2, next.port);
  EXPECT_GT(s2, next.port - 1);
}

TEST_F(PortsTest, StartProbeExplainsAndSuggests) {
  Listener held;
  Listener next;  // another program on a port the suggestion must not pick
  StartPortPlan plan{"tcp", "127.0.0.1", held.port, true};
  std::vector<PortNeighbor> others = {{"创造服", held.port + 1, false},
                                      {"小游戏", held.port + 2, true}};
  auto busy = CheckStartPort(plan, others);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->owner_pid, getpid());
  EXPECT_EQ(busy->owner_process, SelfComm());
  EXPECT_TRUE(busy->owner.empty());
  EXPECT_GT(busy->suggest, held.port + 2);
  EXPECT_NE(busy->suggest, next.port);
  EXPECT_FALSE(CheckBindPort("tcp", "127.0.0.1", busy->suggest).has_value());
  auto data = busy->ToError().data;
  EXPECT_EQ(data["suggest"], busy->suggest);
  EXPECT_EQ(data["process"], SelfComm());

  // One of our running servers on the port is named as its owner.
  others.push_back({"生存服", held.port, true});
  busy = CheckStartPort(plan, others);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->owner, "生存服");
  EXPECT_EQ(
      busy->Message(),
      fmt::format("端口 {} 被你的服务器「生存服」占着，先停掉它，或者给这台换个端口", held.port));
  EXPECT_FALSE(CheckStartPort({"tcp", "127.0.0.1", held.port, false}, others).has_value());
}

TEST_F(PortsTest, PrivilegedPortIsReservedForAnOrdinaryUser) {
  // The check runs as an ordinary user whoever runs the tests: as root it runs in a child that
  // gives up root first (root may bind any port).
  int start = 1024;
  std::ifstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") >> start;
  if (start <= 1)
    GTEST_SKIP() << "cannot run here: this system lets every user bind port 1 "
                    "(net.ipv4.ip_unprivileged_port_start = " << start << ")";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(10);
    auto busy = CheckBindPort("tcp4", "", 1);
    if (!busy) _exit(11);
    if (!busy->reserved) _exit(12);
    if (busy->Message() != (PortBusyError{.port = 1, .reserved = true}).Message()) _exit(13);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 10: root could not be given up; 11: port 1 counted as free; 12: not counted as reserved;
  // 13: the sentence is not the reserved port's.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PortsTest, BusyTextsNameTheCauseOfThisSystem) {
  PortBusyError owned{.port = 25565, .owner = "生存服"};
  EXPECT_EQ(owned.Message(), "端口 25565 被你的服务器「生存服」占着，先停掉它，或者给这台换个端口");
  // A refused bind here means a port below the unprivileged range, never a Windows range.
  EXPECT_EQ((PortBusyError{.port = 80, .reserved = true}).Message(),
            "端口 80 用不了：系统不让普通程序用这个端口（1024 以下的端口要管理员权限），换个端口试试");
}

TEST_F(PortsTest, AddressNotOfThisMachineCountsAsFree) {
  EXPECT_FALSE(CheckBindPort("tcp", "192.0.2.1", 25565).has_value());
  EXPECT_FALSE(CheckBindPort("tcp", "not-an-address", 25565).has_value());
}

TEST_F(PortsTest, ProxyPorts) {
  struct Case {
    std::string core, file, text;
    int want;
  } cases[] = {
      {"velocity", "velocity.toml", "config-version = \"2.5\"\nbind = \"0.0.0.0:25566\"\n", 25566},
      {"velocity", "velocity.toml", "  bind='[::]:25567'\n", 25567},
      {"velocity", "velocity.toml", "motd = \"x\"\n", 0},
      {"waterfall", "config.yml",
       "host: 1.2.3.4:1\nlisteners:\n- query_port: 25577\n  host: 0.0.0.0:25566\n", 25566},
      {"waterfall", "config.yml", "listeners:\n- host: \"0.0.0.0:99999\"\n", 0},
      {"paper", "config.yml", "listeners:\n- host: 0.0.0.0:25566\n", 0},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "velocity.toml");
    fs::remove(dir_ / "config.yml");
    Write(c.file, c.text);
    EXPECT_EQ(ProxyPort(dir_, c.core), c.want) << c.core << ": " << c.text;
    EXPECT_EQ(ConnectPort(dir_, c.core, true), c.want);
  }
}

TEST_F(PortsTest, WhatToProbe) {
  Write("server.properties", "server-ip=[::1]\nserver-port=25570\n");
  auto p = StartPort(dir_, false, {});
  EXPECT_TRUE(p.probe);
  EXPECT_EQ(p.host, "::1");
  EXPECT_EQ(p.port, 25570);
  EXPECT_EQ(p.network, "tcp");
  EXPECT_EQ(ConnectPort(dir_, "paper", false), 25570);

  p = StartPort(dir_, false, {"-Djava.net.preferIPv4Stack=TRUE"});
  EXPECT_EQ(p.network, "tcp4");
  p = StartPort(dir_, false,
                {"-Djava.net.preferIPv4Stack=TRUE", "-Djava.net.preferIPv4Stack=false"});
  EXPECT_EQ(p.network, "tcp");

  EXPECT_FALSE(StartPort(dir_, true, {}).probe);
  Write("server.properties", "server-port= 0 \n");
  EXPECT_FALSE(StartPort(dir_, false, {}).probe);
  Write("server.properties", "server-port=abc\n");
  EXPECT_EQ(ServerPortOf(dir_), 25565);
  fs::remove(dir_ / "server.properties");
  EXPECT_EQ(ServerPortOf(dir_), 25565);
}

TEST_F(PortsTest, DefaultPortAndOrder) {
  std::vector<PortUse> uses = {
      {25566, "丙", "running"}, {25565, "乙", "stopped"}, {25565, "甲", "running"}};
  SortPortUses(uses);
  EXPECT_EQ(uses[0].port, 25565);
  EXPECT_LT(uses[0].instance, uses[1].instance);
  EXPECT_EQ(uses[2].port, 25566);

  auto d = DefaultPortSkipping(uses, 25565);
  EXPECT_EQ(d.port, 25567);
  EXPECT_EQ(d.owner, uses[0].instance);
  EXPECT_EQ(DefaultPortSkipping(uses, 0).port, 25567);
  auto busy = DefaultPortSkipping(uses, 25565, [](int p) { return p == 25567; });
  EXPECT_EQ(busy.port, 25568);
  auto none = DefaultPortSkipping({}, 30000);
  EXPECT_EQ(none.port, 30000);
  EXPECT_TRUE(none.owner.empty());

  EXPECT_EQ(PortBusyError{.port = 25565}.ToError().data.dump(), R"({"port":25565})");
}

TEST_F(PortsTest, WaitForPortTriesFiveTimesAndNotesOnce) {
  Listener held;
  StartPortPlan plan{"tcp", "127.0.0.1", held.port, true};
  int sleeps = 0;
  std::vector<std::string> notes;
  WaitPortFree(plan, {.status = [] { return std::string("stopped"); },
                      .note = [&](const std::string& s) { notes.push_back(s); },
                      .sleep = [&](std::chrono::milliseconds) { ++sleeps; }});
  EXPECT_EQ(sleeps, 5);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], fmt::format("[Quarvane] 端口 {} 还被占着，等一会儿再启动", held.port));
  sleeps = 0;
  WaitPortFree(plan, {.status = [] { return std::string("starting"); },
                      .sleep = [&](std::chrono::milliseconds) { ++sleeps; }});
  EXPECT_EQ(sleeps, 0);
}

// Two starts' ports are one port when their numbers agree and an address is shared: the same
// one, or every address on either side.
TEST(PortsMeet, SameNumberOnASharedAddress) {
  struct Case {
    std::string a;
    int pa;
    std::string b;
    int pb;
    bool meet;
  } cases[] = {{"", 25565, "", 25565, true},          {"", 25565, "", 25566, false},
               {"127.0.0.1", 25565, "", 25565, true}, {"0.0.0.0", 25565, "10.0.0.2", 25565, true},
               {"::", 25565, "127.0.0.1", 25565, true}, {"127.0.0.1", 25565, "127.0.0.1", 25565, true},
               {"127.0.0.1", 25565, "127.0.0.2", 25565, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(PortsMeet(c.a, c.pa, c.b, c.pb), c.meet) << c.a << ":" << c.pa << " " << c.b << ":" << c.pb;
  }
}

}  // namespace
}  // namespace qv::inst
