/*
 * Checks the configuration module through its public functions, against a real data folder that
 * each test gets afresh. The usual path is to write or leave out a config.json, run Init, change
 * something with UpdateConfig or one of the small services, then look both at the live
 * configuration and at the files on disk. The live configuration and the folder paths are held in
 * the process, so calling Start again on the same folder stands for a restart and shows what
 * really reached the disk. The environment decides which folders Init uses, so it has to be set
 * before Start.
 */
#include "app/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/datadir.h"
#include "app/machine.h"
#include "base/log.h"
#include "platform/sysinfo.h"
#include "support/testing.h"

namespace qv::app {
namespace {

using qv::testsupport::ReadFile;

namespace fs = std::filesystem;

// Every test starts the program's data folder afresh in a folder of its own.
class ConfigTest : public ::testing::Test {
 protected:
  // The data folder is only named here, not made, so Init has to create it. The log goes beside it
  // in root_, which keeps it out of the data folder that several tests list or delete.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-app-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer it is given, so tmpl holds the real folder name only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    data_ = root_ / "data";
    ::setenv("QUARVANE_DATA_DIR", data_.c_str(), 1);
    UseUser("alice");
    log::SetQuiet(true);
    log::SetFile(root_ / "process.log");
  }
  void TearDown() override {
    // The log is pointed away from the folder before the folder is removed.
    log::SetFile({});
    log::SetQuiet(false);
    ::unsetenv("QUARVANE_DATA_DIR");
    fs::remove_all(root_);
  }
  // Plays another user by moving the per-user config folder, where the sealing key is kept. The
  // process keeps its real user id, so the data folder still belongs to the same owner afterwards.
  void UseUser(const std::string& who) {
    ::setenv("XDG_CONFIG_HOME", (root_ / ("config-" + who)).c_str(), 1);
  }
  // A failed ASSERT inside a helper leaves only the helper: the test is marked as failed, yet its
  // body runs on.
  void Start() { ASSERT_TRUE(Init()); }
  // The file must be in place before Init, because Init is what loads it. The folder is made here
  // since on a first start nothing has created it yet, and opening the stream truncates a
  // config.json left by an earlier round.
  void StartWith(const std::string& config_json) {
    fs::create_directories(data_);
    std::ofstream(data_ / "config.json", std::ios::binary) << config_json;
    Start();
  }
  std::string ConfigFile() const { return ReadFile(data_ / "config.json"); }

  fs::path root_, data_;
};

TEST_F(ConfigTest, InitMakesTheStandardFolders) {
  Start();
  EXPECT_EQ(DataDir(), data_);
  EXPECT_EQ(RuntimesDir(), data_ / "runtimes");
  EXPECT_EQ(CacheDir(), data_ / "cache");
  EXPECT_EQ(DefaultServersDir(), data_ / "servers");
  EXPECT_EQ(DefaultBackupsDir(), data_ / "backups");
  for (auto* d : {"runtimes", "cache", "servers", "backups"})
    EXPECT_TRUE(fs::is_directory(data_ / d));
  EXPECT_FALSE(fs::exists(data_ / "config.json"));  // nothing written before the first change
  // Without a file the live configuration is exactly the default one, so a start by itself changes
  // no setting.
  EXPECT_EQ(GetConfig(), DefaultConfig());
}

TEST_F(ConfigTest, FirstChangeWritesTheDocumentInKeyOrder) {
  Start();
  // A change that alters nothing is still saved. The update repository appears in the text because
  // its default is not empty, while the other unset keys are left out.
  ASSERT_TRUE(UpdateConfig([](Config&) { return Ok(); }));
  EXPECT_EQ(ConfigFile(), "{\n  \"source\": \"auto\",\n  \"updateRepo\": \"quarvane/quarvane\"\n}");

  // The fields are set in a different order from the struct, so the expected text below shows that
  // key order comes from the encoder and not from the order of assignment.
  auto r = UpdateConfig([](Config& c) {
    c.tos_accepted = true;
    c.chrome_color = "#112233";
    c.backup_keep = 5;
    c.webhook_url = "http://127.0.0.1:1/hook";
    c.source = "official";
    c.listen_lan = false;  // false is left out
    c.update_channel = "";
    c.instance_dirs = {"/srv/mc"};
    c.trusted_hosts = {{"cdn.example", "modpack", "2026-01-02T03:04:05.5+08:00"}};
    return Ok();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(ConfigFile(),
            "{\n"
            "  \"source\": \"official\",\n"
            "  \"webhookUrl\": \"http://127.0.0.1:1/hook\",\n"
            "  \"updateRepo\": \"quarvane/quarvane\",\n"
            "  \"backupKeep\": 5,\n"
            "  \"tosAccepted\": true,\n"
            "  \"instanceDirs\": [\n"
            "    \"/srv/mc\"\n"
            "  ],\n"
            "  \"chromeColor\": \"#112233\",\n"
            "  \"trustedHosts\": [\n"
            "    {\n"
            "      \"host\": \"cdn.example\",\n"
            "      \"scope\": \"modpack\",\n"
            "      \"at\": \"2026-01-02T03:04:05.5+08:00\"\n"
            "    }\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds the access password's hash";

  // The document reads back to the same configuration on the next start.
  Config before = GetConfig();
  // The second start reads the file just written; comparing whole Config values covers the fields
  // left out of the document as well as the written ones.
  Start();
  EXPECT_EQ(GetConfig(), before);
}

TEST_F(ConfigTest, ChangeFunctionErrorStoresNothing) {
  Start();
  auto r = UpdateConfig([](Config& c) {
    // The copy is altered before the error is returned, which shows that a half-made change is
    // dropped with it.
    c.servers_dir = "/elsewhere";
    return Status(Fail(BadRequest("不行")));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "不行");
  EXPECT_EQ(GetConfig().servers_dir, "");
  EXPECT_FALSE(fs::exists(data_ / "config.json"));
}

TEST_F(ConfigTest, LoadingKeepsOrIgnoresTheWholeFile) {
  // A file is taken whole or not at all: in the ignored cases even a well-formed serversDir next
  // to the bad part must not take effect.
  struct Case {
    const char* name;
    const char* json;
    bool ignored;
  };
  const Case cases[] = {
      {"no source", R"({"serversDir": "/srv/a", "listenLan": true})", true},
      {"empty source", R"({"source": "", "serversDir": "/srv/a"})", true},
      {"not json", R"({"source": "mirror", )", true},
      {"wrong type", R"({"source": "mirror", "listenLan": "yes"})", true},
      {"not an object", R"(["source"])", true},
      {"valid", R"({"source": "mirror", "serversDir": "/srv/a", "whatever": 1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(data_);
    for (const auto& e : fs::directory_iterator(data_)) {
      // Kept copies from the round before are removed because they alone are enough to raise the
      // notice again, and the valid case expects none.
      if (e.path().filename().string().starts_with("config.json.broken-")) fs::remove(e.path());
    }
    StartWith(c.json);
    if (c.ignored) {
      // Both the plain comparison and the derived folder are checked, since "/srv/a" from the
      // refused text would show up in ServersRoot.
      EXPECT_EQ(GetConfig(), DefaultConfig());
      EXPECT_EQ(ServersRoot(), DefaultServersDir().string());
      // Kept whole beside the defaults, and a save does not touch it.
      auto aside = ConfigSetAside();
      ASSERT_TRUE(aside);
      EXPECT_EQ(ReadFile(aside->kept), c.json);
      EXPECT_NE(aside->message.find(aside->kept.filename().string()), std::string::npos);
      EXPECT_FALSE(fs::exists(data_ / "config.json"));
      // This save creates a new config.json next to the kept copy; the next round's StartWith
      // overwrites it.
      ASSERT_TRUE(UpdateConfig([](Config& cfg) {
        cfg.backup_keep = 3;
        return Ok();
      }));
      EXPECT_EQ(ReadFile(aside->kept), c.json);
      EXPECT_NE(ReadFile(root_ / "process.log").find(aside->message), std::string::npos);
    } else {
      EXPECT_FALSE(ConfigSetAside());
      // The valid case also carries the unknown key "whatever", which is skipped without making
      // the load fail.
      EXPECT_EQ(GetConfig().source, "mirror");
      EXPECT_EQ(GetConfig().update_repo, "quarvane/quarvane");  // filled in when missing
      EXPECT_EQ(ServersRoot(), "/srv/a");
      EXPECT_TRUE(MirrorOnly());
    }
  }
}

// The notice of a config.json set aside outlives the start that made it: every later start tells
// it until the person closes it or takes the kept file away, whatever is saved meanwhile.
TEST_F(ConfigTest, SetAsideIsToldStartAfterStartUntilClosed) {
  // The text stops in the middle of "true", so it cannot be parsed as JSON.
  const std::string damaged = R"({"source": "mirror", "listenLan": tr)";
  const fs::path record = data_ / "config-aside.json";
  struct Case {
    const char* name;
    std::function<void(const fs::path& kept)> between;  // what happens before the next start
    int told;  // how many kept files the next start names; 0: no notice
  };
  // Each case turns the folder into the state one kind of event would leave, and the next start
  // has to work from the files alone. For example, renaming the kept file back while the record
  // still names it is what a kill between recording and moving looks like; that start moves the
  // file aside again and ends with one kept copy, not two.
  const Case cases[] = {
      {"started again", [](const fs::path&) {}, 1},
      // The page saves on its own (the title bar's colour, the first-run guide): still told.
      {"a save in between",
       [](const fs::path&) {
         ASSERT_TRUE(UpdateConfig([](Config& c) {
           c.backup_keep = 3;
           return Ok();
         }));
       },
       1},
      {"closed", [](const fs::path&) { ASSERT_TRUE(CloseConfigAside()); }, 0},
      {"kept file repaired and put back",
       [&](const fs::path& kept) {
         fs::remove(kept);
         qv::testsupport::WriteFile(data_ / "config.json", R"({"source": "mirror"})");
       },
       0},
      // Cut short after the record was written, before the move: the file is set aside again.
      {"killed before the move",
       [&](const fs::path& kept) { fs::rename(kept, data_ / "config.json"); }, 1},
      {"damaged again before it was closed",
       [&](const fs::path&) { qv::testsupport::WriteFile(data_ / "config.json", "[1, 2"); }, 2},
      // The record itself damaged: the kept copies in the folder still tell it.
      {"record damaged",
       [&](const fs::path&) { qv::testsupport::WriteFile(record, "{\"kept\": ["); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole folder goes, record included, so the number of kept files counted below belongs to
    // this case only.
    fs::remove_all(data_);
    StartWith(damaged);
    auto first = ConfigSetAside();
    ASSERT_TRUE(first);
    ASSERT_TRUE(fs::exists(first->kept));
    // The record must name the kept file already at the first start, as later starts rely on it.
    EXPECT_NE(ReadFile(record).find(first->kept.filename().string()), std::string::npos);
    c.between(first->kept);
    Start();
    auto again = ConfigSetAside();
    std::vector<std::string> kept;
    // Kept files are counted on disk, independently of the notice, so the two can be compared
    // afterwards.
    for (const auto& e : fs::directory_iterator(data_)) {
      std::string name = e.path().filename().string();
      if (name.starts_with("config.json.broken-")) kept.push_back(name);
    }
    if (c.told == 0) {
      EXPECT_FALSE(again) << again->message;
      // When there is nothing left to tell, the record has to be gone too, or it would bring the
      // notice back at a later start.
      EXPECT_FALSE(fs::exists(record));
      continue;
    }
    ASSERT_TRUE(again);
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(c.told));
    for (const auto& k : kept) EXPECT_NE(again->message.find(k), std::string::npos) << k;
    EXPECT_TRUE(fs::exists(again->kept));
    // With two kept files the notice's path is the latest one, so its content is the second
    // damaged text, "[1, 2".
    EXPECT_EQ(ReadFile(again->kept), c.told == 2 ? "[1, 2" : damaged);
    // A config.json may exist by now, as in the case with a save in between, but it must not be
    // the damaged text again.
    EXPECT_FALSE(fs::exists(data_ / "config.json") && ReadFile(data_ / "config.json") == damaged);
    // Told in the log at this start too, for the one who never opens the page.
    auto log = ReadFile(root_ / "process.log");
    EXPECT_NE(log.rfind(again->message), std::string::npos);
  }
  // What was saved meanwhile is read at the next start beside the notice.
  fs::remove_all(data_);
  StartWith(damaged);
  ASSERT_TRUE(UpdateConfig([](Config& c) {
    c.backup_keep = 3;
    return Ok();
  }));
  Start();
  EXPECT_TRUE(ConfigSetAside());
  EXPECT_EQ(GetConfig().backup_keep, 3);
  // Closing it leaves the kept file where it is.
  fs::path kept = ConfigSetAside()->kept;
  ASSERT_TRUE(CloseConfigAside());
  EXPECT_FALSE(ConfigSetAside());
  EXPECT_EQ(ReadFile(kept), damaged);
}

TEST_F(ConfigTest, UnknownSourceActsAsAutoUntilTheNextChange) {
  StartWith(R"({"source": "bmcl", "updateRepo": "me/fork"})");
  // Loading keeps an unknown source word as it stands; only the readers treat it like "auto". The
  // empty change further down is enough to rewrite it, because UpdateConfig normalises the source
  // on each save.
  EXPECT_EQ(GetConfig().source, "bmcl");
  EXPECT_EQ(GetConfig().update_repo, "me/fork");
  EXPECT_TRUE(MirrorFirst());
  EXPECT_FALSE(MirrorOnly());
  EXPECT_FALSE(OfficialOnly());
  ASSERT_TRUE(UpdateConfig([](Config&) { return Ok(); }));
  EXPECT_EQ(GetConfig().source, "auto");
}

TEST_F(ConfigTest, ReplacedFoldersAreRemembered) {
  Start();
  auto set_servers = [](std::string dir) {
    ASSERT_TRUE(UpdateConfig([&](Config& c) {
      c.servers_dir = dir;
      return Ok();
    }));
  };
  set_servers("/srv/a");
  // The folder replaced here was the default one (an empty setting), and that is not listed as an
  // earlier folder.
  EXPECT_TRUE(GetConfig().roots.empty());
  set_servers("/srv/b");
  EXPECT_EQ(GetConfig().roots, (std::vector<std::string>{"/srv/a"}));
  set_servers("/srv/a");
  // Going from /srv/b back to /srv/a adds /srv/b. /srv/a stays in the list although it is in use
  // again, and is not entered twice.
  EXPECT_EQ(GetConfig().roots, (std::vector<std::string>{"/srv/a", "/srv/b"}));
  // This is the default folder spelled in a roundabout way. When the next call replaces it, it
  // cleans to the default path and so is not remembered.
  set_servers((DefaultServersDir() / "x" / "..").string());
  set_servers("");
  EXPECT_EQ(GetConfig().roots, (std::vector<std::string>{"/srv/a", "/srv/b"}));

  ASSERT_TRUE(UpdateConfig([](Config& c) {
    c.backups_dir = "/bk/one/";
    return Ok();
  }));
  ASSERT_TRUE(UpdateConfig([](Config& c) {
    c.backups_dir = "/bk/two";
    return Ok();
  }));
  // The folder was set as "/bk/one/" and is remembered in its cleaned form, without the trailing
  // slash.
  EXPECT_EQ(GetConfig().backup_roots, (std::vector<std::string>{"/bk/one"}));
  EXPECT_EQ(AllBackupRoots(),
            (std::vector<std::string>{"/bk/two", DefaultBackupsDir().string(), "/bk/one"}));
  EXPECT_EQ(BackupsRoot(), "/bk/two");

  // Three calls add one entry: the second is the same folder once cleaned, and the third is the
  // default folder, which is not remembered.
  RememberRoot("/srv/c/");
  RememberRoot("/srv/c");
  RememberRoot(DefaultServersDir().string() + "/");
  EXPECT_EQ(GetConfig().roots, (std::vector<std::string>{"/srv/a", "/srv/b", "/srv/c"}));
  EXPECT_NE(ConfigFile().find("/srv/c"), std::string::npos);
}

TEST_F(ConfigTest, InstanceRootsAreCleanedAndUnique) {
  StartWith(
      R"({"source": "auto", "serversDir": "/srv/mc/", "roots": ["/srv/mc", "", "/srv//mc/."]})");
  // The setting and two of the roots clean to /srv/mc and give one entry, the empty root is
  // dropped, and the default folder comes first although the file does not mention it.
  EXPECT_EQ(InstanceRoots(), (std::vector<std::string>{DefaultServersDir().string(), "/srv/mc"}));
}

TEST_F(ConfigTest, InstanceDirsCompareWithoutLetterCase) {
  Start();
  RememberInstanceDir("/Srv/Adopted");
  RememberInstanceDir("/srv/adopted/");
  // The first spelling is the one kept; a later one that differs only in case or a trailing slash
  // adds nothing.
  EXPECT_EQ(InstanceDirs(), (std::vector<std::string>{"/Srv/Adopted"}));
  ForgetInstanceDir("/SRV/ADOPTED");
  EXPECT_TRUE(InstanceDirs().empty());
  // The first letter is left out of the search so that "Adopted" and "adopted" would both be
  // found.
  EXPECT_EQ(ConfigFile().find("dopted"), std::string::npos);
}

TEST_F(ConfigTest, SmallRulesTable) {
  Start();
  // Zero and negative values give 10 and anything above 1000 gives 1000; 1 and 1000 themselves
  // pass unchanged.
  for (auto [keep, want] :
       std::vector<std::pair<int, int>>{{0, 10}, {-5, 10}, {1, 1}, {1000, 1000}, {5000, 1000}}) {
    ASSERT_TRUE(UpdateConfig([keep = keep](Config& c) {
      c.backup_keep = keep;
      return Ok();
    }));
    EXPECT_EQ(BackupKeep(), want) << keep;
  }

  EXPECT_EQ(ParseHexColor("#A1b2C3"), "#a1b2c3");
  // In turn: five digits, seven characters without "#", a letter that is not a hex digit, empty
  // text, and a trailing space, which shows that the input is not trimmed.
  for (const char* bad : {"#A1b2C", "A1b2C3f", "#A1b2Cg", "", "#A1b2C3 "}) {
    EXPECT_FALSE(ParseHexColor(bad)) << bad;
  }

  struct Ch {
    const char* channel;
    const char* version;
    const char* want;
  };
  // A channel of "stable" or "latest" wins over the version. An empty or unknown one follows the
  // version: a pre-release such as 3.3.0-beta.1 gives "latest", even with spaces around it, and a
  // plain 3.2.2 gives "stable".
  for (auto c : {Ch{"", "3.2.2", "stable"}, Ch{"", " 3.3.0-beta.1 ", "latest"},
                 Ch{"stable", "3.3.0-rc1", "stable"}, Ch{"latest", "3.2.2", "latest"},
                 Ch{"nightly", "3.2.2", "stable"}}) {
    EXPECT_EQ(UpdateChannelFor(c.channel, c.version), c.want) << c.channel << " " << c.version;
  }
  EXPECT_EQ(UpdateChannel(), "stable");

  // A ".." that has nothing left to remove stays at the root, so "/a/../.." ends as "/", while a
  // relative path stays relative.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{{"/a//b/./c/", "/a/b/c"},
                                                                          {"/a/b/../c", "/a/c"},
                                                                          {"/", "/"},
                                                                          {"a/b/..", "a"},
                                                                          {"/a/../..", "/"}}) {
    EXPECT_EQ(CleanPath(in), want) << in;
  }

  EXPECT_EQ(platform::FormatOSVersion("Debian GNU/Linux 12", 6, 1, 0),
            "Debian GNU/Linux 12（6.1.0）");
  EXPECT_NE(OSVersion().find("（"), std::string::npos);
  // These figures come from the machine running the test, so only their relations can be checked.
  EXPECT_GT(TotalRAMMB(), 0);
  EXPECT_GE(TotalRAMMB(), AvailRAMMB());
  EXPECT_GT(*DiskFree(DataDir()), 0);
}

TEST_F(ConfigTest, TrustedHostsAreNormalisedPerScope) {
  Start();
  TrustHost("  CDN.Example.COM. ", "modpack");
  TrustHost("cdn.example.com", "modpack");
  TrustHost("other.example", "mods");
  // Once trimmed and rid of its dot this host is empty, so nothing is stored. The second call
  // repeats the first after normalising, which leaves two entries from four calls.
  TrustHost("  . ", "modpack");
  auto hosts = GetConfig().trusted_hosts;
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].host, "cdn.example.com");
  EXPECT_EQ(hosts[0].scope, "modpack");
  // RFC 3339 with a zone: "Z" or "+hh:mm"/"-hh:mm" at the end.
  EXPECT_TRUE(hosts[0].at.ends_with("Z") || hosts[0].at[hosts[0].at.size() - 3] == ':')
      << hosts[0].at;
  // The date "YYYY-MM-DD" takes ten characters, so index 10 is the separator before the time.
  EXPECT_EQ(hosts[0].at[10], 'T');

  auto trusted = TrustedHostFunc("modpack");
  EXPECT_TRUE(trusted("cdn.example.com"));
  // The predicate compares the host as given. Only TrustHost normalises, so a caller has to pass
  // the lower-case form.
  EXPECT_FALSE(trusted("CDN.EXAMPLE.COM"));
  EXPECT_FALSE(trusted("other.example"));
  TrustHost("other.example", "modpack");
  EXPECT_TRUE(trusted("other.example"));  // trusted later, seen by the same predicate
}

TEST_F(ConfigTest, TrayHintShowsOnceAcrossRestarts) {
  Start();
  int shown = 0;
  // A show function that returns false means the hint did not appear, so it is not marked as shown
  // and the next call tries again.
  EXPECT_FALSE(TrayHintOnce([&] {
    ++shown;
    return false;
  }));
  EXPECT_TRUE(TrayHintOnce([&] {
    ++shown;
    return true;
  }));
  EXPECT_FALSE(TrayHintOnce([&] {
    ++shown;
    return true;
  }));
  Start();
  EXPECT_FALSE(TrayHintOnce([&] {
    ++shown;
    return true;
  }));
  // Only the first two calls reached their function: one failed and one succeeded. The third and
  // the one after the restart were stopped by the saved mark.
  EXPECT_EQ(shown, 2);
}

// A change that never reached the disk would be gone after a restart (a revoked password
// coming back), so it must not take effect now either.
TEST_F(ConfigTest, FailedSaveFailsTheChangeAndKeepsTheOldValues) {
  Start();
  // The folder is made after Start, so loading is unaffected and only the save fails, at the step
  // that puts the new file in place.
  fs::create_directory(data_ / "config.json");  // nothing can be moved over a folder
  auto r = UpdateConfig([](Config& c) {
    c.onboarded = true;
    return Ok();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 500);
  EXPECT_TRUE(r.error().message.starts_with("保存设置失败，改动没有生效：")) << r.error().message;
  EXPECT_FALSE(GetConfig().onboarded);
  EXPECT_NE(ReadFile(root_ / "process.log").find("保存 config.json 失败："), std::string::npos);
  // The temporary file of the failed save must be cleaned up as well, or each failure would leave
  // another one behind.
  for (auto& e : fs::directory_iterator(data_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".quarvane-write-"));
  }
}

TEST_F(ConfigTest, SaveReplacesTheWholeFile) {
  // A longer old file must not leave its tail behind a shorter new one.
  StartWith(std::string(R"({"source": "auto", "webhookUrl": ")") + std::string(4000, 'x') + "\"}");
  ASSERT_TRUE(UpdateConfig([](Config& c) {
    c.webhook_url.clear();
    return Ok();
  }));
  EXPECT_EQ(ConfigFile(), "{\n  \"source\": \"auto\",\n  \"updateRepo\": \"quarvane/quarvane\"\n}");
}

// Only the start of the message is fixed; the test expects a bracketed detail to follow it.
const std::string kUnreadableText = "保存的密钥读不出来。可能换了电脑或系统用户。请重新填写。";

TEST_F(ConfigTest, LegacyCurseForgeKeyMovesIntoTheSecretStore) {
  const std::string plain = "cf-PLAIN-4f1c2e9a7b";
  StartWith(R"({"source": "auto", "cfApiKey": ")" + plain + R"("})");

  // Init moves the key after loading the configuration, so by now the plain field is empty and
  // CFKey answers from the secret store.
  EXPECT_TRUE(GetConfig().cf_api_key.empty());
  EXPECT_EQ(CFKey(), plain);
  EXPECT_EQ(CFKeyState(), (secret::KeyState{true, false}));
  auto table = Secrets().Load();
  ASSERT_TRUE(table);
  ASSERT_EQ(table->count("cf.key"), 1u);
  EXPECT_TRUE(table->at("cf.key").starts_with("dpapi:"));
  EXPECT_NE(ReadFile(root_ / "process.log")
                .find("已把 config.json 里的 CurseForge API Key 加密挪进 secrets.json"),
            std::string::npos);

  // The plain key is nowhere in the data folder any more.
  for (auto& e : fs::recursive_directory_iterator(data_)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(ReadFile(e.path()).find(plain), std::string::npos) << e.path();
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "secrets.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The sealing key lives with the user, not with the data.
  EXPECT_TRUE(fs::exists(root_ / "config-alice" / "quarvane" / "seal.key"));

  // The same data folder under another user's key.
  UseUser("mallory");
  // The sealed value is still in secrets.json but cannot be opened with this user's key. The state
  // tells that apart from having no key, while CFKey simply gives empty text.
  Start();
  EXPECT_EQ(CFKeyState(), (secret::KeyState{false, true}));
  EXPECT_EQ(CFKey(), "");
  auto got = Secrets().Get("cf.key");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with(kUnreadableText + "（"));
  // Entering the key again replaces the broken value.
  ASSERT_TRUE(SetCFKey("  new-key  "));
  EXPECT_EQ(CFKey(), "new-key");
}

TEST_F(ConfigTest, BlankKeyDeletesStoredAndLegacyKey) {
  Start();
  ASSERT_TRUE(SetCFKey("abc"));
  EXPECT_EQ(CFKeyState(), (secret::KeyState{true, false}));
  // The legacy field is filled after the start, so the move into the store does not run and both
  // places hold a key at once.
  ASSERT_TRUE(UpdateConfig([](Config& c) {
    c.cf_api_key = "legacy";
    return Ok();
  }));
  // Spaces trim to empty, which means delete. Both places must be cleared, or the legacy key left
  // in config.json would be moved into the store at the next start.
  ASSERT_TRUE(SetCFKey("   "));
  EXPECT_EQ(CFKeyState(), (secret::KeyState{false, false}));
  EXPECT_TRUE(GetConfig().cf_api_key.empty());
  EXPECT_EQ(CFKey(), "");
}

}  // namespace
}  // namespace qv::app
