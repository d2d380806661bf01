// Memory, JVM arguments, server.properties and policies through the operations, on real server
// folders of a real instance manager.
#include <gtest/gtest.h>

#include <cstdio>

#include "inst/launch.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/catalog_inst_fixture.h"

namespace qv::catalog {
namespace {

namespace fs = std::filesystem;
using testing::Lan;
using testing::Local;
using testing::Mcp;
using testing::ReadFile;

// Exercises the settings, properties and policies operations end to end, from JSON arguments to
// the stored state and the files in the server folder. Do with its default caller saves at once
// and returns data, while the Mcp caller gets a proposal whose plan is checked and which saves
// nothing by itself. Steps inside a test often build on state left by earlier ones, so they cannot
// be reordered freely.
class SettingsOps : public testing::InstOpsTest {};

TEST_F(SettingsOps, MemoryAndEncoding) {
  MakeServer("m");
  // The upper limit depends on the machine, so the message is built here. range must outlive
  // cases, which keep its c_str().
  const std::string range =
      fmt::format("内存要填 1024 到 {} 之间的整数（单位 MB）", inst::MaxXmxMb());
  // xmx and xms are what the server must hold after the case, whether it was accepted or refused.
  // The cases run in order on one server: the first two still see the 256 and 64 of a new one, and
  // the last, refused for its upper-case encoding, keeps the 1536 and 1024 of the case before.
  struct Case {
    const char* args;
    const char* err;  // nullptr: ok
    int xmx, xms;
  } cases[] = {
      {R"({"inst":"m","xmxMb":300})", range.c_str(), 256, 64},
      {R"({"inst":"m","xmxMb":999999})", range.c_str(), 256, 64},
      {R"({"inst":"m","xmxMb":4096,"xmsMb":100})", nullptr, 4096, 1024},
      {R"({"inst":"m","xmxMb":1536,"xmsMb":0})", nullptr, 1536, 1024},
      {R"({"inst":"m","consoleEncoding":"UTF-8"})", "不支持的控制台编码: UTF-8", 1536, 1024},
  };
  for (const auto& c : cases) {
    auto r = Do("instance.settings.set", c.args);
    if (c.err) {
      ASSERT_FALSE(r) << c.args;
      EXPECT_EQ(r.error().message, c.err);
    } else {
      ASSERT_TRUE(r) << c.args << ": " << r.error().message;
      EXPECT_EQ(r->data, "ok");
    }
    auto mem = Inst("m")->MemSnapshot();
    EXPECT_EQ(mem.xmx_mb, c.xmx) << c.args;
    EXPECT_EQ(mem.xms_mb, c.xms) << c.args;
  }

  // The preview lists real changes only and pins the current values.
  auto only_xms = Do("instance.settings.set", R"({"inst":"m","xmsMb":512})", Mcp());
  ASSERT_TRUE(only_xms && only_xms->proposal);
  EXPECT_TRUE(only_xms->proposal->plan->changes.empty());
  // Maximum, minimum, encoding and extra arguments: no encoding has been set, hence nothing
  // between the second and third slash.
  EXPECT_EQ(only_xms->proposal->plan->pre.at("运行参数"), "1536/1024//[]");
  auto p = Do("instance.settings.set",
              R"({"inst":"m","xmxMb":2048,"consoleEncoding":"gbk","extraJvm":["-Da=\"b"]})", Mcp());
  ASSERT_TRUE(p && p->proposal);
  const auto& ch = p->proposal->plan->changes;
  ASSERT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch[0].what, "最大内存（MB）");
  EXPECT_EQ(ch[0].before, "1536");
  EXPECT_EQ(ch[0].after, "2048");
  EXPECT_EQ(ch[1].what, "控制台编码");
  EXPECT_EQ(ch[2].what, "JVM 参数");
  EXPECT_EQ(p->proposal->plan->summary, "修改「m」的运行参数（下次启动生效）");
}

// Every extra argument reaches the launch scripts as one literal argument, whatever it holds.
TEST_F(SettingsOps, HostileJvmArgumentStaysOneArgument) {
  auto dir = MakeServer("j");
  // Holds blanks, quotes, separators and substitutions of both shells; the touch commands would
  // leave files behind if one of them ran.
  const std::string hostile =
      "-Dqv.x=a b;touch pwned1 $(touch pwned2) `touch pwned3` 'q' & calc | more %PATH% ^x";
  auto body = nlohmann::json{{"inst", "j"}, {"extraJvm", {hostile, "-Dqv.y=2"}}}.dump();
  auto r = Do("instance.settings.set", body);
  ASSERT_TRUE(r) << r.error().message;

  auto bat = ReadFile(dir / "run.bat");
  EXPECT_NE(bat.find(inst::BatQuoteArg(hostile)), std::string::npos) << bat;

  // Run the script's own command line with the launcher swapped for one that prints each
  // argument on a line of its own.
  auto sh = ReadFile(dir / "run.sh");
  std::string java = inst::ShQuoteArg(fakeserver::JavaPath().string());
  auto at = sh.find("exec " + java);
  ASSERT_NE(at, std::string::npos) << sh;
  // Takes the text from exec to the end of its line, then swaps exec and the launcher for printf;
  // 5 is the length of exec with its blank. printf repeats its format for each argument, so the
  // output shows where the shell split them.
  std::string line = sh.substr(at, sh.find('\n', at) - at);
  line.replace(0, 5 + java.size(), "printf '%s\\n'");
  // The script starts in the server folder, which is where the last check looks for the files of
  // the touch commands.
  std::string script = "cd " + inst::ShQuoteArg(dir.string()) + " && " + line;
  // popen already runs a shell, so the script is quoted once more to reach the inner sh unchanged.
  FILE* f = ::popen(("sh -c " + inst::ShQuoteArg(script)).c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  // The line breaks on both sides prove that the argument arrived whole, neither split nor joined
  // to a neighbour. The leading one needs another argument printed before it.
  EXPECT_NE(out.find("\n" + hostile + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n-Dqv.y=2\n"), std::string::npos) << out;
  for (const char* p : {"pwned1", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(dir / p)) << p;
}

TEST_F(SettingsOps, AgentAndCommandOptionsOnlyFromTheHost) {
  MakeServer("h");
  // Options that run commands, load code or write files are the host's alone.
  // (Files in the server folder, not there yet: one in a folder open to all is refused when
  // saved, as its start would refuse it.)
  for (const char* arg : {"-XX:OnOutOfMemoryError=calc", "-XX:OnError=sh", "-javaagent:x.jar",
                          "-agentlib:jdwp=transport=dt_socket", "-agentpath:a.so",
                          "-Xlog:os=info:file=any", "-Xbootclasspath/a:x.jar",
                          "--patch-module=java.base=x", "-Djava.system.class.loader=Evil",
                          "-cp", "-XX:CompileCommandFile=c", "-XX:HeapDumpPath=h",
                          "-XX:Flags=f", "@args", "-Dqv.y=2"}) {
    auto body = nlohmann::json{{"inst", "h"}, {"extraJvm", {arg}}}.dump();
    auto lan = Do("instance.settings.set", body, Lan());
    ASSERT_FALSE(lan) << arg;
    EXPECT_EQ(lan.error().status, 403) << arg;
    // The list may hold an argument the host saved in an earlier round, so the check is that the
    // refused one did not take its place, not that the list is empty.
    EXPECT_TRUE(Inst("h")->ExtraJVMSnapshot().empty() || Inst("h")->ExtraJVMSnapshot()[0] != arg);
    auto local = Do("instance.settings.set", body, Local());
    // What a start would refuse is refused at this computer too: a command it cannot check, a
    // debugger's port, an option without its value.
    const std::string_view a(arg);
    if (a.starts_with("-XX:On") || a.starts_with("-agentlib:jdwp") || a == "-cp") {
      ASSERT_FALSE(local) << arg;
      EXPECT_EQ(local.error().status, a.starts_with("-agentlib:jdwp") ? 403 : 400) << arg;
      continue;
    }
    ASSERT_TRUE(local) << arg << ": " << local.error().message;
  }
  // The LAN may set these. -Dqv.y=2 was refused above and -Dfile.encoding=UTF-8 passes here, so
  // the -D prefix alone does not decide.
  for (const char* arg : {"-Xmx4G", "-Xms512m", "-XX:+UseG1GC", "-XX:-UseBiasedLocking",
                          "-XX:MaxGCPauseMillis=200", "-XX:G1HeapRegionSize=16M",
                          "-XX:MaxRAMPercentage=75.0", "-Dfile.encoding=UTF-8"}) {
    auto lan = Do("instance.settings.set", nlohmann::json{{"inst", "h"}, {"extraJvm", {arg}}}.dump(), Lan());
    EXPECT_TRUE(lan) << arg << ": " << lan.error().message;
  }
  // Control characters and quotes are refused for everybody.
  auto nl = Do("instance.settings.set", R"({"inst":"h","extraJvm":["-Da=1\n-Db=2"]})");
  ASSERT_FALSE(nl);
  EXPECT_EQ(nl.error().message, "JVM 参数里不能有换行、制表符这类控制字符");
}

TEST_F(SettingsOps, PropertiesRoundTrip) {
  auto dir = MakeServer("p");
  // Read before the lines below are added; the last check on the file compares its first line with
  // this.
  std::string before = ReadFile(dir / "server.properties");
  {
    // The inner block closes the stream, so the lines are in the file before the operation reads
    // it.
    std::ofstream out(dir / "server.properties", std::ios::app);
    out << "# keep this comment\nqv-key=old\n";
  }
  auto got = Do("instance.props.get", R"({"inst":"p"})");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->data["running"], false);
  bool has_motd = false;
  for (auto& kv : got->data["pairs"]) has_motd |= kv["key"] == "qv-key" && kv["value"] == "old";
  EXPECT_TRUE(has_motd);

  auto prev = Do(
      "instance.props.set",
      R"({"inst":"p","pairs":[{"key":"qv-key","value":"a\nb"},{"key":"new-key","value":"1"},{"key":"motd","value":"a\nb"},)"
      R"({"key":"bad=key","value":"x"},{"key":"bad key","value":"x"},{"key":"#bad","value":"x"}]})",
      Mcp());
  // prev can succeed without a proposal, and then there is no error to print; the conditional
  // keeps error() from being called.
  ASSERT_TRUE(prev && prev->proposal) << (prev ? "" : prev.error().message);
  const auto& ch = prev->proposal->plan->changes;
  // Six pairs were sent. The three keys with an equals sign, a blank or a leading # are dropped
  // without failing the request.
  ASSERT_EQ(ch.size(), 3u);
  EXPECT_EQ(ch[0].what, "qv-key");
  EXPECT_EQ(ch[0].before, "old");
  EXPECT_EQ(ch[0].after, "a b");
  EXPECT_EQ(ch[1].what, "new-key");
  EXPECT_EQ(ch[1].before, "");
  EXPECT_EQ(prev->proposal->plan->pre.at("server.properties"), FileHash(dir, "server.properties"));

  auto set = Do(
      "instance.props.set",
      R"({"inst":"p","pairs":[{"key":"qv-key","value":"a\nb"},{"key":"new-key","value":"1"},{"key":"motd","value":"a\nb"},)"
      R"({"key":"bad=key","value":"x"},{"key":"bad key","value":"x"},{"key":"#bad","value":"x"}]})");
  ASSERT_TRUE(set) << set.error().message;
  std::string after = ReadFile(dir / "server.properties");
  EXPECT_NE(after.find("# keep this comment\n"), std::string::npos) << after;
  EXPECT_NE(after.find("\nmotd=a b\n"), std::string::npos) << after;
  EXPECT_NE(after.find("# keep this comment\nqv-key=a b\n"), std::string::npos) << after;
  EXPECT_NE(after.find("new-key=1"), std::string::npos) << after;
  EXPECT_EQ(after.find("bad"), std::string::npos) << after;
  // Lines nobody changed keep their place.
  EXPECT_EQ(after.rfind(before.substr(0, before.find('\n')), 0), 0u) << after;

  // The proposal made before the file changed is void now.
  auto stale = Cat().reg->ConfirmWith(Context(), prev->proposal->id, true, false, Local());
  // The preview pinned the file's hash and the set above rewrote the file, so confirming must end
  // in a conflict.
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().status, 409);

  auto none = Do("instance.props.get", R"({"inst":"nobody"})");
  ASSERT_FALSE(none);
  // Reading keeps 404 for an unknown instance; instance.settings.set turns it into 400.
  EXPECT_EQ(none.error().status, 404);
}

TEST_F(SettingsOps, Policies) {
  MakeServer("q");
  auto set = Do("instance.policies.set",
                R"({"inst":"q","crashRestart":true,"addSchedules":[{"type":"backup","at":"4:5"},)"
                R"({"type":"command","at":"23:59","args":"say bye"}]})");
  ASSERT_TRUE(set) << set.error().message;
  auto got = Do("instance.policies.get", R"({"inst":"q"})");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data["crashRestart"], true);
  ASSERT_EQ(got->data["schedules"].size(), 2u);
  // 4:5 was sent; times are kept padded to HH:MM, the form removeSchedules uses below.
  EXPECT_EQ(got->data["schedules"][0]["at"], "04:05");

  struct Case {
    const char* args;
    const char* err;
  } bad[] = {
      {R"({"inst":"q","addSchedules":[{"type":"restart","at":"24:00"}]})",
       "时间格式应为 HH:MM: 24:00"},
      {R"({"inst":"q","addSchedules":[{"type":"command","at":"01:00"}]})", "定时命令不能为空"},
      {R"({"inst":"q","addSchedules":[{"type":"reboot","at":"01:00"}]})", "未知任务类型: reboot"},
  };
  for (const auto& c : bad) {
    auto r = Do("instance.policies.set", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().status, 400) << c.args;
    EXPECT_EQ(r.error().message, c.err);
  }

  auto prev =
      Do("instance.policies.set",
         R"({"inst":"q","crashRestart":false,"removeSchedules":[{"type":"backup","at":"04:05"}],)"
         R"("addSchedules":[{"type":"restart","at":"6:00"}]})",
         Mcp());
  ASSERT_TRUE(prev && prev->proposal) << (prev ? "" : prev.error().message);
  const auto& ch = prev->proposal->plan->changes;
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0].before, "开");
  EXPECT_EQ(ch[0].after, "关");
  EXPECT_EQ(ch[1].before, "04:05 backup；23:59 command：say bye");
  // The backup is gone, the command stays and the new task, padded from 6:00, is appended: removal
  // comes before adding.
  EXPECT_EQ(ch[1].after, "23:59 command：say bye；06:00 restart");

  auto empty = Do("instance.policies.set", R"({"inst":"q","schedules":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(Inst("q")->PoliciesSnapshot().schedules.empty());
  // Still true: the false above was just proposed through Mcp and not confirmed, and this last
  // call did not mention crashRestart.
  EXPECT_TRUE(Inst("q")->PoliciesSnapshot().crash_restart);
}

}  // namespace
}  // namespace qv::catalog
