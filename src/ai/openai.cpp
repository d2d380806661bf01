// The chat-completions protocol: the request body from a conversation, the key headers, the
// reading of a streamed or whole reply with text, reasoning and tool calls, and the model list.
#include <algorithm>
#include <map>
#include <set>

#include "ai/client.h"
#include "ai/fastdelta.h"
#include "base/json.h"

namespace qv::ai {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Returns one stored message as it should be sent now. Anything but an assistant message, and an
// assistant message that needs no change, comes back byte for byte; the others are parsed, changed
// and written again. Dropping is tested first and so wins over the echo setting.
std::string AdjustReasoning(const std::string& msg, const std::string& echo, bool drop,
                            bool pad_all) {
  if (msg.empty() || msg[0] != '{') return msg;
  auto j = ParseJsonOrDiscarded<Json>(msg);
  if (j.is_discarded() || !j.is_object() || j.value("role", Json()) != Json("assistant"))
    return msg;
  bool has_rc = j.contains("reasoning_content"), has_r = j.contains("reasoning");
  if (drop || echo.empty() || echo == "off") {
    if (!has_rc && !has_r) return msg;
    j.erase("reasoning_content");
    j.erase("reasoning");
    return MustJSON(j);
  }
  // With echo "on", an assistant message with tool calls but no reasoning gets an empty
  // reasoning_content; pad_all extends that to assistant messages without calls.
  if (echo == "on" && !has_rc && !has_r && (j.contains("tool_calls") || pad_all)) {
    j["reasoning_content"] = "";
    return MustJSON(j);
  }
  if (has_r && !has_rc) {
    j["reasoning_content"] = j["reasoning"];
    j.erase("reasoning");
    return MustJSON(j);
  }
  return msg;
}

// Arguments that come as a string are passed on as that text. An object sent in its place is
// written out, so {"a":1} becomes the text {"a":1}; other values without text give "", which
// AddCalls treats as no piece.
std::string ArgText(const Json& v) {
  std::string t = RawText(v);
  if (!t.empty()) return t;
  if (v.is_object()) return MustJSON(v);
  return "";
}

struct Call {
  std::string id, name, args;
};

// Gathers one reply, from a stream or a whole body, and reports each part through the callback as
// it is added. The pointers are borrowed and must outlive it. Once err is set the reply must not
// be fed further; Build can still turn what was gathered into a partial result.
struct Acc {
  Client* c;
  const EventFn* cb;
  Meter* meter;  // none for a whole reply's second pass
  std::string model, text, reasoning, finish;
  std::vector<Call> calls;
  std::map<int64_t, size_t> by_key;
  std::optional<Json> usage;
  std::optional<Error> err;

  bool HasContent() const { return !text.empty() || !reasoning.empty() || !calls.empty(); }
  // Charges the bytes to the reply's limit before they are stored, so a piece that goes over is
  // neither kept nor reported.
  bool Take(size_t n) {
    if (!meter) return true;
    if (!meter->Take(static_cast<int64_t>(n))) {
      err = ErrTooMuch();
      return false;
    }
    return true;
  }
  void Emit(Event e) {
    if (*cb) (*cb)(e);
  }

  // The raw object is kept and the latest replaces the one before, since Build works out the final
  // figures from it; counts are not added up.
  void SetUsage(const Json& u) {
    usage = u;
    Event e;
    e.type = "usage";
    e.usage = Norm(u);
    Emit(e);
  }

  static int64_t I(const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_number() ? it->get<int64_t>() : 0;
  }

  // Splits the prompt count into fresh and cached parts. With prompt_tokens 1000 and cached_tokens
  // 600, cache_read is 600 and input 400. The argument must be a JSON object, which the callers
  // check.
  static Usage Norm(const Json& u) {
    Usage n;
    Json pd = u.value("prompt_tokens_details", Json::object());
    if (!pd.is_object()) pd = Json::object();
    n.cache_write = I(pd, "cache_creation_input_tokens");
    // The names are treated as alternatives for one count, so the largest is taken; adding them
    // could count tokens twice.
    n.cache_read =
        std::max({I(pd, "cached_tokens"), I(u, "cached_tokens"), I(u, "prompt_cache_hit_tokens")});
    if (u.contains("prompt_cache_miss_tokens") && u["prompt_cache_miss_tokens"].is_number()) {
      n.input = I(u, "prompt_cache_miss_tokens");
    } else {
      n.input = std::max<int64_t>(0, I(u, "prompt_tokens") - n.cache_read - n.cache_write);
    }
    n.output = I(u, "completion_tokens");
    Json cd = u.value("completion_tokens_details", Json::object());
    if (cd.is_object()) n.reasoning = I(cd, "reasoning_tokens");
    return n;
  }

  // Merges tool call pieces into calls. The first piece for an index opens a call and emits
  // tool_start; later ones append argument text, so {"a": followed by 1} ends as {"a":1}.
  void AddCalls(const Json& deltas) {
    if (!deltas.is_array()) return;
    for (size_t i = 0; i < deltas.size() && !err; ++i) {
      const Json& d = deltas[i];
      if (!d.is_object()) continue;
      // Without an integer index, the place in this array serves as the key.
      int64_t key = d.contains("index") && d["index"].is_number_integer()
                        ? d["index"].get<int64_t>()
                        : int64_t(i);
      std::string id = RawText(d.value("id", Json()));
      Json fn = d.value("function", Json::object());
      if (!fn.is_object()) fn = Json::object();
      std::string name = RawText(fn.value("name", Json()));
      auto known = by_key.find(key);
      // A different id under a known index is a new call. After index 0 with id "a" and then index
      // 0 with id "b", by_key[0] points at the second call, and later pieces without an id go
      // there.
      bool fresh = known == by_key.end() || (!id.empty() && !calls[known->second].id.empty() &&
                                             calls[known->second].id != id);
      size_t pos;
      if (fresh) {
        if (calls.size() >= 128) {
          err = ErrTooMuch();
          return;
        }
        if (!Take(id.size() + name.size())) return;
        calls.push_back(Call{id, name, ""});
        pos = calls.size() - 1;
        by_key[key] = pos;
        Event e;
        e.type = "tool_start";
        e.index = static_cast<int>(pos);
        e.tool.id = id;
        e.tool.name = name;
        Emit(e);
      } else {
        pos = known->second;
        Call& c = calls[pos];
        // An id or name that comes late fills an empty one but never replaces one already set.
        // tool_start has been emitted by then, so the late value reaches the callback only with
        // tool_done.
        if (c.id.empty() && !id.empty()) {
          if (!Take(id.size())) return;
          c.id = id;
        }
        if (c.name.empty() && !name.empty()) {
          if (!Take(name.size())) return;
          c.name = name;
        }
      }
      std::string piece = ArgText(fn.value("arguments", Json()));
      if (!piece.empty()) {
        if (!Take(piece.size())) return;
        calls[pos].args += piece;
        Event e;
        e.type = "tool_delta";
        e.index = static_cast<int>(pos);
        e.text = piece;
        Emit(e);
      }
    }
  }

  static std::string Str(const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // A message object is preferred to a delta, and reasoning is added before content so that events
  // keep that order. The pointer avoids copying the message.
  void AddChoice(const Json& choice) {
    if (!choice.is_object()) return;
    static const Json kEmpty = Json::object();
    const Json* m = &kEmpty;
    if (auto it = choice.find("message"); it != choice.end() && it->is_object()) {
      m = &*it;
    } else if (auto d = choice.find("delta"); d != choice.end() && d->is_object()) {
      m = &*d;
    }
    AddText(Str(*m, "reasoning_content") + Str(*m, "reasoning"), Str(*m, "content"));
    if (err) return;
    if (auto tc = m->find("tool_calls"); tc != m->end()) AddCalls(*tc);
    if (err) return;
    std::string f = Str(choice, "finish_reason");
    // An empty or null finish_reason in a later chunk must not erase one already received.
    if (!f.empty()) finish = f;
    if (auto u = choice.find("usage"); u != choice.end() && u->is_object()) SetUsage(*u);
  }
  // The same for a chunk read without a JSON document (text only, no calls, no usage).
  void AddChoice(ChatDelta& d) {
    AddText(d.reasoning_content + d.reasoning, std::move(d.content));
    if (err) return;
    if (!d.finish.empty()) finish = std::move(d.finish);
  }
  // A long reply's text gets room up to the reply limit at once instead of being copied at
  // each doubling: untouched room costs address space only.
  void Grow(std::string& s, size_t add) {
    // Small replies keep the string's own growth. Once a buffer of at least 64 KiB is full, the
    // reserve goes to the response limit, held between 0 and 64 MiB, or to the needed size if that
    // is larger.
    if (s.size() + add <= s.capacity() || s.capacity() < (64u << 10)) return;
    size_t room = static_cast<size_t>(std::clamp<int64_t>(c->response_limit, 0, 64ll << 20));
    s.reserve(std::max(s.size() + add, room));
  }
  void AddText(std::string r, std::string t) {
    if (!r.empty()) {
      if (!Take(r.size())) return;
      reasoning += r;
      Emit(Event{.type = "reasoning", .text = std::move(r)});
    }
    if (!t.empty()) {
      if (!Take(t.size())) return;
      Grow(text, t.size());
      text += t;
      Emit(Event{.type = "text", .text = std::move(t)});
    }
  }

  // The message with the text as its "content", written as MustJSON would write it ("content"
  // sorts first of the keys) without copying the text into a document.
  std::string WithContent(Json& m) const {
    // With m = {"role":"assistant"} and text Hi, the result is
    // {"content":"Hi","role":"assistant"}: the opening brace of rest is left out. m must hold at
    // least one key, or the comma would be followed by a brace, and no "content" of its own.
    std::string rest = MustJSON(m);
    std::string out;
    out.reserve(text.size() + rest.size() + 16);
    out = "{\"content\":";
    if (!AppendJsonQuoted(out, text)) {
      m["content"] = text;
      return MustJSON(m);
    }
    out += ',';
    out.append(rest, 1);
    return out;
  }

  // A partial result carries the text, calls and usage so far, but no message for the history, and
  // emits no tool_done events.
  Result Build(bool partial, size_t body_len) {
    // Called once, at the end of the reply: the text moves into the result.
    Result res;
    res.reasoning = reasoning;
    res.model = model;
    res.stop_raw = finish;
    res.partial = partial;
    res.protocol = "openai";
    for (size_t i = 0; i < calls.size(); ++i) {
      ToolCall tc;
      // A call without an id gets one from its position, such as call_0. The message below uses
      // the same id, so that a tool's answer can be matched to it.
      tc.id = calls[i].id.empty() ? "call_" + std::to_string(i) : calls[i].id;
      tc.name = calls[i].name;
      auto [args, bad] = ParseArgs(calls[i].args);
      tc.args = args;
      tc.bad = bad;
      if (!bad.empty()) tc.raw = calls[i].args;
      res.tool_calls.push_back(tc);
      res.call_ids.push_back(tc.id);
      if (!partial) {
        Event e;
        e.type = "tool_done";
        e.index = static_cast<int>(i);
        e.tool = tc;
        Emit(e);
      }
    }
    if (finish.empty() || finish == "stop") {
      res.stop = "end";
    } else if (finish == "length") {
      res.stop = "max_tokens";
    } else if (finish == "tool_calls" || finish == "function_call") {
      res.stop = "tool_use";
    } else if (finish == "content_filter" || finish == "sensitive") {
      res.stop = "refusal";
    } else {
      res.stop = "other";
    }
    // Calls that came with stop, an unknown reason or none at all still make this a tool turn;
    // max_tokens and refusal are kept.
    if (!res.tool_calls.empty() && (res.stop == "end" || res.stop == "other"))
      res.stop = "tool_use";
    if (usage) {
      res.usage = Norm(*usage);
    } else {
      // Without usage, tokens are estimated at one per three bytes, rounded up: a body of 1000
      // bytes gives (1000 + 2) / 3 = 334.
      size_t out = text.size() + reasoning.size();
      for (auto& c : calls) out += c.args.size();
      res.usage.input = static_cast<int64_t>((body_len + 2) / 3);
      res.usage.output = static_cast<int64_t>((out + 2) / 3);
      res.usage.estimated = true;
    }
    // A reply of reasoning alone leaves message empty, as do partial and refused ones.
    if (!partial && res.stop != "refusal" && (!text.empty() || !calls.empty())) {
      Json m = {{"role", "assistant"}};
      bool has_text = calls.empty() || !text.empty();
      if (!has_text) m["content"] = Json();
      if (!calls.empty()) {
        Json tcs = Json::array();
        for (size_t i = 0; i < calls.size(); ++i) {
          tcs.push_back({{"id", res.tool_calls[i].id},
                         {"type", "function"},
                         {"function", {{"name", calls[i].name}, {"arguments", calls[i].args}}}});
        }
        m["tool_calls"] = tcs;
      }
      const std::string& echo = c->config().echo;
      if (!reasoning.empty() && !echo.empty() && echo != "off") m["reasoning_content"] = reasoning;
      res.message = has_text ? WithContent(m) : MustJSON(m);
    }
    // Done last, because the estimate and the message above still read text.
    res.text = std::move(text);
    text.clear();
    return res;
  }
};

// Turns an error object found inside a reply into an APIError. It brings no HTTP status of its
// own, so 500 is assumed and then refined from the error type, the first match winning:
// rate_limit_error gives 429, authentication_error 401.
APIError StreamError(const Client& c, const Json& v) {
  APIError a = MakeAPIError(500, "", MustJSON(Json{{"error", v}}), c.config().key);
  std::string t = Lower(a.type);
  if (t.find("rate_limit") != std::string::npos || t.find("quota") != std::string::npos) {
    a.status = 429;
  } else if (t.find("invalid_request") != std::string::npos) {
    a.status = 400;
  } else if (t.find("auth") != std::string::npos) {
    a.status = 401;
  }
  a.in_stream = true;
  return a;
}

}  // namespace

// Joins the stored JSON pieces as text, so unchanged messages go out with the bytes they were
// stored with. Adjusted reasoning affects this request only; the conversation keeps its own copy.
std::string OpenAIBody(const Client& c, const Conversation& conv) {
  std::string out = "{\"model\":" + Quote(c.config().model);
  if (!conv.ToolRaw().empty()) out += ",\"tools\":" + conv.ToolRaw();
  out += ",\"messages\":[";
  bool first = true;
  if (!conv.SysRaw().empty()) {
    out += conv.SysRaw();
    first = false;
  }
  bool drop = c.DropReasoning();
  for (const auto& m : conv.Messages()) {
    if (!first) out += ",";
    first = false;
    out += AdjustReasoning(m, c.config().echo, drop, c.config().echo_pad_all);
  }
  out += "]";
  if (c.config().stream) {
    out += ",\"stream\":true";
    if (!c.NoUsage()) out += ",\"stream_options\":{\"include_usage\":true}";
  }
  return out + "}";
}

// Sends one request and reads its reply. The outcome is a failure when no content was gathered, a
// partial result with an error when some was, or a complete result. conv is only read here; adding
// the result to it is left to the caller.
Reply OpenAIOnce(Client& c, const TurnContext& turn, Conversation& conv, const EventFn& cb) {
  std::string body = OpenAIBody(c, conv);
  size_t body_len = body.size();
  Headers h;
  c.ApplyKey(h, false);
  bool stream = c.config().stream;
  if (stream) h.emplace_back("Accept", "text/event-stream");
  Meter meter = c.NewMeter(turn);
  Acc acc{.c = &c, .cb = &cb, .meter = &meter};

  if (!stream) {
    auto w = c.Exchange(turn.ctx, "POST", c.Endpoint("/chat/completions"), std::move(h),
                        std::move(body), false, nullptr, std::min(c.raw_limit, kBodyLimit));
    if (w.err) return Failed(*w.err);
    Json j = ParseJsonOrDiscarded<Json>(w.body, kJsonReplyMax);
    if (j.is_discarded() || !j.is_object()) {
      return Failed(Error(502, "服务商返回的内容看不懂：内容不是合法的 JSON"));
    }
    if (j.contains("error") && !j["error"].is_null())
      return Failed(StreamError(c, j["error"]).ToError());
    if (!j.contains("choices") || !j["choices"].is_array() || j["choices"].empty()) {
      return Failed(Error(502, "服务商返回的内容看不懂：没有 choices"));
    }
    const Json& ch = j["choices"][0];
    Json m = ch.contains("message") ? ch["message"] : ch.value("delta", Json::object());
    // The whole reply is measured before it is gathered, so one that is too large fails without
    // having emitted an event.
    size_t size = 0;
    if (m.is_object()) {
      size += RawText(m.value("reasoning_content", Json())).size() +
              RawText(m.value("reasoning", Json())).size() +
              RawText(m.value("content", Json())).size();
      if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
        for (auto& tc : m["tool_calls"]) {
          if (!tc.is_object()) continue;
          Json fn = tc.value("function", Json::object());
          size += RawText(tc.value("id", Json())).size();
          if (fn.is_object())
            size += RawText(fn.value("name", Json())).size() +
                    ArgText(fn.value("arguments", Json())).size();
        }
      }
    }
    if (!meter.Take(static_cast<int64_t>(size))) return Failed(ErrTooMuch());
    // The size is already charged above. Without a meter the second pass does not charge again,
    // and the limit of 128 calls is the one error left for it.
    acc.meter = nullptr;
    acc.model = RawText(j.value("model", Json()));
    acc.AddChoice(ch);
    if (acc.err) return Partial(acc.Build(true, body_len), *acc.err);
    if (j.contains("usage") && j["usage"].is_object()) acc.SetUsage(j["usage"]);
    Reply out;
    out.result = acc.Build(false, body_len);
    return out;
  }

  bool done = false;
  std::optional<Reply> early;
  // Handles one server-sent event. A failing status asks for the stream to end: early then holds
  // the reply to return, or stays empty after [DONE], when the result is built below.
  auto on_event = [&](std::string_view, std::string_view data) -> Status {
    auto b = data.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return Ok();
    auto e = data.find_last_not_of(" \t\r\n");
    std::string_view d = data.substr(b, e - b + 1);
    if (d == "[DONE]") {
      done = true;
      return Fail(Error(200, "stop").WithCode("ai.stop"));
    }
    auto stop_on_err = [&]() -> Status {
      if (!acc.err) return Ok();
      if (meter.Over()) {
        early = acc.HasContent()
                    ? Partial(acc.Build(true, body_len), Join(ErrInterrupted(), *acc.err))
                    : Failed(*acc.err);
      } else {
        early = Partial(acc.Build(true, body_len), *acc.err);
      }
      return Fail(Error(200, "stop").WithCode("ai.stop"));
    };
    // most chunks of a long reply are text pieces: read those without a JSON document
    if (auto fast = FastChatDelta(d)) {
      if (fast->model && !fast->model->empty()) acc.model = std::move(*fast->model);
      if (fast->has_choice) acc.AddChoice(*fast);
      return stop_on_err();
    }
    Json j = ParseJsonOrDiscarded<Json>(d, kJsonReplyMax);
    // A chunk that is not a JSON object is passed over and the stream goes on.
    if (j.is_discarded() || !j.is_object()) return Ok();
    if (auto er = j.find("error"); er != j.end() && !er->is_null()) {
      Error ae = StreamError(c, *er).ToError();
      early = acc.HasContent() ? Partial(acc.Build(true, body_len), Join(ErrInterrupted(), ae))
                               : Failed(ae);
      return Fail(Error(200, "stop").WithCode("ai.stop"));
    }
    if (auto mo = j.find("model");
        mo != j.end() && mo->is_string() && !mo->get_ref<const std::string&>().empty()) {
      acc.model = mo->get<std::string>();
    }
    if (auto chs = j.find("choices"); chs != j.end() && chs->is_array()) {
      for (const auto& ch : *chs) {
        acc.AddChoice(ch);
        if (acc.err) return stop_on_err();
      }
    }
    if (auto u = j.find("usage"); u != j.end() && u->is_object()) acc.SetUsage(*u);
    return Ok();
  };
  auto w = c.Exchange(turn.ctx, "POST", c.Endpoint("/chat/completions"), std::move(h),
                      std::move(body), true, on_event, c.raw_limit);
  // This must come first: Build may already have moved the text out of acc, so building again
  // below would lose it.
  if (early) return *early;
  if (w.err) {
    if (!acc.HasContent()) return Failed(*w.err);
    return Partial(acc.Build(true, body_len), Join(ErrInterrupted(), *w.err));
  }
  // Either [DONE] or a finish reason marks a complete reply; with neither, the connection ended
  // too early.
  if (!done && acc.finish.empty()) {
    if (acc.HasContent()) {
      return Partial(acc.Build(true, body_len), Join(ErrInterrupted(), Error(502, "连接被关闭")));
    }
    return Failed(NetError("连接被关闭，没有收到回复"));
  }
  // This finish reason reports a failure although the stream ended in order, so it must not become
  // a complete result.
  if (acc.finish == "network_error") {
    if (acc.HasContent()) {
      return Partial(acc.Build(true, body_len),
                     Join(ErrInterrupted(), Error(502, "服务商推理出错")));
    }
    APIError a;
    a.status = 500;
    a.type = "network_error";
    a.message = "服务商推理出错";
    return Failed(a.ToError());
  }
  Reply out;
  out.result = acc.Build(false, body_len);
  return out;
}

qv::Result<std::vector<Model>> OpenAIModels(Client& c, const Context& ctx) {
  Headers h;
  c.ApplyKey(h, false);
  auto w =
      c.Exchange(ctx, "GET", c.Endpoint("/models"), std::move(h), "", false, nullptr, kBodyLimit);
  if (w.err) {
    if (w.err->Is(code::kTooMuch)) return Fail(Error(502, "响应太大"));
    return Fail(*w.err);
  }
  Json j = ParseJsonOrDiscarded<Json>(w.body, kJsonReplyMax);
  if (j.is_discarded() || !j.is_object() || !j.contains("data") || !j["data"].is_array()) {
    return Fail(Error(502, "服务商返回的模型列表看不懂，请手动填写模型名"));
  }
  std::vector<Model> out;
  std::set<std::string> seen;
  for (const auto& m : j["data"]) {
    if (!m.is_object()) continue;
    std::string id = RawText(m.value("id", Json()));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back(Model{.id = id});
    // The cap applies in the order the server sent, before sorting, so it keeps the first 2000
    // distinct ids.
    if (out.size() >= 2000) break;
  }
  std::sort(out.begin(), out.end(), [](const Model& a, const Model& b) { return a.id < b.id; });
  return out;
}

}  // namespace qv::ai
