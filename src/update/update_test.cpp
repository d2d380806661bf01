/*
 * Runs the update code against one loopback HTTPS fake that answers for the release feed, the code
 * host and two mirrors. The fixture puts the fake's address and its CA file into the environment,
 * stores o/r as the repository and makes a temporary folder with "bin" and "data" in it. A test
 * registers routes, calls the check or the update, then looks at the reply, the requests the fake
 * counted and the files left behind. Small shell scripts play the program, and the swap is over
 * once update.sh has disappeared. The configuration outlives a single test, so SetUp stores the
 * repository afresh.
 */
#include "update/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/config.h"
#include "app/datadir.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/test_ca.h"
#include "platform/process.h"
#include "support/digest.h"
#include "support/testing.h"

namespace fs = std::filesystem;
using nlohmann::json;
using qv::fakes::FakeHttp;
using qv::fakes::Reply;
using qv::fakes::ScopedEnv;

namespace qv::update {
namespace {

using qv::testsupport::ReadFile;
using qv::testsupport::Eventually;
using qv::testsupport::Sha256Hex;

// Built from AssetSuffix() so that the tests hold on either architecture: "quarvane-linux-x64" on
// x64.
const std::string kAsset = "quarvane" + AssetSuffix();

void Write(const fs::path& p, const std::string& s, fs::perms mode = fs::perms(0644)) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  // Set after writing, because a new file gets its mode from the umask and an existing one keeps
  // its old mode; the played programs need 0755 to be started.
  fs::permissions(p, mode);
}

// Every answer closes its connection: the program's shared client keeps idle connections,
// and the fake's stop would wait out their keep-alive time.
Reply Closing(Reply r) {
  r.headers.push_back({"Connection", "close"});
  return r;
}
Reply J(const std::string& body, int status = 200) { return Closing(Reply::Json(body, status)); }
Reply T(const std::string& body, int status = 200) { return Closing(Reply::Text(body, status)); }

json Asset(const std::string& name, const std::string& url, std::int64_t size = 100) {
  return {{"name", name}, {"browser_download_url", url}, {"size", size}};
}

// The fields of a release object in GitHub's REST API that these tests set; with the defaults it
// is a published, plain release without assets.
json Rel(const std::string& tag, json assets = json::array(), bool draft = false,
         bool pre = false) {
  return {{"tag_name", tag},
          {"body", "说明 " + tag},
          {"draft", draft},
          {"prerelease", pre},
          {"assets", std::move(assets)}};
}

// The data folder of this test program, fixed once as the program does at start. Made before
// anything set up from it, it is removed after that is gone, as the test program ends.
void InitDataDirOnce() {
  static qv::testsupport::TempDir data("qv-update-data");
  // A static, so the folder is set and app::Init runs once however many tests call this. The
  // variable has to be in place before Init reads it.
  static bool done = [] {
    setenv("QUARVANE_DATA_DIR", data.path().c_str(), 1);
    return bool(app::Init());
  }();
  ASSERT_TRUE(done);
}

// The release feed, the code host and two download mirrors, all served by one loopback fake
// under their real names.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest()
      : id_(ca_.Issue(
            {"api.github.com", "github.com", "mirror-a.quarvane.test", "mirror-b.quarvane.test"})),
        fake_(id_) {}

  // The environment is set before the first request of a test, and the optionals hold it until the
  // fixture is destroyed, after TearDown.
  void SetUp() override {
    InitDataDirOnce();
    fake_.Start();
    connect_.emplace("QUARVANE_CONNECT_TO",
                     fake_.ConnectTo({"api.github.com", "github.com", "mirror-a.quarvane.test",
                                      "mirror-b.quarvane.test"}));
    ca_env_.emplace("QUARVANE_CA_FILE", ca_.CaPem().string());
    dl::SetGHMirrorBases("https://mirror-a.quarvane.test/", "https://mirror-b.quarvane.test/");
    // mkdtemp overwrites the six X in place, so it needs a writable string of its own.
    std::string tmpl = (fs::temp_directory_path() / "qv-update-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "data");
    // The blanks around the name exercise the trimming. RepositoryIsForTheHostOnly leaves me/fork
    // in the shared configuration, so each test has to start by storing o/r again.
    ASSERT_TRUE(SetRepo(" o/r ", true));
  }
  void TearDown() override {
    fake_.Stop();
    std::error_code ec;
    // The error_code form does not throw, so a leftover file cannot turn a finished test into a
    // failure.
    fs::remove_all(dir_, ec);
  }

  // A release v9.9.9 whose binary is `bin` and whose SHA256SUMS says `sum`.
  std::string Publish(const std::string& bin, const std::string& sum_line) {
    std::string url = "https://github.com/o/r/releases/download/v9.9.9/" + kAsset;
    // Routes name a path and no host. A request through a mirror has a different path, so it does
    // not count as a fetch from the code host.
    fake_.Route("GET", "/o/r/releases/download/v9.9.9/" + kAsset, T(bin));
    fake_.Route("GET", "/o/r/releases/download/v9.9.9/SHA256SUMS", T(sum_line));
    fake_.Route("GET", "/repos/o/r/releases/latest",
                J(Rel("v9.9.9", {Asset(kAsset, url, bin.size()),
                                 Asset("SHA256SUMS",
                                       "https://github.com/o/r/releases/download/"
                                       "v9.9.9/SHA256SUMS")})
                      .dump()));
    return url;
  }

  // Options for a swap inside the temporary folder. start_wait keeps its default.
  ApplyOptions Opts(pid_t pid) {
    ApplyOptions o;
    o.data_dir = dir_ / "data";
    o.exe = dir_ / "bin" / "quarvane";
    o.pid = pid;
    // The played programs are scripts of a few dozen bytes, far under the default minimum of 4
    // MiB.
    o.min_size = 0;
    o.max_waits = 30;
    o.max_tries = 3;
    o.tuning = dl::Tuning{};
    // Shortens the pause between download rounds, so a test whose download keeps failing still
    // ends quickly.
    o.tuning->round_wait = std::chrono::milliseconds(10);
    return o;
  }

  // A stand-in for the running program that quits shortly.
  std::unique_ptr<platform::Process> Program() {
    platform::SpawnOptions so;
    // Long enough to be alive when the script starts, and well inside the 30 one-second waits that
    // Opts allows.
    so.args = {"/bin/sleep", "0.3"};
    so.pipe_stdin = so.pipe_stdout = false;
    so.stderr_mode = platform::ErrMode::kNull;
    auto p = platform::Process::Start(so);
    EXPECT_TRUE(p);
    return std::move(*p);
  }

  // The order of these three matters: members are built in declaration order, the identity is
  // issued by the CA, and the fake takes the identity.
  fakes::TestCa ca_;
  fakes::TlsIdentity id_;
  FakeHttp fake_;
  std::optional<ScopedEnv> connect_, ca_env_;
  fs::path dir_;
};

// The "latest" channel picks by version from the release list, while "stable" takes the single
// release the feed names as latest. Here the draft v9.0.0 is passed over although it is the
// highest, "nightly" loses too, and 3.3.0-beta.1 beats 3.2.5 because its second number is higher,
// pre-release or not.
TEST_F(UpdateTest, LatestChannelTakesTheHighestMatchingTag) {
  fake_.Route("GET", "/repos/o/r/releases",
              J(json::array({Rel("v3.2.5"), Rel("nightly"), Rel("v9.0.0", {}, true),
                             Rel("v3.3.0-beta.1"), Rel("3.3.0-beta.1")})
                    .dump()));
  fake_.Route("GET", "/repos/o/r/releases/latest", J(Rel("v3.2.5").dump()));

  // The blanks and outer slashes have to be stripped for the route /repos/o/r/releases to match.
  auto latest = Check(Context(), " /o/r/ ", "latest", "3.2.2");
  ASSERT_TRUE(latest) << latest.error().message;
  EXPECT_EQ(latest->release.tag, "v3.3.0-beta.1");  // the first of two equal versions
  EXPECT_EQ(latest->release.channel, "latest");
  EXPECT_TRUE(latest->release.prerelease);
  EXPECT_TRUE(latest->newer);
  auto reqs = fake_.Requests();
  ASSERT_FALSE(reqs.empty());
  // The target includes the query, which the route above does not name: a route matches on the
  // path alone.
  EXPECT_EQ(reqs.back().target, "/repos/o/r/releases?per_page=30");

  // With no channel given, the running version decides: 3.2.2 has no pre-release part, so "stable"
  // is used.
  auto stable = Check(Context(), "o/r", "", "3.2.2");
  ASSERT_TRUE(stable);
  EXPECT_EQ(stable->release.tag, "v3.2.5");
  EXPECT_EQ(stable->release.channel, "stable");
  EXPECT_FALSE(stable->release.prerelease);
  auto reply = CheckReply(*stable, "3.2.2");
  // Comparing the whole text also fixes the order of the keys. sizeBytes is 0 because the release
  // has no assets.
  EXPECT_EQ(reply.dump(),
            R"({"current":"3.2.2","latest":{"tag":"v3.2.5","notes":"说明 v3.2.5","sizeBytes":0,)"
            R"("prerelease":false},"hasUpdate":true,"channel":"stable","prerelease":false,)"
            R"("currentPrerelease":false,"ahead":false})");

  // The configured channel of a fresh configuration is "stable" for a plain version.
  auto configured = CheckConfigured(Context());
  ASSERT_TRUE(configured) << configured.error().message;
  // Holds as long as the version built into the program is below 3.2.5; a version bump past it
  // needs higher tags here.
  EXPECT_EQ((*configured)["hasUpdate"], true);
  EXPECT_EQ((*configured)["channel"], "stable");

  // Running 3.3.0 against a newest stable 3.2.5: nothing newer, and the reply says the program is
  // ahead.
  auto older = Check(Context(), "o/r", "stable", "3.3.0");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->newer);
  EXPECT_TRUE(CheckReply(*older, "3.3.0")["ahead"]);
}

// Each way a check can fail, with the message and status the caller gets. Messages are compared as
// prefixes because the connection failures go on with a varying detail.
TEST_F(UpdateTest, CheckFailures) {
  // A list with nothing to choose from: one draft, and one tag that is not a version. It counts as
  // a repository without releases.
  fake_.Route("GET", "/repos/o/r/releases",
              J(json::array({Rel("v9.0.0", {}, true), Rel("nightly")}).dump()));
  // Valid JSON with status 200 but without a tag_name, which is also reported as no release.
  fake_.Route("GET", "/repos/o/r/releases/latest", J(R"({"message":"x"})"));
  fake_.Route("GET", "/repos/down/r/releases/latest", T("boom", 500));
  // Status 200 with a body that is not JSON is reported like a failed connection, with 502.
  fake_.Route("GET", "/repos/html/r/releases", T("<html>"));
  struct Case {
    const char* repo;
    const char* channel;
    const char* message;  // prefix
    int status;
  } cases[] = {
      {"o/r", "latest", "这个仓库还没有任何发布版本", 404},
      {"o/r", "stable", "这个仓库还没有任何发布版本", 404},
      {"  ", "stable", "未配置更新仓库（在全局设置填写，如 yourname/Quarvane）", 400},
      {"/justname/", "latest", "未配置更新仓库（在全局设置填写，如 yourname/Quarvane）", 400},
      {"down/r", "stable", "检查更新失败（连不上 GitHub）：", 502},
      {"html/r", "latest", "检查更新失败（连不上 GitHub）：", 502},
      // GitHub answers 404 for a repository it does not have: it was reached all the same.
      {"gone/r", "stable", "检查更新失败：GitHub 上没有找到仓库 gone/r 的发布版本", 404},
      {"gone/r", "latest", "检查更新失败：GitHub 上没有找到仓库 gone/r 的发布版本", 404},
  };
  for (const auto& c : cases) {
    auto r = Check(Context(), c.repo, c.channel, "3.2.2");
    ASSERT_FALSE(r) << c.repo;
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << r.error().message;
    EXPECT_EQ(r.error().status, c.status) << c.repo;
  }
}

// An asset is chosen by the ending of its name, its digest by the exact file name in the checksum
// list.
TEST_F(UpdateTest, AssetAndDigestOfThisPlatform) {
  std::string base = "https://github.com/o/r/releases/download/v4.0.0/";
  // The wanted line carries the "*" that marks binary mode, and the last line shows that a name
  // merely starting with the wanted one must not match: "bbbb" is right, "cccc" would be wrong.
  fake_.Route("GET", "/o/r/releases/download/v4.0.0/SHA256SUMS",
              T("aaaa  quarvane.exe\n"
                "bbbb *" +
                kAsset +
                "\n"
                "cccc  " +
                kAsset + ".zip\n"));
  // Two assets end in this platform's suffix, with sizes 2 and 3, so the size alone tells which
  // was chosen.
  fake_.Route(
      "GET", "/repos/o/r/releases/latest",
      J(Rel("v4.0.0", {Asset("Quarvane.exe", base + "Quarvane.exe", 1),
                       Asset("old" + AssetSuffix(), base + "old", 2),
                       Asset(kAsset, base + kAsset, 3), Asset("SHA256SUMS", base + "SHA256SUMS")})
            .dump()));
  auto r = Check(Context(), "o/r", "stable", "3.2.2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->release.asset_url, base + kAsset);  // the later of two
  EXPECT_EQ(r->release.size_bytes, 3);
  EXPECT_EQ(r->release.sha256, "bbbb");

  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"dddd  " + kAsset + "\n", "dddd"},
      {"dddd  QUARVANE" + AssetSuffix() + "\n", ""},  // names are case-sensitive
      {"just-one-field\n\n   \neeee\t" + kAsset, "eeee"},
      {"", ""},
  };
  // The third list covers a line with a single field, an empty line, a blank line, a tab as
  // separator and a last line without a newline; the search goes past the first three and still
  // finds "eeee".
  for (const auto& c : cases) {
    fake_.Route("GET", "/sums", T(c.body));
    EXPECT_EQ(FetchChecksum(Context(), "https://github.com/sums", kAsset), c.want) << c.body;
  }
  // The body would match, but the error status makes the list unreadable, so no digest is
  // returned.
  fake_.Route("GET", "/sums", T("dddd  " + kAsset, 404));
  EXPECT_EQ(FetchChecksum(Context(), "https://github.com/sums", kAsset), "");
}

TEST_F(UpdateTest, WrongDigestLeavesTheProgramAlone) {
  Write(dir_ / "bin" / "quarvane", "#!/bin/sh\necho old\n", fs::perms(0755));
  std::string bin = "#!/bin/sh\necho new\n";
  // A digest of the right length, 64 hex digits, that does not belong to the published bytes, so
  // the download itself succeeds and the verification fails.
  Publish(bin, std::string(64, '0') + "  " + kAsset + "\n");
  auto st = ApplyUpdate(
      Context(), true, [] { return std::nullopt; }, Opts(::getpid()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().status, 502);
  EXPECT_TRUE(st.error().message.starts_with("下载新版本失败: ")) << st.error().message;
  EXPECT_EQ(ReadFile(dir_ / "bin" / "quarvane"), "#!/bin/sh\necho old\n");
  // Neither the rejected download nor the script may be left behind: a script here would mean the
  // swap had been started.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "quarvane.new"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "update.sh"));
}

TEST_F(UpdateTest, RefusedBeforeAnythingIsFetched) {
  Write(dir_ / "bin" / "quarvane", "old", fs::perms(0755));
  // Without a checksum asset.
  std::string url = "https://github.com/o/r/releases/download/v9.9.9/" + kAsset;
  fake_.Route("GET", "/repos/o/r/releases/latest", J(Rel("v9.9.9", {Asset(kAsset, url)}).dump()));
  auto st = ApplyUpdate(
      Context(), true, [] { return std::nullopt; }, Opts(::getpid()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message,
            "拿不到这个版本的 SHA256SUMS（文件没有，或下不下来）。没有这份校验，已取消更新。");
  // The missing digest is noticed before the download, so the asset is not requested even once.
  EXPECT_EQ(fake_.Count("GET", "/o/r/releases/download/v9.9.9/" + kAsset), 0u);

  // No asset for this platform.
  fake_.Route("GET", "/repos/o/r/releases/latest",
              J(Rel("v9.9.9", {Asset("Quarvane.exe", url)}).dump()));
  // Quarvane.exe lacks this platform's suffix. The message names the file that was looked for.
  st = ApplyUpdate(
      Context(), true, [] { return std::nullopt; }, Opts(::getpid()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "这个版本没有附带适合本机的程序文件（" + kAsset + "）");

  // Not newer.
  fake_.Route("GET", "/repos/o/r/releases/latest", J(Rel("v" + CurrentVersion()).dump()));
  // The same version with a "v" in front compares as equal. The release has no assets either, so
  // this message also shows that "not newer" is decided before the asset is looked at.
  st = ApplyUpdate(
      Context(), true, [] { return std::nullopt; }, Opts(::getpid()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "已是最新版本");
  EXPECT_EQ(st.error().status, 502);

  // A running server, and a caller off the host: refused before the feed is asked.
  fake_.ClearRequests();
  st = ApplyUpdate(
      Context(), true, [] { return std::optional<std::string>("生存服"); }, Opts(::getpid()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().status, 400);
  EXPECT_EQ(st.error().message, "服务器「生存服」仍在运行，请先停止所有服务器再更新");
  st = ApplyUpdate(
      Context(), false, [] { return std::nullopt; }, Opts(::getpid()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().status, 403);
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(ReadFile(dir_ / "bin" / "quarvane"), "old");
}

TEST_F(UpdateTest, RepositoryIsForTheHostOnly) {
  auto st = SetRepo("evil/r", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().status, 403);
  // Still the value SetUp stored: the refused call changed nothing.
  EXPECT_EQ(app::GetConfig().update_repo, "o/r");
  ASSERT_TRUE(SetRepo("  me/fork\t", true));
  EXPECT_EQ(app::GetConfig().update_repo, "me/fork");
}

// The whole way from check to restart. The new program writes down its working folder and
// QV_UPDATE_PID, or "clean" when that is unset, so one line of output proves both the folder and
// the cleaned environment.
TEST_F(UpdateTest, GoodUpdateReplacesTheBinaryAndStartsIt) {
  const fs::path started = dir_ / "started";
  const fs::path exe = dir_ / "bin" / "quarvane";
  Write(exe, "#!/bin/sh\necho old >> '" + started.string() + "'\n", fs::perms(0755));
  std::string bin =
      "#!/bin/sh\necho \"new $(pwd) ${QV_UPDATE_PID:-clean}\" >> '" + started.string() + "'\n";
  // Uses the "*" form of a checksum line, while the rollback test uses two blanks; both must be
  // accepted.
  Publish(bin, Sha256Hex(bin) + " *" + kAsset + "\n");

  auto program = Program();
  auto st = ApplyUpdate(
      Context(), true, [] { return std::nullopt; }, Opts(program->Pid()));
  ASSERT_TRUE(st) << st.error().message;
  // Served by the code host itself after both mirrors said no.
  EXPECT_EQ(fake_.Count("GET", "/o/r/releases/download/v9.9.9/" + kAsset), 1u);
  // A second update before the program quits would start a second script.
  auto again = ApplyUpdate(
      Context(), true, [] { return std::nullopt; }, Opts(program->Pid()));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 409);
  EXPECT_EQ(again.error().message, "更新已经在进行，程序马上会自动重启");

  const fs::path script = dir_ / "data" / "update.sh";
  // The script deletes itself last, so once it is gone the checks below do not race with it. On a
  // timeout its log is printed.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(script); })) << ReadFile(dir_ / "data" / "update.log");
  EXPECT_EQ(ReadFile(started), "new " + (dir_ / "data").string() + " clean\n");
  EXPECT_EQ(ReadFile(exe), bin);
  // The download arrives as plain bytes without a mode, so the update has to make it executable.
  EXPECT_EQ(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(dir_ / "bin" / "quarvane.old"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "quarvane.new"));
  EXPECT_NE(ReadFile(dir_ / "data" / "update.log").find("已换上新版本并启动"), std::string::npos);
}

// The new program exits with 3 at once, which must bring back the old file and start it again.
TEST_F(UpdateTest, NewBinaryThatFailsAtOnceIsRolledBack) {
  const fs::path started = dir_ / "started";
  const fs::path exe = dir_ / "bin" / "quarvane";
  std::string old = "#!/bin/sh\necho old >> '" + started.string() + "'\n";
  Write(exe, old, fs::perms(0755));
  std::string bin = "#!/bin/sh\necho broken >> '" + started.string() + "'\nexit 3\n";
  Publish(bin, Sha256Hex(bin) + "  " + kAsset + "\n");

  auto program = Program();
  ASSERT_TRUE(ApplyUpdate(
      Context(), true, [] { return std::nullopt; }, Opts(program->Pid())));
  ASSERT_TRUE(Eventually([&] { return !fs::exists(dir_ / "data" / "update.sh"); }));
  // A second wait, because the restarted old program writes its line on its own time, possibly
  // after the script has gone.
  ASSERT_TRUE(Eventually([&] { return ReadFile(started).find("old") != std::string::npos; }));
  // The order shows one attempt with the new program, then one start of the old.
  EXPECT_EQ(ReadFile(started), "broken\nold\n");
  EXPECT_EQ(ReadFile(exe), old);
  EXPECT_NE(ReadFile(dir_ / "data" / "update.log").find("换回旧版本"), std::string::npos);
}

// Calls StartSwap directly, so nothing is downloaded or verified and the test puts quarvane.new in
// place itself. The two files differ by a trailing "# new", which is enough to tell whether a swap
// took place.
TEST_F(UpdateTest, ProgramThatNeverQuitsIsNotReplaced) {
  const fs::path exe = dir_ / "bin" / "quarvane";
  Write(exe, "#!/bin/sh\nexit 0\n", fs::perms(0755));
  Write(dir_ / "data" / "quarvane.new", "#!/bin/sh\nexit 0\n# new\n", fs::perms(0755));
  ApplyOptions o = Opts(::getpid());  // this test program stays running
  // One wait of a second is enough here, since the process waited for is the test itself.
  o.max_waits = 1;
  o.max_tries = 1;
  ASSERT_TRUE(StartSwap(dir_ / "data", exe, dir_ / "data" / "quarvane.new", ::getpid(), o));
  ASSERT_TRUE(Eventually([&] { return !fs::exists(dir_ / "data" / "update.sh"); }));
  EXPECT_EQ(ReadFile(exe), "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "quarvane.new"));
  EXPECT_NE(ReadFile(dir_ / "data" / "update.log").find("没有替换"), std::string::npos);
}

}  // namespace
}  // namespace qv::update
