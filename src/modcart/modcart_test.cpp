/*
 * Runs the mod cart against a fake Modrinth and throwaway folders, checking what it stores,
 * refuses, resolves and installs. The CartTest fixture starts the fake, points the environment at
 * it and hands out services that share one store folder, so building a second service stands for a
 * restart of the program. A test first registers projects and versions with the fake, then drives
 * a service and looks at its results, at the files on disk and at the requests the fake recorded.
 * MoveInTest and RangesTest need no service: they call the free functions for moving files,
 * comparing versions and checking a folder offline.
 */
#include "modcart/modcart.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixtures/fakes/modrinth_fake.h"
#include "support/testing.h"
#include "support/zipfile.h"

namespace qv::modcart {
namespace {

namespace fs = std::filesystem;
using fakes::ModrinthFake;
using fakes::Reply;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace std::chrono_literals;

// Builds a Fabric mod jar and returns its bytes. The arguments are spliced into the JSON as they
// are, so an id or version must not hold a quote, and `depends` must itself be the text of a JSON
// object. Another version gives other bytes and so another SHA-1, which the name clash test relies
// on.
std::string FabricJar(const TempDir& t, const std::string& id, const std::string& version,
                      const std::string& depends = "{}") {
  return testsupport::ZipBuilder()
      .File("fabric.mod.json", R"({"schemaVersion":1,"id":")" + id + R"(","version":")" + version +
                                   R"(","name":")" + id + R"( mod","depends":)" + depends + "}")
      .Bytes(t / ("scratch-" + id + version + ".jar"));
}

// A data folder, the Modrinth fake on its real host names and a service pointed at the official
// address through the connect-to seam.
class CartTest : public ::testing::Test {
 protected:
  // The fake is started before ConnectTo() is asked for its value, and both variables are set
  // before a test body can build a service or send a request.
  void SetUp() override {
    mr_.Start();
    env_connect_.emplace("QUARVANE_CONNECT_TO", mr_.ConnectTo());
    env_ca_.emplace("QUARVANE_CA_FILE", ca_.CaPem().string());
    fs::create_directories(store_);
  }
  // Each call builds a fresh service on the same store folder. The empty address selects the
  // public Modrinth one, which brings in the official host and https rules. The pause between two
  // tries stays at its full 1500 ms because a test measures it; the other waits are cut to 10 ms.
  std::unique_ptr<Service> New() {
    Tuning t;
    t.retry_wait = 1500ms;
    t.fetch.round_wait = 10ms;
    t.load_retry = 10ms;
    // The hook looks up before_place_ when it is called, not when the service is built, so a test
    // can set or clear it on a running service. It captures the fixture, which the service must
    // therefore not outlive.
    t.before_place = [this](const fs::path& p) {
      if (before_place_) before_place_(p);
    };
    return std::make_unique<Service>(store_, "", t);
  }
  // The slug is the id in lower case and the title is the id plus " title". Tests depend on both,
  // for instance when they expect "AAAA title" in a message.
  void Project(const std::string& id, const std::string& type = "mod",
               const std::string& side = "required") {
    mr_.AddProject(
        {.id = id, .slug = Lower(id), .title = id + " title", .type = type, .server_side = side});
  }
  // Publishes one file for Fabric on 1.20.1, so a lookup has to ask for that loader and game
  // version to find it. Without an explicit id the version is "v" plus the project, such as vAAAA,
  // and the file is aaaa.jar.
  void Version(const std::string& project, const std::string& jar,
               std::vector<ModrinthFake::Dep> deps = {}, const std::string& id = "") {
    mr_.AddVersion({.id = id.empty() ? "v" + project : id,
                    .project = project,
                    .loaders = {"fabric"},
                    .game_versions = {"1.20.1"},
                    .files = {{.name = Lower(project) + ".jar", .bytes = jar}},
                    .deps = std::move(deps)});
  }
  static std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(c));
    return s;
  }
  // An upload in a folder of its own, as the web route leaves it.
  fs::path Upload(const std::string& bytes) {
    // AddLocal takes an accepted upload away, so every call writes a new file under a new number.
    static int n = 0;
    return WriteFile(t_ / "up" / (std::to_string(++n) + ".upload"), bytes);
  }

  // The order of these members matters: store_ is built from t_ and mr_ from ca_. On the way out
  // the environment settings go before the fake they point to, and the temporary folder goes last.
  TempDir t_;
  fs::path store_ = t_ / "data" / "modcart";
  fakes::TestCa ca_;
  ModrinthFake mr_{ca_};
  // Optional because their values exist only once SetUp has started the fake.
  std::optional<fakes::ScopedEnv> env_connect_, env_ca_;
  std::function<void(const fs::path&)> before_place_;
};

// Follows one cart from adding through a restart to clearing, and checks the exact bytes left in
// cart.json.
TEST_F(CartTest, AddListRemoveClearSurviveRestartAndEscapeTheToolboxKey) {
  Project("AAAA");
  Project("CLNT", "mod", "unsupported");
  Project("PACK", "modpack");
  {
    auto s = New();
    // Five ids go in and one item comes out: " aaaa" is trimmed and found to be the same project
    // as AAAA, the empty id is dropped, and neither is reported. Only the client-only mod and the
    // modpack appear as skipped, each with its reason.
    auto r = s->Add(Context(), "srv", {"AAAA", " aaaa", "", "CLNT", "PACK"});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->items.size(), 1u);
    EXPECT_EQ(r->items[0].title, "AAAA title");
    ASSERT_EQ(r->skipped.size(), 2u);
    EXPECT_EQ(r->skipped[0].reason, "只在客户端用的模组，装到服务器上没有用");
    EXPECT_EQ(r->skipped[1].reason, "这是整合包，不是模组或插件");
    // Client-only mods are for the toolbox's list.
    ASSERT_TRUE(s->Add(Context(), std::string(kToolbox), {"CLNT"}));
    // When no id at all could be added the call fails instead of returning an empty list, and the
    // message carries the reason for the id.
    auto none = s->Add(Context(), "srv", {"nope"});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().status, 404);
    EXPECT_EQ(none.error().message, "没有加入任何项目（nope：Modrinth 上找不到这个项目）");
  }
  std::string doc = ReadFile(store_ / "cart.json");
  EXPECT_NE(doc.find("\"\\u003ctoolbox\\u003e\""), std::string::npos) << doc;
  EXPECT_EQ(doc.find("<toolbox>"), std::string::npos);
  EXPECT_NE(doc.back(), '\n');
  auto s = New();
  ASSERT_EQ(s->List("srv").size(), 1u);
  ASSERT_EQ(s->List(std::string(kToolbox)).size(), 1u);
  // The project was added as AAAA and is removed by its lower-case form, which is also its slug.
  auto left = s->RemoveMany("srv", {"aaaa"});
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  ASSERT_TRUE(s->Clear(std::string(kToolbox)));
  EXPECT_TRUE(s->List(std::string(kToolbox)).empty());
  // A list that becomes empty takes its key out of the document, so after both removals "carts" is
  // an empty object.
  EXPECT_EQ(ReadFile(store_ / "cart.json"), "{\n  \"version\": 1,\n  \"carts\": {}\n}");
  EXPECT_EQ(Fingerprint({}), "e3b0c44298fc1c14");
}

// A cart that cannot be read must not be taken for an empty one: saving over it would lose the
// user's list, and sweeping the staged folder would delete jars that the unread list may still
// name.
TEST_F(CartTest, DamagedDocumentBlocksEveryChangeAndStagedJarsStayUntilAGoodLoad) {
  WriteFile(store_ / "cart.json", "{");
  WriteFile(store_ / "local" / "draft" / "stray.jar", "x");
  auto s = New();
  auto err = s->LoadErr();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().status, 503);
  EXPECT_EQ(err.error().code, kLoadErrCode);
  EXPECT_NE(err.error().message.find("内容坏了"), std::string::npos);
  // The folder is named as it is on this computer, not in another system's form.
  EXPECT_TRUE(err.error().message.starts_with("待装清单的存档 cart.json（在 " + store_.string() +
                                              " 里）内容坏了"))
      << err.error().message;
  EXPECT_EQ(err.error().hint,
            "清单的存档 cart.json 内容坏了。用记事本修好它，或者改名挪走后从空清单开始");
  // The three changes below are refused alike. Add is refused before it asks Modrinth anything,
  // which the request count of zero shows, and the damaged text stays as it was.
  EXPECT_EQ(s->Clear("srv").error().status, 503);
  EXPECT_EQ(s->RemoveMany("srv", {"x"}).error().status, 503);
  EXPECT_EQ(s->Add(Context(), "srv", {"AAAA"}).error().status, 503);
  EXPECT_EQ(mr_.Requests().size(), 0u);
  EXPECT_EQ(ReadFile(store_ / "cart.json"), "{");
  EXPECT_TRUE(fs::exists(store_ / "local" / "draft" / "stray.jar"));
  // Repaired: the next change works, and the next start sweeps what no list accounts for.
  WriteFile(store_ / "cart.json", "\xEF\xBB\xBF{\"carts\":{}}");
  Project("AAAA");
  // Add retries the blocked load by itself, with no LoadErr() call in between. The repaired
  // document begins with a UTF-8 byte order mark and has no "version", and both are accepted.
  ASSERT_TRUE(s->Add(Context(), "srv", {"AAAA"}));
  // The old service is destroyed first, so that the sweep seen below comes from a new start on the
  // saved document.
  s.reset();
  s = New();
  EXPECT_FALSE(fs::exists(store_ / "local" / "draft"));
  EXPECT_EQ(s->List("srv").size(), 1u);

  for (auto [text, cause] : std::vector<std::pair<std::string, std::string>>{
           {"{\n\"carts\": {},\n  x}", "第 3 行附近写错了"},
           {"  \n", "文件是空的"},
           {"{}", "文件里找不到 \"carts\" 这一项"},
           {"{\"carts\":null}", "文件里找不到 \"carts\" 这一项"}}) {
    WriteFile(store_ / "cart.json", text);
    auto b = New()->LoadErr();
    ASSERT_FALSE(b) << text;
    EXPECT_TRUE(b.error().message.ends_with(cause)) << b.error().message;
  }
}

// Something other than a file at the document's name (a folder ended the program at start)
// keeps the cart closed with a sentence, is never followed or written through, and stays.
TEST_F(CartTest, ANonFileAtTheDocumentsNameClosesTheCartAndStays) {
  // The link's target is a valid cart on purpose: a loader that followed the link would succeed,
  // and the case would fail.
  fs::path outside = WriteFile(t_ / "outside.json", "{\"carts\":{\"srv\":[]}}");
  struct Case {
    const char* what;
    // Returns void because ASSERT_EQ needs that in the function it is used in. A failure there
    // leaves only the lambda, not the test.
    std::function<void(const fs::path&)> lay;
    const char* cause;
  };
  // Opening a pipe for reading normally blocks until a writer appears, so the pipe case also shows
  // that the loader gets its answer without waiting on it.
  std::vector<Case> cases = {
      {"folder", [](const fs::path& p) { fs::create_directories(p); },
       "cart.json 是一个文件夹，不是文件"},
      {"link", [&](const fs::path& p) { fs::create_symlink(outside, p); }, "cart.json 是一个链接"},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "cart.json 不是普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before laid down. remove_all deletes a link itself and not what it
    // points to, so the outside document survives.
    fs::remove_all(store_);
    fs::create_directories(store_);
    c.lay(store_ / "cart.json");
    auto s = New();
    auto err = s->LoadErr();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().code, kLoadErrCode);
    EXPECT_NE(err.error().message.find(c.cause), std::string::npos) << err.error().message;
    EXPECT_EQ(s->Clear("srv").error().status, 503);
    // symlink_status looks at the entry itself. With status the link would be reported as the
    // regular file behind it.
    EXPECT_EQ(fs::symlink_status(store_ / "cart.json").type(),
              c.what == std::string("folder") ? fs::file_type::directory
              : c.what == std::string("link") ? fs::file_type::symlink
                                              : fs::file_type::fifo);
  }
  EXPECT_EQ(ReadFile(outside), "{\"carts\":{\"srv\":[]}}");
}

// What is put at the document's name while the program runs is the cart from then on: a pipe
// closes it with the same sentence (no empty cart shown, nothing written over it) until it goes;
// a document copied there is what the cart then shows.
TEST_F(CartTest, WhatAppearsAtTheDocumentsNameWhileRunningIsRead) {
  fs::remove_all(store_);
  fs::create_directories(store_);
  auto s = New();
  ASSERT_TRUE(s->LoadErr());
  ASSERT_EQ(::mkfifo((store_ / "cart.json").c_str(), 0600), 0);
  auto err = s->LoadErr();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().code, kLoadErrCode);
  EXPECT_NE(err.error().message.find("cart.json 不是普通文件"), std::string::npos)
      << err.error().message;
  // A change is refused just as showing the cart is. Saving by a rename would otherwise replace
  // the pipe.
  EXPECT_EQ(s->Clear("srv").error().status, 503);
  EXPECT_EQ(fs::symlink_status(store_ / "cart.json").type(), fs::file_type::fifo);
  fs::remove(store_ / "cart.json");
  EXPECT_TRUE(s->LoadErr());
  WriteFile(store_ / "cart.json",
            R"({"version":1,"carts":{"srv":[{"projectId":"AAAA","slug":"a","title":"A"}]}})");
  ASSERT_TRUE(s->LoadErr());
  EXPECT_EQ(s->List("srv").size(), 1u);
}

TEST_F(CartTest, ModrinthRequestsAndTheirFailures) {
  auto s = New();
  Project("AAAA");
  Version("AAAA", "PK");
  // The offset of 39 is sent as 20, the start of the page of twenty it falls in, and the result
  // reports 20 too. In the facets the outer list means "and", so each filter stands in a list of
  // its own.
  auto r = s->Search(Context(), "aaaa", "mod", {"fabric"}, "1.20.1", "utility", 39, false);
  ASSERT_TRUE(r) << r.error().message;
  auto req = mr_.Requests().back();
  EXPECT_EQ(req.Param("offset"), "20");
  EXPECT_EQ(
      req.Param("facets"),
      R"([["project_type:mod"],["categories:fabric"],["versions:1.20.1"],["server_side!=unsupported"],["categories:utility"]])");
  EXPECT_EQ(r->offset, 20);
  // Both calls below are refused on their arguments alone: an unknown category, and 51 ids where a
  // cart takes kMaxEntries, which is 50. The unchanged request count shows that neither reached
  // Modrinth.
  std::size_t before = mr_.Requests().size();
  auto bad = s->Search(Context(), "", "mod", {"fabric"}, "1.20.1", "economy", 0, false);
  EXPECT_EQ(bad.error().message, "没有「economy」这个类别");
  std::vector<std::string> many;
  for (int i = 0; i < 51; ++i) many.push_back(fmt::format("p{}", i));
  EXPECT_EQ(s->Add(Context(), "srv", many).error().status, 400);
  EXPECT_EQ(mr_.Requests().size(), before);

  // Counts the search requests alone, so requests to other paths do not disturb the differences
  // taken below. The list is kept in a variable so that begin and end belong to the same copy.
  auto searches = [&] {
    auto all = mr_.Requests();
    return std::count_if(all.begin(), all.end(),
                         [](const auto& q) { return q.path == "/v2/search"; });
  };
  // Two faults are queued, one for each try. With only one the second try would succeed, as it
  // does further down.
  mr_.Fault("/v2/search", {Reply::Json("{}", 503), Reply::Json("{}", 503)});
  auto asked = searches();
  auto t0 = std::chrono::steady_clock::now();
  auto busy = s->Search(Context(), "", "mod", {"fabric"}, "", "", 0, false);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "Modrinth 暂时不可用（HTTP 503），稍后再试");
  EXPECT_EQ(busy.error().status, 502);
  EXPECT_EQ(searches() - asked, 2) << "a busy answer is asked once more";
  // The bound lies a little under the 1500 ms set in New(), which leaves room for timer
  // inaccuracy.
  EXPECT_GE(took, 1400ms) << "after a pause";
  // A refusal is not retried: one request reached the service.
  mr_.Fault("/v2/search", {Reply::Json("{}", 403)});
  asked = searches();
  auto denied = s->Search(Context(), "", "mod", {"fabric"}, "", "", 0, false);
  EXPECT_EQ(denied.error().message, "Modrinth 返回了 HTTP 403");
  EXPECT_EQ(searches() - asked, 1);
  // A retry that succeeds returns the answer; a cut body is retried like a network failure.
  mr_.Fault("/v2/search", {Reply{.status = 500}});
  EXPECT_TRUE(s->Search(Context(), "", "mod", {"fabric"}, "", "", 0, false));
  // A slash would change the request path if it were put there as it is; such an id is answered as
  // not found.
  EXPECT_EQ(s->Versions(Context(), "a/b", {"fabric"}, "").error().status, 404);
  // "short" is no SHA-1 and simply yields no entry, without failing the call. The title is not
  // part of a version record, so finding it shows that the project was looked up as well.
  auto m = s->LookupSHA1(Context(), {ModrinthFake::Sha1Hex("PK"), "short"});
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ(m->begin()->second.project_id, "AAAA");
  EXPECT_EQ(m->begin()->second.title, "AAAA title");
}

// Covers the depth limit, a conflict between two chosen mods, an uploaded jar that Modrinth knows,
// and the number of lookups running side by side.
TEST_F(CartTest, ClosureFollowsThreeLevelsReportsConflictsAndCountsUploadedJars) {
  for (std::string p : {"AAAA", "BBBB", "CCCC", "DDDD", "EEEE", "XXXX", "UPLD"}) Project(p);
  // Only the project and the kind of dependency are given, so the closure has to pick a version of
  // each project itself.
  Version("AAAA", "a", {{"", "BBBB", "", "required"}, {"", "XXXX", "", "incompatible"}});
  Version("BBBB", "b", {{"", "CCCC", "", "required"}});
  Version("CCCC", "c", {{"", "DDDD", "", "required"}});
  Version("DDDD", "d", {{"", "EEEE", "", "required"}});
  Version("EEEE", "e");
  Version("XXXX", "x");
  // The same bytes are published as UPLD and uploaded below. Their equal SHA-1 is how the jar is
  // recognized, and it then stands in for the UPLD project in the cart.
  std::string upjar = FabricJar(t_, "upld", "1.0");
  Version("UPLD", upjar);
  auto s = New();
  ASSERT_TRUE(s->Add(Context(), "srv", {"AAAA", "XXXX", "UPLD"}));
  auto added = s->AddLocal("srv", Upload(upjar), "upld-1.0.jar");
  ASSERT_TRUE(added) << added.error().message;
  auto plan =
      s->ClosureWith(Context(), s->List("srv"), s->Locals("srv"), Local{}, {"fabric"}, "1.20.1");
  ASSERT_TRUE(plan) << plan.error().message;
  std::vector<std::string> got;
  for (const auto& f : plan->files) got.push_back(f.project_id + "<" + f.dependency_of);
  // Chosen projects come first, with nothing after the "<", then dependencies with the title of
  // what needs them. From AAAA, BBBB is level one, CCCC two and DDDD three; EEEE would be level
  // four and is left out. UPLD is absent because the uploaded jar covers it.
  EXPECT_EQ(got, (std::vector<std::string>{"AAAA<", "XXXX<", "BBBB<AAAA title", "CCCC<BBBB title",
                                           "DDDD<CCCC title"}));
  ASSERT_EQ(plan->missing.size(), 3u);
  EXPECT_EQ(plan->conflicts,
            (std::vector<std::string>{"AAAA title 和 XXXX title 不兼容，不能一起装"}));
  ASSERT_EQ(plan->local.size(), 1u);
  EXPECT_TRUE(plan->local[0].recognized);
  EXPECT_EQ(plan->local[0].covers, "UPLD title");
  // The conversion uses the to_json of Plan. Every key has to be there even when its list is
  // empty, as "optional" is here, since no optional dependency was declared.
  ojson j = *plan;
  for (const char* k : {"files", "missing", "optional", "conflicts", "localHits", "unresolved",
                        "local", "manual"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }

  // Fifty projects answered after 50 ms each: never more than six lookups at once.
  std::vector<std::string> ids;
  // The ids run from P100 to P119, well above the six lookups allowed at once, so the limit really
  // comes into play.
  for (int i = 0; i < 20; ++i) {
    std::string id = "P" + std::to_string(100 + i);
    Project(id);
    Version(id, "j" + id);
    ids.push_back(id);
  }
  ASSERT_TRUE(s->Add(Context(), "wide", ids));
  // The delay is set and the counters reset only after Add, so its requests are not measured. The
  // delay makes requests overlap: more than one in flight shows the lookups run in parallel, and
  // at most six shows the limit holds.
  mr_.SetDelay(50ms);
  mr_.ResetCounters();
  ASSERT_TRUE(s->ClosureWith(Context(), s->List("wide"), {}, Local{}, {"fabric"}, "1.20.1"));
  EXPECT_GT(mr_.MaxInFlight(), 1);
  EXPECT_LE(mr_.MaxInFlight(), 6);
}

// Staged jars are filed under a bucket for the cart key and then under their SHA-1, while the
// names users see are checked apart from that.
TEST_F(CartTest, UploadedJarsAreStagedByHashAndCheckedByName) {
  auto s = New();
  std::string jar = FabricJar(t_, "alpha", "1.0");
  auto up = Upload(jar);
  auto a = s->AddLocal("My Server", up, "alpha.jar");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_FALSE(a->already);
  EXPECT_EQ(a->file.loader, "fabric");
  EXPECT_EQ(a->file.title, "alpha mod");
  // The folder name is the bucket, not the key, so a key with a space or other awkward characters
  // does not become a path. Its 26 characters are "i-" plus 24 hex digits.
  fs::path staged = store_ / "local" / Bucket("My Server") / (a->file.sha1 + ".jar");
  EXPECT_EQ(Bucket("My Server").size(), 26u);
  EXPECT_TRUE(fs::is_regular_file(staged));
  EXPECT_FALSE(fs::exists(up));
  // The same bytes under the same name are no error, only reported as already there.
  EXPECT_TRUE(s->AddLocal("My Server", Upload(jar), "alpha.jar")->already);
  // The content differs and the name differs only in case, which is a clash: on a file system that
  // ignores case both jars would land on one file.
  auto clash = s->AddLocal("My Server", Upload(FabricJar(t_, "alpha", "2.0")), "ALPHA.jar");
  EXPECT_EQ(clash.error().status, 409);
  EXPECT_EQ(s->AddLocal("k", Upload("not a zip at all"), "x.jar").error().status, 400);
  // 256 MiB and one byte: refused by size before anything reads it.
  fs::path big = t_ / "up" / "big.upload";
  WriteFile(big, "");
  // truncate extends the empty file to its size without writing the bytes, so the test stays quick
  // and does not need to write 256 MiB.
  ASSERT_EQ(::truncate(big.c_str(), kMaxUpload + 1), 0);
  EXPECT_EQ(s->AddLocal("k", big, "big.jar").error().status, 413);

  struct Case {
    std::string name;
    bool ok;
  };
  // With ".jar" this makes exactly 100 characters, the longest name accepted; one more letter is
  // refused.
  std::string hundred(96, 'a');
  // The refused names include a Windows short name (PROGRA~1), a reserved device name (con), a
  // leading dot, a colon, a slash, a trailing space, a zero-width space and bytes that are not
  // UTF-8. A tilde alone is fine, as in my~mod.jar, because no number follows it. The extension
  // may be in upper case.
  for (const auto& c :
       std::vector<Case>{{"MOD.JAR", true},
                         {hundred + ".jar", true},
                         {hundred + "a.jar", false},
                         {std::string(50, 'a') + std::string(50, '\xe4') + ".jar", false},
                         {"PROGRA~1.jar", false},
                         {"my~mod.jar", true},
                         {"con.jar", false},
                         {".mod.jar", false},
                         {"a:b.jar", false},
                         {"dir/mod.jar", false},
                         {"x.jar ", false},
                         {"mod.zip", false},
                         {"a\u200bb.jar", false},
                         {"", false}}) {
    EXPECT_EQ(static_cast<bool>(CheckLocalName(c.name)), c.ok) << c.name;
  }
  EXPECT_EQ(CheckLocalName("a\u200bb.jar").error().message,
            "文件名里有看不见的特殊字符，改个名字再添加");
  EXPECT_EQ(CheckLocalName("PROGRA~1.jar").error().message,
            "「PROGRA~1.jar」这种名字（几个字符加 ~ 和数字）在 Windows "
            "上可能指到别的文件，改个名字再添加");
}

// Checks both ways into a server folder, the uploaded jar and the Modrinth download, with the
// target name free and with it taken.
TEST_F(CartTest, InstallingNeverReplacesAFile) {
  auto s = New();
  std::string jar = FabricJar(t_, "beta", "1.0");
  auto a = s->AddLocal("srv", Upload(jar), "beta.jar");
  ASSERT_TRUE(a);
  fs::path server = t_ / "server";
  fs::path mods = server / "mods";
  // Only the server folder is made. The first installation has to create "mods" itself.
  fs::create_directories(server);
  auto f = a->file;
  EXPECT_EQ(*s->InstallLocal(server, "mods", f), "copied");
  EXPECT_EQ(ReadFile(mods / "beta.jar"), jar);
  // The name is taken by identical bytes, so nothing needs doing; once the content is changed
  // below, the answer becomes "differs" and the file there is kept.
  EXPECT_EQ(*s->InstallLocal(server, "mods", f), "same");
  WriteFile(mods / "beta.jar", "mine");
  EXPECT_EQ(*s->InstallLocal(server, "mods", f), "differs");
  EXPECT_EQ(ReadFile(mods / "beta.jar"), "mine");

  // A Modrinth file whose name is taken between download and placement is left alone.
  Project("GGGG");
  std::string gjar = FabricJar(t_, "gggg", "1.0");
  Version("GGGG", gjar);
  auto vs = s->Versions(Context(), "GGGG", {"fabric"}, "1.20.1");
  ASSERT_TRUE(vs);
  // Filled by hand with just what the download is given here: the name, the address, the SHA-1 and
  // the size.
  File file;
  file.file_name = "gggg.jar";
  file.url = "https://cdn.modrinth.com/data/GGGG/gggg.jar";
  file.sha1 = ModrinthFake::Sha1Hex(gjar);
  file.size = static_cast<std::int64_t>(gjar.size());
  // Plays another program that creates the target after the download was verified. Checking for
  // the name before downloading would not notice this; the placing step itself has to refuse to
  // replace.
  before_place_ = [](const fs::path& p) { WriteFile(p, "arrived first"); };
  auto d = s->Download(Context(), server, "mods", nullptr, file);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_TRUE(d->already);
  EXPECT_FALSE(d->same);
  EXPECT_EQ(ReadFile(mods / "gggg.jar"), "arrived first");
  // Clearing the hook takes effect on the running service. With the name free again, the same
  // download is placed.
  before_place_ = nullptr;
  fs::remove(mods / "gggg.jar");
  d = s->Download(Context(), server, "mods", nullptr, file);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_FALSE(d->already);
  EXPECT_EQ(ReadFile(mods / "gggg.jar"), gjar);
  // Official address: only https on the file host.
  file.url = "http://cdn.modrinth.com/data/GGGG/gggg.jar";
  EXPECT_EQ(s->Download(Context(), server, "mods", nullptr, file).error().message,
            "Modrinth 给的 gggg.jar 的下载地址不对");
  // No temporary file may remain in the server folder, whether the placement succeeded or found
  // the name taken.
  for (const auto& e : fs::directory_iterator(mods)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".quarvane")) << e.path();
  }
}

// A mods folder (or a jar in it) that is a link leading out of the server folder: nothing is
// installed, downloaded, read or counted through it, and the refusal says so.
TEST_F(CartTest, ALinkedModsFolderThatLeadsOutIsNeverWrittenOrRead) {
  auto s = New();
  std::string jar = FabricJar(t_, "beta", "1.0");
  auto a = s->AddLocal("srv", Upload(jar), "beta.jar");
  ASSERT_TRUE(a);
  Project("GGGG");
  std::string gjar = FabricJar(t_, "gggg", "1.0");
  Version("GGGG", gjar);
  File file;
  file.file_name = "gggg.jar";
  file.url = "https://cdn.modrinth.com/data/GGGG/gggg.jar";
  file.sha1 = ModrinthFake::Sha1Hex(gjar);
  file.size = static_cast<std::int64_t>(gjar.size());

  // The link is laid at two depths: "mods" is itself a link leading out, while "plugins" is a real
  // folder holding a linked jar. The outside jar is a valid mod with an unmet dependency, so
  // reading it would show up in the ids and in the count.
  fs::path server = t_ / "linked", out = t_ / "outside";
  testsupport::ZipBuilder()
      .File("fabric.mod.json", R"({"schemaVersion":1,"id":"secret","version":"1.0","depends":{"gone":"*"}})")
      .Write(out / "secret.jar");
  fs::create_directories(server);
  fs::create_directory_symlink(out, server / "mods");
  fs::create_directories(server / "plugins");
  fs::create_symlink(out / "secret.jar", server / "plugins" / "secret.jar");
  auto refused = [](const Error& e) { return e.Is(atomicfile::kCodeOutside); };

  auto i = s->InstallLocal(server, "mods", a->file);
  // The value is read only when the expectation fails, which is exactly when there is one. The
  // error is likewise read only under the check that follows.
  EXPECT_FALSE(i) << *i;
  if (!i) {
    EXPECT_TRUE(refused(i.error())) << i.error().message;
  }
  auto d = s->Download(Context(), server, "mods", nullptr, file);
  EXPECT_FALSE(d);
  if (!d) {
    EXPECT_TRUE(refused(d.error())) << d.error().message;
  }
  for (const char* sub : {"mods", "plugins"}) {
    SCOPED_TRACE(sub);
    auto l = s->ScanLocal(Context(), server, sub);
    EXPECT_TRUE(l.jar_names.empty());
    EXPECT_TRUE(l.mod_ids.empty());
    // The check may either refuse the folder or report no jars; both are accepted, as long as the
    // outside jar is not counted.
    auto c = CheckLocal(server, sub);
    if (c) {
      EXPECT_EQ(c->checked, 0);
    }
  }
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(out)) there.push_back(e.path().filename().string());
  EXPECT_EQ(there, std::vector<std::string>{"secret.jar"});
}

// A file of the program's own moved into a server folder: by a rename on one disk, by a copy
// beside the target and a rename from another (a memory file system here); a taken name is never
// replaced and a folder that leads out is never written; the program's file is gone either way.
TEST(MoveInTest, MovesOrCopiesInNeverReplacesAndNeverLeavesTheFolder) {
  TempDir t;
  // Removes the folder in shared memory even when an ASSERT leaves the test early. The error_code
  // form keeps the destructor from throwing, and the process id in the name keeps parallel runs
  // apart.
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } shm{fs::path("/dev/shm") / ("qv_movein_test_" + std::to_string(::getpid()))};
  std::vector<std::pair<std::string, fs::path>> homes = {{"same disk", t / "own"}};
  // Where /dev/shm does not exist the copying path is not exercised, and the test runs with the
  // first home only.
  if (fs::is_directory("/dev/shm")) homes.push_back({"another disk", shm.p});
  fs::path server = t / "server", out = t / "outside";
  fs::create_directories(server / "mods");
  fs::create_directories(out);
  fs::create_directory_symlink(out, server / "plugins");
  WriteFile(server / "mods" / "taken.jar", "mine");
  struct Case {
    std::string rel;
    std::string want;  // "moved", "taken" or "refused"
  };
  for (const auto& [where, home] : homes) {
    // The home's label is part of the target name. With a fixed name the second round would find
    // the first round's jar and get "taken" instead of "moved".
    for (const Case& c : std::vector<Case>{{"mods/" + where + ".jar", "moved"},
                                           {"mods/taken.jar", "taken"},
                                           {"plugins/x.jar", "refused"}}) {
      SCOPED_TRACE(where + " " + c.rel);
      // Written anew for each case, because MoveIn removes its source even when it refuses, as the
      // last check of the loop demands.
      fs::path from = WriteFile(home / "x.download", "jar bytes");
      auto sf = atomicfile::ServerFolder::Open(server);
      ASSERT_TRUE(sf);
      auto r = MoveIn(from, *sf, c.rel);
      if (c.want == "refused") {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(atomicfile::kCodeOutside)) << r.error().message;
      } else {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, c.want == "moved");
        EXPECT_EQ(ReadFile(server / c.rel), c.want == "moved" ? "jar bytes" : "mine");
      }
      EXPECT_FALSE(fs::exists(from));
    }
  }
  EXPECT_TRUE(fs::is_empty(out));
  for (const auto& e : fs::directory_iterator(server / "mods")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".quarvane")) << e.path();
  }
}

TEST(RangesTest, VersionRangesAndTheOfflineCheck) {
  struct Case {
    std::string range, have;
    bool ok;
  };
  // Covers Maven brackets, where commas between intervals mean "or", and npm-style comparators,
  // where spaces mean "and" and || means "or". A bare 1.2 is a minimum, so 1.1 fails. What cannot
  // be read accepts: "[1.0" lets 0 pass. The last two rows fit reading from left to right: in
  // "<1.0 r2" version 1.5 fails before r2 matters, while in "r2 <1.0" the unreadable word comes
  // first and lets it pass.
  for (const auto& c : std::vector<Case>{{"", "1", true},
                                         {" * ", "1", true},
                                         {"[1.0,2.0)", "2.0", false},
                                         {"[1.0,2.0)", "1.0", true},
                                         {"(1.0,2.0]", "1.0", false},
                                         {"[1.0]", "1.0+build", true},
                                         {"[1.0]", "1.0.0", false},
                                         {"[1.0,1.5),[2.0,)", "1.7", false},
                                         {"[1.0", "0", true},
                                         {"1.2", "1.1", false},
                                         {">=1.0 <2.0", "2.0", false},
                                         {"<1.0 || >=2.0", "1.5", false},
                                         {"<1.0 || >=2.0", "2.0", true},
                                         {"^1.2.3", "2.0.0", false},
                                         {"^0.2.3", "0.3.0", false},
                                         {"~1.2.3", "1.2.9", true},
                                         {"~1", "1.5", false},
                                         {"1.x", "1.5.3", true},
                                         {"=1.x", "2.0", false},
                                         {">1.x", "0", true},
                                         {"<1.0 r2", "1.5", false},
                                         {"r2 <1.0", "1.5", true}}) {
    EXPECT_EQ(InRange(c.have, c.range), c.ok) << c.range << " / " << c.have;
  }
  // Parts compare as numbers, so 10 is above 9. A version that runs out of parts first is the
  // lower one, and whatever follows a plus sign is ignored.
  EXPECT_EQ(CompareVersion("1.10", "1.9"), 1);
  EXPECT_EQ(CompareVersion("1.0", "1.0.0"), -1);
  EXPECT_EQ(CompareVersion("1.0-alpha", "1.0-beta"), -1);
  EXPECT_EQ(CompareVersion("1.0+build5", "1.0"), 0);

  TempDir t;
  fs::path mods = t / "mods";
  // needy wants x from 1.2 up to but not including 2, and the folder holds x 2.1, so x is reported
  // as stale and not as missing. "gone" is nowhere and is missing. "minecraft" is the game and not
  // a jar to look for, so it is not reported.
  testsupport::ZipBuilder()
      .File(
          "fabric.mod.json",
          R"({"schemaVersion":1,"id":"needy","version":"1.0","depends":{"x":">=1.2 <2","gone":"*","minecraft":"1.20.1"}})")
      .Write(mods / "needy.jar");
  testsupport::ZipBuilder()
      .File("fabric.mod.json", R"({"schemaVersion":1,"id":"x","version":"2.1"})")
      .Write(mods / "x.jar");
  auto r = CheckLocal(t.path(), "mods");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->checked, 2);
  ASSERT_EQ(r->stale.size(), 1u);
  EXPECT_EQ(r->stale[0].id, "x");
  EXPECT_EQ(r->stale[0].have, "2.1");
  ASSERT_EQ(r->missing.size(), 1u);
  EXPECT_EQ(r->missing[0].id, "gone");
  EXPECT_EQ(LoaderWarn("fabric", {"paper", "spigot", "bukkit"}, "1.20.1"),
            "这是 Fabric 模组，这台服务器是插件服，放进去不会生效。");
  // The same pairing of loaders is quiet on 1.20.1 and warns on 1.21.1, because NeoForge for
  // 1.20.1 could still run Forge mods. That is why LoaderWarn needs the game version as well as
  // the loaders.
  EXPECT_EQ(LoaderWarn("forge", {"neoforge"}, "1.20.1"), "");
  EXPECT_EQ(LoaderWarn("forge", {"neoforge"}, "1.21.1"),
            "这个文件是给 Forge 用的，这台服务器是 NeoForge，装上多半不能用。");
}

}  // namespace
}  // namespace qv::modcart
