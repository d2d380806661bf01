// The voice-bridge and companion server mods through the built program when the user has not
// given it the mods: with runtimes/mods of the data folder empty, every step that would install
// one of them (music start, the bridge install and variant switch, companion enable and install)
// answers with the sentence that names the file and the folder, and the server's mods and config
// folders stay byte for byte as they were; a jar whose digest differs from its manifest is
// refused the same way; once the test-made jars are in the folder the bridge installs without a
// restart of the program. The built executable carries no stand-in of either mod.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/nlohmann.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "inst/manager.h"
#include "support/modbundle.h"
#include "support/program.h"
#include "support/servers.h"
#include "support/testing.h"
#include "support/zipfile.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qv::testsupport::ReadFile;
using qv::testsupport::WriteFile;

// Every file under the server's mods and config folders, path → bytes.
std::map<std::string, std::string> Tree(const fs::path& server) {
  std::map<std::string, std::string> out;
  for (const char* sub : {"mods", "config"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(server / sub, ec); !ec && it != fs::end(it);
         ++it)
      out[fs::relative(it->path(), server).string()] =
          it->is_regular_file() ? ReadFile(it->path()) : std::string("<dir>");
  }
  return out;
}

class ModsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = qv::testsupport::MakeFakeServer(
        data_.path() / "servers", "A",
        {.core = "neoforge", .mc = "1.21.1", .build = "21.1.265", .java_major = 21});
    qv::testsupport::TempDir scratch;
    qv::testsupport::ZipBuilder svc;
    svc.File("META-INF/neoforge.mods.toml",
             "modLoader=\"javafml\"\n[[mods]]\nmodId=\"voicechat\"\nversion=\"2.5.26\"\n");
    WriteFile(dir_ / "mods" / "voicechat-neoforge-1.21.1-2.5.26.jar",
              svc.Bytes(scratch.path() / "svc.jar"));
    WriteFile(dir_ / "config" / "voicechat" / "voicechat-server.properties", "port=24454\n");
    folder_ = qv::testsupport::ModBundleDir(data_.path());
  }

  qv::testsupport::TempDir data_;
  fs::path dir_, folder_;
};

TEST_F(ModsFolder, EveryStepRefusesUntilTheModsAreThere) {
  qv::testsupport::Program p(data_.path(),
                             {{"XDG_CONFIG_HOME", (data_.path() / "cfg").string()}});
  ASSERT_TRUE(p.Up());
  ASSERT_TRUE(fs::is_directory(data_.path() / "runtimes"));
  const std::string f = folder_.string();
  const std::string bridge =
      "这个 Quarvane 没有附带语音桥模组：把 quarvane-voicebridge.jar 和 voicebridge-manifest.json "
      "放进 " + f + " 后再试";
  const std::string companion =
      "这个 Quarvane 没有附带伙伴模组：把 manifest.json 和 quarvane-companion-neoforge-1.21.1.jar "
      "放进 " + f + " 后再试";
  auto before = Tree(dir_);

  auto music = p.Call("GET", "/api/instances/A/music").body["data"];
  EXPECT_EQ(music["bridge"]["notIncluded"]["main"], bridge) << music.dump();
  EXPECT_EQ(music["bridge"]["installed"], false);
  auto view = p.Call("GET", "/api/instances/A/companion").body["data"]["install"];
  EXPECT_EQ(view["notIncluded"], companion) << view.dump();

  struct Step {
    const char *method, *path, *body;
    std::string want;
  } steps[] = {
      {"POST", "/api/instances/A/music/start", R"({"mode":"process","pid":1,"exe":"x"})", bridge},
      {"POST", "/api/instances/A/music/install", "{}", bridge},
      {"POST", "/api/instances/A/music/install", R"({"variant":"javafml"})",
       "这个 Quarvane 没有附带语音桥模组：把 quarvane-voicebridge-javafml.jar 和 "
       "voicebridge-manifest.json 放进 " + f + " 后再试"},
      {"PUT", "/api/instances/A/companion/settings", R"({"enabled":true})", companion},
      {"POST", "/api/instances/A/companion/install", "{}", companion},
  };
  for (const auto& s : steps) {
    auto r = p.Call(s.method, s.path, s.body);
    EXPECT_EQ(r.status, 409) << s.path << r.body.dump();
    EXPECT_EQ(r.body.value("error", ""), s.want) << s.path;
  }
  EXPECT_EQ(Tree(dir_), before);

  // The test-made jars with one byte changed: refused by their manifests, nothing written.
  qv::testsupport::LayModBundle(data_.path());
  for (const char* jar : {"quarvane-voicebridge.jar", "quarvane-companion-neoforge-1.21.1.jar"}) {
    std::string bytes = qv::testsupport::ModBundleFile(jar);
    bytes[bytes.size() / 2] ^= 1;
    WriteFile(folder_ / jar, bytes);
  }
  auto bad = p.Call("POST", "/api/instances/A/music/install", "{}");
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(bad.body.value("error", ""),
            f + " 里的 quarvane-voicebridge.jar 和清单 voicebridge-manifest.json "
                "对不上（大小或校验值）：把正确的 quarvane-voicebridge.jar 放进 " + f + " 后再试");
  auto bad2 = p.Call("POST", "/api/instances/A/companion/install", "{}");
  EXPECT_EQ(bad2.status, 409);
  EXPECT_EQ(bad2.body.value("error", ""),
            f + " 里的 quarvane-companion-neoforge-1.21.1.jar 和清单 manifest.json "
                "对不上（大小或校验值）：把正确的 quarvane-companion-neoforge-1.21.1.jar 放进 " +
                f + " 后再试");
  EXPECT_EQ(Tree(dir_), before);

  // The right jars: the bridge goes in at once, and the companion row offers its install.
  qv::testsupport::LayModBundle(data_.path());
  auto ok = p.Call("POST", "/api/instances/A/music/install", "{}");
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["data"]["file"], "quarvane-voicebridge-0.2.0.jar");
  EXPECT_EQ(ReadFile(dir_ / "mods" / "quarvane-voicebridge-0.2.0.jar"),
            qv::testsupport::ModBundleFile("quarvane-voicebridge.jar"));
  music = p.Call("GET", "/api/instances/A/music").body["data"];
  EXPECT_EQ(music["bridge"]["current"], true);
  EXPECT_FALSE(music["bridge"].contains("notIncluded"));
  view = p.Call("GET", "/api/instances/A/companion").body["data"]["install"];
  EXPECT_FALSE(view.contains("notIncluded")) << view.dump();
  EXPECT_EQ(view["mods"][0]["state"], "missing");
}

TEST(BuiltProgram, CarriesNoStandInOfTheMods) {
  std::string exe = ReadFile(fs::path(QV_BINARY_DIR) / "quarvane");
  ASSERT_GT(exe.size(), 1000000u);
  EXPECT_EQ(exe.find("PLACEHOLDER"), std::string::npos);
  // No jar made by the build rides along: no descriptor of either mod is inside.
  EXPECT_EQ(exe.find("modId=\"quarvane_voicebridge\""), std::string::npos);
  EXPECT_EQ(exe.find("modId=\"quarvane_companion\""), std::string::npos);
}

}  // namespace
