/*
 * Runs the migration against a local fake HTTP server and a temporary server folder, with the
 * manager's side played by callbacks on the fixture. SetUp prepares a 1.8.9 server that needs the
 * switch; a test then changes the fields it is about and calls MigrateLog4jOne. The outcome is
 * read from the arguments, the console lines, the files in the folder and the counters the
 * callbacks keep.
 */
#include "inst/log4jmigrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "fixtures/fakes/fake_http.h"
#include "support/digest.h"
#include "support/testing.h"

namespace qv::inst {
namespace {

using qv::testsupport::ReadFile;
using qv::testsupport::Sha1Hex;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The plan rows by the few versions the tests use (the manifest's order is not needed here).
std::optional<std::pair<bool, std::string>> Plan(std::string_view mc) {
  if (mc == "1.8.9" || mc == "1.10.2") return std::pair{true, std::string(kLog4jFile17)};
  if (mc == "1.12.2" || mc == "1.16.5") return std::pair{true, std::string(kLog4jFile112)};
  if (mc == "1.20.1") return std::pair{false, std::string()};
  return std::nullopt;  // unknown to the cached manifest
}

class Log4jMigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("qv-log4j-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "run.bat") << "old script";
    // The 200 spaces bring the body to 254 bytes; without them it would have 54, under the
    // min_size of 100 that FetchLog4jXML asks for.
    body_ =
        "<?xml version=\"1.0\"?>\n<Configuration>" + std::string(200, ' ') + "</Configuration>\n";
    // Has to match the path FetchLog4jXML builds from the digest and the file name.
    path_ = "/v1/objects/" + Sha1Hex(body_) + "/log4j2_17-111.xml";
    auto reply = fakes::Reply::Text(body_);
    reply.headers.push_back({"Connection", "close"});  // no kept connection to wait for at the end
    fake_.Route("GET", path_, reply);
    fake_.Start();
    store_.official = fake_.BaseUrl();
    store_.mirror = fake_.BaseUrl() + "/mirror";
    // Leaves one address to ask, so the mirror, which has no route here, is not tried.
    store_.source = "official";
    store_.digests = {{"log4j2_17-111.xml", Sha1Hex(body_)},
                      {"log4j2_112-116.xml", std::string(40, '0')}};
    store_.limit = std::chrono::seconds(20);
    store_.tuning.round_wait = std::chrono::milliseconds(10);
    store_.tuning.idle = std::chrono::milliseconds(2000);

    // Both references are present with another argument between them, so the test can see them
    // merge and which place is kept.
    extra_ = {"-Xss2M", "-Dlog4j2.formatMsgNoLookups=true",
              "-Dlog4j.configurationFile=log4j2_112-116.xml", "-Dfoo=1",
              "-Dlog4j.configurationFile=log4j2_17-111.xml"};
    host_.name = "老版本服";
    host_.dir = dir_;
    host_.console = &console_;
    host_.plan = Plan;
    // The callbacks capture this and read the fields when called, so a test may change mc_, state_
    // or save_ok_ after SetUp.
    host_.snapshot = [this] { return Log4jView{mc_, false, extra_}; };
    host_.locked = [this](const std::function<void(Log4jLocked&)>& fn) {
      // extra_ is bound by reference, so the swap edits the fixture's own list; mc_ and state_ are
      // copied for each call.
      Log4jLocked l{extra_,
                    mc_,
                    false,
                    state_,
                    [this]() -> Status {
                      // Fails before the count, so saves_ holds successful saves only.
                      if (!save_ok_) return Fail(Internal("磁盘坏了"));
                      ++saves_;
                      return Ok();
                    },
                    [this]() -> Status {
                      std::ofstream(dir_ / "run.bat") << "new script";
                      return Ok();
                    }};
      fn(l);
    };
    host_.use_world = [this](const std::string& reason) -> Result<std::function<void()>> {
      // Recorded before the refusal, so refused requests show up too.
      reasons_.push_back(reason);
      if (!world_refusal_.empty()) return Fail(Conflict(world_refusal_));
      return std::function<void()>([this] { ++releases_; });
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::string body_, path_;
  fakes::FakeHttp fake_;
  Log4jStore store_;
  Log4jHost host_;
  procutil::Console console_;
  std::string mc_ = "1.8.9";
  std::string state_ = "stopped";
  std::vector<std::string> extra_;
  bool save_ok_ = true;
  int saves_ = 0, releases_ = 0;
  std::string world_refusal_;
  std::vector<std::string> reasons_;
};

TEST_F(Log4jMigrateTest, OldServerSwitchesToTheFileOfItsVersion) {
  // Asked before the migration, because the note is empty once the arguments are switched.
  EXPECT_THAT(Log4jStartNote({mc_, false, extra_}, Plan),
              HasSubstr("1.8.9 还引用着 1.12 ~ 1.16.5"));
  MigrateLog4jOne(Context(), host_, store_);
  EXPECT_EQ(ReadFile(dir_ / "log4j2_17-111.xml"), body_);
  // Both references end as one, in the place of the first.
  EXPECT_THAT(extra_, ElementsAre("-Xss2M", "-Dlog4j2.formatMsgNoLookups=true",
                                  "-Dlog4j.configurationFile=log4j2_17-111.xml", "-Dfoo=1"));
  EXPECT_EQ(saves_, 1);
  EXPECT_EQ(ReadFile(dir_ / "run.bat"), "new script");
  EXPECT_THAT(reasons_, ElementsAre("更新 log4shell 防护"));
  EXPECT_EQ(releases_, 1);
  EXPECT_THAT(
      console_.Lines(),
      ElementsAre(
          "[Quarvane] log4shell 防护换成了 Mojang 给 1.7 ~ 1.11.2 的日志配置（log4j2_17-111.xml）："
          "原来引用的 1.12 ~ 1.16.5 那份对 1.8.9 不起作用。下次启动生效"));
  EXPECT_EQ(Log4jStartNote({mc_, false, extra_}, Plan), "");

  // Done once: a second run neither fetches nor reports.
  size_t before = fake_.Requests().size();
  // The snapshot now shows the new reference, so the run ends before it asks for the world or the
  // file.
  MigrateLog4jOne(Context(), host_, store_);
  EXPECT_EQ(fake_.Requests().size(), before);
  EXPECT_EQ(console_.Lines().size(), 1u);
}

TEST_F(Log4jMigrateTest, UnreachableStoreLeavesTheServerUnchanged) {
  store_.official = "http://127.0.0.1:1";  // nothing listens there
  auto before = extra_;
  MigrateLog4jOne(Context(), host_, store_);
  EXPECT_EQ(extra_, before);
  EXPECT_EQ(saves_, 0);
  EXPECT_EQ(ReadFile(dir_ / "run.bat"), "old script");
  EXPECT_FALSE(fs::exists(dir_ / "log4j2_17-111.xml"));
  // The world was taken before the download, so it has to be given back on this early return as
  // well.
  EXPECT_EQ(releases_, 1);
  auto lines = console_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Mojang 给 1.7 ~ 1.11.2 的 log4j2_17-111.xml 没下载成（"));
}

TEST_F(Log4jMigrateTest, WrongDigestIsNotAccepted) {
  store_.digests["log4j2_17-111.xml"] = std::string(40, 'a');
  MigrateLog4jOne(Context(), host_, store_);
  EXPECT_FALSE(fs::exists(dir_ / "log4j2_17-111.xml"));
  // The failed fetch returns before the locked step, so save is never called.
  EXPECT_EQ(saves_, 0);
  EXPECT_THAT(console_.Lines(), ElementsAre(HasSubstr("没下载成")));
}

TEST_F(Log4jMigrateTest, ServersThatNeedNothingOrCannotBeChanged) {
  // Versions that keep their file, proxies and versions the manifest cannot place.
  for (const char* mc : {"1.12.2", "1.20.1", "1.99-unknown"}) {
    // Each version fails the plan test differently: 1.12.2 gets the file it already has, 1.20.1 an
    // empty name, and the unknown one no plan at all.
    mc_ = mc;
    MigrateLog4jOne(Context(), host_, store_);
  }
  EXPECT_FALSE(NeedsLog4jMigrate({"1.8.9", true, extra_}, Plan));
  // Already switched: without the 1.12 reference the plan is not even asked.
  EXPECT_FALSE(
      NeedsLog4jMigrate({"1.8.9", false, {"-Dlog4j.configurationFile=log4j2_17-111.xml"}}, Plan));
  EXPECT_TRUE(console_.Lines().empty());
  EXPECT_TRUE(fake_.Requests().empty());

  // A world held by a restore: the refusal is reported, nothing changes.
  mc_ = "1.8.9";
  // The refusal comes before the fetch, so there is neither a download nor a world to release.
  world_refusal_ = "这台服务器正在还原备份，请等它完成";
  MigrateLog4jOne(Context(), host_, store_);
  EXPECT_THAT(console_.Lines(),
              ElementsAre(HasSubstr("这次没换（这台服务器正在还原备份，请等它完成）")));
  EXPECT_EQ(saves_, 0);

  // A failed save puts the old options back.
  world_refusal_.clear();
  // The download succeeds this time, and the error comes only after the live list was changed,
  // which is what the restored arguments prove.
  save_ok_ = false;
  auto before = extra_;
  MigrateLog4jOne(Context(), host_, store_);
  EXPECT_EQ(extra_, before);
  // Only the last line is checked, because the console still holds the earlier refusal.
  EXPECT_THAT(console_.Lines().back(), HasSubstr("没能存进 instance.json（磁盘坏了）"));

  // The name is refused before a request is built, and the message repeats it.
  EXPECT_EQ(FetchLog4jXML(Context(), dir_, "evil.xml", store_).error().message,
            "没有 evil.xml 这份官方日志配置");
}

TEST_F(Log4jMigrateTest, RunningServerIsToldItTakesEffectAfterRestart) {
  // Any state other than empty or "stopped" counts as active; it changes only the end of the
  // message, not the swap.
  state_ = "running";
  MigrateLog4jOne(Context(), host_, store_);
  EXPECT_THAT(console_.Lines(), ElementsAre(HasSubstr("正在运行的这一次还是旧的，重启以后生效")));
}

TEST(Log4jDigests, OfficialTable) {
  // Pins both digests, since a wrong one would alter the address asked for and the sum the file is
  // checked against.
  EXPECT_EQ(OfficialLog4jDigests().at("log4j2_112-116.xml"),
            "02937d122c86ce73319ef9975b58896fc1b491d1");
  EXPECT_EQ(OfficialLog4jDigests().at("log4j2_17-111.xml"),
            "4bb89a97a66f350bc9f73b3ca8509632682aea2e");
}

}  // namespace
}  // namespace qv::inst
