// Importing and taking over through the operations: what callers from the LAN may do, which
// uploaded file an import may read, and folders that two jobs would prepare inside one another.
#include <gtest/gtest.h>

#include "app/config.h"
#include "app/datadir.h"
#include "fixtures/fakes/fake_http.h"
#include "inst/create.h"
#include "inst/importpack.h"
#include "java/scan.h"
#include "mcsrc/registry.h"
#include "ops/catalog/catalog_inst_fixture.h"
#include "support/mojang.h"
#include "support/zipfile.h"

namespace qv::catalog {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::Eventually;
using testing::Lan;
using testing::Local;

class ImportOps : public testing::InstOpsTest {
 protected:
  void SetUp() override {
    InstOpsTest::SetUp();
    mcsrc::ResetManifestForTest();
    UseCreator();
    importer_ = std::make_unique<inst::Importer>(*creator_);
    Env env;
    env.mgr = &Mgr();
    env.tasks = &Mgr().Tasks;
    env.creator = creator_;
    env.importer = importer_.get();
    cat_ = std::make_unique<testing::Catalog>(std::move(env));
  }
  void TearDown() override {
    cat_.reset();
    importer_.reset();
    InstOpsTest::TearDown();
    mcsrc::ResetManifestForTest();
  }

  // An uploaded pack in the upload folder: one file on a host outside the allowed list, which
  // only a local source folder can supply.
  fs::path Upload(const std::string& name) {
    json index = {{"formatVersion", 1},
                  {"game", "minecraft"},
                  {"versionId", "1"},
                  {"name", "Lan Pack"},
                  {"dependencies", {{"minecraft", "1.20.1"}}},
                  {"files",
                   {{{"path", "mods/mine.jar"},
                     {"hashes", {{"sha1", std::string(40, 'a')}}},
                     {"downloads", {"https://files.example.net/mine.jar"}},
                     {"fileSize", 7}}}}};
    fs::create_directories(app::CacheDir() / "import");
    return qv::testsupport::ZipBuilder()
        .File("modrinth.index.json", index.dump())
        .Write(app::CacheDir() / "import" / name);
  }

  std::unique_ptr<inst::Importer> importer_;
};

TEST_F(ImportOps, LanCallersAndUploadedFiles) {
  // Folders and files of this machine are a person's matter at this machine.
  struct Case {
    const char* op;
    json args;
    const char* msg;
  } refused[] = {
      {"instance.adopt.scan",
       {{"dir", Root().string()}},
       "接管已有服务器仅支持在本机操作（要读这台电脑上的文件夹）"},
      {"instance.adopt",
       {{"dir", Root().string()},
        {"name", "x"},
        {"core", "vanilla"},
        {"mc", "1.20.1"},
        {"launchTarget", "jar:server.jar"}},
       "接管已有服务器仅支持在本机操作（要读这台电脑上的文件夹）"},
      {"instance.import.pending",
       {{"taskId", "t1"}, {"items", {{{"id", "p1"}, {"act", "skip"}}}}},
       "处理没装上的文件仅支持在本机操作（要读、要收这台电脑上的文件）"},
      {"instance.import.pending.resolve",
       {{"inst", "x"}, {"items", {{{"id", "p1"}, {"act", "skip"}}}}},
       "处理没装上的文件仅支持在本机操作（要读、要收这台电脑上的文件）"},
  };
  for (const auto& c : refused) {
    auto r = Do(c.op, c.args.dump(), Lan());
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().status, 403) << c.op;
    EXPECT_EQ(r.error().message, c.msg) << c.op;
  }

  // Only a file in the upload folder is read; one elsewhere stays where it is, an unreadable
  // one in the folder is removed.
  fs::path outside = Root() / "elsewhere.zip";
  fs::copy_file(Upload("stray.zip"), outside);
  fs::remove(app::CacheDir() / "import" / "stray.zip");
  for (std::string file : {outside.string(), (app::CacheDir() / "import/../elsewhere.zip").string(),
                           (app::CacheDir() / "import" / "sub" / "x.zip").string()}) {
    auto r = Do("instance.import", json{{"file", file}, {"name", "a"}, {"eula", true}}.dump());
    ASSERT_FALSE(r) << file;
    EXPECT_EQ(r.error().message, "整合包文件不在上传文件夹里") << file;
  }
  EXPECT_TRUE(fs::exists(outside));
  fs::path broken = app::CacheDir() / "import" / "broken.zip";
  qv::testsupport::WriteFile(broken, "this is no archive");
  auto r =
      Do("instance.import", json{{"file", broken.string()}, {"name", "a"}, {"eula", true}}.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400) << r.error().message;
  EXPECT_FALSE(fs::exists(broken));
  EXPECT_TRUE(Mgr().Tasks.List().empty());

  // A LAN caller's storage folder and local source folder are ignored: the server goes into the
  // servers folder and the file stays unresolved; a person at this machine gets both.
  testsupport::RoutedMojang net({.versions = {{.id = "1.20.1", .java_major = 17}}});
  fs::path source = Root() / "old server";
  qv::testsupport::WriteFile(source / "mods/mine.jar", "my copy");
  fs::path elsewhere = Root() / "my servers";
  fs::create_directories(elsewhere);
  struct Run {
    ops::Caller caller;
    std::string name;
    fs::path parent;
    size_t pending;
  } runs[] = {{Lan(), "lan", fs::path(app::ServersRoot()), 1}, {Local(), "here", elsewhere, 0}};
  for (const auto& run : runs) {
    json args = {{"file", Upload(run.name + ".mrpack").string()},
                 {"name", run.name},
                 {"eula", true},
                 {"port", fakeserver::FreeTcpPort()},
                 {"root", elsewhere.string()},
                 {"localSource", source.string()}};
    auto started = Do("instance.import", args.dump(), run.caller);
    ASSERT_TRUE(started) << started.error().message;
    auto snap = WaitEnd(started->data["taskId"]);
    ASSERT_TRUE(snap.error.empty()) << run.name << ": " << snap.error;
    auto made = Mgr().Get(run.name);
    ASSERT_TRUE(made) << run.name;
    EXPECT_EQ((*made)->Dir().parent_path(), run.parent) << run.name;
    EXPECT_EQ(snap.pending.size(), run.pending) << run.name;
    EXPECT_EQ(fs::exists((*made)->Dir() / "mods/mine.jar"), run.pending == 0) << run.name;
  }
  EXPECT_TRUE(fs::is_empty(app::CacheDir() / "import"));
}

TEST_F(ImportOps, FoldersInsideOneAnotherAreNeverPreparedTogether) {
  // A creation that waits for the version list keeps its folder reserved.
  testsupport::RoutedMojang net({.versions = {{.id = "1.20.1", .java_major = 17}}});
  auto& mojang = net.mojang;
  // On both hosts: whichever the download source tries first holds the creation.
  for (fakes::FakeHttp* host : {&mojang.Official(), &mojang.Mirror()}) {
    host->Route("GET", fakes::MojangFake::kManifestPath,
                fakes::Reply{.body = mojang.ManifestJson(), .delay = std::chrono::seconds(60)});
  }
  // Only the delayed list may answer: not one loaded meanwhile, nor the copy kept on disk.
  fs::remove(app::CacheDir() / "version_manifest_v2.json");
  mcsrc::ResetManifestForTest();
  fs::path outer = Root() / "outer";
  fs::create_directories(outer);
  auto created = Do("instance.create", json{{"name", "inner"},
                                            {"core", "vanilla"},
                                            {"mc", "1.20.1"},
                                            {"eula", true},
                                            {"root", outer.string()}}
                                           .dump());
  ASSERT_TRUE(created) << created.error().message;
  std::string create_id = created->data["taskId"];

  // The folder that will hold the new server is a server folder of its own, run by a Java the
  // program knows.
  fs::copy_file(fakeserver::JarPath(), outer / "server.jar");
  ASSERT_TRUE(java::AddManual(fakeserver::JavaPath().string()));
  json adopt = {{"dir", outer.string()},
                {"name", "outer"},
                {"core", "vanilla"},
                {"mc", "1.20.1"},
                {"launchTarget", "jar:server.jar"},
                {"javaMajor", 17},
                {"javaPath", fakeserver::JavaPath().string()},
                {"eula", true}};
  auto r = Do("instance.adopt", adopt.dump());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "这个文件夹（或它的上层、下层）正在新建或接管中，请稍候");
  EXPECT_FALSE(fs::exists(outer / "instance.json"));

  // Once the creation has ended, the folder is free again.
  auto cancel = Do("task.cancel", json{{"id", create_id}}.dump());
  ASSERT_TRUE(cancel) << cancel.error().message << " / " << WaitEnd(create_id).error;
  auto snap = WaitEnd(create_id);
  EXPECT_EQ(snap.error, "已取消，没有创建服务器");
  for (fakes::FakeHttp* host : {&mojang.Official(), &mojang.Mirror()}) {
    host->Route("GET", fakes::MojangFake::kManifestPath, fakes::Reply::Json(mojang.ManifestJson()));
  }
  auto again = Do("instance.adopt", adopt.dump());
  ASSERT_TRUE(again) << again.error().message;
  auto done = WaitEnd(again->data["taskId"]);
  EXPECT_TRUE(done.error.empty()) << done.error;
  EXPECT_TRUE(Mgr().Get("outer"));
}

}  // namespace
}  // namespace qv::catalog
