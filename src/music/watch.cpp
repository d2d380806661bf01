// The console watch: what only the server's log knows (Simple Voice Chat's port, whether it
// loaded the voice-bridge mod, who is connected to voice chat and whose version it refuses),
// learned from its log lines and kept until the server stops. One thread reads every watch:
// the consoles' appending threads only raise a flag and wake it.
#include <re2/re2.h>

#include <algorithm>

#include "base/ascii.h"
#include "music/service.h"
#include "music/service_internal.h"

namespace qv::music {

using namespace std::chrono_literals;

namespace {

// Entries are never erased, and each RE2 sits behind its own pointer, so the returned reference
// stays good after the lock is released. Matching on it needs no lock.
const RE2& Re(const char* pattern) {
  // Patterns live for the program; each is compiled once.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>> cache;
  std::lock_guard lk(mu);
  auto& r = cache[pattern];
  if (!r) r = std::make_unique<RE2>(pattern);
  return *r;
}

}  // namespace

// Takes mu itself, so a caller must not hold it. Lines have to come in log order, because a later
// one overrides what an earlier one said.
void Service::Watch::Handle(const std::string& line) {
  std::lock_guard lk(mu);
  if (line.find("Registering events for 'quarvane_voicebridge'") != std::string::npos)
    bridge_loaded = true;
  else if (RE2::PartialMatch(line, Re(R"(Loaded \d+ plugin\(s\))")))
    plugins_loaded = true;
  int port = 0;
  if (RE2::PartialMatch(line, Re(R"(Voice chat server started at (?:port )?(?:\S+:)?(\d+))"), &port))
    voice_port = port;
  std::string name;
  if (RE2::PartialMatch(
          line, Re(R"(Player (\S+) \([0-9a-fA-F-]{32,36}\) successfully connected to voice chat)"),
          &name)) {
    voice.insert(name);
    // A player who got in after updating the mod must no longer be listed as refused.
    incompatible.erase(name);
  }
  // Only voice is cleared: a refused client stays in incompatible after it is disconnected.
  if (RE2::PartialMatch(line, Re(R"(Disconnecting client (\S+))"), &name)) voice.erase(name);
  int server = 0, client = 0;
  if (RE2::PartialMatch(
          line,
          Re(R"(Connected client (\S+) has incompatible voice chat version \(server=(-?\d+), client=(-?\d+)\))"),
          &name, &server, &client))
    incompatible[name] = IncompatView{name, client, server};
}

// Returns the running watch unless replace is set, and null when the instance has no console. mu_
// is not held while the backlog is replayed, hence the second lookup below.
std::shared_ptr<Service::Watch> Service::StartWatch(const std::string& name, bool replace) {
  std::shared_ptr<Watch> old;
  {
    std::lock_guard lk(mu_);
    auto it = watches_.find(name);
    if (it != watches_.end()) {
      if (!replace) return it->second;
      old = it->second;
      watches_.erase(it);
    }
  }
  if (old) old->Cancel();
  auto con = d_.instances->Console(name);
  if (!con || !*con) return nullptr;
  auto w = std::make_shared<Watch>();
  procutil::Subscription sub = (*con)->Subscribe();
  size_t from = 0;
  // Searches backwards for the newest start marker, so lines of earlier runs are skipped: with
  // markers at 2 and 6 of 10 lines, 7 to 9 are replayed. Without a marker the whole backlog is
  // replayed and full is not set.
  for (size_t i = sub.backlog.size(); i-- > 0;) {
    if (RE2::PartialMatch(sub.backlog[i], Re(R"(^\[Quarvane\] 启动:)"))) {
      w->full = true;
      from = i + 1;
      break;
    }
  }
  for (size_t i = from; i < sub.backlog.size(); ++i) w->Handle(sub.backlog[i]);
  sub.backlog.clear();
  {
    std::lock_guard lk(mu_);
    auto it = watches_.find(name);
    // Another caller may have registered a watch meanwhile; theirs wins and this subscription is
    // dropped.
    if (it != watches_.end()) {
      sub.Cancel();
      return it->second;
    }
    {
      std::lock_guard slk(w->sub_mu);
      w->sub = std::move(sub);
      // Weak pointers, so the callback keeps neither the watch nor the waker alive.
      std::weak_ptr<Watch> ww = w;
      std::weak_ptr<Waker> wk = waker_;
      w->sub.OnReady([ww, wk] {
        if (auto x = ww.lock()) x->ready = true;
        if (auto k = wk.lock()) k->Wake();
      });
    }
    watches_[name] = w;
  }
  return w;
}

// An unknown name is ignored. WatchLoop may still hold its own reference, so the watch can outlive
// its removal from the map.
void Service::StopWatch(const std::string& name) {
  std::shared_ptr<Watch> w;
  {
    std::lock_guard lk(mu_);
    auto it = watches_.find(name);
    if (it == watches_.end()) return;
    w = it->second;
    watches_.erase(it);
  }
  w->Cancel();
}

void Service::WatchLoop(std::stop_token st) {
  while (!st.stop_requested()) {
    {
      std::unique_lock lk(waker_->mu);
      // The timeout bounds how long a stop request that comes without a wake goes unnoticed.
      waker_->cv.wait_for(lk, 500ms, [&] { return waker_->pending || st.stop_requested(); });
      waker_->pending = false;
    }
    if (st.stop_requested()) return;
    std::vector<std::shared_ptr<Watch>> list;
    {
      std::lock_guard lk(mu_);
      // Copied so that mu_ is free while lines are parsed.
      for (auto& [n, w] : watches_) list.push_back(w);
    }
    for (auto& w : list) {
      // Lowered before draining, so a line arriving during the drain raises it again for the next
      // pass.
      if (!w->ready.exchange(false)) continue;
      std::lock_guard lk(w->sub_mu);
      w->sub.DrainEach([&](const std::string& l) { w->Handle(l); });
    }
  }
}

// Sorts only the online names into groups. Without a watch everyone lands in noVoice and known
// stays false.
OJson Service::Players(Watch* w, const std::vector<std::string>& online,
                       const std::vector<std::string>& exclude) {
  OJson voice = OJson::array(), excluded = OJson::array(), no_voice = OJson::array(),
        incompatible = OJson::array();
  bool known = false;
  if (!w) {
    for (const auto& n : online) no_voice.push_back(n);
  } else {
    std::set<std::string> ex;
    for (const auto& e : exclude) ex.insert(Lower(e));
    std::vector<std::string> v, nv;
    std::lock_guard lk(w->mu);
    known = w->full;
    for (const auto& n : online) {
      if (w->voice.count(n)) {
        // Exclusion ignores ASCII case, unlike the voice lookup: "steve" excludes a connected
        // "Steve".
        if (ex.count(Lower(n)))
          excluded.push_back(n);
        else
          v.push_back(n);
      } else if (auto it = w->incompatible.find(n); it != w->incompatible.end()) {
        incompatible.push_back(OJson{{"name", it->second.name},
                                     {"client", it->second.client},
                                     {"server", it->second.server}});
      } else {
        nv.push_back(n);
      }
    }
    std::sort(v.begin(), v.end());
    std::sort(nv.begin(), nv.end());
    for (auto& n : v) voice.push_back(n);
    for (auto& n : nv) no_voice.push_back(n);
  }
  return OJson{{"known", known},
               {"voice", voice},
               {"excluded", excluded},
               {"noVoice", no_voice},
               {"incompatible", incompatible}};
}

}  // namespace qv::music
