/*
 * Keeps the session value that logins share, limits how often a host may try to log in, and hashes
 * and checks passwords. One mutex covers the session value with the mode and hash seen at the last
 * Sync; a second covers the running attempts and the failure table, and no method takes both. An
 * attempt starts with AcquireLogin, has its outcome recorded by LoginFailed or LoginSucceeded, and
 * ends with the returned function. Recording the outcome does not free the host's slot, so that
 * function must be called on every path, and after the outcome so that a new wait is already in
 * force.
 */
#include "web/sessions.h"

#include <crypt.h>

#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace qv::web {

Sessions::Sessions() : value_(NewSessionValue()) {}

std::string Sessions::Sync(const AccessConfig& cfg) {
  std::lock_guard lock(mu_);
  bool on = cfg.LanMode();
  // Only the change from on to off renews here; turning the mode on keeps the value. The branch
  // below skips an empty previous hash, so the first Sync after construction and the setting of a
  // first password renew nothing, while clearing a password does.
  if (last_on_ && !on) {
    value_ = NewSessionValue();
  } else if (!last_hash_.empty() && last_hash_ != cfg.access_password_hash) {
    value_ = NewSessionValue();
  }
  last_on_ = on;
  last_hash_ = cfg.access_password_hash;
  return value_;
}

namespace {
// Failures older than this are forgotten; the table keeps at most this many hosts.
constexpr auto kFailureMemory = std::chrono::minutes(15);
constexpr std::size_t kFailureHosts = 4096;
// Has to stay below kFailureMemory, or a record could be forgotten while its host is still meant
// to wait.
constexpr auto kMaxWait = std::chrono::minutes(5);
}  // namespace

std::optional<std::function<void()>> Sessions::AcquireLogin(const std::string& peer_host,
                                                             std::chrono::milliseconds* wait) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(attempts_mu_);
  // Cleared first, so a refusal that leaves zero here means the host or the shared slots are busy,
  // not that a wait is running.
  if (wait) *wait = std::chrono::milliseconds(0);
  if (in_progress_.contains(peer_host)) return std::nullopt;
  bool failed = false;
  if (auto it = failures_.find(peer_host); it != failures_.end()) {
    // Dropping the record drops its count too, so the host's next failure counts as its first and
    // brings no delay.
    if (now - it->second.last > kFailureMemory) {
      failures_.erase(it);
    } else {
      failed = true;
      if (now < it->second.next_allowed) {
        if (wait) {
          *wait = std::chrono::ceil<std::chrono::milliseconds>(it->second.next_allowed - now);
        }
        return std::nullopt;
      }
    }
  }
  if (failed && count_ >= kMaxLogins) return std::nullopt;
  in_progress_.insert(peer_host);
  if (failed) ++count_;
  auto once = std::make_shared<std::once_flag>();
  // The once flag is shared by all copies of this function. `failed` is the value from the start
  // of the attempt, so count_ goes down exactly when it went up, even if LoginSucceeded has erased
  // the record since. It captures `this`, so the Sessions object must outlive it.
  return [this, peer_host, once, failed] {
    std::call_once(*once, [&] {
      std::lock_guard l(attempts_mu_);
      in_progress_.erase(peer_host);
      if (failed) --count_;
    });
  };
}

void Sessions::LoginFailed(const std::string& peer_host, std::chrono::milliseconds base) {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(attempts_mu_);
  if (!failures_.contains(peer_host) && failures_.size() >= kFailureHosts) {
    // Room is made by forgetting the host whose last failure is oldest.
    auto oldest = std::min_element(failures_.begin(), failures_.end(), [](auto& a, auto& b) {
      return a.second.last < b.second.last;
    });
    failures_.erase(oldest);
  }
  auto& f = failures_[peer_host];
  ++f.count;
  f.last = now;
  std::chrono::milliseconds delay(0);
  if (f.count >= 2) {
    // With a base of 1 s, failure 2 gives 1 s, failure 3 gives 2 s and failure 10 gives 256 s;
    // failure 11 would give 512 s and is cut to 300 s. Capping the shift at 20 keeps the product
    // from overflowing however long the row of failures grows.
    delay = base * (std::int64_t{1} << std::min(f.count - 2, 20));
    delay = std::min<std::chrono::milliseconds>(delay, kMaxWait);
  }
  f.next_allowed = now + delay;
}

bool Sessions::HasFailed(const std::string& peer_host) {
  std::lock_guard lock(attempts_mu_);
  auto it = failures_.find(peer_host);
  return it != failures_.end() &&
         std::chrono::steady_clock::now() - it->second.last <= kFailureMemory;
}

void Sessions::LoginSucceeded(const std::string& peer_host) {
  std::lock_guard lock(attempts_mu_);
  failures_.erase(peer_host);
}

bool ValidSession(const Request& r, const std::string& current) {
  auto c = r.Cookie(kSessionCookie);
  if (!c) return false;
  return ConstantTimeEquals(*c, current);
}

std::string NewSessionValue() { return RandomHex(24); }

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

bool CheckPassword(const std::string& stored_hash, const std::string& password) {
  // Every byte counts: bcrypt would stop reading at a NUL and after 72 bytes, so a password that
  // only begins like the right one would pass.
  if (password.find('\0') != std::string::npos) return false;
  if (stored_hash.starts_with("$2")) {
    if (password.size() > 72) return false;
    // crypt_data is tens of kilobytes, so it goes on the heap rather than on a server thread's
    // stack.
    auto data = std::make_unique<crypt_data>();
    // The stored hash doubles as the setting: its prefix carries the cost and salt, so the right
    // password reproduces the whole string.
    const char* out = crypt_r(password.c_str(), stored_hash.c_str(), data.get());
    // libxcrypt returns a "*"-prefixed failure token rather than null for a bad setting
    if (!out || out[0] == '*') return false;
    return ConstantTimeEquals(out, stored_hash);
  }
  return ConstantTimeEquals(Sha256Hex(password), stored_hash);
}

Result<std::string> BcryptHash(const std::string& password, int cost) {
  // bcrypt reads at most 72 bytes; a longer password would be silently cut, so refuse it and let
  // the caller keep what it had.
  if (password.size() > 72) return Fail(BadRequest("密码太长"));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libxcrypt draws the salt from the system itself.
  if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting)) {
    return Fail(Internal("生成密码哈希失败"));
  }
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  if (!out || out[0] == '*') return Fail(Internal("生成密码哈希失败"));
  return std::string(out);
}

}  // namespace qv::web
