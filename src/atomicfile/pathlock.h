// Per-path locks inside this process, so that two writers of one file take turns however
// each of them names it (relative, through a linked folder, with "..", ...). A lock taken
// on a name that does not exist yet has the key the file gets once it is created.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qv::atomicfile {

// Releases a path lock. Copies share one release: the first call (or the destruction of the
// last copy, whichever comes first) releases the lock; later calls do nothing.
class Unlock {
 public:
  Unlock() = default;
  void operator()() const;

  struct State;

 private:
  friend Result<Unlock> LockPathContext(const Context& ctx, const std::filesystem::path& path);
  explicit Unlock(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Waits until the path's lock is free or the context ends (then the context's error).
Result<Unlock> LockPathContext(const Context& ctx, const std::filesystem::path& path);
// The same without cancellation.
Unlock LockPath(const std::filesystem::path& path);

// The lock key of a path: the canonical path of its nearest existing part (links of parent
// folders resolved, a link at the entry itself not followed) joined with the rest, upper-cased.
std::string LockKey(const std::filesystem::path& path);

}  // namespace qv::atomicfile
