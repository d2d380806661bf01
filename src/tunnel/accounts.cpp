// Tunnel-platform accounts: the request layer, the connection state, the OpenFrp browser login,
// SakuraFrp's access key, account overviews, and the sign-in and shop pages.
#include "tunnel/accounts.h"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "app/datadir.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8.h"
#include "dl/hostpolicy.h"

namespace qv::tunnel {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Error code the redirect hook sets when it refuses a 3xx; DoJSON looks for this exact code to
// tell a refused redirect from a real transport failure.
constexpr std::string_view kKeptRedirect = "tunnel.kept_redirect";
// Upper bound on the body bytes kept from one reply. The rest is dropped without an error, so a
// longer JSON text usually fails later, when it is parsed.
constexpr size_t kMaxReply = 2 * 1024 * 1024;

// An unset variable and an empty one both give the default. Trailing slashes go, because request
// and page paths begin with their own slash.
std::string EnvOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  std::string s = v && *v ? v : def;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The casts to unsigned char matter: std::isspace is undefined for negative values, which the
// bytes of UTF-8 text can be where char is signed.
std::string TrimWs(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string LowerAscii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Error Bad(std::string msg) { return Error(400, std::move(msg)); }

// Carries kAccountChanged as well as the text, so that Overview can recognise this error and put
// its own wording in its place.
Error AccountChanged() {
  return Bad("操作途中账户被断开或换了，后面的步骤没有继续；平台上可能已经做了一部分，请重新连接后"
             "在概览里看看")
      .WithCode(kAccountChanged);
}

Error UnknownProvider(const std::string& p) { return Errorf(400, "未知穿透平台: {}", p); }

// Reads a platform record as the platforms' own clients decode it: a missing or null member is
// zero, a member of another kind fails the whole record.
struct Rec {
  const json* j;
  // Shared with the records that O() returns and only ever cleared here, so a caller can read many
  // members first and test the flag once at the end.
  bool* ok;
  // Yields null for a missing member, a null member and a null record; only a record that is not
  // an object clears the flag. The pointer leads into the parsed document, which must outlive it.
  const json* F(const char* k) const {
    if (!j || j->is_null()) return nullptr;
    if (!j->is_object()) {
      *ok = false;
      return nullptr;
    }
    auto it = j->find(k);
    if (it == j->end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string S(const char* k) const {
    auto* v = F(k);
    if (!v) return {};
    // The comma operator clears the flag first and then returns the empty value, so reading goes
    // on with a harmless result until the caller tests the flag.
    if (!v->is_string()) return *ok = false, std::string();
    return v->get<std::string>();
  }
  long long I(const char* k) const {
    auto* v = F(k);
    if (!v) return 0;
    // Only JSON integers pass: 3 is accepted, while 3.0 is held as a floating-point value and
    // fails the record.
    if (!v->is_number_integer()) return *ok = false, 0;
    return v->get<long long>();
  }
  bool B(const char* k) const {
    auto* v = F(k);
    if (!v) return false;
    if (!v->is_boolean()) return *ok = false, false;
    return v->get<bool>();
  }
  // A missing object comes back as a Rec without data, so chained reads such as
  // O("group").S("name") give empty values and need no null check in between.
  Rec O(const char* k) const {
    auto* v = F(k);
    if (v && !v->is_object()) *ok = false;
    return Rec{v && v->is_object() ? v : nullptr, ok};
  }
  // Null can mean that the array is missing or that the member is of another kind; only the second
  // clears the flag, so the flag must still be checked after a null.
  const json* A(const char* k) const {
    auto* v = F(k);
    if (v && !v->is_array()) return *ok = false, nullptr;
    return v;
  }
};

// The JSON text null parses successfully and is returned as a value; nullopt is kept for text the
// parser discards. Callers therefore test for an object or array themselves.
std::optional<json> ParseJson(const std::string& body) {
  json j = ParseJsonOrDiscarded(body, kJsonReplyMax);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// Builds the error for a status outside 2xx, adding the platform's own "msg" when the body is a
// JSON object that has one as a string.
Error ResponseError(int status, const std::string& body, const std::vector<std::string>& secrets) {
  if (status == 429) return Bad("穿透平台说请求太频繁（HTTP 429），稍等一会儿再试");
  std::string msg;
  if (auto j = ParseJson(body); j && j->is_object()) {
    if (auto it = j->find("msg"); it != j->end() && it->is_string()) msg = it->get<std::string>();
  }
  // Scrub has to run before SafeMessage. Cutting first could leave the front half of a secret at
  // the end of the text, where a search for the whole secret no longer finds it.
  msg = SafeMessage(Scrub(msg, secrets));
  if (!msg.empty()) return Errorf(400, "穿透平台返回 HTTP {}: {}", status, msg);
  return Errorf(400, "穿透平台返回 HTTP {}", status);
}

bool Ok2xx(int status) { return status >= 200 && status <= 299; }

// Tries the variants in the given order and returns the first that consumes the whole text.
// Decoded data is never longer than its base64 form, so a buffer of the text's size is enough.
std::optional<std::string> DecodeB64(const std::string& text, std::initializer_list<int> variants) {
  std::string bin(text.size(), '\0');
  for (int v : variants) {
    size_t len = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, libsodium stops at the first foreign character without
    // reporting failure. Comparing the end with the end of the text is what rejects trailing
    // characters.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), text.data(),
                          text.size(), nullptr, &len, &end, v) == 0 &&
        end == text.data() + text.size()) {
      bin.resize(len);
      return bin;
    }
  }
  return std::nullopt;
}

// The platforms' pages, opened in the browser.
std::string Page(const std::string& base, const std::string& path) { return base + path; }

}  // namespace

// ---- records ----

ojson ToJson(const AccountStatus& s) {
  ojson j = {{"openfrp", s.openfrp}, {"natfrp", s.natfrp}, {"local", s.local}};
  // The unreadable flags are written only when true, so a reader has to take a missing key as
  // false.
  if (s.openfrp_unreadable) j["openfrpUnreadable"] = true;
  if (s.natfrp_unreadable) j["natfrpUnreadable"] = true;
  return j;
}

// Zero counts, empty texts and a false realname are left out of the object instead of being
// written.
ojson ToJson(const AccountInfo& a) {
  ojson j = {{"provider", a.provider}, {"name", a.name}};
  if (!a.group.empty()) j["group"] = a.group;
  if (a.realname) j["realname"] = true;
  if (a.tunnel_count) j["tunnelCount"] = a.tunnel_count;
  if (a.tunnel_limit) j["tunnelLimit"] = a.tunnel_limit;
  if (!a.traffic_summary.empty()) j["trafficSummary"] = a.traffic_summary;
  // This is an optional, so false is still written when the state is known. OpenFrp overviews
  // leave it unset and the key is then absent; SakuraFrp ones fill it.
  if (a.signed_today) j["signedToday"] = *a.signed_today;
  if (a.consecutive_days) j["consecutiveDays"] = a.consecutive_days;
  return j;
}

// Flags such as canCreate and online are written even when false, while empty texts and a zero
// local port are omitted.
ojson ToJson(const AccountOverview& o) {
  ojson nodes = ojson::array(), tunnels = ojson::array();
  for (const auto& n : o.nodes) {
    ojson j = {{"id", n.id}, {"name", n.name}};
    if (!n.description.empty()) j["description"] = n.description;
    j["canCreate"] = n.can_create;
    j["tcp"] = n.tcp;
    j["udp"] = n.udp;
    j["publicGameAllowed"] = n.public_game_allowed;
    nodes.push_back(std::move(j));
  }
  for (const auto& t : o.tunnels) {
    ojson j = {{"id", t.id}, {"name", t.name}, {"type", t.type}, {"nodeName", t.node_name}};
    if (!t.local_ip.empty()) j["localIP"] = t.local_ip;
    if (t.local_port) j["localPort"] = t.local_port;
    if (!t.remote.empty()) j["remote"] = t.remote;
    j["online"] = t.online;
    j["enabled"] = t.enabled;
    j["canImport"] = t.can_import;
    tunnels.push_back(std::move(j));
  }
  return {{"provider", o.provider},
          {"account", ToJson(o.account)},
          {"nodes", nodes},
          {"tunnels", tunnels}};
}

ojson ToJson(const SignResult& s) {
  ojson j = {{"ok", s.ok}};
  if (!s.message.empty()) j["message"] = s.message;
  j["openURL"] = s.open_url;
  return j;
}

ojson ToJson(const PurchaseOptionsResult& p) {
  ojson opts = ojson::array();
  for (const auto& o : p.options)
    opts.push_back({{"title", o.title}, {"url", o.url}, {"kind", o.kind}});
  return {{"provider", p.provider}, {"options", opts}};
}

// ---- helpers ----

std::string Scrub(std::string text, const std::vector<std::string>& secrets) {
  // Takes each secret by copy because it is trimmed below. Masking works on the bare value, so a
  // key passed with its "Bearer " prefix is also found where a message repeats it without one.
  for (std::string s : secrets) {
    if (s.size() >= 7 && s.starts_with("Bearer ")) s = s.substr(7);
    s = TrimWs(s);
    // Very short values are skipped, since masking one to three characters would blank out
    // ordinary parts of the message.
    if (s.size() < 4) continue;
    // The search resumes behind the three asterisks just written, so the mask itself is not
    // matched again and the loop moves forward on each pass.
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3))
      text.replace(at, s.size(), "***");
  }
  return text;
}

// Trims the text and cuts it to 120 code points, not bytes: 200 Chinese characters of three bytes
// each are cut to 120 characters, or 360 bytes, and no character is split.
std::string SafeMessage(const std::string& text) {
  std::string s = TrimWs(text);
  size_t i = 0, chars = 0;
  while (i < s.size()) {
    if (chars == 120) return s.substr(0, i);
    uint32_t cp = 0;
    size_t n = utf8::Decode(s, i, &cp);
    // A decode length of zero still advances by one byte, which counts as one character, so the
    // loop cannot stall.
    i += n ? n : 1;
    ++chars;
  }
  return s;
}

// Bounds are in bytes, 8 and 4096 included. CR and LF are refused because the value is sent as an
// HTTP header, where a line break would begin another header.
bool ValidAuthorization(const std::string& text) {
  return text.size() >= 8 && text.size() <= 4096 && text.find_first_of("\r\n") == std::string::npos;
}

// Accepts an authorization address only if it is https, its host equals the console host exactly,
// and it has no user or password part. The caller hands the address on to be opened, so
// BeginOpenFrpLogin checks it first.
bool ValidOpenFrpAuthorizationURL(const std::string& url, const std::string& console_host) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *user = nullptr, *password = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    bool has_user = curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK;
    bool has_password = curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK;
    // An address can show the console's name before an '@' while the real host follows it.
    // Comparing the parsed host catches that, and refusing '@' anywhere also covers the path and
    // query.
    ok = scheme && host && LowerAscii(scheme) == "https" && std::string(host) == console_host &&
         !has_user && !has_password && url.find('@') == std::string::npos;
    // Parts that were not found are still null here; curl_free accepts null, so no extra checks
    // are needed.
    curl_free(scheme);
    curl_free(host);
    curl_free(user);
    curl_free(password);
  }
  curl_url_cleanup(u);
  return ok;
}

// Opens a libsodium crypto_box message laid out as nonce, then authentication tag and ciphertext.
// With a 24-byte nonce and a 16-byte tag, 100 decoded bytes leave a 76-byte box and 60 bytes of
// plain text.
Result<std::string> DecryptOpenFrpAuthorization(const std::string& data,
                                                const std::string& service_key,
                                                const unsigned char* private_key) {
  auto sealed =
      DecodeB64(data, {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                       sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING});
  if (!sealed) return Fail(Bad("密文不是有效的 base64"));
  // Must come before the subtraction below: the sizes are unsigned, and a text shorter than the
  // nonce would wrap to a huge box length.
  if (sealed->size() < crypto_box_NONCEBYTES) return Fail(Bad("密文长度不正确"));
  auto key = DecodeB64(TrimWs(service_key),
                       {sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING,
                        sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING});
  if (!key || key->size() != crypto_box_PUBLICKEYBYTES) return Fail(Bad("服务端公钥格式不正确"));
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed->data());
  const auto* box = nonce + crypto_box_NONCEBYTES;
  size_t box_len = sealed->size() - crypto_box_NONCEBYTES;
  // The same guard for the tag, as the plain text's length is the box length minus the tag size.
  if (box_len < crypto_box_MACBYTES) return Fail(Bad("密文认证失败"));
  std::string plain(box_len - crypto_box_MACBYTES, '\0');
  // The tag is verified along with decryption, so a wrong key, nonce or changed byte gives a
  // nonzero result and no plain text is returned.
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(plain.data()), box, box_len, nonce,
                           reinterpret_cast<const unsigned char*>(key->data()), private_key) != 0)
    return Fail(Bad("密文认证失败"));
  return plain;
}

// ---- the record ----

Accounts::Accounts(AccountsOptions opt)
    : tunnels_(opt.tunnels),
      keys_(opt.keys ? *opt.keys : secret::Store(app::DataDir() / "secrets.json")),
      now_(opt.now),
      timeout_(opt.request_timeout) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. It is logged and construction continues, as only the OpenFrp login depends on it.
  if (sodium_init() < 0) log::Line("libsodium 初始化失败，OpenFrp 登录不可用");
  // An address given in the options wins, then the environment variable, then the built-in
  // default; each route ends without trailing slashes.
  auto pick = [](std::string v, const char* env, const char* def) {
    if (v.empty()) return EnvOr(env, def);
    while (!v.empty() && v.back() == '/') v.pop_back();
    return v;
  };
  open_api_ = pick(opt.openfrp_api, "QUARVANE_OPENFRP_API_URL", "https://api.openfrp.net");
  open_login_ = pick(opt.openfrp_login, "QUARVANE_OPENFRP_LOGIN_URL", "https://access.openfrp.net");
  console_url_ =
      pick(opt.openfrp_console, "QUARVANE_OPENFRP_CONSOLE_URL", "https://console.openfrp.net");
  account_url_ =
      pick(opt.openfrp_account, "QUARVANE_OPENFRP_ACCOUNT_URL", "https://account.naids.com");
  sakura_api_ = pick(opt.sakura_api, "QUARVANE_SAKURA_API_URL", "https://api.natfrp.com/v4");
  sakura_web_ = pick(opt.sakura_web, "QUARVANE_SAKURA_WEB_URL", "https://www.natfrp.com");
  sakura_docs_ = pick(opt.sakura_docs, "QUARVANE_SAKURA_DOCS_URL", "https://doc.natfrp.com");
  // Kept apart from the address because ValidOpenFrpAuthorizationURL compares hosts, so an
  // overridden console address also changes which login pages are accepted.
  if (auto p = dl::ParseUrl(console_url_)) console_host_ = p->host;
  user_agent_ = "Quarvane/3.2.2";
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
  dl::ClientOptions co;
  // A 3xx comes back as the answer it is: the credential must not follow it anywhere.
  co.redirect = [](const std::string&, const std::vector<std::string>&) -> qv::Status {
    // Failing in this hook stops the client from following the redirect; DoJSON turns the code
    // back into a reply with the redirect's status.
    return Fail(Error(400, "redirect").WithCode(kKeptRedirect));
  };
  co.connect_timeout = timeout_;
  co.header_timeout = timeout_;
  client_ = std::make_shared<dl::Client>(std::move(co));
}

// Wipes the private keys of logins still pending, which simply freeing the map would leave in
// memory.
Accounts::~Accounts() {
  std::lock_guard lock(mu_);
  DropLoginsLocked();
}

std::chrono::steady_clock::time_point Accounts::Now() const { return now_(); }

void Accounts::SetGuardPort(int port) {
  std::lock_guard lock(mu_);
  guard_port_ = port;
}

// Reports what the local key store holds and asks no platform, so a set key may have been revoked
// there in the meantime.
AccountStatus Accounts::Status(bool local) const {
  auto o = keys_.State(kOpenFrpAuthKey);
  auto s = keys_.State(kSakuraTokenKey);
  return {.openfrp = o.set,
          .natfrp = s.set,
          .local = local,
          .openfrp_unreadable = o.broken,
          .natfrp_unreadable = s.broken};
}

// Every name other than kOpenFrp gets the SakuraFrp counter, so callers validate the provider
// first. The result is a reference to shared state: hold mu_ for as long as it is used.
std::uint64_t& Accounts::GenLocked(const std::string& provider) {
  return provider == kOpenFrp ? open_gen_ : sakura_gen_;
}

std::uint64_t Accounts::Generation(const std::string& provider) {
  std::lock_guard lock(mu_);
  return GenLocked(provider);
}

// Marks a change of credential. Work that noted the old generation then fails its check, and the
// cached overview goes with it. Call it with mu_ held, in the same locked section as the store
// update, so key and number change together.
void Accounts::BumpLocked(const std::string& provider) {
  ++GenLocked(provider);
  overviews_.erase(provider == kOpenFrp ? kOpenFrp : kNatFrp);
}

// For SakuraFrp only; it lets a run of several requests stop between steps once the account has
// changed.
qv::Status Accounts::CheckGen(std::uint64_t gen) {
  if (Generation(kNatFrp) != gen) return Fail(AccountChanged());
  return Ok();
}

// Drops the cached overview while the account stays the same. Raising the version also keeps a
// load already under way from caching what it read before this call, though that load still
// returns its result.
void Accounts::ForgetOverview(const std::string& provider) {
  std::lock_guard lock(mu_);
  overviews_.erase(provider);
  ++ov_ver_[provider];
}

qv::Status Accounts::CheckGuardPort(long long port) {
  std::lock_guard lock(mu_);
  // A guard port of zero or below switches the check off.
  if (guard_port_ > 0 && port == guard_port_)
    return Fail(Errorf(400, "本地端口 {} 是 Quarvane 自己的网页端口，不能映射到公网", port));
  return Ok();
}

// Call with mu_ held. The key arrays are shared, so a poll in progress sees its array zeroed too;
// it decrypts with its own copy.
void Accounts::DropLoginsLocked() {
  for (auto& [id, l] : pending_) sodium_memzero(l.key->data(), l.key->size());
  pending_.clear();
}

// ---- request layer ----

std::string Accounts::Reply::Header(std::string_view name) const {
  // HTTP header names ignore case, hence the folded comparison. The first match wins, and a
  // missing header reads the same as an empty one.
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  }
  return {};
}

// Sends one request and collects the reply. Any status that arrives, a refused redirect's
// included, is a successful result here, and the callers judge it; errors are for failed
// transfers.
Result<Accounts::Reply> Accounts::DoJSON(const Context& ctx, const std::string& method,
                                         const std::string& base, const std::string& path,
                                         const std::string& authorization,
                                         const std::optional<json>& body) {
  dl::HttpRequest req;
  req.method = method;
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  req.url = b + path;
  if (body) {
    // nlohmann::json throws from dump() when a string is not valid UTF-8, and that becomes an
    // ordinary error here instead of escaping.
    try {
      req.body = body->dump();
    } catch (const std::exception& e) {
      return Fail(Internal(JsonExceptionText(e)));
    }
  }
  req.headers.emplace_back("Accept", "application/json");
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("User-Agent", user_agent_);
  if (!authorization.empty()) req.headers.emplace_back("Authorization", authorization);
  req.timeout = timeout_;
  Reply out;
  dl::Sink sink;
  sink.on_data = [&out](std::span<const char> d) -> qv::Status {
    // Room left under the cap, with the inner min keeping the unsigned subtraction from wrapping.
    // With 2097000 bytes held and 1000 arriving, 152 are kept.
    size_t room = kMaxReply - std::min(kMaxReply, out.body.size());
    out.body.append(d.data(), std::min(room, d.size()));
    // Returning Ok even when bytes were dropped lets the transfer finish, so the status and
    // headers are still delivered.
    return Ok();
  };
  auto r = client_->Stream(ctx, req, sink);
  if (!r) {
    if (r.error().code == kKeptRedirect) {
      // The status comes from the error's data, or 0 if it is absent. Neither a 3xx nor 0 passes
      // Ok2xx, so callers report it as a failed reply. The headers stay empty.
      out.status = r.error().data.is_object() ? r.error().data.value("status", 0) : 0;
      out.body.clear();
      return out;
    }
    return Fail(r.error());
  }
  out.status = r->status;
  out.headers = r->headers;
  return out;
}

// Adds the platform's name to transport errors. HTTP error statuses pass through untouched for the
// caller to turn into messages.
Result<Accounts::Reply> Accounts::Request(const Context& ctx, const std::string& method,
                                          const std::string& base, const std::string& path,
                                          const std::string& authorization,
                                          const std::optional<json>& body, bool openfrp) {
  auto r = DoJSON(ctx, method, base, path, authorization, body);
  if (!r) return Fail(Wrap(openfrp ? "连接 OpenFrp 失败: " : "连接 SakuraFrp 失败: ", r.error()));
  return r;
}

// Posts to the OpenFrp API with the stored authorization and unwraps the flag, msg and data
// envelope. With gen set, it refuses to run for any account but the one the caller began with;
// without it, the current account is used.
qv::Status Accounts::OpenFrpPostAt(const Context& ctx, std::optional<std::uint64_t> gen,
                                   const std::string& path, const json& body, json* out) {
  std::uint64_t at = 0;
  Result<std::string> stored;
  {
    // Generation and key are read under one lock so they belong together; the lock is released
    // before the network call, which may last until the timeout.
    std::lock_guard lock(mu_);
    at = open_gen_;
    if (gen && *gen != at) return Fail(AccountChanged());
    stored = keys_.Get(kOpenFrpAuthKey);
  }
  if (!stored) return Fail(Wrap("读取 OpenFrp 授权失败: ", stored.error(), 400));
  if (stored->empty()) return Fail(Bad("请先连接 OpenFrp 账户"));
  auto r = Request(ctx, "POST", open_api_, path, *stored, body, true);
  if (!r) return Fail(r.error());
  if (r->status == 401) return Fail(Bad("OpenFrp 登录已失效，请重新连接账户"));
  if (!Ok2xx(r->status)) return Fail(ResponseError(r->status, r->body, {*stored}));
  std::string rotated = TrimWs(r->Header("Authorization"));
  // A reply can carry a new authorization in its header, which replaces the stored one for the
  // next call. This happens before the body is judged, so a request that fails by its flag still
  // keeps the new value.
  if (!rotated.empty() && rotated != *stored && ValidAuthorization(rotated)) {
    std::lock_guard lock(mu_);
    // If the account was disconnected or replaced during the request, saving would overwrite the
    // newer state. The generation is not raised, because a renewed authorization is still the same
    // account.
    if (open_gen_ == at) {
      if (auto st = keys_.Set(kOpenFrpAuthKey, rotated); !st)
        return Fail(Wrap("更新 OpenFrp 授权失败: ", st.error(), 500));
    }
  }
  auto env = ParseJson(r->body);
  // A body of null is accepted as an empty record; its flag then reads false, so it ends as a
  // refused request and not as a format error.
  bool ok = env.has_value() && (env->is_object() || env->is_null());
  Rec rec{env ? &*env : nullptr, &ok};
  bool flag = rec.B("flag");
  std::string msg = rec.S("msg");
  if (!ok) return Fail(Bad("OpenFrp API 响应格式无效"));
  if (!flag) return Fail(Bad("OpenFrp API 请求失败: " + SafeMessage(Scrub(msg, {*stored}))));
  // Missing data is handed back as JSON null, which Rec reads as a record of zero values.
  if (out) {
    const json* data = rec.F("data");
    *out = data ? *data : json();
  }
  return Ok();
}

// Returns the access key only while the caller's generation still holds, checking and reading
// under one lock so that another account's key cannot slip in.
Result<std::string> Accounts::SakuraTokenAt(std::uint64_t gen) {
  Result<std::string> key;
  {
    std::lock_guard lock(mu_);
    if (sakura_gen_ != gen) return Fail(AccountChanged());
    key = keys_.Get(kSakuraTokenKey);
  }
  if (!key) return Fail(Wrap("读取 SakuraFrp 访问密钥失败: ", key.error(), 400));
  if (key->empty()) return Fail(Bad("请先连接 SakuraFrp 账户"));
  return key;
}

// Takes the bare key and adds the "Bearer " prefix itself. Returns the raw body, since callers
// expect different JSON shapes.
Result<std::string> Accounts::SakuraRequest(const Context& ctx, const std::string& method,
                                            const std::string& path, const std::string& key,
                                            const std::optional<json>& body) {
  auto r = Request(ctx, method, sakura_api_, path, "Bearer " + key, body, false);
  if (!r) return Fail(r.error());
  if (!Ok2xx(r->status)) return Fail(ResponseError(r->status, r->body, {key}));
  if (auto j = ParseJson(r->body); j && j->is_object()) {
    auto c = j->find("code");
    // An HTTP success can still hold a failure in its body: a 200 reply with "code": 404 is an
    // error here. Bodies without an integer code, arrays among them, pass.
    if (c != j->end() && c->is_number_integer() && c->get<long long>() >= 400) {
      std::string msg;
      if (auto m = j->find("msg"); m != j->end() && m->is_string()) msg = m->get<std::string>();
      return Fail(Bad("SakuraFrp API 请求失败: " + SafeMessage(Scrub(msg, {key}))));
    }
  }
  return std::move(r->body);
}

Result<json> Accounts::SakuraGet(const Context& ctx, const std::string& path,
                                 const std::string& key) {
  auto body = SakuraRequest(ctx, "GET", path, key, std::nullopt);
  if (!body) return Fail(body.error());
  auto j = ParseJson(*body);
  if (!j) return Fail(Bad("SakuraFrp API 响应格式无效"));
  return *j;
}

// ---- OpenFrp browser login ----

Result<std::pair<std::string, std::string>> Accounts::BeginOpenFrpLogin(const Context& ctx) {
  // The private key stays in this process and only the public half is sent. Holding it by shared
  // pointer lets a poll later prove that it still belongs to this very attempt.
  auto key = std::make_shared<std::array<unsigned char, 32>>();
  std::array<unsigned char, crypto_box_PUBLICKEYBYTES> pub{};
  if (crypto_box_keypair(pub.data(), key->data()) != 0)
    return Fail(Error(500, "生成 OpenFrp 授权密钥失败: 随机数来源不可用"));
  // The error exits below go through this helper, so a failed attempt does not leave its private
  // key in memory.
  auto fail = [&key](Error e) {
    sodium_memzero(key->data(), key->size());
    return Fail(std::move(e));
  };
  // Noted before the request, so a connect or disconnect while it runs is noticed when the login
  // is about to be recorded.
  std::uint64_t gen = Generation(kOpenFrp);
  // The length macro counts the terminating zero: 32 key bytes become 44 characters with padding,
  // so the buffer holds 45.
  char b64[sodium_base64_ENCODED_LEN(crypto_box_PUBLICKEYBYTES, sodium_base64_VARIANT_URLSAFE)];
  sodium_bin2base64(b64, sizeof b64, pub.data(), pub.size(), sodium_base64_VARIANT_URLSAFE);
  auto r = Request(ctx, "POST", open_login_, "/argoAccess/requestLogin", "",
                   json{{"public_key", std::string(b64)}}, true);
  if (!r) return fail(r.error());
  if (!Ok2xx(r->status)) return fail(ResponseError(r->status, r->body, {}));
  auto j = ParseJson(r->body);
  bool ok = j.has_value();
  Rec rec{j ? &*j : nullptr, &ok};
  long long code = rec.I("code");
  std::string msg = rec.S("msg");
  Rec data = rec.O("data");
  std::string url = data.S("authorization_url"), id = data.S("request_uuid");
  if (!ok) return fail(Bad("OpenFrp 登录请求响应格式无效"));
  // A missing code reads as 0 and fails too; an explicit 200 and a request id are both required.
  if (code != 200 || id.empty()) return fail(Bad("OpenFrp 登录请求失败: " + SafeMessage(msg)));
  if (!ValidOpenFrpAuthorizationURL(url, console_host_))
    return fail(Bad("OpenFrp 返回了无效的授权地址"));
  auto now = Now();
  std::lock_guard lock(mu_);
  if (open_gen_ != gen) return fail(Bad("发起授权期间 OpenFrp 账户状态变了，请重新连接"));
  // Clears out expired logins and any older one under the same id, wiping its key before the entry
  // is overwritten. Other live logins stay, so several can be pending at once.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.expires < now || it->first == id) {
      sodium_memzero(it->second.key->data(), it->second.key->size());
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  // The login lives for 300 seconds from this moment. An empty last poll time lets the first poll
  // go out at once.
  pending_[id] = Login{id, key, now + 300s, std::nullopt, gen};
  return std::pair{id, url};
}

// Returns true while the user has not finished in the browser and false once the authorization is
// stored; anything else is an error.
Result<bool> Accounts::PollOpenFrpLogin(const Context& ctx, const std::string& id) {
  // Own copy of the private key, so decryption can run without the lock even if a cancel wipes the
  // shared array meanwhile. Wipe clears it on every way out.
  std::array<unsigned char, 32> copy{};
  struct Wipe {
    std::array<unsigned char, 32>& k;
    ~Wipe() { sodium_memzero(k.data(), k.size()); }
  } wipe{copy};
  // Holding the pointer keeps the array alive, so its address cannot be reused by a newer login
  // and the later comparison identifies the attempt reliably.
  std::shared_ptr<std::array<unsigned char, 32>> mine;
  std::uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return Fail(Bad("OpenFrp 登录请求不存在或已完成"));
    auto now = Now();
    if (now > it->second.expires) {
      sodium_memzero(it->second.key->data(), it->second.key->size());
      pending_.erase(it);
      return Fail(Bad("OpenFrp 登录请求已过期，请重新连接"));
    }
    // Polls within 5 seconds of the last one sent answer "still waiting" without a request. Calls
    // at 0, 2, 4 and 6 seconds reach the platform at 0 and 6.
    if (it->second.last_poll && now - *it->second.last_poll < 5s) return true;
    // Set before the lock is released, so a second caller arriving during the request is held back
    // as well.
    it->second.last_poll = now;
    copy = *it->second.key;
    mine = it->second.key;
    gen = it->second.gen;
  }
  auto r = Request(ctx, "GET", open_login_, "/argoAccess/pollLogin", "", json{{"request_uuid", id}},
                   true);
  if (!r) return Fail(r.error());
  if (r->status == 204) return true;
  if (!Ok2xx(r->status)) return Fail(ResponseError(r->status, r->body, {}));
  auto j = ParseJson(r->body);
  bool ok = j.has_value();
  Rec rec{j ? &*j : nullptr, &ok};
  long long code = rec.I("code");
  std::string msg = rec.S("msg");
  std::string data = rec.O("data").S("authorization_data");
  if (!ok) return Fail(Bad("OpenFrp 登录轮询响应格式无效"));
  // Waiting is reported in several ways: code 204, or code 0 or 200 without data. An empty object
  // reads as code 0 with no data and therefore also means waiting.
  if (code == 204 || ((code == 0 || code == 200) && data.empty())) return true;
  if (code != 200) return Fail(Bad("OpenFrp 登录轮询失败: " + SafeMessage(msg)));
  // The platform's public key for this message comes in a reply header, while the sealed text
  // comes in the body; both are needed to open it.
  auto plain = DecryptOpenFrpAuthorization(data, r->Header("X-Request-Public-Key"), copy.data());
  if (!plain) return Fail(Wrap("解密 OpenFrp 授权信息失败: ", plain.error()));
  std::string text = TrimWs(*plain);
  // Trimming made a second copy of the authorization. This one is cleared now, the other when the
  // function returns, whether or not it was saved.
  sodium_memzero(plain->data(), plain->size());
  struct WipeText {
    std::string& s;
    ~WipeText() { sodium_memzero(s.data(), s.size()); }
  } wipe_text{text};
  if (!ValidAuthorization(text)) return Fail(Bad("OpenFrp 返回的授权信息无效"));
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  // The lock was free during the request, so the login may have been cancelled, replaced under the
  // same id, or overtaken by an account change. Each of these must stop the save.
  if (it == pending_.end() || it->second.key != mine || open_gen_ != gen)
    return Fail(Bad("这次 OpenFrp 授权已经取消，请重新连接"));
  // Saving comes before the pending logins are dropped; if it fails, this login stays pending and
  // can be polled again until it expires.
  if (auto st = keys_.Set(kOpenFrpAuthKey, text); !st)
    return Fail(Wrap("保存 OpenFrp 授权失败: ", st.error(), 500));
  // Ends all other pending logins too, as the generation raised next would make them fail anyway.
  DropLoginsLocked();
  BumpLocked(kOpenFrp);
  return false;
}

// Returns false for an unknown or finished id. A poll already in flight finds the entry gone
// afterwards and stores nothing.
bool Accounts::CancelOpenFrpLogin(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return false;
  sodium_memzero(it->second.key->data(), it->second.key->size());
  pending_.erase(it);
  return true;
}

// ---- SakuraFrp connection, disconnection ----

namespace {

struct SakuraUser {
  std::string token, name, group;
  long long realname = 0, tunnels = 0;
  // Positions matter: SakuraAccount shows the first entry as used today and the second as
  // remaining.
  std::vector<long long> traffic;
  bool sign_signed = false;
  long long sign_days = 0;
};

// Reads all members before testing the flag, so one member of the wrong kind rejects the whole
// user.
std::optional<SakuraUser> ReadSakuraUser(const json& j) {
  bool ok = true;
  Rec r{&j, &ok};
  SakuraUser u;
  u.token = r.S("token");
  u.name = r.S("name");
  u.realname = r.I("realname");
  u.tunnels = r.I("tunnels");
  u.group = r.O("group").S("name");
  if (const json* t = r.A("traffic")) {
    for (const auto& v : *t) {
      if (v.is_null()) {
        // A null entry counts as zero and keeps its place; skipping it would shift the later
        // numbers.
        u.traffic.push_back(0);
      } else if (v.is_number_integer()) {
        u.traffic.push_back(v.get<long long>());
      } else {
        ok = false;
      }
    }
  }
  Rec s = r.O("sign");
  u.sign_signed = s.B("signed");
  u.sign_days = s.I("days");
  if (!ok) return std::nullopt;
  return u;
}

// Leaves tunnel_count at its default, because the user record supplies only the limit.
AccountInfo SakuraAccount(const SakuraUser& u) {
  AccountInfo a;
  a.provider = kNatFrp;
  a.name = u.name;
  a.group = u.group;
  a.realname = u.realname != 0;
  a.tunnel_limit = static_cast<int>(u.tunnels);
  a.signed_today = u.sign_signed;
  a.consecutive_days = static_cast<int>(u.sign_days);
  // With fewer than two entries the summary stays empty and ToJson omits it.
  if (u.traffic.size() >= 2)
    a.traffic_summary = fmt::format("今日已用 {} · 剩余 {}", u.traffic[0], u.traffic[1]);
  return a;
}

// Either sign is enough: bit 2048 in the flag, or the text 多线 in the name. A flag of 2052 (2048 +
// 4) passes whatever the name is.
bool SakuraPublicGameNode(long long flag, const std::string& name) {
  return (flag & 2048) != 0 || name.find("多线") != std::string::npos;
}

}  // namespace

// Tries the key against the platform before storing it, so a rejected key leaves the existing
// connection as it was. A pasted "Bearer " prefix is removed, since SakuraRequest adds its own.
Result<AccountInfo> Accounts::ConnectSakura(const Context& ctx, const std::string& raw) {
  std::string key = TrimWs(raw);
  if (key.starts_with("Bearer ")) key = key.substr(7);
  if (!ValidAuthorization(key)) return Fail(Bad("请填写有效的 SakuraFrp 访问密钥"));
  std::uint64_t gen = Generation(kNatFrp);
  auto j = SakuraGet(ctx, "/user/info", key);
  if (!j) return Fail(j.error());
  auto u = ReadSakuraUser(*j);
  if (!u) return Fail(Bad("SakuraFrp API 响应格式无效"));
  if (u->token.empty() || u->name.empty()) return Fail(Bad("SakuraFrp 未返回有效的访问账户信息"));
  std::lock_guard lock(mu_);
  // Another connect or disconnect may have finished during the request; the later save would
  // otherwise undo it.
  if (sakura_gen_ != gen) return Fail(Bad("连接期间 SakuraFrp 账户被断开或换了密钥，请重新连接"));
  if (auto st = keys_.Set(kSakuraTokenKey, key); !st)
    return Fail(Wrap("保存 SakuraFrp 访问密钥失败: ", st.error(), 500));
  BumpLocked(kNatFrp);
  return SakuraAccount(*u);
}

// Updates the store first and raises the generation only if that worked, so after a failed write
// the running work and the cached overview still match the stored key.
qv::Status Accounts::Disconnect(const std::string& provider) {
  std::lock_guard lock(mu_);
  if (provider == kNatFrp) {
    if (auto st = keys_.Set(kSakuraTokenKey, ""); !st) return st;
    BumpLocked(kNatFrp);
    return Ok();
  }
  if (provider == kOpenFrp) {
    if (auto st = keys_.Set(kOpenFrpAuthKey, ""); !st) return st;
    // Pending logins are dropped as well, so a browser login begun earlier cannot finish after the
    // user has disconnected.
    DropLoginsLocked();
    BumpLocked(kOpenFrp);
    return Ok();
  }
  return Fail(UnknownProvider(provider));
}

// ---- overviews ----

Result<AccountOverview> Accounts::Overview(const Context& ctx, const std::string& provider) {
  // Has to come first: GenLocked would take an unknown name for SakuraFrp, and the version lookup
  // below would create an entry for it.
  if (provider != kOpenFrp && provider != kNatFrp) return Fail(UnknownProvider(provider));
  std::uint64_t gen = 0, ver = 0;
  {
    std::lock_guard lock(mu_);
    gen = GenLocked(provider);
    ver = ov_ver_[provider];
    // A cached overview is reused only for the same generation and version and for less than 30
    // seconds: at 29 seconds it is returned, at 30 it is loaded again.
    if (auto it = overviews_.find(provider); it != overviews_.end() && it->second.gen == gen &&
                                             it->second.ver == ver && Now() - it->second.at < 30s)
      return it->second.ov;
  }
  // Runs without the lock because it makes several requests; two callers at the same time may
  // therefore both load.
  auto ov = provider == kOpenFrp ? OpenFrpOverview(ctx, gen) : SakuraOverview(ctx, gen);
  const Error changed = Bad("加载概览时账户被断开或换了，请重新打开概览");
  if (!ov) return Fail(ov.error().Is(kAccountChanged) ? changed : ov.error());
  std::lock_guard lock(mu_);
  // The account changed while loading, so the data belongs to the old one and is neither returned
  // nor cached.
  if (GenLocked(provider) != gen) return Fail(changed);
  // If ForgetOverview ran meanwhile, the result still goes to this caller but is not cached, so
  // the next call loads afresh.
  if (ov_ver_[provider] == ver) overviews_[provider] = Cached{Now(), gen, ver, *ov};
  return ov;
}

// All three calls get the same generation, so the parts cannot come from different accounts. Each
// call reads the stored authorization again and so picks up one renewed by the call before.
Result<AccountOverview> Accounts::OpenFrpOverview(const Context& ctx, std::uint64_t gen) {
  json user, proxies, nodes;
  if (auto st = OpenFrpPostAt(ctx, gen, "/frp/api/getUserInfo", json::object(), &user); !st)
    return Fail(st.error());
  if (auto st = OpenFrpPostAt(ctx, gen, "/frp/api/getUserProxies", json::object(), &proxies); !st)
    return Fail(st.error());
  if (auto st = OpenFrpPostAt(ctx, gen, "/frp/api/getNodeList", json::object(), &nodes); !st)
    return Fail(st.error());
  bool ok = true;
  Rec u{&user, &ok};
  AccountOverview ov;
  ov.provider = kOpenFrp;
  // Read only to check, further down, that the account has one; it is not put into the overview.
  std::string token = u.S("token");
  ov.account.provider = kOpenFrp;
  ov.account.name = u.S("username");
  ov.account.group = u.S("friendlyGroup");
  ov.account.realname = u.B("realname");
  ov.account.tunnel_count = static_cast<int>(u.I("used"));
  ov.account.tunnel_limit = static_cast<int>(u.I("proxies"));
  ov.account.traffic_summary = fmt::format("剩余 {} MiB", u.I("traffic"));
  if (const json* list = Rec{&nodes, &ok}.A("list")) {
    for (const auto& n : *list) {
      Rec r{&n, &ok};
      AccountNode node;
      node.id = r.I("id");
      node.name = r.S("name");
      node.description = r.S("description");
      // New tunnels need both a status of 200 and a node that is not marked fully loaded.
      node.can_create = r.I("status") == 200 && !r.B("fullyLoaded");
      Rec ps = r.O("protocolSupport");
      node.tcp = ps.B("tcp");
      node.udp = ps.B("udp");
      node.public_game_allowed = true;
      ov.nodes.push_back(std::move(node));
    }
  }
  if (const json* list = Rec{&proxies, &ok}.A("list")) {
    for (const auto& p : *list) {
      Rec r{&p, &ok};
      AccountTunnel t;
      t.id = std::to_string(r.I("id"));
      t.name = r.S("proxyName");
      // Lower-cased so that "TCP" and "tcp" both pass the import check below, which takes only tcp
      // and udp.
      t.type = LowerAscii(r.S("proxyType"));
      t.node_name = r.S("friendlyNode");
      t.local_ip = r.S("localIp");
      t.local_port = static_cast<int>(r.I("localPort"));
      t.remote = r.S("connectAddress");
      t.online = r.B("online");
      t.enabled = r.B("status");
      t.can_import = t.type == "tcp" || t.type == "udp";
      ov.tunnels.push_back(std::move(t));
    }
  }
  // Tested once after both lists, so a single malformed node or tunnel rejects the overview
  // instead of leaving a gap in it.
  if (!ok) return Fail(Bad("OpenFrp API 数据格式无效"));
  if (token.empty()) return Fail(Bad("OpenFrp 账户没有可用于 frpc 的用户密钥"));
  return ov;
}

// Reads the key once and uses it for all three requests, with CheckGen in between so that no
// further request goes out with a key that has since been dropped.
Result<AccountOverview> Accounts::SakuraOverview(const Context& ctx, std::uint64_t gen) {
  auto key = SakuraTokenAt(gen);
  if (!key) return Fail(key.error());
  auto uj = SakuraGet(ctx, "/user/info", *key);
  if (!uj) return Fail(uj.error());
  auto user = ReadSakuraUser(*uj);
  if (!user) return Fail(Bad("SakuraFrp API 响应格式无效"));
  if (auto st = CheckGen(gen); !st) return Fail(st.error());
  auto nb = SakuraRequest(ctx, "GET", "/nodes", *key, std::nullopt);
  if (!nb) return Fail(nb.error());
  auto nj = ParseJson(*nb);
  if (!nj || !nj->is_object()) return Fail(Bad("SakuraFrp 节点列表响应格式无效"));
  if (auto st = CheckGen(gen); !st) return Fail(st.error());
  auto tb = SakuraRequest(ctx, "GET", "/tunnels", *key, std::nullopt);
  if (!tb) return Fail(tb.error());
  auto tj = ParseJson(*tb);
  // A null list is taken as having no tunnels; any other non-array is an error.
  if (!tj || !(tj->is_array() || tj->is_null())) return Fail(Bad("SakuraFrp 隧道列表响应格式无效"));

  AccountOverview ov;
  ov.provider = kNatFrp;
  ov.account = SakuraAccount(*user);
  // Node names by id, filled while reading the nodes, because the tunnel records name their node
  // only by number. The nodes must therefore be read first.
  std::map<long long, std::string> names;
  bool ok = true;
  for (const auto& [k, v] : nj->items()) {
    long long id = 0;
    auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), id);
    // The node list is an object keyed by id. Keys that are not whole decimal numbers are skipped
    // without an error: for "12a", from_chars stops at the "a" short of the end.
    if (ec != std::errc() || p != k.data() + k.size() || k.empty()) continue;
    Rec r{&v, &ok};
    AccountNode n;
    n.id = id;
    n.name = r.S("name");
    n.description = r.S("description");
    long long flag = r.I("flag");
    // Bit 4 decides both creating and TCP, bit 32 decides UDP. A flag of 36 (32 + 4) gives all
    // three, a flag of 32 only UDP.
    n.can_create = n.tcp = (flag & 4) != 0;
    n.udp = (flag & 32) != 0;
    n.public_game_allowed = SakuraPublicGameNode(flag, n.name);
    names[id] = n.name;
    ov.nodes.push_back(std::move(n));
  }
  if (!ok) return Fail(Bad("SakuraFrp 节点列表响应格式无效"));
  if (tj->is_array()) {
    for (const auto& v : *tj) {
      Rec r{&v, &ok};
      AccountTunnel t;
      t.id = std::to_string(r.I("id"));
      t.name = r.S("name");
      t.type = LowerAscii(r.S("type"));
      long long node = r.I("node");
      if (auto it = names.find(node); it != names.end()) t.node_name = it->second;
      t.local_ip = r.S("local_ip");
      t.local_port = static_cast<int>(r.I("local_port"));
      t.online = r.B("online");
      // Here 0 means enabled, unlike OpenFrp, where status is a boolean and true means enabled.
      t.enabled = r.I("status") == 0;
      t.can_import = t.type == "tcp" || t.type == "udp";
      t.remote = r.S("remote");
      // True when the remote is digits only, meaning a port without a host. The emptiness test is
      // needed because all_of is true for an empty range.
      bool bare = !t.remote.empty() && std::all_of(t.remote.begin(), t.remote.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
      // Joins the port to the node's name: "20001" on a node named "N1" becomes "N1:20001". With
      // an unknown node the bare number stays.
      if (bare && node > 0 && !t.node_name.empty()) t.remote = t.node_name + ":" + t.remote;
      ov.tunnels.push_back(std::move(t));
    }
  }
  if (!ok) return Fail(Bad("SakuraFrp 隧道列表响应格式无效"));
  return ov;
}

// ---- sign-in and shop pages ----

Result<SignResult> Accounts::Sign(const std::string& raw) const {
  // Sends no request. It only explains that sign-in happens on the platform's site and gives the
  // page to open, so ok is false for both platforms.
  std::string p = LowerAscii(TrimWs(raw));
  if (p == kNatFrp)
    return SignResult{false, "SakuraFrp 签到需要在官网登录后完成，访问密钥不能签到。",
                      Page(sakura_web_, "/user/")};
  if (p == kOpenFrp)
    return SignResult{false, "OpenFrp 签到需要在官方控制台完成人机验证，Quarvane 不代签。",
                      Page(console_url_, "/dashboard?action=sign")};
  return Fail(UnknownProvider(raw));
}

// Builds fixed lists from the configured base addresses, so overridden addresses show up in these
// links as well. The error for an unknown platform quotes the text as it was given.
Result<PurchaseOptionsResult> Accounts::PurchaseOptions(const std::string& raw) const {
  std::string p = LowerAscii(TrimWs(raw));
  if (p == kNatFrp)
    return PurchaseOptionsResult{p,
                                 {{"SakuraFrp 商店", Page(sakura_web_, "/shop"), "shop"},
                                  {"隧道套餐", Page(sakura_web_, "/tunnel/shop"), "tunnel"},
                                  {"用户中心", Page(sakura_web_, "/user/"), "account"},
                                  {"获取访问密钥", Page(sakura_web_, "/user/profile"), "token"},
                                  {"付款说明", Page(sakura_docs_, "/faq/payment.html"), "docs"}}};
  if (p == kOpenFrp)
    return PurchaseOptionsResult{
        p,
        {{"增值服务 / 会员与加量", Page(console_url_, "/premium"), "premium"},
         {"账户中心", Page(account_url_, "/dashboard"), "account"}}};
  return Fail(UnknownProvider(raw));
}

}  // namespace qv::tunnel
