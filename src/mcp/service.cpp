/*
 * Keeps the endpoint's switch, token digest, client list and sessions behind one mutex, and
 * mirrors the switch and the port to files. New builds the service and ties it to the registry;
 * the constructor reads the saved switch and token, then starts the timer thread; Start supplies
 * the port, without which no runtime file is written. Methods ending in Locked expect the caller
 * to hold mu_. That mutex is not recursive, so SetEnabled, Start, Stop and TimerLoop let go of it
 * before they call WriteRuntime or Publish, which lock it themselves. Config gathers the address,
 * token and program path into ready-made snippets for client programs.
 */
#include "mcp/service.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "atomicfile/aside.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/log.h"
#include "base/syswords.h"
#include "base/utf8.h"
#include "mcp/internal.h"
#include "platform/fs.h"
#include "secret/secret.h"

namespace qv::mcp {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

// Built once on the first call, so the reference stays valid for the life of the program. The
// first entry repeats kModern from the header, a separate constant: a change to one does not reach
// the other.
const std::vector<std::string>& Versions() {
  static const std::vector<std::string> v = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26",
                                             "2024-11-05"};
  return v;
}

namespace {

// Adapts secret::Store to the KeyStore interface. Errors pass through unchanged, which lets
// LoadTokenLocked tell an unreadable token from an empty one.
class StoreKeys : public KeyStore {
 public:
  explicit StoreKeys(fs::path file) : store_(std::move(file)) {}
  Result<std::string> Get(const std::string& name) override { return store_.Get(name); }
  Status Set(const std::string& name, std::string_view value) override {
    return store_.Set(name, value);
  }

 private:
  secret::Store store_;
};

std::array<unsigned char, 32> Sha(std::string_view s) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  return out;
}

// Gives two lower-case digits for each byte, so 32 bytes make 64 characters. When the random
// source fails the error is returned and no weaker source is tried.
Result<std::string> RandomHexBytes(std::size_t n) {
  std::vector<unsigned char> buf(n);
  if (RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    return Fail(Internal("随机数来源不可用"));
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : buf) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string Pretty(const Json& j) { return DumpJSON(j, 2); }

}  // namespace

std::shared_ptr<KeyStore> SecretKeyStore(fs::path file) {
  return std::make_shared<StoreKeys>(std::move(file));
}

// The replace handler turns invalid UTF-8 into U+FFFD. With the library's default handler dump
// would throw on such a string, and names from outside reach this function.
std::string DumpJSON(const Json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RFC3339(SysClock::time_point t) { return ops::FormatTime(t, false); }

// ---------------------------------------------------------------------------------------------
// Names

namespace {
// Unicode's format characters (category Cf): zero-width and direction marks, the byte-order
// mark, invisible operators, tags.
bool IsFormat(uint32_t c) {
  return c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F ||
         c == 0x890 || c == 0x891 || c == 0x8E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 ||
         (c >= 0xE0020 && c <= 0xE007F);
}
bool IsSpace(uint32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
}  // namespace

// Works on code points, so the limit counts characters and a cut never splits a UTF-8 sequence. A
// run of blanks only sets a flag; the single space is written when a kept character follows, so
// blanks at either end vanish. A tab and a zero-width space between "a" and "b" give "a b".
std::string CleanName(std::string_view text, std::size_t limit) {
  std::vector<uint32_t> out;
  bool blank = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    uint32_t c = utf8::DecodeOrReplace(text, i, &len);
    i += len;
    if (IsSpace(c) || c < 0x20 || (c >= 0x7F && c <= 0x9F) || IsFormat(c)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  bool cut = out.size() > limit;
  // The ellipsis comes on top of the limit: "abcdef" with limit 3 becomes "abc…", four characters.
  if (cut) out.resize(limit);
  std::string s;
  for (uint32_t c : out) utf8::Append(s, c);
  if (cut) s += "…";
  return std::string(TrimSpace(s));
}

// Each member is read on its own: a number under "version" leaves the version empty but keeps the
// name. An identity without a name is ignored by Seen.
Identity ParseIdentity(std::string_view raw) {
  Identity id;
  Json j = ParseJsonOrDiscarded<Json>(raw);
  if (j.is_discarded() || !j.is_object()) return id;
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  id.name = CleanName(text("name"), 40);
  id.title = CleanName(text("title"), 40);
  id.version = CleanName(text("version"), 24);
  return id;
}

// ---------------------------------------------------------------------------------------------
// Service

std::shared_ptr<Service> Service::New(Options opt) {
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<Service> s(new Service(std::move(opt)));
  if (s->opt_.reg) {
    // The registry's callback holds the service weakly, so it does not keep it alive and does
    // nothing once it is gone. The weak pointer needs an owning shared_ptr, so this cannot move
    // into the constructor.
    std::weak_ptr<Service> weak = s;
    s->opt_.reg->OnResolve([weak](const ops::Resolution& r) {
      if (auto self = weak.lock()) self->OnResolve(r);
    });
  }
  return s;
}

Service::Service(Options opt) : opt_(std::move(opt)) {
  // A pipe at the name must not hold the start, nor a link lead the read out of the folder.
  fs::path sp = opt_.dir / "settings.json";
  auto read = atomicfile::ReadRegular(sp, kJsonStoredMax);
  // Content that is not a usable document is moved aside; a missing file is the normal first start
  // and is not logged. Whatever the failure, enabled_ keeps its default of false.
  if (!read && atomicfile::NotADocument(read.error())) {
    atomicfile::MoveAsideLogged(sp,
                                "用不了" + Bracketed(read.error().message) + "，按没有设置处理");
  } else if (!read && !read.error().Is(qv::code::kNotFound)) {
    log::Printf("MCP 设置读不出来，按没有设置处理：{}", read.error().message);
  }
  if (read) {
    Json j = ParseJsonOrDiscarded<Json>(*read, kJsonStoredMax);
    if (j.is_object() && j.contains("enabled") && j["enabled"].is_boolean()) {
      enabled_ = j["enabled"].get<bool>();
    }
  }
  std::lock_guard lock(mu_);
  LoadTokenLocked();
  // Covers a switch saved as on with no token stored. A token that exists but cannot be read is
  // not replaced here; that takes SetEnabled(true) or ResetToken.
  if (enabled_ && !sum_ && !broken_) {
    if (auto st = NewTokenLocked(); !st) log::Printf("生成 MCP 令牌失败: {}", st.error().message);
  }
  // Started last, when the other members are ready. The constructor still holds mu_, so the loop's
  // first step waits until it returns.
  timer_ = std::jthread([this](std::stop_token stop) { TimerLoop(stop); });
}

Service::~Service() {
  timer_.request_stop();
  timer_cv_.notify_all();
}

SysClock::time_point Service::Now() const { return opt_.now ? opt_.now() : SysClock::now(); }

// Leaves one of three states: a digest, nothing stored (no digest, broken_ false), or unreadable
// (broken_ true). Auth answers kUnusable for the last two, but the constructor makes a new token
// only for the second.
void Service::LoadTokenLocked() {
  sum_.reset();
  broken_ = false;
  if (!opt_.keys) return;
  auto v = opt_.keys->Get("mcp.token");
  if (!v) {
    broken_ = true;
    return;
  }
  if (!v->empty()) sum_ = Sha(*v);
}

Status Service::NewTokenLocked() {
  if (!opt_.keys) return Fail(Internal("没有存放令牌的地方"));
  auto tok = RandomHexBytes(32);
  if (!tok) return Fail(tok.error());
  // The store is written before the digest changes, so a failed write leaves the old token
  // working. After success the old token no longer matches in Auth.
  if (auto st = opt_.keys->Set("mcp.token", *tok); !st) return st;
  sum_ = Sha(*tok);
  broken_ = false;
  return Ok();
}

bool Service::Enabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}

Status Service::SaveLocked() {
  if (auto made = atomicfile::MakeFolders(opt_.dir, 0700); !made) {
    int err = platform::ErrnoOf(made.error());
    // Without a system error number the original error is passed on; with one, the message is the
    // system's wording for it.
    if (!err) return Fail(made.error());
    return Fail(Internal(SystemWords(err)));
  }
  Json j;
  j["enabled"] = enabled_;
  return atomicfile::WriteProtected(opt_.dir / "settings.json", Pretty(j), 0600);
}

Status Service::SetEnabled(bool on) {
  {
    std::lock_guard lock(mu_);
    // Switching on also replaces an unreadable token, and clients set up with the old one then
    // need the new one.
    if (on && (!sum_ || broken_)) {
      if (auto st = NewTokenLocked(); !st) {
        return Fail(Wrap("生成 MCP 令牌失败：", st.error(), 500));
      }
    }
    bool old = enabled_;
    // Set before saving because SaveLocked writes enabled_ itself; a failed save puts the old
    // value back, so memory and file agree. A token made just above is kept even then.
    enabled_ = on;
    if (auto st = SaveLocked(); !st) {
      enabled_ = old;
      return Fail(Wrap("保存 MCP 设置失败：", st.error(), 500));
    }
  }
  // Runs after the block has released mu_, which WriteRuntime and Publish both take.
  WriteRuntime();
  if (!on) VoidPending("用户关闭了 Quarvane 的 MCP 接口");
  Publish();
  return Ok();
}

Status Service::ResetToken() {
  std::lock_guard lock(mu_);
  if (auto st = NewTokenLocked(); !st) {
    return Fail(Wrap("重置 MCP 令牌失败：", st.error(), 500));
  }
  return Ok();
}

Result<std::string> Service::Token() {
  if (!opt_.keys) return Fail(Internal("没有存放令牌的地方"));
  return opt_.keys->Get("mcp.token");
}

// Takes the port in use and the one asked for; Status reports portChanged when both are known and
// differ.
void Service::Start(int port, int wanted) {
  {
    std::lock_guard lock(mu_);
    port_ = port;
    wanted_ = wanted;
    stopped_ = false;
  }
  WriteRuntime();
}

void Service::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set before WriteRuntime, which then takes its removing branch.
    stopped_ = true;
  }
  WriteRuntime();
}

std::string Service::URL() {
  std::lock_guard lock(mu_);
  return fmt::format("http://127.0.0.1:{}/mcp", port_ ? port_ : wanted_);
}

// Brings runtime.json in line with the current state, whichever change led here. runtime_mu_ is
// held from the snapshot to the end of the file work, so of two concurrent calls the later one
// also writes the later state. mu_ covers only the snapshot and is not held during disk access.
void Service::WriteRuntime() {
  std::lock_guard rlock(runtime_mu_);
  bool on, stopped;
  int port;
  {
    std::lock_guard lock(mu_);
    on = enabled_;
    stopped = stopped_;
    port = port_;
  }
  const fs::path file = opt_.dir / "runtime.json";
  if (on && !stopped && port != 0) {
    Json j;
    j["v"] = 1;
    j["pid"] = static_cast<long>(::getpid());
    j["port"] = port;
    if (!opt_.exe.empty()) j["exe"] = opt_.exe;
    if (!opt_.version.empty()) j["version"] = opt_.version;
    j["started"] = RFC3339(Now());
    (void)atomicfile::MakeFolders(opt_.dir, 0700);
    auto st = atomicfile::WriteProtected(file, Pretty(j), 0600);
    if (!st) log::Printf("写 MCP 运行时文件失败: {}", st.error().message);
    return;
  }
  auto read = atomicfile::ReadRegular(file, kJsonStoredMax);
  if (!read) return;
  Json j = ParseJsonOrDiscarded<Json>(*read, kJsonStoredMax);
  // Only a readable pid that differs from ours protects the file. One that does not parse, or has
  // no integer pid, is removed.
  if (!j.is_discarded() && j.is_object() && j.contains("pid") && j["pid"].is_number_integer() &&
      j["pid"].get<long>() != static_cast<long>(::getpid())) {
    return;  // another process's file
  }
  (void)atomicfile::RemoveFile(file);
}

Json Service::Status(bool local) {
  std::vector<Client> clients;
  Json v;
  {
    std::lock_guard lock(mu_);
    v["enabled"] = enabled_;
    v["local"] = local;
    v["url"] = fmt::format("http://127.0.0.1:{}/mcp", port_ ? port_ : wanted_);
    v["port"] = port_;
    if (wanted_ != 0 && port_ != 0 && wanted_ != port_) v["portChanged"] = true;
    v["tokenSet"] = sum_.has_value();
    if (broken_) v["tokenBroken"] = true;
    // Copied so that sorting and formatting happen without the lock.
    clients = clients_;
  }
  // Ordered by the counter and not by time, so a change of the wall clock cannot reorder the list.
  std::stable_sort(clients.begin(), clients.end(),
                   [](const Client& a, const Client& b) { return a.seq > b.seq; });
  Json list = Json::array();
  for (const auto& c : clients) {
    Json o;
    o["name"] = c.name;
    if (!c.title.empty()) o["title"] = c.title;
    if (!c.version.empty()) o["version"] = c.version;
    o["transport"] = c.transport;
    o["protocol"] = c.protocol;
    o["first"] = RFC3339(c.first);
    o["last"] = RFC3339(c.last);
    o["calls"] = c.calls;
    list.push_back(std::move(o));
  }
  v["clients"] = std::move(list);
  v["pending"] = Pending().size();
  v["tools"] = ToolCount();
  v["versions"] = Versions();
  return v;
}

// ---------------------------------------------------------------------------------------------
// Subscribers and the expiry timer

std::function<void()> Service::Subscribe(std::function<void()> wake) {
  // The returned function holds the service weakly and may be called after it is gone. A wake-up
  // that Publish has already copied can still run after unsubscribing, so `wake` must tolerate a
  // late call.
  std::lock_guard lock(mu_);
  auto id = ++sub_seq_;
  subs_[id] = std::move(wake);
  std::weak_ptr<Service> weak = weak_from_this();
  return [weak, id] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      self->subs_.erase(id);
    }
  };
}

// Calls copies of the functions with mu_ released, so a subscriber may call back into the service
// or unsubscribe without deadlock.
void Service::Publish() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, f] : subs_) wakes.push_back(f);
  }
  for (auto& f : wakes) f();
}

void Service::PublishAt(SysClock::time_point at) {
  {
    std::lock_guard lock(mu_);
    due_.push_back(at);
  }
  timer_cv_.notify_all();
}

// Removes all passed times in one sweep, so several expiries that fall together cause one Publish.
// A due time 90 seconds away is waited for in two parts, 60 and then 30. Now() runs under mu_
// here, so an injected clock must not call locking methods of the service.
void Service::TimerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    auto now = Now();
    bool fire = false;
    std::optional<SysClock::time_point> next;
    for (auto it = due_.begin(); it != due_.end();) {
      if (*it <= now) {
        fire = true;
        it = due_.erase(it);
      } else {
        if (!next || *it < *next) next = *it;
        ++it;
      }
    }
    if (fire) {
      lock.unlock();
      Publish();
      lock.lock();
      // due_ may have changed while the lock was released, so `next` is stale and the scan starts
      // again.
      continue;
    }
    // The wait is on the steady clock; the due times are wall-clock times, re-read on waking.
    auto wait = next ? std::min<SysClock::duration>(*next - now, std::chrono::seconds(60))
                     : SysClock::duration(std::chrono::seconds(60));
    timer_cv_.wait_for(lock, stop, wait, [] { return false; });
  }
}

// ---------------------------------------------------------------------------------------------
// Clients and sessions

void Service::Seen(const Identity& id, std::string_view transport, std::string_view protocol,
                   bool call) {
  if (id.name.empty()) return;
  std::lock_guard lock(mu_);
  auto now = Now();
  // Name and transport together identify a client: one tool that connects over both stdio and HTTP
  // has two entries. Title, version and protocol follow the latest request.
  auto it = std::find_if(clients_.begin(), clients_.end(), [&](const Client& c) {
    return c.name == id.name && c.transport == transport;
  });
  if (it == clients_.end()) {
    Client c;
    c.name = id.name;
    c.transport = transport;
    c.first = now;
    clients_.push_back(std::move(c));
    it = std::prev(clients_.end());
  }
  it->seq = ++seq_;
  it->title = id.title;
  it->version = id.version;
  it->protocol = protocol;
  it->last = now;
  if (call) ++it->calls;
  // A call adds at most one entry, so the ninth pushes out the one seen longest ago. `it` must not
  // be used after this point.
  if (clients_.size() > 8) {
    std::stable_sort(clients_.begin(), clients_.end(),
                     [](const Client& a, const Client& b) { return a.seq > b.seq; });
    clients_.resize(8);
  }
}

std::string Service::NewSession(const Identity& id, std::string_view protocol,
                                std::string_view transport) {
  // If the random source fails the id is empty, and GetSession never finds a session under an
  // empty id.
  std::string sid = RandomHexBytes(16).value_or("");
  std::lock_guard lock(mu_);
  auto now = Now();
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (now - it->second.last > std::chrono::hours(24)) {
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
  // Runs before the insertion: 64 sessions shrink to 63, and the new one brings them back to 64.
  // The session idle longest goes first.
  while (sessions_.size() >= 64) {
    auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                   [](auto& a, auto& b) { return a.second.last < b.second.last; });
    sessions_.erase(oldest);
  }
  sessions_[sid] = Session{id, std::string(protocol), std::string(transport), now};
  return sid;
}

// Each lookup renews the session's idle time. The result is a copy, so it stays valid when
// NewSession later erases the entry.
std::optional<Service::Session> Service::GetSession(const std::string& id) {
  if (id.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  it->second.last = Now();
  return it->second;
}

Verdict Service::Auth(std::string_view header) {
  std::optional<std::array<unsigned char, 32>> sum;
  {
    std::lock_guard lock(mu_);
    if (broken_ || !sum_) return Verdict::kUnusable;
    // The digest is copied so that parsing and hashing run without the lock.
    sum = sum_;
  }
  std::string_view h = TrimSpace(header);
  // "Bearer " with its space is seven characters. A bare "Bearer" has six after trimming and
  // counts as no token.
  if (h.size() < 7) return Verdict::kNoBearer;
  std::string scheme(h.substr(0, 7));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer ") return Verdict::kNoBearer;
  std::string_view tok = TrimSpace(h.substr(7));
  if (tok.empty()) return Verdict::kNoBearer;
  auto got = Sha(tok);
  // Gathers the differences of all 32 bytes with no early exit, so the time taken does not show
  // where the first mismatch lies.
  unsigned diff = 0;
  for (std::size_t i = 0; i < got.size(); ++i) diff |= got[i] ^ (*sum)[i];
  return diff == 0 ? Verdict::kAccepted : Verdict::kWrong;
}

// Returns a view into the caller's text, which must outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------------------------
// Client configuration snippets

Json ClientConfig::ToJson() const {
  // The result carries the token in clear text, unlike the view Status builds.
  Json j;
  j["url"] = url;
  j["token"] = token;
  j["exe"] = exe;
  Json list = Json::array();
  for (const auto& s : snippets) {
    list.push_back({{"id", s.id},
                    {"name", s.name},
                    {"transport", s.transport},
                    {"where", s.where},
                    {"text", s.text}});
  }
  j["snippets"] = std::move(list);
  return j;
}

// Enabled, Token and URL each take what they need separately, so the result is not one atomic
// snapshot: a reset in between can leave the snippets with the previous token.
Result<ClientConfig> Service::Config() {
  if (!Enabled()) return Fail(Error(400, "先打开 MCP 接口"));
  auto tok = Token();
  if (!tok) return Fail(Error(400, "MCP 令牌解不开（可能换了电脑或系统用户），请先重置令牌"));
  if (tok->empty()) {
    return Fail(Error(400, "还没有 MCP 令牌：关掉 MCP 接口再打开一次，或者重置令牌"));
  }
  ClientConfig c;
  c.url = URL();
  c.token = *tok;
  c.exe = opt_.exe;
  const std::string bearer = "Bearer " + c.token;
  auto http_entry = [&](const char* type) {
    Json e;
    // A null type leaves the key out, as the Cursor entry needs; Cherry Studio and VS Code get
    // different values.
    if (type) e["type"] = type;
    e["url"] = c.url;
    e["headers"] = {{"Authorization", bearer}};
    return e;
  };
  Json env = Json::object();
  std::string env_lines;
  for (const auto& [k, v] : opt_.bridge_env) {
    env[k] = v;
    // Each line starts with its own line break, so the text can be appended straight after the
    // arguments, and an empty environment adds nothing.
    env_lines += fmt::format("\n环境变量：{}={}", k, v);
  }
  // A stdio entry has to name the program to run, so with an unknown path only the four HTTP
  // snippets are produced. This entry carries the environment but no token.
  if (!c.exe.empty()) {
    Json e;
    e["command"] = c.exe;
    e["args"] = {"-mcp"};
    if (!env.empty()) e["env"] = env;
    c.snippets.push_back(
        {"claude", "Claude Desktop", "stdio",
         "Claude Desktop：「设置 → 开发者 → 编辑配置」打开 claude_desktop_config.json，把 quarvane "
         "这一项合并进 mcpServers，保存后完全退出 Claude Desktop 再打开。stdio 方式不用填令牌，"
         "Quarvane 换了端口也不受影响。",
         Pretty({{"mcpServers", {{"quarvane", e}}}})});
  }
  c.snippets.push_back({"cherry", "Cherry Studio", "http",
                        "Cherry Studio：「设置 → MCP 服务器 → 添加 → 从 JSON 导入」，粘贴后确定。",
                        Pretty({{"mcpServers", {{"quarvane", http_entry("streamableHttp")}}}})});
  c.snippets.push_back(
      {"cursor", "Cursor", "http",
       "Cursor：在 Cursor 的设置里打开 MCP，添加服务器会打开 mcp.json（全局的在用户文件夹下的 "
       ".cursor/mcp.json），把 quarvane 合并进 mcpServers。",
       Pretty({{"mcpServers", {{"quarvane", http_entry(nullptr)}}}})});
  // The outer key here is "servers", where the other JSON snippets use "mcpServers".
  c.snippets.push_back(
      {"vscode", "VS Code", "http",
       "VS Code：命令面板里运行「MCP: Open User Configuration」打开 mcp.json，把 quarvane 合并进 "
       "servers。",
       Pretty({{"servers", {{"quarvane", http_entry("http")}}}})});
  c.snippets.push_back({"http", "其他（HTTP）", "http",
                        "其他支持 Streamable HTTP 的客户端：按下面填地址和请求头。",
                        fmt::format("地址：{}\n请求头：Authorization: Bearer {}", c.url, c.token)});
  if (!c.exe.empty()) {
    c.snippets.push_back(
        {"stdio", "其他（stdio）", "stdio",
         env.empty() ? "其他支持 stdio 的客户端：命令填 quarvane 的完整路径，参数填 -mcp。"
                     : "其他支持 stdio 的客户端：命令填 quarvane 的完整路径，参数填 -mcp，"
                       "再按下面加上环境变量。",
         fmt::format("命令：{}\n参数：-mcp{}", c.exe, env_lines)});
  }
  return c;
}

}  // namespace qv::mcp
