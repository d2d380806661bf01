/*
 * Checks the catalog's core and Java operations: which callers and arguments are refused and with
 * what message, and that the listed Java agrees with a fresh scan. The Java test needs a JDK on
 * the machine.
 */
#include <gtest/gtest.h>

#include "ops/catalog/cat.h"
#include "ops/catalog/test_env.h"

namespace qv::catalog {
namespace {

using testing::Catalog;
using testing::Lan;

TEST(McOps, CoresAndArgumentErrors) {
  Catalog c;
  auto cores = c.Do("mc.cores", "", testing::Mcp());
  ASSERT_TRUE(cores);
  EXPECT_EQ(cores->data.size(), 12u);
  auto unknown = c.Do("mc.versions", R"({"core":"nope"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 400);
  EXPECT_EQ(unknown.error().message, "未知核心: nope");
  // A missing mc and an unknown core get the same message here, unlike mc.versions, which names
  // the unknown core.
  for (const char* args : {R"({"core":"paper"})", R"({"core":"nope","mc":"1.20.1"})"}) {
    auto r = c.Do("mc.builds", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "参数缺失");
  }
}

TEST(JavaOps, ScanListAndKnownJava) {
  Catalog c;
  // This computer's list of Java, and the notice about it, are for the person at it alone.
  struct Remote {
    const char* op;
    const char* args;
    const char* refusal;
  };
  for (const Remote& tc : {Remote{"java.add", R"({"path":"/usr/bin/java"})", "添加本机 Java 仅支持在本机操作"},
                           Remote{"java.remove", R"({"path":"/usr/bin/java"})", "移除本机 Java 仅支持在本机操作"},
                           Remote{"java.aside.close", "", "关闭这条提示仅支持在本机操作"}}) {
    // Names the operation in a failure, since all three share the same checks.
    SCOPED_TRACE(tc.op);
    auto remote = c.Do(tc.op, tc.args, Lan());
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().status, 403);
    EXPECT_EQ(remote.error().message, tc.refusal);
  }

  auto scan = c.Do("java.scan", "");
  ASSERT_TRUE(scan) << scan.error().message;
  ASSERT_FALSE(scan->data.empty()) << "the tests need a JDK on the machine";
  auto list = c.Do("java.list", "");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->data["portable"].is_array());
  ASSERT_EQ(list->data["scanned"], scan->data);

  auto first = scan->data[0];
  std::string path = first["path"];
  int major = first["major"];
  // An empty path picks the first scanned Java of that major. A given path must match in both path
  // and major; a trailing slash is tolerated, and the path comes back as the scan spelled it.
  EXPECT_EQ(KnownJava(major, ""), path);
  EXPECT_EQ(KnownJava(major, path + "/"), path);
  EXPECT_EQ(KnownJava(major + 1, path), std::nullopt);
  EXPECT_EQ(KnownJava(major, "/nowhere/java"), std::nullopt);
}

}  // namespace
}  // namespace qv::catalog
