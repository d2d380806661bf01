// Taking over an existing server folder through the built program: the scan reads its own
// start files, adoption lists it in place (also after a restart) with copies of the start files
// it replaced, the server starts, a failed write puts every touched file back, a start file that
// is a folder or far too large refuses the adoption first, a Java path must name a Java the
// program knows, and folders that must never be taken over are refused.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/nlohmann.h"
#include "fixtures/fakes/mojang_fake.h"
#include "fixtures/fakes/test_ca.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "support/files.h"
#include "support/program.h"
#include "support/servers.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qv::testsupport::Eventually;
using qv::testsupport::Program;
using qv::testsupport::ReadFile;
using qv::testsupport::WriteFile;

class AdoptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.path() / "data";
    fs::create_directories(data_);
    WriteFile(data_ / "config.json",
              R"({"source":"official","onboarded":true,"tosAccepted":true})");
  }

  std::map<std::string, std::string> Env() {
    return {{"QUARVANE_CONNECT_TO", mojang_.ConnectTo()},
            {"QUARVANE_CA_FILE", ca_.CaPem().string()},
            {"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()}};
  }

  // A folder as a user would have it: the server jar, their own start scripts and files.
  void MakeServer(const fs::path& dir, int port) {
    qv::fakeserver::DirOptions o;
    o.port = port;
    qv::fakeserver::PrepareDir(dir, o);
    fs::copy_file(qv::fakeserver::JarPath(), dir / "server.jar");
    WriteFile(dir / "run.bat",
              "@echo off\r\njava -Xmx3G -XX:+UseG1GC -jar server.jar nogui\r\npause\r\n");
    WriteFile(dir / "run.sh", "#!/bin/sh\njava -Xmx2G -jar server.jar nogui\n");
    WriteFile(dir / "user_jvm_args.txt", "-Xmx4G\n");
  }

  // Scans for Java now, so the test's Java is known however long the start-up scan takes.
  static void KnowJava(Program& p) {
    auto r = p.Call("POST", "/api/javas/scan");
    ASSERT_EQ(r.status, 200) << r.body.dump();
  }

  json AdoptBody(const fs::path& dir, int port) {
    return {{"dir", dir.string()},
            {"name", "mine"},
            {"core", "vanilla"},
            {"mc", "1.20.1"},
            {"launchTarget", "jar:server.jar"},
            {"xmxMb", 1024},
            {"javaMajor", 17},
            {"javaPath", qv::fakeserver::JavaPath().string()},
            {"eula", true},
            {"port", port}};
  }

  qv::testsupport::TempDir tmp_;
  fs::path data_;
  qv::fakes::TestCa ca_;
  qv::fakes::MojangFake mojang_{ca_};
};

TEST_F(AdoptTest, ScanThenAdoptInPlaceKeepingTheFoldersOwnStartFiles) {
  fs::path dir = tmp_.path() / "my server";
  int port = qv::fakeserver::FreeTcpPort();
  MakeServer(dir, port);
  std::string bat = ReadFile(dir / "run.bat"), sh = ReadFile(dir / "run.sh");
  {
    Program p(data_, Env());
    ASSERT_TRUE(p.Up());
    auto s = p.Call("POST", "/api/adopt/scan", json{{"dir", dir.string()}}.dump());
    ASSERT_EQ(s.status, 200) << s.body.dump();
    auto d = s.body["data"];
    EXPECT_EQ(d["launchTarget"], "jar:server.jar");
    ASSERT_EQ(d["targets"].size(), 1u);
    EXPECT_EQ(d["xmxMb"], 3072);  // the Windows script counts before the shell script
    EXPECT_EQ(d["port"], port);
    EXPECT_EQ(d["eula"], true);
    EXPECT_EQ(d["hasWorld"], false);
    EXPECT_EQ(d["name"], "my server");
    bool flags_note = false;
    for (auto& n : d["notes"])
      flags_note |= n.get<std::string>().find("别的 JVM 参数") != std::string::npos;
    EXPECT_TRUE(flags_note) << d["notes"].dump();

    // Refused folders: the whole disk, the data folder, a backup root, inside a listed server.
    for (auto [bad, want] : std::vector<std::pair<std::string, std::string>>{
             {"/", "不能选整个磁盘"},
             {data_.string(), "Quarvane 自己的程序文件夹"},
             {(data_ / "backups").string(), "备份文件夹"},
             {"relative/path", "请填完整的路径"}}) {
      fs::create_directories(data_ / "backups");
      auto r = p.Call("POST", "/api/adopt/scan", json{{"dir", bad}}.dump());
      EXPECT_EQ(r.status, 400) << bad;
      EXPECT_NE(r.body.dump().find(want), std::string::npos) << bad << " " << r.body.dump();
    }

    int new_port = qv::fakeserver::FreeTcpPort();
    KnowJava(p);
    auto a = p.Call("POST", "/api/adopt", AdoptBody(dir, new_port).dump());
    ASSERT_EQ(a.status, 200) << a.body.dump();
    auto t = p.WaitTask(a.body["data"]["taskId"], std::chrono::seconds(120));
    ASSERT_EQ(t.value("error", ""), "") << t.dump(1);
    EXPECT_EQ(t["kind"], "adopt");
    EXPECT_EQ(ReadFile(dir / "run.before-quarvane.bat"), bat);
    EXPECT_EQ(ReadFile(dir / "run.before-quarvane.sh"), sh);
    EXPECT_NE(ReadFile(dir / "run.bat"), bat);
    EXPECT_NE(ReadFile(dir / "server.properties").find("server-port=" + std::to_string(new_port)),
              std::string::npos);
    EXPECT_NE(ReadFile(dir / "instance.json").find("\"adopted\": true"), std::string::npos);
    auto inside = dir / "sub";
    fs::create_directories(inside);
    auto r = p.Call("POST", "/api/adopt/scan", json{{"dir", inside.string()}}.dump());
    EXPECT_NE(r.body.dump().find("在服务器「mine」的文件夹里面"), std::string::npos)
        << r.body.dump();
    r = p.Call("POST", "/api/adopt/scan", json{{"dir", dir.string()}}.dump());
    EXPECT_NE(r.body.dump().find("已经在列表里了"), std::string::npos) << r.body.dump();
  }
  // After a restart the server is still listed in its own folder, and it starts.
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  auto list = p.Call("GET", "/api/instances");
  ASSERT_EQ(list.body["data"].size(), 1u) << list.body.dump();
  EXPECT_EQ(list.body["data"][0]["name"], "mine");
  EXPECT_EQ(list.body["data"][0]["adopted"], true);
  ASSERT_EQ(p.Call("POST", "/api/instances/mine/start").status, 200);
  EXPECT_TRUE(p.ConsoleShows("mine", "Done (", std::chrono::seconds(90)));
  p.Call("POST", "/api/instances/mine/stop");
}

TEST_F(AdoptTest, FailedWritePutsEveryTouchedFileBack) {
  // A small disk of its own: the copy of run.bat cannot get its free-space lease there after
  // the port and the EULA were already written.
  fs::path mnt = tmp_.path() / "small";
  fs::create_directories(mnt);
  ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=16m"), 0) << strerror(errno);
  struct Unmount {
    fs::path p;
    ~Unmount() { umount2(p.c_str(), MNT_DETACH); }
  } unmount{mnt};
  fs::path dir = mnt / "srv";
  fs::create_directories(dir);
  WriteFile(dir / "server.properties", "#kept as is\nserver-port=25570\nmotd=hello\n");
  fs::copy_file(qv::fakeserver::JarPath(), dir / "server.jar");
  WriteFile(dir / "run.bat", "java -Xmx2G -jar server.jar\r\n");
  std::string props = ReadFile(dir / "server.properties"), bat = ReadFile(dir / "run.bat");
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  KnowJava(p);
  auto a = p.Call("POST", "/api/adopt", AdoptBody(dir, 25580).dump());
  ASSERT_EQ(a.status, 200) << a.body.dump();
  auto t = p.WaitTask(a.body["data"]["taskId"], std::chrono::seconds(120));
  EXPECT_NE(t.value("error", "").find("备份原来的 run.bat 失败"), std::string::npos) << t.dump(1);
  EXPECT_EQ(ReadFile(dir / "server.properties"), props);
  EXPECT_EQ(ReadFile(dir / "run.bat"), bat);
  for (auto f : {"eula.txt", "instance.json", "run.sh", "run.before-quarvane.bat"})
    EXPECT_FALSE(fs::exists(dir / f)) << f;
  EXPECT_EQ(p.Call("GET", "/api/instances").body["data"].size(), 0u);
}

TEST_F(AdoptTest, AStartFileThatIsNoPlainSmallFileRefusesBeforeAnythingIsWritten) {
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  KnowJava(p);
  // A folder where the settings' temporary file should be, a run.bat of 5,000,000 bytes.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"instance.json.tmp",
       [](const fs::path& dir) { fs::create_directories(dir / "instance.json.tmp"); }},
      {"run.bat",
       [](const fs::path& dir) { WriteFile(dir / "run.bat", std::string(5'000'000, 'r')); }},
  };
  for (const auto& c : cases) {
    fs::path dir = tmp_.path() / (std::string("odd ") + c.name);
    MakeServer(dir, qv::fakeserver::FreeTcpPort());
    c.make(dir);
    std::string bat = ReadFile(dir / "run.bat"), props = ReadFile(dir / "server.properties");
    auto a = p.Call("POST", "/api/adopt", AdoptBody(dir, qv::fakeserver::FreeTcpPort()).dump());
    ASSERT_EQ(a.status, 200) << a.body.dump();
    auto t = p.WaitTask(a.body["data"]["taskId"], std::chrono::seconds(120));
    EXPECT_EQ(t.value("error", ""),
              fmt::format("文件夹里的 {} 不是正常的文件（是个文件夹，或者大得反常），没有接管", c.name))
        << t.dump(1);
    EXPECT_EQ(ReadFile(dir / "run.bat"), bat) << c.name;
    EXPECT_EQ(ReadFile(dir / "server.properties"), props) << c.name;
    for (auto f : {"instance.json", "run.before-quarvane.bat", "run.before-quarvane.sh"})
      EXPECT_FALSE(fs::exists(dir / f)) << c.name << ": " << f;
  }
  EXPECT_EQ(p.Call("GET", "/api/instances").body["data"].size(), 0u);
}

TEST_F(AdoptTest, AJavaPathMustBeAJavaTheProgramKnows) {
  fs::path dir = tmp_.path() / "srv";
  MakeServer(dir, qv::fakeserver::FreeTcpPort());
  // A program named java that is no Java the program found: every start would run it.
  fs::path fake = tmp_.path() / "bin" / "java";
  WriteFile(fake, "#!/bin/sh\necho pwned > \"$HOME/pwned\"\n");
  fs::permissions(fake, fs::perms(0755));
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  KnowJava(p);
  auto body = AdoptBody(dir, 0);
  body["javaPath"] = fake.string();
  auto a = p.Call("POST", "/api/adopt", body.dump());
  EXPECT_EQ(a.status, 400) << a.body.dump();
  EXPECT_EQ(a.body["error"], fake.string() + " 不是已知的 Java 17（见 java.list）");
  // A Java of another major than the one named is refused the same way.
  body = AdoptBody(dir, 0);
  body["javaMajor"] = 21;
  a = p.Call("POST", "/api/adopt", body.dump());
  EXPECT_EQ(a.status, 400) << a.body.dump();
  EXPECT_EQ(a.body["error"],
            qv::fakeserver::JavaPath().string() + " 不是已知的 Java 21（见 java.list）");
  EXPECT_EQ(p.Call("GET", "/api/tasks").body["data"].size(), 0u);
  EXPECT_FALSE(fs::exists(dir / "instance.json"));
}

TEST_F(AdoptTest, ANameOrFolderThatDiffersOnlyInCaseIsRefusedBeforeAnythingIsWritten) {
  qv::testsupport::MakeFakeServer(data_ / "servers", "Mine");
  fs::path dir = tmp_.path() / "srv";
  MakeServer(dir, qv::fakeserver::FreeTcpPort());
  auto files = [](const fs::path& d) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto before = files(dir);
  std::string bat = ReadFile(dir / "run.bat");
  {
    Program p(data_, Env());
    ASSERT_TRUE(p.Up());
    KnowJava(p);
    // The scan suggests a free name, and "mine" is not one.
    auto s = p.Call("POST", "/api/adopt/scan", json{{"dir", dir.string()}}.dump());
    ASSERT_EQ(s.status, 200) << s.body.dump();
    auto a = p.Call("POST", "/api/adopt", AdoptBody(dir, 0).dump());
    EXPECT_EQ(a.status, 400) << a.body.dump();
    EXPECT_EQ(a.body["error"],
              "已经有一个名字只差大小写的服务器「Mine」，两台服务器的名字不能只差大小写，请换一个名字");
    EXPECT_EQ(files(dir), before);
    EXPECT_EQ(ReadFile(dir / "run.bat"), bat);
    EXPECT_EQ(p.Call("GET", "/api/tasks").body["data"].size(), 0u);

    // A second folder whose path differs from an adopted one's only in case would be
    // forgotten at the next start, as the remembered folders ignore case.
    auto body = AdoptBody(dir, 0);
    body["name"] = "adopted";
    a = p.Call("POST", "/api/adopt", body.dump());
    ASSERT_EQ(a.status, 200) << a.body.dump();
    auto t = p.WaitTask(a.body["data"]["taskId"], std::chrono::seconds(120));
    ASSERT_EQ(t.value("error", ""), "") << t.dump(1);
    fs::path twin = tmp_.path() / "SRV";
    MakeServer(twin, qv::fakeserver::FreeTcpPort());
    auto twin_files = files(twin);
    body = AdoptBody(twin, 0);
    body["name"] = "other";
    a = p.Call("POST", "/api/adopt", body.dump());
    EXPECT_EQ(a.status, 400) << a.body.dump();
    EXPECT_EQ(a.body["error"],
              "这个文件夹和服务器「adopted」的文件夹路径只差大小写，不能再接管一个；请先给文件夹换个名字");
    EXPECT_EQ(files(twin), twin_files);
    EXPECT_EQ(p.Stop(), 0);
  }
  Program p(data_, Env());
  ASSERT_TRUE(p.Up());
  std::vector<std::string> names;
  auto list = p.Call("GET", "/api/instances");
  for (auto& s : list.body["data"]) names.push_back(s["name"]);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Mine", "adopted"}));
}

}  // namespace
