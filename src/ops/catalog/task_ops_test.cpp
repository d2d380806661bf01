/*
 * Runs the task and log operations through a Catalog and checks answers and refusals. Tasks are
 * made straight on a tasks::Manager whose address goes into Env, so the operations see the test's
 * own tasks; the manager is declared before the catalog and so outlives it. The log test writes
 * with Record and reads back through ops.log.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "ops/catalog/test_env.h"
#include "tasks/task.h"

namespace qv::catalog {
namespace {

using testing::Catalog;
using testing::Local;
using testing::Mcp;

TEST(TaskOps, CancelListGet) {
  tasks::Manager tm;
  auto [task, ctx] = tm.New("创建服务器 a（paper 1.20.1）", {"下载"});
  task->EnableCancel();
  auto [other, octx] = tm.New("接管服务器 b", {"检查"});
  Env env;
  env.tasks = &tm;
  Catalog c(std::move(env));

  auto id_of = [](const std::shared_ptr<tasks::Task>& t) {
    return fmt::format(R"({{"id":"{}"}})", t->ID());
  };
  // The AI caller comes first, while the task can still be cancelled, so the 403 is due to the
  // caller and not to the task's state.
  auto ai = c.Do("task.cancel", id_of(task), Mcp());
  ASSERT_FALSE(ai);
  EXPECT_EQ(ai.error().status, 403);

  auto first = c.Do("task.cancel", id_of(task));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->data, "正在取消，清理完成后任务会结束");
  EXPECT_TRUE(ctx.Done());
  // The first task is already being cancelled and the other never had EnableCancel; both give the
  // same 409.
  for (const auto& t : {task, other}) {
    auto again = c.Do("task.cancel", id_of(t));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().status, 409);
    EXPECT_EQ(again.error().message, "这个任务已经结束或正在完成登记，现在不能取消");
  }
  auto unknown = c.Do("task.cancel", R"({"id":"t999"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
  EXPECT_EQ(unknown.error().message, "任务不存在");

  auto list = c.Do("task.list", "");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->data.size(), 2u);
  // The task made last comes first, and the cancelled one is still listed.
  EXPECT_EQ(list->data[0]["id"], other->ID());
  auto got = c.Do("task.get", id_of(other), Mcp());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data["title"], "接管服务器 b");
  auto none = c.Do("task.get", R"({"id":"t999"})");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 404);
}

TEST(TaskOps, AnIdOfAnEarlierRunIsSaidToBeOne) {
  tasks::Manager earlier, tm;
  // IdOf gives an id without making a task; the second Manager plays the earlier run.
  std::string old = earlier.IdOf(3), ours = tm.IdOf(7);
  Env env;
  env.tasks = &tm;
  Catalog c(std::move(env));
  const std::string said =
      "这个任务属于 Quarvane 之前的一次运行：程序重启后，之前的任务进度不再保留";
  struct Case {
    std::string id, hint;
  } cases[] = {
      {old, said},
      {ours, ""},  // this run's, never given
      {"t999", ""},
      {old.substr(0, old.size() - 1) + "x", ""},
      {"T" + old.substr(1), ""},
      {old.substr(0, old.find('-') + 1), ""},
      {"nope", ""},
  };
  // Status and message are the same for each id; only the hint sets a well-formed id of another
  // run apart.
  for (const auto& cs : cases) {
    auto got = c.Do("task.get", fmt::format(R"({{"id":"{}"}})", cs.id));
    ASSERT_FALSE(got) << cs.id;
    EXPECT_EQ(got.error().status, 404) << cs.id;
    EXPECT_EQ(got.error().message, "任务不存在") << cs.id;
    EXPECT_EQ(got.error().hint, cs.hint) << cs.id;
  }
}

TEST(TaskOps, ListWithoutTasks) {
  Catalog c;
  auto list = c.Do("task.list", "");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->data.is_array());
  EXPECT_TRUE(list->data.empty());
}

TEST(LogOps, LimitsAndFilters) {
  Catalog c;
  auto empty = c.Do("ops.log", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->DataText(), "[]");

  ops::Caller sched{"schedule", "定时任务", "", true};
  for (int i = 0; i < 1100; ++i) {
    const char* op = i % 2 ? "instance.players.kick" : "instance.start";
    c.reg->Record(sched, op, fmt::format(R"({{"inst":"s{}"}})", i % 3), nullptr,
                  std::chrono::milliseconds(1));
  }
  struct Case {
    const char* args;
    size_t size;
  };
  // The loop above left 550 records of each operation. A limit of 0 or less counts as none given
  // (100), and 5000 is cut to 1000. The op filter matches a prefix, so "instance" meets all 1,100.
  // The "ui" case finds nothing although the reads before it came from a "ui" caller: reading the
  // log adds no record.
  const Case cases[] = {
      {"", 100},
      {R"({"limit":5000})", 1000},
      {R"({"limit":0})", 100},
      {R"({"limit":-3})", 100},
      {R"({"limit":7})", 7},
      {R"({"op":"instance.players.","limit":1000})", 550},
      {R"({"op":"instance","limit":1000})", 1000},
      {R"({"src":"ui"})", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args);
    auto r = c.Do("ops.log", k.args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(qv::ParseJsonOrDiscarded<ops::Json>(r->DataText()).size(), k.size);
  }
  auto players = c.Do("ops.log", R"({"op":"instance.players."})");
  for (const auto& rec : qv::ParseJsonOrDiscarded<ops::Json>(players->DataText()))
    EXPECT_EQ(rec["op"], "instance.players.kick");

  // Numbers among the arguments come back as the log wrote them.
  c.reg->Record(sched, "instance.memory.set", R"({"inst":"s1","xmxMb":2048.50,"big":1e400})",
                nullptr, std::chrono::milliseconds(1));
  auto mem = c.Do("ops.log", R"({"op":"instance.memory.","limit":1})");
  ASSERT_TRUE(mem);
  // Compared as text, since parsing to a double would lose the last zero of 2048.50 and overflow
  // on 1e400. The inst argument is not repeated in args.
  EXPECT_NE(mem->DataText().find(R"("args":{"big":1e400,"xmxMb":2048.50})"), std::string::npos)
      << mem->DataText();
  auto bad = c.Do("ops.log", R"({"limit":"5"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
}

}  // namespace
}  // namespace qv::catalog
