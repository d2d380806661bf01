// The program's one AI provider service: the AI settings (settings.json in data/ai) and the key
// (secret store entry "ai.key"), whether AI is enabled, the Client every AI feature talks
// through, the daily quotas and the usage ledger (usage.json), the price book and the user's own
// prices with cost estimates, the model list and the connection test, and the settings page's
// view of it all.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/client.h"
#include "ai/presets.h"
#include "ai/prices.h"
#include "ai/types.h"
#include "base/context.h"

namespace qv::ai {

// Where the key lives (the secret store implements it).
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual qv::Result<std::string> Get(const std::string& name) = 0;
  virtual qv::Status Set(const std::string& name, const std::string& value) = 0;
  virtual std::pair<bool, bool> State(const std::string& name) = 0;  // set, broken
};
// The secret store document at that path.
std::shared_ptr<KeyStore> SecretKeyStore(std::filesystem::path secrets_json);

struct CustomPrice {
  std::string model, currency;
  double input = 0, output = 0;
  std::optional<double> cache_read, cache_write;
};

struct Settings {
  std::string preset, protocol, base_url, model;
  int64_t max_output = 0;
  std::string effort;
  std::optional<bool> eager, fallback;
  std::map<std::string, int64_t> quota;
  std::vector<CustomPrice> prices;
  std::optional<bool> lan_assistant;
  std::string auth, echo;
};

struct ProviderPatch {
  std::optional<std::string> preset, protocol, base_url, model;
  std::optional<int64_t> max_output;
  std::optional<std::string> effort, key, auth, echo, rev;
};

struct PricesPatch {
  std::optional<std::vector<CustomPrice>> prices;
  std::vector<CustomPrice> add;
  std::vector<std::string> remove;
};

struct Current {
  std::string preset, protocol, base_url, model;
};

struct Cost {
  double amount = 0;
  std::string currency, source;
};

struct Totals {
  int64_t requests = 0, input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0,
          tokens = 0, estimated = 0, unpriced = 0;
  std::map<std::string, double> cost;
  void Add(const Usage& u, const std::optional<Cost>& c);
  void Merge(const Totals& o);
};
OJson ToJson(const Totals& t);
OJson ToJson(const Cost& c);

// The refusal of a request when a feature has used up its day (code::kQuota, status 429).
Error QuotaError(const std::string& feature, int64_t limit, int64_t used);
std::string FeatureName(const std::string& feature);

struct ModelList {
  std::vector<Model> models;
  std::string source, warning;
};

struct TestResult {
  bool ok = false;
  int64_t latency_ms = 0, total_ms = 0;
  std::string model, tools = "unknown", reply;
  Usage usage;
  std::optional<Cost> cost;
  std::optional<bool> eager, fallback;
  std::string error, hint, stop, warn;
  int rounds = 0;
};
OJson ToJson(const TestResult& t);

struct ServiceOptions {
  std::filesystem::path dir;
  std::shared_ptr<KeyStore> keys;
  std::shared_ptr<dl::Client> http;
  std::function<std::vector<std::string>(const std::string&)> mirrors;
  std::string price_url;  // empty: the public list's raw address
  Clock now;              // empty: the system clock
};

class Service {
 public:
  explicit Service(ServiceOptions o);
  ~Service();

  void Start();
  bool Enabled();
  ai::Current Current();
  qv::Result<std::shared_ptr<ai::Client>> Client(bool stream);
  OJson View();
  qv::Result<OJson> SaveProvider(const ProviderPatch& p);
  qv::Status SetLANAssistant(bool on);
  bool LANAssistant();

  std::pair<Totals, int64_t> Usage(const std::string& feature);
  qv::Status Begin(const std::string& feature);
  std::optional<Cost> Record(const std::string& feature, const ai::Result* r);
  qv::Status SetQuota(const std::map<std::string, int64_t>& q);

  qv::Status PatchPrices(const PricesPatch& p);
  qv::Status RefreshPrices(const Context& ctx);

  qv::Result<ModelList> Models(const Context& ctx, const std::string& preset,
                               const std::string& protocol, const std::string& base_url,
                               const std::string& key, std::optional<std::string> auth,
                               const std::string& echo);
  qv::Result<TestResult> Test(const Context& ctx);

  // Test hooks for the clients the service builds.
  std::chrono::milliseconds retry_delay{0}, idle_timeout{0};

 private:
  struct Ledger;
  Settings Snapshot();
  std::string Key();
  std::pair<bool, bool> KeyState();
  std::string Missing(std::pair<bool, bool> key, const Settings& s);
  ai::Config ConfigOf(const std::string& key, bool stream, const Settings& s);
  qv::Status SaveLocked(const Settings& s);
  qv::Status SetKey(const std::string& v);
  qv::Status CommitLocked(const Settings& s, const std::optional<std::string>& key);
  OJson ViewOf(const Settings& s);
  bool Paid(const Settings& s);
  std::optional<Cost> Estimate(const ai::Result& r, const Settings& s);
  std::optional<Cost> CostFor(const std::vector<std::string>& names, const Settings& s,
                              const Preset& p, const ai::Usage& u);
  OJson ModelPrice(const Settings& s, const Preset& p);

  ServiceOptions o_;
  std::unique_ptr<PriceBook> prices_;
  std::unique_ptr<Ledger> ledger_;
  std::mutex mu_;
  Settings st_;
  bool settings_unreadable_ = false;
  // Why settings.json was not read at start: what another user put there or may change.
  std::optional<Error> settings_refused_;
  // Where a settings.json that could not be read was moved at start (until settings are saved).
  std::string settings_aside_;
  std::mutex echo_mu_;
  std::set<std::string> no_echo_;
};

std::string ProviderRev(const Settings& s);
qv::Status CheckCustomPrice(const CustomPrice& p);

}  // namespace qv::ai
