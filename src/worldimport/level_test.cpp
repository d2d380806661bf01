/*
 * Checks the path from NBT bytes to LevelMeta and JSON on worlds built in memory. FilesOnDisk
 * writes each variant to a temporary directory and reads it through ReadPath, which covers
 * compression, limits and error codes. Fields decodes bytes directly and checks precedence, caps
 * and the merge of shared data, while the last test feeds CleanText on its own.
 */
#include "worldimport/level.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/nbtwrite.h"

namespace qv::worldimport {
namespace {

namespace w = testsupport::nbtw;
using nbt::kByte;
using nbt::kCompound;
using nbt::kInt;
using nbt::kIntArray;
using nbt::kList;
using nbt::kLong;
using nbt::kString;

// Wraps the given entries in a Data compound; root_extra lands beside Data, for tags that
// ParseLevel looks up at the root.
std::string Level(const std::vector<std::string>& data,
                  const std::vector<std::string>& root_extra = {}) {
  std::vector<std::string> root = {w::Entry(kCompound, "Data", w::Compound(data))};
  root.insert(root.end(), root_extra.begin(), root_extra.end());
  return w::Root(w::Compound(root));
}

std::string Java(std::string_view s) {  // "§" and U+202E are plain three-byte and two-byte forms
  return std::string(s);
}

// Reads a level.dat the test wrote to disk, as the scan does.
Result<LevelMeta> ReadLevel(const std::filesystem::path& p) {
  auto f = nbt::ReadPath(p, nbt::DefaultReadLimits());
  if (!f) return std::unexpected(f.error());
  return ParseLevel(f->root);
}

TEST(Level, FilesOnDisk) {
  testsupport::TempDir dir;
  // The level name carries a § code and a U+202E override, so "MyMap" shows that cleaning took
  // place. The seed of -1 has only RandomSeed as its source and must keep its sign.
  std::string vanilla = Level({
      w::Entry(
          kCompound, "Version",
          w::Compound({w::Entry(kString, "Name", w::Str("1.21.4")),
                       w::Entry(kInt, "Id", w::Int(4189)), w::Entry(kByte, "Snapshot", w::Byte(0)),
                       w::Entry(kString, "Series", w::Str("main"))})),
      w::Entry(kInt, "DataVersion", w::Int(4189)),
      w::Entry(kString, "LevelName",
               w::Str(Java("\xc2\xa7"
                           "aMy\xe2\x80\xae"
                           "Map"))),
      w::Entry(kInt, "GameType", w::Int(0)),
      w::Entry(kLong, "RandomSeed", w::Long(-1)),
  });
  // A byte array is a four-byte count followed by the bytes. These 20,971,520 bytes exceed the
  // default input limit of 16,777,216, so the read fails before any decoding.
  std::string huge =
      Level({w::Entry(nbt::kByteArray, "pad", w::Int(20 << 20) + std::string(20 << 20, 'x'))});
  // An empty error marks a case that must succeed. The corrupt case overwrites bytes past gzip's
  // fixed ten-byte header, so the format is still recognised and the failure comes from inflating.
  struct Case {
    std::string name;
    std::string bytes;
    std::string level_name;  // expected when the read works
    std::string error;       // expected code (nbt) or text
  } cases[] = {
      {"raw", vanilla, "MyMap", ""},
      {"gzip", w::Gzip(vanilla), "MyMap", ""},
      {"zlib", w::Zlib(vanilla), "MyMap", ""},
      {"corrupt gzip", w::Gzip(vanilla).replace(20, 4, "\xff\xff\xff\xff"), "",
       std::string(nbt::kCorrupt)},
      {"truncated", w::Gzip(vanilla).substr(0, 30), "", std::string(nbt::kCorrupt)},
      {"not nbt", "hello world", "", std::string(nbt::kNotJava)},
      {"20 MiB raw", huge, "", std::string(nbt::kTooLarge)},
      {"no Data", w::Root(w::Compound({w::Entry(kInt, "x", w::Int(1))})), "",
       "level.dat 里没有 Data 这一节"},
      {"Data is a list",
       w::Root(w::Compound({w::Entry(kList, "Data", w::List(kInt, {w::Int(1)}))})), "",
       "level.dat 里没有 Data 这一节"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a directory of its own, named after it, so the files do not overwrite one
    // another.
    auto p = testsupport::WriteFile(dir / c.name / "level.dat", c.bytes);
    auto m = ReadLevel(p);
    if (c.error.empty()) {
      ASSERT_TRUE(m.has_value()) << m.error().message;
      EXPECT_EQ(m->level_name, c.level_name);
      EXPECT_TRUE(m->has_version);
      EXPECT_EQ(m->version_name, "1.21.4");
      EXPECT_EQ(m->data_version, 4189);
      EXPECT_EQ(m->seed, "-1");
      auto j = ToJson(*m);
      // Game type 0 must still appear together with its flag, while a false snapshot is left out
      // of the JSON.
      EXPECT_EQ(j["hasGameType"], true);
      EXPECT_EQ(j["gameType"], 0);
      EXPECT_FALSE(j.contains("snapshot"));
      continue;
    }
    ASSERT_FALSE(m.has_value());
    // Errors from the NBT reader are matched by code, the missing Data error from ParseLevel by
    // its text.
    EXPECT_TRUE(m.error().Is(c.error) || m.error().message == c.error) << m.error().message;
  }
}

// One world holds competing sources for the same field, so each expectation below also fixes which
// source wins.
TEST(Level, Fields) {
  std::vector<std::string> brands;
  // Twenty brands, of which b1 cleans to nothing: "Paper" and b2 to b16 fill the 16 places, and
  // b17 to b19 are cut.
  for (int i = 0; i < 20; i++) brands.push_back(w::Str("b" + std::to_string(i)));
  brands[0] = w::Str(
      "\xc2\xa7"
      "aPaper");
  brands[1] = w::Str("\x01\x02");
  std::vector<std::string> history;
  for (int i = 0; i < 40; i++) history.push_back(w::Int(i));
  // Decode takes unpacked bytes, so neither a file nor compression plays a part here.
  auto root = nbt::Decode(
      Level(
          {
              w::Entry(kInt, "DataVersion", w::Int(3700)),
              w::Entry(kString, "LevelName", w::Str(std::string(100, 'a'))),
              w::Entry(kList, "ServerBrands", w::List(kString, brands)),
              w::Entry(kInt, "Difficulty", w::Int(2)),
              w::Entry(kCompound, "difficulty_settings",
                       w::Compound({w::Entry(kString, "difficulty", w::Str("HARD")),
                                    w::Entry(kByte, "hardcore", w::Byte(1))})),
              w::Entry(kCompound, "WorldGenSettings",
                       w::Compound({w::Entry(kLong, "seed", w::Long(42)),
                                    w::Entry(kCompound, "dimensions",
                                             w::Compound({w::Entry(kCompound, "minecraft:the_end",
                                                                   w::Compound({})),
                                                          w::Entry(kCompound, "minecraft:overworld",
                                                                   w::Compound({}))}))})),
              w::Entry(kLong, "RandomSeed", w::Long(7)),
              w::Entry(kCompound, "Player",
                       w::Compound({w::Entry(kIntArray, "UUID", w::IntArray({1, 2, 3, 4}))})),
              w::Entry(kList, "version_history", w::List(kInt, history)),
              w::Entry(kCompound, "GameRules",
                       w::Compound({w::Entry(kString, "keepInventory", w::Str("true")),
                                    w::Entry(kByte, "doFireTick", w::Byte(1))})),
              w::Entry(kString, "fabric", w::Str("")),
          },
          {w::Entry(kCompound, "fml", w::Compound({}))}),
      {});
  ASSERT_TRUE(root.has_value()) << root.error().message;
  auto m = ParseLevel(root->root);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->has_version);
  EXPECT_EQ(m->version_name, "");
  // 100 letters are cut to 80, and the "…" comes on top of the limit.
  EXPECT_EQ(m->level_name, std::string(80, 'a') + "…");
  ASSERT_EQ(m->server_brands.size(), 16u);
  EXPECT_EQ(m->server_brands[0], "Paper");
  EXPECT_EQ(m->server_brands[1], "b2");  // only control characters: dropped
  // "HARD" from difficulty_settings is matched without regard to case and beats the Difficulty of
  // 2.
  EXPECT_EQ(m->difficulty, 3);
  EXPECT_TRUE(m->hardcore);
  // The WorldGenSettings seed of 42 beats the RandomSeed of 7.
  EXPECT_EQ(m->seed, "42");
  // The end was written first, so this order proves the sort.
  EXPECT_EQ(m->dimensions, (std::vector<std::string>{"minecraft:overworld", "minecraft:the_end"}));
  EXPECT_TRUE(m->has_player_tag);
  // Each of the four integers supplies eight hex digits, and the dashes then fall inside the
  // second and third.
  EXPECT_EQ(m->player_uuid, "00000001-0000-0002-0000-000300000004");
  ASSERT_EQ(m->version_history.size(), 32u);
  // History keeps the first 32 of the 40 entries, not the last.
  EXPECT_EQ(m->version_history[31], "31");
  EXPECT_EQ(m->game_rules.at("keepInventory"), "true");
  // A byte rule keeps its number and is not turned into "true".
  EXPECT_EQ(m->game_rules.at("doFireTick"), "1");
  // The fabric tag is an empty string, yet its presence is enough; the prefix shows that it was
  // found under Data.
  EXPECT_EQ(m->mod_markers, (std::vector<std::string>{"fml", "Data.fabric"}));

  // Shared data fills what level.dat lacks; an empty rule compound in level.dat is kept.
  auto shared = nbt::Decode(
      w::Root(w::Compound(
          {w::Entry(kCompound, "data",
                    w::Compound({w::Entry(kString, "doDaylightCycle", w::Str("false"))}))})),
      {});
  // Only one half of the UUID is given, so player_uuid must stay empty.
  auto bare = nbt::Decode(Level({w::Entry(kCompound, "Player",
                                          w::Compound({w::Entry(kLong, "UUIDMost", w::Long(1))}))}),
                          {});
  auto with_empty = nbt::Decode(Level({w::Entry(kCompound, "GameRules", w::Compound({}))}), {});
  auto a = ParseLevel(bare->root), b = ParseLevel(with_empty->root);
  EXPECT_EQ(a->player_uuid, "");
  // The second root is null, which must leave seed and dimensions alone.
  a->ApplySharedData(&shared->root, nullptr);
  b->ApplySharedData(&shared->root, nullptr);
  EXPECT_EQ(a->game_rules.at("doDaylightCycle"), "false");
  // The empty GameRules compound set rules_from_level, so the shared rule is not taken over.
  EXPECT_TRUE(b->game_rules.empty());
}

TEST(Level, CleanText) {
  EXPECT_EQ(CleanText("\xc2\xa7"
                      "aMy\xe2\x80\xae"
                      "Map",
                      80),
            "MyMap");
  // A § with no character after it simply disappears.
  EXPECT_EQ(CleanText("end\xc2\xa7", 80), "end");
  // Tab and line feed become spaces, the carriage return is dropped as a control character, and
  // the outer spaces are trimmed.
  EXPECT_EQ(CleanText(" a\tb\nc\r ", 80), "a b c");
  // Exactly at the limit nothing is cut and no "…" is added.
  EXPECT_EQ(CleanText(std::string(80, 'x'), 80), std::string(80, 'x'));
  // The limit counts characters, not bytes: each of these takes three bytes.
  EXPECT_EQ(CleanText("世界世界", 2), "世界…");
  // The invalid byte becomes one U+FFFD and the letter after it survives.
  EXPECT_EQ(CleanText("a\xff"
                      "b",
                      80),
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace
}  // namespace qv::worldimport
