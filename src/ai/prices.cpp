/*
 * Downloads a public JSON list of per-token model prices, keeps the usable chat entries in a local
 * cache file and in memory, and works out what a call cost. A fetch goes from Fetch through
 * ParsePrices and ParseEntry to PriceJson and the file; a later process reads it back through
 * LoadLocked, PriceFrom and ValidPrice. The mutex guards the entries, the times and the run state,
 * and is not held during a download. MaybeRefresh starts a background run when one is due, Refresh
 * runs one on the caller's thread or waits for the one under way, and both end in Finish.
 */
#include "ai/prices.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "base/json.h"
#include "base/log.h"
#include "base/syswords.h"
#include "base/timefmt.h"
#include "dl/client.h"
#include "platform/fs.h"

namespace qv::ai {

namespace {

// 10 MB, applied both to the download in Fetch and to the text given to ParsePrices.
constexpr size_t kMaxList = 10485760;

// Model keys are 1 to 200 printable ASCII characters with no space. The same test runs on the
// download and on the cache file.
const RE2& KeyRe() {
  static const RE2 re(R"(^[\x21-\x7e]{1,200}$)");
  return re;
}
const RE2& ProviderRe() {
  static const RE2 re(R"(^[a-z0-9_.-]{1,64}$)");
  return re;
}
// Captures the price field and the threshold in thousands of tokens. At most five digits match, so
// the later stoll cannot overflow.
const RE2& TierRe() {
  static const RE2 re(
      R"(^(input_cost_per_token|output_cost_per_token|cache_read_input_token_cost|cache_creation_input_token_cost|output_cost_per_reasoning_token)_above_(\d{1,5})k_tokens$)");
  return re;
}

// Prices are per single token, so anything outside 0 to 1 is refused, as are NaN and infinity.
std::optional<double> PriceNum(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  double d = v->get<double>();
  if (!std::isfinite(d) || d < 0 || d > 1) return std::nullopt;
  return d;
}
// A missing key, a non-number and an out-of-range price all come back as nullopt, so callers
// cannot tell them apart.
std::optional<double> OptPrice(const Json& o, const char* k) {
  auto it = o.find(k);
  return it == o.end() ? std::nullopt : PriceNum(&*it);
}
// The comparison is written so that NaN fails it too. A fraction is cut off: 1000.9 becomes 1000.
std::optional<int64_t> RangeNum(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  double d = v.get<double>();
  if (!(d >= 0 && d <= 1e9)) return std::nullopt;
  return static_cast<int64_t>(d);
}

bool OkOpt(const std::optional<double>& v) { return !v || (*v >= 0 && *v <= 1); }

// Reads one list entry in either of two shapes: a tiered_pricing array, or flat prices plus
// "_above_Nk_tokens" fields. Both give a base price with p.tiers in ascending order of from, which
// Price::Cost relies on. The provider is left for ParsePrices to fill in.
std::optional<Price> ParseEntry(const Json& e) {
  Price p;
  auto in = OptPrice(e, "input_cost_per_token");
  auto out = OptPrice(e, "output_cost_per_token");
  p.cache_read = OptPrice(e, "cache_read_input_token_cost");
  if (!p.cache_read) p.cache_read = OptPrice(e, "input_cost_per_token_cache_hit");
  p.cache_write = OptPrice(e, "cache_creation_input_token_cost");
  p.reasoning = OptPrice(e, "output_cost_per_reasoning_token");
  if (e.contains("tiered_pricing")) {
    const Json& tp = e["tiered_pricing"];
    // Once tiered_pricing is present it must be well formed; a bad one drops the whole entry
    // instead of falling back to the flat prices.
    if (!tp.is_array() || tp.empty() || tp.size() > 16) return std::nullopt;
    std::vector<Tier> tiers;
    for (const auto& el : tp) {
      if (!el.is_object() || !el.contains("range") || !el["range"].is_array() ||
          el["range"].size() != 2) {
        return std::nullopt;
      }
      auto a = RangeNum(el["range"][0]), b = RangeNum(el["range"][1]);
      auto ti = OptPrice(el, "input_cost_per_token"), to = OptPrice(el, "output_cost_per_token");
      // The upper end b is checked but not stored: a tier applies until the next one starts.
      if (!a || !b || *b <= *a || !ti || !to) return std::nullopt;
      Tier t;
      t.from = *a;
      t.input = *ti;
      t.output = *to;
      t.cache_read = OptPrice(el, "cache_read_input_token_cost");
      t.cache_write = OptPrice(el, "cache_creation_input_token_cost");
      t.reasoning = OptPrice(el, "output_cost_per_reasoning_token");
      tiers.push_back(t);
    }
    std::stable_sort(tiers.begin(), tiers.end(),
                     [](const Tier& x, const Tier& y) { return x.from < y.from; });
    // The first tier becomes the base price, so it has to cover prompts from zero tokens up.
    if (tiers[0].from != 0) return std::nullopt;
    p.input = tiers[0].input;
    p.output = tiers[0].output;
    if (tiers[0].cache_read) p.cache_read = tiers[0].cache_read;
    if (tiers[0].cache_write) p.cache_write = tiers[0].cache_write;
    if (tiers[0].reasoning) p.reasoning = tiers[0].reasoning;
    for (size_t i = 1; i < tiers.size(); ++i) {
      // Gaps in later tiers are filled from the base values in p, not from the tier just before.
      // Price::Cost replaces all five prices at once, so an unfilled gap would lose the cache or
      // reasoning price.
      Tier t = tiers[i];
      if (!t.cache_read) t.cache_read = p.cache_read;
      if (!t.cache_write) t.cache_write = p.cache_write;
      if (!t.reasoning) t.reasoning = p.reasoning;
      p.tiers.push_back(t);
    }
    return p;
  }
  if (!in || !out) return std::nullopt;
  p.input = *in;
  p.output = *out;
  // Keyed by number, so 32k comes before 128k whatever order the JSON keys are in, and fields
  // sharing a threshold end up in one tier.
  std::map<int64_t, std::vector<std::pair<std::string, double>>> steps;
  for (auto it = e.begin(); it != e.end(); ++it) {
    std::string field, num;
    if (!RE2::FullMatch(it.key(), TierRe(), &field, &num)) continue;
    auto v = PriceNum(&it.value());
    if (!v) continue;
    int64_t n = std::stoll(num);
    // A zero threshold is skipped, since the base price already covers the lowest prompts.
    if (n == 0) continue;
    steps[n].emplace_back(field, *v);
  }
  Tier prev{0, p.input, p.output, p.cache_read, p.cache_write, p.reasoning};
  for (auto& [n, fields] : steps) {
    // Each step starts as a copy of the one before and changes only the fields it names, so an
    // output price set at 128k still holds at 200k if only input changes there.
    Tier t = prev;
    // "Above 128k" gives from = 128001, so a prompt of exactly 128000 tokens still pays the lower
    // price.
    t.from = n * 1000 + 1;
    for (auto& [f, v] : fields) {
      if (f == "input_cost_per_token")
        t.input = v;
      else if (f == "output_cost_per_token")
        t.output = v;
      else if (f == "cache_read_input_token_cost")
        t.cache_read = v;
      else if (f == "cache_creation_input_token_cost")
        t.cache_write = v;
      else
        t.reasoning = v;
    }
    p.tiers.push_back(t);
    prev = t;
  }
  return p;
}

// Cache file form of a price, read back by PriceFrom; the short keys must match there. Absent
// optional prices are left out rather than written as 0, because Cost treats a missing price
// differently from a free one.
OJson PriceJson(const Price& p) {
  OJson j = {{"p", p.provider}, {"i", p.input}, {"o", p.output}};
  if (p.cache_read) j["cr"] = *p.cache_read;
  if (p.cache_write) j["cw"] = *p.cache_write;
  if (p.reasoning) j["r"] = *p.reasoning;
  if (!p.tiers.empty()) {
    OJson ts = OJson::array();
    for (const auto& t : p.tiers) {
      OJson x = {{"f", t.from}, {"i", t.input}, {"o", t.output}};
      if (t.cache_read) x["cr"] = *t.cache_read;
      if (t.cache_write) x["cw"] = *t.cache_write;
      if (t.reasoning) x["r"] = *t.reasoning;
      ts.push_back(x);
    }
    j["t"] = ts;
  }
  return j;
}

// Unlike OptPrice this checks no range; LoadLocked passes the finished price to ValidPrice for
// that.
std::optional<double> Opt(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// One malformed tier rejects the whole price, since dropping just that tier would bill long
// prompts at the wrong rate.
std::optional<Price> PriceFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Price p;
  p.provider = RawText(j.value("p", Json()));
  auto i = Opt(j, "i"), o = Opt(j, "o");
  if (!i || !o) return std::nullopt;
  p.input = *i;
  p.output = *o;
  p.cache_read = Opt(j, "cr");
  p.cache_write = Opt(j, "cw");
  p.reasoning = Opt(j, "r");
  if (j.contains("t") && j["t"].is_array()) {
    for (const auto& t : j["t"]) {
      auto ti = Opt(t, "i"), to = Opt(t, "o");
      if (!t.is_object() || !ti || !to) return std::nullopt;
      p.tiers.push_back(
          Tier{t.value("f", int64_t(0)), *ti, *to, Opt(t, "cr"), Opt(t, "cw"), Opt(t, "r")});
    }
  }
  return p;
}

// Shortens an address to its host, with any port, for error messages. Without a slash, find gives
// npos and the whole rest is kept.
std::string ShortHost(std::string u) {
  if (u.starts_with("https://"))
    u = u.substr(8);
  else if (u.starts_with("http://"))
    u = u.substr(7);
  return u.substr(0, u.find('/'));
}

// Turns a timestamp with optional fraction and mandatory zone into an instant; no zone gives
// nullopt.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(const std::string& t) {
  int y, mo, d, h, mi, sec;
  if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &sec) != 6) {
    return std::nullopt;
  }
  std::time_t base = UtcSeconds(y, mo, d, h, mi, sec);
  // 19 is the length of "YYYY-MM-DDTHH:MM:SS", so pos starts at the fraction or the zone.
  size_t pos = 19;
  double frac = 0;
  if (pos < t.size() && t[pos] == '.') {
    size_t e = pos + 1;
    while (e < t.size() && std::isdigit(static_cast<unsigned char>(t[e]))) ++e;
    frac = std::strtod(t.substr(pos, e - pos).c_str(), nullptr);
    pos = e;
  }
  long off = 0;
  if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(t.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    off = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
  } else if (pos >= t.size() || (t[pos] != 'Z' && t[pos] != 'z')) {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 08:00:00+08:00 has off = 28800 and becomes 00:00:00
  // UTC.
  auto tp = std::chrono::system_clock::from_time_t(base - off);
  return tp + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                  std::chrono::duration<double>(frac));
}

// The date is in the machine's own time zone, so 20:00 UTC already shows as the next day at UTC+8.
std::string LocalDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// The last tier whose from is within the prompt size sets the rate for the whole call, not just
// for the tokens past the threshold. With input at 0.000001 and a tier from 128001 at 0.000002,
// 130000 uncached prompt tokens cost 0.26, not 0.132.
double Price::Cost(const Usage& u) const {
  int64_t prompt = u.Prompt();
  double in = input, out = output;
  std::optional<double> cr = cache_read, cw = cache_write, rs = reasoning;
  for (const auto& t : tiers) {
    if (t.from <= prompt) {
      in = t.input;
      out = t.output;
      cr = t.cache_read;
      cw = t.cache_write;
      rs = t.reasoning;
    }
  }
  // Cache tokens without a price of their own are charged at the input rate of the chosen tier.
  double amount = in * double(u.input) + cr.value_or(in) * double(u.cache_read) +
                  cw.value_or(in) * double(u.cache_write);
  // Reasoning tokens are counted as part of the output, so they are taken out before the rest is
  // charged. If the count exceeds the output, the subtraction would go negative, so all output is
  // charged at the plain rate.
  if (rs && u.reasoning > 0 && u.reasoning <= u.output) {
    amount += *rs * double(u.reasoning) + out * double(u.output - u.reasoning);
  } else {
    amount += out * double(u.output);
  }
  return amount;
}

// Guards prices read back from the cache file, whose numbers PriceFrom accepts unchecked. NaN
// fails too, as both comparisons are false for it.
bool ValidPrice(const Price& p) {
  if (!RE2::FullMatch(p.provider, ProviderRe())) return false;
  auto ok = [](double d) { return d >= 0 && d <= 1; };
  if (!ok(p.input) || !ok(p.output) || !OkOpt(p.cache_read) || !OkOpt(p.cache_write) ||
      !OkOpt(p.reasoning) || p.tiers.size() > 16) {
    return false;
  }
  for (const auto& t : p.tiers) {
    if (t.from < 0 || !ok(t.input) || !ok(t.output) || !OkOpt(t.cache_read) ||
        !OkOpt(t.cache_write) || !OkOpt(t.reasoning)) {
      return false;
    }
  }
  return true;
}

OJson ToJson(const PriceStatus& s) {
  OJson j = {{"source", "LiteLLM 公开价格"}};
  if (!s.updated.empty()) j["updated"] = s.updated;
  j["count"] = s.count;
  if (s.fetching) j["fetching"] = true;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

// Faults in the document as a whole fail the call, while an unsuitable entry is just skipped. Only
// entries with mode "chat" or "responses" and a well-formed provider name are kept.
qv::Result<std::map<std::string, Price>> ParsePrices(std::string_view bytes) {
  if (bytes.size() > kMaxList) return Fail(Errorf(502, "价格文件太大（{} 字节）", bytes.size()));
  Json doc = ParseJsonOrDiscarded<Json>(bytes, kMaxList);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Error(502, "价格文件不是合法的 JSON：内容不是 JSON 对象"));
  }
  if (doc.size() > 50000) return Fail(Errorf(502, "价格文件的条目太多（{}）", doc.size()));
  std::map<std::string, Price> out;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!RE2::FullMatch(it.key(), KeyRe()) || !it.value().is_object()) continue;
    const Json& e = it.value();
    std::string mode = e.contains("mode") ? RawText(e["mode"]) : "";
    if (mode != "chat" && mode != "responses") continue;
    std::string prov = e.contains("litellm_provider") ? RawText(e["litellm_provider"]) : "";
    if (!RE2::FullMatch(prov, ProviderRe())) continue;
    auto p = ParseEntry(e);
    if (!p) continue;
    p->provider = prov;
    out[it.key()] = *p;
  }
  // A list with under 20 usable entries counts as a failed download, so Fetch moves on to the next
  // address and the prices already held stay.
  if (out.size() < 20)
    return Fail(Errorf(502, "价格文件里有效的对话模型太少（{} 个）", out.size()));
  return out;
}

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes) {
  if (auto made = atomicfile::MakeFolders(path.parent_path(), 0700); !made) {
    int err = platform::ErrnoOf(made.error());
    // An error that carries no errno is passed on unchanged; otherwise the system's wording is
    // used.
    if (!err) return Fail(made.error());
    return Fail(Internal("创建文件夹失败：" + SystemWords(err)));
  }
  return atomicfile::WriteProtected(path, bytes, 0644);
}

PriceBook::PriceBook(std::filesystem::path path, std::shared_ptr<dl::Client> http,
                     std::vector<std::string> urls, Clock now)
    : path_(std::move(path)),
      http_(std::move(http)),
      urls_(std::move(urls)),
      now_(std::move(now)) {}

PriceBook::~PriceBook() {
  // The stop request must come first: it cancels the context the workers fetch with, and clearing
  // the list then joins them. This happens in the body because a worker still needs the mutex and
  // the condition variable in Finish.
  stop_.request_stop();
  workers_.clear();
}

// The caller must hold mu_. Nothing is loaded until a lookup, status or MaybeRefresh call first
// needs it.
void PriceBook::LoadLocked() {
  if (loaded_) return;
  // Set before reading, so a missing or unreadable file is tried once and not on every lookup.
  loaded_ = true;
  // The list is fetched again when due, so one that cannot be read is only left out; the next
  // fetch replaces the name whole, whatever stands there.
  auto read = atomicfile::ReadRegular(path_, kJsonStoredMax);
  if (!read) {
    if (!read.error().Is(qv::code::kNotFound)) {
      log::Printf("价格表 {} 用不了，等下次更新：{}", path_.string(), read.error().message);
    }
    return;
  }
  Json j = ParseJsonOrDiscarded<Json>(*read, kJsonStoredMax);
  // Any other version or shape is ignored, leaving entries_ empty, which makes MaybeRefresh treat
  // a fetch as due.
  if (j.is_discarded() || !j.is_object() || j.value("v", Json()) != Json(1) ||
      !j.contains("entries") || !j["entries"].is_object()) {
    return;
  }
  std::map<std::string, Price> e;
  for (auto it = j["entries"].begin(); it != j["entries"].end(); ++it) {
    if (!RE2::FullMatch(it.key(), KeyRe())) continue;
    auto p = PriceFrom(it.value());
    if (p && ValidPrice(*p)) e[it.key()] = *p;
  }
  entries_ = std::move(e);
  // An unreadable time leaves fetched_ unset, so the entries are usable but count as overdue.
  auto t = ParseRFC3339(j.value("fetched", ""));
  if (t) fetched_ = *t;
}

// With a provider, tries "provider/model" and then the bare model, and accepts an entry only if
// its own provider matches. Without one, an exact key wins, then a key ending in "/model".
std::optional<Price> PriceBook::Lookup(const std::string& provider, const std::string& model) {
  std::lock_guard lock(mu_);
  LoadLocked();
  if (model.empty() || !entries_) return std::nullopt;
  const auto& e = *entries_;
  if (!provider.empty()) {
    for (const std::string& k : {provider + "/" + model, model}) {
      auto it = e.find(k);
      if (it != e.end() && it->second.provider == provider) return it->second;
    }
    return std::nullopt;
  }
  if (auto it = e.find(model); it != e.end()) return it->second;
  std::optional<Price> found;
  std::string suffix = "/" + model;
  for (const auto& [k, v] : e) {
    if (k.ends_with(suffix)) {
      // Two matches are ambiguous, so no price is given: with "a/m" and "b/m" in the list, "m"
      // alone finds nothing, even if both cost the same.
      if (found) return std::nullopt;
      found = v;
    }
  }
  return found;
}

// While a run is under way, error still holds the outcome of the previous one, since only Finish
// changes it.
PriceStatus PriceBook::Status() {
  std::lock_guard lock(mu_);
  LoadLocked();
  PriceStatus s;
  if (fetched_ != std::chrono::system_clock::time_point{}) s.updated = LocalDate(fetched_);
  s.count = entries_ ? static_cast<int64_t>(entries_->size()) : 0;
  s.fetching = running_;
  s.error = last_err_;
  return s;
}

void PriceBook::MaybeRefresh() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    LoadLocked();
    auto now = now_();
    // Due when there are no prices or they are at least seven days old.
    bool due = !entries_ || entries_->empty() || now - fetched_ >= std::chrono::hours(24 * 7);
    if (!due || running_) return;
    // last_try_ is set when a run ends, whether it worked or not, so a failed download is not
    // repeated by this path for six hours. Refresh does not check this.
    if (last_try_ != std::chrono::system_clock::time_point{} &&
        now - last_try_ < std::chrono::hours(6)) {
      return;
    }
    // Set under the same lock as the check above, so two callers cannot both start a run.
    running_ = true;
    run = run_ = std::make_shared<Run>();
    // A background run starts at most once per 6 hours, so the finished ones are few; they
    // are joined when the book goes away.
    workers_.emplace_back([this, run](std::stop_token) {
      // Five minutes bound the whole run across all addresses; Fetch gives each address at most
      // two minutes within that.
      Context ctx = Context(stop_.get_token()).WithTimeout(std::chrono::minutes(5));
      Finish(run, Fetch(ctx));
    });
  }
}

qv::Status PriceBook::Refresh(const Context& ctx) {
  std::shared_ptr<Run> run;
  {
    std::unique_lock lock(mu_);
    if (running_) {
      // Keeps its own pointer to the run, so the result can still be read if a newer run has
      // replaced run_ by the time this thread wakes.
      run = run_;
      while (!run->done) {
        if (ctx.Done()) return Fail(ctx.Err().error());
        // The end of ctx does not signal cv_, so the wait wakes every 100 ms to check it. Giving
        // up here leaves the run itself going.
        cv_.wait_for(lock, std::chrono::milliseconds(100));
      }
      if (run->err) return Fail(*run->err);
      return Ok();
    }
    running_ = true;
    run = run_ = std::make_shared<Run>();
  }
  // Called without the lock, because Fetch and Finish both take mu_ themselves.
  auto err = Fetch(ctx);
  Finish(run, err);
  if (err) return Fail(*err);
  return Ok();
}

// Ends a run for both starters. The result, done and running_ change under one lock, so a waiter
// never sees a finished run without its result; a null err clears the last error.
void PriceBook::Finish(const std::shared_ptr<Run>& run, std::optional<Error> err) {
  std::lock_guard lock(mu_);
  last_try_ = now_();
  last_err_ = err ? err->message : "";
  run->err = err;
  run->done = true;
  running_ = false;
  cv_.notify_all();
}

// Tries the addresses in order and stops at the first usable list. Returns nullopt on success; on
// failure the entries in memory are untouched and the error reported is that of the last address
// tried.
std::optional<Error> PriceBook::Fetch(const Context& ctx) {
  std::optional<Error> last;
  for (const auto& url : urls_) {
    Context c = ctx.WithTimeout(std::chrono::seconds(120));
    dl::HttpRequest req;
    req.url = url;
    req.headers = {{"User-Agent", "Quarvane (price estimate)"}};
    auto r = http_->Do(c, req, int64_t(kMaxList));
    qv::Result<std::map<std::string, Price>> parsed = Fail(Error(502, ""));
    if (!r) {
      if (r.error().Is(dl::code::kTooLarge)) {
        last = Error(502, ShortHost(url) + "：文件超过 10 MB");
      } else {
        last = Error(502, ShortHost(url) + "：" + r.error().message);
      }
    } else if (r->status != 200) {
      last = Error(502, ShortHost(url) + "：HTTP " + std::to_string(r->status));
    } else if (parsed = ParsePrices(r->body); !parsed) {
      last = Error(502, ShortHost(url) + "：" + parsed.error().message);
    } else {
      auto now = now_();
      OJson doc = {{"v", 1}, {"fetched", FormatRFC3339(now)}, {"entries", OJson::object()}};
      for (const auto& [k, p] : *parsed) doc["entries"][k] = PriceJson(p);
      // The file is written before memory changes. A failed write ends the run at once, as another
      // address would not help with a local disk error.
      if (auto st = WriteFileAtomic(path_, MustJSON(doc) + "\n"); !st) {
        return Error(500, "保存价格缓存失败：" + st.error().message);
      }
      std::lock_guard lock(mu_);
      entries_ = std::move(*parsed);
      fetched_ = now;
      return std::nullopt;
    }
    // Tests the caller's context, not the per-address one, so a timeout on one address still lets
    // the next be tried.
    if (ctx.Done()) break;
  }
  // Reached with no error only when urls_ is empty.
  if (!last) last = Error(502, "没有可用的下载地址");
  return Wrap("价格数据取不到：", *last, 502);
}

}  // namespace qv::ai
