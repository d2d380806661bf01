// The troubleshooting route group: diagnosis, console tail, logs, crash reports, mods and
// configuration files of a server, its Java switch and restart, and the port suggestion and check.
#pragma once

namespace qv::web {

class Server;

void TroubleshootRoutes(Server& s);

}  // namespace qv::web
