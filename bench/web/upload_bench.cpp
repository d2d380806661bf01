// Uploads one large file through the local web server and reports the rate and the peak
// resident memory, which must stay far below the file's size.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "web/http_server.h"
#include "web/server.h"
#include "web/uploads.h"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::web;

namespace {

class AcceptAll : public Operations {
 public:
  Status Check(const Caller&, std::string_view) override { return Ok(); }
  Result<nlohmann::ordered_json> Do(const Context&, std::string_view, const std::string& args,
                                    const Caller&) override {
    return nlohmann::ordered_json::parse(args);
  }
};

long PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  const std::uint64_t size = mib << 20;
  fs::path dir = fs::temp_directory_path() / fmt::format("qv-upload-bench-{}", ::getpid());
  fs::create_directories(dir / "tmp");
  fs::create_directories(dir / "dest");

  AcceptAll ops;
  ServerDeps deps;
  deps.token = std::string(32, 'a');
  deps.ops = &ops;
  deps.data_dir = dir;
  deps.temp_dir = dir / "tmp";
  deps.groups.push_back([&dir](Server& s) {
    s.router().Handle("POST /api/transfer/upload", [&s, &dir](ResponseWriter& w, Request& r) {
      s.Do(w, r, "bench.upload", [&](Request& rq) -> Result<std::string> {
        auto form = ParseUpload(rq, 8ll << 30, "太大", {s.deps().temp_dir, s.deps().leaser});
        if (!form) return Fail(form.error());
        const FormFile* f = (*form)->File("file");
        if (!f) return Fail(BadRequest("没有文件"));
        fs::path out = dir / "dest" / "x.qvpack";
        std::FILE* fp = std::fopen(out.c_str(), "wb");
        auto src = f->Open();
        auto st = CopyUpload(rq, fp, out, *src, f->size, "太大", s.deps().leaser);
        std::fclose(fp);
        fs::remove(out);
        if (!st) return Fail(st.error());
        return nlohmann::ordered_json{{"size", f->size}}.dump();
      });
    });
  });
  Server server(deps);
  auto http = HttpServer::Listen("127.0.0.1", 0);
  if (!http) return 1;
  (*http)->Serve(server.handler());
  long rss_before = PeakRssMiB();

  std::string head_part =
      "--B0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.qvpack\"\r\n\r\n";
  std::string tail_part = "\r\n--B0undary--\r\n";
  std::uint64_t total = head_part.size() + size + tail_part.size();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>((*http)->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  auto send_all = [&](std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(n);
    }
    return true;
  };
  auto t0 = std::chrono::steady_clock::now();
  send_all(fmt::format("POST /api/transfer/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: {}\r\n"
                       "Content-Type: multipart/form-data; boundary=B0undary\r\nContent-Length: {}\r\n\r\n",
                       deps.token, total));
  send_all(head_part);
  std::string chunk(1 << 20, 'q');
  for (std::uint64_t sent = 0; sent < size; sent += chunk.size()) {
    if (!send_all(std::string_view(chunk).substr(0, std::min<std::uint64_t>(chunk.size(), size - sent)))) break;
  }
  send_all(tail_part);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, n);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  (*http)->Stop();
  fs::remove_all(dir);
  std::printf("upload %llu MiB: %.2f s, %.0f MiB/s, peak RSS %ld MiB (before %ld MiB), reply %s\n",
              static_cast<unsigned long long>(mib), secs, mib / secs, PeakRssMiB(), rss_before,
              reply.substr(0, reply.find("\r\n")).c_str());
  return reply.starts_with("HTTP/1.1 200") ? 0 : 1;
}
