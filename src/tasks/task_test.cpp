/*
 * Checks background tasks through their public interface: ids and list order, step states, the log
 * cap, cancelling, the retry notice, warnings, pending files, the JSON form and use from several
 * threads. Each test makes its own Manager, so counts start at 1 and no test depends on another. A
 * task and its context come from New; the test drives the task, then reads a Snapshot or Summary,
 * as a struct or as JSON, while the context shows whether the work was told to stop. Snapshots are
 * copies, so a test takes a new one after each change it wants to see.
 */
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "base/json.h"

namespace qv::tasks {
namespace {

std::vector<std::string> Statuses(const Task& t) {
  std::vector<std::string> out;
  // The loop binds to a member of the temporary snapshot, which keeps the whole snapshot alive
  // until the loop ends.
  for (const auto& s : t.Snapshot().steps) out.push_back(s.status);
  return out;
}

TEST(TasksTest, IdsCountUpPerManagerAndListIsNewestFirst) {
  Manager m;
  auto [a, ca] = m.New("a", {});
  auto [b, cb] = m.New("b", {});
  EXPECT_EQ(a->ID(), m.IdOf(1));
  EXPECT_EQ(b->ID(), m.IdOf(2));
  auto list = m.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b->ID());
  EXPECT_EQ(list[1].id, a->ID());
  EXPECT_EQ(m.Get(a->ID()), a);
  // IdOf only computes a name. Asking for the third id registers nothing, so Get finds no task
  // under it.
  EXPECT_EQ(m.Get(m.IdOf(3)), nullptr);
}

// A page keeps a task's id in its address across a restart of the program: the next run's
// tasks must not answer to it.
TEST(TasksTest, EachRunNamesItsTasksApartFromEveryOtherRun) {
  std::set<std::string> firsts;
  for (int run = 0; run < 50; ++run) {
    Manager m;
    auto id = m.New("x", {}).first->ID();
    // The id goes into a page address unescaped, hence lower-case letters, digits and the dash
    // only.
    EXPECT_TRUE(id.ends_with("-1") && std::all_of(id.begin(), id.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    })) << id << " is short and safe in a URL";
    // The suffix "-1" takes two characters, which leaves at most eight for the run's tag.
    EXPECT_LE(id.size(), 10u) << id;
    EXPECT_TRUE(firsts.insert(id).second) << id << " came up in an earlier run";
  }
  // Both tasks are the first of their manager, so their counts are equal and only the tag can keep
  // the old id from matching.
  Manager earlier, later;
  auto old = earlier.New("x", {}).first->ID();
  later.New("y", {});
  EXPECT_EQ(later.Get(old), nullptr);
}

TEST(TasksTest, StepsMoveFromPendingThroughRunningToDone) {
  Manager m;
  auto [t, ctx] = m.New("job", {"A", "B", "C"});
  EXPECT_EQ(Statuses(*t), (std::vector<std::string>{"pending", "pending", "pending"}));
  // Starting at index 1 passes over "A", which stays pending: StartStep ends steps that are
  // running, not steps that were skipped.
  t->StartStep(1);
  EXPECT_EQ(Statuses(*t), (std::vector<std::string>{"pending", "running", "pending"}));
  t->StartStep(2);
  EXPECT_EQ(Statuses(*t), (std::vector<std::string>{"pending", "done", "running"}));
  t->StartStep(7);  // outside the list: no step changes, but earlier running ones end
  EXPECT_EQ(Statuses(*t), (std::vector<std::string>{"pending", "done", "done"}));
  EXPECT_FALSE(ctx.Done());
  t->Finish("好了");
  // Finish marks the skipped step done as well, so "A" goes from pending to done without ever
  // running.
  EXPECT_EQ(Statuses(*t), (std::vector<std::string>{"done", "done", "done"}));
  EXPECT_TRUE(ctx.Done()) << "ending a task releases whatever watches its context";
  auto j = ToJson(t->Snapshot());
  EXPECT_EQ(j["result"], "好了");
  EXPECT_TRUE(j["ended"].get<bool>());
  EXPECT_FALSE(j.contains("error"));
}

TEST(TasksTest, FailMarksRunningStepAndLogs) {
  Manager m;
  auto [t, ctx] = m.New("job", {"A", "B", "C"});
  t->StartStep(0);
  t->StartStep(1);
  t->Fail(Internal("磁盘坏了"));
  // Only the running step takes the error. "A" had already ended when "B" started, and "C" was
  // never reached.
  EXPECT_EQ(Statuses(*t), (std::vector<std::string>{"done", "error", "pending"}));
  auto s = t->Snapshot();
  // The log line carries the cross mark, while the error field holds the bare message.
  EXPECT_EQ(s.log.back(), "❌ 磁盘坏了");
  EXPECT_EQ(s.error, "磁盘坏了");
  EXPECT_FALSE(s.cancelled);
  EXPECT_TRUE(ctx.Done());
}

TEST(TasksTest, LogKeepsHeadAndTailWithElisionLine) {
  Manager m;
  auto [t, ctx] = m.New("job", {});
  for (int i = 1; i <= 400; ++i) t->Logf("line {}", i);
  // Exactly kLogMax lines still fit, so no elision line appears yet.
  EXPECT_EQ(t->Snapshot().log.size(), 400u);
  t->Log("line 401");
  auto log = t->Snapshot().log;
  ASSERT_EQ(log.size(), 401u);
  EXPECT_EQ(log[0], "line 1");
  EXPECT_EQ(log[39], "line 40");
  EXPECT_EQ(log[40], "……（中间的 1 行太多，没有保留）……");
  EXPECT_EQ(log[41], "line 42");
  EXPECT_EQ(log[400], "line 401");

  for (int i = 402; i <= 1000; ++i) t->Logf("line {}", i);
  t->Fail(Internal("坏了"));  // Fail's own line is capped the same way
  log = t->Snapshot().log;
  ASSERT_EQ(log.size(), 401u);
  EXPECT_EQ(log[39], "line 40");
  EXPECT_EQ(log[40], "……（中间的 601 行太多，没有保留）……");
  EXPECT_EQ(log[41], "line 642");
  EXPECT_EQ(log[399], "line 1000");
  EXPECT_EQ(log[400], "❌ 坏了");
}

TEST(TasksTest, CancellationBeforeTheCommitPoint) {
  Manager m;
  auto [t, ctx] = m.New("job", {"A", "B"});
  EXPECT_FALSE(m.Cancel(t->ID())) << "not cancellable before EnableCancel";
  EXPECT_FALSE(t->Snapshot().can_cancel);
  EXPECT_FALSE(m.Cancel(m.IdOf(99)));

  t->EnableCancel();
  t->StartStep(0);
  EXPECT_TRUE(t->Summary().can_cancel);
  EXPECT_TRUE(m.Cancel(t->ID()));
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(m.Cancel(t->ID())) << "a second cancel is refused";
  auto sum = ToJson(t->Summary());
  // Between the accepted cancel and the end, the task counts as cancelling; after EndCancelled
  // that key disappears and "cancelled" takes its place.
  EXPECT_TRUE(sum["cancelling"].get<bool>());
  EXPECT_FALSE(sum["canCancel"].get<bool>());
  EXPECT_FALSE(t->BeginCommit()) << "a cancelled task must not pass its point of no return";

  t->EndCancelled(Canceled("已取消创建"));
  auto s = ToJson(t->Snapshot());
  EXPECT_EQ(s["steps"][0]["status"], "cancelled");
  EXPECT_EQ(s["steps"][1]["status"], "pending");
  EXPECT_TRUE(s["cancelled"].get<bool>());
  EXPECT_FALSE(s.contains("cancelling"));
  EXPECT_EQ(s["error"], "已取消创建");
  // A requested cancel is logged without the cross mark that Fail puts before its message.
  EXPECT_EQ(s["log"].back(), "已取消创建");
}

TEST(TasksTest, CommitPointRefusesLaterCancel) {
  Manager m;
  auto [t, ctx] = m.New("job", {"A"});
  t->EnableCancel();
  EXPECT_TRUE(t->BeginCommit());
  EXPECT_FALSE(m.Cancel(t->ID()));
  // A refused cancel must leave the context alone, or work past its commit point would be stopped
  // halfway.
  EXPECT_FALSE(ctx.Done());
  t->EnableCancel();
  t->Finish("");
  t->EnableCancel();  // after the end nothing becomes cancellable again
  EXPECT_FALSE(m.Cancel(t->ID()));
}

TEST(TasksTest, EndCancelledWithoutRequestIsAFailure) {
  Manager m;
  auto [t, ctx] = m.New("job", {"A"});
  t->StartStep(0);
  // No cancel was requested, so this takes the path of Fail: the step shows an error, and the
  // default text of Canceled() is logged with the cross mark.
  t->EndCancelled(Canceled());
  auto s = t->Snapshot();
  EXPECT_EQ(s.steps[0].status, "error");
  EXPECT_FALSE(s.cancelled);
  EXPECT_EQ(s.log.back(), "❌ 已取消");
}

TEST(TasksTest, NoteCancelLeavesContextRunning) {
  Manager m;
  auto [t, ctx] = m.New("job", {});
  // NoteCancel needs no EnableCancel before it.
  t->NoteCancel();
  EXPECT_TRUE(t->Cancelled());
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(t->Summary().cancelling);
}

TEST(TasksTest, RetryNoticeCountsHidesAndResets) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The clock reads `now` by reference, so moving the variable moves the manager's time. It is
  // declared before the manager and so outlives it.
  Manager m([&] { return now; });
  auto [t, ctx] = m.New("job", {"A", "B"});
  t->StartStep(0);

  // A port stays part of the host, user info and a query are cut off, and text without a scheme is
  // shown whole.
  struct Case {
    std::string address, host;
  } cases[] = {
      {"https://piston-data.mojang.com:8443/v1/server.jar", "piston-data.mojang.com:8443"},
      {"https://user:pw@bmclapi2.bangbang93.com?x=1", "bmclapi2.bangbang93.com"},
      {"", ""},
      {"第 2 次重试", "第 2 次重试"},
      {"localhost:8080", "localhost:8080"},
  };
  int count = 0;
  for (const auto& c : cases) {
    t->NetRetry(c.address, "server.jar");
    ++count;
    auto s = t->Snapshot();
    ASSERT_TRUE(s.net) << c.address;
    EXPECT_EQ(s.net->host, c.host) << c.address;
    EXPECT_EQ(s.net->count, count);
    EXPECT_EQ(ToJson(s)["net"].contains("host"), !c.host.empty());
  }

  now += std::chrono::milliseconds(2900);
  // 2.9 seconds count as 2, since the age is cut to whole seconds, not rounded.
  EXPECT_EQ(t->Snapshot().net->ago, 2);

  auto log = t->LogFn();
  log("via callback");
  EXPECT_EQ(t->Snapshot().log.back(), "via callback");
  t->ProgressFn("下载")(10, -1);
  auto s = t->Snapshot();
  EXPECT_FALSE(s.net) << "progress hides the notice";
  EXPECT_EQ(s.label, "下载");
  EXPECT_EQ(s.total, -1);
  t->NetRetry("https://a.example/x", "x");
  // Five retries from the table and this one make 6; hiding the notice did not reset the count, as
  // a new step does below.
  EXPECT_EQ(t->Snapshot().net->count, 6) << "the count continues within the step";

  t->StartStep(1);
  s = t->Snapshot();
  EXPECT_FALSE(s.net);
  EXPECT_EQ(s.label, "");
  t->NetRetry("https://a.example/x", "x");
  EXPECT_EQ(t->Snapshot().net->count, 1);
  t->Finish("");
  EXPECT_FALSE(t->Snapshot().net) << "an ended task shows no retry notice";
}

TEST(TasksTest, WarningsAndPending) {
  Manager m;
  auto [t, ctx] = m.New("job", {});
  t->AddWarning("a", "A1", "");
  t->SetWarning("b", "B1", "note", {{"x.jar", "https://x"}});
  t->AddWarning("c", "C1", "");
  t->SetWarning("b", "B2", "");
  t->RemoveWarning("zzz");
  auto w = t->Snapshot().warnings;
  // The second "b" takes the place of the first, so the order stays a, b, c, and its old items go
  // with it.
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1].title, "B2");
  EXPECT_TRUE(w[1].items.empty());
  t->RemoveWarning("a");
  w = t->Snapshot().warnings;
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].kind, "b");
  EXPECT_EQ(w[1].kind, "c");

  PendingItem p{.id = "p1", .path = "mods/a.jar", .reason = "host"};
  t->SetPending({p});
  EXPECT_EQ(t->PendingItems(), std::vector<PendingItem>{p});
  auto pj = ToJson(p);
  // Unset options are written as null, while a zero size and an empty note are left out.
  EXPECT_TRUE(pj["options"].is_null());
  EXPECT_FALSE(pj.contains("size"));
  EXPECT_FALSE(pj.contains("note"));
  // A list that is set but empty differs from an unset one, and the round trip below must keep
  // that difference.
  p.options = std::vector<std::string>{};
  p.size = 12;
  EXPECT_TRUE(ToJson(p)["options"].is_array());
  auto back = PendingItemFromJson(qv::ParseJsonOrDiscarded(ToJson(p).dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, p);
  // A field of the wrong kind is named in words, never in the parser's own text.
  for (auto [doc, want] : std::vector<std::pair<nlohmann::json, std::string>>{
           {{{"size", "big"}}, "待处理文件的记录格式不对：「size」应是整数"},
           {{{"path", 3}}, "待处理文件的记录格式不对：「path」应是文本"},
           {{{"urls", {1, 2}}}, "待处理文件的记录格式不对：「urls」应是文本的列表"}}) {
    auto bad = PendingItemFromJson(doc);
    ASSERT_FALSE(bad.has_value()) << doc.dump();
    EXPECT_EQ(bad.error().message, want);
  }

  auto sum = ToJson(t->Summary());
  EXPECT_EQ(sum["warningCount"], 2);
  EXPECT_EQ(sum["pendingCount"], 1);
}

TEST(TasksTest, EmptySnapshotHasEmptyListsAndKeyOrder) {
  Manager m;
  auto [t, ctx] = m.New("空任务", {});
  auto j = ToJson(t->Snapshot());
  const std::string id = R"({"id":")" + t->ID() + '"';
  // Comparing the dumped text pins the order of the keys as well as which empty fields are left
  // out.
  EXPECT_EQ(j.dump(), id + R"(,"title":"空任务","steps":[],"log":[],"label":"","done":0,"total":0,)"
                           R"("ended":false,"canCancel":false})");
  t->SetKind("java");
  EXPECT_EQ(ToJson(t->Summary()).dump(),
            id + R"(,"title":"空任务","kind":"java","label":"","done":0,"total":0,)"
                 R"("ended":false,"canCancel":false,"warningCount":0,"pendingCount":0})");
}

TEST(TasksTest, ConcurrentWorkersAndReaders) {
  Manager m;
  std::vector<std::jthread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto [t, ctx] = m.New("job", {"A"});
        t->StartStep(0);
        t->Logf("{}", i);
        t->Finish("ok");
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) (void)m.List();
  });
  // Destroying a jthread joins it, so the list below is read after the last worker has ended.
  threads.clear();
  auto list = m.List();
  ASSERT_EQ(list.size(), 200u);
  // Order goes by the count, not by the text of the id: as text, "-99" would sort above "-200".
  EXPECT_EQ(list.front().id, m.IdOf(200));
  EXPECT_EQ(list.back().id, m.IdOf(1));
}

}  // namespace
}  // namespace qv::tasks
