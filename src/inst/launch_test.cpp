#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/context.h"
#include "inst/launch.h"
#include "platform/process.h"
#include "support/testing.h"
#include "support/zipfile.h"

namespace qv::inst {
namespace {

using qv::testsupport::ReadFile;
using qv::testsupport::TempDir;

namespace fs = std::filesystem;

Settings Base() {
  Settings s;
  s.name = "生存 & 100%";
  s.java_path = "/opt/jdk 17/bin/java";
  s.xmx_mb = 4096;
  s.xms_mb = 1024;
  s.launch_target = "jar:server.jar";
  return s;
}

TEST(LaunchTest, JarTargetArgumentsAndScripts) {
  TempDir d;
  Settings s = Base();
  s.extra_jvm = {"-Dlog4j2.formatMsgNoLookups=true"};
  std::vector<std::string> want = {"-Xms1024M", "-Xmx4096M", "-Dfile.encoding=UTF-8", "-Dstdout.encoding=UTF-8",
                                   "-Dstderr.encoding=UTF-8", "-Dlog4j2.formatMsgNoLookups=true", "-jar",
                                   "server.jar", "nogui"};
  EXPECT_EQ(LaunchArgs(s, d.path()), want);
  ASSERT_TRUE(WriteRunBat(s, d.path()));
  EXPECT_EQ(ReadFile(d.path() / "run.bat"),
            "@echo off\r\n"
            "setlocal DisableDelayedExpansion\r\n"
            "chcp 65001 >nul\r\n"
            "title 生存 ^& 100%% - Quarvane\r\n"
            "cd /d \"%~dp0\"\r\n"
            "\"/opt/jdk 17/bin/java\" \"-Xms1024M\" \"-Xmx4096M\" \"-Dfile.encoding=UTF-8\" "
            "\"-Dstdout.encoding=UTF-8\" \"-Dstderr.encoding=UTF-8\" \"-Dlog4j2.formatMsgNoLookups=true\" "
            "\"-jar\" \"server.jar\" \"nogui\"\r\n"
            "pause\r\n");
  EXPECT_EQ(ReadFile(d.path() / "run.sh"),
            "#!/bin/sh\n"
            "# 生存 & 100% - Quarvane\n"
            "cd \"$(dirname \"$0\")\" || exit 1\n"
            "exec '/opt/jdk 17/bin/java' '-Xms1024M' '-Xmx4096M' '-Dfile.encoding=UTF-8' "
            "'-Dstdout.encoding=UTF-8' '-Dstderr.encoding=UTF-8' '-Dlog4j2.formatMsgNoLookups=true' "
            "'-jar' 'server.jar' 'nogui'\n");
  struct stat st;
  ASSERT_EQ(stat((d.path() / "run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);
  ASSERT_EQ(stat((d.path() / "run.bat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_FALSE(fs::exists(d.path() / "user_jvm_args.txt"));
}

TEST(LaunchTest, ArgsTargetUsesEachPlatformsArgumentFile) {
  TempDir d;
  Settings s = Base();
  s.console_encoding = "gbk";
  s.launch_target = "args:libraries/net/minecraftforge/forge/1.20.1-47.2.0/win_args.txt";
  fs::path lib = d.path() / "libraries/net/minecraftforge/forge/1.20.1-47.2.0";
  fs::create_directories(lib);
  std::ofstream(lib / "unix_args.txt") << "x";
  std::vector<std::string> want = {"-Xms1024M", "-Xmx4096M", "-Dfile.encoding=UTF-8",
                                   "@libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt", "nogui"};
  EXPECT_EQ(LaunchArgs(s, d.path()), want);
  ASSERT_TRUE(WriteRunBat(s, d.path()));
  std::string bat = ReadFile(d.path() / "run.bat");
  EXPECT_NE(bat.find(" \"@libraries\\net\\minecraftforge\\forge\\1.20.1-47.2.0\\win_args.txt\" \"nogui\"\r\n"),
            std::string::npos)
      << bat;
  EXPECT_EQ(bat.find("stdout.encoding"), std::string::npos);
  EXPECT_EQ(ReadFile(d.path() / "user_jvm_args.txt"), "# Quarvane 生成\n-Xms1024M\n-Xmx4096M\n");
  EXPECT_NE(ReadFile(d.path() / "run.sh").find(" '@libraries/net/minecraftforge/forge/1.20.1-47.2.0/unix_args.txt' 'nogui'\n"),
            std::string::npos);

  s.launch_target = "args:libraries/x/unix_args.txt";
  EXPECT_EQ(WindowsLaunchArgs(s)[3], "@libraries\\x\\win_args.txt");
}

TEST(LaunchTest, BatQuoting) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"a\\\"b", "\"a\\\\\"\"b\""},
      {"100%", "\"100%%\""},
      {"a\\%b", "\"a\\%%b\""},
      {"line\nbreak", "\"line break\""},
      {"", "\"\""},
  };
  for (auto& c : cases) EXPECT_EQ(BatQuoteArg(c.in), c.out) << c.in;
  EXPECT_EQ(BatEscapeTitle("a&b|c<d>e(f)g^h%i\tj"), "a^&b^|c^<d^>e^(f^)g^^h%%i j");
}

TEST(LaunchTest, JvmFlagMergeAndChecks) {
  std::vector<std::string> managed = {std::string(kLog4jNoLookups)};
  EXPECT_EQ(WithJVMFlags({"-Dlog4j2.formatMsgNoLookups=false", "-XX:+UseG1GC"}, managed),
            (std::vector<std::string>{"-XX:+UseG1GC", "-Dlog4j2.formatMsgNoLookups=true"}));
  EXPECT_EQ(WithJVMFlags({std::string(kLog4jNoLookups), "-Da", std::string(kLog4jNoLookups)}, managed),
            (std::vector<std::string>{std::string(kLog4jNoLookups), "-Da"}));

  struct Case {
    std::vector<std::string> next;
    bool from_host;
    int status;  // 0: accepted
    const char* msg;
  } cases[] = {
      {{"-Dold=\"q\"", "-Dfile.encoding=UTF-8"}, false, 0, ""},  // an existing argument passes unchecked
      {{"-Dnew=1"}, false, 403, "会运行命令或加载代理的 JVM 参数只能在本机设置"},
      {{"-Xlog:gc:file=/etc/x"}, false, 403, "会运行命令或加载代理的 JVM 参数只能在本机设置"},
      {{"-Xlog:gc:file=gc.log"}, true, 0, ""},
      {{"-Da=\"b\""}, true, 400, "JVM 参数里不能有双引号"},
      {{"-Da=\tb"}, true, 400, "JVM 参数里不能有换行、制表符这类控制字符"},
      {{"-XX:OnOutOfMemoryError=touch /tmp/x"}, false, 403, "会运行命令或加载代理的 JVM 参数只能在本机设置"},
      {{"-javaagent:evil.jar"}, false, 403, "会运行命令或加载代理的 JVM 参数只能在本机设置"},
      {{"-agentpath:/tmp/a.so"}, false, 403, "会运行命令或加载代理的 JVM 参数只能在本机设置"},
      {{"-XX:OnError=sh"}, false, 403, "会运行命令或加载代理的 JVM 参数只能在本机设置"},
      {{"@/tmp/more-args.txt"}, false, 403, "会运行命令或加载代理的 JVM 参数只能在本机设置"},
      {{"-javaagent:tool.jar"}, true, 0, ""},
  };
  for (auto& c : cases) {
    auto st = ValidateJVMArgs(c.next, {"-Dold=\"q\""}, c.from_host);
    if (c.status == 0) {
      EXPECT_TRUE(st) << c.next[0];
    } else {
      ASSERT_FALSE(st) << c.next[0];
      EXPECT_EQ(st.error().status, c.status) << c.next[0];
      EXPECT_EQ(st.error().message, c.msg) << c.next[0];
    }
  }
}

TEST(LaunchTest, ManagedLog4jFlags) {
  TempDir d;
  Settings s = Base();
  s.extra_jvm = {"-Da", std::string(kLog4jNoLookups), std::string(kLog4jConf17)};
  std::pair<bool, std::string> plan{true, "log4j2_112-116.xml"};
  // A configuration file that is not in the folder is never referred to.
  EXPECT_EQ(Log4jFlags(s, d.path(), plan, false), std::vector<std::string>{std::string(kLog4jNoLookups)});
  std::ofstream(d.path() / "log4j2_112-116.xml") << "<Configuration/>";
  std::ofstream(d.path() / "log4j2_17-111.xml") << "<Configuration/>";
  EXPECT_EQ(Log4jFlags(s, d.path(), plan, false),
            (std::vector<std::string>{std::string(kLog4jNoLookups), std::string(kLog4jConf112)}));
  // Undecided: the managed flags the server already has.
  EXPECT_EQ(Log4jFlags(s, d.path(), std::nullopt, false),
            (std::vector<std::string>{std::string(kLog4jNoLookups), std::string(kLog4jConf17)}));
  EXPECT_TRUE(Log4jFlags(s, d.path(), plan, true).empty());
  EXPECT_EQ(Log4jFlags(s, d.path(), std::make_pair(false, std::string()), false), std::vector<std::string>{});
}

// run.sh must start exactly the argument list the program launches, whatever the user's
// extra arguments hold: a stub java prints what it receives.
TEST(LaunchTest, RunShKeepsHostileArgumentsLiteral) {
  TempDir d;
  fs::path stub = d.path() / "bin" / "java";
  fs::create_directories(stub.parent_path());
  std::ofstream(stub) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";
  fs::permissions(stub, fs::perms::owner_all);
  Settings s = Base();
  s.java_path = stub.string();
  s.extra_jvm = {"-Dx=$(touch pwned)", "-Dy=`touch pwned`;touch pwned & echo %PATH% \"q\" 'single'",
                 "-Dz=a|b>c<d", "-Dw=$HOME"};
  ASSERT_TRUE(WriteRunBat(s, d.path()));
  auto r = platform::Run({.args = {(d.path() / "run.sh").string()}, .dir = "/", .stderr_mode = platform::ErrMode::kMerge},
                         Context());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->status.Ok()) << r->output;
  std::string want;
  for (auto& a : LaunchArgs(s, d.path())) want += a + "\n";
  EXPECT_EQ(r->output, want);
  EXPECT_FALSE(fs::exists(d.path() / "pwned"));
  EXPECT_FALSE(fs::exists("/pwned"));
}

// The file of the launch line reaches the JVM as the open file that was checked; a jar that
// finds its libraries beside it keeps its name, and one that is gone is refused in words.
TEST(LaunchTest, LaunchFileIsHandedOverOpen) {
  TempDir d;
  const std::string manifest = "Manifest-Version: 1.0\r\nMain-Class: M\r\n";
  testsupport::ZipBuilder().File("META-INF/MANIFEST.MF", manifest + "\r\n").Write(d.path() / "server.jar");
  testsupport::ZipBuilder()
      .File("META-INF/MANIFEST.MF", manifest + "Class-Path: libraries/a.jar\r\n\r\n")
      .Write(d.path() / "forge.jar");
  std::ofstream(d.path() / "unix_args.txt") << "-cp libraries/a.jar M\n";
  struct Case {
    std::string target;
    bool pinned;
    std::string error;
  } cases[] = {
      {"jar:server.jar", true, ""},
      {"args:unix_args.txt", true, ""},
      {"jar:forge.jar", false, ""},
      {"jar:gone.jar", false, "找不到这台服务器的服务端 jar " + (d.path() / "gone.jar").string()},
  };
  for (const auto& c : cases) {
    Settings s = Base();
    s.launch_target = c.target;
    const auto given = LaunchArgs(s, d.path());
    auto args = given;
    auto fd = PinLaunchFile(s, d.path(), args, "不启动");
    if (!c.error.empty()) {
      ASSERT_FALSE(fd) << c.target;
      EXPECT_NE(fd.error().message.find(c.error), std::string::npos) << fd.error().message;
      continue;
    }
    ASSERT_TRUE(fd) << c.target << ": " << fd.error().message;
    EXPECT_EQ(static_cast<bool>(*fd), c.pinned) << c.target;
    if (!c.pinned) {
      EXPECT_EQ(args, given) << c.target;
      continue;
    }
    const std::string held = platform::InheritedPath(fd->Get());
    EXPECT_EQ(args[args.size() - 2], c.target.starts_with("args:") ? "@" + held : held);
  }
}

}  // namespace
}  // namespace qv::inst
