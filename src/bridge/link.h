// The program's side of one broadcast to one server's voice-bridge mod: connect on 127.0.0.1
// with the port and token of the server's settings file, greet, stream 20 ms sound frames with
// a ping every second, read the mod's status and round trips, and reconnect after failures
// until stopped or until waiting longer makes no sense. A run thread owns the connection, a
// reader thread reads while a session is live; Send never blocks the capture.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"
#include "bridge/wire.h"

namespace qv::bridge {

using SysClock = std::chrono::system_clock;

struct LinkOptions {
  std::filesystem::path dir;  // the server folder; its settings file is read at every attempt
  std::string name;           // broadcaster name in HELLO
  SysClock::time_point not_before{};
  std::chrono::milliseconds grace{0};        // 10 s
  std::chrono::milliseconds busy_wait{0};    // 8 s
  std::chrono::milliseconds retry_delay{0};  // 1.5 s
  std::function<void(const std::string&)> log;
  // Shortened by tests only.
  std::chrono::milliseconds ping_every{0};  // 1 s
  std::chrono::milliseconds read_idle{0};   // 5 s
  std::chrono::milliseconds write_idle{0};  // 2 s
  // Tests hold the writer here (before each sound frame) to see the queue fill up.
  std::function<void()> before_pcm_write;
};

struct LinkState {
  std::string phase = "connecting";  // connecting, live, retrying, stopped
  SysClock::time_point since{};
  std::string addr;
  std::string mod_version;
  std::optional<ModStatus> status;
  double rtt_ms = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
  int connects = 0;
  std::string last_error;
  bool busy = false;
};
nlohmann::json LinkStateJSON(const LinkState& s);

class Client {
 public:
  static std::unique_ptr<Client> Start(LinkOptions opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Send(std::span<const int16_t> samples);
  LinkState State() const;
  std::optional<Error> Err() const;
  void Stop(const std::string& reason);
  bool Done() const { return done_; }
  // Waits until the run thread ended; false on time-out.
  bool WaitDone(std::chrono::milliseconds timeout) const;

 private:
  explicit Client(LinkOptions opts);
  void Run(std::stop_token st);
  struct Session {
    bool live = false;
    std::optional<Error> err;
  };
  Session RunSession();
  Status Handshake(Conn& c, const std::string& token);
  Status Stream(Conn& c);
  void SetPhase(const std::string& phase, const std::string& err_text);
  void DropQueue(bool count);
  void Log(const std::string& line);

  LinkOptions opts_;
  mutable std::mutex mu_;
  LinkState st_;
  std::optional<Error> err_;
  std::string reason_;
  Conn* hs_conn_ = nullptr;
  std::atomic<bool> live_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::once_flag stop_once_;

  std::mutex qmu_;
  std::condition_variable_any qcv_;
  std::deque<std::vector<int16_t>> queue_;

  mutable std::mutex done_mu_;
  mutable std::condition_variable done_cv_;
  std::jthread run_;
};

}  // namespace qv::bridge
