/*
 * Checks name matching, sweeping and folder making against real files in temporary folders. The
 * name test runs a table of file names through OwnName::Matches, mostly near misses that differ
 * from a good name in one respect. The two folder tests place links that lead to a second folder,
 * "theirs", and then check that its content is still there. Steps inside a folder test build on
 * each other, so their order matters.
 */
#include "atomicfile/ownfolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "support/testing.h"

namespace qv::atomicfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Each pattern is tried at the edges of its rule: one character too few or too many, a character
// outside the kind, or a prefix or suffix that is cut short or followed by more.
TEST(OwnName, MatchesOnlyWholeNamesOfTheWritersRandomPart) {
  constexpr OwnName kHexUpload = HexName("", 24, ".upload");
  constexpr OwnName kWorld = HexName("u", 18, ".upload");
  constexpr OwnName kPackage = DigitsName("", 19, 19, ".qvpack");
  constexpr OwnName kWrite = DigitsName(".quarvane-write-", 1, 20, ".tmp");
  constexpr OwnName kMkstemp = MkstempName(".backup-", ".tmp");
  constexpr OwnName kFixed = FixedName("instance.json.tmp");
  constexpr OwnName kSame = HexName("ab", 0, "ab");  // prefix and suffix alike
  const std::string hex24 = "0123456789abcdef01234567";
  struct Case {
    // A reference is enough, because the patterns are locals declared before the table and outlive
    // it.
    const OwnName& name;
    std::string file;
    bool ours;
  } cases[] = {
      {kHexUpload, hex24 + ".upload", true},
      {kHexUpload, hex24.substr(1) + ".upload", false},  // one short
      {kHexUpload, hex24 + "8.upload", false},           // one long
      {kHexUpload, "0123456789ABCDEF01234567.upload", false},
      {kHexUpload, "0123456789abcdeg01234567.upload", false},
      {kHexUpload, hex24 + ".upload.bak", false},
      {kHexUpload, hex24 + ".uploa", false},
      {kHexUpload, ".upload", false},
      {kWorld, "u" + hex24.substr(0, 18) + ".upload", true},
      {kWorld, hex24.substr(0, 19) + ".upload", false},  // no prefix, same length
      {kPackage, "1700000000000000000.qvpack", true},
      {kPackage, "170000000000000000.qvpack", false},
      {kPackage, "17000000000000000000.qvpack", false},
      {kPackage, "170000000000000000a.qvpack", false},
      {kWrite, ".quarvane-write-7.tmp", true},
      {kWrite, ".quarvane-write-18446744073709551615.tmp", true},
      {kWrite, ".quarvane-write-123456789012345678901.tmp", false},
      {kWrite, ".quarvane-write-.tmp", false},
      {kWrite, ".quarvane-write-12 .tmp", false},
      {kMkstemp, ".backup-aZ09xQ.tmp", true},
      {kMkstemp, ".backup-aZ09x.tmp", false},
      {kMkstemp, ".backup-aZ-9xQ.tmp", false},
      {kFixed, "instance.json.tmp", true},
      {kFixed, "instance.json.tmpl", false},
      {kFixed, "instance.json.tmp1", false},
      {kSame, "abab", true},
      {kSame, "ab", false},  // a prefix and a suffix never share characters
  };
  // The file name is printed on failure, since the loop would otherwise not tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(c.name.Matches(c.file), c.ours) << c.file;
}

// Only old regular files of the writer's names go; nothing is reached through a link, neither
// one at the folder's name nor one inside it.
TEST(OwnFolder, SweepRemovesOldOwnFilesAndNeverFollowsALink) {
  TempDir tmp("sweep");
  const fs::path d = tmp / "own";
  const fs::path theirs = tmp / "theirs";
  fs::create_directories(d);
  fs::create_directories(theirs);
  // Exactly two digits, so "111.up" is old enough to go but one digit too long to be ours.
  constexpr OwnName kOurs = DigitsName("", 2, 2, ".up");
  // The time is set after the write, because writing would move it back to now.
  auto make = [](const fs::path& p, std::chrono::hours age) {
    WriteFile(p, "x");
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  };
  // The ages of 23 and 25 hours lie on either side of the 24 hour limit used below.
  make(d / "10.up", 23h);
  make(d / "11.up", 25h);
  make(d / "111.up", 25h);
  make(d / "old.txt", 25h);
  make(theirs / "12.up", 25h);
  fs::create_directory(d / "13.up");
  // Aged well past the limit and named like ours, so only its being a folder can spare it.
  fs::last_write_time(d / "13.up", fs::file_time_type::clock::now() - 48h);
  fs::create_symlink(theirs / "12.up", d / "14.up");
  SweepOwnFiles(d, 24h, kOurs);
  EXPECT_TRUE(fs::exists(d / "10.up"));
  EXPECT_FALSE(fs::exists(d / "11.up"));
  EXPECT_TRUE(fs::exists(d / "111.up"));
  EXPECT_TRUE(fs::exists(d / "old.txt"));
  EXPECT_TRUE(fs::is_directory(d / "13.up"));
  EXPECT_TRUE(fs::is_symlink(d / "14.up"));
  EXPECT_TRUE(fs::exists(theirs / "12.up"));

  const fs::path link = tmp / "link";
  fs::create_directory_symlink(theirs, link);
  // The negative age rules out youth as a reason to keep "12.up": it matches the name and is a
  // regular file, so it survives only if the link at the folder's name is refused.
  SweepOwnFiles(link, -1s, kOurs);
  EXPECT_TRUE(fs::exists(theirs / "12.up"));
  SweepOwnFiles(d, -1s, kOurs);  // a negative age takes every one of ours, however young
  EXPECT_FALSE(fs::exists(d / "10.up"));
}

// The folder is the owner's alone; a link at its name gives way to it, leaving what it points to.
TEST(OwnFolder, MakesAPrivateFolderInPlaceOfALink) {
  TempDir tmp("own");
  const fs::path theirs = tmp / "theirs";
  fs::create_directories(theirs);
  WriteFile(theirs / "keep", "mine");
  // Only the parent is made as a real folder; the last name, "up", becomes the link that OwnFolder
  // has to replace.
  const fs::path dir = tmp / "cache" / "up";
  fs::create_directories(dir.parent_path());
  fs::create_directory_symlink(theirs, dir);
  ASSERT_TRUE(OwnFolder(dir));
  struct stat st{};
  // lstat looks at the name itself; stat would report a folder even if the link were still there.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 077 picks the group and other bits, so 0700 gives 0 while 0750 would give 050.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(ReadFile(theirs / "keep"), "mine");
  EXPECT_TRUE(OwnFolder(dir));  // already there
  WriteFile(tmp / "file", "x");
  // mkdirat finds the name taken by something that is not a folder, so the call fails instead of
  // replacing the file.
  EXPECT_FALSE(OwnFolder(tmp / "file"));
}

}  // namespace
}  // namespace qv::atomicfile
