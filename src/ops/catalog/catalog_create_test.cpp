// Creating a server through the operation: the EULA, who may choose the folder, the proposal
// of an AI, and one whole creation against loopback fakes of Mojang's services.
#include <gtest/gtest.h>

#include "app/config.h"
#include "fixtures/fakes/fake_http.h"
#include "inst/create.h"
#include "mcsrc/registry.h"
#include "ops/catalog/catalog_inst_fixture.h"
#include "support/mojang.h"

namespace qv::catalog {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::Lan;
using testing::Local;
using testing::Mcp;

// The base SetUp runs first and UseCreator then supplies the creator, without which
// instance.create answers even a valid request with an internal error instead of a task id.
class CreateOps : public testing::InstOpsTest {
 protected:
  void SetUp() override {
    InstOpsTest::SetUp();
    UseCreator();
  }
};

// Each row must fail inside the operation itself. All but the first row pass eula, so the missing
// consent is not what stops them.
TEST_F(CreateOps, RefusalsBeforeAnyTask) {
  struct Case {
    const char* args;
    ops::Caller caller;
    int status;
    // Null skips the wording check, so the folder refusal is pinned only by its 403.
    const char* err;
  } cases[] = {
      {R"({"name":"a","core":"paper","mc":"1.20.1"})", Local(), 400,
       "需要同意 Minecraft EULA 才能开服"},
      {R"({"name":"a","core":"nope","mc":"1.20.1","eula":true})", Local(), 400,
       "未知核心类型: nope"},
      {R"({"name":"a","core":"paper","mc":"","eula":true})", Local(), 400, "请选择版本"},
      // A folder outside the servers folders is for a person at this machine only.
      {R"({"name":"a","core":"paper","mc":"1.20.1","eula":true,"root":"/tmp/qv-elsewhere"})", Lan(),
       403, nullptr},
      {R"({"name":"a","core":"paper","mc":"1.20.1","eula":true,"worldPlan":"w1"})", Local(), 400,
       "地图导入功能没有准备好"},
  };
  for (const auto& c : cases) {
    auto r = Do("instance.create", c.args, c.caller);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().status, c.status) << c.args << ": " << r.error().message;
    if (c.err) {
      EXPECT_EQ(r.error().message, c.err) << c.args;
    }
  }
  // A refusal must leave nothing behind: no folder at the refused place and no entry in the task
  // list.
  EXPECT_FALSE(fs::exists("/tmp/qv-elsewhere"));
  EXPECT_TRUE(Mgr().Tasks.List().empty());
}

// An AI's call ends as a proposal holding a plan, not as a started task, so the proposal is
// examined here and no taskId.
TEST_F(CreateOps, ProposalAsksThePersonForTheEula) {
  MakeServer("taken");
  // The AI's eula and root are dropped; the consent box asks the person.
  auto p = Do("instance.create",
              R"({"name":"new","core":"paper","mc":"1.20.1","eula":true,"root":"/tmp"})", Mcp());
  ASSERT_TRUE(p && p->proposal) << (p ? "" : p.error().message);
  EXPECT_EQ(p->proposal->plan->summary, "新建服务器「new」（paper 1.20.1）");
  EXPECT_EQ(p->proposal->plan->pre.at("服务器名称"), "未占用");
  ASSERT_TRUE(p->proposal->consent);
  EXPECT_EQ(p->proposal->consent->param, "eula");
  EXPECT_EQ(p->proposal->args.find("eula"), std::string::npos);
  EXPECT_EQ(p->proposal->args.find("/tmp"), std::string::npos);
  // The person at the machine confirms without ticking the box, so the confirmation itself has to
  // refuse.
  auto unticked = Cat().reg->ConfirmWith(Context(), p->proposal->id, false, false, Local());
  ASSERT_FALSE(unticked);
  EXPECT_EQ(unticked.error().status, 400);
  EXPECT_EQ(unticked.error().message, "需要先勾选「我已阅读并同意 Minecraft EULA」");

  // The spaces around the name are deliberate: the preview trims it before the look-up, so it
  // still meets the server made above.
  auto taken = Do("instance.create", R"({"name":" taken ","core":"paper","mc":"1.20.1"})", Mcp());
  ASSERT_TRUE(taken && taken->proposal);
  EXPECT_EQ(taken->proposal->plan->pre.at("服务器名称"), "已占用");

  // A proxy needs no EULA.
  auto proxy = Do("instance.create", R"({"name":"v","core":"velocity","mc":"3.3.0"})", Mcp());
  ASSERT_TRUE(proxy && proxy->proposal);
  EXPECT_FALSE(proxy->proposal->consent);
}

TEST_F(CreateOps, CreatesAServer) {
  testsupport::RoutedMojang net({.versions = {{.id = "1.20.1", .java_major = 17}}});
  // Reset here and again at the end, so that a manifest held from one source does not carry over
  // between this fake and other tests.
  mcsrc::ResetManifestForTest();

  auto r = Do("instance.create",
              R"({"name":"fresh","core":"vanilla","mc":"1.20.1","eula":true,"motd":"hi"})");
  ASSERT_TRUE(r) << r.error().message;
  std::string id = r->data["taskId"];
  EXPECT_EQ(id.front(), 't');
  auto snap = WaitEnd(id);
  EXPECT_TRUE(snap.error.empty()) << snap.error;
  auto made = Mgr().Get("fresh");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->Dir().parent_path(), fs::path(app::ServersRoot()));
  // The name is now in use, so the same request is refused straight away, with no task id to wait
  // for.
  auto again =
      Do("instance.create", R"({"name":"fresh","core":"vanilla","mc":"1.20.1","eula":true})");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "已有同名的服务器「fresh」");
  mcsrc::ResetManifestForTest();
}

}  // namespace
}  // namespace qv::catalog
