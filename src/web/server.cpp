#include "web/server.h"

#include "ops/registry.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/asio/ip/address.hpp>

#include "base/ascii.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/sysinfo.h"
#include "web/embedded.h"
#include "web/host_only.h"
#include "web/http_server.h"
#include "web/sessions.h"
#include "web/uploads.h"

namespace qv::web {

namespace {

using ojson = nlohmann::ordered_json;

std::string_view TrimWs(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string Dump(const ojson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Error TooLarge(std::int64_t limit) {
  return Error(413, "http: request body too large")
      .WithCode(code::kBodyTooLarge)
      .WithData(nlohmann::json{{"limit", limit}});
}

// The name of a Host header without its port or brackets.
std::string HostOf(std::string_view header) {
  if (auto hp = SplitHostPort(header)) return hp->first;
  while (!header.empty() && (header.front() == '[' || header.front() == ']')) header.remove_prefix(1);
  while (!header.empty() && (header.back() == '[' || header.back() == ']')) header.remove_suffix(1);
  return std::string(header);
}

// The names a page of this program may be opened by in LAN mode: an address, or one of this
// computer's own names. Any other name may be one a site pointed at this computer (DNS
// rebinding), whose pages would then drive the API from the owner's own browser.
bool LanHostAllowed(std::string_view host) {
  std::string name = Lower(host);
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(name, ec);
  if (!ec || name == "localhost") return true;
  std::string own = Lower(platform::HostName());
  if (own.empty()) return false;
  std::string first = own.substr(0, own.find('.'));
  for (const std::string& n : {own, first}) {
    if (name == n || name == n + ".local") return true;
  }
  return false;
}

// The index just past the JSON string literal starting at i (text known to be valid JSON).
std::size_t ScanString(std::string_view t, std::size_t i) {
  ++i;
  while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
  return i + 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request facts

std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos || close + 1 >= hp.size() || hp[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair{std::string(hp.substr(1, close - 1)), std::string(hp.substr(close + 2))};
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (hp.find(':') != colon) return std::nullopt;  // a bare IPv6 address has no port
  return std::pair{std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

std::string PeerHost(const Request& r) {
  auto hp = SplitHostPort(r.peer);
  return hp ? hp->first : r.peer;
}

bool IsLoopbackHost(std::string_view host) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return host == "localhost";
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
    }
    return v6.is_loopback();
  }
  return addr.to_v4().is_loopback();
}

bool IsLoopbackReq(const Request& r) { return IsLoopbackHost(PeerHost(r)); }

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandomHex(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    log::Line("随机数来源不可用");
    std::abort();
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Bodies

Result<std::string> ReadLimited(BodyReader& body, std::int64_t n) {
  if (n < 0) n = 0;
  if (auto all = body.TakeAll()) {
    if (static_cast<std::int64_t>(all->size()) > n) return Fail(TooLarge(n));
    return std::move(*all);
  }
  std::string out;
  char buf[32 * 1024];
  for (;;) {
    std::size_t want = std::min<std::int64_t>(sizeof buf, n - static_cast<std::int64_t>(out.size()) + 1);
    auto got = body.Read(buf, want);
    if (!got) return Fail(got.error());
    if (*got == 0) return out;
    out.append(buf, *got);
    if (static_cast<std::int64_t>(out.size()) > n) return Fail(TooLarge(n));
  }
}

Result<nlohmann::json> DecodeJSON(std::string_view text) {
  if (TrimWs(text).empty()) return Fail(BadRequest("EOF"));
  // The body's size was bounded when it was read.
  return ParseJsonBounded(text, text.size());
}

Result<nlohmann::json> ReadJSON(Request& r, std::int64_t limit) {
  auto text = ReadLimited(*r.body, limit);
  if (!text) return Fail(text.error());
  return DecodeJSON(*text);
}

bool BodyTooLarge(const Error& e) { return e.Is(code::kBodyTooLarge); }

std::string FmtBodyLimit(std::int64_t n) {
  if (n < (1 << 20)) return fmt::format("{} KB", n / 1024);
  return fmt::format("{} MB", n / (1 << 20));
}

Error BodyErr(Error e) {
  if (const Error* big = e.Find(code::kBodyTooLarge)) {
    std::int64_t limit = big->data.is_object() ? big->data.value("limit", std::int64_t{0}) : 0;
    return Errorf(413, "请求的内容太大了（超过 {}），没有处理", FmtBodyLimit(limit));
  }
  return e;
}

Result<std::string> ObjectWithPairs(std::string_view text,
                                    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string_view t = TrimWs(text);
  if (t.empty()) return Fail(BadRequest("EOF"));
  if (!JsonDepthWithin(t)) return Fail(JsonTooDeep());
  if (!JsonAccepts(t, t.size())) return Fail(BadRequest("请求体不是合法的单个 JSON 值"));
  // Members are copied as raw text, so numbers reach the operation exactly as written.
  std::vector<std::pair<std::string, std::string>> members;
  if (t.front() == '{') {
    std::size_t i = 1;
    auto skip = [&] {
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    };
    for (;;) {
      skip();
      if (i >= t.size() || t[i] == '}') break;
      std::size_t ks = i;
      i = ScanString(t, i);
      std::string key = ParseJsonOrDiscarded(t.substr(ks, i - ks), t.size()).get<std::string>();
      skip();
      ++i;  // ':'
      skip();
      std::size_t vs = i;
      int depth = 0;
      while (i < t.size()) {
        char c = t[i];
        if (c == '"') {
          i = ScanString(t, i);
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          if (depth == 0) break;
          --depth;
        } else if (c == ',' && depth == 0) {
          break;
        }
        ++i;
      }
      std::string raw(TrimWs(t.substr(vs, i - vs)));
      std::erase_if(members, [&](auto& m) { return m.first == key; });
      members.emplace_back(std::move(key), std::move(raw));
      if (i < t.size() && t[i] == ',') ++i;
    }
  } else if (t != "null") {
    return Fail(BadRequest("请求体应为 JSON 对象"));
  }
  for (auto& [k, v] : pairs) {
    std::erase_if(members, [&](auto& m) { return m.first == k; });
    members.emplace_back(k, Dump(ojson(v)));
  }
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    out += Dump(ojson(members[i].first));
    out += ':';
    out += members[i].second;
  }
  out += '}';
  return out;
}

Result<std::string> BodyArgs(Request& r,
                             const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto text = ReadLimited(*r.body, kArgBodyLimit);
  if (!text) return Fail(BodyErr(text.error()));
  auto out = ObjectWithPairs(*text, pairs);
  if (!out) return Fail(BodyErr(out.error()));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Replies

int StatusOf(const Error& e) { return e.status > 0 ? e.status : 400; }

void WriteJSON(ResponseWriter& w, const nlohmann::ordered_json& data) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(200);
  // The data may hold parts an operation already wrote as JSON text (ops::RawJson).
  w.Write("{\"ok\":true,\"data\":" + ops::DumpReply(data) + "}");
  w.Write("\n");
}

void WriteErr(ResponseWriter& w, int status, const Error& e) {
  ojson env;
  env["ok"] = false;
  env["error"] = e.message;
  if (!e.hint.empty()) env["hint"] = e.hint;
  if (!e.command.empty()) env["command"] = e.command;
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(Dump(env));
  w.Write("\n");
}

// ---------------------------------------------------------------------------------------------
// Server

Server::Server(ServerDeps deps) : deps_(std::move(deps)), sessions_(std::make_unique<Sessions>()) {
  for (const EmbeddedFile& f : EmbeddedUi()) {
    std::string_view p = f.path;
    if (!p.starts_with("fonts/")) continue;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(f.data, f.size, md, &len, EVP_sha256(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string tag = "\"";
    for (int i = 0; i < 16; ++i) {
      tag.push_back(kHex[md[i] >> 4]);
      tag.push_back(kHex[md[i] & 15]);
    }
    tag += '"';
    font_tags_["/" + std::string(p)] = tag;
  }
  RegisterRoutes();
  for (auto& g : deps_.groups) g(*this);
}

Server::~Server() = default;

HttpServerOptions Server::HttpOptions() const {
  HttpServerOptions o;
  o.quick_paths = {"/api/login"};
  o.stream_body = [](const Request& r) { return IsUploadPath(r); };
  o.admit = [this](const Request& r) { return Admit(r); };
  return o;
}

void Server::AdmitBy(std::string path, std::function<bool(const Request&)> check) {
  own_admission_[std::move(path)] = std::move(check);
}

Admission Server::Admit(const Request& r) const {
  if (auto it = own_admission_.find(r.path); it != own_admission_.end()) {
    return Admission(it->second(r));
  }
  // Deny by default: the MCP endpoint is let in only by its own check.
  if (r.path == "/mcp") return Admission::kRefused;
  bool proven = false;
  if (Gate(r, &proven)) return Admission::kRefused;
  if (proven) {
    // The run token on this computer is the owner, whose calls nothing from the LAN may hold up.
    if (IsLoopbackReq(r) && HasToken(r)) return Admission::Owner();
    return Admission::kProven;
  }
  // Open without token or session: only the login reads a body, and a small one. A device that
  // has never failed goes ahead of those that have.
  if (r.path == "/api/login") {
    Admission a(Admission::kOpen, static_cast<std::size_t>(kLoginBodyLimit));
    a.later = sessions_->HasFailed(PeerHost(r));
    return a;
  }
  return {Admission::kOpen, 0};
}

void Server::ServeHTTP(ResponseWriter& w, Request& r) {
  // The access guard answers from the headers alone, before the upload guard or any route
  // touches the body.
  auto refusal = Gate(r);
  if (!r.admitted && (own_admission_.contains(r.path) || r.path == "/mcp")) {
    // Refused by its own check: the route answers from the headers (its body was never read).
    router_.Serve(w, r);
    return;
  }
  if (!refusal && !r.admitted) {
    // Refused by the listener a moment ago, though the settings now let it pass: its body
    // was never read, so it cannot be served; the client may send it again.
    refusal = Refusal{503, "请求没有处理，请再试一次", false};
  }
  if (refusal) {
    if (refusal->plain) {
      PlainError(w, refusal->status, refusal->text);
    } else {
      WriteErr(w, refusal->status, Error(refusal->status, refusal->text));
    }
    return;
  }
  if (IsUploadPath(r)) {
    auto finish = BeginUpload(w, r, deps_.timings.upload_idle);
    router_.Serve(w, r);
    finish();
    return;
  }
  router_.Serve(w, r);
}

bool Server::IsPublic(const Request& r) const {
  if (r.path == "/api/login" || r.path == "/mcp") return true;
  if (r.method != "GET" && r.method != "HEAD") return false;
  // The page's own files and the background images.
  std::string_view p = r.path;
  if (p == "/") return true;
  if (p.starts_with("/bg/")) return p.find('/', 4) == std::string_view::npos;
  if (p.starts_with("/fonts/")) return true;  // served only from the embedded fonts
  std::string rel(p.substr(1));
  if (rel.ends_with("/")) rel += "index.html";
  return FindEmbedded(rel) != nullptr;
}

bool Server::HasToken(const Request& r) const {
  std::string cand = r.headers.Get("X-Token");
  if (cand.empty()) cand = r.Query("token");
  if (cand.empty()) return false;
  return ConstantTimeEquals(cand, deps_.token);
}

Caller Server::CallerOf(const Request& r) const {
  Caller c;
  if (IsLoopbackReq(r) && HasToken(r)) {
    c.source = r.headers.Get("Sec-Fetch-Site") == "same-origin" ? "ui" : "api";
    c.actor = "本机";
    c.local = true;
  } else {
    c.source = "lan";
    c.actor = PeerHost(r);
    c.local = false;
  }
  return c;
}

std::optional<Server::Refusal> Server::Gate(const Request& r, bool* proven) const {
  AccessConfig cfg = deps_.config.get ? deps_.config.get() : AccessConfig{};
  std::string session = sessions_->Sync(cfg);
  // The MCP endpoint checks peer, host and origin itself and answers in its own protocol.
  if (r.path == "/mcp") return std::nullopt;
  const std::string host = HostOf(r.headers.Get("Host"));
  if (!cfg.LanMode()) {
    bool host_ok = host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
    if (!host_ok || !IsLoopbackReq(r)) return Refusal{403, "forbidden host", true};
  } else if (!LanHostAllowed(host)) {
    // Said in words: the owner who typed another name for this computer sees what to do.
    return Refusal{403, "请用这台电脑的 IP 地址打开管理页面（例如二维码里的地址），不要用其他网址", true};
  }
  // A page of another site can still send to this server (through the browser, or a rebound
  // name in LAN mode); what changes something must come from the program's own origin.
  if (r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS" &&
      r.headers.Has("Origin")) {
    std::string origin = r.headers.Get("Origin");
    auto sep = origin.find("://");
    std::string origin_host = sep == std::string::npos ? std::string() : origin.substr(sep + 3);
    std::string host = r.headers.Get("Host");
    bool same = !origin_host.empty() && origin_host.size() == host.size() &&
                std::equal(origin_host.begin(), origin_host.end(), host.begin(),
                           [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    if (!same) return Refusal{403, "拒绝了来自其他网页的请求", false};
  }
  // Everything but the page's own files and the login needs the run token or the session.
  bool shown = HasToken(r) || ValidSession(r, session);
  if (proven) *proven = shown;
  if (!IsPublic(r) && !shown) return Refusal{401, "需要登录", false};
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> Server::DoFor(ResponseWriter& w, Request& r,
                                                    std::string_view check, std::string_view op,
                                                    const std::string& args) {
  Caller c = CallerOf(r);
  if (!deps_.ops) {
    WriteErr(w, 503, Error(503, "服务还没有准备好，请稍后再试"));
    return std::nullopt;
  }
  if (auto st = deps_.ops->Check(c, check); !st) {
    WriteErr(w, StatusOf(st.error()), st.error());
    return std::nullopt;
  }
  auto res = deps_.ops->Do(r.ctx, op, args, c);
  if (!res) {
    WriteErr(w, StatusOf(res.error()), res.error());
    return std::nullopt;
  }
  return std::move(*res);
}

void Server::Do(ResponseWriter& w, Request& r, std::string_view op, const ArgFn& args) {
  Caller c = CallerOf(r);
  if (!deps_.ops) {
    WriteErr(w, 503, Error(503, "服务还没有准备好，请稍后再试"));
    return;
  }
  if (auto st = deps_.ops->Check(c, op); !st) {
    WriteErr(w, StatusOf(st.error()), st.error());
    return;
  }
  std::string a;
  if (args) {
    auto got = args(r);
    if (!got) {
      WriteErr(w, StatusOf(got.error()), got.error());
      return;
    }
    a = std::move(*got);
  }
  if (!c.local) {
    auto roots = deps_.server_roots ? deps_.server_roots() : std::vector<std::filesystem::path>{};
    if (auto st = CheckHostOnlyArgs(op, c, a, roots); !st) {
      WriteErr(w, StatusOf(st.error()), st.error());
      return;
    }
  }
  auto res = deps_.ops->Do(r.ctx, op, a, c);
  if (!res) {
    WriteErr(w, StatusOf(res.error()), res.error());
    return;
  }
  WriteJSON(w, *res);
}

Handler Server::InstOp(std::string op) {
  return [this, op](ResponseWriter& w, Request& r) {
    Do(w, r, op, [](Request& rq) -> Result<std::string> {
      return Dump(ojson{{"inst", rq.PathValue("name")}});
    });
  };
}

// ---------------------------------------------------------------------------------------------
// LAN login

void Server::HandleLogin(ResponseWriter& w, Request& r) {
  auto text = ReadLimited(*r.body, kLoginBodyLimit);
  if (!text) {
    if (BodyTooLarge(text.error())) {
      w.CloseAfter();
      WriteErr(w, 413, Error(413, "请求太大"));
    } else {
      WriteErr(w, 400, BadRequest(text.error().message));
    }
    return;
  }
  auto body = DecodeJSON(*text);
  if (!body) {
    WriteErr(w, 400, body.error());
    return;
  }
  std::string password;
  if (!body->is_object()) {
    WriteErr(w, 400, BadRequest("请求体应为 JSON 对象"));
    return;
  }
  if (auto it = body->find("password"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) {
      WriteErr(w, 400, BadRequest("password 应为字符串"));
      return;
    }
    password = it->get<std::string>();
  }
  AccessConfig cfg = deps_.config.get ? deps_.config.get() : AccessConfig{};
  if (cfg.access_password_hash.empty()) {
    WriteErr(w, 400, BadRequest("还没有开启手机远程管理"));
    return;
  }
  const std::string source = PeerHost(r);
  std::chrono::milliseconds wait{0};
  auto release = sessions_->AcquireLogin(source, &wait);
  if (!release) {
    if (wait.count() > 0) {
      w.Header().Set("Retry-After", std::to_string((wait.count() + 999) / 1000));
    }
    WriteErr(w, 429, Error(429, "请求太频繁，稍等几秒再试"));
    return;
  }
  struct Releaser {
    std::function<void()>& f;
    ~Releaser() {
      if (f) f();
    }
  } releaser{*release};
  const std::string& stored = cfg.access_password_hash;
  if (!CheckPassword(stored, password)) {
    // The attempt stays held through the wait, so one device tests one password at a time; the
    // listener waits on its loop, so the wait holds no worker.
    WriteErr(w, 401, Error(401, "密码错误"));
    const auto delay = deps_.timings.login_fail_delay;
    w.HoldReply(delay, [sessions = sessions_.get(), source, delay, done = std::move(*release)] {
      sessions->LoginFailed(source, delay);
      done();
    });
    *release = nullptr;
    return;
  }
  sessions_->LoginSucceeded(source);
  if (!stored.starts_with("$2")) {
    if (auto upgraded = BcryptHash(password, 10); upgraded && deps_.config.replace_hash) {
      if (auto st = deps_.config.replace_hash(stored, *upgraded); !st) {
        log::Printf("升级访问密码哈希失败: {}", st.error().message);
      }
    }
  }
  AccessConfig now = deps_.config.get ? deps_.config.get() : cfg;
  std::string value = sessions_->Sync(now);
  w.Header().Add("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax",
                                           kSessionCookie, value));
  WriteJSON(w, "ok");
}

// ---------------------------------------------------------------------------------------------
// Console streams

namespace {

// A console stream that lives on the server's loop: new lines wake it, a timer pings, and
// nothing waits in between.
struct LiveStream {
  // Lines are taken from the subscription only while the client takes what was sent: a reader
  // that falls behind leaves them in the subscription's bounded queue, which drops lines for
  // it alone, instead of piling them up here.
  static constexpr std::size_t kUnsentLimit = 32 * 1024;
  // Text taken from the subscription at a time; more waits there until this went out.
  static constexpr std::size_t kTakeLimit = 64 * 1024;

  std::shared_ptr<StreamSink> sink;
  ConsoleSubscription sub;
  std::chrono::milliseconds ping{};
  bool waiting_writable = false;

  static void Resume(const std::weak_ptr<LiveStream>& weak) {
    if (auto l = weak.lock()) {
      l->waiting_writable = false;
      l->Pump(weak);
    }
  }

  void Pump(const std::weak_ptr<LiveStream>& self) {
    if (waiting_writable) return;
    if (sink->Queued() >= kUnsentLimit) {
      waiting_writable = true;
      sink->OnWritable([self] { Resume(self); });
      return;
    }
    std::string out;
    bool more = false;
    if (sub.drain_events && !sub.raw) {
      out = sub.drain_events(kTakeLimit);
      more = out.size() >= kTakeLimit;
    } else {
      for (auto& line : sub.drain()) out += "data: " + (sub.raw ? line : Dump(ojson(line))) + "\n\n";
    }
    bool ended = sub.closed && sub.closed();
    if (!out.empty() && !sink->Send(std::move(out))) ended = true;
    if (more && !ended) {
      // What is still queued is taken once this went out; no new line may come to ask.
      waiting_writable = true;
      sink->OnWritable([self] { Resume(self); });
    }
    if (ended) sink->Close();
  }
  static void Ping(const std::shared_ptr<LiveStream>& self) {
    self->sink->After(self->ping, [weak = std::weak_ptr<LiveStream>(self)] {
      auto live = weak.lock();
      if (!live || !live->sink->Send(": ping\n\n")) return;
      Ping(live);
    });
  }
};

void StreamOnLoop(std::shared_ptr<StreamSink> sink, ConsoleSubscription sub,
                  std::chrono::milliseconds ping) {
  auto live = std::make_shared<LiveStream>();
  live->sink = sink;
  live->sub = std::move(sub);
  live->ping = ping;
  // The stream's end holds the only strong reference: what the console and the timers hold
  // is weak, so nothing outlives the connection.
  sink->OnClose([live] {
    if (live->sub.cancel) live->sub.cancel();
  });
  // A viewer cut for taking nothing is told how many lines it will not get, should it read
  // again before the connection closes.
  if (live->sub.leave) {
    sink->OnStall([weak = std::weak_ptr<LiveStream>(live)] {
      auto l = weak.lock();
      return l ? l->sub.leave() : std::string();
    });
  }
  LiveStream::Ping(live);
  live->sub.on_ready([weak = std::weak_ptr<LiveStream>(live), sink] {
    sink->After(std::chrono::milliseconds(0), [weak] {
      if (auto l = weak.lock()) l->Pump(weak);
    });
  });
}

}  // namespace

void Server::StreamConsole(ResponseWriter& w, Request& r, const ConsoleLookup& lookup,
                           const std::string& name) {
  if (!w.CanFlush()) {
    WriteErr(w, 500, Internal("streaming unsupported"));
    return;
  }
  if (!lookup) {
    WriteErr(w, 404, NotFound(fmt::format("服务器「{}」不存在", name)));
    return;
  }
  auto sub = lookup(name);
  if (!sub) {
    WriteErr(w, StatusOf(sub.error()), sub.error());
    return;
  }
  struct Cancel {
    ConsoleSubscription& s;
    ~Cancel() {
      if (s.cancel) s.cancel();
    }
  } cancel{*sub};
  w.Header().Set("Content-Type", "text/event-stream; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  const bool raw = sub->raw;
  auto event = [raw](const std::string& line) {
    return "data: " + (raw ? line : Dump(ojson(line))) + "\n\n";
  };
  for (auto& line : sub->backlog) {
    if (!w.Write(event(line))) return;
  }
  sub->backlog.clear();
  const auto ping = deps_.timings.ping;
  if (sub->on_ready && sub->drain) {
    if (auto sink = w.Detach()) {
      StreamOnLoop(std::move(sink), std::move(*sub), ping);
      *sub = ConsoleSubscription{};  // the stream's own copy cancels
      return;
    }
  }
  if (!w.Flush()) return;
  using Clock = std::chrono::steady_clock;
  auto next_ping = Clock::now() + ping;
  // The client's departure is noticed by polling, at most this late.
  constexpr auto kPoll = std::chrono::milliseconds(250);
  for (;;) {
    if (r.ctx.Done() || r.control->ClientGone()) return;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - Clock::now());
    auto wait = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(kPoll));
    std::vector<std::string> lines;
    if (sub->next_events && !raw) {
      std::string events = sub->next_events(wait, r.ctx.token());
      if (!events.empty() && (!w.Write(events) || !w.Flush())) return;
    } else if (sub->next) {
      lines = sub->next(wait, r.ctx.token());
    } else {
      r.ctx.SleepFor(wait);
    }
    if (!lines.empty()) {
      for (auto& line : lines) {
        if (!w.Write(event(line))) return;
      }
      if (!w.Flush()) return;
    }
    if (sub->closed && sub->closed()) return;
    if (Clock::now() >= next_ping) {
      if (!w.Write(": ping\n\n") || !w.Flush()) return;
      next_ping += ping;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Static files

namespace {
std::string ContentType(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ext = dot == std::string_view::npos ? "" : std::string(path.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"},   {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
      {".svg", "image/svg+xml"},               {".png", "image/png"},
      {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                   {".webp", "image/webp"},
      {".ico", "image/x-icon"},                {".woff2", "font/woff2"},
      {".woff", "font/woff"},                  {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},   {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}
}  // namespace

void Server::ServeFile(ResponseWriter& w, Request& r, bool fonts) {
  std::string path = r.path;
  const std::string* tag = nullptr;
  if (fonts) {
    auto it = font_tags_.find(path);
    if (it != font_tags_.end()) tag = &it->second;
    w.Header().Set("Cache-Control", tag ? "no-cache" : "no-store");
  } else {
    w.Header().Set("Cache-Control", "no-store");
  }
  if (path.ends_with("/")) path += "index.html";
  std::string rel = path.substr(1);
  if (rel.find("..") != std::string::npos && (rel == ".." || rel.starts_with("../") ||
                                              rel.find("/../") != std::string::npos ||
                                              rel.ends_with("/.."))) {
    PlainError(w, 400, "invalid URL path");
    return;
  }
  const EmbeddedFile* f = FindEmbedded(rel);
  if (!f) {
    PlainError(w, 404, "404 page not found");
    return;
  }
  if (tag) {
    w.Header().Set("ETag", *tag);
    std::string inm = r.headers.Get("If-None-Match");
    if (!inm.empty() && (inm == "*" || inm.find(*tag) != std::string::npos)) {
      w.Header().Del("Content-Type");
      w.WriteHeader(304);
      return;
    }
  }
  w.Header().Set("Content-Type", ContentType(rel));
  w.WriteHeader(200);
  w.WriteStatic(std::string_view(reinterpret_cast<const char*>(f->data), f->size));
}

}  // namespace qv::web
