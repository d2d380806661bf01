/*
 * Connects the program to the companion mod of its game servers and keeps what the mod reports in
 * memory. A bus event that a server started leads through Ensure to a Link, whose coroutine on the
 * loop thread waits for the server to run, starts a Client and stays with it until told to stop.
 * The client's callbacks fold the mod's messages into the server's Room, which Status, Live and
 * CompanionOf read, while Act, Spawn, Despawn and StopTasks send requests through the same client.
 * Rooms are guarded by mu_, which is released before waiting on a link or sending a request.
 * Finished tasks that a player asked for go into a second queue under nmu_, and a separate thread
 * hands them to the receiver.
 */
#include "companion/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "base/ascii.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/utf8.h"
#include "bridge/config.h"
#include "companion/texts.h"
#include "events/event_bus.h"

namespace qv::companion {

namespace asio = boost::asio;
using boost::system::error_code;
using Json = nlohmann::json;

namespace {

// Lets ShutdownAll reach the services made by New. The entries are weak, so the list does not keep
// a service alive, and an expired one is passed over.
std::mutex all_mu;
std::vector<std::weak_ptr<Service>> all_services;

// A default time point means "no time" here and is written as the first instant of year 1, not as
// the clock's epoch.
std::string Rfc3339(SysClock::time_point t) {
  if (t == SysClock::time_point{}) return "0001-01-01T00:00:00Z";
  return events::FormatTime(t);
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string Joined(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// Replaces the status alone; the cause keeps its message and data.
Error Coded(int code, Error cause) {
  Error e = std::move(cause);
  e.status = code;
  return e;
}

}  // namespace

// One connection's life, shared by its coroutine and whoever ends it. stop, client_done and sig
// belong to the loop thread; reason and done are guarded by mu; c is assigned under the service's
// mu_, because other threads pick the client up from there.
struct Service::Link {
  std::shared_ptr<Client> c;
  // Used as a wake-up signal more than as a clock: it is set to a time that does not come, and
  // cancel() wakes the coroutine to look at the flags again.
  asio::steady_timer sig;
  bool stop = false;         // loop thread
  bool client_done = false;  // loop thread
  std::mutex mu;
  std::condition_variable cv;
  std::string reason;
  // Set as the coroutine's last act; Drop waits for it on cv.
  bool done = false;
  explicit Link(asio::io_context& io) : sig(io, std::chrono::steady_clock::time_point::max()) {}
};

// What is known of one server, guarded by the service's mu_. Nothing here erases a room, and
// rooms_ holds it by pointer, so the raw Room* from LiveClient still points to it after the lock
// is released; its contents still need mu_.
struct Service::Room {
  std::string name;
  std::shared_ptr<Link> link;
  std::optional<Welcome> welcome;
  std::string session;
  std::map<int64_t, Companion> comps;
  std::optional<ModConfig> mod_cfg;
  std::deque<EventView> events;
  // Who asked for a task, by task id, from the reply that names the task until its finish is seen.
  std::map<int64_t, Origin> origins;
  // Finishes that had no entry in origins when they came. Act looks here, since a task can end
  // before its reply has been handled.
  std::map<int64_t, Event> early;
  // Set by MarkRestart, cleared when the server starts, and shown on the page.
  bool restart = false;
  // When the mod's config was last written from here; StartLink passes a recent value on to the
  // client.
  SysClock::time_point settled{};
  // Message of the last disconnect, cleared by the next welcome. While it is set, that welcome is
  // logged as a new connection.
  std::string down;

  // An unset time becomes the present. The log holds the latest 100 entries: the 101st pushes out
  // the first.
  void AddEvent(SysClock::time_point t, std::string kind, int64_t comp, std::string name,
                std::string level, std::string text) {
    if (t == SysClock::time_point{}) t = SysClock::now();
    events.push_back(
        {t, std::move(kind), comp, std::move(name), std::move(level), std::move(text)});
    while (events.size() > 100) events.pop_front();
  }
  // Copies in ascending id order, which the map provides, so the list can be used after the lock
  // is gone.
  std::vector<Companion> Sorted() const {
    std::vector<Companion> out;
    for (const auto& [id, c] : comps) out.push_back(c);
    return out;
  }
};

// The origin's companion is left out when empty; the other fields are written even when they are
// empty or zero.
OJson FinishedJSON(const Finished& f) {
  OJson o = {{"player", f.origin.player}};
  if (!f.origin.companion.empty()) o["companion"] = f.origin.companion;
  return OJson{{"inst", f.inst}, {"origin", o}, {"companion", f.companion},
               {"task", f.task}, {"op", f.op},  {"result", f.result},
               {"text", f.text}};
}

// Optional fields appear when they have a value. "sent" holds the arguments after Act's filtering,
// not the ones the caller passed.
OJson ActResultJSON(const ActResult& r) {
  OJson j = {{"ok", r.ok}};
  if (!r.code.empty()) j["code"] = r.code;
  if (!r.error.empty()) j["error"] = r.error;
  if (r.companion) j["companion"] = *r.companion;
  if (r.task) j["task"] = *r.task;
  j["sent"] = JsonAs<OJson>(r.sent);
  return j;
}

OJson InstallPlan::ToJSON() const {
  return OJson{{"inst", inst},   {"write", write},     {"download", download}, {"remove", remove},
               {"bytes", bytes}, {"running", running}, {"noop", noop}};
}

// ---- construction and life ----------------------------------------------------------------

Service::Service(Deps d) : d_(std::move(d)) {
  // Defaults for an unset name and tick. A zero or negative tick would make StartLink's wait for a
  // running server spin without a pause.
  if (d_.client_name.empty()) d_.client_name = "Quarvane";
  if (d_.tick.count() <= 0) d_.tick = ms(1000);
  loop_ = std::make_unique<Loop>();
}

// The constructor cannot subscribe by itself, since the handler needs a weak pointer to a service
// already owned by a shared_ptr. The weak pointer keeps the subscription from prolonging the
// service's life. The notice thread holds a plain pointer, which holds up because the destructor
// joins that thread.
std::shared_ptr<Service> Service::New(Deps d) {
  std::shared_ptr<Service> s(new Service(std::move(d)));
  s->notice_thread_ = std::jthread([p = s.get()](std::stop_token st) { p->NoticeLoop(st); });
  auto* raw = s.get();
  auto handler = [weak = std::weak_ptr<Service>(s), raw](const events::Event& e) {
    if (auto sp = weak.lock()) sp->HandleEvent(e);
    (void)raw;
  };
  if (s->d_.subscribe)
    s->d_.subscribe(handler);
  else
    events::Subscribe(handler);
  std::lock_guard l(all_mu);
  all_services.push_back(s);
  return s;
}

// The order matters: the links end while the loop can still run their coroutines, then the notice
// thread is joined, and the loop goes last because its coroutines and callbacks use this service.
Service::~Service() {
  Shutdown("Quarvane 已退出");
  notice_thread_.request_stop();
  ncv_.notify_all();
  if (notice_thread_.joinable()) notice_thread_.join();
  loop_.reset();
}

// Runs the receiver on its own thread with no lock held, so a slow one delays later notices but
// not the intake of the mod's events.
void Service::NoticeLoop(std::stop_token st) {
  for (;;) {
    Finished f;
    {
      std::unique_lock l(nmu_);
      // After a stop request the wait still returns true while something is queued, so notices
      // already accepted are delivered before the thread ends.
      if (!ncv_.wait(l, st, [&] { return !notify_.empty(); })) return;
      f = std::move(notify_.front());
      notify_.pop_front();
    }
    if (d_.on_finish) {
      try {
        d_.on_finish(f);
      } catch (...) {
        // A failing receiver must not end the notices that follow.
      }
    }
  }
}

// Gives either a manifest or the error that explains its absence. A manifest passed in Deps wins
// over the folder. The shared pointer lets a caller go on using its copy after a later call has
// replaced the cached one.
std::pair<std::shared_ptr<const Manifest>, std::optional<Error>> Service::GetManifest(
    const std::string& jar) {
  std::lock_guard l(manifest_mu_);
  if (d_.manifest) {
    if (!manifest_) manifest_ = std::make_shared<const Manifest>(*d_.manifest);
    return {manifest_, std::nullopt};
  }
  // Parsed again only when the file changes, since the page asks every few seconds.
  std::string key;
  // The key is size and modification time, for example "2048:" followed by the tick count. It
  // stays empty when there is no folder or either value cannot be read.
  if (!d_.bundle.empty()) {
    std::error_code e1, e2;
    auto p = d_.bundle / kManifestName;
    auto size = std::filesystem::file_size(p, e1);
    auto time = std::filesystem::last_write_time(p, e2);
    if (!e1 && !e2)
      key = fmt::format("{}:{}", size, time.time_since_epoch().count());
  }
  // A failed parse is cached as well and repeated until the file changes. An empty key does not
  // match, so a missing manifest is looked for on every call and found as soon as it is put in
  // place.
  if (!key.empty() && key == manifest_key_) return {manifest_, manifest_err_};
  auto m = LoadManifest(d_.bundle, jar);
  manifest_key_ = key;
  // Both are cleared first, so a manifest that has become bad does not leave the previous one
  // beside the new error.
  manifest_.reset();
  manifest_err_.reset();
  if (m)
    manifest_ = std::make_shared<const Manifest>(std::move(*m));
  else
    manifest_err_ = m.error();
  return {manifest_, manifest_err_};
}

// The caller must hold mu_. The room is created on first use, so the reference is valid for any
// name, even one that is no server.
Service::Room& Service::RoomLocked(const std::string& name) {
  auto& r = rooms_[name];
  if (!r) {
    r = std::make_unique<Room>();
    r->name = name;
  }
  return *r;
}

void Service::Log(const std::string& name, const std::string& text) {
  if (d_.instances) d_.instances->Log(name, "[Quarvane] 伙伴：" + text);
}

void Service::MarkRestart(const std::string& name) {
  std::lock_guard l(mu_);
  RoomLocked(name).restart = true;
}

// Collects the ports a new companion port must avoid. The voice bridge's port counts for every
// server, this one included, but the companion's own port counts for the other servers alone, so a
// server may keep the port it has. If server A has companion port 25600 and bridge port 25601, a
// check for A finds 25600 free and 25601 taken. The set is a snapshot copied into the returned
// function.
std::function<bool(int)> Service::PortsInUse(const std::string& name) {
  std::set<int> taken;
  if (d_.instances) {
    for (const auto& n : d_.instances->Names()) {
      auto info = d_.instances->Info(n);
      if (!info) continue;
      if (auto vb = bridge::ReadConfig(info->dir); vb && vb->port > 0) taken.insert(vb->port);
      if (n == name) continue;
      if (auto c = ReadConfig(info->dir); c && c->exists && c->port > 0) taken.insert(c->port);
    }
  }
  return [taken](int p) { return taken.count(p) > 0; };
}

// Makes sure an enabled mod has a complete config and a port before the server reads it. A failed
// write is logged and not reported to the caller. The time is noted only when the file changed.
void Service::BeforeStart(const std::string& name) {
  if (!d_.instances) return;
  auto info = d_.instances->Info(name);
  if (!info) return;
  auto cfg = ReadConfig(info->dir);
  if (!cfg || !cfg->enabled) return;
  auto r = EnsureConfig(info->dir, PortsInUse(name));
  if (!r) {
    Log(name, "写伙伴模组的配置失败：" + r.error().message);
    return;
  }
  if (r->changed) {
    std::lock_guard l(mu_);
    RoomLocked(name).settled = SysClock::now();
  }
}

// Start and stop events drive the links. The restart mark is cleared in its own scope, because
// Ensure takes mu_ itself.
void Service::HandleEvent(const events::Event& e) {
  const std::string& name = e.Get("instance");
  if (name.empty()) return;
  if (e.type == events::kInstanceStart) {
    {
      std::lock_guard l(mu_);
      RoomLocked(name).restart = false;
    }
    Ensure(name);
  } else if (e.type == events::kInstanceStop || e.type == events::kInstanceCrash) {
    Drop(name, "服务器已停止", true);
  }
}

// May be called repeatedly: a server that is stopped, unknown or has the companion disabled is
// left alone, and one that already has a link gets no second one.
void Service::Ensure(const std::string& name) {
  if (!d_.instances) return;
  auto info = d_.instances->Info(name);
  if (!info || info->status == "stopped") return;
  auto cfg = ReadConfig(info->dir);
  if (!cfg || !cfg->enabled) return;
  std::shared_ptr<Link> link;
  std::shared_ptr<Client> existing;
  {
    // The new link is put into the room under the same lock that found the place empty, so two
    // callers at once cannot both start a connection.
    std::lock_guard l(mu_);
    Room& r = RoomLocked(name);
    if (r.link) {
      existing = r.link->c;
    } else {
      link = std::make_shared<Link>(loop_->io());
      r.link = link;
    }
  }
  // An existing link may have no client yet because its server is not running; its coroutine is
  // polling then, and there is nothing to nudge.
  if (existing) existing->Nudge();
  if (link) StartLink(name, info->dir, link);
}

// Asks a link to end, without waiting. The reason is stored before the stop is posted, so the
// coroutine finds it once it sees the flag. The flag and the timer are touched through post
// because they belong to the loop thread.
void Service::FireStop(const std::shared_ptr<Link>& link, const std::string& reason) {
  {
    std::lock_guard l(link->mu);
    link->reason = reason;
  }
  asio::post(loop_->io(), [link] {
    link->stop = true;
    link->sig.cancel();
  });
}

// Runs one link from first poll to the end. While the server is starting, the coroutine looks at
// it once per tick; once it runs, the client is started and the coroutine sleeps until a stop or
// the client's own end. If the server is found stopped before that, the link removes itself.
void Service::StartLink(const std::string& name, const std::filesystem::path& dir,
                        std::shared_ptr<Link> link) {
  auto wait = [link]() -> asio::awaitable<void> {
    // Sleeps until someone cancels the timer. The cancellation comes back as an error code and is
    // ignored, so callers must loop on their flag. Flags are set on this same thread before the
    // cancel, which leaves no gap between a check and the sleep.
    link->sig.expires_at(std::chrono::steady_clock::time_point::max());
    error_code ec;
    co_await link->sig.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto run = [this, name, dir, link, wait]() -> asio::awaitable<void> {
    for (;;) {
      if (link->stop) break;
      auto info = d_.instances->Info(name);
      if (!info || info->status == "stopped") break;
      if (info->status == "running") {
        SysClock::time_point settled;
        {
          std::lock_guard l(mu_);
          settled = RoomLocked(name).settled;
        }
        Options o;
        o.dir = dir;
        o.name = d_.client_name;
        // A config write counts as recent for 10 seconds: one made 4 seconds ago is passed on, one
        // made 11 seconds ago is not.
        if (settled != SysClock::time_point{} &&
            SysClock::now() - settled <= std::chrono::seconds(10))
          o.settle = settled;
        o.on_welcome = [this, name](const Welcome& w) { OnWelcome(name, w); };
        o.on_event = [this, name](const Event& e) { OnEvent(name, e); };
        o.on_status = [this, name](const std::vector<Companion>& l) { OnStatus(name, l); };
        // Weak: the client keeps its options, and the link keeps the client.
        o.on_down = [this, name, weak = std::weak_ptr<Link>(link)](const Error& e) {
          if (auto l = weak.lock()) OnDown(name, l, e);
        };
        o.logf = [this, name](const std::string& line) {
          if (d_.logf) d_.logf("[" + name + "] " + line);
        };
        if (d_.client_opts) d_.client_opts(o);
        auto c = Client::Start(*loop_, o);
        {
          // Published under mu_, as ClientOf, LiveClient and Status read it from other threads.
          std::lock_guard l(mu_);
          link->c = c;
        }
        // The link owns the client and the client owns this callback, so a strong pointer here
        // would tie the two into a cycle.
        c->OnDone([weak = std::weak_ptr<Link>(link)] {
          if (auto l = weak.lock()) {
            l->client_done = true;
            l->sig.cancel();
          }
        });
        while (!link->stop && !link->client_done) co_await wait();
        if (link->stop) {
          std::string reason;
          {
            std::lock_guard l(link->mu);
            reason = link->reason;
          }
          // The link counts as done only after the client has really ended, so Drop's wait covers
          // the client too.
          c->Halt(reason);
          while (!link->client_done) co_await wait();
        } else {
          // The client gave up by itself. The link stays in the room until it is dropped, so
          // Status can still read the client's final state and Ensure does not start another
          // connection over it.
          if (auto e = c->Err()) Log(name, "连不上伙伴模组：" + e->message);
          while (!link->stop) co_await wait();
        }
        break;
      }
      // Not running yet. A stop cancels this wait as well, so it need not last a full tick.
      link->sig.expires_after(d_.tick);
      error_code ec;
      co_await link->sig.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    {
      std::lock_guard l(mu_);
      Room& r = RoomLocked(name);
      // Drop may already have taken this link out and Ensure may have put in a new one, which must
      // stay.
      if (r.link == link) r.link.reset();
      link->c.reset();
    }
    {
      // Set under the mutex that Drop waits with, so the wake-up cannot fall between its check and
      // its wait.
      std::lock_guard l(link->mu);
      link->done = true;
    }
    link->cv.notify_all();
  };
  // The lambda itself is passed, not the result of calling it: co_spawn keeps its own copy alive
  // as long as the coroutine runs. With run() the captures would die when this function returns.
  asio::co_spawn(loop_->io(), run, asio::detached);
}

// Takes the link out of the room first, so nobody picks up its client again, then stops it and
// waits up to 20 seconds. With reset, everything learned from the mod is forgotten, even when
// there was no link; the event log, the restart mark and the config time stay.
void Service::Drop(const std::string& name, const std::string& reason, bool reset) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard l(mu_);
    Room& r = RoomLocked(name);
    link = std::move(r.link);
    r.link.reset();
    if (reset) {
      r.welcome.reset();
      r.session.clear();
      r.mod_cfg.reset();
      r.down.clear();
      r.comps.clear();
      r.origins.clear();
      r.early.clear();
    }
  }
  if (!link) return;
  FireStop(link, reason);
  // The coroutine needs this very thread to finish, so waiting here would block until the timeout.
  if (loop_->InLoop()) return;
  std::unique_lock l(link->mu);
  link->cv.wait_for(l, std::chrono::seconds(20), [&] { return link->done; });
}

// Ends a link without waiting, and only while it is still the room's current one, so a late call
// cannot take down its successor.
void Service::DropLink(const std::string& name, const std::shared_ptr<Link>& link,
                       const std::string& reason) {
  {
    std::lock_guard l(mu_);
    Room& r = RoomLocked(name);
    if (r.link != link) return;
    r.link.reset();
  }
  FireStop(link, reason);
}

// Names are gathered first because Drop takes mu_ itself. Links end one after another, so three
// that do not respond can take 60 seconds. A second call, such as the destructor's, finds no links
// left to drop.
void Service::Shutdown(const std::string& reason) {
  std::vector<std::string> names;
  {
    std::lock_guard l(mu_);
    for (const auto& [n, r] : rooms_)
      if (r->link) names.push_back(n);
  }
  for (const auto& n : names) Drop(n, reason, false);
}

// The strong pointers keep the services alive during their shutdown, and all_mu is released first
// because a shutdown can take long.
void Service::ShutdownAll(const std::string& reason) {
  std::vector<std::shared_ptr<Service>> list;
  {
    std::lock_guard l(all_mu);
    for (auto& w : all_services)
      if (auto s = w.lock()) list.push_back(s);
  }
  for (auto& s : list) s->Shutdown(reason);
}

// Null when there is no link, and also while a link still waits for its server to run.
std::shared_ptr<Client> Service::ClientOf(const std::string& name) {
  std::lock_guard l(mu_);
  Room& r = RoomLocked(name);
  return r.link ? r.link->c : nullptr;
}

// The client is null unless it is live at this moment; the room pointer is set in both cases. The
// lock ends with the call, so callers lock again to read the room and must allow for changes in
// between.
std::pair<std::shared_ptr<Client>, Service::Room*> Service::LiveClient(const std::string& name) {
  std::lock_guard l(mu_);
  Room& r = RoomLocked(name);
  if (r.link && r.link->c && r.link->c->Live()) return {r.link->c, &r};
  return {nullptr, &r};
}

// Sorts a disconnect into expected or not. The server's status decides first, then the reason in
// the mod's own closing message. An expected end is logged as info and gives up the link; any
// other is a warning, and the link stays so that the client can reconnect.
void Service::OnDown(const std::string& name, const std::shared_ptr<Link>& link, const Error& err) {
  std::string word;
  // Without an instance list this stands in as a failed lookup, which leaves the decision to the
  // mod's closing message.
  auto info = d_.instances ? d_.instances->Info(name) : Result<InstInfo>(Fail(NotFound("")));
  if (info && info->status == "stopping")
    word = "服务器正在关闭";
  else if (info && info->status == "stopped")
    word = "服务器已经停了";
  else if (const Error* e = FindEnd(err); e && e->data.value("reason", "") == "服务器正在关闭")
    word = "服务器正在关闭";
  {
    std::lock_guard l(mu_);
    Room& r = RoomLocked(name);
    r.down = err.message;
    if (!word.empty())
      r.AddEvent({}, "disconnected", 0, "", "info",
                 word + "，和伙伴模组的连接断开了（伙伴留在世界里，下次开服自动接管）");
    else
      r.AddEvent({}, "disconnected", 0, "", "warn",
                 "和伙伴模组的连接断开了：" + err.message + "（伙伴和任务还在游戏里，会自动重连）");
  }
  if (word.empty()) return;
  // DropLink fits here because it acts on this link alone and does not wait for the coroutine.
  if (link->c) link->c->Halt(word);
  DropLink(name, link, word);
}

// ---- event intake -------------------------------------------------------------------------

void Service::OnWelcome(const std::string& name, const Welcome& w) {
  // A welcome is a full snapshot and replaces the companions held so far.
  std::lock_guard l(mu_);
  Room& r = RoomLocked(name);
  // Another session means the remembered task ids are void. Kept, an old id could match a new task
  // and notify the wrong player.
  if (!r.session.empty() && r.session != w.session) {
    r.origins.clear();
    r.early.clear();
  }
  // Must be worked out before welcome and down change below. A repeated welcome with no disconnect
  // before it adds no "connected" entry.
  bool first = !r.welcome || !r.down.empty();
  r.welcome = w;
  r.session = w.session;
  r.down.clear();
  r.mod_cfg = w.config;
  r.comps.clear();
  for (const auto& c : w.companions) r.comps[c.id] = c;
  if (first)
    r.AddEvent({}, "connected", 0, "", "info",
               fmt::format("连上了伙伴模组 {}（PlayerEngine {}），现有 {} 个伙伴", w.mod,
                           w.player_engine, w.companions.size()));
  // Tasks that ended while the connection was down show up as the last result in this snapshot;
  // the suffix tells the reader so.
  SettleLocked(name, r, w.companions, "（断开期间结束的）");
}

// Also a full list, so a companion missing from it is gone. Settling here catches a finish whose
// own event did not arrive.
void Service::OnStatus(const std::string& name, const std::vector<Companion>& list) {
  std::lock_guard l(mu_);
  Room& r = RoomLocked(name);
  r.comps.clear();
  for (const auto& c : list) r.comps[c.id] = c;
  SettleLocked(name, r, list, "");
}

// Reports tasks whose end is visible only in a companion's last result. The caller holds mu_. The
// same result can come again with later lists, so the origin is erased when it is used: whichever
// of this and OnEvent sees the finish first reports it, and the other finds nothing.
void Service::SettleLocked(const std::string& name, Room& r, const std::vector<Companion>& list,
                           const std::string& suffix) {
  for (const auto& c : list) {
    if (!c.last_result || !c.last_result->task) continue;
    auto it = r.origins.find(c.last_result->task->id);
    if (it == r.origins.end()) continue;
    Origin o = it->second;
    r.origins.erase(it);
    // Rebuilt as an event so that the wording and the notice are the same as for a finish received
    // directly.
    Event e;
    e.event = "task_finished";
    e.companion = c.id;
    const auto& lr = *c.last_result;
    e.task = lr.task;
    e.result = lr.result;
    e.detail = lr.detail;
    e.seconds = lr.seconds;
    e.pos = lr.pos;
    e.have = lr.have;
    e.gained = lr.gained;
    e.want = lr.want;
    e.killed = lr.killed;
    e.given = lr.given;
    auto k = KnownResult(e.result);
    bool warn = k == "failed" || k == "timeout" || k == "incomplete";
    r.AddEvent({}, "task_finished", c.id, c.name, warn ? "warn" : "info",
               "「" + c.name + "」" + ResultText(e) + suffix);
    FinishLocked(name, c.name, o, e);
  }
}

// Queues the notice for the player who asked. Callers hold mu_ and nmu_ is taken inside it, so
// code holding nmu_ must not go for mu_. Cancelled or superseded tasks and requests without a
// player give no notice.
void Service::FinishLocked(const std::string& name, const std::string& comp_name,
                           const Origin& origin, const Event& e) {
  auto r = KnownResult(e.result);
  if (r == "cancelled" || r == "superseded" || !d_.on_finish || origin.player.empty()) return;
  Finished f{name, origin,       comp_name, e.task ? e.task->id : 0, e.task ? e.task->op : "",
             r,    ResultText(e)};
  {
    std::lock_guard l(nmu_);
    // With 256 waiting, the new notice is dropped, since blocking here would hold up everything
    // that needs mu_.
    if (notify_.size() >= 256) return;
    notify_.push_back(std::move(f));
  }
  ncv_.notify_all();
}

// Applies one event to the room and adds a line to its log, all under mu_. Kinds not listed below
// change nothing.
void Service::OnEvent(const std::string& name, const Event& e) {
  std::lock_guard l(mu_);
  Room& r = RoomLocked(name);
  std::string shown;
  // The name is settled before the branches, because "removed" erases the entry it comes from.
  // With no name anywhere, companion 3 is shown as "3 号伙伴".
  if (auto it = r.comps.find(e.companion); it != r.comps.end() && !it->second.name.empty())
    shown = it->second.name;
  else if (!e.name.empty())
    shown = e.name;
  else if (e.info && !e.info->name.empty())
    shown = e.info->name;
  else
    shown = fmt::format("{} 号伙伴", e.companion);
  auto now = SysClock::now();
  const std::string& k = e.event;
  if (k == "spawned" || k == "adopted") {
    if (!e.info) return;
    r.comps[e.info->id] = *e.info;
    std::string text =
        (k == "spawned" ? "刷出了伙伴「" : "接管了世界里的伙伴「") + e.info->name + "」";
    if (!e.info->owner.empty()) text += "（主人 " + e.info->owner + "）";
    r.AddEvent(now, k, e.info->id, e.info->name, "info", text);
  } else if (k == "removed") {
    r.comps.erase(e.companion);
    // A reason not in this list is shown as the mod sent it.
    std::string why = e.reason == "despawn"     ? "Quarvane 移除的"
                      : e.reason == "died"      ? "死了"
                      : e.reason == "discarded" ? "被命令或别的模组清掉了"
                      : e.reason == "lost"      ? "重启后世界里找不到了"
                                                : e.reason;
    r.AddEvent(now, k, e.companion, shown, "info", "伙伴「" + shown + "」没了" + Bracketed(why));
  } else if (k == "died") {
    std::string text = "「" + shown + "」死了";
    if (!e.cause.empty()) text += "：" + e.cause;
    text += "，背包里的东西掉在了原地";
    if (e.pos) text += "（" + PosText(e.pos->dim, e.pos->x, e.pos->y, e.pos->z) + "）";
    r.AddEvent(now, k, e.companion, shown, "warn", text);
  } else if (k == "stuck") {
    std::string why = e.reason == "no_progress" ? "30 秒几乎没动"
                      : e.reason == "nodig" ? "要拆或放禁挖区域里的方块，绕不过去"
                                            : e.reason;
    std::string text = "「" + shown + "」卡住了：" + why;
    if (!e.detail.empty()) text += Bracketed(e.detail);
    r.AddEvent(now, k, e.companion, shown, "warn", text);
  } else if (k == "task_started") {
    if (!e.task) return;
    // Keeps the companion's state current between two full status lists.
    if (auto it = r.comps.find(e.companion); it != r.comps.end()) {
      it->second.task = e.task;
      it->second.state = "busy";
    }
    r.AddEvent(now, k, e.companion, shown, "info", "「" + shown + "」开始" + TaskTitle(&*e.task));
  } else if (k == "task_finished") {
    if (auto it = r.comps.find(e.companion); it != r.comps.end()) {
      auto& c = it->second;
      // Idle only if the finished task is the one on record. When task 8 is already running and
      // the end of task 7 comes late, the companion stays busy with 8, though the last result
      // becomes that of 7.
      if (c.task && e.task && c.task->id == e.task->id) {
        c.task.reset();
        c.state = "idle";
      }
      c.last_result = e.AsResult();
    }
    auto kr = KnownResult(e.result);
    bool warn = kr == "failed" || kr == "timeout" || kr == "incomplete";
    r.AddEvent(now, k, e.companion, shown, warn ? "warn" : "info",
               "「" + shown + "」" + ResultText(e));
    if (e.task) {
      auto it = r.origins.find(e.task->id);
      if (it != r.origins.end()) {
        Origin o = it->second;
        r.origins.erase(it);
        FinishLocked(name, shown, o, e);
      } else {
        // No origin is known: either Act has not handled the reply yet or the task was not asked
        // for through it. Keeping the event covers the first case.
        r.early[e.task->id] = e;
        // Tasks nobody claims would pile up, so beyond 50 the entry with the smallest task id
        // goes.
        if (r.early.size() > 50) r.early.erase(r.early.begin());
      }
    }
  } else if (k == "config_applied") {
    if (!e.config) return;
    r.mod_cfg = e.config;
    if (e.config->problems.empty())
      r.AddEvent(now, k, 0, "", "info", "伙伴模组读到了新的配置");
    else
      r.AddEvent(now, k, 0, "", "warn",
                 "伙伴模组读到了新的配置，有没生效的条目：" + Joined(e.config->problems, "；"));
  }
}

// ---- actions for the in-game chat AI ------------------------------------------------------

namespace {

// An action with the arguments it may carry; Act copies these and drops the others.
struct OpSpec {
  const char* op;
  std::vector<const char*> args;
};
const std::vector<OpSpec>& OpTable() {
  static const std::vector<OpSpec> t = {
      {"status", {"companion", "inventory"}},
      {"collect", {"companion", "item", "count", "timeout"}},
      {"follow", {"companion", "player", "timeout"}},
      {"goto", {"companion", "x", "y", "z", "timeout"}},
      {"attack", {"companion", "mob", "count", "duration", "radius", "timeout"}},
      {"give", {"companion", "item", "count", "player", "fetch", "timeout"}},
      {"stop", {"companion", "all"}},
      {"say", {"companion", "text", "to"}},
  };
  return t;
}

// The actions whose reply may name a task to follow to its end. "status", "stop" and "say" start
// none here.
bool IsTaskOp(const std::string& op) {
  return op == "attack" || op == "follow" || op == "collect" || op == "give" || op == "goto";
}

std::string CompNames(const std::vector<Companion>& list) {
  std::vector<std::string> n;
  for (const auto& c : list) n.push_back(c.name);
  return Joined(n, "、");
}

// Finds the companion meant by an argument. A missing, null or blank one falls back to the
// companion of the origin, then to the single one there is; with several left, the error lists
// their names so that the caller can choose. Names are compared trimmed and without regard to
// case.
Result<Companion> Resolve(const std::vector<Companion>& list, const Json* v,
                          const std::string& origin) {
  if (list.empty())
    return Fail(BadRequest("现在一个伙伴都没有：先在 Quarvane 的「扩展 → AI 伙伴」里刷出一个"));
  if (!v || v->is_null() || (v->is_string() && TrimSpace(v->get<std::string>()).empty())) {
    std::string o = Lower(TrimSpace(origin));
    if (!o.empty())
      for (const auto& c : list)
        if (Lower(c.name) == o) return c;
    if (list.size() == 1) return list[0];
    return Fail(BadRequest(
        fmt::format("现在有 {} 个伙伴（{}），要说清楚是哪一个", list.size(), CompNames(list))));
  }
  if (v->is_string()) {
    std::string t = Lower(TrimSpace(v->get<std::string>()));
    for (const auto& c : list)
      if (Lower(c.name) == t) return c;
    return Fail(BadRequest(
        fmt::format("没有叫「{}」的伙伴，现有：{}", v->get<std::string>(), CompNames(list))));
  }
  if (v->is_number()) {
    // Fractions are cut off, so 3.0 finds number 3, and so does 3.7.
    int64_t id = v->is_number_float() ? static_cast<int64_t>(v->get<double>()) : v->get<int64_t>();
    for (const auto& c : list)
      if (c.id == id) return c;
    return Fail(BadRequest(fmt::format("没有编号是 {} 的伙伴", id)));
  }
  return Fail(BadRequest("companion 要写伙伴的名字或编号"));
}

}  // namespace

LiveInfo Service::Live(const std::string& inst) {
  auto [c, room] = LiveClient(inst);
  LiveInfo out;
  if (!c) return out;
  std::lock_guard l(mu_);
  // LiveClient has released the lock, and a Drop in between may have cleared the welcome.
  if (!room->welcome) return out;
  out.companions = room->Sorted();
  out.ops = room->welcome->ops;
  out.live = true;
  return out;
}

// Checks the action against the table and against what the connected mod offers, filters the
// arguments, picks the companion and sends the request. Trouble before or during the request is an
// error; a refusal by the mod is a normal result with ok false.
Result<ActResult> Service::Act(const Context& ctx, const std::string& inst, const std::string& op,
                               const Json& args, const Origin& origin) {
  const OpSpec* spec = nullptr;
  for (const auto& s : OpTable())
    if (op == s.op) spec = &s;
  if (!spec) return Fail(BadRequest("伙伴没有「" + op + "」这个动作"));
  auto [c, room] = LiveClient(inst);
  if (!c) return Fail(Conflict("现在没连着伙伴模组（服务器没开、伙伴没启用，或者正在重连）"));
  std::vector<std::string> ops;
  std::vector<Companion> list;
  {
    std::lock_guard l(mu_);
    if (room->welcome) ops = room->welcome->ops;
    list = room->Sorted();
  }
  if (!Contains(ops, op))
    return Fail(BadRequest("这个伙伴模组不支持「" + op + "」（可能要更新模组）"));
  Json sent = Json::object();
  // A null counts as not given.
  for (const char* a : spec->args) {
    if (args.is_object() && args.contains(a) && !args[a].is_null()) sent[a] = args[a];
  }
  if (op == "give" && sent.contains("item") && sent["item"].is_string()) {
    std::string t = TrimSpace(sent["item"].get<std::string>());
    // The prefix has 10 characters: "minecraft:oak_log" becomes "oak_log". The bare prefix is left
    // as it is, and so are other namespaces.
    if (t.rfind("minecraft:", 0) == 0 && t.size() > 10) sent["item"] = t.substr(10);
  }
  std::optional<Companion> target;
  // Stopping everyone needs no target. In every other case "all" is removed and the companion,
  // given by name, number or not at all, is replaced by its id.
  if (!(op == "stop" && sent.contains("all") && sent["all"].is_boolean() &&
        sent["all"].get<bool>())) {
    sent.erase("all");
    // Points into sent, so Resolve must be done with it before "companion" is overwritten below.
    const Json* v = sent.contains("companion") ? &sent["companion"] : nullptr;
    auto r = Resolve(list, v, origin.companion);
    if (!r) return Fail(r.error());
    target = *r;
    sent["companion"] = r->id;
  }
  auto resp = c->Request(ctx, op, sent);
  if (!resp) return Fail(resp.error());
  ActResult out;
  out.reply = *resp;
  out.ok = resp->ok;
  out.code = resp->code;
  out.error = resp->error;
  out.companion = target;
  out.sent = sent;
  if (!out.ok && out.error.empty()) out.error = CodeName(out.code);
  if (out.ok && IsTaskOp(op)) {
    Json body = resp->Body();
    if (body.is_object() && body.contains("task")) {
      if (auto t = TaskRefFrom(body["task"]); t && body["task"].is_object()) {
        out.task = t;
        std::lock_guard l(mu_);
        // The finish may have overtaken the reply. Looking in early and storing the origin happen
        // under one lock, so OnEvent sees either neither step or both: the finish is found here,
        // or OnEvent finds the origin later.
        auto it = room->early.find(t->id);
        if (it != room->early.end()) {
          Event ev = it->second;
          room->early.erase(it);
          FinishLocked(inst, target ? target->name : "", origin, ev);
        } else {
          room->origins[t->id] = origin;
        }
      }
    }
  }
  return out;
}

// ---- page state and commands ----------------------------------------------------------------

namespace {

// Tells whether the mod runs with what the file says, whatever the order of entries. Denied names
// are compared as sorted lists, zones as sets of keys.
bool SameConfig(const Config& f, const ModConfig& m) {
  if (f.max_companions != m.max_companions) return false;
  auto a = f.attack_deny, b = m.attack_deny;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) return false;
  // Corners are put in order first, so a zone from 10 to 2 equals one from 2 to 10. The separator
  // keeps fields apart: name "ab" with dimension "c" differs from "a" with "bc".
  auto key = [](const Zone& z) {
    std::string k = z.name + "\x1f" + z.dim;
    for (int i = 0; i < 3; ++i)
      k += fmt::format("\x1f{}\x1f{}", std::min(z.min[i], z.max[i]), std::max(z.min[i], z.max[i]));
    return k;
  };
  std::set<std::string> x, y;
  for (const auto& z : f.zones) x.insert(key(z));
  for (const auto& z : m.zones) y.insert(key(z));
  return x == y;
}

}  // namespace

// Puts together everything the page shows. An unknown server or an unreadable config is an error;
// a manifest that cannot be loaded merely leaves the client list empty.
Result<OJson> Service::Status(const std::string& name) {
  if (!d_.instances) return Fail(NotFound("服务器「" + name + "」不存在"));
  auto info = d_.instances->Info(name);
  if (!info) return Fail(Coded(404, info.error()));
  OJson v = OJson::object();
  v["inst"] = info->name.empty() ? name : info->name;
  v["serverStatus"] = info->status;
  v["online"] = info->online;
  OJson install = InstallView(*info);
  v["install"] = install;
  OJson client = OJson::array();
  auto [m, merr] = GetManifest();
  if (m && install.value("supported", false)) {
    for (const auto& row : m->jars) {
      // Loader and game version must both match exactly for a row to tell players what to install.
      if (row.loader != info->core || row.minecraft != info->mc) continue;
      OJson mod = {{"id", m->mod.id},
                   {"name", m->mod.name},
                   {"version", m->mod.version},
                   {"file", row.install_name},
                   {"required", row.client == "required"},
                   {"license", m->mod.license}};
      client.push_back(mod);
      for (const auto& d : row.dependencies) {
        OJson dm = {{"id", d.mod_id},
                    {"name", d.name},
                    {"version", d.modrinth.tested.mod_version},
                    {"file", d.modrinth.tested.file},
                    {"required", d.side == "both"}};
        dm["page"] = "https://modrinth.com/mod/" + d.modrinth.slug + "/version/" +
                     d.modrinth.tested.version_id;
        dm["license"] = d.license;
        client.push_back(dm);
      }
    }
  }
  v["client"] = client;
  auto cfg = ReadConfig(info->dir);
  if (!cfg) return Fail(Wrap("读伙伴模组的配置失败：", cfg.error(), 500));
  OJson settings = ConfigJSON(*cfg);
  OJson link = OJson::object();
  OJson comps = OJson::array();
  OJson evs = OJson::array();
  bool restart;
  std::optional<State> st;
  std::optional<Welcome> welcome;
  std::optional<ModConfig> applied;
  {
    // The room is copied in one locked pass, so companions, events and applied config belong to
    // the same moment.
    std::lock_guard l(mu_);
    Room& r = RoomLocked(name);
    restart = r.restart;
    std::shared_ptr<Client> c = r.link ? r.link->c : nullptr;
    // Newest first, while the room stores them oldest first.
    for (auto it = r.events.rbegin(); it != r.events.rend(); ++it) {
      OJson e = {{"t", Rfc3339(it->t)}, {"event", it->event}};
      // Zero marks an entry about the connection or the config, not about a companion.
      if (it->companion) e["companion"] = it->companion;
      if (!it->name.empty()) e["name"] = it->name;
      e["level"] = it->level;
      e["text"] = it->text;
      evs.push_back(e);
    }
    if (r.welcome) {
      welcome = r.welcome;
      // c2 is a copy, so mapping unknown states and results for the page leaves the room's values
      // as the mod sent them.
      for (auto c2 : r.Sorted()) {
        c2.state = KnownState(c2.state);
        if (c2.last_result) c2.last_result->result = KnownResult(c2.last_result->result);
        comps.push_back(c2);
      }
      applied = r.mod_cfg;
    }
    if (c) st = c->GetState();
  }
  std::string state;
  // A disabled config outranks any connection. "waiting" means there is no client yet, "failed"
  // that the client has stopped though the companion is still enabled; phases not named here count
  // as connecting.
  if (!cfg->enabled)
    state = "off";
  else if (!st)
    state = "waiting";
  else if (st->phase == "live")
    state = "live";
  else if (st->phase == "retrying")
    state = "retrying";
  else if (st->phase == "stopped")
    state = "failed";
  else
    state = "connecting";
  link["state"] = state;
  link["since"] = Rfc3339(st ? st->since : SysClock::time_point{});
  if (st && !st->addr.empty()) link["addr"] = st->addr;
  if (st && state != "live" && !st->last_error.empty()) link["error"] = st->last_error;
  if (st && st->busy) link["busy"] = true;
  // The room can still hold a welcome from an earlier connection, which says nothing while no
  // client exists.
  if (state != "off" && state != "waiting" && welcome) {
    if (!welcome->mod.empty()) link["mod"] = welcome->mod;
    if (!welcome->player_engine.empty()) link["playerEngine"] = welcome->player_engine;
    if (!welcome->session.empty()) link["session"] = welcome->session;
    link["protocol"] = welcome->protocol;
    if (!welcome->ops.empty()) link["ops"] = welcome->ops;
    if (!welcome->features.empty()) link["features"] = welcome->features;
  }
  if (st && st->rtt_ms > 0) link["rttMs"] = st->rtt_ms;
  if (applied) settings["applied"] = *applied;
  // A difference is reported only while live, since otherwise the mod's last known config may be
  // outdated.
  settings["pending"] = state == "live" && applied && !SameConfig(*cfg, *applied);
  settings["defaultDeny"] = DefaultDeny();
  settings["maxLimit"] = kMaxCompanions;
  settings["maxZones"] = kMaxZones;
  if (state == "off" || state == "waiting") comps = OJson::array();
  v["settings"] = settings;
  v["link"] = link;
  v["companions"] = comps;
  v["events"] = evs;
  v["restart"] = restart;
  return v;
}

// Checks come first, so a refused request has written nothing. The patch is then written before
// the switch is handled: if switching fails, the patch stays. Success returns the whole fresh
// status.
Result<OJson> Service::SetSettings(const std::string& name, std::optional<bool> enabled,
                                   const Patch& in) {
  if (!d_.instances) return Fail(NotFound("服务器「" + name + "」不存在"));
  auto info = d_.instances->Info(name);
  if (!info) return Fail(Coded(404, info.error()));
  OJson view = InstallView(*info);
  if (!view.value("supported", false)) return Fail(BadRequest(view.value("reason", "")));
  // The view says why the mod cannot be supplied; switching on is still allowed when its first mod
  // entry is already in order. Switching off is not held up by this.
  if (enabled && *enabled && view.contains("notIncluded") &&
      (view["mods"].empty() || view["mods"][0].value("state", "") != "ok"))
    return Fail(Conflict(view["notIncluded"].get<std::string>()));
  if (enabled && *enabled && !view["mods"].empty() &&
      view["mods"][0].value("state", "") == "missing")
    return Fail(BadRequest("先装伙伴模组，再打开"));
  auto p = CheckPatch(in);
  if (!p) return Fail(Coded(400, p.error()));
  if (p->Changes()) {
    auto u = Update(info->dir, *p);
    if (!u) {
      if (u.error().status == 400) return Fail(u.error());
      return Fail(Wrap("写伙伴模组的配置失败：", u.error(), 500));
    }
    // Recorded so that a client started shortly afterwards gets the settle time.
    std::lock_guard l(mu_);
    RoomLocked(name).settled = SysClock::now();
  }
  if (enabled) {
    if (*enabled) {
      auto e = EnsureConfig(info->dir, PortsInUse(name));
      if (!e) return Fail(Wrap("写伙伴模组的配置失败：", e.error(), 500));
      {
        std::lock_guard l(mu_);
        RoomLocked(name).settled = SysClock::now();
      }
      // Connects at once if the server is up; otherwise its start event does so later.
      Ensure(name);
    } else {
      // The link is ended, with the wait in Drop, before the config is switched off.
      Drop(name, "Quarvane 关掉了伙伴", true);
      if (auto d = Disable(info->dir); !d)
        return Fail(Wrap("写伙伴模组的配置失败：", d.error(), 500));
    }
  }
  return Status(name);
}

// Length is counted in code points, not bytes: "小明" takes 6 bytes and counts as 2. Spaces include
// the Unicode ones, and the marks refused are those that would break "@name" in chat, in both
// their ASCII and full-width forms where listed.
qv::Status Service::CheckName(const std::string& name) {
  std::u32string cps;
  for (size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    size_t n = utf8::Decode(name, i, &cp);
    // A malformed byte counts as one replacement character; moving on by one byte keeps the loop
    // from standing still.
    if (n == 0) cp = 0xFFFD, n = 1;
    cps.push_back(cp);
    i += n;
  }
  if (cps.empty() || cps.size() > 16) return Fail(BadRequest("伙伴的名字要 1–16 个字"));
  static const std::u32string kBad = U"\"@＠/／、:：,，<>\\§";
  for (char32_t c : cps) {
    bool space = c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
                 c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                 c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    bool ctrl = c < 0x20 || (c >= 0x7F && c < 0xA0);
    if (space || ctrl || kBad.find(c) != std::u32string::npos)
      return Fail(BadRequest("伙伴的名字「" + name +
                             "」里有不能用的字符（空格、@、/、、、冒号、逗号、< > \" \\ "
                             "§）：玩家要在聊天里用「@名字」叫它"));
  }
  return Ok();
}

// Separates an unknown server (404) from one that is merely not connected (conflict). The returned
// pointer keeps the client object alive during the caller's request even if the link is dropped
// meanwhile.
Result<std::shared_ptr<Client>> Service::MustLive(const std::string& name) {
  if (!d_.instances) return Fail(NotFound("服务器「" + name + "」不存在"));
  auto info = d_.instances->Info(name);
  if (!info) return Fail(Coded(404, info.error()));
  auto [c, room] = LiveClient(name);
  if (!c) return Fail(Conflict("现在没连着伙伴模组：要先开服、打开伙伴，等连上以后再试"));
  return c;
}

namespace {

// Gives failures a status for the page: 400 when the mod refused the action, 502 when talking to
// it failed. Cancellation and deadline pass unchanged, so the caller can tell them apart.
Error OpErr(const Error& e) {
  if (e.Is(code::kOpError)) return Coded(400, e);
  if (e.Is(qv::code::kCanceled) || e.Is(qv::code::kDeadline)) return e;
  return Coded(502, e);
}

bool ValidPlayer(const std::string& p) {
  if (p.empty() || p.size() > 20) return false;
  return std::all_of(p.begin(), p.end(), [](char c) {
    // The cast is needed: isalnum is undefined for the negative values a plain char can have with
    // non-ASCII bytes.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
  });
}

// Turns both kinds of failure, no reply and a reply that refuses, into an error, so callers go on
// only with a successful response.
Result<Response> Call(Client& c, const Context& ctx, const std::string& op, const Json& args) {
  auto r = c.Request(ctx, op, args);
  if (!r) return Fail(OpErr(r.error()));
  if (!r->ok) return Fail(OpErr(OpError(op, *r)));
  return r;
}

// A missing key or one that is no list gives an empty result, and entries that are not integers
// are skipped.
std::vector<int64_t> Ids(const Json& body, const char* key) {
  std::vector<int64_t> out;
  if (body.is_object() && body.contains(key) && body[key].is_array())
    for (const auto& v : body[key])
      if (v.is_number_integer()) out.push_back(v.get<int64_t>());
  return out;
}

}  // namespace

// The names are checked before anything is sent, and an empty owner or near is left out of the
// request. The room is not changed here; the new companion enters it through the mod's event or
// next list.
Result<Companion> Service::Spawn(const Context& ctx, const std::string& inst,
                                 const std::string& name_in, const std::string& owner_in,
                                 const std::string& near_in) {
  std::string name = TrimSpace(name_in), owner = TrimSpace(owner_in), near = TrimSpace(near_in);
  if (auto st = CheckName(name); !st) return Fail(st.error());
  for (const auto& p : {owner, near})
    if (!p.empty() && !ValidPlayer(p))
      return Fail(BadRequest("玩家名「" + p + "」不对：要 1–20 个字母、数字、_、."));
  auto c = MustLive(inst);
  if (!c) return Fail(c.error());
  Json args = {{"name", name}};
  if (!owner.empty()) args["owner"] = owner;
  if (!near.empty()) args["near"] = near;
  auto r = Call(**c, ctx, "spawn", args);
  if (!r) return Fail(r.error());
  Json body = r->Body();
  // The mod said yes but sent no companion to return, which counts as a bad reply.
  if (!body.is_object() || !body.contains("info") || !body["info"].is_object())
    return Fail(Error(502, "伙伴模组的回复里没有伙伴的信息"));
  return CompanionFrom(body["info"]);
}

// "all" outweighs an id, and without it the id must be positive. The result lists what the mod
// says it removed; the room follows through the "removed" events.
Result<std::vector<int64_t>> Service::Despawn(const Context& ctx, const std::string& inst,
                                              int64_t id, bool all, bool drop) {
  if (!all && id <= 0) return Fail(BadRequest("要说清楚移除哪个伙伴（companion），或者 all"));
  auto c = MustLive(inst);
  if (!c) return Fail(c.error());
  Json args = {{"drop", drop}};
  if (all)
    args["all"] = true;
  else
    args["companion"] = id;
  auto r = Call(**c, ctx, "despawn", args);
  if (!r) return Fail(r.error());
  return Ids(r->Body(), "removed");
}

// Takes a plain id and leaves out the name lookup and fallbacks that Act applies to "stop".
Result<std::vector<int64_t>> Service::StopTasks(const Context& ctx, const std::string& inst,
                                                int64_t id, bool all) {
  if (!all && id <= 0) return Fail(BadRequest("要说清楚停下哪个伙伴（companion），或者 all"));
  auto c = MustLive(inst);
  if (!c) return Fail(c.error());
  Json args = Json::object();
  if (all)
    args["all"] = true;
  else
    args["companion"] = id;
  auto r = Call(**c, ctx, "stop", args);
  if (!r) return Fail(r.error());
  return Ids(r->Body(), "stopped");
}

// Looks with find, so asking about an unknown server creates no room. The answer is the last known
// state and does not require a live connection.
std::optional<Companion> Service::CompanionOf(const std::string& inst, int64_t id) {
  std::lock_guard l(mu_);
  auto it = rooms_.find(inst);
  if (it == rooms_.end()) return std::nullopt;
  auto c = it->second->comps.find(id);
  if (c == it->second->comps.end()) return std::nullopt;
  return c->second;
}

}  // namespace qv::companion
