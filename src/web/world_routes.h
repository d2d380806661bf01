// The world-import routes: scanning a world on this computer or an uploaded ZIP archive (the
// archive streamed straight into the world-upload folder), readmes, plans, running and
// cancelling an import, and a server's world status with its restore points.
#pragma once

namespace qv::web {

class Server;

void WorldRoutes(Server& s);

}  // namespace qv::web
