#include "atomicfile/aside.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "atomicfile/serverfolder.h"
#include "support/testing.h"

namespace qv::atomicfile {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::Names;
using testsupport::TempDir;
using testsupport::WriteFile;

// A damaged document of a server folder is kept beside where it lay, under a name nothing held,
// and a folder on the way that leads out of the server folder is refused, nothing moved there.
TEST(MoveAsideIn, KeepsTheDocumentInsideAndNeverMovesThroughALinkOut) {
  TempDir tmp;
  const fs::path root = tmp.path() / "server";
  const fs::path outside = tmp.path() / "outside";
  WriteFile(root / "gameai.json", "first");
  WriteFile(outside / "gameai.json", "not the server's");
  fs::create_directory_symlink(outside, root / "config");
  auto sf = ServerFolder::Open(root);
  ASSERT_TRUE(sf) << sf.error().message;

  auto first = MoveAsideIn(*sf, "gameai.json");
  ASSERT_TRUE(first) << first.error().message;
  WriteFile(root / "gameai.json", "second");
  auto second = MoveAsideIn(*sf, "gameai.json");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), root);
  EXPECT_TRUE(first->filename().string().starts_with("gameai.json.broken-"));
  EXPECT_EQ(ReadFile(*first), "first");
  EXPECT_EQ(ReadFile(*second), "second");

  EXPECT_FALSE(MoveAsideIn(*sf, "config/gameai.json"));
  EXPECT_EQ(Names(outside), std::vector<std::string>{"gameai.json"});
}

}  // namespace
}  // namespace qv::atomicfile
