// What only the person at the host machine may do, whatever the operation's level: a LAN login
// manages servers but must not be able to run programs on the host. Refused for a caller that
// is not local: changing the update repository, applying an update, setting a Java path, JVM
// options that run commands or load agents, and a new server's folder outside the servers
// folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "web/server.h"

namespace qv::web {

// `args` is the operation's argument object; `roots` the folders servers may be created in.
Status CheckHostOnlyArgs(std::string_view op, const Caller& caller, const std::string& args,
                         const std::vector<std::filesystem::path>& roots);

// Whether a JVM option runs a command or loads an agent.
bool DangerousJvmOption(std::string_view text);

}  // namespace qv::web
