// The service's private records: one broadcast, one console watch, and the waker through which
// the consoles' appending threads rouse the one thread that reads every watch.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "music/service.h"
#include "procutil/console.h"

namespace qv::music {

// RFC 3339 in local time with the offset, whole seconds.
std::string LocalTime(SysClock::time_point t);
// A text in double quotes with escapes.
std::string Quote(std::string_view s);

struct Service::Broadcast {
  std::string inst, mode, source, warning, input;
  SysClock::time_point since;
  std::unique_ptr<Capturer> cap;
  std::unique_ptr<bridge::Client> link;
  std::atomic<int> volume{100};
  std::atomic<uint64_t> silent{0};
  std::atomic<bool> stopping{false};
  std::once_flag stop_once;
  std::mutex mu;
  std::condition_variable cv;
  bool pumped = false, done = false;
  // Pumps the frames and supervises the broadcast; joined by the service after the stop.
  std::thread thread;
};

inline void Join(Service::Broadcast& b) {
  if (b.thread.joinable() && b.thread.get_id() != std::this_thread::get_id()) b.thread.join();
}

struct Service::Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
  void Wake() {
    {
      std::lock_guard lk(mu);
      pending = true;
    }
    cv.notify_all();
  }
};

struct IncompatView {
  std::string name;
  int client = 0, server = 0;
};

struct Service::Watch {
  std::mutex mu;
  bool full = false, plugins_loaded = false, bridge_loaded = false;
  int voice_port = 0;
  std::set<std::string> voice;
  std::map<std::string, IncompatView> incompatible;

  // Owned by the watch thread once registered; Cancel may come from any thread.
  std::mutex sub_mu;
  procutil::Subscription sub;
  std::atomic<bool> ready{false};
  void Cancel() {
    std::lock_guard lk(sub_mu);
    sub.Cancel();
  }
  void Handle(const std::string& line);
};

}  // namespace qv::music
