// The data folder's lock and the handover between two starts on one folder.
#include "app/runlock.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include "support/testing.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether another process gets the lock of `dir` now (its own open of the lock file).
bool OtherProcessLocks(const fs::path& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    auto r = LockDataDir(dir);
    ::_exit(r && *r ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(RunLockTest, OneHolderAtATimeAndTheLockGoesWithTheHolder) {
  testsupport::TempDir a("qv_runlock"), b("qv_runlock");
  auto took = LockDataDir(a.path());
  ASSERT_TRUE(took && *took);
  EXPECT_FALSE(OtherProcessLocks(a.path()));
  EXPECT_TRUE(OtherProcessLocks(b.path()));
  // Taking another folder's lock lets go of the first one.
  took = LockDataDir(b.path());
  ASSERT_TRUE(took && *took);
  EXPECT_TRUE(OtherProcessLocks(a.path()));
  EXPECT_FALSE(OtherProcessLocks(b.path()));
  // Taking the same folder again in the same process is no conflict with itself.
  took = LockDataDir(b.path());
  EXPECT_TRUE(took && *took);
}

// What stands at the lock's name instead of a file (a pipe used to hold the start for good) is
// set aside whole, and the lock is taken on a fresh file.
TEST(RunLockTest, APipeALinkOrAFolderAtTheLockIsSetAsideNotWaitedOn) {
  testsupport::TempDir home("qv_runlock");
  const fs::path outside = home.path() / "outside";
  testsupport::WriteFile(outside, "not the program's");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay;
    fs::file_type kept;
  };
  const Case cases[] = {
      {"pipe", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); },
       fs::file_type::fifo},
      {"link", [&](const fs::path& f) { fs::create_symlink(outside, f); }, fs::file_type::symlink},
      {"folder", [](const fs::path& f) { fs::create_directory(f); }, fs::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = home.path() / c.name;
    fs::create_directory(dir);
    c.lay(dir / "quarvane.lock");
    // In a child, so that a wait on the pipe shows as a child still running after the bound.
    pid_t pid = ::fork();
    if (pid == 0) {
      auto r = LockDataDir(dir);
      ::_exit(r && *r ? 0 : 1);
    }
    int status = 0;
    auto until = std::chrono::steady_clock::now() + 10s;
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the lock waited on what stands at its name";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(fs::symlink_status(dir / "quarvane.lock").type(), fs::file_type::regular);
    int kept = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("quarvane.lock.broken-")) {
        ++kept;
        EXPECT_EQ(fs::symlink_status(e.path()).type(), c.kept);
      }
    }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(testsupport::ReadFile(outside), "not the program's");
  }
}

TEST(RunLockTest, TheRunningCopyHandsItsAddressToALaterStartAndShowsItself) {
  testsupport::TempDir tmp("qv_runlock");
  // A data folder path longer than a socket address can hold.
  fs::path dir = tmp.path() / std::string(120, 'd') / "数据 文件夹";
  fs::create_directories(dir);
  // Nobody answers yet: the later start waits out its deadline and says so.
  auto none = HandOver(dir, 500ms);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("没有回应"), std::string::npos);

  std::atomic<int> shown = 0;
  {
    HandoverPoint point(dir, "http://127.0.0.1:1234/?token=ab", [&] { ++shown; });
    ASSERT_TRUE(point.Start());
    for (int i = 1; i <= 2; ++i) {
      auto got = HandOver(dir, 5s);
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, "http://127.0.0.1:1234/?token=ab");
      EXPECT_TRUE(testsupport::Eventually([&] { return shown == i; }, 5s));
    }
    // A start that was to stay hidden gets the address and shows nothing.
    auto quiet = HandOver(dir, 5s, /*show=*/false);
    ASSERT_TRUE(quiet) << quiet.error().message;
    EXPECT_EQ(*quiet, "http://127.0.0.1:1234/?token=ab");
    EXPECT_TRUE(HandOver(dir, 5s));
    EXPECT_TRUE(testsupport::Eventually([&] { return shown == 3; }, 5s));
    EXPECT_EQ(shown, 3);
  }
  EXPECT_FALSE(fs::exists(dir / "quarvane.sock"));
}

// A program of this user that closes on the caller without a word (busy, ending, or its queue
// turned over) is no answer, and never another user's: the kernel alone tells whose it is.
TEST(RunLockTest, AConnectionClosedUnansweredIsNoOtherUser) {
  testsupport::TempDir dir("qv_runlock");
  const fs::path sock = dir.path() / "quarvane.sock";
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ASSERT_LT(sock.native().size(), sizeof a.sun_path);
  std::memcpy(a.sun_path, sock.c_str(), sock.native().size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  std::atomic<int> closed = 0;
  std::jthread rude([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Both ways of closing: after the question has come (a reset), and at once.
      if (closed % 2 == 0)
        testsupport::Eventually(
            [&] {
              char b;
              return ::recv(c, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
            },
            2s);
      ::close(c);
      ++closed;
    }
  });
  auto got = HandOver(dir.path(), 1s);
  rude.request_stop();
  rude.join();
  ::close(listener);
  ASSERT_FALSE(got);
  EXPECT_GE(closed, 2) << "asked again after a close";
  EXPECT_EQ(got.error().status, 504) << got.error().message;
  EXPECT_NE(got.error().message.find("没有回应"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace qv::app
