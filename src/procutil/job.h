// Children end with the program. On this platform every child started through
// platform::Process is already tied to the program (its own process group, a parent-death
// signal and a watchdog for its group), so there is nothing to assign afterwards; InitJob
// arms the exit handling once at start-up, before the first child.
#pragma once

#include "platform/process.h"

namespace qv::procutil {

inline void InitJob() { platform::InitProcessCleanup(); }

}  // namespace qv::procutil
