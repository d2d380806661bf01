/*
 * Checks the skin pack code at three levels: version lookup, slot assignment, and whole builds
 * through Service. The first two call PreviewSkinPack and BuildPackMcmeta directly and need no
 * files. The build tests write generated PNGs to a temporary folder, fetch the finished pack by
 * its download id, unzip it and look at single pixels. Expected messages are compared in full, so
 * rewording an error in the code means changing it here too.
 */
#include <gtest/gtest.h>

#include "support/testing.h"
#include "toolbox/test_zip.h"
#include "toolbox/toolbox.h"

namespace qv::toolbox {
namespace {

namespace fs = std::filesystem;
using testing::DecodePNG;
using testing::MakePNG;
using testing::ReadZip;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The table probes both sides of the borders: 1.19.2 against 1.19.3 for the slot count, and 64
// against 69 for the formats that also state a minimum. 1.21.10 and 27.0 have no row of their own
// and must take the nearest older one.
TEST(SkinVersions, SlotsAndPackFormats) {
  struct Case {
    std::string mc;
    int slots;  // 0: refused
    int format, min_format;
  } cases[] = {
      {"1.19.2", 2, 9, 0},   {"1.19.3", 18, 12, 0}, {"1.8", 2, 1, 0},      {"1.8.9", 2, 1, 0},
      {"26.1", 18, 84, 84},  {"1.21.7", 18, 64, 0}, {"1.21", 18, 34, 0},   {"1.21.3", 18, 42, 0},
      {"1.21.10", 18, 69, 69}, {"27.0", 18, 97, 97}, {"", 18, 46, 0},       {"1.21.4-pre1", 18, 46, 0},
      {"1.21.4+fabric", 18, 46, 0},
  };
  for (const auto& c : cases) {
    // Without rows only the version handling runs, and the single note is the one about the slot
    // model.
    auto p = PreviewSkinPack(c.mc, "player", {});
    ASSERT_TRUE(p) << c.mc << ": " << p.error().message;
    EXPECT_EQ(p->slot_count, c.slots) << c.mc;
    EXPECT_EQ(p->pack_format, c.format) << c.mc;
    EXPECT_EQ(p->min_format, c.min_format) << c.mc;
    EXPECT_EQ(p->notes.size(), 1u);
  }
  EXPECT_EQ(PreviewSkinPack("1.7.10", "player", {}).error().message,
            "1.8 以前的版本不支持：那时只有 Steve 一个默认皮肤，皮肤格式也不一样");
  // One sample per rule: too few parts, too many parts, a character that is not a digit, and an
  // empty part.
  for (std::string bad : {"1", "1.2.3.4", "a1.21", "1..2"})
    EXPECT_EQ(PreviewSkinPack(bad, "player", {}).error().message,
              "Minecraft 版本格式认不出来，请填类似 1.20.1 或 1.21.4 的版本号")
        << bad;
  auto meta = BuildPackMcmeta("26.1", "a<b>&c");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->json,
            "{\n  \"pack\": {\n    \"pack_format\": 84,\n    \"min_format\": 84,\n    \"max_format\": 84,\n"
            "    \"description\": \"a\\u003cb\\u003e\\u0026c\"\n  }\n}");
}

// " Steve " must be trimmed before hashing to reach the UUID below, while "steve" differs in case
// and falls on another slot.
TEST(SkinPreview, PlayerSlotsAndConflicts) {
  auto p = PreviewSkinPack("1.21.4", "player",
                           {{.player = " Steve "}, {.player = "steve"}, {.player = "Alex"}});
  ASSERT_TRUE(p) << p.error().message;
  const auto& steve = p->items[0];
  EXPECT_EQ(steve.player, "Steve");
  EXPECT_EQ(steve.uuid, "5627dd98-e6be-3c21-b8a8-e92344183641");
  EXPECT_EQ(steve.hash_code, 1277771483);
  EXPECT_EQ(steve.slot.index, 11);
  EXPECT_EQ(steve.slot.id, "wide/efe");
  EXPECT_EQ(steve.slot.path, "assets/minecraft/textures/entity/player/wide/efe.png");
  EXPECT_FALSE(steve.conflict);
  // "steve" and "Alex" both fall on slim/makena.
  ASSERT_EQ(p->conflicts.size(), 1u);
  EXPECT_EQ(p->conflicts[0].slot_id, "slim/makena");
  EXPECT_EQ(p->conflicts[0].players, (std::vector<std::string>{"steve", "Alex"}));
  // Conflict entries are zero-based row indexes, unlike the row numbers in error messages.
  EXPECT_EQ(p->conflicts[0].entries, (std::vector<int>{1, 2}));
  EXPECT_TRUE(p->items[1].conflict && p->items[2].conflict);

  // Reduces a preview to its error message, or "ok", so the refusals below compare as plain
  // strings.
  auto err = [](std::string mc, std::string mode, std::vector<SkinEntrySpec> rows) {
    auto r = PreviewSkinPack(mc, mode, rows);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(err("1.21.4", "player", {{.player = "a"}, {.player = " "}}), "第 2 行还没填玩家名");
  EXPECT_EQ(err("1.21.4", "player", {{.player = std::string(33, 'x')}}),
            "第 1 行的玩家名「" + std::string(33, 'x') + "」格式不对");
  EXPECT_EQ(err("1.21.4", "player", {{.player = "中文名字"}}), "ok");
  // All nineteen rows use the same valid name, yet the answer is the row limit, because it is
  // checked before any row is looked at.
  EXPECT_EQ(err("1.21.4", "player", std::vector<SkinEntrySpec>(19, {.player = "a"})), "一次最多放 18 张皮肤");
  EXPECT_EQ(err("1.19.2", "sequential", {{}, {}, {}}),
            "Minecraft 1.19.2 最多只有 2 个默认皮肤槽位，放不下第 3 张皮肤");

  // Sequential: a row asking for slim when every slim slot is taken gets the first free wide one;
  // hand-chosen slots collide; a skipped row without a slot shows -1.
  std::vector<SkinEntrySpec> rows;
  // Rows 10 and 11 claim slot 3 by hand, which leaves eight of the nine slim slots to these ten
  // rows. Rows 0 to 2 get slots 0 to 2, row 3 jumps to slot 4, row 7 takes slot 8, and rows 8 and
  // 9 spill over to wide slots 9 and 10.
  for (int i = 0; i < 10; ++i) rows.push_back({.model = "slim"});
  rows.push_back({.slot = 3});
  rows.push_back({.slot = 3});
  rows.push_back({.skip = true});
  auto s = PreviewSkinPack("1.21.4", "sequential", rows);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->items[2].slot.id, "slim/efe");
  EXPECT_EQ(s->items[3].slot.id, "slim/makena");
  EXPECT_EQ(s->items[8].slot.id, "wide/alex");
  EXPECT_EQ(s->items[9].slot.id, "wide/ari");
  EXPECT_EQ(s->items[12].slot.index, -1);
  EXPECT_EQ(s->items[12].note, "已跳过，不写入材质包");
  ASSERT_EQ(s->conflicts.size(), 1u);
  EXPECT_EQ(s->conflicts[0].entries, (std::vector<int>{10, 11}));
  EXPECT_TRUE(s->conflicts[0].players.empty());
}

class SkinBuild : public ::testing::Test {
 protected:
  fs::path Png(const std::string& name, const std::string& bytes) { return WriteFile(t_ / "up" / name, bytes); }
  // Declared before svc_, whose paths are built from it; members are constructed in order of
  // declaration and destroyed in reverse, so the folder also outlives the service.
  TempDir t_;
  Service svc_{nullptr, nullptr, t_ / "data", t_ / "cache"};
};

TEST_F(SkinBuild, OldSkinBecomesFullSkinInAPackThatStartsWithItsMeta) {
  // An old 64×32 skin, opaque everywhere, with one marked pixel on the right leg's front.
  auto old = MakePNG(64, 32, [](int x, int y, unsigned char* p) {
    // Each pixel's colour depends on its position, so a misplaced copy would show. The mark at (7,
    // 20) is the last column of the leg front at x 4 to 7. Flipped, it becomes the first column of
    // the target front: x = 16 + 4 = 20, y = 48 + 4 = 52.
    p[0] = static_cast<unsigned char>(x * 4), p[1] = static_cast<unsigned char>(y * 8), p[2] = 7, p[3] = 255;
    if (x == 7 && y == 20) p[0] = 1, p[1] = 2, p[2] = 3;
  });
  SkinBuildReq req{.mc = "1.21.4", .pack_name = "朋友皮肤包", .mode = "player",
                   .entries = {{.player = "Steve"}}, .files = {{0, Png("a.skin", old)}}};
  auto r = svc_.BuildSkinPack(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->pack_format, 46);
  EXPECT_EQ(r->texture_count, 1);
  EXPECT_TRUE(r->items[0].upgraded);
  EXPECT_TRUE(r->file_name.starts_with("朋友皮肤包-MC1.21.4-")) << r->file_name;
  auto entry = svc_.GetDownload(r->download_id);
  ASSERT_TRUE(entry);
  std::string bytes = ReadFile(entry->path);
  // Hashes the stored file itself, so the reported checksum must match what is actually
  // downloaded.
  EXPECT_EQ(r->sha1, Sha1Hex(bytes));
  auto zip = ReadZip(bytes);
  // The metadata, one texture and the readme, in that order.
  ASSERT_EQ(zip.size(), 3u);
  EXPECT_EQ(zip[0].name, "pack.mcmeta");
  EXPECT_NE(zip[0].data.find("\"pack_format\": 46"), std::string::npos);
  EXPECT_NE(zip[0].data.find("朋友皮肤包（适配 Minecraft 1.21.4，共 1 个默认皮肤）"), std::string::npos);
  EXPECT_EQ(zip[1].name, "assets/minecraft/textures/entity/player/wide/efe.png");
  EXPECT_EQ(zip[2].name, "说明.txt");
  for (const auto& e : zip) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  EXPECT_NE(zip[2].data.find("- 玩家 Steve（离线 UUID：5627dd98-e6be-3c21-b8a8-e92344183641）-> 槽位 wide/efe -> "
                             "assets/minecraft/textures/entity/player/wide/efe.png\r\n"),
            std::string::npos);
  auto px = DecodePNG(zip[1].data);
  ASSERT_EQ(px.w, 64);
  ASSERT_EQ(px.h, 64);
  // The right leg's front, mirrored, is the left leg's front.
  EXPECT_EQ(px.At(20, 52)[0], 1);
  EXPECT_EQ(px.At(20, 52)[2], 3);
  // An old skin opaque over its whole upper right quarter loses the hat layer; the body stays.
  EXPECT_EQ(px.At(40, 5)[3], 0);
  // The hat step clears this pixel too, since it reaches down to row 31, and the opaque band
  // restores it. The check fails if those two steps change places.
  EXPECT_EQ(px.At(40, 20)[3], 255);
  EXPECT_EQ(px.At(0, 40)[3], 0);  // the left sleeve layer stays empty
}

TEST_F(SkinBuild, ConflictsAndRefusedImages) {
  // Every pixel is transparent with red set to 9, which shows later that forcing alpha leaves the
  // colour alone.
  auto skin = MakePNG(64, 64, [](int, int, unsigned char* p) { p[0] = 9, p[3] = 0; });
  fs::path good = Png("g.skin", skin);
  SkinBuildReq req{.mc = "1.21.4", .mode = "player",
                   .entries = {{.player = "steve"}, {.player = "Alex"}},
                   .files = {{0, good}, {1, good}}};
  EXPECT_EQ(svc_.BuildSkinPack(req).error().message,
            "玩家 steve、Alex 撞进了同一个默认皮肤槽位（slim/makena），请先二选一决定保留谁的皮肤，再点生成");
  // One kept row is enough to settle the conflict; the other row then comes back as skipped,
  // although the request did not skip it.
  req.entries[1].keep = true;
  auto r = svc_.BuildSkinPack(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->items[0].skipped);
  EXPECT_EQ(r->items[0].note, "同槽位已选了另一位玩家的皮肤");
  EXPECT_TRUE(r->items[1].kept);
  auto zip = ReadZip(ReadFile(svc_.GetDownload(r->download_id)->path));
  // The last entry is the readme, which must not mention the player whose skin was left out.
  EXPECT_EQ(zip.back().data.find("steve"), std::string::npos);
  // A 64×64 skin keeps its hat area; its base layers come out opaque in their own colour.
  auto px = DecodePNG(zip[1].data);
  EXPECT_EQ(px.At(40, 5)[3], 0);
  EXPECT_EQ(px.At(5, 5)[3], 255);
  EXPECT_EQ(px.At(5, 5)[0], 9);

  // At 104 bytes it is long enough to pass the length test, so the signature comparison is what
  // refuses it.
  std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(100, 'j');
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {MakePNG(128, 128, [](int, int, unsigned char* p) { p[3] = 255; }),
       "第 1 行的皮肤图片有问题：尺寸是 128x128，皮肤只认 64×64 或老格式 64×32"},
      {jpeg, "第 1 行的皮肤图片有问题：不是有效的 PNG 图片（不能只把别的图片改后缀成 .png）"},
      {skin.substr(0, skin.size() - 20), "第 1 行的皮肤图片有问题：PNG 图片损坏，解不开像素内容"},
      {skin + std::string(2 << 20, '\0'),
       "第 1 行的皮肤图片有问题：超过 2 MB 的皮肤文件不收（正常皮肤只有几 KB）"},
  };
  // The samples fail at different stages: size, signature, pixel decoding and file length. The
  // last one starts with a valid image and is refused for its padding alone.
  for (const auto& c : cases) {
    // Sequential rows have no player name, so the message prefix falls back to the row number.
    SkinBuildReq bad{.mode = "sequential", .entries = {{}}, .files = {{0, Png("bad.skin", c.bytes)}}};
    auto b = svc_.BuildSkinPack(bad);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, c.want);
    EXPECT_EQ(b.error().status, 400);
  }
  SkinBuildReq missing{.entries = {{.player = "Bob"}}};
  EXPECT_EQ(svc_.BuildSkinPack(missing).error().message, "玩家「Bob」还没有上传皮肤 PNG 图片");
  EXPECT_EQ(svc_.BuildSkinPack({}).error().message, "至少添加一张皮肤 PNG 图片再生成");
  // A skipped row needs no image, so the build gets past the file lookup and stops only because no
  // texture is left.
  SkinBuildReq skipped{.entries = {{.player = "Bob", .skip = true}}};
  EXPECT_EQ(svc_.BuildSkinPack(skipped).error().message, "所有皮肤都被跳过了，没有内容可以打包");
}

}  // namespace
}  // namespace qv::toolbox
