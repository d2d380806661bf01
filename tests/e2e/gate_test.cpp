// The built program under pressure from callers without the run token: bodies that dribble,
// connections that idle at the cap, answers and console streams that are never read. None of it
// may keep the owner waiting or hold the program's memory; a file limit too low for LAN use is
// told at start; and what a crash left in the upload folder is gone after the next start.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/pace.h"
#include "support/program.h"
#include "support/rawconn.h"
#include "support/servers.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testsupport::Eventually;
using qv::testsupport::Program;
using qv::testsupport::Raw;
using qv::testsupport::TempDir;

// The owner's page call; the time it took.
std::chrono::milliseconds TimedAppCall(const Program& p, int* status) {
  auto t0 = std::chrono::steady_clock::now();
  httplib::Client c("127.0.0.1", p.port());
  c.set_connection_timeout(10, 0);
  c.set_read_timeout(10, 0);
  auto r = c.Get("/api/app", httplib::Headers{{"X-Token", p.token()}});
  *status = r ? r->status : 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// The owner's page call where no time tells whether it got through: its status; 0 when the
// program refused or cut it (the connection ended, or was reset, without an answer); -1 when
// nothing came for `patience`, a stall and not a busy machine. The connect waits as long as the
// system keeps trying.
int PatientAppCall(const Program& p, std::chrono::milliseconds patience) {
  Raw c(p.port());
  timeval tv{static_cast<time_t>(patience.count() / 1000), 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /api/app HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port()) +
                          "\r\nX-Token: " + p.token() + "\r\nConnection: close\r\n\r\n";
  if (::send(c.fd(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return 0;
  }
  errno = 0;
  const std::string got = c.ReadAll();
  if (got.size() < 12) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
  return got.starts_with("HTTP/1.1 ") ? std::atoi(got.c_str() + 9) : 0;
}

// Resident memory of a process in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long v = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> v;
      return v;
    }
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

TEST(Gate, SlowBodiesWithoutTheTokenDoNotDelayTheOwner) {
  TempDir data("qv-e2e-gate");
  Program p(data.path());
  ASSERT_TRUE(p.Up());
  std::string host = "Host: 127.0.0.1:" + std::to_string(p.port()) + "\r\n";
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<Raw>(p.port()));
    slow.back()->Send("PUT /api/config HTTP/1.1\r\n" + host +
                      "Content-Type: application/json\r\nContent-Length: 8450000\r\n\r\n{");
  }
  // Refused from their headers: nothing of the bodies is waited for.
  for (auto& r : slow) EXPECT_THAT(r->ReadUntil("需要登录"), ::testing::HasSubstr("401"));
  // Behind the bodies the owner would wait until they are cut, seconds on any machine.
  const auto bound = qv::testsupport::PacedBound(1s, 50);
  auto t0 = std::chrono::steady_clock::now();
  auto r = p.Call("PUT", "/api/config", R"({"backupKeep": 7})");
  EXPECT_EQ(r.status, 200) << r.body.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
}

// Opens `n` loopback connections to the program; with `request`, each sends it (and never reads
// the answer). Returns their descriptors.
std::vector<int> Flood(int port, int n, const std::string& request) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && !request.empty()) {
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    fds.push_back(fd);
  }
  return fds;
}

// A copy of a process's listening socket on `port`, taken through its pidfd; -1 when none.
int ListenerOf(pid_t pid, int port) {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return -1;
  int found = -1;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, std::atoi(e.path().filename().c_str()), 0));
    if (fd < 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t l2 = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l2) == 0 &&
        listening) {
      found = fd;
      break;
    }
    ::close(fd);
  }
  ::close(pidfd);
  return found;
}

// Connections the system has set up for a listening socket that its owner has not taken yet.
unsigned Queued(int listen_fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  ::getsockopt(listen_fd, IPPROTO_TCP, TCP_INFO, &info, &len);
  return info.tcpi_unacked;
}

// Holds every thread of a process but its listener (the thread named "qv-listener") in a
// ptrace stop while it lives: the event loop, the workers and the main thread do nothing, and
// the listener runs on. Lets them all go at its end.
class AllButTheListenerHeld {
 public:
  explicit AllButTheListenerHeld(pid_t pid) {
    // Threads that end meanwhile are passed over; threads started meanwhile are found by the
    // next look.
    for (bool more = true; more && failed_ == 0;) {
      more = false;
      for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t tid = std::atoi(e.path().filename().c_str());
        if (tid == listener_ || std::find(held_.begin(), held_.end(), tid) != held_.end()) continue;
        if (qv::testsupport::ReadFile(e.path() / "comm").starts_with("qv-listener")) {
          listener_ = tid;
          continue;
        }
        more = true;
        if (::ptrace(PTRACE_SEIZE, tid, 0, 0) != 0) {
          if (errno != ESRCH) Failed(tid);
          continue;
        }
        held_.push_back(tid);
        int status = 0;
        if (::ptrace(PTRACE_INTERRUPT, tid, 0, 0) != 0 || ::waitpid(tid, &status, __WALL) != tid) {
          if (errno != ESRCH && errno != ECHILD) Failed(tid);
        }
      }
    }
  }
  ~AllButTheListenerHeld() {
    for (pid_t tid : held_) ::ptrace(PTRACE_DETACH, tid, 0, 0);
  }
  // Whether the listener was found and every other thread is held.
  bool ok() const { return listener_ > 0 && failed_ == 0 && !held_.empty(); }
  std::string what() const {
    return "listener thread " + std::to_string(listener_) + ", " + std::to_string(held_.size()) +
           " held, failed on " + std::to_string(failed_) + " (" + std::strerror(error_) + ")";
  }

 private:
  void Failed(pid_t tid) {
    failed_ = tid;
    error_ = errno;
  }
  pid_t listener_ = 0, failed_ = 0;
  int error_ = 0;
  std::vector<pid_t> held_;
};

// A burst of connects is taken from the system's queue by the listener as it comes, without
// waiting for the event loop to set up each one. Held there, the burst would keep a new caller,
// the owner among them, waiting behind it for as long as the loop takes over each connection:
// taken one at a time, a burst of 10,000 held the owner's calls 0.8-2.7 s on quiet cores. No
// time tells that from a busy machine (two busy cores held the owner as long with connections
// taken as they come), so it is told by what the listener takes while the loop stands still.
TEST(Gate, TheListenerTakesABurstOfConnectsWhileTheLoopStandsStill) {
  TempDir data("qv-e2e-gate");
  // 4,096 open files: a cap of 3,584 connections, and up to 128 taken ahead of the loop.
  Program p(data.path(), {}, {}, {"prlimit", "--nofile=4096"});
  ASSERT_TRUE(p.Up());
  ASSERT_EQ(p.Call("GET", "/api/app").status, 200);
  int listener = ListenerOf(p.pid(), p.port());
  ASSERT_GE(listener, 0) << "the program's listening socket";
  std::string owner_request = "GET /api/app HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port()) +
                              "\r\nX-Token: " + p.token() + "\r\nConnection: close\r\n\r\n";
  std::vector<int> fds;
  std::unique_ptr<Raw> owner;
  {
    AllButTheListenerHeld held(p.pid());
    ASSERT_TRUE(held.ok()) << held.what();
    fds = Flood(p.port(), 100, std::string());
    owner = std::make_unique<Raw>(p.port());
    owner->Send(owner_request);
    // What stays in the system's queue waits for the loop: nothing should.
    EXPECT_TRUE(Eventually([&] { return Queued(listener) == 0; }, 60s, 1ms))
        << Queued(listener) << " connections of 101 still in the system's queue";
    // The loop did stand still: nothing has answered the owner.
    char c;
    EXPECT_EQ(::recv(owner->fd(), &c, 1, MSG_DONTWAIT | MSG_PEEK), -1);
  }
  // Let go, the loop sets them up and answers the owner.
  timeval patient{60, 0};
  ::setsockopt(owner->fd(), SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
  EXPECT_THAT(owner->ReadAll(), ::testing::StartsWith("HTTP/1.1 200"));
  for (int fd : fds) ::close(fd);
  ::close(listener);
}

// Connections at the cap, idle or having asked for the page's files (which needs no token),
// opened one after another as fast as the test can: the owner's calls meanwhile and after still
// get through, at the program's own cap and under a small descriptor limit. No call is held to
// a time: one made during the flood waits behind the flood's own connections in the system's
// queue, as long as the machine's pace makes it (3-6 s on two cores other work kept busy, past
// 10 s at a load of 6 on each). What shuts the owner out is told by counts: a call refused or
// cut at the cap is not answered, and at the cap the listener takes the owner's connection from
// the system's queue while the event loop stands still, so that no connection reaching its
// deadline can have made the room.
void OwnerGetsThroughAtTheCap(std::vector<std::string> wrapper, int conns) {
  const auto patience = qv::testsupport::PacedBound(120s, 6000);
  for (bool ask : {false, true}) {
    SCOPED_TRACE(ask ? "connections that asked for the page" : "idle connections");
    TempDir data("qv-e2e-gate");
    Program p(data.path(), {}, {}, wrapper);
    ASSERT_TRUE(p.Up());
    std::string host = "Host: 127.0.0.1:" + std::to_string(p.port()) + "\r\n";
    std::atomic<bool> flooding = true;
    std::vector<int> answers;
    auto call = [&] { answers.push_back(PatientAppCall(p, patience)); };
    std::jthread owner([&] {
      while (flooding) call();
    });
    auto fds = Flood(p.port(), conns, ask ? "GET / HTTP/1.1\r\n" + host + "\r\n" : std::string());
    flooding = false;
    owner.join();
    ASSERT_EQ(static_cast<int>(fds.size()), conns);
    // Once the program has taken what the system still held of the flood, it is at its cap
    // (short of what reached its deadline, on a machine the flood outlasted it on).
    int listener = ListenerOf(p.pid(), p.port());
    ASSERT_GE(listener, 0) << "the program's listening socket";
    EXPECT_TRUE(Eventually([&] { return Queued(listener) == 0; }, 120s, 1ms));
    // Answered, the owner's call has also seen every connection taken before it set up; the
    // room it leaves when it ends is taken again by one more that stays idle.
    call();
    Raw filler(p.port());
    EXPECT_TRUE(Eventually([&] { return Queued(listener) == 0; }, 60s, 1ms));
    std::unique_ptr<Raw> at_cap;
    {
      AllButTheListenerHeld held(p.pid());
      ASSERT_TRUE(held.ok()) << held.what();
      at_cap = std::make_unique<Raw>(p.port());
      at_cap->Send("GET /api/app HTTP/1.1\r\n" + host + "X-Token: " + p.token() +
                  "\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(Eventually([&] { return Queued(listener) == 0; }, 60s, 1ms))
          << "the owner's connection at the cap is still in the system's queue";
    }
    ::close(listener);
    timeval patient{60, 0};
    ::setsockopt(at_cap->fd(), SOL_SOCKET, SO_RCVTIMEO, &patient, sizeof patient);
    EXPECT_THAT(at_cap->ReadAll(), ::testing::StartsWith("HTTP/1.1 200"));
    for (int round = 0; round < 3; ++round) call();
    EXPECT_THAT(answers, ::testing::Each(200));
    for (int fd : fds) ::close(fd);
  }
}

// The test's own descriptor limit, raised to its hard limit.
int RaisedDescriptorLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  return static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
}

// With LAN access on, a limit of open files too small for it is told at start; a large enough
// one is not.
TEST(Gate, AFileLimitTooLowForLanUseIsToldAtStart) {
  const int hard = RaisedDescriptorLimit();
  struct Case {
    int files;
    bool told;
  };
  for (auto c : {Case{256, true}, Case{std::min(hard, 16384), hard < 8192}}) {
    SCOPED_TRACE(std::to_string(c.files) + " open files");
    TempDir data("qv-e2e-gate");
    qv::testsupport::WriteFile(data.path() / "config.json",
                               R"({"source": "auto", "onboarded": true, "tosAccepted": true, )"
                               R"("listenLan": true, "accessPasswordHash": ")" +
                                   std::string(64, 'a') + R"("})");
    fs::path log = data.path() / "stderr.txt";
    Program p(data.path(), {}, log, {"prlimit", "--nofile=" + std::to_string(c.files)});
    ASSERT_TRUE(p.Up());
    std::string text = qv::testsupport::ReadFile(log);
    EXPECT_EQ(text.find("不够局域网访问用") != std::string::npos, c.told) << text;
  }
}

TEST(Gate, ConnectionsAtTheCapOf256DescriptorsDoNotShutOutTheOwner) {
  // The program's limit is set by prlimit; 400 connections are far over its cap of 128.
  const int conns = std::min(400, RaisedDescriptorLimit() - 100);
  ASSERT_GT(conns, 200) << "the test needs about 500 open files";
  OwnerGetsThroughAtTheCap({"prlimit", "--nofile=256"}, conns);
}

// Needs a hard descriptor limit above 3,000 for the test itself (CI has it); with less it is
// reported as skipped with that reason.
TEST(Gate, ConnectionsAtTheProgramsOwnCapDoNotShutOutTheOwnerIfTheHardFileLimitAllows) {
  const int limit = RaisedDescriptorLimit();
  const int many = std::min(10000, limit - 1000);
  if (many < 2000) {
    GTEST_SKIP() << "not run: the hard open-file limit (" << limit
                 << ") is too small to fill the program's own cap";
  }
  OwnerGetsThroughAtTheCap({}, many);
}

TEST(Gate, ConsoleStreamsThatNeverReadHoldNoMemory) {
  TempDir data("qv-e2e-gate");
  qv::testsupport::MakeFakeServer(data.path() / "servers", "A");
  // Memory the program frees goes back to its allocator at once, so what is measured is what
  // it holds.
  Program p(data.path(), {{"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});
  ASSERT_TRUE(p.Up());
  ASSERT_EQ(p.Call("POST", "/api/instances/A/start").status, 200);
  ASSERT_TRUE(p.ConsoleShows("A", "Done ("));
  std::string req = "GET /api/instances/A/console?token=" + p.token() + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(p.port()) + "\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> streams;
  for (int i = 0; i < 200; ++i) {
    streams.push_back(std::make_unique<Raw>(p.port()));
    int small = 4096;
    ::setsockopt(streams.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    streams.back()->Send(req);
  }
  std::this_thread::sleep_for(1s);
  long before = RssKiB(p.pid());
  ASSERT_EQ(p.Call("POST", "/api/instances/A/command", R"({"cmd":"fake:spam 100000"})").status, 200);
  long most = before;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    most = std::max(most, RssKiB(p.pid()));
    std::this_thread::sleep_for(100ms);
  }
  // Each stalled stream holds its bounded queue, not the flood: 200 × 4 MiB before.
  EXPECT_LT(most - before, 150 * 1024) << "before " << before << " KiB, most " << most << " KiB";
  int status = 0;
  TimedAppCall(p, &status);
  EXPECT_EQ(status, 200);
  streams.clear();
  EXPECT_EQ(p.Call("POST", "/api/instances/A/stop").status, 200);
}

// The largest of the page's files, as the program serves it.
std::string LargestPageFile() {
  fs::path ui = fs::path(QV_SOURCE_DIR) / "src" / "web" / "ui";
  std::uintmax_t most = 0;
  std::string path;
  for (auto& e : fs::recursive_directory_iterator(ui)) {
    if (!e.is_regular_file() || e.path().filename().string().starts_with(".")) continue;
    if (e.file_size() > most) {
      most = e.file_size();
      path = "/" + fs::relative(e.path(), ui).generic_string();
    }
  }
  return path;
}

// Callers without the token that ask for the page's largest file (once, or twenty times at once)
// and never read the answer: what the program holds for each is its connection, not a copy of
// the file, and the owner is answered meanwhile. The callers take small segments into a small
// buffer, so the system's buffers hold little of each answer and the rest would stay in the
// program.
TEST(Gate, AnswersNobodyReadsHoldNoCopyOfThePage) {
  const std::string file = LargestPageFile();
  const int conns = std::min(400, RaisedDescriptorLimit() - 100);
  ASSERT_GE(conns, 200) << "the test needs about 500 open files";
  for (int depth : {1, 20}) {
    SCOPED_TRACE(std::to_string(depth) + " requests for " + file + " on each connection");
    TempDir data("qv-e2e-gate");
    // Memory the program frees goes back to its allocator at once, so what is measured is what
    // it holds.
    Program p(data.path(), {{"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}});
    ASSERT_TRUE(p.Up());
    int status = 0;
    TimedAppCall(p, &status);
    ASSERT_EQ(status, 200);
    const long before = RssKiB(p.pid());
    std::string request;
    for (int i = 0; i < depth; ++i) {
      request += "GET " + file + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port()) + "\r\n\r\n";
    }
    std::vector<std::unique_ptr<Raw>> unread;
    for (int i = 0; i < conns; ++i) {
      unread.push_back(std::make_unique<Raw>(p.port(), nullptr, true));
      unread.back()->Send(request);
    }
    // Every answer has begun to arrive: what the system does not hold of it is in the program,
    // if anywhere.
    auto begun = [&] {
      for (auto& r : unread) {
        if (r->Waiting() == 0) return false;
      }
      return true;
    };
    ASSERT_TRUE(Eventually(begun, 60s));
    const long grown = RssKiB(p.pid()) - before;
    std::cerr << "answers not read: " << conns << " connections grew the program by " << grown << " KiB\n";
    // A copy of the file per answer was more than 200 KiB each.
    EXPECT_LT(grown, conns * 40L) << "before " << before << " KiB";
    const auto bound = qv::testsupport::PacedBound(5s, 150);
    auto took = TimedAppCall(p, &status);
    EXPECT_EQ(status, 200);
    EXPECT_LT(took, bound);
  }
}

TEST(Gate, UploadsLeftByACrashAreGoneAfterTheNextStart) {
  TempDir data("qv-e2e-gate");
  fs::path left = data.path() / "cache" / "transfer" / "import" / "1734567890123456789.qvpack";
  qv::testsupport::WriteFile(left, std::string(1 << 20, 'x'));
  Program p(data.path());
  ASSERT_TRUE(p.Up());
  EXPECT_FALSE(fs::exists(left));
}

}  // namespace
