/*
 * Checks the diagnosis and the condensing helpers through their public functions. One table-driven
 * test feeds whole logs from the fixture folder to Analyze and compares the findings with the
 * expectations stored in a JSON file; the others use short hand-written consoles for the edge
 * cases. Several tests reuse a single Input from step to step, so fields set earlier, such as
 * core, port or the last start error, still hold later unless they are reset. Steps within such a
 * test therefore cannot be reordered freely.
 */
#include "diag/diag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/json.h"

namespace qv::diag {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const fs::path kLogs = fs::path(QV_SOURCE_DIR) / "tests" / "fixtures" / "logs";

// Binary mode keeps carriage returns, so the code under test sees the bytes of the fixture. A file
// that cannot be opened reads as "".
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Unlike the splitting in the condensing code, getline gives no empty last line after a final
// newline: "a\nb\n" is two lines here. A carriage return before the newline stays on the line.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The result points into the report. Where the report is a temporary, it may only be compared with
// null in the same statement.
const Finding* FindRule(const Report& r, std::string_view rule) {
  for (const auto& f : r.findings) {
    if (f.rule == rule) return &f;
  }
  return nullptr;
}

// Every log fixture gives the finding written beside it, as the only finding.
TEST(DiagTest, FixtureLogsGiveTheirFindings) {
  json table = qv::ParseJsonOrDiscarded(Slurp(kLogs / "findings.json"));
  ASSERT_FALSE(table.empty());
  for (const auto& row : table) {
    SCOPED_TRACE(row["log"].get<std::string>());
    Input in;
    in.lines = LinesOf(Slurp(kLogs / row["log"].get<std::string>()));
    // A row states only what matters to its log; the rest falls back to these defaults. The Java
    // version cannot be set by a row, so all rows run as Java 17.
    in.core = row.value("core", "vanilla");
    in.port = row.value("port", 25565);
    in.xmx_mb = row.value("xmx", 2048);
    in.ram_mb = row.value("ram", 0);
    in.avail_mb = row.value("avail", 0);
    in.java_major = 17;
    for (const auto& m : row.value("mods", json::array())) {
      modinfo::Mod mod;
      mod.file = m["file"];
      mod.id = m.value("id", "");
      mod.mixins = m.value("mixins", std::vector<std::string>{});
      in.mods.push_back(mod);
    }
    if (row.contains("classes")) {
      auto classes = row["classes"].get<std::map<std::string, std::string>>();
      // The map is captured by value because the local one is gone by the time Analyze calls the
      // function.
      in.find_class = [classes](std::string_view cls) {
        auto it = classes.find(std::string(cls));
        return it == classes.end() ? std::string() : it->second;
      };
    }
    Report r = Analyze(in);
    const json& want = row["want"];
    // Exactly one finding means that a rule firing by mistake fails the row too. The dumped report
    // shows which one it was.
    ASSERT_EQ(r.findings.size(), 1u) << nlohmann::ordered_json(r).dump(2);
    const Finding& f = r.findings[0];
    EXPECT_EQ(f.rule, want["rule"]);
    EXPECT_EQ(f.severity, want.value("severity", "error"));
    // Fields that the row does not mention are not compared, so a new row should name those that
    // matter to it.
    if (want.contains("summary")) {
      EXPECT_EQ(f.summary, want["summary"]);
    }
    for (const char* key : {"mods", "files", "details", "fixes"}) {
      if (!want.contains(key)) continue;
      // All four branches are members of the same type, so got refers to the chosen list without
      // copying it.
      const auto& got = std::string(key) == "mods"      ? f.mods
                        : std::string(key) == "files"   ? f.files
                        : std::string(key) == "details" ? f.details
                                                        : f.fixes;
      EXPECT_EQ(got, want[key].get<std::vector<std::string>>()) << key;
    }
    if (want.contains("evidence")) {
      // The table gives the number of evidence lines, not their text.
      EXPECT_EQ(f.evidence.size(), want["evidence"].get<size_t>());
    }
    EXPECT_FALSE(f.evidence.empty());
    EXPECT_FALSE(f.fixes.empty());
    // Holds only while no fixture log contains the note of an exit that nobody asked for.
    EXPECT_FALSE(r.crashed);
    EXPECT_EQ(r.lines, static_cast<int>(in.lines.size()));
  }
}

TEST(DiagTest, PlayersCannotRaiseFindings) {
  Input in;
  // Each line carries the text of a real failure, but as chat, a bracketed name, an emote or an
  // echoed command, and so must be skipped.
  in.lines = {
      "[12:00:00] [Server thread/INFO]: <Steve> Found duplicate mods",
      "[12:00:00] [Server thread/INFO]: [Alex] Found duplicate mods",
      "[12:00:00] [Server thread/INFO]: * Alex **** FAILED TO BIND TO PORT!",
      "[12:00:01] [Server thread/INFO]: <Steve> You need to agree to the EULA in order to run the "
      "server",
      "> say java.lang.OutOfMemoryError: Java heap space",
  };
  Report r = Analyze(in);
  EXPECT_THAT(r.findings, IsEmpty());
  EXPECT_FALSE(r.crashed);
  // Skipped lines still count towards the five, and exit is absent because it is empty.
  EXPECT_EQ(nlohmann::ordered_json(r).dump(), R"({"findings":[],"crashed":false,"lines":5})");

  // A chat line cannot move the port the bind failure names.
  in.lines = {"[12:00:00] [Server thread/INFO]: <Steve> Starting Minecraft server on *:4444",
              "[12:00:00] [Server thread/WARN]: **** FAILED TO BIND TO PORT!"};
  // The expected 25570 comes from the input. If the chat line were read as a server start, the
  // summary would name 4444.
  in.port = 25570;
  r = Analyze(in);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_THAT(r.findings[0].summary, ::testing::StartsWith("端口 25570 已经被占用了"));
}

TEST(DiagTest, RunEndsAndTheCrashFinding) {
  const std::string start = "[Quarvane] 启动: java -jar server.jar";
  const std::string unasked = "[Quarvane] 服务器进程已退出（退出码 0，但没人让它停）";
  // The exit code does not decide the outcome: code 0 without a stop is a crash, while code 1
  // after a stop is not. A typed stop counts in any letter case, with a slash or further words,
  // but "> stopping" is a different command.
  struct Case {
    std::vector<std::string> lines;
    bool crashed;
    std::string exit;
  } cases[] = {
      {{}, false, ""},
      {{start, "[12:00:00] [Server thread/INFO]: Done (1.0s)!"}, false, ""},
      {{start, unasked}, true, unasked},
      {{start, "> STOP", "[Quarvane] 服务器已正常关闭"}, false, "[Quarvane] 服务器已正常关闭"},
      {{start, "> /Stop now", "[Quarvane] 服务器进程已退出（退出码 1）"},
       false,
       "[Quarvane] 服务器进程已退出（退出码 1）"},
      {{start, "> stopping", "[Quarvane] 服务器进程已退出（退出码 1）"},
       true,
       "[Quarvane] 服务器进程已退出（退出码 1）"},
      {{start, "[Quarvane] 正在保存世界并停止服务器...", "[Quarvane] 服务器已正常关闭"},
       false,
       "[Quarvane] 服务器已正常关闭"},
      // the world import's stop, and a clean end the manager only writes for an asked stop
      {{start, "[Quarvane] 正在保存世界并停止服务器（换地图，不会强制结束）...",
        "[Quarvane] 服务器进程已退出（退出码 1）"},
       false,
       "[Quarvane] 服务器进程已退出（退出码 1）"},
      {{start, "[Quarvane] 换地图：正在保存世界并停止服务器（不会强制结束）...",
        "[Quarvane] 服务器已正常关闭"},
       false,
       "[Quarvane] 服务器已正常关闭"},
      // an exit of the earlier run does not count, and a stop after the exit changes nothing
      {{start, unasked, start, "[12:00:00] [Server thread/INFO]: Done (1.0s)!"}, false, ""},
      {{start, unasked, "> stop"}, true, unasked},
  };
  for (const auto& c : cases) {
    // Calling back() on an empty vector is undefined, and the first case has no lines.
    SCOPED_TRACE(c.lines.empty() ? "(empty)" : c.lines.back());
    RunEnd e = ExitState(c.lines);
    EXPECT_EQ(e.crashed, c.crashed);
    EXPECT_EQ(e.exit, c.exit);
  }

  Input in;
  in.lines = {start, unasked};
  Report r = Analyze(in);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].rule, "crash");
  // The exit note itself serves as evidence, since no rule supplied a line.
  EXPECT_THAT(r.findings[0].evidence, ElementsAre(unasked));

  // a warning does not hold the crash finding back; an error does
  in.lines = {start,
              "[18:04:11] [Server thread/INFO]: Steve lost connection: Channel of mod x failed to "
              "connect: y",
              unasked};
  in.last_start_error = "Java 找不到了";
  r = Analyze(in);
  // Three findings in fixed order: the failed start goes to the front, the client mismatch is only
  // a warning, and so the crash finding still follows.
  ASSERT_EQ(r.findings.size(), 3u);
  EXPECT_EQ(r.findings[0].rule, "start-failed");
  EXPECT_EQ(r.findings[0].summary, "Java 找不到了");
  EXPECT_EQ(r.findings[1].rule, "client-mismatch");
  EXPECT_EQ(r.findings[2].rule, "crash");
  // Index 1 puts the line after the start marker, inside the run. It is an INFO line, yet it is
  // not skipped, because its message does not begin like player text.
  in.lines.insert(
      in.lines.begin() + 1,
      "[12:00:01] [ServerMain/INFO]: You need to agree to the EULA in order to run the server.");
  r = Analyze(in);
  EXPECT_EQ(FindRule(r, "crash"), nullptr);
  EXPECT_NE(FindRule(r, "eula"), nullptr);

  // A JVM that takes a word of an argument for its main class: named, and no bare crash.
  for (const char* line : {"Error: Could not find or load main class rm",
                           "错误: 找不到或无法加载主类 rm"}) {
    // The error set above would otherwise add a start-failed finding and break the count of one.
    in.last_start_error.clear();
    in.lines = {start, line, "Caused by: java.lang.ClassNotFoundException: rm",
                "[Quarvane] 服务器进程已退出（退出码 1）"};
    r = Analyze(in);
    EXPECT_TRUE(r.crashed);
    ASSERT_EQ(r.findings.size(), 1u) << line;
    EXPECT_EQ(r.findings[0].rule, "main-class");
    EXPECT_EQ(r.findings[0].title, "Java 找不到要运行的主类");
    EXPECT_THAT(r.findings[0].summary, HasSubstr("主类「rm」"));
    EXPECT_THAT(r.findings[0].evidence, ElementsAre(line));
  }
  in.lines = {start, "[12:00:00] [Server thread/INFO]: <Bob> Error: Could not find or load main class x",
              unasked};
  // The report does hold a crash finding here, so the test looks for the rule by name and does not
  // count findings.
  EXPECT_EQ(FindRule(Analyze(in), "main-class"), nullptr);

  // Both start lines begin with the marker, and the cut falls at the later one.
  EXPECT_THAT(SinceStart({"a", start, "b", start + "2", "c"}), ElementsAre(start + "2", "c"));
  EXPECT_THAT(SinceStart({"a", "b"}), ElementsAre("a", "b"));
}

TEST(DiagTest, EvidenceIsCutAndDistinct) {
  Input in;
  // The prefix has 62 characters, so the line is 462 long and gets cut. It is plain ASCII, which
  // makes 300 code points equal to the 300 bytes taken by substr below.
  std::string longline =
      "[12:00:00] [Server thread/WARN]: **** FAILED TO BIND TO PORT! " + std::string(400, 'x');
  in.lines = {longline, "   [12:00:01] [Server thread/WARN]: Address already in use",
              "[12:00:01] [Server thread/WARN]: Address already in use"};
  Report r = Analyze(in);
  ASSERT_EQ(r.findings.size(), 1u);
  // Three lines match but two remain: the second and third are equal once the leading spaces are
  // trimmed.
  ASSERT_EQ(r.findings[0].evidence.size(), 2u);
  EXPECT_EQ(r.findings[0].evidence[0], longline.substr(0, 300) + "…");
}

TEST(DiagTest, RulesEdgeCases) {
  Input in;
  in.core = "forge";
  // entries after an incompatibility header belong to the incompatibility, until an unindented line
  in.lines = {"Incompatibilities between mods:",
              "\tMod ID: 'x', Requested by: 'y', Expected range: '*', Actual version: '2.0'",
              "Something else",
              "\tMod ID: 'z', Requested by: 'w', Expected range: '[1,)', Actual version: '0.5'"};
  Report r = Analyze(in);
  ASSERT_EQ(r.findings.size(), 2u);
  // Missing dependencies come first although their entry stands later in the log, because findings
  // follow the order of the rules.
  EXPECT_EQ(r.findings[0].rule, "missing-deps");
  EXPECT_THAT(r.findings[0].details, ElementsAre("w 需要 z（版本 [1,)），装的是 0.5，版本不对"));
  EXPECT_EQ(r.findings[1].rule, "incompatible-mods");
  EXPECT_THAT(r.findings[1].details, ElementsAre("y 声明和 x（2.0）不兼容"));

  // requires / currently pairs
  in.lines = {"Mod foo requires bar 1.2", "Currently, bar is not installed", "Mod baz requires qux",
              "Currently, other is 1.0", "Mod a is incompatible with b"};
  r = Analyze(in);
  // Only the first finding matters here; the incompatibility line may add another. The pair for
  // baz gives no detail because the "Currently" line after it speaks of a different mod.
  ASSERT_GE(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].rule, "missing-deps");
  EXPECT_THAT(r.findings[0].details, ElementsAre("foo 需要 bar（版本 1.2），但没有装"));

  // a harmless client class named by a mixin target is dropped; six lines later it is not
  in.lines = {
      "Attempted to load class net/minecraft/client/gui/screens/Screen for invalid dist "
      "DEDICATED_SERVER",
      "@Mixin target net.minecraft.client.gui.screens.Screen was not found "
      "playerengine.mixins.json: more"};
  EXPECT_THAT(Analyze(in).findings, IsEmpty());
  // Five filler lines move the mixin line from index 1 to index 6, too far from the load attempt
  // to excuse it.
  in.lines.insert(in.lines.begin() + 1, 5, "x");
  r = Analyze(in);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].rule, "client-only");
  // The input lists no mods, so the summary has to speak of "some mod" without a name.
  EXPECT_THAT(r.findings[0].summary, ::testing::StartsWith("某个模组 只能装在客户端"));
  EXPECT_EQ(r.findings[0].fixes.size(), 2u);

  // the class-version case wins over an unknown option
  in.lines = {"Unrecognized VM option 'Foo'", "Error: Could not create the Java Virtual Machine.",
              "java.lang.UnsupportedClassVersionError: a/B has been compiled by a more recent "
              "version of the "
              "Java Runtime (class file version 61.0), this version of the Java Runtime only "
              "recognizes class "
              "file versions up to 52.0"};
  r = Analyze(in);
  ASSERT_EQ(r.findings.size(), 1u);
  // A class file version is the Java version plus 44, so 61 means Java 17 and 52 means Java 8.
  // Both come from the message, as java_major is left at 0.
  EXPECT_EQ(r.findings[0].summary, "a.B 要 Java 17 或更新，现在用的是 Java 8");

  // side ports and memory without figures
  in.lines = {"**** FAILED TO BIND TO PORT!", "Unable to initialize rcon"};
  r = Analyze(in);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_THAT(r.findings[0].summary, ::testing::StartsWith("远程控制（RCON）端口已经被占用了"));
  // The rcon line is put first although it was logged second, since it tells which port is meant.
  EXPECT_THAT(r.findings[0].evidence,
              ElementsAre("Unable to initialize rcon", "**** FAILED TO BIND TO PORT!"));
  in.lines = {"java.lang.OutOfMemoryError: Java heap space"};
  // Heap limit and physical memory are equal here, and the fix quotes only the general 6–8 GB
  // range. Both values stay set for the steps below.
  in.xmx_mb = 8192;
  in.ram_mb = 8192;
  r = Analyze(in);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].fixes[0], "在「设置 → 启动与内存」里调高最大内存（模组服一般 6–8 GB）");

  // a game-profile dump without a name adds no player
  in.lines = {
      "GameProfile@1a2b[id=<null>,name=<null>,properties={},legacy=false] (/127.0.0.1:5555) lost "
      "connection: Disconnected",
      "incompatible voice chat: x has incompatible voice chat version (server=18, client=17)"};
  r = Analyze(in);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_THAT(r.findings[0].summary, ::testing::StartsWith("有好友连服时"));
  EXPECT_EQ(r.findings[0].fixes.size(), 3u);

  // configuration paths: the path pattern wins over the bare file
  in.lines = {"Failed to load config file C:\\server\\config\\other.toml",
              "Failed to load config file other2.toml"};
  r = Analyze(in);
  ASSERT_EQ(r.findings.size(), 1u);
  // The absolute Windows path is shortened to start at config and gets forward slashes; a bare
  // file name stays as it is.
  EXPECT_THAT(r.findings[0].details, ElementsAre("config/other.toml", "other2.toml"));
}

TEST(DiagTest, CondenseAndLevels) {
  std::vector<std::string> in = {"[10:00:00] [Server thread/WARN]: Something threw an Exception"};
  for (int i = 0; i < 20; ++i) in.push_back("\tat a.B.c" + std::to_string(i) + "(B.java:1)");
  in.push_back("[10:00:01] [Server thread/INFO]: ok");
  auto out = Condense(in, 0);
  // Of 22 lines, the warning and the first 15 frames stay, plus one gap line: 17. The gap covers
  // the other five frames and the INFO line, which makes 6.
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[15], in[15]);
  EXPECT_EQ(out[16], "……（省略 6 行）");

  out = Condense({"[10:00:00] [Server thread/WARN]: x", "[10:00:01] [Server thread/WARN]: x",
                  "[10:00:02] [Server thread/WARN]: x"},
                 0);
  // The folded line keeps the time of its first occurrence.
  EXPECT_THAT(out, ElementsAre("[10:00:00] [Server thread/WARN]: x  ×3"));
  out = Condense(
      {"[10:00:00] [Server thread/WARN]: x", "plain", "[10:00:02] [Server thread/WARN]: x"}, 0);
  // The omitted line between them keeps the two equal warnings apart.
  EXPECT_THAT(out, ElementsAre("[10:00:00] [Server thread/WARN]: x", "……（省略 1 行）",
                               "[10:00:02] [Server thread/WARN]: x"));
  out = Condense({"java.lang.RuntimeException: boom", "[Quarvane] 服务器进程已退出（退出码 1）",
                  "\tat a.B.c(B.java:1)"},
                 0);
  // A program note ends the trace, so the frame after it is omitted although the limit of 15 is
  // not reached.
  EXPECT_THAT(out, ElementsAre("java.lang.RuntimeException: boom",
                               "[Quarvane] 服务器进程已退出（退出码 1）", "……（省略 1 行）"));
  // A tail of 5 on three lines keeps them all, so plain lines that match no pattern are folded
  // too.
  EXPECT_THAT(Condense({"a", "a", "b"}, 5), ElementsAre("a  ×2", "b"));

  EXPECT_EQ(LineLevel("[10:00:00 FATAL]: boom"), "error");
  // This line has no level tag and is recognized by its exception text alone.
  EXPECT_EQ(LineLevel("Caused by: java.io.IOException: x"), "error");
  EXPECT_EQ(LineLevel("[10:00:00] [Server thread/WARN]: careful"), "warn");
  EXPECT_EQ(LineLevel("[10:00:00] [Server thread/INFO]: fine"), "");
}

TEST(DiagTest, CrashAndJvmSummaries) {
  std::string crash = CrashSummary(Slurp(kLogs / "crash-2026-10-28_13.10.44-server.txt"));
  EXPECT_EQ(crash.find('\r'), std::string::npos);
  EXPECT_THAT(crash, ::testing::StartsWith("---- Minecraft Crash Report ----\n"));
  // With frames counted from 0, tick14 is the fifteenth and last one kept, and tick15 is the first
  // one dropped.
  EXPECT_NE(crash.find("Tracker.tick14("), std::string::npos);
  EXPECT_EQ(crash.find("Tracker.tick15("), std::string::npos);
  EXPECT_NE(crash.find("\n……\n"), std::string::npos);
  EXPECT_NE(
      crash.find(
          "Suspected Mods: \n\t\tExample Mod (examplemod), Version: 1.0\n\t\t\tIssue tracker"),
      std::string::npos);
  EXPECT_NE(crash.find("\tJVM Flags: 2 total; -Xmx4096M -Xms1024M"), std::string::npos);
  EXPECT_EQ(crash.find("CPUs"), std::string::npos);
  EXPECT_THAT(crash, ::testing::EndsWith("Forge: net.minecraftforge:47.2.0"));

  std::string hs = HsErrSummary(Slurp(kLogs / "hs_err_pid1234.log"));
  EXPECT_THAT(hs, ::testing::StartsWith("#\n# A fatal error has been detected"));
  EXPECT_THAT(hs, ::testing::EndsWith("adoptium-support/issues\n#"));
  std::string many;
  for (int i = 0; i < 50; ++i) many += "# line " + std::to_string(i) + "\n";
  // The "x" line before the header is passed over, and then 40 of the 50 lines are taken.
  EXPECT_EQ(LinesOf(HsErrSummary("x\n" + many)).size(), 40u);
  EXPECT_EQ(HsErrSummary("no header\n"), "");
}

}  // namespace
}  // namespace qv::diag
