#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/context.h"
#include "inst/launch.h"
#include "inst/leftovers.h"
#include "platform/process.h"
#include "procutil/codeopts.h"
#include "procutil/env.h"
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
      // What a start refuses is not saved either, at this computer too.
      {{"-XX:OnError=sh"}, true, 400,
       "JVM 参数「-XX:OnError」会在 Java 出错时运行一条命令，那条命令会运行什么，Quarvane 查不了，"
       "这个参数没有保存"},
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

std::string ReadFd(int fd) {
  std::string out;
  char buf[4096];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
}

// What the JVM is given to run is what was checked through the server folder's door: the jar and
// the libraries its manifest names, and every library and library folder an argument file names,
// by their places in the server folder (the argument file as a copy the program holds), and
// nothing is copied anywhere. A launch file, a library or a jar in a library folder that leads out
// of the server folder, one others may change and one named outside the folder refuse the start
// in words; a launch file that is gone too.
TEST(LaunchTest, LaunchFilesAreHandedOverAsChecked) {
  TempDir d;
  TempDir out;
  const fs::path dir = d.path() / "server";
  auto jar = [&](const std::string& name, const std::string& manifest) {
    fs::create_directories((dir / name).parent_path());
    testsupport::ZipBuilder()
        .File("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n" + manifest + "\r\n")
        .Write(dir / name);
  };
  jar("server.jar", "Main-Class: M\r\n");
  jar("libraries/a.jar", "");
  jar("libraries/b c.jar", "");
  jar("libraries/m.jar", "");
  jar("libs/x.jar", "");
  jar("deep/far/ok.jar", "");
  testsupport::ZipBuilder().File("x", "x").Write(out.path() / "far.jar");
  fs::create_symlink(out.path() / "far.jar", dir / "libraries/far.jar");
  fs::create_symlink(out.path() / "far.jar", dir / "linked.jar");
  fs::create_symlink(out.path() / "far.jar", dir / "deep/far/gone-out.jar");
  // Out of the folder and back into it: the door refuses the chain like any link out.
  fs::create_symlink("../server/server.jar", dir / "back.jar");
  fs::create_symlink("server.jar", dir / "inside.jar");
  jar("libraries/open.jar", "");
  fs::permissions(dir / "libraries/open.jar", fs::perms::others_write, fs::perm_options::add);
  jar("forge.jar",
      "Main-Class: M\r\nClass-Path: libraries/a.jar libraries/gone.jar libraries/b%20c.jar\r\n");
  jar("far.jar", "Main-Class: M\r\nClass-Path: libraries/a.jar libraries/far.jar\r\n");
  jar("open.jar", "Main-Class: M\r\nClass-Path: libraries/open.jar\r\n");
  jar("up.jar", "Main-Class: M\r\nClass-Path: ../a.jar\r\n");
  jar("url.jar", "Main-Class: M\r\nClass-Path: file:/etc/a.jar\r\n");
  std::ofstream(dir / "unix_args.txt")
      << "# the loader's\n-DlegacyClassPath=libraries/a.jar:libraries/m.jar\n"
         "-p libraries/m.jar --add-modules ALL-MODULE-PATH\n"
         "-cp libraries/a.jar:libraries/gone.jar:\"libraries/b c.jar\":libs/* M\n";
  std::ofstream(dir / "far_args.txt") << "-p libraries/m.jar:libraries/far.jar M\n";
  std::ofstream(dir / "star_args.txt") << "-cp libs/*:libraries/* M\n";
  std::ofstream(dir / "tree_args.txt") << "-p deep M\n";
  std::ofstream(dir / "legacy_args.txt") << "-DlegacyClassPath=libraries/open.jar M\n";
  std::ofstream(out.path() / "evil_args.txt") << "-cp server.jar NoSuchMain\n";
  fs::create_symlink(out.path() / "evil_args.txt", dir / "linked_args.txt");

  auto Tree = [](const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = Tree(d.path());

  const std::string outside = "是指向服务器文件夹外面的链接";
  struct Case {
    std::string target;
    std::string error;  // a part of the refusal
  } cases[] = {
      {"jar:server.jar", ""},
      {"jar:inside.jar", ""},
      {"jar:forge.jar", ""},
      {"args:unix_args.txt", ""},
      {"jar:linked.jar", "「linked.jar」" + outside},
      {"jar:back.jar", "「back.jar」" + outside},
      {"args:linked_args.txt", "「linked_args.txt」" + outside},
      {"jar:far.jar", "「libraries/far.jar」" + outside},
      {"jar:open.jar", "别的用户也能改动它"},
      {"jar:up.jar", "「../a.jar」不在服务器文件夹里"},
      {"jar:url.jar", "「file:/etc/a.jar」不在服务器文件夹里"},
      {"args:far_args.txt", "「libraries/far.jar」" + outside},
      {"args:star_args.txt", "「libraries/far.jar」" + outside},
      {"args:tree_args.txt", "「deep/far/gone-out.jar」" + outside},
      {"args:legacy_args.txt", "别的用户也能改动它"},
      {"jar:gone.jar", "找不到这台服务器的服务端 jar " + (dir / "gone.jar").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Settings s = Base();
    s.launch_target = c.target;
    const auto given = LaunchArgs(s, dir);
    auto args = given;
    auto fds = PinLaunchFile(s, dir, {}, args, "不启动");
    if (!c.error.empty()) {
      EXPECT_FALSE(fds);
      if (fds) continue;
      EXPECT_NE(fds.error().message.find(c.error), std::string::npos) << fds.error().message;
      EXPECT_NE(fds.error().message.find("不启动"), std::string::npos) << fds.error().message;
      continue;
    }
    ASSERT_TRUE(fds) << fds.error().message;
    auto want = given;
    const std::string m = dir.string() + "/";
    if (c.target.starts_with("jar:")) {
      EXPECT_TRUE(fds->empty());
      want[want.size() - 2] = m + c.target.substr(4);
      EXPECT_EQ(args, want);
      continue;
    }
    ASSERT_EQ(fds->size(), 1u);
    want[want.size() - 2] = "@" + platform::InheritedPath((*fds)[0].Get());
    EXPECT_EQ(args, want);
    EXPECT_EQ(ReadFd((*fds)[0].Get()),
              "\"-DlegacyClassPath=" + m + "libraries/a.jar:" + m + "libraries/m.jar\"\n\"-p\"\n\"" +
                  m + "libraries/m.jar\"\n\"--add-modules\"\n\"ALL-MODULE-PATH\"\n\"-cp\"\n\"" + m +
                  "libraries/a.jar:" + m + "libraries/b c.jar:" + m + "libs/*\"\n\"M\"\n");
    // The server folder's own file is left as it was.
    EXPECT_NE(ReadFile(dir / "unix_args.txt").find("-cp libraries/a.jar"), std::string::npos);
  }
  // A start copies nothing: the folders hold what the test put there and no more.
  EXPECT_EQ(Tree(d.path()), before);
}

// A server folder with a file of each kind the JVM reads code or more options from and a link out
// of the folder in each place one is read, the Java the server runs with (with a library of its
// own), and the start's launch folder.
class LaunchLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jar("server.jar", "Main-Class: M\r\n");
    jar("a.jar", "");
    jar("agent.jar", "Premain-Class: A\r\nBoot-Class-Path: boot/b.jar\r\n");
    jar("boot/b.jar", "");
    jar("libs/one.jar", "");
    file("libs/notes.txt", "not a jar");
    file("cls/x/Y.class", "class");
    file("natives/libfoo.so", "elf");
    file("natives/notes.txt", "not a library");
    file("cc.txt", "quiet\n");
    file("Main.java", "class Main {}");
    file("args.txt", "-Dx=1 -cp a.jar M\n");
    file("c c.txt", "quiet\n");
    // Quoted as the JVM reads each: a VM options file's quotes hold anything, a flags file's begin
    // after an option's first character.
    file("opts.txt", "-Dx=1 '-javaagent:agent.jar=o p'\n");
    file("flags.txt", "# flags\n+UseG1GC\nCompileCommandFile=\"c c.txt\"\n");
    archive("base.jsa", 0xf00baba2u);
    archive("top.jsa", 0xf00baba8u);
    // A link out of the server folder in each place a row reads.
    fs::create_directories(out);
    std::ofstream(out / "far.jar") << "far";
    fs::create_symlink(out / "far.jar", dir / "far.jar");
    fs::create_symlink(out / "far.jar", dir / "far.java");
    fs::create_directories(dir / "farlibs");
    fs::create_symlink(out / "far.jar", dir / "farlibs/far.jar");
    fs::create_directories(dir / "farnatives");
    fs::create_symlink(out / "far.jar", dir / "farnatives/libfar.so");
    // The Java the server runs with, and a library of its own.
    fs::create_directories(jdk / "bin");
    fs::create_directories(jdk / "lib");
    std::ofstream(jdk / "release") << "JAVA_VERSION=\"17\"\n";
    std::ofstream(jdk / "bin/java") << "#!/bin/sh\n";
    std::ofstream(jdk / "lib/libinstrument.so") << "elf";
    auto made = LaunchFolder::Make(d.path() / "cache", "launch", "不启动");
    ASSERT_TRUE(made) << made.error().message;
    launch = std::move(*made);
    l = launch.Path().string() + "/";
  }

  void file(const std::string& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
  void jar(const std::string& rel, const std::string& manifest) {
    fs::create_directories((dir / rel).parent_path());
    testsupport::ZipBuilder()
        .File("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n" + manifest + "\r\n")
        .Write(dir / rel);
  }
  void archive(const std::string& rel, std::uint32_t magic) {
    std::ofstream(dir / rel, std::ios::binary).write(reinterpret_cast<const char*>(&magic), 4);
  }

  // Whether `given` names, in the launch folder, the very file `rel` of the server folder.
  void Same(const std::string& given, const std::string& rel) {
    EXPECT_TRUE(given.starts_with(l)) << given;
    EXPECT_TRUE(fs::equivalent(given, dir / rel)) << given << " is not " << rel;
  }

  // A start with `words` as the server's own JVM arguments: the arguments it gives the JVM in
  // their place, or its refusal; the sealed copies of the files of options it hands over go to
  // `copies`, as the JVM reads them.
  Result<std::vector<std::string>> Run(const std::vector<std::string>& words) {
    copies.clear();
    Settings s = Base();
    s.java_path = (jdk / "bin/java").string();
    s.extra_jvm = words;
    auto args = LaunchArgs(s, dir);
    auto fds = PinLaunchFile(s, dir, &launch, args, "不启动");
    if (!fds) return Fail(fds.error());
    for (const auto& f : *fds) copies.push_back(ReadFd(f.Get()));
    // After -Xms, -Xmx and the three encodings; a main file run with no class path has the pinned
    // folder it runs in put before it.
    std::size_t at = 5;
    if (args.size() > at + 2 && args[at] == "-cp" && (words.empty() || words[0] != "-cp")) at += 2;
    return std::vector<std::string>(args.begin() + at, args.begin() + at + words.size());
  }

  TempDir d;
  const fs::path dir = d.path() / "server";
  const fs::path out = d.path() / "outside";
  const fs::path jdk = d.path() / "jdk";
  LaunchFolder launch;
  std::string l;  // the launch folder, with a slash
  std::vector<std::string> copies;
};

// Every row of the table of what the JVM reads code from, through a start's launch line (the
// server's own JVM arguments): a fixture each row's handling pins (a link to the very file in the
// launch folder, a folder made there with what the JVM reads of it, a sealed copy naming what was
// pinned), leaves as it is (a name, or a library of the Java's own), or refuses in words; and for
// each row that pins, the same option naming a link out of the server folder is refused.
TEST_F(LaunchLineTest, EveryRowOfTheCodeTableIsPinnedOrRefused) {
  auto same = [&](const std::string& given, const std::string& rel) { Same(given, rel); };
  // What a row's option gives the JVM for `value`, or its refusal.
  auto run = [&](const procutil::CodeOption& row, const std::string& value) -> Result<std::string> {
    using procutil::OptionForm;
    std::vector<std::string> words = {value};
    if (row.form == OptionForm::kJoined) words = {std::string(row.option) + value};
    if (row.form == OptionForm::kNext || row.form == OptionForm::kNextOrEq) {
      words = {std::string(row.option), value};
    }
    auto given = Run(words);
    if (!given) return Fail(given.error());
    return row.form == OptionForm::kJoined ? given->back().substr(row.option.size())
                                           : given->back();
  };
  auto refused = [&](const procutil::CodeOption& row, const std::string& value, const std::string& words) {
    auto r = run(row, value);
    ASSERT_FALSE(r) << row.option << value << " gave " << *r;
    EXPECT_NE(r.error().message.find(words), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find("不启动"), std::string::npos) << r.error().message;
  };
  const std::string kOut = "是指向服务器文件夹外面的链接";
  using procutil::CodeSource;
  for (const auto& row : procutil::CodeOptions()) {
    SCOPED_TRACE(std::string(row.option));
    const std::string opts = row.options_after ? std::string(1, row.options_after) + "o" : "";
    const std::string module = row.module_first ? "m=" : "";
    switch (row.source) {
      case CodeSource::kFile:
      case CodeSource::kSourceFile: {
        const std::string rel = row.source == CodeSource::kSourceFile ? "Main.java" : "cc.txt";
        auto r = run(row, rel + opts);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->ends_with(rel + opts)) << *r;
        same(r->substr(0, r->size() - opts.size()), rel);
        const std::string far = row.source == CodeSource::kSourceFile ? "far.java" : "far.jar";
        refused(row, far + opts, "「" + far + "」" + kOut);
        break;
      }
      case CodeSource::kJar:
      case CodeSource::kAgentJar: {
        auto r = run(row, "agent.jar" + opts);
        ASSERT_TRUE(r) << r.error().message;
        same(r->substr(0, r->size() - opts.size()), "agent.jar");
        // Its manifest's Boot-Class-Path is read beside it.
        if (row.source == CodeSource::kAgentJar) same(l + "boot/b.jar", "boot/b.jar");
        refused(row, "far.jar" + opts, "「far.jar」" + kOut);
        break;
      }
      case CodeSource::kPaths:
      case CodeSource::kLauncherPaths: {
        const bool star = row.source == CodeSource::kLauncherPaths;
        auto r = run(row, module + "a.jar:gone.jar:cls" + (star ? ":libs/*" : ""));
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, module + l + "a.jar:" + l + "cls" + (star ? ":" + l + "libs/*" : "")) << *r;
        same(l + "a.jar", "a.jar");
        same(l + "cls/x/Y.class", "cls/x/Y.class");
        if (star) {
          same(l + "libs/one.jar", "libs/one.jar");
          EXPECT_FALSE(fs::exists(l + "libs/notes.txt"));
        }
        refused(row, module + "a.jar:far.jar", "「far.jar」" + kOut);
        break;
      }
      case CodeSource::kJarFolders:
      case CodeSource::kLibFolders: {
        const bool jars = row.source == CodeSource::kJarFolders;
        const std::string folder = jars ? "libs" : "natives";
        auto r = run(row, folder + ":gone");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, l + folder);
        same(l + folder + (jars ? "/one.jar" : "/libfoo.so"), folder + (jars ? "/one.jar" : "/libfoo.so"));
        EXPECT_FALSE(fs::exists(l + folder + "/notes.txt"));
        refused(row, jars ? "farlibs" : "farnatives", jars ? "「farlibs/far.jar」" : "「farnatives/libfar.so」");
        break;
      }
      case CodeSource::kArchive: {
        auto r = run(row, "base.jsa:top.jsa");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, l + "base.jsa:" + l + "top.jsa");
        same(l + "top.jsa", "top.jsa");
        // A top archive named alone would have the JVM find its base by the name it keeps.
        refused(row, "top.jsa", "只是上层归档");
        refused(row, "far.jar", "「far.jar」" + kOut);
        break;
      }
      case CodeSource::kArgFile:
      case CodeSource::kOptionsFile:
      case CodeSource::kFlagsFile: {
        const std::string rel = row.source == CodeSource::kArgFile   ? "args.txt"
                                : row.source == CodeSource::kOptionsFile ? "opts.txt"
                                                                         : "flags.txt";
        auto r = run(row, rel);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->starts_with("/dev/fd/")) << *r;
        ASSERT_EQ(copies.size(), 1u);
        const std::string want =
            row.source == CodeSource::kArgFile ? "\"-Dx=1\"\n\"-cp\"\n\"" + l + "a.jar\"\n\"M\"\n"
            : row.source == CodeSource::kOptionsFile ? "-Dx=1\n\"-javaagent:" + l + "agent.jar=o p\"\n"
                                                     : "+UseG1GC\nCompileCommandFile=\"" + l + "c c.txt\"\n";
        EXPECT_EQ(copies[0], want);
        refused(row, "far.jar", "「far.jar」" + kOut);
        break;
      }
      case CodeSource::kJdkLibrary: {
        auto r = run(row, "instrument" + opts);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, "instrument" + opts);
        // Anything else the JVM would find by the dynamic linker's search.
        refused(row, "foo" + opts, "要加载的代理库不在这台服务器用的 Java 里");
        refused(row, "../natives/foo" + opts, "要加载的代理库不在这台服务器用的 Java 里");
        break;
      }
      case CodeSource::kName:
      case CodeSource::kNotRead: {
        auto r = run(row, "a.jar");
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, "a.jar");
        break;
      }
      case CodeSource::kUncheckable:
        if (row.form == procutil::OptionForm::kEnv) {
          EXPECT_TRUE(procutil::CleanEnv({std::string(row.option) + "=-javaagent:a.jar"}).empty());
          break;
        }
        ASSERT_FALSE(row.refusal.empty());
        refused(row, "x", std::string(row.refusal));
        break;
    }
  }
  // An agent outside the server folder, held to the rule, is pinned under a folder of its own.
  const procutil::CodeOption* agentpath = nullptr;
  for (const auto& row : procutil::CodeOptions()) {
    if (row.option == "-agentpath:") agentpath = &row;
  }
  ASSERT_NE(agentpath, nullptr);
  auto r = run(*agentpath, (out / "far.jar").string() + "=o");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, l + ".outside-1/far.jar=o");
  EXPECT_TRUE(fs::equivalent(l + ".outside-1/far.jar", out / "far.jar"));
  // The launch folder goes whole, with nothing of the server folder's.
  const fs::path made = launch.Path();
  launch.Remove();
  EXPECT_FALSE(fs::exists(made));
  EXPECT_TRUE(fs::exists(dir / "cls/x/Y.class"));
}

// What a start must do with each option the JDK documents as naming code, native libraries, more
// options or a command to run (java -help, java -X, java --help-extra, man java, the JVM's flags),
// written here from those documents and apart from the program's table of such options, which
// would let an option it left out go to the JVM as written. A pinned option's file in the server
// folder is handed over as that very file in the launch folder (a file of more options as a
// sealed copy naming what it names, pinned), and a link out of the folder or a file of another
// user refuses the start. A checked one goes as written only for a library of the server's own
// Java. A refused one refuses the start whatever it names, and is not saved. Each is tried among
// the server's own JVM arguments and inside an argument file they name.
TEST_F(LaunchLineTest, EveryDocumentedCodeOptionIsPinnedCheckedOrRefused) {
  enum class Must { kPinned, kChecked, kRefused };
  // What the value names, which decides the files it is tried with.
  enum class Names {
    kFile, kSource, kJar, kAgentJar, kAgentLib, kPaths, kModulePaths, kJarFolders, kLibFolders,
    kArchive, kArgFile, kOptionsFile, kFlagsFile, kJdkLibrary, kCommand
  };
  // How the value follows the option: in the same word, as the next word, or either (and after
  // "=" in the same word).
  enum class Form { kJoined, kNext, kNextOrEq };
  using enum Must;
  using enum Names;
  using enum Form;
  struct Documented {
    std::string option;
    Form form;
    Names names;
    Must must;
  };
  const std::vector<Documented> documented = {
      // Class and module paths.
      {"-cp", kNext, kPaths, kPinned},
      {"-classpath", kNext, kPaths, kPinned},
      {"--class-path", kNextOrEq, kPaths, kPinned},
      {"-p", kNext, kPaths, kPinned},
      {"--module-path", kNextOrEq, kPaths, kPinned},
      {"--upgrade-module-path", kNextOrEq, kPaths, kPinned},
      {"--patch-module", kNextOrEq, kModulePaths, kPinned},
      {"-Djava.class.path=", kJoined, kPaths, kPinned},
      {"-DlegacyClassPath=", kJoined, kPaths, kPinned},
      {"-Xbootclasspath/a:", kJoined, kPaths, kPinned},
      {"-Xbootclasspath/p:", kJoined, kPaths, kPinned},
      {"-Xbootclasspath:", kJoined, kPaths, kPinned},
      {"-Dsun.boot.class.path=", kJoined, kPaths, kPinned},
      {"-Djava.ext.dirs=", kJoined, kJarFolders, kPinned},
      {"-Djava.endorsed.dirs=", kJoined, kJarFolders, kPinned},
      // Native libraries and agents.
      {"-Djava.library.path=", kJoined, kLibFolders, kPinned},
      {"-Dsun.boot.library.path=", kJoined, kLibFolders, kPinned},
      {"-XX:JVMCILibPath=", kJoined, kLibFolders, kPinned},
      {"-javaagent:", kJoined, kAgentJar, kPinned},
      {"-agentpath:", kJoined, kAgentLib, kPinned},
      {"-agentlib:", kJoined, kJdkLibrary, kChecked},
      {"-Xrun", kJoined, kJdkLibrary, kChecked},
      // More options, and files the JVM reads.
      {"@", kJoined, kArgFile, kPinned},
      {"-XX:VMOptionsFile=", kJoined, kOptionsFile, kPinned},
      {"-XX:Flags=", kJoined, kFlagsFile, kPinned},
      {"-XX:CompileCommandFile=", kJoined, kFile, kPinned},
      {"-XX:CompilerDirectivesFile=", kJoined, kFile, kPinned},
      {"-splash:", kJoined, kFile, kPinned},
      // Class data.
      {"-XX:SharedArchiveFile=", kJoined, kArchive, kPinned},
      {"-XX:AOTCache=", kJoined, kArchive, kPinned},
      {"-XX:SharedClassListFile=", kJoined, kFile, kPinned},
      {"-XX:SharedArchiveConfigFile=", kJoined, kFile, kPinned},
      {"-XX:ExtraSharedClassListFile=", kJoined, kFile, kPinned},
      {"-XX:AOTConfiguration=", kJoined, kFile, kPinned},
      // What the launcher runs: a jar, or a source file it compiles.
      {"-jar", kNext, kJar, kPinned},
      {"", kJoined, kSource, kPinned},
      // Another JVM, another Java's files, commands.
      {"-XXaltjvm=", kJoined, kCommand, kRefused},
      {"-Djava.home=", kJoined, kCommand, kRefused},
      {"-XX:OnError=", kJoined, kCommand, kRefused},
      {"-XX:OnOutOfMemoryError=", kJoined, kCommand, kRefused},
  };
  // The values each kind is tried with: one the start takes (and what the JVM is then given, "{l}"
  // for the launch folder, with the server folder's files that must be the very ones given), one
  // leading out of the server folder (and the name the refusal gives), one of another user.
  struct Tried {
    std::string ok, given;
    std::vector<std::string> same;
    std::string out, out_name, theirs;
    std::string inner;  // a file of more options: what its sealed copy must hold
  };
  // clang-format off
  const std::map<Names, Tried> tried = {
      {kFile, {"cc.txt", "{l}cc.txt", {"cc.txt"}, "far.jar", "far.jar", "theirs.txt"}},
      {kSource, {"Main.java", "{l}Main.java", {"Main.java"}, "far.java", "far.java", "Theirs.java"}},
      {kJar, {"a.jar", "{l}a.jar", {"a.jar"}, "far.jar", "far.jar", "theirs.jar"}},
      {kAgentJar, {"agent.jar=o", "{l}agent.jar=o", {"agent.jar", "boot/b.jar"}, "far.jar=o",
                   "far.jar", "theirs.jar=o"}},
      {kAgentLib, {"natives/libfoo.so=o", "{l}natives/libfoo.so=o", {"natives/libfoo.so"},
                   "far.jar=o", "far.jar", "theirnatives/libtheirs.so=o"}},
      {kPaths, {"a.jar:cls", "{l}a.jar:{l}cls", {"a.jar", "cls/x/Y.class"}, "a.jar:far.jar",
                "far.jar", "a.jar:theirs.jar"}},
      {kModulePaths, {"m=a.jar:cls", "m={l}a.jar:{l}cls", {"a.jar", "cls/x/Y.class"}, "m=far.jar",
                      "far.jar", "m=theirs.jar"}},
      {kJarFolders, {"libs", "{l}libs", {"libs/one.jar"}, "farlibs", "farlibs/far.jar", "theirlibs"}},
      {kLibFolders, {"natives", "{l}natives", {"natives/libfoo.so"}, "farnatives",
                     "farnatives/libfar.so", "theirnatives"}},
      {kArchive, {"base.jsa", "{l}base.jsa", {"base.jsa"}, "far.jar", "far.jar", "theirs.jsa"}},
      {kArgFile, {"args.txt", "/dev/fd/", {}, "far.jar", "far.jar", "theirs.txt", "\"{l}a.jar\""}},
      {kOptionsFile, {"opts.txt", "/dev/fd/", {}, "far.jar", "far.jar", "theirs.txt",
                      "\"-javaagent:{l}agent.jar=o p\""}},
      {kFlagsFile, {"flags.txt", "/dev/fd/", {}, "far.jar", "far.jar", "theirs.txt",
                    "CompileCommandFile=\"{l}c c.txt\""}},
  };
  // clang-format on
  // Files of another user, in each place one is read, the server's Java among them.
  const uid_t nobody = 65534;
  jar("theirs.jar", "");
  jar("theirlibs/theirs.jar", "");
  file("theirs.txt", "-Dx=1\n");
  file("Theirs.java", "class Theirs {}");
  file("theirnatives/libtheirs.so", "elf");
  archive("theirs.jsa", 0xf00baba2u);
  std::ofstream(jdk / "lib/libtheirs.so") << "elf";
  for (const fs::path& f :
       {dir / "theirs.jar", dir / "theirlibs/theirs.jar", dir / "theirs.txt", dir / "Theirs.java",
        dir / "theirnatives/libtheirs.so", dir / "theirs.jsa", jdk / "lib/libtheirs.so"}) {
    ASSERT_EQ(::chown(f.c_str(), nobody, nobody), 0) << f << " (the tests run as root)";
  }
  auto in_l = [&](std::string text) {
    for (std::size_t at; (at = text.find("{l}")) != std::string::npos;) text.replace(at, 3, l);
    return text;
  };
  const std::string kOut = "是指向服务器文件夹外面的链接";
  const std::string kTheirs = "属于另一个用户";
  const std::string kNotInJava = "要加载的代理库不在这台服务器用的 Java 里";
  int lines = 0;
  for (const auto& o : documented) {
    // The ways of writing a value for it: each the words it makes.
    std::vector<std::function<std::vector<std::string>(const std::string&)>> ways;
    if (o.form == kJoined) {
      ways.push_back([&](const std::string& v) { return std::vector{o.option + v}; });
    } else {
      ways.push_back([&](const std::string& v) { return std::vector{o.option, v}; });
    }
    if (o.form == kNextOrEq) {
      ways.push_back([&](const std::string& v) { return std::vector{o.option + "=" + v}; });
    }
    for (std::size_t way = 0; way < ways.size(); ++way) {
      for (const bool in_file : {false, true}) {
        // The launcher reads no argument file named inside one (man java): such a word is what
        // it runs, as a class name.
        if (in_file && o.names == kArgFile) continue;
        SCOPED_TRACE((o.option.empty() ? "<file>.java" : o.option) + (way ? " (with =)" : "") +
                     (in_file ? " in an argument file" : ""));
        // One way of one option: a failure ends it alone.
        [&] {
          // The start of a server whose own JVM arguments are `words`, or name an argument file
          // holding them.
          auto start = [&](const std::vector<std::string>& words) {
            if (!in_file) return Run(words);
            const std::string name = "line-" + std::to_string(++lines) + ".txt";
            std::string text;
            for (const auto& w : words) text += "\"" + w + "\"\n";
            file(name, text);
            return Run({"@" + name});
          };
          auto refused = [&](const std::string& value, const std::string& why) {
            auto r = start(ways[way](value));
            ASSERT_FALSE(r) << value << " was taken";
            EXPECT_NE(r.error().message.find(why), std::string::npos) << r.error().message;
            EXPECT_NE(r.error().message.find("不启动"), std::string::npos) << r.error().message;
          };
          if (o.must == kRefused) {
            std::string name = o.option;
            if (name.ends_with('=')) name.pop_back();
            refused("x", "JVM 参数「" + name + "」");
            if (!in_file) {
              auto saved = ValidateJVMArgs(ways[way]("x"), {}, /*from_host=*/true);
              ASSERT_FALSE(saved) << "saved";
              EXPECT_NE(saved.error().message.find("这个参数没有保存"), std::string::npos)
                  << saved.error().message;
            }
            return;
          }
          if (!in_file) {
            EXPECT_TRUE(ValidateJVMArgs(ways[way]("x"), {}, true)) << "not saved";
          }
          if (o.must == kChecked) {
            // A library of the server's Java, by its name, goes as written.
            auto r = start(ways[way]("instrument"));
            ASSERT_TRUE(r) << r.error().message;
            if (in_file) {
              ASSERT_FALSE(copies.empty());
              EXPECT_NE(copies.back().find("\"" + o.option + "instrument\""), std::string::npos)
                  << copies.back();
            } else {
              EXPECT_EQ(*r, ways[way]("instrument"));
            }
            // One the dynamic linker would look for, or of another user, does not.
            refused("foo", kNotInJava);
            refused("../natives/foo", kNotInJava);
            refused("theirs", kTheirs);
            return;
          }
          const Tried& t = tried.at(o.names);
          const auto want = ways[way](in_l(t.given));
          auto r = start(ways[way](t.ok));
          ASSERT_TRUE(r) << r.error().message;
          // A file of more options is handed over as a sealed copy: by a name only the start knows.
          const bool sealed = !t.inner.empty();
          if (in_file) {
            ASSERT_FALSE(copies.empty());
            for (const auto& w : want) {
              EXPECT_NE(copies.back().find("\"" + w + (sealed ? "" : "\"")), std::string::npos)
                  << w << " is not in " << copies.back();
            }
          } else {
            ASSERT_EQ(r->size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
              EXPECT_TRUE(sealed ? (*r)[i].starts_with(want[i]) : (*r)[i] == want[i])
                  << (*r)[i] << " given, not " << want[i];
            }
          }
          for (const auto& rel : t.same) Same(l + rel, rel);
          if (sealed) {
            EXPECT_TRUE(std::any_of(
                copies.begin(), copies.end(),
                [&](const std::string& c) { return c.find(in_l(t.inner)) != std::string::npos; }))
                << in_l(t.inner) << " is in no copy";
          }
          refused(t.out, "「" + t.out_name + "」" + kOut);
          refused(t.theirs, kTheirs);
        }();
      }
    }
  }
}

// Each start gets a new launch folder of its own in the cache, whatever was planted where launch
// folders go: a link at the folder of launch folders is taken away, never followed; a name the
// start did not make in its folder refuses the start in words instead of being used; the folder
// goes with exactly what the start made in it. The cleaning at the program's start takes only
// folders by the program's names, never through a link.
TEST(LaunchTest, EachStartGetsANewLaunchFolderOfItsOwn) {
  TempDir d;
  TempDir out;
  const fs::path cache = d.path() / "cache";
  const fs::path launch = cache / "launch";
  fs::create_directories(cache);
  fs::create_directories(out.path() / "theirs");
  fs::create_symlink(out.path(), launch);
  const fs::path file = d.path() / "server.jar";
  std::ofstream(file) << "jar";
  platform::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);

  auto a = LaunchFolder::Make(cache, "launch", "不启动");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(launch)));
  EXPECT_TRUE(fs::exists(out.path() / "theirs"));
  // Names planted before any start are never taken for a start's folder.
  fs::create_directories(launch / "run-planted");
  fs::create_directories(launch / "0123456789abcdef");
  auto b = LaunchFolder::Make(cache, "launch", "不启动");
  ASSERT_TRUE(b) << b.error().message;
  for (const auto* f : {&*a, &*b}) {
    EXPECT_EQ(f->Path().parent_path(), launch);
    EXPECT_TRUE(kLaunchFolderName.Matches(f->Path().filename().string())) << f->Path();
    EXPECT_EQ(fs::status(f->Path()).permissions(), fs::perms::owner_all) << f->Path();
  }
  EXPECT_NE(a->Path(), b->Path());

  // Linked from the descriptor; a name this start made is its own to name again.
  auto linked = a->Link("libraries/x/server.jar", fd.Get(), "不启动");
  ASSERT_TRUE(linked && *linked) << (linked ? "" : linked.error().message);
  EXPECT_EQ(**linked, (a->Path() / "libraries/x/server.jar").string());
  EXPECT_TRUE(fs::equivalent(**linked, file));
  auto again = a->Link("libraries/x/server.jar", fd.Get(), "不启动");
  ASSERT_TRUE(again && *again == *linked);

  // Names someone else put into the start's folder, as a file, a folder or a link.
  fs::create_directories(b->Path() / "planted");
  std::ofstream(b->Path() / "theirs.jar") << "theirs";
  fs::create_symlink(out.path(), b->Path() / "lib");
  for (const std::string rel : {"theirs.jar", "planted/server.jar", "lib/server.jar"}) {
    SCOPED_TRACE(rel);
    auto put = b->Link(rel, fd.Get(), "不启动");
    ASSERT_FALSE(put);
    EXPECT_NE(put.error().message.find("在 Quarvane 放进去之前就已经有了"), std::string::npos)
        << put.error().message;
    EXPECT_TRUE(put.error().message.ends_with("不启动")) << put.error().message;
  }
  EXPECT_TRUE(fs::is_empty(out.path() / "theirs"));
  const fs::path a_path = a->Path();
  a->Remove();
  EXPECT_FALSE(fs::exists(a_path));
  EXPECT_TRUE(fs::exists(file));
  b->Remove();
  // What the start did not make stays where it was put.
  EXPECT_TRUE(fs::exists(b->Path() / "theirs.jar"));

  // A launch folder left by a program that ended first, by today's name and an earlier one's.
  fs::create_directories(launch / "run-aB3dE9" / "libraries");
  fs::create_hard_link(file, launch / "run-aB3dE9" / "libraries" / "server.jar");
  fs::create_symlink(out.path(), launch / "run-Zz9999");
  fs::create_directories(launch / "run-toolong");
  fs::create_directories(launch / "0123456789ABCDEF");
  // Everything there was left before this moment.
  const auto before = std::chrono::system_clock::now() + std::chrono::seconds(1);
  SweepEarlierRuns(
      {d.path(), {}, {}, {}},
      std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()).count(), {});
  std::vector<std::string> stayed;
  for (const auto& e : fs::directory_iterator(launch)) stayed.push_back(e.path().filename());
  std::sort(stayed.begin(), stayed.end());
  EXPECT_EQ(stayed, (std::vector<std::string>{"0123456789ABCDEF", "run-Zz9999", "run-planted",
                                               "run-toolong"}));
  EXPECT_TRUE(fs::exists(out.path() / "theirs"));
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace qv::inst
