/*
 * Runs the catalog's instance, task and port operations against a real manager built over a
 * temporary folder, and checks the JSON, error statuses and messages that come back. The fixture
 * writes a server's files first, builds the manager over them, then a catalog that borrows the
 * manager by plain pointer. A test that rewrites the files therefore calls Load again, and only
 * then Cat.
 */
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "inst/manager.h"
#include "java/scan.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/test_env.h"
#include "tasks/task.h"

namespace qv::catalog {
namespace {

using testing::Catalog;
using testing::Lan;
using testing::Local;
using testing::Mcp;

// One stopped server "alpha" in a servers folder of its own.
class InstanceOps : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DataDir();
    auto dir = root_.path() / "alpha";
    std::filesystem::create_directories(dir);
    inst::Settings s;
    s.name = "alpha";
    s.core = "paper";
    s.mc = "1.20.1";
    s.java_major = 17;
    s.xmx_mb = 2048;
    s.xms_mb = 1024;
    s.created_at = std::chrono::system_clock::now();
    std::ofstream(dir / "instance.json") << inst::EncodeSettings(s);
    // ListRows relies on these oddities: motd is given twice and the first value is the one
    // expected, and " 64 " with its spaces must still come out as the number 64.
    std::ofstream(dir / "server.properties")
        << "#c\nmotd=First\nmotd=Second\nmax-players= 64 \nserver-port=25570\n";
    Load();
  }
  // The old manager is dropped before its successor is built, so two never work on the same
  // folder. A catalog made earlier still points at the dropped one, so call Cat again afterwards.
  void Load() {
    mgr_.reset();
    inst::ManagerOptions o;
    o.roots = std::vector<std::string>{root_.path().string()};
    o.instance_dirs = std::vector<std::string>{};
    o.data_dir = root_.path();
    mgr_ = std::make_unique<inst::Manager>(o);
  }
  void TearDown() override {
    // The catalog goes first because its Env holds a bare pointer to the manager.
    cat_.reset();
    mgr_.reset();
  }
  // Overwrites env.mgr, so a test fills in only the other hooks it needs, such as ensure_java.
  // Each call destroys the previous catalog, and references returned before it dangle.
  Catalog& Cat(Env env = {}) {
    env.mgr = mgr_.get();
    cat_ = std::make_unique<Catalog>(std::move(env));
    return *cat_;
  }

  // Declared first and so destroyed last: the folder outlives the manager and catalog that use it.
  testing::TempDir root_;
  std::unique_ptr<inst::Manager> mgr_;
  std::unique_ptr<Catalog> cat_;
};

// What the program left in an adopted server folder is told from inside it: a folder on the way
// that leads out holds nothing of the program's, whatever it holds.
TEST_F(InstanceOps, FilesLeftInAnAdoptedFolderAreOnlyThoseInsideIt) {
  auto dir = root_.path() / "alpha";
  inst::Settings s;
  s.name = "alpha";
  s.core = "paper";
  s.mc = "1.20.1";
  s.java_major = 17;
  s.adopted = true;
  s.created_at = std::chrono::system_clock::now();
  // Replaces the settings SetUp wrote; the difference that matters is the adopted flag.
  std::ofstream(dir / "instance.json") << inst::EncodeSettings(s);
  std::ofstream(dir / "run.sh") << "#!/bin/sh\n";
  testing::TempDir outside;
  std::filesystem::create_directories(outside.path() / "quarvane");
  // Followed blindly, config/quarvane exists, but it lies in the other temporary folder. Only
  // run.sh may be listed.
  std::filesystem::create_directory_symlink(outside.path(), dir / "config");
  Load();
  auto r = Cat().Do("instance.list", "", Mcp());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->data.size(), 1u);
  EXPECT_EQ(r->data[0]["qvFiles"], ops::Json::array({"run.sh"}));
}

TEST_F(InstanceOps, ListRows) {
  auto r = Cat().Do("instance.list", "", Mcp());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->data.size(), 1u);
  const auto& row = r->data[0];
  EXPECT_EQ(row["name"], "alpha");
  EXPECT_EQ(row["kind"], "game");
  EXPECT_EQ(row["motd"], "First");
  EXPECT_EQ(row["maxPlayers"], 64);
  EXPECT_EQ(row["port"], 25570);
  EXPECT_EQ(row["connectPort"], 25570);
  EXPECT_EQ(row["status"], "stopped");
  EXPECT_EQ(row["javaSource"], "local");
  EXPECT_EQ(row["javaMissing"], true);
  EXPECT_EQ(row["consoleEncoding"], "auto");
  EXPECT_TRUE(row["extraJvm"].is_array() && row["extraJvm"].empty());
  // Optional keys are left out of the row altogether, not sent as null, so the test asks for
  // absence.
  for (const char* absent : {"lastStartError", "startPortBusy", "qvFiles", "worldFrom"}) {
    EXPECT_FALSE(row.contains(absent)) << absent;
  }
  // The same operation that the Mcp caller may run is refused to a caller from game chat.
  auto in_game = cat_->Do("instance.list", "", {"gamechat", "p", "", true});
  ASSERT_FALSE(in_game);
  EXPECT_EQ(in_game.error().status, 403);
}

// The files the program put into an adopted folder are named as entries, a link as a link
// (a dangling one too), found through links inside on the way.
TEST(InstanceListAdopted, TheRowNamesTheProgramsFilesAsTheyStand) {
  testing::DataDir();
  testing::TempDir root;
  namespace fs = std::filesystem;
  const fs::path dir = root.path() / "adopted";
  // The real folder is cfg/quarvane; the config link made below leads to it without leaving the
  // server folder, so the row names it config/quarvane.
  fs::create_directories(dir / "cfg" / "quarvane");
  inst::Settings s;
  s.name = "adopted";
  s.core = "paper";
  s.adopted = true;
  s.created_at = std::chrono::system_clock::now();
  std::ofstream(dir / "instance.json") << inst::EncodeSettings(s);
  std::ofstream(dir / "run.sh") << "#!/bin/sh\n";
  // The target is never created. A check that follows links would report gameai.json as missing,
  // while the row must still name it.
  fs::create_symlink("gameai-was.json", dir / "gameai.json");
  fs::create_directory_symlink("cfg", dir / "config");
  inst::ManagerOptions o;
  o.roots = std::vector<std::string>{root.path().string()};
  o.instance_dirs = std::vector<std::string>{};
  o.data_dir = root.path();
  inst::Manager mgr(o);
  Env env;
  env.mgr = &mgr;
  Catalog cat(std::move(env));
  auto r = cat.Do("instance.list", "", Mcp());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->data.size(), 1u);
  // Arrays compare element by element, so the order of the names is fixed here too.
  EXPECT_EQ(r->data[0]["qvFiles"], ops::Json({"run.sh", "gameai.json", "config/quarvane"}));
}

TEST_F(InstanceOps, JavaSetProposalAndDirectSwitch) {
  auto& c = Cat();
  // An AI's change becomes a proposal; nothing changes until a person confirms it.
  auto proposed = c.Do("instance.java.set", R"({"inst":"alpha","major":17})", Mcp());
  ASSERT_TRUE(proposed) << proposed.error().message;
  ASSERT_TRUE(proposed->proposal.has_value());
  EXPECT_EQ(proposed->proposal->plan->summary, "把「alpha」换成 Java 17（下次启动生效）");
  // The second half of the snapshot is the Java path; still empty, it shows that the proposal
  // changed nothing.
  EXPECT_EQ(mgr_->Get("alpha").value()->JavaSnapshot().second, "");

  auto unknown = c.Do("instance.java.set", R"({"inst":"alpha","major":17,"path":"/no/java"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().status, 400);
  EXPECT_EQ(unknown.error().message, "/no/java 不是已知的 Java 17（见 java.list）");
  // The arguments are those that just gave 400. Getting 403 instead shows that the caller is
  // refused before the path is looked at.
  auto lan = c.Do("instance.java.set", R"({"inst":"alpha","major":17,"path":"/no/java"})", Lan());
  ASSERT_FALSE(lan);
  EXPECT_EQ(lan.error().status, 403);
  auto missing = c.Do("instance.java.set", R"({"inst":"beta","major":17})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);

  // A path the program accepts has to come from a scan of this machine, so the major and path of
  // the first Java found are used.
  auto scanned = java::Scan();
  ASSERT_FALSE(scanned.empty()) << "the tests need a JDK on the machine";
  auto args = fmt::format(R"({{"inst":"alpha","major":{},"path":"{}"}})", scanned[0].major,
                          scanned[0].path);
  auto direct = c.Do("instance.java.set", args);
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->data["java"], scanned[0].path);
  EXPECT_EQ(mgr_->Get("alpha").value()->JavaSnapshot().second, scanned[0].path);
}

TEST_F(InstanceOps, JavaDownloadTaskCanBeCancelled) {
  Env env;
  // Replaces the download with one that never finishes by itself: it sleeps in 20 ms steps until
  // SleepFor returns false, then reports the cancellation. The task can thus end only through
  // task.cancel.
  env.ensure_java = [](const Context& ctx, int, auto, auto) -> Result<std::filesystem::path> {
    while (ctx.SleepFor(std::chrono::milliseconds(20))) {
    }
    return Fail(Canceled());
  };
  auto& c = Cat(std::move(env));
  // No path is given, and the test counts on Java 29 not being installed, so the answer carries a
  // taskId instead of a switched path.
  auto started = c.Do("instance.java.set", R"({"inst":"alpha","major":29})");
  ASSERT_TRUE(started) << started.error().message;
  std::string id = started->data["taskId"];
  auto cancel = c.Do("task.cancel", fmt::format(R"({{"id":"{}"}})", id));
  ASSERT_TRUE(cancel) << cancel.error().message;
  auto task = mgr_->Tasks.Get(id);
  // Cancelling only asks the task to stop, and it ends on its own time. The wait is bounded at 250
  // rounds of 20 ms, about 5 seconds, so a stuck task fails the checks below instead of hanging
  // the run.
  for (int i = 0; i < 250 && !task->Snapshot().ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto snap = task->Snapshot();
  EXPECT_TRUE(snap.ended);
  EXPECT_TRUE(snap.cancelled);
  EXPECT_EQ(snap.kind, "java");
  // The major is still the 17 from SetUp, not 29: a cancelled download leaves the settings alone.
  EXPECT_EQ(mgr_->Get("alpha").value()->JavaSnapshot().first, 17);
}

TEST_F(InstanceOps, PortOperationsSeeTheServers) {
  auto& c = Cat();
  auto check = c.Do("port.check", R"({"port":25570,"proto":"tcp"})");
  ASSERT_TRUE(check);
  // A stopped server counts as a user of its port, although nothing is listening on it.
  ASSERT_EQ(check->data["instances"].size(), 1u);
  EXPECT_EQ(check->data["instances"][0]["instance"], "alpha");
  EXPECT_EQ(check->data["instances"][0]["status"], "stopped");
  auto suggest = c.Do("port.suggest", R"({"from":25570})");
  ASSERT_TRUE(suggest);
  EXPECT_EQ(suggest->data["usedBy"], "alpha");
  // Only a lower bound, since other programs on the machine may hold 25571 and the ports after it.
  EXPECT_GT(suggest->data["port"].get<int>(), 25570);
  EXPECT_EQ(suggest->data["used"].size(), 1u);
  // Leaving alpha out frees its own port for it: the list of used ports is empty and usedBy
  // disappears.
  auto except = c.Do("port.suggest", R"({"from":25570,"except":"alpha"})");
  ASSERT_TRUE(except);
  EXPECT_TRUE(except->data["used"].empty());
  EXPECT_FALSE(except->data.contains("usedBy"));
}

}  // namespace
}  // namespace qv::catalog
