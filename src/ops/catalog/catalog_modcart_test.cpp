// What AI callers see of a cart and of a dependency plan: the list of uploaded jars cut at
// 6,144 bytes, and a plan held to 14,336 bytes in up to three steps, each saying what it left out,
// while a person sees everything.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/datadir.h"
#include "base/json.h"
#include "base/nlohmann.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/modrinth_fake.h"
#include "fixtures/fakes/test_ca.h"
#include "ops/catalog/test_env.h"
#include "support/files.h"
#include "support/zipfile.h"

namespace qv::catalog {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::Local;
using testing::Mcp;

class CartViews : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DataDir();
    mr_.Start();
    route_ = std::make_unique<fakes::ScopedEnv>("QUARVANE_CONNECT_TO", mr_.ConnectTo());
    trust_ = std::make_unique<fakes::ScopedEnv>("QUARVANE_CA_FILE", ca_.CaPem().string());
    api_ = std::make_unique<fakes::ScopedEnv>("QUARVANE_MODRINTH_API", "");
    cat_ = std::make_unique<testing::Catalog>();
  }
  void TearDown() override {
    cat_.reset();
    api_.reset();
    trust_.reset();
    route_.reset();
  }

  // A project with one fabric 1.20.1 version, requiring `dep` when given.
  void Project(const std::string& id, const std::string& title, const std::string& dep = "") {
    mr_.AddProject({.id = id, .slug = id, .title = title});
    fakes::ModrinthFake::Version v{.id = "v" + id,
                                   .project = id,
                                   .loaders = {"fabric"},
                                   .game_versions = {"1.20.1"},
                                   .files = {{.name = id + ".jar", .bytes = "PK" + id}}};
    if (!dep.empty()) v.deps = {{"", dep, "", "required"}};
    mr_.AddVersion(std::move(v));
  }

  json Do(const std::string& op, const json& args, const ops::Caller& c = Local()) {
    auto r = cat_->Do(op, args.dump(), c);
    EXPECT_TRUE(r) << op << ": " << (r ? "" : r.error().message);
    return r ? qv::ParseJsonOrDiscarded(r->DataText()) : json();
  }

  void AddLocal(const json& cart, int i) {
    fs::path up = app::CacheDir() / "modcart-upload" / fmt::format("up{}", i);
    fs::create_directories(up.parent_path());
    json mod = {{"schemaVersion", 1},
                {"id", fmt::format("local{}", i)},
                {"version", "1.0"},
                {"name", fmt::format("Local mod {:02} with a rather long display name", i)}};
    qv::testsupport::ZipBuilder().File("fabric.mod.json", mod.dump()).Write(up);
    json args = cart;
    args["file"] = up.string();
    args["fileName"] = fmt::format("local-mod-{:02}.jar", i);
    Do("modcart.local.add", args);
  }

  fakes::TestCa ca_;
  fakes::ModrinthFake mr_{ca_};
  std::unique_ptr<fakes::ScopedEnv> route_, trust_, api_;
  std::unique_ptr<testing::Catalog> cat_;
};

TEST_F(CartViews, AiCallersGetShortenedViews) {
  json draft = {{"core", "fabric"}, {"mc", "1.20.1"}};
  Do("modcart.clear", draft);
  for (int i = 0; i < 50; ++i) AddLocal(draft, i);

  // The cart: a person gets every uploaded jar with its SHA-1; an AI the ones that fit.
  json person = Do("modcart.list", draft);
  ASSERT_EQ(person["local"].size(), 50u);
  EXPECT_TRUE(person["local"][0].contains("sha1"));
  EXPECT_FALSE(person.contains("localNote"));
  json ai = Do("modcart.list", draft, Mcp());
  size_t listed = ai["local"].size();
  ASSERT_GT(listed, 0u);
  ASSERT_LT(listed, 50u);
  size_t bytes = 0;
  for (auto& v : ai["local"]) {
    EXPECT_FALSE(v.contains("sha1"));
    bytes += v.dump().size() + 1;
  }
  EXPECT_LE(bytes, 6144u);
  EXPECT_GT(bytes + ai["local"][0].dump().size() + 1, 6144u);
  EXPECT_EQ(ai["localNote"], fmt::format("本地文件一共 50 个，这里只列了前 {} 个", listed));
  // An AI's clear leaves the person's jars; the person's clears them.
  json kept = Do("modcart.clear", draft, Mcp());
  EXPECT_EQ(kept["note"],
            "清单里还留着 50 个本地文件：那是用户自己从电脑上添加的，只有用户能在界面上移除");
  EXPECT_EQ(Do("modcart.clear", draft)["total"], 0);

  // A plan too large for an AI: 50 projects with long titles, ten of them needing a project of
  // a short title. Without the cart's own files the plan fits.
  std::vector<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    std::string id = fmt::format("ITEM{:04}", i);
    std::string dep = i < 10 ? fmt::format("DEPS{:04}", i) : "";
    if (!dep.empty()) Project(dep, fmt::format("Dep {}", i));
    Project(id, fmt::format("Item {:02} ", i) + std::string(190, 'x'), dep);
    ids.push_back(id);
  }
  json add = draft;
  add["projectIds"] = ids;
  ASSERT_EQ(Do("modcart.add", add)["count"], 50);
  json plan = Do("modcart.deps", draft, Mcp());
  EXPECT_EQ(plan["note"],
            "结果太长：files 只列了自动补的 10 个前置，待装清单里要装的 50 项见 modcart_list");
  ASSERT_EQ(plan["files"].size(), 10u);
  for (auto& f : plan["files"]) EXPECT_EQ(f["fromDep"], true) << f.dump();
  EXPECT_LE(plan.dump().size(), 14336u);
  json full = Do("modcart.deps", draft);
  EXPECT_EQ(full["files"].size(), 60u);
  EXPECT_FALSE(full.contains("note"));

  // The toolbox's cart: 40 projects that each need a project of a long title and ten uploaded
  // jars. First the jars go, then the cart's own files, then every file.
  json toolbox = {{"cart", "toolbox"}, {"core", "fabric"}, {"mc", "1.20.1"}};
  Do("modcart.clear", toolbox);
  ids.clear();
  for (int i = 0; i < 40; ++i) {
    std::string id = fmt::format("TBOX{:04}", i), dep = fmt::format("TDEP{:04}", i);
    Project(dep, fmt::format("Needed {:02} ", i) + std::string(190, 'y'));
    Project(id, fmt::format("Tool {:02} ", i) + std::string(190, 'z'), dep);
    ids.push_back(id);
  }
  add = toolbox;
  add["projectIds"] = ids;
  ASSERT_EQ(Do("modcart.add", add)["count"], 40);
  for (int i = 0; i < 10; ++i) AddLocal(toolbox, 100 + i);
  plan = Do("modcart.deps", toolbox, Mcp());
  EXPECT_EQ(plan["local"], json::array());
  EXPECT_NE(plan.value("localNote", "").find("本地文件 10 个没有逐个列出，见 modcart_list。"),
            std::string::npos)
      << plan.value("localNote", "");
  EXPECT_EQ(plan["files"], json::array());
  EXPECT_EQ(
      plan["note"],
      "结果太长：一共要下载 80 个文件（其中 40 个是自动补的前置），没有逐个列出；要补的前置见 "
      "missing");
  full = Do("modcart.deps", toolbox);
  EXPECT_EQ(full["files"].size(), 80u);
  EXPECT_EQ(full["local"].size(), 10u);
  Do("modcart.clear", toolbox);
}

}  // namespace
}  // namespace qv::catalog
