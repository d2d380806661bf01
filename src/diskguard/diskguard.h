// Keeps large writes from filling a disk. A caller takes a lease on the volume of its
// destination before a download, extraction, copy, upload or backup; the lease checks the
// free space at once and again every CheckEvery bytes that flow through its writer or reader,
// and stops the stream with NoSpace when less than the reserve would stay free. Exclusive
// leases also make large writes to one volume take turns.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "atomicfile/stream.h"
#include "base/context.h"
#include "base/error.h"

namespace qv::diskguard {

inline constexpr std::int64_t kDefaultReserve = 256LL << 20;
inline constexpr std::int64_t kDefaultCheckEvery = 64LL << 20;
// The code of the error of a free-space query that failed (the guard's "unknown" error).
inline constexpr std::string_view kUnknown = "disk_unknown";

using Query = std::function<Result<std::int64_t>(const std::filesystem::path& dir)>;

struct Options {
  std::int64_t need = 0;          // bytes that must fit, checked once at acquisition
  std::int64_t reserve = 0;       // bytes that must stay free; 256 MiB when 0 or less
  bool allow_unknown = false;     // continue when the free space cannot be read
  bool shared = false;            // do not take the volume's exclusive slot
  std::int64_t check_every = 0;   // bytes between checks while streaming; 64 MiB when 0 or less
  std::function<void()> on_wait;  // called once just before waiting for a busy volume
  Query query;                    // how free space is read; Free when empty
};

// The error for too little space (code kNoSpace, status 507, data {"need","free"}), naming the
// folder written to when given: a write may go to one disk while another is the full one.
Error NoSpace(std::int64_t need, std::int64_t free, const std::filesystem::path& folder = {});
struct NoSpaceInfo {
  std::int64_t need = 0;
  std::int64_t free = 0;
};
// The figures of a NoSpace error anywhere in the chain.
std::optional<NoSpaceInfo> AsNoSpace(const Error& e);

// The bytes available to the calling user on the folder's volume.
Result<std::int64_t> Free(const std::filesystem::path& dir);

class Lease {
 public:
  ~Lease();  // closes
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Fails with NoSpace when the free space is below n plus the reserve.
  Status Check(std::int64_t n);
  // Wrappers whose every write or read passes the checks; they use the lease and the
  // inner stream by reference. One lease serves one stream at a time.
  std::unique_ptr<atomicfile::Writer> Writer(atomicfile::Writer& inner);
  std::unique_ptr<atomicfile::Reader> Reader(atomicfile::Reader& inner);
  // Releases the volume's exclusive slot; safe to call more than once; always succeeds.
  Status Close();

  // The existing folder on which free space is measured.
  const std::filesystem::path& dir() const { return dir_; }
  // The caller's context, consulted by every check, read and write.
  const Context& ctx() const { return ctx_; }

  struct Gate;

 private:
  class GuardedWriter;
  class GuardedReader;
  // The stream steps the wrappers share: the context and a due check before a chunk, the
  // room left before the next check point, and the count of bytes passed.
  Status BeforeChunk();
  std::size_t ChunkRoom(std::size_t want) const;
  void Passed(std::size_t n);

  friend Result<std::unique_ptr<Lease>> Acquire(const Context&, const std::filesystem::path&,
                                                Options);
  Lease() = default;

  Context ctx_;
  std::filesystem::path folder_;  // as the caller gave it
  std::filesystem::path dir_;
  Options opt_;
  dev_t key_ = 0;
  std::shared_ptr<Gate> gate_;
  std::atomic<bool> closed_{false};
  std::int64_t since_ = 0;
};

// Takes a lease on the volume that holds (or will hold) the folder; the folder need not
// exist yet, and a file path is accepted too.
Result<std::unique_ptr<Lease>> Acquire(const Context& ctx, const std::filesystem::path& folder,
                                       Options opt);

// A writer wrapper for the atomic file writes, streaming through the lease.
inline auto WrapWith(Lease& lease) {
  return [&lease](atomicfile::Writer& w) { return lease.Writer(w); };
}

}  // namespace qv::diskguard
