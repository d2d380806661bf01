// The two manifests as docs/mod-manifests.md shows them, fed to the program's own readers: the
// document's examples are what the program accepts. Only each jar's size and digest, which the
// document leaves as placeholders, are replaced by those of the test-made jars.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/nlohmann.h"
#include "bridge/jar.h"
#include "companion/manifest.h"
#include "support/modbundle.h"
#include "support/testing.h"

namespace qv::companion {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::ReadFile;
using testsupport::WriteFile;

// The ```json block of the document that holds `marker`; fails the test when there is not
// exactly one.
std::string DocExample(const std::string& marker) {
  std::string doc = ReadFile(fs::path(QV_SOURCE_DIR) / "docs" / "mod-manifests.md");
  std::vector<std::string> found;
  for (size_t at = 0; (at = doc.find("```json\n", at)) != std::string::npos;) {
    at += 8;
    size_t end = doc.find("\n```", at);
    if (end == std::string::npos) break;
    std::string block = doc.substr(at, end - at + 1);
    if (block.find(marker) != std::string::npos) found.push_back(block);
    at = end;
  }
  EXPECT_EQ(found.size(), 1u) << "examples holding " << marker;
  return found.empty() ? "" : found.front();
}

nlohmann::json Parse(const std::string& text) {
  auto j = ParseJsonBounded<nlohmann::json>(text, 1 << 20);
  EXPECT_TRUE(j) << (j ? "" : j.error().message);
  return j ? *j : nlohmann::json();
}

// The example with each row's size and sha256 those of the jar of its `file` in `dir`.
std::string Pinned(const std::string& example, const fs::path& dir) {
  auto j = Parse(example);
  for (auto& row : j["jars"]) {
    std::string bytes = ReadFile(dir / row["file"].get<std::string>());
    EXPECT_FALSE(bytes.empty()) << row["file"];
    row["size"] = bytes.size();
    row["sha256"] = Sha256Hex(bytes);
  }
  return j.dump(2);
}

TEST(ModManifestDocTest, TheVoiceBridgeExampleIsWhatTheProgramAccepts) {
  std::string example = DocExample("\"quarvane_voicebridge\"");
  testsupport::TempDir tmp;
  fs::path dir = testsupport::LayModsInto(tmp / "mods");
  fs::path manifest = dir / bridge::kBridgeManifest;

  // As written: every field passes the manifest's checks.
  WriteFile(manifest, example);
  auto pins = bridge::LoadPins(dir);
  ASSERT_TRUE(pins) << pins.error().message;
  ASSERT_EQ(pins->size(), 2u);
  EXPECT_EQ(pins->at("main").file, bridge::BundledName("main"));
  EXPECT_EQ(pins->at("javafml").file, bridge::BundledName("javafml"));
  // Its placeholders are no jar's: reading one is refused, naming the jar.
  auto placeholder = bridge::Jar(dir, "main");
  ASSERT_FALSE(placeholder);
  EXPECT_THAT(placeholder.error().message, HasSubstr("quarvane-voicebridge.jar"));

  // With the jars' own sizes and digests, both variants are read.
  WriteFile(manifest, Pinned(example, dir));
  for (std::string v : {"main", "javafml"}) {
    auto bytes = bridge::Jar(dir, v);
    ASSERT_TRUE(bytes) << v << ": " << bytes.error().message;
    EXPECT_EQ(*bytes, ReadFile(dir / bridge::BundledName(v)));
    EXPECT_FALSE(bridge::Unavailable(dir, v)) << v;
  }
}

TEST(ModManifestDocTest, TheCompanionExampleIsWhatTheProgramAccepts) {
  std::string example = DocExample("\"quarvane_companion\"");
  auto m = ParseManifest(example);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->mod.id, "quarvane_companion");
  ASSERT_EQ(m->jars.size(), 2u);
  for (const auto& row : m->jars) {
    EXPECT_EQ(row.file, KnownJarFile(row.loader, row.minecraft)) << row.loader;
    EXPECT_EQ(row.dependencies.size(), 2u) << row.loader;
  }

  testsupport::TempDir tmp;
  fs::path dir = testsupport::LayModsInto(tmp / "mods");
  WriteFile(dir / kManifestName, example);
  auto placeholder = LoadManifest(dir);
  ASSERT_TRUE(placeholder) << placeholder.error().message;
  auto refused = placeholder->jars[0].Bytes(dir);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr(placeholder->jars[0].file));

  WriteFile(dir / kManifestName, Pinned(example, dir));
  auto loaded = LoadManifest(dir);
  ASSERT_TRUE(loaded) << loaded.error().message;
  for (const auto& row : loaded->jars) {
    auto bytes = row.Bytes(dir);
    ASSERT_TRUE(bytes) << row.file << ": " << bytes.error().message;
    EXPECT_EQ(*bytes, ReadFile(dir / row.file));
  }
}

// The shape the README once described in words (keys at the top, one object per variant) is
// not the manifest: the document's example is the one to copy.
TEST(ModManifestDocTest, TheVoiceBridgeManifestInAnotherShapeIsRefusedWithTheReason) {
  testsupport::TempDir tmp;
  fs::path dir = testsupport::LayModsInto(tmp / "mods");
  WriteFile(dir / bridge::kBridgeManifest,
            R"({"schema":1,"id":"quarvane_voicebridge","version":"0.2.0",)"
            R"("main":{"file":"quarvane-voicebridge.jar","size":1,"sha256":"00"}})");
  auto pins = bridge::LoadPins(dir);
  ASSERT_FALSE(pins);
  EXPECT_THAT(pins.error().message, HasSubstr("mod 的 id 不是 quarvane_voicebridge；没有列出 jar"));
}

}  // namespace
}  // namespace qv::companion
