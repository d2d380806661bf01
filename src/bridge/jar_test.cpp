#include "bridge/jar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bridge/props.h"
#include "support/files.h"
#include "zipguard/zipguard.h"

namespace qv::bridge {
namespace {
namespace fs = std::filesystem;

void Put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(WriteFileAtomic(p, bytes));
}

TEST(BridgeJar, BuiltInJarsCarryTheModDescriptors) {
  testsupport::TempDir dir;
  for (const char* v : {"main", "javafml", ""}) {
    auto b = Jar(v);
    ASSERT_TRUE(b) << v;
    fs::path p = testsupport::WriteFile(dir.path() / (std::string(v) + ".jar"), *b);
    auto z = zipguard::Open(p);
    ASSERT_TRUE(z) << v;
    for (const char* d : {"META-INF/mods.toml", "META-INF/neoforge.mods.toml"}) {
      auto r = (*z)->Open(d);
      ASSERT_TRUE(r) << v << d;
      auto text = (*r)->ReadAll(1 << 20);
      ASSERT_TRUE(text);
      EXPECT_NE(text->find("modId=\"quarvane_voicebridge\""), std::string::npos);
      EXPECT_NE(text->find("modId=\"voicechat\""), std::string::npos);
      EXPECT_NE(text->find(std::string(v) == "javafml" ? "\"javafml\"" : "\"lowcodefml\""),
                std::string::npos);
    }
  }
  EXPECT_EQ(Jar("fabric").error().message, "未知的加载方式 \"fabric\"");
  EXPECT_EQ(JarName("javafml"), "quarvane-voicebridge-javafml-0.2.0.jar");
  EXPECT_EQ(JarName("x"), "");
}

TEST(BridgeJar, InspectAndInstallTable) {
  testsupport::TempDir dir;
  fs::path mods = dir.path() / "mods";
  // Missing folder: nothing installed.
  auto none = InspectJar(mods);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->installed);
  EXPECT_EQ(JarStatusJSON(*none),
            (nlohmann::json{{"installed", false}, {"current", false}, {"version", "0.2.0"}}));

  // A correct main jar.
  auto first = InstallJar(mods, "");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->outcome.removed.empty());
  EXPECT_EQ(first->outcome.status.file, "quarvane-voicebridge-0.2.0.jar");
  EXPECT_EQ(first->outcome.status.variant, "main");
  EXPECT_TRUE(first->outcome.status.current);
  struct stat sb {};
  ASSERT_EQ(::stat((mods / "quarvane-voicebridge-0.2.0.jar").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  // Installing again writes nothing.
  auto mtime = fs::last_write_time(mods / "quarvane-voicebridge-0.2.0.jar");
  auto again = InstallJar(mods, "main");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->outcome.removed.empty());
  EXPECT_EQ(fs::last_write_time(mods / "quarvane-voicebridge-0.2.0.jar"), mtime);

  // Another version and a letter-case twin count as ours but are not identified.
  Put(mods / "quarvane-voicebridge-0.1.0.jar", "old");
  Put(mods / "Quarvane-VoiceBridge-0.2.0.JAR", "twin");
  Put(mods / "quarvane-voicebridge-0.1.0.jar.disabled", "off");
  auto mixed = InspectJar(mods);
  EXPECT_FALSE(mixed->current);
  EXPECT_EQ(mixed->others, (std::vector<std::string>{"Quarvane-VoiceBridge-0.2.0.JAR",
                                                     "quarvane-voicebridge-0.1.0.jar"}));

  // javafml over main: the main jar and the other copies go, the disabled one stays.
  auto swap = InstallJar(mods, "javafml");
  ASSERT_TRUE(swap);
  EXPECT_FALSE(swap->partial);
  EXPECT_EQ(swap->outcome.removed, (std::vector<std::string>{"Quarvane-VoiceBridge-0.2.0.JAR",
                                                             "quarvane-voicebridge-0.1.0.jar",
                                                             "quarvane-voicebridge-0.2.0.jar"}));
  EXPECT_TRUE(swap->outcome.status.current);
  EXPECT_EQ(swap->outcome.status.variant, "javafml");
  EXPECT_TRUE(fs::exists(mods / "quarvane-voicebridge-0.1.0.jar.disabled"));

  // Same name, other bytes: installed but not identified.
  Put(mods / "quarvane-voicebridge-javafml-0.2.0.jar", "tampered");
  auto other = InspectJar(mods);
  EXPECT_TRUE(other->installed);
  EXPECT_EQ(other->file, "");
  EXPECT_EQ(other->others, (std::vector<std::string>{"quarvane-voicebridge-javafml-0.2.0.jar"}));

  // An unknown variant is refused before anything is touched.
  EXPECT_EQ(InstallJar(mods, "fabric").error().message, "未知的加载方式 \"fabric\"");
  EXPECT_EQ(*ReadWholeFile(mods / "quarvane-voicebridge-javafml-0.2.0.jar"), "tampered");
}

TEST(BridgeJar, DamagedBuiltInBytesInstallNothing) {
  testsupport::TempDir dir;
  static const std::string bad = "not the jar";
  SetJarBytesForTest([](std::string_view) { return std::string_view(bad); });
  auto r = InstallJar(dir.path() / "mods", "main");
  SetJarBytesForTest(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "自带的桥接模组文件校验没通过。这个 Quarvane 可能已损坏，请重新下载。");
  EXPECT_FALSE(fs::exists(dir.path() / "mods"));
}

}  // namespace
}  // namespace qv::bridge
