// The close rules, the link checks and the link opener (with an xdg-open stub first on PATH).
#include "platform/window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each case replays a run of closes against a single CloseAsker, because the time of the last
// question and its acknowledgement carry over from one close to the next. The time is supplied by
// the test, so the 3 s and 30 s limits are hit exactly and without sleeping.
TEST(CloseRules, Table) {
  using A = CloseAction;
  struct Step {
    std::chrono::seconds at;  // time since start
    bool tray_setting, tray, visible;
    int running;
    bool ack_before;  // the page acknowledged the previous question before this close
    A want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"tray setting with a tray hides", {{0s, true, true, true, 2, false, A::kHide}}},
      {"tray setting without a tray asks", {{0s, true, false, true, 1, false, A::kAsk}}},
      {"nothing running closes", {{0s, false, true, true, 0, false, A::kClose}}},
      {"hidden window with servers quits", {{0s, false, true, false, 2, false, A::kClose}}},
      {"running and visible asks", {{0s, false, true, true, 2, false, A::kAsk}}},
      {"unanswered, 5 s later closes",
       {{0s, false, true, true, 1, false, A::kAsk}, {5s, false, true, true, 1, false, A::kClose}}},
      {"unanswered, within 3 s asks again",
       {{0s, false, true, true, 1, false, A::kAsk}, {2s, false, true, true, 1, false, A::kAsk}}},
      {"unanswered, 30 s later asks again",
       {{0s, false, true, true, 1, false, A::kAsk}, {30s, false, true, true, 1, false, A::kAsk}}},
      {"answered, 5 s later asks again",
       {{0s, false, true, true, 1, false, A::kAsk}, {5s, false, true, true, 1, true, A::kAsk}}},
      // a quick second ask keeps the first time: 2 s + 2 s is 4 s after the first question
      {"repeated within 3 s keeps the first time",
       {{0s, false, true, true, 1, false, A::kAsk},
        {2s, false, true, true, 1, false, A::kAsk},
        {4s, false, true, true, 1, false, A::kClose}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    auto now = start;
    // The clock reads `now` by reference, so assigning `now` below moves the asker's time. A new
    // asker per case keeps one case's question out of the next.
    CloseAsker asker([&] { return now; });
    for (const auto& s : c.steps) {
      now = start + s.at;
      // This must come before Decide: at 5 s an unanswered question closes the window, while an
      // acknowledged one may be asked again.
      if (s.ack_before) asker.Ack();
      // Decide writes the count only when it asks, so -1 would show a kAsk that left it unset.
      int shown = -1;
      CloseAsker::Facts f{s.tray_setting, s.tray, s.visible, true};
      EXPECT_EQ(asker.Decide(
                    f, [&] { return s.running; }, &shown),
                s.want);
      if (s.want == A::kAsk) {
        EXPECT_EQ(shown, s.running);
      }
    }
  }
  // Without the page callback nothing is asked.
  CloseAsker asker;
  // Three servers and a visible window would normally ask; the last fact alone turns this into a
  // close. The null pointer shows that the count is optional.
  EXPECT_EQ(asker.Decide(
                {false, true, true, false}, [] { return 3; }, nullptr),
            A::kClose);
}

TEST(Links, Checks) {
  // The prefix is 17 characters, so the padding brings the address to exactly 8192, the longest
  // accepted; one more character is refused.
  const std::string pad8192 = "http://a.example/" + std::string(8192 - 17, 'x');
  ASSERT_EQ(pad8192.size(), 8192u);
  struct Case {
    std::string url;
    std::string error;  // empty = accepted unchanged
  };
  // The checks run in the order empty, length, characters, grammar, scheme, host, and the first
  // failure gives the message. So "example.com/page" parses as a relative reference and fails on
  // its empty scheme, not on its host.
  const std::vector<Case> cases = {
      {"https://example.com/a?b=c#d", ""},
      {"HTTP://Example.com:8080/x", ""},
      {"http://example.com/100%zz/%4", ""},  // stray percents pass and stay as they are
      {"http://example.com/%e4%bd%a0", ""},
      {pad8192, ""},
      {pad8192 + "x", "地址太长"},
      {"", "地址是空的"},
      {"http://example.com/a b", "地址里有空格、引号或别的不该出现的字符"},
      {"http://example.com/\"x\"", "地址里有空格、引号或别的不该出现的字符"},
      {"http://example.com/\x01", "地址里有空格、引号或别的不该出现的字符"},
      {"http://例子.com/", "地址里有空格、引号或别的不该出现的字符"},
      {"http://example.com:port/", "地址的格式不对"},
      {"://example.com", "地址的格式不对"},
      {"mailto:someone@example.com", "只能打开 http 或 https 开头的网址"},
      {"file:///etc/passwd", "只能打开 http 或 https 开头的网址"},
      {"javascript:alert(1)", "只能打开 http 或 https 开头的网址"},
      {"example.com/page", "只能打开 http 或 https 开头的网址"},
      {"https:example.com", "网址里没有主机名"},
      {"http://:8080/x", "网址里没有主机名"},
      {"http:///x", "网址里没有主机名"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 80));
    auto r = CheckExternalURL(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // Parsing works on an escaped copy, but the caller gets its own text back, stray percents
      // included.
      EXPECT_EQ(*r, c.url);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // "%zz" has no hex digits and "%4%" only one, so both percents become "%25"; "%41" is whole and
  // stays; the last percent has nothing after it and is escaped.
  EXPECT_EQ(EscapeStrayPercent("a%zz%4%41%"), "a%25zz%254%41%25");
}

// An xdg-open stub first on PATH that records its arguments, one per line, and exits with the
// code in XDG_STUB_EXIT.
class Opener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-links-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The arguments go to a temporary name and are then renamed, so once "args" exists it is
    // complete. One line per argument would reveal an address that had been split.
    std::ofstream(dir_ / "xdg-open")
        << "#!/bin/sh\n"
           "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
        << (dir_ / "args").string() << ".tmp\"\nmv \"" << (dir_ / "args").string() << ".tmp\" \""
        << (dir_ / "args").string() << "\"\nexit ${XDG_STUB_EXIT:-0}\n";
    fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The old path stays behind the stub's folder because the stub itself needs `mv`.
    setenv("PATH", (dir_.string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("XDG_STUB_EXIT");
    fs::remove_all(dir_);
  }
  std::string Args() {
    // Waits up to 400 × 25 ms, 10 s; after that the missing file reads as empty text and the
    // comparison fails instead of hanging.
    for (int i = 0; i < 400 && !fs::exists(dir_ / "args"); ++i) std::this_thread::sleep_for(25ms);
    std::ifstream in(dir_ / "args");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(Opener, PassesTheAddressAsOneArgumentAndReportsFailures) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> failures;
  // Called on a waiter thread of LinkOpener, hence the mutex and the condition variable.
  auto on_fail = [&](const Error& e) {
    std::lock_guard lock(mu);
    failures.push_back(e.message);
    cv.notify_all();
  };
  {
    // Its destructor joins the waiters, and a waiter may need `mu` for the callback. The lock
    // taken further down is declared later, so it is released before that join.
    LinkOpener links;
    // Shell characters pass the link check and must arrive untouched, as the address is handed
    // over as one argument with no shell in between.
    const std::string url = "https://example.com/a;b$(id)&c=`x`|y";
    ASSERT_TRUE(links.Open(url, on_fail));
    EXPECT_EQ(Args(), url + "\n");

    auto refused = links.Open("file:///etc/passwd", on_fail);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "只能打开 http 或 https 开头的网址");

    fs::remove(dir_ / "args");
    // Set before Open, since the child receives the environment as it stands when it is spawned.
    setenv("XDG_STUB_EXIT", "3", 1);
    ASSERT_TRUE(links.Open("http://example.com/x", on_fail));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !failures.empty(); }));
    EXPECT_EQ(failures[0], "用默认浏览器打开 http://example.com/x 失败：xdg-open 退出码 3");
  }
  // No opener at all on PATH.
  setenv("PATH", "/nonexistent", 1);
  {
    LinkOpener links;
    // Open still succeeds: a failed spawn is reported through the callback by the waiter, just
    // like a bad exit code.
    ASSERT_TRUE(links.Open("http://example.com/y", on_fail));
    std::unique_lock lock(mu);
    // The list still holds the failure from the first block, so the new one makes two.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return failures.size() == 2; }));
    EXPECT_TRUE(failures[1].starts_with("用默认浏览器打开 http://example.com/y 失败："))
        << failures[1];
  }
  EXPECT_EQ(failures.size(), 2u);  // a refused address never reaches the callback
}

}  // namespace
}  // namespace qv::platform
