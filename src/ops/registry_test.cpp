/*
 * Drives the operation registry from the outside, and with it the argument helpers Bind, ArgsOf,
 * AISchema and ToolName. Tests register small operations through the fixture's Add, call Do as a
 * person, a LAN caller, the scheduler or an AI, then compare the reply, the arguments that reached
 * the run and the lines in the log. The fixture gives a test its own temporary log directory and a
 * fake clock, so whole log lines can be compared as text. Expected sentences are matched word for
 * word, so rewording a refusal means changing it here too.
 */
#include "ops/registry.h"

#include <gtest/gtest.h>

#include "ops/test_util.h"

namespace qv::ops {
namespace {

using testing::FakeClock;
using testing::ReadLines;
using testing::TempDir;

Caller Ui() { return {"ui", "本机", "", true}; }
// The remote caller of these tests: operations marked local_only must refuse it, while it still
// counts as a person for level H.
Caller Lan() { return {"lan", "192.168.1.9", "", false}; }
// An AI caller: its W and D calls come back as proposals and run nothing.
Caller Bot(std::string src = "assistant") { return {src, "助手", "c1", true}; }

// Shared fixture; its run callbacks capture `this` and append to seen_, so a test can tell a call
// that ran from one that was refused or became a proposal.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() : log_(std::make_shared<Log>(tmp_.path())), reg_(log_) {
    reg_.SetClock(clock_.Fn());
  }

  // Registers an operation whose run remembers its arguments.
  void Add(std::string name, Level level, std::function<void(Op&)> tweak = nullptr) {
    Op op;
    op.name = std::move(name);
    // Reads op.name because `name` was moved from on the line above. Refusals quote this title, as
    // in 「标题l.op」.
    op.title = "标题" + op.name;
    op.level = level;
    op.run = [this](const Context&, const Caller&, const Args& a) -> Result<Json> {
      seen_.push_back(a);
      return Json{{"ok", true}};
    };
    // Runs after the defaults are set, so a tweak may replace even `run`; an operation that does
    // so no longer fills seen_.
    if (tweak) tweak(op);
    reg_.Register(std::move(op));
  }

  std::vector<std::string> LogLines() { return testing::LogLinesIn(tmp_.path()); }

  // Joins status and message into one string, "404 未知操作：x.op" for example, and gives an empty
  // string on success, so one comparison checks both.
  std::string ErrOf(const Result<Reply>& r) {
    return r ? "" : fmt::format("{} {}", r.error().status, r.error().message);
  }

  // Declaration order matters: the log is built from tmp_'s path and the registry from log_, and
  // destruction goes the other way, so the directory outlives both.
  TempDir tmp_;
  FakeClock clock_;
  std::shared_ptr<Log> log_;
  Registry reg_;
  std::vector<Args> seen_;
};

TEST_F(RegistryTest, ArgumentsReachRunCanonically) {
  Add("a.read", Level::R);
  auto r = reg_.Do({}, "a.read", R"({"b":1.50,"a":"<&"})", Ui());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(seen_.size(), 1u);
  // Had the number gone through a double it would read 1.5, so the kept zero shows that the
  // literal survived the sorting of keys.
  EXPECT_EQ(seen_[0], R"({"a":"<&","b":1.50})");
  EXPECT_EQ(r->data, (Json{{"ok", true}}));
  EXPECT_FALSE(r->proposal);
}

TEST_F(RegistryTest, BadArguments) {
  Add("a.read", Level::R);
  // Positions in the messages count bytes from 1: in {"a" 1} the digit is byte 6, after the brace,
  // three bytes of key and a space.
  struct Case {
    std::string args, want;
  } cases[] = {
      {"", ""},
      {"  null ", ""},
      {"[]", "400 参数应为 JSON 对象"},
      {R"({"a":1} {"b":2})", "400 参数不是合法的 JSON：对象后面还有多余内容"},
      {"{", "400 参数不是合法的 JSON：内容没写完就结束了"},
      {R"({"a" 1})", "400 参数不是合法的 JSON：第 6 个字节 '1' 处：键名后面应是冒号"},
      {"{\"a\":tru}", "400 参数不是合法的 JSON：第 9 个字节 '}' 处：这里应是 true"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrOf(reg_.Do({}, "a.read", c.args, Ui())), c.want) << c.args;
  // Two entries for seven cases: empty text and null both reach the run as {}, and the five
  // malformed ones never get there.
  EXPECT_EQ(seen_, (std::vector<Args>{"{}", "{}"}));
}

TEST_F(RegistryTest, SchemaErrorsAre400) {
  Add("a.set", Level::W, [](Op& op) {
    op.params = Object({{"port", Integer().Range(1, 65535)}, {"inst", String()}}, {"inst"});
  });
  // A quoted number is not converted: "80" is refused though 80 would fit the range.
  EXPECT_EQ(ErrOf(reg_.Do({}, "a.set", R"({"inst":"s","port":"80"})", Ui())),
            "400 参数 port 应为整数");
  EXPECT_EQ(ErrOf(reg_.Do({}, "a.set", R"({"inst":"s","port":65536})", Ui())),
            "400 参数 port 应在 1 到 65535 之间");
  // A call refused by its schema leaves no trace, neither a run nor a log line, although a W
  // operation is otherwise logged.
  EXPECT_TRUE(seen_.empty());
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(RegistryTest, CallerPolicy) {
  Add("r.op", Level::R);
  Add("w.op", Level::W);
  Add("d.op", Level::D);
  Add("h.op", Level::H);
  Add("g.op", Level::R, [](Op& op) { op.in_game = true; });
  Add("l.op", Level::R, [](Op& op) { op.local_only = true; });
  Add("m.op", Level::W, [](Op& op) {
    op.local_only = true;
    op.local_msg = "请在电脑上操作";
  });
  // Each row is tried through both Check and Do. Rows differ by level, by source and by whether
  // the caller is local, and m.op shows that local_msg replaces the standard sentence entirely.
  struct Case {
    std::string op;
    Caller caller;
    std::string want;  // "run", "proposal" or the refusal
  } cases[] = {
      {"x.op", Ui(), "404 未知操作：x.op"},
      {"h.op", Lan(), "run"},
      {"l.op", Lan(), "403 「标题l.op」仅支持在本机操作"},
      {"m.op", Lan(), "403 请在电脑上操作"},
      {"l.op", Ui(), "run"},
      {"h.op", {"schedule", "", "", true}, "403 「标题h.op」只能由人操作"},
      {"w.op", {"schedule", "", "", true}, "run"},
      {"r.op", Bot(), "run"},
      {"w.op", Bot(), "proposal"},
      {"d.op", Bot("mcp"), "proposal"},
      {"h.op", Bot(), "403 「标题h.op」只能由人操作，AI 不能调用"},
      {"r.op", Bot("gamechat"), "403 游戏内不能调用「标题r.op」"},
      {"g.op", Bot("companion"), "run"},
      {"w.op", Bot("gamechat"), "403 游戏内不能调用「标题w.op」"},
      {"r.op", {"robot\"x", "", "", true}, "403 未知的调用来源：\"robot\\\"x\""},
  };
  for (const auto& c : cases) {
    auto st = reg_.Check(c.caller, c.op);
    auto r = reg_.Do({}, c.op, "", c.caller);
    std::string got = r ? (r->proposal ? "proposal" : "run") : ErrOf(r);
    EXPECT_EQ(got, c.want) << c.op << " " << c.caller.src;
    // Check does not tell a run from a proposal, as both are allowed. Only wants that start with
    // "4", the refusals, are expected as errors; the others must give an empty string.
    EXPECT_EQ(st ? std::string() : fmt::format("{} {}", st.error().status, st.error().message),
              c.want.starts_with("4") ? c.want : "")
        << c.op << " " << c.caller.src;
  }
  std::vector<std::string> names;
  for (const Op* op : reg_.Available(Bot())) names.push_back(op->name);
  // Only h.op is missing, since an AI can neither run nor propose it. l.op and m.op stay because
  // this caller is local, and the order is that of registration.
  EXPECT_EQ(names, (std::vector<std::string>{"r.op", "w.op", "d.op", "g.op", "l.op", "m.op"}));
}

TEST_F(RegistryTest, ChangingRunsAreLogged) {
  Add("r.op", Level::R);
  Add("w.op", Level::W);
  // no_log silences a W operation that would otherwise be recorded; r.op needs no such flag
  // because it is level R.
  Add("q.op", Level::W, [](Op& op) { op.no_log = true; });
  Add("f.op", Level::D, [](Op& op) {
    op.run = [](const Context&, const Caller&, const Args&) -> Result<Json> {
      return Fail(Error(409, "服务器正在运行"));
    };
  });
  ASSERT_TRUE(reg_.Do({}, "r.op", R"({"inst":"s1"})", Ui()));
  ASSERT_TRUE(reg_.Do({}, "q.op", R"({"inst":"s1"})", Ui()));
  EXPECT_TRUE(LogLines().empty());
  ASSERT_TRUE(reg_.Do({}, "w.op", R"({"inst":"s1","password":"hunter2","n":1.50})", Ui()));
  auto r = reg_.Do({}, "f.op", "", Lan());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 409);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 2u);
  // The record lifts inst out of the arguments into a field of its own, masks the password and
  // keeps 1.50 as written.
  EXPECT_EQ(lines[0],
            R"({"t":"2026-03-14T10:00:00Z","op":"w.op","src":"ui","actor":"本机","inst":"s1",)"
            R"("args":{"n":1.50,"password":"***"},"ok":true,"ms":0})");
  // A failed run is logged too, with its error text; args and inst are left out because the call
  // had none.
  EXPECT_EQ(lines[1],
            R"({"t":"2026-03-14T10:00:00Z","op":"f.op","src":"lan","actor":"192.168.1.9",)"
            R"("ok":false,"err":"服务器正在运行","ms":0})");
}

TEST_F(RegistryTest, HumanParamsAreDroppedForAI) {
  Add("w.op", Level::W, [](Op& op) {
    // force is required and also human-only, so the two rules meet: the AI's value is dropped and
    // its absence must not fail validation.
    op.params = Object({{"inst", String()}, {"force", Boolean()}}, {"inst", "force"});
    op.human_params = {"force"};
  });
  auto r = reg_.Do({}, "w.op", R"({"inst":"s","force":true})", Bot());
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->proposal);
  EXPECT_EQ(r->proposal->args, R"({"inst":"s"})");
  EXPECT_EQ(r->DataText(), r->proposal->ToJsonText());
  // The waiver is for AI callers only; a person who leaves force out still gets the
  // missing-parameter error.
  EXPECT_EQ(ErrOf(reg_.Do({}, "w.op", R"({"inst":"s"})", Ui())), "400 缺少参数 force");
  // The parameter has to go from both properties and required, or an AI client would be told to
  // send something it cannot see.
  EXPECT_EQ(AISchema(*reg_.FindOp("w.op")),
            R"({"type":"object","properties":{"inst":{"type":"string"}},"required":["inst"]})");
}

TEST_F(RegistryTest, ViewsForAI) {
  Add("a.b.c", Level::R);
  EXPECT_EQ(AISchema(*reg_.FindOp("a.b.c")), R"({"type":"object","properties":{}})");
  EXPECT_EQ(ToolName("instance.backup.restore"), "instance_backup_restore");
  EXPECT_STREQ(LevelString(Level::D), "D");
  // A value outside the enumeration gives "?" rather than reading past a table.
  EXPECT_STREQ(LevelString(static_cast<Level>(9)), "?");
}

TEST_F(RegistryTest, RecordWritesAutomaticActions) {
  Error err(500, "启动失败");
  reg_.Record({"schedule", "", "", true}, "instance.restart", R"({"inst":"s1"})", &err,
              std::chrono::milliseconds(1500));
  // Keeps the real duration, which Record takes from its argument, so 1500 can be checked; the
  // other log tests compare lines with ms as 0.
  auto lines = testing::LogLinesIn(tmp_.path(), /*zero_ms=*/false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"t":"2026-03-14T10:00:00Z","op":"instance.restart","src":"schedule",)"
                      R"("inst":"s1","ok":false,"err":"启动失败","ms":1500})");
}

TEST_F(RegistryTest, ThrowingRunBecomesError) {
  Add("w.op", Level::W, [](Op& op) {
    // Throws instead of returning Fail: Do has to catch it and answer with status 500.
    op.run = [](const Context&, const Caller&, const Args&) -> Result<Json> {
      throw std::runtime_error(
          "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xD2");
    };
  });
  auto r = reg_.Do({}, "w.op", "", Ui());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 500);
  // The library's text stays in the log; the answer is a sentence.
  EXPECT_EQ(r.error().message.find("exception"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("UTF-8"), std::string::npos) << r.error().message;
}

struct PortArgs {
  std::string inst;
  int port = 0;
};
// Found by argument-dependent lookup, so it must stay in PortArgs's namespace. value() falls back
// to the default for a missing key but throws when the type is wrong, which Bind turns into a 400.
void from_json(const nlohmann::json& j, PortArgs& a) {
  a.inst = j.value("inst", "");
  a.port = j.value("port", 0);
}

TEST(Args, BindAndArgsOf) {
  PortArgs a;
  ASSERT_TRUE(Bind(R"({"inst":"s1","port":25565,"extra":1})", a));
  EXPECT_EQ(a.inst, "s1");
  EXPECT_EQ(a.port, 25565);
  PortArgs empty;
  // Empty text returns before any parsing, so the record keeps its defaults.
  EXPECT_TRUE(Bind("", empty));
  auto bad = Bind(R"({"port":"x"})", empty);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(ArgsOf(nlohmann::json{{"b", 1}, {"a", "<"}}), R"({"a":"<","b":1})");
}

using RegistryDeathTest = RegistryTest;

// EXPECT_DEATH runs its statement in a child process, so only the first Add changes this registry,
// and it is what makes the second a.b a repeat. GoogleTest runs suites named *DeathTest before the
// others.
TEST_F(RegistryDeathTest, RegistrationFaultsStopTheProgram) {
  Add("a.b", Level::R);
  EXPECT_DEATH(Add("a.b", Level::R), "ops: 操作重复登记：a.b");
  EXPECT_DEATH(Add("c.d", static_cast<Level>(0)), "ops: 操作定义不全：c.d");
  EXPECT_DEATH(Add("e.f", Level::R,
                   [](Op& op) {
                     // The lone parenthesis is not a valid expression, so the fault surfaces at
                     // registration and not at the first call.
                     op.params = Object({{"x", String().Match("(")}});
                   }),
               "e.f");
}

}  // namespace
}  // namespace qv::ops
