/*
 * Gives each path a lock shared by the threads of this process, found in a table by a normalized
 * key. LockPathContext computes the key, joins or creates the table entry and waits on its
 * condition variable; the Unlock it returns frees the entry once. One mutex, table_mu, guards the
 * table and the held and refs fields of its entries. Locks are not recursive: a thread that asks
 * again for a path it holds waits on itself.
 */
#include "atomicfile/pathlock.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/fs.h"

namespace qv::atomicfile {
namespace {

namespace fs = std::filesystem;

struct Entry {
  bool held = false;
  // Counts the holder and the waiters together; the entry leaves the table when it reaches 0.
  int refs = 0;
  std::condition_variable_any cv;
};

std::mutex table_mu;
std::map<std::string, std::shared_ptr<Entry>>& Table() {
  // Never destroyed, so a lock released during program exit still finds the map.
  static auto* t = new std::map<std::string, std::shared_ptr<Entry>>;
  return *t;
}

// The caller must hold table_mu.
void DropRef(const std::string& key, const std::shared_ptr<Entry>& e) {
  if (--e->refs == 0) Table().erase(key);
}

fs::path StripTrailing(fs::path p) {
  p = p.lexically_normal();
  // Normalizing "a/b/" keeps the final slash as an empty file name; the parent step makes it
  // "a/b". The root has no relative part and stays.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

std::optional<fs::path> Resolve(const fs::path& cur, bool entry) {
  if (!entry) {
    auto r = platform::RealPath(cur);
    if (r) return *r;
    return std::nullopt;
  }
  // The entry itself: its folder resolved, its own name as listed (a link is not followed).
  auto info = platform::Stat(cur, false);
  if (!info || !*info) return std::nullopt;
  if (!cur.has_relative_path()) return cur;  // the root
  auto parent = platform::RealPath(cur.parent_path());
  if (!parent) return std::nullopt;
  return *parent / cur.filename();
}

}  // namespace

struct Unlock::State {
  std::string key;
  std::shared_ptr<Entry> entry;
  std::atomic<bool> done{false};

  void Release() {
    // The exchange lets one caller through, even when copies are released from several threads at
    // once.
    if (done.exchange(true)) return;
    std::lock_guard lock(table_mu);
    entry->held = false;
    entry->cv.notify_one();
    DropRef(key, entry);
  }
  ~State() { Release(); }
};

void Unlock::operator()() const {
  if (state_) state_->Release();
}

std::string LockKey(const fs::path& path) {
  std::error_code ec;
  fs::path full = fs::absolute(path, ec);
  if (ec) full = path;
  full = StripTrailing(full);
  fs::path cur = full;
  fs::path tail;
  std::string key;
  for (;;) {
    // Only the first round treats the name as the entry itself. If "/s/link" leads to "/d" and
    // "new" is missing, "/s/link/new/f" fails twice, collecting "new/f", then gives "/d/new/f",
    // upper-cased below.
    if (auto r = Resolve(cur, cur == full)) {
      key = (tail.empty() ? *r : *r / tail).string();
      break;
    }
    if (!cur.has_relative_path() || cur.parent_path() == cur) {
      key = full.string();
      break;
    }
    tail = tail.empty() ? cur.filename() : cur.filename() / tail;
    cur = cur.parent_path();
  }
  for (char& c : key) {
    // Only ASCII letters are folded, so names differing just in their case share a lock.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

Result<Unlock> LockPathContext(const Context& ctx, const fs::path& path) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  std::string key = LockKey(path);
  std::unique_lock lock(table_mu);
  auto& slot = Table()[key];
  if (!slot) slot = std::make_shared<Entry>();
  std::shared_ptr<Entry> e = slot;
  // Counted before waiting, so a release meanwhile cannot erase the entry and let a newcomer lock
  // a second one for the same key.
  ++e->refs;
  auto free = [&] { return !e->held; };
  bool got;
  if (ctx.deadline() == Context::Clock::time_point::max()) {
    got = e->cv.wait(lock, ctx.token(), free);
  } else {
    got = e->cv.wait_until(lock, ctx.token(), ctx.deadline(), free);
  }
  if (!got) {
    DropRef(key, e);
    lock.unlock();
    auto st = ctx.Err();
    // When the wait ended but the context reports no error, the result is still a failure.
    return Fail(st ? Canceled() : st.error());
  }
  e->held = true;
  auto state = std::make_shared<Unlock::State>();
  state->key = std::move(key);
  state->entry = std::move(e);
  return Unlock(std::move(state));
}

Unlock LockPath(const fs::path& path) { return *LockPathContext(Context(), path); }

}  // namespace qv::atomicfile
