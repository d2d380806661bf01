// The in-game chat AI: one service for the whole program. Every console line of every running
// server reaches OnLine on that server's console reader, which never waits: it feeds a pending
// command capture, notes joins, and hands a player's question to the server's room. Each room
// has two workers of its own: the intake decides (online, silence, spam, readiness, cooldown,
// limits) and answers what needs no model at once; the answer worker talks to the model with the
// game tools, one question at a time, at most three waiting. Replies go back into the game as
// single-line ASCII tellraw commands. The settings page reads and changes rooms through View,
// Update, History and Test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "companion/service.h"
#include "gameai/ask.h"
#include "gameai/commands.h"
#include "gameai/settings.h"
#include "gameai/state.h"

namespace qv::ai {
class Service;
}
namespace qv::ops {
class Registry;
}

namespace qv::gameai {

using OJson = nlohmann::ordered_json;

struct Info {
  std::string core, mc, status;
  SysTime started{};
  bool proxy = false;
};

struct Players {
  std::vector<std::string> online, whitelist, ops;
  bool whitelist_on = false;
};

// The game side: servers are looked up again by name on every call.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::filesystem::path> Dir(const std::string& inst) = 0;
  virtual Result<gameai::Info> Info(const std::string& inst) = 0;
  virtual std::vector<std::string> Online(const std::string& inst) = 0;
  virtual Result<gameai::Players> Players(const std::string& inst) = 0;
  // One command line to the console input; the console view shows the note instead of the echo.
  virtual Status Send(const std::string& inst, const std::string& command,
                      const std::string& note) = 0;
  // One line of the program's own into the console view (nothing reaches the server).
  virtual void Note(const std::string& inst, const std::string& text) = 0;
};

// The companion side (the companion service).
class Companions {
 public:
  virtual ~Companions() = default;
  virtual companion::LiveInfo Live(const std::string& inst) = 0;
  virtual Result<companion::ActResult> Act(const Context& ctx, const std::string& inst,
                                           const std::string& op, const nlohmann::json& args,
                                           const companion::Origin& origin) = 0;
};

struct Options {
  std::shared_ptr<Backend> backend;
  std::shared_ptr<ai::Service> ai;
  ops::Registry* reg = nullptr;                         // none: nothing is logged
  std::function<std::string(std::string_view)> redact;  // none: text passes unchanged
  std::shared_ptr<Companions> comps;                    // none: no companions
  std::function<SysTime()> now;                         // none: the system clock
  std::chrono::milliseconds cmd_wait{0}, slow_wait{0}, timeout{0};  // 0: 2 s, 5 s, 120 s
  std::chrono::milliseconds settle{300};
};

class Service {
 public:
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The console-line hook.
  void OnLine(const std::string& inst, const std::string& line);
  // The companion service's finish hook.
  void NotifyTask(const companion::Finished& f);

  // The settings page's data.
  Result<Settings> GetSettings(const std::string& inst);
  Result<OJson> View(const std::string& inst);
  Result<OJson> Update(const std::string& inst, const Patch& p);
  Result<std::vector<OJson>> History(const std::string& inst, int limit);
  Result<OJson> Test(const std::string& inst, const std::string& line,
                     const std::optional<Patch>& p);

  // Stops the workers (answers in flight end with the service's context).
  void Close();
  // Waits until every queued question has been handled (tests).
  bool Wait(std::chrono::milliseconds limit);

  struct Room;
  struct Job;

 private:
  friend struct Room;
  Result<std::shared_ptr<Room>> RoomOf(const std::string& inst);
  companion::LiveInfo LiveOf(const std::string& inst);
  std::string Redact(std::string_view text) const;
  SysTime Now() const;

  Options o_;
  std::stop_source stop_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  std::atomic<int> busy_{0};
};

// Which companion a question addressed (empty: the AI itself).
std::string Addressed(const std::string& used, const std::vector<std::string>& own_prefixes,
                      const std::vector<companion::Companion>& live);
// The companion tools for the operations the mod offers, in the fixed order.
std::vector<ToolSpec> CompanionTools(const std::vector<std::string>& ops);
// One text describing the companions for the model.
std::string CompanionLines(const std::vector<companion::Companion>& cs);
// The companions' part of the in-game help.
std::string CompanionHelp(const std::string& prefix, const std::vector<companion::Companion>& cs,
                          bool may_command);
// The console lines a command's reply consists of.
bool ReplyLine(std::string_view line);
bool SlowReplyLine(std::string_view line);
// A console note as one printable line.
std::string OneLine(std::string_view text);

}  // namespace qv::gameai
