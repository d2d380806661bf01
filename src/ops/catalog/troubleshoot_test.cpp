/*
 * Tests the bounded log readers, the crash file helpers and the diagnosis and crash operations
 * built for troubleshooting. The first group calls the helpers directly on files in a temporary
 * folder, with sizes and bytes chosen to hit block edges, broken characters and links. The second
 * group goes through InstOpsTest: it makes a server, changes its settings or console in memory,
 * then runs an operation on it and checks the JSON that comes back.
 */
#include "ops/catalog/troubleshoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <functional>

#include "atomicfile/serverfolder.h"
#include "inst/decode.h"
#include "inst/realpath.h"
#include "ops/catalog/catalog_inst_fixture.h"

namespace qv::catalog {
namespace {

namespace fs = std::filesystem;
using testing::Assistant;
using ::testing::ElementsAre;
using testing::Eventually;
using ::testing::HasSubstr;
using testing::InstOpsTest;
using testing::Local;
using testing::TempDir;

// Makes the parent folders first, so a test can name a deep path at once. A parent that is a link
// is followed, and the file then lands where the link leads.
void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A real jar with the given entries.
void WriteJar(const fs::path& path,
              const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(path.parent_path());
  int err = 0;
  // ZIP_TRUNCATE drops what an existing archive held, so the jar has just the given entries.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data] : entries) {
    // With 0 as its last argument libzip neither copies nor frees the data. It is read when
    // zip_close writes the archive, so the entries must stay alive until then.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    ASSERT_GE(zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// A fixture that cannot be opened gives an empty list and no error.
std::vector<std::string> FixtureLines(const std::string& name) {
  std::ifstream in(fs::path(QV_SOURCE_DIR) / "tests" / "fixtures" / "logs" / name);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(TroubleshootFilesTest, TailDropsTheCutLineBeforeDecoding) {
  TempDir dir;
  // Lines of Chinese text (3 bytes a character) so a 64 KiB block edge falls inside a character.
  std::string line = "[12:00:00] [Server thread/INFO]: 服务器正在运行，一切正常";
  std::string data;
  int count = 0;
  // A line is 69 bytes of text, " #", the number and "\r\n". The loop stops at 2,568 lines and
  // 196,626 bytes, just over three 64 KiB blocks, so the reader has to join lines across several
  // edges.
  while (data.size() < 3 * 64 * 1024 + 17) {
    data += line + " #" + std::to_string(count++) + "\r\n";
  }
  WriteFile(dir.path() / "latest.log", data);
  // More lines are asked for than there are, so the reader reaches the start of the file. There
  // the first line is whole and must not be dropped as a cut one. The expected lines have no "\r"
  // either.
  auto got = TailFile(dir.path(), dir.path() / "latest.log", 5000);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->size(), static_cast<size_t>(count));
  EXPECT_EQ(got->back(), line + " #" + std::to_string(count - 1));
  EXPECT_EQ(got->front(), line + " #0");

  // Few lines wanted: only the last blocks are read, and no line is half a line.
  got = TailFile(dir.path(), dir.path() / "latest.log", 3);
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, ElementsAre(line + " #" + std::to_string(count - 3),
                                line + " #" + std::to_string(count - 2),
                                line + " #" + std::to_string(count - 1)));

  // The block edge 64 KiB before the end falls inside a character.
  ASSERT_EQ(static_cast<unsigned char>(data[data.size() - 64 * 1024]) & 0xC0, 0x80);
  // The last lines are 77 bytes each. 65,536 bytes back from the end is 851 lines and 9 bytes:
  // "\r\n", four digits, " #" and the last byte of 常. Decoding a block before dropping its cut
  // first line could take the text for GBK. Another line text or count moves the edge, and the
  // assertion above then fails.
  got = TailFile(dir.path(), dir.path() / "latest.log", 10);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 10u);
  EXPECT_EQ(got->back(), line + " #" + std::to_string(count - 1));

  WriteFile(dir.path() / "empty.log", "");
  // An empty file has no lines, not one empty line.
  EXPECT_THAT(*TailFile(dir.path(), dir.path() / "empty.log", 10), ::testing::IsEmpty());
  WriteFile(dir.path() / "nofeed.log", "a\nb");
  // The last line counts even without a line feed.
  EXPECT_THAT(*TailFile(dir.path(), dir.path() / "nofeed.log", 10), ElementsAre("a", "b"));
  EXPECT_FALSE(TailFile(dir.path(), dir.path() / "missing.log", 10));
}

TEST(TroubleshootFilesTest, SearchStopsAfterFiftyAndReadsGbk) {
  TempDir dir;
  std::string data;
  for (int i = 1; i <= 200; ++i)
    data += (i % 3 == 0 ? "WARN hit " : "plain ") + std::to_string(i) + "\n";
  WriteFile(dir.path() / "a.log", data);
  auto r = SearchFile(dir.path(), dir.path() / "a.log", "Hit", 50, 2);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->matches.size(), 50u);
  EXPECT_FALSE(r->scanned_all);
  EXPECT_EQ(r->matches[0].line, 3);
  EXPECT_THAT(r->matches[0].before, ElementsAre("plain 1", "plain 2"));
  EXPECT_THAT(r->matches[0].after, ElementsAre("plain 4", "plain 5"));

  // A single hit leaves the limit unreached, so the search runs to the end of the file.
  r = SearchFile(dir.path(), dir.path() / "a.log", "hit 198", 50, 2);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->scanned_all);
  ASSERT_EQ(r->matches.size(), 1u);
  EXPECT_THAT(r->matches[0].after, ElementsAre("plain 199", "plain 200"));

  // "服务器" in GBK, with a byte that forms no GBK character
  WriteFile(dir.path() / "gbk.log", "ok\n\xB7\xFE\xCE\xF1\xC6\xF7 started\n\xFF end\n");
  // The query is UTF-8 and the file GBK, so a match needs the line decoded before it is compared.
  r = SearchFile(dir.path(), dir.path() / "gbk.log", "服务器", 50, 2);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->matches.size(), 1u);
  EXPECT_EQ(r->matches[0].text, "服务器 started");
  // The byte that cannot be decoded becomes U+FFFD, and the rest of its line is kept.
  EXPECT_THAT(r->matches[0].after, ElementsAre("\xEF\xBF\xBD end"));
  EXPECT_EQ(inst::DecodeText("\xEF\xBB\xBFhello"), "hello");

  WriteFile(dir.path() / "long.log", std::string(1100 * 1024, 'y') + "\n");
  // One line of 1,100 KiB makes the search fail; it does not pass as a search without matches.
  EXPECT_FALSE(SearchFile(dir.path(), dir.path() / "long.log", "z", 50, 2));
}

// A log or a crash report is read only where it really lies inside the server folder, and a
// pipe in its place holds no read.
TEST(TroubleshootFilesTest, ReadersRefuseWhatLeadsOutOfTheServerFolder) {
  TempDir home;
  const fs::path server = home.path() / "server";
  WriteFile(home.path() / "secret.txt", "outside\n");
  WriteFile(server / "notes" / "run.log", "inside\n");
  fs::create_directories(server / "logs");
  // Relative targets start from the link's own folder, so this one leads from server/logs up to
  // home/secret.txt.
  fs::create_symlink("../../secret.txt", server / "logs" / "out.log");
  fs::create_symlink(home.path() / "secret.txt", server / "logs" / "abs.log");
  fs::create_symlink("../notes/run.log", server / "logs" / "in.log");
  // This link ends inside the server folder, but its way there goes through the parent folder.
  fs::create_symlink("../../server/notes/run.log", server / "logs" / "back.log");
  // Here the folder is the link: secret.txt below it is a plain file, so checking just the last
  // part of a path would miss it.
  fs::create_symlink(home.path(), server / "crash-reports");
  // No one writes to this pipe. A plain blocking open for reading would wait for a writer and hang
  // the test.
  ASSERT_EQ(::mkfifo((server / "logs" / "pipe.log").c_str(), 0600), 0);

  // The readers return different result types; reduced to a Status, they can share one table and
  // one loop.
  auto status = [](const auto& r) -> Status {
    if (r) return Ok();
    return Fail(r.error());
  };
  using Read = std::function<Status(const fs::path&)>;
  const std::pair<const char*, Read> readers[] = {
      {"tail", [&](const fs::path& p) { return status(TailFile(server, p, 10)); }},
      {"search", [&](const fs::path& p) { return status(SearchFile(server, p, "i", 5, 0)); }},
      {"limited", [&](const fs::path& p) { return status(ReadLimited(server, p, 100)); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    // A chain that leaves the folder and comes back in is refused as the door refuses it.
    for (const fs::path& p : {server / "logs" / "out.log", server / "logs" / "abs.log",
                              server / "logs" / "back.log", server / "crash-reports" / "secret.txt"}) {
      auto st = read(p);
      ASSERT_FALSE(st) << p;
      EXPECT_EQ(st.error().status, 403);
      EXPECT_TRUE(st.error().Is(atomicfile::kCodeOutside)) << st.error().message;
    }
    // A link as such is no reason to refuse: this one stays inside the folder all the way.
    EXPECT_TRUE(read(server / "logs" / "in.log"));
    auto pipe = read(server / "logs" / "pipe.log");
    ASSERT_FALSE(pipe);
    EXPECT_THAT(pipe.error().message, HasSubstr("不是普通文件"));
    EXPECT_TRUE(read(server / "logs" / "none.log").error().Is(code::kNotFound));
  }
  EXPECT_EQ(*ReadLimited(server, server / "logs" / "in.log", 100), "inside\n");
  EXPECT_EQ(TailFile(server, server / "logs" / "out.log", 10).error().message,
            "logs/out.log 实际在服务器文件夹外面（是指到外面的链接），没有读");

  // Not listed either: a crash report that is a link out of the folder.
  fs::remove(server / "crash-reports");
  WriteFile(server / "crash-reports" / "crash-1-server.txt", "x");
  fs::create_symlink(home.path() / "secret.txt", server / "crash-reports" / "crash-2-server.txt");
  fs::create_symlink(home.path() / "secret.txt", server / "hs_err_pid7.log");
  // A zero time for since means that no start is given to mark files by.
  auto rows = CrashFiles(server, {});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "crash-1-server.txt");
}

TEST(TroubleshootFilesTest, CrashNamesAndSizes) {
  TempDir dir;
  // The first name is cut to instance.json, which is no crash file. The others lack the part after
  // "crash-", hold a blank, or have no digits where the process number belongs.
  for (auto bad : {"../../instance.json", "crash-.txt", "crash-a b.txt", "hs_err_pid.log",
                   "hs_err_pidx.log"}) {
    auto r = CrashPath(dir.path(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().status, 400);
  }
  // Surrounding blanks and the folders in front are dropped, and the folder is rebuilt from the
  // name. The file does not exist here: CrashPath judges the name alone.
  auto r = CrashPath(dir.path(), " ../x/crash-2026-01-01_10.00.00-server.txt ");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, dir.path() / "crash-reports" / "crash-2026-01-01_10.00.00-server.txt");
  // Backslashes separate folders too, so a path copied from Windows works.
  r = CrashPath(dir.path(), "C:\\srv\\hs_err_pid42.log");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, "jvm");
  EXPECT_EQ(FmtSize(1023), "1023 B");
  // The unit changes at 1,024: 1536 / 1024 = 1.5. A negative size stays in bytes.
  EXPECT_EQ(FmtSize(1536), "1.5 KB");
  EXPECT_EQ(FmtSize(1048576), "1.0 MB");
  EXPECT_EQ(FmtSize(-5), "-5 B");
}

class TroubleshootOpsTest : public InstOpsTest {};

// The mod list and the class finder come from the real mods folder of a mod-loading server.
TEST_F(TroubleshootOpsTest, DiagnosisNamesJarsOfTheModsFolder) {
  Mgr();
  auto dir = MakeServer("modded");
  auto in = Inst("modded");
  ASSERT_EQ(ModsDir(*in), "");
  {
    // The settings are changed in memory under proc_mu, and the block ends the lock before the
    // instance is used again.
    std::lock_guard lock(in->proc_mu);
    in->settings.core = "forge";
  }
  ASSERT_EQ(ModsDir(*in), "mods");

  WriteJar(dir / "mods" / "examplemod-1.0.jar",
           {{"META-INF/mods.toml",
             "modLoader=\"javafml\"\nloaderVersion=\"[47,)\"\nlicense=\"MIT\"\n[[mods]]\nmodId="
             "\"examplemod\"\n"
             "version=\"1.0\"\n[[mixins]]\nconfig=\"examplemod.mixins.json\"\n"},
            {"com/example/Tracker.class", "cafebabe"}});
  // Both jars hold the same text in their .class entry, so a class is found by its path in the
  // jar. MapScreen is the one that should lead to this jar.
  WriteJar(dir / "mods" / "minimap-2.1.jar",
           {{"META-INF/mods.toml",
             "modLoader=\"javafml\"\nloaderVersion=\"[47,)\"\nlicense=\"MIT\"\n[[mods]]\nmodId="
             "\"minimap\"\nversion=\"2.1\"\n"},
            {"com/example/minimap/ui/MapScreen.class", "cafebabe"}});

  auto lines = FixtureLines("mixin.log");
  for (auto& l : FixtureLines("client-only.log")) lines.push_back(l);
  // The client-only fixture names the jar in its last frame; leave only the frame FindClass needs.
  lines.pop_back();
  // The console holds two runs. The duplicate mods error belongs to the first, and the diagnosis
  // must start at the last start line and so not report it.
  in->Console().Append("[Quarvane] 启动: old run");
  in->Console().Append("[12:00:00] [main/ERROR]: Found duplicate mods");
  in->Console().Append("[Quarvane] 启动: java -jar server.jar");
  for (auto& l : lines) in->Console().Append(l);

  auto r = Do("instance.diag", R"({"inst":"modded"})");
  ASSERT_TRUE(r) << r.error().message;
  const auto& d = r->data;
  EXPECT_EQ(d["status"], "stopped");
  // The fixture lines plus the start line of the latest run.
  EXPECT_EQ(d["lines"], static_cast<int>(lines.size()) + 1);
  EXPECT_EQ(d["exit"], "");
  ASSERT_EQ(d["findings"].size(), 2u) << d.dump(2);
  // The mixin lines were appended first, yet client-only leads: findings do not follow the order
  // of the log.
  EXPECT_EQ(d["findings"][0]["rule"], "client-only");
  EXPECT_EQ(d["findings"][0]["files"], ops::Json::array({"minimap-2.1.jar"}));
  EXPECT_EQ(d["findings"][1]["rule"], "mixin");
  EXPECT_EQ(d["findings"][1]["files"], ops::Json::array({"examplemod-1.0.jar"}));
}

// A person sees why the last start failed where it failed; an AI learns it from the diagnosis.
TEST_F(TroubleshootOpsTest, StartFailureOnlyForAi) {
  Mgr();
  MakeServer("broken");
  {
    std::lock_guard lock(Inst("broken")->proc_mu);
    // A Java path that does not exist makes the start fail without running a server.
    Inst("broken")->settings.java_path = (Root() / "gone" / "java").string();
  }
  auto st = Do("instance.start", R"({"inst":"broken"})");
  // The failure may be recorded after the operation has returned, so the test waits for it
  // whatever the answer was.
  ASSERT_TRUE(Eventually([&] { return !Inst("broken")->LastStartError().empty(); }))
      << (st ? "" : st.error().message);
  auto r = Do("instance.diag", R"({"inst":"broken"})");
  ASSERT_TRUE(r) << r.error().message;
  for (const auto& f : r->data["findings"]) EXPECT_NE(f["rule"], "start-failed");
  // Same server and same state; only the caller differs, and now the failure is the first finding.
  r = Do("instance.diag", R"({"inst":"broken"})", Assistant());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_FALSE(r->data["findings"].empty());
  EXPECT_EQ(r->data["findings"][0]["rule"], "start-failed");
  EXPECT_EQ(r->data["findings"][0]["summary"], Inst("broken")->LastStartError());

  auto missing = Do("instance.diag", R"({"inst":"nope"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
}

TEST_F(TroubleshootOpsTest, CrashFileFullTextIsCutOnACharacter) {
  Mgr();
  auto dir = MakeServer("crashy");
  // 15,999 ASCII bytes, then three-byte characters: byte 16,000 falls inside one.
  std::string text = std::string(15999, 'a');
  for (int i = 0; i < 100; ++i) text += "崩";
  WriteFile(dir / "crash-reports" / "crash-2026-01-01_10.00.00-server.txt", text);
  auto r = Do("instance.crashes",
              R"({"inst":"crashy","file":"crash-2026-01-01_10.00.00-server.txt","full":true})");
  ASSERT_TRUE(r) << r.error().message;
  std::string content = r->data["content"];
  // The cut at 16,000 bytes would keep one byte of the first 崩. That byte is dropped, which leaves
  // 15,999 letters and the notice.
  EXPECT_EQ(content, std::string(15999, 'a') + "\n……（后面还有，没有给出）");
  // dump throws on invalid UTF-8, so half a character would show here.
  EXPECT_NO_THROW((void)r->data.dump());
  // The size is that of the whole file, 15,999 + 300 = 16,299 bytes, not of the part given.
  EXPECT_EQ(r->data["size"], text.size());

  // The name is well formed, so this is a missing file (404) and not a refused name (400).
  auto bad = Do("instance.crashes", R"({"inst":"crashy","file":"crash-none.txt"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 404);
  EXPECT_THAT(bad.error().message, HasSubstr("读不到 crash-none.txt："));
}

}  // namespace
}  // namespace qv::catalog
