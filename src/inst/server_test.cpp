// Servers run for real: the fake server in a real JVM, started, read, commanded, stopped and
// killed through the manager.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fixtures/fakeserver/fakeserver.h"
#include "inst/manager.h"
#include "support/pace.h"
#include "support/servers.h"
#include "support/testing.h"

namespace qv::inst {
namespace {

using qv::testsupport::ReadFile;
using qv::testsupport::Eventually;

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

// Collects the bus's events; the record outlives the collector because the bus keeps the
// callback for its whole life.
class Events {
 public:
  // The callback captures the shared record, not this object, so an event that arrives after the
  // collector is destroyed still writes to live memory.
  explicit Events(events::Bus& bus) : rec_(std::make_shared<Rec>()) {
    bus.Subscribe([rec = rec_](const events::Event& e) {
      std::lock_guard l(rec->mu);
      // The player part is added only when the event carries one, giving strings such as
      // "instance.crash:s" or "player.join:s:Steve".
      rec->seen.push_back(e.type + ":" + e.Get("instance") +
                          (e.Get("player").empty() ? "" : ":" + e.Get("player")));
    });
  }
  // Returns a copy taken under the lock, so callers can walk it while further events are being
  // recorded.
  std::vector<std::string> Seen() {
    std::lock_guard l(rec_->mu);
    return rec_->seen;
  }
  // Matches whole strings: counting "player.join:s" would not find "player.join:s:Steve".
  int Count(const std::string& what) {
    auto s = Seen();
    return static_cast<int>(std::count(s.begin(), s.end(), what));
  }

 private:
  struct Rec {
    std::mutex mu;
    std::vector<std::string> seen;
  };
  std::shared_ptr<Rec> rec_;
};

// Gives each test its own folder tree, event bus and manager. The manager is built on the first
// Mgr() call, so anything that feeds its options has to be set before that.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps parallel test processes apart; the remove_all below clears
    // what an earlier run with the same id may have left.
    root_ = fs::temp_directory_path() / ("qv-inst-srv-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "servers");
  }
  void TearDown() override {
    // The manager goes before the folder, so it is no longer around when its servers' files and
    // data directory are deleted.
    mgr_.reset();
    fs::remove_all(root_);
  }

  // A fake server folder registered as `name`.
  fs::path MakeServer(const std::string& name, fakeserver::DirOptions o = {},
                      std::string encoding = "") {
    return testsupport::MakeFakeServer(
        root_ / "servers", name,
        {.xmx_mb = 256, .console_encoding = std::move(encoding), .dir = std::move(o)});
  }

  // Options are read once, when the manager is created. A later change to stop_timeout_ has no
  // effect on the manager that already exists.
  Manager& Mgr() {
    if (!mgr_) {
      ManagerOptions o;
      o.roots = std::vector<std::string>{(root_ / "servers").string()};
      o.instance_dirs = std::vector<std::string>{};
      o.data_dir = root_ / "data";
      o.bus = &bus_;
      o.stop_timeout = stop_timeout_;
      o.stop_tick = 50ms;
      mgr_ = std::make_unique<Manager>(o);
    }
    return *mgr_;
  }

  // Dereferences the lookup result without a check, so the name must belong to a server that
  // MakeServer has already created.
  std::shared_ptr<Instance> Inst(const std::string& name) { return *Mgr().Get(name); }

  // Looks for the needle inside single console lines; text split over two lines is not found.
  bool ConsoleHas(Instance& i, std::string_view needle) {
    for (auto& l : i.Console().Lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // Start returns before the server is ready, so this polls until "running" and prints the console
  // on failure. It returns void because gtest's ASSERT macros need that.
  void StartRunning(const std::string& name) {
    auto st = Mgr().Start(name);
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_TRUE(Eventually([&] { return Inst(name)->Status() == "running"; }))
        << testing::PrintToString(Inst(name)->Console().Lines());
  }

  fs::path root_;
  // Declared ahead of mgr_, which holds a pointer to it: members are destroyed in reverse order,
  // so the bus outlives the manager.
  events::Bus bus_;
  milliseconds stop_timeout_ = 30s;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(ServerTest, StartPlayersCrashStopAndEvents) {
  MakeServer("s");
  Events ev(bus_);
  // Atomic because the hook may run on another thread while the test polls the count.
  std::atomic<int> restarts{0};
  // The hook only counts and starts nothing, so the server stays stopped after the crash until the
  // test starts it again.
  Mgr().crash_restart = [&](const std::shared_ptr<Instance>&, int64_t) { restarts++; };
  auto inst = Inst("s");
  inst->settings.policies.crash_restart = true;

  ASSERT_TRUE(Mgr().Start("s"));
  EXPECT_EQ(inst->Status(), "starting");
  ASSERT_TRUE(Eventually([&] { return inst->Status() == "running"; }));
  // The 256 in -Xmx256M is the xmx_mb that MakeServer writes, so this line shows the instance's
  // settings reaching the command line.
  EXPECT_TRUE(ConsoleHas(*inst, "[Quarvane] 启动: java -Xms64M -Xmx256M -Dfile.encoding=UTF-8 "
                                "-Dstdout.encoding=UTF-8 -Dstderr.encoding=UTF-8 -jar server.jar nogui"));
  // A second start is refused while the first run goes on, and the refusal is not stored as a
  // start error: LastStartError stays empty.
  auto again = Mgr().Start("s");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "服务器已经在运行了");
  EXPECT_EQ(inst->LastStartError(), "");
  EXPECT_GT(inst->PID(), 0);

  ASSERT_TRUE(Mgr().Command("s", "fake:join Steve"));
  ASSERT_TRUE(Eventually([&] { return inst->OnlinePlayers() == std::vector<std::string>{"Steve"}; }));
  // Chat that looks like the server's own lines changes nothing.
  ASSERT_TRUE(Mgr().Command("s", "fake:chat Bob Alex joined the game"));
  ASSERT_TRUE(Mgr().Command("s", "fake:chat Bob ]: Stopping the server"));
  // The marker is sent after both chat lines. Once it shows up in the console the chat has had its
  // chance to be parsed, which gives the "nothing changed" checks below their meaning.
  ASSERT_TRUE(Mgr().Command("s", "fake:print marker-1"));
  ASSERT_TRUE(Eventually([&] { return ConsoleHas(*inst, "marker-1"); }));
  EXPECT_EQ(inst->OnlinePlayers(), std::vector<std::string>{"Steve"});
  EXPECT_EQ(inst->Status(), "running");
  EXPECT_FALSE(ConsoleHas(*inst, "有人执行了 stop"));

  // One command per call: a line break would smuggle a second one in.
  auto two = Mgr().Command("s", "say hi\nstop");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().status, 400);

  // A crash after that chat is still a crash.
  ASSERT_TRUE(Mgr().Command("s", "fake:crash"));
  ASSERT_TRUE(Eventually([&] { return inst->Status() == "stopped"; }));
  EXPECT_EQ(inst->LastExit(), "crash");
  EXPECT_TRUE(inst->OnlinePlayers().empty());
  // Events are polled for separately, since the status can read "stopped" before the bus has
  // delivered the crash event.
  ASSERT_TRUE(Eventually([&] { return ev.Count("instance.crash:s") == 1; }));
  EXPECT_TRUE(Eventually([&] { return restarts.load() == 1; }));
  EXPECT_EQ(ev.Count("player.join:s:Steve"), 1);
  EXPECT_EQ(ev.Count("player.join:s:Alex"), 0);
  auto st = Mgr().Stop("s");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "服务器未在运行");

  // A requested stop.
  StartRunning("s");
  ASSERT_TRUE(Mgr().Stop("s"));
  // Stop only asks: it returns while the server is still shutting down, so the status reads
  // "stopping" first.
  EXPECT_EQ(inst->Status(), "stopping");
  ASSERT_TRUE(Eventually([&] { return inst->Status() == "stopped"; }));
  EXPECT_EQ(inst->LastExit(), "clean");
  EXPECT_TRUE(ConsoleHas(*inst, "[Quarvane] 正在保存世界并停止服务器..."));
  EXPECT_TRUE(ConsoleHas(*inst, "[Quarvane] 服务器已正常关闭"));
  ASSERT_TRUE(Eventually([&] { return ev.Count("instance.stop:s") == 1; }));
  // Two starts are the run that crashed and the one stopped on request; the refused start in
  // between added no event. The restart count also stays at 1, so a clean stop does not trigger
  // the hook.
  EXPECT_EQ(ev.Count("instance.start:s"), 2);
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(ServerTest, TypedStopAndServersOwnStopLineEndClean) {
  MakeServer("s");
  Events ev(bus_);
  auto inst = Inst("s");
  StartRunning("s");
  // Goes through Command with a leading slash rather than through Stop, and must still count as an
  // intended exit, not a crash.
  ASSERT_TRUE(Mgr().Command("s", "/stop"));
  ASSERT_TRUE(Eventually([&] { return inst->Status() == "stopped"; }));
  EXPECT_EQ(inst->LastExit(), "clean");
  EXPECT_TRUE(Eventually([&] { return ev.Count("instance.stop:s") == 1; }));
  EXPECT_EQ(ev.Count("instance.crash:s"), 0);
}

TEST_F(ServerTest, ServerIgnoringStopIsKilledByTheWatchdog) {
  // Has to come before the first Mgr() call, which copies it into the manager's options.
  stop_timeout_ = 1500ms;
  MakeServer("s", {.fake = {{"ignore-stop", "true"}}});
  Events ev(bus_);
  auto inst = Inst("s");
  StartRunning("s");
  auto t0 = steady_clock::now();
  ASSERT_TRUE(Mgr().Stop("s"));
  ASSERT_TRUE(Eventually([&] { return inst->Status() == "stopped"; }, 20s));
  // The lower bound proves the server was given its time before the kill; 1400 against a timeout
  // of 1500 leaves 100 ms of slack.
  EXPECT_GE(steady_clock::now() - t0, 1400ms);
  EXPECT_EQ(inst->LastExit(), "killed");
  EXPECT_TRUE(ConsoleHas(*inst, "[Quarvane] 停止超时，强制结束进程"));
  EXPECT_TRUE(Eventually([&] { return ev.Count("instance.stop:s") == 1; }));
}

TEST_F(ServerTest, StopAndWaitGivesUpWithoutKilling) {
  MakeServer("s", {.fake = {{"ignore-stop", "true"}}});
  auto inst = Inst("s");
  StartRunning("s");
  // A zero wait runs out at once. The call reports a timeout but leaves the process alone, so the
  // status stays "stopping" until the explicit Kill. The fixture's 30 s stop timeout is far away
  // here.
  auto st = Mgr().StopAndWait("s", 0ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCodeStopTimeout));
  EXPECT_EQ(inst->Status(), "stopping");
  EXPECT_TRUE(ConsoleHas(*inst, "[Quarvane] 换地图：服务器在规定时间内没有停下"));
  ASSERT_TRUE(Mgr().Kill("s"));
  ASSERT_TRUE(Eventually([&] { return inst->Status() == "stopped"; }));
  EXPECT_EQ(inst->LastExit(), "killed");
  // With the server already stopped this succeeds, whereas plain Stop reports an error in that
  // state.
  EXPECT_TRUE(Mgr().StopAndWait("s", 0ms));
}

TEST_F(ServerTest, ShutdownAllWaitsForStopsButNeverKills) {
  MakeServer("stubborn", {.fake = {{"ignore-stop", "true"}}});
  MakeServer("polite");
  auto t0 = steady_clock::now();
  Mgr().ShutdownAll(20s);
  // The fault waits the whole 20 s; a busy machine stretches the bound, never past 15 s.
  const milliseconds bound = std::min<milliseconds>(qv::testsupport::PacedBound(5s, 250), 15s);
  EXPECT_LT(steady_clock::now() - t0, bound) << "nothing runs: returns without waiting for stops";
  // Starting still works after a ShutdownAll that found nothing running.
  StartRunning("stubborn");
  StartRunning("polite");
  t0 = steady_clock::now();
  Mgr().ShutdownAll(1500ms);
  // The stubborn server uses up the whole 1500 ms wait, while the polite one finishes cleanly
  // within it. The stubborn one is left "stopping", not killed.
  EXPECT_GE(steady_clock::now() - t0, 1400ms);
  EXPECT_TRUE(Mgr().Closing());
  EXPECT_EQ(Inst("polite")->Status(), "stopped");
  EXPECT_EQ(Inst("polite")->LastExit(), "clean");
  EXPECT_EQ(Inst("stubborn")->Status(), "stopping");
  ASSERT_TRUE(Mgr().Kill("stubborn"));
  ASSERT_TRUE(Eventually([&] { return Inst("stubborn")->Status() == "stopped"; }));
  EXPECT_EQ(Inst("stubborn")->LastExit(), "killed");
}

TEST_F(ServerTest, ConsoleDecodesGbkAndUtf8) {
  // Three combinations: GBK output with the encoding set, GBK output with the setting left blank,
  // and the default server with a blank setting.
  MakeServer("gbk", {.fake = {{"encoding", "GBK"}}}, "gbk");
  MakeServer("auto", {.fake = {{"encoding", "GBK"}}});
  MakeServer("utf8");
  const std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文 in GBK
  for (auto name : {"gbk", "auto", "utf8"}) {
    StartRunning(name);
    // The server reads its input in its own encoding, so the text goes out in it.
    ASSERT_TRUE(Mgr().Command(name, "fake:print " + (std::string(name) == "utf8" ? std::string("中文") : gbk)));
  }
  for (auto name : {"gbk", "auto", "utf8"}) {
    auto inst = Inst(name);
    EXPECT_TRUE(Eventually([&] { return ConsoleHas(*inst, "]: 中文"); }))
        << name << testing::PrintToString(inst->Console().Lines());
  }
  EXPECT_FALSE(ConsoleHas(*Inst("gbk"), "-Dstdout.encoding")) << "gbk servers print in the system encoding";
  for (auto name : {"gbk", "auto", "utf8"}) (void)Mgr().Kill(name);
  // A blank setting detects GBK bytes, and "auto" leaves valid UTF-8 as it is. An explicit "utf-8"
  // passes the bytes through unchanged even when they are not valid UTF-8.
  EXPECT_EQ(DecodeConsole("\xD6\xD0\xCE\xC4", ""), "中文");
  EXPECT_EQ(DecodeConsole("中文", "auto"), "中文");
  EXPECT_EQ(DecodeConsole("\xD6\xD0", "utf-8"), "\xD6\xD0");
}

TEST_F(ServerTest, BusyPortFailsTheStartWithItsRecord) {
  int port = fakeserver::FreeTcpPort();
  MakeServer("s", {.port = port});
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Listens on all IPv4 interfaces, so the port is taken whichever local address is tried.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto inst = Inst("s");
  auto st = Mgr().Start("s");
  // The socket must stay open until Start has returned, or the port would be free again when it is
  // checked.
  close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCodePortBusy));
  auto busy = inst->LastStartPortBusy();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->port, port);
  EXPECT_EQ(inst->Status(), "stopped");
  EXPECT_TRUE(ConsoleHas(*inst, "[Quarvane] 没能启动："));
}

TEST_F(ServerTest, JavaSettingAcceptsOnlyAJavaAndKeepsMemoryInStepWithTheFile) {
  fs::path dir = MakeServer("s");
  auto inst = Inst("s");
  fs::path fake = root_ / "notjava";
  // An executable that exits with 0 but prints nothing: being runnable and succeeding is not
  // enough to pass as a Java.
  std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
  fs::permissions(fake, fs::perms::owner_all);
  struct Case {
    fs::path path;
    std::string err;
  } cases[] = {
      {root_ / "missing", "找不到 Java：" + (root_ / "missing").string()},
      {root_, "找不到 Java：" + root_.string()},
      {fake, "不像是能用的 Java"},
  };
  for (auto& c : cases) {
    auto st = Mgr().SetJava("s", 21, c.path.string());
    ASSERT_FALSE(st) << c.path;
    EXPECT_NE(st.error().message.find(c.err), std::string::npos) << st.error().message;
  }
  // After three refusals the path is still the one the fixture configured.
  EXPECT_EQ(inst->JavaSnapshot().second, fakeserver::JavaPath().string());

  // A failed save (the document a link out of the folder) leaves the old Java in memory too.
  fs::rename(dir / "instance.json", root_ / "instance.json");
  fs::create_symlink(root_ / "instance.json", dir / "instance.json");
  const std::string kept = ReadFile(root_ / "instance.json");
  auto st = Mgr().SetJava("s", 21, fakeserver::JavaPath().string());
  ASSERT_FALSE(st);
  // Still 17, not the requested 21: memory must not run ahead of a file that could not be written.
  // The link's target is unchanged as well.
  EXPECT_EQ(inst->JavaSnapshot().first, 17);
  EXPECT_EQ(ReadFile(root_ / "instance.json"), kept);
  fs::remove(dir / "instance.json");
  fs::rename(root_ / "instance.json", dir / "instance.json");
  ASSERT_TRUE(Mgr().SetJava("s", 21, fakeserver::JavaPath().string()));
  EXPECT_EQ(inst->JavaSnapshot().first, 21);
  EXPECT_NE(ReadFile(dir / "instance.json").find("\"javaMajor\": 21"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "run.sh"));

  // A Java that has gone away fails the start with its console note.
  inst->settings.java_path = (root_ / "gone" / "java").string();
  // The path was put straight into the settings because SetJava would have refused it; this stands
  // for a Java removed after it was chosen.
  auto start = Mgr().Start("s");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message,
            "找不到这台服务器用的 Java，请到这台服务器详情页的「设置 → 启动与内存」里重新选一个 Java。");
  EXPECT_TRUE(ConsoleHas(*inst, "[Quarvane] 找不到 Java：" + (root_ / "gone" / "java").string()));
  EXPECT_EQ(inst->LastStartError(), start.error().message);
}

TEST_F(ServerTest, UpdateSettingsRules) {
  fs::path dir = MakeServer("s");
  auto inst = Inst("s");
  // The page's own sentence for a heap outside its memory control.
  const std::string range = fmt::format("内存要填 1024 到 {} 之间的整数（单位 MB）", MaxXmxMb());
  struct Case {
    int xmx, xms;
    int want_xmx, want_xms;
    std::string err;
  } cases[] = {
      {4096, 64, 4096, 1024, ""},
      {1536, 2048, 1536, 1024, ""},
      {0, 2048, 1536, 1024, ""},
      {1000, 128, 1536, 1024, range},
      {MaxXmxMb() + 1, 128, 1536, 1024, range},
  };
  // The cases build on each other. The second sets 1536, the third passes 0 and so keeps 1536, and
  // the two out-of-range values, 1000 and one above the maximum, leave it there. Whatever xms is
  // asked for (64, 2048 or 128), the stored value reads 1024.
  for (auto& c : cases) {
    auto st = Mgr().UpdateSettings("s", c.xmx, c.xms, "", std::nullopt, true);
    EXPECT_EQ(st.has_value(), c.err.empty()) << c.xmx;
    if (!st) {
      EXPECT_EQ(st.error().message, c.err);
    }
    auto mem = inst->MemSnapshot();
    EXPECT_EQ(mem.xmx_mb, c.want_xmx);
    EXPECT_EQ(mem.xms_mb, c.want_xms);
  }
  auto enc = Mgr().UpdateSettings("s", 0, 0, "latin1", std::nullopt, true);
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message, "不支持的控制台编码: latin1");

  // The last argument marks whether the caller is local. With false a new -javaagent is refused
  // with 403 and nothing is stored; the same list with true is accepted below.
  auto lan = Mgr().UpdateSettings("s", 0, 0, "", std::vector<std::string>{"-javaagent:x.jar"}, false);
  ASSERT_FALSE(lan);
  EXPECT_EQ(lan.error().status, 403);
  EXPECT_TRUE(inst->ExtraJVMSnapshot().empty());
  ASSERT_TRUE(Mgr().UpdateSettings("s", 0, 0, "gbk", std::vector<std::string>{"-javaagent:x.jar"}, true));
  EXPECT_EQ(inst->ExtraJVMSnapshot(), std::vector<std::string>{"-javaagent:x.jar"});
  // Already present: a LAN caller may keep it while adding a harmless one, but no other
  // system property than the few known to be harmless.
  EXPECT_EQ(Mgr().UpdateSettings("s", 0, 0, "", std::vector<std::string>{"-javaagent:x.jar", "-Da=1"}, false)
                .error()
                .status,
            403);
  ASSERT_TRUE(Mgr().UpdateSettings("s", 0, 0, "",
                                   std::vector<std::string>{"-javaagent:x.jar", "-Dfile.encoding=UTF-8"}, false));
  // Each extra argument is quoted on its own in the script.
  EXPECT_NE(ReadFile(dir / "run.bat").find("\"-javaagent:x.jar\" \"-Dfile.encoding=UTF-8\""), std::string::npos);
  // The later calls passed an empty encoding, which kept the "gbk" set earlier.
  EXPECT_NE(ReadFile(dir / "instance.json").find("\"consoleEncoding\": \"gbk\""), std::string::npos);
}

TEST_F(ServerTest, OpenDirRunsTheOpenerForFoldersInsideOnly) {
  fs::path dir = MakeServer("s");
  fs::create_directories(dir / "world");
  fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  fs::path marker = root_ / "opened";
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker.string() << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  // Putting the folder first in PATH makes this script win over a real xdg-open.
  setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  Mgr();
  // Covers a parent path with either slash, the bare parent and an absolute path. All get the same
  // refusal, unlike a folder that is inside but missing, which has its own message below.
  for (auto bad : {"../x", "..\\x", "..", "/etc"}) {
    auto st = Mgr().OpenDir("s", bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message, "只能打开服务器文件夹里面的文件夹");
  }
  auto missing = Mgr().OpenDir("s", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "这个文件夹还不存在（服务器可能还没生成它）");
  // The surrounding spaces are trimmed: the opener receives the plain path of "world".
  ASSERT_TRUE(Mgr().OpenDir("s", " world "));
  // Polled because the opener is a separate process that may write the marker after OpenDir has
  // returned.
  EXPECT_TRUE(Eventually([&] { return ReadFile(marker) == (dir / "world").string(); }, 10s)) << ReadFile(marker);
  // PATH belongs to the whole process, so it is put back for the tests that run after this one.
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace qv::inst
