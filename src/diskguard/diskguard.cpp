/*
 * Hands out leases on a disk volume, keyed by device number, and meters the bytes that stream
 * through them. Acquire resolves the path to an existing folder, queues on the volume's gate
 * unless the lease is shared, then makes the first free-space check. The wrappers run each chunk
 * through BeforeChunk, ChunkRoom and Passed, which share one byte counter, so a check falls at the
 * start and after each check_every bytes. One global mutex guards the gate table and the gates'
 * fields; Close, which the destructor also calls, gives the gate back.
 */
#include "diskguard/diskguard.h"

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "base/syswords.h"
#include "platform/fs.h"

namespace qv::diskguard {
namespace fs = std::filesystem;

// The slot of one device. refs counts the holder and the waiters together, and both fields change
// only under table_mu.
struct Lease::Gate {
  bool held = false;
  int refs = 0;
  std::condition_variable_any cv;
};

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr double kGiB = 1073741824.0;

std::mutex table_mu;
std::map<dev_t, std::shared_ptr<Lease::Gate>>& Gates() {
  // Allocated once and never deleted, so a lease closed during static destruction still finds the
  // table.
  static auto* t = new std::map<dev_t, std::shared_ptr<Lease::Gate>>;
  return *t;
}

// The caller must hold table_mu. The entry goes with its last reference, so an idle volume keeps
// no gate.
void DropRef(dev_t key, const std::shared_ptr<Lease::Gate>& g) {
  if (--g->refs == 0) Gates().erase(key);
}

struct Volume {
  fs::path dir;
  dev_t key = 0;
};

// The nearest existing folder at or above the path, and its volume.
Result<Volume> VolumeOf(const fs::path& path) {
  std::error_code ec;
  fs::path cur = fs::absolute(path, ec);
  if (ec) return Fail(Errorf(500, "{}: {}", path.string(), SystemWords(ec)));
  cur = cur.lexically_normal();
  // A trailing slash leaves an empty file name, so /data/new/ becomes /data/new here; the root has
  // no relative path and stays as it is.
  if (!cur.has_filename() && cur.has_relative_path()) cur = cur.parent_path();
  for (;;) {
    auto info = platform::Stat(cur, true);
    if (!info) return Fail(info.error());
    if (*info) {
      if ((*info)->IsDir()) return Volume{cur, (*info)->dev};
      fs::path parent = cur.parent_path();
      auto pinfo = platform::Stat(parent, true);
      if (!pinfo) return Fail(pinfo.error());
      if (!*pinfo) return Fail(platform::ErrnoError(ENOENT, "stat " + parent.string()));
      return Volume{parent, (*pinfo)->dev};
    }
    if (!cur.has_relative_path() || cur.parent_path() == cur) {
      return Fail(platform::ErrnoError(ENOENT, "stat " + cur.string()));
    }
    cur = cur.parent_path();
  }
}

}  // namespace

class Lease::GuardedWriter : public atomicfile::Writer {
 public:
  GuardedWriter(Lease& lease, atomicfile::Writer& inner) : lease_(lease), inner_(inner) {}
  atomicfile::IoResult Write(std::span<const char> data) override {
    atomicfile::IoResult total;
    while (total.n < data.size()) {
      if (auto st = lease_.BeforeChunk(); !st) return {total.n, st.error()};
      std::size_t room = lease_.ChunkRoom(data.size() - total.n);
      auto r = inner_.Write(data.subspan(total.n, room));
      // Counted before the error is looked at, so bytes taken by a failing write still move the
      // next check point.
      lease_.Passed(r.n);
      total.n += r.n;
      if (r.err) return {total.n, std::move(r.err)};
      if (r.n != room) return {total.n, Internal("short write")};
    }
    return total;
  }

 private:
  Lease& lease_;
  atomicfile::Writer& inner_;
};

class Lease::GuardedReader : public atomicfile::Reader {
 public:
  GuardedReader(Lease& lease, atomicfile::Reader& inner) : lease_(lease), inner_(inner) {}
  atomicfile::IoResult Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    if (auto st = lease_.BeforeChunk(); !st) return {0, st.error()};
    auto r = inner_.Read(buf.first(lease_.ChunkRoom(buf.size())));
    lease_.Passed(r.n);
    // Tested again because the inner read may have blocked for long; the bytes that did arrive are
    // reported along with the error.
    if (auto st = lease_.ctx_.Err(); !st) return {r.n, st.error()};
    return r;
  }

 private:
  Lease& lease_;
  atomicfile::Reader& inner_;
};

Error NoSpace(std::int64_t need, std::int64_t free, const fs::path& folder) {
  return Errorf(507, "磁盘空间不够（需要保留或写入 {:.2f} GiB，{}只剩 {:.2f} GiB）",
                static_cast<double>(need) / kGiB,
                folder.empty() ? "" : folder.string() + " 所在的磁盘",
                static_cast<double>(free) / kGiB)
      .WithCode(code::kNoSpace)
      .WithData({{"need", need}, {"free", free}});
}

std::optional<NoSpaceInfo> AsNoSpace(const Error& e) {
  for (const Error* p = &e; p; p = p->cause.get()) {
    if (p->code == code::kNoSpace && p->data.is_object() && p->data.contains("need") &&
        p->data.contains("free")) {
      return NoSpaceInfo{p->data["need"].get<std::int64_t>(), p->data["free"].get<std::int64_t>()};
    }
  }
  return std::nullopt;
}

Result<std::int64_t> Free(const fs::path& dir) { return platform::FreeSpace(dir); }

Lease::~Lease() { (void)Close(); }

Status Lease::Check(std::int64_t n) {
  if (auto st = ctx_.Err(); !st) return st;
  auto free = opt_.query(dir_);
  if (!free) {
    if (opt_.allow_unknown) return Ok();
    Error e(507, "查不到磁盘剩余空间，暂未继续写入：" + free.error().message);
    e.code = std::string(kUnknown);
    e.cause = std::make_shared<const Error>(free.error());
    return Fail(std::move(e));
  }
  // A negative n, or a sum that would overflow, leaves need at kMax, which practically no disk
  // meets. Otherwise 100 MiB with a 256 MiB reserve needs 356 MiB.
  std::int64_t need = kMax;
  if (n >= 0 && n <= kMax - opt_.reserve) need = n + opt_.reserve;
  if (*free < need) return Fail(NoSpace(need, *free, folder_));
  return Ok();
}

Status Lease::BeforeChunk() {
  if (auto st = ctx_.Err(); !st) return st;
  // The counter is also still 0 after a failed check, so a retry checks again before it writes.
  if (since_ == 0) return Check(0);
  return Ok();
}

// since_ stays below check_every, so the room is at least 1 byte and no chunk runs past a check
// point; Passed therefore wraps to exactly 0 there.
std::size_t Lease::ChunkRoom(std::size_t want) const {
  auto room = static_cast<std::uint64_t>(opt_.check_every - since_);
  return want < room ? want : static_cast<std::size_t>(room);
}

void Lease::Passed(std::size_t n) {
  since_ = static_cast<std::int64_t>((static_cast<std::uint64_t>(since_) + n) %
                                     static_cast<std::uint64_t>(opt_.check_every));
}

std::unique_ptr<atomicfile::Writer> Lease::Writer(atomicfile::Writer& inner) {
  return std::make_unique<GuardedWriter>(*this, inner);
}

std::unique_ptr<atomicfile::Reader> Lease::Reader(atomicfile::Reader& inner) {
  return std::make_unique<GuardedReader>(*this, inner);
}

Status Lease::Close() {
  if (!gate_ || closed_.exchange(true)) return Ok();
  std::lock_guard lock(table_mu);
  gate_->held = false;
  gate_->cv.notify_one();
  DropRef(key_, gate_);
  return Ok();
}

Result<std::unique_ptr<Lease>> Acquire(const Context& ctx, const fs::path& folder, Options opt) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto vol = VolumeOf(folder);
  if (!vol) return Fail(Wrap("无法确认写入磁盘：", vol.error()));
  if (opt.reserve <= 0) opt.reserve = kDefaultReserve;
  if (opt.check_every <= 0) opt.check_every = kDefaultCheckEvery;
  if (!opt.query) opt.query = Free;

  std::unique_ptr<Lease> lease(new Lease());
  lease->ctx_ = ctx;
  lease->folder_ = folder;
  lease->dir_ = vol->dir;
  lease->key_ = vol->key;
  lease->opt_ = std::move(opt);

  if (!lease->opt_.shared) {
    std::unique_lock lock(table_mu);
    auto& slot = Gates()[vol->key];
    if (!slot) slot = std::make_shared<Lease::Gate>();
    auto g = slot;
    // Counted before the lock can be let go: otherwise the holder's Close could erase the gate and
    // a newcomer would open a second one for the same volume.
    ++g->refs;
    if (g->held) {
      if (lease->opt_.on_wait) {
        lock.unlock();
        lease->opt_.on_wait();
        lock.lock();
      }
      auto free = [&] { return !g->held; };
      // Both waits test the predicate before sleeping and again at the end, so a slot freed during
      // on_wait or right at the deadline is still taken.
      bool got = ctx.deadline() == Context::Clock::time_point::max()
                     ? g->cv.wait(lock, ctx.token(), free)
                     : g->cv.wait_until(lock, ctx.token(), ctx.deadline(), free);
      if (!got) {
        DropRef(vol->key, g);
        lock.unlock();
        auto st = ctx.Err();
        return Fail(st ? Canceled() : st.error());
      }
    }
    g->held = true;
    // Set only once the slot is held, so destroying a lease whose wait failed cannot release
    // another holder's slot.
    lease->gate_ = std::move(g);
  }
  if (auto st = lease->Check(lease->opt_.need); !st) return Fail(st.error());  // closes
  return lease;
}

}  // namespace qv::diskguard
