// A world upload (1 GiB by default) through the web server's real upload route (the multipart
// reader writing the file part straight into the upload folder), side by side with `cp` of a
// file of the same size followed by an fsync of the copy (a durable copy) on the same disk.
// Rounds alternate the two. Reported per round and as medians: the rates, the server's CPU
// time per GiB (the process's CPU time less the sending thread's) and the growth of the resident
// set while receiving, which must stay far below the file's size.
//
//   upload_bench [MiB=1024] [rounds=3]      (QV_BENCH_DIR: where the files go)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/run_command.h"
#include "app/datadir.h"
#include "web/http_server.h"
#include "web/server.h"
#include "web/world_routes.h"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::web;
using Clock = std::chrono::steady_clock;

namespace {

// Lets each call pass and hands the arguments back as the result, so no real operation is part of
// the timing. The arguments must be valid JSON, since parse throws on anything else.
class AcceptAll : public Operations {
 public:
  Status Check(const Caller&, std::string_view) override { return Ok(); }
  Result<nlohmann::ordered_json> Do(const Context&, std::string_view, const std::string& args,
                                    const Caller&) override {
    return nlohmann::ordered_json::parse(args);
  }
};

// With the thread clock this reads the calling thread's own time, so both readings of a difference
// must be taken on the same thread.
double CpuSeconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The kernel gives the value in kB; stoull skips the blanks before the number and stops at the
// unit, so "VmRSS:  2048 kB" becomes 2097152. Without such a line the result is 0.
std::size_t RssBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Sorts its own copy, so the caller's round order stays. An even count yields the upper of the two
// middle values: 1, 2, 3, 4 gives 3. The vector must not be empty, so main needs at least one
// round.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

using qv::bench::RunCommand;

// send may take only part of the data, so the loop drops what was taken and goes on. MSG_NOSIGNAL
// turns a closed connection into a false result instead of a signal.
bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct Sent {
  std::string reply;
  double cpu = 0;  // of the sending thread
};

// Runs start to finish on the calling thread, which is what makes the CPU difference that of the
// sender. A failed connect leaves the reply empty, which main counts as a failed round.
Sent Upload(int port, const std::string& token, std::uint64_t size) {
  Sent out;
  double c0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  std::string head =
      "--B0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.zip\"\r\n"
      "Content-Type: application/zip\r\n\r\n";
  std::string tail = "\r\n--B0undary--\r\n";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return out;
  // The length must cover the part header, the file bytes and the closing boundary together, and
  // the boundary named here must match the one in head and tail.
  SendAll(fd, fmt::format("POST /api/world/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: {}\r\n"
                          "Content-Type: multipart/form-data; boundary=B0undary\r\n"
                          "Content-Length: {}\r\n\r\n",
                          token, head.size() + size + tail.size()));
  SendAll(fd, head);
  // One 1 MiB block is sent again and again: sender and server share a process, so a buffer of the
  // full size would show up in the resident growth.
  static const std::string chunk(1 << 20, 'q');
  for (std::uint64_t sent = 0; sent < size; sent += chunk.size()) {
    // A failed send ends the body but not the function, so an early error reply can still be read
    // below.
    if (!SendAll(fd, std::string_view(chunk).substr(0, std::min<std::uint64_t>(chunk.size(), size - sent))))
      break;
  }
  SendAll(fd, tail);
  char buf[4096];
  // The reply's length is not parsed; reading goes on until the connection closes or fails, and
  // that wait is part of the upload time.
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Applies to the whole process, server threads included: a write to a closed socket then returns
  // an error instead of ending the benchmark.
  std::signal(SIGPIPE, SIG_IGN);
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::uint64_t size = mib << 20;
  const char* base_env = std::getenv("QV_BENCH_DIR");
  fs::path dir = fs::path(base_env ? base_env : fs::temp_directory_path().string()) /
                 fmt::format("qv-upload-bench-{}", ::getpid());
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "tmp");
  ::setenv("QUARVANE_DATA_DIR", (dir / "data").c_str(), 1);
  // The environment is changed before the server starts, because setenv must not run while other
  // threads may read it.
  if (!app::Init()) return 1;

  AcceptAll ops;
  ServerDeps deps;
  deps.token = std::string(32, 'a');
  // Only a pointer is handed over, so ops is declared before the server and outlives it.
  deps.ops = &ops;
  deps.data_dir = dir / "data";
  deps.temp_dir = dir / "tmp";
  deps.groups.push_back(WorldRoutes);
  Server server(deps);
  // Port 0 lets the kernel pick a free port; the client asks for it through port().
  auto http = HttpServer::Listen("127.0.0.1", 0);
  if (!http) return 1;
  (*http)->Serve(server.handler(), server.HttpOptions());

  // The file cp copies, written once: it is in the page cache every round, as the upload's
  // bytes are in this process's memory.
  fs::path src = dir / "src.bin";
  {
    // The inner scope closes the stream, so the file is complete before the first cp reads it.
    std::ofstream out(src, std::ios::binary);
    std::string chunk(1 << 20, 'q');
    for (std::uint64_t i = 0; i < mib; ++i) out << chunk;
  }
  std::vector<double> cp_rate, up_rate, cpu_gib, growth;
  bool ok = true;
  for (int r = 0; r < rounds && ok; ++r) {
    fs::path dst = dir / "copy.bin";
    ::sync();
    auto t0 = Clock::now();
    if (RunCommand({"cp", src.string(), dst.string()}) != 0) return 1;
    // fsync works on the file, not on the descriptor that wrote it, so a fresh read-only one is
    // enough to flush what cp left in the page cache.
    int fd = ::open(dst.c_str(), O_RDONLY);
    ::fsync(fd);
    ::close(fd);
    double cp_s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The copy is deleted and the disk synced before the upload's clock starts, so that this work
    // is not charged to the upload.
    fs::remove(dst);
    ::sync();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The peak starts at the base and can only rise, so the unsigned difference below cannot wrap.
    std::size_t base = RssBytes(), peak = base;
    double p0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::atomic<bool> done = false;
    Sent sent;
    auto t1 = Clock::now();
    std::thread client([&] {
      sent = Upload((*http)->port(), deps.token, size);
      done = true;
    });
    // Samples every 20 ms, so a shorter spike can be missed. The result in sent is read only after
    // join, when the client no longer writes it.
    while (!done) {
      peak = std::max(peak, RssBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    client.join();
    double up_s = std::chrono::duration<double>(Clock::now() - t1).count();
    // What remains after the sender's share is the server's threads plus the little this thread
    // spends on sampling.
    double server_cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0 - sent.cpu;
    ok = sent.reply.starts_with("HTTP/1.1 200");
    if (!ok) std::fprintf(stderr, "reply: %s\n", sent.reply.substr(0, 400).c_str());
    // Removed after the clocks have stopped, so that rounds do not pile up files: three of 1 GiB
    // would otherwise hold 3 GiB.
    for (auto& e : fs::directory_iterator(app::CacheDir() / "worldimport" / "uploads")) {
      fs::remove(e.path());
    }
    cp_rate.push_back(static_cast<double>(size) / 1e6 / cp_s);
    up_rate.push_back(static_cast<double>(size) / 1e6 / up_s);
    // Scaled to one GiB so that sizes compare: 0.6 s for 512 MiB counts as 1.2.
    cpu_gib.push_back(server_cpu / (static_cast<double>(mib) / 1024));
    growth.push_back(static_cast<double>(peak - base) / (1 << 20));
    std::printf("round %d: cp + fsync %.0f MB/s, upload %.0f MB/s (%.2fx), %.2f CPU-s per GiB, resident growth %.0f MiB\n",
                r + 1, cp_rate.back(), up_rate.back(), up_rate.back() / cp_rate.back(), cpu_gib.back(),
                growth.back());
    std::fflush(stdout);
  }
  (*http)->Stop();
  fs::remove_all(dir);
  if (!ok) return 1;
  // The ratio is that of the two medians, which can differ from the median of the rounds' ratios.
  std::printf("median of %d: cp + fsync %.0f MB/s, upload %.0f MB/s (%.2fx), %.2f CPU-s per GiB, resident growth %.0f MiB\n",
              rounds, Median(cp_rate), Median(up_rate), Median(up_rate) / Median(cp_rate), Median(cpu_gib),
              Median(growth));
  return 0;
}
