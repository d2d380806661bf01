/*
 * Exercises the MCP service at two depths. The first tests call the text helpers and a Service
 * directly; the later ones send JSON-RPC over HTTP to a real local listener. A small registry with
 * one read operation and one W operation stands behind both, and an in-memory key store holds the
 * token. A W call creates a proposal instead of running, so those tests follow its id from the
 * tool reply through confirmation, timeout or rejection. The HTTP tests need the listener serving,
 * the service started and then enabled, in that order, before the token can be read.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "mcp/service.h"
#include "ops/registry.h"
#include "support/pace.h"
#include "support/testing.h"
#include "web/http_server.h"

namespace qv::mcp {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using namespace std::chrono_literals;

// Key store kept in a map. The mutex is there because the service can reach it from the listener's
// threads as well as from the test.
struct MemKeys : KeyStore {
  std::mutex mu;
  std::map<std::string, std::string> m;
  // Makes reads fail while writes still succeed, like a store whose contents can no longer be
  // unsealed.
  bool broken = false;
  Result<std::string> Get(const std::string& name) override {
    std::lock_guard lock(mu);
    if (broken) return Fail(Error(500, "读不出来"));
    // A missing name is a success with an empty string, so "no token yet" stays distinct from the
    // error returned when broken is set.
    return m.count(name) ? m[name] : std::string();
  }
  qv::Status Set(const std::string& name, std::string_view value) override {
    std::lock_guard lock(mu);
    m[name] = std::string(value);
    return Ok();
  }
};

TEST(McpText, NamesIdsAndHeaders) {
  // Outer blanks go, and a run of whitespace inside becomes one space: the two newlines before c
  // leave a single one.
  EXPECT_EQ(CleanName("  a\tb\n\nc  ", 40), "a b c");
  // The limit counts the kept characters, not the ellipsis: 50 x's become 40 plus the mark.
  EXPECT_EQ(CleanName(std::string(50, 'x'), 40), std::string(40, 'x') + "…");
  // Zero-width and bidirectional control characters turn into spaces, so they can't hide inside a
  // displayed name.
  EXPECT_EQ(CleanName("a\u200Bb\u202Ec", 40), "a b c");
  Identity id = ParseIdentity(R"({"name":"Claude","title":5,"version":"1.2"})");
  EXPECT_EQ(id.name, "Claude");
  // A title of the wrong type is dropped by itself; the name beside it still comes through.
  EXPECT_EQ(id.title, "");
  EXPECT_EQ(ParseIdentity("nope").name, "");

  // Strings and numbers pass as ids, including fractions and negatives. Null, booleans, objects
  // and arrays do not.
  struct {
    const char* raw;
    bool ok;
  } ids[] = {{"1", true},     {"1.5", true},   {"\"a\"", true}, {"-3", true},
             {"null", false}, {"true", false}, {"{}", false},   {"[1]", false}};
  for (auto& c : ids) EXPECT_EQ(ValidID(c.raw), c.ok) << c.raw;

  EXPECT_EQ(EncodeHeader("instance_list"), "instance_list");
  EXPECT_EQ(EncodeHeader(""), "");
  // Values that need wrapping: non-ASCII text, a blank at either end, and text that already looks
  // wrapped. Left as it is, the last would be decoded on arrival and come out different.
  for (std::string s : {"工具", " lead", "tail ", "=?base64?x?="}) {
    std::string enc = EncodeHeader(s);
    EXPECT_TRUE(enc.starts_with("=?base64?")) << s;
    // The "!" fallback equals none of the inputs, so a failed decode shows up as a mismatch.
    EXPECT_EQ(DecodeHeader(enc).value_or("!"), s);
  }
  EXPECT_EQ(DecodeHeader("plain").value(), "plain");
  // The first has a character outside the base64 alphabet, the second three characters without
  // padding. Both give no value rather than a partial one.
  EXPECT_FALSE(DecodeHeader("=?base64?ab!c?=").has_value());
  EXPECT_FALSE(DecodeHeader("=?base64?abc?=").has_value());
}

// Builds a service over two operations in a temporary directory. The service gets a raw pointer to
// reg, so reg is declared before svc and outlives the fixture's reference to it.
struct Fixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<MemKeys> keys = std::make_shared<MemKeys>();
  ops::Registry reg{nullptr};
  std::shared_ptr<Service> svc;

  void SetUp() override {
    ops::Op list;
    list.name = "thing.list";
    list.title = "列出东西";
    list.run = [](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
      return ops::Json{{"things", {"a", "b"}}};
    };
    reg.Register(std::move(list));
    ops::Op set;
    set.name = "thing.set";
    set.title = "改东西";
    set.level = ops::Level::W;
    set.params = ops::Object({{"v", ops::Integer("值")}}, {"v"});
    // The plan is fixed at 1 to 2 whatever v is, so the proposal text can be compared exactly; a
    // call with v=3 also previews 2.
    set.preview = [](const Context&, const ops::Caller&,
                     const ops::Args&) -> Result<std::optional<ops::Plan>> {
      ops::Plan p;
      p.summary = "把东西改掉";
      p.changes.push_back({"值", "1", "2"});
      return p;
    };
    // Echoes v from the raw argument JSON, which lets a result be tied to its call.
    set.run = [](const Context&, const ops::Caller&, const ops::Args& a) -> Result<ops::Json> {
      return ops::Json{{"changed", qv::ParseJsonOrDiscarded(a)["v"]}};
    };
    reg.Register(std::move(set));
    Options o;
    o.reg = &reg;
    o.dir = dir.path() / "mcp";
    o.keys = keys;
    o.exe = "/opt/q/quarvane";
    svc = Service::New(o);
  }
};

TEST_F(Fixture, SwitchTokenAndRuntimeFile) {
  EXPECT_FALSE(svc->Enabled());
  // Two different ports make portChanged true below; the url uses the first, 27400. Starting while
  // disabled writes no runtime file.
  svc->Start(27400, 27333);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mcp" / "runtime.json"));
  Json v = svc->Status(true);
  EXPECT_EQ(v["tokenSet"], false);
  EXPECT_EQ(v["portChanged"], true);
  EXPECT_EQ(v["url"], "http://127.0.0.1:27400/mcp");

  ASSERT_TRUE(svc->SetEnabled(true));
  // The settings file holds the switch and nothing else; the token goes to the key store.
  EXPECT_EQ(qv::ParseJsonOrDiscarded<Json>(ReadFile(dir.path() / "mcp" / "settings.json")),
            Json({{"enabled", true}}));
  const std::string tok = keys->m["mcp.token"];
  EXPECT_EQ(tok.size(), 64u);
  Json rt = qv::ParseJsonOrDiscarded<Json>(ReadFile(dir.path() / "mcp" / "runtime.json"));
  EXPECT_EQ(rt["pid"], ::getpid());
  EXPECT_EQ(rt["port"], 27400);
  EXPECT_EQ(rt["exe"], "/opt/q/quarvane");

  // The scheme matches in any case and extra blanks are tolerated. A missing token or another
  // scheme gives kNoBearer, while a token one character short gives kWrong.
  struct {
    std::string header;
    Verdict want;
  } auth[] = {{"BEARER  " + tok + " ", Verdict::kAccepted},
              {"Bearer", Verdict::kNoBearer},
              {"Bearer ", Verdict::kNoBearer},
              {"Basic " + tok, Verdict::kNoBearer},
              {"Bearer " + tok.substr(0, 63), Verdict::kWrong}};
  for (auto& c : auth) EXPECT_EQ(svc->Auth(c.header), c.want) << c.header;

  auto cfg = svc->Config();
  ASSERT_TRUE(cfg);
  // The count is asserted because the checks below index into snippets.
  ASSERT_EQ(cfg->snippets.size(), 6u);
  EXPECT_EQ(cfg->snippets[0].id, "claude");
  EXPECT_EQ(cfg->snippets[0].text,
            "{\n  \"mcpServers\": {\n    \"quarvane\": {\n      \"command\": \"/opt/q/quarvane\",\n"
            "      \"args\": [\n        \"-mcp\"\n      ]\n    }\n  }\n}");
  EXPECT_NE(cfg->snippets[3].text.find("\"type\": \"http\""), std::string::npos);
  EXPECT_NE(cfg->snippets[4].text.find("Bearer " + tok), std::string::npos);

  // Off and on keep the token; a reset replaces it.
  ASSERT_TRUE(svc->SetEnabled(false));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mcp" / "runtime.json"));
  // Config refuses while the interface is off, even though the token is still stored.
  EXPECT_EQ(svc->Config().error().message, "先打开 MCP 接口");
  ASSERT_TRUE(svc->SetEnabled(true));
  EXPECT_EQ(keys->m["mcp.token"], tok);
  ASSERT_TRUE(svc->ResetToken());
  EXPECT_EQ(svc->Auth("Bearer " + tok), Verdict::kWrong);

  // Another process's runtime file is left alone at Stop.
  testsupport::WriteFile(dir.path() / "mcp" / "runtime.json", R"({"v":1,"pid":1,"port":5})");
  svc->Stop();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "mcp" / "runtime.json"));

  // A store that cannot unseal: the token is unusable until reset.
  keys->broken = true;
  // The key store fails before this service is created, so a correct-looking header gets
  // kUnusable, not kWrong.
  auto broken = Service::New(Options{&reg, dir.path() / "mcp2", keys, {}, "3.2.2", "", {}});
  EXPECT_EQ(broken->Auth("Bearer " + tok), Verdict::kUnusable);
  EXPECT_EQ(broken->Status(true)["tokenBroken"], true);
  // The stdio snippets carry the environment the bridge needs to find this program.
  keys->broken = false;
  Options with_env{&reg, dir.path() / "mcp4", keys, {}, "3.2.2", "/opt/q/quarvane", {},
                   {{"QUARVANE_DATA_DIR", "/srv/q data"}, {"XDG_CONFIG_HOME", "/srv/cfg"}}};
  auto env_svc = Service::New(with_env);
  ASSERT_TRUE(env_svc->SetEnabled(true));
  auto env_cfg = env_svc->Config();
  ASSERT_TRUE(env_cfg);
  EXPECT_EQ(env_cfg->snippets.front().text,
            "{\n  \"mcpServers\": {\n    \"quarvane\": {\n      \"command\": \"/opt/q/quarvane\",\n"
            "      \"args\": [\n        \"-mcp\"\n      ],\n      \"env\": {\n"
            "        \"QUARVANE_DATA_DIR\": \"/srv/q data\",\n"
            "        \"XDG_CONFIG_HOME\": \"/srv/cfg\"\n      }\n    }\n  }\n}");
  // The last snippet is plain text with one line per variable, and the space in the path stays
  // unquoted.
  EXPECT_EQ(env_cfg->snippets.back().text,
            "命令：/opt/q/quarvane\n参数：-mcp\n环境变量：QUARVANE_DATA_DIR=/srv/q data\n"
            "环境变量：XDG_CONFIG_HOME=/srv/cfg");
  keys->broken = true;
  testsupport::WriteFile(dir.path() / "mcp3" / "settings.json", R"({"enabled":true})");
  // The settings file written beforehand makes this service start enabled. Config therefore gets
  // past the "turn it on first" refusal and reports the unreadable token.
  auto off_key = Service::New(Options{&reg, dir.path() / "mcp3", keys, {}, "3.2.2", "", {}});
  EXPECT_EQ(off_key->Config().error().message,
            "MCP 令牌解不开（可能换了电脑或系统用户），请先重置令牌");
}

// The endpoint on a real listener, as outside clients reach it.
struct Endpoint : Fixture {
  std::unique_ptr<web::HttpServer> http;
  std::string tok;
  std::unique_ptr<httplib::Client> cli;

  // Port 0 lets the system pick a free port, so Start must come after Listen to be told the real
  // one. Passing it twice means the port counts as unchanged.
  void SetUp() override {
    Fixture::SetUp();
    auto l = web::HttpServer::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l);
    http = std::move(*l);
    http->Serve([s = svc](web::ResponseWriter& w, web::Request& r) { s->ServeHTTP(w, r); });
    svc->Start(http->port(), http->port());
    ASSERT_TRUE(svc->SetEnabled(true));
    tok = keys->m["mcp.token"];
    cli = std::make_unique<httplib::Client>("127.0.0.1", http->port());
    // Must outlast the 30 s a waiting proposal_status call may take, or the client would give up
    // first.
    cli->set_read_timeout(60, 0);
  }
  void TearDown() override { http->Stop(); }

  // Posts a body with the bearer token and returns the parsed reply. No response records a failure
  // and returns a null Json, leaving status untouched; an empty body also returns null.
  Json Call(const std::string& body, const httplib::Headers& extra = {}, int* status = nullptr) {
    httplib::Headers h = {{"Authorization", "Bearer " + tok}};
    for (auto& e : extra) h.insert(e);
    auto res = cli->Post("/mcp", h, body, "application/json");
    EXPECT_TRUE(res);
    if (!res) return Json();
    if (status) *status = res->status;
    return res->body.empty() ? Json() : qv::ParseJsonOrDiscarded<Json>(res->body);
  }
  // Calls a tool under a client name; the service reports that name in the clients list of Status.
  Json Tool(const std::string& name, const Json& args, const std::string& who = "tester") {
    Json msg = {{"jsonrpc", "2.0"},
                {"id", 9},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", args}}}};
    return Call(msg.dump(), {{"X-Quarvane-Client", who}});
  }
  // Needs a tool result. A JSON-RPC error reply has no result member, so read its error instead.
  static std::string Text(const Json& reply) {
    return reply["result"]["content"][0]["text"].get<std::string>();
  }
};

TEST_F(Endpoint, ToolsVersionsAndRefusals) {
  Json init = Call(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01","clientInfo":{"name":"c1"}}})");
  // An unknown version in initialize is answered with a supported one, whereas the same kind of
  // value in the header is refused further down.
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(init["result"]["serverInfo"]["title"], "Quarvane");

  // Annotations appear from 2025-03-26 and titles from 2025-06-18, so the middle version has notes
  // without titles.
  struct {
    std::string version;
    bool titles, notes;
  } gens[] = {
      {"2024-11-05", false, false}, {"2025-03-26", false, true}, {"2025-06-18", true, true}};
  for (auto& g : gens) {
    Json r = Call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
                  {{"MCP-Protocol-Version", g.version}});
    Json tools = r["result"]["tools"];
    ASSERT_EQ(tools.size(), 3u) << r.dump();
    // Dots in operation names become underscores in tool names. proposal_status comes last and is
    // added by the service, not registered in the fixture.
    EXPECT_EQ(tools[0]["name"], "thing_list");
    EXPECT_EQ(tools[0].contains("title"), g.titles) << g.version;
    EXPECT_EQ(tools[1].contains("annotations"), g.notes) << g.version;
    EXPECT_EQ(tools[2]["name"], "proposal_status");
    if (g.notes) {
      EXPECT_EQ(tools[1]["annotations"],
                Json({{"readOnlyHint", false}, {"destructiveHint", false}}));
    }
  }
  EXPECT_NE(
      Call(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})")["result"]["tools"][1]["description"]
          .get<std::string>()
          .find("（写操作：调用后不会马上执行"),
      std::string::npos);

  int status = 0;
  Json r = Call(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
                {{"MCP-Protocol-Version", "2030-01-01"}}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(r["error"]["code"], -32602);
  r = Call(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})", {{"MCP-Protocol-Version", "1.0"}},
           &status);
  EXPECT_EQ(r["error"]["code"], -32022);
  EXPECT_EQ(r["error"]["data"]["requested"], "1.0");
  // Each version is accepted alone above; the error comes from the header and _meta disagreeing.
  r = Call(
      R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}}})",
      {{"MCP-Protocol-Version", "2025-03-26"}}, &status);
  EXPECT_EQ(r["error"]["code"], -32020);
  r = Call(R"({"jsonrpc":"2.0","id":1.5,"method":"nope"})");
  // The fractional id must come back unchanged, even on an error.
  EXPECT_EQ(r["id"], 1.5);
  EXPECT_EQ(r["error"]["code"], -32601);
  r = Call("{bad", {}, &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(r["error"]["code"], -32700);
  r = Call("[]", {}, &status);
  EXPECT_EQ(r["error"]["message"], "批量请求是空的");
  // 9 << 20 is 9,437,184 bytes, over the body limit, so the answer is 413 rather than a parse
  // error.
  r = Call(std::string(9 << 20, ' '), {}, &status);
  EXPECT_EQ(status, 413);

  EXPECT_EQ(Text(Tool("thing_list", Json::object())).find("【数据开始"), 0u);
  // An unknown tool is a JSON-RPC error, while a bad argument to a known tool is a tool result
  // whose text says it failed.
  EXPECT_EQ(Tool("nothing", Json::object())["error"]["message"], "没有这个工具：nothing");
  EXPECT_EQ(Text(Tool("thing_set", Json{{"v", "x"}})).find("执行失败："), 0u);

  // Nine new clients: the one seen longest ago drops out.
  for (int i = 0; i < 9; ++i) Tool("thing_list", Json::object(), "client" + std::to_string(i));
  // The list is newest first and holds eight, so client0 is gone, and so is the tester client of
  // the calls above.
  Json clients = svc->Status(true)["clients"];
  ASSERT_EQ(clients.size(), 8u);
  EXPECT_EQ(clients[0]["name"], "client8");
  EXPECT_EQ(clients[7]["name"], "client1");
}

TEST_F(Endpoint, ProposalsWaitsAndTheLimit) {
  std::string text = Text(Tool("thing_set", Json{{"v", 2}}));
  ASSERT_TRUE(text.starts_with("已生成提案 p_")) << text;
  EXPECT_NE(text.find("改动：值 从 1 改成 2"), std::string::npos);
  // Offsets count bytes: the prefix is five three-byte characters and a space, 16 bytes, and the
  // id is the 14 after it.
  const std::string id = text.substr(std::string("已生成提案 ").size(), 14);
  EXPECT_EQ(svc->Pending().size(), 1u);

  // A waiting proposal_status answers as soon as a person confirms.
  std::thread confirm([&] {
    // The pause gives the main thread time to enter its wait, so the confirmation arrives during
    // the call.
    std::this_thread::sleep_for(300ms);
    ops::Caller host{"ui", "本机", "", true};
    EXPECT_TRUE(reg.ConfirmWith(Context(), id, false, false, host));
  });
  // Not answered on the confirmation, it would answer at the end of its 30 s wait.
  const auto bound = std::min<std::chrono::milliseconds>(testsupport::PacedBound(10s, 300), 25s);
  auto t0 = std::chrono::steady_clock::now();
  Json done = Tool("proposal_status", Json{{"id", id}, {"wait", 30}});
  confirm.join();
  // The 25 s cap stays below the 30 s wait, so a reply that came at the end of the wait fails here
  // however far the pacing stretches.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
  EXPECT_EQ(Text(done).find("提案 " + id + "（改东西）：用户确认了，已经执行。结果：\n【数据开始"),
            0u)
      << Text(done);
  EXPECT_NE(svc->Status(true)["pending"], 1);

  // A wait that runs out reports the proposal as still waiting.
  std::string id2 =
      Text(Tool("thing_set", Json{{"v", 3}})).substr(std::string("已生成提案 ").size(), 14);
  t0 = std::chrono::steady_clock::now();
  Json still = Tool("proposal_status", Json{{"id", id2}, {"wait", 1}});
  // Allows 100 ms of slack: the service's deadline is a system_clock time, while this measures
  // with steady_clock.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_NE(Text(still).find("还在等用户在 Quarvane 里确认"), std::string::npos) << Text(still);

  // Ten waiting: the eleventh W call is refused, a read still runs; a proposal of another
  // source is not MCP's.
  for (int i = 0; i < 9; ++i) Tool("thing_set", Json{{"v", i}});
  // The timed-out wait left id2 open, so it and the nine new ones make ten.
  EXPECT_EQ(svc->Pending().size(), 10u);
  Json limit = Tool("thing_set", Json{{"v", 99}});
  // The refusal is a tool result marked as an error, so the model can read the reason.
  EXPECT_EQ(limit["result"]["isError"], true);
  EXPECT_EQ(Text(limit).find("已经有 10 个提案在等用户在 Quarvane 里确认"), 0u);
  EXPECT_EQ(Tool("thing_list", Json::object())["result"]["isError"], false);
  ops::Caller assistant{"assistant", "助手", "s_0123456789ab", true};
  // Goes straight to the registry under another source, so the MCP count stays at ten.
  ASSERT_TRUE(reg.Do(Context(), "thing.set", R"({"v":5})", assistant));
  EXPECT_EQ(svc->Pending().size(), 10u);

  // Switching off rejects them all; the list tells the model.
  ASSERT_TRUE(svc->SetEnabled(false));
  EXPECT_EQ(svc->Pending().size(), 0u);
  ASSERT_TRUE(svc->SetEnabled(true));
  // Without an id the tool lists recent proposals, and the records outlive switching off and on.
  std::string list = Text(Tool("proposal_status", Json::object()));
  EXPECT_TRUE(list.starts_with("最近的提案（新的在前）：")) << list;
  EXPECT_NE(list.find(id + " 改东西：已确认并执行"), std::string::npos);
  EXPECT_NE(list.find(id2 + " 改东西：被拒绝"), std::string::npos);
  // The reason given at switch-off is passed on as the user's words.
  EXPECT_EQ(
      Text(Tool("proposal_status", Json{{"id", id2}})),
      "提案 " + id2 + "（改东西）：用户拒绝了，没有执行。用户说：用户关闭了 Quarvane 的 MCP 接口");
}

}  // namespace
}  // namespace qv::mcp
