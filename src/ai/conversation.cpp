/*
 * Keeps a conversation as messages already encoded in JSON for its protocol, and saves and
 * restores it. NewConversation checks the tools and has EncodeFixed encode the system prompt and
 * tools up front; AddUser, AddResult and AddToolResults then append in turn. kinds_ runs parallel
 * to msgs_, with 1 for a user message, 2 for a reply and 3 for tool results, and decides what may
 * come next. pending_ holds the tool calls of the last reply, which must be answered before
 * another user message. SaveText and Load carry this state through a file.
 */
#include "ai/conversation.h"

#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <ostream>
#include <set>

#include "base/json.h"

namespace qv::ai {

namespace {

std::string B64(const std::vector<uint8_t>& bytes) {
  // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock writes: 4
  // bytes need 8 + 1. The returned length leaves the NUL out, and the resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::optional<std::vector<uint8_t>> UnB64(const std::string& s) {
  if (s.size() % 4) return std::nullopt;
  std::vector<uint8_t> out(s.size() / 4 * 3 + 1);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so those are cut off: AQI= decodes to a length
  // of 3 with one pad, leaving the two bytes 1 and 2.
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(size_t(n) - pad);
  return out;
}

}  // namespace

// Refuses a bad or repeated tool name and a schema that is not a JSON object, so that EncodeFixed
// can paste schemas into its text without checking them.
qv::Result<Conversation> NewConversation(std::string proto, std::string system,
                                         std::vector<Tool> tools, bool eager, bool tool_name) {
  static const RE2 name_re("^[a-zA-Z0-9_-]{1,64}$");
  std::set<std::string> seen;
  for (const auto& t : tools) {
    if (!RE2::FullMatch(t.name, name_re)) {
      return Fail(BadRequest("工具名 " + Quote(t.name) +
                             " 不合法：只能有字母、数字、下划线和横线，最长 64 个"));
    }
    if (!seen.insert(t.name).second) return Fail(BadRequest("工具名 " + Quote(t.name) + " 重复"));
    auto s = ParseJsonOrDiscarded<Json>(t.schema);
    if (s.is_discarded() || !s.is_object()) {
      return Fail(BadRequest("工具 " + t.name + " 的参数说明不是 JSON 对象"));
    }
  }
  Conversation c;
  c.proto_ = std::move(proto);
  c.eager_ = eager;
  c.tool_name_ = tool_name;
  c.system_ = std::move(system);
  // Must be read before tools is moved away in the next step.
  c.had_tools_ = !tools.empty();
  c.tools_ = std::move(tools);
  c.EncodeFixed();
  return c;
}

// Builds both texts from the current fields, clearing them first so that a repeated call leaves
// nothing stale behind.
void Conversation::EncodeFixed() {
  sys_raw_.clear();
  tool_raw_.clear();
  bool anthropic = proto_ == kAnthropic;
  if (!system_.empty()) {
    if (anthropic) {
      // Anthropic takes the system prompt as a list of blocks, here a single one marked for
      // caching; the other protocol gets an ordinary message with the system role.
      sys_raw_ = MustJSON(Json::array(
          {Json{{"cache_control", {{"type", "ephemeral"}}}, {"text", system_}, {"type", "text"}}}));
    } else {
      sys_raw_ = MustJSON(Json{{"content", system_}, {"role", "system"}});
    }
  }
  if (tools_.empty()) return;
  std::string out = "[";
  for (size_t i = 0; i < tools_.size(); ++i) {
    const Tool& t = tools_[i];
    if (i) out += ",";
    std::string schema = CompactJSON(t.schema);
    if (anthropic) {
      out += "{\"name\":" + Quote(t.name);
      if (!t.description.empty()) out += ",\"description\":" + Quote(t.description);
      out += ",\"input_schema\":" + schema;
      // The flag is written into every tool, so a change of eager_ shows only after the tools are
      // encoded again.
      if (eager_) out += ",\"eager_input_streaming\":true";
      out += "}";
    } else {
      out += "{\"type\":\"function\",\"function\":{\"name\":" + Quote(t.name);
      if (!t.description.empty()) out += ",\"description\":" + Quote(t.description);
      out += ",\"parameters\":" + schema + "}}";
    }
  }
  tool_raw_ = out + "]";
}

bool Conversation::HasReply() const {
  return std::find(kinds_.begin(), kinds_.end(), 2) != kinds_.end();
}

// Takes back the last message only if it is a user message still without a reply. AddUser demands
// an empty pending_, so there are no tool calls to restore.
bool Conversation::UndoUser() {
  if (Last() != 1) return false;
  msgs_.pop_back();
  kinds_.pop_back();
  return true;
}

Status Conversation::AddUser(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    return Fail(BadRequest("消息是空的"));
  }
  if (!pending_.empty()) return Fail(BadRequest("上一条回复里的工具调用还没交回结果"));
  // Two user messages in a row are refused; UndoUser removes the first if it is to be replaced.
  if (Last() == 1) return Fail(BadRequest("还没收到上一条消息的回复"));
  if (proto_ == kAnthropic) {
    msgs_.push_back(MustJSON(Json{
        {"content", Json::array({Json{{"text", text}, {"type", "text"}}})}, {"role", "user"}}));
  } else {
    msgs_.push_back(MustJSON(Json{{"content", text}, {"role", "user"}}));
  }
  kinds_.push_back(1);
  return Ok();
}

// Takes over only a complete reply that was not refused, and only after a user message or tool
// results. The checks come before the first change, so a failure leaves the history as it was.
Status Conversation::AddResult(const Result& r) {
  if (r.protocol != proto_) return Fail(BadRequest("回复和会话的协议对不上"));
  if (r.partial) return Fail(BadRequest("不完整的回复不能追加进历史"));
  if (r.stop == "refusal") {
    return Fail(BadRequest("被拒答的回复不能追加进历史（可以用 UndoUser 撤回这条提问）"));
  }
  if (r.message.empty()) return Fail(BadRequest("回复是空的"));
  if (Last() != 1 && Last() != 3) return Fail(BadRequest("没有等着回复的消息"));
  // Stored as the text it came in. SaveText pastes it unquoted, so it must be valid JSON.
  msgs_.push_back(r.message);
  kinds_.push_back(2);
  // Replaces the old calls with this reply's; a reply without calls leaves pending_ empty, and
  // AddUser is open again.
  pending_.clear();
  for (const auto& c : r.tool_calls) pending_.push_back(ToolCall{.id = c.id, .name = c.name});
  return Ok();
}

// Accepts results in any order, but only as a full set: ids must not repeat, the count must match
// pending_, and each pending id must be found. Nothing is changed until this holds.
Status Conversation::AddToolResults(const std::vector<ToolResult>& results) {
  if (pending_.empty()) return Fail(BadRequest("没有等着结果的工具调用"));
  std::set<std::string> ids;
  for (const auto& r : results) {
    if (!ids.insert(r.id).second) return Fail(BadRequest("工具调用 " + r.id + " 的结果交了两次"));
  }
  if (results.size() != pending_.size()) {
    return Fail(BadRequest(
        fmt::format("要交回 {} 个工具调用的结果，实际 {} 个", pending_.size(), results.size())));
  }
  // Holds pointers into results, sorted in the order of the calls, so results given as b, a for
  // calls a, b are sent as a, b.
  std::vector<const ToolResult*> ordered;
  for (const auto& p : pending_) {
    auto it = std::find_if(results.begin(), results.end(),
                           [&](const ToolResult& r) { return r.id == p.id; });
    if (it == results.end()) return Fail(BadRequest("缺少工具调用 " + p.id + " 的结果"));
    ordered.push_back(&*it);
  }
  if (proto_ == kAnthropic) {
    // Anthropic takes all results as blocks of one user message, so several results add a single
    // entry to msgs_ and kinds_.
    Json blocks = Json::array();
    for (const auto* r : ordered) {
      Json b = {{"content", r->content.empty() ? "（没有输出）" : r->content},
                {"tool_use_id", r->id},
                {"type", "tool_result"}};
      if (r->is_error) b["is_error"] = true;
      blocks.push_back(b);
    }
    msgs_.push_back(MustJSON(Json{{"content", blocks}, {"role", "user"}}));
    kinds_.push_back(3);
  } else {
    // Here each result is a message of its own, so three results add three entries of kind 3.
    for (size_t i = 0; i < ordered.size(); ++i) {
      const auto* r = ordered[i];
      std::string content = r->content.empty() ? "（没有输出）" : r->content;
      // The tool message built here has no error field, so the failure is told in the text.
      if (r->is_error) content = "工具执行出错：" + content;
      Json m = {{"content", content}, {"role", "tool"}, {"tool_call_id", r->id}};
      // ordered was filled by walking pending_, so the same index names the same call.
      if (tool_name_) m["name"] = pending_[i].name;
      msgs_.push_back(MustJSON(m));
      kinds_.push_back(3);
    }
  }
  pending_.clear();
  return Ok();
}

// Writes one JSON object by hand, pasting the encoded messages in as they are. False flags are
// left out, and Load reads a missing flag as false.
std::string Conversation::SaveText() const {
  std::string out = "{\"v\":1,\"proto\":" + Quote(proto_);
  if (eager_) out += ",\"eager\":true";
  if (tool_name_) out += ",\"toolName\":true";
  out += ",\"system\":" + Quote(system_);
  // Null means there were never tools; an empty array means there were some once. Load sets
  // had_tools_ for any array, so the difference survives.
  if (!had_tools_ && tools_.empty()) {
    out += ",\"tools\":null";
  } else {
    out += ",\"tools\":[";
    for (size_t i = 0; i < tools_.size(); ++i) {
      if (i) out += ",";
      out += "{\"name\":" + Quote(tools_[i].name);
      if (!tools_[i].description.empty()) out += ",\"description\":" + Quote(tools_[i].description);
      out += ",\"schema\":" + CompactJSON(tools_[i].schema) + "}";
    }
    out += "]";
  }
  if (!sys_raw_.empty()) out += ",\"sysRaw\":" + sys_raw_;
  if (!tool_raw_.empty()) out += ",\"toolRaw\":" + tool_raw_;
  if (msgs_.empty()) {
    out += ",\"msgs\":null,\"kinds\":null";
  } else {
    out += ",\"msgs\":[";
    for (size_t i = 0; i < msgs_.size(); ++i) {
      if (i) out += ",";
      out += msgs_[i];
    }
    // One byte per message in base64: a user message followed by a reply is saved as AQI=.
    out += "],\"kinds\":" + Quote(B64(kinds_));
  }
  if (!pending_.empty()) {
    out += ",\"pending\":[";
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (i) out += ",";
      out += "{\"id\":" + Quote(pending_[i].id) + ",\"name\":" + Quote(pending_[i].name) +
             ",\"args\":null}";
    }
    out += "]";
  }
  return out + "}\n";
}

Status Conversation::Save(std::ostream& out) const {
  out << SaveText();
  // Checked after the write, so a stream that had already failed is reported too.
  if (!out) return Fail(Internal("写入会话失败"));
  return Ok();
}

// Rebuilds the state from SaveText's format. A wrong version, an unknown protocol or a field of
// the wrong type gives an error, not a half-filled conversation.
qv::Result<Conversation> Conversation::Load(std::string_view doc) {
  auto parsed = ParseJsonNamed<OJson>(doc, kJsonStoredMax, "会话文件", kJsonOwnMaxDepth);
  if (!parsed) return Fail(BadRequest(std::string("会话文件坏了：") + parsed.error().message));
  OJson j = std::move(*parsed);
  auto bad = [] { return Fail(BadRequest("会话文件坏了：格式不对")); };
  if (!j.is_object() || j.value("v", OJson()) != OJson(1)) return bad();
  Conversation c;
  // value and get throw when a field has another type than asked for; the catch turns that into
  // the same format error.
  try {
    c.proto_ = j.value("proto", "");
    if (!ValidProtocol(c.proto_)) return bad();
    c.eager_ = j.value("eager", false);
    c.tool_name_ = j.value("toolName", false);
    c.system_ = j.value("system", "");
    if (j.contains("tools") && j["tools"].is_array()) {
      c.had_tools_ = true;
      for (auto& t : j["tools"]) {
        c.tools_.push_back(Tool{t.value("name", ""), t.value("description", ""),
                                t.contains("schema") ? MustJSON(t["schema"]) : "{}"});
      }
    }
    // The saved encodings are taken over and EncodeFixed is not run, so a file without sysRaw has
    // no encoded system prompt even if system is set.
    if (j.contains("sysRaw") && !j["sysRaw"].is_null()) c.sys_raw_ = MustJSON(j["sysRaw"]);
    if (j.contains("toolRaw") && !j["toolRaw"].is_null()) c.tool_raw_ = MustJSON(j["toolRaw"]);
    if (j.contains("msgs") && j["msgs"].is_array()) {
      for (auto& m : j["msgs"]) c.msgs_.push_back(MustJSON(m));
    }
    if (j.contains("kinds")) {
      auto& k = j["kinds"];
      // Kinds may be base64 text, as SaveText writes them, or a plain array of numbers.
      if (k.is_string()) {
        auto b = UnB64(k.get<std::string>());
        if (!b) return bad();
        c.kinds_ = *b;
      } else if (k.is_array()) {
        for (auto& x : k) c.kinds_.push_back(static_cast<uint8_t>(x.get<int>()));
      }
    }
    if (j.contains("pending") && j["pending"].is_array()) {
      for (auto& p : j["pending"]) {
        c.pending_.push_back(ToolCall{.id = p.value("id", ""), .name = p.value("name", "")});
      }
    }
  } catch (const std::exception&) {
    return bad();
  }
  // The two lists are read by the same index, so a file whose lengths differ is refused; both
  // missing or null is a valid empty history.
  if (c.kinds_.size() != c.msgs_.size()) return bad();
  return c;
}

}  // namespace qv::ai
