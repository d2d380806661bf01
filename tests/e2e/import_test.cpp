// A modpack uploaded to the built program becomes a server: verified downloads from the
// Modrinth file host, a mismatching file and one on an unlisted host left for the user, the
// override files laid down without the program's own files, and the unresolved files settled
// through the task and through the server, also after a restart. A file that cannot be fetched
// at all fails the import and leaves nothing behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/mojang_fake.h"
#include "fixtures/fakes/test_ca.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "support/files.h"
#include "support/program.h"
#include "support/testing.h"
#include "support/zipfile.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qv::testsupport::Eventually;
using qv::testsupport::Program;
using qv::testsupport::ReadFile;

std::string Sha1(const std::string& b) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), out, &n, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

json FileEntry(const std::string& path, const std::string& sha1, const std::string& url,
               size_t size) {
  return {{"path", path},
          {"hashes", {{"sha1", sha1}}},
          {"downloads", json::array({url})},
          {"fileSize", size}};
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    files_.Route("GET", "/data/good.jar", qv::fakes::Reply{.body = good_});
    files_.Route("GET", "/data/bad.jar", qv::fakes::Reply{.body = "not what the pack says"});
    files_.Route("GET", "/x/other.jar", qv::fakes::Reply{.body = other_});
    files_.Route("GET", "/data/gone.jar", qv::fakes::Reply::Text("gone", 404));
    files_.Start();
    data_ = tmp_.path() / "data";
    fs::create_directories(data_);
    // The machine's Java as the portable runtime, so no probe of a loaded machine decides
    // whether a Java download starts.
    fs::create_directories(data_ / "runtimes/java-17/bin");
    fs::create_symlink(fs::canonical(QV_JAVA), data_ / "runtimes/java-17/bin/java");
    qv::testsupport::WriteFile(data_ / "config.json",
                               R"({"source":"official","onboarded":true,"tosAccepted":true})");
  }

  std::map<std::string, std::string> Env() {
    return {
        {"QUARVANE_CONNECT_TO",
         mojang_.ConnectTo() + "," + files_.ConnectTo({"cdn.modrinth.com", "files.example.net"})},
        {"QUARVANE_CA_FILE", ca_.CaPem().string()},
        {"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()}};
  }

  fs::path Pack(const json& files, bool with_overrides = true) {
    json index = {{"formatVersion", 1}, {"game", "minecraft"},
                  {"versionId", "1.0"}, {"name", "Test Pack"},
                  {"files", files},     {"dependencies", {{"minecraft", "1.20.1"}}}};
    qv::testsupport::ZipBuilder z;
    z.File("modrinth.index.json", index.dump());
    if (with_overrides) {
      z.File("overrides/config/a.toml", "a = 1\n");
      z.File("overrides/run.bat", "@echo the pack's own script\r\n");
      z.File("overrides/instance.json", "{}");
    }
    return z.Write(tmp_.path() / "pack.mrpack");
  }

  qv::testsupport::Reply Upload(Program& p, const fs::path& pack, const std::string& name, int port,
                                bool whitelist = false) {
    httplib::Client c("127.0.0.1", p.port());
    c.set_read_timeout(120, 0);
    httplib::MultipartFormDataItems items = {
        {"file", ReadFile(pack), pack.filename().string(), "application/octet-stream"},
        {"whitelist", whitelist ? "true" : "false", "", ""},
        {"name", name, "", ""},
        {"xmxMb", "1024", "", ""},
        {"port", std::to_string(port), "", ""},
        {"eula", "true", "", ""}};
    auto r = c.Post("/api/import/modpack", httplib::Headers{{"X-Token", p.token()}}, items);
    qv::testsupport::Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }

  json WaitTask(Program& p, const std::string& id) {
    json t;
    Eventually(
        [&] {
          auto r = p.Call("GET", "/api/tasks/" + id);
          t = r.body.is_object() ? r.body["data"] : json();
          return t.is_object() && t.value("ended", false);
        },
        std::chrono::seconds(180), std::chrono::milliseconds(200));
    return t;
  }

  qv::testsupport::TempDir tmp_;
  fs::path data_;
  qv::fakes::TestCa ca_;
  qv::fakes::MojangFake mojang_{ca_};
  qv::fakes::FakeHttp files_{ca_.Issue({"cdn.modrinth.com", "files.example.net"})};
  std::string good_ = "PK" + std::string(5000, 'g');
  std::string other_ = "PK" + std::string(3000, 'o');
};

TEST_F(ImportTest, PackBecomesServerAndItsUnresolvedFilesAreSettled) {
  json files = json::array(
      {FileEntry("mods/good.jar", Sha1(good_), "https://cdn.modrinth.com/data/good.jar",
                 good_.size()),
       FileEntry("mods/bad.jar", Sha1("the real one"), "https://cdn.modrinth.com/data/bad.jar", 12),
       FileEntry("mods/other.jar", Sha1(other_), "https://files.example.net/x/other.jar",
                 other_.size())});
  fs::path pack = Pack(files);
  int port = qv::fakeserver::FreeTcpPort();
  std::string task_id;
  {
    Program p(data_, Env());
    ASSERT_TRUE(p.Up());
    auto up = Upload(p, pack, "pack", port);
    ASSERT_EQ(up.status, 200) << up.body.dump();
    auto d = up.body["data"];
    EXPECT_EQ(d["pack"]["format"], "mrpack");
    EXPECT_EQ(d["pack"]["core"], "vanilla");
    EXPECT_EQ(d["pack"]["files"], 2);
    EXPECT_EQ(d["pack"]["pending"], 1);
    task_id = d["taskId"];
    auto t = WaitTask(p, task_id);
    ASSERT_EQ(t.value("error", ""), "") << t.dump(1);
    ASSERT_EQ(t["pending"].size(), 2u) << t.dump(1);
    EXPECT_EQ(t["pending"][0]["id"], "p1");
    EXPECT_EQ(t["pending"][0]["path"], "mods/other.jar");
    EXPECT_EQ(t["pending"][0]["reason"], "host");
    EXPECT_EQ(t["pending"][0]["host"], "files.example.net");
    EXPECT_EQ(t["pending"][0]["options"], json::array({"local", "skip", "trust"}));
    EXPECT_EQ(t["pending"][1]["path"], "mods/bad.jar");
    EXPECT_EQ(t["pending"][1]["reason"], "hash");
    EXPECT_EQ(t["pending"][1]["options"], json::array({"skip", "local"}));

    fs::path dir = data_ / "servers" / "pack";
    EXPECT_EQ(ReadFile(dir / "mods/good.jar"), good_);
    EXPECT_FALSE(fs::exists(dir / "mods/bad.jar"));
    EXPECT_EQ(ReadFile(dir / "config/a.toml"), "a = 1\n");
    EXPECT_EQ(ReadFile(dir / "run.bat").find("the pack's own script"), std::string::npos);
    EXPECT_NE(ReadFile(dir / "instance.json").find("\"name\": \"pack\""), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / ".quarvane/import-pending.json"));
    EXPECT_NE(ReadFile(dir / "导入待决清单.txt").find("还没处理的（2 个）"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(data_ / "cache" / "import"));

    // Through the task: trust with the acknowledgement, and skip.
    json batch = {{"items",
                   {{{"id", "p1"},
                     {"act", "trust"},
                     {"url", "https://files.example.net/x/other.jar"},
                     {"ack", true}},
                    {{"id", "p2"}, {"act", "skip"}},
                    {{"id", "p9"}, {"act", "skip"}}}}};
    auto r = p.Call("POST", "/api/import/pending/" + task_id, batch.dump());
    ASSERT_EQ(r.status, 200) << r.body.dump();
    auto res = r.body["data"]["resolved"];
    EXPECT_TRUE(res[0]["ok"]) << res.dump();
    EXPECT_TRUE(res[1]["ok"]);
    EXPECT_EQ(res[1]["note"], "已跳过（没有装上，以后还能在这台服务器的详情页里再处理）");
    EXPECT_FALSE(res[2]["ok"]);
    EXPECT_EQ(res[2]["note"], "没有这一项（可能刚处理过）");
    EXPECT_EQ(r.body["data"]["pending"].size(), 0u);
    EXPECT_EQ(ReadFile(dir / "mods/other.jar"), other_);
    EXPECT_NE(ReadFile(data_ / "config.json").find("files.example.net"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(data_ / "cache" / "pending-download"));
  }

  // After a restart the server's page still lists the skipped file; a local folder holding
  // plugins/bad.jar settles it and the stored list goes away.
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  auto v = p.Call("GET", "/api/instances/pack/import-pending");
  ASSERT_EQ(v.status, 200) << v.body.dump();
  EXPECT_EQ(v.body["data"]["pack"], "Test Pack");
  EXPECT_EQ(v.body["data"]["pending"].size(), 0u);
  ASSERT_EQ(v.body["data"]["skipped"].size(), 1u);
  EXPECT_EQ(v.body["data"]["skipped"][0]["options"], json::array({"local"}));
  EXPECT_EQ(
      p.Call("POST", "/api/import/pending/" + task_id, R"({"items":[{"id":"p2","act":"skip"}]})")
          .status,
      404);
  fs::path old = tmp_.path() / "old";
  qv::testsupport::WriteFile(old / "plugins/bad.jar", "my own copy");
  json local = {{"items", {{{"id", "p2"}, {"act", "local"}, {"path", old.string()}}}}};
  auto r = p.Call("POST", "/api/instances/pack/import-pending", local.dump());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_TRUE(r.body["data"]["resolved"][0]["ok"]) << r.body.dump();
  EXPECT_EQ(r.body["data"]["skipped"].size(), 0u);
  fs::path dir = data_ / "servers" / "pack";
  EXPECT_EQ(ReadFile(dir / "mods/bad.jar"), "my own copy");
  EXPECT_FALSE(fs::exists(dir / ".quarvane/import-pending.json"));
  EXPECT_FALSE(fs::exists(dir / "导入待决清单.txt"));

  // The imported server starts.
  ASSERT_EQ(p.Call("POST", "/api/instances/pack/start").status, 200);
  EXPECT_TRUE(p.ConsoleShows("pack", "Done (", std::chrono::seconds(90)));
  p.Call("POST", "/api/instances/pack/stop");
}

TEST_F(ImportTest, FailedDownloadLeavesNothingBehind) {
  json files = json::array();
  for (int i = 0; i < 8; i++) {
    files.push_back(FileEntry(fmt::format("mods/good{}.jar", i), Sha1(good_),
                              "https://cdn.modrinth.com/data/good.jar", good_.size()));
  }
  files.push_back(
      FileEntry("mods/gone.jar", Sha1("x"), "https://cdn.modrinth.com/data/gone.jar", 1));
  fs::path pack = Pack(files, false);
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  auto up = Upload(p, pack, "broken", qv::fakeserver::FreeTcpPort());
  ASSERT_EQ(up.status, 200) << up.body.dump();
  auto t = WaitTask(p, up.body["data"]["taskId"]);
  EXPECT_NE(t.value("error", "").find("下载 mods/gone.jar 失败: "), std::string::npos) << t.dump(1);
  EXPECT_EQ(t["pending"].size(), 0u);
  EXPECT_FALSE(fs::exists(data_ / "servers" / "broken"));
  EXPECT_TRUE(fs::is_empty(data_ / "cache" / "import"));
  // The name is free again.
  auto list = p.Call("GET", "/api/instances");
  EXPECT_EQ(list.body["data"].size(), 0u);
}

TEST_F(ImportTest, ServerArchiveIsUnpackedAsItIsAndStarts) {
  // A Forge server as its installer leaves it, inside one wrapper folder, with files of its own
  // that must not come along and names Windows cannot hold.
  fs::path src = tmp_.path() / "src";
  fs::create_directories(src);
  fs::copy_file(QV_FORGEINSTALLER_JAR, src / "forge-1.20.1-47.2.0-installer.jar");
  std::string cmd = "cd '" + src.string() + "' && '" + QV_JAVA +
                    "' -jar forge-1.20.1-47.2.0-installer.jar --installServer >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::remove(src / "forge-1.20.1-47.2.0-installer.jar");
  qv::testsupport::WriteFile(src / "server.properties",
                             "server-port=25565\nwhite-list=false\nonline-mode=false\n");
  qv::testsupport::WriteFile(src / "run.bat", "the archive's own script");
  qv::testsupport::WriteFile(src / "instance.json", R"({"name":"other"})");
  qv::testsupport::WriteFile(src / ".quarvane/import-pending.json", "{}");
  qv::testsupport::WriteFile(src / "aux.txt", "device name");
  std::string level(70000, '\0');
  for (size_t i = 0; i < level.size(); i++) level[i] = static_cast<char>(i * 7);
  qv::testsupport::WriteFile(src / "world/level.dat", level);
  qv::testsupport::ZipBuilder z;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    z.File("My Server/" + fs::relative(e.path(), src).generic_string(), ReadFile(e.path()));
  }
  z.File("My Server/config/Twin.toml", "first").File("My Server/config/twin.toml", "second");
  fs::path zip = z.Write(tmp_.path() / "server.zip");

  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  int port = qv::fakeserver::FreeTcpPort();
  auto up = Upload(p, zip, "unpacked", port, true);
  ASSERT_EQ(up.status, 200) << up.body.dump();
  EXPECT_EQ(up.body["data"]["pack"]["format"], "server");
  auto t = WaitTask(p, up.body["data"]["taskId"]);
  ASSERT_EQ(t.value("error", ""), "") << t.dump(1);
  EXPECT_EQ(t["kind"], "server-in");
  std::string log = t["log"].dump();
  EXPECT_NE(log.find("「My Server」这一层"), std::string::npos) << log;
  EXPECT_NE(log.find("没有解压：aux.txt"), std::string::npos) << log;
  EXPECT_NE(log.find("config/twin.toml"), std::string::npos) << log;
  fs::path dir = data_ / "servers" / "unpacked";
  EXPECT_EQ(ReadFile(dir / "world/level.dat"), level);
  EXPECT_EQ(ReadFile(dir / "config/Twin.toml"), "first");
  EXPECT_FALSE(fs::exists(dir / "config/twin.toml"));
  EXPECT_FALSE(fs::exists(dir / "aux.txt"));
  EXPECT_FALSE(fs::exists(dir / ".quarvane/import-pending.json"));
  EXPECT_EQ(ReadFile(dir / "run.bat").find("the archive's own script"), std::string::npos);
  std::string settings = ReadFile(dir / "instance.json");
  EXPECT_NE(settings.find("\"name\": \"unpacked\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("args:libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt"),
            std::string::npos)
      << settings;
  std::string props = ReadFile(dir / "server.properties");
  EXPECT_NE(props.find("server-port=" + std::to_string(port)), std::string::npos) << props;
  EXPECT_NE(props.find("white-list=true"), std::string::npos) << props;
  EXPECT_TRUE(fs::is_empty(data_ / "cache" / "import"));
  ASSERT_EQ(p.Call("POST", "/api/instances/unpacked/start").status, 200);
  EXPECT_TRUE(p.ConsoleShows("unpacked", "Done (", std::chrono::seconds(90)));
  p.Call("POST", "/api/instances/unpacked/stop");
}

}  // namespace
