// A 256 MiB write with and without a free-space lease, in three settings: into memory
// (the guard's own cost), into a file (page cache), and as a whole atomic write
// (temporary file, flush to disk, replace). The two variants of a pair alternate round by
// round, so both see the same disk and page-cache weather; medians are reported.
//
//   diskguard_bench [rounds]     (QV_BENCH_DIR: where the files go; default the temp folder)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "diskguard/diskguard.h"

namespace {

namespace fs = std::filesystem;
using namespace qv;

constexpr std::size_t kTotal = 256u << 20;
constexpr std::size_t kChunk = 1u << 20;
const std::vector<char> kBuf(kChunk, 'q');

// Hands out kTotal bytes from one reused buffer, as a download or extraction would.
class Source : public atomicfile::Reader {
 public:
  atomicfile::IoResult Read(std::span<char> out) override {
    std::size_t n = std::min({out.size(), kBuf.size(), kTotal - done_});
    std::memcpy(out.data(), kBuf.data(), n);
    done_ += n;
    return {n, std::nullopt};
  }

 private:
  std::size_t done_ = 0;
};

// Copies into memory: the cheapest real sink, so the guard's own cost shows most here.
class Memory : public atomicfile::Writer {
 public:
  atomicfile::IoResult Write(std::span<const char> data) override {
    std::memcpy(buf_.data(), data.data(), std::min(data.size(), buf_.size()));
    asm volatile("" : : "r"(buf_.data()) : "memory");
    return {data.size(), std::nullopt};
  }

 private:
  std::vector<char> buf_ = std::vector<char>(kChunk);
};

void Die(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  std::exit(1);
}

std::unique_ptr<diskguard::Lease> Lease(const fs::path& dir) {
  auto l = diskguard::Acquire(Context(), dir, {});
  if (!l) Die(l.error().message);
  return std::move(*l);
}

void Stream(atomicfile::Writer& w) {
  for (std::size_t done = 0; done < kTotal; done += kChunk) {
    if (!w.Write(kBuf).ok()) Die("write failed");
  }
}

void MemoryWrite(const fs::path& dir, bool leased) {
  Memory sink;
  if (!leased) return Stream(sink);
  auto lease = Lease(dir);
  Stream(*lease->Writer(sink));
}

void FileWrite(const fs::path& dir, bool leased) {
  auto path = dir / "plain.bin";
  fs::remove(path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Die("open failed");
  atomicfile::FdWriter file(fd);
  if (leased) {
    auto lease = Lease(dir);
    Stream(*lease->Writer(file));
  } else {
    Stream(file);
  }
  ::close(fd);
}

void AtomicWrite(const fs::path& dir, bool leased) {
  Source src;
  Status st;
  if (leased) {
    auto lease = Lease(dir);
    st = atomicfile::CopyWith(dir / "atomic.bin", src, 0644, diskguard::WrapWith(*lease));
  } else {
    st = atomicfile::CopyWith(dir / "atomic.bin", src, 0644, nullptr);
  }
  if (!st) Die(st.error().message);
  fs::remove(dir / "atomic.bin");
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void Pair(const char* name, const std::function<void(const fs::path&, bool)>& write,
          const fs::path& dir, int rounds) {
  std::vector<double> secs[2];
  write(dir, false);  // warm-up
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      bool leased = (r + k) % 2 == 1;  // alternate which variant goes first
      ::sync();
      auto t0 = std::chrono::steady_clock::now();
      write(dir, leased);
      secs[leased].push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
  }
  double mib = static_cast<double>(kTotal) / (1 << 20);
  double plain = mib / Median(secs[0]), leased = mib / Median(secs[1]);
  std::printf("%-13s without lease %9.1f MiB/s   with lease %9.1f MiB/s   ratio %5.1f%%\n", name,
              plain, leased, 100.0 * leased / plain);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  const char* base = std::getenv("QV_BENCH_DIR");
  std::string tmpl =
      (fs::path(base ? base : fs::temp_directory_path().c_str()) / "qv-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) Die("mkdtemp failed");
  fs::path dir = tmpl;
  std::printf("256 MiB per write, median of %d rounds, folder %s\n", rounds, dir.c_str());
  Pair("memory", MemoryWrite, dir, rounds);
  Pair("file", FileWrite, dir, rounds);
  Pair("atomic write", AtomicWrite, dir, rounds);
  fs::remove_all(dir);
  return 0;
}
