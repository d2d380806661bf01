/*
 * Checks both fast chunk readers against reference readers that build a whole JSON document. Two
 * tables give chunks with the route they must take, and where both readers return a value their
 * fields must be equal. A third test damages seed chunks with a fixed pseudo-random sequence and
 * checks the ones a fast reader accepts. The reference readers stand for what the protocol code
 * makes of a chunk, so a change to that code's rules has to be made in them too.
 */
#include "ai/fastdelta.h"

#include <gtest/gtest.h>

#include "ai/types.h"
#include "base/json.h"

namespace qv::ai {
namespace {

// What the full parse makes of a chunk, by the rules the protocol readers apply to its document.
std::optional<ChatDelta> FullChat(std::string_view data) {
  Json j = qv::ParseJsonOrDiscarded<Json>(data);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto str = [](const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ChatDelta d;
  // Set only for a string, so an absent model stays distinct from an empty one when the optionals
  // are compared.
  if (auto m = j.find("model"); m != j.end() && m->is_string()) d.model = m->get<std::string>();
  if (auto chs = j.find("choices"); chs != j.end() && chs->is_array() && !chs->empty()) {
    // Only the first choice is read. That is enough here, since the fast reader gives up on a
    // second one and the fields are then not compared.
    const Json& ch = (*chs)[0];
    d.has_choice = ch.is_object();
    if (d.has_choice) {
      Json m = Json::object();
      // A message object wins over a delta. In the table's "message" case this reads "a", where
      // the delta alone would give "b", so the fast reader has to refuse such a chunk.
      if (ch.contains("message") && ch["message"].is_object()) {
        m = ch["message"];
      } else if (ch.contains("delta") && ch["delta"].is_object()) {
        m = ch["delta"];
      }
      d.reasoning_content = str(m, "reasoning_content");
      d.reasoning = str(m, "reasoning");
      d.content = str(m, "content");
      d.finish = str(ch, "finish_reason");
    }
  }
  return d;
}

// The reference for a messages-protocol event. It returns nullopt both for broken JSON and for
// other event types, so a missing value does not by itself mean invalid input.
std::optional<BlockDelta> FullBlock(std::string_view data) {
  Json j = qv::ParseJsonOrDiscarded<Json>(data);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  if (RawText(j.value("type", Json())) != "content_block_delta") return std::nullopt;
  BlockDelta d;
  // An index that is missing or not an integer counts as 0: 1.0 gives 0 here, so the fast reader
  // must not turn it into 1.
  d.index = j.contains("index") && j["index"].is_number_integer() ? j["index"].get<int64_t>() : 0;
  Json delta = j.value("delta", Json());
  // A delta of another type still yields a value, with only the index set, while the fast reader
  // gives such an event up.
  if (!delta.is_object()) return d;
  d.type = RawText(delta.value("type", Json()));
  d.text = RawText(delta.value("text", Json()));
  d.thinking = RawText(delta.value("thinking", Json()));
  d.signature = RawText(delta.value("signature", Json()));
  d.partial_json = RawText(delta.value("partial_json", Json()));
  return d;
}

// How a chunk must fare: read fast (and equal to the full parse), left to the full parse which
// reads it, or left to the full parse which refuses it too.
enum Want { kFast, kFull, kInvalid };

// Runs each chunk through both readers. kFast needs a value from both, kFull only from the
// reference, and kInvalid from neither, so a chunk that the fast reader accepts unexpectedly fails
// the test as much as one it wrongly refuses.
TEST(FastDelta, ChatChunksReadAsTheFullParseReadsThem) {
  struct Case {
    std::string name, data;
    Want want;
  };
  const std::vector<Case> cases = {
      {"bare", R"({"choices":[{"delta":{"content":"Hello"}}]})", kFast},
      {"provider's full shape",
       R"({"id":"c-1","object":"chat.completion.chunk","created":1718345013,"model":"deepseek-chat",)"
       R"("system_fingerprint":"fp_a","choices":[{"index":0,"delta":{"role":"assistant","content":" world"},)"
       R"("logprobs":null,"finish_reason":null}],"usage":null})",
       kFast},
      {"reasoning",
       R"({"choices":[{"delta":{"content":null,"reasoning_content":"想一想","reasoning":"r"}}]})",
       kFast},
      {"escapes",
       R"({"choices":[{"delta":{"content":"q\"b\\s\/\b\f\n\r\t\u00e9\u4F60\u0000end"}}]})", kFast},
      {"surrogate pair", R"({"choices":[{"delta":{"content":"\ud83d\ude00 \uD83C\uDF89"}}]})",
       kFast},
      {"raw UTF-8", "{\"choices\":[{\"delta\":{\"content\":\"你好😀ü\"}}]}", kFast},
      {"odd spacing",
       " {\n\t\"choices\" : [ {\r\n \"delta\" :{ \"content\" :\"x\" } , \"finish_reason\":null } ] "
       "}\n",
       kFast},
      {"finish", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", kFast},
      {"no choices", R"({"choices":[],"usage":null,"model":""})", kFast},
      {"nested extras",
       R"({"choices":[{"delta":{"content":"x","extra":{"a":[1,2.5e3,-0,1E-7,true,false,null,"s"]}}}],"meta":{"x":[]}})",
       kFast},
      {"content not a string",
       R"({"choices":[{"delta":{"content":5,"reasoning":{"a":1}}}],"model":7})", kFast},
      {"delta not an object", R"({"choices":[{"delta":"x","finish_reason":"length"}]})", kFast},
      {"tool calls",
       R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{"}}]}}]})",
       kFull},
      {"usage", R"({"choices":[],"usage":{"prompt_tokens":3}})", kFull},
      {"error", R"({"error":{"message":"bad"}})", kFull},
      {"two choices", R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})",
       kFull},
      {"message", R"({"choices":[{"message":{"content":"a"},"delta":{"content":"b"}}]})", kFull},
      {"repeated key", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", kFull},
      {"escaped key", R"({"choices":[{"delta":{"con\u0074ent":"a"}}]})", kFull},
      {"lone high surrogate", R"({"choices":[{"delta":{"content":"\ud83dx"}}]})", kInvalid},
      {"lone low surrogate", R"({"choices":[{"delta":{"content":"\ude00"}}]})", kInvalid},
      {"high then non-low", R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})", kInvalid},
      {"invalid byte", "{\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}", kInvalid},
      {"overlong", "{\"choices\":[{\"delta\":{\"content\":\"\xc0\xaf\"}}]}", kInvalid},
      {"encoded surrogate", "{\"choices\":[{\"delta\":{\"content\":\"\xed\xa0\x80\"}}]}", kInvalid},
      {"cut sequence", "{\"choices\":[{\"delta\":{\"content\":\"\xe4\xbd\"}}]}", kInvalid},
      {"control character", "{\"choices\":[{\"delta\":{\"content\":\"a\x01\"}}]}", kInvalid},
      {"bad escape", R"({"choices":[{"delta":{"content":"\x"}}]})", kInvalid},
      {"leading zero", R"({"created":01,"choices":[]})", kInvalid},
      {"bare dot", R"({"created":1.,"choices":[]})", kInvalid},
      {"trailing comma", R"({"choices":[],})", kInvalid},
      {"trailing text", R"({"choices":[]} x)", kInvalid},
      {"cut short", R"({"choices":[{"delta":{"content":"ab)", kInvalid},
      {"not an object", R"([{"choices":[]}])", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fast = FastChatDelta(c.data);
    auto full = FullChat(c.data);
    EXPECT_EQ(fast.has_value(), c.want == kFast);
    EXPECT_EQ(full.has_value(), c.want != kInvalid);
    // The expectations above do not stop the test, so a missing value must be skipped before it is
    // dereferenced.
    if (!fast || !full) continue;
    EXPECT_EQ(fast->model, full->model);
    EXPECT_EQ(fast->has_choice, full->has_choice);
    EXPECT_EQ(fast->content, full->content);
    EXPECT_EQ(fast->reasoning_content, full->reasoning_content);
    EXPECT_EQ(fast->reasoning, full->reasoning);
    EXPECT_EQ(fast->finish, full->finish);
  }
}

// Damaged copies of common chunks: whatever the fast reader takes, the full parse reads the same.
TEST(FastDelta, DamagedChunksNeverReadDifferently) {
  // The first two seeds are chat chunks, the third a messages event. Between them they hold
  // escapes, a surrogate pair, raw UTF-8 and nulls, so small damage lands on parts where two
  // parsers could easily disagree.
  const std::vector<std::string> seeds = {
      R"({"id":"c","created":17,"model":"m","choices":[{"index":0,"delta":{"content":"a\"\u4f60\ud83d\ude00"},"finish_reason":null}],"usage":null})",
      "{\"choices\":[{\"delta\":{\"reasoning_content\":\"你好\",\"content\":null},\"logprobs\":"
      "null}]}",
      R"({"type":"content_block_delta","index":12,"delta":{"type":"text_delta","text":"x\n\t\u00e9"}})",
  };
  // Bytes that matter to the grammar: quotes, brackets, digits, hex and escape letters, a newline,
  // and pieces of UTF-8 such as \xc3 and \xa9, which form a valid character only together and in
  // that order.
  const std::string alphabet = "\"\\u{}[],:0189.-eEdDcCfnlt \n\xff\xc3\xa9\xed\xe4";
  // The start value is fixed, so each run makes the same chunks and a failure can be repeated. It
  // must not be 0, because the shifts and xors below would then give 0 for ever.
  std::uint64_t x = 88172645463325252ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 3000; ++round) {
      std::string d = seed;
      // One to three edits, each on the result of the one before. Three seeds of 3000 rounds make
      // 9000 chunks.
      for (int k = 1 + static_cast<int>(next() % 3); k > 0; --k) {
        // The position may equal the length, which suits an insertion at the end; erasing and
        // replacing check for it and then do nothing.
        std::size_t at = next() % (d.size() + 1);
        char c = alphabet[next() % alphabet.size()];
        switch (next() % 3) {
          case 0:
            d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), c);
            break;
          case 1:
            if (at < d.size()) d.erase(at, 1);
            break;
          default:
            if (at < d.size()) d[at] = c;
            break;
        }
      }
      SCOPED_TRACE(d);
      // A refused chunk needs no check, since the caller would parse it in full. An accepted one
      // must also be accepted by the reference, and ASSERT ends the test at the first difference,
      // with the damaged chunk in the trace.
      if (auto fast = FastChatDelta(d)) {
        auto full = FullChat(d);
        ASSERT_TRUE(full.has_value());
        ASSERT_EQ(fast->model, full->model);
        ASSERT_EQ(fast->has_choice, full->has_choice);
        ASSERT_EQ(fast->content, full->content);
        ASSERT_EQ(fast->reasoning_content, full->reasoning_content);
        ASSERT_EQ(fast->reasoning, full->reasoning);
        ASSERT_EQ(fast->finish, full->finish);
      }
      // A chat seed lacks the event type and is refused here, whereas the chat reader above can
      // accept a messages event as a chunk without choices.
      if (auto fast = FastBlockDelta(d)) {
        auto full = FullBlock(d);
        ASSERT_TRUE(full.has_value());
        ASSERT_EQ(fast->index, full->index);
        ASSERT_EQ(fast->type, full->type);
        ASSERT_EQ(fast->text, full->text);
      }
    }
  }
}

// The same three routes for the messages reader. The rows cover each text field, keys out of
// order, and an index that is missing, negative or a float.
TEST(FastDelta, MessagesChunksReadAsTheFullParseReadsThem) {
  struct Case {
    std::string name, data;
    Want want;
  };
  const std::vector<Case> cases = {
      {"text",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
       kFast},
      {"thinking",
       R"({"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"嗯"}})",
       kFast},
      {"signature",
       R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"EqQ="}})",
       kFast},
      {"tool input",
       R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":"{\"a\":"}})",
       kFast},
      {"escapes and pairs",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\"\u4f60\ud83d\ude00\n"}})",
       kFast},
      {"no index, keys reordered",
       " {\"delta\": {\"text\":\"x\" "
       ",\"type\":\"text_delta\"},\n\"type\":\"content_block_delta\"} ",
       kFast},
      {"negative index",
       R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"x"}})",
       kFast},
      {"text not a string",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":[1]}})",
       kFast},
      {"citations",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{}}})",
       kFull},
      {"index as a float",
       R"({"type":"content_block_delta","index":1.0,"delta":{"type":"text_delta","text":"x"}})",
       kFull},
      {"repeated type", R"({"type":"content_block_delta","type":"content_block_delta","delta":{}})",
       kFull},
      {"delta not an object", R"({"type":"content_block_delta","index":0,"delta":null})", kFull},
      {"invalid byte",
       "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\xfe\"}}",
       kInvalid},
      {"lone surrogate",
       R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"\udc00"}})", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fast = FastBlockDelta(c.data);
    auto full = FullBlock(c.data);
    EXPECT_EQ(fast.has_value(), c.want == kFast);
    EXPECT_EQ(full.has_value(), c.want != kInvalid);
    if (!fast || !full) continue;
    EXPECT_EQ(fast->index, full->index);
    EXPECT_EQ(fast->type, full->type);
    EXPECT_EQ(fast->text, full->text);
    EXPECT_EQ(fast->thinking, full->thinking);
    EXPECT_EQ(fast->signature, full->signature);
    EXPECT_EQ(fast->partial_json, full->partial_json);
  }
  // Other events are the full parse's.
  EXPECT_FALSE(FastBlockDelta(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"));
}

}  // namespace
}  // namespace qv::ai
