/*
 * Assembles the registry: it opens the operation log, gathers the services in one shared Cat and
 * lets each group register its operations. The order of the calls is the order of the operations,
 * and some services must exist before the group that uses them. Hooks into the instance and tunnel
 * managers connect their own events to the catalog.
 */
#include "ops/catalog/catalog.h"

#include "app/datadir.h"
#include "inst/manager.h"
#include "modcart/modcart.h"
#include "ops/catalog/files.h"
#include "ops/catalog/cat.h"
#include "transfer/transfer.h"
#include "tunnel/tunnel.h"

namespace qv::catalog {

std::unique_ptr<ops::Registry> New(Env env) {
  std::filesystem::path dir = env.log_dir;
  if (dir.empty()) dir = app::DataDir() / "logs" / "ops";
  auto log = std::make_shared<ops::Log>(dir);
  log->max_months = 12;
  log->max_bytes = 20 * 1024 * 1024;
  auto reg = std::make_unique<ops::Registry>(log);
  reg->ttl = std::chrono::seconds(300);

  if (!env.tasks && env.mgr) env.tasks = &env.mgr->Tasks;
  auto c = std::make_shared<Cat>();
  c->env = std::move(env);
  c->reg = reg.get();
  c->log = log;

  c->AppOps();
  c->InstanceOps();
  c->transfer = c->env.transfer;
  if (!c->transfer && c->env.mgr && c->env.creator)
    c->transfer = std::make_shared<transfer::Service>(*c->env.mgr, *c->env.creator);
  c->TransferOps();
  c->BackupOps();
  c->PlayerOps();
  c->ResourceOps();
  c->McOps();
  c->TunnelOps();
  c->AccountOps();
  c->LogOps();
  c->AIOps();
  c->TroubleshootOps();
  c->FileOps();
  c->PortOps();
  c->PortSuggestOps();
  c->MusicOps();
  c->GameChatOps();
  c->CompanionOps();
  if (c->env.mgr)
    c->env.mgr->SetStartHook([w = std::weak_ptr<Cat>(c)](const std::string& name) {
      if (auto cat = w.lock()) cat->PrepareInstanceStart(name);
    });
  c->modcart = std::make_shared<modcart::Service>(app::DataDir() / "data" / "modcart", ModrinthAPI());
  c->ModcartOps();
  c->WorldOps();
  c->ToolboxOps();
  // Installed after the last operation: tunnels that follow their server are logged like a
  // person's actions, under the source "schedule".
  if (c->env.tunnels) {
    c->env.tunnels->SetGuardPort(c->env.port);
    // The hook holds a plain pointer, so the registry has to outlive the tunnel manager's calls to
    // it.
    c->env.tunnels->SetAutoHook([r = reg.get()](const tunnel::AutoAction& a) {
      ops::Caller caller{.src = "schedule", .actor = a.actor, .local = true};
      r->Record(caller, a.op, ops::ArgsOf(a.args), a.err ? &*a.err : nullptr, a.dur);
    });
  }
  return reg;
}

void Cat::InstanceOps() {
  TaskCancelOps();
  InstanceListOp();
  CreateOps();
  ImportOps();
  TaskViewOps();
  LifecycleOps();
  SettingsOps();
}

}  // namespace qv::catalog
