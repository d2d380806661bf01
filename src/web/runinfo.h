// Facts of this run that start-up fixes before the web server starts and that others only read:
// whether the listener serves the LAN, and the boot id handed to the page.
#pragma once

#include <string>

namespace qv::web {

// Set once by start-up, before the operation catalog is built.
void SetLanActive(bool on);
bool LanActive();

// 16 lowercase hex digits, made once per process.
const std::string& BootID();

}  // namespace qv::web
