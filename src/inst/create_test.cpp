/*
 * Server creation is tested end to end here: a request goes through a Creator, runs as a task on a
 * Manager, and the outcome is read back from the task snapshot and from the files on disk. The
 * fixture's tests share one set of fake download hosts, so a route changed by one test stays
 * changed for the next. No folder is cleaned up between tests, so each one uses its own server
 * names and cache folder. Smaller tests call the helpers directly: the slug rule, the installer
 * runner, the network error watcher, the launch target search and the log4j step.
 */
#include "inst/create.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/config.h"
#include "app/datadir.h"
#include "fixtures/fakes/fake_http.h"
#include "fixtures/fakes/mojang_fake.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "inst/launch.h"
#include "inst/props.h"
#include "mcsrc/registry.h"
#include "support/digest.h"
#include "support/testing.h"
#include "support/world.h"

namespace qv::inst {
namespace {

using qv::testsupport::ReadFile;
using qv::testsupport::Sha256Hex;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The versions the tests need, with the plan's boundaries present as in the real manifest.
std::vector<fakes::MojangVersion> Versions() {
  return {{.id = "1.20.1", .java_major = 17}, {.id = "1.19", .java_major = 17},
          {.id = "1.18.2", .java_major = 17}, {.id = "1.18.1", .java_major = 17},
          {.id = "1.17", .java_major = 16},   {.id = "1.16.5", .java_major = 8},
          {.id = "1.12", .java_major = 8},    {.id = "1.7", .java_major = 8}};
}

using World = qv::testsupport::World;
// Owned by the CreateTest suite, which creates it before its first test and deletes it after its
// last. It is null outside that span, so the plain TEST cases in this file must not use it.
World* world = nullptr;

// Fixture that points a Manager and a Creator at the shared fakes. It holds only options: each
// test builds its own Manager, so reservations and tasks do not carry over from one test to
// another.
class CreateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The null check pairs with the reset in TearDownTestSuite: if the suite is set up again in
    // the same process, a new World is built instead of a deleted one being reused.
    if (!world) world = new World("qv-create", {.versions = Versions()});
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    // Module-wide state outlives a test, so it is cleared here and each test starts without the
    // manifest an earlier one loaded.
    mcsrc::ResetManifestForTest();
    servers_ = app::ServersRoot();
    // The cache folder carries the test's name so that a jar fetched by one test is not a hit in
    // another. The cancel test depends on this: it needs a real download of the same 1.20.1 jar
    // that the vanilla test fetches.
    cache_ =
        world->data /
        ("cache-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    opt_.cache_dir = cache_;
    opt_.installer_retry_wait = std::chrono::milliseconds(10);
    // The required Java major is ignored and the fake server's Java is returned for any version,
    // so no test has to find or download a runtime.
    opt_.resolve_java = [](const Context&, int, const std::function<void(std::string_view)>&,
                           const dl::Progress&) -> Result<fs::path> {
      return fakeserver::JavaPath();
    };
    mopt_.roots = std::vector<std::string>{servers_};
    mopt_.instance_dirs = std::vector<std::string>{};
    mopt_.data_dir = world->data;
  }

  // A request that passes validation as it stands. Tests change only the fields they are about, so
  // a refusal can be put down to that change. The port differs from the 25565 fallback, which lets
  // a test tell a kept port from a replaced one.
  CreateReq Vanilla(std::string name) {
    CreateReq r;
    r.name = std::move(name);
    r.core = "vanilla";
    r.mc = "1.20.1";
    r.eula = true;
    r.port = 25570;
    r.xmx_mb = 1024;
    return r;
  }

  // Polls up to 1200 times at 50 ms, about 60 seconds in all. On timeout it records a failure and
  // still returns the latest snapshot, so the caller's own checks run and show how far the task
  // got. The id must belong to a task of this manager.
  static tasks::Snapshot WaitEnd(Manager& m, const std::string& id) {
    for (int i = 0; i < 1200; i++) {
      auto t = m.Tasks.Get(id);
      auto s = t->Snapshot();
      if (s.ended) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "task did not end";
    return m.Tasks.Get(id)->Snapshot();
  }

  std::string servers_;
  fs::path cache_;
  CreateOptions opt_;
  ManagerOptions mopt_;
};

// Spaces and dots become "-", slashes and backslashes are dropped, and "-" and "_" are trimmed at
// both ends but kept inside. So "-_a b_-" gives "a-b", while "A_B-c" stays as it is.
TEST(SlugifyTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {{"My Server.1", "My-Server-1"},
               {"-_a b_-", "a-b"},
               {"生存 服", "server-"},
               {"x/y\\z", "xyz"},
               {"A_B-c", "A_B-c"}};
  for (auto& c : cases) {
    // Here "server-" marks a name with no usable character, which gets a generated suffix. The
    // suffix changes with each run, so only the prefix and the total length of 22 characters are
    // compared.
    if (c.out == "server-") {
      EXPECT_TRUE(Slugify(c.in).starts_with("server-")) << c.in;
      EXPECT_EQ(Slugify(c.in).size(), std::string("server-20261214-101010").size()) << c.in;
    } else {
      EXPECT_EQ(Slugify(c.in), c.out) << c.in;
    }
  }
}

TEST_F(CreateTest, ChecksRefuseBadRequests) {
  Manager m(mopt_);
  Creator c(m, opt_);
  fs::path outside = world->data / "elsewhere";
  // Each case spoils one field of a valid request. A line break in the motd could add a second
  // setting to server.properties, here op-permission-level. The bytes C2 85 are the control
  // character U+0085 in UTF-8, which a check of ASCII bytes alone would miss. The root with "/../"
  // starts with the servers folder as text but resolves outside it. A heap of 1000 is just under
  // the minimum of 1024.
  struct Case {
    std::function<void(CreateReq&)> change;
    std::string message;
    int status;
  } cases[] = {
      {[](CreateReq& r) { r.core = "nope"; }, "未知核心类型: nope", 400},
      {[](CreateReq& r) { r.mc = ""; }, "请选择版本", 400},
      {[](CreateReq& r) { r.eula = false; }, "需要同意 Minecraft EULA 才能开服", 400},
      {[](CreateReq& r) { r.motd = "hi\nop-permission-level=4"; }, "控制字符", 400},
      {[](CreateReq& r) { r.difficulty = "hard\r"; }, "控制字符", 400},
      {[](CreateReq& r) { r.gamemode = "creative\x7f"; }, "控制字符", 400},
      {[](CreateReq& r) { r.motd = "x\xc2\x85y"; }, "控制字符", 400},
      {[&](CreateReq& r) { r.root = outside.string(); }, "只有在这台电脑上操作时", 403},
      {[&](CreateReq& r) { r.root = servers_ + "/../elsewhere"; }, "只有在这台电脑上操作时", 403},
      // A heap asked for is kept or refused, never swapped for another number.
      {[](CreateReq& r) { r.xmx_mb = 1000; }, "内存要填 1024 到 ", 400},
      {[](CreateReq& r) { r.xmx_mb = -1; }, "内存要填 1024 到 ", 400},
      {[](CreateReq& r) { r.xmx_mb = 999999; }, "内存要填 1024 到 ", 400},
  };
  for (auto& cs : cases) {
    CreateReq r = Vanilla("检查");
    cs.change(r);
    // A refusal must come from this call itself and not from a task that fails later, which is why
    // the task list is expected to be empty after the loop.
    auto id = c.CreateAsync(r);
    ASSERT_FALSE(id) << cs.message;
    EXPECT_THAT(id.error().message, HasSubstr(cs.message));
    EXPECT_EQ(id.error().status, cs.status) << cs.message;
  }
  EXPECT_TRUE(m.Tasks.List().empty());

  // A proxy needs no EULA; the host's own user may choose any folder; a folder inside the
  // servers folder is fine for everyone. The port is normalised, and memory not given is 2048.
  CreateReq proxy = Vanilla("代理");
  proxy.core = "velocity";
  proxy.eula = false;
  EXPECT_TRUE(c.CheckInstanceReq(proxy, true));
  CreateReq host = Vanilla("  本机  ");
  host.root = outside.string();
  host.from_host = true;
  host.port = 70000;
  // Zero means "not given" and becomes 2048, unlike -1 in the table above, which is refused.
  host.xmx_mb = 0;
  // ValidateCreate changes the request it is given: the name is trimmed and the port and memory
  // are normalised in place, so the checks below read them from host. On success the name and
  // folder stay reserved until ReleaseCreate is called with both.
  auto dir = c.ValidateCreate(host);
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(host.name, "本机");
  EXPECT_EQ(host.port, 25565);
  EXPECT_EQ(host.xmx_mb, 2048);
  EXPECT_EQ(dir->parent_path(), outside);
  // The name and the folder stay reserved until given back.
  auto again = c.ValidateCreate(host);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "「本机」正在创建中，请稍候");
  c.ReleaseCreate(host.name, *dir);
  CreateReq inside = Vanilla("里面");
  inside.root = servers_ + "/sub";
  auto d2 = c.ValidateCreate(inside);
  ASSERT_TRUE(d2) << d2.error().message;
  c.ReleaseCreate(inside.name, *d2);

  // An existing folder of the slug's name moves the new one to "-2", then "-3".
  fs::create_directories(fs::path(servers_) / "taken");
  fs::create_directories(fs::path(servers_) / "taken-2");
  CreateReq t = Vanilla("taken");
  auto d3 = c.ValidateCreate(t);
  ASSERT_TRUE(d3);
  EXPECT_EQ(d3->filename(), "taken-3");
  c.ReleaseCreate(t.name, *d3);

  // A name that differs from a server's only in case is refused before anything is written,
  // also the folder to put the server in.
  {
    fs::path dir = fs::path(servers_) / "twin";
    fs::create_directories(dir);
    Settings s;
    s.name = "Twin";
    s.launch_target = "jar:server.jar";
    ASSERT_TRUE(m.Register(std::make_shared<Instance>(s, dir)));
    CreateReq twin = Vanilla("TWIN");
    twin.root = servers_ + "/not-made";
    auto refused = c.ValidateCreate(twin);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "已经有一个名字只差大小写的服务器「Twin」，两台服务器的名字不能只差大小写，请换一个名字");
    EXPECT_FALSE(fs::exists(fs::path(servers_) / "not-made"));
  }

  CreateReq mohist = Vanilla("mo");
  mohist.core = "mohist";
  mohist.root = (world->data / "中文").string();
  // This lets the request past the rule about outside folders, so the refusal below can only
  // concern the non-English path.
  mohist.from_host = true;
  auto d4 = c.ValidateCreate(mohist);
  ASSERT_FALSE(d4);
  EXPECT_THAT(d4.error().message, HasSubstr("Mohist/Banner 与非英文路径不兼容"));
  // A folder refused after the name was reserved gives the name back.
  CreateReq mo = Vanilla("mo");
  auto d5 = c.ValidateCreate(mo);
  ASSERT_TRUE(d5) << d5.error().message;
  c.ReleaseCreate(mo.name, *d5);

  // A servers folder the program knows that is gone (an external disk not plugged in) is named,
  // and neither it nor a folder inside it is made again at its old path.
  fs::path unplugged = world->data / "unplugged" / "servers";
  // The configuration is shared by the whole process, so the roots are remembered here and put
  // back at the end of the test.
  auto before = app::GetConfig();
  ASSERT_TRUE(app::UpdateConfig([&](app::Config& cfg) -> Status {
    cfg.roots.push_back(unplugged.string());
    return Ok();
  }));
  // The second root is a folder inside the missing one. In both cases the message has to name the
  // known servers folder, not the subfolder that was asked for.
  for (std::string root : {unplugged.string(), (unplugged / "sub").string()}) {
    CreateReq gone = Vanilla("拔掉的");
    gone.root = root;
    auto d6 = c.ValidateCreate(gone);
    ASSERT_FALSE(d6) << root;
    EXPECT_EQ(d6.error().status, 409);
    EXPECT_THAT(d6.error().message, HasSubstr("存放服务器的文件夹 " + unplugged.string() +
                                              " 找不到了（移动硬盘没接上？）"));
  }
  EXPECT_FALSE(fs::exists(world->data / "unplugged"));
  // Reserving the name succeeds only if both refusals above gave it back.
  EXPECT_TRUE(m.ReserveName("拔掉的"));
  ASSERT_TRUE(app::UpdateConfig([&](app::Config& cfg) -> Status {
    cfg.roots = before.roots;
    return Ok();
  }));
}

TEST_F(CreateTest, VanillaServerIsCreatedRegisteredAndLoadedAgain) {
  // Kept outside the block below because the first manager and creator are gone by the time the
  // folder is compared again.
  std::string dir_text;
  {
    Manager m(mopt_);
    Creator c(m, opt_);
    CreateReq r = Vanilla("My Server.1");
    r.motd = "你好 world";
    r.difficulty = "hard";
    r.whitelist = true;
    auto id = c.CreateAsync(r);
    ASSERT_TRUE(id) << id.error().message;
    auto snap = WaitEnd(m, *id);
    ASSERT_TRUE(snap.error.empty()) << snap.error;
    EXPECT_EQ(snap.result, "My Server.1");
    EXPECT_EQ(snap.title, "创建服务器 My Server.1（vanilla 1.20.1）");
    ASSERT_EQ(snap.steps.size(), 6u);
    for (auto& s : snap.steps) EXPECT_EQ(s.status, "done") << s.name;
    EXPECT_THAT(snap.log, testing::Contains("服务器创建完成 ✔"));

    fs::path dir = fs::path(servers_) / "My-Server-1";
    dir_text = dir.string();
    EXPECT_EQ(fakes::Sha1Hex(ReadFile(dir / "server.jar")), world->mojang.ServerSha1());
    EXPECT_EQ(ReadFile(dir / "eula.txt"),
              "# 用户已在 Quarvane 中确认同意 Minecraft EULA "
              "(https://aka.ms/MinecraftEULA)\neula=true\n");
    auto props = JavaPropsOf(dir / "server.properties");
    EXPECT_EQ(props["server-port"], "25570");
    // The request asks for neither this nor enforce-secure-profile; creation writes both as false
    // by itself.
    EXPECT_EQ(props["online-mode"], "false");
    EXPECT_EQ(props["enforce-secure-profile"], "false");
    EXPECT_EQ(props["motd"], "你好 world");
    EXPECT_EQ(props["difficulty"], "hard");
    // A gamemode that was not asked for is left out of the file altogether, not written as an
    // empty value.
    EXPECT_EQ(props.count("gamemode"), 0u);
    EXPECT_EQ(props["white-list"], "true");
    EXPECT_TRUE(fs::exists(dir / "run.bat"));
    EXPECT_TRUE(fs::exists(dir / "run.sh"));
    // A plain jar target has no argument file; the file is there for args targets (Forge test).
    std::string doc = ReadFile(dir / "instance.json");
    // Checks the order of the keys as well as their presence: each must be found further on than
    // the one before. Starting at 0 works because the document opens with a brace, so even the
    // first key is at a position above 0.
    size_t last = 0;
    for (const char* key :
         {"\"name\"", "\"core\"", "\"mc\"", "\"build\"", "\"javaMajor\"", "\"javaPath\"",
          "\"xmxMb\"", "\"xmsMb\"", "\"launchTarget\"", "\"createdAt\""}) {
      size_t at = doc.find(key);
      ASSERT_NE(at, std::string::npos) << key;
      EXPECT_GT(at, last) << key;
      last = at;
    }
    auto s = ReadSettings(dir);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->launch_target, "jar:server.jar");
    EXPECT_EQ(s->xmx_mb, 1024);
    // The request gives only the maximum heap; the minimum is filled in by creation.
    EXPECT_EQ(s->xms_mb, 1024);
    EXPECT_TRUE(s->extra_jvm.empty());  // 1.20.1 needs no log4j flags

    // The same name again: refused at once; the free name is offered instead.
    auto again = c.CreateAsync(Vanilla("My Server.1"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "已有同名的服务器「My Server.1」");
    EXPECT_EQ(m.FreeName("My Server.1"), "My Server.1 2");
  }
  // A new manager knows nothing of the first one's memory, so finding the server here shows that
  // the files on disk are enough to load it.
  Manager again(mopt_);
  auto inst = again.Get("My Server.1");
  ASSERT_TRUE(inst);
  EXPECT_EQ((*inst)->Dir(), dir_text);
  EXPECT_EQ((*inst)->Status(), "stopped");
}

TEST_F(CreateTest, WorldPlanGoesThroughThePlacerAndIsAlwaysReleased) {
  Manager m(mopt_);
  // The release callback can run on the creating thread while the test thread polls, so both take
  // this lock around the list.
  std::mutex mu;
  std::vector<std::string> released;
  auto release = [&](const std::string& owner, const std::string& plan) {
    std::lock_guard l(mu);
    released.push_back(owner + "/" + plan);
  };
  // The plan may be released shortly after the task is marked as ended, so this waits up to 200
  // times 10 ms, or 2 seconds, for the first entry. It returns 0 if none arrives.
  auto released_count = [&] {
    for (int i = 0; i < 200; i++) {
      {
        std::lock_guard l(mu);
        if (!released.empty()) return released.size();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return size_t{0};
  };
  Creator c(m, opt_);

  // Without a placer the request is still accepted and the task fails later. The plan must be
  // released and the new folder removed all the same.
  m.SetWorldPlacer(nullptr, release);
  CreateReq r = Vanilla("No Placer");
  r.world_plan = "w1";
  r.world_owner = "ui|me";
  auto id = c.CreateAsync(r);
  ASSERT_TRUE(id);
  auto snap = WaitEnd(m, *id);
  EXPECT_EQ(snap.error, "地图导入功能没有准备好");
  EXPECT_EQ(released_count(), 1u);
  EXPECT_EQ(released[0], "ui|me/w1");
  EXPECT_FALSE(fs::exists(fs::path(servers_) / "No-Placer"));
  // Empties the list so that the count after the second run stands for that run alone.
  released.clear();

  // The placer checks the order of the steps from inside: returning an error makes the task fail,
  // which shows up as a non-empty snapshot error below. The file it writes joins owner and plan,
  // so "ui|me" and "w1" give "ui|mew1".
  m.SetWorldPlacer(
      [](const Context&, tasks::Task& task, const std::string& owner, const std::string& plan,
         const fs::path& dir) -> Status {
        // The configuration is written before the world arrives; the scripts after.
        if (!fs::exists(dir / "server.properties") || !fs::exists(dir / "eula.txt")) {
          return Fail(Internal("too early"));
        }
        if (fs::exists(dir / "instance.json")) return Fail(Internal("too late"));
        fs::create_directories(dir / "world");
        std::ofstream(dir / "world" / "level.dat") << owner << plan;
        task.Log("地图已放进新服务器");
        return Ok();
      },
      release);
  // The rest of the request is reused, so this run carries the same world plan and owner as the
  // one that failed.
  r.name = "With World";
  id = c.CreateAsync(r);
  ASSERT_TRUE(id);
  snap = WaitEnd(m, *id);
  EXPECT_TRUE(snap.error.empty()) << snap.error;
  EXPECT_EQ(ReadFile(fs::path(servers_) / "With-World" / "world" / "level.dat"), "ui|mew1");
  EXPECT_EQ(released_count(), 1u);
}

TEST_F(CreateTest, ProxyNeedsNoEulaAndGetsNoGameFiles) {
  // The certificate is issued by the shared World's authority for both names, since the build
  // document and the jar are served from different hosts.
  fakes::FakeHttp paper(world->ca.Issue({"fill.papermc.io", "fill-data.papermc.io"}));
  std::string jar(300000, 'v');
  std::string sha = Sha256Hex(jar);
  std::string name = "velocity-3.4.0-SNAPSHOT-500.jar";
  nlohmann::json doc = {
      {"id", 500},
      {"channel", "STABLE"},
      {"downloads",
       {{"server:default",
         {{"name", name},
          {"checksums", {{"sha256", sha}}},
          {"url", "https://fill-data.papermc.io/v1/objects/" + sha + "/" + name}}}}}};
  paper.Route("GET", "/v3/projects/velocity/versions/3.4.0-SNAPSHOT/builds/latest",
              fakes::Reply::Json(doc.dump()));
  paper.Route("GET", "/v1/objects/" + sha + "/" + name, fakes::Reply::Text(jar));
  paper.Start();
  // The variable is set as a whole, so the Mojang fakes have to be listed again next to the two
  // new hosts or they would drop out of the routing.
  fakes::ScopedEnv route("QUARVANE_CONNECT_TO",
                         world->mojang.ConnectTo() + "," +
                             paper.ConnectTo({"fill.papermc.io", "fill-data.papermc.io"}));

  Manager m(mopt_);
  Creator c(m, opt_);
  CreateReq r = Vanilla("Proxy");
  r.core = "velocity";
  r.mc = "3.4.0-SNAPSHOT";
  r.eula = false;
  // Set on purpose: even with a game setting requested, a proxy must get no server.properties.
  r.whitelist = true;
  auto id = c.CreateAsync(r);
  ASSERT_TRUE(id) << id.error().message;
  auto snap = WaitEnd(m, *id);
  ASSERT_TRUE(snap.error.empty()) << snap.error;
  fs::path dir = fs::path(servers_) / "Proxy";
  EXPECT_EQ(ReadFile(dir / "server.jar"), jar);
  EXPECT_FALSE(fs::exists(dir / "eula.txt"));
  EXPECT_FALSE(fs::exists(dir / "server.properties"));
  auto s = ReadSettings(dir);
  ASSERT_TRUE(s);
  // The Java major comes from the core type here, as the proxy's version is not in the Mojang list
  // that supplies it for game servers.
  EXPECT_EQ(s->java_major, mcsrc::FixedJavaOf("velocity"));
  EXPECT_TRUE(s->extra_jvm.empty());
  EXPECT_EQ(s->launch_target, "jar:server.jar");
  EXPECT_THAT(snap.log,
              testing::Contains(fmt::format("代理端 velocity 使用 Java {}", s->java_major)));
}

TEST_F(CreateTest, CancelDuringDownloadRemovesFolderAndReservations) {
  // The jar download stalls on both hosts until the test cancels.
  std::string path = world->mojang.ServerUrl();
  path = path.substr(path.find('/', path.find("://") + 3));
  fakes::Reply stall;
  // The body is 2 MiB and stalls after 1000, so the download begins but cannot finish before the
  // cancel.
  stall.body = std::string(2 << 20, 'x');
  stall.stall = true;
  stall.stall_after = 1000;
  world->mojang.Official().Route("GET", path, stall);
  world->mojang.Mirror().Route("GET", path, stall);

  Manager m(mopt_);
  Creator c(m, opt_);
  auto id = c.CreateAsync(Vanilla("Cancel Me"));
  ASSERT_TRUE(id) << id.error().message;
  fs::path dir = fs::path(servers_) / "Cancel-Me";
  // Waits up to 10 seconds for the download step. Cancelling earlier would test a different path,
  // so the label is checked once more after the loop in case the wait ran out.
  for (int i = 0; i < 400; i++) {
    if (m.Tasks.Get(*id)->Snapshot().label == "下载 server.jar") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(m.Tasks.Get(*id)->Snapshot().label, "下载 server.jar");
  EXPECT_TRUE(fs::exists(dir));
  ASSERT_TRUE(m.Tasks.Cancel(*id));
  auto snap = WaitEnd(m, *id);
  EXPECT_EQ(snap.error, "已取消，没有创建服务器");
  EXPECT_TRUE(snap.cancelled);
  // The thread gives the reservations back after ending the task.
  bool free = false;
  // Reserve takes the name and the folder key together, so success shows that both were given
  // back. It also holds them again, hence the Unreserve below.
  for (int i = 0; i < 100 && !free; i++) {
    free = m.Reserve({"Cancel Me", Manager::DirKey(dir)});
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(free);
  m.Unreserve({"Cancel Me", Manager::DirKey(dir)});
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(m.Get("Cancel Me"));

  // The fake hosts outlive this test. Replacing the stalling routes makes a later request for this
  // jar fail at once instead of hanging.
  world->mojang.Official().Route("GET", path, fakes::Reply::Text("gone", 404));
  world->mojang.Mirror().Route("GET", path, fakes::Reply::Text("gone", 404));
}

// A tiny stand-in for the Forge installer: with --installServer it writes the argument file a
// real installer leaves and says it installed successfully.
fs::path BuildFakeForgeInstaller(const fs::path& work, const std::string& file) {
  fs::create_directories(work / "src");
  fs::create_directories(work / "classes");
  fs::create_directories(work / "pad");
  // The program works out its version from its own jar name: "forge-1.20.1-47.2.0-installer.jar"
  // becomes "1.20.1-47.2.0". It writes below a relative "libraries" path, so it has to be started
  // with the server folder as working directory. Without --installServer it exits with code 2.
  std::ofstream(work / "src" / "Installer.java") << R"(
import java.io.File;
import java.nio.file.*;
public class Installer {
  public static void main(String[] args) throws Exception {
    String jar = new File(Installer.class.getProtectionDomain().getCodeSource().getLocation().toURI()).getName();
    String ver = jar.replaceFirst("^forge-", "").replaceFirst("-installer\\.jar$", "");
    boolean install = false;
    for (String a : args) if (a.equals("--installServer")) install = true;
    if (!install) { System.out.println("usage"); System.exit(2); }
    Path d = Paths.get("libraries/net/minecraftforge/forge/" + ver);
    Files.createDirectories(d);
    Files.writeString(d.resolve("unix_args.txt"), "-jar libraries/forge-server.jar\n");
    System.out.println("Downloading https://maven.example.org/lib.jar");
    System.out.println("The server installed successfully");
  }
}
)";
  // Together with --no-compress below, this keeps the jar above 600000 bytes. Compressed, a run of
  // one letter would shrink to almost nothing.
  std::ofstream(work / "pad" / "padding.bin") << std::string(600000, 'p');
  // Resolving symbolic links leads from a linked java to its real bin folder, where javac and jar
  // usually sit beside it. Where they do not, the bare names are looked up on the PATH.
  fs::path bin = fs::canonical(fakeserver::JavaPath()).parent_path();
  std::string javac = fs::exists(bin / "javac") ? (bin / "javac").string() : "javac";
  std::string jar = fs::exists(bin / "jar") ? (bin / "jar").string() : "jar";
  // Paths are wrapped in single quotes for the shell, so spaces are fine but a path must not
  // contain a single quote itself.
  std::string cmd = fmt::format(
      "'{}' -nowarn -d '{}' '{}' && '{}' --create --no-compress --file '{}' "
      "--main-class Installer -C '{}' . -C '{}' .",
      javac, (work / "classes").string(), (work / "src/Installer.java").string(), jar,
      (work / file).string(), (work / "classes").string(), (work / "pad").string());
  // An empty path tells the caller that compiling or packing failed; the Forge test asserts on it
  // before going on.
  if (std::system(cmd.c_str()) != 0) return {};
  return work / file;
}

TEST_F(CreateTest, ForgeRunsInstallerAndEndsWithArgsTarget) {
  const std::string file = "forge-1.20.1-47.2.0-installer.jar";
  fs::path jar = BuildFakeForgeInstaller(world->data / "forge-build", file);
  ASSERT_FALSE(jar.empty());
  // The bytes are read back because the build list must carry the SHA-1 of exactly the jar served
  // below, and that jar is built anew on each run.
  std::string bytes = ReadFile(jar);
  world->mojang.Mirror().Route(
      "GET", "/forge/minecraft/1.20.1",
      fakes::Reply::Json(nlohmann::json::array({{{"build", 1},
                                                 {"version", "47.2.0"},
                                                 {"files",
                                                  {{{"category", "installer"},
                                                    {"format", "jar"},
                                                    {"hash", fakes::Sha1Hex(bytes)}}}}}})
                             .dump()));
  fakes::Reply inst;
  inst.body = bytes;
  inst.content_type = "application/java-archive";
  world->mojang.Mirror().Route("GET", "/forge/download", inst);

  Manager m(mopt_);
  Creator c(m, opt_);
  CreateReq r = Vanilla("Forge One");
  r.core = "forge";
  r.build = "47.2.0";
  auto id = c.CreateAsync(r);
  ASSERT_TRUE(id) << id.error().message;
  auto snap = WaitEnd(m, *id);
  ASSERT_TRUE(snap.error.empty()) << snap.error;
  EXPECT_THAT(snap.log, testing::Contains("[安装器] The server installed successfully"));
  fs::path dir = fs::path(servers_) / "Forge-One";
  auto s = ReadSettings(dir);
  ASSERT_TRUE(s);
  // The build is requested as "47.2.0", but the folder in the target has the game version in
  // front, as the installer wrote it.
  EXPECT_EQ(s->launch_target,
            "args:libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt");
  EXPECT_FALSE(fs::exists(dir / file));  // the installer is removed afterwards
  EXPECT_FALSE(fs::exists(dir / "minecraft_server.1.20.1.jar"));  // only old Forge gets it
  // Servers started through an argument file take their heap settings from this file.
  EXPECT_EQ(ReadFile(dir / "user_jvm_args.txt"), "# Quarvane 生成\n-Xms1024M\n-Xmx1024M\n");
  ASSERT_TRUE(m.Get("Forge One"));
}

TEST_F(CreateTest, InstallerThatFailsIsRunThreeTimes) {
  fs::path dir = world->data / "bad-installer";
  fs::create_directories(dir);
  // Java cannot open this file as a jar and exits with an error, so each attempt fails quickly and
  // without any network use.
  std::ofstream(dir / "broken.jar") << "not a jar";
  tasks::Manager tm;
  auto [task, ctx] = tm.New("t", {"a"});
  auto st = RunInstaller(ctx, *task, fakeserver::JavaPath(), dir, "broken.jar",
                         {std::chrono::seconds(30), std::chrono::milliseconds(1)});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("安装器多次运行失败：安装器退出异常: "));
  auto snap = task->Snapshot();
  // The two log checks fix the limit together: the message for number 3 must be there and the one
  // for number 4 must not.
  EXPECT_THAT(snap.log,
              testing::Contains("安装器第 3 次重试（多为瞬时网络问题，已下载的库会被复用）..."));
  EXPECT_THAT(
      snap.log,
      Not(testing::Contains("安装器第 4 次重试（多为瞬时网络问题，已下载的库会被复用）...")));
}

TEST_F(CreateTest, FinalizeCreateRegistersAnUnpackedFolder) {
  Manager m(mopt_);
  Creator c(m, opt_);
  CreateReq r = Vanilla("Handed Over");
  auto dir = c.ValidateCreate(r);
  ASSERT_TRUE(dir);
  // FinalizeCreate is given a folder that already exists, as after unpacking an archive, so the
  // test makes it first.
  fs::create_directories(*dir);
  Settings s;
  s.name = r.name;
  s.core = "vanilla";
  s.mc = "1.20.1";
  s.java_major = 17;
  s.xmx_mb = 2048;
  s.xms_mb = 1024;
  s.launch_target = "jar:server.jar";
  auto inst = c.FinalizeCreate(*dir, s);
  ASSERT_TRUE(inst) << inst.error().message;
  // The reservation is given back only after the server is registered, so the name is not free for
  // another request in between.
  c.ReleaseCreate(r.name, *dir);
  EXPECT_TRUE(m.Get("Handed Over"));
  EXPECT_TRUE(fs::exists(*dir / "run.bat"));
  auto back = ReadSettings(*dir);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "Handed Over");
}

TEST(NetWatchTest, ReportsEachExceptionOnce) {
  NetWatch w;
  // An ordinary download line reports nothing, but its host is remembered. The timeout on the next
  // line names no host, so host() still answers with this one.
  EXPECT_EQ(w.Line("Downloading https://maven.example.org/x.jar"), "");
  EXPECT_EQ(w.Line("java.net.SocketTimeoutException: Read timed out"), "连接超时");
  EXPECT_EQ(w.host(), "maven.example.org");
  // A stack frame mentions java.net too but is not an exception line, so it stays silent, as does
  // the "Caused by" line after it.
  EXPECT_EQ(w.Line("\tat java.base/java.net.Socket.read"), "");
  EXPECT_EQ(w.Line("Caused by: java.net.ConnectException: refused"), "");
  // This exception names the host itself, which replaces the remembered one in spite of the two
  // spaces before it.
  EXPECT_EQ(w.Line("java.net.UnknownHostException:  files.example.net"), "连不上");
  EXPECT_EQ(w.host(), "files.example.net");
}

TEST(LocateLaunchTargetTest, ArgFilesThenJars) {
  // The process id keeps test runs at the same time apart; the removal below clears what an
  // earlier process with the same id may have left.
  fs::path dir = fs::temp_directory_path() / ("qv-locate-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // An empty folder gives no target. From here on files are added and none removed, so each check
  // also shows which kind wins over those already present.
  EXPECT_FALSE(LocateLaunchTarget(dir));
  std::ofstream(dir / "forge-1.12.2-14.23.5.2860-installer.jar") << "x";
  std::ofstream(dir / "forge-1.12.2-14.23.5.2860.jar") << "x";
  // The installer jar beside it is passed over, though both names begin alike.
  EXPECT_EQ(*LocateLaunchTarget(dir), "jar:forge-1.12.2-14.23.5.2860.jar");
  fs::create_directories(dir / "libraries/net/neoforged/neoforge/21.1.1");
  std::ofstream(dir / "libraries/net/neoforged/neoforge/21.1.1/unix_args.txt") << "x";
  // An argument file wins over the jar that is still in the folder.
  EXPECT_EQ(*LocateLaunchTarget(dir), "args:libraries/net/neoforged/neoforge/21.1.1/unix_args.txt");
  fs::create_directories(dir / "libraries/net/minecraftforge/forge/1.20.1-47.2.0");
  std::ofstream(dir / "libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt") << "x";
  // The Forge file wins over the NeoForge one, and win_args.txt is accepted where no unix_args.txt
  // lies beside it.
  EXPECT_EQ(*LocateLaunchTarget(dir),
            "args:libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt");
  fs::remove_all(dir);
}

TEST_F(CreateTest, Log4jPlanPerVersion) {
  std::string body =
      "<?xml version=\"1.0\"?>\n<Configuration>" + std::string(300, ' ') + "</Configuration>\n";
  // The digest is taken from the served body, so the store's entry matches and the file is
  // accepted.
  std::string sha = fakes::Sha1Hex(body);
  world->mojang.Official().Route("GET", "/v1/objects/" + sha + "/log4j2_112-116.xml",
                                 fakes::Reply::Text(body));
  Log4jStore store;
  store.source = "official";
  store.digests = {{"log4j2_112-116.xml", sha}, {"log4j2_17-111.xml", std::string(40, '0')}};
  tasks::Manager tm;
  struct Case {
    std::string mc;
    std::vector<std::string> jvm;
    bool file;
  } cases[] = {
      {"1.16.5", {std::string(kLog4jNoLookups), std::string(kLog4jConf112)}, true},
      {"1.12", {std::string(kLog4jNoLookups), std::string(kLog4jConf112)}, true},
      {"1.17", {std::string(kLog4jNoLookups)}, false},
      {"1.18.2", {}, false},
      {"1.20.1", {}, false},
  };
  for (auto& cs : cases) {
    fs::path dir = world->data / ("log4j-" + cs.mc);
    fs::create_directories(dir);
    auto [task, ctx] = tm.New("t", {"a"});
    Settings s;
    s.mc = cs.mc;
    // One argument that creation does not manage, and one whose key it sets itself for versions
    // that need the configuration file.
    s.extra_jvm = {"-Xss2M", "-Dlog4j.configurationFile=mine.xml"};
    ASSERT_TRUE(ApplyLog4jMitigation(ctx, *task, s, dir, store)) << cs.mc;
    std::vector<std::string> want = {"-Xss2M"};
    // A managed key keeps only the managed value; other user arguments stay.
    if (!cs.file) want.push_back("-Dlog4j.configurationFile=mine.xml");
    for (auto& j : cs.jvm) want.push_back(j);
    EXPECT_EQ(s.extra_jvm, want) << cs.mc;
    EXPECT_EQ(fs::exists(dir / "log4j2_112-116.xml"), cs.file) << cs.mc;
    if (cs.file) {
      EXPECT_EQ(ReadFile(dir / "log4j2_112-116.xml"), body);
    }
  }
  // A configuration that does not match the official digest is not used and fails nothing.
  Log4jStore wrong = store;
  wrong.digests["log4j2_112-116.xml"] = std::string(40, 'a');
  fs::path dir = world->data / "log4j-wrong";
  fs::create_directories(dir);
  auto [task, ctx] = tm.New("t", {"a"});
  Settings s;
  s.mc = "1.16.5";
  ASSERT_TRUE(ApplyLog4jMitigation(ctx, *task, s, dir, wrong));
  // The lookup flag needs no file and is still added. The configuration argument is left out, as
  // it would point to a file that is not there.
  EXPECT_EQ(s.extra_jvm, std::vector<std::string>{std::string(kLog4jNoLookups)});
  EXPECT_FALSE(fs::exists(dir / "log4j2_112-116.xml"));
}

}  // namespace
}  // namespace qv::inst
