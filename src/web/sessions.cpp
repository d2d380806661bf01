#include "web/sessions.h"

#include <crypt.h>

#include <openssl/evp.h>

#include <memory>

namespace qv::web {

Sessions::Sessions() : value_(NewSessionValue()) {}

std::string Sessions::Sync(const AccessConfig& cfg) {
  std::lock_guard lock(mu_);
  bool on = cfg.LanMode();
  if (last_on_ && !on) {
    value_ = NewSessionValue();
  } else if (!last_hash_.empty() && last_hash_ != cfg.access_password_hash) {
    value_ = NewSessionValue();
  }
  last_on_ = on;
  last_hash_ = cfg.access_password_hash;
  return value_;
}

std::optional<std::function<void()>> Sessions::AcquireLogin(const std::string& peer_host) {
  std::lock_guard lock(attempts_mu_);
  if (in_progress_.contains(peer_host) || count_ >= kMaxLogins) return std::nullopt;
  in_progress_.insert(peer_host);
  ++count_;
  auto once = std::make_shared<std::once_flag>();
  return [this, peer_host, once] {
    std::call_once(*once, [&] {
      std::lock_guard l(attempts_mu_);
      in_progress_.erase(peer_host);
      --count_;
    });
  };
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
  if (stored_hash.starts_with("$2")) {
    auto data = std::make_unique<crypt_data>();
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
  if (!crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting)) {
    return Fail(Internal("生成密码哈希失败"));
  }
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  if (!out || out[0] == '*') return Fail(Internal("生成密码哈希失败"));
  return std::string(out);
}

}  // namespace qv::web
