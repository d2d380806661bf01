/*
 * Connects the web layer's own types to the operations registry, the program's configuration, the
 * server consoles and the disk guard. Most of it hands out small function objects that the web
 * layer calls later, so what they capture decides how long a console subscription lives. Failures
 * are passed on with the error they came with.
 */
#include "web/adapters.h"

#include "app/config.h"
#include "base/log.h"
#include "diskguard/diskguard.h"

namespace qv::web {

ops::Caller RegistryOps::ToOps(const Caller& c) {
  ops::Caller o;
  o.src = c.source;
  o.actor = c.actor;
  o.session = c.session;
  o.local = c.local;
  return o;
}

Status RegistryOps::Check(const Caller& caller, std::string_view op) {
  return reg_.Check(ToOps(caller), op);
}

Result<nlohmann::ordered_json> RegistryOps::Do(const Context& ctx, std::string_view op,
                                               const std::string& args, const Caller& caller) {
  auto reply = reg_.Do(ctx, op, args, ToOps(caller));
  if (!reply) return Fail(reply.error());
  return std::move(reply->data);
}

ConfigAccess AppConfigAccess() {
  ConfigAccess a;
  a.get = [] {
    // Read afresh on each call, so a changed setting is seen the next time access is checked.
    app::Config c = app::GetConfig();
    return AccessConfig{c.listen_lan, c.access_password_hash};
  };
  a.replace_hash = [](const std::string& expect, const std::string& next) -> Status {
    auto r = app::UpdateConfig([&](app::Config& c) -> Status {
      // Compared and replaced inside one configuration update. If the hash is no longer the
      // expected one, it is kept and the call still returns Ok.
      if (c.access_password_hash == expect) c.access_password_hash = next;
      return Ok();
    });
    if (!r) return Fail(r.error());
    return Ok();
  };
  return a;
}

ConsoleLookup ConsoleLookupOf(
    std::function<Result<std::shared_ptr<procutil::Console>>(const std::string& name)> find) {
  return [find = std::move(find)](const std::string& name) -> Result<ConsoleSubscription> {
    // Starts as a successful null, so an empty `find` ends in the same "not found" answer as an
    // unknown name.
    Result<std::shared_ptr<procutil::Console>> found = nullptr;
    if (find) found = find(name);
    if (!found) return Fail(found.error());
    std::shared_ptr<procutil::Console> console = *found;
    if (!console) return Fail(NotFound(fmt::format("服务器「{}」不存在", name)));
    // Shared, because the functions below all work on this one subscription; it lives until the
    // last of them is gone.
    auto sub = std::make_shared<procutil::Subscription>(console->Subscribe());
    ConsoleSubscription out;
    out.backlog = std::move(sub->backlog);
    // the console is held too, so the queue outlives nothing it points into
    out.next = [sub, console](std::chrono::milliseconds d, std::stop_token stop) {
      return sub->NextBatch(d, stop);
    };
    out.next_events = [sub, console](std::chrono::milliseconds d, std::stop_token stop) {
      return sub->NextEvents(d, stop);
    };
    out.cancel = [sub, name] {
      // Said once, as the viewer leaves: a flood would otherwise log for every gap.
      uint64_t skipped = sub->Skipped();
      sub->Cancel();
      if (skipped > 0) {
        log::Printf("控制台 {} 的一位查看者跟不上输出，跳过了 {} 行（它看到的输出里标出了跳过的位置）",
                    name, skipped);
      }
    };
    out.leave = [sub]() -> std::string {
      // Lines skipped but not yet reported to the viewer become one last event; an empty string
      // means there is nothing to tell.
      uint64_t untold = sub->Leave();
      return untold > 0 ? procutil::SkipEvent(untold) : std::string();
    };
    out.on_ready = [sub](std::function<void()> f) { sub->OnReady(std::move(f)); };
    out.drain = [sub, console] { return sub->Drain(); };
    out.drain_events = [sub, console](std::size_t max) { return sub->DrainEvents(max); };
    return out;
  };
}

namespace {
class GuardLease final : public SpaceLease {
 public:
  explicit GuardLease(std::unique_ptr<diskguard::Lease> l) : lease_(std::move(l)) {}
  // Destroying the lease gives it back, so a holder has nothing to call.
  ~GuardLease() override { lease_->Close(); }
  Status Recheck() override { return lease_->Check(0); }

 private:
  std::unique_ptr<diskguard::Lease> lease_;
};
}  // namespace

SpaceLeaser DiskGuardLeaser() {
  return [](const std::filesystem::path& dir,
            std::uint64_t need) -> Result<std::unique_ptr<SpaceLease>> {
    diskguard::Options o;
    o.need = static_cast<std::int64_t>(need);
    o.shared = true;
    // A fresh Context, so the caller's cancellation or deadline does not reach this call.
    auto lease = diskguard::Acquire(Context(), dir, o);
    if (!lease) return Fail(lease.error());
    return std::unique_ptr<SpaceLease>(std::make_unique<GuardLease>(std::move(*lease)));
  };
}

}  // namespace qv::web
