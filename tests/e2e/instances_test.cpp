// The built program with servers laid out as users and crashes leave them: odd lines in
// server.properties, worlds linked to another disk, instance documents in the recorded forms,
// planted backups and the leftovers of a crash.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "base/nlohmann.h"
#include "support/mojang.h"
#include "support/program.h"
#include "support/servers.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::testsupport::Program;
using qv::testsupport::ReadFile;
using qv::testsupport::TempDir;
using qv::testsupport::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void MakeZip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(p.parent_path());
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

class InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_ / "data";
    dir_ = qv::testsupport::MakeFakeServer(data_ / "servers", "A");
    // The instance document as written by hand or an earlier release: a creation time in
    // +08:00 and the world's origin in the plain recorded form.
    auto doc = nlohmann::ordered_json::parse(ReadFile(dir_ / "instance.json"));
    doc["createdAt"] = "2026-03-04T05:06:07+08:00";
    doc["worldFrom"] = {{"backup", "x.zip"}, {"at", "2026-03-05 10:11:12"}};
    WriteFile(dir_ / "instance.json", doc.dump(2));
    // Lines the user (or a plugin) wrote that the editor would not write itself.
    std::string props = ReadFile(dir_ / "server.properties");
    WriteFile(dir_ / "server.properties", props + "some:key=1\n=orphan\n");
    // The world lives in another folder of the server.
    other_ = dir_ / "worlds";
    WriteFile(other_ / "w" / "level.dat", "level v1");
    WriteFile(other_ / "w" / "region" / "r.0.0.mca", "region v1");
    fs::create_directory_symlink(other_ / "w", dir_ / "world");
    WriteFile(dir_ / "mods" / "good.jar", "good jar bytes");
  }

  Program Start() { return Program(data_, {{"TZ", "UTC"}}, tmp_ / "stderr.log"); }

  TempDir tmp_{"qv_e2e_instances"};
  fs::path data_, dir_, other_;
};

TEST_F(InstancesTest, CrashLeftoversGoAtStartAndUserFoldersStay) {
  WriteFile(data_ / ".quarvane-write-1.tmp", "half a config");
  WriteFile(dir_ / ".quarvane-write-2.tmp", "half a document");
  WriteFile(dir_ / ".quarvane" / "restore-00c0ffee12ab34cd" / "new" / "world" / "level.dat", "staged");
  WriteFile(other_ / ".quarvane-restore-00c0ffee12ab34cd" / "old" / "0" / "level.dat", "staged");
  WriteFile(data_ / "backups" / "A" / ".backup-Xy12Zq.tmp", std::string(4096, 'z'));
  WriteFile(data_ / "backups" / "A" / "20260101-000000.000000000.zip", "kept");
  // A creation that never completed, and a folder of the user's that only looks like one.
  WriteFile(data_ / "servers" / "half" / ".quarvane" / "creating", "");
  WriteFile(data_ / "servers" / "half" / "server.jar", "jar");
  WriteFile(data_ / "servers" / "mine" / "notes.txt", "mine");
  WriteFile(data_ / "servers" / "mine" / ".quarvane" / "keep.txt", "mine");

  Program p = Start();
  ASSERT_TRUE(p.Up()) << ReadFile(tmp_ / "stderr.log");
  EXPECT_FALSE(fs::exists(data_ / ".quarvane-write-1.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / ".quarvane-write-2.tmp"));
  EXPECT_FALSE(fs::exists(dir_ / ".quarvane" / "restore-00c0ffee12ab34cd"));
  EXPECT_THAT(Names(other_), ElementsAre("w"));
  // What lies in the backups goes off the start's way, soon after it.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(data_ / "backups" / "A" / ".backup-Xy12Zq.tmp"); }))
      << ReadFile(tmp_ / "stderr.log");
  EXPECT_THAT(Names(data_ / "backups" / "A"), ElementsAre("20260101-000000.000000000.zip"));
  EXPECT_FALSE(fs::exists(data_ / "servers" / "half"));
  EXPECT_EQ(ReadFile(data_ / "servers" / "mine" / "notes.txt"), "mine");
  EXPECT_EQ(ReadFile(data_ / "servers" / "mine" / ".quarvane" / "keep.txt"), "mine");
  EXPECT_EQ(ReadFile(other_ / "w" / "level.dat"), "level v1");
  EXPECT_EQ(p.Stop(), 0);
}

TEST_F(InstancesTest, ServersLoadEditBackUpAndRestoreAsTheyAre) {
  Program p = Start();
  ASSERT_TRUE(p.Up()) << ReadFile(tmp_ / "stderr.log");

  // Listed, with times shown as recorded.
  auto list = p.Call("GET", "/api/instances");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  ASSERT_EQ(list.body["data"].size(), 1u) << ReadFile(tmp_ / "stderr.log");
  auto a = list.body["data"][0];
  EXPECT_EQ(a["name"], "A");
  EXPECT_EQ(a["createdAt"], "2026-03-04 05:06");
  EXPECT_EQ(a["worldFrom"]["at"], "2026-03-05 10:11:12");

  // The properties editor changes what it was asked to and leaves the odd lines alone.
  auto set =
      p.Call("PUT", "/api/instances/A/properties", R"({"pairs":[{"key":"motd","value":"hello"}]})");
  EXPECT_EQ(set.status, 200) << set.body.dump();
  std::string props = ReadFile(dir_ / "server.properties");
  EXPECT_THAT(props, HasSubstr("\nmotd=hello\n"));
  EXPECT_THAT(props, HasSubstr("\nsome:key=1\n=orphan\n"));

  // A label with separators and control characters makes a listed, deletable archive.
  auto made = p.Call("POST", "/api/instances/A/backups", R"({"label":"a/b\\c\u0000d\ne"})");
  ASSERT_EQ(made.status, 200) << made.body.dump();
  std::string file = made.body["data"]["file"];
  EXPECT_TRUE(file.ends_with("-a_b_c_d_e.zip")) << file;
  auto listed = p.Call("GET", "/api/instances/A/backups");
  ASSERT_EQ(listed.body["data"].size(), 1u) << listed.body.dump();
  EXPECT_EQ(listed.body["data"][0]["file"], file);

  // The linked world is restored where the link points; the link stays.
  WriteFile(other_ / "w" / "level.dat", "level v2");
  auto restored =
      p.Call("POST", "/api/instances/A/backups/restore", nlohmann::json{{"file", file}}.dump());
  EXPECT_EQ(restored.status, 200) << restored.body.dump();
  EXPECT_TRUE(fs::is_symlink(dir_ / "world"));
  EXPECT_EQ(ReadFile(other_ / "w" / "level.dat"), "level v1");
  EXPECT_EQ(ReadFile(other_ / "w" / "region" / "r.0.0.mca"), "region v1");
  EXPECT_EQ(p.Call("GET", "/api/instances/A/backups").body["data"].size(), 2u)
      << "the replaced world was backed up first";

  // A planted archive is refused before anything changes.
  MakeZip(data_ / "backups" / "A" / "planted.zip",
          {{"world/level.dat", "evil"}, {"mods/level.dat", "x"}, {"mods/evil.jar", "evil"}});
  auto planted = p.Call("POST", "/api/instances/A/backups/restore", R"({"file":"planted.zip"})");
  EXPECT_EQ(planted.status, 400) << planted.body.dump();
  EXPECT_THAT(Names(dir_ / "mods"), ElementsAre("good.jar"));
  EXPECT_EQ(ReadFile(dir_ / "mods" / "good.jar"), "good jar bytes");
  EXPECT_EQ(ReadFile(other_ / "w" / "level.dat"), "level v1");

  // Runs on a server that does not exist are bad input.
  for (auto [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/instances/Nope/start"},
                                                        {"POST", "/api/instances/Nope/stop"},
                                                        {"POST", "/api/instances/Nope/backups"},
                                                        {"GET", "/api/instances/Nope/players"}}) {
    auto r = p.Call(method, path);
    EXPECT_EQ(r.status, 400) << path << " " << r.body.dump();
  }
  EXPECT_EQ(p.Stop(), 0);
}

// Two servers whose names differ only in letter case were both created, and after a restart
// one of them was gone from the list and from every route.
TEST(InstanceNamesTest, NamesThatDifferOnlyInCaseAreOneServerAlsoAfterARestart) {
  TempDir tmp{"qv_e2e_names"};
  fs::path data = tmp / "data";
  fs::create_directories(data / "runtimes/java-17/bin");
  fs::create_symlink(fs::canonical(QV_JAVA), data / "runtimes/java-17/bin/java");
  WriteFile(data / "config.json", R"({"source":"official","onboarded":true,"tosAccepted":true})");
  // Twins an earlier release left on the disk stay listed, each under its own name.
  qv::testsupport::MakeFakeServer(data / "servers", "twin");
  qv::testsupport::MakeFakeServer(data / "servers", "TWIN");
  qv::testsupport::RoutedMojang net({.versions = {{.id = "1.20.1", .java_major = 17}}});
  std::map<std::string, std::string> env = {{"TZ", "UTC"},
                                            {"XDG_CONFIG_HOME", (tmp / "xdg").string()}};
  auto create = [](const std::string& name) {
    return nlohmann::json{{"name", name}, {"core", "vanilla"}, {"mc", "1.20.1"}, {"eula", true}}
        .dump();
  };
  auto listed = [](Program& p) {
    std::vector<std::string> out;
    auto list = p.Call("GET", "/api/instances");
    for (auto& s : list.body["data"]) out.push_back(s["name"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    Program p(data, env, tmp / "stderr.log");
    ASSERT_TRUE(p.Up()) << ReadFile(tmp / "stderr.log");
    EXPECT_THAT(listed(p), ElementsAre("TWIN", "twin"));
    auto made = p.Call("POST", "/api/instances", create("case1"));
    ASSERT_EQ(made.status, 200) << made.body.dump();
    auto t = p.WaitTask(made.body["data"]["taskId"]);
    ASSERT_EQ(t.value("error", ""), "") << t.dump(1);
    auto folders = Names(data / "servers");
    auto tasks = p.Call("GET", "/api/tasks").body["data"].size();
    for (std::string name : {"CASE1", "Case1", "Twin"}) {
      auto r = p.Call("POST", "/api/instances", create(name));
      EXPECT_EQ(r.status, 400) << name << " " << r.body.dump();
      // Against twins, the first of them in the list is named.
      std::string holder = name == "Twin" ? "TWIN" : "case1";
      EXPECT_EQ(r.body["error"],
                "已经有一个名字只差大小写的服务器「" + holder +
                    "」，两台服务器的名字不能只差大小写，请换一个名字")
          << name;
    }
    EXPECT_EQ(Names(data / "servers"), folders) << "nothing was written";
    EXPECT_EQ(p.Call("GET", "/api/tasks").body["data"].size(), tasks) << "no task started";
    EXPECT_EQ(p.Stop(), 0);
  }
  Program p(data, env, tmp / "stderr.log");
  ASSERT_TRUE(p.Up()) << ReadFile(tmp / "stderr.log");
  EXPECT_THAT(listed(p), ElementsAre("TWIN", "case1", "twin"));
  for (std::string name : {"case1", "twin", "TWIN"}) {
    auto r = p.Call("GET", "/api/instances/" + name + "/players");
    EXPECT_EQ(r.status, 200) << name << " " << r.body.dump();
  }
  EXPECT_EQ(p.Call("GET", "/api/instances/CASE1/players").status, 400);
  EXPECT_EQ(p.Stop(), 0);
}

}  // namespace
