#include "atomicfile/keptfolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "atomicfile/aside.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/ownfolder.h"
#include "platform/fs.h"
#include "support/testing.h"

namespace qv::atomicfile {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr uid_t kNobody = 65534;

// The data folder's door over a folder of the test, with a refusal that says what it was given:
// "<what>|<tree>|<at>".
class DataDoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
    data_ = tmp_.path() / "data";
    for (const char* d : {"a/b", "c"}) fs::create_directories(data_ / d);
    WriteFile(data_ / "a" / "b" / "f.txt", "mine");
    WriteFile(data_ / "c" / "g.txt", "mine too");
    SetRefusal([](std::string_view what, const fs::path& tree, const fs::path& at,
                  const platform::Owner&) {
      return Error(403, fmt::format("{}|{}|{}", what, tree.string(), at.string()))
          .WithCode(kCodeNotOwn);
    });
    auto door = KeptFolder::Open(data_, "数据文件夹里的");
    ASSERT_TRUE(door) << door.error().message;
    SetDataFolder(std::move(*door));
  }
  void TearDown() override {
    SetDataFolder(std::nullopt);
    SetRefusal(nullptr);
  }

  // The refusal names the entry at fault inside the first folder of the use.
  void ExpectRefused(const Error& e, const fs::path& tree, const fs::path& at) {
    EXPECT_TRUE(e.Is(kCodeNotOwn)) << e.message;
    EXPECT_EQ(e.message, fmt::format("数据文件夹里的|{}|{}", tree.string(), at.string()));
  }

  static void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

  TempDir tmp_{"qv_keptfolder"};
  fs::path data_;
};

TEST_F(DataDoorTest, AnEntryOthersMayChangeRefusesWhatUsesItAndNothingElse) {
  const fs::path b = data_ / "a" / "b";
  const fs::path f = b / "f.txt";
  struct Case {
    std::string name;
    std::function<void()> lay;
    fs::path at;
  };
  const std::vector<Case> cases = {
      {"their file", [&] { ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0); }, f},
      {"their folder", [&] { ASSERT_EQ(::chown(b.c_str(), kNobody, kNobody), 0); }, b},
      {"a folder open to all", [&] { fs::permissions(b, fs::perms(0777)); }, b},
      // Inside what the program keeps, a name others may add is new content, sticky or not.
      {"a sticky folder open to all", [&] { ::chmod(b.c_str(), 01777); }, b},
      {"a file open to all", [&] { fs::permissions(f, fs::perms(0666)); }, f},
      {"an access list on the file", [&] { Run("setfacl -m u:65534:rw '" + f.string() + "'"); }, f},
      {"a default access list on the folder",
       [&] { Run("setfacl -d -m u:65534:rwx '" + b.string() + "'"); }, b},
      {"their link on the way",
       [&] {
         fs::rename(b, data_ / "a" / "real-b");
         fs::create_directory_symlink("real-b", b);
         ASSERT_EQ(::lchown(b.c_str(), kNobody, kNobody), 0);
       },
       b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Run("rm -rf '" + (data_ / "a").string() + "' && mkdir -p '" + b.string() +
        "' && printf mine > '" + f.string() + "'");
    c.lay();
    auto read = ReadRegular(f, 100);
    ASSERT_FALSE(read);
    ExpectRefused(read.error(), data_ / "a", c.at);
    // Another folder of the data folder is used as ever.
    auto other = ReadRegular(data_ / "c" / "g.txt", 100);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ(*other, "mine too");
  }
}

TEST_F(DataDoorTest, EveryPathHelperGoesThroughTheDoorAndChangesNothingPastAFault) {
  const fs::path a = data_ / "a";
  fs::permissions(a, fs::perms(0777));
  const fs::path f = a / "b" / "f.txt";
  struct Case {
    std::string name;
    std::function<std::optional<Error>()> use;
  };
  const auto err = [](auto r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<Case> cases = {
      {"ReadRegular", [&] { return err(ReadRegular(f, 100)); }},
      {"OpenRegular", [&] { return err(OpenRegular(f, O_RDONLY, 0)); }},
      {"OpenAppend", [&] { return err(OpenAppend(f, 0600)); }},
      {"OpenTruncate", [&] { return err(OpenTruncate(f, 0600)); }},
      {"Write", [&] { return err(Write(f, "theirs", 0600)); }},
      {"WriteProtected", [&] { return err(WriteProtected(f, "theirs", 0600)); }},
      {"MakeFolders", [&] { return err(MakeFolders(a / "b" / "new")); }},
      {"RemoveFile", [&] { return err(RemoveFile(f)); }},
      {"ListFolder", [&] { return err(ListFolder(a / "b")); }},
      {"EntryAt", [&] { return err(EntryAt(f)); }},
      {"MoveAside", [&] { return err(MoveAside(f)); }},
      {"MoveTo", [&] { return err(MoveTo(data_ / "c" / "g.txt", a / "b" / "g.txt")); }},
      {"OwnFolder", [&] { return err(OwnFolder(a / "b" / "own")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = c.use();
    ASSERT_TRUE(e);
    ExpectRefused(*e, a, a);
  }
  SweepOwnFiles(a / "b", std::chrono::seconds(-1), FixedName("f.txt"));
  EXPECT_EQ(ReadFile(f), "mine");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(a / "b")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"f.txt"});
  EXPECT_EQ(ReadFile(data_ / "c" / "g.txt"), "mine too");
}

TEST_F(DataDoorTest, ALinkThePersonMadeIsFollowedAndWhereItLeadsIsJudged) {
  const fs::path out = tmp_.path() / "out";
  // [link in the data folder, where it leads (made with its own mode), entry at fault or none]
  struct Case {
    std::string link;
    fs::path target;
    std::function<void()> lay;
    fs::path at;
  };
  const auto folder = [](const fs::path& p, unsigned mode) {
    fs::create_directories(p);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  const std::vector<Case> cases = {
      {"disk2", out / "disk2" / "backups", [&] { folder(out / "disk2" / "backups", 0755); }, {}},
      // Above where it leads, a folder shared with the sticky bit (as /tmp) moves nothing of ours.
      {"sticky",
       out / "sticky" / "backups",
       [&] {
         folder(out / "sticky", 01777);
         folder(out / "sticky" / "backups", 0700);
       },
       {}},
      {"open", out / "open" / "backups",
       [&] {
         folder(out / "open", 0777);
         folder(out / "open" / "backups", 0700);
       },
       out / "open"},
      // The folder it leads to is what is kept: a name others may add there is content.
      {"openkept", out / "openkept", [&] { folder(out / "openkept", 01777); }, out / "openkept"},
      {"theirs", out / "theirs",
       [&] {
         folder(out / "theirs", 0755);
         ASSERT_EQ(::chown((out / "theirs").c_str(), kNobody, kNobody), 0);
       },
       out / "theirs"},
      // Back into the data folder: the way there is judged from the top again.
      {"inside", data_ / "c", [] {}, {}},
      {"inside-bad", data_ / "bad", [&] { folder(data_ / "bad", 0777); }, data_ / "bad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    c.lay();
    WriteFile(c.target / "x.txt", "there");
    fs::create_directory_symlink(c.target, data_ / c.link);
    auto read = ReadRegular(data_ / c.link / "x.txt", 100);
    if (c.at.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(*read, "there");
      auto listed = ListFolder(data_ / c.link);
      ASSERT_TRUE(listed) << listed.error().message;
      continue;
    }
    ASSERT_FALSE(read);
    // Named where it really is when the way leads back into the data folder.
    const bool back = c.at.parent_path() == data_;
    ExpectRefused(read.error(), back ? c.at : data_ / c.link, c.at);
  }
  // Another user's link is theirs to point elsewhere at any time.
  fs::create_directory_symlink(out / "disk2" / "backups", data_ / "their-link");
  ASSERT_EQ(::lchown((data_ / "their-link").c_str(), kNobody, kNobody), 0);
  auto read = ReadRegular(data_ / "their-link" / "x.txt", 100);
  ASSERT_FALSE(read);
  ExpectRefused(read.error(), data_ / "their-link", data_ / "their-link");
  // At the last name a link is refused as ever: a document is never read through one.
  fs::create_symlink("g.txt", data_ / "c" / "link.txt");
  auto last = ReadRegular(data_ / "c" / "link.txt", 100);
  ASSERT_FALSE(last);
  EXPECT_EQ(platform::ErrnoOf(last.error()), ELOOP);
}

TEST_F(DataDoorTest, AFolderIsListedWithEachEntryJudgedAndAnyAtFaultRefusesTheListing) {
  WriteFile(data_ / "c" / "h.txt", "mine");
  auto listed = ListFolder(data_ / "c");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "g.txt");
  EXPECT_EQ((*listed)[0].kind, EntryKind::kFile);
  EXPECT_EQ((*listed)[0].info.size, 8);
  ASSERT_EQ(::chown((data_ / "c" / "h.txt").c_str(), kNobody, kNobody), 0);
  listed = ListFolder(data_ / "c");
  ASSERT_FALSE(listed);
  ExpectRefused(listed.error(), data_ / "c", data_ / "c" / "h.txt");
  // Through a kept folder of its own (the backups folder), the tree is the server's folder.
  auto door = DataFolder();
  auto backups = door->Sub("c", "备份文件夹");
  ASSERT_TRUE(backups) << backups.error().message;
  auto through = backups->List("");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message,
            fmt::format("备份文件夹|{}|{}", (data_ / "c" / "h.txt").string(),
                        (data_ / "c" / "h.txt").string()));
}

// A corner of the data folder a part of the program keeps its things in: every use by a name
// inside it goes through the door, and a refusal names the data folder's first folder on the way,
// as a use by the whole path would.
TEST_F(DataDoorTest, ACornerOfTheDataFolderRefusesWhatUsesAnEntryAtFaultAndNamesItFromTheTop) {
  auto outside = KeptAt(tmp_.path() / "elsewhere");
  ASSERT_FALSE(outside);
  auto corner = KeptAt(data_ / "a", /*make=*/false);
  ASSERT_TRUE(corner) << corner.error().message;
  const fs::path b = data_ / "a" / "b";
  const fs::path f = b / "f.txt";
  const auto err = [](auto r) -> std::optional<Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  const std::vector<std::pair<std::string, std::function<std::optional<Error>()>>> uses = {
      {"Read", [&] { return err(corner->Read("b/f.txt", 100)); }},
      {"OpenRegular", [&] { return err(corner->OpenRegular("b/f.txt", O_RDONLY)); }},
      {"Write", [&] { return err(corner->Write("b/f.txt", "theirs", 0600)); }},
      {"Entry", [&] { return err(corner->Entry("b/f.txt")); }},
      {"MoveAside", [&] { return err(corner->MoveAside("b/f.txt")); }},
      {"RemoveAll", [&] { return err(corner->RemoveAll("b/f.txt")); }},
      {"SizeOf", [&] { return err(corner->SizeOf("b/f.txt")); }},
      {"Own", [&] { return err(corner->Own("b/own")); }},
      {"Within", [&] { return err(corner->Within("b")); }},
  };
  // Another user's folder on the way, and their file at the end of it.
  ASSERT_EQ(::chown(b.c_str(), kNobody, kNobody), 0);
  for (const auto& [use, call] : uses) {
    SCOPED_TRACE(use);
    auto e = call();
    ASSERT_TRUE(e);
    ExpectRefused(*e, data_ / "a", b);
  }
  corner->Sweep("b", std::chrono::seconds(-1), FixedName("f.txt"));
  EXPECT_EQ(ReadFile(f), "mine");
  EXPECT_EQ(fs::directory_iterator(b)->path().filename(), "f.txt");
  ASSERT_EQ(::chown(b.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(f.c_str(), kNobody, kNobody), 0);
  for (const auto& use : {0, 1}) {
    auto e = uses[use].second();
    ASSERT_TRUE(e);
    ExpectRefused(*e, data_ / "a", f);
  }
  // The owner's own file is used by its name in the corner.
  ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);
  ASSERT_TRUE(corner->Write("b/g.txt", "new", 0600));
  EXPECT_EQ(*corner->Read("b/g.txt", 100), "new");
  auto aside = corner->MoveAside("b/g.txt");
  ASSERT_TRUE(aside) << aside.error().message;
  EXPECT_EQ(ReadFile(*aside), "new");
  EXPECT_FALSE(corner->Entry("b/g.txt")->has_value());
}

// Taking a tree apart never follows a link in it, and what it is asked to remove is all it
// removes; sizes are counted the same way.
TEST_F(DataDoorTest, ATreeIsRemovedAndMeasuredByDescriptorWithoutFollowingItsLinks) {
  const fs::path out = tmp_.path() / "out";
  fs::create_directories(out);
  WriteFile(out / "keep.txt", "not ours to remove");
  const fs::path tree = data_ / "c" / "tree";
  fs::create_directories(tree / "d" / "e");
  WriteFile(tree / "one", "12345");
  WriteFile(tree / "d" / "e" / "two", "123");
  fs::create_directory_symlink(out, tree / "d" / "out");
  fs::create_symlink(out / "keep.txt", tree / "keep-link");
  auto c = KeptAt(data_ / "c");
  ASSERT_TRUE(c) << c.error().message;
  auto size = c->SizeOf("tree");
  ASSERT_TRUE(size) << size.error().message;
  EXPECT_EQ(*size, 8);
  EXPECT_EQ(*c->SizeOf("tree/one"), 5);
  EXPECT_EQ(*c->SizeOf("missing"), 0);
  auto removed = c->RemoveAll("tree");
  ASSERT_TRUE(removed) << removed.error().message;
  // tree, one, d, e, two, out (the link), keep-link
  EXPECT_EQ(*removed, 7u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(ReadFile(out / "keep.txt"), "not ours to remove");
  EXPECT_EQ(ReadFile(data_ / "c" / "g.txt"), "mine too");
  EXPECT_EQ(*c->RemoveAll("tree"), 0u);
  // A link on the way to what is removed is not walked through when links are refused.
  fs::create_directory_symlink(out, data_ / "c" / "via");
  auto via = c->Locate("via/keep.txt", false, /*follow=*/false);
  ASSERT_FALSE(via);
  EXPECT_EQ(platform::ErrnoOf(via.error()), ELOOP);
  auto made = c->MakeDirs("via/new", 0700, /*follow=*/false);
  ASSERT_FALSE(made);
  EXPECT_FALSE(fs::exists(out / "new"));
}

}  // namespace
}  // namespace qv::atomicfile
