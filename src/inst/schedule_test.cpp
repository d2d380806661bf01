// Policies, the scheduler and crash restarts. Servers are the fake server in a real JVM; the
// delays and the clock are shortened through AutomationOptions.
#include "base/json.h"
#include "inst/schedule.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "fixtures/fakeserver/fakeserver.h"
#include "inst/hosts.h"
#include "support/servers.h"
#include "support/testing.h"

namespace qv::inst {
namespace {

using qv::testsupport::ReadFile;
using qv::testsupport::Eventually;

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// Fills the fields by position: type, at, args.
Schedule S(std::string type, std::string at, std::string args = "") {
  return Schedule{std::move(type), std::move(at), std::move(args)};
}

// Covers the text checks without a server: which times parse and how they are rewritten, and which
// fault a list is refused for.
TEST(ScheduleTest, TimesAndChecks) {
  struct Case {
    std::string in, out;
    bool ok;
  } times[] = {{"4:0", "04:00", true},    {" 7:5 ", "07:05", true}, {"23:59", "23:59", true},
               {"007:05", "07:05", true}, {"24:00", "", false},     {"12:60", "", false},
               {"-1:00", "", false},      {"1:-0", "", false},      {"12", "", false},
               {"1:2:3", "", false},      {"1:2x", "", false},      {"", "", false},
               {"1 :2", "", false}};
  // Blanks around the whole time are trimmed, but "1 :2" has one inside and fails. "007:05" passes
  // because leading zeros do not change the number.
  for (auto& c : times) {
    auto [out, ok] = NormHHMM(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }

  struct Bad {
    std::vector<Schedule> list;
    std::string message;
  } bad[] = {
      {{S("x", "4:00")}, "未知任务类型: x"},
      {{S("Backup", "4:00")}, "未知任务类型: Backup"},
      {{S("backup", "4:00"), S("backup", "25:00")}, "时间格式应为 HH:MM: 25:00"},
      {{S("command", "4:00")}, "定时命令不能为空"},
      {{S("x", "bad")}, "未知任务类型: x"},  // the first fault wins
  };
  // The message shows which task was at fault. In the third list the first backup is fine, and the
  // error quotes the second one's "25:00" as it was given.
  for (auto& b : bad) {
    auto r = CheckSchedules(b.list);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().message, b.message);
  }
  // A command of one blank is not empty, so it is accepted and kept unchanged.
  auto ok = CheckSchedules({S("command", "4:0", " "), S("backup", "13:7")});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<Schedule>{S("command", "04:00", " "), S("backup", "13:07")}));
}

TEST(ScheduleTest, PatchesArePure) {
  // The backup is stored twice on purpose, to show that one pattern removes one copy.
  std::vector<Schedule> stored = {S("backup", "04:00"), S("backup", "04:00"),
                                  S("command", "05:00", "say a")};
  const auto before = stored;

  PolicyPatch remove;
  // "4:0" matches the stored "04:00". The other two match nothing, one because its args differ and
  // one because its time is invalid, and neither causes an error.
  remove.remove_schedules = {S("backup", "4:0"), S("command", "5:00", "say b"),
                             S("restart", "bad")};
  auto r = remove.Apply(true, stored);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->crash_restart);
  EXPECT_EQ(r->schedules,
            (std::vector<Schedule>{S("backup", "04:00"), S("command", "05:00", "say a")}));
  EXPECT_EQ(stored, before);

  PolicyPatch replace;
  replace.crash_restart = false;
  // A present, empty list clears the three stored tasks, so the restart added next is the only one
  // left.
  replace.schedules = std::vector<Schedule>{};
  replace.add_schedules = {S("restart", "6:30")};
  r = replace.Apply(true, stored);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->crash_restart);
  EXPECT_EQ(r->schedules, (std::vector<Schedule>{S("restart", "06:30")}));

  PolicyPatch failing;
  // The removal alone would succeed. The bad addition after it makes the whole patch fail, with no
  // half-applied result handed out.
  failing.remove_schedules = {S("backup", "04:00")};
  failing.add_schedules = {S("x", "04:00")};
  r = failing.Apply(false, stored);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "未知任务类型: x");

  // The same daily task twice would run twice at once: refused when it is added next to one
  // already stored, twice in one patch, or twice in a whole new list. Copies an older file
  // holds do not stop other changes.
  struct Twice {
    // Without a value here, the additions are compared with the stored tasks; with one, the list
    // itself is checked for repeats.
    std::optional<std::vector<Schedule>> schedules;
    std::vector<Schedule> add;
    std::string message;
  } twice[] = {
      {std::nullopt, {S("backup", "4:0")}, "已经有每天 04:00 备份的任务了，同样的任务不用加两次"},
      {std::nullopt,
       {S("restart", "3:00"), S("restart", "03:00")},
       "已经有每天 03:00 重启的任务了，同样的任务不用加两次"},
      {std::nullopt,
       {S("command", "05:00", "say a")},
       "已经有每天 05:00 执行「say a」的任务了，同样的任务不用加两次"},
      {std::vector<Schedule>{S("restart", "1:00"), S("restart", "01:00")},
       {},
       "已经有每天 01:00 重启的任务了，同样的任务不用加两次"},
      {std::nullopt, {S("command", "05:00", "say b"), S("restart", "05:00")}, ""},
  };
  for (auto& t : twice) {
    PolicyPatch p;
    p.schedules = t.schedules;
    p.add_schedules = t.add;
    r = p.Apply(false, stored);
    if (t.message.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // An empty message marks the case that must pass. Its command differs from the stored one in
      // args, and its restart shares only the time, so three tasks become five.
      EXPECT_EQ(r->schedules.size(), stored.size() + 2);
    } else {
      ASSERT_FALSE(r) << t.message;
      EXPECT_EQ(r.error().message, t.message);
      EXPECT_EQ(r.error().status, 400);
    }
  }

  auto decoded = DecodePolicyPatch(qv::ParseJsonOrDiscarded(
      R"({"crashRestart":null,"schedules":[],"addSchedules":[{"type":"backup","at":"4:0"}]})"));
  ASSERT_TRUE(decoded);
  // A JSON null reads as absent, while the empty array two lines below must arrive as a list that
  // is present.
  EXPECT_FALSE(decoded->crash_restart);
  ASSERT_TRUE(decoded->schedules);
  EXPECT_TRUE(decoded->schedules->empty());
  EXPECT_EQ(DurationText(10s), "10s");
  // Zero seconds are still written after a minute.
  EXPECT_EQ(DurationText(60s), "1m0s");
  EXPECT_EQ(DurationText(50ms), "50ms");
  // 1500 ms is first formatted as "1.500s", and the two trailing zeros are then cut.
  EXPECT_EQ(DurationText(1500ms), "1.5s");
}

// Gives each test its own server folder, a manager and shortened timings. Reported actions are
// collected in `actions_`, and background jobs go into `threads_`.
class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run side by side out of each other's
    // folders.
    root_ = fs::temp_directory_path() /
            ("qv-inst-sched-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "servers");
    // The three delays differ so that the console text shows which attempt is meant.
    opts_.crash_delays = {50ms, 100ms, 150ms};
    opts_.restart_warn = 100ms;
    opts_.restart_final = 50ms;
    opts_.stop_check = 50ms;
    opts_.settle_poll = 5ms;
    opts_.settle_for = 40ms;
    opts_.settle_limit = 5s;
    opts_.tick = 5ms;
    // Tests move the options' clock by changing `offset_`. It is atomic because threads of the
    // manager read it as well.
    opts_.now = [this] { return system_clock::now() + seconds(offset_.load()); };
  }
  void TearDown() override {
    // The order matters. Waits on `ending_` are cut short first, then clearing the jthreads stops
    // and joins them, and only then does the manager they refer to go, followed by the files.
    ending_.request_stop();
    threads_.clear();
    mgr_.reset();
    fs::remove_all(root_);
  }

  fs::path MakeServer(const std::string& name) {
    return testsupport::MakeFakeServer(root_ / "servers", name, {.xmx_mb = 256});
  }

  Manager& Mgr() {
    // Built at the first call, so a test can lay out its server folder beforehand.
    if (!mgr_) {
      ManagerOptions o;
      o.roots = std::vector<std::string>{(root_ / "servers").string()};
      o.instance_dirs = std::vector<std::string>{};
      o.data_dir = root_ / "data";
      o.bus = &bus_;
      o.stop_tick = 50ms;
      mgr_ = std::make_unique<Manager>(o);
      mgr_->SetAutoHook([this](const AutoAction& a) {
        // Actions can be noted on a background thread while the test reads the list, so both sides
        // take `mu_`.
        std::lock_guard l(mu_);
        actions_.push_back(a);
      });
    }
    return *mgr_;
  }
  // Dereferences the lookup unchecked, so the server must already exist.
  std::shared_ptr<Instance> Inst(const std::string& name) { return *Mgr().Get(name); }
  std::vector<AutoAction> Actions() {
    std::lock_guard l(mu_);
    return actions_;
  }
  // Counts matching lines; two hits in one line count once.
  int ConsoleCount(Instance& i, std::string_view needle) {
    int n = 0;
    for (auto& l : i.Console().Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Gives the first matching line, or -1 when there is none, so that tests can compare the order
  // of messages.
  int ConsoleIndex(Instance& i, std::string_view needle) {
    auto lines = i.Console().Lines();
    for (size_t k = 0; k < lines.size(); ++k) {
      if (lines[k].find(needle) != std::string::npos) return static_cast<int>(k);
    }
    return -1;
  }
  // A failed ASSERT leaves this helper but not the test that called it; the failure is still
  // recorded.
  void WaitRunning(Instance& i) {
    ASSERT_TRUE(Eventually([&] { return i.Status() == "running"; }))
        << testing::PrintToString(i.Console().Lines());
  }

  fs::path root_;
  events::Bus bus_;
  AutomationOptions opts_;
  std::atomic<int64_t> offset_{0};
  std::stop_source ending_;
  std::vector<std::jthread> threads_;
  std::mutex mu_;
  std::vector<AutoAction> actions_;
  // Declared last and so destroyed first, while the bus, the mutex and the action list it uses are
  // still there.
  std::unique_ptr<Manager> mgr_;
};

// Follows a patch through to instance.json, then shows that a refused one changes neither memory
// nor disk.
TEST_F(AutomationTest, PatchPoliciesStoresNormalisedTimes) {
  fs::path dir = MakeServer("s");
  PolicyPatch p;
  p.crash_restart = true;
  p.add_schedules = {S("backup", "4:0")};
  auto r = PatchPolicies(Mgr(), "s", p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->schedules, (std::vector<Schedule>{S("backup", "04:00")}));
  auto stored = ReadSettings(dir);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->policies.crash_restart);
  EXPECT_EQ(stored->policies.schedules, (std::vector<Schedule>{S("backup", "04:00")}));
  EXPECT_NE(ReadFile(dir / "instance.json").find("\"04:00\""), std::string::npos);

  struct Bad {
    Schedule s;
    std::string message;
  } bad[] = {{S("x", "4:00"), "未知任务类型: x"}, {S("command", "4:00"), "定时命令不能为空"}};
  for (auto& b : bad) {
    PolicyPatch q;
    // Each bad patch also asks to turn crash restart off. The check after the loop finds it still
    // on, so the valid half was not applied alone.
    q.crash_restart = false;
    q.add_schedules = {b.s};
    auto e = PatchPolicies(Mgr(), "s", q);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, b.message);
  }
  EXPECT_TRUE(Inst("s")->PoliciesSnapshot().crash_restart);
  EXPECT_EQ(ReadSettings(dir)->policies, stored->policies);

  // Work that holds the world keeps settings saves away.
  auto hold = Mgr().BeginWorldChangeInstance(Inst("s"), "还原备份");
  ASSERT_TRUE(hold);
  EXPECT_FALSE(PatchPolicies(Mgr(), "s", p));
  (*hold)();
  EXPECT_FALSE(PatchPolicies(Mgr(), "nobody", p));
}

TEST_F(AutomationTest, SchedulerFiresEachTaskOncePerMinute) {
  MakeServer("s");
  // Local 04:00 of some day, whatever the zone.
  std::tm tm{};
  std::time_t t = std::time(nullptr);
  localtime_r(&t, &tm);
  // Starts from today's local time so that the date fields are valid, and changes only the time of
  // day. mktime then turns it back into a clock value.
  tm.tm_hour = 4;
  tm.tm_min = 0;
  tm.tm_sec = 10;
  auto four = system_clock::from_time_t(std::mktime(&tm));
  std::atomic<int64_t> shift{0};
  // The clock stands still at 04:00:10 unless `shift` moves it, so every tick falls in the same
  // minute.
  opts_.now = [&] { return four + seconds(shift.load()); };
  std::atomic<int> backups{0};
  opts_.backup = [&](const std::shared_ptr<Instance>&,
                     std::string_view label) -> Result<std::string> {
    EXPECT_EQ(label, "定时");
    backups++;
    return std::string("x.zip");
  };
  {
    auto inst = Inst("s");
    // Writes the list straight into the settings, because PatchPolicies would refuse the two equal
    // backups.
    std::lock_guard l(inst->proc_mu);
    // Two equal tasks at different places both fire; a stopped server ignores commands.
    inst->settings.policies.schedules = {S("backup", "04:00"), S("backup", "4:0"),
                                         S("command", "04:00", "say x"), S("backup", "05:00")};
  }
  std::mutex tmu;
  // Keeps each job's thread so that it can be joined later. jthread passes its own stop token to
  // the function. The lock is needed because the loop thread adds entries.
  Spawner spawn = [&](std::function<void(std::stop_token)> fn) {
    std::lock_guard l(tmu);
    threads_.emplace_back(std::move(fn));
  };
  {
    std::jthread loop([&](std::stop_token st) { RunScheduler(Mgr(), opts_, spawn, st); });
    // Two backups are due. The command comes due as well but does nothing on a stopped server, and
    // the backup at 05:00 must wait.
    ASSERT_TRUE(Eventually([&] { return backups.load() == 2; }, 5s));
    std::this_thread::sleep_for(200ms);  // dozens of ticks in the same minute
    EXPECT_EQ(backups.load(), 2);
    // The time of day is the same but the date differs, so both backups are due again.
    shift = 24 * 3600;  // the next day
    ASSERT_TRUE(Eventually([&] { return backups.load() == 4; }, 5s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(backups.load(), 4);
  }
  std::lock_guard l(tmu);
  // The loop has already been joined at the end of its block. Clearing joins the jobs, so their
  // actions are in the list before it is read.
  threads_.clear();
  auto acts = Actions();
  ASSERT_EQ(acts.size(), 4u);
  for (auto& a : acts) {
    EXPECT_EQ(a.op, "instance.backup.create");
    EXPECT_EQ(a.actor, "定时任务");
    // The task stored as "4:0" is reported as "04:00" too, because the loop hands on the
    // normalised time.
    EXPECT_EQ(a.args, (nlohmann::json{{"label", "定时"}, {"inst", "s"}, {"at", "04:00"}}));
    EXPECT_FALSE(a.err);
  }
  EXPECT_EQ(ConsoleCount(*Inst("s"), "[Quarvane] 定时备份完成"), 4);
  EXPECT_EQ(ConsoleCount(*Inst("s"), "say x"), 0);
}

// Covers the retry of timed backups, then WaitSettled alone, and last a real backup through the
// manager's host.
TEST_F(AutomationTest, TimedBackupRetriesAfterTheServerSettles) {
  MakeServer("s");
  auto inst = Inst("s");
  std::atomic<int> calls{0};
  // The retry depends on the error code, not on the message or the status.
  Error unsettled = Error(409, "服务器正在启动或停止，请稍后再备份").WithCode(kCodeBackupUnsettled);
  // Unsettled once, then done.
  opts_.backup = [&](const std::shared_ptr<Instance>&, std::string_view) -> Result<std::string> {
    return ++calls == 1 ? Result<std::string>(Fail(unsettled)) : Result<std::string>("x.zip");
  };
  // Runs on the test's own thread, so everything is finished when it returns. The server is
  // stopped throughout, so the wait between attempts takes about the 40 ms of settle_for.
  ExecSchedule(Mgr(), inst, S("backup", "04:00"), opts_, ending_.get_token());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(
      ConsoleCount(
          *inst,
          "[Quarvane] "
          "定时备份这一次没有做成（服务器正在启动或停止，请稍后再备份），等服务器启动或停止完再试"),
      1);
  EXPECT_EQ(ConsoleCount(*inst, "[Quarvane] 定时备份完成"), 1);

  // Always unsettled: three attempts in all, then the failure.
  calls = 0;
  opts_.backup = [&](const std::shared_ptr<Instance>&, std::string_view) -> Result<std::string> {
    ++calls;
    return Fail(unsettled);
  };
  ExecSchedule(Mgr(), inst, S("backup", "04:00"), opts_, ending_.get_token());
  // One first attempt and two retries.
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(ConsoleCount(*inst, "[Quarvane] 定时备份失败: 服务器正在启动或停止，请稍后再备份"), 1);
  auto acts = Actions();
  // One action for each task, however many attempts it took.
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_FALSE(acts[0].err);
  ASSERT_TRUE(acts[1].err);
  EXPECT_TRUE(acts[1].err->Is(kCodeBackupUnsettled));

  // The settle wait restarts its clock on every change of the state.
  {
    std::lock_guard l(inst->proc_mu);
    // Set by hand, with no process behind it. A server that is "starting" does not count as
    // settled, however long that lasts.
    inst->state = "starting";
  }
  auto t0 = steady_clock::now();
  std::jthread flip([&] {
    std::this_thread::sleep_for(100ms);
    std::lock_guard l(inst->proc_mu);
    inst->state = "";
  });
  EXPECT_TRUE(WaitSettled(Mgr(), inst, opts_, ending_.get_token()));
  // The state changes after at least 100 ms and must then hold for 40 ms, so less than 140 ms
  // would mean the clock was not restarted.
  EXPECT_GE(steady_clock::now() - t0, 140ms);

  // The program's own backup through the manager's host.
  BackupOptions bo;
  bo.roots = {(root_ / "backups").string()};
  fs::create_directories(inst->Dir() / "world");
  std::ofstream(inst->Dir() / "world" / "level.dat") << "x";
  auto made = CreateBackup(MakeBackupHost(Mgr(), inst), "定时", bo);
  ASSERT_TRUE(made) << made.error().message;
  // The backup must have given the world back when it returns.
  EXPECT_EQ(Mgr().WorldUsers("s"), "");
}

// Takes one server through seven crashes: three restarts, the limit, a fresh count, and two starts
// by a person that get in first.
TEST_F(AutomationTest, CrashRestartsWithGrowingDelaysAndALimit) {
  MakeServer("s");
  auto inst = Inst("s");
  std::atomic<int> handled{0};  // crashes whose restart has run to its end
  // Takes the place of the manager's own hook, so the test can count finished handlers. It also
  // passes `opts_` by reference, so delays changed later apply to the next crash.
  Mgr().crash_restart = [this, &handled](const std::shared_ptr<Instance>& i, int64_t gen) {
    CrashRestart(Mgr(), i, gen, opts_, ending_.get_token());
    ++handled;
  };
  {
    std::lock_guard l(inst->proc_mu);
    inst->settings.policies.crash_restart = true;
  }
  ASSERT_TRUE(Mgr().Start("s"));
  WaitRunning(*inst);
  const char* delays[] = {"50ms", "100ms", "150ms"};
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(Mgr().Command("s", "fake:crash"));
    std::string note = fmt::format(
        "[Quarvane] 检测到服务器异常退出，{} 后自动重启（第 {}/3 次）...", delays[k - 1], k);
    // Delay and attempt number differ each round, so each note must appear exactly once.
    ASSERT_TRUE(Eventually([&] { return ConsoleCount(*inst, note) == 1; }))
        << testing::PrintToString(inst->Console().Lines());
    // The action is noted after the start has returned, so k actions mean that attempt k is
    // complete.
    ASSERT_TRUE(Eventually([&] { return Actions().size() == static_cast<size_t>(k); }));
    WaitRunning(*inst);
  }
  // The fourth quick crash only warns.
  ASSERT_TRUE(Mgr().Command("s", "fake:crash"));
  ASSERT_TRUE(Eventually([&] {
    return ConsoleCount(
               *inst, "[Quarvane] ⚠ 连续崩溃 3 次，已停止自动重启。请检查上方日志排查原因。") == 1;
  }));
  // Longer than the longest delay of 150 ms, so an unwanted fourth restart would have begun by
  // now.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(inst->Status(), "stopped");
  auto acts = Actions();
  ASSERT_EQ(acts.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(acts[k].op, "instance.start");
    EXPECT_EQ(acts[k].actor, "崩溃自动重启");
    EXPECT_EQ(acts[k].args, (nlohmann::json{{"inst", "s"}, {"attempt", k + 1}}));
    EXPECT_FALSE(acts[k].err);
  }

  // A run of more than ten minutes starts the count again.
  ASSERT_TRUE(Mgr().Start("s"));
  WaitRunning(*inst);
  // Just past the default crash_reset of 600 s, which the fixture leaves as it is.
  offset_ = 601;
  ASSERT_TRUE(Mgr().Command("s", "fake:crash"));
  // The same note was written once for the very first crash, so the second one proves the count
  // began again.
  ASSERT_TRUE(Eventually([&] { return ConsoleCount(*inst, "50ms 后自动重启（第 1/3 次）") == 2; }));
  ASSERT_TRUE(Eventually([&] { return Actions().size() == 4u; }));
  EXPECT_EQ(Actions()[3].args["attempt"], 1);
  WaitRunning(*inst);

  // A user's start during the delay wins: the pending restart does nothing.
  offset_ = 0;
  // Three restarts, one warning and the fresh count make five. The wait also matters for the next
  // line: a handler still at work could be reading `opts_` while it is changed.
  ASSERT_TRUE(Eventually([&] { return handled == 5; }));
  // Two seconds leave room for the manual start below to finish before the delay is over.
  opts_.crash_delays = {2s, 2s, 2s};
  ASSERT_TRUE(Mgr().Command("s", "fake:crash"));
  ASSERT_TRUE(Eventually([&] { return inst->Status() == "stopped"; }));
  ASSERT_TRUE(Mgr().Start("s"));
  WaitRunning(*inst);
  // The sixth handler ends without an action because run_gen has moved on.
  ASSERT_TRUE(Eventually([&] { return handled == 6; }));
  EXPECT_EQ(Actions().size(), 4u);

  // So does one that lands as the restart's own start begins: the restart says and notes
  // nothing.
  opts_.crash_delays = {10ms, 10ms, 10ms};
  std::atomic<bool> raced{false};
  Mgr().SetStartHook([&](const std::string&) {
    // The exchange lets the first call through and no other, so later starts pass the hook without
    // a race.
    if (raced.exchange(true)) return;
    // Joined at once, so the person's start is complete before the restart's own start goes on.
    std::thread([&] { EXPECT_TRUE(Mgr().Start("s")); }).join();
  });
  ASSERT_TRUE(Mgr().Command("s", "fake:crash"));
  ASSERT_TRUE(Eventually([&] { return handled == 7; }));
  Mgr().SetStartHook(nullptr);
  EXPECT_TRUE(raced);
  WaitRunning(*inst);
  // Still four: a superseded crash restart leaves no action and no start error behind.
  EXPECT_EQ(Actions().size(), 4u);
  EXPECT_EQ(ConsoleCount(*inst, "自动重启失败"), 0) << testing::PrintToString(inst->Console().Lines());
  EXPECT_EQ(inst->start_err, "");
  ASSERT_TRUE(Mgr().Stop("s"));
  ASSERT_TRUE(Eventually([&] { return inst->Status() == "stopped"; }));
}

// Runs timed commands and restarts directly through ExecSchedule, without the scheduler loop, so
// each call has finished before its results are checked.
TEST_F(AutomationTest, TimedRestartWarnsStopsAndStartsAgain) {
  MakeServer("s");
  auto inst = Inst("s");
  // Nothing happens to a stopped server, and nothing is reported.
  ExecSchedule(Mgr(), inst, S("restart", "04:00"), opts_, ending_.get_token());
  ExecSchedule(Mgr(), inst, S("command", "04:00", "say hi"), opts_, ending_.get_token());
  EXPECT_TRUE(Actions().empty());

  ASSERT_TRUE(Mgr().Start("s"));
  WaitRunning(*inst);
  ExecSchedule(Mgr(), inst, S("command", "04:00", "say hi"), opts_, ending_.get_token());
  ASSERT_EQ(Actions().size(), 1u);
  EXPECT_EQ(Actions()[0].op, "instance.command");
  EXPECT_EQ(Actions()[0].args, (nlohmann::json{{"cmd", "say hi"}, {"inst", "s"}, {"at", "04:00"}}));
  EXPECT_EQ(ConsoleCount(*inst, "> say hi"), 1);

  int64_t gen = inst->run_gen;
  ExecSchedule(Mgr(), inst, S("restart", "04:00"), opts_, ending_.get_token());
  int note = ConsoleIndex(*inst, "[Quarvane] 定时重启：60 秒后重启服务器");
  int first = ConsoleIndex(*inst, "> say §c服务器将在 60 秒后定时重启，请注意安全下线！");
  int second = ConsoleIndex(*inst, "> say §c10 秒后重启！");
  int stopping = ConsoleIndex(*inst, "[Quarvane] 正在保存世界并停止服务器...");
  // The lines must appear in this order. A missing line has index -1 and breaks the chain as well.
  EXPECT_GE(note, 0);
  EXPECT_LT(note, first);
  EXPECT_LT(first, second);
  EXPECT_LT(second, stopping);
  auto acts = Actions();
  ASSERT_EQ(acts.size(), 2u);
  EXPECT_EQ(acts[1].op, "instance.restart");
  EXPECT_EQ(acts[1].actor, "定时任务");
  EXPECT_EQ(acts[1].args, (nlohmann::json{{"inst", "s"}, {"at", "04:00"}}));
  EXPECT_FALSE(acts[1].err) << acts[1].err->message;
  WaitRunning(*inst);
  // A higher run number shows that a new run began and the old one did not just carry on.
  EXPECT_GT(inst->run_gen, gen);

  // A person's start that beats the restart's own is the restart done, not a failure.
  std::atomic<bool> raced{false};
  Mgr().SetStartHook([&](const std::string&) {
    if (raced.exchange(true)) return;
    std::thread([&] { EXPECT_TRUE(Mgr().Start("s")); }).join();
  });
  ExecSchedule(Mgr(), inst, S("restart", "04:00"), opts_, ending_.get_token());
  Mgr().SetStartHook(nullptr);
  EXPECT_TRUE(raced);
  acts = Actions();
  ASSERT_EQ(acts.size(), 3u);
  // Unlike a superseded crash restart, the timed one is still noted, as a success: the server was
  // stopped and is up again.
  EXPECT_FALSE(acts[2].err) << acts[2].err->message;
  EXPECT_EQ(ConsoleCount(*inst, "定时重启失败"), 0) << testing::PrintToString(inst->Console().Lines());
  WaitRunning(*inst);
  ASSERT_TRUE(Mgr().Stop("s"));
  ASSERT_TRUE(Eventually([&] { return inst->Status() == "stopped"; }));
}

}  // namespace
}  // namespace qv::inst
