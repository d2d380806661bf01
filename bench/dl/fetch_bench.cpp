// Downloads one large file from a loopback server twice per round, once with the curl tool
// (`curl -s -o`) and once with the verified downloader (SHA-1 checked, part file, free-space
// lease, flushed atomic replace), and prints both rates side by side. The server sends the file
// with sendfile so that it is not what is measured. Exits 1 when the downloader reaches less
// than 80% of curl's best rate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "dl/fetch.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Set by main before it shuts the listening socket down; Serve looks at it each time accept
// returns.
std::atomic<bool> g_stop{false};

// Runs on a thread of its own and owns the socket c, closing it on both ways out. The request is
// read only up to its blank line and not looked at: whatever path or range is asked for, the reply
// is the whole file.
void Answer(int c, const fs::path& file, std::int64_t size) {
  char buf[4096];
  std::string req;
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) {
      close(c);
      return;
    }
    req.append(buf, n);
  }
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     "Connection: close\r\nContent-Length: " +
                     std::to_string(size) + "\r\n\r\n";
  if (write(c, head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
    int fd = open(file.c_str(), O_RDONLY);
    off_t off = 0;
    // sendfile moves off forward itself and may send less than asked, so the loop goes on until
    // the whole size is out or the client is gone.
    while (off < size) {
      ssize_t n = sendfile(c, fd, &off, size - off);
      if (n <= 0) break;
    }
    close(fd);
  }
  // Ends the reply, then reads until the client closes. Closing with unread input could reset the
  // connection and lose data still on its way.
  shutdown(c, SHUT_WR);
  while (read(c, buf, sizeof buf) > 0) {
  }
  close(c);
}

// The jthreads join when conns is destroyed, so Serve returns only after every connection has
// ended. Each thread holds its own copy of the path.
void Serve(int lfd, const fs::path& file, std::int64_t size) {
  std::vector<std::jthread> conns;
  while (!g_stop) {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    conns.emplace_back(Answer, c, file, size);
  }
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // fetch_bench [MiB, default 1024]; QV_BENCH_DIR picks the folder (default: the temp folder).
  std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  std::int64_t size = mib << 20;
  const char* base = std::getenv("QV_BENCH_DIR");
  fs::path dir = (base ? fs::path(base) : fs::temp_directory_path()) / ("qv-fetch-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path src = dir / "source.bin";
  std::printf("making a %lld MiB file ...\n", static_cast<long long>(mib));
  std::string sha1;
  {
    int fd = open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char> block(1 << 20);
    // The generator needs a non-zero start, since zero would stay zero. A fixed one gives the same
    // bytes for the same size on every run, and x carries on from block to block.
    std::uint64_t x = 88172645463325252ull;
    EVP_MD_CTX* h = EVP_MD_CTX_new();
    EVP_DigestInit_ex(h, EVP_sha1(), nullptr);
    for (std::int64_t i = 0; i < mib; ++i) {
      for (size_t k = 0; k + 8 <= block.size(); k += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(block.data() + k, &x, 8);
      }
      if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 2;
      // Hashing the blocks as they are written saves reading the file back for the SHA-1 that
      // Fetch must check.
      EVP_DigestUpdate(h, block.data(), block.size());
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(h, out, &n);
    EVP_MD_CTX_free(h);
    for (unsigned i = 0; i < n; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", out[i]);
      sha1 += b;
    }
    // Flushes the source now, so that its write-back does not compete with the timed downloads.
    fsync(fd);
    close(fd);
  }

  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one; getsockname below reads it back.
  bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(lfd, 16);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  std::jthread server(Serve, lfd, src, size);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/source.bin";
  // The curl command inherits this environment, so the proxy variables must go before the first
  // round or the loopback transfer could take a detour.
  unsetenv("http_proxy");
  unsetenv("all_proxy");
  unsetenv("ALL_PROXY");

  double best_curl = 0, best_qv = 0, best_curl_sync = 0;
  const int rounds = 3;
  for (int r = 1; r <= rounds; ++r) {
    fs::path out_curl = dir / "curl.bin", out_qv = dir / "qv.bin";
    fs::remove(out_curl);
    fs::remove(out_qv);
    auto t0 = Clock::now();
    std::string cmd = "curl -s -o '" + out_curl.string() + "' '" + url + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "curl failed\n");
      return 2;
    }
    double t_curl = Seconds(Clock::now() - t0);
    // The downloader flushes its file to disk before moving it into place; curl -o does not.
    // This second figure adds that flush to curl's time for a like-for-like reading.
    std::string sync_cmd = "sync '" + out_curl.string() + "'";
    if (std::system(sync_cmd.c_str()) != 0) return 2;
    // Still counted from the t0 before curl, so this is download plus flush, not the flush alone.
    double t_curl_sync = Seconds(Clock::now() - t0);
    // Each copy is deleted before the next download, so the folder holds at most the source and
    // one copy.
    fs::remove(out_curl);

    qv::dl::Request req;
    req.urls = {url};
    req.dest = out_qv;
    req.sha1 = sha1;
    req.min_size = size;
    t0 = Clock::now();
    auto st = qv::dl::Fetch(qv::Context(), nullptr, req);
    double t_qv = Seconds(Clock::now() - t0);
    if (!st) {
      std::fprintf(stderr, "fetch failed: %s\n", st.error().message.c_str());
      return 2;
    }
    fs::remove(out_qv);
    double mb = static_cast<double>(size) / (1 << 20);
    // The percentage is curl's time over Fetch's: 0.50 s against 0.60 s prints 83%, and above 100%
    // Fetch was faster.
    std::printf(
        "round %d: curl -o %.2f s (%.0f MiB/s), +sync %.2f s   Fetch %.2f s (%.0f MiB/s)   %.0f%%\n",
        r, t_curl, mb / t_curl, t_curl_sync, t_qv, mb / t_qv, 100.0 * t_curl / t_qv);
    // Each best is kept on its own, so the three may come from different rounds.
    best_curl_sync = std::max(best_curl_sync, mb / t_curl_sync);
    best_curl = std::max(best_curl, mb / t_curl);
    best_qv = std::max(best_qv, mb / t_qv);
  }
  // The flag goes first: shutdown then wakes the blocked accept with an error, and Serve sees the
  // flag and leaves its loop. In the other order it could go back to accept. The folder is removed
  // only after the join, as the connection threads open the source by its path.
  g_stop = true;
  shutdown(lfd, SHUT_RDWR);
  close(lfd);
  server.join();
  fs::remove_all(dir);
  double ratio = best_qv / best_curl;
  std::printf("folder: %s\n", dir.parent_path().c_str());
  std::printf("best: curl -o %.0f MiB/s (with sync %.0f MiB/s), Fetch %.0f MiB/s, "
              "Fetch/curl -o = %.0f%%, Fetch/(curl -o + sync) = %.0f%% (target >= 80%%)\n",
              best_curl, best_curl_sync, best_qv, 100 * ratio, 100 * best_qv / best_curl_sync);
  // Judged against curl without the flush, the stricter of the two figures: 790 against 1,000
  // MiB/s is 0.79 and exits 1. Exit code 2 means that a step failed, not that the rate was low.
  return ratio >= 0.8 ? 0 : 1;
}
