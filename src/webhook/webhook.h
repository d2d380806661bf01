// The webhook: posts every bus event as compact JSON to the address the user configured, with
// three tries (at once, after 3 s, after 6 s more). An event that could not be delivered is
// dropped with one line in the process log: a webhook that is down must never disturb the
// servers it reports on, but a delivery that can never work should not go unnoticed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/context.h"
#include "dl/client.h"
#include "events/event_bus.h"

namespace qv::webhook {

// The configured address, read anew for every event; empty = off.
using AddressFn = std::function<std::string()>;

struct Options {
  std::shared_ptr<dl::Client> client;              // null = the shared client
  std::chrono::milliseconds attempt_timeout{15000};  // the whole exchange of one try
  // Waits between tries; returns false when the wait was cut short (shutdown). Null = sleep
  // on `ctx`. Tests hand in a fake clock.
  std::function<bool(std::chrono::milliseconds)> sleep;
  Context ctx;  // ends the waits and requests at shutdown
};

// {"type":…,"time":…,"data":{…}} without blanks, the data keys sorted; empty when the event
// cannot be encoded (text that is not UTF-8).
std::string Encode(const events::Event& ev);

// One try: POST with the JSON content type and the product User-Agent; true for 2xx (the
// answer's body is not read).
bool Post(const std::string& url, const std::string& body, const Options& opt = {});

// The delivery of one event: up to three tries, at 0, 3 and 9 s.
void Deliver(const events::Event& ev, const AddressFn& address, const Options& opt = {});

// Subscribes the delivery to the bus; called once at start, after the configuration is loaded.
void Init(events::Bus& bus, AddressFn address, Options opt = {});

// The program's webhook: Init with a context of its own, which Stop (or the destructor) ends,
// cutting retry waits and requests short at shutdown.
class Delivery {
 public:
  Delivery(events::Bus& bus, AddressFn address, Options opt = {});
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  void Stop();

 private:
  std::stop_source stop_;
};

}  // namespace qv::webhook
