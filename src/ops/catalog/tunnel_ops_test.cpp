/*
 * Checks the tunnel operations against a real tunnel::Manager and tunnel::Accounts, with a fake
 * frpc program in place of the real one. The fixture builds them in a folder of their own inside
 * the shared data folder and hands their addresses to the catalog through Env. The tests then act
 * as different callers: a person at this machine, one on the LAN and an AI client, whose changes
 * become proposals that a person confirms.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "ops/catalog/test_env.h"
#include "tunnel/accounts.h"
#include "tunnel/tunnel.h"

namespace qv::catalog {
namespace {

namespace fs = std::filesystem;
using testing::Catalog;
using testing::Lan;
using testing::Local;
using testing::Mcp;

class TunnelOps : public ::testing::Test {
 protected:
  void SetUp() override {
    // What the tunnels keep lies in the data folder, reached through its door.
    dir_ = testing::DataDir() / "data" / tmp_.path().filename();
    fs::create_directories(dir_ / "runtimes" / "frpc" / "custom");
    // The fake program lies in the folder of the custom provider, which is the provider Add uses.
    fs::copy_file(QV_FAKEFRPC, dir_ / "runtimes" / "frpc" / "custom" / "frpc");
    tunnel::ManagerOptions mo;
    mo.data_dir = dir_;
    mo.bus = &bus_;
    mo.load_retry = std::chrono::milliseconds(1);
    mgr_ = std::make_unique<tunnel::Manager>(mo);
    // The platform addresses all point to this machine, so no test reaches a real platform or
    // needs an account there.
    acc_ = std::make_unique<tunnel::Accounts>(
        tunnel::AccountsOptions{.tunnels = mgr_.get(),
                                .keys = secret::Store(dir_ / "secrets.json"),
                                .openfrp_api = "http://127.0.0.1:9",
                                .openfrp_login = "http://127.0.0.1:9",
                                .sakura_api = "http://127.0.0.1:9"});
    Env env;
    env.tunnels = mgr_.get();
    env.accounts = acc_.get();
    env.port = 27333;
    cat_ = std::make_unique<Catalog>(std::move(env));
  }
  // The order matters. The catalog holds plain pointers to the manager and the accounts, and the
  // accounts hold one to the manager, so each goes before what it points to. Tunnels are stopped
  // before their manager goes, and the folder is removed last. mgr_ can be null here, as gtest
  // runs TearDown even when SetUp failed.
  void TearDown() override {
    cat_.reset();
    if (mgr_) mgr_->StopAll();
    acc_.reset();
    mgr_.reset();
    fs::remove_all(dir_);
  }
  // Adds a custom tunnel as the local person and returns its id, or an empty string on failure.
  // EXPECT is used because ASSERT works only in functions that return void. The credential is a
  // fixed text that a later test looks for in the list.
  std::string Add(const std::string& name) {
    auto r = cat_->Do(
        "tunnel.add",
        R"({"provider":"custom","name":")" + name +
            R"(","serverAddr":"127.0.0.1","serverPort":7000,"remotePort":30000,"localPort":25565,"credential":"tok-secret"})");
    EXPECT_TRUE(r) << r.error().message;
    return r ? qv::ParseJsonOrDiscarded(r->DataText())["id"].get<std::string>() : "";
  }

  // Only its name is used: it becomes the name of this test's folder inside the data folder.
  testing::TempDir tmp_;
  fs::path dir_;
  events::Bus bus_;
  std::unique_ptr<tunnel::Manager> mgr_;
  std::unique_ptr<tunnel::Accounts> acc_;
  std::unique_ptr<Catalog> cat_;
};

TEST_F(TunnelOps, RegisteredInTheirPlaceOfTheOrder) {
  std::vector<std::string> names;
  for (const auto* op : cat_->reg->List()) names.push_back(op->name);
  auto from = std::find(names.begin(), names.end(), "java.aside.close");
  auto to = std::find(names.begin(), names.end(), "ops.log");
  ASSERT_NE(from, names.end());
  ASSERT_NE(to, names.end());
  // Takes what is registered strictly between the two neighbours, so a new, removed or moved
  // tunnel operation must be changed in this list too.
  EXPECT_EQ(std::vector<std::string>(from + 1, to),
            (std::vector<std::string>{
                "tunnel.list", "tunnel.add", "tunnel.update", "tunnel.delete", "tunnel.start",
                "tunnel.stop", "tunnel.account.status", "tunnel.account.openfrp.login",
                "tunnel.account.openfrp.poll", "tunnel.account.openfrp.cancel",
                "tunnel.account.natfrp.connect", "tunnel.account.disconnect",
                "tunnel.account.overview", "tunnel.account.sign", "tunnel.account.purchase",
                "tunnel.account.create", "tunnel.account.import"}));
}

TEST_F(TunnelOps, CallersFromTheLanAndAI) {
  struct Case {
    std::string op, args, message;
  };
  // The ids and accounts named here do not exist. A 403 and not an error about them shows that the
  // caller is checked before the arguments are looked up.
  std::vector<Case> local_only = {
      {"tunnel.add", R"({"provider":"custom","name":"x"})", "「新增隧道」仅支持在本机操作"},
      {"tunnel.update", R"({"id":"tun1"})", "「修改隧道」仅支持在本机操作"},
      {"tunnel.delete", R"({"id":"tun1"})", "「删除隧道」仅支持在本机操作"},
      {"tunnel.account.openfrp.login", "{}", "「开始 OpenFrp 远程授权」仅支持在本机操作"},
      {"tunnel.account.openfrp.poll", R"({"id":"a"})", "「轮询 OpenFrp 授权结果」仅支持在本机操作"},
      {"tunnel.account.openfrp.cancel", R"({"id":"a"})",
       "「取消 OpenFrp 远程授权」仅支持在本机操作"},
      {"tunnel.account.natfrp.connect", R"({"token":"abcdefgh"})",
       "「连接 SakuraFrp 账户」仅支持在本机操作"},
      {"tunnel.account.disconnect", R"({"provider":"natfrp"})", "「断开穿透账户」仅支持在本机操作"},
      {"tunnel.account.overview", R"({"provider":"natfrp"})",
       "穿透平台账户只能在运行 Quarvane 的这台电脑上操作"},
      {"tunnel.account.create",
       R"({"provider":"natfrp","name":"a","nodeId":1,"type":"tcp","localPort":1})",
       "「在穿透平台创建隧道并导入」仅支持在本机操作"},
      {"tunnel.account.import", R"({"provider":"natfrp","proxyId":"1"})",
       "「从穿透平台导入已有隧道」仅支持在本机操作"},
  };
  for (const auto& c : local_only) {
    auto r = cat_->Do(c.op, c.args, Lan());
    ASSERT_FALSE(r) << c.op;
    EXPECT_EQ(r.error().status, 403) << c.op;
    EXPECT_EQ(r.error().message, c.message);
  }
  // What stays open to the LAN: the status (local false), the pages, the list.
  auto st = cat_->Do("tunnel.account.status", "", Lan());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->DataText(), R"({"openfrp":false,"natfrp":false,"local":false})");
  // Nothing is connected, yet the sign page is answered: it needs no account.
  EXPECT_TRUE(cat_->Do("tunnel.account.sign", R"({"provider":"natfrp"})", Lan()));
  auto list = cat_->Do("tunnel.list", "", Lan());
  ASSERT_TRUE(list);
  EXPECT_EQ(list->DataText(), "[]");
  // An AI client may not touch accounts at all.
  EXPECT_EQ(cat_->Do("tunnel.account.status", "", Mcp()).error().status, 403);
  // Provider names are case-sensitive: "OpenFrp" is not "openfrp".
  EXPECT_EQ(cat_->Do("tunnel.account.disconnect", R"({"provider":"OpenFrp"})").error().message,
            "未知穿透平台: OpenFrp");
}

TEST_F(TunnelOps, AProposalToStartGoesStaleWhenAPersonStartsFirst) {
  std::string id = Add("家里的服");
  auto added = cat_->Do("tunnel.list", "");
  // The list must not show the credential given to Add.
  EXPECT_EQ(added->DataText().find("tok-secret"), std::string::npos);
  // From an AI client the operation does not run; it returns a proposal with a plan for a person
  // to confirm.
  auto p = cat_->Do("tunnel.start", R"({"id":")" + id + R"("})", Mcp());
  ASSERT_TRUE(p) << p.error().message;
  ASSERT_TRUE(p->proposal);
  EXPECT_EQ(p->proposal->plan->summary, "启动隧道「家里的服」");
  EXPECT_EQ(p->proposal->plan->warning, "");
  // The person's start runs at once and changes the tunnel's state, on which the waiting proposal
  // was based.
  ASSERT_TRUE(cat_->Do("tunnel.start", R"({"id":")" + id + R"("})"));
  // Confirming now gives 409, and the message names the tunnel state as what has changed.
  auto confirmed = cat_->reg->ConfirmWith(Context(), p->proposal->id, true, false, Local());
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().status, 409);
  EXPECT_NE(confirmed.error().message.find("隧道状态"), std::string::npos)
      << confirmed.error().message;
  // A stop proposal carries the warning; unknown ids: 404 in previews, 400 in runs.
  auto stop = cat_->Do("tunnel.stop", R"({"id":")" + id + R"("})", Mcp());
  ASSERT_TRUE(stop && stop->proposal);
  EXPECT_EQ(stop->proposal->plan->warning, "通过这条隧道连进来的玩家会掉线");
  EXPECT_EQ(cat_->Do("tunnel.stop", R"({"id":"nope"})", Mcp()).error().status, 404);
  auto run = cat_->Do("tunnel.start", R"({"id":"nope"})");
  EXPECT_EQ(run.error().status, 400);
  EXPECT_EQ(run.error().message, "隧道不存在");
  // The stop above was only proposed, so the tunnel still runs until this call.
  ASSERT_TRUE(cat_->Do("tunnel.stop", R"({"id":")" + id + R"("})"));
}

TEST_F(TunnelOps, ADamagedTunnelFileIsReportedNotEmptied) {
  Add("a");
  // The manager goes first, so that it cannot write its own state over the damaged file. The old
  // catalog still points to it and must not be used before it is replaced below.
  mgr_.reset();
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the new manager loads it.
  std::ofstream(dir_ / "tunnels.json") << "{ broken";
  tunnel::ManagerOptions mo;
  mo.data_dir = dir_;
  mo.bus = &bus_;
  mo.load_retry = std::chrono::milliseconds(1);
  mgr_ = std::make_unique<tunnel::Manager>(mo);
  Env env;
  env.tunnels = mgr_.get();
  cat_ = std::make_unique<Catalog>(std::move(env));
  auto list = cat_->Do("tunnel.list", "");
  ASSERT_FALSE(list);
  // A list that cannot be loaded is an error with a hint; an empty list would look as if the
  // tunnels were gone.
  EXPECT_EQ(list.error().status, 503);
  EXPECT_FALSE(list.error().hint.empty());
  auto add = cat_->Do(
      "tunnel.add",
      R"({"provider":"custom","name":"b","serverAddr":"127.0.0.1","serverPort":7000,"remotePort":30000,"localPort":25565})");
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().status, 400);
  // Adding is refused for the same reason, since saving a new list would replace the file that
  // could not be read.
  EXPECT_EQ(add.error().message, list.error().message);
  // Looks at the first byte on disk; an emptied file would give end of file here.
  EXPECT_EQ(std::ifstream(dir_ / "tunnels.json").rdbuf()->sgetc(), '{');
}

}  // namespace
}  // namespace qv::catalog
