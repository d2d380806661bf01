/*
 * Runs a real registry with two made-up operations through proposing, confirming, rejecting and
 * expiring, on a fake clock and with a log in a temporary directory. The operations' callbacks
 * read and write members of the fixture: a test sets pre_, preview_error_ or fail_run_ to act out
 * a changed world or a failing run, then looks at runs_, heard_ and the log lines for what came of
 * it.
 */
#include "ops/proposal.h"

#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "ops/registry.h"
#include "ops/test_util.h"

namespace qv::ops {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::ReadLines;
using testing::TempDir;

Caller Ui() { return {"ui", "本机", "", true}; }
Caller Bot(std::string session = "c1") { return {"assistant", "助手", std::move(session), true}; }

class ProposalTest : public ::testing::Test {
 protected:
  ProposalTest() : log_(std::make_shared<Log>(tmp_.path())), reg_(log_) {
    reg_.SetClock(clock_.Fn());
    reg_.OnResolve([this](const Resolution& r) { heard_.push_back(r); });
    Op op;
    op.name = "world.delete";
    op.title = "删除世界";
    op.level = Level::D;
    op.params = Object({{"inst", String().Len(1, 100)}}, {"inst"});
    // Called when the proposal is made and again at confirmation. The second call still has the
    // AI's source, because the registry keeps the proposer's caller and changes just its local
    // flag.
    op.preview = [this](const Context&, const Caller& c, const Args&)
        -> Result<std::optional<Plan>> {
      EXPECT_EQ(c.src, "assistant");
      if (!preview_error_.empty()) return Fail(Error(500, preview_error_));
      Plan p;
      p.summary = "删除 s1 的世界";
      p.changes = {{"世界", "world", ""}};
      p.pre = pre_;
      return p;
    };
    op.run = [this](const Context&, const Caller& c, const Args& a) -> Result<Json> {
      runs_.push_back(a);
      // The pointer holds for the length of this run, so the map is copied for the test to read
      // later.
      const auto* pre = ConfirmedPre();
      confirmed_pre_ = pre ? *pre : std::map<std::string, std::string>{};
      if (fail_run_) return Fail(Error(409, "服务器正在运行"));
      return Json{{"deleted", true}};
    };
    reg_.Register(op);

    Op w;
    w.name = "mods.install";
    w.title = "安装模组";
    w.level = Level::W;
    // The lambda gets normalized argument text without spaces, so a plain search for the pair is
    // enough.
    w.consent = Consent{"agreeEula", "我同意最终用户许可协议", "https://example.invalid/eula",
                        [](const Args& a) { return a.find("\"eula\":true") != std::string::npos; }};
    w.run = [this](const Context&, const Caller&, const Args& a) -> Result<Json> {
      runs_.push_back(a);
      return Json(nullptr);
    };
    reg_.Register(w);
  }

  Proposal Propose(const std::string& op = "world.delete",
                   const std::string& args = R"({"inst":"s1"})", Caller c = Bot()) {
    auto r = reg_.Do({}, op, args, c);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    EXPECT_TRUE(r && r->proposal);
    return r && r->proposal ? *r->proposal : Proposal{};
  }

  std::vector<std::string> LogLines() { return testing::LogLinesIn(tmp_.path()); }

  static std::string Err(const Result<Json>& r) {
    return r ? "" : fmt::format("{} {}", r.error().status, r.error().message);
  }

  // Declared before log_ and reg_: members are built in this order, and the log needs the path.
  TempDir tmp_;
  FakeClock clock_;
  std::shared_ptr<Log> log_;
  Registry reg_;
  std::vector<Resolution> heard_;
  std::vector<Args> runs_;
  std::map<std::string, std::string> pre_{{"服务器状态", "stopped"}};
  std::map<std::string, std::string> confirmed_pre_;
  std::string preview_error_;
  bool fail_run_ = false;
};

TEST_F(ProposalTest, AIDangerousCallBecomesProposalAndPersonConfirms) {
  Proposal p = Propose();
  EXPECT_TRUE(RE2::FullMatch(p.id, "p_[0-9a-f]{12}")) << p.id;
  EXPECT_TRUE(runs_.empty());
  EXPECT_EQ(p.plan->summary, "删除 s1 的世界");
  EXPECT_EQ(p.ToJsonText(),
            fmt::format(R"({{"id":"{}","op":"world.delete","title":"删除世界","level":"D",)"
                        R"("args":{{"inst":"s1"}},"plan":{{"summary":"删除 s1 的世界","changes":)"
                        R"([{{"what":"世界","before":"world","after":""}}]}},)"
                        R"("caller":{{"src":"assistant","actor":"助手","session":"c1"}},)"
                        R"("created":"2026-03-14T10:00:00Z","expires":"2026-03-14T10:05:00Z"}})",
                        p.id));
  auto pending = reg_.Pending("");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, p.id);

  // A refused confirmation leaves the proposal waiting. The missing second confirmation and the AI
  // caller both fail, and the same id can still be confirmed afterwards.
  EXPECT_EQ(Err(reg_.ConfirmWith({}, p.id, false, false, Ui())), "400 这是危险操作，需要再确认一次");
  EXPECT_EQ(Err(reg_.ConfirmWith({}, p.id, true, false, Bot())), "403 提案只能由人确认");
  auto r = reg_.ConfirmWith({}, p.id, true, false, Ui());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Json{{"deleted", true}}));
  EXPECT_EQ(runs_, (std::vector<Args>{R"({"inst":"s1"})"}));
  EXPECT_EQ(confirmed_pre_, pre_);
  EXPECT_EQ(Err(reg_.ConfirmWith({}, p.id, true, false, Ui())),
            "404 提案不存在，或者已经处理过了");

  auto lines = LogLines();
  // One line for the proposal and one for the run; the three refused confirmations wrote none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], fmt::format(R"({{"t":"2026-03-14T10:00:00Z","op":"world.delete","src":"assistant",)"
                                  R"("actor":"助手","session":"c1","event":"propose","inst":"s1",)"
                                  R"("proposal":"{}","ok":true,"ms":0}})",
                                  p.id));
  EXPECT_EQ(lines[1], fmt::format(R"({{"t":"2026-03-14T10:00:00Z","op":"world.delete","src":"assistant",)"
                                  R"("actor":"助手","session":"c1","inst":"s1","proposal":"{}",)"
                                  R"("approvedBy":"本机","ok":true,"ms":0}})",
                                  p.id));
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_[0].outcome, "done");
  EXPECT_EQ(heard_[0].by.actor, "本机");
}

TEST_F(ProposalTest, ExpiryAndCleanup) {
  Proposal p = Propose();
  clock_.Advance(5min);
  // Expiry is a strict comparison: at exactly 10:05:00 the proposal is still pending, one second
  // later it is not.
  EXPECT_EQ(reg_.Pending("").size(), 1u);
  clock_.Advance(1s);
  EXPECT_TRUE(reg_.Pending("").empty());
  // Expired, but kept for one more TTL so that a late confirmation gets 410 instead of 404.
  EXPECT_TRUE(reg_.GetProposal(p.id));
  EXPECT_EQ(Err(reg_.ConfirmWith({}, p.id, true, false, Ui())), "410 提案已过期，请让 AI 重新提出");
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_[0].outcome, "expired");
  EXPECT_TRUE(LogLines().back().find(R"("event":"void")") != std::string::npos);
  EXPECT_TRUE(runs_.empty());

  Proposal q = Propose();
  clock_.Advance(10min + 1s);
  // Called for its side effect: Pending drops old proposals, GetProposal does not. This one
  // expired after 5 minutes and may be dropped once 10 have passed.
  reg_.Pending("");
  EXPECT_FALSE(reg_.GetProposal(q.id));  // dropped one TTL after it expired

  Proposal r = Propose();
  clock_.Advance(6min);
  auto st = reg_.Reject(Ui(), r.id, "不要");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().status, 410);
  EXPECT_EQ(st.error().message, "提案已过期");
}

TEST_F(ProposalTest, PreviewIsComparedAgain) {
  Proposal p = Propose();
  // One value differs and one key is new, and the message names both. They come in byte order,
  // which puts 世界大小 before 服务器状态.
  pre_ = {{"服务器状态", "running"}, {"世界大小", "3 GB"}};
  EXPECT_EQ(Err(reg_.ConfirmWith({}, p.id, true, false, Ui())),
            "409 提案作废：预览之后世界大小、服务器状态变了，请让 AI 重新预览");
  EXPECT_EQ(heard_.back().outcome, "invalid");
  EXPECT_FALSE(reg_.GetProposal(p.id));

  pre_ = {{"服务器状态", "stopped"}};
  Proposal q = Propose();
  // The preview's own status 500 is not passed on at confirmation: the proposal becomes void, with
  // 409.
  preview_error_ = "服务器不存在";
  EXPECT_EQ(Err(reg_.ConfirmWith({}, q.id, true, false, Ui())),
            "409 提案作废：服务器不存在。请让 AI 重新预览");
  EXPECT_TRUE(runs_.empty());

  // A failing preview at creation stores nothing.
  auto r = reg_.Do({}, "world.delete", R"({"inst":"s1"})", Bot());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "服务器不存在");
  EXPECT_TRUE(reg_.Pending("").empty());
}

TEST_F(ProposalTest, ConsentBox) {
  Proposal without = Propose("mods.install", R"({"eula":false})");
  EXPECT_FALSE(without.consent);
  // Needs neither a second confirmation nor a tick: the level is W, and the consent condition was
  // false for these arguments.
  ASSERT_TRUE(reg_.ConfirmWith({}, without.id, false, false, Ui()));

  Proposal p = Propose("mods.install", R"({"eula":true,"n":1.50})");
  ASSERT_TRUE(p.consent);
  EXPECT_EQ(p.plan->summary, "安装模组");
  EXPECT_TRUE(p.ToJsonText().find(R"("consent":{"param":"agreeEula","text":"我同意最终用户许可协议","url":"https://example.invalid/eula"})") != std::string::npos);
  EXPECT_EQ(Err(reg_.ConfirmWith({}, p.id, false, false, Ui())), "400 需要先勾选「我同意最终用户许可协议」");
  ASSERT_TRUE(reg_.ConfirmWith({}, p.id, false, true, Ui()));
  // The ticked box reaches the run as an added argument, and 1.50 keeps its spelling although the
  // arguments were parsed and encoded again.
  EXPECT_EQ(runs_.back(), R"({"agreeEula":true,"eula":true,"n":1.50})");
  EXPECT_TRUE(LogLines().back().find(R"("args":{"agreeEula":true,"eula":true,"n":1.50})") !=
              std::string::npos);
}

TEST_F(ProposalTest, RejectTrimsReason) {
  Proposal p = Propose();
  EXPECT_EQ(reg_.Reject(Bot(), p.id, "x").error().message, "提案只能由人处理");
  // The spaces and the line break are trimmed first, which leaves 250 characters of three bytes
  // each. The limit counts characters, not bytes, so 200 stay and the ellipsis follows.
  std::string reason = "  ";
  for (int i = 0; i < 250; ++i) reason += "不";
  reason += "\n";
  ASSERT_TRUE(reg_.Reject(Ui(), p.id, reason));
  std::string want;
  for (int i = 0; i < 200; ++i) want += "不";
  want += "…";
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_[0].outcome, "rejected");
  EXPECT_EQ(heard_[0].reason, want);
  EXPECT_TRUE(LogLines().back().find(R"("event":"reject")") != std::string::npos);
  EXPECT_TRUE(LogLines().back().find(R"("reason":")" + want + "\"") != std::string::npos);
  EXPECT_EQ(reg_.Reject(Ui(), p.id, "x").error().status, 404);

  Proposal q = Propose();
  ASSERT_TRUE(reg_.Reject(Ui(), q.id, " \t "));
  EXPECT_EQ(heard_.back().reason, "");
}

TEST_F(ProposalTest, AtMostHundredWaitSessionsFilter) {
  Proposal first = Propose("world.delete", R"({"inst":"s1"})", Bot("a"));
  // With the first one this makes 100 proposals: the odd i from 1 to 99 give session b 50, and the
  // even ones give a 49 more. The clock moves each time so that the creation times differ and the
  // oldest is unambiguous.
  for (int i = 1; i < 100; ++i) {
    clock_.Advance(1ms);
    Propose("world.delete", R"({"inst":"s1"})", Bot(i % 2 ? "b" : "a"));
  }
  EXPECT_EQ(reg_.Pending("").size(), 100u);
  clock_.Advance(1ms);
  Propose();
  EXPECT_EQ(reg_.Pending("").size(), 100u);
  EXPECT_EQ(Err(reg_.ConfirmWith({}, first.id, true, false, Ui())),
            "404 提案不存在，或者已经处理过了");
  // Pushing out the oldest proposal to make room is silent; listeners hear nothing of it.
  EXPECT_TRUE(heard_.empty());
  auto b = reg_.Pending("b");
  ASSERT_EQ(b.size(), 50u);
  for (size_t i = 1; i < b.size(); ++i) EXPECT_LT(b[i - 1].created, b[i].created);
  EXPECT_TRUE(reg_.Pending("nobody").empty());
}

TEST_F(ProposalTest, ConcurrentConfirmationsRunOnce) {
  Proposal p = Propose();
  std::atomic<int> ok = 0, gone = 0;
  {
    // The inner block ends by joining the threads, so the counters and runs_ are read after all
    // four have finished. runs_ has no lock; the test relies on a single thread reaching the run.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&] {
        auto r = reg_.ConfirmWith({}, p.id, true, false, Ui());
        (r ? ok : gone)++;
      });
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(gone, 3);
  EXPECT_EQ(runs_.size(), 1u);
}

TEST_F(ProposalTest, FailedRunIsToldAsFailed) {
  fail_run_ = true;
  Proposal p = Propose();
  EXPECT_EQ(Err(reg_.ConfirmWith({}, p.id, true, false, Ui())), "409 服务器正在运行");
  // A failed run uses up the proposal just as a successful one does, and listeners are told once.
  ASSERT_EQ(heard_.size(), 1u);
  EXPECT_EQ(heard_[0].outcome, "failed");
  EXPECT_TRUE(LogLines().back().find(R"("ok":false,"err":"服务器正在运行")") != std::string::npos);
}

}  // namespace
}  // namespace qv::ops
