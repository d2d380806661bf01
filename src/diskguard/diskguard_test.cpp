/*
 * Exercises leases mostly with injected free-space queries, so that a full or failing disk can be
 * played without one. Each test works in its own temporary folder, and on_wait reveals whether the
 * volume's slot was busy. The tests that pass no query read the real volume, which then needs at
 * least the default 256 MiB reserve free.
 */
#include "diskguard/diskguard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "support/testing.h"

namespace qv::diskguard {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t kMiB = 1 << 20;

class DiskGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-disk-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so tmpl holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Counts what reaches it and the size of each chunk.
class CountingWriter : public atomicfile::Writer {
 public:
  // Accepts every byte, so a short count or an error seen by a test comes from the lease.
  atomicfile::IoResult Write(std::span<const char> data) override {
    chunks.push_back(data.size());
    total += data.size();
    return {data.size(), std::nullopt};
  }
  std::vector<std::size_t> chunks;
  std::int64_t total = 0;
};

TEST_F(DiskGuardTest, NoSpaceAtAcquireShowsTheFigures) {
  Options opt;
  opt.need = 100 * kMiB;
  opt.query = [](const fs::path&) -> Result<std::int64_t> { return 300 * kMiB; };
  auto lease = Acquire(Context(), dir_, opt);
  ASSERT_FALSE(lease);
  // The need is 100 MiB plus the default reserve of 256 MiB: 356 MiB, or 373293056 bytes, shown as
  // 0.35 GiB. The 300 MiB free show as 0.29 GiB.
  EXPECT_EQ(lease.error().message, "磁盘空间不够（需要保留或写入 0.35 GiB，" + dir_.string() +
                                       " 所在的磁盘只剩 0.29 GiB）");
  EXPECT_EQ(lease.error().status, 507);
  auto info = AsNoSpace(lease.error());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->need, 373293056);
  EXPECT_EQ(info->free, 314572800);
  // The failed exclusive acquire left the volume free.
  opt.need = 0;
  opt.on_wait = [] { ADD_FAILURE() << "volume still held"; };
  // With need at 0 only the 256 MiB reserve counts, and the 300 MiB free cover it.
  EXPECT_TRUE(Acquire(Context(), dir_, opt));
}

TEST_F(DiskGuardTest, StreamChecksAtEveryIntervalAndSplitsOnlyThere) {
  std::vector<std::int64_t> checked_at;
  CountingWriter inner;
  Options opt;
  opt.check_every = 64 * 1024;
  opt.query = [&](const fs::path&) -> Result<std::int64_t> {
    // Notes how many bytes had reached the inner writer when the check ran.
    checked_at.push_back(inner.total);
    return std::numeric_limits<std::int64_t>::max();
  };
  auto lease = Acquire(Context(), dir_, opt);
  ASSERT_TRUE(lease);
  // Forgets the check that Acquire made, leaving only those of the stream.
  checked_at.clear();
  auto w = (*lease)->Writer(inner);
  std::string data(200 * 1024, 'x');
  auto r = w->Write(data);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.n, data.size());
  // 200 KiB is three full intervals and 8 KiB, so the fourth check comes before the short last
  // chunk.
  EXPECT_EQ(checked_at, (std::vector<std::int64_t>{0, 65536, 131072, 196608}));
  EXPECT_EQ(inner.chunks, (std::vector<std::size_t>{65536, 65536, 65536, 8192}));
  // An empty write never enters the chunk loop, so it adds no fifth check.
  EXPECT_TRUE(w->Write({}).ok());
  EXPECT_EQ(checked_at.size(), 4u);
}

TEST_F(DiskGuardTest, LargeWriteStopsWithNoSpaceAndLeavesNoPartialFile) {
  // The disk "fills" as the temporary file grows.
  const std::int64_t start_free = 8 * kMiB;
  Options opt;
  opt.reserve = kMiB;
  opt.check_every = kMiB;
  opt.query = [&](const fs::path& d) -> Result<std::int64_t> {
    std::int64_t used = 0;
    // The copy's temporary file is expected in the same folder, so its growth lowers the free
    // space reported to the next check.
    for (auto& e : fs::directory_iterator(d)) used += static_cast<std::int64_t>(e.file_size());
    return start_free - used;
  };
  auto lease = Acquire(Context(), dir_, opt);
  ASSERT_TRUE(lease);
  std::string big(16 * kMiB, 'x');
  atomicfile::BytesReader reader(big);
  auto st = atomicfile::CopyWith(dir_ / "world.zip", reader, 0644, WrapWith(**lease));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(code::kNoSpace));
  // The need is the 1 MiB reserve, about 0.001 GiB, and less than that is free, so both figures
  // round to 0.00.
  EXPECT_EQ(st.error().message, "磁盘空间不够（需要保留或写入 0.00 GiB，" + dir_.string() +
                                    " 所在的磁盘只剩 0.00 GiB）");
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DiskGuardTest, UnknownSpaceStopsUnlessAllowed) {
  Options opt;
  opt.query = [](const fs::path&) -> Result<std::int64_t> {
    return Fail(Internal("statvfs 失败"));
  };
  auto refused = Acquire(Context(), dir_, opt);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kUnknown));
  EXPECT_EQ(refused.error().message, "查不到磁盘剩余空间，暂未继续写入：statvfs 失败");
  opt.allow_unknown = true;
  auto lease = Acquire(Context(), dir_, opt);
  ASSERT_TRUE(lease);
  CountingWriter inner;
  // The first chunk queries the disk again, so allow_unknown must hold while streaming and not
  // only at acquisition.
  EXPECT_TRUE((*lease)->Writer(inner)->Write(std::string("abc")).ok());
}

TEST_F(DiskGuardTest, NegativeCheckNeedsEverything) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  std::int64_t free = 1LL << 40;
  Options opt;
  opt.shared = true;
  // Reads free by reference, so the assignment further down changes what this same lease sees.
  opt.query = [&](const fs::path&) -> Result<std::int64_t> { return free; };
  auto lease = Acquire(Context(), dir_, opt);
  ASSERT_TRUE(lease);
  auto st = (*lease)->Check(-1);
  ASSERT_FALSE(st);
  EXPECT_EQ(AsNoSpace(st.error())->need, max);
  EXPECT_FALSE((*lease)->Check(max - 10));  // the sum would overflow
  free = max;
  // Free space equal to the need is enough, so even the largest need passes here.
  EXPECT_TRUE((*lease)->Check(-1));
}

TEST_F(DiskGuardTest, MissingFolderIsMeasuredOnNearestAncestor) {
  fs::path seen;
  Options opt;
  opt.shared = true;
  opt.query = [&](const fs::path& d) -> Result<std::int64_t> {
    seen = d;
    return 1LL << 40;
  };
  ASSERT_TRUE(Acquire(Context(), dir_ / "not" / "yet" / "file.jar", opt));
  // Three missing levels, file.jar, yet and not, are climbed before a folder exists.
  EXPECT_EQ(seen, dir_);
  std::ofstream(dir_ / "a.txt") << "x";
  ASSERT_TRUE(Acquire(Context(), dir_ / "a.txt", opt));
  EXPECT_EQ(seen, dir_);
  EXPECT_GT(*Free(dir_), 0);
}

TEST_F(DiskGuardTest, ExclusiveLeasesOnOneVolumeTakeTurns) {
  // Default options make this lease exclusive, and it stays open until the explicit Close below.
  auto first = Acquire(Context(), dir_, {});
  ASSERT_TRUE(first);

  // A shared lease never waits.
  Options shared;
  shared.shared = true;
  ASSERT_TRUE(Acquire(Context(), dir_, shared));

  std::atomic<int> waits = 0;
  std::atomic<bool> second_in = false;
  fs::create_directory(dir_ / "other");
  std::jthread second([&] {
    Options opt;
    opt.on_wait = [&] { ++waits; };
    // The gate is keyed by device and not by folder, so this sibling folder meets the same slot.
    auto lease = Acquire(Context(), dir_ / "other", opt);  // same volume
    ASSERT_TRUE(lease);
    second_in = true;
  });
  if (!testsupport::Eventually([&] { return waits > 0; }, std::chrono::seconds(10),
                               std::chrono::milliseconds(1))) {
    (void)(*first)->Close();  // lets the second lease in, so the thread can be joined
    FAIL() << "the second exclusive lease on the volume never waited";
  }
  // Still waiting a while later: the first lease holds it out.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(second_in);

  // A waiter whose context ends leaves, without disturbing the holder.
  auto timed = Acquire(Context().WithTimeout(std::chrono::milliseconds(20)), dir_, {});
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(code::kDeadline));
  // The timed-out waiter dropped only its own reference; had it freed the slot, the second lease
  // would be in by now.
  EXPECT_FALSE(second_in);

  ASSERT_TRUE((*first)->Close());
  // The second lease may already hold the slot, so a repeated Close must not release it again.
  ASSERT_TRUE((*first)->Close());
  second.join();
  EXPECT_TRUE(second_in);
  EXPECT_EQ(waits, 1);
}

TEST_F(DiskGuardTest, EndedContextStopsTheStream) {
  std::stop_source src;
  auto lease = Acquire(Context(src.get_token()), dir_, {});
  ASSERT_TRUE(lease);
  CountingWriter inner;
  auto w = (*lease)->Writer(inner);
  const std::string abc = "abc";
  ASSERT_TRUE(w->Write(abc).ok());
  src.request_stop();
  // Only 3 bytes have passed, so no space check is due; the context test before the chunk is what
  // stops this write.
  auto r = w->Write(abc);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->Is(code::kCanceled));
  // Still the 3 bytes of the first write: the refused chunk never reached the inner writer.
  EXPECT_EQ(inner.total, 3);
}

}  // namespace
}  // namespace qv::diskguard
