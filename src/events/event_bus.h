// The event bus: carries notable happenings (a server started, stopped or crashed, a player
// came or went, a backup was written, a tunnel went up or down) from where they happen to the
// services that react to them, without either knowing the other. Publishers never wait: each
// subscriber has a bounded queue and a delivery thread of its own, and a slow subscriber loses
// its oldest undelivered events rather than holding anybody up.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/nlohmann.h"

namespace qv::events {

// Event kinds in use.
inline constexpr const char* kInstanceStart = "instance.start";
inline constexpr const char* kInstanceStop = "instance.stop";
inline constexpr const char* kInstanceCrash = "instance.crash";
inline constexpr const char* kPlayerJoin = "player.join";
inline constexpr const char* kPlayerLeave = "player.leave";
inline constexpr const char* kBackupDone = "backup.done";
inline constexpr const char* kTunnelUp = "tunnel.up";
inline constexpr const char* kTunnelDown = "tunnel.down";

// Text keys to text values; kept sorted so encodings list the keys in order.
using Data = std::map<std::string, std::string>;

struct Event {
  std::string type;                       // "instance.start", "player.join", ...
  std::chrono::system_clock::time_point time;
  std::shared_ptr<const Data> data;       // shared by every subscriber: read-only

  // The value of a data key, or empty.
  const std::string& Get(const std::string& key) const;
  // {"type":…,"time":…,"data":{…}} with the data keys sorted.
  nlohmann::ordered_json ToJson() const;
};

// RFC 3339 in local time with fractional seconds (trailing zeros trimmed) and the zone offset,
// e.g. "2026-12-14T21:19:28.123456+08:00".
std::string FormatTime(std::chrono::system_clock::time_point t);

class Bus {
 public:
  using Callback = std::function<void(const Event&)>;
  static constexpr std::size_t kQueueCapacity = 256;

  Bus();
  // Stops the delivery threads; events still queued are not delivered.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Adds a subscriber with its own delivery thread. The callback sees every later event that
  // was not dropped, one at a time, in publishing order.
  void Subscribe(Callback fn);

  // Stamps the current time and offers the event to every subscriber; never blocks on one.
  void Publish(std::string type, Data data);

 private:
  struct Subscriber;
  std::shared_mutex mu_;
  std::vector<std::shared_ptr<Subscriber>> subs_;
};

// The process-wide bus.
Bus& Default();
inline void Subscribe(Bus::Callback fn) { Default().Subscribe(std::move(fn)); }
inline void Publish(std::string type, Data data) { Default().Publish(std::move(type), std::move(data)); }

}  // namespace qv::events
