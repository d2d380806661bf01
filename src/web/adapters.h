// Binds the web server to the program's services: the operation registry, the global
// configuration, console buffers and the disk guard's free-space leases.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ops/registry.h"
#include "procutil/console.h"
#include "web/server.h"

namespace qv::web {

// The registry as the web layer calls it; the registry must outlive the adapter.
class RegistryOps final : public Operations {
 public:
  explicit RegistryOps(ops::Registry& reg) : reg_(reg) {}
  Status Check(const Caller& caller, std::string_view op) override;
  Result<nlohmann::ordered_json> Do(const Context& ctx, std::string_view op,
                                    const std::string& args, const Caller& caller) override;
  static ops::Caller ToOps(const Caller& c);

 private:
  ops::Registry& reg_;
};

// The LAN settings of the live configuration, and the compare-and-set of the password hash.
ConfigAccess AppConfigAccess();

// Subscribes to the console that `find` returns for a name; a null console is "服务器「%s」不存在",
// an error of `find` is answered as it is.
ConsoleLookup ConsoleLookupOf(
    std::function<Result<std::shared_ptr<procutil::Console>>(const std::string& name)> find);

// Shared free-space leases of the disk guard, with its default reserve and check interval.
SpaceLeaser DiskGuardLeaser();

}  // namespace qv::web
