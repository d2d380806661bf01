// The mod cart's routes: search, the cart and its changes, jars uploaded from the computer, the
// dependency check, the installation into a server and the check of the installed mods.
#pragma once

namespace qv::web {

class Server;

void ModcartRoutes(Server& s);

}  // namespace qv::web
