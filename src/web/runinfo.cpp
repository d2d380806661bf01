/*
 * Holds an atomic LAN flag, false until set, and a boot id drawn on the first BootID call.
 */
#include "web/runinfo.h"

#include <atomic>

#include "web/server.h"

namespace qv::web {

namespace {
std::atomic<bool> g_lan_active = false;
}  // namespace

void SetLanActive(bool on) { g_lan_active = on; }
bool LanActive() { return g_lan_active; }

const std::string& BootID() {
  static const std::string id = RandomHex(8);
  return id;
}

}  // namespace qv::web
