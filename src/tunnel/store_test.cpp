/*
 * Runs the tunnel list against real files in a test folder: most tests write a tunnels.json,
 * construct a Manager on it and check what the list, the returned errors and the file hold
 * afterwards. They pin which documents load, which are refused, how ids are numbered and when a
 * credential is sealed, kept or cleared. Steps within a test build on each other, as ids and the
 * stored list carry over. The last two tests cover the removal of frpc files with a plain token
 * and the clipping of error texts.
 */
#include <sys/stat.h>

#include "base/json.h"
#include "secret/secret.h"
#include "tunnel/test_util.h"

namespace qv::tunnel {
namespace {

namespace fs = std::filesystem;

using testing::ReadFile;
using testing::WriteFile;

class StoreTest : public testing::TunnelTest {
 protected:
  fs::path File() const { return dir_ / "tunnels.json"; }
  // A custom tunnel that passes validation as it stands, without protocol, purpose or credential,
  // so a test can spoil a single field and know what caused the refusal.
  Tunnel Custom(std::string name = "家里的服") {
    Tunnel t;
    t.provider = kCustom;
    t.name = std::move(name);
    t.server_addr = "frp.example.com";
    t.server_port = 7000;
    t.remote_port = 25565;
    t.local_port = 25565;
    return t;
  }
};

TEST_F(StoreTest, ReadingTheDocument) {
  // error_part decides how a case is judged: empty means the document must load and tunnels and
  // next_id are compared; otherwise only the load error is looked at.
  struct Case {
    std::string name, text;
    size_t tunnels;
    std::string next_id;     // what Add hands out next, when readable
    std::string error_part;  // part of the load error, when damaged
  };
  std::string seven_lines =
      "{\n  \"seq\": 1,\n  \"tunnels\": [\n    {\n      \"id\": \"tun1\",\n      \"name\": \"a\"\n "
      "   ,,\n  ]\n}";
  // The cases mark the border between an empty list and damage. Blank text, {}, null and a lone
  // "seq" load; a misspelt "tunnels" and a port given as text do not. In "ids above seq" the
  // stored 3 loses to tun12, so tun13 comes next, and "mine" has no say in the numbering.
  std::vector<Case> cases = {
      {"missing", "", 0, "tun1", ""},
      {"bom",
       "\xEF\xBB\xBF{\"seq\":2,\"tunnels\":[{\"id\":\"tun2\",\"provider\":\"custom\",\"name\":"
       "\"x\"}]}",
       1, "tun3", ""},
      {"blank", " \n\t", 0, "tun1", ""},
      {"empty object", "{}", 0, "tun1", ""},
      {"only seq", "{\"seq\":4}", 0, "tun5", ""},
      {"capitals",
       "{\"SEQ\":1,\"TUNNELS\":[{\"ID\":\"tun1\",\"Name\":\"x\",\"provider\":\"custom\"}]}", 1,
       "tun2", ""},
      {"ids above seq",
       "{\"seq\":3,\"tunnels\":[{\"id\":\"tun12\",\"name\":\"a\"},{\"id\":\"mine\",\"name\":\"b\"}]"
       "}",
       2, "tun13", ""},
      {"null entries", "{\"tunnels\":[null,{\"id\":\"tun1\",\"name\":\"a\"},null]}", 1, "tun2", ""},
      {"json null", "null", 0, "tun1", ""},
      {"renamed key", "{\"tunnel\":[]}", 0, "",
       "文件里找不到 \"tunnels\" 这一项（键名是不是改错了）"},
      {"syntax error on line 7", seven_lines, 0, "", "第 7 行附近写错了"},
      {"wrong type", "{\"tunnels\":[{\"id\":\"tun1\",\"serverPort\":\"7000\"}]}", 0, "",
       "serverPort"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each case starts without the file the previous one left, whose Add has rewritten it.
    fs::remove(File(), ec);
    // Told apart by name, because an empty text would still create a file, and this case needs
    // none.
    if (c.name != "missing") WriteFile(File(), c.text);
    Manager m(Options());
    auto err = m.LoadErr();
    if (!c.error_part.empty()) {
      ASSERT_FALSE(err);
      EXPECT_NE(err.error().message.find(c.error_part), std::string::npos) << err.error().message;
      EXPECT_NE(err.error().message.find("内容坏了"), std::string::npos);
      EXPECT_EQ(err.error().status, 503);
      EXPECT_FALSE(err.error().hint.empty());
      continue;
    }
    ASSERT_TRUE(err) << err.error().message;
    EXPECT_EQ(m.List().size(), c.tunnels);
    // The counter is not visible from outside, so it is read off the id that the next tunnel gets.
    auto added = m.Add(Custom());
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->id, c.next_id);
  }
}

TEST_F(StoreTest, PlainCredentialIsSealedAndRewritten) {
  WriteFile(
      File(),
      R"({"seq":1,"tunnels":[{"id":"tun1","provider":"openfrp","name":"of","credential":"plain-key-123","proxyId":"42","serverAddr":"x.example.com","serverPort":7000}]})");
  ::chmod(File().c_str(), 0644);
  // Constructing the Manager is enough: loading finds the plain credential, seals it and writes
  // the file back, with no other call in between.
  Manager m(Options());
  std::string text = ReadFile(File());
  EXPECT_EQ(text.find("plain-key-123"), std::string::npos) << text;
  auto doc = qv::ParseJsonOrDiscarded(text);
  std::string sealed = doc["tunnels"][0]["credential"];
  EXPECT_TRUE(secret::IsSealed(sealed));
  EXPECT_EQ(*secret::Unseal(sealed), "plain-key-123");
  // Written in the input but of no use to an openfrp tunnel, so loading drops it, and the rewrite
  // leaves it out.
  EXPECT_FALSE(doc["tunnels"][0].contains("serverAddr"));
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The file was 0644 before, so the narrower mode must come from the save.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto list = m.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].credential, "");
  EXPECT_TRUE(list[0].has_credential);
  EXPECT_EQ(list[0].purpose, "game");
  auto j = ToJson(list[0]);
  EXPECT_EQ(j["credential"], "");
  EXPECT_EQ(j["hasCredential"], true);
  // Only the masking of AI-bound text sees it again.
  EXPECT_EQ(m.Credentials(), std::vector<std::string>{"plain-key-123"});
}

// Cut off in the middle of an entry, the document cannot be parsed. Each operation that would
// change or start something has to fail, and the user's text must survive byte for byte for
// repair.
TEST_F(StoreTest, DamagedDocumentRefusesChangesAndKeepsItsBytes) {
  std::string broken = "{\"seq\":1,\"tunnels\":[{\"id\":\"tun1\",\"name\":\"a\"";
  WriteFile(File(), broken);
  Manager m(Options());
  EXPECT_FALSE(m.Add(Custom()));
  EXPECT_FALSE(m.PatchOpt("tun1", false, Patch{.name = "b"}));
  EXPECT_FALSE(m.Delete("tun1"));
  auto st = m.Start("tun1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, kLoadError);
  EXPECT_EQ(ReadFile(File()), broken);

  WriteFile(
      File(),
      R"({"seq":1,"tunnels":[{"id":"tun1","provider":"custom","name":"a","serverAddr":"frp.example.com","serverPort":7000,"remotePort":1,"localPort":2}]})");
  // Same Manager, no restart: asking for the load error reads the mended file again, and from then
  // on edits work.
  EXPECT_TRUE(m.LoadErr());
  ASSERT_TRUE(m.PatchOpt("tun1", false, Patch{.name = "b"}));
  auto added = m.Add(Custom());
  ASSERT_TRUE(added) << added.error().message;
  // The Add refused earlier failed before taking a number, so with seq 1 the next id is tun2.
  EXPECT_EQ(added->id, "tun2");
  EXPECT_EQ(qv::ParseJsonOrDiscarded(ReadFile(File()))["tunnels"][0]["name"], "b");
}

TEST_F(StoreTest, ValidationAndEdits) {
  Manager m(Options());
  m.SetGuardPort(27333);
  Tunnel t = Custom();
  // Blanks and brackets around the IPv6 address go away before it is stored.
  t.server_addr = "  [2001:db8::1] ";
  auto a = m.Add(t);
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->server_addr, "2001:db8::1");
  EXPECT_EQ(a->proto, "tcp");

  // Short texts are built and then moved in: g++ 12 at -O3 warns, falsely, of an overlap when
  // such a literal is assigned in these lambdas.
  struct Bad {
    std::function<void(Tunnel&)> change;
    std::string message;
  };
  // Each change breaks one rule of an otherwise valid tunnel. The proxy id of a single blank
  // counts as missing, and the natfrp entry fails for its missing credential although it has an
  // id.
  std::vector<Bad> bad = {
      {[](Tunnel& t) { t.name = "  "; }, "请填写隧道名称"},
      {[](Tunnel& t) { t.server_addr = "http://frp.example.com"; }, "frps 地址只能填域名或 IP"},
      {[](Tunnel& t) { t.server_addr = "frp.example.com:7000"; }, "frps 地址只能填域名或 IP"},
      {[](Tunnel& t) { t.local_port = 27333; }, "本地端口 27333 是 Quarvane 自己的网页端口"},
      {[](Tunnel& t) { t.proto = "http"; }, "自定义 frps 的协议只能是 tcp 或 udp"},
      {[](Tunnel& t) { t.purpose = "music"; }, "未知的用途：music"},
      {[](Tunnel& t) {
         t.provider = "openfrp";
         t.proxy_id = std::string(" ");
         t.credential = std::string("k");
       },
       "请填写凭据与隧道 ID（在服务商官网创建隧道后获取）"},
      {[](Tunnel& t) {
         t.provider = "natfrp";
         t.proxy_id = std::string("1");
       },
       "请填写凭据与隧道 ID"},
      {[](Tunnel& t) { t.provider = "frpx"; }, "未知服务商: frpx"},
  };
  for (const auto& b : bad) {
    Tunnel x = Custom();
    b.change(x);
    auto r = m.Add(x);
    ASSERT_FALSE(r) << b.message;
    EXPECT_NE(r.error().message.find(b.message), std::string::npos) << r.error().message;
  }
  // A platform tunnel keeps no local port, so the web port is not its concern here.
  Tunnel of = Custom("of");
  of.provider = kOpenFrp;
  of.credential = "secret-key";
  of.proxy_id = "7";
  // The same port that was refused above for a custom tunnel. Here validation resets it to zero
  // before the guard check.
  of.local_port = 27333;
  auto ofa = m.Add(of);
  ASSERT_TRUE(ofa) << ofa.error().message;
  EXPECT_EQ(ofa->local_port, 0);

  EXPECT_EQ(m.PatchOpt(ofa->id, true, {}).error().message,
            "只有自定义 frps 的隧道能清除凭据，OpenFrp 和樱花穿透启动时必须带凭据");
  ASSERT_TRUE(m.PatchOpt(ofa->id, false, Patch{.name = "renamed"}));  // keeps the credential
  // The stored credential was entered for the old provider, so a switch without a new one is
  // refused.
  EXPECT_EQ(m.PatchOpt(ofa->id, false, Patch{.provider = "natfrp"}).error().message,
            "换了服务商或 frps 地址、端口，要重新填一次凭据");

  Tunnel c = Custom("with token");
  c.credential = "tok";
  auto ca = m.Add(c);
  ASSERT_TRUE(ca);
  // Moving from port 7000 to 7001 counts as another server, although the address is the same.
  EXPECT_EQ(m.PatchOpt(ca->id, false, Patch{.server_port = 7001}).error().message,
            "换了服务商或 frps 地址、端口，要重新填一次凭据");
  ASSERT_TRUE(m.PatchOpt(ca->id, true, {}));
  // Ports outside 1–65535 are refused, on adding and on changing.
  Tunnel far = Custom("far");
  far.server_port = 70000;
  EXPECT_EQ(m.Add(far).error().message, "服务器端口要在 1 到 65535 之间（现在是 70000）");
  far = Custom("far");
  far.local_port = -1;
  EXPECT_EQ(m.Add(far).error().status, 400);
  EXPECT_EQ(m.PatchOpt(ca->id, false, Patch{.remote_port = 99999}).error().message,
            "公网端口要在 1 到 65535 之间（现在是 99999）");
  auto list = m.List();
  EXPECT_FALSE(list.back().has_credential);
  EXPECT_EQ(m.Delete("tun99").error().message, "隧道不存在");
  // This was tun3, after tun1 and tun2; the refused tunnels took no numbers. With it gone two
  // remain, and the next one must be tun4.
  ASSERT_TRUE(m.Delete(ca->id));
  EXPECT_EQ(m.List().size(), 2u);
  // Ids are not reused.
  EXPECT_EQ(m.Add(Custom())->id, "tun4");
}

TEST_F(StoreTest, OldPlainTokenConfigsAreRemoved) {
  // The first file holds a literal token and must go, the second takes it from the environment and
  // stays, and the third holds a literal token too but lacks the "tun" prefix, so it is left
  // alone.
  WriteFile(FrpcFolder(kCustom) / "tun1.toml", "auth.token = \"plain\"\n");
  WriteFile(FrpcFolder(kCustom) / "tun2.toml", "auth.token = \"{{ .Envs.QUARVANE_FRP_TOKEN }}\"\n");
  WriteFile(FrpcFolder(kCustom) / "frpc.toml", "auth.token = \"plain\"\n");
  Manager m(Options());
  EXPECT_FALSE(fs::exists(FrpcFolder(kCustom) / "tun1.toml"));
  EXPECT_TRUE(fs::exists(FrpcFolder(kCustom) / "tun2.toml"));
  EXPECT_TRUE(fs::exists(FrpcFolder(kCustom) / "frpc.toml"));
}

TEST(ClipLastErr, CutsAfter300Characters) {
  std::string s;
  // One character over the limit, each three bytes long in UTF-8, so a cut that counted bytes
  // would show.
  for (int i = 0; i < 301; ++i) s += "错";
  std::string cut = ClipLastErr(s);
  // 300 characters of three bytes make 900 bytes, followed by the ellipsis.
  EXPECT_EQ(cut, s.substr(0, 300 * 3) + "…");
  EXPECT_EQ(ClipLastErr("short"), "short");
}

}  // namespace
}  // namespace qv::tunnel
