/*
 * Holds the table of operations and decides whether a call runs at once, is refused or becomes a
 * proposal that waits for a person. Do looks up the operation, asks Allow for a verdict and
 * normalizes the arguments, then hands over to Exec or Propose. ConfirmWith and Reject take a
 * proposal out of the map under mu_, so that one call alone can end it, and do the rest without
 * the lock: previews, runs, log writes and listeners. Now takes mu_ itself, so it and what calls
 * it, such as WriteRecord, must be used with mu_ free.
 */
#include "ops/registry.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/log.h"

namespace qv::ops {

namespace {

// Null unless a confirmed run on this thread has set it. It points into a local of ConfirmWith, so
// an operation that needs the values later or on another thread must copy them.
thread_local const std::map<std::string, std::string>* tl_confirmed_pre = nullptr;

// Makes the compared preconditions visible to the run of a confirmed proposal on this thread.
class PreScope {
 public:
  explicit PreScope(const std::map<std::string, std::string>* pre) : saved_(tl_confirmed_pre) {
    tl_confirmed_pre = pre;
  }
  // Puts back the former pointer instead of null, so a confirmation made from inside another
  // confirmed run leaves the outer run its own values.
  ~PreScope() { tl_confirmed_pre = saved_; }
  PreScope(const PreScope&) = delete;
  PreScope& operator=(const PreScope&) = delete;

 private:
  const std::map<std::string, std::string>* saved_;
};

// For states the program can't go on from, such as a bad operation definition found while
// registering: logs the message and aborts.
[[noreturn]] void Fatal(const std::string& msg) {
  log::Line(msg);
  std::abort();
}

Error Refuse(std::string msg) { return Error(403, std::move(msg)); }

std::string Quoted(std::string_view s) {
  std::string out;
  EncodeString(out, s);
  return out;
}

bool IsSpaceAt(std::string_view s, size_t i, size_t* len) {
  static constexpr std::string_view kSpaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
      "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (auto sp : kSpaces) {
    if (s.substr(i, sp.size()) == sp) {
      *len = sp.size();
      return true;
    }
  }
  return false;
}

// Trims white space, Unicode's included, from both ends.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, len;
  while (b < s.size() && IsSpaceAt(s, b, &len)) b += len;
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    // The match must end exactly at e, so that a space character followed by stray bytes isn't
    // cut. For U+3000, the bytes E3 80 80, the loop above steps back over two continuation bytes
    // to E3, and len is 3.
    if (IsSpaceAt(s, k, &len) && k + len == e) {
      e = k;
    } else {
      break;
    }
  }
  return std::string(s.substr(b, e - b));
}

// The first n characters of a text (an invalid byte counts as one), or the whole text.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; count < n && i < s.size(); ++count) i += CharLenAt(s, i);
  return s.substr(0, i);
}

std::string NewID() {
  // Six bytes give the 12 digits; the 02 in the format keeps leading zeros, so 0x0a becomes 0a.
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) != 1) Fatal("ops: 随机数不可用");
  std::string id = "p_";
  for (unsigned char c : b) id += fmt::format("{:02x}", c);
  return id;
}

// Empty text, white space and a JSON null all count as an empty object, so a call without
// arguments needs no special case. Other values that aren't objects, such as [1], give 400.
Result<Value> ParseArgs(std::string_view args) {
  size_t b = 0, e = args.size();
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (b < e && space(args[b])) ++b;
  while (e > b && space(args[e - 1])) --e;
  if (b == e) return Value::MakeObject();
  bool trailing = false;
  auto v = ParseJson(args.substr(b, e - b), &trailing);
  if (!v) {
    if (trailing) return Fail(Error(400, "参数不是合法的 JSON：对象后面还有多余内容"));
    return Fail(Error(400, "参数不是合法的 JSON：" + v.error().message));
  }
  if (v->is_null()) return Value::MakeObject();
  if (!v->is_object()) return Fail(Error(400, "参数应为 JSON 对象"));
  return v;
}

}  // namespace

namespace {
constexpr std::uint64_t kRawSubtype = 0x7177;  // "qw"
}  // namespace

// Carries ready JSON text through a Json tree by wrapping it as a binary value with a marker
// subtype. DumpReply writes the bytes back as they are, so the text must be valid JSON by itself.
Json RawJson(std::string text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawSubtype);
}

// Walks arrays and objects itself, because a RawJson value may sit at any depth and the library's
// dump would not write it as its text. An array of RawJson("1.50") and 2 gives [1.50,2]. Values
// that are neither raw nor containers go to the library.
std::string DumpReply(const Json& data) {
  if (data.is_binary() && data.get_binary().has_subtype() &&
      data.get_binary().subtype() == kRawSubtype) {
    const auto& b = data.get_binary();
    return std::string(b.begin(), b.end());
  }
  if (data.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < data.size(); ++i) {
      if (i) out += ',';
      out += DumpReply(data[i]);
    }
    return out + "]";
  }
  if (data.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = data.begin(); it != data.end(); ++it) {
      if (!first) out += ',';
      first = false;
      out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ':';
      out += DumpReply(it.value());
    }
    return out + "}";
  }
  return data.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Reply::DataText() const {
  // Built from the proposal rather than from data, whose parsed numbers may have lost their
  // spelling.
  if (proposal) return proposal->ToJsonText();
  return DumpReply(data);
}

// "schedule" is in neither this group nor the AI one, so it can't confirm or reject proposals, and
// its calls don't become any.
bool Human(std::string_view s) { return s == "ui" || s == "api" || s == "lan"; }
bool AI(std::string_view s) {
  return s == "assistant" || s == "gamechat" || s == "companion" || s == "mcp";
}

// Null in a direct run, and also in a confirmed one if the operation has no preview or its preview
// returned no plan.
const std::map<std::string, std::string>* ConfirmedPre() { return tl_confirmed_pre; }

std::string ToolName(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '.', '_');
  return out;
}

std::string AISchema(const Op& op) {
  if (!op.params) return R"({"type":"object","properties":{}})";
  if (op.human_params.empty()) return op.params->ToJson();
  Schema s = *op.params;
  // Works on a copy, so the operation's own schema still checks people's calls. The name goes from
  // both lists; left in required, it would demand an argument the AI isn't shown.
  for (const auto& h : op.human_params) {
    s.properties.erase(h);
    std::erase(s.required, h);
  }
  return s.ToJson();
}

Args ArgsOf(const nlohmann::json& v) {
  try {
    return v.dump();
  } catch (const std::exception& e) {
    // dump throws on invalid UTF-8, so such a string in v ends the program; callers must pass
    // valid text.
    Fatal(fmt::format("ops.ArgsOf: {}", e.what()));
  }
}

// Parses and encodes again without a schema check and without removing human-only arguments;
// Normalize does those.
Result<Args> Canonical(std::string_view text) {
  auto v = ParseArgs(text);
  if (!v) return Fail(v.error());
  return Encode(*v);
}

Registry::Registry(std::shared_ptr<Log> log)
    : log_(std::move(log)), now_([] { return std::chrono::system_clock::now(); }) {}

void Registry::SetClock(Clock now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

TimePoint Registry::Now() const {
  Clock c;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called outside it, so the clock function doesn't run with mu_
    // held.
    c = now_;
  }
  return c();
}

void Registry::Register(Op op) {
  int lv = static_cast<int>(op.level);
  if (op.name.empty() || !op.run || lv < 1 || lv > 4) Fatal("ops: 操作定义不全：" + op.name);
  if (op.params) {
    if (auto st = op.params->Compile(); !st) Fatal("ops: " + op.name + "：" + st.error().message);
  }
  std::unique_lock lock(mu_);
  if (ops_.contains(op.name)) {
    lock.unlock();
    Fatal("ops: 操作重复登记：" + op.name);
  }
  // Each Op lives on the heap, so its address stays the same while the containers grow. order_ and
  // the stored proposals keep plain pointers to it, which is why a registered operation must not
  // be removed or replaced.
  auto stored = std::make_unique<Op>(std::move(op));
  order_.push_back(stored.get());
  std::string name = stored->name;
  ops_.emplace(std::move(name), std::move(stored));
}

const Op* Registry::FindOp(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : it->second.get();
}

std::vector<const Op*> Registry::List() const {
  std::lock_guard lock(mu_);
  return order_;
}

// Calls that would become proposals count as available; just the refused ones are left out.
std::vector<const Op*> Registry::Available(const Caller& caller) const {
  std::vector<const Op*> all = List();
  std::vector<const Op*> out;
  Error refusal;
  for (const Op* op : all) {
    if (Allow(caller, *op, &refusal) != Verdict::kRefuse) out.push_back(op);
  }
  return out;
}

// Sets *refusal when the verdict is kRefuse and leaves it alone otherwise. The host-only rule
// comes first and binds people too; after that the source decides. For a level D operation, "ui"
// and "schedule" run it, "assistant" gets a proposal and "gamechat" is refused. An unknown source
// is refused, so a new one must be added here before it can call anything.
Registry::Verdict Registry::Allow(const Caller& caller, const Op& op, Error* refusal) const {
  auto refuse = [&](std::string msg) {
    *refusal = Refuse(std::move(msg));
    return Verdict::kRefuse;
  };
  if (op.local_only && !caller.local) {
    return refuse(op.local_msg.empty() ? fmt::format("「{}」仅支持在本机操作", op.title)
                                       : op.local_msg);
  }
  const Source& src = caller.src;
  if (Human(src)) return Verdict::kRun;
  if (src == "schedule") {
    if (op.level == Level::H) return refuse(fmt::format("「{}」只能由人操作", op.title));
    return Verdict::kRun;
  }
  if (src == "assistant" || src == "mcp") {
    switch (op.level) {
      case Level::R: return Verdict::kRun;
      case Level::W:
      case Level::D: return Verdict::kPropose;
      default: return refuse(fmt::format("「{}」只能由人操作，AI 不能调用", op.title));
    }
  }
  if (src == "gamechat" || src == "companion") {
    // In-game callers have no way to a proposal: they run readable operations marked in_game or
    // get a refusal.
    if (op.level == Level::R && op.in_game) return Verdict::kRun;
    return refuse(fmt::format("游戏内不能调用「{}」", op.title));
  }
  return refuse("未知的调用来源：" + Quoted(src));
}

// Success means the call wouldn't be refused; it may still end in a proposal instead of a run.
Status Registry::Check(const Caller& caller, std::string_view name) const {
  const Op* op = FindOp(name);
  if (!op) return Fail(Errorf(404, "未知操作：{}", name));
  Error refusal;
  if (Allow(caller, *op, &refusal) == Verdict::kRefuse) return Fail(std::move(refusal));
  return Ok();
}

Result<Args> Registry::Normalize(const Op& op, const Args& args, const Caller& caller) const {
  auto v = ParseArgs(args);
  if (!v) return Fail(v.error());
  // Human-only arguments are not the AI's to set; for people they may still be required.
  const std::vector<std::string>* exempt = nullptr;
  if (AI(caller.src) && !op.human_params.empty()) {
    // Dropped silently and before validation, so a value the AI made up can't reach the preview or
    // the run. The exempt list then keeps Validate from complaining that a required one is
    // missing.
    for (const auto& h : op.human_params) v->object().erase(h);
    exempt = &op.human_params;
  }
  if (op.params) {
    if (auto st = op.params->Validate("", *v, exempt); !st) {
      return Fail(Error(400, st.error().message));
    }
  }
  // Preview, consent condition, run and log all get this one encoded text, so they agree on what
  // was asked.
  return Encode(*v);
}

Result<Reply> Registry::Do(const Context& ctx, std::string_view name, const Args& args,
                           const Caller& caller) {
  const Op* op = FindOp(name);
  if (!op) return Fail(Errorf(404, "未知操作：{}", name));
  Error refusal;
  Verdict verdict = Allow(caller, *op, &refusal);
  if (verdict == Verdict::kRefuse) return Fail(std::move(refusal));
  auto norm = Normalize(*op, args, caller);
  if (!norm) return Fail(norm.error());
  if (verdict == Verdict::kPropose) return Propose(ctx, *op, *norm, caller);
  auto res = Exec(ctx, *op, *norm, caller, {}, {});
  if (!res) return Fail(res.error());
  return Reply{std::move(*res), std::nullopt};
}

Result<Json> Registry::Exec(const Context& ctx, const Op& op, const Args& args,
                            const Caller& caller, const std::string& proposal_id,
                            const std::string& approver) {
  // A steady clock, unlike the registry's own, which can be replaced and may jump.
  auto start = std::chrono::steady_clock::now();
  Result<Json> res;
  try {
    res = op.run(ctx, caller, args);
  } catch (const std::exception& e) {
    // A throwing operation must not take the web server or the assistant down with it. The
    // library's text goes to the log only: it is English, may hold bytes that are no UTF-8
    // and tells the user nothing they can act on.
    log::Line(fmt::format("操作「{}」异常: {}", op.title, e.what()));
    res = Fail(Errorf(500, "操作「{}」没能完成，程序内部出了问题，详情已写进日志", op.title));
  }
  // Reads aren't logged, nor are operations that switch logging off; failed runs are logged like
  // successful ones, with the error's message.
  if (op.level != Level::R && !op.no_log) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    WriteRecord(caller, elapsed, op.name, args, {}, proposal_id, approver,
                res ? nullptr : &res.error());
  }
  return res;
}

void Registry::WriteRecord(const Caller& caller, std::chrono::nanoseconds elapsed,
                           std::string_view op, const Args& args, std::string event,
                           std::string proposal, std::string approver, const Error* err,
                           std::string reason) {
  if (!log_) return;
  ops::Record r;
  r.t = FormatTime(Now(), false);
  r.op = op;
  r.src = caller.src;
  r.actor = caller.actor;
  r.session = caller.session;
  r.event = std::move(event);
  SplitArgs(args, &r.inst, &r.args);
  r.proposal = std::move(proposal);
  r.approved_by = std::move(approver);
  r.reason = std::move(reason);
  r.ok = err == nullptr;
  if (err) r.err = err->message;
  // Cuts fractions off, so a run of 1.9 ms is logged as 1.
  r.ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  log_->Write(r);
}

void Registry::Record(const Caller& caller, std::string_view op, const Args& args,
                      const Error* err, std::chrono::nanoseconds elapsed) {
  WriteRecord(caller, elapsed, op, args, {}, {}, {}, err);
}

// Needs mu_ held. Proposals stay one ttl beyond their expiry so that a late answer can be told
// "expired"; with five minutes, one made at 10:00 expires at 10:05 and may go after 10:10.
void Registry::GcLocked(TimePoint now) {
  std::erase_if(proposals_, [&](const auto& kv) {
    return kv.second.proposal.expires + ttl < now;
  });
}

Result<Reply> Registry::Propose(const Context& ctx, const Op& op, const Args& args,
                                const Caller& caller) {
  Plan plan;
  // Stands when there is no preview or when the preview returns an empty optional.
  plan.summary = op.title;
  if (op.preview) {
    auto p = op.preview(ctx, caller, args);
    // Nothing is stored or logged yet, so a failing preview leaves no trace of the proposal.
    if (!p) return Fail(p.error());
    if (*p) plan = std::move(**p);
  }
  TimePoint now = Now();
  Proposal pr;
  pr.op = op.name;
  pr.title = op.title;
  pr.level = op.level;
  pr.args = args;
  pr.plan = std::make_shared<const Plan>(std::move(plan));
  if (op.consent && (!op.consent->need || op.consent->need(args))) {
    Consent c = *op.consent;
    // The condition has been answered: a consent on the proposal means that this call needs the
    // box.
    c.need = nullptr;
    pr.consent = std::make_shared<const Consent>(std::move(c));
  }
  pr.caller = caller;
  pr.created = now;
  pr.expires = now + std::chrono::duration_cast<TimePoint::duration>(ttl);
  {
    std::lock_guard lock(mu_);
    // The id is checked under the same lock that inserts it, so no other proposal can take it in
    // between.
    do {
      pr.id = NewID();
    } while (proposals_.contains(pr.id));
    GcLocked(now);
    // Runs after the clean-up, so old expired proposals go before a waiting one is pushed out. It
    // stops one below the limit to leave room for the insert. The one pushed out is neither logged
    // nor announced, and confirming it later gives 404.
    while (proposals_.size() >= kMaxProposals) {
      auto oldest = std::min_element(proposals_.begin(), proposals_.end(), [](auto& a, auto& b) {
        return a.second.proposal.created < b.second.proposal.created;
      });
      proposals_.erase(oldest);
    }
    proposals_.emplace(pr.id, Stored{pr, &op});
  }
  // Written for every proposal, whatever the operation's logging switch.
  WriteRecord(caller, {}, op.name, args, "propose", pr.id, {}, nullptr);
  // Must come before the return, which moves pr away.
  Json data = pr.ToJson();
  return Reply{std::move(data), std::move(pr)};
}

std::vector<Proposal> Registry::Pending(std::string_view session) {
  TimePoint now = Now();
  std::vector<Proposal> out;
  {
    std::lock_guard lock(mu_);
    GcLocked(now);
    for (const auto& [id, s] : proposals_) {
      // Expired proposals may still be in the map, so they are filtered here. One that expires
      // exactly now is still listed, in line with ConfirmWith, which accepts it.
      if (s.proposal.expires < now) continue;
      if (!session.empty() && s.proposal.caller.session != session) continue;
      out.push_back(s.proposal);
    }
  }
  // Ids are random, so the map's order says nothing about age; this puts the oldest first.
  std::stable_sort(out.begin(), out.end(),
                   [](const Proposal& a, const Proposal& b) { return a.created < b.created; });
  return out;
}

std::optional<Proposal> Registry::GetProposal(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = proposals_.find(id);
  if (it == proposals_.end()) return std::nullopt;
  return it->second.proposal;
}

void Registry::OnResolve(std::function<void(const Resolution&)> listener) {
  std::lock_guard lock(mu_);
  resolved_.push_back(std::make_shared<std::function<void(const Resolution&)>>(std::move(listener)));
}

void Registry::Notify(const Resolution& r) {
  std::vector<std::shared_ptr<std::function<void(const Resolution&)>>> ls;
  {
    std::lock_guard lock(mu_);
    ls = resolved_;
  }
  // Called on a copy of the list without the lock, so a listener may call the registry again. It
  // runs on the thread that confirmed or rejected, which waits for it.
  for (const auto& l : ls) (*l)(r);
}

// Logs and announces the end of a proposal that didn't run, and returns err for the caller to pass
// on. The proposal must already be out of the map.
Error Registry::Void(const Stored& s, const Caller& by, Error err, Outcome outcome) {
  WriteRecord(s.proposal.caller, {}, s.proposal.op, s.proposal.args, "void", s.proposal.id,
              by.actor, &err);
  Resolution r{s.proposal, std::move(outcome), {}, err, {}, by};
  Notify(r);
  return err;
}

// Falls into two parts. Checks the person can still satisfy, such as a missing tick, happen under
// the lock and leave the proposal waiting. Once it is taken out it doesn't go back: it ends as
// expired, invalid, done or failed, and listeners hear which.
Result<Json> Registry::ConfirmWith(const Context& ctx, std::string_view id, bool ack,
                                   bool consent, const Caller& by) {
  std::optional<Stored> taken;
  {
    std::lock_guard lock(mu_);
    auto it = proposals_.find(id);
    if (it == proposals_.end()) return Fail(Error(404, "提案不存在，或者已经处理过了"));
    const Stored& s = it->second;
    if (!Human(by.src)) return Fail(Error(403, "提案只能由人确认"));
    if (s.op->local_only && !by.local) {
      return Fail(Errorf(403, "「{}」仅支持在本机确认", s.op->title));
    }
    if (s.proposal.level == Level::D && !ack) {
      return Fail(Error(400, "这是危险操作，需要再确认一次"));
    }
    if (s.proposal.consent && !consent) {
      return Fail(Errorf(400, "需要先勾选「{}」", s.proposal.consent->text));
    }
    // Taking and erasing under one lock is what makes a proposal run at most once; of several
    // simultaneous confirmations, the others find nothing and get 404.
    taken = std::move(it->second);
    proposals_.erase(it);
  }
  const Stored& s = *taken;
  const Op& op = *s.op;
  if (Now() > s.proposal.expires) {
    return Fail(Void(s, by, Error(410, "提案已过期，请让 AI 重新提出"), "expired"));
  }
  // The run keeps the proposer's source, actor and session (log and result stay the AI's), but
  // host-only checks see the person who confirms, not the session the card came from.
  Caller run_as = s.proposal.caller;
  run_as.local = by.local;
  std::optional<std::map<std::string, std::string>> fresh_pre;
  if (op.preview) {
    auto p = op.preview(ctx, run_as, s.proposal.args);
    if (!p) {
      return Fail(Void(s, by, Errorf(409, "提案作废：{}。请让 AI 重新预览", p.error().message),
                       "invalid"));
    }
    const auto& old_pre = s.proposal.plan->pre;
    static const std::map<std::string, std::string> kNone;
    const auto& new_pre = *p ? (**p).pre : kNone;
    std::set<std::string> changed;
    // This loop finds values that changed or vanished, the next one keys that are new. The set
    // sorts the names for the message.
    for (const auto& [k, v] : old_pre) {
      auto it = new_pre.find(k);
      if (it == new_pre.end() || it->second != v) changed.insert(k);
    }
    for (const auto& [k, v] : new_pre) {
      if (!old_pre.contains(k)) changed.insert(k);
    }
    if (!changed.empty()) {
      return Fail(Void(s, by,
                       Errorf(409, "提案作废：预览之后{}变了，请让 AI 重新预览",
                              fmt::join(changed, "、")),
                       "invalid"));
    }
    // Comes after the comparison because new_pre refers to the same map.
    if (*p) fresh_pre = std::move((**p).pre);
  }
  Args args = s.proposal.args;
  if (s.proposal.consent) {
    auto v = ParseJson(args);
    Value obj = v && v->is_object() ? std::move(*v) : Value::MakeObject();
    // Set after the second preview, which therefore sees the arguments as they were proposed; the
    // run and its log line get the added true.
    obj.object()[s.proposal.consent->param] = Value::Bool(true);
    args = Encode(obj);
  }
  Result<Json> res;
  {
    // The inner block ends the scope before Notify, so listeners don't see these values as their
    // own confirmed preconditions.
    PreScope scope(fresh_pre ? &*fresh_pre : nullptr);
    res = Exec(ctx, op, args, run_as, s.proposal.id, by.actor);
  }
  Resolution r;
  r.proposal = s.proposal;
  r.by = by;
  if (res) {
    r.outcome = "done";
    r.result = *res;
  } else {
    r.outcome = "failed";
    r.err = res.error();
  }
  Notify(r);
  return res;
}

Status Registry::Reject(const Caller& by, std::string_view id, std::string_view reason) {
  // Checked before the lookup, so an AI gets 403 even for an unknown id, while ConfirmWith answers
  // 404 there.
  if (!Human(by.src)) return Fail(Error(403, "提案只能由人处理"));
  std::optional<Stored> taken;
  {
    std::lock_guard lock(mu_);
    auto it = proposals_.find(id);
    if (it == proposals_.end()) return Fail(Error(404, "提案不存在，或者已经处理过了"));
    taken = std::move(it->second);
    proposals_.erase(it);
  }
  const Stored& s = *taken;
  if (Now() > s.proposal.expires) {
    // A late rejection is recorded and announced as "expired", not "rejected", and its reason is
    // dropped.
    return Fail(Void(s, by, Error(410, "提案已过期"), "expired"));
  }
  std::string why = TrimSpace(reason);
  // Trimming comes first, so white space at the ends doesn't use up the limit. A reason of 250
  // characters keeps 200 and gains the ellipsis, 201 in all; one of exactly 200 stays whole.
  if (CountChars(why) > 200) why = std::string(FirstChars(why, 200)) + "…";
  WriteRecord(s.proposal.caller, {}, s.proposal.op, s.proposal.args, "reject", s.proposal.id,
              by.actor, nullptr, why);
  Resolution r;
  r.proposal = s.proposal;
  r.outcome = "rejected";
  r.reason = why;
  r.by = by;
  Notify(r);
  return Ok();
}

}  // namespace qv::ops
