// Running servers through the operations: the fake server in a real JVM, started, commanded,
// stopped, killed and restarted by a person, proposed by an AI, and removed from the list.
#include <gtest/gtest.h>

#include "ops/catalog/catalog_inst_fixture.h"

namespace qv::catalog {
namespace {

using namespace std::chrono_literals;
using testing::Assistant;
using testing::Eventually;
using testing::Lan;
using testing::Local;
using testing::Mcp;
using testing::ReadFile;

class LifecycleOps : public testing::InstOpsTest {};

TEST_F(LifecycleOps, StartCommandStopKillRestart) {
  MakeServer("s");
  StartRunning("s");

  auto again = Do("instance.start", R"({"inst":"s"})");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "服务器已经在运行了");
  EXPECT_EQ(again.error().status, 400);  // a refusal of the service, not a stale proposal

  // The command reaches the server's input: the fake answers "list" with the player count.
  auto cmd = Do("instance.command", R"({"inst":"s","cmd":"  list  "})");
  ASSERT_TRUE(cmd) << cmd.error().message;
  EXPECT_EQ(cmd->data, "ok");
  EXPECT_TRUE(Eventually([&] { return ConsoleHas("s", "players online"); }));
  EXPECT_TRUE(ConsoleHas("s", "> list"));

  // Blanks only: nothing sent, no error.
  ASSERT_TRUE(Do("instance.command", R"({"inst":"s","cmd":"   "})"));

  // An AI's stop becomes a proposal and the server keeps running.
  for (const auto& ai : {Mcp(), Assistant()}) {
    auto prop = Do("instance.stop", R"({"inst":"s"})", ai);
    ASSERT_TRUE(prop) << prop.error().message;
    ASSERT_TRUE(prop->proposal.has_value());
    EXPECT_EQ(prop->proposal->plan->summary, "停止「s」（先保存世界）");
    EXPECT_EQ(prop->proposal->plan->warning, "停服");
    EXPECT_EQ(prop->proposal->plan->pre.at("服务器状态"), "running");
  }
  EXPECT_EQ(Inst("s")->Status(), "running");

  // A restart proposal pins the status; confirmed after the server stopped, it is void.
  auto rp = Do("instance.restart", R"({"inst":"s"})", Mcp());
  ASSERT_TRUE(rp && rp->proposal);
  EXPECT_EQ(rp->proposal->plan->summary, "重启「s」（先保存世界）");

  auto restart = Do("instance.restart", R"({"inst":"s"})");
  ASSERT_TRUE(restart) << restart.error().message;
  ASSERT_TRUE(Eventually([&] { return Inst("s")->Status() == "running"; }));

  auto stop = Do("instance.stop", R"({"inst":"s"})");
  ASSERT_TRUE(stop) << stop.error().message;
  EXPECT_EQ(stop->data, "ok");
  ASSERT_TRUE(Eventually([&] { return Inst("s")->Status() == "stopped"; }));
  EXPECT_EQ(Inst("s")->LastExit(), "clean");

  auto stale = Cat().reg->ConfirmWith(Context(), rp->proposal->id, true, false, Local());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status, 409);

  auto stopped = Do("instance.stop", R"({"inst":"s"})");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "服务器未在运行");
  auto cmd_stopped = Do("instance.command", R"({"inst":"s","cmd":"list"})");
  ASSERT_FALSE(cmd_stopped);
  EXPECT_EQ(cmd_stopped.error().message, "服务器未在运行");
  auto restart_prev = Do("instance.restart", R"({"inst":"s"})", Mcp());
  ASSERT_FALSE(restart_prev);
  EXPECT_EQ(restart_prev.error().status, 400);
  EXPECT_EQ(restart_prev.error().message, "「s」没在运行，不用重启；要启动请用 instance.start");
  auto restart_run = Do("instance.restart", R"({"inst":"s"})");
  ASSERT_FALSE(restart_run);
  EXPECT_EQ(restart_run.error().message, "服务器未在运行");

  StartRunning("s");
  auto kp = Do("instance.kill", R"({"inst":"s"})", Mcp());
  ASSERT_TRUE(kp && kp->proposal);
  EXPECT_EQ(kp->proposal->plan->warning, "不会保存世界，可能丢失最近的进度");
  auto kill = Do("instance.kill", R"({"inst":"s"})");
  ASSERT_TRUE(kill) << kill.error().message;
  ASSERT_TRUE(Eventually([&] { return Inst("s")->Status() == "stopped"; }));
  EXPECT_TRUE(ConsoleHas("s", "[Quarvane] 强制结束进程"));
}

// A line break inside a command would hand the server a second command nobody saw.
TEST_F(LifecycleOps, CommandRefusesControlCharacters) {
  MakeServer("c");
  StartRunning("c");
  for (const char* cmd :
       {R"(say hi\nop Mallory)", R"(say hi\rop Mallory)", R"(say\u0000x)", R"(say a\tb)"}) {
    auto r = Do("instance.command", fmt::format(R"({{"inst":"c","cmd":"{}"}})", cmd));
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().message, "命令里不能有换行、制表符这类控制字符");
    auto p = Do("instance.command", fmt::format(R"({{"inst":"c","cmd":"{}"}})", cmd), Mcp());
    EXPECT_FALSE(p) << cmd;
  }
  // A line end after the command is only surrounding white space.
  ASSERT_TRUE(Do("instance.command", R"({"inst":"c","cmd":"say tail\r\n"})"));
  EXPECT_TRUE(Eventually([&] { return ConsoleHas("c", "[Server] tail"); }));
  EXPECT_FALSE(ConsoleHas("c", "Mallory"));
  StopAll();
}

TEST_F(LifecycleOps, PreviewsAndUnknownServers) {
  MakeServer("p");
  auto sp = Do("instance.start", R"({"inst":"p"})", Mcp());
  ASSERT_TRUE(sp && sp->proposal);
  EXPECT_EQ(sp->proposal->plan->summary, "启动「p」");
  EXPECT_EQ(sp->proposal->plan->warning, "");
  EXPECT_EQ(sp->proposal->plan->pre.at("服务器状态"), "stopped");

  auto cp = Do("instance.command", R"({"inst":"p","cmd":" say hi "})", Mcp());
  ASSERT_TRUE(cp && cp->proposal);
  EXPECT_EQ(cp->proposal->plan->summary, "在「p」的控制台执行：say hi");
  EXPECT_EQ(cp->proposal->plan->warning, "控制台命令可以做任何事，请确认命令无误");

  auto unknown = Do("instance.stop", R"({"inst":"P"})", Mcp());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 404);
  EXPECT_EQ(unknown.error().message, "服务器「P」不存在");

  // Person-only and host-only operations.
  auto ai_delete = Do("instance.delete", R"({"inst":"p"})", Mcp());
  ASSERT_FALSE(ai_delete);
  EXPECT_EQ(ai_delete.error().status, 403);
  auto lan_open = Do("instance.opendir", R"({"inst":"p"})", Lan());
  ASSERT_FALSE(lan_open);
  EXPECT_EQ(lan_open.error().status, 403);
  EXPECT_EQ(lan_open.error().message, "打开文件夹仅支持在本机操作（远程管理时请在主机上操作）");
  auto climb = Do("instance.opendir", R"({"inst":"p","sub":"../x"})");
  ASSERT_FALSE(climb);
  EXPECT_EQ(climb.error().message, "只能打开服务器文件夹里面的文件夹");
  ASSERT_TRUE(Do("instance.opendir", R"({"inst":"p"})"));

  // The start proposal was made while the server was stopped; a person started it since.
  StartRunning("p");
  auto stale = Cat().reg->ConfirmWith(Context(), sp->proposal->id, false, false, Local());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status, 409);
  EXPECT_NE(stale.error().message.find("服务器状态"), std::string::npos) << stale.error().message;
  StopAll();
}

TEST_F(LifecycleOps, DeleteKeepsFolderWithBackupOfSettings) {
  auto dir = MakeServer("d");
  StartRunning("d");
  auto running = Do("instance.delete", R"({"inst":"d"})");
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message, "请先停止服务器再删除");
  StopAll();

  auto del = Do("instance.delete", R"({"inst":"d","files":false})");
  ASSERT_TRUE(del) << del.error().message;
  EXPECT_FALSE(Mgr().Get("d"));
  EXPECT_TRUE(std::filesystem::exists(dir / "instance.json.bak"));
  EXPECT_FALSE(std::filesystem::exists(dir / "instance.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "server.properties"));
}

}  // namespace
}  // namespace qv::catalog
