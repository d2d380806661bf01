/*
 * Watches game server console lines for questions to a chat AI, decides who gets an answer, and
 * keeps the settings, counters and history behind that. OnLine filters a line, recognizes a
 * question and offers it to the server's Room, whose intake thread runs Handle; that either
 * replies at once or queues a job for the answerer thread. busy_ counts queued and running work,
 * so Wait can poll it for zero. Settings and rules are immutable snapshots replaced whole under
 * mu, the queues sit under qmu, and disk access is serialized by file_mu. View, Update, History
 * and Test serve the settings page.
 */
#include "gameai/service.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ai/presets.h"
#include "ai/service.h"
#include "gameai/room.h"
#include "gameai/texts.h"
#include "inst/manager.h"
#include "mclog/mclog.h"
#include "ops/registry.h"

namespace qv::gameai {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds the triggers waiting for the intake thread. Offer turns away the one after that, and the
// player hears nothing.
constexpr std::size_t kInbox = 64;
constexpr std::size_t kJobs = 3;
// The count has to be exceeded, so the sixth question inside the window is the one that silences.
constexpr int kSpamCount = 5;
constexpr auto kSpamWindow = 60s;
// Silence and LogLimit also write these three minutes as a literal 3, so the values have to change
// together.
constexpr auto kSilence = 180s;
constexpr auto kRefuseEvery = 30s;

std::string OptLabel(const std::string& o) { return "/" + o; }

// Starts from an explicit array so that no options serialize as [] and not as null.
nlohmann::json OptLabels(const std::vector<std::string>& opts) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& o : opts) a.push_back(OptLabel(o));
  return a;
}

std::string QuotaMsg(const std::string& feat) {
  return feat == "companion" ? "AI 伙伴今天的额度用完了，明天再来吧。"
                             : "游戏内 AI 今天的额度用完了，明天再来吧。";
}

bool Contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

// Touches A to Z and nothing else, whatever the locale, so bytes of multi-byte characters pass
// through unchanged.
inline char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether the line could hold a question at all: a question's text is part of the cleaned line
// and begins with a prefix, so a line without any prefix (after its leading at sign, letters
// folded) cannot trigger. Lines the cleaner would change, and prefixes this check cannot fold,
// always pass. One pass over the line; most console lines end here without the parser or the
// custom pattern.
bool MayTrigger(std::string_view line, const Rules& rules, bool companions) {
  // Size of the fixed stack arrays. The needles are views into folded, so the check needs no heap
  // allocation per line.
  constexpr std::size_t kMax = 16;
  std::string_view needles[kMax];
  char folded[kMax][16];
  std::size_t n = 0;
  for (std::string_view p : rules.prefixes) {
    if (p.starts_with("@")) {
      p.remove_prefix(1);
    } else if (p.starts_with("\xEF\xBC\xA0")) {
      p.remove_prefix(3);
    }
    // Whatever does not fit the arrays passes the line on to the parser. That costs time but
    // cannot lose a question, whereas returning false here would.
    if (p.empty() || p.size() > sizeof folded[0] || n == kMax) return true;
    for (std::size_t i = 0; i < p.size(); i++) {
      // One prefix with a non-ASCII byte makes each line pass, since the comparison below folds
      // ASCII letters alone.
      if (static_cast<unsigned char>(p[i]) >= 0x80) return true;
      folded[n][i] = FoldAscii(p[i]);
    }
    needles[n] = std::string_view(folded[n], p.size());
    n++;
  }
  // Byte searches (memchr) rather than a loop over every byte: this runs for every line.
  const char* b = line.data();
  const std::size_t size = line.size();
  // The escape byte starts terminal colour sequences, which could split a prefix in the raw line.
  if (std::memchr(b, 0x1b, size)) return true;
  // Looks for the section sign, C2 A7 in UTF-8. The increment steps past the C2, both to test the
  // next byte and to resume the search; a C2 at the very end leaves zero bytes to search and ends
  // the loop.
  for (const char* p = b; (p = static_cast<const char*>(std::memchr(p, 0xC2, b + size - p)));) {
    if (++p < b + size && static_cast<unsigned char>(*p) == 0xA7) return true;
  }
  // Companion names are not known at this point, so an at sign in either width is enough to pass.
  if (companions && (std::memchr(b, '@', size) || Contains(line, "\xEF\xBC\xA0"))) return true;
  // For the prefix "@AI" the needle is "ai". In "<Steve> Ai hi" the search for 'a' finds nothing,
  // the one for 'A' stops at index 8, and the folded 'i' completes the match.
  for (std::size_t k = 0; k < n; k++) {
    std::string_view nd = needles[k];
    char first[2] = {nd[0], nd[0] >= 'a' && nd[0] <= 'z' ? static_cast<char>(nd[0] - 32) : nd[0]};
    for (int f = 0; f < (first[0] == first[1] ? 1 : 2); f++) {
      for (const char* p = b; (p = static_cast<const char*>(std::memchr(p, first[f], b + size - p)));
           p++) {
        std::size_t i = static_cast<std::size_t>(p - b);
        // Later hits would have even fewer bytes left, so the search for this letter can stop. The
        // test also keeps line[i + j] in bounds.
        if (size - i < nd.size()) break;
        std::size_t j = 1;
        while (j < nd.size() && FoldAscii(line[i + j]) == nd[j]) j++;
        if (j == nd.size()) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Gives the key under which counters, cooldowns, silences and refusals are stored, so one player
// in two spellings shares one entry. The unsigned char cast is required, because tolower is
// undefined for negative values.
std::string LowerName(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string OneLine(std::string_view text) { return CleanText(text); }

// ---- records ----

OJson CmdRecord::ToJson() const {
  // Optional fields are left out when empty, while command and ok are written in each record.
  OJson j = {{"command", command}};
  if (!run.empty()) j["run"] = run;
  j["ok"] = ok;
  if (!reason.empty()) j["reason"] = reason;
  if (!output.empty()) j["output"] = output;
  return j;
}

OJson ActionRecord::ToJson() const {
  OJson j = {{"op", op}};
  if (!companion.empty()) j["companion"] = companion;
  j["title"] = title;
  j["ok"] = ok;
  // Task 0 stands for no task and is omitted.
  if (task) j["task"] = task;
  if (!reason.empty()) j["reason"] = reason;
  return j;
}

OJson Rec::ToJson() const {
  // Time, player and kind are the fields a reader can rely on. The flags below are written when
  // true, so a missing flag means false.
  OJson j = {{"t", inst::FormatTime(t)}, {"player", player}, {"kind", kind}};
  if (!opts.empty()) j["opts"] = opts;
  if (!question.empty()) j["question"] = question;
  if (!reply.empty()) j["reply"] = reply;
  if (priv) j["private"] = true;
  if (exec) j["exec"] = true;
  if (!commands.empty()) {
    OJson a = OJson::array();
    for (const auto& c : commands) a.push_back(c.ToJson());
    j["commands"] = a;
  }
  if (!companion.empty()) j["companion"] = companion;
  if (!actions.empty()) {
    OJson a = OJson::array();
    for (const auto& c : actions) a.push_back(c.ToJson());
    j["actions"] = a;
  }
  if (usage) j["usage"] = ai::ToJson(*usage);
  if (!cost.empty()) {
    OJson c = OJson::object();
    for (const auto& [k, v] : cost) c[k] = v;
    j["cost"] = c;
  }
  if (cut) j["cut"] = true;
  if (!err.empty()) j["err"] = err;
  if (!note.empty()) j["note"] = note;
  return j;
}

// ---- reply lines ----

bool ReplyLine(std::string_view line) {
  mclog::Line l = mclog::Parse(line);
  // Lines the parser classifies, such as chat and joins, cannot be a command's reply.
  if (l.kind != mclog::Kind::kOther) return false;
  std::string_view raw = l.raw;
  if (raw.find_first_not_of(" \t") == std::string_view::npos) return false;
  // Without a recognized log format an unindented line is accepted, and an indented one is taken
  // as the continuation of something else. front() is valid because the blank test above has ruled
  // out an empty line.
  if (l.format.empty()) return !(raw.front() == '\t' || raw.front() == ' ');
  return l.level == "INFO" && (l.thread.empty() || l.thread == "Server thread");
}

bool SlowReplyLine(std::string_view line) {
  if (!ReplyLine(line)) return false;
  // Static, so the pattern is compiled once and not for each console line.
  static const re2::RE2 re(
      R"(^(The nearest |Could not find |There is no |Unknown or incomplete command|Incorrect argument for command|Unknown command)|<--\[HERE\]$)");
  mclog::Line l = mclog::Parse(line);
  std::string msg = l.format.empty() ? l.raw : l.msg;
  auto b = msg.find_first_not_of(" \t");
  auto e = msg.find_last_not_of(" \t");
  // The pattern is anchored at both ends, so surrounding blanks would hide a match. An all-blank
  // message becomes empty and matches nothing.
  msg = b == std::string::npos ? "" : msg.substr(b, e - b + 1);
  return re2::RE2::PartialMatch(msg, re);
}

// ---- provider name ----

std::string ProviderName(ai::Service* ai) {
  if (!ai) return "AI 服务商";
  auto cur = ai->Current();
  const ai::Preset* p = nullptr;
  for (const auto& x : ai::Presets()) {
    if (x.id == cur.preset) p = &x;
  }
  // Covers a current preset id that is not in the list, in which case a generic wording is used.
  if (!p) return "AI 服务商";
  if (p->local) return "开服那台电脑上的模型（" + p->name + "，不会发到别处）";
  if (p->id == "custom") {
    std::string u = cur.base_url;
    auto sch = u.find("://");
    if (sch != std::string::npos) {
      std::string rest = u.substr(sch + 3);
      // The path has to go before the at sign is searched for, or an '@' inside the path would be
      // taken for the end of the login part. "user:pw@host:8080/v1" becomes "user:pw@host:8080",
      // then "host:8080", then "host", so no login reaches the chat.
      rest = rest.substr(0, rest.find_first_of("/?#"));
      if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
      std::string host;
      if (!rest.empty() && rest[0] == '[') {
        // For a bracketed IPv6 host the text between the brackets is taken: "[::1]:80" has ']' at
        // 4, giving 3 characters, "::1". A missing bracket gives an empty host and falls through
        // to the generic wording.
        host = rest.substr(1, rest.find(']') == std::string::npos ? 0 : rest.find(']') - 1);
      } else {
        host = rest.substr(0, rest.find(':'));
      }
      if (!host.empty()) return Spaced(host);
    }
    return "自定义的 AI 服务";
  }
  return Spaced(p->name);
}

// ---- the service ----

Service::Service(Options o) : o_(std::move(o)) {
  // Zero and negative waits count as unset and get these defaults.
  if (o_.cmd_wait <= 0ms) o_.cmd_wait = 2s;
  if (o_.slow_wait <= 0ms) o_.slow_wait = 5s;
  if (o_.timeout <= 0ms) o_.timeout = 120s;
  if (o_.settle <= 0ms) o_.settle = 300ms;
}

Service::~Service() { Close(); }

void Service::Close() {
  // Must come before the swap. RoomOf tests this flag under mu_, so once the map has been emptied
  // no new room can be added to it.
  stop_.request_stop();
  std::map<std::string, std::shared_ptr<Room>> rooms;
  {
    std::lock_guard l(mu_);
    // Taking the rooms out of the map lets the joins below run without holding mu_.
    rooms.swap(rooms_);
  }
  // Asks all workers to stop before any is joined, so the rooms wind down side by side and not one
  // after another.
  for (auto& [n, r] : rooms) {
    r->intake.request_stop();
    r->answerer.request_stop();
    r->qcv.notify_all();
  }
  // In Room the two threads are declared after the queues and mutexes, so they are destroyed, and
  // joined, before the data they use.
  rooms.clear();  // joins the workers
}

// Polls, so it can overrun the limit by about one sleep. With a limit of zero it still reports
// true when nothing is in progress.
bool Service::Wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (busy_.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Cooldowns, silences and history times go by this clock, which the options can replace; Wait uses
// the steady clock regardless.
SysTime Service::Now() const { return o_.now ? o_.now() : std::chrono::system_clock::now(); }

std::string Service::Redact(std::string_view text) const {
  return o_.redact ? o_.redact(text) : std::string(text);
}

companion::LiveInfo Service::LiveOf(const std::string& inst) {
  if (!o_.comps) return {};
  auto l = o_.comps->Live(inst);
  if (!l.live) return {};
  // A fixed order by id keeps the results steady: CompanionHelp builds its examples from the first
  // companion, and Addressed returns the first match.
  std::sort(l.companions.begin(), l.companions.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  return l;
}

Result<std::shared_ptr<Service::Room>> Service::RoomOf(const std::string& inst) {
  if (!o_.backend) return Fail(NotFound("没有服务器"));
  auto dir = o_.backend->Dir(inst);
  if (!dir) return Fail(dir.error());
  std::shared_ptr<Room> r;
  {
    std::lock_guard l(mu_);
    // Tested under the same lock Close uses to empty the map, so a late console line cannot bring
    // a room back after shutdown.
    if (stop_.stop_requested()) return Fail(Internal("游戏内 AI 已经停了"));
    auto& slot = rooms_[inst];
    if (!slot) {
      slot = std::make_shared<Room>();
      slot->s = this;
      slot->name = inst;
    }
    r = slot;
  }
  // Runs on each lookup, after mu_ is released because it may read files. When the folder is
  // unchanged it returns right after one comparison.
  auto notes = r->Load(*dir);
  for (const auto& n : notes) o_.backend->Note(inst, n);
  return r;
}

std::vector<std::string> Service::Room::Load(const fs::path& d) {
  std::vector<std::string> notes;
  {
    std::lock_guard l(mu);
    // The quick way out for the usual case, without waiting for a file write in progress.
    if (d == dir) return notes;
  }
  std::lock_guard fl(file_mu);
  {
    std::lock_guard l(mu);
    // Checked again because another thread may have loaded this folder while this one waited for
    // file_mu. Without it the second thread would replace fresh state with a reread copy.
    if (d == dir) return notes;
  }
  Loaded sh, th;
  // Both files are read under file_mu alone, so code that needs just mu is not held up by the
  // disk.
  Settings loaded = LoadSettings(d, &sh);
  State state = LoadState(d, &th);
  if (!sh.aside.empty())
    notes.push_back("[Quarvane] 游戏内 AI 的设置文件 gameai.json 读不懂，已经移到 " +
                    fs::path(sh.aside).filename().string() + "，现在用默认设置（游戏内 AI 关着）");
  if (!th.aside.empty())
    notes.push_back("[Quarvane] 游戏内 AI 的记录文件 gameai-state.json 读不懂，已经移到 " +
                    fs::path(th.aside).filename().string() + "，今天的次数和最近的问答从头记");
  // Everything is swapped in under one lock, so no reader pairs new settings with old rules. The
  // in-memory limits, such as last_ask and silenced, are not reset by a change of folder.
  std::lock_guard l(mu);
  dir = d;
  set = std::make_shared<Settings>(std::move(loaded));
  rules = std::make_shared<Rules>(set->Rules());
  set_unreadable = sh.unreadable;
  state_unreadable = th.unreadable;
  st = std::move(state);
  return notes;
}

std::shared_ptr<const Settings> Service::Room::Snapshot() {
  std::lock_guard l(mu);
  // The caller shares ownership, so its settings stay valid and unchanged even when Update
  // installs new ones meanwhile.
  return set;
}

void Service::OnLine(const std::string& inst, const std::string& line) {
  auto got = RoomOf(inst);
  if (!got) return;
  // The shared pointer in got keeps the room alive for the rest of this call, even if Close
  // empties the map.
  Room& r = **got;
  std::shared_ptr<const Settings> set;
  std::shared_ptr<const Rules> rules;
  std::shared_ptr<Capture> cap;
  {
    std::lock_guard l(r.mu);
    set = r.set;
    rules = r.rules;
    cap = r.capture;
  }
  // A waiting command gets each line, question or not, before any filtering.
  if (cap) {
    bool signal = cap->reply && cap->reply(line);
    std::lock_guard l(cap->mu);
    // The line is stored before got is set, so a woken waiter finds the reply among the lines.
    // Beyond 50 lines the text is dropped, but the signal still gets through.
    if (cap->lines.size() < 50) cap->lines.push_back(line);
    if (signal) {
      cap->got = true;
      cap->cv.notify_all();
    }
  }
  // Most console lines are neither a join nor a possible question: skip the parser for them.
  bool custom = rules->pattern != nullptr;
  // A cheap text test that may be wrong, for example when a player types these words; IsJoin below
  // decides. Joins are noted even while the AI is switched off.
  bool maybe_join = Contains(line, "joined the game") || Contains(line, "logged in with entity id");
  bool maybe_ask = set->enabled && MayTrigger(line, *rules, o_.comps != nullptr);
  if (!maybe_join && !maybe_ask) return;
  mclog::Line parsed = mclog::ParseWith(line, rules->loose_names, rules->any_thread);
  if (parsed.IsJoin()) r.See(parsed.player, Now());
  // A custom pattern may match lines the parser does not class as chat, so those go on to the
  // recognizer.
  if (!maybe_ask || !(parsed.IsChat() || custom)) return;
  companion::LiveInfo live = LiveOf(inst);
  std::optional<Rules> with;
  for (const auto& c : live.companions) {
    if (c.name.empty()) continue;
    // The shared rules are const, so they are copied before companion names are added, and just
    // when there is a name to add.
    if (!with) with = *rules;
    with->prefixes.push_back("@" + c.name);
  }
  Hit hit = RecognizeParsed(with ? *with : *rules, parsed);
  if (!hit.ask) return;
  r.Start();
  // Raised before the trigger is queued. The other way round, the worker could finish and lower
  // the count first, and Wait could report idle too early.
  busy_++;
  // Addressed gets the plain rules, without the added names, so it can tell the AI's own prefixes
  // from a companion's. The time is taken here, so limits count from the line's arrival and not
  // from when the queue reaches it.
  Trigger t{hit.player, *hit.ask, Addressed(hit.ask->prefix, rules->prefixes, live.companions),
            Now()};
  if (!r.Offer(std::move(t))) busy_--;
}

void Service::Room::See(const std::string& player, SysTime t) {
  std::lock_guard l(mu);
  gameai::See(seen, player, t);
}

// Called for each question and does its work once; a server where nobody asks gets no threads.
void Service::Room::Start() {
  std::lock_guard l(qmu);
  if (started) return;
  started = true;
  intake = std::jthread([this](std::stop_token stop) {
    for (;;) {
      Trigger t;
      {
        std::unique_lock l(qmu);
        // After a stop request wait returns the predicate's value, so triggers already queued are
        // still handled and the thread ends once the inbox is empty. The answerer below works the
        // same way.
        if (!qcv.wait(l, stop, [&] { return !inbox.empty(); })) return;
        t = std::move(inbox.front());
        inbox.pop_front();
      }
      Handle(t);
      s->busy_--;
    }
  });
  answerer = std::jthread([this](std::stop_token stop) {
    for (;;) {
      Job j;
      {
        std::unique_lock l(qmu);
        if (!qcv.wait(l, stop, [&] { return !jobs.empty(); })) return;
        j = std::move(jobs.front());
        // The job leaves the queue before it is answered, so jobs.size() counts the waiting ones
        // without the one in progress.
        jobs.pop_front();
      }
      // One answer in progress, up to three more waiting behind it.
      Answer(j);
      s->busy_--;
    }
  });
}

bool Service::Room::Offer(Trigger t) {
  {
    std::lock_guard l(qmu);
    if (inbox.size() >= kInbox) return false;
    inbox.push_back(std::move(t));
  }
  // Both workers wait on this one condition variable. Waking a single thread could pick the one
  // whose queue is empty and leave the new entry lying.
  qcv.notify_all();
  return true;
}

// Runs on the intake thread. The order of the checks matters: silence first, then the replies that
// need no AI, then the limits, and the queue last, so that a refused question neither uses up a
// daily count nor adds to the spam count.
void Service::Room::Handle(const Trigger& tr) {
  const std::string& player = tr.player;
  const Ask& ask = tr.ask;
  const std::string& comp = tr.companion;
  SysTime t = tr.t;
  auto online = s->o_.backend->Online(name);
  // A name that is not online, compared with exact case, gets no reply, no history entry and no
  // counting.
  if (std::find(online.begin(), online.end(), player) == online.end()) return;
  See(player, t);
  if (auto [left, remind] = Silent(player, t); left.count() > 0 || remind) {
    // Sent directly and not through Reply, so reminders do not fill the history.
    if (remind) SayAs("AI", player, true, "你问得太快了，" + WaitText(left) + "后再问。", "gray");
    return;
  }
  auto set = Snapshot();
  bool authorized = set->Authorized(player);
  // Chooses the quota the question is charged to and the matching wording of the refusal.
  std::string feat = comp.empty() ? "gamechat" : "companion";
  const std::string& a = ask.action;
  // These are answered from local text, so they work without a configured AI and leave the daily
  // counts alone. They do count as spam, because each one sends a reply.
  if (a == "help" || a == "quota" || a == "nospace" || a == "unknown" || a == "misplaced") {
    if (Spam(player, t)) {
      Silence(player, ask, comp, t);
      return;
    }
    if (a == "help") {
      Reply(player, ask, t, "help", HelpFor(authorized, comp, *set));
    } else if (a == "quota") {
      Reply(player, ask, t, "quota", QuotaFor(player, t, feat, *set));
    } else {
      Reply(player, ask, t, a, HintText(set->prefix, ask, authorized));
    }
    return;
  }
  if (!s->o_.ai || !s->o_.ai->Enabled()) {
    if (RefuseOnce(player, "disabled", t))
      Reply(player, ask, t, "disabled", "Quarvane 还没配置 AI，现在问不了问题。");
    return;
  }
  // An empty text means that no limit applies.
  if (auto [reason, text] = Limit(player, t, !comp.empty(), *set); !text.empty()) {
    if (RefuseOnce(player, reason, t)) {
      Reply(player, ask, t, reason, text);
      LogLimit(player, ask, comp, reason, text);
    }
    return;
  }
  if (!s->o_.ai->Begin(feat)) {
    if (RefuseOnce(player, "limit", t)) {
      Reply(player, ask, t, "limit", QuotaMsg(feat));
      LogLimit(player, ask, comp, "limit", QuotaMsg(feat));
    }
    return;
  }
  std::size_t waiting;
  {
    std::lock_guard l(qmu);
    // This method is the one place here that adds jobs, and it runs on a single thread, so after
    // the lock is released the number can only shrink before the push below.
    waiting = jobs.size();
  }
  if (waiting < kJobs) {
    if (Spam(player, t)) {
      Silence(player, ask, comp, t);
      return;
    }
    // Comes before the job is queued, so the notice about where questions go is sent ahead of the
    // answer.
    NotifyPrivacy();
    Accept(player, t, !comp.empty());
    // The trigger still holds its own count until Handle returns, so busy_ does not touch zero
    // between the trigger and its job.
    s->busy_++;
    // Running commands takes both an authorized player and a question that did not opt out of it.
    Job j{player, ask, authorized, authorized && !ask.no_exec, comp, feat, t};
    {
      std::lock_guard l(qmu);
      jobs.push_back(std::move(j));
    }
    qcv.notify_all();
    return;
  }
  if (RefuseOnce(player, "busy", t)) Reply(player, ask, t, "busy", "AI 正忙，请稍后再问。");
}

std::pair<std::string, std::string> Service::Room::Limit(const std::string& player, SysTime t,
                                                         bool comp, const Settings& set) {
  std::lock_guard l(mu);
  // Brings the counters up to time t before any of them is compared.
  st.counters.Roll(t);
  const auto& L = set.limits;
  std::string key = LowerName(player);
  if (auto it = last_ask.find(key); it != last_ask.end() && L.cooldown > 0) {
    // With a cooldown of 30 and the last accepted question 12.4 seconds ago, 17.6 remain and the
    // player is told 18. Rounding up also avoids announcing a wait of 0 seconds.
    std::chrono::duration<double> left =
        std::chrono::seconds(L.cooldown) - std::chrono::duration<double>(t - it->second);
    if (left.count() > 0)
      return {"cooldown",
              fmt::format("还要等 {} 秒才能再问。", static_cast<int64_t>(std::ceil(left.count())))};
  }
  // A limit of zero or less is off. With 20 per player, the question that finds 19 uses passes and
  // the one that finds 20 is refused. Questions to the AI and to companions are counted apart
  // here, but share the server total below.
  if (L.per_player > 0 && st.counters.Used(key, comp) >= L.per_player)
    return {"limit", fmt::format(fmt::runtime(comp ? "你今天叫伙伴的 {} 次已经用完了，明天再来吧。"
                                                   : "你今天的 {} 次已经用完了，明天再来吧。"),
                                 L.per_player)};
  if (L.per_server > 0 && st.counters.count >= L.per_server)
    return {"limit", fmt::format("全服今天的 {} 次已经用完了，明天再来吧。", L.per_server)};
  // Compares tokens already counted, so with a budget of 1000 a question is still let in at 999.
  if (L.budget > 0 && st.counters.tokens >= L.budget)
    return {"limit", "全服今天的 AI 额度用完了，明天再来吧。"};
  return {};
}

void Service::Room::Accept(const std::string& player, SysTime t, bool comp) {
  {
    std::lock_guard l(mu);
    st.counters.Roll(t);
    std::string key = LowerName(player);
    (comp ? st.counters.companion : st.counters.players)[key]++;
    st.counters.count++;
    // One entry serves both kinds, so asking a companion also starts the cooldown for asking the
    // AI.
    last_ask[key] = t;
  }
  // Must stay outside the block above: Persist locks file_mu and then mu, so calling it with mu
  // held would deadlock.
  Persist();
}

// Returns the time left and whether to remind the player now. A question within a minute of the
// last reminder gives a time but no reminder, and Handle then stays quiet.
std::pair<std::chrono::duration<double>, bool> Service::Room::Silent(const std::string& player,
                                                                     SysTime t) {
  std::lock_guard l(mu);
  std::string key = LowerName(player);
  auto it = silenced.find(key);
  if (it == silenced.end()) return {std::chrono::duration<double>(0), false};
  if (t < it->second.until) {
    std::chrono::duration<double> left = it->second.until - t;
    if (t - it->second.reminded < 60s) return {left, false};
    // For a silence starting at 0, a question at 30 seconds gets nothing, one at 70 is told of 110
    // left, one at 100 gets nothing, and one at 130 is told of 50.
    it->second.reminded = t;
    return {left, true};
  }
  // Nothing ends a silence on a timer; the first question after it removes the entry and starts
  // the count afresh.
  silenced.erase(it);
  hits.erase(key);
  return {std::chrono::duration<double>(0), false};
}

bool Service::Room::Spam(const std::string& player, SysTime t) {
  std::lock_guard l(mu);
  std::string key = LowerName(player);
  auto& v = hits[key];
  // An entry exactly 60 seconds old is dropped. After questions at 0, 5, 10, 15 and 20 seconds, a
  // sixth at 59 silences, but one at 60 finds just four earlier entries and passes.
  std::erase_if(v, [&](SysTime x) { return !(t - x < kSpamWindow); });
  v.push_back(t);
  if (v.size() > kSpamCount) {
    // This ends the lifetime of what v refers to, so v must not be used past this point.
    hits.erase(key);
    return true;
  }
  return false;
}

void Service::Room::Silence(const std::string& player, const Ask& ask, const std::string& comp,
                            SysTime t) {
  {
    std::lock_guard l(mu);
    std::string key = LowerName(player);
    // The second value is the time of the last reminder. It starts at t because the message sent
    // below counts as the first one.
    silenced[key] = {t + kSilence, t};
    hits.erase(key);
  }
  Said said = SayAs("AI", player, true, "你问得太快了，" + WaitText(kSilence) + "后再问。", "gray");
  std::string note = fmt::format(
      "1 分钟内超过 {} 次（被冷却、次数挡回的不算），接下来 {} 分钟不回复这个人；期间再问，每分钟最多私下提醒一次还要等多久",
      kSpamCount, 3);
  Rec r{.t = t, .player = player, .kind = "silenced", .opts = ask.opts, .question = ask.question};
  r.reply = said.shown;
  r.priv = true;
  r.note = note;
  if (said.err) r.err = "回复没能写进服务器：" + said.err->message;
  Record(r);
  LogLimit(player, ask, comp, "silenced", note);
}

bool Service::Room::RefuseOnce(const std::string& player, const std::string& reason, SysTime t) {
  std::lock_guard l(mu);
  // The zero byte keeps name and reason apart in the key. It is built from a count and a
  // character, since a "\0" literal would append nothing.
  std::string key = LowerName(player) + std::string(1, '\0') + reason;
  if (reason == "cooldown") {
    auto la = last_ask.find(LowerName(player));
    // A cooldown refusal is tied to the accepted question that started it, so the player is told
    // once per cooldown however long that lasts.
    SysTime v = la == last_ask.end() ? SysTime{} : la->second;
    if (auto it = refused.find(key); it != refused.end() && it->second == v) return false;
    refused[key] = v;
    return true;
  }
  if (auto it = refused.find(key); it != refused.end() && t - it->second < kRefuseEvery)
    return false;
  // Set when a refusal is let through and not when one is held back, so a player who keeps asking
  // hears the same reason again after 30 seconds.
  refused[key] = t;
  return true;
}

void Service::Room::LogLimit(const std::string& player, const Ask& ask, const std::string& comp,
                             const std::string& result, const std::string& text) {
  if (!s->o_.reg) return;
  // Logs the length of the question and its options, not its text.
  nlohmann::json args = {{"inst", name},
                         {"result", result},
                         {"chars", Runes(ask.question).size()},
                         {"opts", OptLabels(ask.opts)}};
  if (result == "silenced") args["minutes"] = 3;
  if (!comp.empty()) args["companion"] = comp;
  // The refusal is passed as an error, so the log shows the entry as a failed action with this
  // text as its reason.
  Error err(400, text);
  s->o_.reg->Record(ops::Caller{.src = "gamechat", .actor = player}, "gameai.limit",
                    ops::ArgsOf(args), &err, std::chrono::nanoseconds(0));
}

void Service::Room::NotifyPrivacy() {
  auto info = s->o_.backend->Info(name);
  // Leaves noticed unset, so the next accepted question tries again.
  if (!info) return;
  {
    std::lock_guard l(mu);
    // Ties the notice to the server's start time, giving one per server run. The separate flag
    // covers the case where nothing has been announced yet.
    if (noticed && notice == info->started) return;
    noticed = true;
    notice = info->started;
  }
  Broadcast("提示：向 AI 提的问题会发给" + ProviderName(s->o_.ai.get()) +
            "处理。\n只想自己看到回答，在问题前加 /私。");
}

// Sends a private reply and records it. A failed send still produces a history entry, with the
// failure in err.
void Service::Room::Reply(const std::string& player, const Ask& ask, SysTime t,
                          const std::string& kind, const std::string& text) {
  Said said = SayAs("AI", player, true, text, "gray");
  Rec r{.t = t, .player = player, .kind = kind, .opts = ask.opts, .question = ask.question};
  r.reply = said.shown;
  r.priv = true;
  if (said.err) r.err = "回复没能写进服务器：" + said.err->message;
  Record(r);
}

Said Service::Room::SayAs(const std::string& speaker, const std::string& player, bool priv,
                          const std::string& text, const std::string& color) {
  std::string label = priv ? "[" + speaker + "] " : "[" + speaker + "→" + player + "] ";
  // @a is the game's selector for all players.
  std::string target = priv ? player : "@a";
  std::string scope = priv ? "只发给 " + player : "全服可见";
  Said out;
  std::vector<std::string> lines;
  // The colour also picks the layout: gray notices are split by Fit, and other colours go through
  // Pack, which may cut the text. Changing a caller's colour therefore changes how much is shown.
  if (color == "gray") {
    lines = Fit(text, label);
    out.shown = Flat(text);
  } else {
    auto [packed, cut] = Pack(text, 180, 3);
    lines = std::move(packed);
    out.cut = cut;
    // Rebuilt from the packed lines, so the history holds what players saw and not the part that
    // was cut.
    for (std::size_t i = 0; i < lines.size(); i++) out.shown += (i ? " " : "") + lines[i];
  }
  // A failed line does not stop the ones after it; the first error is the one handed back.
  for (const auto& line : lines) {
    auto st = s->o_.backend->Send(name, Tellraw(target, label, line, color),
                                  OneLine("[Quarvane] 游戏内 AI 回复（" + scope + "）：" + label + line));
    if (!st && !out.err) out.err = st.error();
  }
  return out;
}

// Sends to everyone, ignores failed sends and leaves no history entry.
void Service::Room::Broadcast(const std::string& text) {
  for (const auto& line : Fit(text, "[AI] ")) {
    (void)s->o_.backend->Send(name, Tellraw("@a", "[AI] ", line, "gray"),
                              OneLine("[Quarvane] 游戏内 AI 提示（全服可见）：[AI] " + line));
  }
}

void Service::Room::Record(const Rec& r) {
  {
    std::lock_guard l(mu);
    st.history.push_back(r.ToJson());
    // Drops the oldest entries from the front, as new ones are added at the back.
    if (st.history.size() > kMaxHistory)
      st.history.erase(st.history.begin(),
                       st.history.begin() + static_cast<long>(st.history.size() - kMaxHistory));
  }
  Persist();
}

void Service::Room::Persist() {
  // Held from the copy to the end of the write. If it covered the write alone, two callers could
  // save in the wrong order and leave the older state on disk.
  std::lock_guard fl(file_mu);
  State copy;
  fs::path d;
  {
    std::lock_guard l(mu);
    // A file that could not be read is never written over.
    if (!set->enabled || dir.empty() || state_unreadable) return;
    // Join times gathered by See live outside st and are merged in just before the copy, so they
    // reach the file.
    for (const auto& [n, t] : seen) gameai::See(st.seen, n, t);
    copy = st;
    d = dir;
  }
  (void)SaveState(d, copy);
}

std::string Service::Room::HelpFor(bool authorized, const std::string& comp, const Settings& set) {
  std::string ch;
  auto live = s->LiveOf(name);
  // Without live companions the section stays empty and the help text does without it.
  if (live.live) ch = CompanionHelp(set.prefix, live.companions, authorized);
  bool ready = s->o_.ai && s->o_.ai->Enabled();
  return HelpText(set, authorized, comp, ch, ready);
}

std::string Service::Room::QuotaFor(const std::string& player, SysTime t, const std::string& feat,
                                    const Settings& set) {
  QuotaFacts f;
  f.companion = feat == "companion";
  {
    std::lock_guard l(mu);
    st.counters.Roll(t);
    std::string key = LowerName(player);
    // Mine and other swap with the kind of question, so the text can start from the count the
    // player asked about.
    f.mine = st.counters.Used(key, f.companion);
    f.other = st.counters.Used(key, !f.companion);
    f.total = st.counters.count;
    f.tokens = st.counters.tokens;
    if (auto it = last_ask.find(key); it != last_ask.end() && set.limits.cooldown > 0) {
      f.left = std::chrono::seconds(set.limits.cooldown) -
               std::chrono::duration<double>(t - it->second);
      // A cooldown that has already run out shows as zero and not as a negative wait.
      if (f.left.count() < 0) f.left = std::chrono::duration<double>(0);
    }
  }
  // Asked after mu is released, so a slow companion lookup does not hold up the room.
  f.companions_live = s->LiveOf(name).live;
  if (s->o_.ai) {
    auto [tot, limit] = s->o_.ai->Usage(feat);
    f.feature_quota = limit;
    f.feature_tokens = tot.tokens;
  }
  return QuotaText(set, f);
}

// ---- companions ----

std::string Addressed(const std::string& used, const std::vector<std::string>& own_prefixes,
                      const std::vector<companion::Companion>& live) {
  // The AI's own prefixes are tried first, so a companion whose name gives the same prefix does
  // not take over questions meant for the AI. An empty rest means the prefix matched in full.
  for (const auto& p : own_prefixes) {
    if (auto rest = CutPrefix(used, p); rest && rest->empty()) return "";
  }
  for (const auto& c : live) {
    if (c.name.empty()) continue;
    if (auto rest = CutPrefix(used, "@" + c.name); rest && rest->empty()) return c.name;
  }
  return "";
}

std::string CompanionHelp(const std::string& prefix, const std::vector<companion::Companion>& cs,
                          bool may_command) {
  if (cs.empty()) return "";
  std::string names;
  for (const auto& c : cs) names += (names.empty() ? "" : "、") + c.name;
  // Valid because the empty list has already returned.
  const std::string& first = cs.front().name;
  std::string text = fmt::format("\n也可以直接叫伙伴的名字，比如 @{} 你好（现有：{}）。", first, names);
  // Players without permission see the names but no examples of work they could not order.
  if (!may_command) return text + "\n只有服主授权的人能让伙伴干活。";
  return text + fmt::format(
                    "\n你能让伙伴跟着你、采集、去某处、打怪、给你东西、停下、说话，比如 @{} "
                    "跟着我、{} 让{}砍 10 个木头。活干完了会私下告诉你。",
                    first, prefix, first);
}

// ---- the settings page ----

Result<Settings> Service::GetSettings(const std::string& inst) {
  auto r = RoomOf(inst);
  if (!r) return Fail(r.error());
  return *(*r)->Snapshot();
}

// Gathers what the settings page shows. The backend is asked first, then everything from the room
// is copied under one lock, and the rest is computed on those copies.
Result<OJson> Service::View(const std::string& inst) {
  auto got = RoomOf(inst);
  if (!got) return Fail(got.error());
  Room& r = **got;
  auto info = o_.backend->Info(inst);
  if (!info) return Fail(info.error());
  auto players = o_.backend->Players(inst);
  if (!players) return Fail(players.error());
  SysTime now = Now();
  std::shared_ptr<const Settings> set;
  Counters c;
  std::vector<std::string> seen_names;
  std::optional<Error> broken;
  {
    std::lock_guard l(r.mu);
    set = r.set;
    r.st.counters.Roll(now);
    c = r.st.counters;
    // A copy, so merging the recent joins for display leaves the stored state as it was.
    SeenMap all = r.st.seen;
    for (const auto& [n, t] : r.seen) gameai::See(all, n, t);
    seen_names = RecentNames(all);
    broken = r.set_unreadable;
  }
  // Who used it today, by the best spelling known.
  std::map<std::string, std::string> spell;
  // Later loops overwrite earlier ones: the spelling in the allowed list wins over the online one,
  // and that over the remembered one.
  for (const auto& n : seen_names) spell[LowerName(n)] = n;
  for (const auto& n : players->online) spell[LowerName(n)] = n;
  for (const auto& n : set->allowed) spell[LowerName(n)] = n;
  struct PU {
    std::string name;
    int count = 0, comp = 0;
  };
  std::map<std::string, PU> usage;
  for (const auto& [k, v] : c.players) {
    if (v <= 0) continue;
    auto& u = usage[k];
    u.count = v;
  }
  for (const auto& [k, v] : c.companion) {
    if (v <= 0) continue;
    usage[k].comp = v;
  }
  std::vector<PU> top;
  for (auto& [k, u] : usage) {
    u.name = spell.count(k) ? spell[k] : k;
    top.push_back(u);
  }
  // Equal totals are ordered by name, so the list does not jump between two loads of the page.
  std::sort(top.begin(), top.end(), [](const PU& a, const PU& b) {
    if (a.count + a.comp != b.count + b.comp) return a.count + a.comp > b.count + b.comp;
    return LowerName(a.name) < LowerName(b.name);
  });
  // Cuts the ranking alone; the per-player maps below keep each entry.
  if (top.size() > 20) top.resize(20);
  OJson topj = OJson::array();
  for (const auto& u : top) {
    OJson e = {{"name", u.name}, {"count", u.count}};
    if (u.comp) e["companion"] = u.comp;
    topj.push_back(e);
  }
  OJson pmap = OJson::object(), cmap = OJson::object();
  for (const auto& [k, v] : c.players) pmap[k] = v;
  for (const auto& [k, v] : c.companion) cmap[k] = v;

  // The players the page offers.
  struct PV {
    std::string name;
    bool online = false, whitelist = false, op = false, seen = false, allowed = false;
  };
  std::vector<PV> pvs;
  // Stores positions and not pointers, because pvs may move its elements as it grows.
  std::map<std::string, std::size_t> at;
  // The first list to mention a player fixes the spelling, and later lists just set their flag.
  // The online names come first for that reason.
  auto add = [&](const std::string& n, auto mark) {
    if (n.empty()) return;
    std::string k = LowerName(n);
    auto it = at.find(k);
    if (it == at.end()) {
      at[k] = pvs.size();
      pvs.push_back(PV{.name = n});
      it = at.find(k);
    }
    mark(pvs[it->second]);
  };
  for (const auto& n : players->online) add(n, [](PV& p) { p.online = true; });
  for (const auto& n : set->allowed) add(n, [](PV& p) { p.allowed = true; });
  for (const auto& n : players->whitelist) add(n, [](PV& p) { p.whitelist = true; });
  for (const auto& n : players->ops) add(n, [](PV& p) { p.op = true; });
  for (const auto& n : seen_names) add(n, [](PV& p) { p.seen = true; });
  for (auto& p : pvs) {
    // Uses the same test as Handle, so the page shows the permission that applies when the player
    // asks.
    p.allowed = set->Authorized(p.name);
    for (const auto& w : players->whitelist) {
      if (LowerName(w) == LowerName(p.name)) p.whitelist = true;
    }
  }
  std::stable_sort(pvs.begin(), pvs.end(), [](const PV& a, const PV& b) {
    if (a.online != b.online) return a.online;
    return LowerName(a.name) < LowerName(b.name);
  });
  OJson plist = OJson::array();
  for (const auto& p : pvs) {
    plist.push_back({{"name", p.name},
                     {"online", p.online},
                     {"whitelist", p.whitelist},
                     {"op", p.op},
                     {"seen", p.seen},
                     {"allowed", p.allowed}});
  }

  OJson aij = {{"enabled", false}};
  if (o_.ai) {
    OJson av = o_.ai->View();
    bool enabled = av.value("enabled", false);
    aij["enabled"] = enabled;
    if (auto m = av.value("missing", std::string()); !m.empty()) aij["missing"] = m;
    if (enabled) {
      std::string pn = ProviderName(o_.ai.get());
      auto b = pn.find_first_not_of(' ');
      auto e = pn.find_last_not_of(' ');
      pn = b == std::string::npos ? "" : pn.substr(b, e - b + 1);
      if (!pn.empty()) aij["provider"] = pn;
      if (auto m = o_.ai->Current().model; !m.empty()) aij["model"] = m;
    }
    auto [tot, limit] = o_.ai->Usage("gamechat");
    aij["quotaUsed"] = tot.tokens;
    aij["quotaLimit"] = limit;
    if (enabled && av.contains("modelPrice") && av["modelPrice"].value("found", false)) {
      const auto& mp = av["modelPrice"];
      OJson price = OJson::object();
      if (mp.value("local", false)) {
        price["local"] = true;
      } else {
        double in = mp.value("input", 0.0), out = mp.value("output", 0.0);
        // Models without separate cache prices are charged the input price for cached tokens.
        double cr = mp.contains("cacheRead") ? mp.value("cacheRead", 0.0) : in;
        double cw = mp.contains("cacheWrite") ? mp.value("cacheWrite", 0.0) : in;
        double wi = 0, wo = 0, wr = 0, ww = 0;
        if (av.contains("month") && av["month"].contains("gamechat")) {
          const auto& m = av["month"]["gamechat"];
          wi = m.value("input", 0.0);
          wo = m.value("output", 0.0);
          wr = m.value("cacheRead", 0.0);
          ww = m.value("cacheWrite", 0.0);
        }
        // With no use this month the mix is taken as nine parts input to one part output, which
        // also keeps the division below from being by zero.
        if (wi + wo + wr + ww <= 0) {
          wi = 0.9;
          wo = 0.1;
          wr = ww = 0;
        }
        if (auto cur = mp.value("currency", std::string()); !cur.empty()) price["currency"] = cur;
        // Weights the prices by how the tokens were used. At 2 for input and 10 for output, an
        // unused month gives 2 × 0.9 + 10 × 0.1 = 2.8, and a month of 3 parts input to 1 part
        // output gives 16 / 4 = 4.
        price["perMillion"] = (in * wi + out * wo + cr * wr + cw * ww) / (wi + wo + wr + ww);
        if (auto n = mp.value("note", std::string()); !n.empty()) price["note"] = n;
      }
      aij["price"] = price;
    }
  } else {
    // Keeps both quota fields present when no AI service is attached.
    aij["quotaUsed"] = 0;
    aij["quotaLimit"] = 0;
  }

  OJson templates = OJson::array();
  for (const auto& t : CommandTemplates()) templates.push_back(t.ToJson());
  Limits d;
  OJson v = {{"supported", !info->proxy},
             {"settings", set->ToJson()},
             {"defaults",
              {{"cooldown", d.cooldown},
               {"perPlayer", d.per_player},
               {"perServer", d.per_server},
               {"budget", d.budget}}},
             {"templates", templates},
             {"ai", aij},
             {"today",
              {{"count", c.count},
               {"tokens", c.tokens},
               {"players", pmap},
               {"companion", cmap},
               {"top", topj}}},
             {"players", plist},
             {"whitelistOn", players->whitelist_on},
             {"running", info->status == "running"},
             {"local", false}};
  // An unreadable settings file does not fail the page; the reason is added, and Update refuses to
  // save until it is gone.
  if (broken) v["error"] = broken->message;
  return v;
}

Result<OJson> Service::Update(const std::string& inst, const Patch& p) {
  auto got = RoomOf(inst);
  if (!got) return Fail(got.error());
  Room& r = **got;
  {
    // Held from reading the current settings to installing the new ones, so two saves at once
    // cannot undo each other's changes.
    std::lock_guard fl(r.file_mu);
    std::shared_ptr<const Settings> cur;
    fs::path dir;
    {
      std::lock_guard l(r.mu);
      // A settings file that exists but cannot be read is never written over.
      if (r.set_unreadable)
        return Fail(Wrap("保存游戏内 AI 的设置失败：", *r.set_unreadable));
      cur = r.set;
      dir = r.dir;
    }
    // Works from the current settings and returns new ones, so a rejected patch changes nothing.
    auto next = p.Apply(*cur);
    if (!next) return Fail(next.error());
    // The file is written first. If that fails, the room keeps running on the old settings, which
    // still match the disk.
    if (auto st = SaveSettings(dir, *next); !st)
      return Fail(Wrap("保存游戏内 AI 的设置失败：", st.error()));
    auto ns = std::make_shared<Settings>(std::move(*next));
    std::lock_guard l(r.mu);
    // Has to come before the move on the next line, which empties ns.
    r.rules = std::make_shared<Rules>(ns->Rules());
    r.set = std::move(ns);
  }
  // Needs file_mu released by the block above. When the AI has just been switched on, this also
  // saves the state that was skipped while it was off.
  r.Persist();
  return View(inst);
}

Result<std::vector<OJson>> Service::History(const std::string& inst, int limit) {
  auto got = RoomOf(inst);
  if (!got) return Fail(got.error());
  Room& r = **got;
  // Values out of range become 100 and are not clamped to the nearest end, so 0 and -5 both ask
  // for 100 entries.
  if (limit < 1 || limit > 100) limit = 100;
  std::vector<OJson> out;
  std::lock_guard l(r.mu);
  // Walks backwards, so the newest entry comes first.
  for (auto it = r.st.history.rbegin(); it != r.st.history.rend() && (int)out.size() < limit; ++it)
    out.push_back(*it);
  return out;
}

// A dry run that explains what a console line would do. It sends, queues and counts nothing, and a
// patch is applied to a copy that is not saved. Cooldown, spam and daily limits are not looked at,
// so a line that passes here may still be refused in play.
Result<OJson> Service::Test(const std::string& inst, const std::string& line,
                            const std::optional<Patch>& p) {
  auto cur = GetSettings(inst);
  if (!cur) return Fail(cur.error());
  Settings set = *cur;
  if (p) {
    auto n = p->Apply(set);
    if (!n) return Fail(n.error());
    set = std::move(*n);
  }
  Rules rules = set.Rules();
  auto live = LiveOf(inst);
  // Recognition needs the companion names, while Addressed needs the plain prefixes, so both sets
  // are kept.
  Rules with = rules;
  for (const auto& c : live.companions) {
    if (!c.name.empty()) with.prefixes.push_back("@" + c.name);
  }
  Hit hit = Recognize(line, with);
  OJson v = hit.ToJson();
  std::string comp;
  if (hit.ask) comp = Addressed(hit.ask->prefix, rules.prefixes, live.companions);
  bool online = false, authorized = false;
  if (hit.chat) {
    auto on = o_.backend->Online(inst);
    online = std::find(on.begin(), on.end(), hit.player) != on.end();
    authorized = set.Authorized(hit.player);
  }
  if (!comp.empty()) v["companion"] = comp;
  v["online"] = online;
  v["authorized"] = authorized;
  const std::string& P = hit.player;
  std::string d;
  // Nothing to answer: the text gives the recognizer's reason and names the player if the line was
  // chat at all.
  if (!hit.ask) {
    d = hit.chat ? P + " 的聊天，不触发：" + hit.reason : "不触发：" + hit.reason;
  } else {
    const Ask& a = *hit.ask;
    if (a.action == "help") {
      d = "私发帮助给 " + P + "，不调用 AI";
    } else if (a.action == "quota") {
      d = "私发 " + P + " 今天还能问几次，不调用 AI";
    } else if (a.action == "nospace") {
      d = "选项和问题之间没有空格：私发提示给 " + P + "，不调用 AI";
    } else if (a.action == "unknown") {
      d = "未知选项 /" + a.unknown + "：私发提示给 " + P + "，不调用 AI";
    } else if (a.action == "misplaced") {
      d = "选项写在了问题后面：私发提示给 " + P + "，不调用 AI（免得想私聊的回答被全服看到）";
    } else {
      d = P + " 提问「" + a.question + "」：回答" + (a.priv ? "只发给 " + P : "全服可见");
      if (authorized && a.no_exec)
        d += "；用了 /问，这次不给执行命令的工具";
      else if (authorized)
        d += "；" + P + " 有执行权限，可以让 AI 执行打开了的命令";
      else
        d += "；" + P + " 没有执行权限，只回答";
    }
    if (!comp.empty())
      d += "。这句是对伙伴「" + comp + "」说的：回复以它的名义发出，用量记在 AI 伙伴名下";
    // The real path drops players who are not online, but the test still describes the line and
    // adds this warning. The same goes for a switched-off AI below, which OnLine would have
    // stopped at.
    if (!online) d += "。注意：" + P + " 现在不在线，实际运行时不在线的人说的话不处理";
    if (!set.enabled) d += "。游戏内 AI 现在是关着的";
  }
  v["result"] = d;
  return v;
}

}  // namespace qv::gameai
