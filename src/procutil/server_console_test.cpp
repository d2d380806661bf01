// A real JVM running the fake server, started through the process layer in the cleaned
// environment, its output read line by line into a Console as the instance manager does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "fixtures/fakeserver/fakeserver.h"
#include "platform/process.h"
#include "procutil/console.h"
#include "procutil/env.h"

namespace qv::procutil {
namespace {

using namespace std::chrono_literals;

// Waits on the subscription for a line containing `needle`.
std::optional<std::string> WaitFor(Subscription& sub, std::string_view needle,
                                   std::chrono::milliseconds limit = 60s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto line = sub.Next(100ms); line && line->find(needle) != std::string::npos) return line;
  }
  return std::nullopt;
}

TEST(ServerConsoleTest, FakeServerRunsInCleanEnvironmentIntoConsole) {
  auto dir =
      std::filesystem::temp_directory_path() / ("qv-procutil-server-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  fakeserver::PrepareDir(dir);
  // A user's Java settings must not reach the server: the JVM announces them on stderr.
  setenv("JAVA_TOOL_OPTIONS", "-Dqv.leak=1", 1);
  auto env = CleanEnv();
  unsetenv("JAVA_TOOL_OPTIONS");

  auto started = platform::Process::Start(
      {.args = {fakeserver::JavaPath().string(), "-jar", fakeserver::JarPath().string(), "nogui"},
       .dir = dir,
       .env = env,
       .stderr_mode = platform::ErrMode::kMerge});
  ASSERT_TRUE(started) << started.error().message;
  auto& proc = **started;

  Console console;
  auto sub = console.Subscribe();
  std::jthread reader([&] {
    std::string pending;
    char buf[65536];
    for (;;) {
      auto n = proc.ReadStdout(buf);
      if (!n || *n == 0) break;
      pending.append(buf, *n);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = pending.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        console.Append(std::move(line));
      }
      pending.erase(0, start);
    }
  });

  ASSERT_TRUE(WaitFor(sub, "Done (")) << "server did not start";
  for (const auto& l : console.Lines()) {
    EXPECT_EQ(l.find("Picked up JAVA_TOOL_OPTIONS"), std::string::npos) << l;
  }
  ASSERT_TRUE(proc.Write("list\n").has_value());
  ASSERT_TRUE(WaitFor(sub, "players online"));

  // A burst larger than the console: the kept lines stay capped and end with the newest.
  ASSERT_TRUE(proc.Write("fake:spam 3500\nfake:print spam-finished\n").has_value());
  auto until = std::chrono::steady_clock::now() + 60s;
  std::vector<std::string> lines;
  do {
    std::this_thread::sleep_for(20ms);
    lines = console.Lines();
  } while ((lines.empty() || lines.back().find("spam-finished") == std::string::npos) &&
           std::chrono::steady_clock::now() < until);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("spam-finished"), std::string::npos);
  EXPECT_EQ(lines.size(), kConsoleLines);
  auto held = sub.Drain();
  std::size_t held_bytes = 0;
  for (auto& l : held) held_bytes += l.size();
  EXPECT_TRUE(held.size() <= kSubscriberQueue || held_bytes <= kSubscriberBytes)
      << "the idle subscriber kept at most its queue: " << held.size() << " lines, " << held_bytes
      << " bytes";

  ASSERT_TRUE(proc.Write("stop\n").has_value());
  auto st = proc.Wait(60s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Ok()) << st->Describe();
  reader.join();
  EXPECT_TRUE(WaitFor(sub, "Stopping server", 5s)) << "lines queued before exit stay readable";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qv::procutil
