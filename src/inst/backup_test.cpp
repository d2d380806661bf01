/*
 * Exercises the backup module against real folders under the system's temporary directory: names
 * and labels, cold and hot backups, pruning, listing, deletion and restore, and the ZIP stream
 * writer on its own. The fixture sets up a stopped server and a BackupHost whose callbacks read or
 * fill fixture fields, so a test changes the run, the level name or the options and then looks at
 * the disk, the events, the restore records and the console lines. Archives come from the module
 * itself or from two helpers that plant chosen entry names, and they are read back through
 * zipguard. Many refusals are compared by their message text, so rewording a message fails here.
 */
#include "inst/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "fixtures/fakeserver/fakeserver.h"
#include "atomicfile/serverfolder.h"
#include "atomicfile/stream.h"
#include "inst/entryname.h"
#include "inst/zipstream.h"
#include "zipguard/zipguard.h"
#include "support/testing.h"

namespace qv::inst {
namespace {

using qv::testsupport::ReadFile;
using qv::testsupport::WriteFile;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

// The fixed seed gives the same bytes on each run, so a failure can be repeated. Such bytes hardly
// compress, which the tests use to force large output.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// name -> content of every entry, read back through the archive guard (CRC checked).
std::map<std::string, std::string> ReadZip(const fs::path& p) {
  // Failures are reported with EXPECT because ASSERT needs a function returning void. An archive
  // that cannot be opened gives an empty map, and an entry that cannot be read is stored as an
  // empty string, so the caller's own comparisons fail as well.
  std::map<std::string, std::string> out;
  auto z = zipguard::Open(p);
  EXPECT_TRUE(z.has_value()) << (z ? "" : z.error().message);
  if (!z) return out;
  for (const auto& e : (*z)->Entries()) {
    auto r = (*z)->OpenEntry(e);
    EXPECT_TRUE(r.has_value());
    auto all = (*r)->ReadAll(1 << 30);
    EXPECT_TRUE(all.has_value()) << e.name;
    out[e.name] = all ? *all : "";
  }
  (void)(*z)->Close();
  return out;
}

// DOS time and date of every central directory record.
std::vector<uint32_t> CentralTimes(const fs::path& p) {
  // Scans the raw bytes for the central directory signature instead of using a ZIP reader, which
  // might interpret the time. The fixed part of such a record is 46 bytes long, hence the loop
  // bound. Bytes 12 to 15 hold the DOS time and then the date, read together as one number, so 0
  // means that neither was set.
  std::string b = ReadFile(p);
  std::vector<uint32_t> out;
  for (size_t i = 0; i + 46 <= b.size(); ++i) {
    if (b.compare(i, 4, "PK\x01\x02") == 0) {
      uint32_t v;
      std::memcpy(&v, b.data() + i + 12, 4);
      out.push_back(v);
    }
  }
  return out;
}

// Builds an archive with libzip, so entry names reach the restore as another tool could have
// written them. It returns void because ASSERT is used inside.
void MakeZip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(p.parent_path());
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // libzip reads the buffer as late as zip_close, so each entry needs its own copy that lives
    // until then. The last argument of zip_source_buffer hands the copy over, and libzip releases
    // it with free, which is why it comes from malloc. The extra byte avoids a malloc of size zero
    // for empty data.
    char* copy = static_cast<char*>(malloc(data.size() + 1));
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* s = zip_source_buffer(z, copy, data.size(), 1);
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8), 0) << name;
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Gives each test its own server folder, two backup roots and a host for a server that is not
// running. The callbacks capture the fixture, so changing run_ in the middle of a test changes
// what the module sees at its next look. The host's write_line and the world guards stay empty
// here; the hot backup test supplies write_line.
class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running at the same time out of each
    // other's folders.
    base_ = fs::temp_directory_path() /
            ("qv-backup-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, since TearDown does not
    // run after a crash.
    fs::remove_all(base_);
    server_ = base_ / "servers" / "生存服";
    fs::create_directories(server_);
    WriteFile(server_ / "server.properties", "level-name=world\n");
    WriteFile(server_ / "run.bat", "@echo off\n");
    // New archives go to the first root. The second stands for an older root, whose archives are
    // listed with elsewhere set.
    opts_.roots = {(base_ / "backups").string(), (base_ / "old-backups").string()};
    opts_.keep = 10;
    opts_.save_wait = std::chrono::milliseconds(3000);
    // Each look at the clock is one second later than the last, so backups made in quick
    // succession get different names whose order is the order of creation.
    opts_.now = [this] { return start_ + std::chrono::seconds(clock_++); };
    host_.name = "生存服";
    host_.dir = server_;
    host_.backup_mu = &backup_mu_;
    host_.console = &console_;
    host_.run = [this] { return run_; };
    host_.level_name = [] { return Result<std::string>(std::string("world")); };
    host_.publish = [this](const std::string& type, nlohmann::json data) {
      events_.push_back(type + " " + data.dump());
    };
    host_.set_world_from = [this](const RestoreRecord& r) { records_.push_back(r); };
  }
  void TearDown() override { fs::remove_all(base_); }

  // Writes the same four files each time, with the tag as the way to tell versions apart. A second
  // call overwrites them but removes nothing, so a file added between calls stays. The
  // session.lock is there to show that a backup leaves it out.
  void MakeWorld(std::string_view tag) {
    WriteFile(server_ / "world/level.dat", fmt::format("level {}", tag));
    WriteFile(server_ / "world/session.lock", "lock");
    WriteFile(server_ / "world/region/r.0.0.mca", fmt::format("region {}", tag));
    WriteFile(server_ / "world_nether/DIM-1/region/r.0.0.mca", fmt::format("nether {}", tag));
  }
  fs::path BackupDir() const { return base_ / "backups" / "生存服"; }
  // The error_code overload makes a missing folder an empty list instead of an exception, so an
  // empty result covers both "nothing in it" and "never created". Sorting is needed because
  // directory iteration has no fixed order. Hidden and temporary files are included, which lets
  // the tests notice leftovers.
  std::vector<std::string> Files(const fs::path& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path base_, server_;
  BackupOptions opts_;
  BackupHost host_;
  std::mutex backup_mu_;
  procutil::Console console_;
  // As initialised, it has no process, generation 0 and an empty state, which the cold backups and
  // restores here run with.
  RunNote run_;
  Clock::time_point start_ = Clock::now();
  int clock_ = 0;
  std::vector<std::string> events_;
  std::vector<RestoreRecord> records_;
};

TEST(BackupNames, LabelsNamesAndFolders) {
  EXPECT_EQ(SanitizeLabel("a/b:c d"), "a_b_c_d");
  EXPECT_EQ(SanitizeLabel("         "), "_________");
  EXPECT_EQ(SanitizeLabel(std::string(25, 'x')), std::string(20, 'x'));
  // The input has 22 characters of three bytes each and the result has 20, so the limit counts
  // code points; a limit of 20 bytes would cut inside the seventh character.
  EXPECT_EQ(SanitizeLabel("还原前自动还原前自动还原前自动还原前自动还原"),
            "还原前自动还原前自动还原前自动还原前自动");

  // Five nanoseconds past a whole second must appear as the nine digits 000000005, zero padding
  // included.
  auto t = Clock::from_time_t(1700000000) + std::chrono::nanoseconds(5);
  std::string n = BackupFileName(t, "定时");
  EXPECT_TRUE(n.ends_with(".000000005-定时.zip")) << n;
  // The date and hour depend on the machine's time zone, so only the length is compared with the
  // UTC form of this instant.
  EXPECT_EQ(n.size(), std::string_view("20231114-221320.000000005-定时.zip").size());
  auto p = ParseBackupName(n);
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.label, "定时");
  // Parsing has to undo the local time conversion. to_time_t drops the fraction, so this compares
  // whole seconds.
  EXPECT_EQ(Clock::to_time_t(p.time), 1700000000);
  EXPECT_TRUE(IsProgramBackupName(n));
  EXPECT_TRUE(IsProgramBackupName(BackupFileName(t, "")));
  // Near misses of the program's form: two lack the nine digits after the seconds, and one has the
  // digits but month 13 and day 99. Taking any of them for the program's own would let pruning
  // delete a user's file.
  for (const char* user : {"my-world.zip", "20240101-120000.zip", "20240101-120000-x.zip",
                           "20241399-120000.123456789.zip", "backup.ZIP"})
    EXPECT_FALSE(IsProgramBackupName(user)) << user;

  // "a/b" is accepted because only its last element counts: the folder becomes /root/backups/b,
  // directly under the root. The refused names are a climb, a reserved device name, a colon, a
  // trailing dot and nothing at all.
  struct {
    const char* name;
    bool ok;
  } names[] = {{"生存服", true}, {"a/b", true}, {"..", false}, {"CON", false},
               {"a:b", false},   {"x.", false}, {"", false}};
  for (const auto& c : names) {
    auto d = BackupDirIn("/root/backups", c.name);
    EXPECT_EQ(d.has_value(), c.ok) << c.name;
    if (d) {
      EXPECT_EQ(d->parent_path(), fs::path("/root/backups"));
    }
  }
}

// Covers a backup of a stopped server from the files on disk to the listing, with a label that
// needs cleaning.
TEST_F(BackupTest, ColdBackupArchiveLayoutAndEvent) {
  MakeWorld("v1");
  // Several pieces per file, compressible and random data mixed, and an empty file.
  std::string big = std::string(1500000, 'a') + RandomBytes(1300000, 7) + std::string(100, 'b');
  WriteFile(server_ / "world/region/r.1.0.mca", big);
  WriteFile(server_ / "world/empty.dat", "");
  WriteFile(server_ / "world_the_end/DIM1/x.dat", "end");
  WriteFile(server_ / "logs/latest.log", "not a world");

  auto file = CreateBackup(host_, "a/b:c d", opts_);
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_THAT(*file, HasSubstr("-a_b_c_d.zip"));
  fs::path zip = BackupDir() / *file;
  auto entries = ReadZip(zip);
  std::vector<std::string> names;
  for (auto& [k, v] : entries) names.push_back(k);
  // ReadZip returns a sorted map, so this fixes the set of entries and not their order in the
  // archive. The missing names matter as much: session.lock and the logs folder must not be
  // packed.
  EXPECT_THAT(names, ElementsAre("world/empty.dat", "world/level.dat", "world/region/r.0.0.mca",
                                 "world/region/r.1.0.mca", "world_nether/DIM-1/region/r.0.0.mca",
                                 "world_the_end/DIM1/x.dat"));
  EXPECT_EQ(entries["world/region/r.1.0.mca"], big);
  EXPECT_EQ(entries["world/level.dat"], "level v1");
  EXPECT_EQ(entries["world/empty.dat"], "");
  auto times = CentralTimes(zip);
  ASSERT_EQ(times.size(), 6u);
  for (auto t : times) EXPECT_EQ(t, 0u);
  // The large file alone is 2,800,100 bytes, of which 1,300,000 are random. The archive can be
  // smaller than that file only if the repeated part was really compressed.
  EXPECT_LT(fs::file_size(zip), big.size());  // compressed, random part stored
  EXPECT_THAT(events_, ElementsAre(fmt::format(R"(backup.done {{"file":"{}","instance":"生存服"}})",
                                               *file)));
  EXPECT_THAT(Files(BackupDir()), ElementsAre(*file));  // no temporary file left

  auto list = ListBackups(host_, opts_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].label, "a_b_c_d");
  EXPECT_FALSE((*list)[0].elsewhere);
}

TEST_F(BackupTest, NoWorldAndUnsettledRuns) {
  // SetUp creates the server folder without any world folder, so this attempt has nothing to pack.
  auto none = CreateBackup(host_, "", opts_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "还没有世界。服务器可能还没启动过。");

  MakeWorld("v1");
  run_.state = "starting";
  auto starting = CreateBackup(host_, "", opts_);
  ASSERT_FALSE(starting);
  EXPECT_TRUE(IsBackupUnsettled(starting.error()));
  EXPECT_EQ(starting.error().message, "服务器正在启动或停止，请稍后再备份");

  // The server starts while the archive is written: the archive is thrown away.
  run_.state = "";
  // The first look finds no run, so the backup begins. From the second look on there is a child in
  // the state "starting", so the check after writing sees a different run. The pointer value 1
  // serves purely as an identity.
  int calls = 0;
  host_.run = [&] {
    RunNote r;
    if (++calls > 1) r = {reinterpret_cast<void*>(1), 1, "starting"};
    return r;
  };
  auto moved = CreateBackup(host_, "", opts_);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(IsBackupUnsettled(moved.error()));
  EXPECT_EQ(moved.error().message, "备份期间服务器停止或重新启动，这次备份已作废，请重新备份");
  // Neither the finished archive nor its temporary file may remain. No event was published by any
  // of the three attempts, so listeners never hear of a backup that does not exist.
  EXPECT_TRUE(Files(BackupDir()).empty());
  EXPECT_TRUE(events_.empty());
}

// With keep at 2, four backups must leave the third and fourth. The user's archive and the text
// file do not count towards the limit and are not removed, although they lie in the same folder.
TEST_F(BackupTest, PruningKeepsNewestProgramArchivesAndUserZips) {
  MakeWorld("v1");
  opts_.keep = 2;
  WriteFile(BackupDir() / "my-world.zip", "user's own");
  WriteFile(BackupDir() / "notes.txt", "x");
  std::vector<std::string> made;
  for (int i = 0; i < 4; ++i) {
    auto f = CreateBackup(host_, "", opts_);
    ASSERT_TRUE(f) << f.error().message;
    made.push_back(*f);
  }
  EXPECT_THAT(Files(BackupDir()), ElementsAre(made[2], made[3], "my-world.zip", "notes.txt"));
  EXPECT_EQ(ReadFile(BackupDir() / "my-world.zip"), "user's own");

  // An archive in an older root is listed once, from the earlier root; deleting removes both.
  fs::create_directories(base_ / "old-backups" / "生存服");
  fs::copy_file(BackupDir() / made[3], base_ / "old-backups" / "生存服" / made[3]);
  WriteFile(base_ / "old-backups" / "生存服" / "elsewhere.zip", "z");
  auto list = ListBackups(host_, opts_);
  ASSERT_TRUE(list);
  // Four entries: two program archives, my-world.zip and elsewhere.zip. The copy in the older root
  // adds no second entry and notes.txt is no archive. The expected order fits descending file
  // names rather than writing order, as my-world.zip was written first and still leads.
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].file, "my-world.zip");
  EXPECT_EQ((*list)[1].file, "elsewhere.zip");
  EXPECT_TRUE((*list)[1].elsewhere);
  EXPECT_FALSE((*list)[2].elsewhere);
  // The leading "../" must be dropped so that only the file name is used. The call succeeds on the
  // archive inside the backup folders, in both roots.
  ASSERT_TRUE(DeleteBackup(host_, "../" + made[3], opts_));
  EXPECT_FALSE(fs::exists(BackupDir() / made[3]));
  EXPECT_FALSE(fs::exists(base_ / "old-backups" / "生存服" / made[3]));
  // These are refused for their form before any lookup matters. The well-formed name below gets a
  // different message, since it is merely absent.
  for (const char* bad : {"x.txt", "", "a:b.zip", "CON.zip"}) {
    auto st = DeleteBackup(host_, bad, opts_);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message, "非法备份文件名") << bad;
  }
  EXPECT_EQ(DeleteBackup(host_, "gone.zip", opts_).error().message, "备份文件不存在: gone.zip");
}

TEST_F(BackupTest, CrafedServerNameCannotLeaveTheBackupRoot) {
  MakeWorld("v1");
  host_.name = "..";
  auto f = CreateBackup(host_, "", opts_);
  ASSERT_FALSE(f);
  EXPECT_THAT(f.error().message, HasSubstr("不能用作备份文件夹名"));
  EXPECT_FALSE(fs::exists(base_ / "backups" / "x"));
  // Even the backup root must not have been created, so the name has to be refused before any
  // folder is made.
  EXPECT_TRUE(Files(base_).size() == 1);  // only "servers"
}

// Runs a hot backup against a live child process. The 1500 ms save delay is well inside the 3000
// ms save_wait, so the real confirmation arrives in time, while a backup that does not wait for it
// would be finished sooner.
TEST_F(BackupTest, HotBackupOfFakeServer) {
  fakeserver::PrepareDir(server_, {.fake = {{"save-delay-ms", "1500"}}});
  auto proc = fakeserver::Process::Start(server_);
  ASSERT_TRUE(proc->WaitFor("Done (", std::chrono::seconds(60)));
  // The console reader of the manager, reduced to copying the child's lines.
  std::jthread pump([&](std::stop_token stop) {
    size_t seen = 0;
    while (!stop.stop_requested()) {
      auto lines = proc->Lines();
      for (; seen < lines.size(); ++seen) console_.Append(lines[seen]);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::string> sent;
  host_.write_line = [&](std::string_view line) -> Status {
    sent.emplace_back(line);
    // A player types the confirmation words into the chat just before the flush.
    if (line == "save-all flush") proc->Send("fake:chat Steve Saved the game");
    if (!proc->Send(line)) return Fail(Internal("写入失败"));
    return Ok();
  };
  // The address of a local variable serves as the child's identity. It stays the same throughout,
  // so the settle check sees the same run before and after.
  int marker = 0;
  run_ = {&marker, 7, "running"};
  bool saved_before_copy_ended = false;
  int run_calls = 0;
  host_.run = [&] {
    // The second look is the settle check after the archive was written.
    if (++run_calls == 2) {
      for (const auto& l : proc->Lines())
        if (l.find("]: Saved the game") != std::string::npos) saved_before_copy_ended = true;
    }
    return run_;
  };

  auto f = CreateBackup(host_, "", opts_);
  ASSERT_TRUE(f) << f.error().message;
  EXPECT_TRUE(saved_before_copy_ended) << "the chat line ended the wait";
  // The order is the point: saving is paused before the flush, and switched on again at the end. A
  // missing save-on would leave the server without automatic saves.
  EXPECT_THAT(sent, ElementsAre("save-off", "save-all flush", "save-on"));
  ASSERT_TRUE(proc->WaitFor("Automatic saving is now enabled", std::chrono::seconds(10)));
  auto entries = ReadZip(BackupDir() / *f);
  EXPECT_TRUE(entries.contains("world/level.dat"));
  EXPECT_TRUE(entries.contains("world/region/r.0.0.mca"));
  EXPECT_FALSE(entries.contains("world/session.lock"));
  for (auto t : CentralTimes(BackupDir() / *f)) EXPECT_EQ(t, 0u);
  EXPECT_EQ(events_.size(), 1u);
  // The closing note is on the console once the backup's clean-up has run.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        auto l = console_.Lines();
        return std::find(l.begin(), l.end(), "[Quarvane] 热备份操作结束，已恢复自动保存") != l.end();
      },
      std::chrono::seconds(10)));
  auto lines = console_.Lines();
  EXPECT_THAT(lines, ::testing::Contains("[Quarvane] 开始热备份：暂停自动保存..."));
  EXPECT_THAT(lines, ::testing::Contains("[Quarvane] 热备份操作结束，已恢复自动保存"));
  EXPECT_THAT(lines,
              ::testing::Not(::testing::Contains(HasSubstr("没有等到服务器保存完成的确认"))));

  // With BackupKeep 2, a fourth backup leaves two program archives and the user's own zip.
  opts_.keep = 2;
  WriteFile(BackupDir() / "我的存档.zip", "mine");
  for (int i = 0; i < 3; ++i) {
    proc->Send("fake:save-delay 0");
    auto g = CreateBackup(host_, "", opts_);
    ASSERT_TRUE(g) << g.error().message;
  }
  auto files = Files(BackupDir());
  // Four program archives were made in all; two remain beside the user's own, which makes three
  // files.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(
      std::count_if(files.begin(), files.end(), [](auto& n) { return IsProgramBackupName(n); }), 2);
  EXPECT_EQ(ReadFile(BackupDir() / "我的存档.zip"), "mine");
  EXPECT_EQ(events_.size(), 4u);

  proc->Send("stop");
  proc->Wait(std::chrono::seconds(20));
}

// The file added in v2 separates a replacement from a merge: after restoring v1 it must be gone.
// The run.bat beside the worlds must stay as it was.
TEST_F(BackupTest, RestoreMakesAutomaticBackupFirst) {
  MakeWorld("v1");
  auto a = CreateBackup(host_, "", opts_);
  ASSERT_TRUE(a);
  MakeWorld("v2");
  WriteFile(server_ / "world/new-in-v2.dat", "x");
  ASSERT_TRUE(RestoreBackup(host_, *a, opts_));
  EXPECT_EQ(ReadFile(server_ / "world/level.dat"), "level v1");
  EXPECT_EQ(ReadFile(server_ / "world_nether/DIM-1/region/r.0.0.mca"), "nether v1");
  EXPECT_FALSE(fs::exists(server_ / "world/new-in-v2.dat"));
  EXPECT_EQ(ReadFile(server_ / "run.bat"), "@echo off\n");
  EXPECT_TRUE(Files(server_ / ".quarvane").empty());  // staging removed

  auto list = ListBackups(host_, opts_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The newest archive is the one made by the restore itself. It holds v2, so the replaced world
  // can still be brought back.
  EXPECT_EQ((*list)[0].label, "还原前自动");
  auto autob = ReadZip(BackupDir() / (*list)[0].file);
  EXPECT_EQ(autob["world/level.dat"], "level v2");
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].backup, *a);
  EXPECT_FALSE(records_[0].backup_time.empty());
  EXPECT_THAT(console_.Lines(), ::testing::Contains("[Quarvane] 世界已还原至备份 " + *a));

  // The archive being restored survives the pruning of the automatic backup.
  opts_.keep = 1;
  ASSERT_TRUE(RestoreBackup(host_, *a, opts_));
  EXPECT_TRUE(fs::exists(BackupDir() / *a));

  run_.state = "running";
  EXPECT_EQ(RestoreBackup(host_, *a, opts_).error().message, "请先停止服务器再还原备份");
}

// Covers archives from other tools with paths that climb, are absolute, or name something other
// than this server's world folders.
TEST_F(BackupTest, RestoreRefusesArchivesReachingOutsideTheWorld) {
  MakeWorld("v1");
  struct Case {
    std::string bad;
  } cases[] = {{"../server.properties"},  {"run.bat"},        {"world/../../x"},
               {"world/../run.bat"},      {"instance.json"},  {"/etc/passwd"},
               {".quarvane/x/level.dat"}, {"logs/level.dat"}, {"world\\..\\..\\x"}};
  for (const auto& c : cases) {
    fs::path archive = BackupDir() / "bad.zip";
    // The harmless entry comes first, so extracting while checking would already have changed
    // level.dat. An unchanged world and a folder without an automatic backup show that all names
    // are checked before anything is written.
    MakeZip(archive, {{"world/level.dat", "evil"}, {c.bad, "evil"}});
    auto st = RestoreBackup(host_, "bad.zip", opts_);
    ASSERT_FALSE(st) << c.bad;
    EXPECT_EQ(st.error().message, "备份内含非法路径: " + c.bad);
    EXPECT_EQ(ReadFile(server_ / "world/level.dat"), "level v1");
    EXPECT_EQ(ReadFile(server_ / "server.properties"), "level-name=world\n");
    EXPECT_EQ(ReadFile(server_ / "run.bat"), "@echo off\n");
    EXPECT_THAT(Files(BackupDir()), ElementsAre("bad.zip")) << "no automatic backup was made";
  }
  // Only the server's own world folders are restored: a level.dat planted in another folder
  // does not make it a world, and a world under another level name is not this server's.
  WriteFile(server_ / "mods/good.jar", "good");
  // The last archive shows that a shared prefix is not enough: world_nether2 starts like
  // world_nether but is a folder of its own.
  for (auto entries : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"world/level.dat", "w"}, {"mods/level.dat", "x"}, {"mods/evil.jar", "evil"}},
           {{"oldworld/level.dat", "old"}, {"oldworld/region/r.0.0.mca", "r"}},
           {{"world_nether2/level.dat", "x"}}}) {
    MakeZip(BackupDir() / "planted.zip", entries);
    auto st = RestoreBackup(host_, "planted.zip", opts_);
    ASSERT_FALSE(st) << entries.back().first;
    EXPECT_THAT(st.error().message, HasSubstr("备份内含非法路径: "));
    EXPECT_THAT(Files(server_ / "mods"), ElementsAre("good.jar"));
    EXPECT_EQ(ReadFile(server_ / "mods/good.jar"), "good");
    EXPECT_EQ(ReadFile(server_ / "world/level.dat"), "level v1");
    EXPECT_FALSE(fs::exists(server_ / "oldworld"));
  }
}

// A writer that fails once a limit is passed, as a full disk does.
class LimitedWriter : public atomicfile::Writer {
 public:
  explicit LimitedWriter(size_t limit) : limit_(limit) {}
  atomicfile::IoResult Write(std::span<const char> data) override {
    // A write that would pass the limit is refused whole, with zero bytes taken, so bytes never
    // grows beyond the limit.
    if (bytes.size() + data.size() > limit_) return {0, Error(507, "磁盘满了")};
    bytes.append(data.data(), data.size());
    return {data.size(), std::nullopt};
  }
  std::string bytes;

 private:
  size_t limit_;
};

// A backup in the program's own form whose entries carry the given paths in its own name field.
void MakeOwnZip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(p.parent_path());
  // The limit of 64 MiB lies far above the few small entries written here, so it plays no part.
  LimitedWriter sink(64 << 20);
  {
    ZipStreamWriter z(sink);
    for (const auto& [name, data] : entries) {
      // The path is split into a name field and extra data, and both must go into the same entry,
      // because the extra data carries what the name field cannot.
      EntryName n = NameForEntry(name);
      ZipEntryOptions o;
      o.extra = n.extra;
      ASSERT_TRUE(z.AddBytes(n.field, data, o));
    }
    ASSERT_TRUE(z.Finish());
  }
  WriteFile(p, sink.bytes);
}

// Repeats the path rules for names from the program's own field, first those that must be refused
// and then odd but legal ones that must come back byte for byte.
TEST_F(BackupTest, NamesKeptInTheProgramsOwnFieldPassTheSamePathRules) {
  MakeWorld("v1");
  WriteFile(server_ / "mods/good.jar", "good");
  // Bytes the name field could not carry are no way out: a climb, an absolute path, an empty or
  // "." element, a path outside the world folders.
  for (std::string bad : {"world/../run.bat", "../x", "/etc/passwd", "world//x", "world/./x",
                          "mods/level.dat", "world_nether2/x", "world/x/../../run.bat"}) {
    MakeOwnZip(BackupDir() / "bad.zip", {{"world/level.dat", "evil"}, {bad, "evil"}});
    auto st = RestoreBackup(host_, "bad.zip", opts_);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().message, HasSubstr("备份内含非法路径: "));
    EXPECT_EQ(ReadFile(server_ / "world/level.dat"), "level v1");
    EXPECT_EQ(ReadFile(server_ / "run.bat"), "@echo off\n");
    EXPECT_THAT(Files(BackupDir()), ElementsAre("bad.zip")) << "no automatic backup was made";
  }
  EXPECT_THAT(Files(server_ / "mods"), ElementsAre("good.jar"));
  // The explicit length of 9 keeps the NUL and the b after it; without it the string would end at
  // "world/a", a valid path, and the check would prove nothing.
  EXPECT_FALSE(SafeRelative(std::string("world/a\0b", 9)));

  // Within the rules, the bytes are the path: a backslash is no separator, any byte but "/" and
  // NUL is part of a name.
  const std::string odd[] = {"world/qz-back\\slash", "world/qz-\xff\xfe", "world/new\nline/AUX",
                             "world/a:b*c?", "world/%5C"};
  std::vector<std::pair<std::string, std::string>> entries = {{"world/level.dat", "level v2"}};
  for (const auto& n : odd) entries.emplace_back(n, "bytes of " + n);
  MakeOwnZip(BackupDir() / "odd.zip", entries);
  auto st = RestoreBackup(host_, "odd.zip", opts_);
  ASSERT_TRUE(st) << st.error().message;
  for (const auto& n : odd) EXPECT_EQ(ReadFile(server_ / n), "bytes of " + n) << n;
  // If the backslash had been taken as a separator, a folder named qz-back would exist.
  EXPECT_FALSE(fs::exists(server_ / "world/qz-back"));
}

TEST_F(BackupTest, AWorldLinkedInsideIsBackedUpAndRestoredThroughItsLinkAndOneLeadingOutIsRefused) {
  // The world lives in another folder of the server; the world folder is a link to it.
  fs::path elsewhere = server_ / "worlds" / "survival-world";
  WriteFile(elsewhere / "level.dat", "level v1");
  WriteFile(elsewhere / "region/r.0.0.mca", "region v1");
  // The link leads to a folder inside the server folder, which is allowed, unlike the two links
  // further down.
  fs::create_directory_symlink(elsewhere, server_ / "world");
  // A file in it that is a link out of the server folder is neither packed nor followed.
  WriteFile(base_ / "secret.txt", "secret");
  fs::create_symlink(base_ / "secret.txt", elsewhere / "stolen.txt");
  auto a = CreateBackup(host_, "", opts_);
  ASSERT_TRUE(a) << a.error().message;
  auto zip = ReadZip(BackupDir() / *a);
  EXPECT_EQ(zip["world/level.dat"], "level v1");
  EXPECT_FALSE(zip.contains("world/stolen.txt"));
  // The person sees which link was left out and what to do instead.
  std::string said;
  for (const auto& l : console_.Lines()) said += l + "\n";
  EXPECT_THAT(said, HasSubstr("world/stolen.txt"));
  EXPECT_THAT(said, HasSubstr("请把整个服务器文件夹放到那里"));

  WriteFile(elsewhere / "level.dat", "level v2");
  WriteFile(elsewhere / "new-in-v2.dat", "x");
  ASSERT_TRUE(RestoreBackup(host_, *a, opts_));
  // The restore must put the world where the link points and leave the link itself alone.
  // Replacing it with a plain folder would strand the old world in worlds.
  EXPECT_TRUE(fs::is_symlink(server_ / "world"));
  EXPECT_EQ(fs::read_symlink(server_ / "world"), elsewhere);
  EXPECT_EQ(ReadFile(elsewhere / "level.dat"), "level v1");
  EXPECT_FALSE(fs::exists(elsewhere / "new-in-v2.dat"));
  // The world that was replaced went into an automatic backup first; no staging is left.
  auto list = ListBackups(host_, opts_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(ReadZip(BackupDir() / (*list)[0].file)["world/level.dat"], "level v2");
  EXPECT_THAT(Files(server_ / "worlds"), ElementsAre("survival-world"));
  EXPECT_TRUE(Files(server_ / ".quarvane").empty());

  // A world folder that leads out of the server folder is neither backed up nor restored into,
  // and what it leads to stays as it was.
  fs::path away = base_ / "other-disk" / "w";
  WriteFile(away / "level.dat", "level away");
  WriteFile(away / "keep.txt", "the user's");
  // Removes the link itself and not the world behind it.
  fs::remove(server_ / "world");
  fs::create_directory_symlink(away, server_ / "world");
  // The same for a world folder whose level name passes a link out on its way.
  fs::create_directory_symlink(base_ / "other-disk", server_ / "lnk");
  for (const std::string level : {"world", "lnk/w"}) {
    // The level is captured by value because the callback stays in host_ after the loop variable
    // is gone.
    host_.level_name = [level] { return Result<std::string>(level); };
    auto b = CreateBackup(host_, "", opts_);
    ASSERT_FALSE(b) << level;
    EXPECT_TRUE(b.error().Is(atomicfile::kCodeOutside)) << b.error().message;
    EXPECT_THAT(b.error().message, HasSubstr("是指向服务器文件夹外面的链接"));
    auto r = RestoreBackup(host_, *a, opts_);
    ASSERT_FALSE(r) << level;
    EXPECT_TRUE(r.error().Is(atomicfile::kCodeOutside)) << r.error().message;
  }
  EXPECT_EQ(ReadFile(away / "level.dat"), "level away");
  EXPECT_EQ(ReadFile(away / "keep.txt"), "the user's");
  EXPECT_THAT(Files(base_ / "other-disk"), ElementsAre("w"));
  // Still the two archives from before: neither the refused backups nor the refused restores added
  // one.
  EXPECT_EQ(ListBackups(host_, opts_)->size(), 2u);
}

// The archive is valid, so the failure comes during extraction. The old world, the missing new
// region files, the empty staging folder and the absent restore record together show that nothing
// was swapped in.
TEST_F(BackupTest, RestoreFailingHalfWayKeepsTheOldWorld) {
  MakeWorld("v1");
  std::vector<std::pair<std::string, std::string>> entries = {{"world/level.dat", "new"}};
  for (int i = 0; i < 8; ++i) entries.push_back({fmt::format("world/region/r.{}.0.mca", i), "new"});
  MakeZip(BackupDir() / "full.zip", entries);
  // The disk of the server folder fills up after a few extracted files.
  std::atomic<int> server_checks{0};
  opts_.free_space = [&](const fs::path& dir) -> Result<std::int64_t> {
    // Queries outside the server folder skip the counter and always see 1 TiB, so the backup
    // folder never runs short. Inside it, the first four queries see the same and the fifth and
    // later ones see 1024 bytes. The counter is atomic in case workers ask from several threads.
    if (dir.string().starts_with(server_.string()) && ++server_checks > 4) return 1024;
    return std::int64_t(1) << 40;
  };
  auto st = RestoreBackup(host_, "full.zip", opts_);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("解压备份失败: "));
  EXPECT_EQ(ReadFile(server_ / "world/level.dat"), "level v1");
  EXPECT_EQ(ReadFile(server_ / "world/region/r.0.0.mca"), "region v1");
  EXPECT_EQ(ReadFile(server_ / "world_nether/DIM-1/region/r.0.0.mca"), "nether v1");
  EXPECT_FALSE(fs::exists(server_ / "world/region/r.5.0.mca"));
  EXPECT_TRUE(Files(server_ / ".quarvane").empty());
  EXPECT_TRUE(records_.empty());
}

}  // namespace
}  // namespace qv::inst

namespace qv::inst {
namespace {

// An archive with no entries must still be readable, and an error from the writer must reach the
// caller with its message unchanged.
TEST(ZipStream, EmptyArchiveAndFailingWriter) {
  LimitedWriter empty(1 << 20);
  {
    ZipStreamWriter z(empty);
    ASSERT_TRUE(z.Finish());
  }
  auto r = zipguard::NewReader(zipguard::MemoryReader(empty.bytes), empty.bytes.size());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE((*r)->Entries().empty());

  fs::path dir = fs::temp_directory_path() / ("qv-zipstream-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Five MiB of random data cannot shrink below the one MiB limit, so the write is certain to
  // fail.
  std::string data = RandomBytes(5 << 20, 3);
  WriteFile(dir / "big", data);
  LimitedWriter small(1 << 20);
  {
    ZipStreamWriter z(small, Context{}, 2);
    auto added = z.AddFile("big", dir / "big");
    Status fin = z.Finish();
    // Either call may report the failure, so the test accepts both and takes the message from
    // whichever failed.
    ASSERT_FALSE(added && fin);
    EXPECT_EQ((added ? fin.error() : added.error()).message, "磁盘满了");
  }
  EXPECT_FALSE(ZipStreamWriter(small).AddFile("missing", dir / "missing"));
  fs::remove_all(dir);
}

TEST(ZipStream, LargeFilesGetZip64Records) {
  // The ZIP64 size is moved down so a few MiB show the records a 4 GiB file gets.
  qv::testsupport::TempDir dir("qv_zip64");
  std::string big = RandomBytes(3 << 20, 7);
  WriteFile(dir / "big.bin", big);
  WriteFile(dir / "small.txt", "small");
  {
    int fd = open((dir / "out.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    atomicfile::FdWriter out(fd);
    ZipStreamWriter z(out);
    // With the threshold at 2 MiB, the 3 MiB file lies above it and small.txt below, so both forms
    // occur in one archive.
    z.SetZip64From(2 << 20);
    ASSERT_TRUE(z.AddFile("world/big.bin", dir / "big.bin"));
    ASSERT_TRUE(z.AddFile("world/small.txt", dir / "small.txt"));
    ASSERT_TRUE(z.Finish());
    close(fd);
  }
  std::string zip = ReadFile(dir / "out.zip");
  // The local header says "sizes in ZIP64 fields" (0xFFFFFFFF, extra field 0x0001).
  ASSERT_GT(zip.size(), 30u);
  // The big file was added first, so its local header starts at offset 0. The compressed and
  // uncompressed sizes take four bytes each from offset 18.
  EXPECT_EQ(zip.substr(18, 8), std::string(8, '\xFF'));
  // The extra field follows the fixed 30 bytes and the name, and "world/big.bin" is 13 bytes long.
  // Its identifier 0x0001 is stored low byte first; the explicit length keeps the NUL.
  EXPECT_EQ(zip.substr(30 + 13, 2), std::string("\x01\x00", 2));
  auto files = ReadZip(dir / "out.zip");
  EXPECT_EQ(files["world/big.bin"], big);
  EXPECT_EQ(files["world/small.txt"], "small");
  auto guard = zipguard::Open(dir / "out.zip");
  ASSERT_TRUE(guard) << guard.error().message;
  EXPECT_EQ((*guard)->Entries().size(), 2u);
}

}  // namespace
}  // namespace qv::inst
