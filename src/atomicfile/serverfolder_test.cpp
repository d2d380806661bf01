#include "atomicfile/serverfolder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "atomicfile/fault.h"
#include "support/testing.h"

namespace qv::atomicfile {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// A server folder with links of every kind: inside to a file, inside to a folder (relative and
// absolute), out by "..", out by an absolute path, and a file outside they lead to.
class ServerFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "servers" / "s1";
    outside_ = tmp_.path() / "secret";
    WriteFile(outside_ / "config.json", "owner's password hash");
    WriteFile(root_ / "server.properties", "motd=hi\n");
    WriteFile(root_ / "world" / "level.dat", "level");
    WriteFile(root_ / "world" / "region" / "r.0.0.mca", "region");
    fs::create_symlink("server.properties", root_ / "props-link");
    fs::create_directory_symlink("world", root_ / "world-link");
    fs::create_directory_symlink(root_ / "world", root_ / "world-abs");
    fs::create_directory_symlink("../../secret", root_ / "up");
    fs::create_directory_symlink(outside_, root_ / "abs-out");
    fs::create_symlink(outside_ / "config.json", root_ / "world" / "stolen.json");
  }
  ServerFolder Open() {
    auto sf = ServerFolder::Open(root_);
    EXPECT_TRUE(sf) << sf.error().message;
    return std::move(*sf);
  }
  TempDir tmp_;
  fs::path root_, outside_;
};

TEST_F(ServerFolderTest, LinksInsideWorkAndLinksOutAreRefusedForEveryKindOfAccess) {
  ServerFolder sf = Open();
  // Inside: read through relative, absolute and nested links.
  for (const char* rel : {"props-link", "world-link/level.dat", "world-abs/level.dat",
                          "world-link/../server.properties"}) {
    auto r = sf.Read(rel, 1 << 20);
    EXPECT_TRUE(r) << rel << ": " << r.error().message;
  }
  // Out: every operation refuses with the code and the link's own path in the sentence.
  for (const char* rel : {"up/config.json", "abs-out/config.json", "world/stolen.json"}) {
    auto r = sf.Read(rel, 1 << 20);
    ASSERT_FALSE(r) << rel;
    EXPECT_TRUE(r.error().Is(kCodeOutside)) << r.error().message;
    EXPECT_NE(r.error().message.find("没有经过它读取"), std::string::npos) << r.error().message;
    auto w = sf.Write(rel, "evil", 0644);
    ASSERT_FALSE(w) << rel;
    EXPECT_TRUE(w.error().Is(kCodeOutside));
    EXPECT_NE(w.error().message.find("写入"), std::string::npos) << w.error().message;
    EXPECT_FALSE(sf.OpenWrite(rel, O_WRONLY | O_CREAT | O_TRUNC));
    EXPECT_FALSE(sf.Stat(rel, true));
  }
  EXPECT_FALSE(sf.MakeDirs("up/new"));
  EXPECT_FALSE(sf.Rename("server.properties", "up/server.properties"));
  EXPECT_FALSE(sf.List("up"));
  EXPECT_FALSE(sf.Read("../secret/config.json", 100));
  EXPECT_FALSE(sf.Read("/etc/passwd", 100));
  EXPECT_EQ(ReadFile(outside_ / "config.json"), "owner's password hash");
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  EXPECT_FALSE(fs::exists(outside_ / "server.properties"));
  EXPECT_TRUE(fs::exists(root_ / "server.properties"));
}

TEST_F(ServerFolderTest, WritesThroughALinkInsideKeepTheLinkAndRemovalsNeverFollowOne) {
  ServerFolder sf = Open();
  ASSERT_TRUE(sf.Write("props-link", "motd=new\n", 0644));
  EXPECT_TRUE(fs::is_symlink(root_ / "props-link"));
  EXPECT_EQ(ReadFile(root_ / "server.properties"), "motd=new\n");

  // Removing a link removes the link, and removing a tree never goes through one.
  ASSERT_TRUE(sf.Remove("up"));
  EXPECT_TRUE(fs::exists(outside_ / "config.json"));
  auto n = sf.RemoveAll("world");
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_FALSE(fs::exists(root_ / "world"));
  EXPECT_EQ(ReadFile(outside_ / "config.json"), "owner's password hash");
  EXPECT_EQ(*sf.RemoveAll("world"), 0u);
  EXPECT_FALSE(*sf.Remove("nothing"));

  ASSERT_TRUE(sf.MakeDirs("mods/.disabled"));
  ASSERT_TRUE(sf.Write("mods/a.jar", "jar", 0644));
  ASSERT_TRUE(sf.Rename("mods/a.jar", "mods/.disabled/a.jar"));
  EXPECT_TRUE(fs::exists(root_ / "mods" / ".disabled" / "a.jar"));
  ASSERT_TRUE(sf.Write("mods/a.jar", "other", 0644));
  auto no = sf.Rename("mods/a.jar", "mods/.disabled/a.jar", false);
  ASSERT_FALSE(no);
  EXPECT_EQ(ReadFile(root_ / "mods" / ".disabled" / "a.jar"), "jar");
}

TEST_F(ServerFolderTest, ATempFileAppearsOnlyWhenCommittedAndNeverBehindALinkOut) {
  ServerFolder sf = Open();
  auto names = [&](const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  };
  const auto before = names(root_ / "world");
  auto fill = [](TempFile& t, std::string_view data) {
    ASSERT_EQ(::write(t.Get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
  };
  {
    // Filled but dropped: nothing of it stays, the file it was for is untouched.
    auto t = sf.CreateTemp("world-link/level.dat");
    ASSERT_TRUE(t) << t.error().message;
    fill(*t, "half");
    auto now = names(root_ / "world");
    ASSERT_EQ(now.size(), before.size() + 1);
    for (const auto& n : now) {
      if (!before.contains(n)) {
        EXPECT_TRUE(n.starts_with(kTempPrefix) && n.ends_with(kTempSuffix)) << n;
      }
    }
  }
  EXPECT_EQ(names(root_ / "world"), before);
  EXPECT_EQ(ReadFile(root_ / "world" / "level.dat"), "level");

  // Committed through a link inside: the file behind it is replaced, read back from the
  // descriptor first.
  auto t = sf.CreateTemp("world-link/level.dat");
  ASSERT_TRUE(t);
  fill(*t, "whole");
  char back[8] = {};
  ASSERT_EQ(::pread(t->Get(), back, sizeof back, 0), 5);
  EXPECT_EQ(std::string(back), "whole");
  ASSERT_TRUE(sf.Commit(*t, 0600));
  EXPECT_EQ(ReadFile(root_ / "world" / "level.dat"), "whole");
  EXPECT_EQ(fs::status(root_ / "world" / "level.dat").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(sf.Commit(*t));
  EXPECT_EQ(names(root_ / "world"), before);

  // Without replacing, a name that is taken stays as it was and the temporary file goes.
  auto keep = sf.CreateTemp("server.properties");
  ASSERT_TRUE(keep);
  fill(*keep, "other");
  auto no = sf.Commit(*keep, 0644, false);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().data.value("errno", 0), EEXIST);
  EXPECT_EQ(ReadFile(root_ / "server.properties"), "motd=hi\n");

  // A file the program holds open is copied in from where it stands.
  WriteFile(tmp_.path() / "own.jar", "skip:the jar");
  Fd own(::open((tmp_.path() / "own.jar").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::lseek(own.Get(), 5, SEEK_SET), 5);
  ASSERT_TRUE(sf.CopyIn(own.Get(), "world-link/copied.jar"));
  EXPECT_EQ(ReadFile(root_ / "world" / "copied.jar"), "the jar");

  // Behind a link that leads out nothing is made at all.
  for (const char* rel : {"up/new.jar", "abs-out/config.json"}) {
    auto out = sf.CreateTemp(rel);
    ASSERT_FALSE(out) << rel;
    EXPECT_TRUE(out.error().Is(kCodeOutside)) << rel;
    ASSERT_EQ(::lseek(own.Get(), 0, SEEK_SET), 0);
    auto copied = sf.CopyIn(own.Get(), rel);
    ASSERT_FALSE(copied) << rel;
    EXPECT_TRUE(copied.error().Is(kCodeOutside)) << rel;
  }
  EXPECT_EQ(names(outside_), std::set<std::string>{"config.json"});
}

TEST_F(ServerFolderTest, AWalkGivesWhatIsInsideAndNamesWhatLeadsOut) {
  ServerFolder sf = Open();
  std::set<std::string> files, out;
  auto st = sf.Walk(
      "",
      [&](const WalkEntry& e) -> Result<WalkStep> {
        if (e.kind == EntryKind::kFile) files.insert(e.rel);
        return WalkStep::kGoOn;
      },
      [&](const std::string& rel) { out.insert(rel); });
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(files, (std::set<std::string>{"props-link", "server.properties", "world/level.dat",
                                          "world/region/r.0.0.mca"}));
  EXPECT_EQ(out, (std::set<std::string>{"abs-out", "up", "world/stolen.json"}));
  auto list = sf.List("");
  ASSERT_TRUE(list);
  std::map<std::string, bool> leads;
  for (const auto& e : *list) leads[e.name] = e.leads_out;
  EXPECT_TRUE(leads["up"]);
  EXPECT_FALSE(leads["world-link"]);
}

TEST_F(ServerFolderTest, APipeOrAFolderAtAFileNameIsRefusedWithoutWaiting) {
  ServerFolder sf = Open();
  ASSERT_EQ(::mkfifo((root_ / "latest.log").c_str(), 0600), 0);
  EXPECT_FALSE(sf.Read("latest.log", 100));
  EXPECT_FALSE(sf.OpenWrite("latest.log", O_WRONLY));
  EXPECT_FALSE(sf.Read("world", 100));
}

TEST_F(ServerFolderTest, AFailedWriteIsToldInTheSharedSentenceAndARefusalOfALinkOutStaysOne) {
  ServerFolder sf = Open();
  auto made = sf.MakeDirs("server.properties/sub");
  ASSERT_FALSE(made);
  EXPECT_EQ(WriteFaultOf(made.error(), sf, "server.properties/sub", true).message,
            FolderFault(ENOTDIR, root_ / "server.properties" / "sub").message);
  auto out = sf.Write("up/config.json", "x");
  ASSERT_FALSE(out);
  Error told = WriteFaultOf(out.error(), sf, "up/config.json");
  EXPECT_TRUE(told.Is(kCodeOutside));
  EXPECT_EQ(told.message, out.error().message);
}

// A folder held open after it was listed: a name in it swapped for a link, a pipe or a folder
// in between is taken as it is now, by the door's rules.
TEST_F(ServerFolderTest, AFolderHeldOpenTakesWhatStandsAtANameNowByTheDoorsRules) {
  ServerFolder sf = Open();
  const fs::path at = root_ / "world" / "level.dat";
  const std::vector<std::pair<std::string, std::function<void()>>> swaps = {
      {"motd=hi\n", [&] { fs::create_symlink("../server.properties", at); }},
      {"", [&] { fs::create_symlink(outside_ / "config.json", at); }},
      {"", [&] { fs::create_symlink("../up/config.json", at); }},
      {"", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"", [&] { fs::create_directory(at); }},
  };
  for (const auto& [want, swap] : swaps) {
    auto held = sf.ListHeld("world-link", false);
    ASSERT_TRUE(held) << held.error().message;
    fs::remove(at);
    swap();
    EntryInfo info;
    auto fd = sf.OpenReadIn(*held, "level.dat", &info);
    if (want.empty()) {
      EXPECT_FALSE(fd) << static_cast<int>(fs::symlink_status(at).type());
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().message;
    char buf[64] = {};
    EXPECT_EQ(std::string(buf, ::read(fd->Get(), buf, sizeof buf)), want);
    EXPECT_EQ(info.size, static_cast<std::int64_t>(want.size()));
  }
  EXPECT_EQ(ReadFile(outside_ / "config.json"), "owner's password hash");
}

// A walk enters a folder from its parent's descriptor; one swapped for a link out after it was
// met is refused, never walked.
TEST_F(ServerFolderTest, AWalkNeverEntersAFolderSwappedForALinkOutAfterItWasMet) {
  ServerFolder sf = Open();
  std::set<std::string> seen;
  auto st = sf.Walk("", [&](const WalkEntry& e) -> Result<WalkStep> {
    seen.insert(e.rel);
    if (e.rel == "world") {
      fs::rename(root_ / "world", root_ / "world-was");
      fs::create_directory_symlink(outside_, root_ / "world");
    }
    return WalkStep::kGoOn;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCodeOutside)) << st.error().message;
  EXPECT_FALSE(seen.contains("world/config.json"));
}

}  // namespace
}  // namespace qv::atomicfile
