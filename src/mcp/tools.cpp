// Operations as MCP tools: the tool list, tool calls through the registry under the source
// "mcp", the proposals made that way and the built-in tool proposal_status.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "mcp/internal.h"
#include "mcp/service.h"
#include "ops/frame.h"

namespace qv::mcp {

using SysClock = std::chrono::system_clock;

namespace {

// This name is reserved: ToolOps drops a registry operation that would map to it, and CallTool
// answers it before looking at the registry.
constexpr std::string_view kStatusTool = "proposal_status";
// Limit on waiting proposals counted over the MCP side as a whole, since Pending filters by source
// and not by actor.
constexpr std::size_t kMaxWaiting = 10;

// Added to the description of a level W tool so that the model reads, before calling, that the
// call yields a proposal and not a finished change. The tool_desc hook receives this text and the
// one for level D as arguments.
constexpr std::string_view kWSuffix =
    "（写操作：调用后不会马上执行，而是在 Quarvane 的界面上生成一张确认卡片，用户在 Quarvane "
    "里确认后才执行；结果里有提案编号，用 proposal_status 查是否已执行）";
constexpr std::string_view kDSuffix =
    "（危险操作：调用后不会马上执行，而是在 Quarvane 的界面上生成一张确认卡片，用户确认时还要再勾选"
    "一次；结果里有提案编号，用 proposal_status 查是否已执行）";

constexpr std::string_view kStatusDesc =
    "查看写操作、危险操作的提案现在怎么样了：还在等用户在 Quarvane "
    "里确认、已确认并执行（带执行结果）、执行失败、被拒绝（带理由）、过期或作废。id "
    "是调用写操作的工具后得到的提案编号；不填就列出最近的提案。wait 可以等最多 30 "
    "秒，提案在这期间处理完就马上返回。";
// The range 0 to 30 for wait is checked again in StatusTool, and its error text repeats the
// numbers, so a new limit has to be set in both places and in kStatusDesc.
constexpr std::string_view kStatusSchema =
    R"({"type":"object","properties":{"id":{"type":"string","description":"提案编号，如 p_8f2c1a9e3b7d；不填就列出最近一小时的提案","maxLength":40},"wait":{"type":"integer","description":"最多等几秒（0 到 30，默认 0：马上返回）","minimum":0,"maximum":30}}})";

// Shared by OnResolve and StatusStep, so a client reads the same words whether the expiry was
// reported by a resolution or noticed from the clock.
constexpr std::string_view kExpiredText =
    "在有效期内没有被确认，已经过期，没有执行。需要的话可以重新提出。";

// Operations never offered to a model, whatever it may call.
bool Hidden(std::string_view name) {
  return name == "app.update.check" || name == "java.scan" || name == "ops.log" ||
         name == "game.info";
}

// Builds the identity under which MCP calls reach the registry. Pending, VoidPending and OnResolve
// recognise MCP proposals by comparing src with "mcp", so the value here and in those three must
// stay the same.
ops::Caller McpCaller(std::string_view actor) {
  ops::Caller c;
  c.src = "mcp";
  c.actor = actor.empty() ? "MCP 客户端" : std::string(actor);
  c.local = true;
  return c;
}

// Joins title and description into sentences. A final "。" is cut from the description first
// because one is added afterwards: title "A" with description "B。" gives "A。B。", not "A。B。。". The
// cut uses size() of the literal because the character takes several bytes in UTF-8. The level
// suffix comes last, and level R gets none.
std::string DefaultDesc(const ops::Op& op, std::string_view w, std::string_view d) {
  std::string s = op.title;
  if (!op.desc.empty()) {
    std::string desc = op.desc;
    if (desc.ends_with("。")) desc.resize(desc.size() - std::string_view("。").size());
    s += "。" + desc;
  }
  s += "。";
  if (op.level == ops::Level::W) s += w;
  if (op.level == ops::Level::D) s += d;
  return s;
}

// Text that does not parse yields the fallback instead of an exception, so one bad schema or
// argument string cannot break a whole list.
Json ParseOr(std::string_view text, Json fallback) {
  Json j = ParseJsonOrDiscarded<Json>(text);
  return j.is_discarded() ? fallback : j;
}

}  // namespace

// Wraps text as the result of a tool call. A failure of the tool itself travels here with isError
// set, while a malformed request or an unknown tool is answered with RpcError. The two extra
// fields are added for exactly kModern, not for a range of versions.
Json ToolResult(std::string_view text, bool is_error, std::string_view version,
                const Json& server_info) {
  Json r;
  r["content"] = Json::array({Json{{"type", "text"}, {"text", std::string(text)}}});
  r["isError"] = is_error;
  if (version == kModern) {
    r["resultType"] = "complete";
    r["_meta"] = {{"io.modelcontextprotocol/serverInfo", server_info}};
  }
  return r;
}

// Without a redact hook the text passes through unchanged.
std::string Service::Redact(std::string_view text) const {
  return opt_.tools.redact ? opt_.tools.redact(text) : std::string(text);
}

// A format_result hook replaces the whole chain, so it is also responsible for redacting and
// framing. In the default chain redaction comes first, which keeps the frame's own text out of its
// reach.
std::string Service::Format(const ops::Json& value) const {
  if (opt_.tools.format_result) return opt_.tools.format_result(value);
  return ops::FrameData(Redact(DumpJSON(value)));
}

// Single source of what is callable: ToolDefs lists from it and CallTool looks names up in it, so
// a tool that is not listed is also refused when called. The operation pointers are not owned by
// the result. Without a registry the list is empty.
std::vector<std::pair<std::string, const ops::Op*>> Service::ToolOps() const {
  std::vector<std::pair<std::string, const ops::Op*>> out;
  if (!opt_.reg) return out;
  ops::Caller c = McpCaller("");
  std::vector<const ops::Op*> list;
  // A tool_ops hook decides the list by itself; the Hidden filter belongs to the fallback branch.
  if (opt_.tools.tool_ops) {
    list = opt_.tools.tool_ops(*opt_.reg, c);
  } else {
    for (const auto* op : opt_.reg->Available(c)) {
      if (!Hidden(op->name)) list.push_back(op);
    }
  }
  for (const auto* op : list) {
    std::string name = ops::ToolName(op->name);
    if (name == kStatusTool) continue;
    out.emplace_back(std::move(name), op);
  }
  return out;
}

Json Service::ToolDefs(std::string_view version) const {
  // Protocol versions are dates written year first, so comparing the strings compares the dates.
  // Version "2025-03-26" gets annotations but no titles, and "2025-06-18" gets both.
  const bool titles = version >= std::string_view("2025-06-18");
  const bool notes = version >= std::string_view("2025-03-26");
  Json list = Json::array();
  for (const auto& [name, op] : ToolOps()) {
    Json t;
    t["name"] = name;
    if (titles && !op->title.empty()) t["title"] = op->title;
    t["description"] = opt_.tools.tool_desc ? opt_.tools.tool_desc(*op, kWSuffix, kDSuffix)
                                            : DefaultDesc(*op, kWSuffix, kDSuffix);
    t["inputSchema"] = ParseOr(ops::AISchema(*op), Json::object());
    if (notes) {
      switch (op->level) {
        case ops::Level::R:
          // Level R means that no confirmation is needed, not that nothing changes. The hints
          // therefore come from the declared changes: kNothing is read-only, and kTakesAway is the
          // one kind marked destructive.
          if (op->changes == ops::Op::Changes::kNothing) {
            t["annotations"] = {{"readOnlyHint", true}};
          } else {
            t["annotations"] = {{"readOnlyHint", false},
                                {"destructiveHint", op->changes == ops::Op::Changes::kTakesAway}};
          }
          break;
        case ops::Level::W:
          t["annotations"] = {{"readOnlyHint", false}, {"destructiveHint", false}};
          break;
        case ops::Level::D:
          t["annotations"] = {{"readOnlyHint", false}, {"destructiveHint", true}};
          break;
        default:
          break;
      }
    }
    list.push_back(std::move(t));
  }
  // The status tool is not a registry operation, so it is appended by hand. It is present even
  // when there is no registry.
  Json st;
  st["name"] = kStatusTool;
  if (titles) st["title"] = "查看提案的处理结果";
  st["description"] = kStatusDesc;
  st["inputSchema"] = ParseJsonOrDiscarded<Json>(kStatusSchema);
  if (notes) st["annotations"] = {{"readOnlyHint", true}};
  list.push_back(std::move(st));
  return list;
}

// The version passed here does not affect the count, as it changes the fields of the entries and
// not their number. The status tool is included.
std::size_t Service::ToolCount() { return ToolDefs(kModern).size(); }

// Checks the name, answers the status tool itself, then finds the operation, applies the waiting
// limit and runs it through the registry. The registry's reply is either data, which is returned
// formatted, or a proposal, which is recorded and described with nothing executed yet.
ToolAnswer Service::CallTool(const Context& ctx, const Identity& who, std::string_view version,
                             const Json& params) {
  auto name_it = params.find("name");
  if (name_it == params.end() || !name_it->is_string() || name_it->get<std::string>().empty()) {
    return RpcError{-32602, "tools/call 缺少工具名 name", std::nullopt};
  }
  const std::string name = name_it->get<std::string>();
  Json args = Json::object();
  // Missing and null arguments both become {}. Another kind of value is passed on as it is;
  // StatusTool rejects a non-object itself.
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) args = *a;
  auto result = [&](std::string_view text, bool err) -> ToolAnswer {
    return ToolResult(text, err, version, ServerInfo(version));
  };
  // Has to come before the lookup below, because ToolOps leaves this name out and the call would
  // end as an unknown tool.
  if (name == kStatusTool) return StatusTool(args, version);

  const ops::Op* op = nullptr;
  for (const auto& [tool, o] : ToolOps()) {
    if (tool == name) {
      op = o;
      break;
    }
  }
  if (!op) return RpcError{-32602, "没有这个工具：" + name, std::nullopt};
  // With ten proposals waiting, the eleventh W or D call is refused as a tool error that tells the
  // model what to do. Level R calls are not held back.
  if ((op->level == ops::Level::W || op->level == ops::Level::D) &&
      Pending().size() >= kMaxWaiting) {
    return result(fmt::format("已经有 {} 个提案在等用户在 Quarvane 里确认，先等用户处理完（可以用 "
                              "proposal_status 查），再提新的。",
                              kMaxWaiting),
                  true);
  }
  // The registry is addressed by the operation's own name, which can differ from the tool name the
  // client sent.
  auto reply = opt_.reg->Do(ctx, op->name, DumpJSON(args), McpCaller(who.name));
  if (!reply) return result(FailureText("执行失败：", reply.error().message), true);
  if (reply->proposal) {
    // Recorded before the answer goes out, so that the id in the text can already be looked up
    // with proposal_status.
    Track(*reply->proposal);
    return result(ProposalText(*reply->proposal), false);
  }
  return result(Format(reply->data), false);
}

std::string Service::FailureText(std::string_view lead, std::string_view message) const {
  // A failure names what it failed on (a file, a mod, a line of the server), which is not ours.
  return std::string(lead) + "\n" + ops::FrameData(Redact(message));
}

// Builds the answer to a call that made a proposal. Text from the plan is redacted and framed as
// data, while the instructions to the model stay outside the frame.
std::string Service::ProposalText(const ops::Proposal& p) const {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("已生成提案 {}，还没有执行。", p.id));
  if (p.plan) {
    // The plan tells what it changes in the words of the server's own files and mods: data.
    std::string plan = "要做的事：" + p.plan->summary;
    for (const auto& c : p.plan->changes) {
      // An empty old value selects the "set to" wording, so no blank "from" part appears.
      if (!c.before.empty()) {
        plan += fmt::format("\n改动：{} 从 {} 改成 {}", c.what, c.before, c.after);
      } else {
        plan += fmt::format("\n改动：{} 设成 {}", c.what, c.after);
      }
    }
    if (!p.plan->warning.empty()) plan += "\n警告：" + p.plan->warning;
    lines.push_back(ops::FrameData(Redact(plan)));
    if (!p.plan->diff.empty()) lines.push_back("文本文件的逐行对比显示在确认卡片上。");
  }
  if (p.level == ops::Level::D) lines.push_back("这是危险操作，用户确认时还要再勾选一次。");
  if (p.consent) {
    lines.push_back(
        fmt::format("确认时要用户本人勾选「{}」，你不能替用户同意。", Redact(p.consent->text)));
  }
  // Length of the whole validity period, not the time left, rounded to the nearest minute: 900
  // seconds give 15, and 90 seconds give 1.5, which rounds to 2.
  auto minutes = static_cast<long>(
      std::llround(std::chrono::duration<double>(p.expires - p.created).count() / 60.0));
  lines.push_back(fmt::format(
      "要用户在 Quarvane 的界面上确认：标题栏右上角「AI 助手」里会出现这张确认卡片。提案 {} "
      "分钟内有效，过期或被拒绝就不会执行。",
      minutes));
  lines.push_back(
      fmt::format("请告诉用户去 Quarvane 里确认，之后用 {}（id 填 "
                  "{}）查结果；没收到执行结果之前，不要说已经改好了。",
                  kStatusTool, p.id));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

// Stores a record for a new proposal and uses the occasion to drop records created more than an
// hour ago. Nothing is pruned between proposals, so ListText checks the age again.
void Service::Track(const ops::Proposal& p) {
  {
    std::lock_guard lock(mu_);
    auto now = Now();
    for (auto it = props_.begin(); it != props_.end();) {
      if (now - it->second->created > std::chrono::hours(1)) {
        it = props_.erase(it);
      } else {
        ++it;
      }
    }
    auto r = std::make_shared<Record>();
    r->id = p.id;
    r->op = p.op;
    r->title = p.title;
    r->actor = p.caller.actor;
    r->level = p.level;
    r->created = p.created;
    r->expires = p.expires;
    // Incremented under mu_; ListText sorts by it to put the newest first.
    r->seq = ++seq_;
    props_[p.id] = std::move(r);
  }
  // Called after the block above has released mu_; keep it outside unless Publish is known not to
  // take that lock.
  Publish();
  // The half second puts the second publication past the expiry, when the state has really
  // changed. A proposal that has already expired needs no timer.
  if (p.expires > Now()) PublishAt(p.expires + std::chrono::milliseconds(500));
}

// Turns the registry's verdict into the text that proposal_status will return, stores it and wakes
// the waiting calls. The text is built before mu_ is taken, so the formatting and redaction hooks
// run without the lock.
void Service::OnResolve(const ops::Resolution& res) {
  if (res.proposal.caller.src != "mcp") return;
  std::string text;
  const std::string err = res.err ? res.err->message : std::string();
  if (res.outcome == "done") {
    text = "用户确认了，已经执行。结果：\n" + Format(res.result);
  } else if (res.outcome == "failed") {
    text = FailureText("用户确认了，但执行失败：", err);
  } else if (res.outcome == "expired") {
    text = std::string(kExpiredText);
  } else if (res.outcome == "invalid") {
    text = FailureText("作废了，没有执行。请先重新查看最新的情况，再决定要不要重新提出。原因：", err);
  } else if (res.outcome == "rejected") {
    text = "用户拒绝了，没有执行。";
    if (!res.reason.empty()) text += "用户说：" + Redact(res.reason);
  } else {
    text = "没有执行。";
  }
  std::vector<std::shared_ptr<Deferred>> waits;
  {
    std::lock_guard lock(mu_);
    // A reference to the map slot: an unknown id creates an empty slot, which is then filled from
    // the resolution, so the outcome is kept even when Track had no record of it.
    auto& rec = props_[res.proposal.id];
    if (!rec) {
      rec = std::make_shared<Record>();
      const auto& p = res.proposal;
      rec->id = p.id;
      rec->op = p.op;
      rec->title = p.title;
      rec->actor = p.caller.actor;
      rec->level = p.level;
      rec->created = p.created;
      rec->expires = p.expires;
    }
    // A non-empty outcome is what marks a record as settled for StatusStep. It is set under the
    // same lock as the text, so a reader cannot see one without the other.
    rec->outcome = res.outcome;
    rec->text = std::move(text);
    rec->done = Now();
    // waits_ does not own its entries. Expired ones are removed here, and live ones are held by
    // shared pointers until they have been woken, whichever proposal they wait for.
    for (auto it = waits_.begin(); it != waits_.end();) {
      if (auto d = it->lock()) {
        waits.push_back(std::move(d));
        ++it;
      } else {
        it = waits_.erase(it);
      }
    }
  }
  // Done without mu_, because StatusStep takes that lock itself and a wake-up that leads there
  // would otherwise block.
  for (auto& d : waits) Wake(d, false);
  Publish();
}

// Validates the arguments and ends in one of three ways: the list when no id is given, an
// immediate answer, or a StatusWait that tells the caller to hold the request open.
ToolAnswer Service::StatusTool(const Json& args, std::string_view version) {
  auto result = [&](std::string_view text, bool err) -> ToolAnswer {
    return ToolResult(text, err, version, ServerInfo(version));
  };
  const char* bad = "参数不对：应为 {\"id\": \"p_…\", \"wait\": 秒数}";
  if (!args.is_object()) return result(bad, true);
  std::string id;
  double wait = 0;
  if (auto it = args.find("id"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return result(bad, true);
    id = it->get<std::string>();
  }
  if (auto it = args.find("wait"); it != args.end() && !it->is_null()) {
    if (!it->is_number()) return result(bad, true);
    wait = it->get<double>();
    // Written as a negation so that NaN, for which both comparisons are false, is rejected too.
    if (!(wait >= 0 && wait <= 30)) return result("参数 wait 应在 0 到 30 之间", true);
  }
  // An id of nothing but spaces counts as absent and gives the list at once, whatever wait says.
  id = std::string(TrimSpace(id));
  if (id.empty()) return result(ListText(), false);
  // With wait 0 the deadline is the present moment, so the step below finds it reached and answers
  // at once.
  StatusWait w{id, Now() + std::chrono::duration_cast<SysClock::duration>(
                               std::chrono::duration<double>(wait))};
  if (auto done = StatusStep(w, false)) return result(done->first, done->second);
  return w;
}

// One look at a proposal; nullopt means keep waiting. The bool in the pair is the error flag. The
// order of the checks matters: a stored outcome wins over expiry, so a result stays readable after
// the validity period, and expiry wins over the deadline.
std::optional<std::pair<std::string, bool>> Service::StatusStep(const StatusWait& w,
                                                                bool cancelled) {
  if (cancelled) return std::make_pair(std::string("请求被取消了。"), true);
  Record rec;
  bool found = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = props_.find(w.id); it != props_.end()) {
      // Copied under the lock so that the formatting below works on a stable record without
      // holding it.
      rec = *it->second;
      found = true;
    }
  }
  if (!found) {
    return std::make_pair(std::string("没有这个提案：编号不对、超过一小时了，或者 Quarvane "
                                      "重启过（重启后没处理的提案都作废了）。"),
                          true);
  }
  auto now = Now();
  if (!rec.outcome.empty()) {
    return std::make_pair(fmt::format("提案 {}（{}）：{}", rec.id, rec.title, rec.text), false);
  }
  // Answers from the clock alone when the time is up and no resolution has been stored yet.
  if (now >= rec.expires) {
    return std::make_pair(fmt::format("提案 {}（{}）：{}", rec.id, rec.title, kExpiredText), false);
  }
  if (now >= w.deadline) {
    // Positive, since expiry was ruled out above; fractions are cut, so 59.9 seconds show as 59.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(rec.expires - now).count();
    return std::make_pair(
        fmt::format("提案 {}（{}）还在等用户在 Quarvane 里确认，大约 {} 秒后过期。", rec.id,
                    rec.title, left),
        false);
  }
  return std::nullopt;
}

// Lists at most 20 records of the last hour, newest first, from copies taken under the lock.
std::string Service::ListText() {
  std::vector<Record> recs;
  {
    std::lock_guard lock(mu_);
    auto now = Now();
    for (const auto& [id, r] : props_) {
      if (now - r->created <= std::chrono::hours(1)) recs.push_back(*r);
    }
  }
  if (recs.empty()) return "最近一小时没有经 MCP 提出的提案。";
  std::sort(recs.begin(), recs.end(),
            [](const Record& a, const Record& b) { return a.seq > b.seq; });
  if (recs.size() > 20) recs.resize(20);
  // A record without an outcome is judged by this time, so one past its expiry shows as expired,
  // as in StatusStep.
  auto now = Now();
  std::string out = "最近的提案（新的在前）：";
  for (const auto& r : recs) {
    std::string state;
    if (r.outcome == "done")
      state = "已确认并执行";
    else if (r.outcome == "failed")
      state = "确认了但执行失败";
    else if (r.outcome == "rejected")
      state = "被拒绝";
    else if (r.outcome == "expired")
      state = "已过期";
    else if (r.outcome == "invalid")
      state = "已作废";
    else
      state = now < r.expires ? "等用户确认" : "已过期";
    out += fmt::format("\n- {} {}：{}", r.id, r.title, state);
  }
  out += "\n要看某一个的详情和执行结果，用 id 再查一次。";
  return out;
}

// Reads the waiting proposals from the registry, not from props_, and keeps those made through
// MCP. CallTool uses the size for its limit.
Json Service::Pending() {
  Json items = Json::array();
  if (!opt_.reg) return items;
  for (const auto& p : opt_.reg->Pending("")) {
    if (p.caller.src != "mcp") continue;
    Json it;
    it["id"] = p.id;
    it["op"] = p.op;
    it["title"] = p.title;
    it["level"] = ops::LevelString(p.level);
    // Empty or unparsable argument text is shown as {}.
    it["args"] = ParseOr(p.args.empty() ? "{}" : p.args, Json::object());
    it["plan"] = p.plan ? p.plan->ToJson() : Json::object();
    if (p.consent) it["consent"] = p.consent->ToJson();
    it["actor"] = p.caller.actor;
    it["created"] = RFC3339(p.created);
    it["expires"] = RFC3339(p.expires);
    items.push_back(std::move(it));
  }
  return items;
}

// Rejects the waiting MCP proposals in the name of the local user interface, passing on the given
// reason. A failed rejection is ignored, so the loop goes on with the rest.
void Service::VoidPending(const std::string& reason) {
  if (!opt_.reg) return;
  ops::Caller by;
  by.src = "ui";
  by.actor = "本机";
  by.local = true;
  for (const auto& p : opt_.reg->Pending("")) {
    if (p.caller.src != "mcp") continue;
    (void)opt_.reg->Reject(by, p.id, reason);
  }
}

}  // namespace qv::mcp
