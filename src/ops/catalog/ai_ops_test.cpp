// The AI settings operations through the registry: who may call them, what reaches the operation
// log, and the answers' statuses, with the provider faked on its real host name.
#include <fstream>
#include <sstream>

#include "fixtures/fakes/ai_fake.h"
#include "fixtures/fakes/test_ca.h"
#include "ops/catalog/test_env.h"

namespace qv::catalog {
namespace {

using testing::Catalog;
using testing::Lan;
using testing::Local;
using testing::Mcp;

// Joins every regular file below dir, whatever its name or depth. The order of the files is
// unspecified, so the result is only fit for substring searches.
std::string LogText(const std::filesystem::path& dir) {
  std::string all;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

// The steps build on each other: ai.test uses the provider stored by the first call, and the log
// is read last so that it covers every call.
TEST(AIOps, CallersLogAndStatuses) {
  fakes::TestCa ca;
  fakes::AIFake fake(ca.Issue({"api.deepseek.com"}));
  fake.Start();
  // Both variables are set before the catalog exists and last until the test ends.
  fakes::ScopedEnv connect("QUARVANE_CONNECT_TO", fake.ConnectTo({"api.deepseek.com"}));
  fakes::ScopedEnv cafile("QUARVANE_CA_FILE", ca.CaPem().string());
  Catalog cat;
  const std::string key = "sk-ops-secret-abcdef123";
  auto set = cat.Do("ai.provider.set", R"({"preset":"deepseek","key":")" + key + R"("})");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(set->data["keySet"], true);
  EXPECT_EQ(set->data["enabled"], true);
  EXPECT_EQ(set->data["local"], true);
  EXPECT_EQ(set->DataText().find(key), std::string::npos);

  auto lan_view = cat.Do("ai.settings.get", "{}", Lan());
  ASSERT_TRUE(lan_view.has_value());
  EXPECT_EQ(lan_view->data["local"], false);
  // Empty arguments show that the refusal depends on the caller and not on what is sent.
  for (auto op : {"ai.provider.set", "ai.quota.set", "ai.test", "ai.models.list"}) {
    auto r = cat.Do(op, "{}", Lan());
    ASSERT_FALSE(r.has_value()) << op;
    EXPECT_EQ(r.error().status, 403);
    EXPECT_EQ(r.error().message, "AI 设置仅支持在本机修改（含 Key 和接口地址）");
  }
  EXPECT_FALSE(cat.Do("ai.settings.get", "{}", Mcp()).has_value());

  // A rev that is not the current one is a conflict, 409, not a malformed request.
  auto stale = cat.Do("ai.provider.set", R"({"model":"x","rev":"ffffffffffffffff"})");
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().status, 409);

  auto bad = cat.Do("ai.quota.set", R"({"chat":5})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(bad.error().message, "不能给 \"chat\" 设额度");
  // Here the name is accepted and the number is what gets refused.
  auto neg = cat.Do("ai.quota.set", R"({"gamechat":-1})");
  ASSERT_FALSE(neg.has_value());

  auto test = cat.Do("ai.test", "{}");
  ASSERT_TRUE(test.has_value());
  EXPECT_EQ(test->data["ok"], true);
  EXPECT_EQ(test->data["tools"], "yes");

  auto models = cat.Do("ai.models.list", R"({"preset":"deepseek"})");
  ASSERT_TRUE(models.has_value()) << models.error().message;
  EXPECT_EQ(models->data["source"], "live");
  EXPECT_EQ(models->data["models"].size(), 2u);

  std::string log = LogText(cat.logs.path());
  EXPECT_EQ(log.find(key), std::string::npos);
  // Without this the search for the key would also pass on an empty log: it proves the call was
  // logged, with its key masked. The read of the settings leaves no entry.
  EXPECT_NE(log.find(R"("key":"***")"), std::string::npos) << log;
  EXPECT_EQ(log.find("ai.settings.get"), std::string::npos);
}

}  // namespace
}  // namespace qv::catalog
