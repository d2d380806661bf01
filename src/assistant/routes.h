// The web routes of the assistant (sessions, messages, stop and continue, the analysis preview,
// the event stream, what was sent) and of proposals (list, confirm, reject), as a route group of
// the web server.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "assistant/service.h"

namespace qv::web {
class Server;
}

namespace qv::assistant {

// `roots` gives the folders servers may be created in, for the host-only argument checks that a
// confirming person must pass.
std::function<void(web::Server&)> Routes(std::shared_ptr<Service> svc, ops::Registry* reg,
                                         std::function<std::vector<std::filesystem::path>()> roots);

}  // namespace qv::assistant
