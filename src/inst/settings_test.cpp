/*
 * Tests the settings document, its times and the naming rules by encoding and decoding sample
 * values, then checks the rules for control files, level names and console lines with tables of
 * cases. The settings tests work on text in memory, so no server folder is needed. Table rows
 * print their input on failure, which shows the row that broke.
 */
#include <gtest/gtest.h>

#include "inst/control.h"
#include "inst/manager.h"

namespace qv::inst {
namespace {

using namespace std::chrono;

// A Settings with the optional fields left at their defaults. The name carries the three
// characters that the writer must escape.
Settings Sample() {
  Settings s;
  s.name = "A<&>";
  s.core = "paper";
  s.mc = "1.20.1";
  s.build = "196";
  s.java_major = 17;
  s.java_path = "/usr/bin/java";
  s.xmx_mb = 4096;
  s.xms_mb = 1024;
  s.launch_target = "jar:server.jar";
  s.created_at = ParseTime("2026-01-02T03:04:05.5+08:00").value();
  // ParseTime gives only the instant, so the offset is set by hand; without it the time would be
  // written in another form.
  s.created_offset = 8 * 3600;
  return s;
}

TEST(SettingsTest, EncodeKeepsKeyOrderLeavesOutEmptiesAndEscapesHtml) {
  Settings s = Sample();
  std::string text = EncodeSettings(s);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"name\": \"A\\u003c\\u0026\\u003e\""), std::string::npos) << text;
  // Keys of unset options must be missing altogether, not written as empty values.
  for (auto key : {"extraJvm", "consoleEncoding", "schedules", "adopted", "worldFrom"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  std::vector<std::string> order = {"name", "core", "mc", "build", "javaMajor", "javaPath", "xmxMb",
                                    "xmsMb", "launchTarget", "policies", "createdAt"};
  // The opening brace is at position 0, so even the first key must be found after it. Rising
  // positions then prove the order.
  size_t last = 0;
  for (auto& k : order) {
    size_t at = text.find("\"" + k + "\"");
    ASSERT_NE(at, std::string::npos) << k;
    EXPECT_GT(at, last) << k;
    last = at;
  }
  // policies is written even when its schedules are empty, with crashRestart alone inside.
  EXPECT_NE(text.find("\n  \"policies\": {\n    \"crashRestart\": false\n  },"), std::string::npos) << text;

  s.extra_jvm = {"-Da=1"};
  s.console_encoding = "gbk";
  // One schedule with arguments and one without, so both branches of the args output are used.
  s.policies.schedules = {{"command", "04:00", "say hi"}, {"restart", "05:00", ""}};
  s.adopted = true;
  // World origins record whole seconds.
  s.world_from = WorldFrom{"20260101-000000.000000000.zip", "", "",
                           std::chrono::floor<std::chrono::seconds>(s.created_at)};
  text = EncodeSettings(s);
  auto back = DecodeSettings(text);
  ASSERT_TRUE(back) << back.error().message;
  // The full comparison catches a field that is encoded but not decoded, or the reverse.
  EXPECT_EQ(*back, s);
  EXPECT_EQ(text.find("\"args\": \"\""), std::string::npos) << "empty args are left out";
  EXPECT_LT(text.find("extraJvm"), text.find("consoleEncoding"));
  EXPECT_LT(text.find("adopted"), text.find("worldFrom"));
}

TEST(SettingsTest, DecodeAcceptsBomAndAnyKeyCaseAndRefusesNamelessOrBroken) {
  // The byte order mark, two keys in odd letter case and an unknown key must all be accepted at
  // once.
  auto s = DecodeSettings("\xEF\xBB\xBF{\"NAME\":\"x\",\"XmxMb\":2048,\"unknown\":[1],"
                          "\"createdAt\":\"2026-01-02T03:04:05Z\"}");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->name, "x");
  EXPECT_EQ(s->xmx_mb, 2048);
  // 03:04 UTC on 2 January falls in 2026 in every time zone, so the year can be checked wherever
  // the test runs.
  EXPECT_EQ(FormatTime(s->created_at).substr(0, 4), "2026");

  // An empty name and a missing one must give the same message.
  for (std::string bad : {"{\"name\":\"\"}", "{\"core\":\"paper\"}"}) {
    auto r = DecodeSettings(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "没有 name");
  }
  EXPECT_FALSE(DecodeSettings("not json"));
  EXPECT_FALSE(DecodeSettings("{\"name\":\"x\",\"xmxMb\":\"many\"}"));
}

TEST(SettingsTest, TimeRoundTripsWithNanoseconds) {
  // Nine digits that end in 9, so no trailing zero is stripped and each digit has to survive the
  // round trip.
  auto t = system_clock::time_point(seconds(1767222245)) + nanoseconds(123456789);
  auto back = ParseTime(FormatTime(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // One o'clock offset taken off midnight lands in the previous year, so the date has to carry.
  EXPECT_EQ(ParseTime("2026-01-01T00:00:00+01:00").value(), ParseTime("2025-12-31T23:00:00Z").value());
  EXPECT_TRUE(ParseTime("2026-01-01 00:00:00"));  // the plain form of recorded times
  EXPECT_FALSE(ParseTime("2026-13-01T00:00:00Z"));
}

TEST(SettingsTest, NamingRules) {
  // Each character takes three bytes. The name of forty has 120 bytes and passes while forty-one
  // fails, which shows that characters are counted.
  std::string forty, forty_one;
  for (int i = 0; i < 40; i++) forty += "服";
  forty_one = forty + "服";
  // Rows cover both sides of each rule, such as "a.b" against "end.". The literal with \xC2\x85 is
  // split before b because b is a hex digit and would become part of the escape.
  struct Case {
    std::string name;
    std::string err;  // empty: valid
  } cases[] = {
      {"生存服", ""},
      {forty, ""},
      {"a.b", ""},
      {"  padded  ", ""},
      {forty_one, "服务器名称需为 1~40 个字符"},
      {"   ", "服务器名称需为 1~40 个字符"},
      {"\u3000\u3000", "服务器名称需为 1~40 个字符"},
      {"\u3000服\u3000", ""},
      {"a\nb", "服务器名称不能包含换行、制表符这类控制字符"},
      {"a\xC2\x85" "b", "服务器名称不能包含换行、制表符这类控制字符"},
      {"a/b", "服务器名称不能包含字符 \\/:*?\"<>|"},
      {"a|b", "服务器名称不能包含字符 \\/:*?\"<>|"},
      {"end.", "服务器名称不合法"},
      {".", "服务器名称不合法"},
      {"..", "服务器名称不合法"},
  };
  for (auto& c : cases) {
    auto st = ValidateName(c.name);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message, c.err) << c.name;
    }
  }
}

// Letter case and the kind of slash must not matter. run.bat is a control file only at the top,
// not under sub, and the logs folder must match as a whole name, so logsfoo is free.
TEST(ControlFilesTest, ControlNamesAndFolders) {
  struct Case {
    const char* path;
    bool control;
  } cases[] = {
      {"RUN.BAT", true},         {"run.sh", true},           {"logs/latest.log", true},
      {"config\\quarvane\\companion.json", true},              {".quarvane/x", true},
      {"instance.json.bak", true}, {"导入待决清单.txt", true},
      {"sub/run.bat", false},    {"logsfoo/x", false},       {"world/level.dat", false},
      {"server.properties", false},
  };
  for (auto& c : cases) EXPECT_EQ(IsControlFile(c.path), c.control) << c.path;
}

// A path of several folders is allowed, but each part has to pass: "a/ /b" fails on its blank
// middle and "a/../.." by climbing out. Spaces around the whole value are accepted.
TEST(ControlFilesTest, SafeLevelNames) {
  struct Case {
    const char* value;
    bool safe;
  } cases[] = {
      {"world", true},     {"maps/survival", true}, {"maps\\survival", true}, {" world ", true},
      {"../world", false}, {"C:world", false},      {"/world", false},        {"...", false},
      {"a/ /b", false},    {".quarvane", false},    {".QUARVANE./x", false},  {"con", false},
      {"", false},         {"a/../..", false},
  };
  for (auto& c : cases) EXPECT_EQ(SafeLevelName(c.value), c.safe) << c.value;
}

// The stop word depends on the core: "stop" ends paper but not waterfall, which uses "end". A
// leading slash, capitals and words after the command are tolerated, while "say stop" and "stopp"
// are not stops.
TEST(ConsoleRulesTest, StopWordsReadyLinesAndDifficulty) {
  struct Stop {
    const char* core;
    const char* cmd;
    bool stops;
  } stops[] = {
      {"paper", "/STOP now", true}, {"paper", "stop", true},        {"paper", "say stop", false},
      {"waterfall", "stop", false}, {"waterfall", "end", true},     {"velocity", "shutdown", true},
      {"velocity", "end", true},    {"vanilla", "  ", false},       {"vanilla", "stopp", false},
  };
  for (auto& c : stops) EXPECT_EQ(StopCommand(c.core, c.cmd), c.stops) << c.core << " " << c.cmd;

  EXPECT_TRUE(ServerReady("[12:00:00] [Server thread/INFO]: Done (3.2s)! For help, type \"help\""));
  EXPECT_TRUE(ServerReady("[INFO] Listening on /0.0.0.0:25577"));
  // "Done" alone is not enough; the ready line above also has the time taken.
  EXPECT_FALSE(ServerReady("[12:00:00] [Server thread/INFO]: Done preparing"));

  // A command is expected from 26.1 on, snapshots included, and for a known difficulty given as a
  // number or a name. Hardcore, an older or empty version and an unknown word give an empty
  // string.
  struct Diff {
    const char* mc;
    std::map<std::string, std::string> props;
    const char* cmd;
  } diffs[] = {
      {"26.1", {{"difficulty", "3"}}, "difficulty hard"},
      {"26.1-snapshot-2", {{"difficulty", " Easy "}}, "difficulty easy"},
      {"26.2", {{"difficulty", "normal"}, {"hardcore", "TRUE"}}, ""},
      {"1.21.4", {{"difficulty", "hard"}}, ""},
      {"26.1", {{"difficulty", "brutal"}}, ""},
      {"", {{"difficulty", "hard"}}, ""},
  };
  for (auto& d : diffs) EXPECT_EQ(DifficultyCommand(d.mc, d.props), d.cmd) << d.mc;

  // Parts compare as numbers, since as text 1.10 would come before 1.9. A release candidate
  // precedes its release, and 1.20 is not less than 1.20.0.
  EXPECT_TRUE(VersionLess("1.9", "1.10"));
  EXPECT_TRUE(VersionLess("1.20-rc1", "1.20"));
  EXPECT_FALSE(VersionLess("1.20", "1.20.0"));
  EXPECT_TRUE(VersionLess("1.21.4", "26.1"));
}

}  // namespace
}  // namespace qv::inst

namespace qv::inst {
namespace {

TEST(SettingsTest, TimesKeepTheirWrittenOffsetAndWorldOriginsUseThePlainForm) {
  auto s = DecodeSettings(R"({"name":"x","createdAt":"2026-03-04T05:06:07+08:00",
      "worldFrom":{"backup":"b.zip","at":"2026-03-05 10:11:12"}})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->created_offset, 8 * 3600);
  // Formatting at the kept offset returns the clock time as written, whatever zone the machine is
  // in.
  EXPECT_EQ(FormatTimeIn(s->created_at, s->created_offset, "%Y-%m-%d %H:%M"), "2026-03-04 05:06");
  std::string text = EncodeSettings(*s);
  EXPECT_NE(text.find("\"createdAt\": \"2026-03-04T05:06:07+08:00\""), std::string::npos) << text;
  // This time is read and written as local time in the same zone, so the text comes back unchanged
  // on any machine.
  EXPECT_NE(text.find("\"at\": \"2026-03-05 10:11:12\""), std::string::npos) << text;
  // The older form of the origin's time still reads.
  auto old = DecodeSettings(R"({"name":"x","worldFrom":{"backup":"b.zip","at":"2026-03-05T10:11:12Z"}})");
  ASSERT_TRUE(old) << old.error().message;
  // The plain form takes no zone letter and needs its seconds; the last case has a month out of
  // range.
  for (const char* bad : {"2026-03-05 10:11:12Z", "2026-03-05 10:11", "2026-13-05 10:11:12"})
    EXPECT_FALSE(ParseTime(bad)) << bad;
}

}  // namespace
}  // namespace qv::inst
