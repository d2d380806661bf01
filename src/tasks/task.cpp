/*
 * Tracks long-running jobs so that one thread can do the work while others read its progress or
 * cancel it. Manager hands out a task with a context tied to its stop token, and finds the task
 * again by id. The worker reports steps, log lines, progress and warnings, then ends through
 * Finish, Fail or EndCancelled, which also signal the token. Readers get copies made under the
 * task's mutex, and the ToJson functions turn these into JSON. BeginCommit and TryCancel settle
 * under that mutex which of them came first.
 */
#include "tasks/task.h"

#include <algorithm>
#include <cctype>
#include <random>

#include <sys/random.h>

namespace qv::tasks {

namespace {

// The host (with its port, as written) of an absolute or scheme-relative URL; nullopt when
// the text is not such a URL. Only the retry notice uses it, so a light reading suffices.
std::optional<std::string> UrlHost(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }
  size_t pos = 0;
  size_t colon = s.find(':');
  // A colon ends a scheme if a letter comes first and then letters, digits, '+', '-' or '.'. In
  // "//h:81" the colon belongs to the port and '/' is no letter, so pos stays 0.
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = std::isalpha(static_cast<unsigned char>(s[0]));
    for (size_t i = 1; i < colon && scheme; ++i) {
      char c = s[i];
      scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) pos = colon + 1;
  }
  if (s.substr(pos, 2) != "//") return std::nullopt;
  std::string_view auth = s.substr(pos + 2);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (auth.empty()) return std::nullopt;
  return std::string(auth);
}

// No list becomes null and an empty list becomes [], so a reader can tell the two apart.
Json StringsOrNull(const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  Json a = Json::array();
  for (const auto& s : *v) a.push_back(s);
  return a;
}

}  // namespace

Json ToJson(const Step& s) { return Json{{"name", s.name}, {"status", s.status}}; }

Json ToJson(const WarnItem& w) {
  Json j{{"name", w.name}};
  if (!w.url.empty()) j["url"] = w.url;
  return j;
}

Json ToJson(const Warning& w) {
  Json j{{"kind", w.kind}, {"title", w.title}};
  if (!w.note.empty()) j["note"] = w.note;
  if (!w.items.empty()) {
    Json a = Json::array();
    for (const auto& i : w.items) a.push_back(ToJson(i));
    j["items"] = std::move(a);
  }
  return j;
}

Json ToJson(const PendingItem& p) {
  Json j{{"id", p.id}, {"path", p.path}, {"reason", p.reason}};
  if (!p.note.empty()) j["note"] = p.note;
  if (!p.host.empty()) j["host"] = p.host;
  if (p.size != 0) j["size"] = p.size;
  if (!p.urls.empty()) j["urls"] = p.urls;
  if (!p.sha1.empty()) j["sha1"] = p.sha1;
  j["options"] = StringsOrNull(p.options);
  return j;
}

// Reads back what ToJson writes for a pending item. A missing or null field keeps its default, so
// the fields ToJson leaves out are accepted. With {"size": "12"} the conversion throws and the
// message says 「size」应是整数.
Result<PendingItem> PendingItemFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(BadRequest("待处理文件的记录不是对象"));
  // The field being read and what it has to be, for the sentence when it is something else.
  const char* field = "";
  const char* want = "";
  try {
    PendingItem p;
    auto str = [&](const char* key, std::string& out) {
      field = key;
      want = "文本";
      if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    str("id", p.id);
    str("path", p.path);
    str("reason", p.reason);
    str("note", p.note);
    str("host", p.host);
    str("sha1", p.sha1);
    field = "size";
    want = "整数";
    if (auto it = j.find("size"); it != j.end() && !it->is_null()) p.size = it->get<int64_t>();
    field = "urls";
    want = "文本的列表";
    if (auto it = j.find("urls"); it != j.end() && !it->is_null()) {
      p.urls = it->get<std::vector<std::string>>();
    }
    field = "options";
    want = "文本的列表";
    if (auto it = j.find("options"); it != j.end() && !it->is_null()) {
      p.options = it->get<std::vector<std::string>>();
    }
    return p;
  } catch (const nlohmann::json::exception&) {
    return Fail(Errorf(400, "待处理文件的记录格式不对：「{}」应是{}", field, want));
  }
}

Json ToJson(const Summary& s) {
  Json j{{"id", s.id}, {"title", s.title}};
  if (!s.kind.empty()) j["kind"] = s.kind;
  j["label"] = s.label;
  j["done"] = s.done;
  j["total"] = s.total;
  j["ended"] = s.ended;
  j["canCancel"] = s.can_cancel;
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.result.empty()) j["result"] = s.result;
  j["warningCount"] = s.warning_count;
  j["pendingCount"] = s.pending_count;
  if (s.cancelled) j["cancelled"] = true;
  if (s.cancelling) j["cancelling"] = true;
  return j;
}

Json ToJson(const Snapshot& s) {
  Json j{{"id", s.id}, {"title", s.title}};
  if (!s.kind.empty()) j["kind"] = s.kind;
  Json steps = Json::array();
  for (const auto& st : s.steps) steps.push_back(ToJson(st));
  j["steps"] = std::move(steps);
  Json log = Json::array();
  for (const auto& l : s.log) log.push_back(l);
  j["log"] = std::move(log);
  j["label"] = s.label;
  j["done"] = s.done;
  j["total"] = s.total;
  j["ended"] = s.ended;
  j["canCancel"] = s.can_cancel;
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.error_command.empty()) j["errorCommand"] = s.error_command;
  if (!s.result.empty()) j["result"] = s.result;
  if (!s.warnings.empty()) {
    Json a = Json::array();
    for (const auto& w : s.warnings) a.push_back(ToJson(w));
    j["warnings"] = std::move(a);
  }
  if (!s.pending.empty()) {
    Json a = Json::array();
    for (const auto& p : s.pending) a.push_back(ToJson(p));
    j["pending"] = std::move(a);
  }
  if (s.net) {
    Json n{{"count", s.net->count}};
    if (!s.net->host.empty()) n["host"] = s.net->host;
    n["what"] = s.net->what;
    n["ago"] = s.net->ago;
    j["net"] = std::move(n);
  }
  if (s.cancelled) j["cancelled"] = true;
  if (s.cancelling) j["cancelling"] = true;
  return j;
}

Task::Task(std::string id, std::string title, const std::vector<std::string>& steps, Clock clock)
    : id_(std::move(id)), clock_(std::move(clock)), title_(std::move(title)) {
  steps_.reserve(steps.size());
  for (const auto& n : steps) steps_.push_back(Step{n, "pending"});
}

void Task::SetKind(std::string kind) {
  std::lock_guard lock(mu_);
  kind_ = std::move(kind);
}

// Closes earlier steps still marked running, but a skipped step stays pending: with three steps,
// StartStep(2) after StartStep(0) gives done, pending, running. Progress and the retry count start
// over even when the index is out of range.
void Task::StartStep(int index) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < index && i < static_cast<int>(steps_.size()); ++i) {
    if (steps_[i].status == "running") steps_[i].status = "done";
  }
  if (index >= 0 && index < static_cast<int>(steps_.size())) steps_[index].status = "running";
  label_.clear();
  done_ = total_ = 0;
  net_count_ = 0;
  net_host_.clear();
  net_what_.clear();
  net_at_.reset();
}

// Needs mu_ held. Past kLogMax lines, the oldest ones after the first kLogHead are removed, so the
// beginning and the newest part remain. log_cut_ counts the removed lines for the notice in
// Snapshot.
void Task::LogLocked(std::string line) {
  log_.push_back(std::move(line));
  if (log_.size() > kLogMax) {
    size_t drop = log_.size() - kLogMax;
    log_.erase(log_.begin() + kLogHead, log_.begin() + kLogHead + drop);
    log_cut_ += static_cast<int64_t>(drop);
  }
}

void Task::Log(std::string line) {
  std::lock_guard lock(mu_);
  LogLocked(std::move(line));
}

// The returned function holds a shared_ptr, so the task lives at least as long as the callback.
// The task must already be owned by a shared_ptr when this is called.
std::function<void(std::string_view)> Task::LogFn() {
  return [self = shared_from_this()](std::string_view line) { self->Log(std::string(line)); };
}

std::function<void(int64_t, int64_t)> Task::ProgressFn(std::string label) {
  return [self = shared_from_this(), label = std::move(label)](int64_t done, int64_t total) {
    std::lock_guard lock(self->mu_);
    self->label_ = label;
    self->done_ = done;
    self->total_ = total;
    // Progress means that data flows again, so the retry notice goes away; net_count_ stays and
    // goes on counting within the step.
    self->net_at_.reset();
  };
}

void Task::NetRetry(std::string_view address, std::string what) {
  std::lock_guard lock(mu_);
  if (auto host = UrlHost(address)) {
    net_host_ = *host;
  } else {
    net_host_ = std::string(address);
  }
  ++net_count_;
  net_what_ = std::move(what);
  net_at_ = clock_();
}

void Task::AddWarning(std::string kind, std::string title, std::string note,
                      std::vector<WarnItem> items) {
  std::lock_guard lock(mu_);
  warnings_.push_back(
      Warning{std::move(kind), std::move(title), std::move(note), std::move(items)});
}

// Replaces the first warning of the same kind and keeps its place in the list; AddWarning would
// put a second one beside it.
void Task::SetWarning(std::string kind, std::string title, std::string note,
                      std::vector<WarnItem> items) {
  std::lock_guard lock(mu_);
  Warning w{std::move(kind), std::move(title), std::move(note), std::move(items)};
  for (auto& existing : warnings_) {
    if (existing.kind == w.kind) {
      existing = std::move(w);
      return;
    }
  }
  warnings_.push_back(std::move(w));
}

void Task::RemoveWarning(std::string_view kind) {
  std::lock_guard lock(mu_);
  std::erase_if(warnings_, [&](const Warning& w) { return w.kind == kind; });
}

void Task::SetPending(std::vector<PendingItem> items) {
  std::lock_guard lock(mu_);
  pending_ = std::move(items);
}

std::vector<PendingItem> Task::PendingItems() const {
  std::lock_guard lock(mu_);
  return pending_;
}

void Task::EnableCancel() {
  std::lock_guard lock(mu_);
  if (!ended_ && !cancelled_) can_cancel_ = true;
}

// Closes the cancel window and tells whether the work may go on. TryCancel takes the same lock, so
// either it came first and this returns false, or it comes later and is refused. The caller must
// stop on false.
bool Task::BeginCommit() {
  std::lock_guard lock(mu_);
  can_cancel_ = false;
  return !cancelled_ && !ended_;
}

bool Task::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// Marks the task cancelled without looking at can_cancel_ and without signalling the stop token;
// EndCancelled then treats the end as a cancellation.
void Task::NoteCancel() {
  std::lock_guard lock(mu_);
  if (!ended_) cancelled_ = true;
}

// Returns true at most once, because it clears can_cancel_ and EnableCancel does not set it again
// after a cancellation. The task has not ended yet: the worker must still call one of the ending
// methods.
bool Task::TryCancel() {
  std::lock_guard lock(mu_);
  if (ended_ || !can_cancel_) return false;
  can_cancel_ = false;
  cancelled_ = true;
  // Only signals the stop token; callbacks registered on it never re-enter this task.
  cancel_.request_stop();
  return true;
}

// Steps that were never started count as done too. end_cancel_ is not set, so a task that finishes
// in spite of a cancel request is not shown as cancelled.
void Task::Finish(std::string result) {
  std::lock_guard lock(mu_);
  for (auto& s : steps_) {
    if (s.status == "running" || s.status == "pending") s.status = "done";
  }
  ended_ = true;
  result_ = std::move(result);
  cancel_.request_stop();
}

void Task::Fail(const Error& err) {
  std::lock_guard lock(mu_);
  for (auto& s : steps_) {
    if (s.status == "running") s.status = "error";
  }
  ended_ = true;
  err_ = err.message;
  err_command_ = err.command;
  LogLocked("❌ " + err.message);
  cancel_.request_stop();
}

// Ends as cancelled only if a cancellation was recorded; otherwise the error goes to Fail. The
// inner scope releases mu_ first, since Fail locks it again.
void Task::EndCancelled(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (cancelled_) {
      for (auto& s : steps_) {
        if (s.status == "running") s.status = "cancelled";
      }
      ended_ = true;
      end_cancel_ = true;
      err_ = err.message;
      LogLocked(err.message);
      cancel_.request_stop();
      return;
    }
  }
  Fail(err);
}

Snapshot Task::Snapshot() const {
  std::lock_guard lock(mu_);
  tasks::Snapshot s;
  s.id = id_;
  s.title = title_;
  s.kind = kind_;
  s.steps = steps_;
  if (log_cut_ == 0) {
    s.log = log_;
  } else {
    s.log.reserve(log_.size() + 1);
    // Once lines have been cut, the first kLogHead are from the beginning and the rest are the
    // newest, so the notice with the count goes between them.
    size_t head = std::min(kLogHead, log_.size());
    s.log.assign(log_.begin(), log_.begin() + head);
    s.log.push_back(fmt::format("……（中间的 {} 行太多，没有保留）……", log_cut_));
    s.log.insert(s.log.end(), log_.begin() + head, log_.end());
  }
  s.label = label_;
  s.done = done_;
  s.total = total_;
  s.ended = ended_;
  s.can_cancel = can_cancel_ && !ended_;
  s.error = err_;
  s.error_command = err_command_;
  s.result = result_;
  s.warnings = warnings_;
  s.pending = pending_;
  if (net_at_ && !ended_) {
    // Whole seconds, rounded toward zero: 2.9 seconds show as 2. The max keeps a clock that steps
    // back from giving a negative age.
    auto ago = std::chrono::duration_cast<std::chrono::seconds>(clock_() - *net_at_).count();
    s.net = NetRetryView{net_count_, net_host_, net_what_, std::max<int64_t>(ago, 0)};
  }
  // cancelling covers the time from the request to the end, cancelled the time after it, so the
  // two are never true together.
  s.cancelled = ended_ && end_cancel_;
  s.cancelling = cancelled_ && !ended_;
  return s;
}

Summary Task::Summary() const {
  std::lock_guard lock(mu_);
  tasks::Summary s;
  s.id = id_;
  s.title = title_;
  s.kind = kind_;
  s.label = label_;
  s.done = done_;
  s.total = total_;
  s.ended = ended_;
  s.can_cancel = can_cancel_ && !ended_;
  s.error = err_;
  s.result = result_;
  s.warning_count = static_cast<int>(warnings_.size());
  s.pending_count = static_cast<int>(pending_.size());
  s.cancelled = ended_ && end_cancel_;
  s.cancelling = cancelled_ && !ended_;
  return s;
}

namespace {

// "t" and five letters or digits, random for each run: ids stay short and safe in a URL, and
// two runs share one only by a chance of one in 33 million.
std::string RunTag() {
  static constexpr std::string_view kAlphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  unsigned char bytes[5] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string tag = "t";
  // The alphabet has 32 characters and 256 is a multiple of 32, so the remainder favours none of
  // them; 32 to the fifth power gives the 33 million.
  for (unsigned char b : bytes) tag += kAlphabet[b % kAlphabet.size()];
  return tag;
}

}  // namespace

Manager::Manager(Clock clock) : clock_(std::move(clock)), tag_(RunTag()) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::string Manager::IdOf(int64_t n) const { return fmt::format("{}-{}", tag_, n); }

std::pair<std::shared_ptr<Task>, Context> Manager::New(std::string title,
                                                       const std::vector<std::string>& steps) {
  std::lock_guard lock(mu_);
  ++seq_;
  std::string id = IdOf(seq_);
  std::shared_ptr<Task> t(new Task(id, std::move(title), steps, clock_));
  Context ctx(t->cancel_.get_token());
  m_.emplace(std::move(id), t);
  return {std::move(t), std::move(ctx)};
}

std::shared_ptr<Task> Manager::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second;
}

// Puts the newest first by counting down from seq_, because ids compared as text would put 10
// before 9. Tasks are collected under the manager's lock and summarised after its release, so
// waiting for a busy task does not hold up New or Get.
std::vector<Summary> Manager::List() const {
  std::vector<std::shared_ptr<Task>> found;
  {
    std::lock_guard lock(mu_);
    found.reserve(m_.size());
    for (int64_t n = seq_; n >= 1; --n) {
      if (auto it = m_.find(IdOf(n)); it != m_.end()) found.push_back(it->second);
    }
  }
  std::vector<tasks::Summary> out;
  out.reserve(found.size());
  for (const auto& t : found) out.push_back(t->Summary());
  return out;
}

bool Manager::Cancel(std::string_view id) {
  // Get has released the manager's lock by the time it returns, so stop callbacks run with just
  // the task's own lock held.
  auto t = Get(id);
  return t && t->TryCancel();
}

std::unique_ptr<Manager> NewManager() { return std::make_unique<Manager>(); }

}  // namespace qv::tasks
