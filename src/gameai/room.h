// The per-server state of the in-game chat AI (inside the package only): settings and rules,
// the working state and its file, the in-memory limits, a pending command capture, and the two
// queues with their workers. Lock order: file_mu before mu; the service's lock is never held
// with a room's.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "ai/types.h"
#include "gameai/commands.h"
#include "gameai/chat.h"
#include "gameai/service.h"

namespace qv::gameai {

// Console lines collected while a command's reply is awaited.
struct Capture {
  bool (*reply)(std::string_view) = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;  // at most 50
  bool got = false;
};

struct Trigger {
  std::string player;
  Ask ask;
  std::string companion;
  SysTime t;
};

struct Service::Job {
  std::string player;
  Ask ask;
  bool authorized = false, exec = false;
  std::string companion, feat;
  SysTime t;
};

struct CmdRecord {
  std::string command, run;
  bool ok = false;
  std::string reason, output;
  OJson ToJson() const;
};

struct ActionRecord {
  std::string op, companion, title;
  bool ok = false;
  int64_t task = 0;
  std::string reason;
  OJson ToJson() const;
};

// One history entry.
struct Rec {
  SysTime t;
  std::string player, kind;
  std::vector<std::string> opts;
  std::string question, reply;
  bool priv = false, exec = false;
  std::vector<CmdRecord> commands;
  std::string companion;
  std::vector<ActionRecord> actions;
  std::optional<ai::Usage> usage;
  std::map<std::string, double> cost;
  bool cut = false;
  std::string err, note;
  OJson ToJson() const;
};

struct Said {
  std::string shown;
  bool cut = false;
  std::optional<Error> err;  // the first line that could not be written
};

struct Service::Room {
  Service* s = nullptr;
  std::string name;

  std::mutex file_mu;
  std::mutex mu;
  std::filesystem::path dir;
  std::shared_ptr<const Settings> set = std::make_shared<Settings>(Settings::Defaults());
  std::shared_ptr<const Rules> rules = std::make_shared<Rules>(set->Rules());
  std::optional<Error> set_unreadable, state_unreadable;
  State st;
  SeenMap seen;
  std::shared_ptr<Capture> capture;
  std::map<std::string, SysTime> last_ask;
  std::map<std::string, std::vector<SysTime>> hits;
  struct Muted {
    SysTime until, reminded;
  };
  std::map<std::string, Muted> silenced;
  std::map<std::string, SysTime> refused;
  bool noticed = false;
  SysTime notice{};

  // The queues have a lock of their own so the console reader never waits on the room.
  std::mutex qmu;
  std::condition_variable_any qcv;
  std::deque<Trigger> inbox;  // at most 64
  std::deque<Job> jobs;       // at most 3
  bool started = false;
  std::jthread intake, answerer;

  std::shared_ptr<const Settings> Snapshot();
  // Loads settings and state when the folder differs; notes for the console come back.
  std::vector<std::string> Load(const std::filesystem::path& d);
  void Start();
  bool Offer(Trigger t);

  void Handle(const Trigger& tr);
  std::pair<std::string, std::string> Limit(const std::string& player, SysTime t, bool comp,
                                            const Settings& set);
  void Accept(const std::string& player, SysTime t, bool comp);
  std::pair<std::chrono::duration<double>, bool> Silent(const std::string& player, SysTime t);
  bool Spam(const std::string& player, SysTime t);
  void Silence(const std::string& player, const Ask& ask, const std::string& comp, SysTime t);
  bool RefuseOnce(const std::string& player, const std::string& reason, SysTime t);
  void LogLimit(const std::string& player, const Ask& ask, const std::string& comp,
                const std::string& result, const std::string& text);
  void NotifyPrivacy();
  void Reply(const std::string& player, const Ask& ask, SysTime t, const std::string& kind,
             const std::string& text);
  Said SayAs(const std::string& speaker, const std::string& player, bool priv,
             const std::string& text, const std::string& color);
  void Broadcast(const std::string& text);
  void Record(const Rec& r);
  void Persist();
  void See(const std::string& player, SysTime t);

  std::string HelpFor(bool authorized, const std::string& comp, const Settings& set);
  std::string QuotaFor(const std::string& player, SysTime t, const std::string& feat,
                       const Settings& set);

  // Answering (answer.cpp).
  void Answer(const Job& job);
  struct Turn;
  void AddTokens(int64_t n);
};

std::string LowerName(std::string_view s);
std::string ProviderName(ai::Service* ai);

}  // namespace qv::gameai
