// Process-wide locks by text key: one holder per key at a time, waiters give up when their
// context ends. The registry keeps an entry only while someone holds or waits for the key.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qv::inst {

// Releases a held key. Calling it more than once unlocks only the first time.
using Unlock = std::function<void()>;

Result<Unlock> LockKeyContext(const Context& ctx, const std::string& key);

// Number of keys currently registered (held or waited for); for tests.
size_t KeyLockEntries();

}  // namespace qv::inst
