// The JVM options a caller that is not at the host may set. A list of what is dangerous can
// never be complete (options name files to write, classes, modules and agents to load, or
// further option files), so such callers get only options that name none of these: memory and
// collector sizes, switches and numbers of -XX flags, and a few -D keys that only choose
// encodings and locales.
#pragma once

#include <string_view>

namespace qv::procutil {

bool JvmOptionSafeForRemote(std::string_view option);

}  // namespace qv::procutil
