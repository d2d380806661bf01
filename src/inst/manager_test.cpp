// The registry: loading from roots and remembered folders, deletion, packing and the world
// guards, on real folders and without any server running.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/log.h"
#include "inst/manager.h"
#include "support/testing.h"

namespace qv::inst {
namespace {

using qv::testsupport::ReadFile;

namespace fs = std::filesystem;
using namespace std::chrono;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qv-inst-mgr-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "servers");
    log_ = root_ / "log.txt";
    log::SetQuiet(true);
    log::SetFile(log_);
  }
  void TearDown() override {
    log::SetFile({});
    log::SetQuiet(false);
    fs::remove_all(root_);
  }

  // A server folder with its instance.json, created `age` ago.
  fs::path Make(const std::string& folder, const std::string& name, seconds age = seconds(0),
                const fs::path& base = {}) {
    fs::path dir = (base.empty() ? root_ / "servers" : base) / folder;
    fs::create_directories(dir);
    Settings s;
    s.name = name;
    s.core = "vanilla";
    s.xmx_mb = 1024;
    s.xms_mb = 512;
    s.launch_target = "jar:server.jar";
    s.created_at = system_clock::now() - age;
    std::ofstream(dir / "instance.json") << EncodeSettings(s);
    return dir;
  }

  ManagerOptions Opts(std::vector<std::string> dirs = {}) {
    ManagerOptions o;
    o.roots = std::vector<std::string>{(root_ / "servers").string()};
    o.instance_dirs = std::move(dirs);
    o.data_dir = root_ / "data";
    o.bus = &bus_;
    return o;
  }

  std::vector<std::string> Names(Manager& m) {
    std::vector<std::string> out;
    for (auto& i : m.List()) out.push_back(i->Name());
    return out;
  }

  fs::path root_, log_;
  events::Bus bus_;
};

TEST_F(ManagerTest, LoadsRootsAndRememberedFoldersNewestFirst) {
  Make("a", "老服", hours(2));
  Make("b", "新服", hours(1));
  fs::create_directories(root_ / "servers" / "empty");  // no instance.json: nothing, no log
  fs::path outside = Make("adopted", "收养的", hours(3), root_ / "elsewhere");
  // Byte-order mark in front of the document.
  fs::path bom = Make("c", "带BOM", hours(4));
  std::string text = ReadFile(bom / "instance.json");
  std::ofstream(bom / "instance.json") << "\xEF\xBB\xBF" << text;

  Manager m(Opts({outside.string(), (root_ / "servers" / "a").string()}));
  EXPECT_EQ(Names(m), (std::vector<std::string>{"新服", "老服", "收养的", "带BOM"}));
  EXPECT_EQ(ReadFile(log_), "");
  auto got = m.Get("老服");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->Dir(), root_ / "servers" / "a");
  EXPECT_EQ((*got)->Status(), "stopped");
  auto missing = m.Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "服务器「nope」不存在");
}

// Each damaged folder keeps only itself out: it is listed as damaged with the reason, its file
// stays exactly as it was, its routes say why, and every sound server loads.
TEST_F(ManagerTest, DamagedFoldersAreListedWithTheirReasonAndLeftAsTheyAre) {
  Make("a", "same");
  Make("b", "same");
  Make("ok", "好的");
  struct Case {
    std::string folder;
    std::function<void(const fs::path&)> lay;
    std::string reason;  // a part of the reason
  };
  auto text = [](std::string t) { return [t](const fs::path& f) { std::ofstream(f) << t; }; };
  std::vector<Case> cases = {
      {"broken", text("{not json"), "instance.json 不是有效的 JSON"},
      {"cut", text("{\"name\": \"cu"), "instance.json 不是有效的 JSON"},
      {"empty", text(""), "instance.json 不是有效的 JSON"},
      {"nameless", text("{\"name\":\"\"}"), "没有 name"},
      {"folder", [](const fs::path& f) { fs::create_directories(f); },
       "instance.json 是一个文件夹"},
      {"link",
       [this](const fs::path& f) {
         Make("target", "链过去的", seconds(0), root_ / "elsewhere");
         fs::create_symlink(root_ / "elsewhere" / "target" / "instance.json", f);
       },
       "instance.json 是一个链接"},
      {"fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "不是普通文件"},
      // Backup folders are named after the server: a name with a path in it must never load.
      {"evil", text("{\"name\":\"../../escape\"}"),
       "名字「../../escape」用不了：服务器名称不能包含字符"},
      {"dots", text("{\"name\":\"..\"}"), "名字「..」用不了"},
  };
  for (auto& c : cases) {
    fs::create_directories(root_ / "servers" / c.folder);
    c.lay(root_ / "servers" / c.folder / "instance.json");
  }
  auto shape = [](const fs::path& f) {
    auto st = fs::symlink_status(f);
    if (fs::is_symlink(st)) return "link:" + fs::read_symlink(f).string();
    if (fs::is_directory(st) || !fs::is_regular_file(st)) return std::string("other");
    return "file:" + ReadFile(f);
  };
  std::map<std::string, std::string> before;
  for (auto& c : cases) before[c.folder] = shape(root_ / "servers" / c.folder / "instance.json");

  Manager m(Opts());
  EXPECT_EQ(Names(m), (std::vector<std::string>{"好的", "same"}));
  EXPECT_EQ((*m.Get("same"))->Dir(), root_ / "servers" / "a");
  auto damaged = m.Damaged();
  std::map<std::string, DamagedServer> by;
  for (auto& d : damaged) by[d.name] = d;
  ASSERT_TRUE(by.count("b"));
  EXPECT_NE(by["b"].reason.find("名字「same」和文件夹 " + (root_ / "servers" / "a").string() +
                                " 里的服务器重复了"),
            std::string::npos)
      << by["b"].reason;
  for (auto& c : cases) {
    SCOPED_TRACE(c.folder);
    ASSERT_TRUE(by.count(c.folder));
    EXPECT_EQ(by[c.folder].dir, root_ / "servers" / c.folder);
    EXPECT_NE(by[c.folder].reason.find(c.reason), std::string::npos) << by[c.folder].reason;
    EXPECT_EQ(shape(root_ / "servers" / c.folder / "instance.json"), before[c.folder]);
    auto got = m.Get(c.folder);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kCodeInstanceDamaged));
    EXPECT_NE(
        got.error().message.find("服务器「" + c.folder + "」的设置文件 instance.json 用不了："),
        std::string::npos)
        << got.error().message;
  }
  EXPECT_EQ(damaged.size(), cases.size() + 1);
  EXPECT_TRUE(m.UnreadablePlaces().empty());
  EXPECT_NE(ReadFile(log_).find("列表里标成了读不出来，文件原样没动"), std::string::npos);
}

// A folder of servers that cannot be read, or is gone, is reported. A remembered server folder
// that is gone, is a file now, or lost its instance.json is listed as unavailable under its
// folder's name, and its routes say why. The folders after each still load.
TEST_F(ManagerTest, MissingAndUnreadableFoldersAreReportedAndTheRestLoads) {
  fs::path file_root = root_ / "was-a-root";
  std::ofstream(file_root) << "x";
  fs::path file_dir = root_ / "was-a-server";
  std::ofstream(file_dir) << "x";
  fs::path unplugged = root_ / "usb" / "adp";
  fs::path emptied = root_ / "emptied";
  fs::create_directories(emptied);
  fs::path later = Make("later", "后面的", seconds(0), root_ / "more");
  ManagerOptions o = Opts({file_dir.string(), unplugged.string(), emptied.string(), later.string()});
  o.roots = std::vector<std::string>{file_root.string(), (root_ / "missing").string(),
                                     (root_ / "servers").string()};
  Make("s", "能用的");
  Manager m(std::move(o));
  EXPECT_EQ(Names(m), (std::vector<std::string>{"能用的", "后面的"}));
  auto places = m.UnreadablePlaces();
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].path, file_root.string());
  EXPECT_EQ(places[0].reason, "这个位置上是一个文件，不是文件夹");
  EXPECT_EQ(places[1].path, (root_ / "missing").string());
  EXPECT_EQ(places[1].reason, "找不到这个文件夹（移动硬盘没接上？）");

  struct Case {
    fs::path dir;
    std::string name, reason;
  };
  std::vector<Case> cases = {
      {file_dir, "was-a-server", "记住的服务器文件夹 " + file_dir.string() + " 现在是一个文件，不是文件夹"},
      {unplugged, "adp", "找不到文件夹 " + unplugged.string() + "（移动硬盘没接上？）"},
      {emptied, "emptied", "文件夹 " + emptied.string() + " 里没有 instance.json 了（被挪走或改了名？）"},
  };
  auto gone = m.Unavailable();
  ASSERT_EQ(gone.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(gone[i].name, cases[i].name);
    EXPECT_EQ(gone[i].dir, cases[i].dir);
    EXPECT_EQ(gone[i].reason, cases[i].reason);
    auto got = m.Get(cases[i].name);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kCodeInstanceUnavailable));
    EXPECT_EQ(got.error().status, 409);
    EXPECT_TRUE(got.error().message.starts_with("服务器「" + cases[i].name + "」现在用不了：" +
                                                cases[i].reason + "。"))
        << got.error().message;
  }
  EXPECT_FALSE(fs::exists(root_ / "usb"));
  EXPECT_TRUE(m.Damaged().empty());
  EXPECT_NE(ReadFile(log_).find("服务器「adp」现在用不了，列表里标成了找不到文件夹"), std::string::npos);
}

// A damaged or unavailable server keeps its name, in any letter case, from every new server
// and from the names suggested for one.
TEST_F(ManagerTest, ADamagedOrUnavailableServerKeepsItsName) {
  fs::create_directories(root_ / "servers" / "s3");
  std::ofstream(root_ / "servers" / "s3" / "instance.json") << "garbage";
  Manager m(Opts({(root_ / "usb" / "adp").string()}));
  ASSERT_EQ(m.Damaged().size(), 1u);
  ASSERT_EQ(m.Unavailable().size(), 1u);
  struct Case {
    std::string name, twin;
  };
  for (const Case& c : {Case{"s3", "S3"}, Case{"adp", "Adp"}}) {
    const std::string& name = c.name;
    auto same = m.ReserveName(name);
    ASSERT_FALSE(same) << name;
    EXPECT_EQ(same.error().message, "已有同名的服务器「" + name + "」");
    auto twin = m.ReserveName(c.twin);
    ASSERT_FALSE(twin) << name;
    EXPECT_EQ(twin.error().message, "已经有一个名字只差大小写的服务器「" + name +
                                        "」，两台服务器的名字不能只差大小写，请换一个名字");
    EXPECT_EQ(m.FreeName(name), name + " 2");
  }
  EXPECT_TRUE(m.ReserveName("fresh"));
}

// What each servers folder held is remembered: a folder that is gone at the next start keeps its
// servers listed under their names (an adopted one under the name it was adopted under, not its
// folder's); a record that cannot be read is kept aside and said, never silently replaced.
TEST_F(ManagerTest, ServersOfAFolderThatIsGoneStayListedUnderTheirNames) {
  fs::path usb = root_ / "usb";
  fs::path s2 = Make("s2", "s2", seconds(0), usb / "servers");
  fs::path adopted = Make("Surv", "surva", seconds(0), usb);
  fs::path seen = root_ / "data" / "servers-seen.json";
  fs::create_directories(seen.parent_path());
  auto opts = [&] {
    ManagerOptions o = Opts({adopted.string()});
    o.roots->push_back((usb / "servers").string());
    o.seen_file = seen;
    return o;
  };
  {
    Manager m(opts());
    EXPECT_EQ(m.Unavailable().size(), 0u);
  }
  fs::rename(usb, root_ / "usb-away");
  {
    Manager m(opts());
    auto gone = m.Unavailable();
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0].name, "s2");
    EXPECT_EQ(gone[0].reason, "找不到文件夹 " + s2.string() + "（移动硬盘没接上？）");
    EXPECT_EQ(gone[1].name, "surva");
    EXPECT_EQ(gone[1].dir, adopted);
    EXPECT_FALSE(m.ReserveName("s2"));
    auto start = m.Get("s2");
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().status, 409);
  }
  // Kept through a start that still misses them, and whole when the disk is back.
  fs::rename(root_ / "usb-away", usb);
  {
    Manager m(opts());
    EXPECT_TRUE(m.Unavailable().empty());
    EXPECT_TRUE(m.Damaged().empty());
    EXPECT_TRUE(m.Get("s2") && m.Get("surva"));
  }

  std::ofstream(seen) << R"({"servers":[{"name":"s2",)";
  std::vector<fs::path> kept;
  {
    Manager m(opts());
    for (auto& e : fs::directory_iterator(seen.parent_path())) {
      if (e.path().filename().string().starts_with("servers-seen.json.broken-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFile(kept[0]), R"({"servers":[{"name":"s2",)");
    EXPECT_NE(m.SeenAside().find(kept[0].filename().string()), std::string::npos) << m.SeenAside();
    EXPECT_NE(ReadFile(seen).find("surva"), std::string::npos);
  }
  // Told at every start until the person closes it; the kept file stays.
  {
    Manager m(opts());
    EXPECT_NE(m.SeenAside().find(kept[0].filename().string()), std::string::npos) << m.SeenAside();
    ASSERT_TRUE(m.CloseSeenAside());
    EXPECT_EQ(m.SeenAside(), "");
  }
  Manager m(opts());
  EXPECT_EQ(m.SeenAside(), "");
  EXPECT_TRUE(fs::exists(kept[0]));
}

// An unavailable server only leaves the list: nothing on disk is asked for or touched, and the
// folder the caller saw picks it out from a registered server listed under the same name.
TEST_F(ManagerTest, AnUnavailableServerOnlyLeavesTheList) {
  fs::path same = Make("adp", "adp");
  fs::path unplugged = root_ / "usb" / "adp";
  Manager m(Opts({unplugged.string(), (root_ / "usb" / "solo").string()}));
  ASSERT_EQ(m.Unavailable().size(), 2u);

  auto files = m.Delete("adp", true, unplugged.string());
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().status, 409);
  EXPECT_NE(files.error().message.find("现在找不到，没有可删的文件"), std::string::npos);
  auto elsewhere = m.Delete("adp", false, (root_ / "other").string());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().status, 409);
  EXPECT_EQ(m.Unavailable().size(), 2u);
  EXPECT_EQ(Names(m), std::vector<std::string>{"adp"});

  ASSERT_TRUE(m.Delete("adp", false, unplugged.string()));
  ASSERT_EQ(m.Unavailable().size(), 1u);
  EXPECT_EQ(m.Unavailable()[0].name, "solo");
  auto kept = m.Get("adp");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->Dir(), same);
  EXPECT_TRUE(fs::exists(same / "instance.json"));
  EXPECT_FALSE(fs::exists(root_ / "usb"));

  // Without a folder, the name alone picks it out.
  ASSERT_TRUE(m.Delete("solo", false));
  EXPECT_TRUE(m.Unavailable().empty());
  EXPECT_TRUE(m.ReserveName("solo"));
}

TEST_F(ManagerTest, RegisteredServerIsListedByANewManager) {
  {
    Manager m(Opts());
    fs::path dir = root_ / "servers" / "new";
    fs::create_directories(dir);
    Settings s;
    s.name = "新建的";
    s.core = "paper";
    s.java_path = "/usr/bin/java";
    s.xmx_mb = 2048;
    s.xms_mb = 1024;
    s.launch_target = "jar:paper.jar";
    s.created_at = system_clock::now();
    auto inst = std::make_shared<Instance>(s, dir);
    ASSERT_TRUE(m.SaveInstance(*inst));
    ASSERT_TRUE(m.Register(inst));
    EXPECT_FALSE(m.Register(std::make_shared<Instance>(s, dir)));
  }
  Manager again(Opts());
  auto got = again.Get("新建的");
  ASSERT_TRUE(got);
  Settings s = (*got)->SettingsSnapshot();
  EXPECT_EQ(s.core, "paper");
  EXPECT_EQ(s.launch_target, "jar:paper.jar");
  EXPECT_FALSE(fs::exists(root_ / "servers" / "new" / "instance.json.tmp"));
}

TEST_F(ManagerTest, NamesThatDifferOnlyInCaseAreOneName) {
  Make("a", "Case1");
  Make("b", "Éclair");
  Manager m(Opts());
  struct Case {
    std::string name, error;
  } cases[] = {
      {"Case1", "已有同名的服务器「Case1」"},
      {"case1", "已经有一个名字只差大小写的服务器「Case1」，两台服务器的名字不能只差大小写，请换一个名字"},
      {"CASE1", "已经有一个名字只差大小写的服务器「Case1」，两台服务器的名字不能只差大小写，请换一个名字"},
      {"éCLAIR", "已经有一个名字只差大小写的服务器「Éclair」，两台服务器的名字不能只差大小写，请换一个名字"},
  };
  for (auto& c : cases) {
    auto st = m.ReserveName(c.name);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message, c.error);
    EXPECT_EQ(st.error().status, 400);
  }
  // A name being created holds its case twins too, until it is given back.
  ASSERT_TRUE(m.ReserveName("new"));
  EXPECT_EQ(m.ReserveName("new").error().message, "「new」正在创建中，请稍候");
  EXPECT_EQ(m.ReserveName("NEW").error().message,
            "名字只差大小写的服务器「new」正在创建中，两台服务器的名字不能只差大小写，请换一个名字");
  EXPECT_EQ(m.FreeName("New"), "New 2");
  EXPECT_EQ(m.FreeName("CASE1"), "CASE1 2");
  m.Unreserve({"new"});
  ASSERT_TRUE(m.ReserveName("NEW"));
  m.Unreserve({"NEW"});

  // Registration, the last step of every way in, holds the rule as well.
  fs::path dir = root_ / "servers" / "c";
  fs::create_directories(dir);
  Settings s;
  s.name = "CASE1";
  s.launch_target = "jar:server.jar";
  auto reg = m.Register(std::make_shared<Instance>(s, dir));
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message,
            "已经有一个名字只差大小写的服务器「Case1」，两台服务器的名字不能只差大小写，请换一个名字");
  EXPECT_EQ(Names(m).size(), 2u);
}

TEST_F(ManagerTest, FoldersWhoseNamesDifferOnlyInCaseStayListed) {
  // Left on the disk by an earlier release: two folders whose paths differ only in case, with
  // names that do the same. Neither is hidden, neither is renamed.
  fs::path lower = Make("case1", "case1", hours(1));
  fs::path upper = Make("CASE1", "CASE1", hours(2));
  // A folder reached twice (remembered and inside a folder of servers) is still one server.
  Manager m(Opts({lower.string()}));
  EXPECT_EQ(Names(m), (std::vector<std::string>{"case1", "CASE1"}));
  EXPECT_EQ((*m.Get("case1"))->Dir(), lower);
  EXPECT_EQ((*m.Get("CASE1"))->Dir(), upper);
  EXPECT_TRUE(fs::exists(lower / "instance.json"));
  EXPECT_TRUE(fs::exists(upper / "instance.json"));
  std::string log = ReadFile(log_);
  EXPECT_NE(log.find("名字只差大小写，两台都列出来了"), std::string::npos) << log;
}

TEST_F(ManagerTest, WorldImportJournalsBlockStarts) {
  struct Case {
    std::string journal;  // empty: no journal file
    std::string block;
  } cases[] = {
      {R"({"id":"c1","state":"committed","levelName":"world"})", ""},
      {"", ""},
      {R"({"id":"c1","state":"stuck","levelName":"world"})",
       "上次换地图没能自动恢复，服务器已暂停启动。请到「世界与备份 → 换地图」里查看恢复步骤"},
      {R"({"id":"c1","state":"committing","levelName":"world"})",
       "上次换地图没有完成，正在恢复到换图前的世界，完成前不能启动"},
      {R"({"id":"other","state":"committed","levelName":"world"})",
       "换地图的记录读不出来，为了不在半成品的世界上启动，已暂停启动。请到「世界与备份 → 换地图」里查看"},
      {R"({"id":"c1","state":"committed","levelName":".quarvane"})",
       "换地图的记录读不出来，为了不在半成品的世界上启动，已暂停启动。请到「世界与备份 → 换地图」里查看"},
      {R"({"id":"c1","state":"weird","levelName":"world"})",
       "换地图的记录读不出来，为了不在半成品的世界上启动，已暂停启动。请到「世界与备份 → 换地图」里查看"},
  };
  int n = 0;
  for (auto& c : cases) {
    fs::path dir = Make(fmt::format("s{}", n), fmt::format("s{}", n));
    fs::create_directories(dir / ".quarvane/world-import/c1");
    if (!c.journal.empty()) std::ofstream(dir / ".quarvane/world-import/c1/journal.json") << c.journal;
    EXPECT_EQ(PendingWorldTx(dir), c.block) << c.journal;
    n++;
  }
  Manager m(Opts());
  auto blocked = m.WorldBlocked();
  EXPECT_EQ(blocked.size(), 5u);
  auto st = m.Start("s2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, cases[2].block);
  EXPECT_EQ((*m.Get("s2"))->LastStartError(), "") << "a refusal is no failed start";
}

TEST_F(ManagerTest, WorldGuards) {
  Make("a", "a");
  Manager m(Opts());
  auto inst = *m.Get("a");

  auto u1 = m.UseWorldInstance(inst, "备份");
  auto u2 = m.UseWorldInstance(inst, "备份");
  auto u3 = m.UseWorldInstance(inst, "保存设置");
  ASSERT_TRUE(u1 && u2 && u3);
  EXPECT_EQ(m.WorldUsers("a"), "保存设置、备份");
  auto hold = m.BeginWorldChangeInstance(inst, "还原备份");
  ASSERT_FALSE(hold);
  EXPECT_EQ(hold.error().message, "这台服务器正在保存设置、备份，等它完成后再试");
  (*u1)();
  (*u1)();  // only the first call acts
  EXPECT_EQ(m.WorldUsers("a"), "保存设置、备份");
  (*u2)();
  (*u3)();
  EXPECT_EQ(m.WorldUsers("a"), "");

  auto intent = m.BeginWorldIntentInstance(inst, "准备换地图");
  ASSERT_TRUE(intent);
  EXPECT_EQ(m.WorldBusy("a"), "这台服务器正在准备换地图，请等它完成");
  auto start = m.Start("a");
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message, "这台服务器正在准备换地图，请等它完成");
  EXPECT_FALSE(m.BeginPackingInstance(inst).second);
  ASSERT_TRUE((*intent)->Change());
  ASSERT_TRUE((*intent)->Change());
  inst->settings.world_from = WorldFrom{"b.zip", "", "", system_clock::now()};
  (*intent)->Release();
  EXPECT_EQ(m.WorldBusy("a"), "");
  EXPECT_FALSE(inst->WorldFromSnapshot()) << "a held intent clears where the world came from";

  // Holds that keep the record, and one that clears it.
  inst->settings.world_from = WorldFrom{"b.zip", "", "", system_clock::now()};
  auto keep = m.BeginWorldChangeInstance(inst, "删除插件或模组");
  ASSERT_TRUE(keep);
  EXPECT_FALSE(m.UseWorldInstance(inst, "备份"));
  (*keep)();
  EXPECT_TRUE(inst->WorldFromSnapshot());
  auto clear = m.BeginWorldRecovery("a", "恢复地图");
  ASSERT_TRUE(clear);
  (*clear)();
  EXPECT_FALSE(inst->WorldFromSnapshot());
  EXPECT_NE(ReadFile(inst->Dir() / "instance.json").find("\"name\": \"a\""), std::string::npos);

  // Start block: forced recovery passes, an ordinary hold does not.
  m.SetWorldBlock("a", "卡住了");
  auto plain = m.BeginWorldChangeInstance(inst, "换回旧地图");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "卡住了");
  auto forced = m.BeginWorldRecovery("a", "恢复地图");
  ASSERT_TRUE(forced);
  (*forced)();
  m.SetWorldBlock("a", "");
  EXPECT_EQ(m.WorldBusy("a"), "");

  // Packing: once at a time, the release acts once.
  auto [rel, ok] = m.BeginPackingInstance(inst);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(m.BeginPackingInstance(inst).second);
  auto st = m.Start("a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "这台服务器正在打包交接包，等打包完成后再启动");
  rel();
  auto [rel2, ok2] = m.BeginPackingInstance(inst);
  EXPECT_TRUE(ok2);
  rel();
  EXPECT_TRUE(m.IsPacking("a"));
  rel2();
  EXPECT_FALSE(m.IsPacking("a"));
}

TEST_F(ManagerTest, DeleteRemovesFromListOrFolderOnlyWhenProvenOurs) {
  fs::path a = Make("a", "a");
  fs::path b = Make("b", "b");
  fs::path c = Make("c", "c");
  {
    Manager m(Opts());
    ASSERT_TRUE(m.Delete("a", false));
    EXPECT_FALSE(m.Get("a"));
    EXPECT_TRUE(fs::exists(a / "instance.json.bak"));
    EXPECT_FALSE(fs::exists(a / "instance.json"));

    // The folder now names another server: refused, still listed.
    std::string text = ReadFile(b / "instance.json");
    std::ofstream(b / "instance.json") << "{\"name\":\"someone else\"}";
    auto st = m.Delete("b", true);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("这个文件夹对不上这台服务器"), std::string::npos);
    EXPECT_TRUE(m.Get("b"));
    EXPECT_TRUE(fs::exists(b));

    ASSERT_TRUE(m.Delete("c", true));
    EXPECT_FALSE(fs::exists(c));
  }
  Manager again(Opts());
  EXPECT_EQ(Names(again), (std::vector<std::string>{"someone else"}));
}

TEST_F(ManagerTest, DeleteNeverRemovesAFolderHoldingTheDataFolder) {
  fs::path outer = Make("outer", "outer", seconds(0), root_ / "elsewhere");
  auto o = Opts({outer.string()});
  o.data_dir = outer / "data";
  fs::create_directories(o.data_dir);
  Manager m(o);
  auto st = m.Delete("outer", true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("服务器文件夹异常，已拒绝删除"), std::string::npos);
  EXPECT_TRUE(fs::exists(o.data_dir));
}

// A creation's port against the registered servers' and those of other creations under way.
TEST_F(ManagerTest, ACreationsPortIsGivenOnce) {
  fs::path dir = Make("a", "a");
  std::ofstream(dir / "server.properties") << "server-port=25600\n";
  Manager m(Opts());
  // Chosen, the port of a registered server is kept (they just cannot run together); offered,
  // it is exchanged for the next one no server has.
  auto chosen = m.ReservePort("b", 25600, false);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->port, 25600);
  auto offered = m.ReservePort("c", 25600, true);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->port, 25601);
  EXPECT_EQ(offered->owner, "a");
  // A port a creation under way holds: refused in words naming it, offered ones moved past it.
  auto second = m.ReservePort("d", 25601, false);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 409);
  EXPECT_EQ(second.error().message,
            "端口 25601 已经给了正在创建的服务器「c」，两台服务器不能同时用一个端口。换一个端口再建（比如 "
            "25602）");
  auto third = m.ReservePort("e", 25601, true);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->port, 25602);
  // The offers count them; once released, the port is free again.
  std::vector<int> held;
  for (const auto& u : m.CreatingPorts()) held.push_back(u.port);
  EXPECT_EQ(held, (std::vector<int>{25600, 25601, 25602}));
  m.ReleasePort("c");
  auto again = m.ReservePort("d", 25601, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->port, 25601);
}

TEST_F(ManagerTest, PortAndReaders) {
  fs::path dir = Make("a", "a");
  Manager m(Opts());
  auto inst = *m.Get("a");
  struct Case {
    const char* props;
    int port;
  } cases[] = {
      {"", 25565},
      {"server-port=0\n", 25565},
      {"server-port= 25570 \n", 25570},
      {"server-port=25571abc\n", 25571},
      {"server-port=-5\n", 25565},
  };
  for (auto& c : cases) {
    std::ofstream(dir / "server.properties") << c.props;
    EXPECT_EQ(inst->Port(), c.port) << c.props;
  }
  EXPECT_EQ(inst->UptimeSec(), 0);
  EXPECT_TRUE(inst->PoliciesSnapshot().schedules.empty());
  EXPECT_TRUE(inst->JavaMissing());
  EXPECT_EQ(m.FreeName("a"), "a 2");
  EXPECT_EQ(m.FreeName("b"), "b");
}

}  // namespace
}  // namespace qv::inst
