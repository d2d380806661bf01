// A reader of many console streams on one thread (epoll), so that the reader is not what limits
// the figure: opens N event streams of one server's console, prints "ready" once every stream
// has its reply head, then takes "BENCH <n> <unix seconds>" lines until each stream has `lines`
// of them or `seconds` pass, and prints the line latency (arrival minus the stamp) and the
// number of lines each stream lost.
//   console_reader <port> <token> <server> <streams> <lines> <seconds>
// Driven by bench/startup/console_stream_bench.py (READER=path/to/console_reader).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Stream {
  int fd = -1;
  std::string buf;
  bool head = false;
  std::vector<bool> seen;
  int count = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: console_reader port token server streams lines seconds\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::string token = argv[2], server = argv[3];
  int n = std::atoi(argv[4]), lines = std::atoi(argv[5]);
  double seconds = std::atof(argv[6]);
  int ep = epoll_create1(0);
  std::vector<Stream> streams(static_cast<size_t>(n));
  std::string req = "GET /api/instances/" + server + "/console HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(port) + "\r\nX-Token: " + token +
                    "\r\nAccept: text/event-stream\r\n\r\n";
  for (int i = 0; i < n; ++i) {
    Stream& s = streams[size_t(i)];
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(s.fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) {
      std::fprintf(stderr, "connect %d failed\n", i);
      return 1;
    }
    s.seen.assign(size_t(lines) + 1, false);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = uint32_t(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, s.fd, &ev);
  }
  std::vector<double> lat;
  lat.reserve(size_t(n) * size_t(lines));
  int heads = 0, done = 0;
  bool announced = false;
  double start = Now(), deadline = start + seconds;
  std::vector<epoll_event> evs(256);
  char buf[65536];
  while (done < n && Now() < deadline) {
    int k = epoll_wait(ep, evs.data(), int(evs.size()), 100);
    for (int e = 0; e < k; ++e) {
      Stream& s = streams[evs[size_t(e)].data.u32];
      ssize_t got = ::recv(s.fd, buf, sizeof buf, 0);
      if (got <= 0) {
        epoll_ctl(ep, EPOLL_CTL_DEL, s.fd, nullptr);
        ++done;
        continue;
      }
      double at = Now();
      s.buf.append(buf, size_t(got));
      if (!s.head) {
        auto end = s.buf.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        s.head = true;
        s.buf.erase(0, end + 4);
        ++heads;
      }
      size_t pos = 0;
      for (;;) {
        auto nl = s.buf.find('\n', pos);
        if (nl == std::string::npos) break;
        std::string_view line(s.buf.data() + pos, nl - pos);
        pos = nl + 1;
        auto b = line.find("BENCH ");
        if (!line.starts_with("data: ") || b == std::string_view::npos) continue;
        char* endp = nullptr;
        long num = std::strtol(line.data() + b + 6, &endp, 10);
        double stamp = std::strtod(endp, nullptr);
        if (num <= 0 || num > lines || s.seen[size_t(num)]) continue;
        s.seen[size_t(num)] = true;
        lat.push_back((at - stamp) * 1000);
        if (++s.count == lines) ++done;
      }
      s.buf.erase(0, pos);
    }
    if (!announced && heads == n) {
      announced = true;
      std::printf("ready\n");
      std::fflush(stdout);
    }
  }
  int lost_max = 0;
  for (auto& s : streams) lost_max = std::max(lost_max, lines - s.count);
  std::sort(lat.begin(), lat.end());
  if (lat.empty()) {
    std::printf("no lines arrived\n");
    return 1;
  }
  std::printf("streams: %d, lines per stream: %d, lost per stream: max %d\n", n, lines, lost_max);
  std::printf("latency: median %.2f ms, p99 %.2f ms, max %.2f ms\n", lat[lat.size() / 2],
              lat[lat.size() * 99 / 100], lat.back());
  return 0;
}
