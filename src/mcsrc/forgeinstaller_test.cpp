// The fake loader installer that server-creation tests run: it must lay out what the real
// Forge/NeoForge installers leave, and the installed server must start.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "support/testing.h"

namespace {

using qv::testsupport::ReadFile;

namespace fs = std::filesystem;

TEST(FakeForgeInstaller, InstallsArgumentFilesAndAServerThatStarts) {
  fs::path dir = fs::temp_directory_path() / ("qv-forgeinst-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Case {
    std::string jar, args_dir;
  } cases[] = {
      {"forge-1.20.1-47.3.22-installer.jar", "libraries/net/minecraftforge/forge/1.20.1-47.3.22"},
      {"neoforge-21.4.120-installer.jar", "libraries/net/neoforged/neoforge/21.4.120"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jar);
    fs::path server = dir / c.jar.substr(0, c.jar.find('-'));
    fs::create_directories(server);
    fs::copy_file(QV_FORGEINSTALLER_JAR, server / c.jar);
    EXPECT_GT(fs::file_size(server / c.jar), 524288u);
    qv::platform::SpawnOptions opt;
    opt.args = {QV_JAVA, "-jar", c.jar, "--installServer"};
    opt.dir = server;
    opt.stderr_mode = qv::platform::ErrMode::kMerge;
    auto r = qv::platform::Run(opt, qv::Context());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(r->status.Ok()) << r->output;
    EXPECT_TRUE(fs::exists(server / c.args_dir / "unix_args.txt"));
    EXPECT_TRUE(fs::exists(server / c.args_dir / "win_args.txt"));
    EXPECT_NE(ReadFile(server / c.args_dir / "unix_args.txt").find("fakeserver.Main"),
              std::string::npos);

    // The installed server runs from its argument files (no EULA yet: it says so and ends).
    opt.args = {QV_JAVA, "@user_jvm_args.txt", "@" + c.args_dir + "/unix_args.txt", "nogui"};
    auto run = qv::platform::Run(opt, qv::Context());
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_NE(run->output.find("You need to agree to the EULA"), std::string::npos) << run->output;
  }
  fs::remove_all(dir);
}

}  // namespace
