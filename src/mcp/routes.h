// The web server's MCP routes: POST, GET and DELETE "/mcp" (the service answers them itself),
// the settings operations under "/api/mcp" and the approval stream "/api/mcp/events".
#pragma once

#include <memory>

#include "mcp/service.h"

namespace qv::web {
class Server;
}

namespace qv::mcp {

// Registers nothing when there is no service.
void Routes(web::Server& s, std::shared_ptr<Service> svc);

}  // namespace qv::mcp
