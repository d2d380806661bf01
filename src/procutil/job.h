// Children end with the program. On this platform every child started through
// platform::Process is tied to the program from its start (its own process group, a
// parent-death signal, a watchdog for its group and a kill at exit), so nothing has to be
// assigned after a start, and no child ever opens a window that would need hiding.
// InitJob arms the exit handling once at start-up, before the first child.
#pragma once

#include "platform/process.h"

namespace qv::procutil {

inline void InitJob() { platform::InitProcessCleanup(); }

}  // namespace qv::procutil
