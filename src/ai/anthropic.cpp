// The messages protocol: the request body and key headers, the streamed reply assembled from its
// content blocks (thinking with signatures, text with citations, tool input in pieces, the
// marker of a server-side fallback), the whole reply, and the paged model list.
#include <algorithm>
#include <map>
#include <set>

#include "ai/client.h"
#include "ai/fastdelta.h"
#include "base/json.h"

namespace qv::ai {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The beta header is sent under the same FallbackOn condition that makes ClaudeBody write its
// fallbacks field, so keep the two in step. The model list passes false for both flags and gets
// just the key and version headers.
Headers ClaudeHeader(const Client& c, bool beta, bool accept) {
  Headers h;
  c.ApplyKey(h, true);
  h.emplace_back("anthropic-version", "2026-10-21");
  if (beta && c.FallbackOn()) h.emplace_back("anthropic-beta", "server-side-fallback-2026-07-01");
  if (accept && c.config().stream) h.emplace_back("Accept", "text/event-stream");
  return h;
}

// A missing field, a null or a string gives 0, so token counts can be read without checking each
// one first.
int64_t I(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// Thinking tokens are recorded next to the output count and are not added to it.
Usage NormOne(const Json& u) {
  Usage n;
  n.input = I(u, "input_tokens");
  n.output = I(u, "output_tokens");
  n.cache_read = I(u, "cache_read_input_tokens");
  n.cache_write = I(u, "cache_creation_input_tokens");
  if (u.contains("output_tokens_details") && u["output_tokens_details"].is_object()) {
    n.reasoning = I(u["output_tokens_details"], "thinking_tokens");
  }
  return n;
}

// When the usage lists iterations, the totals come from adding those up and the top-level numbers
// are ignored. Each iteration also becomes an Attempt, so usage can be told apart by model.
// Without iterations the attempt list is empty.
std::pair<Usage, std::vector<Attempt>> Norm(const Json& u) {
  if (u.contains("iterations") && u["iterations"].is_array() && !u["iterations"].empty()) {
    Usage sum;
    std::vector<Attempt> at;
    for (const auto& it : u["iterations"]) {
      if (!it.is_object()) continue;
      Attempt a;
      a.model = RawText(it.value("model", Json()));
      a.fallback = RawText(it.value("type", Json())) == "fallback_message";
      a.usage.input = I(it, "input_tokens");
      a.usage.output = I(it, "output_tokens");
      a.usage.cache_read = I(it, "cache_read_input_tokens");
      a.usage.cache_write = I(it, "cache_creation_input_tokens");
      sum.Add(a.usage);
      at.push_back(a);
    }
    return {sum, at};
  }
  return {NormOne(u), {}};
}

// The merge is shallow: keys in next replace those in held, and keys missing from next survive.
// For example, {input_tokens: 20, output_tokens: 1} merged with {output_tokens: 57} keeps 20 and
// takes 57. A nested value such as iterations is replaced whole, not combined.
void Merge(Json& held, const Json& next) {
  if (!next.is_object()) return;
  if (!held.is_object()) held = Json::object();
  for (auto it = next.begin(); it != next.end(); ++it) held[it.key()] = it.value();
}

// One content block while it is being streamed. obj starts as the JSON from the start event, the
// strings collect the pieces, and Acc::Finish writes them back into obj. The text member serves
// both text and thinking blocks.
struct Block {
  Json obj = Json::object();
  std::string type, text, sig, input;
  std::vector<Json> citations;
  // Number of the tool call used in events, or -1 for a block that is not a tool_use.
  int tool = -1;
  ToolCall call;
  // Set by Finish, so that a second call for the same block changes nothing and sends no second
  // tool_done.
  bool closed = false;
};

// Decides which blocks go back to the server in the next request. Without a fallback marker that
// is all of them. With one, some kinds before it are left out: for [thinking, text, fallback,
// tool_use] the result is false, true, true, true.
std::vector<bool> EchoBlocks(const std::vector<Json>& blocks) {
  std::vector<bool> echo(blocks.size(), true);
  int marker = -1;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The index is overwritten on each hit, so the last marker counts when there are several.
    if (RawText(blocks[i].value("type", Json())) == "fallback") marker = static_cast<int>(i);
  }
  if (marker < 0) return echo;
  std::set<std::string> results;
  for (const auto& b : blocks) {
    std::string t = RawText(b.value("type", Json()));
    // The suffix is 12 characters long, so the type needs something before it:
    // "web_search_tool_result" matches and a plain "tool_result" does not.
    if (t.size() > 12 && t.ends_with("_tool_result"))
      results.insert(RawText(b.value("tool_use_id", Json())));
  }
  for (int i = 0; i < marker; ++i) {
    std::string t = RawText(blocks[i].value("type", Json()));
    if (t == "thinking" || t == "redacted_thinking" || t == "tool_use" || t == "connector_text") {
      echo[i] = false;
    } else if (t == "server_tool_use" || t == "mcp_tool_use") {
      // A server-side call is kept only if a result block with its id exists. The ids were
      // gathered from the whole reply, so the result may also stand after the marker.
      echo[i] = results.contains(RawText(blocks[i].value("id", Json())));
    }
  }
  return echo;
}

// Builds the result from blocks in order (each with its tool call when it has one).
Result ClaudeResult(const std::vector<Json>& blocks,
                    const std::vector<std::optional<ToolCall>>& calls, const std::string& model,
                    const std::string& stop, const Json& details, const Json& usage, bool partial,
                    size_t req_size, int64_t content_total,
                    const std::vector<std::string>* raw_blocks) {
  // blocks, calls and, when given, raw_blocks are parallel: the same index must mean the same
  // block in each, as the loops below index them together without checks.
  Result r;
  r.protocol = "anthropic";
  r.model = model;
  r.stop_raw = stop;
  r.partial = partial;
  // Text and reasoning are taken from every block, including those that are left out of the echoed
  // message.
  for (const auto& b : blocks) {
    std::string t = RawText(b.value("type", Json()));
    if (t == "text") r.text += RawText(b.value("text", Json()));
    if (t == "thinking") r.reasoning += RawText(b.value("thinking", Json()));
  }
  auto echo = EchoBlocks(blocks);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // A call is handed on only when its block is echoed. Otherwise the caller would answer a call
    // that the next request does not contain.
    if (echo[i] && calls[i]) {
      r.tool_calls.push_back(*calls[i]);
      r.call_ids.push_back(calls[i]->id);
    }
  }
  static const std::map<std::string, std::string> stops = {
      {"end_turn", "end"},
      {"stop_sequence", "end"},
      {"tool_use", "tool_use"},
      {"max_tokens", "max_tokens"},
      {"model_context_window_exceeded", "max_tokens"},
      {"pause_turn", "pause"},
      {"refusal", "refusal"}};
  auto s = stops.find(stop);
  // An unknown or empty stop reason becomes "other"; the server's own word stays available in
  // stop_raw.
  r.stop = s == stops.end() ? "other" : s->second;
  if (r.stop == "refusal") {
    Refusal rf;
    if (details.is_object()) {
      rf.category = RawText(details.value("category", Json()));
      rf.explanation = RawText(details.value("explanation", Json()));
    }
    r.refusal = rf;
    // After a refusal no tool may run, so calls gathered before it are dropped along with their
    // ids.
    r.tool_calls.clear();
    r.call_ids.clear();
  }
  Json u = usage.is_object() ? usage : Json::object();
  auto [sum, attempts] = Norm(u);
  r.usage = sum;
  r.attempts = attempts;
  if (partial) {
    // A cut reply may lack final counts, so they are estimated at one token per three bytes,
    // rounded up: a request of 100 bytes gives 102 / 3 = 34. The input estimate is used only if
    // the server sent no input count.
    if (!u.contains("input_tokens")) r.usage.input = static_cast<int64_t>((req_size + 2) / 3);
    // The larger of the reported and estimated output is taken, because a count received early in
    // the stream can lag behind the text that followed.
    r.usage.output = std::max<int64_t>(r.usage.output, (content_total + 2) / 3);
    r.usage.estimated = true;
  }
  bool any = std::find(echo.begin(), echo.end(), true) != echo.end();
  // A message for the history is built only from a complete reply that was not refused and has at
  // least one block to echo. Otherwise r.message stays empty.
  if (!partial && r.stop != "refusal" && any) {
    std::string m = "{\"role\":\"assistant\",\"content\":[";
    bool first = true;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (!echo[i]) continue;
      if (!first) m += ",";
      first = false;
      m += raw_blocks ? (*raw_blocks)[i] : MustJSON(blocks[i]);
    }
    r.message = m + "]}";
  }
  return r;
}


// An error inside a stream arrives after the HTTP status was already sent, so a status is derived
// from the error type instead. An unknown type counts as 500.
int StreamTypeStatus(const std::string& t) {
  static const std::map<std::string, int> m = {
      {"invalid_request_error", 400}, {"authentication_error", 401}, {"billing_error", 402},
      {"permission_error", 403},      {"not_found_error", 404},      {"request_too_large", 413},
      {"rate_limit_error", 429},      {"timeout_error", 504},        {"overloaded_error", 529}};
  auto it = m.find(t);
  return it == m.end() ? 500 : it->second;
}

// State of one streamed reply. The client, callback and meter are borrowed and must outlive it.
// Start, Delta and Finish follow the server's block events, and Assemble turns what has been
// gathered into a Result. A limit that is hit is left in err, which the caller has to check after
// each event.
struct Acc {
  Client* c;
  const EventFn* cb;
  Meter* meter;
  bool started = false;
  std::string model, stop;
  Json details;
  Json usage = Json::object();
  std::map<int64_t, Block> blocks;
  // Block indexes as they first arrived, each listed once. Assemble sorts a copy.
  std::vector<int64_t> order;
  // Tool calls are numbered on their own from 0, apart from block indexes: a thinking block at
  // index 0 and a tool_use at index 1 give tool number 0.
  int next_tool = 0;
  // Bytes of text, thinking and tool input, used for the output estimate of a partial reply.
  // Signatures and citations are left out.
  int64_t total = 0;
  std::optional<Error> err;

  void Emit(Event e) {
    // The callback may be empty, as when Chat is called with nullptr.
    if (*cb) (*cb)(e);
  }
  // Charges bytes to the budget before they are stored. On false, err is already set and the
  // caller must return without keeping the data.
  bool Take(size_t n) {
    if (!meter->Take(static_cast<int64_t>(n))) {
      err = ErrTooMuch();
      return false;
    }
    return true;
  }
  void Start(int64_t index, const Json& raw) {
    // A second start for a known index replaces the block but does not add to order, so the block
    // cannot show up twice in the result. The cap of 1024 therefore applies to new indexes only.
    bool fresh = !blocks.contains(index);
    if (fresh && blocks.size() >= 1024) {
      err = ErrTooMuch();
      return;
    }
    if (!Take(MustJSON(raw).size())) return;
    Block b;
    if (raw.is_object()) b.obj = raw;
    b.type = RawText(b.obj.value("type", Json()));
    if (fresh) order.push_back(index);
    if (b.type == "fallback") {
      Json to = b.obj.value("to", Json::object());
      Event e;
      e.type = "fallback";
      e.model = to.is_object() ? RawText(to.value("model", Json())) : "";
      Emit(e);
    }
    if (b.type == "tool_use") {
      if (next_tool >= 128) {
        err = ErrTooMuch();
        return;
      }
      b.tool = next_tool++;
      b.call.id = RawText(b.obj.value("id", Json()));
      b.call.name = RawText(b.obj.value("name", Json()));
      Event e;
      e.type = "tool_start";
      e.index = b.tool;
      e.tool.id = b.call.id;
      e.tool.name = b.call.name;
      // The block is stored before the event goes out, and the function returns here because b has
      // been moved from.
      blocks[index] = std::move(b);
      Emit(e);
      return;
    }
    blocks[index] = std::move(b);
  }
  void Delta(int64_t index, const Json& d) {
    auto it = blocks.find(index);
    // A delta for a block that was never started is dropped without an error.
    if (it == blocks.end() || !d.is_object()) return;
    std::string t = RawText(d.value("type", Json()));
    if (t == "citations_delta") {
      if (!d.contains("citation") || d["citation"].is_null()) return;
      if (!Take(MustJSON(d["citation"]).size())) return;
      it->second.citations.push_back(d["citation"]);
      return;
    }
    const char* field = PieceField(t);
    // An unknown delta type has no field name and is ignored, so new kinds from the server do not
    // end the reply.
    if (field) Piece(it->second, t, RawText(d.value(field, Json())));
  }
  // The same from a chunk read without a JSON document.
  void Delta(BlockDelta& d) {
    // The strings are moved out of d, so the caller must not read them afterwards. Both overloads
    // end in Piece, which keeps budget and events the same on either route.
    auto it = blocks.find(d.index);
    if (it == blocks.end()) return;
    const std::string& t = d.type;
    if (t == "text_delta") Piece(it->second, t, std::move(d.text));
    if (t == "thinking_delta") Piece(it->second, t, std::move(d.thinking));
    if (t == "signature_delta") Piece(it->second, t, std::move(d.signature));
    if (t == "input_json_delta") Piece(it->second, t, std::move(d.partial_json));
  }
  static const char* PieceField(const std::string& t) {
    if (t == "text_delta") return "text";
    if (t == "thinking_delta") return "thinking";
    if (t == "signature_delta") return "signature";
    if (t == "input_json_delta") return "partial_json";
    return nullptr;
  }
  // p is taken by value so that, once appended to the block, it can be moved into the event
  // without another copy. Its size has to be read before that move.
  void Piece(Block& b, const std::string& t, std::string p) {
    if (!Take(p.size())) return;
    // A signature counts against the budget but produces no event and does not add to total, since
    // it is not visible output.
    if (t == "signature_delta") {
      b.sig += p;
      return;
    }
    if (t == "text_delta" || t == "thinking_delta") {
      b.text += p;
      total += static_cast<int64_t>(p.size());
      if (t == "text_delta") {
        Emit(Event{.type = "text", .text = std::move(p)});
      } else if (!p.empty()) {
        Emit(Event{.type = "reasoning", .text = std::move(p)});
      }
      return;
    }
    b.input += p;
    total += static_cast<int64_t>(p.size());
    // Input of server-side tools is collected as well, but tool_delta events go out only for
    // tool_use blocks, the ones that have a tool number.
    if (b.type == "tool_use" && !p.empty()) {
      Event e;
      e.type = "tool_delta";
      e.index = b.tool;
      e.text = std::move(p);
      Emit(e);
    }
  }
  // Runs on the server's stop event and again from Assemble for every block, so a block that was
  // cut off is closed too.
  void Finish(int64_t index) {
    auto it = blocks.find(index);
    if (it == blocks.end() || it->second.closed) return;
    Block& b = it->second;
    b.closed = true;
    if (b.type == "text") {
      // Fields are overwritten only if pieces arrived; otherwise the value from the start event
      // stays.
      if (!b.text.empty()) b.obj["text"] = b.text;
      if (!b.citations.empty()) b.obj["citations"] = b.citations;
    } else if (b.type == "thinking") {
      if (!b.text.empty()) b.obj["thinking"] = b.text;
      if (!b.sig.empty()) b.obj["signature"] = b.sig;
    } else if (b.type == "tool_use" || b.type == "mcp_tool_use" || b.type == "server_tool_use") {
      std::string args;
      // With no input pieces the arguments come from the start event, and anything that is not an
      // object becomes "{}". A tool without parameters thus still gets valid JSON.
      if (b.input.empty()) {
        Json in = b.obj.value("input", Json());
        args = in.is_object() ? MustJSON(in) : "{}";
        if (b.type == "tool_use") b.call.args = args;
      } else {
        auto [a, bad] = ParseArgs(b.input);
        b.obj["input"] = ParseJsonOrDiscarded<Json>(a);
        if (b.type == "tool_use") {
          b.call.args = a;
          b.call.bad = bad;
          // The raw input is kept only when parsing failed, next to the reason in bad.
          if (!bad.empty()) b.call.raw = b.input;
        }
      }
    }
    if (b.tool >= 0) {
      Event e;
      e.type = "tool_done";
      e.index = b.tool;
      e.tool = b.call;
      Emit(e);
    }
  }
  Result Assemble(bool partial, size_t req) {
    std::vector<int64_t> idx = order;
    // Blocks are put in index order whatever order they arrived in: 1, 0 becomes 0, 1.
    std::sort(idx.begin(), idx.end());
    std::vector<Json> objs;
    std::vector<std::optional<ToolCall>> calls;
    for (auto i : idx) {
      // Closing a block here may still send tool_done, so events can reach the callback while the
      // result is being built.
      Finish(i);
      Block& b = blocks[i];
      objs.push_back(b.obj);
      calls.push_back(b.tool >= 0 ? std::optional<ToolCall>(b.call) : std::nullopt);
    }
    return ClaudeResult(objs, calls, model, stop, details, usage, partial, req, total, nullptr);
  }
};

}  // namespace

// The system prompt, tools and messages are already JSON and are inserted as stored, which keeps
// signed thinking blocks unchanged. Only the model and effort are plain strings and need Quote.
std::string ClaudeBody(const Client& c, const Conversation& conv) {
  std::string out = "{\"model\":" + Quote(c.config().model) +
                    ",\"max_tokens\":" + std::to_string(c.config().max_tokens);
  if (!conv.SysRaw().empty()) out += ",\"system\":" + conv.SysRaw();
  if (!conv.ToolRaw().empty()) out += ",\"tools\":" + conv.ToolRaw();
  out += ",\"messages\":[";
  for (size_t i = 0; i < conv.Messages().size(); ++i) {
    if (i) out += ",";
    out += conv.Messages()[i];
  }
  out += "]";
  if (c.config().stream) out += ",\"stream\":true";
  if (!c.config().effort.empty())
    out += ",\"output_config\":{\"effort\":" + Quote(c.config().effort) + "}";
  if (c.FallbackOn()) out += ",\"fallbacks\":\"default\"";
  return out + "}";
}

// Makes a single attempt and does not repeat it. Failed means that nothing usable came back, while
// Partial returns an error together with the content received so far.
Reply ClaudeOnce(Client& c, const TurnContext& turn, Conversation& conv, const EventFn& cb) {
  std::string body = ClaudeBody(c, conv);
  // Taken now because body is moved into Exchange below; the size is needed later to estimate
  // input tokens.
  size_t req = body.size();
  Headers h = ClaudeHeader(c, true, true);
  Meter meter = c.NewMeter(turn);
  bool stream = c.config().stream;

  if (!stream) {
    auto w = c.Exchange(turn.ctx, "POST", c.Endpoint("/messages"), std::move(h), std::move(body),
                        false, nullptr, std::min(c.raw_limit, kBodyLimit));
    if (w.err) return Failed(*w.err);
    Json j = ParseJsonOrDiscarded<Json>(w.body, kJsonReplyMax);
    if (j.is_discarded() || !j.is_object()) {
      return Failed(Error(502, "服务商返回的内容看不懂：内容不是合法的 JSON"));
    }
    // An error object can arrive as the body of a request that Exchange accepted, so the type is
    // checked here and treated as status 500.
    if (RawText(j.value("type", Json())) == "error") {
      return Failed(MakeAPIError(500, "", w.body, c.config().key).ToError());
    }
    Json content = j.value("content", Json::array());
    if (!content.is_array()) content = Json::array();
    if (content.size() > 1024) return Failed(ErrTooMuch());
    // The visible strings of known block types are added up, and an unknown type counts with its
    // full JSON size. The sum is charged before the first event, so a reply over budget shows
    // nothing to the user.
    int64_t size = 0;
    for (const auto& b : content) {
      std::string t = RawText(b.value("type", Json()));
      if (t == "text")
        size += RawText(b.value("text", Json())).size();
      else if (t == "thinking")
        size += RawText(b.value("thinking", Json())).size() +
                RawText(b.value("signature", Json())).size();
      else if (t == "tool_use")
        size += RawText(b.value("name", Json())).size() + RawText(b.value("id", Json())).size() +
                MustJSON(b.value("input", Json())).size();
      else
        size += MustJSON(b).size();
    }
    if (!meter.Take(size)) return Failed(ErrTooMuch());
    std::vector<Json> objs;
    std::vector<std::optional<ToolCall>> calls;
    std::vector<std::string> raws;
    int tools = 0;
    for (const auto& b : content) {
      std::string t = RawText(b.value("type", Json()));
      std::optional<ToolCall> call;
      auto emit = [&](Event e) {
        if (cb) cb(e);
      };
      if (t == "text") emit(Event{.type = "text", .text = RawText(b.value("text", Json()))});
      if (t == "fallback") {
        Json to = b.value("to", Json::object());
        Event e;
        e.type = "fallback";
        e.model = to.is_object() ? RawText(to.value("model", Json())) : "";
        emit(e);
      }
      if (t == "thinking" && !RawText(b.value("thinking", Json())).empty()) {
        emit(Event{.type = "reasoning", .text = RawText(b.value("thinking", Json()))});
      }
      if (t == "tool_use") {
        // The same cap of 128 calls as in Acc::Start, but here it fails the whole reply, even if
        // events for earlier blocks have gone out.
        if (tools >= 128) return Failed(ErrTooMuch());
        ToolCall tc;
        tc.id = RawText(b.value("id", Json()));
        tc.name = RawText(b.value("name", Json()));
        Json in = b.value("input", Json());
        tc.args = in.is_object() ? MustJSON(in) : "{}";
        Event e;
        e.type = "tool_done";
        e.index = tools++;
        e.tool = tc;
        emit(e);
        call = tc;
      }
      objs.push_back(b);
      calls.push_back(call);
      raws.push_back(MustJSON(b));
    }
    // The content total is 0 because ClaudeResult uses it only for partial replies, and this one
    // is complete.
    Result r = ClaudeResult(
        objs, calls, RawText(j.value("model", Json())), RawText(j.value("stop_reason", Json())),
        j.value("stop_details", Json()), j.value("usage", Json::object()), false, req, 0, &raws);
    if (cb) cb(Event{.type = "usage", .usage = r.usage});
    Reply out;
    out.result = r;
    return out;
  }

  Acc acc{.c = &c, .cb = &cb, .meter = &meter};
  std::optional<Reply> early;
  // Returned from the event handler to make Exchange stop reading. It is not a real failure: the
  // actual outcome is in early, which is looked at before w.err.
  const Error stop_mark = Error(200, "stop").WithCode("ai.stop");
  // Turns a limit recorded in acc.err into the final reply. Over the byte budget, a started reply
  // is returned as partial and interrupted, and one not yet started as failed. A cap on blocks or
  // calls gives a partial reply without the interrupted mark.
  auto settle = [&]() -> Status {
    if (acc.err) {
      if (meter.Over()) {
        early = acc.started ? Partial(acc.Assemble(true, req), Join(ErrInterrupted(), *acc.err))
                            : Failed(*acc.err);
      } else {
        early = Partial(acc.Assemble(true, req), *acc.err);
      }
      return Fail(stop_mark);
    }
    return Ok();
  };
  auto on_event = [&](std::string_view name, std::string_view data) -> Status {
    // most events of a long reply are text pieces: read those without a JSON document
    if (auto fast = FastBlockDelta(data)) {
      acc.Delta(*fast);
      // The fast path also needs settle, or a reply made of text pieces could run past the budget
      // unnoticed.
      return settle();
    }
    Json j = ParseJsonOrDiscarded<Json>(data, kJsonReplyMax);
    // Data that is not a JSON object is skipped and the stream goes on.
    if (j.is_discarded() || !j.is_object()) return Ok();
    std::string type = RawText(j.value("type", Json()));
    // The type in the data comes first, and the name on the event line is used only when it is
    // missing.
    if (type.empty()) type = std::string(name);
    int64_t index =
        j.contains("index") && j["index"].is_number_integer() ? j["index"].get<int64_t>() : 0;
    if (type == "message_start") {
      Json m = j.value("message", Json::object());
      acc.started = true;
      if (m.is_object()) {
        acc.model = RawText(m.value("model", Json()));
        Merge(acc.usage, m.value("usage", Json::object()));
      }
      acc.Emit(Event{.type = "usage", .usage = Norm(acc.usage).first});
    } else if (type == "content_block_start") {
      acc.Start(index, j.value("content_block", Json()));
    } else if (type == "content_block_delta") {
      acc.Delta(index, j.value("delta", Json()));
    } else if (type == "content_block_stop") {
      acc.Finish(index);
    } else if (type == "message_delta") {
      Json d = j.value("delta", Json::object());
      if (d.is_object()) {
        std::string s = RawText(d.value("stop_reason", Json()));
        // A later message_delta without a reason must not erase one that was already received.
        if (!s.empty()) acc.stop = s;
        if (d.contains("stop_details") && !d["stop_details"].is_null())
          acc.details = d["stop_details"];
      }
      Merge(acc.usage, j.value("usage", Json::object()));
      acc.Emit(Event{.type = "usage", .usage = Norm(acc.usage).first});
    } else if (type == "message_stop") {
      Reply out;
      // This is the one place where a streamed reply is assembled as complete. Every other ending
      // is partial or failed.
      out.result = acc.Assemble(false, req);
      early = out;
      return Fail(stop_mark);
    } else if (type == "error") {
      Json ev = j.value("error", Json());
      // The inner error is wrapped again under "error", the shape of a whole error body, so that
      // MakeAPIError can read it. Its status of 500 is then replaced by one derived from the type.
      APIError a = MakeAPIError(500, "", MustJSON(Json{{"error", ev}}), c.config().key);
      a.status = StreamTypeStatus(a.type);
      a.in_stream = true;
      early = acc.started ? Partial(acc.Assemble(true, req), Join(ErrInterrupted(), a.ToError()))
                          : Failed(a.ToError());
      return Fail(stop_mark);
    }
    return settle();
  };
  auto w = c.Exchange(turn.ctx, "POST", c.Endpoint("/messages"), std::move(h), std::move(body),
                      true, on_event, c.raw_limit);
  // Must come before the check of w.err, since stopping through stop_mark makes Exchange report an
  // error even after a complete reply.
  if (early) return *early;
  if (w.err) {
    // Before message_start there is nothing to keep, so the transport error is returned alone.
    // After it, the gathered content goes along and the error is marked as interrupted.
    if (!acc.started) return Failed(*w.err);
    return Partial(acc.Assemble(true, req), Join(ErrInterrupted(), *w.err));
  }
  if (!acc.started) return Failed(NetError("连接被关闭，没有收到回复"));
  // The connection ended without an error, but without message_stop the reply cannot be taken as
  // whole.
  return Partial(acc.Assemble(true, req),
                 Join(ErrInterrupted(), Error(502, "没有收到 message_stop")));
}

// Reads at most five pages, asking for 1000 models each, and returns them in the server's order.
// An error on a later page discards the earlier ones.
qv::Result<std::vector<Model>> ClaudeModels(Client& c, const Context& ctx) {
  std::vector<Model> out;
  std::string after;
  for (int page = 0; page < 5; ++page) {
    std::string url = c.Endpoint("/models");
    url += after.empty() ? "?limit=1000" : "?after_id=" + after + "&limit=1000";
    auto w =
        c.Exchange(ctx, "GET", url, ClaudeHeader(c, false, false), "", false, nullptr, kBodyLimit);
    if (w.err) {
      if (w.err->Is(code::kTooMuch)) return Fail(Error(502, "响应太大"));
      return Fail(*w.err);
    }
    Json j = ParseJsonOrDiscarded<Json>(w.body, kJsonReplyMax);
    // A missing data field is accepted and gives no models, while one that is not an array is an
    // error.
    if (j.is_discarded() || !j.is_object() || (j.contains("data") && !j["data"].is_array())) {
      return Fail(Error(502, "服务商返回的模型列表看不懂，请手动填写模型名"));
    }
    for (const auto& m : j.value("data", Json::array())) {
      if (!m.is_object()) continue;
      std::string id = RawText(m.value("id", Json()));
      if (id.empty()) continue;
      out.push_back(Model{.id = id,
                          .name = RawText(m.value("display_name", Json())),
                          .max_output = m.value("max_tokens", Json()).is_number_integer()
                                            ? m["max_tokens"].get<int64_t>()
                                            : 0});
    }
    std::string last = RawText(j.value("last_id", Json()));
    // An empty or repeated last_id also ends the loop, because it would ask for the same page
    // again even though has_more is true.
    if (!j.value("has_more", false) || last.empty() || last == after) break;
    after = last;
  }
  return out;
}

}  // namespace qv::ai
