/*
 * Runs the handover operations against a real manager, mostly through Do and the checked argument
 * schemas. One test feeds the scan paths that must be refused and compares status and message; the
 * other previews and exports a server as a LAN caller and as a local one. Exports end in a task,
 * so the tests wait for its result and judge the path in it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/datadir.h"
#include "inst/create.h"
#include "ops/catalog/catalog_inst_fixture.h"

namespace qv::catalog::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TransferOpsTest : public InstOpsTest {
 protected:
  void SetUp() override {
    InstOpsTest::SetUp();
    // Set after the base SetUp, because making the creator needs Mgr().
    creator_ = &creator();
  }
  void TearDown() override {
    // The catalog goes first, then the creator that creator_ points to, then what the base class
    // owns.
    cat_.reset();
    creator_holder_.reset();
    InstOpsTest::TearDown();
  }
  inst::Creator& creator() {
    if (!creator_holder_) creator_holder_ = std::make_unique<inst::Creator>(Mgr());
    return *creator_holder_;
  }
  // Waits for the task to end and returns its result, or "error: " and the message, so a failed
  // task shows up as a wrong path in the comparison.
  std::string WaitResult(const std::string& id) {
    std::string result;
    EXPECT_TRUE(Eventually([&] {
      auto s = Mgr().Tasks.Get(id)->Snapshot();
      result = s.error.empty() ? s.result : "error: " + s.error;
      return s.ended;
    }));
    return result;
  }
  std::unique_ptr<inst::Creator> creator_holder_;
};

TEST_F(TransferOpsTest, PackagesMustLieInTheUploadFolder) {
  fs::path up = app::CacheDir() / "transfer" / "import";
  fs::create_directories(up / "sub");
  testsupport::WriteFile(up / "sub" / "a.qvpack", "x");
  testsupport::WriteFile(up / "a.txt", "x");
  // The upper-case ending passes the extension check, so this case gets as far as opening the
  // package and fails there.
  testsupport::WriteFile(up / "a.ZIP", "not a zip");
  // Differs from the upload folder in case alone and must still be refused as outside it.
  std::string upper = (app::CacheDir() / "transfer" / "IMPORT" / "a.qvpack").string();
  struct Case {
    std::string file;
    int status;
    std::string message;
  } cases[] = {
      {(up / "sub" / "a.qvpack").string(), 400, "交接包文件不在上传文件夹里"},
      {upper, 400, "交接包文件不在上传文件夹里"},
      {(up / "gone.qvpack").string(), 404, "交接包文件不在了，请重新上传"},
      {(up / "a.txt").string(), 400, "只支持 .qvpack 交接包"},
      {(up / "a.ZIP").string(), 400, "打不开这个交接包"},
  };
  for (const auto& c : cases) {
    auto r = Do("instance.transfer.scan", ops::Json{{"file", c.file}}.dump());
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().status, c.status) << c.file;
    EXPECT_THAT(r.error().message, HasSubstr(c.message)) << c.file;
  }
  // The import's name is required by the schema before the package is read.
  auto noname = Do("instance.transfer.import", ops::Json{{"file", (up / "a.ZIP").string()}}.dump());
  ASSERT_FALSE(noname);
  EXPECT_EQ(noname.error().status, 400);
}

TEST_F(TransferOpsTest, ExportPreviewAndWhoMayChooseTheFolder) {
  MakeServer("a");
  const ops::Op* op = Cat().reg->FindOp("instance.transfer.export");
  ASSERT_TRUE(op && op->preview);
  auto plan = op->preview(Context{}, Local(), R"({"inst":"a"})");
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_TRUE(*plan);
  EXPECT_EQ((*plan)->summary,
            "把「a」打包成交接包（vanilla 1.20.1，瘦身模式，核心导入时重新下载）");

  fs::path dest = Root() / "mine";
  fs::create_directories(dest);
  std::string args = ops::Json{{"inst", "a"}, {"dest", dest.string()}}.dump();
  // Same arguments, two callers: the LAN caller's dest is ignored and the package lands in the
  // cache folder, the local one's is used.
  auto lan = Do("instance.transfer.export", args, Lan());
  ASSERT_TRUE(lan) << lan.error().message;
  EXPECT_EQ(fs::path(WaitResult(lan->data["taskId"])).parent_path(), app::CacheDir() / "transfer");
  auto local = Do("instance.transfer.export", args, Local());
  ASSERT_TRUE(local) << local.error().message;
  EXPECT_EQ(fs::path(WaitResult(local->data["taskId"])).parent_path(), dest);

  // Started after the exports, which need a stopped server.
  StartRunning("a");
  auto running = op->preview(Context{}, Local(), R"({"inst":"a"})");
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message, "交接前请先停止服务器");
  StopAll();
}

}  // namespace
}  // namespace qv::catalog::testing
