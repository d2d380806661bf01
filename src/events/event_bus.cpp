/*
 * Delivers published events to callbacks, each on a thread of its own. Publish builds one event,
 * copies the subscriber list under a shared lock and offers the event to each queue; Run takes
 * events off its queue and calls the callback. The bus lock guards only the list, and each
 * subscriber's own mutex guards its queue, so neither is held while a callback runs.
 */
#include "events/event_bus.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/timefmt.h"
#include "base/log.h"

namespace qv::events {

const std::string& Event::Get(const std::string& key) const {
  // The result is a reference, so a missing key needs a string that outlives the call.
  static const std::string empty;
  if (!data) return empty;
  auto it = data->find(key);
  return it == data->end() ? empty : it->second;
}

nlohmann::ordered_json Event::ToJson() const {
  nlohmann::ordered_json j;
  j["type"] = type;
  j["time"] = FormatTime(time);
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  if (data) {
    for (const auto& [k, v] : *data) d[k] = v;  // std::map: already sorted
  }
  j["data"] = std::move(d);
  return j;
}

std::string FormatTime(std::chrono::system_clock::time_point t) { return FormatRFC3339(t); }

struct Bus::Subscriber {
  Callback fn;
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Event> queue;
  // Declared last, so it is destroyed and joined before the queue, mutex and callback it uses.
  std::jthread thread;

  void Offer(const Event& ev) {
    {
      std::lock_guard lock(mu);
      // A full queue gives up its oldest event so the publisher never waits.
      if (queue.size() >= kQueueCapacity) queue.pop_front();
      queue.push_back(ev);
    }
    cv.notify_one();
  }

  void Run(std::stop_token stop) {
    for (;;) {
      Event ev;
      {
        std::unique_lock lock(mu);
        // Returns false only when a stop was requested and the queue is empty; waiting events
        // still make it return true.
        if (!cv.wait(lock, stop, [this] { return !queue.empty(); })) return;
        ev = std::move(queue.front());
        queue.pop_front();
      }
      // A failing subscriber must not take the process down with it, nor stop its own queue.
      try {
        fn(ev);
      } catch (const std::exception& e) {
        log::Printf("事件 {} 的处理出错：{}", ev.type, e.what());
      } catch (...) {
        log::Printf("事件 {} 的处理出错", ev.type);
      }
    }
  }
};

Bus::Bus() = default;

Bus::~Bus() {
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::unique_lock lock(mu_);
    // Joining happens without the lock, since a callback that is publishing on this bus needs it
    // to finish.
    subs.swap(subs_);
  }
  for (auto& s : subs) {
    s->thread.request_stop();
    if (s->thread.joinable()) s->thread.join();
  }
}

void Bus::Subscribe(Callback fn) {
  auto sub = std::make_shared<Subscriber>();
  sub->fn = std::move(fn);
  // A raw pointer is enough: subs_ owns the subscriber, and the destructor joins the thread before
  // releasing it.
  Subscriber* raw = sub.get();
  sub->thread = std::jthread([raw](std::stop_token st) { raw->Run(st); });
  std::unique_lock lock(mu_);
  subs_.push_back(std::move(sub));
}

void Bus::Publish(std::string type, Data data) {
  Event ev;
  ev.type = std::move(type);
  ev.time = std::chrono::system_clock::now();
  // Queues copy the Event, but the copies share this one map.
  ev.data = std::make_shared<const Data>(std::move(data));
  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::shared_lock lock(mu_);
    subs = subs_;
  }
  for (auto& s : subs) s->Offer(ev);
}

Bus& Default() {
  // Never destroyed: subscribers live for the rest of the process, and publishers may run
  // during static destruction.
  static Bus* bus = new Bus();
  return *bus;
}

}  // namespace qv::events
