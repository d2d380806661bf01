#include "toolbox/toolbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testing.h"

namespace qv::toolbox {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

std::unique_ptr<Service> NewService(const TempDir& t) {
  return std::make_unique<Service>(nullptr, nullptr, t / "data", t / "cache");
}

TEST(DownloadCache, KeepsTwentyFourNewestAcrossRestarts) {
  TempDir t;
  auto svc = NewService(t);
  auto base = Clock::now();
  int tick = 0;
  svc->now = [&] { return base + std::chrono::seconds(tick); };
  std::vector<DownloadEntry> saved;
  for (int i = 0; i < 25; ++i) {
    tick = i;
    auto e = svc->SaveArtifact(fmt::format("f{}.zip", i), fmt::format("bytes{}", i), "s");
    ASSERT_TRUE(e) << e.error().message;
    saved.push_back(*e);
  }
  // What a person made is theirs alone: the cache and its files are private to the program.
  auto mode = [](const fs::path& f) { return fs::status(f).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(t / "cache/downloads"), fs::perms::owner_all);
  for (const char* ext : {".bin", ".meta.json"}) {
    EXPECT_EQ(mode(t / "cache/downloads" / (saved[3].id + ext)),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // The 25th save evicted the first with both of its files.
  EXPECT_EQ(svc->GetDownload(saved[0].id).error().message, "这个下载已经过期或不存在，请重新生成");
  EXPECT_FALSE(fs::exists(t / "cache/downloads" / (saved[0].id + ".bin")));
  EXPECT_FALSE(fs::exists(t / "cache/downloads" / (saved[0].id + ".meta.json")));
  auto got = svc->GetDownload("  " + [&] {
    std::string up = saved[1].id;
    for (auto& c : up) c = static_cast<char>(std::toupper(c));
    return up;
  }() + " ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->file_name, "f1.zip");
  EXPECT_EQ(ReadFile(got->path), "bytes1");
  EXPECT_EQ(svc->GetDownload(saved[1].id.substr(1)).error().message, "下载编号不对");
  EXPECT_EQ(svc->GetDownload(saved[1].id + "0").error().status, 404);

  // Damaged and foreign files at start: a record with an upper-case id or without its .bin is
  // skipped (the record stays), a .bin of the cache's own name without a record is deleted, and
  // one of another name is not the cache's to delete.
  fs::path dl = t / "cache/downloads";
  WriteFile(dl / "ABCDEFABCDEFABCDEFABCDEF.meta.json",
            R"({"id":"ABCDEFABCDEFABCDEFABCDEF","fileName":"x","path":"","size":1,"sha1":"","at":"2020-01-01T00:00:00Z"})");
  WriteFile(dl / "ABCDEFABCDEFABCDEFABCDEF.bin", "x");
  WriteFile(dl / "aaaaaaaaaaaaaaaaaaaaaaaa.meta.json",
            R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaa","fileName":"x","path":"","size":1,"sha1":"","at":"2020-01-01T00:00:00Z"})");
  WriteFile(dl / "bbbbbbbbbbbbbbbbbbbbbbbb.bin", "orphan");
  fs::remove(dl / (saved[5].id + ".bin"));
  auto again = NewService(t);
  EXPECT_TRUE(fs::exists(dl / "aaaaaaaaaaaaaaaaaaaaaaaa.meta.json"));
  EXPECT_FALSE(fs::exists(dl / "bbbbbbbbbbbbbbbbbbbbbbbb.bin"));
  EXPECT_TRUE(fs::exists(dl / "ABCDEFABCDEFABCDEFABCDEF.bin"));
  EXPECT_FALSE(again->GetDownload("aaaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(again->GetDownload(saved[5].id));
  // After the restart the oldest by recorded time goes first.
  again->now = [&] { return base + std::chrono::seconds(1000); };
  ASSERT_TRUE(again->SaveArtifact("n1", "a", "s"));
  EXPECT_TRUE(again->GetDownload(saved[1].id));  // 23 were left after the lost .bin
  ASSERT_TRUE(again->SaveArtifact("n2", "b", "s"));
  EXPECT_FALSE(again->GetDownload(saved[1].id));
  EXPECT_TRUE(again->GetDownload(saved[2].id));

  // A vanished file is reported while its entry stays.
  fs::remove(dl / (saved[3].id + ".bin"));
  EXPECT_EQ(again->GetDownload(saved[3].id).error().message, "缓存里的生成文件已经不在了，请重新生成");
}

// A link the person put at the cache's folder is never followed, neither when the cache loads
// nor when a pack is saved: the folder it leads to keeps its mode and every file in it, those of
// the cache's own names included, and the cache goes on in a real folder of its own.
TEST(DownloadCache, LinkAtTheFolderIsNeverFollowed) {
  TempDir t;
  const fs::path theirs = t / "theirs", dl = t / "cache/downloads";
  WriteFile(theirs / "bbbbbbbbbbbbbbbbbbbbbbbb.bin", "theirs");
  fs::permissions(theirs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  auto untouched = [&] {
    EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(theirs)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"bbbbbbbbbbbbbbbbbbbbbbbb.bin"});
  };
  fs::create_directories(dl.parent_path());
  fs::create_directory_symlink(theirs, dl);
  auto svc = NewService(t);
  untouched();
  EXPECT_FALSE(fs::is_symlink(dl));
  // A link put there while the program runs is not written through either.
  fs::remove_all(dl);
  fs::create_directory_symlink(theirs, dl);
  auto e = svc->SaveArtifact("f.zip", "bytes", "s");
  ASSERT_TRUE(e) << e.error().message;
  untouched();
  EXPECT_FALSE(fs::is_symlink(dl));
  EXPECT_EQ(ReadFile(dl / (e->id + ".bin")), "bytes");
}

TEST(DownloadCache, HostFolderCopy) {
  TempDir t;
  auto svc = NewService(t);
  fs::create_directories(t / "out");
  WriteFile(t / "afile", "x");
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"relative/dir", "保存文件夹要写完整路径（比如 /home/me/整合包），或者点「浏览…」选"},
      {(t / "missing").string(), "指定的保存文件夹不存在"},
      {(t / "afile").string(), "指定的保存位置不是文件夹"},
  };
  for (const auto& c : cases) {
    auto r = svc->CopyToHostDir(c.dir, "p.zip", "data");
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().status, 400);
  }
  EXPECT_EQ(svc->CopyToHostDir(t.path().string(), "CON.zip", "d").error().message, "生成文件名不合规");
  EXPECT_EQ(*svc->CopyToHostDir("   ", "p.zip", "data"), "");
  // An existing read-only file of the same name is replaced.
  WriteFile(t / "out/p.zip", "old");
  ::chmod((t / "out/p.zip").c_str(), 0444);
  auto r = svc->CopyToHostDir(" " + (t / "out").string() + " ", "p.zip", "new");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (t / "out/p.zip").string());
  EXPECT_EQ(ReadFile(t / "out/p.zip"), "new");
}

TEST(SafeFileStem, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a:b?c", "a-b-c"},
      {" . . ", "fb"},
      {"CON", "fb"},
      {"nul.txt", "fb"},
      {"  我的整合包  ", "我的整合包"},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(62, 'x') + " . zz", std::string(62, 'x')},
      {"..hidden..", "hidden"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeFileStem(c.in, "fb"), c.want) << c.in;
}

TEST(Draft, DefaultsPatchesAndDamage) {
  TempDir t;
  auto svc = NewService(t);
  auto d = svc->ReadMrpackDraft();
  ASSERT_TRUE(d);
  EXPECT_EQ(ToJson(*d).dump(),
            R"({"name":"我的整合包","versionId":"1.0.0","summary":"","core":"fabric","mc":"1.20.1","loaderVersion":"","includeConfig":false})");
  DraftPatch p;
  p.name = "  Pack ";
  p.mc = "1.21.1";
  ASSERT_TRUE(svc->PatchMrpackDraft(p));
  DraftPatch only;
  only.summary = "s";
  auto r = svc->PatchMrpackDraft(only);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "Pack");
  EXPECT_EQ(r->mc, "1.21.1");
  EXPECT_EQ(r->summary, "s");

  fs::path file = t / "data/mrpack-draft.json";
  std::string before = ReadFile(file);
  DraftPatch too_long;
  too_long.summary = "";
  for (int i = 0; i < 301; ++i) *too_long.summary += "字";
  EXPECT_EQ(svc->PatchMrpackDraft(too_long).error().message, "整合包名称、版本号或简介太长");
  EXPECT_EQ(ReadFile(file), before);

  DraftPatch blank;
  blank.name = "   ";
  EXPECT_EQ(svc->PatchMrpackDraft(blank)->name, "");
  EXPECT_EQ(svc->GetMrpackDraft().name, "我的整合包");

  WriteFile(file, "{not json");
  EXPECT_EQ(svc->ReadMrpackDraft()->mc, "1.20.1");
  ASSERT_TRUE(svc->PatchMrpackDraft(only));
  EXPECT_EQ(svc->GetMrpackDraft().summary, "s");

  // A draft that cannot be read (a folder in its place) is never overwritten.
  fs::remove(file);
  fs::create_directories(file);
  EXPECT_FALSE(svc->ReadMrpackDraft());
  auto failed = svc->PatchMrpackDraft(only);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_TRUE(failed.error().message.ends_with("，这次的改动没有保存"));
}

// ---- configuration screening ----

TEST(Screening, ConfigFilesHeldBackOrPacked) {
  TempDir t;
  fs::path cfg = t / "srv/config";
  struct File {
    std::string rel, content;
    bool packed;
  } files[] = {
      {"discordsrv/config.yml", "harmless: 1\n", false},
      {"luckperms/storage.json", "{}", false},
      {"secret-settings.toml", "a = 1\n", false},
      {"bot.toml", "token = \"abc\"\n", false},
      {"limits.toml", "max-tokens = 100\ntoken_limit: 5\ntokenTTL: 3600\n", true},
      {"hooks.yml", "webhook-enabled: false\ntoken: ''\napi-key: ~\n", true},
      {"short.yml", "token: abc\n", false},
      {"quoted.json", "{\"bot_token\": \"x\"}", false},
      {"login.yml", "use-password: false\n", false},
      {"pass.cfg", "pass=x\n", false},
      {"db.xml", "<password>hunter2</password>\n", false},
      {"url.txt", "uri = mysql-free://user:pw@host/db\n", false},
      {"block.yml", "api-key: |\n  abcdef\n", false},
      {"next.yml", "secret-word:\n  abcdefgh\n", false},
      {"mod.toml.bak", "a=1\n", false},
      {"Keys.PEM", "x", false},
      {"latest.log", "x", false},
      {"plain.toml", "enabled = true\ncolor = \"red\"\n", true},
      {"quarvane/x", "anything", false},
  };
  for (const auto& f : files) WriteFile(cfg / f.rel, f.content);
  auto r = CollectSafeConfigOverrides(t / "srv");
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> rows;
  for (const auto& row : r->rows) rows.push_back(row.title);
  std::vector<std::string> want;
  for (const auto& f : files)
    if (f.packed) want.push_back("config/" + f.rel);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rows, want);
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_NE(r->warnings[0].find("config/bot.toml"), std::string::npos);
  EXPECT_EQ(r->warnings[0].find("quarvane"), std::string::npos);
  EXPECT_NE(r->warnings[0].find(" 等 15 个"), std::string::npos) << r->warnings[0];
  EXPECT_EQ(r->rows[0].pack_path, "overrides/config/" + want[0].substr(7));
  EXPECT_EQ(r->rows[0].note, "服务端 config 配置文件");

  // No config folder: nothing and no warning; a linked one: one warning, nothing read.
  fs::create_directories(t / "bare");
  auto none = CollectSafeConfigOverrides(t / "bare");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->rows.empty() && none->warnings.empty());
  fs::create_directories(t / "linked");
  fs::create_directory_symlink(cfg, t / "linked/config");
  auto linked = CollectSafeConfigOverrides(t / "linked");
  ASSERT_TRUE(linked);
  EXPECT_TRUE(linked->rows.empty());
  EXPECT_EQ(linked->warnings,
            std::vector<std::string>{"config 不是普通文件夹（可能是联接/符号链接），已跳过配置文件打包"});
}

TEST(Screening, CountKeyWords) {
  struct Case {
    std::string key;
    bool count;
  } cases[] = {{"maxTokens", true}, {"token_limit", true}, {"tokenTTL", true},
               {"TTLMax", false},   {"bot-token", false},  {"token2Max", true}};
  for (const auto& c : cases) EXPECT_EQ(CountKey(c.key), c.count) << c.key;
}

}  // namespace
}  // namespace qv::toolbox
