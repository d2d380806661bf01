// Whether what the program would run may be believed, on real folders; entries of another user
// need root to make, so those cases are skipped without it.
#include "app/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/quote.h"
#include "support/testing.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

TEST(TrustTest, TheWayToWhatRunsAndWhereItsLinksLeadAreChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  testsupport::TempDir root;
  struct Case {
    const char* name;
    // Lays out the case under `dir`; returns the launcher to check.
    std::function<fs::path(const fs::path& dir)> lay;
    std::vector<std::string> words;  // of the refusal; none: accepted
  };
  auto launcher = [](const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "java") << "#!/bin/sh\n";
    fs::permissions(dir / "java", fs::perms(0755));
    return dir / "java";
  };
  const std::vector<Case> cases = {
      {"kept to its owner", [&](const fs::path& d) { return launcher(d / "jdk" / "bin"); }, {}},
      {"in a shared folder with the sticky bit",
       [&](const fs::path& d) {
         fs::create_directories(d / "shared");
         ::chmod((d / "shared").c_str(), 01777);
         return launcher(d / "shared" / "jdk");
       },
       {}},
      {"through a link to a folder others may write into",
       [&](const fs::path& d) {
         auto java = launcher(d / "open" / "jdk");
         ::chmod((d / "open").c_str(), 0777);
         fs::create_directory_symlink(d / "open" / "jdk", d / "jdk");
         return d / "jdk" / "java";
       },
       {"（实际经过 ", "/open）", "权限 0777", "chmod go-w '"}},
      {"through a link another user made",
       [&](const fs::path& d) {
         launcher(d / "mine");
         fs::create_directory_symlink(d / "mine", d / "jdk");
         EXPECT_EQ(::lchown((d / "jdk").c_str(), kNobody, kNobody), 0);
         return d / "jdk" / "java";
       },
       {"所在的 ", "/jdk 属于另一个用户 nobody（uid 65534）"}},
      {"in a folder a group of others may write into",
       [&](const fs::path& d) {
         auto java = launcher(d / "jdk");
         EXPECT_EQ(::chown((d / "jdk").c_str(), 0, kNobody), 0);
         ::chmod((d / "jdk").c_str(), 0775);
         return java;
       },
       {"权限 0775"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = root.path() / std::to_string(&c - cases.data());
    fs::create_directory(dir);
    fs::path java = c.lay(dir);
    auto st = CheckRunnable("Java", java, "没有用它");
    if (c.words.empty()) {
      EXPECT_TRUE(st) << st.error().message;
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kNotOwn));
    for (const auto& w : c.words) EXPECT_NE(st.error().message.find(w), std::string::npos) << st.error().message;
    EXPECT_NE(st.error().message.find("Java " + java.string()), std::string::npos) << st.error().message;
  }
}

// At start only the data folder's first entries are held to the rule (and where a link among them
// leads): one at fault stops the start, anything deeper is left to the door where it is used.
TEST(TrustTest, TheStartHoldsTheDataFoldersFirstEntriesToTheRuleAndNothingDeeper) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  testsupport::TempDir root;
  const auto run = [](const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; };
  struct Case {
    const char* name;
    std::function<void(const fs::path& data, const fs::path& out)> lay;
    std::vector<std::string> words;  // of the refusal; none: the start goes on
  };
  const std::vector<Case> cases = {
      {"their folder",
       [](const fs::path& d, const fs::path&) {
         EXPECT_EQ(::chown((d / "backups").c_str(), kNobody, kNobody), 0);
       },
       {"/backups 属于另一个用户 nobody（uid 65534）", "chown -R root '"}},
      {"a folder open to all",
       [](const fs::path& d, const fs::path&) { ::chmod((d / "cache").c_str(), 0777); },
       {"/cache 归 ", "权限 0777", "chmod -R go-w '"}},
      // What is kept in it is new content to whoever may add a name, sticky bit or not.
      {"a sticky folder open to all",
       [](const fs::path& d, const fs::path&) { ::chmod((d / "cache").c_str(), 01777); },
       {"/cache 归 ", "权限 1777"}},
      {"an access list",
       [&](const fs::path& d, const fs::path&) {
         run("setfacl -m u:65534:rwx '" + (d / "logs").string() + "'");
       },
       {"/logs 归 ", "访问控制列表", "setfacl -b -R '"}},
      {"their link",
       [](const fs::path& d, const fs::path&) {
         fs::rename(d / "data", d / "data-mine");
         fs::create_directory_symlink(d / "data-mine", d / "data");
         EXPECT_EQ(::lchown((d / "data").c_str(), kNobody, kNobody), 0);
       },
       {"/data 属于另一个用户 nobody（uid 65534）", "chown -h root '"}},
      {"the person's link to a folder open to all",
       [](const fs::path& d, const fs::path& out) {
         fs::create_directories(out / "open");
         ::chmod((out / "open").c_str(), 0777);
         fs::remove(d / "backups");
         fs::create_directory_symlink(out / "open", d / "backups");
       },
       {"/backups", "权限 0777"}},
      {"the person's link to a folder of theirs",
       [](const fs::path& d, const fs::path& out) {
         fs::create_directories(out / "disk2");
         fs::remove(d / "backups");
         fs::create_directory_symlink(out / "disk2", d / "backups");
       },
       {}},
      // Deeper down, what is at fault refuses only what uses it, through the door.
      {"their file two levels down",
       [](const fs::path& d, const fs::path&) {
         testsupport::WriteFile(d / "backups" / "W" / "20240101-000000.000000000.zip", "x");
         EXPECT_EQ(::chown((d / "backups" / "W").c_str(), kNobody, kNobody), 0);
       },
       {}},
      {"a folder 130 levels deep",
       [](const fs::path& d, const fs::path&) {
         fs::path deep = d / "backups";
         for (int i = 0; i < 130; ++i) deep /= "d";
         fs::create_directories(deep);
         ::chmod(deep.c_str(), 0777);
       },
       {}},
      // Checked apart, in words of their own.
      {"their settings",
       [](const fs::path& d, const fs::path&) {
         testsupport::WriteFile(d / "config.json", "{}");
         EXPECT_EQ(::chown((d / "config.json").c_str(), kNobody, kNobody), 0);
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = root.path() / std::to_string(&c - cases.data());
    const fs::path data = at / "data";
    for (const char* d : {"servers", "backups", "cache", "runtimes", "logs", "data"}) {
      fs::create_directories(data / d);
      ::chmod((data / d).c_str(), 0700);
    }
    c.lay(data, at / "out");
    auto st = CheckOwnFolders(data);
    if (c.words.empty()) {
      EXPECT_TRUE(st) << st.error().message;
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kNotOwn));
    for (const auto& w : c.words) {
      EXPECT_NE(st.error().message.find(w), std::string::npos) << w << "\n" << st.error().message;
    }
    EXPECT_NE(st.error().message.find("这次启动不再继续"), std::string::npos) << st.error().message;
    EXPECT_FALSE(st.error().command.empty()) << st.error().message;
  }
}

// Runs `command` with sh as a person would paste it; its exit status.
int RunAsWritten(const std::string& command) {
  const std::string quoted = "sh -c " + ShQuote(command) + " >/dev/null 2>&1";
  return WEXITSTATUS(std::system(quoted.c_str()));
}

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// A tree is walked whole, past its first fault, and every fault of every kind is mended by the
// one command the refusal gives, run as written; a fault no command should touch gets none.
TEST(TrustTest, ATreeIsSeenWholeAndMendedByOneCommand) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  if (std::system("command -v setfacl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no setfacl";
  testsupport::TempDir root;
  const std::string nobody = std::to_string(kNobody);
  struct Case {
    const char* name;
    const char* folder;  // the tree, under the temporary folder
    std::function<void(const fs::path& tree)> lay;
    std::vector<std::string> words;  // of the refusal
    std::string command;             // the one command, with T for the tree quoted
  };
  const std::vector<Case> cases = {
      // Where a modded server keeps its libraries: four levels down.
      {"another user's library deep down",
       "srv",
       [&](const fs::path& t) {
         Touch(t / "libraries/net/x/y/x.jar");
         EXPECT_EQ(::chown((t / "libraries/net/x/y/x.jar").c_str(), kNobody, kNobody), 0);
       },
       {"里的 ", "/libraries/net/x/y/x.jar 属于另一个用户 nobody（uid 65534）"},
       "chown -R root T"},
      // Others may add names to a sticky folder: a class added there is code.
      {"a class folder open to all with the sticky bit",
       "sticky",
       [&](const fs::path& t) {
         fs::create_directories(t / "classes");
         ::chmod((t / "classes").c_str(), 01777);
       },
       {"/classes 归 root（uid 0）", "往里添加东西（权限 1777", "粘滞位"},
       "chmod -R go-w T"},
      // Opened to all with chmod -R o+w, with another user's file and an access list besides.
      {"every kind at once",
       "all",
       [&](const fs::path& t) {
         Touch(t / "instance.json");
         Touch(t / "mods/a.jar");
         Touch(t / "config/deep/er/c.toml");
         EXPECT_EQ(std::system(("chmod -R o+w '" + t.string() + "'").c_str()), 0);
         Touch(t / "world/their.dat");
         EXPECT_EQ(::chown((t / "world/their.dat").c_str(), kNobody, kNobody), 0);
         Touch(t / "logs/latest.log");
         EXPECT_EQ(std::system(
                       ("setfacl -m u:" + nobody + ":rw '" + (t / "logs/latest.log").string() + "'")
                           .c_str()),
                   0);
       },
       {"这里一共查到 ", "项属于别的用户", "项别的用户能写", "项的访问控制列表让别的用户能写"},
       "chown -R root T && chmod -R go-w T && setfacl -b -R T"},
      {"an apostrophe in its name",
       "Bob's srv",
       [&](const fs::path& t) {
         Touch(t / "mods/a.jar");
         ::chmod((t / "mods").c_str(), 0777);
       },
       {"Bob's srv/mods", "往里写（权限 0777）"},
       "chmod -R go-w T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path tree = root.path() / c.folder;
    fs::create_directories(tree);
    c.lay(tree);
    auto st = CheckTree("服务器文件夹", tree, "这台服务器不会启动");
    ASSERT_FALSE(st);
    const Error& e = st.error();
    EXPECT_TRUE(e.Is(kNotOwn));
    for (const auto& w : c.words) EXPECT_NE(e.message.find(w), std::string::npos) << e.message;
    std::string want = c.command;
    for (std::size_t at; (at = want.find(" T")) != std::string::npos;) {
      want.replace(at, 2, " " + ShQuote(tree.string()));
    }
    EXPECT_EQ(e.command, want);
    EXPECT_TRUE(e.message.ends_with("：" + e.command)) << e.message;
    ASSERT_EQ(RunAsWritten(e.command), 0) << e.command;
    auto again = CheckTree("服务器文件夹", tree, "这台服务器不会启动");
    EXPECT_TRUE(again) << again.error().message;
  }
}

// What no command of the person's should touch, or that no command mends, is refused with words
// and no command.
TEST(TrustTest, NoCommandForWhatIsNotThePersonsOwnOrCannotBeMendedSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries of another user";
  testsupport::TempDir root;
  // Another user's folder, with a Java of theirs in it.
  const fs::path theirs = root.path() / "home" / "other";
  fs::create_directories(theirs / "jdk" / "bin");
  std::ofstream(theirs / "jdk" / "bin" / "java") << "#!/bin/sh\n";
  EXPECT_EQ(std::system(("chown -R " + std::to_string(kNobody) + " '" +
                         (root.path() / "home").string() + "'")
                            .c_str()),
            0);
  // 130 folders deep.
  fs::path deep = root.path() / "deep";
  for (int i = 0; i < 130; ++i) deep /= "d";
  fs::create_directories(deep);
  struct Case {
    const char* name;
    std::function<Status()> check;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"a Java in another user's folder",
       [&] {
         return CheckRunnable("Java", theirs / "jdk" / "bin" / "java", "没有用它", Instead::kJava);
       },
       {"属于另一个用户 nobody（uid 65534）", "不在你自己的文件夹里",
        "请换一个 Java，选一个在你自己文件夹里的，或者让 Quarvane 下载一个"}},
      {"a jar in another user's folder",
       [&] { return CheckRunnable("模组文件", theirs / "jdk" / "bin" / "java", "没有用它"); },
       {"属于另一个用户 nobody（uid 65534）", "不在你自己的文件夹里", "请换一个属于自己的地方"}},
      {"a folder under a device file",
       [&] { return CheckKept("服务器文件夹", "/dev/null/qv", "没有换", Depth::kFolder); },
       {"/dev/null", "是设备文件"}},
      {"the system's folder of devices",
       [&] { return CheckKept("服务器文件夹", "/dev", "没有换"); },
       {"是系统的文件夹"}},
      {"a tree deeper than a walk goes",
       [&] { return CheckTree("服务器文件夹", root.path() / "deep", "这台服务器不会启动"); },
       {"层数太多（超过 128 层）", "看不全里面的东西"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.check();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kNotOwn)) << st.error().message;
    for (const auto& w : c.words)
      EXPECT_NE(st.error().message.find(w), std::string::npos) << st.error().message;
    EXPECT_EQ(st.error().command, "") << st.error().message;
    EXPECT_EQ(st.error().message.find("chmod"), std::string::npos) << st.error().message;
    EXPECT_EQ(st.error().message.find("chown"), std::string::npos) << st.error().message;
  }
  // 127 deep is seen whole.
  fs::path shallow = root.path() / "shallow";
  for (int i = 0; i < 127; ++i) shallow /= "d";
  fs::create_directories(shallow);
  auto st = CheckTree("服务器文件夹", root.path() / "shallow", "这台服务器不会启动");
  EXPECT_TRUE(st) << st.error().message;
}

// A drive that keeps no owners shows the owner and permissions of its mounting, and the kernel
// holds every user to them: judged as shown, mended by mounting it otherwise.
TEST(TrustTest, ADriveThatKeepsNoOwnersIsJudgedAsItsMountingShowsIt) {
  constexpr long kMsdos = 0x4d44, kExfat = 0x2011BAB0, kNtfs = 0x5346544e, kFuse = 0x65735546,
                 kExt4 = 0xEF53;
  const uid_t me = ::geteuid();
  struct Case {
    const char* name;
    long type;
    const char* mount;
    uid_t uid;
    mode_t mode;
    bool open;
  };
  const std::vector<Case> cases = {
      {"vfat as udisks mounts it (uid=me, umask=022)", kMsdos, "", me, S_IFREG | 0755, false},
      {"vfat with umask=000", kMsdos, "", me, S_IFREG | 0777, true},
      {"a folder of exfat with dmask=000", kExfat, "", me, S_IFDIR | 0777, true},
      {"exfat mounted for another user (uid=65534)", kExfat, "", kNobody, S_IFDIR | 0700, true},
      {"ntfs with fmask=133", kNtfs, "", me, S_IFREG | 0644, false},
      {"ntfs-3g with umask=000", kFuse, "fuseblk", me, S_IFDIR | 0777, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Owner o{c.uid, 0, c.mode, platform::KeepsOwners(c.type, c.mount)};
    EXPECT_FALSE(o.recorded);
    EXPECT_EQ(platform::OpenToOthers(o), c.open);
    if (!c.open) continue;
    const Error e = NotTrustedEntry("服务器文件夹", "/media/usb/srv", o, "这台服务器不会启动");
    for (const char* w :
         {"不记录文件所有者的盘", "uid=", "gid=", "umask=077", "dmask=077,fmask=177"}) {
      EXPECT_NE(e.message.find(w), std::string::npos) << e.message;
    }
    EXPECT_EQ(e.command, "");
  }
  // File systems that keep owners, FUSE ones not on a drive among them.
  EXPECT_TRUE(platform::KeepsOwners(kExt4));
  EXPECT_TRUE(platform::KeepsOwners(kFuse, "fuse.sshfs"));
}

}  // namespace
}  // namespace qv::app
