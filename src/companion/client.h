// The program's end of the control connection to one server's companion mod: reads the
// server's companion.properties before every attempt, connects on 127.0.0.1, greets with
// HELLO, keeps the connection alive with PING, hands the mod's WELCOME, EVENT and STATUS to its
// owner, matches REQUESTs with their RESPONSEs, and reconnects on its own until stopped or
// until a failure no retry can cure.
//
// Every link of a service runs as coroutines on the service's one event loop (Loop): no thread
// per link or per connection. Callers on other threads only post to the loop and wait, always
// with a deadline, for their reply.
#pragma once

// clang-format off
#include <utility>  // before asio: its awaitable needs std::exchange
// clang-format on

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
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

#include "base/context.h"
#include "base/error.h"
#include "companion/wire.h"

namespace qv::companion {

using SysClock = std::chrono::system_clock;
using ms = std::chrono::milliseconds;

// One event loop with one thread; runs until destroyed.
class Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  boost::asio::io_context& io() { return io_; }
  bool InLoop() const { return std::this_thread::get_id() == id_; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread::id id_;
  std::jthread thread_;
};

struct Options {
  std::filesystem::path dir;
  std::string name;
  SysClock::time_point settle{};
  std::function<void(const Welcome&)> on_welcome;
  std::function<void(const Event&)> on_event;
  std::function<void(const std::vector<Companion>&)> on_status;
  std::function<void(const Error&)> on_down;
  std::function<void(const std::string&)> logf;
  // Zero takes the default.
  ms ping_every{0};    // 2 s
  ms read_idle{0};     // 10 s
  ms quick{0};         // 0.5 s
  ms quick_window{0};  // 10 s
  ms slow{0};          // 3 s
  ms busy{0};          // 10 s
  ms request{0};       // 15 s
};

struct State {
  std::string phase = "connecting";  // connecting, live, retrying, stopped
  SysClock::time_point since{};
  std::string addr;
  std::string last_error;
  bool busy = false;
  int connects = 0;
  double rtt_ms = 0;
  std::optional<Welcome> welcome;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> Start(Loop& loop, Options opts);
  ~Client();

  State GetState() const;
  bool Live() const;
  void Nudge();
  // Starts stopping and returns at once; the mod gets END with the reason.
  void Halt(const std::string& reason);
  // Halt, then waits (at most `limit`) until the client has ended; false on time-out.
  bool Stop(const std::string& reason, ms limit = ms(15000));
  bool Done() const;
  bool WaitDone(ms limit) const;
  // Called once on the loop thread when the client has ended (at once when it already has).
  void OnDone(std::function<void()> fn);
  // The failure that stopped the client for good.
  std::optional<Error> Err() const;
  // Sends one REQUEST and waits for its RESPONSE. A refusal (ok false) is a response, not an
  // error.
  Result<Response> Request(const Context& ctx, const std::string& op, const nlohmann::json& args);

 private:
  struct Slot;
  struct Signal;
  struct Session;
  using Socket = boost::asio::ip::tcp::socket;
  template <class T>
  using Aw = boost::asio::awaitable<T, boost::asio::any_io_executor>;

  Client(Loop& loop, Options opts);
  Aw<void> Run(std::shared_ptr<Client> self);
  Aw<Session> RunSession();
  Aw<Status> Handshake(std::shared_ptr<Socket> s, const std::string& token, Welcome& out);
  Aw<Status> Stream(std::shared_ptr<Socket> s);
  Aw<void> ReadLoop(std::shared_ptr<Socket> s, std::shared_ptr<Signal> done,
                    std::shared_ptr<std::optional<Error>> result);
  Aw<Result<std::pair<uint8_t, std::string>>> ReadOne(
      std::shared_ptr<Socket> s, std::chrono::steady_clock::time_point deadline, bool& timed_out);
  Aw<Status> Write(std::shared_ptr<Socket> s, std::string bytes, ms span);
  void Enqueue(std::shared_ptr<Socket> s, std::string bytes, ms span,
               std::function<void(Status)> done);
  Aw<void> Writer(std::shared_ptr<Client> self);
  Aw<bool> Sleep(ms d);  // true when a nudge woke it
  void SetPhase(const std::string& phase, const std::string& err);
  void Log(const std::string& line);
  void NoteUnknown(uint8_t type);
  void OnResponse(const std::string& payload);
  void FailWaiters(const Error& e);
  void Finish();

  Loop& loop_;
  Options opts_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> nudge_{false};
  std::once_flag halt_once_;

  // Loop thread only.
  std::shared_ptr<Socket> conn_;
  std::unique_ptr<boost::asio::steady_timer> wake_;
  std::shared_ptr<Signal> session_ev_;
  struct WriteOp {
    std::shared_ptr<Socket> sock;
    std::string bytes;
    ms span;
    std::function<void(Status)> done;
  };
  std::deque<WriteOp> wq_;
  bool writing_ = false;
  std::vector<std::function<void()>> done_fns_;

  mutable std::mutex mu_;
  State st_;
  std::optional<Error> err_;
  std::string reason_;
  std::shared_ptr<Socket> live_;
  int64_t next_id_ = 0;
  std::map<int64_t, std::shared_ptr<Slot>> waiters_;
  std::set<int> unknown_;
  bool done_ = false;
  mutable std::condition_variable done_cv_;
};

}  // namespace qv::companion
