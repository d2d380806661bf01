// A modpack uploaded to the built program becomes a server: verified downloads from the
// Modrinth file host, a mismatching file and one on an unlisted host left for the user, the
// override files laid down without the program's own files, and the unresolved files settled
// through the task and through the server, also after a restart. A file that cannot be fetched
// at all fails the import and leaves nothing behind. A CurseForge pack is resolved with the
// user's key or left for the user without one; the upload route refuses what it cannot take.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "base/nlohmann.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/mojang_fake.h"
#include "fixtures/fakes/test_ca.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "support/digest.h"
#include "support/files.h"
#include "support/program.h"
#include "support/servers.h"
#include "support/testing.h"
#include "support/zipfile.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qv::testsupport::Sha1Hex;
using qv::testsupport::Eventually;
using qv::testsupport::Program;
using qv::testsupport::ReadFile;

// Builds one entry of a Modrinth index's file list. The hash and size are taken as given and not
// worked out from what the host serves, so a test can declare values that the download will not
// match.
json FileEntry(const std::string& path, const std::string& sha1, const std::string& url,
               size_t size) {
  // The nested braces become a JSON object because each inner list is a pair that starts with a
  // string. The single URL goes through json::array so that downloads is a list even with one
  // element.
  return {{"path", path},
          {"hashes", {{"sha1", sha1}}},
          {"downloads", json::array({url})},
          {"fileSize", size}};
}

// Gives each test its own data folder, certificate authority and fake outside hosts. A test lays
// out files and routes first, then starts a Program on data_ with Env(), uploads a pack and
// follows the task. Because the Program is a local of the test body, it is gone before the fake
// hosts and the temporary folder are destroyed.
class ImportTest : public ::testing::Test {
 protected:
  // Sets up what the tests share: the common downloads, and a data folder that is complete before
  // a Program starts on it. Tests that need more routes add them later, while the host is already
  // running.
  void SetUp() override {
    files_.Route("GET", "/data/good.jar", qv::fakes::Reply{.body = good_});
    // This body is 22 bytes long, while the pack entry for it declares 12 bytes and the hash of
    // another text, so the download succeeds and the verification does not.
    files_.Route("GET", "/data/bad.jar", qv::fakes::Reply{.body = "not what the pack says"});
    files_.Route("GET", "/x/other.jar", qv::fakes::Reply{.body = other_});
    files_.Route("GET", "/data/gone.jar", qv::fakes::Reply::Text("gone", 404));
    files_.Start();
    data_ = tmp_.path() / "data";
    fs::create_directories(data_);
    // The machine's Java as the portable runtime, so no probe of a loaded machine decides
    // whether a Java download starts.
    fs::create_directories(data_ / "runtimes/java-17/bin");
    // canonical() resolves QV_JAVA first, so the link points straight at the real binary even when
    // that path is itself a link or is relative to the working directory.
    fs::create_symlink(fs::canonical(QV_JAVA), data_ / "runtimes/java-17/bin/java");
    qv::testsupport::WriteFile(data_ / "config.json",
                               R"({"source":"official","onboarded":true,"tosAccepted":true})");
  }

  // Environment for the program under test. The connect list sends the outside host names to the
  // loopback fakes, the CA file lets the certificates issued for those names verify, and the
  // configuration home inside the temporary folder keeps the user's own settings out of the test.
  std::map<std::string, std::string> Env() {
    return {{"QUARVANE_CONNECT_TO", mojang_.ConnectTo() + "," + files_.ConnectTo(kHosts)},
            {"QUARVANE_CA_FILE", ca_.CaPem().string()},
            {"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()}};
  }

  // Writes a Modrinth pack around the given file list and returns its path. The path is the same
  // on each call, so a second call in one test would replace the first pack. Minecraft is the sole
  // dependency, with no loader, which is why the upload reports the core as vanilla.
  fs::path Pack(const json& files, bool with_overrides = true) {
    json index = {{"formatVersion", 1}, {"game", "minecraft"},
                  {"versionId", "1.0"}, {"name", "Test Pack"},
                  {"files", files},     {"dependencies", {{"minecraft", "1.20.1"}}}};
    qv::testsupport::ZipBuilder z;
    z.File("modrinth.index.json", index.dump());
    if (with_overrides) {
      // The first override is an ordinary file that has to arrive in the server. The next two
      // carry names the program writes itself, so their content must not replace the program's
      // own.
      z.File("overrides/config/a.toml", "a = 1\n");
      z.File("overrides/run.bat", "@echo the pack's own script\r\n");
      z.File("overrides/instance.json", "{}");
    }
    return z.Write(tmp_.path() / "pack.mrpack");
  }

  // Sends the import form as the web page would and returns status and parsed body. If no HTTP
  // answer comes, the result is a default Reply. The consent is a string and not a bool so that a
  // test can send a spelling other than "true".
  qv::testsupport::Reply Upload(Program& p, const fs::path& pack, const std::string& name, int port,
                                bool whitelist = false, const std::string& eula = "true") {
    httplib::Client c("127.0.0.1", p.port());
    // The route's answer already describes the pack, so it comes after the whole upload has been
    // received and looked into; a large archive on a busy machine needs the long wait.
    c.set_read_timeout(120, 0);
    // Only the first part has a file name and a content type; the others are plain form fields,
    // and numbers and flags travel as text.
    httplib::MultipartFormDataItems items = {
        {"file", ReadFile(pack), pack.filename().string(), "application/octet-stream"},
        {"whitelist", whitelist ? "true" : "false", "", ""},
        {"name", name, "", ""},
        {"xmxMb", "1024", "", ""},
        {"port", std::to_string(port), "", ""},
        {"eula", eula, "", ""}};
    auto r = c.Post("/api/import/modpack", httplib::Headers{{"X-Token", p.token()}}, items);
    qv::testsupport::Reply out;
    if (!r) return out;
    out.status = r->status;
    // Parsing with exceptions turned off makes a body that is not JSON a discarded value, so the
    // test fails at its own assertion, with its message, and not through a throw in here.
    out.body = json::parse(r->body, nullptr, false);
    return out;
  }

  // The order of these members matters: the certificate authority has to exist before mojang_ and
  // files_, which are built from it, and the temporary folder, declared first, is destroyed last.
  qv::testsupport::TempDir tmp_;
  fs::path data_;
  qv::fakes::TestCa ca_;
  qv::fakes::MojangFake mojang_{ca_};
  // One loopback host for every outside file server, the CurseForge API and Fabric's metadata.
  inline static const std::vector<std::string> kHosts = {"cdn.modrinth.com", "files.example.net",
                                                         "api.curseforge.com", "edge.forgecdn.net",
                                                         "meta.fabricmc.net"};
  // One certificate covers all the names in kHosts, and routes are told apart by method and path
  // alone. Paths must therefore be distinct across hosts: the tests use /data/ for the Modrinth
  // host and /x/ for the unlisted one.
  qv::fakes::FakeHttp files_{ca_.Issue(kHosts)};
  // Both bodies begin with PK, the first two bytes of a zip archive, but are filler after that.
  // They differ in letter and length (5002 and 3002 bytes), so a mixed-up file shows in a
  // comparison.
  std::string good_ = "PK" + std::string(5000, 'g');
  std::string other_ = "PK" + std::string(3000, 'o');
};

// The pack has no files to download, so the outcome depends on the overrides alone: the properties
// file is taken over, with its RCON switch turned off on the way.
TEST_F(ImportTest, APacksOwnRconIsSwitchedOff) {
  // Everyone who has the pack knows the password its server.properties brings.
  json index = {{"formatVersion", 1}, {"game", "minecraft"},      {"versionId", "1.0"},
                {"name", "Rcon Pack"},  {"files", json::array()}, {"dependencies", {{"minecraft", "1.20.1"}}}};
  qv::testsupport::ZipBuilder z;
  z.File("modrinth.index.json", index.dump());
  z.File("overrides/server.properties", "motd=Pack\nenable-rcon=true\nrcon.password=everyone-knows\n");
  fs::path pack = z.Write(tmp_.path() / "rcon.mrpack");
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  auto up = Upload(p, pack, "rcon", qv::fakeserver::FreeTcpPort());
  ASSERT_EQ(up.status, 200) << up.body.dump();
  auto t = p.WaitTask(up.body["data"]["taskId"]);
  ASSERT_EQ(t.value("error", ""), "") << t.dump(1);
  std::string props = ReadFile(data_ / "servers" / "rcon" / "server.properties");
  // Checking for the new value and for the absence of the old one rules out a line merely appended
  // after the pack's own; the motd shows that the rest of the file was kept.
  EXPECT_NE(props.find("enable-rcon=false"), std::string::npos) << props;
  EXPECT_EQ(props.find("enable-rcon=true"), std::string::npos) << props;
  EXPECT_NE(props.find("motd=Pack"), std::string::npos) << props;
  // The switch must not happen silently: the finished task has to mention RCON somewhere in its
  // log or warnings.
  EXPECT_NE(t.dump().find("RCON"), std::string::npos) << t.dump(1);
}

TEST_F(ImportTest, ANameThatDiffersOnlyInCaseFromAServerIsRefusedForEveryKindOfPack) {
  // The existing server is on disk before the program starts, so it is found by the program's own
  // scan and not created through the API.
  qv::testsupport::MakeFakeServer(data_ / "servers", "Packed");
  fs::path mrpack = Pack(json::array());
  // A server archive: a vanilla server jar (as its manifest and version.json tell) and its files.
  fs::path jar = qv::testsupport::ZipBuilder()
                     .File("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\nMain-Class: net.minecraft.server.Main\r\n")
                     .File("version.json", R"({"id":"1.20.1"})")
                     .Write(tmp_.path() / "server.jar");
  qv::testsupport::ZipBuilder z;
  z.File("server.properties", "server-port=25565\n");
  z.File("server.jar", ReadFile(jar));
  fs::path server_zip = z.Write(tmp_.path() / "server.zip");
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  // Each kind of pack tries another spelling of the same name. On a case-sensitive file system
  // neither "packed" nor "PACKED" collides with the folder "Packed", so the refusal has to come
  // from a comparison that ignores case.
  for (const auto& [pack, name] :
       std::vector<std::pair<fs::path, std::string>>{{mrpack, "packed"}, {server_zip, "PACKED"}}) {
    auto up = Upload(p, pack, name, qv::fakeserver::FreeTcpPort());
    EXPECT_EQ(up.status, 400) << pack << " " << up.body.dump();
    // The message quotes the name of the existing server as it is spelled on disk, not the one
    // that was typed in.
    EXPECT_EQ(up.body["error"],
              "已经有一个名字只差大小写的服务器「Packed」，两台服务器的名字不能只差大小写，请换一个名字")
        << pack;
  }
  // Comparing the whole folder listing also catches a half-made folder under any other name.
  std::vector<std::string> folders;
  for (auto& e : fs::directory_iterator(data_ / "servers")) folders.push_back(e.path().filename());
  EXPECT_EQ(folders, std::vector<std::string>{"Packed"});
  std::error_code ec;
  // The import cache may not exist at all after a refusal, and is_empty must not be asked about a
  // missing folder, hence the test for existence in front of it.
  EXPECT_TRUE(!fs::exists(data_ / "cache" / "import") || fs::is_empty(data_ / "cache" / "import", ec));
  // The refusal comes before a task is created; otherwise a failed task would be listed here.
  EXPECT_EQ(p.Call("GET", "/api/tasks").body["data"].size(), 0u);
}

// Runs in two phases on one data folder. The first Program imports the pack and settles files
// through the task; the inner block ends it, and a second Program has to find the rest from what
// was stored on disk.
TEST_F(ImportTest, PackBecomesServerAndItsUnresolvedFilesAreSettled) {
  // One file for each outcome: good.jar verifies, bad.jar comes from a listed host with the wrong
  // bytes, and other.jar would verify but lies on a host that is not listed.
  json files = json::array(
      {FileEntry("mods/good.jar", Sha1Hex(good_), "https://cdn.modrinth.com/data/good.jar",
                 good_.size()),
       FileEntry("mods/bad.jar", Sha1Hex("the real one"), "https://cdn.modrinth.com/data/bad.jar", 12),
       FileEntry("mods/other.jar", Sha1Hex(other_), "https://files.example.net/x/other.jar",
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
    // At upload time only the hosts are known: two files are due for download and one already
    // waits for the user. The mismatch of bad.jar shows after its download, which raises the count
    // to two in the finished task.
    EXPECT_EQ(d["pack"]["files"], 2);
    EXPECT_EQ(d["pack"]["pending"], 1);
    task_id = d["taskId"];
    auto t = p.WaitTask(task_id);
    ASSERT_EQ(t.value("error", ""), "") << t.dump(1);
    ASSERT_EQ(t["pending"].size(), 2u) << t.dump(1);
    // Ids follow the order in which files were set aside. The unlisted host is noticed before any
    // download, so other.jar is p1 although it stands last in the pack, and bad.jar becomes p2.
    EXPECT_EQ(t["pending"][0]["id"], "p1");
    EXPECT_EQ(t["pending"][0]["path"], "mods/other.jar");
    EXPECT_EQ(t["pending"][0]["reason"], "host");
    EXPECT_EQ(t["pending"][0]["host"], "files.example.net");
    EXPECT_EQ(t["pending"][0]["options"], json::array({"local", "skip", "trust"}));
    EXPECT_EQ(t["pending"][1]["path"], "mods/bad.jar");
    EXPECT_EQ(t["pending"][1]["reason"], "hash");
    // A file with the wrong hash cannot be settled by trusting its host, since the host was
    // already accepted and its bytes were the trouble; the choice is to skip it or to supply a
    // local copy.
    EXPECT_EQ(t["pending"][1]["options"], json::array({"skip", "local"}));

    fs::path dir = data_ / "servers" / "pack";
    EXPECT_EQ(ReadFile(dir / "mods/good.jar"), good_);
    EXPECT_FALSE(fs::exists(dir / "mods/bad.jar"));
    EXPECT_EQ(ReadFile(dir / "config/a.toml"), "a = 1\n");
    // The server does have a run.bat and an instance.json, but with the program's content: the
    // pack's script text is absent and the settings carry the name from the form, where the pack
    // had an empty object.
    EXPECT_EQ(ReadFile(dir / "run.bat").find("the pack's own script"), std::string::npos);
    EXPECT_NE(ReadFile(dir / "instance.json").find("\"name\": \"pack\""), std::string::npos);
    // The open files are recorded twice: as JSON, which the program reads again after a restart,
    // and as a text list in the server folder for the user, here with two entries still open.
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
    // The id p9 does not exist. The batch is still answered with 200, because success is reported
    // per item and in the order of the request, and one unknown id must not hold back the others.
    auto r = p.Call("POST", "/api/import/pending/" + task_id, batch.dump());
    ASSERT_EQ(r.status, 200) << r.body.dump();
    auto res = r.body["data"]["resolved"];
    EXPECT_TRUE(res[0]["ok"]) << res.dump();
    EXPECT_TRUE(res[1]["ok"]);
    EXPECT_EQ(res[1]["note"], "已跳过（没有装上，以后还能在这台服务器的详情页里再处理）");
    EXPECT_FALSE(res[2]["ok"]);
    EXPECT_EQ(res[2]["note"], "没有这一项（可能刚处理过）");
    // A skipped file no longer counts as pending, so the list is empty although only one of the
    // two files was installed.
    EXPECT_EQ(r.body["data"]["pending"].size(), 0u);
    EXPECT_EQ(ReadFile(dir / "mods/other.jar"), other_);
    // Trusting a file's host is remembered in the configuration, beyond this one import.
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
  // Skipping was not final: the file moved from the pending list to the skipped list, where a
  // local copy is the one option left.
  ASSERT_EQ(v.body["data"]["skipped"].size(), 1u);
  EXPECT_EQ(v.body["data"]["skipped"][0]["options"], json::array({"local"}));
  // Tasks do not outlive the program, so the old task id now answers 404 and the route of the
  // server itself has to be used.
  EXPECT_EQ(
      p.Call("POST", "/api/import/pending/" + task_id, R"({"items":[{"id":"p2","act":"skip"}]})")
          .status,
      404);
  // The copy lies under plugins/ while the pack wants mods/bad.jar, and its text does not match
  // the declared hash. It is accepted all the same, as the user's own choice, and lands at the
  // path the pack names.
  fs::path old = tmp_.path() / "old";
  qv::testsupport::WriteFile(old / "plugins/bad.jar", "my own copy");
  json local = {{"items", {{{"id", "p2"}, {"act", "local"}, {"path", old.string()}}}}};
  auto r = p.Call("POST", "/api/instances/pack/import-pending", local.dump());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_TRUE(r.body["data"]["resolved"][0]["ok"]) << r.body.dump();
  EXPECT_EQ(r.body["data"]["skipped"].size(), 0u);
  fs::path dir = data_ / "servers" / "pack";
  EXPECT_EQ(ReadFile(dir / "mods/bad.jar"), "my own copy");
  // With the last skipped file settled nothing is left to list, so both the stored record and the
  // user's text file have to disappear.
  EXPECT_FALSE(fs::exists(dir / ".quarvane/import-pending.json"));
  EXPECT_FALSE(fs::exists(dir / "导入待决清单.txt"));

  // The imported server starts.
  ASSERT_EQ(p.Call("POST", "/api/instances/pack/start").status, 200);
  // A Minecraft server prints "Done (" with its startup time once it is ready. The wait is long
  // because a JVM has to start first.
  EXPECT_TRUE(p.ConsoleShows("pack", "Done (", std::chrono::seconds(90)));
  p.Call("POST", "/api/instances/pack/stop");
}

// The pack has thirteen files, and the first one fails. Two counters tell the story: the highest
// number of requests held at once, and how many of the slow downloads were begun at all.
TEST_F(ImportTest, AtMostSixDownloadsAndNoneAfterAFailure) {
  // Every download is held long enough to overlap the others; the failing one answers 404 to
  // each of the downloader's attempts and is given up while the first five still run.
  std::atomic<int> running{0}, most{0}, slow_started{0};
  // Wraps a reply so that the request is held for a while and counted meanwhile. The hold time and
  // the reply are copied into the handler, as they must outlive this call; the counters are shared
  // by reference.
  auto held = [&](std::chrono::milliseconds hold, qv::fakes::Reply reply) {
    return [&, hold, reply](const qv::fakes::Request&) {
      int now = ++running;
      // Raises the peak without a lock. When the exchange fails, m is reloaded with the current
      // peak: with now = 4 and a peak of 3, another thread may store 5 first, and then 4 > 5 ends
      // the loop and the higher value stays.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(hold);
      --running;
      return reply;
    };
  };
  // Slow requests are counted apart from the failing one, because the peak alone would not show
  // whether a new download was begun after the failure.
  files_.Handle(
      "GET", "/data/slow.jar",
      [&, h = held(std::chrono::seconds(15), {.body = good_})](const qv::fakes::Request& r) {
        ++slow_started;
        return h(r);
      });
  files_.Handle("GET", "/data/gone-slowly.jar",
                held(std::chrono::seconds(1), qv::fakes::Reply::Text("gone", 404)));
  // The failing file stands first so that it is among the first six downloads and fails while the
  // others are still held.
  json files = json::array(
      {FileEntry("mods/gone.jar", Sha1Hex("x"), "https://cdn.modrinth.com/data/gone-slowly.jar", 1)});
  // Twelve entries share one URL but have different target paths, so each of them would be a
  // download of its own.
  for (int i = 0; i < 12; i++) {
    files.push_back(FileEntry(fmt::format("mods/good{}.jar", i), Sha1Hex(good_),
                              "https://cdn.modrinth.com/data/slow.jar", good_.size()));
  }
  fs::path pack = Pack(files, false);
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  auto up = Upload(p, pack, "broken", qv::fakeserver::FreeTcpPort());
  ASSERT_EQ(up.status, 200) << up.body.dump();
  auto t = p.WaitTask(up.body["data"]["taskId"]);
  EXPECT_NE(t.value("error", "").find("下载 mods/gone.jar 失败: "), std::string::npos) << t.dump(1);
  // The peak of six is the failing download plus five slow ones. The count of slow starts stays at
  // five because neither the slot freed by the failure nor those freed later are filled again.
  EXPECT_EQ(most.load(), 6);
  EXPECT_EQ(slow_started.load(), 5);
  EXPECT_EQ(t["pending"].size(), 0u);
  EXPECT_FALSE(fs::exists(data_ / "servers" / "broken"));
  EXPECT_TRUE(fs::is_empty(data_ / "cache" / "import"));
  // The name is free again.
  auto list = p.Call("GET", "/api/instances");
  EXPECT_EQ(list.body["data"].size(), 0u);
}

// Imports the same pack twice into one running program, first without a key and then with one, so
// that the key is the only difference between the two outcomes.
TEST_F(ImportTest, CurseForgePackWithoutAndWithAKey) {
  // Fabric's metadata for the server the pack asks for.
  files_.Route("GET", "/v2/versions/installer",
               qv::fakes::Reply::Json(R"([{"version":"1.0.1","stable":true}])"));
  // The path is made of the Minecraft version, the loader version from the manifest's
  // "fabric-0.15.0", and the installer version that the route above returns.
  files_.Route("GET", "/v2/versions/loader/1.20.1/0.15.0/1.0.1/server/jar",
               qv::fakes::Reply{.body = "PK" + std::string(50000, 'f')});
  // The CurseForge API with one key, and its file host.
  std::string jei = "PK" + std::string(2000, 'j'), shader = "PK" + std::string(1500, 's'),
              faithful = "PK" + std::string(1800, 'r');
  // Describes a file as the API would, with the length and SHA-1 taken from the bytes the fake
  // host serves, so these downloads verify.
  auto file = [](int id, const std::string& name, const std::string& bytes) {
    return json{{"id", id},
                {"fileName", name},
                {"downloadUrl", fmt::format("https://edge.forgecdn.net/files/{}/{}", id, name)},
                {"fileLength", bytes.size()},
                {"hashes", {{{"value", Sha1Hex(bytes)}, {"algo", 1}}}}};
  };
  json cf_files = {file(11, "jei.jar", jei), file(22, "shader.zip", shader),
                   file(33, "faithful.zip", faithful)};
  // The class ids decide the target folder. As the checks at the end show, 6 leads to mods, 6552
  // to shaderpacks and 12 to resourcepacks.
  json cf_projects = {{{"id", 1}, {"name", "JEI"}, {"classId", 6}},
                      {{"id", 2}, {"name", "Shader"}, {"classId", 6552}},
                      {{"id", 3}, {"name", "Faithful"}, {"classId", 12}}};
  // Answers with fixed data whatever ids the request asks for, but only when the key matches; any
  // other request gets 403, so a key that is not passed on makes the second import fail to resolve
  // its files.
  auto api = [](json data) {
    return [data](const qv::fakes::Request& r) {
      if (r.Header("x-api-key") != "cf-test-key") return qv::fakes::Reply::Json("{}", 403);
      return qv::fakes::Reply::Json(json{{"data", data}}.dump());
    };
  };
  files_.Handle("POST", "/v1/mods/files", api(cf_files));
  files_.Handle("POST", "/v1/mods", api(cf_projects));
  files_.Route("GET", "/files/11/jei.jar", qv::fakes::Reply{.body = jei});
  files_.Route("GET", "/files/22/shader.zip", qv::fakes::Reply{.body = shader});
  files_.Route("GET", "/files/33/faithful.zip", qv::fakes::Reply{.body = faithful});

  json manifest = {
      {"manifestType", "minecraftModpack"},
      {"name", "CF Pack"},
      {"overrides", "overrides"},
      {"minecraft",
       {{"version", "1.20.1"}, {"modLoaders", {{{"id", "fabric-0.15.0"}, {"primary", true}}}}}},
      {"files",
       {{{"projectID", 1}, {"fileID", 11}, {"required", true}},
        {{"projectID", 2}, {"fileID", 22}, {"required", true}},
        {{"projectID", 3}, {"fileID", 33}, {"required", true}}}}};
  fs::path pack = qv::testsupport::ZipBuilder()
                      .File("manifest.json", manifest.dump())
                      .File("overrides/config/cf.toml", "cf = 1\n")
                      .Write(tmp_.path() / "cf.zip");

  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  // Without a key nothing asks the API; every file waits for the user.
  auto up = Upload(p, pack, "nokey", qv::fakeserver::FreeTcpPort());
  ASSERT_EQ(up.status, 200) << up.body.dump();
  EXPECT_EQ(up.body["data"]["pack"]["format"], "curseforge");
  auto t = p.WaitTask(up.body["data"]["taskId"]);
  ASSERT_EQ(t.value("error", ""), "") << t.dump(1);
  // The count tells an import that never asked from one that asked and was turned away with 403;
  // the pending list could look alike in both cases.
  EXPECT_EQ(files_.Count("POST", "/v1/mods/files"), 0u);
  ASSERT_EQ(t["pending"].size(), 3u) << t.dump(1);
  // Without the API neither file names nor classes are known, so each path is a placeholder under
  // mods/ made from the two ids. Printing i + 1 twice gives the file id: project 3 has file 33.
  for (int i = 0; i < 3; i++) {
    auto item = t["pending"][i];
    EXPECT_EQ(item["path"],
              fmt::format("mods/（CurseForge 项目 {}，文件 {}{}）", i + 1, i + 1, i + 1));
    EXPECT_EQ(item["reason"], "cf");
    EXPECT_EQ(item["note"],
              "没有填 CurseForge API Key，不能自动下载。保留本地已有的文件，或者手动放一份");
    EXPECT_EQ(item["options"], json::array({"skip", "local"}));
  }
  // Stays null if no warning has the wanted kind, which the is_object check below turns into a
  // clear failure before its fields are read.
  json warn;
  for (auto& w : t["warnings"])
    if (w["kind"] == "cf-unresolved") warn = w;
  ASSERT_TRUE(warn.is_object()) << t["warnings"].dump();
  EXPECT_EQ(warn["title"], "3 个文件需手动补装");
  ASSERT_EQ(warn["items"].size(), 3u);
  // The link is built from the project id alone, as nothing else about the project is known
  // without a key.
  EXPECT_EQ(warn["items"][0]["url"], "https://www.curseforge.com/minecraft/mc-mods/projects/1");
  fs::path dir = data_ / "servers" / "nokey";
  std::string report = ReadFile(dir / "未解析模组清单.txt");
  EXPECT_TRUE(
      report.starts_with("以下文件无法自动下载，请从链接手动下载后放进写明的文件夹：\r\n\r\n"))
      << report;
  EXPECT_NE(report.find("mods/（CurseForge 项目 3，文件 33）\r\n"), std::string::npos) << report;
  EXPECT_EQ(ReadFile(dir / "config/cf.toml"), "cf = 1\n");

  // With the key the files land in the folders of their class.
  ASSERT_EQ(p.Call("PUT", "/api/config", R"({"cfApiKey":"cf-test-key"})").status, 200);
  up = Upload(p, pack, "withkey", qv::fakeserver::FreeTcpPort());
  ASSERT_EQ(up.status, 200) << up.body.dump();
  t = p.WaitTask(up.body["data"]["taskId"]);
  ASSERT_EQ(t.value("error", ""), "") << t.dump(1);
  EXPECT_EQ(t["pending"].size(), 0u) << t.dump(1);
  dir = data_ / "servers" / "withkey";
  EXPECT_EQ(ReadFile(dir / "mods/jei.jar"), jei);
  EXPECT_EQ(ReadFile(dir / "shaderpacks/shader.zip"), shader);
  EXPECT_EQ(ReadFile(dir / "resourcepacks/faithful.zip"), faithful);
  // The text list exists only when something was left unresolved, so a fully resolved import must
  // not write one.
  EXPECT_FALSE(fs::exists(dir / "未解析模组清单.txt"));
  EXPECT_NE(t["log"].dump().find("资源包 1 个进 resourcepacks，光影 1 个进 shaderpacks"),
            std::string::npos)
      << t["log"].dump();
  // The stored configuration must not contain the key as plain text.
  EXPECT_EQ(ReadFile(data_ / "config.json").find("cf-test-key"), std::string::npos);
}

// Tries to settle files whose paths the pack chose badly. The order matters: the slow download
// runs first and must finish, both to show that batches exclude each other and to show that a
// later batch can still write.
TEST_F(ImportTest, UnresolvedFilesLandOnlyWhereModsBelong) {
  std::string slow = "slow = true\n";
  // The delay of four seconds keeps the first batch busy long enough for a second request to meet
  // it.
  files_.Route("GET", "/x/slow.toml",
               qv::fakes::Reply{.body = slow, .delay = std::chrono::seconds(4)});
  // These entries have no route on the fake host and need none: the host is not listed, so the
  // program leaves them to the user without a request.
  auto host = [](const std::string& path) {
    return FileEntry(path, Sha1Hex("whatever"), "https://files.example.net/x/" + path, 8);
  };
  json files = json::array({host("world/region/r.0.0.mca"), host("logs/latest.log"),
                            host("top.jar"), host("mods/a.jar")});
  files.push_back(FileEntry("config/slow.toml", Sha1Hex(slow), "https://files.example.net/x/slow.toml",
                            slow.size()));
  files.push_back(host("config/extra.toml"));
  fs::path pack = Pack(files, false);
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  auto up = Upload(p, pack, "strict", qv::fakeserver::FreeTcpPort());
  ASSERT_EQ(up.status, 200) << up.body.dump();
  std::string task_id = up.body["data"]["taskId"];
  auto t = p.WaitTask(task_id);
  ASSERT_EQ(t.value("error", ""), "") << t.dump(1);
  // A file for the logs folder is one of the program's own and never even waits.
  ASSERT_EQ(t["pending"].size(), 5u) << t.dump(1);
  // The logs entry is dropped before ids are given out, so the rest are numbered p1 world, p2
  // top.jar, p3 mods/a.jar, p4 config/slow.toml and p5 config/extra.toml; index 3 is p4.
  EXPECT_EQ(t["pending"][3]["path"], "config/slow.toml");
  fs::path dir = data_ / "servers" / "strict";
  // The mods folder is a link to a folder outside the server.
  fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside);
  // The link replaces the real mods folder after the import, so the path mods/a.jar still looks
  // proper and only following the link would reveal that it leaves the server.
  fs::remove_all(dir / "mods");
  fs::create_directory_symlink(outside, dir / "mods");

  // A download in progress holds every other batch back at once.
  qv::testsupport::Reply trusted;
  // The call does not return until the download is done, so it runs on a thread of its own while
  // the main thread sends the competing batch.
  std::thread trust([&] {
    trusted = p.Call("POST", "/api/import/pending/" + task_id,
                     json{{"items",
                           {{{"id", "p4"},
                             {"act", "trust"},
                             {"url", "https://files.example.net/x/slow.toml"},
                             {"ack", true}}}}}
                         .dump());
  });
  // Once the request has reached the fake host the first batch is certainly at work; a fixed sleep
  // could send the second batch too early.
  ASSERT_TRUE(Eventually([&] { return files_.Count("GET", "/x/slow.toml") > 0; }));
  auto busy =
      p.Call("POST", "/api/import/pending/" + task_id, R"({"items":[{"id":"p1","act":"skip"}]})");
  // The thread writes trusted, so it has to be joined before that reply is read.
  trust.join();
  EXPECT_EQ(busy.status, 400);
  EXPECT_NE(busy.body.dump().find("上一批待处理的文件还在处理"), std::string::npos)
      << busy.body.dump();
  ASSERT_EQ(trusted.status, 200) << trusted.body.dump();
  EXPECT_TRUE(trusted.body["data"]["resolved"][0]["ok"]) << trusted.body.dump();
  EXPECT_EQ(ReadFile(dir / "config/slow.toml"), slow);

  // A local folder holding every file: none goes into the world, the top of the folder or
  // through the link, and the logs folder stays untouched; the configuration file is placed
  // (the download before left the server's settings free).
  fs::path source = tmp_.path() / "source";
  for (auto rel :
       {"world/region/r.0.0.mca", "logs/latest.log", "top.jar", "mods/a.jar", "config/extra.toml"})
    qv::testsupport::WriteFile(source / rel, "local copy");
  json batch = {{"items", json::array()}};
  // p4 was settled by the download and is left out. The results come back in this order, so the
  // first three are the refused paths and the fourth is the configuration file.
  for (auto id : {"p1", "p2", "p3", "p5"})
    batch["items"].push_back({{"id", id}, {"act", "local"}, {"path", source.string()}});
  auto r = p.Call("POST", "/api/import/pending/" + task_id, batch.dump());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  auto res = r.body["data"]["resolved"];
  ASSERT_EQ(res.size(), 4u) << r.body.dump();
  for (int i = 0; i < 3; i++) EXPECT_FALSE(res[i]["ok"]) << res[i].dump();
  EXPECT_TRUE(res[3]["ok"]) << res[3].dump();
  EXPECT_EQ(ReadFile(dir / "config/extra.toml"), "local copy");
  // A refused item is not lost: the three files stay pending and can still be settled another way.
  EXPECT_EQ(r.body["data"]["pending"].size(), 3u);
  EXPECT_FALSE(fs::exists(dir / "world/region/r.0.0.mca"));
  EXPECT_FALSE(fs::exists(dir / "logs/latest.log"));
  EXPECT_FALSE(fs::exists(dir / "top.jar"));
  // Looking into the link's target shows whether anything was written through it, which a check on
  // the server folder alone would miss.
  EXPECT_TRUE(fs::is_empty(outside));
}

// Sends only the head of a request and returns the status the program answers with.
int HeadOnlyStatus(int port, const std::string& head) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Limits the wait for an answer to 30 seconds, so a program that keeps waiting for the announced
  // body yields status 0 here and not a test that hangs.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Zero stands for no usable answer, whether the connection, the sending or the receiving failed,
  // and no HTTP status equals it.
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    // In "HTTP/1.1 413 ..." the version and the space take nine characters, so the code stands at
    // offsets 9 to 11 and the reply has to reach past them.
    if (n > 12) status = std::atoi(std::string(buf + 9, 3).c_str());
  }
  ::close(fd);
  return status;
}

TEST_F(ImportTest, UploadRouteRefusesWhatItCannotTake) {
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  // Five GiB announced: refused before any of the body is read.
  std::string head = fmt::format(
      "POST /api/import/modpack HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: {}\r\n"
      "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: {}\r\n\r\n--XyZ\r\n",
      p.token(), 5LL << 30);
  // The shift gives 5,368,709,120, which needs a 64-bit type. Since the body is never sent, a 413
  // can only come from the announced length.
  EXPECT_EQ(HeadOnlyStatus(p.port(), head), 413);
  // "TRUE" is not the consent the form sends; a file that is no archive is refused. Neither
  // leaves its upload behind.
  fs::path pack = Pack(json::array());
  // The pack itself is valid and has no files, so the spelling of the consent is the one reason
  // left for a refusal.
  auto r = Upload(p, pack, "shouty", qv::fakeserver::FreeTcpPort(), false, "TRUE");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.value("error", ""), "需要同意 Minecraft EULA 才能开服") << r.body.dump();
  qv::testsupport::WriteFile(tmp_.path() / "junk.mrpack", "no archive at all");
  r = Upload(p, tmp_.path() / "junk.mrpack", "junk", qv::fakeserver::FreeTcpPort());
  EXPECT_EQ(r.status, 400) << r.body.dump();
  // Both uploads had been stored by the time they were refused, so this covers the clean-up on two
  // different ways out.
  EXPECT_TRUE(fs::is_empty(data_ / "cache" / "import"));
}

// The cancel has to arrive in the middle of unpacking, so the archive is made large in file count
// and the test waits for the first world files before it cancels.
TEST_F(ImportTest, CancelWhileUnpackingLeavesNoServer) {
  // A vanilla server jar as the recognition reads it, and a world of many small files.
  std::string jar =
      qv::testsupport::ZipBuilder()
          .File("META-INF/MANIFEST.MF",
                "Manifest-Version: 1.0\r\nMain-Class: net.minecraft.bundler.Main\r\n\r\n")
          .File("META-INF/versions.list", "abc\t1.20.1\tversions/1.20.1/server-1.20.1.jar\n")
          .Bytes(tmp_.path() / "scratch.jar");
  qv::testsupport::RawZip z;
  z.AddStored("server.jar", jar, static_cast<uint32_t>(jar.size()));
  z.AddStored("server.properties", "server-port=25565\n", 18);
  std::string block(2048, 'w');
  // Twenty thousand files of 2048 bytes come to about 41 MB. Creating that many files takes time,
  // which leaves room for the cancel request.
  for (int i = 0; i < 20000; i++) z.AddStored(fmt::format("world/data/f{}.dat", i), block, 2048);
  fs::path zip = z.Write(tmp_.path() / "big server.zip");
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  auto up = Upload(p, zip, "cancelled", qv::fakeserver::FreeTcpPort());
  ASSERT_EQ(up.status, 200) << up.body.dump();
  std::string id = up.body["data"]["taskId"];
  fs::path dir = data_ / "servers" / "cancelled";
  // The folder appearing means that unpacking has begun; cancelling earlier would test a task that
  // had not yet written anything to take back.
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir / "world/data"); }));
  ASSERT_EQ(p.Call("POST", "/api/tasks/" + id + "/cancel").status, 200);
  auto t = p.WaitTask(id);
  EXPECT_EQ(t.value("error", ""), "已取消，没有创建服务器") << t.dump(1);
  // The log line that reports finished unpacking must be missing. It shows that the cancel really
  // struck during the unpacking and not after it.
  EXPECT_EQ(t["log"].dump().find("解压了"), std::string::npos) << t["log"].dump();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::is_empty(data_ / "cache" / "import"));
  EXPECT_EQ(p.Call("GET", "/api/instances").body["data"].size(), 0u);
}

// Builds a real installation first, packs it under one wrapper folder and imports it, so the
// checks cover both what must come through unchanged and what must be left out or rewritten.
TEST_F(ImportTest, ServerArchiveIsUnpackedAsItIsAndStarts) {
  // A Forge server as its installer leaves it, inside one wrapper folder, with files of its own
  // that must not come along and names Windows cannot hold.
  fs::path src = tmp_.path() / "src";
  fs::create_directories(src);
  fs::copy_file(QV_FORGEINSTALLER_JAR, src / "forge-1.20.1-47.2.0-installer.jar");
  // The installer is run from inside src so that the server is laid out there. The quotes keep
  // paths with spaces in one piece, and the output is dropped to keep the test log short.
  std::string cmd = "cd '" + src.string() + "' && '" + QV_JAVA +
                    "' -jar forge-1.20.1-47.2.0-installer.jar --installServer >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::remove(src / "forge-1.20.1-47.2.0-installer.jar");
  qv::testsupport::WriteFile(src / "server.properties",
                             "server-port=25565\nwhite-list=false\nonline-mode=false\n");
  qv::testsupport::WriteFile(src / "run.bat", "the archive's own script");
  qv::testsupport::WriteFile(src / "instance.json", R"({"name":"other"})");
  // A record of open files from another installation; if it came along, the new server would seem
  // to have files waiting.
  qv::testsupport::WriteFile(src / ".quarvane/import-pending.json", "{}");
  qv::testsupport::WriteFile(src / "aux.txt", "device name");
  std::string level(70000, '\0');
  // Steps of 7 run through all 256 byte values, since 7 and 256 share no factor, so zero bytes and
  // line endings occur as well. At 70000 bytes the file is also longer than 64 KiB.
  for (size_t i = 0; i < level.size(); i++) level[i] = static_cast<char>(i * 7);
  qv::testsupport::WriteFile(src / "world/level.dat", level);
  qv::testsupport::ZipBuilder z;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    z.File("My Server/" + fs::relative(e.path(), src).generic_string(), ReadFile(e.path()));
  }
  // The twins are added straight to the archive, so the test does not depend on a file system that
  // can hold both. The order counts: the first one is to be kept and the second left out.
  z.File("My Server/config/Twin.toml", "first").File("My Server/config/twin.toml", "second");
  fs::path zip = z.Write(tmp_.path() / "server.zip");

  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  int port = qv::fakeserver::FreeTcpPort();
  auto up = Upload(p, zip, "unpacked", port, true);
  ASSERT_EQ(up.status, 200) << up.body.dump();
  EXPECT_EQ(up.body["data"]["pack"]["format"], "server");
  auto t = p.WaitTask(up.body["data"]["taskId"]);
  ASSERT_EQ(t.value("error", ""), "") << t.dump(1);
  EXPECT_EQ(t["kind"], "server-in");
  std::string log = t["log"].dump();
  // What was changed or left out has to be told to the user: the wrapper folder that was removed,
  // the file named like a Windows device, and the second of the twins.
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
  // The settings come from the form and from the unpacked files, not from the archive's
  // instance.json, which named the server "other". The start entry points at the argument file
  // that the Forge installer left under libraries.
  EXPECT_NE(settings.find("\"name\": \"unpacked\""), std::string::npos) << settings;
  EXPECT_NE(settings.find("args:libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt"),
            std::string::npos)
      << settings;
  std::string props = ReadFile(dir / "server.properties");
  // Port and whitelist from the form win over the archive's server.properties, which had 25565 and
  // false.
  EXPECT_NE(props.find("server-port=" + std::to_string(port)), std::string::npos) << props;
  EXPECT_NE(props.find("white-list=true"), std::string::npos) << props;
  EXPECT_TRUE(fs::is_empty(data_ / "cache" / "import"));
  ASSERT_EQ(p.Call("POST", "/api/instances/unpacked/start").status, 200);
  EXPECT_TRUE(p.ConsoleShows("unpacked", "Done (", std::chrono::seconds(90)));
  p.Call("POST", "/api/instances/unpacked/stop");
}

}  // namespace
