// What earlier runs left, cleaned off the start's way: only what is older than this run, only by
// the names the program gives, never through a link.
#include "inst/leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testing.h"

namespace qv::inst {
namespace {

namespace fs = std::filesystem;
using testsupport::Names;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(SweepEarlierRunsTest, OnlyWhatEarlierRunsLeftGoesAndNothingThroughALink) {
  TempDir tmp("qv_sweep");
  const fs::path data = tmp.path() / "data";
  const fs::path launch = data / "cache" / "launch";
  const fs::path backups = tmp.path() / "backups";
  // Left by an earlier run...
  WriteFile(launch / "run-Old001" / "libraries" / "x.jar", "x");
  WriteFile(backups / "W" / ".backup-Old001.tmp", "half");
  WriteFile(backups / "W" / ".quarvane-write-1.tmp", "half");
  const auto before = fs::file_time_type::clock::now() + std::chrono::seconds(1);
  const auto before_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch() + std::chrono::seconds(1))
          .count();
  // ...and made by this run since it began: a start's own folder, a backup being written.
  WriteFile(launch / "run-New001" / "server.jar", "x");
  WriteFile(backups / "W" / ".backup-New001.tmp", "half");
  for (const fs::path& p : {launch / "run-New001", backups / "W" / ".backup-New001.tmp"}) {
    fs::last_write_time(p, before + std::chrono::seconds(5));
  }
  WriteFile(backups / "W" / "20240101-000000.000000000.zip", "kept");
  SweepEarlierRuns({data, {}, {}, {backups.string()}}, before_ns, {});
  EXPECT_EQ(Names(launch), std::vector<std::string>{"run-New001"});
  EXPECT_EQ(Names(backups / "W"),
            (std::vector<std::string>{".backup-New001.tmp", "20240101-000000.000000000.zip"}));

  // A link at the cache's launch folder leads to the person's own files: never entered.
  const fs::path theirs = tmp.path() / "theirs";
  WriteFile(theirs / "run-Old002" / "keep.txt", "the person's");
  fs::last_write_time(theirs / "run-Old002", before - std::chrono::hours(1));
  fs::remove_all(launch);
  fs::create_directory_symlink(theirs, launch);
  SweepEarlierRuns({data, {}, {}, {}}, before_ns, {});
  EXPECT_TRUE(fs::exists(theirs / "run-Old002" / "keep.txt"));
  // Asked to stop, it leaves the rest for the next start.
  fs::remove(launch);
  WriteFile(launch / "run-Old003" / "x", "x");
  std::stop_source stop;
  stop.request_stop();
  SweepEarlierRuns({data, {}, {}, {}}, before_ns, stop.get_token());
  EXPECT_TRUE(fs::exists(launch / "run-Old003"));
}

}  // namespace
}  // namespace qv::inst
