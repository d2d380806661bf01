#include "transfer/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "diskguard/diskguard.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "inst/create.h"
#include "inst/manager.h"
#include "inst/props.h"
#include "mcsrc/registry.h"
#include "support/servers.h"
#include "support/testing.h"
#include "support/world.h"
#include "support/zipfile.h"
#include "tasks/task.h"
#include "zipguard/zipguard.h"

namespace qv::transfer {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testsupport::ReadFile;
using testsupport::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using fakes::Sha1Hex;

using World = testsupport::World;
// Shared by the fixture's tests, from SetUpTestSuite to TearDownTestSuite. Folders made directly
// under its data directory outlive a single test, so each test needs names of its own there, such
// as "out-export", "place" and "hostile".
World* world = nullptr;

class TransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!world) world = new World("qv-transfer", {.versions = {{.id = "1.20.1", .java_major = 17}}});
  }
  static void TearDownTestSuite() {
    delete world;
    // Back to null so that a repeated run of the suite in the same process builds a new world
    // instead of using the deleted one.
    world = nullptr;
  }
  void SetUp() override {
    mcsrc::ResetManifestForTest();
    // The test's name goes into both folder names, so servers, packages and uploads of one test
    // are not found by the next, although they share the world.
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    servers_ = world->data / ("servers-" + test);
    cache_ = world->data / ("cache-" + test);
    fs::create_directories(servers_);
    copt_.cache_dir = cache_;
    // Ignores the requested Java version and answers with the fake server's Java, so a manifest
    // asking for Java 17 does not depend on what the machine has installed.
    copt_.resolve_java = [](const Context&, int, const std::function<void(std::string_view)>&,
                            const dl::Progress&) -> Result<fs::path> {
      return fakeserver::JavaPath();
    };
    copt_.allowed_roots = {servers_.string()};
    mopt_.roots = std::vector<std::string>{servers_.string()};
    mopt_.instance_dirs = std::vector<std::string>{};
    mopt_.data_dir = world->data;
    // An empty cache_dir would mean the program's own cache folder. Set here, it keeps TransferDir
    // and UploadDir, and so the emptying of uploads, inside this test's cache.
    topt_.cache_dir = cache_;
  }

  // A stopped server with worlds, an extra world, a mod, logs and a stray note.
  fs::path MakeServer(const std::string& name) {
    // The lengths of the world files matter: ExportPacksTheServerAndLeavesTheRestOut adds them up
    // by hand and expects that sum as world_bytes. Whoever changes a text below or adds a world
    // file must change the sum there as well.
    fs::path dir = testsupport::MakeFakeServer(servers_, name);
    WriteFile(dir / "world/level.dat", "level");
    WriteFile(dir / "world/region/r.0.0.mca", std::string(5000, 'r'));
    WriteFile(dir / "world/session.lock", "lock");
    WriteFile(dir / "world_nether/DIM-1/region/r.0.0.mca", "nether");
    // A level.dat in a folder with an unrelated name makes it an extra world; the export is
    // expected to find it, pack it and mention it in the log.
    WriteFile(dir / "island/level.dat", "island");
    WriteFile(dir / "island/data.txt", "island data");
    WriteFile(dir / "logs/latest.log", "player 1.2.3.4 joined");
    WriteFile(dir / "notes.txt", "notes");
    WriteFile(dir / "config/mod.toml", "x = 1");
    // A real archive with a Fabric descriptor, because the export reads the mod's id from inside
    // the jar for the manifest; plain text under this name would give no id to compare.
    testsupport::ZipBuilder()
        .File("fabric.mod.json", R"({"schemaVersion":1,"id":"alpha","name":"Alpha","version":"1.0"})")
        .Write(dir / "mods/alpha.jar");
    return dir;
  }

  // Polls up to 2400 times with 50 ms between, about 120 seconds. On a timeout it records a
  // failure and still returns the unfinished snapshot, whose error may be empty, so an empty error
  // alone does not prove success. The id must come from a job this manager started.
  static tasks::Snapshot WaitEnd(inst::Manager& m, const std::string& id) {
    for (int i = 0; i < 2400; i++) {
      auto s = m.Tasks.Get(id)->Snapshot();
      if (s.ended) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "task did not end";
    return m.Tasks.Get(id)->Snapshot();
  }

  // The ended task of a handover export of the stopped server `name`.
  tasks::Snapshot ExportEnded(const std::string& name) {
    // The service keeps references to the manager and the creator, so it is declared last and
    // destroyed first. The wait has to finish before the return, since the three objects end with
    // this function; the package file stays at the snapshot's result path. After a refused export
    // the snapshot is a default one, which is why callers check `ended` before `error`.
    inst::Manager m(mopt_);
    inst::Creator c(m, copt_);
    Service svc(m, c, topt_);
    auto id = svc.ExportAsync({name, false, "", ""});
    if (!id) {
      ADD_FAILURE() << id.error().message;
      return {};
    }
    return WaitEnd(m, *id);
  }

  // The entries of an archive in order, with their methods.
  static std::vector<zipguard::Entry> Entries(const fs::path& zip) {
    // Keeps the archive's order, which lets a test check that the manifest is the last entry. An
    // archive that cannot be opened is recorded as a failure and gives an empty list, so the
    // caller can carry on.
    auto z = zipguard::Open(zip);
    EXPECT_TRUE(z) << z.error().message;
    return z ? (*z)->Entries() : std::vector<zipguard::Entry>{};
  }
  static std::string EntryText(const fs::path& zip, const std::string& name) {
    auto z = zipguard::Open(zip);
    auto r = (*z)->Open(name);
    // The bracketed markers keep an absent or unreadable entry apart from an empty one, which
    // gives "". Reading is limited to 64 MiB.
    if (!r) return "<missing>";
    auto t = (*r)->ReadAll(64 << 20);
    return t ? *t : "<unreadable>";
  }
  static std::string Log(const tasks::Snapshot& s) {
    std::string out;
    for (const auto& l : s.log) out += l + "\n";
    return out;
  }

  fs::path servers_, cache_;
  inst::CreateOptions copt_;
  inst::ManagerOptions mopt_;
  Options topt_;
};

TEST(TransferFormat, Helpers) {
  EXPECT_EQ(FmtBytes(1023), "1023 B");
  EXPECT_EQ(FmtBytes(1024), "1.0 KB");
  // The unit is picked before rounding: 1048575 is still below 1048576, so it stays in KB, and
  // 1023.999 rounds up to "1024.0". One byte more switches to MB. Negative numbers stay in plain
  // bytes.
  EXPECT_EQ(FmtBytes(1048575), "1024.0 KB");
  EXPECT_EQ(FmtBytes(1048576), "1.0 MB");
  EXPECT_EQ(FmtBytes(1073741824), "1.0 GB");
  EXPECT_EQ(FmtBytes(-5), "-5 B");
  EXPECT_EQ(FileSafeName("a/b:c"), "a_b_c");
  // Blanks and dots are stripped from both ends, so a name made of dots alone becomes empty.
  // ExportName then falls back to "server", as the check below shows.
  EXPECT_EQ(FileSafeName(" .x. "), "x");
  EXPECT_EQ(FileSafeName("..."), "");
  EXPECT_TRUE(ExportName("...", std::chrono::system_clock::now()).starts_with("server-交接包-"));
  // With more names than the limit, the number at the end is the total and not the rest: three
  // names with a limit of two give "3", not "1". At exactly the limit nothing is added.
  EXPECT_EQ(ShortList({"a", "b", "c"}, 2), "a、b 等 3 项");
  EXPECT_EQ(ShortList({"a", "b", "c"}, 3), "a、b、c");
  // The empty text passes because a version may be unknown, as with the empty build that
  // WritePackFile puts into its manifest.
  for (const char* ok : {"", "1.21 Pre-Release 1", "24w14a", "0.16.10"}) EXPECT_TRUE(VersionLike(ok)) << ok;
  for (const char* bad : {"1..2", " 1", "1.", "a/b", "版本"}) EXPECT_FALSE(VersionLike(bad)) << bad;
  EXPECT_FALSE(VersionLike(std::string(65, 'a')));
  // 0 is stored and 8 is deflate in the zip format. The extension is compared without regard to
  // letter case, and a dot in a folder name does not count as one: "a.b/noext" has no extension
  // and is deflated.
  EXPECT_EQ(ZipMethod("world/region/r.0.0.MCA"), 0);
  EXPECT_EQ(ZipMethod("mods/a.jar"), 0);
  EXPECT_EQ(ZipMethod("a.b/noext"), 8);
  EXPECT_EQ(ZipMethod("level.dat"), 8);
  EXPECT_TRUE(EulaAccepted("# x\n  EULA = TRUE  \n"));
  // The whole line has to read eula=true; text after the value, even a comment, means no
  // agreement.
  EXPECT_FALSE(EulaAccepted("eula=true # yes\n"));
  EXPECT_FALSE(ValidUTF8("\xb1\xca\xbc\xc7.txt"));
  EXPECT_TRUE(ValidUTF8("笔记.txt"));
}

// A package assembled entry by entry, with a manifest of the test's choosing.
struct PackSpec {
  std::string mode = "handover";
  std::string core = "vanilla", mc = "1.20.1";
  bool full = false;
  ordered_json instance = {{"name", "packed"}, {"javaMajor", 17}, {"xmxMb", 1024}};
  // Zero counts do not block an import: the "e2" import in ImportRefusalsAndFailures succeeds with
  // two files and these counts left at zero.
  PackCounts counts{0, 0};
  std::vector<std::pair<std::string, std::string>> files;
};
// Writes the files under the names given, so a spec must include the "instance/" prefix itself.
// The manifest goes in last, as the format demands, and its values are not compared with the
// files, which lets a test declare a launch file or counts that do not fit the contents.
fs::path WritePackFile(const fs::path& path, const PackSpec& p) {
  testsupport::ZipBuilder z;
  for (const auto& [n, c] : p.files) z.File(n, c);
  Manifest m;
  m.format_version = 1;
  m.mode = p.mode;
  m.quarvane_version = "3.2.2";
  m.exported_at = "2026-12-01T10:20:30.5+08:00";
  m.instance = p.instance;
  m.core = {p.core, p.mc, "", "game"};
  m.full = p.full;
  m.counts = p.counts;
  z.File("manifest.json", EncodeManifest(m));
  return z.Write(path);
}

TEST_F(TransferTest, ExportPacksTheServerAndLeavesTheRestOut) {
  fs::path dir = MakeServer("alpha");
  inst::Manager m(mopt_);
  inst::Creator c(m, copt_);
  Service svc(m, c, topt_);
  fs::path dest = world->data / "out-export";
  fs::create_directories(dest);
  // Every name the export could pick in the next seconds is taken by a file of the user's.
  std::vector<fs::path> taken;
  // One fixed start time gives names for this second and the 19 after it. The check for the longer
  // name therefore holds as long as the export picks its name within that span.
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 20; i++) {
    taken.push_back(WriteFile(dest / ExportName("alpha", now + std::chrono::seconds(i)), "mine"));
  }
  auto id = svc.ExportAsync({"alpha", false, "", dest.string()});
  ASSERT_TRUE(id) << id.error().message;
  auto snap = WaitEnd(m, *id);
  ASSERT_TRUE(snap.error.empty()) << snap.error << Log(snap);
  EXPECT_EQ(snap.kind, "transfer-out");
  fs::path pack = snap.result;
  EXPECT_EQ(pack.parent_path(), dest);
  // Every plain name was taken: the second name carries the time in nanoseconds.
  std::string fname = pack.filename().string();
  EXPECT_TRUE(fname.starts_with("alpha-交接包-") && fname.ends_with(".qvpack")) << fname;
  // Two dashes belong to "alpha-交接包-" and the other two to the time part. The count works only
  // because the server's name has no dash of its own.
  EXPECT_EQ(std::count(fname.begin(), fname.end(), '-'), 4) << fname;
  for (const auto& t : taken) EXPECT_EQ(ReadFile(t), "mine");
  // No temporary file stays in the cache.
  for (const auto& e : fs::directory_iterator(cache_ / "transfer")) ADD_FAILURE() << e.path();

  auto entries = Entries(pack);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().name, "manifest.json");
  std::map<std::string, zipguard::Entry> by;
  for (const auto& e : entries) by[e.name] = e;
  for (const char* want : {"instance/world/level.dat", "instance/world/region/r.0.0.mca",
                           "instance/world_nether/DIM-1/region/r.0.0.mca",
                           "instance/island/level.dat", "instance/mods/alpha.jar",
                           "instance/config/mod.toml", "instance/server.properties",
                           "instance/eula.txt"}) {
    EXPECT_TRUE(by.count(want)) << want;
  }
  for (const auto& [name, e] : by) {
    EXPECT_FALSE(name.starts_with("instance/logs/")) << name;
    EXPECT_FALSE(name.ends_with("session.lock")) << name;
    EXPECT_NE(name, "instance/instance.json");
    EXPECT_NE(name, "instance/server.jar");
    EXPECT_NE(name, "instance/notes.txt");
  }
  EXPECT_EQ(by["instance/world/region/r.0.0.mca"].method, 0);
  EXPECT_EQ(by["instance/mods/alpha.jar"].method, 0);
  EXPECT_EQ(by["instance/world/level.dat"].method, 8);
  EXPECT_NE(by["instance/world/level.dat"].mtime, 0);
  EXPECT_EQ(EntryText(pack, "instance/world/region/r.0.0.mca"), std::string(5000, 'r'));

  auto man = ReadManifest(pack);
  ASSERT_TRUE(man) << man.error().message;
  EXPECT_TRUE(man->Check());
  EXPECT_EQ(man->mode, "handover");
  ASSERT_EQ(man->mods.size(), 1u);
  EXPECT_EQ(man->mods[0].file, "alpha.jar");
  EXPECT_EQ(man->mods[0].id, "alpha");
  // The hash is compared with the jar on disk, so the manifest must describe the file's bytes and
  // not the metadata read from it.
  EXPECT_EQ(man->mods[0].sha1, Sha1Hex(ReadFile(dir / "mods/alpha.jar")));
  EXPECT_TRUE(man->plugins.empty());
  EXPECT_EQ(man->InstText("javaPath"), "");
  EXPECT_EQ(man->world_bytes, 5 + 5000 + 6 + 6 + 11);  // session.lock is not a world byte
  // The manifest does not count itself, hence one less than the archive's entries.
  EXPECT_EQ(man->counts.files, static_cast<int64_t>(entries.size()) - 1);
  std::string excluded;
  for (const auto& e : man->excluded) excluded += e + "\n";
  EXPECT_THAT(excluded, HasSubstr("notes.txt"));
  // The left-out server software is listed as one phrase saying it is downloaded again on import,
  // so the jar's file name must not appear beside it as if it were lost.
  EXPECT_THAT(excluded, HasSubstr("服务端核心（导入时自动重新下载）"));
  EXPECT_THAT(excluded, Not(HasSubstr("server.jar")));
  EXPECT_THAT(Log(snap), HasSubstr("另一个世界 island 也一起带上"));
  // The manifest is valid and summarised.
  auto sum = Summarize(pack);
  ASSERT_TRUE(sum) << sum.error().message;
  EXPECT_EQ(sum->name, "alpha");
  EXPECT_EQ(sum->mods, 1);
  EXPECT_GT(sum->port, 0);
}

TEST_F(TransferTest, ExportIsRefusedWhileRunningOrPacking) {
  MakeServer("beta");
  inst::Manager m(mopt_);
  inst::Creator c(m, copt_);
  Service svc(m, c, topt_);
  // A running server.
  ASSERT_TRUE(m.Start("beta"));
  auto inst = *m.Get("beta");
  // Start can return before the server has reached "running"; waiting for that status makes the
  // refusal below one for a running server.
  ASSERT_TRUE(testsupport::Eventually([&] { return inst->Status() == "running"; }));
  auto refused = svc.ExportAsync({"beta", false, "", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "交接前请先停止服务器（运行中打包会不完整）");
  ASSERT_TRUE(m.StopAndWait("beta", std::chrono::seconds(60)));

  // Writing waits for the volume's exclusive slot: while the test holds it, the export is
  // still packing, and a second export and a start are refused.
  fs::create_directories(cache_ / "transfer");
  auto hold = diskguard::Acquire(Context{}, cache_ / "transfer", {.allow_unknown = true});
  ASSERT_TRUE(hold);
  auto id = svc.ExportAsync({"beta", false, "", ""});
  ASSERT_TRUE(id) << id.error().message;
  // Asks for a full package while a slim one is being packed. It is refused all the same: the mark
  // belongs to the server, not to the kind of package.
  auto second = svc.ExportAsync({"beta", true, "", ""});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "这台服务器正在打包中，请稍候");
  // A start must be refused while packing, since a running server would change its files while
  // they are being read.
  EXPECT_FALSE(m.Start("beta"));
  EXPECT_FALSE(svc.ExportAsync({"beta", false, "Handover", ""}));
  (*hold)->Close();
  auto snap = WaitEnd(m, *id);
  EXPECT_TRUE(snap.error.empty()) << snap.error;
  // The mark is gone with the task.
  auto again = svc.ExportAsync({"beta", false, "distributable", ""});
  ASSERT_TRUE(again) << again.error().message;
  WaitEnd(m, *again);
}

TEST_F(TransferTest, DistributableLeavesTheSecretsOut) {
  fs::path dir = MakeServer("gamma");
  WriteFile(dir / "forwarding.secret", "s3cret");
  {
    auto p = inst::LoadProps(dir / "server.properties");
    p->Set("rcon.password", "hunter2");
    p->Set("enable-rcon", "true");
    ASSERT_TRUE(p->Save(dir / "server.properties"));
  }
  inst::Manager m(mopt_);
  inst::Creator c(m, copt_);
  Service svc(m, c, topt_);
  struct Case {
    // What rcon.password must read in the packed server.properties. In the distributable package
    // the value is empty while enable-rcon stays "true", so the secret is taken out but the switch
    // is left as it was.
    std::string mode;
    bool secret;
    std::string password;
  } cases[] = {{"handover", true, "hunter2"}, {"distributable", false, ""}};
  for (const auto& cs : cases) {
    auto id = svc.ExportAsync({"gamma", false, cs.mode, ""});
    ASSERT_TRUE(id) << id.error().message;
    auto snap = WaitEnd(m, *id);
    ASSERT_TRUE(snap.error.empty()) << snap.error;
    fs::path pack = snap.result;
    EXPECT_EQ(EntryText(pack, "instance/forwarding.secret") == "s3cret", cs.secret) << cs.mode;
    auto props = inst::ParseProps(EntryText(pack, "instance/server.properties"));
    EXPECT_EQ(props.Get("rcon.password").first, cs.password) << cs.mode;
    EXPECT_EQ(props.Get("enable-rcon").first, "true") << cs.mode;
    auto man = ReadManifest(pack);
    ASSERT_TRUE(man);
    EXPECT_EQ(man->mode, cs.mode);
    std::string excluded;
    for (const auto& e : man->excluded) excluded += e;
    // The manifest must name forwarding.secret exactly when the package lacks it: the handover
    // carries the file and does not list it, the distributable one does the reverse.
    EXPECT_EQ(excluded.find("forwarding.secret") != std::string::npos, !cs.secret) << excluded;
    fs::remove(pack);
  }
  // The user's own file is untouched.
  EXPECT_THAT(ReadFile(dir / "server.properties"), HasSubstr("hunter2"));
}

TEST_F(TransferTest, NamesThatAreNotUtf8AreLeftOutAndNamed) {
  fs::path dir = MakeServer("delta");
  // Raw bytes that do not form UTF-8: 0xb1 is a continuation byte and cannot begin a character.
  // One such name lies at the top level and one inside a packed folder, so both the top-level
  // listing and the walk below it are covered. The log is expected to show them as readable text,
  // while no entry in the archive may carry such a name.
  WriteFile(dir / "\xb1\xca\xbc\xc7.txt", "gbk top");
  WriteFile(dir / "config/\xc5\xe4\xd6\xc3.yml", "gbk in config");
  auto snap = ExportEnded("delta");
  ASSERT_TRUE(snap.ended);
  ASSERT_TRUE(snap.error.empty()) << snap.error;
  EXPECT_THAT(Log(snap), HasSubstr("笔记.txt"));
  EXPECT_THAT(Log(snap), HasSubstr("config/配置.yml"));
  auto man = ReadManifest(snap.result);
  ASSERT_TRUE(man) << man.error().message;
  for (const auto& e : Entries(snap.result)) EXPECT_TRUE(ValidUTF8(e.name)) << e.name;
}

TEST_F(TransferTest, APipeWhereAListShouldBeIsNamedForWhatItIs) {
  fs::path dir = MakeServer("epsilon");
  // One pipe takes the name of a player list, the other sits inside a packed folder. Opening a
  // pipe for reading normally blocks until a writer appears, so the export has to recognise it by
  // its type instead of reading it.
  for (const char* pipe : {"ops.json", "config/feed"}) {
    ASSERT_EQ(::mkfifo((dir / pipe).c_str(), 0600), 0) << pipe;
  }
  auto snap = ExportEnded("epsilon");
  ASSERT_TRUE(snap.ended);
  ASSERT_TRUE(snap.error.empty()) << snap.error;
  std::string named, out_of_scope;
  for (const auto& l : snap.log) {
    // Sorts the log by its two reasons: "not a regular file" and "outside what the package
    // carries". ops.json belongs to the first alone, because a regular file of that name would
    // have been in scope.
    if (l.find("不是普通文件") != std::string::npos) named += l;
    if (l.find("交接包只带") != std::string::npos) out_of_scope += l;
  }
  EXPECT_THAT(named, HasSubstr("ops.json")) << Log(snap);
  EXPECT_THAT(named, HasSubstr("config/feed")) << Log(snap);
  EXPECT_THAT(out_of_scope, Not(HasSubstr("ops.json"))) << Log(snap);
  // the stray note is still named as out of scope
  EXPECT_THAT(out_of_scope, HasSubstr("notes.txt")) << Log(snap);
  for (const auto& e : Entries(snap.result)) EXPECT_THAT(e.name, Not(HasSubstr("feed"))) << e.name;
}

TEST_F(TransferTest, PlaceFileNeverReplaces) {
  fs::path a = WriteFile(world->data / "place/tmp.part", "new");
  fs::path b = WriteFile(world->data / "place/final.qvpack", "old");
  auto st = PlaceFile(Context{}, a, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, kExists);
  EXPECT_EQ(ReadFile(b), "old");
  // Moves the same temporary file again, so the refused attempt before must have left it in place
  // for a retry under another name.
  ASSERT_TRUE(PlaceFile(Context{}, a, world->data / "place/other.qvpack"));
  EXPECT_EQ(ReadFile(world->data / "place/other.qvpack"), "new");
}

// Goes through packages that must be refused as a whole, then through one that is unpacked with
// some entries left behind. In the "climb" and "link" cases a harmless ok.txt comes first, and the
// target must still be empty afterwards, which shows that checking ends before writing begins.
TEST_F(TransferTest, HostilePackagesAreRefusedBeforeWriting) {
  fs::path base = world->data / "hostile";
  fs::create_directories(base);
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path&)> make;
    std::string message;
  } cases[] = {
      {"climb",
       [](const fs::path& p) {
         return testsupport::ZipBuilder()
             .File("instance/ok.txt", "ok")
             .File("instance/../evil", "evil")
             .Write(p);
       },
       "交接包里有可疑路径: instance/../evil"},
      {"link",
       [](const fs::path& p) {
         return testsupport::ZipBuilder()
             .File("instance/ok.txt", "ok")
             .Symlink("instance/link", "/etc/passwd")
             .Write(p);
       },
       "交接包里有不是普通文件的条目: instance/link"},
      {"case",
       [](const fs::path& p) {
         // The two names differ in letter case alone and their contents differ, so neither can
         // stand for the other on Windows. With equal contents they would be merged, as the second
         // half of the test shows.
         return testsupport::ZipBuilder()
             .File("instance/world/A.txt", "one")
             .File("instance/world/a.txt", "two")
             .Write(p);
       },
       "交接包里的 world/A.txt 和 world/a.txt 在 Windows 上是同一个文件"},
      {"device",
       [](const fs::path& p) {
         return testsupport::ZipBuilder().File("instance/CON", "x").Write(p);
       },
       "在 Windows 上不能当文件名"},
      {"bytes",
       [](const fs::path& p) {
         testsupport::RawZip z;
         // 70 << 20 is 73400320 bytes, shown as "70.0 MB", against the single byte declared below.
         z.Add("instance/world/big.bin", 70u << 20);
         return z.Write(p);
       },
       "交接包解开后有 70.0 MB，清单里写的只有 1 B"},
  };
  for (const auto& cs : cases) {
    fs::path pack = cs.make(base / (cs.name + ".qvpack"));
    // The target lies one level below a folder of its own, so "instance/../evil" would land in
    // that folder as "evil", where the last check of the loop looks.
    fs::path target = base / ("t-" + cs.name) / "server";
    fs::create_directories(target);
    ExtractOpts o;
    // Applies to each case. "climb" holds 6 bytes and exceeds it too, yet the expected message is
    // about the path, so a bad name is reported ahead of a wrong total.
    o.declared = 1;
    auto r = ExtractPrefix(Context{}, pack, target, nullptr, nullptr, o);
    ASSERT_FALSE(r) << cs.name;
    EXPECT_THAT(r.error().message, HasSubstr(cs.message)) << cs.name;
    EXPECT_TRUE(fs::is_empty(target)) << cs.name;
    EXPECT_FALSE(fs::exists(base / ("t-" + cs.name) / "evil")) << cs.name;
  }
  // Equal twins collapse into one file; backslashes count as separators; the program's own
  // files and, without the core, the core's files stay out; what is there already is kept.
  fs::path pack = testsupport::ZipBuilder()
                      .File("instance/world/A.txt", "same")
                      .File("instance/world/a.txt", "same")
                      .File("instance\\world\\level.dat", "lvl")
                      .File("Instance/ignored.txt", "x")
                      .File("instance/instance.json", "{}")
                      .File("instance/logs/latest.log", "log")
                      .File("instance/server.jar", "packed jar")
                      .File("instance/libraries/x.jar", "lib")
                      .File("instance/MYWORL~1/level.dat", "short")
                      .File("instance/mods/x.jar", "mod")
                      .File("instance/eula.txt", "eula=true")
                      .File("manifest.json", "{}")
                      .Write(base / "slim.qvpack");
  fs::path target = base / "slim-target";
  // Stands for the software an import has already installed before it unpacks. The packed
  // server.jar and eula.txt must not replace these two files.
  WriteFile(target / "server.jar", "downloaded jar");
  WriteFile(target / "eula.txt", "eula=false");
  ExtractOpts o;
  o.slim = true;
  auto r = ExtractPrefix(Context{}, pack, target, nullptr, nullptr, o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(ReadFile(target / "server.jar"), "downloaded jar");
  EXPECT_EQ(ReadFile(target / "eula.txt"), "eula=false");
  EXPECT_EQ(ReadFile(target / "mods/x.jar"), "mod");
  EXPECT_EQ(ReadFile(target / "world/level.dat"), "lvl");
  EXPECT_EQ(ReadFile(target / "world/A.txt"), "same");
  // Where the file system ignores letter case, a.txt exists as another name for A.txt. Comparing
  // the two as files makes the check hold there as well as on a case-sensitive system.
  EXPECT_FALSE(fs::exists(target / "world/a.txt") && !fs::equivalent(target / "world/a.txt", target / "world/A.txt"));
  EXPECT_FALSE(fs::exists(target / "instance.json"));
  EXPECT_FALSE(fs::exists(target / "logs"));
  EXPECT_FALSE(fs::exists(target / "libraries"));
  // The name has the form of a Windows short name, which could point to a different, longer-named
  // folder, so the entry is left out.
  EXPECT_FALSE(fs::exists(target / "MYWORL~1"));
  // The prefix is matched with its letter case: "Instance/" is not "instance/", so this entry is
  // no payload.
  EXPECT_FALSE(fs::exists(target / "ignored.txt"));
  EXPECT_THAT(r->control_left, Contains("instance.json"));
  // Reported paths use backslashes although the archive stored this one with a slash.
  EXPECT_THAT(r->control_left, Contains("logs\\latest.log"));
  EXPECT_THAT(r->core_left, Contains("server.jar"));
  EXPECT_THAT(r->core_left, Contains("eula.txt"));
}

TEST_F(TransferTest, SlimVanillaImportBuildsARunnableServer) {
  fs::path dir = MakeServer("source");
  {
    auto p = inst::LoadProps(dir / "server.properties");
    // A leading blank and capitals, yet still switched on. The import has to see through this
    // spelling, because the new server is expected to have enable-rcon set to "false".
    p->Set("enable-rcon", " TRUE");
    p->Set("rcon.password", "x");
    ASSERT_TRUE(p->Save(dir / "server.properties"));
  }
  inst::Manager m(mopt_);
  inst::Creator c(m, copt_);
  Service svc(m, c, topt_);
  auto id = svc.ExportAsync({"source", false, "", ""});
  ASSERT_TRUE(id);
  auto out = WaitEnd(m, *id);
  ASSERT_TRUE(out.error.empty()) << out.error;
  fs::create_directories(svc.UploadDir());
  // This short name does not have the 19 digits of kUploadName, so the clean-up of leftovers would
  // pass it by. When the file is gone after the task, the successful import itself has removed it.
  fs::path upload = svc.UploadDir() / "1.qvpack";
  fs::copy_file(out.result, upload);

  auto in = svc.ImportAsync(upload, {.name = "imported", .port = 25570, .eula = true});
  ASSERT_TRUE(in) << in.error().message;
  auto snap = WaitEnd(m, *in);
  ASSERT_TRUE(snap.error.empty()) << snap.error << Log(snap);
  EXPECT_EQ(snap.kind, "transfer-in");
  EXPECT_EQ(snap.result, "imported");
  // named after the server it made, not the packed "source"
  EXPECT_THAT(snap.title, ::testing::StartsWith("导入交接包 imported（"));
  EXPECT_FALSE(fs::exists(upload));
  auto got = m.Get("imported");
  ASSERT_TRUE(got);
  auto inst = *got;
  EXPECT_EQ(inst->Status(), "stopped");
  auto props = inst::JavaPropsOf(inst->Dir() / "server.properties");
  EXPECT_EQ(props["server-port"], "25570");
  EXPECT_EQ(props["enable-rcon"], "false");
  EXPECT_TRUE(EulaAccepted(ReadFile(inst->Dir() / "eula.txt")));
  EXPECT_EQ(ReadFile(inst->Dir() / "world/region/r.0.0.mca"), std::string(5000, 'r'));
  EXPECT_EQ(inst->SettingsSnapshot().launch_target, "jar:server.jar");
  // A slim package carries no server.jar, so this one was fetched again during the import and must
  // match the fake server's jar byte for byte.
  EXPECT_EQ(ReadFile(inst->Dir() / "server.jar"), ReadFile(fakeserver::JarPath()));
  // The new server runs.
  ASSERT_TRUE(m.Start("imported"));
  EXPECT_TRUE(testsupport::Eventually([&] { return inst->Status() == "running"; }));
  ASSERT_TRUE(m.StopAndWait("imported", std::chrono::seconds(60)));
}

TEST_F(TransferTest, ImportRefusalsAndFailures) {
  inst::Manager m(mopt_);
  inst::Creator c(m, copt_);
  Service svc(m, c, topt_);
  fs::create_directories(svc.UploadDir());
  // Without any agreement: refused at once, the upload stays.
  PackSpec plain;
  plain.files = {{"instance/eula.txt", "eula=false\n"}, {"instance/world/level.dat", "x"}};
  fs::path p1 = WritePackFile(svc.UploadDir() / "p1.qvpack", plain);
  auto r1 = svc.ImportAsync(p1, {.name = "e1"});
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message, "需要同意 Minecraft EULA 才能开服");
  EXPECT_TRUE(fs::exists(p1));
  // Java 7: refused at once.
  auto r2 = svc.ImportAsync(p1, {.name = "e1", .eula = true, .java_major = 7});
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message, "Java 版本应在 8 到 40 之间");
  EXPECT_TRUE(fs::exists(p1));
  // Both refusals came back from ImportAsync directly; neither may leave a task in the list.
  EXPECT_TRUE(m.Tasks.List().empty());

  // A packed agreement is enough.
  PackSpec agreed = plain;
  agreed.files[0].second = "#x\n Eula = True \n";
  fs::path p2 = WritePackFile(svc.UploadDir() / "p2.qvpack", agreed);
  auto r3 = svc.ImportAsync(p2, {.name = "e2"});
  ASSERT_TRUE(r3) << r3.error().message;
  auto s3 = WaitEnd(m, *r3);
  EXPECT_TRUE(s3.error.empty()) << s3.error << Log(s3);
  EXPECT_TRUE(m.Get("e2"));

  // A full package whose launch file climbs out: failed, nothing left, the name free; the
  // package stays for another try until the service ends with the program.
  PackSpec full;
  // A full package brings its own software, so the launch file named in its manifest counts. This
  // one points outside the server folder and is found out inside the task: ImportAsync still
  // succeeds, and the error appears in the ended snapshot.
  full.full = true;
  full.instance["launchTarget"] = "jar:../x.jar";
  full.files = {{"instance/world/level.dat", "x"}};
  // Nineteen digits, the pattern of kUploadName, so the clean-up at the end of a service may
  // delete the file; under a name like "p3.qvpack" it would stay.
  fs::path p3 = WritePackFile(svc.UploadDir() / "1000000000000000003.qvpack", full);
  auto r4 = svc.ImportAsync(p3, {.name = "e3", .eula = true});
  ASSERT_TRUE(r4) << r4.error().message;
  auto s4 = WaitEnd(m, *r4);
  EXPECT_EQ(s4.error, "交接包里写的启动文件不在服务器文件夹里：../x.jar");
  EXPECT_FALSE(m.Get("e3"));
  EXPECT_TRUE(fs::exists(p3));
  EXPECT_FALSE(fs::exists(servers_ / "e3"));
  { Service ending(m, c, topt_); }
  // The short-lived service above shares the cache folder, and its destructor empties the upload
  // folder. The failed import had kept the package until then.
  EXPECT_FALSE(fs::exists(p3));
  inst::CreateReq again;
  again.name = "e3";
  again.core = "vanilla";
  again.mc = "1.20.1";
  again.eula = true;
  // Validating a new server under the same name shows that the failed import has given the name
  // up. ReleaseCreate then hands back what the validation returned, since no server is created
  // here.
  auto d = c.ValidateCreate(again);
  ASSERT_TRUE(d) << d.error().message;
  c.ReleaseCreate(again.name, *d);
}

}  // namespace
}  // namespace qv::transfer
