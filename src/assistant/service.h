// The in-app assistant: sessions (one file each, the newest 20 kept) in which a person talks to
// the user's AI model, which answers and calls the program's operations as tools. Read calls run
// at once; changing and dangerous ones become proposals shown as confirmation cards, which pause
// the turn until a person decides. Every session carries a small hub through which the page
// follows it live. Whatever reaches the model passes the redactor first.
//
// Locks: the service lock guards only the map of sessions and is never held while a session's
// lock is taken; a session's lock may be held while publishing to its hub. A turn runs on a
// thread of the service's own (at most one per session), never holding a lock across a model
// request or an operation.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ai/client.h"
#include "ai/service.h"
#include "assistant/redactor.h"
#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "ops/registry.h"

namespace qv::assistant {

using OJson = nlohmann::ordered_json;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr int kMaxSessions = 20;
inline constexpr size_t kMaxMessage = 20000;
inline constexpr int kMaxRounds = 11;
inline constexpr int kMaxTools = 8;
inline constexpr size_t kQueueCap = 256;

// One subscriber of a session's events: a bounded queue of encoded messages.
class Queue {
 public:
  // False when the queue is full or closed (the publisher then drops it).
  bool Offer(const std::string& msg);
  void Close();
  bool Closed();
  std::vector<std::string> Drain();
  // `fn` is called (from any thread, once until the next Drain) when messages wait.
  void OnReady(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::deque<std::string> q_;
  bool closed_ = false;
  bool armed_ = false;
  std::function<void()> ready_;
};

struct Subscription {
  OJson view;
  std::shared_ptr<Queue> queue;
  std::function<void()> unsubscribe;
};

// The operations offered to an AI caller as tools (the registry's Available without the ones
// never offered), and a tool's description with the confirmation warning for W and D.
std::vector<const ops::Op*> ToolOps(const ops::Registry& reg, const ops::Caller& caller);
std::string ToolDesc(const ops::Op& op, std::string_view w_suffix, std::string_view d_suffix);
// The text in which an operation result is handed to a model, between the data markers.
std::string FormatResult(const Redactor* r, const ops::Json& value);
std::string FormatResultText(const Redactor* r, const std::string& json_text);
// `lead` on a line of its own, then a failure's message between the data markers: it names
// files, mods and lines of the server, which are not the program's words.
std::string FailureText(const Redactor* r, std::string_view lead, std::string_view message);

// Whether a session id has the form "s_" and 12 lower-case hex digits.
bool ValidSessionID(std::string_view id);

struct ServiceOptions {
  ops::Registry* reg = nullptr;
  std::shared_ptr<ai::Service> ai;
  std::filesystem::path dir;
  std::shared_ptr<const Redactor> redact;  // none: an empty one
  std::function<TimePoint()> now;          // none: the system clock
  std::chrono::minutes attach_ttl{30};
};

class Service {
 public:
  explicit Service(ServiceOptions o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  OJson Status(const ops::Caller& c);
  Result<OJson> List(const ops::Caller& c);
  Result<OJson> Create(const ops::Caller& c, const std::string& inst);
  Result<OJson> Get(const ops::Caller& c, const std::string& id);
  qv::Status Delete(const ops::Caller& c, const std::string& id);
  Result<int> Clear(const ops::Caller& c);
  Result<std::string> Sent(const ops::Caller& c, const std::string& id, const std::string& item,
                           const std::string& call);
  qv::Status CanDecide(const ops::Caller& c, const ops::Proposal& p);
  Result<Subscription> Subscribe(const ops::Caller& c, const std::string& id);

  qv::Status Send(const ops::Caller& c, const std::string& id, bool attach,
                  const std::string& text);
  qv::Status Continue(const ops::Caller& c, const std::string& id);
  qv::Status Stop(const ops::Caller& c, const std::string& id);
  Result<OJson> Context(const qv::Context& ctx, const std::string& id, const ops::Caller& c);

  // Ends every running turn and waits for the turn threads (also done by the destructor).
  void Shutdown();

  struct Session;

 private:
  qv::Status Gate(const ops::Caller& c);
  Result<std::shared_ptr<Session>> Find(const ops::Caller& c, const std::string& id);
  OJson ViewLocked(Session& s);
  void PublishItem(Session& s, size_t idx);   // session lock held
  void PublishState(Session& s);              // session lock held
  void Publish(Session& s, const OJson& ev);  // session lock held
  void SaveLocked(Session& s);
  qv::Status WriteLocked(Session& s);
  void Remove(std::shared_ptr<Session> s);
  void Prune();
  void Load();
  std::string Stale(const Session& s);

  qv::Status StartTurn(const ops::Caller& c, const std::shared_ptr<Session>& s, bool is_continue,
                       std::optional<std::pair<std::string, std::string>> message);
  void RunTurn(std::shared_ptr<Session> s, qv::Context ctx, ops::Caller caller,
               std::optional<std::pair<std::string, std::string>> message, bool resumed);
  bool SettleWait(const ops::Caller& c, Session& s, std::unique_lock<std::mutex>& lock);
  bool ExpiredAllLocked(Session& s);
  void OnResolve(const ops::Resolution& r);
  void Resume(std::shared_ptr<Session> s);
  size_t NoticeLocked(Session& s, const std::string& level, const std::string& text,
                      const std::string& detail = {});
  void Spawn(std::function<void()> fn);

  ops::Registry* reg_;
  std::shared_ptr<ai::Service> ai_;
  std::filesystem::path dir_;
  std::shared_ptr<const Redactor> redact_;
  std::function<TimePoint()> now_;
  std::chrono::minutes attach_ttl_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  // Session files that could not be read at start, by id: the name they were moved aside to.
  std::map<std::string, std::string> broken_;
  // Why the sessions were not read at start: their folder holds what another user put there or
  // may change. Set once, before the service is shared.
  std::optional<Error> refused_;

  struct Alive {
    std::mutex mu;
    Service* s = nullptr;
  };
  std::shared_ptr<Alive> alive_;

  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex threads_mu_;
  std::vector<Worker> threads_;
  bool closing_ = false;
};

// The system prompt every session starts with.
const std::string& SystemPrompt();

}  // namespace qv::assistant
