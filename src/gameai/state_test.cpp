/*
 * Checks the counters, the seen map and the saved state as one chain in a temporary folder. A
 * stale day is cleared, names are met in mixed case, and the filled map then goes into a state
 * that is saved, loaded and at last replaced by broken files.
 */
#include "gameai/state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/testing.h"

namespace qv::gameai {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(GameAiState, CountersSeenHistoryAndFiles) {
  TempDir d;
  auto now = std::chrono::system_clock::now();
  Counters c;
  c.day = "2000-01-01";
  c.players["steve"] = 3;
  c.count = 3;
  c.tokens = 900;
  c.Roll(now);
  EXPECT_EQ(c.count, 0);
  EXPECT_EQ(c.tokens, 0);
  EXPECT_EQ(c.Used("Steve", false), 0);

  SeenMap seen;
  See(seen, "Steve", now - 10s);
  See(seen, "steve", now);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.begin()->first, "steve");
  // p0 to p49 are all newer than steve, so the fifty-first name pushes out the oldest, and p49,
  // seen last, comes first.
  for (int i = 0; i < 50; ++i)
    See(seen, fmt::format("p{}", i), now + std::chrono::seconds(i + 1));
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(seen.count("steve"), 0u);
  EXPECT_EQ(RecentNames(seen).front(), "p49");

  State s;
  s.counters.Roll(now);
  s.counters.players["steve"] = 2;
  s.seen = seen;
  // Of entries 0 to 149 the newest 100 come back, so the first one left is 50.
  for (int i = 0; i < 150; ++i)
    s.history.push_back({{"kind", "ask"}, {"question", std::to_string(i)}});
  ASSERT_TRUE(SaveState(d.path(), s));
  EXPECT_FALSE(std::filesystem::exists(d.path() / "gameai-state.json.tmp"));
  State back = LoadState(d.path());
  EXPECT_EQ(back.history.size(), 100u);
  EXPECT_EQ(back.history.front()["question"], "50");
  EXPECT_EQ(back.counters.Used("STEVE", false), 2);
  EXPECT_EQ(back.seen.size(), 50u);

  // Empty, not JSON: an empty state; the broken one is kept aside.
  for (const char* bad : {"", "not json"}) {
    WriteFile(d.path() / "gameai-state.json", bad);
    Loaded how;
    State e = LoadState(d.path(), &how);
    EXPECT_TRUE(e.history.empty());
    EXPECT_FALSE(how.aside.empty()) << bad;
  }
  EXPECT_TRUE(LoadState(d.path()).history.empty());  // missing
}

}  // namespace
}  // namespace qv::gameai
