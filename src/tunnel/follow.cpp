// Tunnels that follow their server: started shortly after it starts, stopped shortly after it
// stops or crashes when it is still stopped by then.
#include "base/log.h"
#include "platform/process.h"
#include "tunnel/tunnel.h"

namespace qv::tunnel {

void Manager::SetAutoHook(std::function<void(const AutoAction&)> hook) {
  std::lock_guard lock(auto_mu_);
  auto_hook_ = std::move(hook);
}

// Copies the hook under the lock and calls it after release, so a slow hook, or one that calls
// SetAutoHook, does not block on auto_mu_.
void Manager::NoteAuto(const AutoAction& a) {
  std::function<void(const AutoAction&)> hook;
  {
    std::lock_guard lock(auto_mu_);
    hook = auto_hook_;
  }
  if (hook) hook(a);
}

// Returns copies of the ids, so callers can go through them without holding mu_, which they take
// again for each tunnel.
std::vector<std::string> Manager::BoundIDs(const std::string& inst) {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& t : tunnels_) {
    if (t.bound == inst && t.auto_start) ids.push_back(t.id);
  }
  return ids;
}

nlohmann::json Manager::FollowArgs(const std::string& id, const std::string& inst) {
  nlohmann::json args = {{"id", id}, {"inst", inst}};
  std::lock_guard lock(mu_);
  // The tunnel may have been removed since the ids were collected; then the name is left out and
  // the id still tells which one it was.
  if (Tunnel* t = GetLocked(id)) args["tunnel"] = t->name;
  return args;
}

events::Bus::Callback Manager::FollowInstances(
    std::function<std::string(const std::string&)> status_of) {
  {
    std::lock_guard lock(alive_->mu);
    alive_->m = this;
  }
  // The callback holds the shared alive block instead of the manager, so it may outlive it: the
  // destructor clears m, and later events do nothing. Holding the lock during Follow makes the
  // destructor wait for an event in progress.
  return [alive = alive_, status_of = std::move(status_of)](const events::Event& ev) {
    std::lock_guard lock(alive->mu);
    if (alive->m) alive->m->Follow(ev, status_of);
  };
}

void Manager::Follow(const events::Event& ev,
                     const std::function<std::string(const std::string&)>& status_of) {
  const std::string& inst = ev.Get("instance");
  if (inst.empty()) return;
  if (ev.type == events::kInstanceStart) {
    StartBound(inst);
  } else if (ev.type == events::kInstanceStop || ev.type == events::kInstanceCrash) {
    // Waiting happens in a worker because Follow runs with the alive lock held. The instance id is
    // captured as a copy, since the event may be gone when the delay ends.
    Spawn([this, inst, status_of](std::stop_token stop) {
      if (!Context(stop).SleepFor(opt_.stop_delay)) return;
      // A server that is starting, running or stopping again by now keeps its tunnels.
      if (status_of(inst) == "stopped") StopBound(inst);
    });
  }
}

void Manager::StartBound(const std::string& inst) {
  if (auto st = LoadErr(); !st) {
    log::Printf("服务器「{}」启动了，但隧道配置没读出来，跟随它启动的隧道这次拉不起来: {}", inst,
                st.error().message);
    return;
  }
  for (const auto& id : BoundIDs(inst)) {
    Spawn([this, id, inst](std::stop_token stop) {
      if (!Context(stop).SleepFor(opt_.start_delay)) return;
      {
        std::lock_guard lock(mu_);
        // Looked up after the delay, because the tunnel may have been started in some other way
        // meanwhile.
        if (running_.contains(id) || starting_.contains(id)) return;
      }
      // Taken after the delay, so the reported duration covers the start alone.
      auto t0 = std::chrono::steady_clock::now();
      auto st = StartWith(id, "跟随启动失败：");
      if (!st) Console(id)->Append("[Quarvane] 跟随启动失败: " + st.error().message);
      AutoAction a;
      a.op = "tunnel.start";
      a.actor = "跟随服务器";
      a.args = FollowArgs(id, inst);
      if (!st) a.err = st.error();
      a.dur = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - t0);
      NoteAuto(a);
    });
  }
}

// Returns how many tunnels it stopped. One that is not running, or whose Stop fails, is neither
// counted nor reported to the hook.
int Manager::StopBound(const std::string& inst) {
  int count = 0;
  for (const auto& id : BoundIDs(inst)) {
    {
      std::lock_guard lock(mu_);
      if (!running_.contains(id)) continue;
    }
    Console(id)->Append(fmt::format("[Quarvane] 服务器「{}」停了，隧道跟着停止", inst));
    auto t0 = std::chrono::steady_clock::now();
    if (!Stop(id)) continue;
    AutoAction a;
    a.op = "tunnel.stop";
    a.actor = "跟随服务器";
    a.args = FollowArgs(id, inst);
    a.dur = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  t0);
    NoteAuto(a);
    ++count;
  }
  return count;
}

void Manager::Spawn(std::function<void(std::stop_token)> fn) {
  std::lock_guard lock(threads_mu_);
  if (closing_) return;
  // Erasing a finished worker joins its thread. The done flag is set as the last step, so that
  // join is short.
  std::erase_if(threads_, [](Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back(Worker{done, std::jthread([fn = std::move(fn), done](std::stop_token st) {
                              fn(st);
                              done->store(true);
                            })});
}

// The order matters: first cut off events, then refuse new workers, then stop the tunnels, and
// only then end the workers.
Manager::~Manager() {
  {
    std::lock_guard lock(alive_->mu);
    alive_->m = nullptr;
  }
  std::vector<Worker> threads;
  {
    std::lock_guard lock(threads_mu_);
    closing_ = true;
  }
  StopAll();
  {
    std::lock_guard lock(threads_mu_);
    // Swapped out so that the joins run without threads_mu_; a worker calling Spawn would
    // otherwise wait for the lock while being waited for.
    threads.swap(threads_);
  }
  // Stop is requested from all workers before the first join, so their delays end together and not
  // one after another.
  for (auto& w : threads) w.thread.request_stop();
  threads.clear();  // joins
}

}  // namespace qv::tunnel
