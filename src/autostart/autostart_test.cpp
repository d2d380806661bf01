/*
 * Exercises the autostart entry against real files in a temporary folder, and the Exec quoting as
 * a plain string function. The fixture redirects the code under test by pointing XDG_CONFIG_HOME
 * at a new folder before each of its tests, and restores the variable afterwards. The environment
 * is shared by the whole process, so these tests must not run in parallel threads of one process.
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/sysinfo.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace qv::autostart;

namespace {

using qv::testsupport::ReadFile;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-autostart-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a mutable buffer.
    dir_ = mkdtemp(tmpl.data());
    // Saved before it is overwritten; an empty optional records that the variable was unset, and
    // TearDown then unsets it again.
    if (const char* old = getenv("XDG_CONFIG_HOME")) old_ = old;
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      setenv("XDG_CONFIG_HOME", old_->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::optional<std::string> old_;
};

TEST_F(AutostartTest, OnWritesEntryForRunningProgramAndOffRemovesIt) {
  EXPECT_EQ(EntryPath(), dir_ / "autostart" / "quarvane.desktop");
  EXPECT_FALSE(Enabled());
  ASSERT_TRUE(Set(true));
  EXPECT_TRUE(Enabled());
  auto exe = qv::platform::ExecutablePath();
  ASSERT_TRUE(exe);
  std::string text = ReadFile(EntryPath());
  // The line feeds on both sides pin the whole line. The path is compared unescaped, which holds
  // as long as the test binary's path has no character that ExecLine escapes.
  EXPECT_NE(text.find("\nExec=\"" + exe->string() + "\" -minimized\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);

  ASSERT_TRUE(Set(true));  // again: replaced, still on
  EXPECT_TRUE(Enabled());
  ASSERT_TRUE(Set(false));
  EXPECT_FALSE(fs::exists(EntryPath()));
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(Set(false));  // nothing there: still success
}

TEST_F(AutostartTest, OffReportsAFailedRemoval) {
  // Tests run as root, where permission bits stop nothing: an entry that cannot be removed is
  // a non-empty directory in its place.
  fs::create_directories(EntryPath() / "inside");
  // RemoveEntry turns a directory away before it tries any removal, so the content inside must
  // survive.
  auto st = Set(false);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("删除开机自启项"), std::string::npos) << st.error().message;
  EXPECT_TRUE(fs::exists(EntryPath() / "inside"));
}

// The last case covers carriage returns and spaces around the equals sign, which Trim strips, and
// a target other than this program, which still counts as on.
TEST_F(AutostartTest, EnabledReadsTheEntry) {
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nExec=\"/x/quarvane\" -minimized\n", true},
      {"[Desktop Entry]\nExec=   \n", false},
      {"[Desktop Entry]\nName=Quarvane\n", false},
      {"[Other]\nExec=/x\n", false},
      {"[Desktop Entry]\nExec=/x\nHidden=true\n", false},
      {"# c\n[Desktop Entry]\r\nExec = /anything/else\r\n", true},
  };
  fs::create_directories(AutostartDir());
  for (const auto& c : cases) {
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // Enabled reads it.
    std::ofstream(EntryPath(), std::ios::binary | std::ios::trunc) << c.text;
    EXPECT_EQ(Enabled(), c.on) << c.text;
  }
}

// The raw strings hold the bytes as they stand in the file: the single backslash of the fifth path
// becomes two by quoting and four by the string escapes.
TEST(ExecLineTest, QuotesAndEscapesAsTheEntryFormatWants) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/opt/quarvane/quarvane", R"("/opt/quarvane/quarvane" -minimized)"},
      {"/home/a b/中文/quarvane", R"("/home/a b/中文/quarvane" -minimized)"},
      {"/x/$HOME`id`/q", R"("/x/\\$HOME\\`id\\`/q" -minimized)"},
      {"/x/\"q\"", R"("/x/\\"q\\"" -minimized)"},
      {"/x/a\\b", R"("/x/a\\\\b" -minimized)"},
      {"/x/100%/q", R"("/x/100%%/q" -minimized)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExecLine(c.path), c.want) << c.path;
}

TEST_F(AutostartTest, RemoveLegacyLeavesOurEntry) {
  EXPECT_TRUE(RemoveLegacy());  // neither entry nor folder exists
  ASSERT_TRUE(Set(true));
  std::ofstream(LegacyEntryPath()) << "[Desktop Entry]\nExec=/old\n";
  ASSERT_TRUE(RemoveLegacy());
  EXPECT_FALSE(fs::exists(LegacyEntryPath()));
  // The new entry shares the folder with the old one, so this shows that only the old name was
  // deleted.
  EXPECT_TRUE(Enabled());
}

TEST_F(AutostartTest, UnsetOrRelativeConfigHomeFallsBackToHome) {
  // Changing the variable in the test body is fine, since TearDown restores the value saved in
  // SetUp.
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  const char* home = getenv("HOME");
  ASSERT_NE(home, nullptr);
  EXPECT_EQ(AutostartDir(), fs::path(home) / ".config" / "autostart");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(AutostartDir(), fs::path(home) / ".config" / "autostart");
}

}  // namespace
