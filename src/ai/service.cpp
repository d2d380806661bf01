/*
 * Runs the AI side of the program: provider settings, the key, quotas, usage and cost. The
 * constructor loads settings.json into st_; each change is built on a copy under mu_, written to
 * disk, and then put into st_, so memory follows the file. Callers ask Begin for permission, get a
 * configured client from Client, and hand the reply to Record, which prices it and adds it to the
 * ledger that Begin checks. The ledger has its own lock, and the price book supplies prices the
 * user did not enter. Models and Test talk to the provider itself.
 */
#include "ai/service.h"

#include <openssl/sha.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

#include "ai/url.h"
#include "atomicfile/aside.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/log.h"
#include "secret/secret.h"

namespace qv::ai {

namespace {

// Ledger keys, quota keys and JSON output use these names, and the loops over them also fix the
// output order. Sanitize drops a stored quota for a name that is not here.
const char* kFeatures[] = {"assistant", "gamechat", "companion"};
const std::string kPriceURL =
    "https://raw.githubusercontent.com/BerriAI/litellm/main/model_prices_and_context_window.json";

// Adapts the encrypted store to the KeyStore interface. State turns the store's named flags into a
// pair, and callers depend on its order: first is "a key is set", second is "it is there but
// broken".
class SecretKeys : public KeyStore {
 public:
  explicit SecretKeys(std::filesystem::path p) : store_(std::move(p)) {}
  qv::Result<std::string> Get(const std::string& n) override { return store_.Get(n); }
  qv::Status Set(const std::string& n, const std::string& v) override { return store_.Set(n, v); }
  std::pair<bool, bool> State(const std::string& n) override {
    auto s = store_.State(n);
    return {s.set, s.broken};
  }

 private:
  secret::Store store_;
};

// Strips ASCII whitespace at both ends and gives an empty string for blank input. A no-break space
// is not ASCII and stays, which is why the key check in SaveProvider looks for it separately.
std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Works on UTF-8 bytes. U+0080..U+009F are encoded as C2 80..C2 9F, so the C2 lead byte has to be
// looked at together with its successor: C2 85 is a control character, while C2 A0 (no-break
// space) and C3 A9 (é) pass.
bool HasControl(std::string_view s, bool latin_only) {
  // Control characters U+0000..U+001F and U+007F..U+009F.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = s[i + 1];
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  (void)latin_only;
  return false;
}

// The day in local time, so quotas start again at local midnight. The zero-padded form also makes
// string order equal date order, which the ledger uses when it drops old days.
std::string DayKey(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string DayKeyMinus(std::chrono::system_clock::time_point t, int days) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  // The day of the month may go to zero or below; mktime carries it into earlier months. For
  // example 2024-03-05 minus 10 gives day -5 of March, which becomes 2024-02-24.
  tm.tm_mday -= days;
  // Noon with the daylight saving flag left to mktime keeps a clock change of an hour from pushing
  // the result onto a neighbouring date.
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

bool IsDayKey(const std::string& k) {
  int y, m, d;
  char tail;
  // The trailing %c must not match, so exactly three conversions mean that nothing follows the
  // day. "2024-1-005" has ten characters, but the day reads "00" and the last "5" lands in tail,
  // giving four.
  if (k.size() != 10 || std::sscanf(k.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3)
    return false;
  return m >= 1 && m <= 12 && d >= 1 && d <= 31 && k[4] == '-' && k[7] == '-';
}

// kDamaged: a link, a folder, a pipe or a device at the name (or a file far too big), which is
// set aside like a document that does not parse; kUnreadable may pass, so it is only left alone.
enum class Read { kOk, kMissing, kUnreadable, kDamaged };
// Sorts a read into the four cases the callers treat differently. On failure out is left alone and
// why receives the reason; refused is filled just for an entry owned by someone else, so that a
// later save can report that error.
Read ReadFile(const std::filesystem::path& p, std::string& out, std::string* why = nullptr,
              std::optional<Error>* refused = nullptr) {
  auto read = atomicfile::ReadRegular(p, kJsonStoredMax);
  if (!read) {
    if (why) *why = read.error().message;
    // Another user's entry on the way: never read, never moved, refused where it is used.
    if (refused && read.error().Is(atomicfile::kCodeNotOwn)) *refused = read.error();
    if (read.error().Is(qv::code::kNotFound)) return Read::kMissing;
    return atomicfile::NotADocument(read.error()) ? Read::kDamaged : Read::kUnreadable;
  }
  out = std::move(*read);
  return Read::kOk;
}

// Used for both the settings file and the view. Amounts are per million tokens, and an unset cache
// price is left out, so it stays distinct from a price of 0.
OJson PriceJson(const CustomPrice& p) {
  OJson j = {
      {"model", p.model}, {"currency", p.currency}, {"input", p.input}, {"output", p.output}};
  if (p.cache_read) j["cacheRead"] = *p.cache_read;
  if (p.cache_write) j["cacheWrite"] = *p.cache_write;
  return j;
}

// Reads one stored price back. Without a numeric input and output price the entry is dropped; the
// cache prices are optional. Ranges, currency and name are not judged here but by
// CheckCustomPrice, which Sanitize calls.
std::optional<CustomPrice> PriceOf(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  CustomPrice p;
  p.model = RawText(j.value("model", Json()));
  p.currency = RawText(j.value("currency", Json()));
  if (!j.contains("input") || !j["input"].is_number() || !j.contains("output") ||
      !j["output"].is_number()) {
    return std::nullopt;
  }
  p.input = j["input"].get<double>();
  p.output = j["output"].get<double>();
  if (j.contains("cacheRead") && j["cacheRead"].is_number())
    p.cache_read = j["cacheRead"].get<double>();
  if (j.contains("cacheWrite") && j["cacheWrite"].is_number())
    p.cache_write = j["cacheWrite"].get<double>();
  return p;
}

// Writes only what differs from the empty state, so a missing field means "not set" when
// ParseSettings reads it back. The optional booleans are written whenever they hold a value,
// because a stored false differs from an unset one.
std::string SettingsDoc(const Settings& s) {
  OJson j = OJson::object();
  if (!s.preset.empty()) j["preset"] = s.preset;
  if (!s.protocol.empty()) j["protocol"] = s.protocol;
  if (!s.base_url.empty()) j["baseUrl"] = s.base_url;
  if (!s.model.empty()) j["model"] = s.model;
  if (s.max_output) j["maxOutput"] = s.max_output;
  if (!s.effort.empty()) j["effort"] = s.effort;
  if (s.eager) j["eager"] = *s.eager;
  if (s.fallback) j["fallback"] = *s.fallback;
  if (!s.quota.empty()) {
    OJson q = OJson::object();
    for (auto f : kFeatures) {
      if (s.quota.contains(f)) q[f] = s.quota.at(f);
    }
    j["quota"] = q;
  }
  if (!s.prices.empty()) {
    OJson a = OJson::array();
    for (const auto& p : s.prices) a.push_back(PriceJson(p));
    j["prices"] = a;
  }
  if (s.lan_assistant) j["lanAssistant"] = *s.lan_assistant;
  if (!s.auth.empty()) j["auth"] = s.auth;
  if (!s.echo.empty()) j["echo"] = s.echo;
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw and the save would be lost.
  return j.dump(2, ' ', false, OJson::error_handler_t::replace) + "\n";
}

// A preset accepts its own protocol, or the one that belongs to the known address matching the
// base URL, since one provider can offer several endpoints.
bool ProtocolAllowed(const Preset& p, const Settings& s) {
  if (s.protocol == p.protocol) return true;
  auto m = p.MatchURL(s.base_url);
  return m && m->protocol == s.protocol;
}

// Brings a hand-edited or outdated settings file back to values the rest of the service can rely
// on. Bad parts are cleared one by one, so a wrong effort or price does not cost the user the
// provider settings.
Settings Sanitize(Settings s) {
  auto p = PresetByID(s.preset);
  // Preset, protocol, address and model make sense only together, so a mismatch clears all four
  // and Missing then asks for a provider again. The custom preset may use either valid protocol.
  if (!p || !ValidProtocol(s.protocol) || (p->id != "custom" && !ProtocolAllowed(*p, s))) {
    s.preset.clear();
    s.protocol.clear();
    s.base_url.clear();
    s.model.clear();
  }
  if (!(s.auth.empty() || s.auth == "bearer" || s.auth == "api-key" || s.auth == "both"))
    s.auth.clear();
  if (!(s.echo.empty() || s.echo == "off" || s.echo == "on" || s.echo == "auto")) s.echo.clear();
  // Authentication and reasoning echo are user choices for the custom preset only; the others take
  // both from the preset in ConfigOf.
  if (s.preset != "custom") {
    s.auth.clear();
    s.echo.clear();
  }
  if (!s.base_url.empty() && !ParseBaseURL(s.base_url)) s.base_url.clear();
  static const std::set<std::string> efforts = {"", "low", "medium", "high", "xhigh", "max"};
  if (!efforts.contains(s.effort)) s.effort.clear();
  std::map<std::string, int64_t> q;
  for (auto f : kFeatures) {
    if (s.quota.contains(f) && s.quota[f] > 0) q[f] = s.quota[f];
  }
  s.quota = q;
  std::vector<CustomPrice> ok;
  for (const auto& cp : s.prices) {
    if (CheckCustomPrice(cp)) ok.push_back(cp);
  }
  s.prices = ok;
  return s;
}

// Takes each field only if it has the expected JSON type and leaves the default otherwise, so one
// bad field does not spoil the document. The caller must pass an object and run Sanitize on the
// result.
Settings ParseSettings(const Json& j) {
  Settings s;
  s.preset = RawText(j.value("preset", Json()));
  s.protocol = RawText(j.value("protocol", Json()));
  s.base_url = RawText(j.value("baseUrl", Json()));
  s.model = RawText(j.value("model", Json()));
  if (j.contains("maxOutput") && j["maxOutput"].is_number_integer())
    s.max_output = j["maxOutput"].get<int64_t>();
  s.effort = RawText(j.value("effort", Json()));
  if (j.contains("eager") && j["eager"].is_boolean()) s.eager = j["eager"].get<bool>();
  if (j.contains("fallback") && j["fallback"].is_boolean()) s.fallback = j["fallback"].get<bool>();
  if (j.contains("quota") && j["quota"].is_object()) {
    for (auto it = j["quota"].begin(); it != j["quota"].end(); ++it) {
      if (it.value().is_number_integer()) s.quota[it.key()] = it.value().get<int64_t>();
    }
  }
  if (j.contains("prices") && j["prices"].is_array()) {
    for (const auto& p : j["prices"]) {
      if (auto cp = PriceOf(p)) s.prices.push_back(*cp);
    }
  }
  if (j.contains("lanAssistant") && j["lanAssistant"].is_boolean())
    s.lan_assistant = j["lanAssistant"].get<bool>();
  s.auth = RawText(j.value("auth", Json()));
  s.echo = RawText(j.value("echo", Json()));
  return s;
}

}  // namespace

std::shared_ptr<KeyStore> SecretKeyStore(std::filesystem::path p) {
  return std::make_shared<SecretKeys>(std::move(p));
}

// ---- totals and ledger ----

void Totals::Add(const ai::Usage& u, const std::optional<Cost>& c) {
  ++requests;
  input += u.input;
  output += u.output;
  cache_read += u.cache_read;
  cache_write += u.cache_write;
  reasoning += u.reasoning;
  tokens += u.Total();
  if (u.estimated) ++estimated;
  // No cost means the price is unknown. The request is counted as unpriced, so a reader can tell
  // that the sums in cost are incomplete.
  if (!c) {
    ++unpriced;
    return;
  }
  // A local model is known to cost nothing: it is not unpriced, and returning here avoids an entry
  // of 0 USD.
  if (c->source == "local") return;
  // Amounts are kept per currency and never converted, so CNY and USD stay two separate sums.
  cost[c->currency] += c->amount;
}

void Totals::Merge(const Totals& o) {
  requests += o.requests;
  input += o.input;
  output += o.output;
  cache_read += o.cache_read;
  cache_write += o.cache_write;
  reasoning += o.reasoning;
  tokens += o.tokens;
  estimated += o.estimated;
  unpriced += o.unpriced;
  for (const auto& [k, v] : o.cost) cost[k] += v;
}

// Counts of estimated and unpriced requests and the cost map are left out when empty. TotalsOf
// reads a missing number as 0, so the ledger survives a round trip through the file.
OJson ToJson(const Totals& t) {
  OJson j = {{"requests", t.requests},      {"input", t.input},
             {"output", t.output},          {"cacheRead", t.cache_read},
             {"cacheWrite", t.cache_write}, {"reasoning", t.reasoning},
             {"tokens", t.tokens}};
  if (t.estimated) j["estimated"] = t.estimated;
  if (t.unpriced) j["unpriced"] = t.unpriced;
  if (!t.cost.empty()) {
    OJson c = OJson::object();
    for (const auto& [k, v] : t.cost) c[k] = v;
    j["cost"] = c;
  }
  return j;
}

Totals TotalsOf(const Json& j) {
  Totals t;
  auto I = [&](const char* k) {
    return j.contains(k) && j[k].is_number() ? j[k].get<int64_t>() : 0;
  };
  t.requests = I("requests");
  t.input = I("input");
  t.output = I("output");
  t.cache_read = I("cacheRead");
  t.cache_write = I("cacheWrite");
  t.reasoning = I("reasoning");
  t.tokens = I("tokens");
  t.estimated = I("estimated");
  t.unpriced = I("unpriced");
  if (j.contains("cost") && j["cost"].is_object()) {
    for (auto it = j["cost"].begin(); it != j["cost"].end(); ++it) {
      if (it.value().is_number()) t.cost[it.key()] = it.value().get<double>();
    }
  }
  return t;
}

OJson ToJson(const Cost& c) {
  return OJson{{"amount", c.amount}, {"currency", c.currency}, {"source", c.source}};
}

std::string FeatureName(const std::string& f) {
  if (f == "assistant") return "AI 助手";
  if (f == "gamechat") return "游戏内 AI";
  if (f == "companion") return "AI 伙伴";
  return f;
}

// The numbers go into the message and again into data, so a client can show them without parsing
// text.
Error QuotaError(const std::string& feature, int64_t limit, int64_t used) {
  Error e(
      429,
      fmt::format(
          "{}今天的额度已用完（已用 {} / {} token），明天 0 点恢复；可以在「设置 → AI」里调高额度",
          FeatureName(feature), used, limit));
  e.code = code::kQuota;
  e.data = {{"feature", feature}, {"limit", limit}, {"used", used}};
  return e;
}

// Usage per local day and feature, kept in memory and in usage.json. Add, Today and Month take mu
// themselves and load the file on first use; the methods ending in Locked expect the caller to
// hold mu. It never takes the service's own lock.
struct Service::Ledger {
  std::filesystem::path path;
  Clock now;
  std::mutex mu;
  bool loaded = false;
  bool unreadable = false;
  std::map<std::string, std::map<std::string, Totals>> days;

  void LoadLocked() {
    if (loaded) return;
    // Set before reading, so the file gets one attempt per run, whatever the outcome.
    loaded = true;
    std::string text, why;
    Read r = ReadFile(path, text, &why);
    if (r == Read::kMissing) return;
    if (r == Read::kUnreadable) {
      // The file may hold good data that cannot be read right now. The flag stops SaveLocked from
      // replacing it, and usage is then counted in memory for this run only.
      unreadable = true;
      log::Printf("{} 读不出来{}，这次运行不会覆盖它", path.string(), Bracketed(why));
      return;
    }
    if (r == Read::kDamaged) {
      atomicfile::MoveAsideLogged(path, "不是能用的用量记录" + Bracketed(why));
      return;
    }
    Json j = ParseJsonOrDiscarded<Json>(text, kJsonStoredMax);
    // A document of another version or shape is moved aside whole. The ledger starts empty, and
    // the next save can write a new file without destroying the old content.
    if (j.is_discarded() || !j.is_object() || j.value("v", Json()) != Json(1) ||
        (j.contains("days") && !j["days"].is_object())) {
      atomicfile::MoveAsideLogged(path, "不是能用的用量记录");
      return;
    }
    Json d = j.value("days", Json::object());
    for (auto it = d.begin(); it != d.end(); ++it) {
      if (!IsDayKey(it.key())) continue;
      auto& day = days[it.key()];
      if (!it.value().is_object()) continue;
      for (auto f = it.value().begin(); f != it.value().end(); ++f) {
        if (!ValidFeature(f.key()) || !f.value().is_object()) continue;
        Totals t = TotalsOf(f.value());
        // A negative total would count as unused quota in Begin, so the entry is dropped.
        if (t.tokens < 0) continue;
        day[f.key()] = t;
      }
    }
  }

  void SaveLocked() {
    // Losing this run's counts is accepted in exchange for keeping a file that could not be read.
    if (unreadable) return;
    OJson d = OJson::object();
    for (const auto& [k, feats] : days) {
      OJson f = OJson::object();
      for (const auto& [name, t] : feats) f[name] = ToJson(t);
      d[k] = f;
    }
    OJson doc = {{"v", 1}, {"days", d}};
    (void)WriteFileAtomic(path, doc.dump(1, ' ', false, OJson::error_handler_t::replace) + "\n");
  }

  void Add(const std::string& f, const ai::Usage& u, std::optional<Cost> c) {
    // An infinite, NaN or negative amount would spoil the running sum for good. Such a cost is
    // treated as unknown, so the tokens still count and the request shows up as unpriced.
    if (c && (!std::isfinite(c->amount) || c->amount < 0)) c.reset();
    std::lock_guard lock(mu);
    LoadLocked();
    auto t = now();
    days[DayKey(t)][f].Add(u, c);
    // Keeps the last 400 days and erases what is older, so the file cannot grow without end.
    // Comparing the keys as strings is enough because they are zero-padded dates.
    std::string oldest = DayKeyMinus(t, 400);
    std::erase_if(days, [&](const auto& kv) { return kv.first < oldest; });
    SaveLocked();
  }

  Totals Today(const std::string& f) {
    std::lock_guard lock(mu);
    LoadLocked();
    auto d = days.find(DayKey(now()));
    if (d == days.end()) return {};
    auto it = d->second.find(f);
    return it == d->second.end() ? Totals{} : it->second;
  }

  Totals Month(const std::string& f) {
    std::lock_guard lock(mu);
    LoadLocked();
    // The first eight characters are the year and month with the closing dash: "2024-03-05" gives
    // "2024-03-", which matches each day of that month and no other.
    std::string prefix = DayKey(now()).substr(0, 8);
    Totals sum;
    for (const auto& [k, feats] : days) {
      if (k.size() != 10 || !k.starts_with(prefix)) continue;
      auto it = feats.find(f);
      if (it != feats.end()) sum.Merge(it->second);
    }
    return sum;
  }
};

// ---- service ----

Service::Service(ServiceOptions o) : o_(std::move(o)) {
  // Defaults for the client and the clock must be filled in before the price book and the ledger
  // are built, because both are given these values below.
  if (!o_.http) o_.http = DefaultHTTPClient();
  if (!o_.now) o_.now = [] { return std::chrono::system_clock::now(); };
  std::string url = o_.price_url.empty() ? kPriceURL : o_.price_url;
  std::vector<std::string> urls = o_.mirrors ? o_.mirrors(url) : std::vector<std::string>{url};
  prices_ = std::make_unique<PriceBook>(o_.dir / "prices.json", o_.http, urls, o_.now);
  ledger_ = std::make_unique<Ledger>();
  ledger_->path = o_.dir / "usage.json";
  ledger_->now = o_.now;

  std::filesystem::path sp = o_.dir / "settings.json";
  std::string text, why;
  // Settings are read right here, while usage.json waits for its first use. A missing file leaves
  // st_ at its defaults, which Missing reports as "no provider chosen".
  Read r = ReadFile(sp, text, &why, &settings_refused_);
  if (r == Read::kUnreadable) {
    settings_unreadable_ = true;
    log::Printf("{} 读不出来{}，这次运行不会覆盖它（AI 设置改不了）", sp.string(), Bracketed(why));
  } else if (r == Read::kDamaged) {
    settings_aside_ =
        atomicfile::MoveAsideLogged(sp, "不是能用的 AI 设置" + Bracketed(why)).string();
  } else if (r == Read::kOk) {
    Json j = ParseJsonOrDiscarded<Json>(text, kJsonStoredMax);
    if (j.is_discarded() || !j.is_object()) {
      // The new name of the file is remembered so that ViewOf can tell the user where the old
      // content went; the next successful save clears it.
      settings_aside_ = atomicfile::MoveAsideLogged(sp, "不是能用的 AI 设置").string();
    } else {
      st_ = Sanitize(ParseSettings(j));
    }
  }
}

Service::~Service() = default;

Settings Service::Snapshot() {
  std::lock_guard lock(mu_);
  return st_;
}

// A failed read gives an empty string, just like a key that was never set. Use KeyState where the
// two must be told apart.
std::string Service::Key() {
  if (!o_.keys) return "";
  auto k = o_.keys->Get("ai.key");
  return k ? *k : "";
}

std::pair<bool, bool> Service::KeyState() {
  if (!o_.keys) return {false, false};
  return o_.keys->State("ai.key");
}

// Returns the first step the user still has to do, in the order of the setup form, or an empty
// string when AI is ready. Every "is it enabled" test in the service comes down to this being
// empty.
std::string Service::Missing(std::pair<bool, bool> key, const Settings& s) {
  auto p = PresetByID(s.preset);
  if (!p) return "选择服务商";
  if (s.base_url.empty()) return "填写接口地址";
  // Presets that need no key, and the custom one, whose server may not ask for any, skip the key
  // check. A broken key is tested first because it needs a different instruction than one never
  // entered.
  if (!p->no_key && p->id != "custom") {
    if (key.second) return "重新填写 Key（原来的 Key 解不开，可能换了电脑或系统用户）";
    if (!key.first) return "填写 Key";
  }
  if (s.model.empty()) return "选择模型";
  return "";
}

// Turns settings into what the client needs: preset values first, then the user's choices where
// the custom preset allows them. Models and ViewOf also call it, with settings or a key of their
// own, so it must not read st_.
ai::Config Service::ConfigOf(const std::string& key, bool stream, const Settings& s) {
  ai::Config c;
  c.protocol = s.protocol;
  c.base_url = s.base_url;
  c.model = s.model;
  c.key = key;
  c.stream = stream;
  c.http = o_.http;
  c.retry_delay = retry_delay;
  c.idle_timeout = idle_timeout;
  Preset p = PresetByID(s.preset).value_or(Preset{});
  c.auth = p.auth;
  c.echo = p.echo;
  if (p.id == "custom") {
    if (s.auth.empty() || s.auth == "bearer" || s.auth == "api-key" || s.auth == "both")
      c.auth = s.auth;
    if (s.echo == "off" || s.echo == "on" || s.echo == "auto") c.echo = s.echo;
  }
  if (c.echo.empty()) c.echo = "off";
  c.echo_pad_all = p.echo_pad_all;
  c.tool_result_name = p.tool_result_name;
  // With "auto", an endpoint that turned out to reject returned reasoning is remembered per
  // preset, protocol, address and model. Trailing slashes are cut from the address so both
  // spellings share one entry.
  if (c.echo == "auto") {
    std::string base = Trim(s.base_url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string k = s.preset + "\n" + s.protocol + "\n" + base + "\n" + s.model;
    {
      std::lock_guard lock(echo_mu_);
      c.drop_reasoning = no_echo_.contains(k);
    }
    // The callback holds this and a copy of the key string, so the service must outlive every
    // client made from this config. It can run on another thread than ConfigOf, hence the separate
    // echo_mu_.
    c.on_drop_reasoning = [this, k] {
      std::lock_guard lock(echo_mu_);
      no_echo_.insert(k);
    };
  }
  if (s.protocol == kAnthropic) {
    c.official = OfficialClaude(s.base_url);
    // A stored value, such as the one Test found out, wins. Without one, both features are assumed
    // to work only at the official address.
    c.eager = s.eager.value_or(c.official);
    c.fallback = s.fallback.value_or(c.official);
    c.effort = s.effort;
    // The user can lower the limit but not raise it: 8000 stays 8000, while 0 (unset) and 32000
    // both give 16000.
    c.max_tokens = s.max_output >= 1 && s.max_output < 16000 ? s.max_output : 16000;
  }
  return c;
}

// A short fingerprint of the provider fields, 8 hash bytes as 16 hex digits. Hashing a JSON array
// keeps field borders apart, so "ab","c" and "a","bc" differ. Key, quotas, prices and the output
// limit are not part of it, so changing those does not make an open form stale.
std::string ProviderRev(const Settings& s) {
  std::string doc =
      MustJSON(Json::array({s.preset, s.protocol, s.base_url, s.model, s.effort, s.auth, s.echo}));
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(doc.data()), doc.size(), d);
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// Writes the file only; the caller holds mu_ and assigns st_ after success. It refuses when the
// constructor could not read the existing file, because writing would replace content nobody has
// seen.
qv::Status Service::SaveLocked(const Settings& s) {
  if (settings_refused_) return Fail(Wrap("保存设置失败：", *settings_refused_));
  if (settings_unreadable_) {
    return Fail(Internal("保存设置失败：原来的 settings.json 读不出来，为了不丢内容没有覆盖它"));
  }
  if (auto st = WriteFileAtomic(o_.dir / "settings.json", SettingsDoc(s)); !st) {
    if (st.error().Is(atomicfile::kCodeNotOwn)) return Fail(Wrap("保存设置失败：", st.error()));
    return Fail(Internal("保存设置失败：" + st.error().message));
  }
  settings_aside_.clear();
  return Ok();
}

qv::Status Service::SetKey(const std::string& v) {
  if (!o_.keys) {
    // Clearing a key with no store is a success, so the provider can still be switched off without
    // one.
    if (v.empty()) return Ok();
    return Fail(Internal("没有地方存 Key"));
  }
  if (auto st = o_.keys->Set("ai.key", v); !st)
    return Fail(Internal("保存 Key 失败：" + st.error().message));
  return Ok();
}

// Stores settings and key as one step as far as two separate files allow. No key value means
// "leave the stored key", an empty one means "remove it", and anything else replaces it. The
// caller holds mu_.
qv::Status Service::CommitLocked(const Settings& s, const std::optional<std::string>& key) {
  if (!key) {
    if (auto st = SaveLocked(s); !st) return st;
    st_ = s;
    return Ok();
  }
  std::string old_key = Key();
  Settings old = st_;
  // The old key goes first, so there is no moment when it sits beside settings that point to
  // another provider. If the program stops halfway, the user has to enter a key again, but no key
  // is sent to the wrong place.
  if (auto st = SetKey(""); !st) return st;
  if (auto st = SaveLocked(s); !st) {
    (void)SetKey(old_key);
    return st;
  }
  if (!key->empty()) {
    if (auto st = SetKey(*key); !st) {
      // The new key could not be stored, so the old settings and then the old key are put back. If
      // even the old settings cannot be written, the file still holds the new ones, and st_ takes
      // those to stay equal to it.
      if (SaveLocked(old)) {
        (void)SetKey(old_key);
        st_ = old;
      } else {
        st_ = s;
      }
      return st;
    }
  }
  st_ = s;
  return Ok();
}

// Applies a partial change: fields absent from the patch keep their value, or take the preset's
// default when the provider changes. Checks run on the copy n, and nothing is stored until
// CommitLocked, so a rejected patch leaves no trace.
qv::Result<OJson> Service::SaveProvider(const ProviderPatch& pt) {
  Settings committed;
  {
    std::lock_guard lock(mu_);
    // The caller sends the fingerprint it last saw; a difference means someone else changed the
    // provider meanwhile, and saving would silently undo that.
    if (pt.rev && *pt.rev != ProviderRev(st_)) return Fail(ErrStaleSettings());
    Settings n = st_;
    if (pt.preset) {
      n.preset = *pt.preset;
    } else if (st_.preset.empty()) {
      return Fail(BadRequest("先选择服务商"));
    }
    // An empty preset switches AI off. Provider fields and key are removed, while quotas, own
    // prices and the LAN switch stay for the next provider.
    if (n.preset.empty()) {
      Settings off = st_;
      off.preset = off.protocol = off.base_url = off.model = off.effort = off.auth = off.echo = "";
      off.max_output = 0;
      off.eager.reset();
      off.fallback.reset();
      if (auto st = CommitLocked(off, std::string()); !st) return Fail(st.error());
      committed = st_;
    } else {
      auto p = PresetByID(n.preset);
      if (!p) return Fail(BadRequest("未知的服务商：" + Quote(n.preset)));
      bool changed = n.preset != st_.preset;
      bool custom = p->id == "custom";
      if (custom) {
        if (pt.protocol) {
          n.protocol = *pt.protocol;
        } else if (!ValidProtocol(st_.protocol) || changed) {
          n.protocol = "openai";
        }
      }
      if (pt.base_url) {
        n.base_url = Trim(*pt.base_url);
      } else if (changed) {
        n.base_url = p->base_url;
      }
      if (n.base_url.empty() && !custom) n.base_url = p->base_url;
      if (auto u = ParseBaseURL(n.base_url); !u) return Fail(u.error());
      if (!custom) {
        auto m = p->MatchURL(n.base_url);
        // For a known provider the protocol follows from the address, so a protocol sent in the
        // patch is ignored here.
        n.protocol = m ? m->protocol : p->protocol;
        n.auth.clear();
        n.echo.clear();
      } else {
        if (pt.auth)
          n.auth = *pt.auth;
        else if (changed)
          n.auth = p->auth;
        if (pt.echo)
          n.echo = *pt.echo;
        else if (changed)
          n.echo = p->echo;
        if (n.echo.empty()) n.echo = "auto";
        if (!(n.auth.empty() || n.auth == "bearer" || n.auth == "api-key" || n.auth == "both")) {
          return Fail(BadRequest("鉴权只能是默认（留空）、bearer、api-key 或 both"));
        }
        if (!(n.echo == "auto" || n.echo == "on" || n.echo == "off")) {
          return Fail(BadRequest("思考回传只能是 auto、on 或 off"));
        }
      }
      if (!ValidProtocol(n.protocol)) return Fail(BadRequest("协议只能是 openai 或 anthropic"));
      if (pt.model) {
        n.model = Trim(*pt.model);
      } else if (changed) {
        n.model = p->model;
      }
      if (RuneCount(n.model) > 200 || HasControl(n.model, true)) {
        return Fail(BadRequest("模型名不对（最长 200 个字）"));
      }
      if (pt.max_output) n.max_output = *pt.max_output < 1 ? 0 : *pt.max_output;
      if (pt.effort) n.effort = *pt.effort;
      static const std::set<std::string> efforts = {"", "low", "medium", "high", "xhigh", "max"};
      if (!efforts.contains(n.effort)) {
        return Fail(BadRequest("思考深度只能是 low、medium、high、xhigh、max，或留空用模型默认值"));
      }
      // These two options are used only with the Anthropic protocol in ConfigOf, so they are not
      // kept for others.
      if (n.protocol != kAnthropic) {
        n.effort.clear();
        n.max_output = 0;
      }
      std::optional<std::string> key;
      if (pt.key) {
        std::string k = Trim(*pt.key);
        // The length limit counts bytes. The no-break space C2 A0 is checked by hand because
        // neither Trim nor HasControl catches it, and it easily slips in when a key is copied from
        // a web page.
        if (k.size() > 4096 || HasControl(k, true) || k.find(' ') != std::string::npos ||
            k.find('\t') != std::string::npos || k.find("\xC2\xA0") != std::string::npos) {
          return Fail(BadRequest("Key 的格式不对（不能有空格，最长 4096 个字符）"));
        }
        key = k;
      }
      // Eager and fallback describe what the previous endpoint could do, so they are forgotten
      // when the endpoint changes. The output limit goes too, unless this patch sets it.
      if (changed || n.protocol != st_.protocol || n.base_url != st_.base_url) {
        n.eager.reset();
        n.fallback.reset();
        if (!pt.max_output) n.max_output = 0;
      }
      // A saved key belongs to the site it was entered for. Moving to another provider or site
      // without giving a new key removes the old one, so it is not sent to a different host.
      if (!pt.key && (changed || !SameSite(n.base_url, st_.base_url))) key = std::string();
      // A key never goes in the clear over the internet.
      bool key_kept = key ? !key->empty() : KeyState().first;
      // Looks at the key that will be in place after the commit: the new one if the patch or the
      // rule above set it, otherwise the stored one.
      if (key_kept && KeyWouldLeakOverHTTP(n.base_url))
        return Fail(BadRequest(std::string(kPlainHTTPKey)));
      if (auto st = CommitLocked(n, key); !st) return Fail(st.error());
      committed = st_;
    }
  }
  // The lock is released by now; ViewOf takes mu_ itself, so calling it inside the block would
  // lock twice.
  if (Paid(committed)) prices_->MaybeRefresh();
  return ViewOf(committed);
}

qv::Status Service::SetLANAssistant(bool on) {
  std::lock_guard lock(mu_);
  Settings n = st_;
  n.lan_assistant = on;
  if (auto st = SaveLocked(n); !st) return st;
  st_ = n;
  return Ok();
}

bool Service::LANAssistant() { return Snapshot().lan_assistant.value_or(true); }

bool Service::Enabled() { return Missing(KeyState(), Snapshot()).empty(); }

ai::Current Service::Current() {
  Settings s = Snapshot();
  if (!Missing(KeyState(), s).empty()) return {};
  return {s.preset, s.protocol, s.base_url, s.model};
}

qv::Result<std::shared_ptr<ai::Client>> Service::Client(bool stream) {
  Settings s;
  std::string key;
  {
    // Settings and key are read under one lock. CommitLocked changes both while mu_ is held, so a
    // client never gets the key of one provider with the address of another.
    std::lock_guard lock(mu_);
    s = st_;
    key = Key();
  }
  if (!Missing({!key.empty(), false}, s).empty()) return Fail(ErrNotEnabled());
  return ai::Client::New(ConfigOf(key, stream, s));
}

// True when replies can cost money: the provider is not local and setup is complete. Only then are
// price downloads worthwhile.
bool Service::Paid(const Settings& s) {
  auto p = PresetByID(s.preset);
  return p && !p->local && Missing(KeyState(), s).empty();
}

void Service::Start() {
  if (Paid(Snapshot())) prices_->MaybeRefresh();
}

std::pair<Totals, int64_t> Service::Usage(const std::string& f) {
  Settings s = Snapshot();
  int64_t q = s.quota.contains(f) ? s.quota[f] : 0;
  return {ledger_->Today(f), q};
}

// Call before each request. The quota is compared with what is already recorded, so the reply that
// crosses the line is still served: with a limit of 1000, usage of 999 passes and 1000 is refused.
// A limit of 0 or none means unlimited.
qv::Status Service::Begin(const std::string& f) {
  Settings s = Snapshot();
  if (!Missing(KeyState(), s).empty()) return Fail(ErrNotEnabled());
  int64_t limit = s.quota.contains(f) ? s.quota[f] : 0;
  if (limit <= 0) return Ok();
  Totals t = ledger_->Today(f);
  if (t.tokens >= limit) return Fail(QuotaError(f, limit, t.tokens));
  return Ok();
}

// Call after each reply. It adds the tokens to today's ledger even if no price is known, and
// returns the cost or nothing. A null result or an unknown feature is not counted.
std::optional<Cost> Service::Record(const std::string& f, const ai::Result* r) {
  if (!r || !ValidFeature(f)) return std::nullopt;
  Settings s = Snapshot();
  auto c = Estimate(*r, s);
  ledger_->Add(f, r->usage, c);
  if (Paid(s)) prices_->MaybeRefresh();
  return c;
}

qv::Status Service::SetQuota(const std::map<std::string, int64_t>& q) {
  // The whole map is checked before anything changes, so one bad entry rejects the request.
  // Features not named keep their quota, and 0 removes one.
  for (const auto& [k, v] : q) {
    if (!ValidFeature(k)) return Fail(BadRequest("不能给 " + Quote(k) + " 设额度"));
    if (v < 0 || v > 1000000000000LL)
      return Fail(BadRequest("额度要在 0 到 1 万亿 token 之间（0 表示不限）"));
  }
  std::lock_guard lock(mu_);
  Settings n = st_;
  for (const auto& [k, v] : q) {
    if (v == 0)
      n.quota.erase(k);
    else
      n.quota[k] = v;
  }
  if (auto st = SaveLocked(n); !st) return Fail(Error(400, st.error().message));
  st_ = n;
  return Ok();
}

qv::Status CheckCustomPrice(const CustomPrice& p) {
  if (p.model.empty() || Trim(p.model) != p.model || RuneCount(p.model) > 200 ||
      HasControl(p.model, false)) {
    return Fail(BadRequest("模型名不对（不能为空，前后不能有空格，最长 200 个字）"));
  }
  if (p.currency != "CNY" && p.currency != "USD")
    return Fail(BadRequest("币种只能是 CNY（元）或 USD（美元）"));
  // Written as a positive range test so that NaN, for which both comparisons are false, is
  // rejected as well.
  auto ok = [](double d) { return d >= 0 && d <= 100000; };
  if (!ok(p.input) || !ok(p.output) || (p.cache_read && !ok(*p.cache_read)) ||
      (p.cache_write && !ok(*p.cache_write))) {
    return Fail(BadRequest("单价要在 0 到 100000 之间（每百万 token）"));
  }
  return Ok();
}

namespace {
qv::Status CheckPrices(const std::vector<CustomPrice>& list) {
  std::set<std::string> seen;
  for (const auto& p : list) {
    if (auto st = CheckCustomPrice(p); !st)
      return Fail(BadRequest(p.model + "：" + st.error().message));
    if (!seen.insert(p.model).second) return Fail(BadRequest("模型 " + p.model + " 填了两次"));
  }
  return Ok();
}
}  // namespace

// Replaces the list if one is given, then removes, then adds or overwrites by model name. A model
// named in both remove and add therefore ends up with the added price.
qv::Status Service::PatchPrices(const PricesPatch& pt) {
  if (!pt.prices && pt.add.empty() && pt.remove.empty()) return Ok();
  if (pt.prices) {
    if (pt.prices->size() > 100) return Fail(BadRequest("自填单价最多 100 条"));
    if (auto st = CheckPrices(*pt.prices); !st) return st;
  }
  if (auto st = CheckPrices(pt.add); !st) return st;
  std::lock_guard lock(mu_);
  std::vector<CustomPrice> list = pt.prices ? *pt.prices : st_.prices;
  std::erase_if(list, [&](const CustomPrice& p) {
    return std::find(pt.remove.begin(), pt.remove.end(), p.model) != pt.remove.end();
  });
  for (const auto& a : pt.add) {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const CustomPrice& p) { return p.model == a.model; });
    if (it != list.end())
      *it = a;
    else
      list.push_back(a);
  }
  // Checked again on the merged list: 99 stored prices plus 2 new models make 101 and are refused,
  // though neither part is too long by itself.
  if (list.size() > 100) return Fail(BadRequest("自填单价最多 100 条"));
  Settings n = st_;
  n.prices = list;
  if (auto st = SaveLocked(n); !st) return st;
  st_ = n;
  return Ok();
}

qv::Status Service::RefreshPrices(const Context& ctx) {
  Settings s = Snapshot();
  if (!Missing(KeyState(), s).empty()) return Fail(ErrNotEnabled());
  if (!Paid(s)) return Fail(BadRequest("本机模型不花钱，不需要价格数据"));
  return prices_->Refresh(ctx);
}

// Tries every name against the user's own prices before looking at the public list. For the names
// x and x-2, an own price for x-2 thus wins over a public price for x. No match gives no cost, not
// 0.
std::optional<Cost> Service::CostFor(const std::vector<std::string>& names, const Settings& s,
                                     const Preset& p, const ai::Usage& u) {
  for (const auto& n : names) {
    if (n.empty()) continue;
    for (const auto& cp : s.prices) {
      if (cp.model != n) continue;
      Price pr;
      // Users enter prices per million tokens, while Price works per token: 2.5 becomes 0.0000025.
      pr.input = cp.input / 1e6;
      pr.output = cp.output / 1e6;
      if (cp.cache_read) pr.cache_read = *cp.cache_read / 1e6;
      if (cp.cache_write) pr.cache_write = *cp.cache_write / 1e6;
      return Cost{pr.Cost(u), cp.currency, "custom"};
    }
  }
  for (const auto& n : names) {
    if (n.empty()) continue;
    if (auto pr = prices_->Lookup(p.litellm, n)) return Cost{pr->Cost(u), "USD", "litellm"};
  }
  return std::nullopt;
}

std::optional<Cost> Service::Estimate(const ai::Result& r, const Settings& s) {
  auto p = PresetByID(s.preset);
  if (!p) return std::nullopt;
  if (p->local) return Cost{0, "USD", "local"};
  // When a reply went through several attempts, possibly on different models, each is priced under
  // its own model and the amounts are added.
  if (!r.attempts.empty()) {
    std::optional<Cost> sum;
    for (const auto& a : r.attempts) {
      auto c = CostFor({a.model}, s, *p, a.usage);
      // One attempt without a price, or in another currency, makes the whole cost unknown, as a
      // partial sum would look like the full price.
      if (!c) return std::nullopt;
      if (!sum) {
        sum = c;
        continue;
      }
      if (c->currency != sum->currency) return std::nullopt;
      sum->amount += c->amount;
      if (c->source != sum->source) sum->source = "mixed";
    }
    return sum;
  }
  // The configured name comes first and the one the provider reported second, since the reported
  // name may carry a suffix that the price list lacks.
  return CostFor({s.model, r.model}, s, *p, r.usage);
}

// Prices for display, per million tokens whatever the source, so values from the public list are
// multiplied by 1e6. A price of 0 is left out of the object. Own prices win, as in CostFor.
OJson Service::ModelPrice(const Settings& s, const Preset& p) {
  if (p.local) return OJson{{"found", true}, {"local", true}};
  for (const auto& cp : s.prices) {
    if (cp.model != s.model) continue;
    OJson j = {{"found", true}, {"source", "custom"}, {"currency", cp.currency}};
    if (cp.input) j["input"] = cp.input;
    if (cp.output) j["output"] = cp.output;
    if (cp.cache_read) j["cacheRead"] = *cp.cache_read;
    if (cp.cache_write) j["cacheWrite"] = *cp.cache_write;
    return j;
  }
  auto pr = prices_->Lookup(p.litellm, s.model);
  if (!pr) return OJson{{"found", false}};
  OJson j = {{"found", true}, {"source", "litellm"}, {"currency", "USD"}};
  if (pr->input) j["input"] = pr->input * 1e6;
  if (pr->output) j["output"] = pr->output * 1e6;
  if (pr->cache_read) j["cacheRead"] = *pr->cache_read * 1e6;
  if (pr->cache_write) j["cacheWrite"] = *pr->cache_write * 1e6;
  if (!pr->tiers.empty()) j["tiered"] = true;
  if (p.domestic) j["note"] = "按国际站美元价估算，国内站按人民币计费，会有出入";
  return j;
}

OJson Service::View() { return ViewOf(Snapshot()); }

// Builds the full state for the settings page. The caller must not hold mu_, which is taken near
// the end. The key itself is never included, only whether it is set or broken.
OJson Service::ViewOf(const Settings& s) {
  auto key = KeyState();
  OJson v;
  OJson presets = OJson::array();
  for (const auto& p : Presets()) presets.push_back(ToJson(p));
  v["presets"] = presets;
  // Built with an empty key just to get the effective values of auth, echo, eager and fallback,
  // after preset defaults and user choices have been combined.
  ai::Config c = ConfigOf("", true, s);
  OJson pv = {
      {"preset", s.preset}, {"protocol", s.protocol}, {"baseUrl", s.base_url}, {"model", s.model}};
  if (s.max_output) pv["maxOutput"] = s.max_output;
  pv["effort"] = s.effort;
  pv["eager"] = s.protocol == kAnthropic && c.eager;
  pv["fallback"] = s.protocol == kAnthropic && c.fallback;
  if (!c.auth.empty()) pv["auth"] = c.auth;
  if (!c.echo.empty()) pv["echo"] = c.echo;
  pv["rev"] = ProviderRev(s);
  v["provider"] = pv;
  v["keySet"] = key.first;
  v["keyBroken"] = key.second;
  std::string missing = Missing(key, s);
  v["enabled"] = missing.empty();
  if (!missing.empty()) v["missing"] = missing;
  OJson q = OJson::object();
  for (auto f : kFeatures) {
    if (s.quota.contains(f)) q[f] = s.quota.at(f);
  }
  v["quota"] = q;
  OJson today = OJson::object(), month = OJson::object();
  for (auto f : kFeatures) {
    today[f] = ToJson(ledger_->Today(f));
    month[f] = ToJson(ledger_->Month(f));
  }
  v["today"] = today;
  v["month"] = month;
  auto p = PresetByID(s.preset);
  v["priceNeeded"] = p && !p->local && missing.empty();
  v["prices"] = ToJson(prices_->Status());
  if (p && !s.model.empty()) v["modelPrice"] = ModelPrice(s, *p);
  OJson cps = OJson::array();
  for (const auto& cp : s.prices) cps.push_back(PriceJson(cp));
  v["customPrices"] = cps;
  v["lanAssistant"] = s.lan_assistant.value_or(true);
  v["local"] = false;
  {
    std::lock_guard lock(mu_);
    if (!settings_aside_.empty()) {
      v["settingsAside"] = fmt::format(
          "AI 设置文件坏了，读不出来，已经原样挪到 {}。现在按没有设置处理：重新选服务商、填好 Key "
          "和模型再保存",
          settings_aside_);
    }
  }
  return v;
}

// ---- model list and connection test ----

qv::Result<ModelList> Service::Models(const Context& ctx, const std::string& preset,
                                      const std::string& protocol, const std::string& base_url,
                                      const std::string& given_key, std::optional<std::string> auth,
                                      const std::string& echo) {
  // Lists models for a form that may not be saved yet, so it works from the arguments and stores
  // nothing. Where the provider has no usable list, the preset's suggestions are returned with a
  // note instead of an error.
  auto p = PresetByID(preset);
  if (!p) return Fail(BadRequest("先选择服务商"));
  std::string addr = Trim(base_url);
  std::string proto;
  if (p->id == "custom" && ValidProtocol(protocol)) {
    proto = protocol;
  } else {
    auto m = addr.empty() ? std::nullopt : p->MatchURL(addr);
    proto = m ? m->protocol : p->protocol;
  }
  if (addr.empty()) addr = p->base_url;
  if (auto u = ParseBaseURL(addr); !u) return Fail(u.error());
  // This address is marked as having no model list, so the suggestions are returned before a key
  // is needed or a request is sent.
  if (auto m = p->MatchURL(addr); m && m->no_models) {
    return ModelList{SuggestedModels(*p), "preset",
                     "这个地址的官方文档没有模型列表，下面是预设里的建议，也可以直接填写模型名。"};
  }
  std::string key = Trim(given_key);
  Settings saved;
  {
    std::lock_guard lock(mu_);
    saved = st_;
    // The saved key fills in for an empty field only if provider and site are the saved ones.
    // Otherwise typing a new address into the form would send the stored key there.
    if (key.empty() && saved.preset == p->id && SameSite(saved.base_url, addr)) key = Key();
  }
  if (key.empty() && !p->no_key && p->id != "custom") return Fail(BadRequest("先填写 Key"));
  if (!key.empty() && KeyWouldLeakOverHTTP(addr))
    return Fail(BadRequest(std::string(kPlainHTTPKey)));
  Settings s;
  s.preset = p->id;
  s.protocol = proto;
  s.base_url = addr;
  s.auth = auth ? *auth : saved.auth;
  s.echo = !echo.empty() ? echo : saved.echo;
  auto client = ai::Client::New(ConfigOf(key, false, s));
  if (!client) return Fail(client.error());
  auto list = (*client)->ListModels(ctx);
  auto sugg = SuggestedModels(*p);
  if (!list) {
    auto a = APIError::From(list.error());
    // 404, 405 and 501 say that the endpoint does not exist, so suggestions help. Other failures,
    // such as a rejected key, must reach the user.
    if (a && (a->status == 404 || a->status == 405 || a->status == 501) && !sugg.empty()) {
      return ModelList{sugg, "preset",
                       "这个地址没有模型列表，下面是预设里的建议，也可以直接填写模型名。"};
    }
    return Fail(list.error());
  }
  if (list->empty() && !sugg.empty()) {
    return ModelList{sugg, "preset",
                     "服务商没有返回模型，下面是预设里的建议，也可以直接填写模型名。"};
  }
  return ModelList{*list, "live", ""};
}

namespace {

const char* kPingSchema =
    R"({"type":"object","properties":{"ok":{"type":"boolean","description":"固定填 true"}},"required":["ok"]})";

// The result for the user, plus the reply that Estimate prices; sum carries the usage of both
// rounds.
struct Probe {
  TestResult r;
  ai::Result sum;
};

std::string CutReply(const std::string& t) { return CutRunes(Trim(t), 200); }

// Marks an error of the second round.
Error SecondRound(const Error& e) {
  Error out(e.status, "工具结果交回后的第二轮失败：" + e.message);
  // Test recognises a failure after the tool call by this code: it then knows that tools work and
  // does not try again without them.
  out.code = "ai.second_round";
  auto a = APIError::From(e);
  if (a && a->status == 400) {
    out.hint = ReasoningWord(a->LowerText())
                   ? "工具结果交回之后被拒：要把思考内容原样传回，或者服务商不认思考字段"
                   : "工具结果交回之后被拒：多半是思考内容没有原样传回";
  } else {
    std::string h = HintOf(e);
    out.hint = h.empty() ? "工具结果交回之后失败" : "工具结果交回之后失败：" + h;
  }
  out.cause = std::make_shared<const Error>(e);
  return out;
}

// Asks the model to call a harmless tool and hands the result back, since some providers fail only
// in that second round. Without tools, or when the model does not call the tool, it stops after
// one round. The client is handed out through keep before any request is made.
qv::Result<Probe> RunProbe(const Context& ctx, const std::vector<Tool>& tools,
                           const ai::Config& cfg, std::shared_ptr<ai::Client>* keep) {
  auto client = ai::Client::New(cfg);
  if (!client) return Fail(client.error());
  *keep = *client;
  auto conv = (*client)->NewConversation("这是 Quarvane 的连接测试，请按用户的要求做。", tools);
  if (!conv) return Fail(conv.error());
  (void)conv->AddUser(
      tools.empty()
          ? "这是连接测试。请回复「连接正常」四个字。"
          : "这是连接测试。请调用 quarvane_ping 工具，参数 ok 设为 true，不用回复其他内容。");
  auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> first;
  auto reply = (*client)->Chat(ctx, *conv, [&](const Event& e) {
    // Time to the first real event. Retry notices do not count as an answer, so the latency
    // includes the waiting before a retry.
    if (e.type != "retry" && !first) first = std::chrono::steady_clock::now();
  });
  if (!reply.ok()) return Fail(*reply.error);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  Probe p;
  const ai::Result& r1 = *reply.result;
  auto total = std::chrono::steady_clock::now() - start;
  p.r.total_ms = ms(total);
  p.r.latency_ms = first ? ms(*first - start) : p.r.total_ms;
  p.r.model = r1.model;
  p.r.reply = CutReply(r1.text);
  p.r.usage = r1.usage;
  p.r.stop = r1.stop;
  p.r.rounds = 1;
  p.sum = r1;
  bool called = false;
  for (const auto& c : r1.tool_calls) called = called || c.name == "quarvane_ping";
  // Without a call the answer is "unknown" rather than "no": the model may support tools and just
  // not have used this one. "no" is kept for the run without tools.
  p.r.tools = tools.empty() ? "no" : called ? "yes" : "unknown";
  if (!called) return p;
  if (auto st = conv->AddResult(r1); !st) {
    return Fail(Error(500, "测试的工具调用无法记入对话：" + st.error().message));
  }
  std::vector<ToolResult> results;
  // Each call gets an answer, even one for a tool that does not exist, because chat APIs reject a
  // conversation with an unanswered tool call.
  for (const auto& c : r1.tool_calls) {
    results.push_back(
        ToolResult{c.id, c.name == "quarvane_ping" ? "{\"ok\":true}" : "（测试连接，没有执行）"});
  }
  (void)conv->AddToolResults(results);
  auto reply2 = (*client)->Chat(ctx, *conv, nullptr);
  if (!reply2.ok()) return Fail(SecondRound(*reply2.error));
  const ai::Result& r2 = *reply2.result;
  p.r.rounds = 2;
  p.r.usage.Add(r2.usage);
  p.sum.usage = p.r.usage;
  // The attempts cover the first round only, and Estimate would price them instead of the summed
  // usage. Clearing them makes it use the total of both rounds.
  p.sum.attempts.clear();
  if (!r2.model.empty()) p.r.model = r2.model;
  if (!Trim(r2.text).empty()) p.r.reply = CutReply(r2.text);
  p.r.total_ms = ms(std::chrono::steady_clock::now() - start);
  return p;
}

}  // namespace

// Tests the saved provider with a real request that uses tokens. A provider failure comes back as
// a TestResult with error and hint; an error is returned only if the test cannot start. The usage
// is not added to the ledger.
qv::Result<TestResult> Service::Test(const Context& ctx) {
  Settings s;
  std::string key;
  {
    std::lock_guard lock(mu_);
    s = st_;
    key = Key();
  }
  if (!Missing({!key.empty(), false}, s).empty()) return Fail(ErrNotEnabled());
  Preset p = *PresetByID(s.preset);
  if (!key.empty() && KeyWouldLeakOverHTTP(s.base_url))
    return Fail(BadRequest(std::string(kPlainHTTPKey)));
  // One deadline for everything below, including the repeat without tools. Local models get 120
  // seconds instead of 90.
  Context c = ctx.WithTimeout(std::chrono::seconds(p.local ? 120 : 90));
  ai::Config cfg = ConfigOf(key, true, s);
  if (s.protocol == kAnthropic) {
    // Both features are switched on whatever is stored, so that the client can report afterwards
    // which ones the endpoint accepted. The output limit is cut to 4096, which is plenty for a
    // test.
    cfg.eager = cfg.fallback = true;
    if (cfg.max_tokens > 4096) cfg.max_tokens = 4096;
  }
  std::string warn = KeyWarning(s.base_url, key, p);
  std::vector<Tool> tools = {
      {"quarvane_ping", "连接测试用的工具。收到连接测试的请求时调用它。", kPingSchema}};
  std::shared_ptr<ai::Client> client;
  auto probe = RunProbe(c, tools, cfg, &client);
  if (!probe && probe.error().code != "ai.second_round") {
    auto a = APIError::From(probe.error());
    // A 400 that mentions "tool" suggests the model has no tool support. A second run without
    // tools shows whether plain chat works.
    if (a && a->status == 400 && Lower(a->message).find("tool") != std::string::npos) {
      probe = RunProbe(c, {}, cfg, &client);
    }
  }
  TestResult t;
  t.warn = warn;
  if (!probe) {
    const Error& e = probe.error();
    t.error = e.message;
    t.hint = HintOf(e);
    if (e.code == "ai.second_round") {
      t.tools = "yes";
      t.rounds = 2;
      auto a = APIError::From(e);
      if (p.id == "custom" && cfg.echo != "on" && a && a->status == 400) {
        t.hint += "。可以把「思考回传」改成「总是回传」";
      }
    }
    auto a = APIError::From(e);
    // Replaces the general hint when the key was refused and KeyWarning had already found that key
    // and address do not match.
    if (a && a->status == 401 && !warn.empty())
      t.hint = "Key 和地址对不上：按量付费和套餐的 Key 不能混用";
    return t;
  }
  t = probe->r;
  t.ok = true;
  t.warn = warn;
  if (t.model.empty()) t.model = s.model;
  if (s.protocol == kAnthropic && client) {
    auto [eager, fallback] = client->Features();
    t.eager = eager;
    t.fallback = fallback;
    if (!cfg.official) {
      std::lock_guard lock(mu_);
      // The test ran without the lock and may have taken a minute or more. What it found is stored
      // only if preset and address are still those tested, and on a fresh copy of st_, so other
      // changes made meanwhile survive.
      if (st_.preset == s.preset && st_.base_url == s.base_url) {
        Settings n = st_;
        n.eager = eager;
        n.fallback = fallback;
        if (SaveLocked(n)) st_ = n;
      }
    }
  }
  t.cost = Estimate(probe->sum, s);
  return t;
}

// Empty texts and unset values are left out, while ok, the times, tools and usage are always
// there. An eager or fallback of false is still written, because it means "tested and not
// supported", unlike a missing field.
OJson ToJson(const TestResult& t) {
  OJson j = {{"ok", t.ok}, {"latencyMs", t.latency_ms}, {"totalMs", t.total_ms}};
  if (!t.model.empty()) j["model"] = t.model;
  j["tools"] = t.tools;
  if (!t.reply.empty()) j["reply"] = t.reply;
  j["usage"] = ToJson(t.usage);
  if (t.cost) j["cost"] = ToJson(*t.cost);
  if (t.eager) j["eager"] = *t.eager;
  if (t.fallback) j["fallback"] = *t.fallback;
  if (!t.error.empty()) j["error"] = t.error;
  if (!t.hint.empty()) j["hint"] = t.hint;
  if (!t.stop.empty()) j["stop"] = t.stop;
  if (!t.warn.empty()) j["warn"] = t.warn;
  if (t.rounds) j["rounds"] = t.rounds;
  return j;
}

}  // namespace qv::ai
