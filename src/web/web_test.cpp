#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "base/json.h"
#include "base/log.h"
#include "platform/sysinfo.h"
#include "support/pace.h"
#include "support/rawconn.h"
#include "support/testing.h"
#include "web/adapters.h"
#include "web/embedded.h"
#include "web/host_only.h"
#include "web/http_server.h"
#include "web/server.h"
#include "web/sessions.h"
#include "web/uploads.h"

namespace qv::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using qv::testsupport::Raw;

// ---------------------------------------------------------------------------------------------
// Fakes

class FakeOps : public Operations {
 public:
  struct Entry {
    bool local_only = false;
    std::function<Result<nlohmann::ordered_json>(const std::string& args)> run;
  };
  std::map<std::string, Entry> ops;
  std::mutex mu;
  Caller last_caller;
  std::string last_args;
  std::string last_op;

  Status Check(const Caller& c, std::string_view op) override {
    if (op == "slow.op") return Ok();
    auto it = ops.find(std::string(op));
    if (it == ops.end()) return Fail(Errorf(404, "未知操作：{}", op));
    if (it->second.local_only && !c.local) return Fail(Error(403, "仅支持在本机操作"));
    return Ok();
  }
  std::atomic<bool> slow_started = false;
  std::atomic<bool> slow_canceled = false;
  std::atomic<bool> slow_done = false;
  Result<nlohmann::ordered_json> Do(const Context& ctx, std::string_view op, const std::string& args,
                                    const Caller& c) override {
    {
      std::lock_guard l(mu);
      last_caller = c;
      last_args = args;
      last_op = op;
    }
    if (op == "slow.op") {
      // waits for its context, as a long operation does
      slow_started = true;
      ctx.SleepFor(std::chrono::seconds(10));
      slow_canceled = ctx.Canceled();
      slow_done = true;
      return nlohmann::ordered_json(nullptr);
    }
    auto it = ops.find(std::string(op));
    if (it == ops.end()) return Fail(Errorf(404, "未知操作：{}", op));
    if (it->second.run) return it->second.run(args);
    return nlohmann::ordered_json(nullptr);
  }
};

// A console of the kind the program streams, subscribed to as the program does.
struct TestConsole {
  std::shared_ptr<procutil::Console> c = procutil::NewConsole();
  void Append(const std::string& line) { c->Append(line); }
  int Subscribers() { return static_cast<int>(c->Subscribers()); }
};

// An in-memory reply for calling the handler directly with any peer address.
class RecordingWriter : public ResponseWriter {
 public:
  std::string body;
  bool Write(std::string_view d) override {
    body.append(d);
    return true;
  }
  bool Flush() override { return true; }
  bool CanFlush() const override { return true; }
};

class StringBody : public BodyReader, public ReadControl {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    n = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void SetReadTimeout(std::optional<std::chrono::milliseconds>) override {}
  void CutReading() override {}
  bool ClientGone() override { return false; }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// A raw client for what an HTTP library hides: stalls, streams, early replies.
// A client that writes to a connection the server has closed must not die of SIGPIPE.
const bool kIgnorePipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

fs::path TempDir(const std::string& name) {
  auto p = fs::temp_directory_path() /
           fmt::format("qv-web-{}-{}-{}", name, ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
  fs::create_directories(p);
  return p;
}

class WebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("t");
    fs::create_directories(dir_ / "tmp");
    ops_.ops["app.info"] = {false, [](const std::string&) -> Result<nlohmann::ordered_json> {
                              return nlohmann::ordered_json{{"version", "3.2.2"}};
                            }};
    ops_.ops["app.shutdown"] = {};
    ops_.ops["app.config.set"] = {};
    ops_.ops["instance.settings.set"] = {};
    ops_.ops["host.pickdir"] = {true, nullptr};
    ops_.ops["instance.start"] = {false, [](const std::string&) -> Result<nlohmann::ordered_json> {
                                    return Fail(Error(409, "服务器已经在运行").WithHint("先停止"));
                                  }};
    deps_.token = kToken;
    deps_.ops = &ops_;
    deps_.data_dir = dir_;
    deps_.temp_dir = dir_ / "tmp";
    deps_.config.get = [this] {
      std::lock_guard l(cfg_mu_);
      return cfg_;
    };
    deps_.config.replace_hash = [this](const std::string& expect, const std::string& next) -> Status {
      std::lock_guard l(cfg_mu_);
      if (cfg_.access_password_hash == expect) cfg_.access_password_hash = next;
      return Ok();
    };
    deps_.instance_console = ConsoleLookupOf([this](const std::string& name) {
      return name == "A" ? console_.c : nullptr;
    });
    deps_.timings.ping = 200ms;
    deps_.timings.upload_idle = 400ms;
  }
  void TearDown() override {
    if (http_) http_->Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Start() {
    server_ = std::make_unique<Server>(deps_);
    auto l = HttpServer::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    http_ = std::move(*l);
    http_->Serve(server_->handler(), server_->HttpOptions());
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", http_->port());
    c.set_read_timeout(10, 0);
    return c;
  }
  std::string HostHdr() const { return fmt::format("127.0.0.1:{}", http_->port()); }

  // Calls the handler directly as if from `peer`.
  RecordingWriter Call(const std::string& method, const std::string& target,
                       const std::string& peer, std::vector<std::pair<std::string, std::string>> hdrs,
                       std::string body = {}) {
    StringBody b(std::move(body));
    Request r;
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    // The listener hands handlers the normalised path.
    r.path = NormalizePath(target.substr(0, q)).value_or(target.substr(0, q));
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.peer = peer;
    for (auto& [k, v] : hdrs) r.headers.Add(k, v);
    r.body = &b;
    r.control = &b;
    RecordingWriter w;
    server_->ServeHTTP(w, r);
    return w;
  }
  void SetConfig(bool lan, std::string hash) {
    std::lock_guard l(cfg_mu_);
    cfg_.listen_lan = lan;
    cfg_.access_password_hash = std::move(hash);
  }

  fs::path dir_;
  FakeOps ops_;
  TestConsole console_;
  std::mutex cfg_mu_;
  AccessConfig cfg_;
  ServerDeps deps_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> http_;
};

// ---------------------------------------------------------------------------------------------
// Access guard, envelope and bodies over the wire

TEST_F(WebTest, AccessGuardAndEnvelope) {
  Start();
  auto c = Client();
  std::string host = HostHdr();
  struct Case {
    std::string name, method, path;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string body_has;
  };
  std::vector<Case> cases = {
      {"no token", "GET", "/api/app", {}, "", 401, "\"error\":\"需要登录\""},
      {"header token", "GET", "/api/app", {{"X-Token", kToken}}, "", 200,
       R"({"ok":true,"data":{"version":"3.2.2"}})"},
      {"query token", "GET", std::string("/api/app?token=") + kToken, {}, "", 200, "\"ok\":true"},
      {"wrong header beats right query", "GET", std::string("/api/app?token=") + kToken,
       {{"X-Token", "ffffffffffffffffffffffffffffffff"}}, "", 401, "需要登录"},
      {"foreign host", "GET", "/api/app", {{"X-Token", kToken}, {"Host", "evil.example"}}, "", 403,
       "forbidden host"},
      {"host case matters", "GET", "/", {{"Host", "LOCALHOST:1"}}, "", 403, "forbidden host"},
      {"localhost passes", "GET", "/api/app", {{"X-Token", kToken}, {"Host", "localhost:1"}}, "",
       200, "\"ok\":true"},
      {"v6 loopback name passes", "GET", "/api/app", {{"X-Token", kToken}, {"Host", "[::1]:1"}},
       "", 200, "\"ok\":true"},
      {"two objects", "PUT", "/api/config", {{"X-Token", kToken}}, "{}{}", 400,
       "请求体不是合法的单个 JSON 值"},
      {"empty body", "PUT", "/api/config", {{"X-Token", kToken}}, " ", 400, "\"error\":\"EOF\""},
      {"array body", "PUT", "/api/config", {{"X-Token", kToken}}, "[1]", 400, "\"ok\":false"},
      {"unknown route", "GET", "/api/nope", {{"X-Token", kToken}}, "", 404, "404 page not found"},
      {"foreign origin", "POST", "/api/shutdown",
       {{"X-Token", kToken}, {"Origin", "http://evil.example"}}, "", 403, "其他网页"},
      {"null origin", "POST", "/api/shutdown", {{"X-Token", kToken}, {"Origin", "null"}}, "", 403,
       "其他网页"},
      {"own origin", "POST", "/api/shutdown", {{"X-Token", kToken}, {"Origin", "http://" + host}},
       "", 200, "\"ok\":true,\"data\":null"},
      {"operation error with hint", "POST", "/api/instances/A/start", {{"X-Token", kToken}}, "", 409,
       R"({"ok":false,"error":"服务器已经在运行","hint":"先停止"})"},
      {"unregistered operation", "GET", "/api/cores", {{"X-Token", kToken}}, "", 404,
       "未知操作：mc.cores"},
      {"login needs no token", "POST", "/api/login", {}, R"({"password":"x"})", 400,
       "还没有开启手机远程管理"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    httplib::Request req;
    req.method = tc.method;
    req.path = tc.path;
    req.headers = tc.headers;
    req.body = tc.body;
    if (!tc.body.empty()) req.set_header("Content-Type", "application/json");
    auto res = c.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, tc.status);
    EXPECT_THAT(res->body, HasSubstr(tc.body_has));
  }
}

TEST_F(WebTest, NoSpellingOfAPathGetsPastTheGate) {
  Start();
  std::string host = HostHdr();
  const std::vector<std::string> spellings = {
      "/%61pi/shutdown", "/%41PI/shutdown", "/API/shutdown",   "/api%2fshutdown", "//api/shutdown",
      "/./api/shutdown", "/x/../api/shutdown", "/api/%2e%2e/api/shutdown", "/api/shutdown;x",
      "/Api/Shutdown",   "/api/shutdown/",  "/%2fapi/shutdown"};
  struct Who {
    std::string name, headers;
  };
  const std::vector<Who> callers = {
      {"no token", "Host: " + host + "\r\n"},
      {"wrong token", "Host: " + host + "\r\nX-Token: ffffffffffffffffffffffffffffffff\r\n"},
      {"foreign host", "Host: evil.example\r\nX-Token: " + std::string(kToken) + "\r\n"},
  };
  for (auto& path : spellings) {
    for (auto& who : callers) {
      SCOPED_TRACE(path + " " + who.name);
      Raw raw(http_->port());
      raw.Send("POST " + path + " HTTP/1.1\r\n" + who.headers +
               "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
      std::string got = raw.ReadAll();
      ASSERT_GE(got.size(), 12u);
      std::string status = got.substr(9, 3);
      EXPECT_TRUE(status == "400" || status == "401" || status == "403") << got;
    }
  }
  std::lock_guard l(ops_.mu);
  EXPECT_EQ(ops_.last_op, "");
}

TEST_F(WebTest, DeepBodiesAreRefusedForEveryCaller) {
  Start();
  std::string deep = "{\"extraJvm\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The argument road and the host-only check of a LAN caller both meet the body.
  auto local = Call("PUT", "/api/instances/A/settings", "127.0.0.1:5", {{"Host", "127.0.0.1:1"}, {"X-Token", kToken}}, deep);
  EXPECT_EQ(local.status(), 400);
  EXPECT_THAT(local.body, HasSubstr("嵌套太深"));
  SetConfig(true, "$2b$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234");
  std::string session = server_->sessions().Sync(AccessConfig{true, "$2b$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234"});
  auto lan = Call("PUT", "/api/instances/A/settings", "192.168.1.9:5",
                  {{"Host", "192.168.1.2:1"}, {"Cookie", std::string(kSessionCookie) + "=" + session}}, deep);
  EXPECT_EQ(lan.status(), 400);
  EXPECT_THAT(lan.body, HasSubstr("嵌套太深"));
  EXPECT_EQ(ParseJsonBounded(deep, deep.size()).error().status, 400);
  // Arguments that reach the host-only check by another road (MCP, the assistant) too.
  Caller far{"lan", "192.168.1.9", "", false};
  auto st = CheckHostOnlyArgs("instance.settings.set", far, deep, {});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().status, 400);
  EXPECT_TRUE(JsonDepthWithin(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"["})"));
}

TEST_F(WebTest, WrongMethodGets405WithAllow) {
  Start();
  auto c = Client();
  auto res = c.Delete("/api/app", httplib::Headers{{"X-Token", kToken}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
}

TEST_F(WebTest, CallerSourceAndArguments) {
  Start();
  auto c = Client();
  auto res = c.Put("/api/instances/A/settings",
                   httplib::Headers{{"X-Token", kToken}, {"Sec-Fetch-Site", "same-origin"}},
                   R"({"inst":"B","xmxMb":4096,"big":123456789012345678901,"f":1.50})",
                   "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(ops_.last_caller.source, "ui");
  EXPECT_EQ(ops_.last_caller.actor, "本机");
  EXPECT_TRUE(ops_.last_caller.local);
  EXPECT_EQ(ops_.last_args, R"({"xmxMb":4096,"big":123456789012345678901,"f":1.50,"inst":"A"})");

  res = c.Put("/api/config", httplib::Headers{{"X-Token", kToken}}, "null", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(ops_.last_caller.source, "api");
  EXPECT_EQ(ops_.last_args, "{}");
}

TEST_F(WebTest, BodyLimitAndRefusalBeforeReading) {
  Start();
  std::string big(kArgBodyLimit + 1, ' ');
  auto c = Client();
  auto res = c.Put("/api/config", httplib::Headers{{"X-Token", kToken}}, big, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_THAT(res->body, HasSubstr("请求的内容太大了（超过 8 MB），没有处理"));

  // A refused operation answers before its body is read: the client never gets "100 Continue".
  ops_.ops.erase("app.config.set");
  Raw raw(http_->port());
  raw.Send(fmt::format("PUT /api/config HTTP/1.1\r\nHost: {}\r\nX-Token: {}\r\n"
                       "Content-Length: {}\r\nExpect: 100-continue\r\n\r\n",
                       HostHdr(), kToken, kArgBodyLimit + 1));
  std::string got = raw.ReadAll();
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(got, HasSubstr("未知操作：app.config.set"));
}

TEST_F(WebTest, PeerClassificationWithInjectedPeers) {
  Start();
  // LAN mode off: a LAN peer is refused even with the right Host header and token.
  auto w = Call("GET", "/api/app", "192.168.1.5:4000", {{"Host", "127.0.0.1:1"}, {"X-Token", kToken}});
  EXPECT_EQ(w.status(), 403);
  EXPECT_THAT(w.body, HasSubstr("forbidden host"));
  w = Call("GET", "/api/app", "[::ffff:127.0.0.1]:4000", {{"Host", "localhost"}, {"X-Token", kToken}});
  EXPECT_EQ(w.status(), 200);

  // LAN mode on: the page and the login are open, the API needs the session.
  SetConfig(true, Sha256Hex("pw"));
  w = Call("GET", "/api/app", "192.168.1.5:4000", {{"Host", "192.168.1.9:27333"}});
  EXPECT_EQ(w.status(), 401);
  // The token alone from a LAN device still counts as a LAN caller, never local.
  w = Call("GET", "/api/app", "192.168.1.5:4000", {{"Host", "192.168.1.9:27333"}, {"X-Token", kToken}});
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(ops_.last_caller.source, "lan");
  EXPECT_EQ(ops_.last_caller.actor, "192.168.1.5");
  EXPECT_FALSE(ops_.last_caller.local);
  w = Call("POST", "/api/pickdir", "192.168.1.5:4000", {{"Host", "192.168.1.9:27333"}, {"X-Token", kToken}});
  EXPECT_EQ(w.status(), 403);
  w = Call("PUT", "/api/config", "192.168.1.5:4000", {{"Host", "192.168.1.9:27333"}, {"X-Token", kToken}},
           R"({"updateRepo":"someone/else"})");
  EXPECT_EQ(w.status(), 403);
  w = Call("PUT", "/api/config", "192.168.1.5:4000", {{"Host", "192.168.1.9:27333"}, {"X-Token", kToken}},
           R"({"listenLan":true})");
  EXPECT_EQ(w.status(), 200);

  struct PeerCase {
    std::string peer;
    bool loopback;
  } peers[] = {{"127.0.0.1:1", true},   {"127.8.9.10:1", true}, {"[::1]:1", true},
               {"[::ffff:127.0.0.1]:2", true}, {"192.168.1.5:3", false}, {"[fe80::1]:4", false},
               {"localhost", true},     {"evil:1", false}};
  for (auto& p : peers) {
    Request r;
    r.peer = p.peer;
    EXPECT_EQ(IsLoopbackReq(r), p.loopback) << p.peer;
  }
}

// With LAN access on, a page is served only under an address or one of this computer's own
// names: a page of any other name may be a site's whose name now points here, and must not reach
// the login, let alone count as a failed attempt.
TEST_F(WebTest, LanModeServesOnlyAddressesAndTheComputersOwnNames) {
  deps_.timings.login_fail_delay = 1ms;
  SetConfig(true, *BcryptHash("pw", 4));
  Start();
  const std::string own = platform::HostName();
  ASSERT_FALSE(own.empty());
  std::string upper = own;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string host;
    bool served;
  };
  std::vector<Case> cases = {
      {"192.168.1.9:27333", true},       {"192.168.1.9", true},
      {"[fe80::1]:27333", true},         {"127.0.0.1:27333", true},
      {"localhost:27333", true},         {"LocalHost:27333", true},
      {own + ":27333", true},            {upper + ".LOCAL:27333", true},
      {own + ".local", true},            {"evil.example:27333", false},
      {"localhost.evil.example:1", false}, {own + ".evil.example:1", false},
      {"192.168.1.9.nip.io:27333", false}, {"", false},
      // Any other computer's name under .local is a name a site may point here, like any other.
      {"evil.local:27333", false},       {"EVIL.LOCAL", false},
      {"local", false},                  {".local:27333", false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.host);
    for (const char* peer : {"192.168.1.5:4000", "127.0.0.1:4000"}) {
      auto w = Call("GET", "/", peer, {{"Host", tc.host}});
      EXPECT_EQ(w.status(), tc.served ? 200 : 403) << peer;
      if (!tc.served) {
        EXPECT_THAT(w.body, HasSubstr("请用这台电脑的 IP 地址打开管理页面"));
      }
      // The right password from a page of that name.
      w = Call("POST", "/api/login", peer, {{"Host", tc.host}, {"Origin", "http://" + tc.host}},
               R"({"password":"pw"})");
      EXPECT_EQ(w.status(), tc.served ? 200 : 403) << peer;
    }
  }
  // Wrong passwords from a page of another name never reached the password check.
  for (int i = 0; i < 3; ++i) {
    auto w = Call("POST", "/api/login", "192.168.1.6:1", {{"Host", "evil.example:27333"}},
                  R"({"password":"wrong"})");
    EXPECT_EQ(w.status(), 403);
  }
  EXPECT_FALSE(server_->sessions().HasFailed("192.168.1.6"));
}

// ---------------------------------------------------------------------------------------------
// LAN login

TEST_F(WebTest, LanLoginSessionAndLocalOnly) {
  auto hash = BcryptHash("secret", 4);
  ASSERT_TRUE(hash.has_value());
  SetConfig(true, *hash);
  Start();
  auto c = Client();
  auto t0 = std::chrono::steady_clock::now();
  auto res = c.Post("/api/login", R"({"password":"wrong"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_THAT(res->body, HasSubstr("密码错误"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms);

  res = c.Post("/api/login", R"({"password":"secret"})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "{\"ok\":true,\"data\":\"ok\"}\n");
  std::string cookie = res->get_header_value("Set-Cookie");
  EXPECT_THAT(cookie, HasSubstr("; Path=/; HttpOnly; SameSite=Lax"));
  std::string pair = cookie.substr(0, cookie.find(';'));

  res = c.Get("/api/app", httplib::Headers{{"Cookie", pair}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(ops_.last_caller.source, "lan");
  EXPECT_EQ(ops_.last_caller.actor, "127.0.0.1");
  EXPECT_FALSE(ops_.last_caller.local);
  res = c.Post("/api/pickdir", httplib::Headers{{"Cookie", pair}}, "", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  // A new password logs everybody out.
  SetConfig(true, *BcryptHash("other", 4));
  res = c.Get("/api/app", httplib::Headers{{"Cookie", pair}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);

  // Too large a login body.
  res = c.Post("/api/login", std::string(5000, 'x'), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_THAT(res->body, HasSubstr("请求太大"));
}

TEST_F(WebTest, LegacyHashUpgradesAndRenewsSession) {
  SetConfig(true, Sha256Hex("pw"));
  Start();
  auto before = Call("GET", "/", "10.0.0.2:1", {{"Host", "10.0.0.1:27333"}});  // first sync sees the hash
  auto w = Call("POST", "/api/login", "10.0.0.2:1", {{"Host", "10.0.0.1:27333"}}, R"({"password":"pw"})");
  ASSERT_EQ(w.status(), 200);
  {
    std::lock_guard l(cfg_mu_);
    EXPECT_TRUE(cfg_.access_password_hash.starts_with("$2b$10$"));
  }
  std::string cookie = w.Header().Get("Set-Cookie");
  std::string pair = cookie.substr(0, cookie.find(';'));
  w = Call("GET", "/api/app", "10.0.0.2:1", {{"Host", "10.0.0.1:27333"}, {"Cookie", pair}});
  EXPECT_EQ(w.status(), 200);
  w = Call("POST", "/api/login", "10.0.0.2:1", {{"Host", "10.0.0.1:27333"}}, R"({"password":"pw"})");
  EXPECT_EQ(w.status(), 200);
}

TEST_F(WebTest, FailingSourcesAreSlowedAndCannotLockOutTheOwner) {
  deps_.timings.login_fail_delay = 50ms;
  SetConfig(true, Sha256Hex("right-password"));
  Start();
  // Eight devices send wrong passwords as fast as they are let; the owner's device, which has
  // not failed, gets in every time meanwhile.
  std::atomic<bool> stop = false;
  std::atomic<int> refused = 0;
  std::vector<std::jthread> attackers;
  for (int i = 0; i < 8; ++i) {
    attackers.emplace_back([&, i] {
      while (!stop) {
        auto w = Call("POST", "/api/login", fmt::format("10.0.0.{}:1", i + 1), {{"Host", "10.0.0.1:27333"}},
                      R"({"password":"bad"})");
        if (w.status() == 429) {
          refused++;
          std::this_thread::sleep_for(5ms);
        }
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 6; ++i) {
    auto w = Call("POST", "/api/login", "10.0.0.100:1", {{"Host", "10.0.0.1:27333"}},
                  R"({"password":"right-password"})");
    EXPECT_EQ(w.status(), 200) << w.body;
  }
  stop = true;
  attackers.clear();
  EXPECT_GT(refused, 0);

  // A throttled source is told how long to wait; a second attempt while its first runs is
  // refused at once.
  for (int i = 0; i < 4; ++i) {
    Call("POST", "/api/login", "10.0.0.9:1", {{"Host", "10.0.0.1:27333"}}, R"({"password":"bad"})");
  }
  auto w = Call("POST", "/api/login", "10.0.0.9:1", {{"Host", "10.0.0.1:27333"}}, R"({"password":"right-password"})");
  EXPECT_EQ(w.status(), 429);
  EXPECT_THAT(w.body, HasSubstr("请求太频繁，稍等几秒再试"));
  EXPECT_EQ(w.Header().Get("Retry-After"), "1");
  std::jthread one([&] { Call("POST", "/api/login", "10.0.0.50:1", {{"Host", "10.0.0.1:27333"}}, R"({"password":"bad"})"); });
  std::this_thread::sleep_for(20ms);
  w = Call("POST", "/api/login", "10.0.0.50:2", {{"Host", "10.0.0.1:27333"}}, R"({"password":"right-password"})");
  EXPECT_EQ(w.status(), 429);
}

// A device whose password was wrong once is marked: its next login waits behind those of devices
// that have not failed, though it came first. One login worker; the first login is held on it
// (the older form of the password is upgraded there) while the others queue.
TEST_F(WebTest, ADeviceThatFailedOnceLogsInAfterOnesThatHaveNot) {
  deps_.timings.login_fail_delay = 1ms;
  SetConfig(true, Sha256Hex("right"));
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    void Release() {
      {
        std::lock_guard l(mu);
        release = true;
      }
      cv.notify_all();
    }
  };
  auto hold = std::make_shared<Hold>();
  // The hash is left as it was, so that every right login upgrades it again on the worker.
  deps_.config.replace_hash = [hold](const std::string&, const std::string&) -> Status {
    std::unique_lock l(hold->mu);
    if (!hold->held) {
      hold->held = true;
      hold->cv.notify_all();
      hold->cv.wait_for(l, 20s, [&] { return hold->release; });
    }
    return Ok();
  };
  struct Releaser {
    std::shared_ptr<Hold> h;
    ~Releaser() { h->Release(); }
  } releaser{hold};
  server_ = std::make_unique<Server>(deps_);
  auto l = HttpServer::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  http_ = std::move(*l);
  auto opts = server_->HttpOptions();
  opts.open_workers = 1;
  http_->Serve(server_->handler(), opts);
  auto login = [&](const char* from, const std::string& password) {
    auto raw = std::make_unique<Raw>(http_->port(), from);
    std::string body = R"({"password":")" + password + R"("})";
    raw->Send(fmt::format("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}",
                          body.size(), body));
    return raw;
  };
  for (const char* from : {"127.0.0.11", "127.0.0.12"}) {
    EXPECT_THAT(login(from, "wrong")->ReadUntil("密码错误"), HasSubstr("401"));
  }
  auto first = login("127.0.0.2", "right");
  {
    std::unique_lock lk(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(lk, 20s, [&] { return hold->held; }));
  }
  // They queue one after the other, the fresh one last.
  std::vector<std::pair<std::string, std::unique_ptr<Raw>>> waiting;
  for (auto [name, from] : {std::pair{"failed 1", "127.0.0.11"}, {"failed 2", "127.0.0.12"},
                            {"fresh", "127.0.0.20"}}) {
    waiting.emplace_back(name, login(from, "right"));
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return http_->Stats().queued == waiting.size(); }, 10s));
  }
  hold->Release();
  EXPECT_THAT(first->ReadUntil("\"ok\""), HasSubstr("200 OK"));
  // One worker serves them in turn, each with a bcrypt hashing: the order answers come in.
  std::vector<std::string> order;
  while (order.size() < waiting.size()) {
    std::vector<pollfd> fds;
    for (auto& [name, raw] : waiting) fds.push_back({raw->fd(), POLLIN, 0});
    ASSERT_GT(::poll(fds.data(), fds.size(), 20000), 0);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      EXPECT_THAT(waiting[i].second->ReadUntil("\"ok\""), HasSubstr("200 OK"));
      order.push_back(waiting[i].first);
      waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  EXPECT_EQ(order.front(), "fresh") << ::testing::PrintToString(order);
}

TEST(Sessions, WaitsGrowPerSourceAndSuccessForgets) {
  Sessions s;
  std::chrono::milliseconds last{0};
  for (int failure = 1; failure <= 5; ++failure) {
    s.LoginFailed("10.0.0.1", 1000ms);
    std::chrono::milliseconds wait{0};
    auto got = s.AcquireLogin("10.0.0.1", &wait);
    if (failure == 1) {
      ASSERT_TRUE(got);  // one mistake costs only the reply's own delay
      (*got)();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_GT(wait, last) << failure;
    EXPECT_LE(wait, 1000ms * (1 << (failure - 2)));
    last = wait;
    auto other = s.AcquireLogin("10.0.0.2");
    ASSERT_TRUE(other);
    (*other)();
  }
  s.LoginSucceeded("10.0.0.1");
  EXPECT_TRUE(s.AcquireLogin("10.0.0.1"));
}

TEST(Sessions, RenewalRules) {
  Sessions s;
  std::string v0 = s.Sync({false, ""});
  EXPECT_EQ(v0.size(), 48u);
  EXPECT_EQ(s.Sync({true, "h1"}), v0);   // switching on, first hash: same value
  EXPECT_EQ(s.Sync({true, "h1"}), v0);
  std::string v1 = s.Sync({true, "h2"});  // password changed
  EXPECT_NE(v1, v0);
  std::string v2 = s.Sync({false, "h2"});  // LAN off
  EXPECT_NE(v2, v1);
  EXPECT_EQ(s.Sync({true, "h2"}), v2);
  EXPECT_NE(s.Sync({true, ""}), v2);  // password removed
}

TEST(Sessions, PasswordCheck) {
  auto h = BcryptHash("秘密", 4);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->starts_with("$2b$04$"));
  EXPECT_TRUE(CheckPassword(*h, "秘密"));
  EXPECT_FALSE(CheckPassword(*h, "秘"));
  EXPECT_TRUE(CheckPassword(Sha256Hex("pw"), "pw"));
  EXPECT_FALSE(CheckPassword(Sha256Hex("pw"), "pW"));
  EXPECT_FALSE(CheckPassword("$2b$garbage", "pw"));
  EXPECT_FALSE(BcryptHash(std::string(73, 'a')).has_value());
  // Every byte counts: bcrypt alone would stop at a NUL and after 72 bytes.
  using namespace std::string_literals;
  EXPECT_FALSE(CheckPassword(*h, "秘密\0anything"s));
  auto long72 = BcryptHash(std::string(72, 'a'), 4);
  ASSERT_TRUE(long72);
  EXPECT_TRUE(CheckPassword(*long72, std::string(72, 'a')));
  EXPECT_FALSE(CheckPassword(*long72, std::string(72, 'a') + "b"));
  EXPECT_FALSE(CheckPassword(Sha256Hex("pw"), "pw\0"s));
}

// ---------------------------------------------------------------------------------------------
// Console streams

TEST_F(WebTest, ConsoleStreamBacklogLiveAndPing) {
  console_.Append("first");
  console_.Append("say \"hi\" \\ 中文");
  Start();
  {
    Raw raw(http_->port());
    raw.Send(fmt::format("GET /api/instances/A/console?token={} HTTP/1.1\r\nHost: {}\r\n\r\n",
                         kToken, HostHdr()));
    std::string got = raw.ReadUntil("中文\"\n\n");
    EXPECT_THAT(got, HasSubstr("Content-Type: text/event-stream; charset=utf-8"));
    EXPECT_THAT(got, HasSubstr("Cache-Control: no-store"));
    EXPECT_THAT(got, HasSubstr("X-Accel-Buffering: no"));
    EXPECT_THAT(got, HasSubstr("data: \"first\"\n\n"));
    EXPECT_THAT(got, HasSubstr(R"(data: "say \"hi\" \\ 中文")"));
    console_.Append("live line");
    got = raw.ReadUntil("data: \"live line\"\n\n");
    EXPECT_THAT(got, HasSubstr("data: \"live line\"\n\n"));
    got = raw.ReadUntil(": ping\n\n");
    EXPECT_THAT(got, HasSubstr(": ping\n\n"));
    EXPECT_EQ(console_.Subscribers(), 1);
  }
  // The client went away: the subscription ends.
  for (int i = 0; i < 100 && console_.Subscribers() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(console_.Subscribers(), 0);

  auto c = Client();
  auto res = c.Get(std::string("/api/instances/B/console?token=") + kToken);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_THAT(res->body, HasSubstr("服务器「B」不存在"));
  res = c.Get("/api/instances/A/console");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST_F(WebTest, ClientHangUpEndsTheOperationsContext) {
  deps_.groups.push_back([](Server& s) {
    s.router().Handle("POST /api/slow", [&s](ResponseWriter& w, Request& r) { s.Do(w, r, "slow.op"); });
  });
  Start();
  // Several callers in turn: the loop may wake the watch on a connection with nothing to read
  // (readiness left from the request's own bytes), which must not end the watching.
  for (int n = 0; n < 20; ++n) {
    SCOPED_TRACE(n);
    ops_.slow_started = ops_.slow_canceled = ops_.slow_done = false;
    {
      Raw raw(http_->port());
      raw.Send(fmt::format("POST /api/slow HTTP/1.1\r\nHost: {}\r\nX-Token: {}\r\nContent-Length: 0\r\n\r\n",
                           HostHdr(), kToken));
      // hang up once the operation runs (a busy machine may take a while to get there)
      for (int i = 0; i < 500 && !ops_.slow_started; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(ops_.slow_started);
    }
    for (int i = 0; i < 250 && !ops_.slow_done; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(ops_.slow_done);
    ASSERT_TRUE(ops_.slow_canceled);
  }
}

TEST_F(WebTest, StopEndsOpenStreams) {
  Start();
  Raw raw(http_->port());
  raw.Send(fmt::format("GET /api/instances/A/console?token={} HTTP/1.1\r\nHost: {}\r\n\r\n", kToken,
                       HostHdr()));
  raw.ReadUntil("\r\n\r\n");
  // A stop that waited for the stream would wait for good; a busy machine only slows it.
  const auto bound = testsupport::PacedBound(2s, 100);
  auto t0 = std::chrono::steady_clock::now();
  http_->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
}

// A viewer that takes nothing for the write deadline while lines pour in is let go, and the
// last thing its stream says is how many lines it will not get: should it read again before the
// connection closes, what it got and the counts add up to every line written before, in order.
TEST_F(WebTest, AConsoleViewerCutForTakingNothingIsToldWhatItWillNotGet) {
  server_ = std::make_unique<Server>(deps_);
  auto l = HttpServer::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  http_ = std::move(*l);
  auto opts = server_->HttpOptions();
  // Long enough that the test reads the last words within it on a busy machine.
  opts.write_timeout = testsupport::PacedBound(1s, 100);
  http_->Serve(server_->handler(), opts);
  Raw raw(http_->port(), nullptr, true);
  raw.Send(fmt::format("GET /api/instances/A/console?token={} HTTP/1.0\r\nHost: {}\r\n\r\n", kToken,
                       HostHdr()));
  ASSERT_TRUE(testsupport::Eventually([&] { return console_.Subscribers() == 1; }));
  constexpr int kLines = 20000;
  const std::string pad(100, '.');
  for (int i = 1; i <= kLines; ++i) console_.Append(fmt::format("line {} {}", i, pad));
  ASSERT_TRUE(testsupport::Eventually([&] { return console_.Subscribers() == 0; }))
      << "the viewer that takes nothing is let go";
  console_.Append("after it was let go");

  std::string got = raw.ReadAll();
  auto body_at = got.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos) << got.substr(0, 200);
  int lines = 0;
  uint64_t skipped = 0;
  std::string last;
  for (size_t at = body_at + 4, end; (end = got.find("\n\n", at)) != std::string::npos;
       at = end + 2) {
    std::string ev = got.substr(at, end - at);
    if (ev.starts_with(":")) continue;
    last = ev;
    if (ev.starts_with("event: skipped\ndata: ")) {
      skipped += std::stoull(ev.substr(21));
      continue;
    }
    ASSERT_EQ(ev, fmt::format("data: \"line {} {}\"", lines + skipped + 1, pad));
    ++lines;
  }
  EXPECT_THAT(last, ::testing::StartsWith("event: skipped\ndata: ")) << "the stream's last event";
  EXPECT_GT(skipped, 0u);
  EXPECT_EQ(lines + skipped, static_cast<uint64_t>(kLines)) << lines << " lines received";
  char c;
  EXPECT_EQ(::recv(raw.fd(), &c, 1, 0), 0) << "the connection is closed";
}

// ---------------------------------------------------------------------------------------------
// Uploads

class UploadTest : public WebTest {
 protected:
  static constexpr std::int64_t kLimit = 1000;
  void SetUp() override {
    WebTest::SetUp();
    dest_ = dir_ / "dest";
    fs::create_directories(dest_);
    ops_.ops["modcart.local"] = {false, [](const std::string& a) -> Result<nlohmann::ordered_json> {
                                   return qv::ParseJsonOrDiscarded<nlohmann::ordered_json>(a);
                                 }};
    deps_.groups.push_back([this](Server& s) {
      s.router().Handle("POST /api/transfer/upload", [this, &s](ResponseWriter& w, Request& r) {
        auto finish = BeginUpload(w, r, 30s);
        fs::path created;
        s.Do(w, r, "modcart.local", [&](Request& rq) -> Result<std::string> {
          UploadEnv env{s.deps().temp_dir, s.deps().leaser, mem_threshold_};
          auto form = ParseUpload(rq, kLimit, "文件太大了", env);
          if (!form) return Fail(form.error());
          const FormFile* f = (*form)->File("file");
          if (!f) return Fail(BadRequest("没有文件"));
          saw_spill_ = !f->spill.empty();
          created = dest_ / "x.upload";
          std::FILE* out = std::fopen(created.c_str(), "wb");
          auto src = f->Open();
          auto st = CopyUpload(rq, out, created, *src, f->size, "文件太大了", s.deps().leaser);
          std::fclose(out);
          if (!st) {
            fs::remove(created);
            return Fail(st.error());
          }
          return nlohmann::ordered_json{{"name", f->filename}, {"size", f->size},
                                        {"note", (*form)->Value("note")}}
              .dump();
        });
        finish();
      });
    });
  }
  std::string Multipart(const std::string& content) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
           "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"../a.jar\"\r\n"
           "Content-Type: application/java-archive\r\n\r\n" +
           content + "\r\n--XyZ--\r\n";
  }
  std::string Head(std::size_t length, const std::string& extra = "") {
    return fmt::format("POST /api/transfer/upload HTTP/1.1\r\nHost: {}\r\nX-Token: {}\r\n"
                       "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: {}\r\n{}\r\n",
                       HostHdr(), kToken, length, extra);
  }
  int LeftoverFiles() {
    int n = 0;
    for (auto& d : {dest_, dir_ / "tmp"}) {
      for (auto& e : fs::directory_iterator(d)) {
        (void)e;
        ++n;
      }
    }
    return n;
  }
  fs::path dest_;
  std::int64_t mem_threshold_ = kMemThreshold;
  bool saw_spill_ = false;
};

TEST_F(UploadTest, StreamsThroughSpillFileAndCleansUp) {
  mem_threshold_ = 10;
  Start();
  std::string content(900, 'j');
  content += "\r\n--Xy";  // boundary look-alikes end nothing
  content.replace(100, 4, "\r\n--");
  std::string body = Multipart(content);
  Raw raw(http_->port());
  raw.Send(Head(body.size()));
  raw.Send(body);
  std::string got = raw.ReadAll();
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 200"));
  EXPECT_THAT(got, HasSubstr("Connection: close"));
  EXPECT_THAT(got, HasSubstr(R"("name":"a.jar")"));
  EXPECT_THAT(got, HasSubstr(R"("note":"hello")"));
  EXPECT_TRUE(saw_spill_);
  std::ifstream in(dest_ / "x.upload", std::ios::binary);
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(saved, content.substr(0, content.size()));
  fs::remove(dest_ / "x.upload");
  EXPECT_EQ(LeftoverFiles(), 0);  // the spill file is gone
}

TEST_F(UploadTest, DeclaredLengthOverLimitRefusedBeforeBody) {
  Start();
  Raw raw(http_->port());
  raw.Send(Head(kLimit + kFormSlack + 1, "Expect: 100-continue\r\n"));
  std::string got = raw.ReadAll();
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 413"));
  EXPECT_THAT(got, HasSubstr("文件太大了"));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("100 Continue")));
}

TEST_F(UploadTest, BodyOverLimitWithoutDeclaredSize) {
  Start();
  std::string body = Multipart(std::string(kLimit + kFormSlack + 10, 'z'));
  Raw raw(http_->port());
  std::string head = fmt::format(
      "POST /api/transfer/upload HTTP/1.1\r\nHost: {}\r\nX-Token: {}\r\n"
      "Content-Type: multipart/form-data; boundary=XyZ\r\nTransfer-Encoding: chunked\r\n\r\n",
      HostHdr(), kToken);
  raw.Send(head + fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n");
  std::string got = raw.ReadAll();
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 413"));
  EXPECT_EQ(LeftoverFiles(), 0);
}

TEST_F(UploadTest, StallGives408AndLeavesNothing) {
  mem_threshold_ = 10;
  Start();
  std::string body = Multipart(std::string(900, 'q'));
  Raw raw(http_->port());
  raw.Send(Head(body.size()));
  raw.Send(body.substr(0, 400));  // part of the file, then silence
  const auto bound = testsupport::PacedBound(5s, 150);
  auto t0 = std::chrono::steady_clock::now();
  std::string got = raw.ReadAll();
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 408"));
  EXPECT_THAT(got, HasSubstr("上传长时间没有新数据，已停止接收，请重新上传"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
  EXPECT_EQ(LeftoverFiles(), 0);
}

TEST_F(UploadTest, SlowButSteadyUploadIsNotCut) {
  // A piece every 150 ms, far under the idle limit even where a busy machine stretches a pause
  // (one of 400 ms was passed there), and well over twice the limit in all.
  deps_.timings.upload_idle = 1000ms;
  Start();
  std::string body = Multipart(std::string(400, 'q'));
  Raw raw(http_->port());
  raw.Send(Head(body.size()));
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < body.size(); i += 40) {
    raw.Send(body.substr(i, 40));
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 2 * deps_.timings.upload_idle);
  EXPECT_THAT(raw.ReadAll(), HasSubstr("HTTP/1.1 200"));
}

TEST_F(UploadTest, FullDiskGives507AndUnknownGives503) {
  struct NoLease : SpaceLease {
    Status Recheck() override { return Ok(); }
  };
  std::string mode = "full";
  deps_.leaser = [&mode](const fs::path&, std::uint64_t) -> Result<std::unique_ptr<SpaceLease>> {
    if (mode == "full") {
      return Fail(Error(507, "磁盘空间不够（需要保留或写入 0.25 GiB，只剩 0.01 GiB）")
                      .WithCode(qv::code::kNoSpace));
    }
    return Fail(Error(503, "查不到剩余空间").WithCode(kUnknownSpace));
  };
  Start();
  std::string body = Multipart("data");
  auto send = [&] {
    Raw raw(http_->port());
    raw.Send(Head(body.size()));
    raw.Send(body);
    return raw.ReadAll();
  };
  std::string got = send();
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 507"));
  EXPECT_THAT(got, HasSubstr("接收上传文件的磁盘空间不足，请先腾出空间：磁盘空间不够"));
  mode = "unknown";
  got = send();
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 503"));
  EXPECT_EQ(LeftoverFiles(), 0);
}

TEST_F(UploadTest, RefusedUploadStillClosesConnection) {
  Start();
  Raw raw(http_->port());
  raw.Send(fmt::format("POST /api/transfer/upload HTTP/1.1\r\nHost: {}\r\nContent-Length: 5\r\n\r\nhello",
                       HostHdr()));
  std::string got = raw.ReadAll();
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 401"));
  EXPECT_THAT(got, HasSubstr("Connection: close"));
}

// A route that takes one large file straight into its own folder, as the world and package
// uploads do.
class FileUploadTest : public WebTest {
 protected:
  static constexpr char kTooLarge[] = "压缩包太大了";
  void SetUp() override {
    WebTest::SetUp();
    deps_.timings.upload_idle = 1500ms;  // the stall case waits this long
    dest_ = dir_ / "uploads";
    fs::create_directories(dest_);
    ops_.ops["world.import.scan"] = {false,
                                     [](const std::string& a) -> Result<nlohmann::ordered_json> {
                                       return qv::ParseJsonOrDiscarded<nlohmann::ordered_json>(a);
                                     }};
    deps_.groups.push_back([this](Server& s) {
      s.router().Handle("POST /api/world/upload", [this, &s](ResponseWriter& w, Request& r) {
        auto finish = BeginUpload(w, r, 30s);
        s.Do(w, r, "world.import.scan", [&](Request& rq) -> Result<std::string> {
          FileUploadOptions o;
          o.limit = limit_;
          o.too_large = kTooLarge;
          auto got = ReceiveFile(
              rq, o, [&](const PartHeader& h, std::int64_t expected) -> Result<PartFile> {
                if (h.BaseName().ends_with(".tar")) {
                  return Fail(BadRequest(fmt::format("只收 .zip（收到 {}）", h.BaseName())));
                }
                expected_ = expected;
                fs::path p = dest_ / fmt::format("u{:018x}.upload", ++serial_);
                {
                  std::lock_guard l(mu_);
                  created_.push_back(p);
                }
                auto f = CreatePartFile(p);
                if (f && s.deps().leaser) {
                  auto lease = s.deps().leaser(dest_, expected < 0 ? 0 : expected);
                  if (!lease) return Fail(lease.error());
                  f->lease = std::move(*lease);
                }
                return f;
              });
          if (!got) return Fail(got.error());
          return nlohmann::ordered_json{{"file", got->path.string()},
                                        {"name", got->name},
                                        {"size", got->size},
                                        {"values", got->values}}
              .dump();
        });
        finish();
      });
    });
  }
  // The parts of a form around one file whose content comes from `content`.
  struct Form {
    std::string before, file_head, after;
  };
  static Form MakeForm(const std::string& filename,
                       std::vector<std::pair<std::string, std::string>> before,
                       std::vector<std::pair<std::string, std::string>> after = {}) {
    Form f;
    for (auto& [k, v] : before) {
      f.before +=
          "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    f.file_head = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
                  "\"\r\nContent-Type: application/zip\r\n\r\n";
    f.after = "\r\n";
    for (auto& [k, v] : after) {
      f.after += "--XyZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    f.after += "--XyZ--\r\n";
    return f;
  }
  std::string Head(std::optional<std::size_t> length, const std::string& extra = "") {
    return fmt::format(
        "POST /api/world/upload HTTP/1.1\r\nHost: {}\r\nX-Token: {}\r\n"
        "Content-Type: multipart/form-data; boundary=XyZ\r\n{}{}\r\n",
        HostHdr(), kToken,
        length ? fmt::format("Content-Length: {}\r\n", *length)
               : std::string("Transfer-Encoding: chunked\r\n"),
        extra);
  }
  bool NothingLeft() {
    std::lock_guard l(mu_);
    for (auto& p : created_) {
      if (fs::exists(p)) return false;
    }
    return fs::is_empty(dest_) && fs::is_empty(dir_ / "tmp");
  }
  bool Created() {
    std::lock_guard l(mu_);
    return !created_.empty();
  }
  static bool SendAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  fs::path dest_;
  std::int64_t limit_ = 1ll << 30;
  std::atomic<std::int64_t> expected_ = 0;
  std::atomic<int> serial_ = 0;
  std::mutex mu_;
  std::vector<fs::path> created_;
};

// Deterministic bytes with many near-boundaries ("\r\n--XyZ" but one letter short or wrong).
class Bytes {
 public:
  explicit Bytes(std::uint64_t seed) : x_(seed) {}
  void Fill(std::string& out, std::size_t n) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      out[i] = static_cast<char>(x_ >> 24);
      if ((x_ & 0xfff) == 7 && i + 8 < n) {
        std::memcpy(&out[i], (x_ & 0x1000) ? "\r\n--XyY" : "\r\n--Xy\r", 7);
        i += 6;
      }
    }
  }

 private:
  std::uint64_t x_;
};

std::size_t RssBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(FileUploadTest, LargePartLandsWholeWithBoundedMemory) {
  Start();
  struct Case {
    const char* name;
    std::size_t size;
    bool declared;
    bool expect_continue;
  };
  const Case cases[] = {
      {"declared length", 48u << 20, true, false},
      {"chunked", 6u << 20, false, false},
      {"100-continue", 3u << 20, true, true},
  };
  constexpr std::size_t kPiece = 256 * 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Form f = MakeForm("worlds/my world.zip", {{"note", "你好"}}, {{"after", "x"}});
    std::size_t total = f.before.size() + f.file_head.size() + c.size + f.after.size();
    Raw raw(http_->port());
    raw.Send(Head(c.declared ? std::optional(total) : std::nullopt,
                  c.expect_continue ? "Expect: 100-continue\r\n" : ""));
    if (c.expect_continue) {
      EXPECT_THAT(raw.ReadUntil("\r\n\r\n"), HasSubstr("HTTP/1.1 100 Continue"));
    }
    auto send = [&](std::string_view piece) {
      if (c.declared) return raw.Send(piece);
      raw.Send(fmt::format("{:x}\r\n", piece.size()));
      raw.Send(piece);
      raw.Send("\r\n");
    };
    std::size_t base = RssBytes(), peak = base;
    send(f.before + f.file_head);
    Bytes gen(c.size);
    std::string piece;
    for (std::size_t sent = 0; sent < c.size; sent += piece.size()) {
      gen.Fill(piece, std::min(kPiece, c.size - sent));
      send(piece);
      peak = std::max(peak, RssBytes());
    }
    send(f.after);
    if (!c.declared) raw.Send("0\r\n\r\n");
    std::string got = raw.ReadAll();
    ASSERT_THAT(got, HasSubstr("HTTP/1.1 200"));
    auto body = qv::ParseJsonOrDiscarded(
        got.substr(got.find("\r\n\r\n", got.find("HTTP/1.1 200")) + 4))["data"];
    EXPECT_EQ(body["name"], "my world.zip");
    EXPECT_EQ(body["size"], c.size);
    EXPECT_EQ(body["values"], qv::ParseJsonOrDiscarded(R"({"note":["你好"],"after":["x"]})"));
    EXPECT_EQ(expected_, c.declared ? static_cast<std::int64_t>(total) : -1);
    // The part was not held in memory on its way (the sender's own piece is 256 KiB).
    EXPECT_LT(peak - base, 24u << 20) << "resident memory grew while receiving";
    std::cerr << "GROWTH " << (peak - base) / 1024 << " KiB\n";
    fs::path saved = body["file"].get<std::string>();
    EXPECT_EQ(saved.parent_path(), dest_);
    std::ifstream in(saved, std::ios::binary);
    Bytes again(c.size);
    std::string want, have(kPiece, '\0');
    bool same = true;
    for (std::size_t off = 0; off < c.size && same; off += want.size()) {
      again.Fill(want, std::min(kPiece, c.size - off));
      in.read(have.data(), static_cast<std::streamsize>(want.size()));
      same = in.gcount() == static_cast<std::streamsize>(want.size()) &&
             std::memcmp(have.data(), want.data(), want.size()) == 0;
    }
    EXPECT_TRUE(same) << "the stored file differs from what was sent";
    EXPECT_EQ(fs::file_size(saved), c.size);
    EXPECT_EQ(fs::status(saved).permissions() & fs::perms::others_write, fs::perms::none);
    fs::remove(saved);
    EXPECT_TRUE(fs::is_empty(dir_ / "tmp")) << "nothing goes through the temporary folder";
  }
}

TEST_F(FileUploadTest, FailuresAnswerAndLeaveNoFile) {
  std::atomic<bool> space_gone = false;
  deps_.leaser = [&](const fs::path&, std::uint64_t) -> Result<std::unique_ptr<SpaceLease>> {
    struct Lease : SpaceLease {
      std::atomic<bool>* gone;
      Status Recheck() override {
        if (*gone)
          return Fail(Error(507, "磁盘空间不够（只剩 0.01 GiB）").WithCode(qv::code::kNoSpace));
        return Ok();
      }
    };
    auto l = std::make_unique<Lease>();
    l->gone = &space_gone;
    return std::unique_ptr<SpaceLease>(std::move(l));
  };
  limit_ = 100 * 1024;
  Start();
  std::vector<std::pair<std::string, std::string>> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.emplace_back(fmt::format("f{}", i), "v");
  const std::string big(520 * 1024, 'o');
  enum Way { kWhole, kChunked, kStall, kHangUp, kTruncate };
  struct Case {
    const char* name;
    Form form;
    std::string content;
    Way way;
    int status;  // 0: no reply (the client left)
    std::string text;
    bool space_gone = false;
  };
  const std::string zip(50 * 1024, 'z');
  const Case cases[] = {
      {"file over the limit", MakeForm("a.zip", {}), std::string(limit_ + 1, 'z'), kChunked, 413,
       kTooLarge},
      {"sixteen fields ahead", MakeForm("a.zip", sixteen), zip, kWhole, 400, "上传表单的字段太多"},
      {"other parts too large", MakeForm("a.zip", {{"a", big}}, {{"b", big}}), "z", kWhole, 413,
       "上传附带的表单内容太大"},
      {"empty file", MakeForm("a.zip", {}), "", kWhole, 400, "上传的文件是空的"},
      {"refused by the route", MakeForm("server.tar", {}), zip, kWhole, 400,
       "只收 .zip（收到 server.tar）"},
      {"stall", MakeForm("a.zip", {}), zip, kStall, 408, std::string(kUploadIdleMsg)},
      {"disk full", MakeForm("a.zip", {}), zip, kWhole, 507, "接收上传文件的磁盘空间不足", true},
      {"cut short", MakeForm("a.zip", {}), zip, kTruncate, 400,
       "读取上传表单失败：multipart: NextPart: unexpected EOF"},
      {"client leaves", MakeForm("a.zip", {}), zip, kHangUp, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    space_gone = c.space_gone;
    std::string body = c.form.before + c.form.file_head + c.content + c.form.after;
    Raw raw(http_->port());
    if (c.way == kChunked) {
      raw.Send(Head(std::nullopt));
      SendAll(raw.fd(), fmt::format("{:x}\r\n", body.size()) + body + "\r\n0\r\n\r\n");
    } else if (c.way == kTruncate) {
      std::string cut = c.form.before + c.form.file_head + c.content;  // no closing boundary
      raw.Send(Head(cut.size()));
      raw.Send(cut);
    } else {
      raw.Send(Head(body.size()));
      std::size_t part =
          c.way == kWhole ? body.size() : c.form.file_head.size() + c.content.size() / 2;
      SendAll(raw.fd(), std::string_view(body).substr(0, part));
    }
    if (c.way == kHangUp) {
      ASSERT_TRUE(testsupport::Eventually([&] { return Created(); }, 10s));
      raw.Close();
    } else {
      std::string got = raw.ReadAll();
      EXPECT_THAT(got, HasSubstr(fmt::format("HTTP/1.1 {}", c.status)));
      EXPECT_THAT(got, HasSubstr(c.text));
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return NothingLeft(); }, 10s))
        << "a file was left behind";
    std::lock_guard l(mu_);
    created_.clear();
  }
  // Declared too large: refused before a byte is read, no 100 Continue, no file made.
  Raw raw(http_->port());
  raw.Send(Head(limit_ + kFormSlack + 1, "Expect: 100-continue\r\n"));
  std::string got = raw.ReadAll();
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 413"));
  EXPECT_THAT(got, HasSubstr(kTooLarge));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("100 Continue")));
  EXPECT_FALSE(Created());
}

TEST(Uploads, ErrorMapping) {
  EXPECT_EQ(UploadError(nullptr, Error(400, "x").WithCode(code::kBodyTooLarge), "太大").status, 413);
  EXPECT_EQ(UploadError(nullptr, Wrap("", Error(1, "t").WithCode(code::kTimeout), 500), "").status, 408);
  Error tmp = TempNoSpaceError(Error(507, "磁盘空间不够").WithCode(qv::code::kNoSpace));
  EXPECT_EQ(tmp.status, 507);
  EXPECT_EQ(UploadError(nullptr, tmp, "").message, tmp.message);  // not re-mapped
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"a b\""), "a b");
  EXPECT_EQ(MultipartBoundary("application/json"), "");
}

// ---------------------------------------------------------------------------------------------
// Static files, helpers, listener

TEST_F(WebTest, PageAndFonts) {
  Start();
  auto c = Client();
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  if (FindEmbedded("index.html")) {
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  }
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  auto head = c.Head("/");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, res->status);
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(res->body.size()));
  EXPECT_TRUE(head->body.empty());
  const EmbeddedFile* font = nullptr;
  for (auto& f : EmbeddedUi()) {
    if (f.path.starts_with("fonts/") && f.path.ends_with(".woff2")) {
      font = &f;
      break;
    }
  }
  if (font) {
    std::string path = "/" + std::string(font->path);
    res = c.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "font/woff2");
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-cache");
    std::string tag = res->get_header_value("ETag");
    EXPECT_EQ(tag.size(), 34u);
    res = c.Get(path, httplib::Headers{{"If-None-Match", tag}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 304);
    EXPECT_TRUE(res->body.empty());
  }
  res = c.Get("/fonts/none.woff2");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
}

TEST_F(WebTest, BackgroundImages) {
  fs::create_directories(dir_ / "bg" / "c.png");
  std::ofstream(dir_ / "bg" / "a.PNG") << "png";
  std::ofstream(dir_ / "bg" / "b.txt") << "txt";
  std::ofstream(dir_ / "config.json") << "{}";
  Start();
  auto c = Client();
  auto res = c.Get("/api/bg", httplib::Headers{{"X-Token", kToken}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "{\"ok\":true,\"data\":{\"images\":[\"a.PNG\"]}}\n");
  res = c.Get("/bg/a.PNG");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Cache-Control"), "max-age=3600");
  EXPECT_EQ(res->body, "png");
  res = c.Get("/bg/a.PNG", httplib::Headers{{"Range", "bytes=1-"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "ng");
  EXPECT_EQ(res->get_header_value("Content-Range"), "bytes 1-2/3");
  res = c.Get("/bg/a.PNG", httplib::Headers{{"Range", "bytes=-1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "g");
  res = c.Get("/bg/a.PNG", httplib::Headers{{"Range", "bytes=9-"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 416);
  res = c.Get("/bg/..%5Cconfig.json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST(Helpers, FmtBodyLimitAndSplitHostPort) {
  EXPECT_EQ(FmtBodyLimit(1048575), "1023 KB");
  EXPECT_EQ(FmtBodyLimit(1048576), "1 MB");
  EXPECT_EQ(FmtBodyLimit(3145727), "2 MB");
  EXPECT_EQ(FmtBodyLimit(4096), "4 KB");
  EXPECT_EQ(SplitHostPort("[::1]:80")->first, "::1");
  EXPECT_EQ(SplitHostPort("a.b:80")->first, "a.b");
  EXPECT_FALSE(SplitHostPort("localhost").has_value());
  EXPECT_FALSE(SplitHostPort("::1").has_value());
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
}

TEST(Helpers, ObjectWithPairs) {
  struct Case {
    std::string in, want;
    int status;
  } cases[] = {
      {R"({"a":1,"inst":"B"})", R"({"a":1,"inst":"A"})", 0},
      {R"( {"n": 123456789012345678901234, "s":"<&>", "o":{"x":[1,{"y":"}"}]}} )",
       R"({"n":123456789012345678901234,"s":"<&>","o":{"x":[1,{"y":"}"}]},"inst":"A"})", 0},
      {"null", R"({"inst":"A"})", 0},
      {R"({"a":1,"a":2})", R"({"a":2,"inst":"A"})", 0},
      {"[]", "", 400},
      {"{} {}", "", 400},
      {"", "", 400},
      {"{", "", 400},
  };
  for (auto& c : cases) {
    auto got = ObjectWithPairs(c.in, {{"inst", "A"}});
    if (c.status) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().status, c.status);
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(Listener, BusyPortFallsBack) {
  auto first = HttpServer::Listen("127.0.0.1", 0);
  ASSERT_TRUE(first);
  int taken = (*first)->port();
  auto second = HttpServer::Listen("127.0.0.1", taken);
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->port(), taken);
  EXPECT_GT((*second)->port(), 0);
  EXPECT_FALSE(HttpServer::Listen("127.0.0.1", taken, false).has_value());
}

// A bare listener for the connection rules, answering "ok" and the body's length.
struct Bare {
  std::unique_ptr<HttpServer> s;
  explicit Bare(HttpServerOptions o, Handler h = nullptr) {
    auto l = HttpServer::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    s = std::move(*l);
    if (!h) {
      h = [](ResponseWriter& w, Request& r) {
        auto body = ReadLimited(*r.body, 1 << 20);
        w.Write(body ? fmt::format("ok {}", body->size()) : body.error().message);
      };
    }
    s->Serve(std::move(h), std::move(o));
  }
  int port() const { return s->port(); }
  bool OpenBecomes(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (s->Stats().open == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(Listener, ServingEndsWithALoggedErrorWhenTheListenerBreaks) {
  testsupport::TempDir dir;
  log::SetFile(dir.path() / "quarvane.log");
  Bare b(HttpServerOptions{});
  // Break the listening socket from outside: the next accept fails for good.
  int listen_fd = -1;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int listening = 0;
    socklen_t l2 = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == b.port() &&
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l2) == 0 && listening) {
      listen_fd = fd;
    }
  }
  ASSERT_GE(listen_fd, 0);
  ::shutdown(listen_fd, SHUT_RDWR);
  std::string text;
  for (int i = 0; i < 300 && text.find("HTTP 服务退出: ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    text = testsupport::ReadFile(dir.path() / "quarvane.log");
  }
  log::SetFile({});
  EXPECT_NE(text.find("HTTP 服务退出: "), std::string::npos) << text;
  b.s->Stop();  // the rest still shuts down cleanly
}

TEST(Listener, AtTheCapTheOldestUnprovenConnectionMakesRoom) {
  struct Case {
    std::size_t total, per_loopback, fill;
  };
  for (auto c : {Case{6, 0, 6}, Case{20, 4, 4}}) {
    SCOPED_TRACE(fmt::format("total {} per source {}", c.total, c.per_loopback));
    HttpServerOptions o;
    o.max_conns = c.total;
    o.max_conns_per_loopback = c.per_loopback;
    o.admit = [](const Request& r) { return r.headers.Get("X-Token") == "ok"; };
    Bare b(o);
    // One connection that had a request admitted keeps its place; the idle ones and one whose
    // request was refused are the ones that make room, oldest first.
    Raw proven(b.port());
    proven.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Token: ok\r\n\r\n");
    EXPECT_THAT(proven.ReadUntil("ok 0"), HasSubstr("200 OK"));
    std::vector<std::unique_ptr<Raw>> idle;
    for (std::size_t i = 1; i < c.fill; ++i) idle.push_back(std::make_unique<Raw>(b.port()));
    ASSERT_TRUE(b.OpenBecomes(c.fill));
    Raw extra(b.port());
    extra.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Token: ok\r\n\r\n");
    EXPECT_THAT(extra.ReadUntil("ok 0"), HasSubstr("200 OK"));
    EXPECT_EQ(idle.front()->ReadAll(), "");  // the oldest idle one was closed
    EXPECT_EQ(b.s->Stats().evicted, 1u);
    // The same reply again on the connection that kept its place.
    std::string first = proven.got();
    proven.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Token: ok\r\n\r\n");
    EXPECT_EQ(proven.ReadUntil(first + first), first + first);
    idle.clear();
  }
  // With nothing unproven to close, a connection over the cap ends before a byte of it is read.
  HttpServerOptions o;
  o.max_conns = 2;
  Bare b(o);
  std::vector<std::unique_ptr<Raw>> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(std::make_unique<Raw>(b.port()));
    busy.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(busy.back()->ReadUntil("ok 0"), HasSubstr("200 OK"));
  }
  Raw extra(b.port());
  EXPECT_EQ(extra.ReadAll(), "");
  EXPECT_GE(b.s->Stats().refused, 1u);
  busy.clear();
  ASSERT_TRUE(b.OpenBecomes(0));
  Raw again(b.port());
  again.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(again.ReadUntil("ok 0"), HasSubstr("200 OK"));
}

TEST(Listener, RefusedRequestsTakeNoBudgetAndReadNoBody) {
  HttpServerOptions o;
  o.body_budget = 1 << 20;
  o.admit = [](const Request& r) { return r.headers.Get("X-Token") == "ok"; };
  HttpServer* srv = nullptr;
  std::atomic<int> refused_bodies = 0;
  Bare b(o, [&](ResponseWriter& w, Request& r) {
    auto body = ReadLimited(*r.body, 8 << 20);
    if (!r.admitted) {
      if (body && body->empty()) refused_bodies++;
      w.WriteHeader(401);
      w.Write("no");
      return;
    }
    w.Write(fmt::format("ok {}", body ? body->size() : 0));
  });
  srv = b.s.get();
  // Bodies that declare almost the whole budget and then dribble: without the token they are
  // answered from their headers at once.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<Raw>(b.port()));
    slow.back()->Send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{");
  }
  for (auto& r : slow) EXPECT_THAT(r->ReadUntil("no"), HasSubstr("401"));
  EXPECT_EQ(refused_bodies, 6);
  EXPECT_EQ(srv->Stats().budget_used, 0u);
  const auto bound = testsupport::PacedBound(5s, 150);
  auto t0 = std::chrono::steady_clock::now();
  httplib::Client c("127.0.0.1", b.port());
  auto res = c.Put("/x", httplib::Headers{{"X-Token", "ok"}}, std::string(900000, 'y'), "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok 900000");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
}

// Requests without the token: the page's files take no body, the login's small body is read
// whole on the loop within its own deadline and budget, at most their own workers serve them,
// and their connections make room at the cap whatever they asked for.
TEST(Listener, OpenRequestsKeepToTheirOwnWorkersBudgetAndPlaces) {
  HttpServerOptions o;
  o.max_conns = 8;
  o.open_body_deadline = 800ms;
  o.open_body_share = 250;  // two login bodies
  o.open_workers = 2;
  o.page_workers = 2;
  o.admit = [](const Request& r) -> Admission {
    if (r.headers.Get("X-Token") == "ok") return Admission::kProven;
    if (r.path == "/login") return {Admission::kOpen, 100};
    if (r.path == "/page") return {Admission::kOpen, 0};
    return Admission::kRefused;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> open_running = 0, open_most = 0;
  Bare b(o, [&](ResponseWriter& w, Request& r) {
    bool proven = r.headers.Get("X-Token") == "ok";
    if (!proven) {
      int now = ++open_running;
      open_most = std::max(open_most.load(), now);
      if (r.Query("hold") == "1") {
        std::unique_lock l(mu);
        cv.wait_for(l, 10s, [&] { return release; });
      }
      --open_running;
    }
    auto body = ReadLimited(*r.body, 1 << 20);
    w.Write(body ? fmt::format("ok {}", body->size()) : body.error().message);
  });
  struct Case {
    std::string request;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"GET /page HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n", "400"},
           {"GET /page HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "400"},
           {"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", "413"},
           {"POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "50\r\n" + std::string(80, 'a') + "\r\n50\r\n" + std::string(80, 'a') + "\r\n", "413"},
           {"POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "5\r\nhello\r\n0\r\n\r\n", "ok 5"},
           {"POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\nnot all", "408"},
       }) {
    SCOPED_TRACE(c.request.substr(0, 60));
    const auto bound = testsupport::PacedBound(3s, 100);
    Raw raw(b.port());
    raw.Send(c.request);
    auto t0 = std::chrono::steady_clock::now();
    std::string got = raw.ReadAll();
    EXPECT_THAT(got, HasSubstr(c.want));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
    // The answer is whole: its declared length is the body that follows.
    auto head_end = got.find("\r\n\r\n");
    auto cl = got.find("Content-Length: ");
    ASSERT_NE(head_end, std::string::npos);
    ASSERT_LT(cl, head_end);
    EXPECT_EQ(std::stoul(got.substr(cl + 16)), got.size() - head_end - 4) << got;
  }
  // What the closed connections held goes back as they end.
  EXPECT_TRUE(testsupport::Eventually([&] { return b.s->Stats().open_budget_used == 0; }, 5s));
  EXPECT_EQ(b.s->Stats().budget_used, 0u);
  // A source holds at most its share of the open budget: further login bodies are turned away.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<Raw>(b.port()));
    slow.back()->Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  }
  int unavailable = 0;
  for (auto& r : slow) unavailable += r->ReadAll().find("503") != std::string::npos;
  EXPECT_GE(unavailable, 1);
  slow.clear();
  ASSERT_TRUE(b.OpenBecomes(0));
  // Page requests whose handlers hang hold only the page's workers: the owner is served.
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(std::make_unique<Raw>(b.port()));
    held.back()->Send("GET /page?hold=1 HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return open_running == 2; }, 5s));
  Raw owner(b.port());
  owner.Send("GET /x HTTP/1.1\r\nHost: x\r\nX-Token: ok\r\n\r\n");
  EXPECT_THAT(owner.ReadUntil("ok 0"), HasSubstr("200 OK"));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& h : held) EXPECT_THAT(h->ReadUntil("ok 0"), HasSubstr("200 OK"));
  EXPECT_LE(open_most.load(), 2);
  held.clear();
  {
    std::lock_guard l(mu);
    release = false;
  }
  ASSERT_TRUE(b.OpenBecomes(1));
  // Which connection makes room is decided by what each is doing, never by timing: the cap is
  // filled with the owner, six requests all read (two running, four waiting for a worker) and
  // one connection that has sent nothing, the newest of them. That idle one goes.
  for (int i = 0; i < 6; ++i) {
    held.push_back(std::make_unique<Raw>(b.port()));
    held.back()->Send("GET /page?hold=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    if (i < 2) {
      ASSERT_TRUE(testsupport::Eventually([&] { return open_running == i + 1; }, 5s));
    }
  }
  // The two running, four more waiting for a worker: eight open with the owner.
  ASSERT_TRUE(b.OpenBecomes(7));
  ASSERT_TRUE(testsupport::Eventually([&] { return b.s->Stats().unproven_idle == 0; }, 5s));
  held.push_back(std::make_unique<Raw>(b.port()));
  ASSERT_TRUE(b.OpenBecomes(8));
  Raw newest(b.port());
  newest.Send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(testsupport::Eventually([&] { return b.s->Stats().evicted == 1; }, 5s));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_THAT(newest.ReadUntil("ok 0"), HasSubstr("200 OK"));
  EXPECT_EQ(held.back()->ReadAll(), "");
  held.pop_back();
  for (auto& h : held) EXPECT_THAT(h->ReadUntil("ok 0"), HasSubstr("200 OK"));
  held.clear();
  newest.Close();
  ASSERT_TRUE(b.OpenBecomes(1));
  // With none idle, the oldest unproven connection goes whatever it is doing: its handler runs.
  {
    std::lock_guard l(mu);
    release = false;
  }
  open_running = 0;
  for (int i = 0; i < 7; ++i) {
    held.push_back(std::make_unique<Raw>(b.port()));
    held.back()->Send("GET /page?hold=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    if (i < 2) {
      ASSERT_TRUE(testsupport::Eventually([&] { return open_running == i + 1; }, 5s));
    }
  }
  ASSERT_TRUE(b.OpenBecomes(8));
  ASSERT_TRUE(testsupport::Eventually([&] { return b.s->Stats().unproven_idle == 0; }, 5s));
  Raw last(b.port());
  last.Send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(testsupport::Eventually([&] { return b.s->Stats().evicted == 2; }, 5s));
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_THAT(last.ReadUntil("ok 0"), HasSubstr("200 OK"));
  // The oldest, whose handler was running, is the one that went.
  EXPECT_THAT(held.front()->ReadAll(), ::testing::Not(HasSubstr("200 OK")));
  for (std::size_t i = 1; i < held.size(); ++i) {
    EXPECT_THAT(held[i]->ReadUntil("ok 0"), HasSubstr("200 OK")) << i;
  }
  EXPECT_LE(open_most.load(), 2);
  // The evicted connection's place is given back once the listener has closed it, which may
  // come a moment after its client saw the end.
  ASSERT_TRUE(testsupport::Eventually([&] { return b.s->Stats().open == 8u; }, 5s))
      << b.s->Stats().open;
  // At the cap (8) the connections that only asked for the page make room.
  std::vector<std::unique_ptr<Raw>> more;
  for (int i = 0; i < 4; ++i) {
    more.push_back(std::make_unique<Raw>(b.port()));
    more.back()->Send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(more.back()->ReadUntil("ok 0"), HasSubstr("200 OK"));
  }
  Raw owner2(b.port());
  owner2.Send("GET /x HTTP/1.1\r\nHost: x\r\nX-Token: ok\r\n\r\n");
  EXPECT_THAT(owner2.ReadUntil("ok 0"), HasSubstr("200 OK"));
  EXPECT_GE(b.s->Stats().evicted, 5u);
  // The proven connection kept its place.
  std::string first = owner.got();
  owner.Send("GET /x HTTP/1.1\r\nHost: x\r\nX-Token: ok\r\n\r\n");
  EXPECT_EQ(owner.ReadUntil(first + first), first + first);
}

// A gate that blocks handlers until released, for the lanes' tests.
struct Gatekeeper {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> order;
  std::map<std::string, int> running;
  void Enter(const std::string& who, const std::string& source) {
    std::unique_lock l(mu);
    order.push_back(who);
    ++running[source];
    cv.wait_for(l, 15s, [&] { return open; });
    --running[source];
  }
  void Release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
  int Running(const std::string& source) {
    std::lock_guard l(mu);
    return running[source];
  }
  std::size_t Seen() {
    std::lock_guard l(mu);
    return order.size();
  }
};

// The page's files are answered from their headers on workers of their own: logins that keep
// every login worker busy do not hold them up. Among logins waiting, those of sources that never
// failed go first.
TEST(Listener, PageFilesNeverWaitBehindLoginsAndFailedSourcesComeLast) {
  HttpServerOptions o;
  o.open_workers = 1;
  o.page_workers = 1;
  o.admit = [](const Request& r) -> Admission {
    if (r.path == "/page") return {Admission::kOpen, 0};
    Admission a(Admission::kOpen, 100);
    a.later = r.headers.Get("X-Failed") == "1";
    return a;
  };
  Gatekeeper g;
  Bare b(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/login") g.Enter(r.Query("n"), "all");
    w.Write("ok 0");
  });
  auto login = [&](const std::string& n, const char* from, bool failed) {
    auto raw = std::make_unique<Raw>(b.port(), from);
    raw->Send("POST /login?n=" + n + " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n" +
              (failed ? "X-Failed: 1\r\n" : "") + "\r\n{}");
    return raw;
  };
  std::vector<std::unique_ptr<Raw>> logins;
  logins.push_back(login("first", "127.0.0.2", false));
  ASSERT_TRUE(testsupport::Eventually([&] { return g.Seen() == 1; }, 5s));
  // The only login worker is busy; the page comes at once.
  const auto bound = testsupport::PacedBound(3s, 100);
  for (int i = 0; i < 3; ++i) {
    Raw page(b.port());
    auto t0 = std::chrono::steady_clock::now();
    page.Send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_THAT(page.ReadUntil("ok 0"), HasSubstr("200 OK"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
  }
  // Three sources that failed queue first, then one that never did: it is served before them.
  for (int i = 0; i < 3; ++i) {
    logins.push_back(
        login(fmt::format("failed{}", i), fmt::format("127.0.0.{}", 10 + i).c_str(), true));
  }
  std::this_thread::sleep_for(300ms);
  logins.push_back(login("fresh", "127.0.0.20", false));
  std::this_thread::sleep_for(300ms);
  g.Release();
  for (auto& l : logins) EXPECT_THAT(l->ReadUntil("ok 0"), HasSubstr("200 OK"));
  std::lock_guard l(g.mu);
  ASSERT_EQ(g.order.size(), 5u);
  EXPECT_EQ(g.order[0], "first");
  EXPECT_EQ(g.order[1], "fresh");
  // The three that failed before, in whatever order their connections were read.
  EXPECT_THAT(std::vector<std::string>(g.order.begin() + 2, g.order.end()),
              ::testing::UnorderedElementsAre("failed0", "failed1", "failed2"));
}

// The wait before a refused login's answer is spent on the loop: one login worker answers ten
// logins that each wait 1.5 s in about that time, not ten times it.
TEST(Listener, AHeldReplyHoldsNoWorker) {
  HttpServerOptions o;
  o.open_workers = 1;
  o.admit = [](const Request&) { return Admission(Admission::kOpen, 100); };
  std::atomic<int> afters = 0, entered = 0;
  Bare b(o, [&](ResponseWriter& w, Request&) {
    ++entered;
    w.WriteHeader(401);
    w.Write("no");
    w.HoldReply(1500ms, [&] { ++afters; });
  });
  std::vector<std::unique_ptr<Raw>> logins;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    logins.push_back(std::make_unique<Raw>(b.port()));
    logins.back()->Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  }
  // Told by order, not by time: every login has been handled by the one worker before the
  // first answer's wait is over. Held on the worker, each wait keeps the next login out of it
  // (the first answer came with one handled), and the ten waits took 15 s one after another.
  EXPECT_THAT(logins.front()->ReadUntil("no"), HasSubstr("401"));
  EXPECT_EQ(entered, 10);
  for (auto& l : logins) {
    EXPECT_THAT(l->ReadUntil("no"), HasSubstr("401"));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return afters == 10; }, 10s));
}

// Proven callers other than the owner: one source runs at most its share of their workers and
// holds at most its share of their body budget, a body that dribbles is cut, and the owner has
// workers and budget of its own that none of it touches.
TEST(Listener, OneSourceHoldsAShareAndTheOwnerHasAReserve) {
  HttpServerOptions o;
  o.workers = 2;
  o.lan_workers = 4;
  o.lan_worker_share = 2;
  o.read_ahead_limit = 16 << 10;
  o.body_budget = 64 << 10;
  o.lan_body_budget = 64 << 10;  // a share of 16 KiB a source
  o.lan_body_rate = 4096;
  o.lan_body_grace = 300ms;
  o.admit = [](const Request& r) -> Admission {
    if (r.headers.Get("X-Token") == "ok") return Admission::Owner();
    return Admission::kProven;
  };
  Gatekeeper g;
  Bare b(o, [&](ResponseWriter& w, Request& r) {
    std::string src = r.peer.substr(0, r.peer.find(':'));
    if (r.Query("hold") == "1") g.Enter(src, src);
    auto body = ReadLimited(*r.body, 1 << 20);
    w.Write(body ? fmt::format("ok {}", body->size()) : body.error().message);
  });
  const std::string hold = "GET /x?hold=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  // One source sends six requests whose handlers hang: two run, the rest wait.
  std::vector<std::unique_ptr<Raw>> a;
  for (int i = 0; i < 6; ++i) {
    a.push_back(std::make_unique<Raw>(b.port(), "127.0.0.2"));
    a.back()->Send(hold);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return g.Running("127.0.0.2") == 2; }, 5s));
  // Another source still gets workers of the shared lane.
  std::vector<std::unique_ptr<Raw>> other;
  for (int i = 0; i < 2; ++i) {
    other.push_back(std::make_unique<Raw>(b.port(), "127.0.0.3"));
    other.back()->Send(hold);
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return g.Running("127.0.0.3") == 2; }, 5s));
  EXPECT_EQ(g.Running("127.0.0.2"), 2);
  // Every worker of the shared lane is busy: the owner is served on its own.
  {
    Raw owner(b.port());
    owner.Send("GET /x HTTP/1.1\r\nHost: x\r\nX-Token: ok\r\n\r\n");
    EXPECT_THAT(owner.ReadUntil("ok 0"), HasSubstr("200 OK"));
  }
  g.Release();
  for (auto& r : a) EXPECT_THAT(r->ReadUntil("ok 0"), HasSubstr("200 OK"));
  for (auto& r : other) EXPECT_THAT(r->ReadUntil("ok 0"), HasSubstr("200 OK"));
  a.clear();
  other.clear();

  // Bodies: one source's dribbled body holds its whole share, its next waits; another source's
  // body and the owner's go through; the dribbled one is cut for arriving too slowly.
  const auto bound = testsupport::PacedBound(5s, 150);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<Raw>(b.port(), "127.0.0.2"));
    slow.back()->Send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 16000\r\n\r\n{");
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return b.s->Stats().budget_used == 16000u; }, 5s));
  {
    Raw b2(b.port(), "127.0.0.3");
    b2.Send("PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: 12000\r\n\r\n" +
            std::string(12000, 'y'));
    EXPECT_THAT(b2.ReadUntil("ok 12000"), HasSubstr("200 OK"));
    Raw owner(b.port());
    owner.Send("PUT /x HTTP/1.1\r\nHost: x\r\nX-Token: ok\r\nContent-Length: 60000\r\n\r\n" +
               std::string(60000, 'z'));
    EXPECT_THAT(owner.ReadUntil("ok 60000"), HasSubstr("200 OK"));
  }
  for (auto& r : slow) EXPECT_THAT(r->ReadAll(), HasSubstr("408"));
  // Without the rate rule the first would hold its share for the 30 s idle limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
  EXPECT_TRUE(testsupport::Eventually([&] { return b.s->Stats().budget_used == 0u; }, 5s));
}

// The login's small bodies: a body that came whole with its head is never turned away because
// others are still sending theirs, and one that comes a moment after its head takes the room
// of a body that arrives too slowly to be whole in time (that one is answered 408).
TEST(Listener, SlowLoginBodiesGiveTheirRoomToWholeOnes) {
  HttpServerOptions o;
  o.open_body_budget = 400;  // four slow bodies of 100
  o.open_body_share = 200;
  o.open_body_deadline = 4s;
  o.admit = [](const Request&) { return Admission(Admission::kOpen, 100); };
  Bare b(o);
  std::vector<std::unique_ptr<Raw>> slow;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    slow.push_back(std::make_unique<Raw>(b.port(), from));
    slow.back()->Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return b.s->Stats().open_budget_used == 400u; }, 5s));
  std::this_thread::sleep_for(400ms);  // past the moment a body just begun is given
  Raw whole(b.port(), "127.0.0.4");
  whole.Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_THAT(whole.ReadUntil("ok 2"), HasSubstr("200 OK"));
  Raw split(b.port(), "127.0.0.5");
  split.Send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n");
  std::this_thread::sleep_for(50ms);
  split.Send("{}");
  EXPECT_THAT(split.ReadUntil("ok 2"), HasSubstr("200 OK"));
  int cut = 0;
  for (auto& r : slow) cut += r->ReadAll().find("408 Request Timeout") != std::string::npos;
  EXPECT_GE(cut, 1);
  EXPECT_GE(b.s->Stats().slow_cut, 1u);
  EXPECT_TRUE(testsupport::Eventually([&] { return b.s->Stats().open_budget_used == 0u; }, 5s));
}

// Answers to callers without the token that their clients do not take: what the program holds
// of them is bounded in all (the answer that has waited longest gives way, and one larger than
// all the room is not kept), and at a cap such a connection makes room before idle ones. A
// proven caller's answer is not counted. A file that lies in memory for good goes out from
// there, whole and in order among what is written around it.
TEST(Listener, UnreadAnswersOfUnprovenCallersAreBoundedAndMakeRoomFirst) {
  HttpServerOptions o;
  o.max_conns = 4;
  o.open_reply_budget = (5u << 20) / 2;  // two answers of 1 MiB
  o.admit = [](const Request& r) -> Admission {
    if (r.headers.Get("X-Token") == "ok") return Admission::kProven;
    return {Admission::kOpen, 0};
  };
  static const std::string kBig(1u << 20, 'b'), kHuge(3u << 20, 'h');
  static const std::string kFile = [] {
    std::string f(3u << 20, '\0');
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<char>('a' + i % 26);
    return f + "<end>";
  }();
  Bare b(o, [](ResponseWriter& w, Request& r) {
    if (r.path == "/big") w.Write(kBig);
    if (r.path == "/huge") w.Write(kHuge);
    if (r.path == "/file") w.WriteStatic(kFile);
    if (r.path == "/around") {
      w.WriteStatic(std::string_view(kFile).substr(0, 3));
      w.Write("-");
      w.WriteStatic(std::string_view(kFile).substr(3, 3));
    }
    if (r.path == "/small") w.Write("ok 0");
  });
  auto get = [](const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
  };
  {
    // One answer larger than all the room: its connection ends, nothing stays counted.
    Raw huge(b.port(), nullptr, true);
    huge.Send(get("/huge"));
    EXPECT_LT(huge.ReadUpTo(kHuge.size()), kHuge.size());
    // A proven caller's answer waits for its client outside the count.
    Raw proven(b.port(), nullptr, true);
    proven.Send(get("/big", "X-Token: ok\r\n"));
    ASSERT_TRUE(testsupport::Eventually([&] { return proven.Waiting() > 0; }, 5s));
    EXPECT_EQ(b.s->Stats().open_reply_used, 0u);
    EXPECT_GE(proven.ReadUpTo(kBig.size()), kBig.size());
  }
  ASSERT_TRUE(b.OpenBecomes(0));
  Raw idle(b.port());
  auto unread = [&](const std::string& path) {
    auto r = std::make_unique<Raw>(b.port(), nullptr, true);
    r->Send(get(path));
    return r;
  };
  auto first = unread("/big");
  ASSERT_TRUE(testsupport::Eventually([&] { return b.s->Stats().open_reply_used > 0; }, 5s));
  auto second = unread("/big");
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return b.s->Stats().open_reply_used > kBig.size() + 1000; }, 5s));
  // A third does not fit: the one that has waited longest is ended.
  auto third = unread("/big");
  ASSERT_TRUE(testsupport::Eventually([&] { return b.s->Stats().unread_cut == 1; }, 5s));
  EXPECT_LT(first->ReadUpTo(kBig.size()), kBig.size());
  first.reset();
  // At the cap, the connection whose answer waits makes room before the older idle one.
  ASSERT_TRUE(b.OpenBecomes(3));
  Raw idle2(b.port());
  ASSERT_TRUE(b.OpenBecomes(4));
  Raw next(b.port());
  next.Send(get("/small"));
  EXPECT_THAT(next.ReadUntil("ok 0"), HasSubstr("200 OK"));
  EXPECT_EQ(b.s->Stats().evicted, 1u);
  EXPECT_LT(second->ReadUpTo(kBig.size()), kBig.size());
  EXPECT_GE(third->ReadUpTo(kBig.size()), kBig.size());
  idle.Send(get("/small"));
  EXPECT_THAT(idle.ReadUntil("ok 0"), HasSubstr("200 OK"));
  // The file sent from where it lies: whole, with its length, or only its head for HEAD.
  next.Send(get("/file"));
  std::string got = next.ReadUntil("<end>");
  auto at = got.find("HTTP/1.1 200 OK", got.find("ok 0"));
  ASSERT_NE(at, std::string::npos);
  EXPECT_THAT(got.substr(at), HasSubstr(fmt::format("Content-Length: {}\r\n", kFile.size())));
  EXPECT_EQ(got.substr(got.size() - kFile.size()), kFile);
  Raw head(b.port());
  head.Send("HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n" + get("/around"));
  got = head.ReadUntil("abc-def");
  EXPECT_THAT(got, HasSubstr(fmt::format("Content-Length: {}\r\n", kFile.size())));
  EXPECT_THAT(got, ::testing::EndsWith("Content-Length: 7\r\n\r\nabc-def"));
  EXPECT_EQ(got.find("abcdefgh"), std::string::npos);
}

// The write deadline is for a client that takes nothing: one that takes an answer in small parts
// but steadily gets all of it, however many deadlines the program's own write of it outlasts (a
// phone on a poor link loading the page), and one that stops taking is cut once the deadline
// passes. The answer is far larger than what the system queues for a client, so the program's
// write waits for the client; the steady client takes a few KiB within each deadline, much less
// than the part of the queue that must empty before the system says there is room again.
TEST(Listener, AnAnswerTakenSteadilyOutlastsTheWriteDeadlineAndOneLeftIsCut) {
  static const std::string kPage = std::string(4u << 20, 'p') + "<end>";
  HttpServerOptions o;
  o.write_timeout = testsupport::PacedBound(400ms, 20);
  Bare b(o, [](ResponseWriter& w, Request&) { w.WriteStatic(kPage); });
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  Raw steady(b.port(), nullptr, true), left(b.port(), nullptr, true);
  steady.Send(get);
  left.Send(get);
  const auto t0 = std::chrono::steady_clock::now();
  const auto since = [&] { return std::chrono::steady_clock::now() - t0; };
  std::string got;
  bool ended = false;
  auto take = [&](std::size_t most) {
    char buf[64 * 1024];
    ssize_t n = ::recv(steady.fd(), buf, std::min(most, sizeof buf), 0);
    if (n <= 0) ended = true;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  };
  // Four deadlines at least, and until the client that takes nothing has been cut.
  while (!ended && (since() < 4 * o.write_timeout || b.s->Stats().open > 1) &&
         since() < 40 * o.write_timeout) {
    take(2048);
    std::this_thread::sleep_for(o.write_timeout / 4);
  }
  ASSERT_FALSE(ended) << "the client that kept taking was cut after " << got.size() << " bytes, "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(since()).count()
                      << " ms in (the deadline: " << o.write_timeout.count() << " ms)";
  EXPECT_EQ(b.s->Stats().open, 1u) << "connections open after the deadlines: the one of the "
                                       "client that kept taking, not the one that took nothing";
  ASSERT_GT(b.s->Stats().reply_used, 0u)
      << "the whole answer went to the system at once: the program's write never waited";
  while (!ended) take(64 * 1024);
  EXPECT_TRUE(got.ends_with("\r\n\r\n" + kPage)) << got.size() << " bytes came for an answer of "
                                                  << kPage.size();
  EXPECT_LT(left.ReadUpTo(kPage.size()), kPage.size()) << "the client that took nothing";
}

// Empty lines before a request line are passed over, on a new connection and between requests
// on a kept one, in the same packet as a request or after it; more than a head may hold is
// refused.
TEST(Listener, EmptyLinesBeforeARequestArePassedOver) {
  Bare b({});
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 4\r\n\r\nok 0";
  Raw raw(b.port());
  int one = 1;
  ::setsockopt(raw.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  raw.Send("\r\n\r\n" + get + "\r\n" + get + "\n");
  EXPECT_EQ(raw.ReadUntil(answer + answer), answer + answer);
  raw.Send("\r\n");
  raw.Send(get);
  EXPECT_EQ(raw.ReadUntil(answer + answer + answer), answer + answer + answer);
  Raw flood(b.port());
  flood.Send(std::string(70 * 1024, '\n'));
  EXPECT_THAT(flood.ReadAll(), HasSubstr("400 Bad Request"));
}

TEST(Listener, PathsAreNormalisedOnceOrRefused) {
  std::mutex mu;
  std::vector<std::string> seen;
  Bare b({}, [&](ResponseWriter& w, Request& r) {
    std::lock_guard l(mu);
    seen.push_back(r.path);
    w.Write("ok");
  });
  struct Case {
    std::string target;
    std::string path;  // empty: refused with 400
  };
  for (const Case& tc : std::vector<Case>{
           {"/%61pi/app?x=%2F", "/api/app"},
           {"/api/instances/a%20b%25c", "/api/instances/a b%c"},
           {"/fonts/", "/fonts/"},
           {"/", "/"},
           {"/api/app;x", "/api/app;x"},
           {"/api%2fapp", ""},
           {"/api%2Fapp", ""},
           {"//api/app", ""},
           {"/api//app", ""},
           {"/./api/app", ""},
           {"/x/../api/app", ""},
           {"/api/%2e%2e/app", ""},
           {"/api/.%2E/app", ""},
           {"/api/%zz", ""},
           {"/api/%4", ""},
           {"/api/a%00b", ""},
           {"/api/a%5cb", ""},
           {"/api/a\\b", ""},
           {"/api/..", ""},
           {"api/app", ""},
       }) {
    SCOPED_TRACE(tc.target);
    seen.clear();
    Raw raw(b.port());
    raw.Send("GET " + tc.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = raw.ReadAll();
    std::lock_guard l(mu);
    if (tc.path.empty()) {
      EXPECT_THAT(got, HasSubstr("400 Bad Request"));
      EXPECT_TRUE(seen.empty());
    } else {
      EXPECT_THAT(got, HasSubstr("200 OK"));
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], tc.path);
    }
  }
}

TEST(Listener, StalledAndDribbledBodiesEnd) {
  HttpServerOptions o;
  o.header_timeout = 600ms;
  o.body_idle = 600ms;
  o.quick_paths = {"/api/login"};
  Bare b(o);
  // Bodies that stop arriving end after the idle time; the login's body must be whole within
  // the header deadline however steadily it dribbles.
  std::vector<std::unique_ptr<Raw>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<Raw>(b.port()));
    slow.back()->Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n1234567");
  }
  Raw login(b.port());
  login.Send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  const auto login_bound = testsupport::PacedBound(3s, 100), slow_bound = testsupport::PacedBound(5s, 150);
  auto t0 = std::chrono::steady_clock::now();
  std::atomic<bool> done = false;
  std::jthread drip([&] {
    while (!done && ::send(login.fd(), " ", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(150ms);
  });
  EXPECT_THAT(login.ReadAll(), HasSubstr("408"));
  done = true;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, login_bound);
  for (auto& r : slow) EXPECT_THAT(r->ReadAll(), HasSubstr("408 Request Timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, slow_bound);
  EXPECT_TRUE(b.OpenBecomes(0));
}

TEST(Listener, RepeatedRoutingHeadersGet400) {
  Bare b({});
  for (std::string twice : {"Host: x\r\nHost: y", "Host: x\r\nContent-Length: 1\r\nContent-Length: 1",
                            "Host: x\r\nX-Token: a\r\nX-Token: b"}) {
    SCOPED_TRACE(twice);
    Raw raw(b.port());
    raw.Send("POST / HTTP/1.1\r\n" + twice + "\r\n\r\nx");
    EXPECT_THAT(raw.ReadAll(), HasSubstr("HTTP/1.1 400 Bad Request"));
  }
}

TEST(Listener, BodiesWaitForRoomAndAllGetAnswers) {
  HttpServerOptions o;
  o.body_budget = 64 << 10;
  std::atomic<std::size_t> most = 0;
  HttpServer* srv = nullptr;
  Bare b(o, [&](ResponseWriter& w, Request& r) {
    auto body = ReadLimited(*r.body, 1 << 20);
    std::size_t used = srv->Stats().budget_used;
    std::size_t m = most;
    while (used > m && !most.compare_exchange_weak(m, used)) {
    }
    std::this_thread::sleep_for(20ms);
    w.Write(fmt::format("ok {}", body ? body->size() : 0));
  });
  srv = b.s.get();
  std::vector<std::jthread> clients;
  std::atomic<int> answered = 0;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      httplib::Client c("127.0.0.1", b.port());
      c.set_read_timeout(20, 0);
      auto res = c.Post("/", std::string(40 << 10, 'x'), "text/plain");
      if (res && res->status == 200 && res->body == fmt::format("ok {}", 40 << 10)) answered++;
    });
  }
  clients.clear();
  EXPECT_EQ(answered, 16);
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, 64u << 10);
  EXPECT_EQ(b.s->Stats().budget_used, 0u);
}

// An answer given before the body was read (a refusal found in an upload's first part) closes
// the connection, but the client is still sending: a client the machine holds back finishes
// sending what it declared and meets an orderly end, not a reset. A reset fails its writes
// (fetch said "write EPIPE") and it never reads the answer. The owner's body is taken while
// it keeps coming; a refused caller gets a short look only.
TEST(Listener, AnAnswerBeforeTheBodyLetsAHeldBackClientFinishSending) {
  struct Case {
    const char* who;
    bool owner;
  };
  for (auto c : {Case{"the owner", true}, Case{"a caller refused from its headers", false}}) {
    SCOPED_TRACE(c.who);
    HttpServerOptions o;
    o.stream_body = [](const Request&) { return true; };
    o.admit = [](const Request& r) {
      return r.headers.Get("X-Token") == "ok" ? Admission::Owner() : Admission(Admission::kRefused);
    };
    Bare b(o, [](ResponseWriter& w, Request&) {
      w.WriteHeader(400);
      w.Write("refused");
    });
    const std::string rest(256 << 10, 'x');
    Raw raw(b.port());
    raw.Send(fmt::format("POST /x HTTP/1.1\r\nHost: x\r\n{}Content-Length: {}\r\n\r\n{}",
                         c.owner ? "X-Token: ok\r\n" : "", 1024 + rest.size(), std::string(1024, 'x')));
    EXPECT_THAT(raw.ReadUntil("refused"), HasSubstr("400"));
    // Held back past the moment the program used to stop reading (500 ms), and well within
    // the pause it now allows between pieces.
    std::this_thread::sleep_for(1500ms);
    int send_error = 0;
    for (std::size_t at = 0; at < rest.size() && send_error == 0;) {
      ssize_t n = ::send(raw.fd(), rest.data() + at, std::min<std::size_t>(16 << 10, rest.size() - at), MSG_NOSIGNAL);
      if (n < 0) send_error = errno;
      else at += static_cast<std::size_t>(n);
    }
    ::shutdown(raw.fd(), SHUT_WR);
    char buf[4096];
    ssize_t end = 0;
    while ((end = ::recv(raw.fd(), buf, sizeof buf, 0)) > 0) {}
    const int read_error = end < 0 ? errno : 0;
    if (c.owner) {
      EXPECT_EQ(send_error, 0) << std::strerror(send_error);
      EXPECT_EQ(end, 0) << std::strerror(read_error);
    } else {
      // Cut after its short look: what it sends then meets a reset.
      EXPECT_TRUE(send_error != 0 || end < 0);
    }
  }
}

TEST(Listener, HeaderDeadline) {
  auto l = HttpServer::Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  (*l)->Serve([](ResponseWriter& w, Request&) { w.Write("x"); }, {std::chrono::milliseconds(300)});
  const auto bound = testsupport::PacedBound(3s, 100);
  Raw raw((*l)->port());
  raw.Send("GET / HTTP/1.1\r\nHost: x\r\n");  // never finishes its headers
  auto t0 = std::chrono::steady_clock::now();
  raw.ReadAll();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
  (*l)->Stop();
}

// A kept-alive connection waits its idle time for the next request, and that request's head has
// the whole head deadline from its first byte: a wait longer than the head deadline is no reason
// to cut the connection, and a head that stalls still is.
TEST(Listener, AKeptConnectionWaitsItsIdleTimeAndAHeadItsDeadlineFromItsFirstByte) {
  HttpServerOptions o;
  o.header_timeout = 500ms;
  o.idle_timeout = 60s;
  Bare b(o, [](ResponseWriter& w, Request& r) { w.Write("at " + r.path); });
  Raw raw(b.port());
  raw.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_THAT(raw.ReadUntil("at /a"), HasSubstr("at /a"));
  // Idle for three head deadlines (a busy machine only makes it longer, far from a minute).
  std::this_thread::sleep_for(3 * o.header_timeout);
  raw.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(raw.ReadUntil("at /b"), HasSubstr("at /b"));
  // A head begun and never finished ends at the head deadline, not the idle one: the program
  // closes the connection before the reader's own wait (10 s) runs out.
  raw.Send("GET /c HTTP/1.1\r\n");
  char c;
  ssize_t n;
  while ((n = ::recv(raw.fd(), &c, 1, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the connection was not closed: " << std::strerror(errno);
}

// A handler busy with its disk longer than the idle limit, while the client has sent all it can,
// is not cut: only time spent waiting for the client counts. What it reads is the body, whole and
// in order, whether its length was declared or it came in chunks. The body is more than the loop
// reads ahead, and the rest fits in the client's send buffer: the handler's busy time begins once
// the client has sent it all, so no wait of the test's own sender (held up on a busy machine) can
// pass for the program's.
TEST(Listener, ReadAheadBodyWaitsForABusyHandler) {
  HttpServerOptions o;
  o.body_idle = 1500ms;
  o.stream_body = [](const Request&) { return true; };
  std::mutex mu;
  std::condition_variable cv;
  bool sent = false;
  Bare b(o, [&](ResponseWriter& w, Request& r) {
    std::string got(64 << 10, '\0');
    std::size_t n = 0, bad = std::string::npos;
    for (bool first = true;; first = false) {
      auto k = r.body->Read(got.data(), got.size());
      if (!k) {
        w.Write(k.error().message);
        return;
      }
      if (*k == 0) break;
      for (std::size_t i = 0; i < *k && bad == std::string::npos; ++i) {
        if (got[i] != static_cast<char>((n + i) % 251)) bad = n + i;
      }
      n += *k;
      if (first) {
        std::unique_lock l(mu);
        cv.wait(l, [&] { return sent; });
        l.unlock();
        // Busy for twice the idle limit, with the rest of the body waiting for it.
        std::this_thread::sleep_for(2 * o.body_idle);
      }
    }
    w.Write(bad == std::string::npos ? fmt::format("ok {}", n) : fmt::format("bad at {}", bad));
  });
  // Four read-ahead buffers of 1 MiB, and 1 MiB more that the client's send buffer takes.
  constexpr std::size_t kSize = 5u << 20;
  std::string body(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>(i % 251);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared length");
    {
      std::lock_guard l(mu);
      sent = false;
    }
    Raw raw(b.port(), nullptr, false, 0, 4 << 20);
    raw.Send(chunked ? "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     : fmt::format("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kSize));
    // A send that cannot finish (the rest did not fit after all) ends with an error rather than
    // holding the handler for ever.
    timeval limit{60, 0};
    ::setsockopt(raw.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    bool whole = true;
    for (std::size_t at = 0; at < kSize && whole; at += 1 << 20) {
      std::string_view piece = std::string_view(body).substr(at, 1 << 20);
      std::string out = chunked ? fmt::format("{:x}\r\n{}\r\n", piece.size(), piece) : std::string(piece);
      std::string_view rest = out;
      while (!rest.empty() && whole) {
        ssize_t k = ::send(raw.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (k <= 0) whole = false;
        else rest.remove_prefix(static_cast<std::size_t>(k));
      }
    }
    if (chunked && whole) whole = ::send(raw.fd(), "0\r\n\r\n", 5, MSG_NOSIGNAL) == 5;
    {
      std::lock_guard l(mu);
      sent = true;
    }
    cv.notify_all();
    ASSERT_TRUE(whole) << "the client could not hand the whole body to the system";
    EXPECT_THAT(raw.ReadUntil(fmt::format("ok {}", kSize)), HasSubstr(fmt::format("ok {}", kSize)));
  }
}

// Bytes that arrive while the handler is busy, after which the client pauses, reach the handler
// once it reads again: they do not wait in the loop's buffer for more of the body to come.
TEST(Listener, BodyBytesBeforeAPauseReachABusyHandler) {
  HttpServerOptions o;
  o.body_idle = 5s;
  o.stream_body = [](const Request&) { return true; };
  Bare b(o, [](ResponseWriter& w, Request& r) {
    char buf[4096];
    std::size_t n = 0;
    for (int reads = 0; reads < 2 && n < 300; ++reads) {
      auto k = r.body->Read(buf, sizeof buf);
      if (!k) {
        w.Write(k.error().message);
        return;
      }
      n += *k;
      if (reads == 0) std::this_thread::sleep_for(500ms);
    }
    w.Write(fmt::format("got {}", n));
  });
  Raw raw(b.port());
  raw.Send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 10000\r\n\r\n" + std::string(100, 'a'));
  std::this_thread::sleep_for(150ms);
  raw.Send(std::string(200, 'b'));
  const auto bound = testsupport::PacedBound(3s, 100);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT(raw.ReadUntil("got 300"), HasSubstr("got 300"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, bound);
}

}  // namespace
}  // namespace qv::web

namespace qv::web {
namespace {

// The content of a file part in uneven pieces, as a network delivers it.
class PatternBody final : public BodyReader {
 public:
  explicit PatternBody(std::size_t size) : size_(size) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    std::size_t k = std::min({n, size_ - at_, std::size_t{1000} + (at_ * 7919) % 70000});
    for (std::size_t i = 0; i < k; ++i) buf[i] = Byte(at_ + i);
    at_ += k;
    return k;
  }
  static char Byte(std::size_t i) { return static_cast<char>((i * 131) ^ (i >> 11)); }

 private:
  std::size_t size_;
  std::size_t at_ = 0;
};

TEST(Uploads, PiecesLandInOrderAndAFailedWriteLeavesNothing) {
  testsupport::TempDir dir;
  constexpr std::size_t kSize = (5u << 20) + 12345;
  auto file = CreatePartFile(dir / "part");
  ASSERT_TRUE(file);
  PatternBody body(kSize);
  auto got = WritePart(body, *file, -1);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, kSize);
  EXPECT_EQ(file->fd, -1);
  std::string data = testsupport::ReadFile(dir / "part");
  ASSERT_EQ(data.size(), kSize);
  std::size_t bad = 0;
  while (bad < kSize && data[bad] == PatternBody::Byte(bad)) ++bad;
  EXPECT_EQ(bad, kSize) << "first wrong byte";

  // A write that fails ends the upload and removes the file.
  auto full = CreatePartFile(dir / "full");
  ASSERT_TRUE(full);
  ::close(full->fd);
  full->fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full->fd, 0);
  PatternBody body2(kSize);
  auto failed = WritePart(body2, *full, -1);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(qv::code::kNoSpace)) << failed.error().message;
  EXPECT_FALSE(fs::exists(dir / "full"));
  EXPECT_EQ(full->fd, -1);
}

TEST(Uploads, TemporaryFolderLeaseOnlyForLargeOrUnknownBodies) {
  struct Call {
    std::filesystem::path dir;
    std::uint64_t need;
  };
  std::vector<Call> calls;
  bool full = false;
  UploadEnv env;
  env.temp_dir = std::filesystem::temp_directory_path();
  env.leaser = [&](const std::filesystem::path& d, std::uint64_t need) -> Result<std::unique_ptr<SpaceLease>> {
    calls.push_back({d, need});
    if (full) {
      return Fail(Error(507, "磁盘空间不够（需要保留或写入 1.25 GiB，只剩 0.10 GiB）").WithCode(qv::code::kNoSpace));
    }
    struct Lease : SpaceLease {
      Status Recheck() override { return Ok(); }
    };
    return std::unique_ptr<SpaceLease>(std::make_unique<Lease>());
  };
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nx\r\n--b--\r\n";
  auto parse = [&](std::optional<std::uint64_t> declared) {
    StringBody b(body);
    Request r;
    r.method = "POST";
    r.headers.Add("Content-Type", "multipart/form-data; boundary=b");
    r.content_length = declared;
    r.body = &b;
    r.control = &b;
    return ParseUpload(r, 4ll << 30, "太大", env);
  };
  EXPECT_TRUE(parse(kMemThreshold));
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(parse(kMemThreshold + 1));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].need, static_cast<std::uint64_t>(kMemThreshold + 1));
  EXPECT_EQ(calls[0].dir, env.temp_dir);
  EXPECT_TRUE(parse(std::nullopt));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].need, 0u);

  full = true;
  auto res = parse(1ull << 30);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().status, 507);
  EXPECT_EQ(res.error().message,
            "系统临时文件夹所在的磁盘空间不足，请先腾出空间：磁盘空间不够（需要保留或写入 1.25 GiB，只剩 0.10 GiB）");

  auto notmp = [&] {
    StringBody b("plain");
    Request r;
    r.method = "POST";
    r.headers.Add("Content-Type", "text/plain");
    r.body = &b;
    r.control = &b;
    r.content_length = 5;
    return ParseUpload(r, 100, "太大", env);
  }();
  ASSERT_FALSE(notmp);
  EXPECT_EQ(notmp.error().status, 400);
  EXPECT_TRUE(notmp.error().message.starts_with("上传解析失败: "));
}

// ---------------------------------------------------------------------------------------------
// Files sent from the disk

// The next answer on a kept connection, from `at` bytes into what it has read: its head and its
// body of Content-Length bytes (none for a HEAD or a 304); `at` moves past it.
std::pair<std::string, std::string> NextAnswer(Raw& raw, std::size_t& at, bool bodyless = false) {
  std::size_t end;
  while ((end = raw.got().find("\r\n\r\n", at)) == std::string::npos) {
    std::size_t had = raw.got().size();
    if (raw.ReadUpTo(had + 1) == had) return {};
  }
  std::string head = raw.got().substr(at, end + 4 - at);
  std::size_t length = 0;
  if (auto cl = head.find("Content-Length: "); cl != std::string::npos && !bodyless) {
    length = std::stoull(head.substr(cl + 16));
  }
  raw.ReadUpTo(end + 4 + length);
  std::string body = raw.got().substr(end + 4, length);
  at = end + 4 + body.size();
  return {head, body};
}

// A file goes out with its size, one byte range as 206 (416 past its end, the whole file for
// several ranges), a download name, a 304 when unchanged and a head only for HEAD, answers after
// answers on one kept connection; a link or a pipe at the name is not a file to send.
TEST(Files, GoOutWithTheirSizeOneRangeAndConditions) {
  testsupport::TempDir dir;
  // Larger than one turn of the loop's sending, with every byte telling its place.
  std::string content;
  Bytes(7).Fill(content, (5u << 20) + 123);
  const std::size_t n = content.size();
  {
    std::ofstream(dir.path() / "f.bin", std::ios::binary) << content;
  }
  fs::create_symlink(dir.path() / "f.bin", dir.path() / "link.bin");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe.bin").c_str(), 0600), 0);
  const std::time_t stamp = 1700000000;
  Bare b({}, [&](ResponseWriter& w, Request& r) {
    FileReply how;
    how.content_type = "application/zip";
    how.download_name = "整合包 1.zip";
    how.modified = stamp;
    if (auto st = SendFile(w, r, dir.path() / r.path.substr(1), how); !st) {
      PlainError(w, st.error().status, st.error().message);
    }
  });
  struct Case {
    std::string method, path, headers;
    int status;
    std::string body;  // expected body
    std::vector<std::string> head;  // lines the head must hold
  };
  const std::string size = fmt::format("Content-Length: {}\r\n", n);
  const std::vector<Case> cases{
      {"GET", "/f.bin", "", 200, content,
       {size, "Content-Type: application/zip\r\n", "Accept-Ranges: bytes\r\n",
        "Content-Disposition: attachment; filename*=utf-8''%E6%95%B4%E5%90%88%E5%8C%85%201.zip\r\n",
        "Last-Modified: " + HttpDate(stamp) + "\r\n"}},
      {"GET", "/f.bin", "Range: bytes=10-19", 206, content.substr(10, 10),
       {fmt::format("Content-Range: bytes 10-19/{}\r\n", n), "Content-Length: 10\r\n"}},
      {"GET", "/f.bin", "Range: bytes=-5", 206, content.substr(n - 5),
       {fmt::format("Content-Range: bytes {}-{}/{}\r\n", n - 5, n - 1, n)}},
      {"GET", "/f.bin", fmt::format("Range: bytes={}-", n - 3), 206, content.substr(n - 3), {}},
      {"GET", "/f.bin", "Range: bytes=5-999999999999", 206, content.substr(5),
       {fmt::format("Content-Range: bytes 5-{}/{}\r\n", n - 1, n)}},
      {"GET", "/f.bin", fmt::format("Range: bytes={}-", n), 416, "",
       {fmt::format("Content-Range: bytes */{}\r\n", n)}},
      {"GET", "/f.bin", "Range: bytes=0-1,4-5", 200, content, {size}},
      {"GET", "/f.bin", "Range: lines=0-1", 200, content, {size}},
      // A range holds only for the copy the client has: a date other than the file's, or a tag
      // (this server gives none), means the client's copy is another and it needs the whole file.
      {"GET", "/f.bin", "Range: bytes=10-19\r\nIf-Range: " + HttpDate(stamp), 206,
       content.substr(10, 10), {"Content-Length: 10\r\n"}},
      {"GET", "/f.bin", "Range: bytes=10-19\r\nIf-Range: " + HttpDate(stamp - 1), 200, content,
       {size}},
      {"GET", "/f.bin", "Range: bytes=10-19\r\nIf-Range: " + HttpDate(stamp + 3600), 200, content,
       {size}},
      {"GET", "/f.bin", "Range: bytes=10-19\r\nIf-Range: \"5f3a-1\"", 200, content, {size}},
      {"GET", "/f.bin", "Range: bytes=10-19\r\nIf-Range: W/\"5f3a-1\"", 200, content, {size}},
      {"GET", "/f.bin", "Range: bytes=10-19\r\nIf-Range: yesterday", 200, content, {size}},
      {"GET", "/f.bin", fmt::format("Range: bytes={}-\r\nIf-Range: {}", n, HttpDate(stamp - 1)), 200,
       content, {size}},
      {"HEAD", "/f.bin", "", 200, "", {size}},
      {"GET", "/f.bin", "If-Modified-Since: " + HttpDate(stamp), 304, "", {}},
      {"GET", "/f.bin", "If-Modified-Since: " + HttpDate(stamp - 1), 200, content, {size}},
      {"GET", "/link.bin", "", 404, "", {}},
      {"GET", "/pipe.bin", "", 404, "", {}},
      {"GET", "/none.bin", "", 404, "", {}},
  };
  Raw raw(b.port());
  std::size_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.headers);
    raw.Send(c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n" +
             (c.headers.empty() ? "" : c.headers + "\r\n") + "\r\n");
    auto [head, body] = NextAnswer(raw, at, c.method == "HEAD" || c.status == 304);
    ASSERT_THAT(head, ::testing::StartsWith(fmt::format("HTTP/1.1 {} ", c.status)));
    for (const auto& line : c.head) EXPECT_THAT(head, HasSubstr(line));
    if (c.status == 200 || c.status == 206 || c.status == 304) {
      EXPECT_TRUE(body == c.body) << "a body of " << body.size() << " bytes";
    }
  }
}

// Clients that ask for a large file and do not read it, whoever they are, cost the program no
// copy of it: each waits with the file where it lies.
TEST(Files, StalledReadersOfALargeFileHoldNoCopyOfIt) {
  testsupport::TempDir dir;
  const std::uintmax_t size = 48u << 20;
  {
    std::ofstream(dir.path() / "big.bin", std::ios::binary) << "start";
  }
  fs::resize_file(dir.path() / "big.bin", size);
  HttpServerOptions o;
  o.admit = [](const Request& r) -> Admission {
    std::string t = r.headers.Get("X-Token");
    if (t == "owner") return Admission::Owner();
    if (t == "lan") return Admission::kProven;
    return {Admission::kOpen, 0};
  };
  Bare b(o, [&](ResponseWriter& w, Request& r) {
    if (auto st = SendFile(w, r, dir.path() / "big.bin", {}); !st) PlainError(w, 500, "gone");
  });
  std::size_t before = RssBytes();
  std::vector<std::unique_ptr<Raw>> stalled;
  for (const char* who : {"owner", "lan", "", "owner", "lan", "", "owner", "lan", "", "owner", "lan", ""}) {
    stalled.push_back(std::make_unique<Raw>(b.port(), nullptr, true));
    stalled.back()->Send(fmt::format("GET /big HTTP/1.1\r\nHost: x\r\nX-Token: {}\r\n\r\n", who));
  }
  for (auto& r : stalled) {
    ASSERT_TRUE(testsupport::Eventually([&] { return r->Waiting() > 0; }, 10s));
  }
  std::size_t grown = RssBytes() - std::min(before, RssBytes());
  EXPECT_LT(grown, std::size_t{size / 2}) << "12 answers of a 48 MiB file grew the program by " << grown;
  auto st = b.s->Stats();
  EXPECT_LT(st.reply_used + st.open_reply_used, std::size_t{1} << 20);
  EXPECT_EQ(st.unread_cut, 0u);
  // Meanwhile one that reads gets all of it.
  Raw reader(b.port());
  reader.Send("GET /big HTTP/1.1\r\nHost: x\r\nX-Token: lan\r\n\r\n");
  std::size_t at = 0;
  auto [head, body] = NextAnswer(reader, at);
  EXPECT_EQ(body.size(), size);
  EXPECT_EQ(body.substr(0, 5), "start");
}

// A large file going out to a client that takes it as fast as the link carries it leaves the
// loop to others every few MiB: on a loop of one thread, small requests that other callers send
// while the file is going out are answered before it has all gone. Each small request says how
// much of the file had gone out when it was sent, and its handler how much when it ran: a loop
// the file keeps to itself reads no request sent after the file began until it has all gone,
// however fast or slow the machine is.
TEST(Files, AFastDownloadLeavesTheLoopToOtherCallers) {
  testsupport::TempDir dir;
  const std::uint64_t size = 128u << 20;
  {
    std::ofstream(dir.path() / "big.bin", std::ios::binary) << "start";
  }
  fs::resize_file(dir.path() / "big.bin", size);
  std::mutex mu;
  // How much of the file had gone out when a small request was sent and when it was run.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  std::atomic<std::uint64_t> taken{0};
  std::atomic<int> reader_fd{-1};
  auto gone_out = [&]() -> std::uint64_t {
    int fd = reader_fd;
    if (fd < 0) return 0;
    int queued = 0;
    ::ioctl(fd, FIONREAD, &queued);
    return taken + static_cast<std::uint64_t>(queued);
  };
  HttpServerOptions o;
  o.io_threads = 1;
  Bare b(o, [&](ResponseWriter& w, Request& r) {
    if (r.path == "/big") {
      if (auto st = SendFile(w, r, dir.path() / "big.bin", {}); !st) PlainError(w, 500, "gone");
      return;
    }
    {
      std::lock_guard l(mu);
      seen.emplace_back(std::stoull(r.Query("sent")), gone_out());
    }
    w.Write("small answer");
  });
  // Other callers, each a new connection (so every request needs the loop to be read) until
  // the file has gone out.
  std::atomic<bool> stop{false};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop) {
        Raw raw(b.port());
        raw.Send(fmt::format("GET /small?sent={} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                             gone_out()));
        if (raw.ReadUntil("small answer").find("small answer") == std::string::npos) return;
      }
    });
  }
  ASSERT_TRUE(testsupport::Eventually([&] { std::lock_guard l(mu); return !seen.empty(); }, 60s));
  // The reader's receive buffer holds the whole file where the system allows it (as root): the
  // link never makes the sender wait, and only the program itself gives the loop back. Elsewhere
  // the reader takes what comes as fast as it can.
  Raw reader(b.port(), nullptr, false, static_cast<int>(4 * size));
  int rcvbuf = 0;
  socklen_t len = sizeof rcvbuf;
  ::getsockopt(reader.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
  const bool holds_all = static_cast<std::uint64_t>(rcvbuf) >= 2 * size;
  reader_fd = reader.fd();
  reader.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::jthread taker;
  if (!holds_all) {
    taker = std::jthread([&](std::stop_token st) {
      std::vector<char> buf(4u << 20);
      while (!st.stop_requested() && taken < size) {
        ssize_t k = ::recv(reader.fd(), buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (k > 0) {
          taken += static_cast<std::uint64_t>(k);
        } else if (k == 0) {
          return;
        } else {
          pollfd p{reader.fd(), POLLIN, 0};
          ::poll(&p, 1, 100);
        }
      }
    });
  }
  EXPECT_TRUE(testsupport::Eventually([&] { return gone_out() >= size; }, 120s, 1ms));
  stop = true;
  callers.clear();
  taker = {};
  std::lock_guard l(mu);
  std::size_t meanwhile = 0;
  std::string told;
  for (auto [sent, ran] : seen) {
    if (sent > 0 && ran < size) ++meanwhile;
    told += fmt::format(" {}-{}", sent >> 20, ran >> 20);
  }
  EXPECT_GE(meanwhile, 3u) << "MiB of the file out when each small request was sent and run:"
                           << told;
}

// What proven callers' unread answers hold is bounded too, the owner's apart from everyone
// else's: the answer that has waited longest gives way, and one larger than all the room still
// goes out while no other waits.
TEST(Listener, UnreadAnswersOfProvenCallersAreBoundedByKind) {
  HttpServerOptions o;
  o.reply_budget = (5u << 20) / 2;  // two answers of 1 MiB
  o.admit = [](const Request& r) -> Admission {
    return r.headers.Get("X-Token") == "owner" ? Admission::Owner() : Admission(Admission::kProven);
  };
  static const std::string kBig(1u << 20, 'b'), kHuge(3u << 20, 'h');
  Bare b(o, [](ResponseWriter& w, Request& r) { w.Write(r.path == "/huge" ? kHuge : kBig); });
  auto unread = [&](const char* who, const char* path = "/big") {
    auto r = std::make_unique<Raw>(b.port(), nullptr, true);
    r->Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\nX-Token: {}\r\n\r\n", path, who));
    return r;
  };
  {
    auto huge = unread("lan", "/huge");
    ASSERT_TRUE(testsupport::Eventually([&] { return b.s->Stats().reply_used > 0; }, 5s));
    EXPECT_GE(huge->ReadUpTo(kHuge.size()), kHuge.size());
  }
  auto owner = unread("owner");
  ASSERT_TRUE(testsupport::Eventually([&] { return b.s->Stats().reply_used > 0; }, 5s));
  std::vector<std::unique_ptr<Raw>> lan;
  // The owner's and two others' answers are held; a third other makes the first give way.
  for (double held : {1.5, 2.5, 2.5}) {
    lan.push_back(unread("lan"));
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return b.s->Stats().reply_used > held * kBig.size(); }, 5s));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return b.s->Stats().unread_cut == 1; }, 5s));
  EXPECT_LE(b.s->Stats().reply_used, 2 * o.reply_budget);
  EXPECT_LT(lan[0]->ReadUpTo(kBig.size()), kBig.size());
  EXPECT_GE(lan[2]->ReadUpTo(kBig.size()), kBig.size());
  EXPECT_GE(owner->ReadUpTo(kBig.size()), kBig.size());
}

}  // namespace
}  // namespace qv::web
