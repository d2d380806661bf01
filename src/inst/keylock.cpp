/*
 * Lets one caller at a time hold a text key. Callers register under one mutex, wait until the key
 * is free or their context ends, and get a closure that frees it.
 */
#include "inst/keylock.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace qv::inst {
namespace {

struct KeyedLock {
  bool held = false;
  int refs = 0;
};

std::mutex g_mu;
std::condition_variable_any g_cv;
std::map<std::string, KeyedLock>& Registry() {
  static std::map<std::string, KeyedLock> m;
  return m;
}

void Drop(const std::string& key) {
  auto& reg = Registry();
  auto it = reg.find(key);
  // Needs g_mu held. With a holder and one waiter, refs goes 2 to 1 and the entry stays; the
  // waiter's own release erases it.
  if (it != reg.end() && --it->second.refs <= 0) reg.erase(it);
}

}  // namespace

Result<Unlock> LockKeyContext(const Context& ctx, const std::string& key) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  std::unique_lock lock(g_mu);
  Registry()[key].refs++;
  std::stop_token tok = ctx.token();
  auto free = [&] { return !Registry()[key].held; };
  bool got = ctx.deadline() == Context::Clock::time_point::max()
                 ? g_cv.wait(lock, tok, free)
                 : g_cv.wait_until(lock, tok, ctx.deadline(), free);
  if (!got || ctx.Done()) {
    if (got) {
      // Acquired just as the context ended: give it back at once.
      g_cv.notify_all();
    }
    Drop(key);
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    return Fail(qv::Canceled());
  }
  Registry()[key].held = true;
  // Copies of the returned function share this flag.
  auto once = std::make_shared<std::once_flag>();
  return Unlock([key, once] {
    std::call_once(*once, [&] {
      std::lock_guard l(g_mu);
      Registry()[key].held = false;
      Drop(key);
      // Waiters for different keys share g_cv, so waking just one could miss this key's.
      g_cv.notify_all();
    });
  });
}

size_t KeyLockEntries() {
  std::lock_guard l(g_mu);
  return Registry().size();
}

}  // namespace qv::inst
