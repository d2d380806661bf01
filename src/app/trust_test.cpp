// Whether what the program would run may be believed, on real folders; entries of another user
// need root to make, so those cases are skipped without it.
#include "app/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace qv::app
