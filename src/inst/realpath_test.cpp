/*
 * Checks path resolution against a real directory tree with a link to a folder, a link leading
 * outside and a dangling link. Each fixture test builds the tree anew under the temp directory and
 * removes it afterwards. The pure text functions are checked from a table without touching the
 * disk.
 */
#include "inst/realpath.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

namespace qv::inst {
namespace {

namespace fs = std::filesystem;

class RealPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("qv-real-" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "srv" / "a");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "srv" / "a" / "in.txt") << "in";
    std::ofstream(base_ / "outside" / "secret.txt") << "secret";
    fs::create_directory_symlink(base_ / "srv" / "a", base_ / "link-a");
    fs::create_directory_symlink(base_ / "outside", base_ / "srv" / "a" / "escape");
    // The target "gone" is not created, so the link itself exists but cannot be opened.
    fs::create_directory_symlink(base_ / "gone", base_ / "srv" / "a" / "dangling");
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_;
};

TEST_F(RealPathTest, LinksResolveToOneText) {
  auto a = RealPathStrict(base_ / "srv" / "a");
  auto b = RealPathStrict(base_ / "link-a");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto f = RealPathStrict(base_ / "link-a" / "in.txt");
  EXPECT_TRUE(InsideReal(*a, *f));
  auto missing = RealPathStrict(base_ / "srv" / "a" / "new" / "deeper.txt");
  ASSERT_TRUE(missing);
  // The missing part comes back as written, behind the resolved folder.
  EXPECT_EQ(*missing, *a + "/new/deeper.txt");
  auto through_dangling = RealPathStrict(base_ / "srv" / "a" / "dangling" / "x");
  ASSERT_FALSE(through_dangling);
  EXPECT_TRUE(through_dangling.error().Is(kCodePathUnresolved));
  // The lenient form climbs past the dangling link to "a" and appends "dangling/x" as plain text.
  EXPECT_EQ(RealPathLenient(base_ / "srv" / "a" / "dangling" / "x"),
            *a + "/dangling/x");
}

TEST(InsideReal, ComparesWholeComponents) {
  struct Case {
    const char* root;
    const char* path;
    bool inside;
  } cases[] = {
      {"/srv/a/", "/srv/a", true},  {"/srv/a", "/srv/a/x", true}, {"/srv/a", "/srv/ab/x", false},
      {"///", "/srv", false},       {"", "/srv", false},          {"/srv/a", "/srv/A/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(InsideReal(c.root, c.path), c.inside) << c.root << " " << c.path;
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
}

}  // namespace
}  // namespace qv::inst
