// The port, backup and restore modules through a real manager running the fake server.
#include "inst/hosts.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "fixtures/fakeserver/fakeserver.h"
#include "support/testing.h"

namespace qv::inst {
namespace {

using qv::testsupport::ReadFile;
namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::HasSubstr;

// Sets up one stopped server, "生存服", on disk with a real manager over it. The bus, the manager and
// the backup options are members, so each test works on a fresh set.
class HostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test's name keep runs side by side out of each other's folders.
    root_ = fs::temp_directory_path() /
            ("qv-inst-hosts-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    dir_ = root_ / "servers" / "a";
    port_ = fakeserver::PrepareDir(dir_);
    fs::copy_file(fakeserver::JarPath(), dir_ / "server.jar");
    Settings s;
    s.name = "生存服";
    s.core = "vanilla";
    s.mc = "1.20.1";
    s.java_path = fakeserver::JavaPath().string();
    s.xmx_mb = 256;
    s.xms_mb = 128;
    s.launch_target = "jar:server.jar";
    s.created_at = system_clock::now();
    // Written before the manager is made, since the tests get the server by name and never
    // register it themselves.
    std::ofstream(dir_ / "instance.json") << EncodeSettings(s);
    log::SetQuiet(true);
    // Runs on the bus's delivery thread, hence the lock. An event is kept as its type and file,
    // for example "backup.done x.zip", which the first test searches for.
    bus_.Subscribe([this](const events::Event& e) {
      std::lock_guard lk(mu_);
      events_.push_back(e.type + " " + e.Get("file"));
    });
    ManagerOptions o;
    o.roots = std::vector<std::string>{(root_ / "servers").string()};
    o.instance_dirs = std::vector<std::string>{};
    o.data_dir = root_ / "data";
    o.bus = &bus_;
    o.known_java = [](const fs::path&) { return true; };
    m_ = std::make_unique<Manager>(o);
    InstallPortHooks(*m_);
    opts_.roots = {(root_ / "backups").string()};
    opts_.keep = 10;
  }
  void TearDown() override {
    // The server process has to be gone before the manager is dropped and the folder it runs in is
    // deleted.
    if (m_) m_->ShutdownAll(seconds(20));
    m_.reset();
    log::SetQuiet(false);
    fs::remove_all(root_);
  }
  // Polls 600 times, 100 ms apart, so a state that never comes fails the test after about a
  // minute.
  bool WaitState(const std::shared_ptr<Instance>& i, const std::string& want) {
    for (int k = 0; k < 600; ++k) {
      if (i->Status() == want) return true;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return false;
  }

  fs::path root_, dir_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> events_;
  // After what its delivery thread writes to, so that it is gone first.
  events::Bus bus_;
  std::unique_ptr<Manager> m_;
  BackupOptions opts_;
};

// Walks through one whole cycle: a backup of the running server, a refused restore, a stop, a
// changed world, a restore, and the records both leave behind.
TEST_F(HostsTest, HotBackupThenRestoreThroughTheManager) {
  auto inst = m_->Get("生存服");
  ASSERT_TRUE(inst);
  ASSERT_TRUE(m_->Start("生存服"));
  ASSERT_TRUE(WaitState(*inst, "running"));

  auto h = MakeBackupHost(*m_, *inst);
  auto f = CreateBackup(h, "手动", opts_);
  ASSERT_TRUE(f) << f.error().message;
  auto lines = (*inst)->Console().Lines();
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("Automatic saving is now disabled")));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("]: Saved the game")));
  EXPECT_THAT(lines, ::testing::Contains("[Quarvane] 热备份操作结束，已恢复自动保存"));
  // The event arrives on another thread after CreateBackup has returned, so the test waits up to
  // 10 seconds (500 times 20 ms) before it checks.
  auto has_done = [&] {
    std::lock_guard lk(mu_);
    return std::find(events_.begin(), events_.end(), "backup.done " + *f) != events_.end();
  };
  for (int k = 0; k < 500 && !has_done(); ++k) std::this_thread::sleep_for(milliseconds(20));
  {
    std::lock_guard lk(mu_);
    EXPECT_THAT(events_, ::testing::Contains("backup.done " + *f));
  }

  // A restore needs the server stopped.
  EXPECT_EQ(RestoreBackup(h, *f, opts_).error().message, "请先停止服务器再还原备份");
  ASSERT_TRUE(m_->StopAndWait("生存服", seconds(20)));
  // Marks the world as different from the backup, so that the next check can tell whether the
  // restore really put the old file back.
  std::ofstream(dir_ / "world" / "level.dat") << "changed";
  ASSERT_TRUE(RestoreBackup(h, *f, opts_));
  EXPECT_NE(ReadFile(dir_ / "world" / "level.dat"), "changed");
  auto wf = (*inst)->WorldFromSnapshot();
  ASSERT_TRUE(wf.has_value());
  EXPECT_EQ(wf->backup, *f);
  EXPECT_EQ(wf->label, "手动");
  EXPECT_THAT(ReadFile(dir_ / "instance.json"), HasSubstr(*f));
  auto list = ListBackups(h, opts_);
  ASSERT_TRUE(list);
  // The restore made a backup of its own first, so there are two, and the automatic one heads the
  // list.
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].label, "还原前自动");
}

// The test process itself holds the port, so the refusal has to name this very process ID as the
// owner.
TEST_F(HostsTest, StartOnAPortHeldByAnotherProgram) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  auto st = m_->Start("生存服");
  // Closed before the checks, since a failed ASSERT leaves the function at once.
  close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCodePortBusy));
  EXPECT_EQ(st.error().data["port"], port_);
  EXPECT_EQ(st.error().data["pid"], getpid());
  // The default of 0 makes the check fail when no other port is suggested at all.
  EXPECT_GT(st.error().data.value("suggest", 0), port_);
}

}  // namespace
}  // namespace qv::inst
