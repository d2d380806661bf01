// A name in a server folder that another process keeps exchanging with a link to a file outside
// the folder: a read lands between the walk's look at the name and the open as often as the
// exchange is fast, and must then be refused rather than follow the link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "atomicfile/serverfolder.h"
#include "support/testing.h"

namespace qv::atomicfile {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(ServerFolderRaceTest, ANameExchangedWithALinkOutIsNeverReadThroughTheLink) {
  TempDir tmp;
  const fs::path root = tmp.path() / "s1";
  WriteFile(root / "server.properties", "motd=inside\n");
  WriteFile(tmp.path() / "secret", "motd=outside\n");
  fs::create_symlink(tmp.path() / "secret", root / ".swap");
  auto sf = ServerFolder::Open(root);
  ASSERT_TRUE(sf) << sf.error().message;

  Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  std::atomic<std::uint64_t> swaps{0};
  std::jthread swapper([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (::renameat2(dir.Get(), "server.properties", dir.Get(), ".swap", RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });

  // Reads until the exchange was seen from both sides many times over; a read through the link
  // ends it at once.
  constexpr int kEnough = 3000;
  int inside = 0, refused = 0, outside = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (outside == 0 && (inside < kEnough || refused < kEnough)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "fewer than " << kEnough << " reads of each kind within 60 s: " << inside
        << " of the file, " << refused << " refused, after " << swaps << " exchanges";
    auto r = sf->Read("server.properties", 1 << 10);
    if (!r) {
      ++refused;
    } else if (*r == "motd=inside\n") {
      ++inside;
    } else {
      ++outside;
    }
  }
  swapper.request_stop();
  swapper.join();
  EXPECT_EQ(outside, 0) << inside << " reads of the file, " << refused << " refused, after "
                        << swaps << " exchanges";
}

}  // namespace
}  // namespace qv::atomicfile
