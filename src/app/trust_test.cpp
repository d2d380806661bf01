// Whether what the program would run may be believed, on real folders; entries of another user
// need root to make, so those cases are skipped without it.
#include "app/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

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
       {"/backups 属于另一个用户 nobody（uid 65534）", "sudo chown -R "}},
      {"a folder open to all",
       [](const fs::path& d, const fs::path&) { ::chmod((d / "cache").c_str(), 0777); },
       {"/cache 归 ", "权限 0777", "chmod go-w '"}},
      // What is kept in it is new content to whoever may add a name, sticky bit or not.
      {"a sticky folder open to all",
       [](const fs::path& d, const fs::path&) { ::chmod((d / "cache").c_str(), 01777); },
       {"/cache 归 ", "权限 1777"}},
      {"an access list",
       [&](const fs::path& d, const fs::path&) {
         run("setfacl -m u:65534:rwx '" + (d / "logs").string() + "'");
       },
       {"/logs 归 ", "访问控制列表", "setfacl -b '"}},
      {"their link",
       [](const fs::path& d, const fs::path&) {
         fs::rename(d / "data", d / "data-mine");
         fs::create_directory_symlink(d / "data-mine", d / "data");
         EXPECT_EQ(::lchown((d / "data").c_str(), kNobody, kNobody), 0);
       },
       {"/data 属于另一个用户 nobody（uid 65534）", "sudo chown -h "}},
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

}  // namespace
}  // namespace qv::app
