// The model connection against a scripted provider on loopback: the request loop, the reader's
// limits and timers, both protocols' streaming, conversations and the pure helpers.
#include <gtest/gtest.h>

#include <thread>

#include "ai/client.h"
#include "ai/conversation.h"
#include "ai/presets.h"
#include "ai/prices.h"
#include "ai/url.h"
#include "fixtures/fakes/ai_fake.h"

namespace qv::ai {
namespace {

using fakes::AIFake;
using fakes::Reply;
using std::chrono::milliseconds;

// The protocol, base URL, model and streaming flag are overwritten whatever the caller passes in.
// A non-empty key is kept, as are fields such as idle_timeout or echo, so a test sets just those.
// The expectation on creation is non-fatal, and the result is dereferenced right after it.
std::shared_ptr<Client> NewOpenAI(const std::string& base, Config c = {}) {
  c.protocol = "openai";
  c.base_url = base;
  c.key = c.key.empty() ? "sk-test-0123456789" : c.key;
  c.model = "m1";
  c.stream = true;
  auto r = Client::New(c);
  EXPECT_TRUE(r.has_value());
  return *r;
}

// The returned conversation already holds one user message, so it can go straight to Chat. It is a
// separate object from the client, and tests that need a second round must add the reply to it
// themselves.
Conversation Asked(Client& c, std::string q = "你好", std::vector<Tool> tools = {}) {
  auto conv = c.NewConversation("系统", std::move(tools));
  EXPECT_TRUE(conv.has_value());
  EXPECT_TRUE(conv->AddUser(q).has_value());
  return *conv;
}

TEST(RequestLoop, RetriesDowngradesAndGivesUp) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;
    size_t requests;
    bool ok;
    std::string text_or_error;
  };
  // This server is the redirect target and gets no scripted reply. The zero count at the end of
  // the test proves that the 302 was not followed, so neither the key nor the conversation reached
  // the other port.
  AIFake other;
  other.Start();
  // In each row, requests counts the first attempt as well as the repeats. The last field is the
  // exact reply text when ok is true, and otherwise a fragment of the error.
  std::vector<Case> cases = {
      {"503 twice then 200",
       {fakes::ErrorReply(503, "busy"), fakes::ErrorReply(503, "busy"),
        fakes::OpenAIStream({"好"})},
       3,
       true,
       "好"},
      {"429 with a quota word",
       {fakes::ErrorReply(429, "You exceeded your current quota", "insufficient_quota")},
       1,
       false,
       "服务商那边的额度用完了"},
      {"302 to another port",
       {Reply::Redirect(other.BaseUrl() + "/v1/chat/completions", 302)},
       1,
       false,
       "HTTP 302"},
      {"400 naming stream_options",
       {fakes::ErrorReply(400, "Unrecognized request argument: stream_options"),
        fakes::OpenAIStream({"ok"})},
       2,
       true,
       "ok"},
      {"cut after text",
       {fakes::OpenAIStream({"半句"}, {}, /*done=*/false)},
       1,
       false,
       "回复中途断开：连接被关闭"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AIFake fake;
    for (auto& r : tc.replies) fake.Push(r);
    fake.Start();
    auto c = NewOpenAI(fake.BaseUrl() + "/v1");
    auto conv = Asked(*c);
    std::vector<std::string> retries;
    // Only retry events are recorded, so the list shows which repeats were announced to the user.
    auto reply = c->Chat(Context(), conv, [&](const Event& e) {
      if (e.type == "retry") retries.push_back(e.hint);
    });
    auto reqs = fake.Chats();
    EXPECT_EQ(reqs.size(), tc.requests);
    if (tc.ok) {
      ASSERT_TRUE(reply.ok()) << reply.error->message;
      EXPECT_EQ(reply.result->text, tc.text_or_error);
    } else {
      ASSERT_FALSE(reply.ok());
      // Message and hint are searched as one string, because a row may name wording from either of
      // them.
      EXPECT_NE((reply.error->message + HintOf(*reply.error)).find(tc.text_or_error),
                std::string::npos)
          << reply.error->message;
    }
    if (tc.name == "503 twice then 200") {
      ASSERT_EQ(reqs.size(), 3u);
      // No retry_delay is set here, so the default applies: the gap before the second request is
      // about one second and the gap before the third about two. The bounds sit 100 ms lower to
      // leave room for timer slack.
      EXPECT_GE(reqs[1].time - reqs[0].time, milliseconds(900));
      EXPECT_GE(reqs[2].time - reqs[1].time, milliseconds(1900));
      EXPECT_EQ(retries.size(), 2u);
    }
    if (tc.name == "400 naming stream_options") {
      ASSERT_EQ(reqs.size(), 2u);
      // The repeated request must drop the option that the server refused. This counts as a second
      // request but not as a retry event, so the retries list stays empty.
      EXPECT_NE(reqs[0].body.find("stream_options"), std::string::npos);
      EXPECT_EQ(reqs[1].body.find("stream_options"), std::string::npos);
      EXPECT_TRUE(retries.empty());
    }
    if (tc.name == "cut after text") {
      // A failed reply can still carry a result. The text that arrived before the cut is kept and
      // marked partial, and the request is not repeated.
      ASSERT_TRUE(reply.result.has_value());
      EXPECT_TRUE(reply.result->partial);
      EXPECT_EQ(reply.result->text, "半句");
    }
  }
  EXPECT_EQ(other.Chats().size(), 0u);
}

TEST(Reader, TimersAndLongLines) {
  // Headers at once, then silence.
  {
    AIFake fake;
    Reply r;
    r.content_type = "text/event-stream";
    // The 5000 ms hold is far longer than the 400 ms idle timeout set below, so the timer ends the
    // wait and not the server.
    r.hold = milliseconds(5000);
    // The same reply is queued three times so that repeated attempts meet the same silence, and
    // the 1 ms retry delay keeps them from slowing the test.
    for (int i = 0; i < 3; ++i) fake.Push(r);
    fake.Start();
    Config cfg;
    cfg.idle_timeout = milliseconds(400);
    cfg.retry_delay = milliseconds(1);
    auto c = NewOpenAI(fake.BaseUrl(), cfg);
    auto conv = Asked(*c);
    auto reply = c->Chat(Context(), conv, nullptr);
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error->message.find("长时间没有收到新数据"), std::string::npos)
        << reply.error->message;
  }
  // Nothing at all, not even headers.
  {
    AIFake fake;
    Reply r = fakes::OpenAIStream({"late"});
    // Here the delay comes before the headers, which must produce a different message from silence
    // after the headers, although both cases use the same idle_timeout.
    r.delay = milliseconds(3000);
    for (int i = 0; i < 3; ++i) fake.Push(r);
    fake.Start();
    Config cfg;
    cfg.idle_timeout = milliseconds(400);
    cfg.retry_delay = milliseconds(1);
    auto c = NewOpenAI(fake.BaseUrl(), cfg);
    auto conv = Asked(*c);
    auto reply = c->Chat(Context(), conv, nullptr);
    ASSERT_FALSE(reply.ok());
    EXPECT_NE(reply.error->message.find("等待响应超时"), std::string::npos) << reply.error->message;
  }
  // A 17 MiB line: no retry.
  {
    AIFake fake;
    Reply r;
    r.content_type = "text/event-stream";
    std::string big = "data: " + std::string(17u << 20, 'x');
    // The line is sent in 1 MiB pieces: 17 full ones and a last one of 6 bytes, since the "data: "
    // prefix pushes the total over 17 MiB. No newline follows, so the reader has to give up on an
    // unfinished line.
    for (size_t i = 0; i < big.size(); i += 1 << 20)
      r.chunks.push_back({{}, big.substr(i, 1 << 20)});
    fake.Push(r);
    fake.Start();
    auto c = NewOpenAI(fake.BaseUrl());
    auto conv = Asked(*c);
    auto reply = c->Chat(Context(), conv, nullptr);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error->message, "SSE 单行过长");
    EXPECT_EQ(fake.Chats().size(), 1u);
  }
}

TEST(Reader, EventStreamFormat) {
  std::vector<std::pair<std::string, std::string>> got;
  SSEReader r([&](std::string_view n, std::string_view d) {
    got.emplace_back(std::string(n), std::string(d));
    return Ok();
  });
  // One input covers several rules: CRLF and LF line ends, a skipped comment line, data lines
  // joined by a newline, and one space removed after the colon, so "data:  c" keeps its second
  // space. An event name without data is still delivered, with empty data.
  ASSERT_TRUE(
      r.Feed("data:a\r\n\r\n: comment\ndata: b\ndata:  c\n\nevent: only\n\nid: 1\ndata: tail")
          .has_value());
  // The last event has no blank line after it, so it is delivered by End and not by Feed. Without
  // this call there would be three events.
  ASSERT_TRUE(r.End().has_value());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].second, "a");
  EXPECT_EQ(got[1].second, "b\n c");
  EXPECT_EQ(got[2].first, "only");
  EXPECT_EQ(got[2].second, "");
  EXPECT_EQ(got[3].second, "tail");
  SSEReader big([](std::string_view, std::string_view) { return Ok(); });
  // A comment line yields no event, yet its 5 MiB still count against the limit.
  auto st = big.Feed(":" + std::string(5u << 20, 'c') + "\n");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(code::kTooMuch));
}

TEST(Budget, ReplyAndTurnLimits) {
  AIFake fake;
  fake.Push(fakes::OpenAIStream({std::string(600, 'a'), std::string(500, 'b')}));
  fake.Start();
  auto c = NewOpenAI(fake.BaseUrl());
  // The two pieces are 600 and 500 bytes. The first fits under 1000 and the second brings the sum
  // to 1100, so the failure comes after text has arrived, and the error matches both kTooMuch and
  // kInterrupted.
  c->response_limit = 1000;
  auto conv = Asked(*c);
  auto reply = c->Chat(Context(), conv, nullptr);
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error->Is(code::kTooMuch));
  EXPECT_TRUE(reply.error->Is(code::kInterrupted));
  // A context resumed with 40 MiB already used reads back as exactly kTurnBudget, so nothing is
  // left for the turn.
  auto spent = ResumeResponseBudget(Context(), int64_t(40) << 20);
  EXPECT_EQ(ResponseBytes(spent), kTurnBudget);
  auto again = c->Chat(spent, conv, nullptr);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error->Is(code::kTooMuch));
  // The count is still one: the second Chat failed on the spent budget before it sent a request.
  EXPECT_EQ(fake.Chats().size(), 1u);
}

TEST(OpenAI, ToolCallsUsageAndHistory) {
  AIFake fake;
  fake.Start();
  // The base URL ends in a slash on purpose; the path checked below must not contain a doubled
  // one. No reply is pushed, so the fake answers by itself, first with a tool call and then with
  // text.
  auto c = NewOpenAI(fake.BaseUrl() + "/v1/", Config{.echo = "on"});
  auto conv = Asked(*c, "ping", {{"quarvane_ping", "", R"({"type":"object"})"}});
  std::vector<std::string> types;
  auto reply = c->Chat(Context(), conv, [&](const Event& e) { types.push_back(e.type); });
  ASSERT_TRUE(reply.ok()) << reply.error->message;
  ASSERT_EQ(reply.result->tool_calls.size(), 1u);
  EXPECT_EQ(reply.result->tool_calls[0].args, R"({"ok":true})");
  EXPECT_EQ(reply.result->stop, "tool_use");
  EXPECT_EQ(reply.result->usage.input, 20);
  EXPECT_EQ(reply.result->reasoning, "想一想");
  // The arguments arrive in two pieces and are joined in the result. The tool_done event must come
  // after everything else.
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_delta"), 2);
  EXPECT_EQ(types.back(), "tool_done");
  EXPECT_EQ(fake.Chats()[0].path, "/v1/chat/completions");
  EXPECT_EQ(fake.Chats()[0].Header("Authorization"), "Bearer sk-test-0123456789");
  ASSERT_TRUE(conv.AddResult(*reply.result).has_value());
  // While a tool call is unanswered, a user message is refused. Once the results are added, the
  // conversation can be sent again.
  EXPECT_FALSE(conv.AddUser("again").has_value());
  ASSERT_TRUE(conv.AddToolResults({{"call_ping", "{\"ok\":true}"}}).has_value());
  auto second = c->Chat(Context(), conv, nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.result->text, "连接正常");
  // The history keeps the reasoning (echo on) and is sent as stored.
  EXPECT_NE(fake.Chats()[1].body.find(R"("reasoning_content":"想一想")"), std::string::npos);
}

TEST(Claude, ThinkingSignatureAndHeaders) {
  AIFake fake;
  fake.Start();
  Config cfg;
  cfg.protocol = "anthropic";
  cfg.base_url = fake.BaseUrl();
  cfg.key = "relay-key-123456";
  cfg.model = "claude-x";
  cfg.stream = true;
  auto c = *Client::New(cfg);
  auto conv = Asked(*c, "ping", {{"quarvane_ping", "测试", R"({"type":"object"})"}});
  auto reply = c->Chat(Context(), conv, nullptr);
  ASSERT_TRUE(reply.ok()) << reply.error->message;
  EXPECT_EQ(reply.result->reasoning, "调用工具");
  ASSERT_EQ(reply.result->tool_calls.size(), 1u);
  auto req = fake.Chats()[0];
  EXPECT_EQ(req.path, "/v1/messages");
  EXPECT_EQ(req.Header("x-api-key"), "relay-key-123456");
  // For this base URL the key is sent in both header forms, x-api-key and Authorization.
  EXPECT_EQ(req.Header("Authorization"), "Bearer relay-key-123456");
  EXPECT_EQ(req.Header("anthropic-version"), "2026-10-21");
  ASSERT_TRUE(conv.AddResult(*reply.result).has_value());
  ASSERT_TRUE(conv.AddToolResults({{"toolu_1", "{\"ok\":true}"}}).has_value());
  ASSERT_TRUE(c->Chat(Context(), conv, nullptr).ok());
  std::string second = fake.Chats()[1].body;
  // The signature and its thinking text must return unchanged in the second request, which shows
  // that the stored assistant message is what gets sent.
  EXPECT_NE(second.find(R"("signature":"SIG-abc123==")"), std::string::npos) << second;
  EXPECT_NE(second.find(R"("thinking":"调用工具")"), std::string::npos);
}

TEST(Conversation, OrderAndDocument) {
  auto conv = *NewConversation(
      "openai", "", {{"a", "", "{}"}, {"b-2_x", "d", R"({ "type" : "object" })"}}, false, true);
  // Three tool lists are refused: a name outside ASCII, the same name twice, and a schema that is
  // an array instead of an object.
  EXPECT_FALSE(NewConversation("openai", "", {{"有", "", "{}"}}, false, false).has_value());
  EXPECT_FALSE(
      NewConversation("openai", "", {{"a", "", "{}"}, {"a", "", "{}"}}, false, false).has_value());
  EXPECT_FALSE(NewConversation("openai", "", {{"a", "", "[]"}}, false, false).has_value());
  EXPECT_FALSE(conv.AddUser("  ").has_value());
  ASSERT_TRUE(conv.AddUser(" q ").has_value());
  Result r;
  r.protocol = "openai";
  r.message = R"({"content":null,"role":"assistant","tool_calls":[]})";
  // The calls are filled in by hand, and these ids are what the tool results below are matched
  // against.
  r.tool_calls = {{.id = "1", .name = "a"}, {.id = "2", .name = "b-2_x"}};
  ASSERT_TRUE(conv.AddResult(r).has_value());
  // A refused batch must leave the conversation as it was, because the next call adds results for
  // the same ids and has to succeed.
  EXPECT_EQ(conv.AddToolResults({{"1", "x"}, {"1", "y"}}).error().message,
            "工具调用 1 的结果交了两次");
  ASSERT_TRUE(conv.AddToolResults({{"2", "", true}, {"1", "x"}}).has_value());
  // With an empty system prompt, index 0 is the user message, 1 the assistant message, and 2 and 3
  // the tool results. Call 2 sits at index 3 although it was handed in first, so results are
  // stored in the order of the calls.
  EXPECT_NE(conv.Messages()[3].find("工具执行出错：（没有输出）"), std::string::npos);
  EXPECT_NE(conv.Messages()[3].find(R"("name":"b-2_x")"), std::string::npos);
  std::string doc = conv.SaveText();
  auto back = Conversation::Load(doc);
  ASSERT_TRUE(back.has_value());
  // Saving a loaded conversation must give the same bytes as the first save.
  EXPECT_EQ(back->SaveText(), doc);
  EXPECT_NE(doc.find(R"("kinds":"AQIDAw==")"), std::string::npos);
  EXPECT_EQ(Conversation::Load(R"({"v":2,"proto":"openai"})").error().message,
            "会话文件坏了：格式不对");
}

TEST(Helpers, ErrorsArgsScrubAndURLs) {
  EXPECT_EQ(APIError{.status = 418}.Text(), "服务商返回错误（HTTP 418）");
  EXPECT_EQ(APIError{.status = 418}.Hint(), "");
  // A 429 is normally worth repeating, but wording about an empty balance turns that off, since
  // waiting does not help.
  APIError quota{.status = 429, .message = "余额不足"};
  EXPECT_FALSE(quota.Retryable());
  // The message matches two topics, context length and reasoning_content, and the context length
  // hint must win.
  APIError ctx_long{.status = 400, .message = "maximum context length; reasoning_content"};
  EXPECT_EQ(ctx_long.Hint(), "对话太长，超过了模型能读的长度。开一个新会话再问");
  APIError auth{.status = 401, .type = "t", .message = "m"};
  EXPECT_EQ(auth.Text(), "Key 不对或已失效（HTTP 401，t）：m");
  // The key-like string and the exact key passed in are both masked. The shorter "sk-abc1234"
  // stays, as it is neither the given key nor long enough to be taken for one.
  EXPECT_EQ(Scrub("key sk-abcdefgh12 and xyz12345 and sk-abc1234", "xyz12345"),
            "key *** and *** and sk-abc1234");
  // The number keeps its spelling 1.50, while the spaces around it are dropped.
  EXPECT_EQ(ParseArgs(R"( {"a": 1.50} )").first, R"({"a":1.50})");
  EXPECT_EQ(ParseArgs("[1]").second, "参数应为 JSON 对象");
  EXPECT_EQ(ParseArgs(R"({"a":1} x)").second, "参数不是合法的 JSON：对象后面还有多余内容");
  EXPECT_EQ(MustJSON(Json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
  // Scheme and host are compared without regard to case, port 0443 equals the https default of
  // 443, and the path plays no part.
  EXPECT_TRUE(SameSite("HTTPS://API.Example.com:0443/x", "https://api.example.com/y"));
  EXPECT_FALSE(ParseBaseURL("api.example.com").has_value());
  EXPECT_FALSE(ParseBaseURL("https://h:65536").has_value());
  EXPECT_FALSE(ParseBaseURL("https://h/?a=1").has_value());
  EXPECT_TRUE(KeyWouldLeakOverHTTP("http://example.com/v1"));
  // Loopback, private ranges and localhost may use plain http, and https passes for a public host.
  for (auto local : {"http://127.0.0.2", "http://localhost:1", "http://10.1.2.3", "http://[::1]:8",
                     "http://172.20.0.1", "http://192.168.1.1", "https://example.com"}) {
    EXPECT_FALSE(KeyWouldLeakOverHTTP(local)) << local;
  }
  auto mimo = *PresetByID("mimo");
  // Matching ignores the case of the host and a trailing slash, and the path selects the variant
  // with the other protocol.
  auto alt = mimo.MatchURL("https://API.XIAOMIMIMO.COM/anthropic/");
  ASSERT_TRUE(alt);
  EXPECT_EQ(alt->protocol, "anthropic");
  EXPECT_NE(KeyWarning("https://token-plan-cn.xiaomimimo.com/v1", " sk-abc ", mimo), "");
  EXPECT_EQ(KeyWarning("https://api.xiaomimimo.com/other", "sk-abc", mimo), "");
  EXPECT_FALSE(PresetByID("Custom"));
}

TEST(Prices, ParseTiersAndCost) {
  auto list = ParsePrices(fakes::PriceList(25));
  ASSERT_TRUE(list.has_value()) << list.error().message;
  EXPECT_FALSE(list->contains("text-embedding-fake"));
  EXPECT_FALSE(list->contains("sample_spec"));
  auto few = ParsePrices(fakes::PriceList(18));
  // An argument of 18 produces 19 valid models, which is still below the minimum. The 25 used
  // above is enough.
  EXPECT_EQ(few.error().message, "价格文件里有效的对话模型太少（19 个）");
  auto one = ParsePrices(
      R"({"x":{"mode":"chat","litellm_provider":"p","input_cost_per_token":0.000003,)"
      R"("output_cost_per_token":0.000015,"input_cost_per_token_above_200k_tokens":0.000006}})");
  EXPECT_FALSE(one.has_value());  // too few, but the entry itself is checked below
  Price p{.provider = "p",
          .input = 0.000003,
          .output = 0.000015,
          .tiers = {Tier{.from = 200001, .input = 0.000006, .output = 0.000015}}};
  EXPECT_NEAR(p.Cost(Usage{.input = 200000, .output = 1000}), 0.615, 1e-9);
  // One token past the threshold moves the whole input to the tier rate: 200001 × 0.000006 =
  // 1.200006, plus 0.015 for output. At exactly 200000 the base rate gives 0.6 + 0.015 = 0.615.
  EXPECT_NEAR(p.Cost(Usage{.input = 200001, .output = 1000}), 1.200006 + 0.015, 1e-9);
  Price r{.provider = "p", .input = 0, .output = 0.000002, .reasoning = 0.00001};
  // Reasoning tokens are part of the output count, so 30 of the 100 are charged at the reasoning
  // rate and the other 70 at the output rate, 0.00044 in total.
  EXPECT_NEAR(r.Cost(Usage{.output = 100, .reasoning = 30}), 30 * 0.00001 + 70 * 0.000002, 1e-12);
}

}  // namespace
}  // namespace qv::ai
