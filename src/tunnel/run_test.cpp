/*
 * Runs tunnels through Manager with a fake frpc that follows a small script and records its
 * arguments, environment and input in record.json. A test places the fake with its script, adds a
 * tunnel and starts it. Output is handled on another thread, so the tests poll until a console
 * line, an event or a change in the listed state appears. The events are collected from the bus by
 * the fixture, under a lock of their own.
 */
#include <unistd.h>

#include "base/json.h"
#include "tunnel/test_util.h"

namespace qv::tunnel {
namespace {

namespace fs = std::filesystem;

using testing::Eventually;
using testing::ReadFile;

class RunTest : public testing::TunnelTest {
 protected:
  void SetUp() override {
    TunnelTest::SetUp();
    // The bus is the base fixture's and outlives this one's members: its delivery thread keeps
    // the record alive itself.
    bus_.Subscribe([seen = seen_](const events::Event& e) {
      std::lock_guard lock(seen->mu);
      seen->events.push_back(e);
    });
  }
  // Returns copies, so a test can go through them while the bus delivers more.
  std::vector<events::Event> Events(const std::string& type) {
    std::lock_guard lock(seen_->mu);
    std::vector<events::Event> out;
    for (const auto& e : seen_->events) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // The fake writes this file some time after Start has returned, so it is read again until it
  // parses as an object. When the time runs out, the last unusable value is returned and the
  // caller's checks fail.
  nlohmann::json Record(const std::string& provider) {
    nlohmann::json j;
    Eventually([&] {
      j = qv::ParseJsonOrDiscarded(ReadFile(FrpcFolder(provider) / "record.json"));
      return j.is_object();
    });
    return j;
  }
  // The three ports all differ, so a mix-up shows in the expected public address.
  Tunnel Custom(std::string cred = "") {
    Tunnel t;
    t.provider = kCustom;
    t.name = "自建";
    t.credential = std::move(cred);
    t.server_addr = "frp.example.com";
    t.server_port = 7000;
    t.remote_port = 30065;
    t.local_port = 25565;
    return t;
  }
  // The blanks around the proxy id are intended: the tests expect a plain 4242 to reach frpc.
  Tunnel Platform(const std::string& provider, std::string cred) {
    Tunnel t;
    t.provider = provider;
    t.name = "平台隧道";
    t.credential = std::move(cred);
    t.proxy_id = " 4242 ";
    return t;
  }
  static bool HasLine(procutil::Console& c, const std::string& text) {
    for (const auto& l : c.Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // An unknown id gives the same empty text as a tunnel without an error.
  std::string LastError(Manager& m, const std::string& id) {
    for (const auto& s : m.List()) {
      if (s.id == id) return s.last_error;
    }
    return "";
  }
  bool Running(Manager& m, const std::string& id) {
    for (const auto& s : m.List()) {
      if (s.id == id) return s.running;
    }
    return false;
  }

  struct Seen {
    std::mutex mu;
    std::vector<events::Event> events;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(RunTest, CustomTokenReachesFrpcOnlyThroughItsEnvironment) {
  // A quote, a backslash, a line break, accented and Chinese letters and an emoji: a token that
  // would break a TOML string if it were pasted in raw. It must arrive unchanged.
  std::string token = "q\"uo\\te\nzeile ünï 中文 😀";
  PlaceFakeFrpc(kCustom);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  Manager m(Options());
  auto t = m.Add(Custom(token));
  ASSERT_TRUE(t) << t.error().message;
  // The environment for frpc is put together inside Start, so the proxy variable can be removed as
  // soon as this returns.
  ASSERT_TRUE(m.Start(t->id));
  ::unsetenv("HTTPS_PROXY");
  auto rec = Record(kCustom);
  EXPECT_EQ(rec["token"], token);
  fs::path conf = FrpcFolder(kCustom) / (t->id + ".toml");
  EXPECT_EQ(rec["argv"],
            nlohmann::json({(FrpcFolder(kCustom) / "frpc").string(), "-c", conf.string()}));
  std::string file = ReadFile(conf);
  // The file holds a template that names the variable; frpc puts in the value from its environment
  // when it reads the file.
  EXPECT_NE(file.find("auth.token = \"{{ .Envs.QUARVANE_FRP_TOKEN }}\""), std::string::npos);
  EXPECT_NE(file.find("name = \"quarvane-" + t->id + "\""), std::string::npos);
  EXPECT_NE(file.find("type = \"tcp\""), std::string::npos);
  // "zeile" is a piece from the middle of the token, so this also notices a token that was written
  // in escaped form.
  EXPECT_EQ(file.find("zeile"), std::string::npos);
  for (const auto& e : rec["env"]) {
    std::string v = e;
    EXPECT_FALSE(v.starts_with("HTTPS_PROXY=")) << v;
  }
  // The fake's success line puts the tunnel online at the frps address and remote port.
  ASSERT_TRUE(Eventually([&] { return !Events(events::kTunnelUp).empty(); }));
  auto up = Events(events::kTunnelUp);
  EXPECT_EQ(up[0].Get("addr"), "frp.example.com:30065");
  EXPECT_EQ(up[0].Get("tunnel"), "自建");
  auto list = m.List();
  EXPECT_TRUE(list[0].online);
  EXPECT_EQ(list[0].public_addr, "frp.example.com:30065");
  // While the tunnel runs, changing it, deleting it and starting it again are refused, each with a
  // message of its own.
  EXPECT_EQ(m.PatchOpt(t->id, false, Patch{.name = "x"}).error().message, "请先停止隧道再修改");
  EXPECT_EQ(m.Delete(t->id).error().message, "请先停止隧道再删除");
  EXPECT_EQ(m.Start(t->id).error().message, "隧道已在运行");

  // Without a credential neither the token line nor the variable is there.
  ASSERT_TRUE(m.Stop(t->id));
  // Stop returns before the run has ended, so wait until Watch has taken it off the list.
  ASSERT_TRUE(Eventually([&] { return !Running(m, t->id); }));
  auto bare = m.Add(Custom());
  ASSERT_TRUE(m.Start(bare->id));
  // Both tunnels use the same folder and so the same record.json. Without waiting for the new id,
  // the checks below could read the record of the first run.
  ASSERT_TRUE(Eventually(
      [&] { return Record(kCustom)["argv"].dump().find(bare->id) != std::string::npos; }));
  EXPECT_EQ(ReadFile(FrpcFolder(kCustom) / (bare->id + ".toml")).find("auth.token"),
            std::string::npos);
  EXPECT_EQ(Record(kCustom)["env"].dump().find("QUARVANE_FRP_TOKEN"), std::string::npos);
}

TEST_F(RunTest, SakuraKeyIsNotOnTheCommandLine) {
  PlaceFakeFrpc(kNatFrp);
  Manager m(Options());
  auto t = m.Add(Platform(kNatFrp, "sakura-access-key-77"));
  ASSERT_TRUE(t) << t.error().message;
  ASSERT_TRUE(m.Start(t->id));
  auto rec = Record(kNatFrp);
  // Read from the system, not from the fake's own record. A process that has ended would give
  // nothing, and then the search for the key would prove nothing, hence the check for an empty
  // text.
  std::string cmdline = ReadFile("/proc/" + std::to_string(rec["pid"].get<int>()) + "/cmdline");
  EXPECT_FALSE(cmdline.empty());
  EXPECT_EQ(cmdline.find("sakura-access-key-77"), std::string::npos);
  std::string env = rec["env"].dump();
  EXPECT_NE(env.find("NATFRP_TOKEN=sakura-access-key-77"), std::string::npos);
  EXPECT_NE(env.find("NATFRP_TARGET=4242"), std::string::npos);
}

TEST_F(RunTest, SuccessAddressAndErrorLines) {
  std::string cred = "of-user-key-123";
  // The order of the lines matters. The first reports success but must give no address, although
  // proxy_manager.go:144 has the form of one. Then come a domain with its IP address, the same
  // domain alone, the IP address alone, an error, and a line that contains the key.
  PlaceFakeFrpc(kOpenFrp,
                "print [I] [proxy_manager.go:144] [abc] start proxy success\n"
                "print 连接地址 cn-node.example.com:30001 (via 1.2.3.4:30001)\n"
                "print 连接地址 cn-node.example.com:30001\n"
                "print remote address 1.2.3.4:30001\n"
                "print login to server failed: token {token} invalid\n"
                "print url key=of-user-key-123&x\n"
                "print done\n");
  Manager m(Options());
  auto t = m.Add(Platform(kOpenFrp, cred));
  ASSERT_TRUE(m.Start(t->id));
  auto con = m.Console(t->id);
  ASSERT_TRUE(Eventually([&] { return HasLine(*con, "done"); }));
  EXPECT_EQ(Record(kOpenFrp)["argv"],
            nlohmann::json({(FrpcFolder(kOpenFrp) / "frpc").string(), "-u", cred, "-p", "4242"}));
  // One event in all: the repeated domain equals the stored address, and the bare IP address is
  // passed over once a domain has been seen.
  ASSERT_TRUE(Eventually([&] { return Events(events::kTunnelUp).size() == 1; }));
  EXPECT_EQ(Events(events::kTunnelUp)[0].Get("addr"), "cn-node.example.com:30001");
  int shown = 0;
  for (const auto& l : con->Lines()) {
    EXPECT_EQ(l.find(cred), std::string::npos) << l;
    if (l == "[Quarvane] ✔ 公网地址: cn-node.example.com:30001（把它发给朋友直连）") ++shown;
  }
  EXPECT_EQ(shown, 1);
  auto list = m.List();
  EXPECT_TRUE(list[0].online);
  EXPECT_EQ(list[0].public_addr, "cn-node.example.com:30001");
  // The credential is masked in the stored error too. The lines after it contain no error word and
  // leave it in place.
  EXPECT_EQ(list[0].last_error, "login to server failed: token *** invalid");
  auto doc = qv::ParseJsonOrDiscarded(ReadFile(dir_ / "tunnels.json"));
  // The address is also written to disk, where it outlasts the run.
  EXPECT_EQ(doc["tunnels"][0]["publicAddr"], "cn-node.example.com:30001");
}

TEST_F(RunTest, UnexpectedExitAndRequestedStop) {
  // This script ends by itself with code 1, the one below hangs until it is stopped, so both kinds
  // of ending are seen on the same tunnel.
  PlaceFakeFrpc(kCustom, "print 正在登录\nexit 1\n");
  Manager m(Options());
  auto t = m.Add(Custom("tok"));
  ASSERT_TRUE(m.Start(t->id));
  ASSERT_TRUE(Eventually([&] { return !Events(events::kTunnelDown).empty(); }));
  EXPECT_EQ(Events(events::kTunnelDown)[0].Get("tunnel"), "自建");
  EXPECT_EQ(LastError(m, t->id),
            "frpc 意外退出（退出码 1），检查凭据和隧道 ID，或者点「日志」看 frpc 的输出");
  EXPECT_TRUE(HasLine(*m.Console(t->id),
                      "[Quarvane] frpc 意外退出（检查凭据/隧道 ID 是否正确，或查看上方日志）"));
  EXPECT_FALSE(Running(m, t->id));

  testing::WriteFile(FrpcFolder(kCustom) / "fakefrpc.script", "print hello\nhang\n");
  ASSERT_TRUE(m.Start(t->id));
  // No polling needed: Start clears the error of the earlier exit before it returns.
  EXPECT_EQ(LastError(m, t->id), "");
  ASSERT_TRUE(Eventually([&] { return HasLine(*m.Console(t->id), "hello"); }));
  ASSERT_TRUE(m.Stop(t->id));
  // Watch writes this line after it has removed the run, so the state can be checked right away.
  ASSERT_TRUE(Eventually([&] { return HasLine(*m.Console(t->id), "[Quarvane] 隧道已停止"); }));
  EXPECT_FALSE(Running(m, t->id));
  // Still the one event of the first exit; a requested stop publishes none.
  EXPECT_EQ(Events(events::kTunnelDown).size(), 1u);
  EXPECT_EQ(m.Stop(t->id).error().message, "隧道未在运行");
}

TEST_F(RunTest, OverlongLineIsCutAndOutputKeepsFlowing) {
  // 614400 bytes are 600 KiB, 88 KiB over the limit. The last line arrives only if the rest of the
  // long one is read and dropped, since frpc would otherwise block on a full pipe.
  PlaceFakeFrpc(kCustom,
                "long 614400\nprint after the long line\nflood 2000\nprint the end\nhang\n");
  Manager m(Options());
  auto t = m.Add(Custom());
  ASSERT_TRUE(m.Start(t->id));
  auto con = m.Console(t->id);
  ASSERT_TRUE(Eventually([&] { return HasLine(*con, "the end"); }));
  EXPECT_TRUE(HasLine(*con, "超过 512 KiB"));
  EXPECT_TRUE(Running(m, t->id));
}

TEST_F(RunTest, AgreementPromptsAreAnsweredOnce) {
  // The first two lines are real prompts, one for each form that is recognized. The third contains
  // 同意 but neither y/n nor 请输入 and must get no answer.
  PlaceFakeFrpc(kCustom,
                "prompt 是否同意用户协议？(Y/N)\nprompt 请输入 y 确认\nprompt 同意 "
                "这一行不是提问\nprint done\nhang\n");
  Manager m(Options());
  auto t = m.Add(Custom());
  ASSERT_TRUE(m.Start(t->id));
  ASSERT_TRUE(
      Eventually([&] { return HasLine(*m.Console(t->id), "done"); }, std::chrono::seconds(30)));
  // Exactly two answers: a third would mean that the line which is no prompt was answered as well.
  EXPECT_EQ(Record(kCustom)["stdin"], nlohmann::json({"y", "y"}));
}

TEST_F(RunTest, StartFailuresAreReported) {
  Manager m(Options());
  auto t = m.Add(Platform(kNatFrp, "key"));
  // No frpc was placed, and this platform's is not downloaded, so the start fails before a process
  // exists.
  auto st = m.Start(t->id);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("首次使用需手动放置樱花 frpc"), std::string::npos);
  EXPECT_NE(st.error().message.find(FrpcFolder(kNatFrp).string()), std::string::npos);
  EXPECT_NE(st.error().message.find("chmod +x"), std::string::npos);
  EXPECT_TRUE(HasLine(*m.Console(t->id), "[Quarvane] ❌ 首次使用需手动放置樱花 frpc"));
  // The prefix belongs to the stored error alone; the console line above goes without it.
  EXPECT_TRUE(LastError(m, t->id).starts_with("启动失败：首次使用"));
  // The folder named in the message exists even though the start failed, so the user can put frpc
  // there.
  EXPECT_TRUE(fs::is_directory(FrpcFolder(kNatFrp)));

  // An frpc without its execute bit gets a hint of its own.
  testing::WriteFile(FrpcFolder(kNatFrp) / "frpc", "#!/bin/sh\n");
  ::chmod((FrpcFolder(kNatFrp) / "frpc").c_str(), 0644);
  auto noexec = m.Start(t->id);
  ASSERT_FALSE(noexec);
  if (::geteuid() != 0) {
    EXPECT_NE(noexec.error().message.find("chmod +x"), std::string::npos) << noexec.error().message;
    // This line is written only when a hint has replaced the message, so it shows that the
    // system's own text is kept beside the hint.
    EXPECT_TRUE(HasLine(*m.Console(t->id), "[Quarvane] 系统报错原文：frpc 启动失败"));
  }
  // An unknown id is refused before anything is reserved or written to a console.
  EXPECT_EQ(m.Start("tun404").error().message, "隧道不存在");
}

}  // namespace
}  // namespace qv::tunnel
