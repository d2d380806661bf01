// LAN login: the one session value every logged-in device shares (renewed when LAN mode goes
// off or the password changes, which logs every device out), the limit on simultaneous login
// attempts, and the password check with bcrypt or the older SHA-256 hex form.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "web/http.h"
#include "web/server.h"

namespace qv::web {

inline constexpr std::string_view kSessionCookie = "qv_session";
inline constexpr int kMaxLogins = 8;

class Sessions {
 public:
  Sessions();

  // Applies the renewal rules for this configuration and returns the current session value.
  std::string Sync(const AccessConfig& cfg);

  // Starts a login attempt of this peer host; nullopt when one is already running for it or
  // eight are running in all. The returned function ends the attempt (only its first call acts).
  std::optional<std::function<void()>> AcquireLogin(const std::string& peer_host);

 private:
  std::mutex mu_;
  std::string value_;
  bool last_on_ = false;
  std::string last_hash_;

  std::mutex attempts_mu_;
  std::set<std::string> in_progress_;
  int count_ = 0;
};

// Whether the request's first qv_session cookie holds exactly the current value.
bool ValidSession(const Request& r, const std::string& current);
// 24 random bytes as 48 hex digits.
std::string NewSessionValue();
bool CheckPassword(const std::string& stored_hash, const std::string& password);
// A bcrypt ("$2b$") hash of the password.
Result<std::string> BcryptHash(const std::string& password, int cost = 10);
std::string Sha256Hex(std::string_view data);

}  // namespace qv::web
