// The in-game AI tab's routes: the settings view and its changes, the recognition test, the
// recent questions and the one-click whitelist.
#pragma once

namespace qv::web {

class Server;

void GameAIRoutes(Server& s);

}  // namespace qv::web
