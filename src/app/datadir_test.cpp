// Runs the built program against a data folder of its own.
#include "app/datadir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/sysinfo.h"

extern char** environ;

namespace qv::app {
namespace {

namespace fs = std::filesystem;

// The code is also -1, with empty output, when the program could not be spawned.
struct Run {
  int code = -1;  // exit code; -1 when it had to be stopped
  std::string output;
};

// Starts the built program with extra environment entries and waits until `ready` holds or
// the program exits by itself (at most ten seconds); a program still running then is asked
// to quit (SIGTERM, later SIGKILL).
Run RunProgram(const std::vector<std::string>& env, const std::vector<std::string>& args,
               const fs::path& out, const std::function<bool()>& ready) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), env.begin(), env.end());
  // These pointers refer into the strings of `envs`, so that vector must not change between here
  // and the spawn; a reallocation would leave them dangling. The same holds for `argv` and
  // `argv_s`.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = std::string(QV_BINARY_DIR) + "/quarvane";
  std::vector<std::string> argv_s = {bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // This has to follow the open of descriptor 1: stderr is made a copy of it, so both streams land
  // in one file and share its offset.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  Run r;
  if (rc != 0) return r;

  int status = 0;
  bool exited = false;
  // Generous: a sanitizer build on a busy machine can take many seconds to start.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    // WNOHANG makes this return 0 while the child runs and its pid once it has ended. Asking
    // before `ready` means a child that has already ended is reaped here and its real exit code is
    // kept.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    // With a null `ready` the loop ends only by the child's exit or the time limit.
    if (ready && ready()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The code stays -1 on this path even when the child ends with 0 after SIGTERM, because `status`
  // is not decoded here. Either way the child is reaped before the output is read.
  if (!exited) {
    ::kill(pid, SIGTERM);
    auto kill_at = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > kill_at) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } else {
    // Death by a signal has no exit status and also gives -1.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  r.output = ss.str();
  return r;
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-datadir-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `tmpl` holds the real folder name only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::vector<std::string> Env(const fs::path& data) const {
    // Keeping the configuration folder under `root_` too stops a test run from touching the user's
    // own, and TearDown removes both.
    return {"QUARVANE_DATA_DIR=" + data.string(), "XDG_CONFIG_HOME=" + (root_ / "cfg").string()};
  }
  fs::path root_;
};

TEST_F(DataDirTest, ProgramPreparesAnEmptyDataFolder) {
  auto data = root_ / "data";
  fs::create_directory(data);
  auto folders_made = [&] {
    for (auto* d : {"runtimes", "cache", "servers", "backups"}) {
      if (!fs::is_directory(data / d)) return false;
    }
    return true;
  };
  auto r = RunProgram(Env(data), {"-nogui", "-port", "0"}, root_ / "out.txt", folders_made);
  EXPECT_TRUE(r.code == 0 || r.code == -1) << r.output;  // exits at once, or serves until stopped
  for (auto* d : {"runtimes", "cache", "servers", "backups"}) {
    EXPECT_TRUE(fs::is_directory(data / d)) << d;
  }
}

TEST_F(DataDirTest, ProgramStopsWhenTheDataFolderCannotBeMade) {
  // A regular file as the parent makes creating "data" below it fail even for root, which a
  // permission-based setup would not.
  std::ofstream(root_ / "file") << "x";
  auto r = RunProgram(Env(root_ / "file" / "data"), {"-nogui", "-port", "0"}, root_ / "out.txt",
                      nullptr);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("初始化数据文件夹失败: "), std::string::npos) << r.output;
}

TEST_F(DataDirTest, WithoutOverrideTheExecutablesFolderIsUsed) {
  const char* old = std::getenv("QUARVANE_DATA_DIR");
  // Copied before unsetenv, since the pointer from getenv need not survive a change of the
  // environment.
  std::string saved = old ? old : "";
  ::unsetenv("QUARVANE_DATA_DIR");
  auto dir = ChooseDataDir();
  // Restored before the assertion, which would return early and leave the variable unset for later
  // tests in this process.
  if (!saved.empty()) ::setenv("QUARVANE_DATA_DIR", saved.c_str(), 1);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, platform::ExecutablePath()->parent_path());  // the build folder is writable
}

}  // namespace
}  // namespace qv::app
