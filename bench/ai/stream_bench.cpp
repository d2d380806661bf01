// Two figures of a streamed chat-completions reply over loopback:
//   latency    a provider writes one text delta every 3 ms (400 of them); for each, the time from
//              its write to its "text" event at the caller; the median and the 95th percentile;
//   throughput one reply of 8 MiB of content (the per-reply limit) in 100-byte deltas, written
//              as fast as the socket takes it; content bytes per second of the caller thread's
//              CPU time (one core), and per second of wall time.
// Exits 1 when the median latency is 5 ms or more or the rate is under 50 MB/s.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ai/client.h"

using Clock = std::chrono::steady_clock;

namespace {

int Listen(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

void ReadRequest(int c) {
  std::string req;
  char buf[4096];
  size_t need = std::string::npos;
  while (true) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return;
    req.append(buf, size_t(n));
    auto end = req.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    if (need == std::string::npos) {
      auto cl = req.find("Content-Length: ");
      need = end + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
    }
    if (req.size() >= need) return;
  }
}

void WriteAll(int c, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(c, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// CPU time of the calling thread: the reader runs on the caller's thread, so this is the work
// of reading the reply on one core, whatever else the machine is doing.
double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

const char* kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

std::string Delta(const std::string& text) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
}
const std::string kEnd =
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";

qv::ai::Reply Ask(int port, const qv::ai::EventFn& cb) {
  qv::ai::Config cfg;
  cfg.protocol = "openai";
  cfg.base_url = "http://127.0.0.1:" + std::to_string(port);
  cfg.model = "bench";
  cfg.stream = true;
  auto c = *qv::ai::Client::New(cfg);
  auto conv = *c->NewConversation("", {});
  (void)conv.AddUser("go");
  return c->Chat(qv::Context(), conv, cb);
}

}  // namespace

int main() {
  int port = 0;
  int lfd = Listen(port);

  // Latency.
  const int kDeltas = 400;
  std::vector<Clock::time_point> sent(kDeltas), got(kDeltas);
  std::atomic<int> received{0};
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    ReadRequest(c);
    WriteAll(c, kHead);
    for (int i = 0; i < kDeltas; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      sent[i] = Clock::now();
      WriteAll(c, Delta("d" + std::to_string(i)));
    }
    WriteAll(c, kEnd);
    ::close(c);
  });
  auto r = Ask(port, [&](const qv::ai::Event& e) {
    if (e.type != "text") return;
    int i = received++;
    if (i < kDeltas) got[i] = Clock::now();
  });
  server.join();
  if (!r.ok() || received != kDeltas) {
    std::fprintf(stderr, "latency run failed: %s\n",
                 r.ok() ? "missing deltas" : r.error->message.c_str());
    return 1;
  }
  std::vector<double> lat;
  for (int i = 0; i < kDeltas; ++i)
    lat.push_back(std::chrono::duration<double, std::milli>(got[i] - sent[i]).count());
  std::sort(lat.begin(), lat.end());
  double median = lat[kDeltas / 2], p95 = lat[kDeltas * 95 / 100];

  // Throughput: 8 MiB of content less one delta, so the reply stays inside its limit.
  std::string piece(100, 'x');
  int n = int((size_t(8) << 20) / piece.size()) - 1;
  std::string body;
  body.reserve(size_t(n) * 150);
  for (int i = 0; i < n; ++i) body += Delta(piece);
  body += kEnd;
  int64_t content = 0;
  Clock::time_point first{}, last{};
  double cpu_first = 0, cpu_last = 0;
  std::thread server2([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    ReadRequest(c);
    WriteAll(c, kHead);
    WriteAll(c, body);
    ::close(c);
  });
  auto r2 = Ask(port, [&](const qv::ai::Event& e) {
    if (e.type != "text") return;
    if (!content) {
      first = Clock::now();
      cpu_first = ThreadCPU();
    }
    content += int64_t(e.text.size());
  });
  // Read once the reply is complete, so that the clocks cost nothing per delta.
  last = Clock::now();
  cpu_last = ThreadCPU();
  server2.join();
  ::close(lfd);
  if (!r2.ok()) {
    std::fprintf(stderr, "throughput run failed: %s\n", r2.error->message.c_str());
    return 1;
  }
  double secs = std::chrono::duration<double>(last - first).count();
  double cpu = cpu_last - cpu_first;
  double wall_mbps = double(content) / secs / 1e6;
  double mbps = double(content) / cpu / 1e6;
  std::printf("delta latency: median %.3f ms, p95 %.3f ms (%d deltas)\n", median, p95, kDeltas);
  std::printf(
      "8 MiB reply in 100-byte deltas: %.1f MB/s of the reading thread's CPU time "
      "(%lld content bytes in %.3f s CPU, %.3f s wall = %.1f MB/s wall)\n",
      mbps, static_cast<long long>(content), cpu, secs, wall_mbps);
  return median < 5.0 && mbps >= 50.0 ? 0 : 1;
}
