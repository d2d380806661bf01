// LAN login: the one session value every logged-in device shares (renewed when LAN mode goes
// off or the password changes, which logs every device out), the limit on simultaneous login
// attempts, and the password check with bcrypt or the older SHA-256 hex form.
#pragma once

#include <chrono>
#include <functional>
#include <map>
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

  // Starts a login attempt of this peer host; nullopt when one is already running for it, when
  // it must still wait after its failures (`wait` says how long), or when it has failed before
  // and eight attempts of such hosts are running. A host without failures is never turned away
  // for what others do. The returned function ends the attempt (only its first call acts).
  std::optional<std::function<void()>> AcquireLogin(const std::string& peer_host,
                                                    std::chrono::milliseconds* wait = nullptr);
  // Records the outcome of a host's attempt: each failure in a row doubles the wait before its
  // next one (from the second failure on, starting at `base`); a success forgets its failures.
  void LoginFailed(const std::string& peer_host, std::chrono::milliseconds base);
  void LoginSucceeded(const std::string& peer_host);
  // Whether this host has failed lately (its logins are served after those of others).
  bool HasFailed(const std::string& peer_host);

 private:
  std::mutex mu_;
  std::string value_;
  bool last_on_ = false;
  std::string last_hash_;

  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last, next_allowed;
  };
  std::mutex attempts_mu_;
  std::set<std::string> in_progress_;
  int count_ = 0;  // attempts running of hosts that have failed before
  std::map<std::string, Failures> failures_;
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
