// The tunnel-platform account routes of the tunnels page: connection state, the OpenFrp browser
// login, the SakuraFrp access key, overviews, sign-in and shop pages, and creating or importing
// platform tunnels. Each builds one argument object and names one operation.
#pragma once

namespace qv::web {

class Server;

void TunnelAccountRoutes(Server& s);

}  // namespace qv::web
