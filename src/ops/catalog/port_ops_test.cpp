/*
 * Checks the port operations against real sockets: a forked child plays the foreign program, the
 * test process itself plays the owner's side, and SuggestPort is also run alone on made-up lists.
 * The kernel picks the listening ports, so requests are built from the numbers it returns.
 */
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ops/catalog/cat.h"
#include "ops/catalog/port_table.h"
#include "ops/catalog/test_env.h"

namespace qv::catalog {
namespace {

using testing::Catalog;

// Port 0 lets the kernel choose a free port, and getsockname reads back which one. Returns -1 if
// binding or listening fails, leaving *fd_out untouched; on success the caller must close the
// descriptor.
int ListenLoopback(int* fd_out) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *fd_out = fd;
  return ntohs(a.sin_port);
}

// Another process that listens on a loopback port until it is killed.
class Helper {
 public:
  // The child sends its port only after listening, and the parent blocks in read until then, so
  // the port is in use once the constructor returns. A child that could not listen sends -1.
  Helper() {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    pid_ = fork();
    if (pid_ == 0) {
      // Dies with the test program, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int fd = -1;
      int port = ListenLoopback(&fd);
      (void)!write(p[1], &port, sizeof port);
      // The child must never return from here, or it would go on running the tests as a second
      // copy.
      for (;;) pause();
    }
    // With the parent's write end closed, read sees end of file if the child dies early, instead
    // of waiting forever.
    close(p[1]);
    EXPECT_EQ(read(p[0], &port_, sizeof port_), static_cast<ssize_t>(sizeof port_));
    close(p[0]);
  }
  ~Helper() {
    kill(pid_, SIGKILL);
    // Reaps the child so that no zombie stays behind.
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
};

TEST(PortOps, CheckNamesTheOwner) {
  Helper helper;
  ASSERT_GT(helper.port(), 0);
  Catalog c;
  auto r = c.Do("port.check", fmt::format(R"({{"port":{},"proto":"tcp"}})", helper.port()),
                testing::Mcp());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->data.contains("udp"));
  const auto& tcp = r->data["tcp"];
  EXPECT_EQ(tcp["free"], false);
  ASSERT_EQ(tcp["owners"].size(), 1u);
  EXPECT_EQ(tcp["owners"][0]["pid"], helper.pid());
  // The child was forked without exec, so it runs the same executable as the test and has the same
  // name.
  EXPECT_EQ(tcp["owners"][0]["process"], ProcessName(::getpid()));
  EXPECT_FALSE(tcp["owners"][0].contains("quarvane"));
}

TEST(PortOps, OwnListenerAndFreePort) {
  int fd = -1;
  int port = ListenLoopback(&fd);
  Catalog c;
  auto own = c.Do("port.check", fmt::format(R"({{"port":{}}})", port));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->data["tcp"]["owners"][0]["quarvane"], true);
  // Without proto, both protocols are reported.
  EXPECT_TRUE(own->data.contains("udp"));
  close(fd);
  // The port was just released: nothing owns it and a trial bind succeeds.
  auto free = c.Do("port.check", fmt::format(R"({{"port":{},"proto":"tcp"}})", port));
  ASSERT_TRUE(free);
  EXPECT_EQ(free->data["tcp"]["free"], true);
  EXPECT_FALSE(free->data["tcp"].contains("owners"));

  auto bad = c.Do("port.check", R"({"port":0})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
}

TEST(PortOps, SuggestSkipsListeners) {
  Helper helper;
  Catalog c;
  auto r = c.Do("port.suggest", fmt::format(R"({{"from":{}}})", helper.port()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->data["from"], helper.port());
  EXPECT_GT(r->data["port"].get<int>(), helper.port());
  EXPECT_EQ(r->data["fromBusy"], true);
  EXPECT_EQ(r->data["fromProcess"], ProcessName(::getpid()));
  EXPECT_TRUE(r->data["used"].is_array());
  auto zero = c.Do("port.suggest", R"({"from":0})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->data["from"], 25565);
}

TEST(SuggestPort, SkipsServersAndBusyPorts) {
  // From 25565: a holds it, the callback calls 25566 busy, stopped b holds 25567, so 25568 is the
  // answer.
  std::vector<PortUse> uses = {{25565, "a", "running"}, {25567, "b", "stopped"}};
  auto r = SuggestPort(uses, 25565, [](int p) { return p == 25566; });
  EXPECT_EQ(r.port, 25568);
  EXPECT_EQ(r.used_by, "a");
  // With everything busy up to 65535 the search does not wrap round; a start out of range, such as
  // 70000, falls back to 25565.
  auto all = SuggestPort({}, 65535, [](int) { return true; });
  EXPECT_EQ(all.port, 65535);
  EXPECT_EQ(SuggestPort({}, 70000, nullptr).port, 25565);
}

}  // namespace
}  // namespace qv::catalog
