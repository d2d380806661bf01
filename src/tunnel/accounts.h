// The user's accounts on the two tunnel platforms, OpenFrp ("openfrp") and SakuraFrp
// ("natfrp"), and every request the program sends to their web APIs. An account is one sealed
// credential in the secret store: the OpenFrp authorization from the browser login, or the
// SakuraFrp access key the user pasted. On top of them: account overviews (cached 30 s), the
// platforms' sign-in and shop pages, and platform tunnels created or imported into the tunnel
// list.
//
// Operations take several steps without holding the lock; per-platform generations (raised by
// every login, connection and disconnection) and overview versions (raised by every creation
// and import) let a step notice that the account changed under it and stop, so results of one
// account never land under another.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "dl/client.h"
#include "secret/secret.h"
#include "tunnel/tunnel.h"

namespace qv::tunnel {

// Machine codes of the accounts' errors that callers tell apart.
inline constexpr std::string_view kAccountChanged = "tunnel.account_changed";
inline constexpr std::string_view kCreatedNotSaved = "tunnel.created_not_saved";

// Names of the two credentials in the secret store.
inline constexpr const char* kOpenFrpAuthKey = "tunnel.openfrp.authorization";
inline constexpr const char* kSakuraTokenKey = "tunnel.sakura.token";

struct AccountStatus {
  bool openfrp = false;
  bool natfrp = false;
  bool local = false;
  bool openfrp_unreadable = false;
  bool natfrp_unreadable = false;
};
nlohmann::ordered_json ToJson(const AccountStatus& s);

struct AccountInfo {
  std::string provider, name, group;
  bool realname = false;
  int tunnel_count = 0;
  int tunnel_limit = 0;
  std::string traffic_summary;
  std::optional<bool> signed_today;
  int consecutive_days = 0;
};
nlohmann::ordered_json ToJson(const AccountInfo& a);

struct AccountNode {
  long long id = 0;
  std::string name, description;
  bool can_create = false, tcp = false, udp = false, public_game_allowed = false;
};
struct AccountTunnel {
  std::string id, name, type, node_name, local_ip;
  int local_port = 0;
  std::string remote;
  bool online = false, enabled = false, can_import = false;
};
struct AccountOverview {
  std::string provider;
  AccountInfo account;
  std::vector<AccountNode> nodes;
  std::vector<AccountTunnel> tunnels;
};
nlohmann::ordered_json ToJson(const AccountOverview& o);

struct SignResult {
  bool ok = false;
  std::string message, open_url;
};
struct PurchaseOption {
  std::string title, url, kind;
};
struct PurchaseOptionsResult {
  std::string provider;
  std::vector<PurchaseOption> options;
};
nlohmann::ordered_json ToJson(const SignResult& s);
nlohmann::ordered_json ToJson(const PurchaseOptionsResult& p);

struct AccountTunnelOptions {
  std::string provider, name;
  long long node_id = 0;
  std::string type;
  long long local_port = 0, remote_port = 0;
  std::string bound;
  bool auto_start = false;
  std::string purpose;
  bool public_server = false;
};
struct AccountTunnelImport {
  std::string provider, proxy_id, bound;
  bool auto_start = false;
  std::string purpose;
};

// Where the platforms live. Empty fields take their environment variable, else the platform's
// own address (see the README's table of settings).
struct AccountsOptions {
  Manager* tunnels = nullptr;
  std::optional<secret::Store> keys;  // none: secrets.json of the data folder
  std::string openfrp_api;            // QUARVANE_OPENFRP_API_URL
  std::string openfrp_login;          // QUARVANE_OPENFRP_LOGIN_URL
  std::string openfrp_console;        // QUARVANE_OPENFRP_CONSOLE_URL (its host checks login pages)
  std::string openfrp_account;        // QUARVANE_OPENFRP_ACCOUNT_URL
  std::string sakura_api;             // QUARVANE_SAKURA_API_URL (with its /v4)
  std::string sakura_web;             // QUARVANE_SAKURA_WEB_URL
  std::string sakura_docs;            // QUARVANE_SAKURA_DOCS_URL
  // The clock of expiries, poll spacing and cache ages (tests move it).
  std::function<std::chrono::steady_clock::time_point()> now;
  // One request's whole time.
  std::chrono::milliseconds request_timeout{20000};
};

class Accounts {
 public:
  explicit Accounts(AccountsOptions opt = {});
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  void SetGuardPort(int port);
  AccountStatus Status(bool local) const;

  // OpenFrp browser login: {request id, authorization page}.
  Result<std::pair<std::string, std::string>> BeginOpenFrpLogin(const Context& ctx);
  // true while nothing is to report; false once the authorization is stored.
  Result<bool> PollOpenFrpLogin(const Context& ctx, const std::string& id);
  bool CancelOpenFrpLogin(const std::string& id);

  Result<AccountInfo> ConnectSakura(const Context& ctx, const std::string& key);
  qv::Status Disconnect(const std::string& provider);
  Result<AccountOverview> Overview(const Context& ctx, const std::string& provider);
  Result<SignResult> Sign(const std::string& provider) const;
  Result<PurchaseOptionsResult> PurchaseOptions(const std::string& provider) const;

  Result<TunnelStatus> CreateTunnel(const Context& ctx, AccountTunnelOptions o);
  Result<TunnelStatus> ImportTunnel(const Context& ctx, AccountTunnelImport o);

  // The host whose https pages may be offered as OpenFrp login pages.
  const std::string& ConsoleHost() const { return console_host_; }

 private:
  struct Reply {
    std::string body;
    std::vector<dl::Header> headers;
    int status = 0;
    std::string Header(std::string_view name) const;
  };
  struct Login {
    std::string id;
    std::shared_ptr<std::array<unsigned char, 32>> key;
    std::chrono::steady_clock::time_point expires;
    std::optional<std::chrono::steady_clock::time_point> last_poll;
    std::uint64_t gen = 0;
  };
  struct Cached {
    std::chrono::steady_clock::time_point at;
    std::uint64_t gen = 0, ver = 0;
    AccountOverview ov;
  };

  std::chrono::steady_clock::time_point Now() const;
  std::uint64_t Generation(const std::string& provider);
  std::uint64_t& GenLocked(const std::string& provider);
  void BumpLocked(const std::string& provider);
  qv::Status CheckGen(std::uint64_t gen);
  void ForgetOverview(const std::string& provider);
  qv::Status CheckGuardPort(long long port);
  void DropLoginsLocked();

  Result<Reply> Request(const Context& ctx, const std::string& method, const std::string& base,
                        const std::string& path, const std::string& authorization,
                        const std::optional<nlohmann::json>& body, bool openfrp);
  Result<Reply> DoJSON(const Context& ctx, const std::string& method, const std::string& base,
                       const std::string& path, const std::string& authorization,
                       const std::optional<nlohmann::json>& body);
  qv::Status OpenFrpPostAt(const Context& ctx, std::optional<std::uint64_t> gen,
                           const std::string& path, const nlohmann::json& body,
                           nlohmann::json* out);
  Result<std::string> SakuraTokenAt(std::uint64_t gen);
  Result<std::string> SakuraRequest(const Context& ctx, const std::string& method,
                                    const std::string& path, const std::string& key,
                                    const std::optional<nlohmann::json>& body);
  Result<nlohmann::json> SakuraGet(const Context& ctx, const std::string& path,
                                   const std::string& key);

  Result<AccountOverview> OpenFrpOverview(const Context& ctx, std::uint64_t gen);
  Result<AccountOverview> SakuraOverview(const Context& ctx, std::uint64_t gen);
  Result<TunnelStatus> CreateOpenFrpTunnel(const Context& ctx, std::uint64_t gen,
                                           const AccountTunnelOptions& o);
  Result<TunnelStatus> CreateSakuraTunnel(const Context& ctx, std::uint64_t gen,
                                          const AccountTunnelOptions& o);
  Result<TunnelStatus> AddLocalTunnel(const std::string& provider, const std::string& proxy_id,
                                      const std::string& name, const std::string& credential,
                                      const std::string& bound, bool auto_start,
                                      const std::string& purpose, std::uint64_t gen);

  Manager* tunnels_;
  secret::Store keys_;
  std::shared_ptr<dl::Client> client_;
  std::string open_api_, open_login_, console_url_, console_host_, account_url_;
  std::string sakura_api_, sakura_web_, sakura_docs_;
  std::string user_agent_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::chrono::milliseconds timeout_;

  mutable std::mutex mu_;
  std::map<std::string, Login> pending_;
  std::uint64_t open_gen_ = 0, sakura_gen_ = 0;
  std::map<std::string, Cached> overviews_;
  std::map<std::string, std::uint64_t> ov_ver_;
  int guard_port_ = 0;
};

// Helpers of the request layer, shared with the tests.
// Every credential of four or more characters (a leading "Bearer " dropped) becomes "***".
std::string Scrub(std::string text, const std::vector<std::string>& secrets);
// Trimmed and cut to 120 characters.
std::string SafeMessage(const std::string& text);
// 8 to 4096 bytes without a line break.
bool ValidAuthorization(const std::string& text);
// An https address on that host (any port), without user information.
bool ValidOpenFrpAuthorizationURL(const std::string& url, const std::string& console_host);
// Opens the sealed authorization: nonce + box in base64, the service key in base64.
Result<std::string> DecryptOpenFrpAuthorization(const std::string& data,
                                                const std::string& service_key,
                                                const unsigned char* private_key);

}  // namespace qv::tunnel
