/*
 * Implements the values that AI code passes around: errors, token usage, tool arguments and their
 * JSON forms. A provider failure starts as an APIError, whose status and text decide the hint for
 * the user and whether a retry makes sense. ToError packs it into a general Error, and From
 * rebuilds it from the data stored there, so the two must agree on the field names. Join and
 * NetError wrap errors as causes, and HintOf walks those causes to find the advice to show. Apart
 * from two patterns compiled on first use, nothing here keeps state between calls.
 */
#include "base/json.h"
#include "ai/types.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>

#include "base/ascii.h"
#include "base/utf8.h"

namespace qv::ai {

namespace {

// Matches one of four prefixes, a dash and at least eight key characters: "sk-abcdefgh" matches,
// "sk-abc" does not. The leading word boundary keeps it from starting inside a longer word.
const RE2& KeyShape() {
  static const RE2 re(R"(\b(?:sk|tpk|tk|ak)-[A-Za-z0-9_-]{8,})");
  return re;
}
// Matches only the whole words "reasoning" and "reasoning_content". An underscore counts as a word
// character, so "reasoning_effort" does not match.
const RE2& ReasoningRe() {
  static const RE2 re(R"(\breasoning(?:_content)?\b)");
  return re;
}

Error Plain(std::string_view c, int status, std::string msg) {
  return Error(status, std::move(msg)).WithCode(c);
}

}  // namespace

bool ValidProtocol(std::string_view p) { return p == kOpenAI || p == kAnthropic; }
bool ValidFeature(std::string_view f) {
  return f == "assistant" || f == "gamechat" || f == "companion";
}

Error ErrInterrupted() { return Plain(code::kInterrupted, 502, "回复中途断开"); }
Error ErrTooMuch() {
  return Plain(code::kTooMuch, 502, "AI 回复内容过多，已停止接收，请缩小问题范围后重试");
}
Error ErrNotEnabled() {
  return Plain(code::kNotEnabled, 400, "AI 未启用：先在「设置 → AI」里选择服务商，填好 Key 和模型");
}
Error ErrStaleSettings() {
  return Plain(code::kStale, 409,
               "AI 设置刚在别的窗口改过，这一页显示的还是旧的。重新读取以后再改");
}
Error ErrLineTooLong() { return Plain(code::kLineTooLong, 502, "SSE 单行过长"); }

void Usage::Add(const Usage& o) {
  input += o.input;
  output += o.output;
  cache_read += o.cache_read;
  cache_write += o.cache_write;
  reasoning += o.reasoning;
  // One estimated part makes the whole sum an estimate, and adding exact figures later does not
  // clear that.
  estimated = estimated || o.estimated;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes look like 10xxxxxx, so counting the other bytes counts characters:
    // "想a" has four bytes and gives 2. The text is not validated.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string CutRunes(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // This is the start of character n + 1, so the cut never splits a character. With n = 2,
      // "abc" becomes "ab…" while "ab" comes back unchanged; the ellipsis is added on top of n.
      if (count == n) return std::string(s.substr(0, i)) + "…";
      ++count;
    }
  }
  return std::string(s);
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool ReasoningWord(std::string_view lower_text) {
  return RE2::PartialMatch(re2::StringPiece(lower_text.data(), lower_text.size()), ReasoningRe());
}

std::string StatusHint(int status) {
  if (status >= 300 && status <= 399) {
    return "服务商把请求转到了别的网站，为了不把 Key 发过去没有跟过去。检查接口地址";
  }
  switch (status) {
    case 400:
      return "请求被服务商拒绝";
    case 401:
      return "Key 不对或已失效";
    case 402:
      return "账户余额不足";
    case 403:
      return "没有权限（可能是地区限制，或者账号没开通这个模型）";
    case 404:
      return "接口地址或模型名不对";
    case 413:
      return "请求太大";
    case 429:
      return "请求太频繁，或者服务商那边的额度用完了";
    case 529:
      return "服务商繁忙";
  }
  if (status >= 500) return "服务商暂时出了问题";
  return "";
}

// The space keeps the end of the message and the start of the type from merging into one word.
// Both parts are lowered because the word lists are matched case-sensitively.
std::string APIError::LowerText() const { return Lower(message) + " " + Lower(type); }

// A 429 can mean too many requests or no money left, and only the wording tells them apart.
// "Insufficient balance" counts as used up, so Retryable gives false for it.
bool APIError::QuotaGone() const {
  return status == 429 && ContainsAny(LowerText(), {"quota", "insufficient", "balance", "credit",
                                                    "exhaust", "billing", "额度", "余额", "欠费"});
}

bool APIError::Retryable() const { return (status == 429 && !QuotaGone()) || status >= 500; }

std::string APIError::Text() const {
  std::string head = StatusHint(status);
  if (head.empty()) head = "服务商返回错误";
  std::string out = head + "（HTTP " + std::to_string(status);
  if (!type.empty()) out += "，" + type;
  out += "）";
  if (!message.empty()) out += "：" + message;
  return out;
}

std::string APIError::Hint() const {
  std::string t = LowerText();
  if (status >= 300 && status <= 399) return StatusHint(status);
  switch (status) {
    case 400:
      // The length check comes first because such messages often mention the model too, as in
      // "this model's maximum context length", and would otherwise get the advice about a wrong
      // model name.
      if (ContainsAny(t, {"context length", "context_length", "maximum context", "context window",
                          "too long", "too many tokens", "超长", "上下文长度"})) {
        return "对话太长，超过了模型能读的长度。开一个新会话再问";
      }
      if (ReasoningWord(t)) {
        return "请求被拒绝：多轮对话要把思考内容原样传回，或者这个服务商不接受思考字段";
      }
      if (t.find("model") != std::string::npos) {
        return "请求被拒绝，多半是模型名不对，或者这个模型不支持这次请求里的参数";
      }
      return "请求被服务商拒绝";
    case 401:
      return "Key 不对或已失效";
    case 402:
      return "账户余额不足";
    case 403:
      if (ContainsAny(t, {"country", "region", "location", "地区"}))
        return "没有权限：多半是地区限制";
      return "没有权限（可能是地区限制，或者账号没开通这个模型）";
    case 404:
      if (t.find("model") != std::string::npos) return "模型名不对，或者这个地址上没有这个模型";
      return "接口地址或模型名不对";
    case 413:
      return "请求太大";
    case 429:
      return QuotaGone() ? "服务商那边的额度用完了" : "请求太频繁，等一会儿再试";
    case 529:
      return "服务商繁忙";
  }
  if (status >= 500) return "服务商暂时出了问题";
  return "";
}

Error APIError::ToError() const {
  // The outer status is 502 whatever the provider answered; its own status is kept in data, where
  // From picks it up.
  Error e(502, Text());
  e.code = code::kAPI;
  e.hint = Hint();
  e.data = {{"status", status},
            {"type", type},
            {"message", message},
            {"retryAfterMs", retry_after.count()},
            {"inStream", in_stream}};
  return e;
}

// Gives nothing when no provider error is found or its data is not an object. Absent fields fall
// back to zero, empty or false.
std::optional<APIError> APIError::From(const Error& err) {
  const Error* e = err.Find(code::kAPI);
  if (!e || !e->data.is_object()) return std::nullopt;
  APIError a;
  a.status = e->data.value("status", 0);
  a.type = e->data.value("type", "");
  a.message = e->data.value("message", "");
  a.retry_after = std::chrono::milliseconds(e->data.value("retryAfterMs", int64_t(0)));
  a.in_stream = e->data.value("inStream", false);
  return a;
}

Error NetError(std::string cause) {
  Error e(502, "连不上服务商：" + cause);
  e.code = code::kNet;
  e.hint = "连不上服务商，检查网络、代理和接口地址";
  // The cause is moved last because the message above still needs it. The inner error holds the
  // bare cause without the prefix.
  e.cause = std::make_shared<const Error>(Error(502, std::move(cause)));
  return e;
}

std::string HintOf(const Error& err) {
  for (const Error* e = &err; e; e = e->cause.get()) {
    // A provider or network error ends the walk even when its hint is empty, so a hint from a
    // deeper cause never replaces it.
    if (e->code == code::kAPI || e->code == code::kNet || !e->hint.empty()) return e->hint;
  }
  return "";
}

// The result takes its code from a, but its status and hint from b, which becomes the cause. The
// message and hint must be read before b is moved.
Error Join(Error a, Error b) {
  Error e(b.status, a.message + "：" + b.message);
  e.code = a.code;
  e.hint = HintOf(b);
  e.cause = std::make_shared<const Error>(std::move(b));
  return e;
}

std::string Scrub(std::string_view text, std::string_view key) {
  std::string out(text);
  // Short keys are skipped: an empty one would match everywhere, and a very short one would blot
  // out ordinary text. Searching on from pos + 3 steps over the stars just written, so the loop
  // ends even for a key made of stars.
  if (key.size() >= 6) {
    for (size_t pos = out.find(key); pos != std::string::npos; pos = out.find(key, pos + 3)) {
      out.replace(pos, key.size(), "***");
    }
  }
  // Catches text shaped like a key even when it is not the key passed in.
  RE2::GlobalReplace(&out, KeyShape(), "***");
  return out;
}

std::string MustJSON(const Json& v) {
  // Invalid UTF-8 is replaced when dumping instead of throwing, so text from outside cannot make
  // this fail on its encoding.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string MustJSON(const OJson& v) {
  return v.dump(-1, ' ', false, OJson::error_handler_t::replace);
}
std::string Quote(std::string_view s) { return MustJSON(Json(std::string(s))); }

std::string CompactJSON(std::string_view text) {
  // Text that is not valid JSON comes back unchanged. The scan below relies on this check, since
  // it only tracks strings and escapes.
  if (!JsonAccepts<Json>(text, text.size())) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool in_str = false, esc = false;
  for (char c : text) {
    if (in_str) {
      out += c;
      // A character after a backslash never ends the string: in "a\" b" the inner quote is kept as
      // text, and the space after it too. After a double backslash the flag is clear again, so a
      // following quote does close the string.
      if (esc) {
        esc = false;
      } else if (c == '\\') {
        esc = true;
      } else if (c == '"') {
        in_str = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_str = true;
    out += c;
  }
  return out;
}

std::string RawText(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Returns the arguments and a complaint. On failure the arguments are "{}", so callers get a JSON
// object either way and must look at the second part to see that something was wrong. Blank text
// counts as a call without arguments and is no error.
std::pair<std::string, std::string> ParseArgs(std::string_view text) {
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {"{}", ""};
  auto e = text.find_last_not_of(" \t\r\n");
  std::string_view t = text.substr(b, e - b + 1);
  // The depth is checked on the raw text before the parser sees it.
  if (!JsonDepthWithin(t)) return {"{}", "参数不是合法的 JSON：" + JsonTooDeep().message};
  auto parsed = ParseJsonNamed<Json>(t, t.size(), "参数");
  if (!parsed) {
    if (parsed.error().data.contains("trailing")) {
      return {"{}", "参数不是合法的 JSON：对象后面还有多余内容"};
    }
    return {"{}", "参数不是合法的 JSON：" + parsed.error().message};
  }
  Json v = std::move(*parsed);
  if (!v.is_object()) return {"{}", "参数应为 JSON 对象"};
  // The parsed value only serves the checks. Compacting the original text keeps the key order and
  // the way numbers were written, which a dump of the sorted Json could change.
  return {CompactJSON(t), ""};
}

OJson ToJson(const Usage& u) {
  // Input and output are written even when zero; the other counts appear only when set, so a
  // reader must take a missing one as zero.
  OJson j = {{"input", u.input}, {"output", u.output}};
  if (u.cache_read) j["cacheRead"] = u.cache_read;
  if (u.cache_write) j["cacheWrite"] = u.cache_write;
  if (u.reasoning) j["reasoning"] = u.reasoning;
  if (u.estimated) j["estimated"] = true;
  return j;
}

OJson ToJson(const ToolCall& c) {
  OJson j = {{"id", c.id}, {"name", c.name}};
  auto a = ParseJsonOrDiscarded<OJson>(c.args);
  // The arguments are held as text but written as JSON; text that does not parse becomes an empty
  // object.
  j["args"] = a.is_discarded() ? OJson::object() : a;
  if (!c.raw.empty()) j["raw"] = c.raw;
  if (!c.bad.empty()) j["bad"] = c.bad;
  return j;
}

OJson ToJson(const Result& r) {
  OJson j = {{"text", r.text}, {"stop", r.stop}, {"usage", ToJson(r.usage)}};
  if (!r.reasoning.empty()) j["reasoning"] = r.reasoning;
  if (!r.tool_calls.empty()) {
    OJson calls = OJson::array();
    for (auto& c : r.tool_calls) calls.push_back(ToJson(c));
    j["toolCalls"] = calls;
  }
  if (!r.stop_raw.empty()) j["stopRaw"] = r.stop_raw;
  if (r.refusal) {
    OJson rf = OJson::object();
    if (!r.refusal->category.empty()) rf["category"] = r.refusal->category;
    if (!r.refusal->explanation.empty()) rf["explanation"] = r.refusal->explanation;
    j["refusal"] = rf;
  }
  if (!r.model.empty()) j["model"] = r.model;
  if (!r.attempts.empty()) {
    OJson a = OJson::array();
    for (auto& at : r.attempts) {
      OJson x = {{"model", at.model}, {"usage", ToJson(at.usage)}};
      if (at.fallback) x["fallback"] = true;
      a.push_back(x);
    }
    j["attempts"] = a;
  }
  if (r.partial) j["partial"] = true;
  return j;
}

OJson ToJson(const Event& e) {
  OJson j = {{"type", e.type}};
  if (!e.text.empty()) j["text"] = e.text;
  // Index 0 is left out, so a reader must take a missing index as 0. The same goes for attempt
  // below.
  if (e.index) j["index"] = e.index;
  if (!e.tool.id.empty() || !e.tool.name.empty()) j["tool"] = ToJson(e.tool);
  // Reasoning is tested separately so that an event carrying only that count still gets its usage.
  if (e.usage.Total() || e.usage.reasoning) j["usage"] = ToJson(e.usage);
  if (!e.model.empty()) j["model"] = e.model;
  if (e.attempt) j["attempt"] = e.attempt;
  if (!e.err.empty()) j["err"] = e.err;
  if (!e.hint.empty()) j["hint"] = e.hint;
  return j;
}

OJson ToJson(const Model& m) {
  OJson j = {{"id", m.id}};
  if (!m.name.empty()) j["name"] = m.name;
  if (m.max_output) j["maxOutput"] = m.max_output;
  return j;
}

}  // namespace qv::ai
