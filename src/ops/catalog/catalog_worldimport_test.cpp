// The world-import operations for each kind of caller: what stays on the host (local paths,
// stuck folders), whose scans a caller may use, and world plans in server creation.
#include <gtest/gtest.h>

#include "base/json.h"
#include "inst/manager.h"
#include "ops/catalog/test_env.h"
#include "support/instance_file.h"
#include "support/testing.h"
#include "worldimport/journal.h"
#include "worldimport/service.h"

namespace qv::catalog {
namespace {

namespace fs = std::filesystem;
using testing::Catalog;
using testing::Lan;
using testing::Local;
using testing::Mcp;

struct WorldCatalog {
  testing::TempDir servers;
  std::unique_ptr<inst::Manager> mgr;
  std::shared_ptr<worldimport::Service> world;
  std::unique_ptr<Catalog> cat;
  fs::path dir;

  WorldCatalog() {
    testing::DataDir();
    dir = servers.path() / "A";
    fs::create_directories(dir / "world");
    testsupport::WriteFile(dir / "world" / "level.dat", "level");
    testsupport::WriteInstanceFile(dir, "A");
    inst::ManagerOptions mo;
    mo.roots = std::vector<std::string>{servers.path().string()};
    mo.instance_dirs = std::vector<std::string>{};
    mgr = std::make_unique<inst::Manager>(mo);
    world = std::make_shared<worldimport::Service>(*mgr);
    // No game-version list here: nothing can be compared.
    world->order = [](const Context&, const std::string&, const std::string&) {
      return std::pair<int, bool>{0, false};
    };
    Env env;
    env.mgr = mgr.get();
    env.world = world;
    cat = std::make_unique<Catalog>(std::move(env));
  }
  ~WorldCatalog() {
    cat.reset();
    world.reset();
  }
  ops::Json Data(const Result<ops::Reply>& r) {
    return qv::ParseJsonOrDiscarded<ops::Json>(r->DataText());
  }
};

TEST(WorldOps, CallersAndOwners) {
  WorldCatalog w;
  std::string args = R"({"path":")" + (w.dir / "world").string() + R"("})";

  auto lan = w.cat->Do("world.import.scanpath", args, Lan());
  ASSERT_FALSE(lan);
  EXPECT_EQ(lan.error().status, 403);
  EXPECT_EQ(lan.error().message,
            "选本机的地图文件夹只能在这台电脑上操作；在别的设备上请上传地图的 ZIP 压缩包");

  auto scan = w.cat->Do("world.import.scanpath", args, Local());
  ASSERT_TRUE(scan) << scan.error().message;
  auto s = w.Data(scan);
  std::string plan = R"({"scanId":")" + s["id"].get<std::string>() + R"(","candidate":")" +
                     s["candidates"][0]["id"].get<std::string>() + R"(","inst":"A"})";
  // A scan belongs to the caller that made it.
  auto foreign = w.cat->Do("world.import.plan", plan, Lan());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message, "找不到这次检测的结果，可能已经过期，请重新选择地图");

  // Without a version list the server's layout cannot be decided, and the server's own world
  // cannot replace itself.
  auto own = w.cat->Do("world.import.plan", plan, Local());
  ASSERT_TRUE(own) << own.error().message;
  auto plan_json = w.Data(own);
  std::vector<std::string> codes;
  for (auto& i : plan_json["issues"]) codes.push_back(i["code"]);
  EXPECT_NE(std::find(codes.begin(), codes.end(), "target-version-unknown"), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), "source-is-target"), codes.end());
  EXPECT_TRUE(plan_json["blocked"].get<bool>());

  auto neither = w.cat->Do("world.import.plan",
                           R"({"scanId":")" + s["id"].get<std::string>() + R"(","candidate":"x"})");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message, "请选择要替换地图的服务器");

  // The upload folder is checked before the file is looked up, so no caller learns whether
  // another path of this computer exists.
  for (const std::string& f : {std::string("/etc/passwd"), std::string("/no/such/file")}) {
    auto r = w.cat->Do("world.import.scan", R"({"file":")" + f + R"("})", Lan());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "文件不在上传文件夹里") << f;
  }
  auto gone = w.cat->Do("world.import.scan",
                        R"({"file":")" + (worldimport::UploadDir() / "u0.upload").string() + R"("})");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().status, 404);
  EXPECT_EQ(gone.error().message, "上传的文件不在了，请重新上传");

  auto cancel = w.cat->Do("world.import.cancel", R"({"taskId":"t999"})");
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().message, "这个任务已经不能取消了");
  EXPECT_TRUE(w.cat->Do("world.import.discard", R"({"scanId":"sx"})", Lan()));
}

TEST(WorldOps, StuckFoldersStayOnTheHost) {
  WorldCatalog w;
  worldimport::Journal j;
  j.id = "w0123456789abcdef01";
  j.inst = "A";
  j.state = "stuck";
  j.created = "2026-01-02T03:04:05Z";
  j.level_name = "world";
  j.stuck = {"/a/one", "/a/two", "/a/three"};
  ASSERT_TRUE(worldimport::SaveJournal(w.dir, j));
  for (const auto& [caller, want] :
       std::vector<std::pair<ops::Caller, std::vector<std::string>>>{
           {Local(), {"/a/one", "/a/two", "/a/three"}},
           {Lan(), {"（3 个文件夹，在这台电脑上查看）"}},
           {Mcp(), {"（3 个文件夹，在这台电脑上查看）"}}}) {
    auto r = w.cat->Do("world.status", R"({"inst":"A"})", caller);
    ASSERT_TRUE(r) << r.error().message;
    auto d = w.Data(r);
    ASSERT_EQ(d["points"].size(), 1u);
    EXPECT_EQ(d["points"][0]["stuck"].get<std::vector<std::string>>(), want) << caller.src;
  }
}

TEST(WorldOps, AssistantCreationsCarryNoWorldPlan) {
  WorldCatalog w;
  // The plan argument is a person's: an AI caller's creation goes on without it (and without a
  // creator here, fails for that reason, not for the plan).
  auto r = w.cat->Do("instance.create",
                     R"({"name":"X","core":"vanilla","mc":"1.20.1","worldPlan":"p1","worldAck":true})",
                     Mcp());
  if (r) {
    EXPECT_TRUE(r->proposal.has_value());
  } else {
    EXPECT_NE(r.error().status, 403) << r.error().message;
  }
  auto human = w.cat->Do("instance.create",
                         R"({"name":"X","core":"vanilla","mc":"1.20.1","worldPlan":"p1"})");
  ASSERT_FALSE(human);
  EXPECT_EQ(human.error().message, "找不到这份导入计划，可能已经过期，请重新检测");
}

}  // namespace
}  // namespace qv::catalog
