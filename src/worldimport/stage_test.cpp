/*
 * These tests drive staging from both ends: ResolveMoves, which turns scanned files and move rules
 * into destinations, and StageFiles, which copies them under a server folder. The end-to-end cases
 * build a source in a temporary folder, open it as a folder or a zip, resolve it onto "world" and
 * stage it. Results are judged by what lies on disk and by exact error text, so rewording a
 * message breaks them. The opened source has to stay alive through StageFiles, because staged
 * entries point into its scan.
 */
#include "worldimport/stage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>

#include "atomicfile/serverfolder.h"
#include "support/testing.h"
#include "support/zipfile.h"
#include "winname/winname.h"

namespace fs = std::filesystem;
using namespace qv::testsupport;
using namespace qv::worldimport;

namespace {

// Fills in the path and its folded form and leaves the other fields at their defaults, which is
// enough for ResolveMoves. The result holds pointers into this vector; a temporary made inside the
// same full expression as Staged lives long enough.
std::vector<SourceEntry> Entries(std::vector<std::string> rels) {
  std::vector<SourceEntry> out;
  for (auto& r : rels) {
    SourceEntry e;
    e.rel = r;
    e.fold = qv::winname::Fold(r);
    out.push_back(e);
  }
  return out;
}

// Flattens a result, or its error message, into one string so a single comparison covers both
// outcomes. A staged file leaves a space after it, hence "level.dat>world/level.dat |" when
// nothing was left out.
std::string Staged(const qv::Result<Resolved>& r) {
  if (!r) return r.error().message;
  std::string out;
  for (const auto& s : r->staged) out += s.e->rel + ">" + s.to + " ";
  out += "|";
  for (const auto& l : r->left_out) out += " " + l;
  return out;
}

TEST(Stage, ResolveMoves) {
  auto files =
      Entries({"a/b/c.mca", "a/d.dat", "region/SESSION.LOCK", "icon.png",
               "world_nether/DIM-1/region/r.0.0.mca", "world_nether/level.dat", "stray.txt"});
  // The deepest matching rule wins whatever the order: a/b/c.mca follows "a/b" to y although "a"
  // comes first. Likewise the DIM-1 move beats the exclusion of its parent world_nether.
  // region/SESSION.LOCK is expected in neither list, while stray.txt, which no rule matches, is
  // reported as left out.
  EXPECT_EQ(Staged(ResolveMoves(files,
                                {{"a", "x"},
                                 {"a/b", "y"},
                                 {"icon.png", "world/icon.png"},
                                 {"world_nether/DIM-1", "world/DIM-1"}},
                                {"world_nether"})),
            "a/b/c.mca>y/c.mca a/d.dat>x/d.dat icon.png>world/icon.png "
            "world_nether/DIM-1/region/r.0.0.mca>world/DIM-1/region/r.0.0.mca | "
            "world_nether/level.dat stray.txt");
  // An empty source prefix matches from the root, so the whole candidate moves under "world".
  EXPECT_EQ(Staged(ResolveMoves(Entries({"level.dat"}), {{"", "world"}}, {})),
            "level.dat>world/level.dat |");
  // Destinations that differ only in letter case count as one place, and the whole resolve fails
  // instead of one file overwriting the other.
  EXPECT_EQ(
      Staged(ResolveMoves(Entries({"Data/x.dat", "data/x.dat"}), {{"", "world"}}, {})),
      "两个文件会落到同一个位置（Data/x.dat 和 data/x.dat → world/data/x.dat），没法自动整理");
}

TEST(Stage, CopiesWithTimesAndChecksSizes) {
  TempDir t;
  fs::path src_dir = t / "map";
  WriteFile(src_dir / "level.dat", "LEVEL");
  WriteFile(src_dir / "region" / "r.0.0.mca", std::string(3 << 20, 'r'));
  WriteFile(src_dir / "empty.dat", "");
  // 300 days back, so a copy that merely got the current time cannot pass the time check below.
  auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 300);
  for (auto* f : {"level.dat", "region/r.0.0.mca", "empty.dat"})
    fs::last_write_time(src_dir / f, when);
  auto src = OpenFolder(qv::Context(), src_dir);
  ASSERT_TRUE(src);
  auto r = ResolveMoves((*src)->Files(), {{"", "world"}}, {});
  ASSERT_TRUE(r);
  fs::path stage = t / "new";
  std::vector<std::pair<int64_t, int64_t>> progress;
  StageOptions o;
  o.progress = [&](int64_t d, int64_t n) { progress.push_back({d, n}); };
  ASSERT_TRUE(StageFiles(qv::Context(), **src, r->staged, t.path(), "new", o));
  EXPECT_EQ(ReadFile(stage / "world" / "level.dat"), "LEVEL");
  EXPECT_EQ(fs::file_size(stage / "world" / "region" / "r.0.0.mca"), 3u << 20);
  for (auto* f : {"level.dat", "region/r.0.0.mca", "empty.dat"}) {
    EXPECT_EQ(fs::last_write_time(stage / "world" / f), when) << f;
  }
  // The last report must have done equal to total: 3145728 + 5 + 0 = 3145733 bytes, the empty file
  // adding nothing.
  EXPECT_EQ(progress.back(), std::make_pair(int64_t((3 << 20) + 5), int64_t((3 << 20) + 5)));
  EXPECT_EQ(StagedDirs(t.path(), "new", "world", r->staged).value(), std::vector<std::string>{"world"});
  // No staged file accounts for this folder, so StagedDirs must refuse it instead of passing it on
  // to the swap.
  WriteFile(stage / "world_the_end" / "x", "x");
  EXPECT_EQ(StagedDirs(t.path(), "new", "world", r->staged).error().message,
            "暂存区里多出了「world_the_end」，没有替换任何文件");

  // Free space: exactly the sum plus the reserve passes, one byte less is refused.
  int64_t sum = (3 << 20) + 5;
  // The reserve is 256 MiB, so the need is 3145733 + 268435456 = 271581189 bytes; 271581188 free
  // is refused.
  for (int64_t free : {sum + (256LL << 20), sum + (256LL << 20) - 1}) {
    StageOptions q;
    q.query = [free](const fs::path&) -> qv::Result<int64_t> { return free; };
    // A folder name per run keeps the files of the passing run from upsetting the check that the
    // refused run wrote nothing.
    const std::string s2rel = "n" + std::to_string(free);
    fs::path s2 = t / s2rel;
    auto st = StageFiles(qv::Context(), **src, r->staged, t.path(), s2rel, q);
    if (free == sum + (256LL << 20)) {
      EXPECT_TRUE(st) << st.error().message;
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kStageNoSpace));
      EXPECT_EQ(st.error().data["need"], sum + (256LL << 20));
      EXPECT_FALSE(fs::exists(s2 / "world" / "level.dat"));
    }
  }
  // A destination outside the staging folder.
  std::vector<StagedFile> out = {{&(*src)->Files()[0], "../x"}};
  // The entry is built by hand, bypassing ResolveMoves, to show that StageFiles checks
  // destinations itself.
  EXPECT_EQ(StageFiles(qv::Context(), **src, out, t.path(), "n3").error().message, "落点越界：../x");
}

// The staging folder reached through a link that leads out of the server folder: nothing is
// written there, and the refusal says so.
TEST(Stage, NothingIsStagedThroughALinkThatLeadsOut) {
  TempDir t;
  WriteFile(t / "map" / "level.dat", "LEVEL");
  fs::create_directories(t / "outside");
  fs::create_directories(t / "srv" / ".quarvane");
  // The first link sits two levels above the staging folder; the second is the staging folder
  // itself.
  for (const char* link : {".quarvane/world-import", "new"}) {
    SCOPED_TRACE(link);
    fs::create_directory_symlink(t / "outside", t / "srv" / link);
    auto src = OpenFolder(qv::Context(), t / "map");
    ASSERT_TRUE(src);
    auto r = ResolveMoves((*src)->Files(), {{"", "world"}}, {});
    ASSERT_TRUE(r);
    std::string stage = std::string(link) == "new" ? "new" : std::string(link) + "/w1/new";
    auto st = StageFiles(qv::Context(), **src, r->staged, t / "srv", stage);
    EXPECT_FALSE(st) << "went through the link";
    if (!st) {
      EXPECT_TRUE(st.error().Is(qv::atomicfile::kCodeOutside)) << st.error().message;
    }
    // An empty folder also rules out stray directories such as w1, not just files.
    EXPECT_TRUE(fs::is_empty(t / "outside"));
    fs::remove(t / "srv" / link);
    fs::remove_all(t / "outside");
    fs::create_directories(t / "outside");
  }
}

TEST(Stage, ArchiveMemberLongerThanRecorded) {
  TempDir t;
  RawZip z;
  // The member holds 16 bytes but is given a recorded size of 5. Opening the archive still
  // succeeds; the mismatch has to surface while copying.
  z.AddStored("level.dat", "LEVEL-DAT-LONGER", 5);
  z.Write(t / "m.zip");
  auto src = OpenZip(qv::Context(), t / "m.zip");
  ASSERT_TRUE(src) << src.error().message;
  auto r = ResolveMoves((*src)->Files(), {{"", "world"}}, {});
  ASSERT_TRUE(r);
  auto st = StageFiles(qv::Context(), **src, r->staged, t.path(), "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "压缩包里的 level.dat 实际大小和记录的不一样，这个包被改过或者坏了");
}

// A folder file that changed after the scan is caught whichever way it is copied: inside the
// kernel (source and staging folder on one file system) or through the buffer (the source on
// another one, here a memory file system).
TEST(Stage, FolderFilesThatChangedAreCaughtEitherWay) {
  TempDir t;
  std::vector<std::pair<std::string, fs::path>> homes = {{"same file system", t / "src"}};
  // The memory file system lies outside TempDir, so this removes its folder on scope exit. The
  // error_code overload keeps the destructor from throwing.
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } shm{fs::path("/dev/shm") / ("qv_stage_test_" + std::to_string(::getpid()))};
  if (fs::is_directory("/dev/shm")) homes.push_back({"another file system", shm.p / "src"});
  // kLonger and kShorter change the size by one byte and get the old time back, so size alone must
  // give them away; kTouched keeps the size and moves the time by five seconds.
  enum Change { kNone, kLonger, kShorter, kTouched };
  for (const auto& [where, root] : homes) {
    for (Change c : {kNone, kLonger, kShorter, kTouched}) {
      SCOPED_TRACE(where + " " + std::to_string(c));
      fs::path dir = root / std::to_string(c);
      const std::string big(9 << 20, 'b');  // more than one step of a copy inside the kernel
      WriteFile(dir / "level.dat", "LEVEL");
      WriteFile(dir / "region" / "r.0.0.mca", big);
      auto src = OpenFolder(qv::Context(), dir);
      ASSERT_TRUE(src);
      auto r = ResolveMoves((*src)->Files(), {{"", "world"}}, {});
      ASSERT_TRUE(r);
      fs::path mca = dir / "region" / "r.0.0.mca";
      // Read before the rewrite, which would otherwise replace the time that the scan saw.
      auto when = fs::last_write_time(mca);
      if (c == kLonger) WriteFile(mca, big + "x");
      if (c == kShorter) WriteFile(mca, big.substr(1));
      if (c != kNone) fs::last_write_time(mca, c == kTouched ? when + std::chrono::seconds(5) : when);
      const std::string rel = "new-" + std::to_string(homes.size()) + where + std::to_string(c);
      fs::path stage = t / rel;
      auto st = StageFiles(qv::Context(), **src, r->staged, t.path(), rel);
      if (c == kNone) {
        ASSERT_TRUE(st) << st.error().message;
        EXPECT_EQ(ReadFile(stage / "world" / "region" / "r.0.0.mca"), big);
        EXPECT_EQ(fs::last_write_time(stage / "world" / "region" / "r.0.0.mca"), when);
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message,
                  "来源里的 region/r.0.0.mca 在复制期间变了。请先关掉正在使用这张地图的程序，再重新检测");
      }
    }
  }
  // A cancelled run writes nothing.
  auto src = OpenFolder(qv::Context(), t / "src" / "0");
  ASSERT_TRUE(src);
  auto r = ResolveMoves((*src)->Files(), {{"", "world"}}, {});
  std::stop_source stop;
  stop.request_stop();
  auto st = StageFiles(qv::Context(stop.get_token()), **src, r->staged, t.path(), "cancelled");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(qv::code::kCanceled)) << st.error().message;
  EXPECT_FALSE(fs::exists(t / "cancelled" / "world" / "level.dat"));
}

}  // namespace
