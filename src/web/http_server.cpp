#include "web/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/log.h"

namespace qv::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;

std::string FormatPeer(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return fmt::format("{}:{}", net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string(),
                         ep.port());
    }
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

Error NetError(const beast::error_code& ec) {
  if (ec == beast::error::timeout) {
    return Error(408, "读取请求超时").WithCode(code::kTimeout);
  }
  return Errorf(400, "连接读取失败: {}", ec.message()).WithCode(code::kNet);
}

// One registered connection, so that Stop can end it from another thread.
struct ConnSlot {
  std::mutex mu;
  int fd = -1;  // -1 once the socket is closed
  std::stop_source stop;
  std::atomic<bool> done{false};
  // The running request's cancellation, and whether its body is read, so that a client that
  // hangs up is noticed (the request's context ends) while the handler still works.
  std::shared_ptr<std::stop_source> request;
  bool watch = false;
};

class Conn final : public BodyReader, public ReadControl {
 public:
  // Adopts the accepted socket onto this connection's own context, which drives its deadlines.
  Conn(int fd, std::shared_ptr<ConnSlot> slot)
      : stream_(io_), timer_(io_), slot_(std::move(slot)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    beast::error_code ec;
    stream_.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) ::close(fd);
    // Reads take what fits in the buffer's spare room; a small buffer would mean a system call
    // per few hundred bytes of an upload.
    buf_.reserve(64 * 1024);
  }

  tcp::socket& stream() { return stream_; }

  // Runs one read to its end or until the deadline passes. A deadline cancels the read but
  // keeps the connection, so a reply (408) can still be written.
  template <class Start>
  beast::error_code Run(std::optional<std::chrono::milliseconds> d, Start start) {
    bool timed_out = false;
    bool finished = false;
    if (d) {
      timer_.expires_after(*d);
      timer_.async_wait([&](beast::error_code ec) {
        if (!ec && !finished) {
          timed_out = true;
          beast::error_code ig;
          stream_.cancel(ig);
        }
      });
    }
    beast::error_code out = net::error::operation_aborted;
    start([&](beast::error_code ec, std::size_t) {
      out = ec;
      finished = true;
      timer_.cancel();
    });
    io_.restart();
    io_.run();
    if (timed_out) return beast::error::timeout;
    return out;
  }

  bool WriteAll(std::string_view data) {
    if (write_failed_) return false;
    beast::error_code ec;
    net::write(stream_, net::buffer(data.data(), data.size()), ec);
    if (ec) write_failed_ = true;
    return !ec;
  }

  // BodyReader
  Result<std::size_t> Read(char* out, std::size_t n) override {
    if (cut_) return Fail(Error(408, "读取已被中止").WithCode(code::kTimeout));
    if (!parser_ || parser_->is_done() || n == 0) return 0;
    if (!sent_continue_) {
      sent_continue_ = true;
      if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
        if (!WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
          body_failed_ = true;
          return Fail(Error(400, "连接写入失败").WithCode(code::kNet));
        }
      }
    }
    for (;;) {
      parser_->get().body().data = out;
      parser_->get().body().size = n;
      parser_->get().body().more = true;
      auto ec = Run(read_timeout_, [&](auto h) { http::async_read_some(stream_, buf_, *parser_, h); });
      if (ec == http::error::need_buffer) ec = {};
      std::size_t got = n - parser_->get().body().size;
      if (got > 0) return got;
      if (ec) {
        body_failed_ = true;
        return Fail(NetError(ec));
      }
      if (parser_->is_done()) {
        WatchHangUp();
        return 0;
      }
    }
  }

  void WatchHangUp() {
    std::lock_guard l(slot_->mu);
    if (slot_->request) slot_->watch = true;
  }

  // ReadControl
  void SetReadTimeout(std::optional<std::chrono::milliseconds> d) override { read_timeout_ = d; }
  void CutReading() override { cut_ = true; }
  bool ClientGone() override {
    int fd = stream_.native_handle();
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
    if (p.revents & POLLIN) {
      char c;
      ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      return r == 0;
    }
    return false;
  }

  void Serve(const Handler& handler, const HttpServerOptions& opts);

 private:
  friend class ConnWriter;
  net::io_context io_;
  tcp::socket stream_;
  net::steady_timer timer_;
  beast::flat_buffer buf_;
  std::shared_ptr<ConnSlot> slot_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::optional<std::chrono::milliseconds> read_timeout_;
  bool cut_ = false;
  bool sent_continue_ = false;
  bool body_failed_ = false;
  bool write_failed_ = false;
};

std::string_view Reason(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string_view("Status") : std::string_view(r.data(), r.size());
}

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, bool head, int version) : c_(c), head_(head), version_(version) {}

  bool Write(std::string_view data) override {
    if (c_.write_failed_) return false;
    // a HEAD reply keeps the body only to state its length
    body_.append(data);
    return true;
  }

  bool Flush() override {
    if (!header_sent_) {
      chunked_ = version_ >= 11;
      if (!chunked_) CloseAfter();
      if (!SendHeader(std::nullopt)) return false;
    }
    if (head_) body_.clear();
    if (body_.empty()) return !c_.write_failed_;
    bool ok;
    if (chunked_) {
      ok = c_.WriteAll(fmt::format("{:x}\r\n", body_.size())) && c_.WriteAll(body_) &&
           c_.WriteAll("\r\n");
    } else {
      ok = c_.WriteAll(body_);
    }
    body_.clear();
    return ok;
  }

  bool CanFlush() const override { return true; }

  // Sends the reply (or the end of a streamed one).
  void Finish() {
    if (!header_sent_) {
      SendHeader(body_.size());
      if (!head_) c_.WriteAll(body_);
      return;
    }
    Flush();
    if (chunked_ && !head_) c_.WriteAll("0\r\n\r\n");
  }

  bool streamed() const { return header_sent_; }

 private:
  bool SendHeader(std::optional<std::size_t> length) {
    header_sent_ = true;
    int st = status();
    std::string h = fmt::format("HTTP/1.{} {} {}\r\n", version_ >= 11 ? 1 : 0, st, Reason(st));
    bool has_type = false;
    for (auto& [k, v] : headers_.All()) {
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
          beast::iequals(k, "Connection")) {
        if (beast::iequals(k, "Connection") && beast::iequals(v, "close")) CloseAfter();
        continue;
      }
      if (beast::iequals(k, "Content-Type")) has_type = true;
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    bool no_body = st == 304 || st == 204 || (st >= 100 && st < 200);
    if (!has_type && !no_body && (length.value_or(1) > 0)) {
      h += "Content-Type: text/plain; charset=utf-8\r\n";
    }
    if (length) {
      if (!no_body) h += fmt::format("Content-Length: {}\r\n", *length);
    } else if (chunked_) {
      h += "Transfer-Encoding: chunked\r\n";
    }
    if (close_after()) h += "Connection: close\r\n";
    h += "\r\n";
    return c_.WriteAll(h);
  }

  Conn& c_;
  bool head_;
  int version_;
  bool header_sent_ = false;
  bool chunked_ = false;
  std::string body_;
};

void Conn::Serve(const Handler& handler, const HttpServerOptions& opts) {
  std::string peer;
  {
    beast::error_code ec;
    auto ep = stream_.remote_endpoint(ec);
    if (ec) return;
    peer = FormatPeer(ep);
  }
  auto token = slot_->stop.get_token();
  while (!token.stop_requested()) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit((std::numeric_limits<std::uint64_t>::max)());
    cut_ = false;
    sent_continue_ = false;
    body_failed_ = false;
    read_timeout_.reset();
    auto ec = Run(opts.header_timeout,
                  [&](auto h) { http::async_read_header(stream_, buf_, *parser_, h); });
    if (ec) {
      if (ec != http::error::end_of_stream && ec != beast::error::timeout &&
          ec != net::error::connection_reset && ec != net::error::operation_aborted &&
          ec != net::error::eof && ec != net::error::bad_descriptor) {
        WriteAll("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                 "Connection: close\r\nContent-Length: 15\r\n\r\n400 Bad Request");
      }
      return;
    }
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    req.version = msg.version();
    for (auto& f : msg) {
      req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    req.peer = peer;
    if (auto cl = parser_->content_length()) req.content_length = *cl;
    req.body = this;
    req.control = this;
    auto req_stop = std::make_shared<std::stop_source>();
    std::stop_callback chain(token, [req_stop] { req_stop->request_stop(); });
    req.ctx = Context(req_stop->get_token());
    {
      std::lock_guard l(slot_->mu);
      slot_->request = req_stop;
      slot_->watch = parser_->is_done();
    }
    bool keep_alive = msg.keep_alive();

    ConnWriter w(*this, req.method == "HEAD", req.version);
    if (req.path.empty() || req.path[0] != '/') {
      PlainError(w, 400, "400 Bad Request");
      w.CloseAfter();
    } else {
      try {
        handler(w, req);
      } catch (const std::exception& e) {
        log::Printf("HTTP 请求处理异常: {}", e.what());
        if (!w.streamed()) {
          w.Header().Del("Content-Type");
          PlainError(w, 500, "500 Internal Server Error");
        }
        w.CloseAfter();
      }
    }
    {
      std::lock_guard l(slot_->mu);
      slot_->request.reset();
      slot_->watch = false;
    }
    // An unread request body cannot be skipped cheaply: close instead of reading it.
    if (!parser_->is_done() || body_failed_ || cut_ || !keep_alive) w.CloseAfter();
    w.Finish();
    if (w.close_after() || write_failed_) {
      // Lingering close: let the client read the reply before unread body bytes make the
      // kernel answer with a reset.
      beast::error_code ig;
      stream_.shutdown(tcp::socket::shutdown_send, ig);
      if (!parser_->is_done() && !write_failed_) {
        std::array<char, 16 * 1024> sink;
        std::size_t drained = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (drained < (1u << 20)) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              until - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          std::size_t n = 0;
          auto rec = Run(left, [&](auto h) {
            stream_.async_read_some(net::buffer(sink), [&n, h](beast::error_code e, std::size_t k) {
              n = k;
              h(e, k);
            });
          });
          drained += n;
          if (rec) break;
        }
      }
      return;
    }
  }
}

}  // namespace

struct HttpServer::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  HttpServerOptions opts;
  std::mutex mu;
  bool stopped = false;
  std::list<std::pair<std::jthread, std::shared_ptr<ConnSlot>>> conns;
  std::jthread accept_thread;
  std::jthread watch_thread;

  // Ends the context of every running request whose client has hung up.
  void WatchLoop(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      {
        std::unique_lock l(m);
        cv.wait_for(l, stop, std::chrono::milliseconds(250), [] { return false; });
      }
      std::vector<std::shared_ptr<ConnSlot>> slots;
      {
        std::lock_guard lock(mu);
        for (auto& c : conns) slots.push_back(c.second);
      }
      for (auto& slot : slots) {
        std::lock_guard l(slot->mu);
        if (!slot->watch || slot->fd < 0 || !slot->request) continue;
        pollfd p{slot->fd, POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
          slot->request->request_stop();
        }
      }
    }
  }

  void Reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->second->done) {
        it->first.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void AcceptLoop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(io);
      acceptor.accept(sock, ec);
      {
        std::lock_guard lock(mu);
        if (stopped) return;
      }
      if (ec) {
        if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
            ec == net::error::invalid_argument) {
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      auto slot = std::make_shared<ConnSlot>();
      int fd = sock.release(ec);
      if (ec) continue;
      slot->fd = fd;
      std::lock_guard lock(mu);
      if (stopped) {
        ::close(fd);
        return;
      }
      Reap();
      conns.emplace_back(std::jthread([this, slot, fd] {
        {
          Conn conn(fd, slot);
          conn.Serve(handler, opts);
          std::lock_guard l(slot->mu);
          slot->fd = -1;
          beast::error_code ig;
          conn.stream().close(ig);
        }
        slot->done = true;
      }), slot);
    }
  }
};

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, int port,
                                                       bool fallback) {
  std::unique_ptr<HttpServer> s(new HttpServer());
  s->impl_ = std::make_unique<Impl>();
  auto& acc = s->impl_->acceptor;
  beast::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return Fail(Errorf(400, "监听地址无效: {}", host));
  auto open = [&](int p) -> beast::error_code {
    beast::error_code e;
    if (acc.is_open()) acc.close(e);
    tcp::endpoint ep(addr, static_cast<unsigned short>(p));
    acc.open(ep.protocol(), e);
    if (e) return e;
    acc.set_option(net::socket_base::reuse_address(true), e);
    acc.bind(ep, e);
    if (e) return e;
    acc.listen(net::socket_base::max_listen_connections, e);
    return e;
  };
  ec = open(port);
  if (ec && fallback && port != 0) ec = open(0);
  if (ec) return Fail(Errorf(500, "{}", ec.message()));
  s->port_ = acc.local_endpoint(ec).port();
  return s;
}

void HttpServer::Serve(Handler handler, HttpServerOptions opts) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  impl_->accept_thread = std::jthread([this] { impl_->AcceptLoop(); });
  impl_->watch_thread = std::jthread([this](std::stop_token st) { impl_->WatchLoop(st); });
}

void HttpServer::Stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // shutdown() wakes a thread blocked in accept(); the descriptor is closed after the join.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  if (impl_->watch_thread.joinable()) {
    impl_->watch_thread.request_stop();
    impl_->watch_thread.join();
  }
  beast::error_code ig;
  impl_->acceptor.close(ig);
  std::list<std::pair<std::jthread, std::shared_ptr<ConnSlot>>> conns;
  {
    std::lock_guard lock(impl_->mu);
    conns.swap(impl_->conns);
  }
  // Ending the read side ends idle connections and streams while a reply being written
  // (such as the answer to the shutdown request itself) still gets out; what is still busy
  // after a grace period is cut.
  for (auto& [th, slot] : conns) {
    slot->stop.request_stop();
    std::lock_guard l(slot->mu);
    if (slot->fd >= 0) ::shutdown(slot->fd, SHUT_RD);
  }
  auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& [th, slot] : conns) {
    while (!slot->done && std::chrono::steady_clock::now() < grace) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard l(slot->mu);
    if (!slot->done && slot->fd >= 0) ::shutdown(slot->fd, SHUT_RDWR);
  }
  for (auto& [th, slot] : conns) {
    if (th.joinable()) th.join();
  }
}

HttpServer::~HttpServer() { Stop(); }

}  // namespace qv::web
