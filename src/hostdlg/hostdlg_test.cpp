/*
 * Runs the folder dialog code against shell scripts named zenity and kdialog in a temporary folder
 * that is the whole PATH. The fixture writes the scripts and the files that steer them; the tests
 * call PickFolder or PickDir, then read back the recorded arguments, the environment value and the
 * log lines. Environment variables and the owner window belong to the process, so changes to them
 * are undone. The .wait file holds a dialog open for the tests about a second call and an ended
 * context.
 */
#include "hostdlg/hostdlg.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include "support/testing.h"

namespace fs = std::filesystem;
using namespace qv::hostdlg;

namespace {

using qv::testsupport::ReadFile;
using qv::testsupport::WriteFile;

// A dialog stand-in: records its arguments and QUARVANE_DLG_TITLE, waits while NAME.wait
// exists, prints NAME.out and NAME.err, and exits with NAME.code.
constexpr const char* kStub = R"(#!/bin/sh
dir=${0%/*}
name=${0##*/}
for a in "$@"; do printf '%s\n' "$a"; done > "$dir/$name.args.tmp"
/bin/mv "$dir/$name.args.tmp" "$dir/$name.args"
printf '%s' "${QUARVANE_DLG_TITLE-<unset>}" > "$dir/$name.env"
while [ -f "$dir/$name.wait" ]; do /bin/sleep 0.02; done
[ -f "$dir/$name.out" ] && /bin/cat "$dir/$name.out"
[ -f "$dir/$name.err" ] && /bin/cat "$dir/$name.err" >&2
code=0
[ -f "$dir/$name.code" ] && code=$(/bin/cat "$dir/$name.code")
exit $code
)";

// Sets or, for a null value, removes an environment variable and puts the former state back on
// destruction. A variable that was absent is removed again instead of being left empty, hence the
// optional old_.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* o = getenv(name)) old_ = o;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class PickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-hostdlg-XXXXXX").string();
    // mkdtemp replaces the X letters inside tmpl itself, so it needs a writable buffer.
    dir_ = mkdtemp(tmpl.data());
    // No real dialog can be found on this PATH. The stub calls mv, sleep and cat by full path for
    // the same reason.
    path_.emplace("PATH", dir_.c_str());
    display_.emplace("DISPLAY", ":99");
    // Removed so that DISPLAY alone decides whether there is a desktop.
    wayland_.emplace("WAYLAND_DISPLAY", nullptr);
  }
  void TearDown() override {
    path_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Stub(const std::string& name, const std::string& out, int code = 0,
            const std::string& err = "") {
    WriteFile(dir_ / name, kStub);
    fs::permissions(dir_ / name, fs::perms::owner_all);
    if (!out.empty()) WriteFile(dir_ / (name + ".out"), out);
    if (!err.empty()) WriteFile(dir_ / (name + ".err"), err);
    WriteFile(dir_ / (name + ".code"), std::to_string(code));
  }
  std::vector<std::string> Args(const std::string& name) {
    std::vector<std::string> v;
    std::istringstream in(ReadFile(dir_ / (name + ".args")));
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
  PickOptions Opts() {
    PickOptions o;
    o.title = "选择文件夹";
    o.initial = "/srv/起点";
    o.log = [this](std::string_view l) { logs_.emplace_back(l); };
    return o;
  }

  fs::path dir_;
  std::optional<EnvVar> path_, display_, wayland_;
  std::vector<std::string> logs_;
};

TEST_F(PickTest, ZenityAnswerBecomesThePath) {
  Stub("zenity", "/tmp/中文\n");
  // An answer that differs from zenity's would show a wrong turn into the fallback.
  Stub("kdialog", "/wrong\n");
  auto reply = PickDir(Opts());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->dump(), R"({"path":"/tmp/中文"})");
  EXPECT_EQ(Args("zenity"),
            (std::vector<std::string>{"--file-selection", "--directory", "--title=选择文件夹",
                                      "--filename=/srv/起点/"}));
  EXPECT_FALSE(fs::exists(dir_ / "kdialog.args"));
  EXPECT_TRUE(logs_.empty());
}

TEST_F(PickTest, TitleIsOneArgumentAndNeverAShellWord) {
  Stub("zenity", "/x\n");
  PickOptions o = Opts();
  // Quotes, blanks and command substitutions have to arrive unchanged inside the single argument
  // --title.
  o.title = "a'; touch " + (dir_ / "pwned").string() + "; $(id) `id`";
  ASSERT_TRUE(PickFolder(o));
  EXPECT_EQ(Args("zenity")[2], "--title=" + o.title);
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(PickTest, CancelledDialogGivesEmptyPath) {
  Stub("zenity", "", 1);
  Stub("kdialog", "/wrong\n");
  auto reply = PickDir(Opts());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dump(), R"({"path":""})");
  EXPECT_FALSE(fs::exists(dir_ / "kdialog.args"));
}

TEST_F(PickTest, SecondPickWhileOneIsOpenIsBusy) {
  Stub("zenity", "/tmp/first\n");
  WriteFile(dir_ / "zenity.wait", "");
  auto first = std::async(std::launch::async, [&] { return PickDir(Opts()); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(dir_ / "zenity.args") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(dir_ / "zenity.args"));
  auto second = PickDir(Opts());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 409);
  EXPECT_TRUE(second.error().Is(kBusyCode));
  EXPECT_EQ(second.error().message, ErrBusy().message);

  // Without this the first call would wait on, and get() with it.
  fs::remove(dir_ / "zenity.wait");
  auto r = first.get();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["path"], "/tmp/first");
  EXPECT_TRUE(PickDir(Opts()));  // free again
}

TEST_F(PickTest, EndedContextClosesTheDialog) {
  Stub("zenity", "/never\n");
  WriteFile(dir_ / "zenity.wait", "");
  std::stop_source stop;
  PickOptions o = Opts();
  o.ctx = qv::Context(stop.get_token());
  auto first = std::async(std::launch::async, [&] { return PickFolder(o); });
  while (!fs::exists(dir_ / "zenity.args"))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The stub would wait for good, so the call can return only because the context ends it; the
  // error has to be the cancel, and kdialog must stay closed.
  stop.request_stop();
  auto r = first.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(qv::code::kCanceled));
  EXPECT_FALSE(fs::exists(dir_ / "kdialog.args"));
}

TEST_F(PickTest, BrokenZenityFallsBackToKdialogWithTitleInEnvironment) {
  // 255 is neither success nor cancel, so the fallback runs, and the one log line carries zenity's
  // code and words.
  Stub("zenity", "", 255, "cannot open display\n");
  Stub("kdialog", "/home/用户/世界\n");
  auto r = PickFolder(Opts());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "/home/用户/世界");
  EXPECT_EQ(Args("kdialog"), (std::vector<std::string>{"--getexistingdirectory", "/srv/起点",
                                                       "--title", "选择文件夹"}));
  EXPECT_EQ(ReadFile(dir_ / "kdialog.env"), "选择文件夹");
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0],
            "选择文件夹：系统对话框打不开（zenity 退出码 255：cannot open display），改用 kdialog");
}

TEST_F(PickTest, NeitherDialogNamesTheCauseWithoutAskingToRetry) {
  struct Case {
    bool zenity, kdialog, display;
    const char* first_cause;
    const char* second_cause;
    qv::Error answer;
  } cases[] = {
      {false, false, true, "找不到 zenity", "找不到 kdialog", ErrNoDialogProgram()},
      {true, true, false, "没有图形桌面", "没有图形桌面", ErrNoDesktop()},
      {false, true, true, "找不到 zenity", "kdialog 退出码 3", ErrOpen()},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "zenity");
    fs::remove(dir_ / "kdialog");
    if (c.zenity) Stub("zenity", "/x\n");
    // Exit code 3 is for the third case, where kdialog starts and fails; in the second the missing
    // desktop stops both before a script runs.
    if (c.kdialog) Stub("kdialog", "", c.display && !c.zenity ? 3 : 0, "boom");
    EnvVar display("DISPLAY", c.display ? ":99" : nullptr);
    logs_.clear();
    auto r = PickFolder(Opts());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, 503);
    EXPECT_EQ(r.error().message, c.answer.message);
    EXPECT_EQ(r.error().message.find("再试"), std::string::npos);
    EXPECT_NE(r.error().message.find("完整路径"), std::string::npos);
    ASSERT_EQ(logs_.size(), 2u);
    EXPECT_NE(logs_[0].find(c.first_cause), std::string::npos) << logs_[0];
    EXPECT_NE(logs_[1].find("选择文件夹：kdialog 这条路也没走通："), std::string::npos) << logs_[1];
    EXPECT_NE(logs_[1].find(c.second_cause), std::string::npos) << logs_[1];
  }
}

TEST_F(PickTest, OwnerWindowIsPassedOn) {
  // A failing zenity leads on to kdialog, so one call shows both argument lists.
  Stub("zenity", "", 3, "x");
  Stub("kdialog", "/x\n");
  // 0x2a00007 is 44040199 in decimal, the form both programs are given.
  SetOwner(0x2a00007);
  PickOptions o = Opts();
  o.initial = "relative/not/used";
  auto r = PickFolder(o);
  // Reset before the assertions, since a failed ASSERT returns at once and the window would stay
  // set for later tests.
  SetOwner(0);
  ASSERT_TRUE(r);
  auto z = Args("zenity");
  EXPECT_EQ(z.back(), "--attach=44040199");
  auto k = Args("kdialog");
  // A relative start folder is replaced by the home folder.
  EXPECT_EQ(k[1], getenv("HOME"));
  EXPECT_EQ(k[k.size() - 2], "--attach");
  EXPECT_EQ(k.back(), "44040199");
}

}  // namespace
