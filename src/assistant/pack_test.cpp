/*
 * Checks the pack's text against a registry filled with canned answers, so no real server is
 * needed. The Reads fixture registers one fake operation for each name Pack calls and looks the
 * answer up at call time, which lets a test change the tables between two packs. One test compares
 * sections and their order for a full and a sparse server; the other checks the byte arithmetic of
 * the two cutting helpers directly.
 */
#include "assistant/pack.h"
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>

namespace qv::assistant {
namespace {

using J = nlohmann::json;

// A registry whose read operations answer from a table; an answer of null fails the call. The
// last mods.list query answers from `detail`.
struct Reads {
  std::map<std::string, J> answers;
  std::map<std::string, J> detail;  // mod id -> mods list answer
  std::vector<std::string> calls;
  ops::Registry reg{nullptr};

  void Add(const std::string& name) {
    ops::Op op;
    op.name = name;
    op.title = name;
    op.level = ops::Level::R;
    // The lambda keeps a pointer to this fixture and reads its tables on each call, so the Reads
    // object must stay in place while the registry is used.
    op.run = [this, name](const Context&, const ops::Caller& c,
                          const ops::Args& args) -> Result<ops::Json> {
      // Runs inside every operation, which proves that Pack hands its own caller on to each read.
      EXPECT_EQ(c.src, "assistant");
      calls.push_back(name + " " + args);
      // Pack sends no arguments for instance.list and app.info, so empty text is turned into an
      // empty object before the lookups below.
      J a = args.empty() ? J::object() : qv::ParseJsonOrDiscarded<J>(args);
      // operator[] inserts null for a name with no answer, so an operation the test did not set up
      // fails like one set to null.
      J out = answers[name];
      if (name == "instance.mods.list" && a.contains("q")) out = detail[a["q"].get<std::string>()];
      if (name == "instance.crashes" && a.contains("file"))
        out = answers["crash:" + a["file"].get<std::string>()];
      if (out.is_null()) return Fail(Error(500, "读不到"));
      // Dumping and parsing again carries the answer from J into the registry's own JSON type.
      return qv::ParseJsonOrDiscarded<ops::Json>(out.dump());
    };
    reg.Register(std::move(op));
  }
  Reads() {
    for (auto n : {"instance.list", "app.info", "instance.props.get", "instance.mods.list",
                   "instance.diag", "instance.console.tail", "instance.crashes"}) {
      Add(n);
    }
  }
  Result<std::string> Pack(std::string inst = "A") {
    return assistant::Pack(Context(), reg, inst, {"assistant", "本机", "s_0123456789ab", true});
  }
};

TEST(Pack, SectionsCrashesAndMods) {
  Reads r;
  // B comes first, so a lookup that took the first entry instead of matching the name would break
  // the expected head.
  r.answers["instance.list"] = J::array({{{"name", "B"}},
                                         {{"name", "A"},
                                          {"core", "neoforge"},
                                          {"mc", "1.21.1"},
                                          {"build", "21.1.77"},
                                          {"status", "crashed"},
                                          {"javaSource", "portable"},
                                          {"javaMajor", 21},
                                          {"xmxMb", 4096},
                                          {"xmsMb", 1024},
                                          {"port", 25565},
                                          {"extraJvm", {"-XX:+UseG1GC", "-Dx=1"}}}});
  // The empty os has to come out as "Windows" in the system line.
  r.answers["app.info"] = {
      {"version", "3.2.2"}, {"os", ""}, {"ramMb", 16000}, {"availRamMb", 9000}};
  r.answers["instance.props.get"] = {
      {"pairs", {{{"key", "motd"}, {"value", "x"}}, {{"key", "online-mode"}, {"value", "false"}}}}};
  r.answers["instance.mods.list"] = {{"count", 12}, {"disabled", 2}, {"mods", J::array()}};
  // The mods hold a repeat and an empty id; a and ghost are what remains to be looked up, in that
  // order.
  r.answers["instance.diag"] = {{"findings",
                                 {{{"title", "缺少前置"},
                                   {"summary", "少了 b"},
                                   {"details", {"a 需要 b"}},
                                   {"mods", {"a", "ghost", "a", ""}}}}}};
  r.answers["instance.console.tail"] = {
      {"lines", {"[Quarvane] 启动: x", "[12:00:00] [Server thread/ERROR]: boom"}}};
  // Each entry covers one rule: crash-3 is the first of its kind, the jvm log is a second kind,
  // crash-2 repeats a kind already taken, and crash-1 belongs to an earlier start.
  r.answers["instance.crashes"] = {
      {"reports",
       {{{"name", "crash-3.txt"}, {"kind", "crash"}, {"thisStart", true}},
        {{"name", "hs_err_pid9.log"}, {"kind", "jvm"}, {"thisStart", true}},
        {{"name", "crash-2.txt"}, {"kind", "crash"}, {"thisStart", true}},
        {{"name", "crash-1.txt"}, {"kind", "crash"}, {"thisStart", false}}}}};
  r.answers["crash:crash-3.txt"] = {{"summary", "newest crash"}};
  r.answers["crash:crash-2.txt"] = {{"summary", "older crash"}};
  // 1000 bytes over the 4000 allowed for a jvm summary, so the cut and its marker must show.
  r.answers["crash:hs_err_pid9.log"] = {{"summary", std::string(5000, 'j')}};
  // Dependency b is required, c incompatible and d optional, so d must be missing from the line.
  // The second mod, ab, stands for a search hit whose id is not the one asked for.
  r.detail["a"] = {{"mods",
                    {{{"id", "a"},
                      {"version", "1.0"},
                      {"file", "a.jar"},
                      {"disabled", true},
                      {"deps",
                       {{{"id", "b"}, {"range", "[2,)"}, {"required", true}},
                        {{"id", "c"}, {"required", false}, {"kind", "incompatible"}},
                        {{"id", "d"}, {"required", false}}}}},
                     {{"id", "ab"}, {"file", "ab.jar"}}}}};
  r.detail["ghost"] = {{"mods", J::array()}};

  auto p = r.Pack();
  ASSERT_TRUE(p) << p.error().message;
  // Stops at the console heading, so the expected text does not depend on which lines Condense
  // keeps.
  std::string want_head =
      "## 实例信息\n"
      "名称：A；核心：neoforge 21.1.77（Minecraft 1.21.1）；状态：crashed\n"
      "Java：21（Quarvane 便携版）；内存：最大 4096 MB、最小 1024 MB；本机内存 16000 MB，可用 9000 "
      "MB\n"
      "JVM 参数：-XX:+UseG1GC -Dx=1\n"
      "端口：25565；online-mode：false；模组 12 个（禁用 2 个）\n"
      "系统：Windows；Quarvane 3.2.2\n"
      "\n## Quarvane 本地规则的结论\n"
      "1. 缺少前置：少了 b\n"
      "   - a 需要 b\n"
      "\n## 控制台（最近一次启动以来，只留 WARN / ERROR、异常和最后几行）\n";
  EXPECT_EQ(p->substr(0, want_head.size()), want_head);
  EXPECT_NE(p->find("\n## 崩溃报告 crash-3.txt（节选）\nnewest crash\n"), std::string::npos);
  EXPECT_EQ(p->find("older crash"), std::string::npos);
  EXPECT_EQ(p->find("crash-1.txt"), std::string::npos);
  EXPECT_NE(p->find("\n## Java 虚拟机崩溃日志 hs_err_pid9.log（开头的摘要）\n" +
                    std::string(4000, 'j') + "\n……（后面太长，没有给出）\n"),
            std::string::npos);
  // Matching the very end also proves that ab and the empty id added no line and that the last
  // line feed was trimmed.
  EXPECT_TRUE(
      p->ends_with("## 相关模组\n"
                   "a 1.0（a.jar），已禁用：依赖 b [2,)（必需）、c 不兼容\n"
                   "ghost：mods 目录里没有"));

  // Without findings, console, crashes and mod folder: the rest still stands.
  r.answers["instance.diag"] = {{"findings", J::array()}};
  // An empty console is a successful read, yet it must not leave a heading without text; the null
  // answers below make their reads fail instead.
  r.answers["instance.console.tail"] = {{"lines", J::array()}};
  r.answers["instance.crashes"] = nullptr;
  r.answers["instance.mods.list"] = nullptr;
  r.answers["instance.props.get"] = nullptr;
  p = r.Pack();
  ASSERT_TRUE(p);
  EXPECT_NE(p->find("端口：25565；online-mode：（未设置）\n"), std::string::npos);
  // With the diagnosis as the last text, no console, crash or mod section can have followed it.
  EXPECT_TRUE(p->ends_with("## Quarvane 本地规则的结论\n没有认出已知的问题。")) << *p;

  // The instance list still answers here, so the error comes from the name lookup and not from a
  // failed read.
  auto missing = r.Pack("Z");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().message, "服务器「Z」不存在");
}

// The marker and the note about dropped lines come on top of the limits, so the checks take them
// off before measuring.
TEST(Pack, Cutting) {
  std::string chinese;
  while (chinese.size() < 70000) chinese += "中文";
  std::string cut = CutBytes(chinese, kPackMax);
  std::string tail = "\n……（后面太长，没有给出）";
  ASSERT_TRUE(cut.ends_with(tail));
  std::string body = cut.substr(0, cut.size() - tail.size());
  EXPECT_LE(body.size(), kPackMax);
  EXPECT_EQ(body.size() % 3, 0u);  // whole three-byte characters
  EXPECT_EQ(CutBytes("short", 10), "short");

  // Each line costs 99 + 1 bytes, so 300 fit into 30000 and the oldest 100 are dropped.
  std::vector<std::string> lines(400, std::string(99, 'x'));  // 40,000 bytes with line feeds
  std::string fit = FitLines(lines, 30000);
  EXPECT_TRUE(fit.starts_with("……（前面还有 100 行，太长没有给出）\n"));
  // The kept part is one byte under 300 * 100 because no line feed follows the last line.
  EXPECT_EQ(fit.size() - fit.find('\n') - 1, 300u * 100 - 1);
  // Even the newest line is dropped whole when it alone exceeds the budget, which leaves just the
  // note.
  EXPECT_EQ(FitLines({std::string(30001, 'y')}, 30000), "……（前面还有 1 行，太长没有给出）\n");
}

}  // namespace
}  // namespace qv::assistant
