// Stand-ins for two operations of the operations catalog (program information and shutdown),
// registered by start-up until the catalog itself registers them. Delete with the catalog.
#pragma once

#include <functional>

#include "ops/registry.h"

namespace qv::web {

struct InterimInfo {
  int port = 0;
  bool lan_active = false;
  std::function<void()> shutdown;
};

void RegisterInterimOps(ops::Registry& reg, InterimInfo info);

}  // namespace qv::web
