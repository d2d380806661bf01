// The environment in which Java (and the tunnel client) is started: the program's own,
// without the variables through which a user's Java settings would leak into a server.
#pragma once

#include <string>
#include <vector>

namespace qv::procutil {

// "NAME=value" entries of `environ` without JAVA_TOOL_OPTIONS, _JAVA_OPTIONS, JAVA_OPTS,
// CLASSPATH, JAVA_HOME and JDK_JAVA_OPTIONS (names compared without letter case), in order.
std::vector<std::string> CleanEnv();
// The same filter over a given list.
std::vector<std::string> CleanEnv(const std::vector<std::string>& env);

}  // namespace qv::procutil
