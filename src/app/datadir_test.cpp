// Runs the built program against a data folder of its own.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/datadir.h"
#include "platform/sysinfo.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

struct Run {
  int code = -1;
  std::string output;
};

Run RunProgram(const std::string& env, const std::string& args) {
  std::string cmd = env + " " QV_BINARY_DIR "/quarvane " + args + " 2>&1";
  Run r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-datadir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Env(const fs::path& data) const {
    return "QUARVANE_DATA_DIR='" + data.string() + "' XDG_CONFIG_HOME='" + (root_ / "cfg").string() + "'";
  }
  fs::path root_;
};

TEST_F(DataDirTest, ProgramPreparesAnEmptyDataFolder) {
  auto data = root_ / "data";
  fs::create_directory(data);
  auto r = RunProgram(Env(data), "-nogui");
  EXPECT_EQ(r.code, 0) << r.output;
  for (auto* d : {"runtimes", "cache", "servers", "backups"}) {
    EXPECT_TRUE(fs::is_directory(data / d)) << d;
  }
}

TEST_F(DataDirTest, ProgramStopsWhenTheDataFolderCannotBeMade) {
  std::ofstream(root_ / "file") << "x";
  auto r = RunProgram(Env(root_ / "file" / "data"), "-nogui");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.output.find("初始化数据文件夹失败: "), std::string::npos) << r.output;
}

TEST_F(DataDirTest, WithoutOverrideTheExecutablesFolderIsUsed) {
  const char* old = std::getenv("QUARVANE_DATA_DIR");
  std::string saved = old ? old : "";
  ::unsetenv("QUARVANE_DATA_DIR");
  auto dir = ChooseDataDir();
  if (!saved.empty()) ::setenv("QUARVANE_DATA_DIR", saved.c_str(), 1);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, platform::ExecutablePath()->parent_path());  // the build folder is writable
}

}  // namespace
}  // namespace qv::app
