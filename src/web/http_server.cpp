#include "web/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/syswords.h"
#include "platform/sysinfo.h"

namespace qv::web {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// An event stream whose client takes nothing while this much waits is cut.
constexpr std::size_t kStreamBacklog = 4u << 20;
// How long accepting rests after the process ran out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// After an answer given before its request's body was read: how much of the rest is read and
// dropped, and how long the client may pause between pieces, so that it can finish sending and
// read the answer instead of meeting a reset. The owner's body is taken to its declared end up
// to kLingerMost, within kLingerLongest in all; anyone else's gets a short look only.
constexpr std::size_t kLingerMost = 64u << 20;
constexpr auto kLingerPause = std::chrono::seconds(5);
constexpr auto kLingerLongest = std::chrono::seconds(60);
constexpr std::size_t kLingerOpenMost = 1u << 20;
constexpr auto kLingerOpenLongest = std::chrono::milliseconds(500);
// Open files enough for LAN use: with fewer, the connection cap is below the system's queue of
// connections waiting to be taken (4096), so a flood of connections from the LAN waits in that
// queue, the owner's among them, where no room can be made for it.
constexpr std::size_t kLanFileLimit = 8192;

std::string AddrText(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

bool IsLoopbackAddr(const net::ip::address& a) {
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
    return v6.is_loopback();
  }
  return a.to_v4().is_loopback();
}

std::string FormatPeer(const tcp::endpoint& ep) {
  std::string host = AddrText(ep.address());
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, ep.port());
  return fmt::format("{}:{}", host, ep.port());
}

// A socket's or the parser's error in the program's words: the library's texts are English.
std::string SocketWords(const beast::error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return "连接被对方断开了";
  }
  if (ec == http::error::body_limit || ec == http::error::header_limit ||
      ec == http::error::buffer_overflow) {
    return "请求太大";
  }
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return SystemWords(ec.value());
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
    return "请求的格式不对";
  }
  return fmt::format("系统报错（错误码 {}）", ec.value());
}

Error NetError(const beast::error_code& ec) {
  if (ec == beast::error::timeout) {
    return Error(408, "读取请求超时").WithCode(code::kTimeout);
  }
  return Errorf(400, "连接读取失败: {}", SocketWords(ec)).WithCode(code::kNet);
}

std::string_view Reason(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  return r.empty() ? std::string_view("Status") : std::string_view(r.data(), r.size());
}

// A whole answer written straight to the socket before the connection closes; its length is
// counted from the body.
std::string ClosingAnswer(std::string_view status, std::string_view type, std::string_view body,
                          std::string_view extra_headers = {}) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}; charset=utf-8\r\nConnection: close\r\n{}"
      "Content-Length: {}\r\n\r\n{}",
      status, type, extra_headers, body.size(), body);
}

const std::string kBadRequest = ClosingAnswer("400 Bad Request", "text/plain", "400 Bad Request");
// A request path that NormalizePath refuses.
const std::string kBadPath =
    ClosingAnswer("400 Bad Request", "text/plain", "400 Bad Request: 请求的路径不合规");
// A page file, font or image asked for with a body: nothing of it is read.
const std::string kBodyNotTaken =
    ClosingAnswer("400 Bad Request", "text/plain", "400 Bad Request: this request takes no body");
// An open request's body over its limit, in the envelope its route would have answered.
const std::string kTooLarge = ClosingAnswer("413 Payload Too Large", "application/json",
                                            "{\"ok\":false,\"error\":\"请求太大\"}\n");
// An open request's body that did not come whole in time.
const std::string kBodyTimedOut =
    ClosingAnswer("408 Request Timeout", "text/plain", "408 Request Timeout");
const std::string kUnavailable = ClosingAnswer("503 Service Unavailable", "text/plain",
                                               "503 Service Unavailable", "Retry-After: 5\r\n");

// A fixed set of threads for handlers, which may block. Tasks may name a source: with a share,
// at most that many tasks of one source run at once and the source's further tasks wait while
// others' go ahead. Tasks posted as later run only when no other task can.
class WorkerPool {
 public:
  void Start(int n, std::size_t share = 0) {
    share_ = share;
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this](std::stop_token st) { Run(st); });
    }
  }
  void Post(std::function<void()> f, std::string key = {}, bool later = false) {
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      (later ? later_ : first_).push_back({std::move(f), std::move(key)});
    }
    cv_.notify_one();
  }
  std::size_t Queued() {
    std::lock_guard l(mu_);
    return first_.size() + later_.size();
  }
  // Runs what is queued (its requests see a stopped context) and joins.
  void Stop() {
    {
      std::lock_guard l(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    threads_.clear();
  }

 private:
  struct Task {
    std::function<void()> f;
    std::string key;
  };
  // Under mu_: takes the next task that may run now.
  bool TakeNext(Task* out) {
    for (auto* q : {&first_, &later_}) {
      for (auto it = q->begin(); it != q->end(); ++it) {
        if (share_ && !stopped_ && !it->key.empty()) {
          auto r = running_.find(it->key);
          if (r != running_.end() && r->second >= share_) continue;
        }
        *out = std::move(*it);
        q->erase(it);
        return true;
      }
    }
    return false;
  }
  void Run(std::stop_token) {
    for (;;) {
      Task t;
      {
        std::unique_lock l(mu_);
        bool got = false;
        cv_.wait(l, [&] {
          got = TakeNext(&t);
          return got || (stopped_ && first_.empty() && later_.empty());
        });
        if (!got) return;
        if (share_ && !t.key.empty()) ++running_[t.key];
      }
      try {
        t.f();
      } catch (const std::exception& e) {
        log::Printf("HTTP 请求处理异常: {}", e.what());
      }
      t.f = nullptr;  // what the task held goes before its place is given back
      if (share_ && !t.key.empty()) {
        std::lock_guard l(mu_);
        if (auto r = running_.find(t.key); r != running_.end() && --r->second == 0) {
          running_.erase(r);
        }
      }
      // A task of this source may be runnable now; this thread looks itself, others may too.
      if (share_) cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> first_, later_;
  std::map<std::string, std::size_t> running_;
  std::size_t share_ = 0;
  bool stopped_ = false;
  std::vector<std::jthread> threads_;
};

// One result handed from the loop to a worker that waits for it.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  std::size_t n = 0;
  void Finish(beast::error_code e, std::size_t k) {
    {
      std::lock_guard l(mu);
      if (done) return;
      done = true;
      ec = e;
      n = k;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done; });
  }
};

// A whole reply as the loop writes it: the text made for it, then bytes that stay where they
// lie for as long as the program runs (a page file), sent from there, or a file sent from the
// disk.
struct Answer {
  std::string text;
  std::string_view tail;
  std::shared_ptr<FileBody> file;
};

// A body that was read whole before its handler ran.
class HeldBody final : public BodyReader {
 public:
  explicit HeldBody(std::string s) : s_(std::move(s)) {}
  Result<std::size_t> Read(char* out, std::size_t n) override {
    n = std::min(n, s_.size() - pos_);
    std::memcpy(out, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::optional<std::string> TakeAll() override {
    if (pos_ > 0) s_.erase(0, pos_);
    pos_ = 0;
    std::string out = std::move(s_);
    s_.clear();
    return out;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

}  // namespace

class Conn;

struct HttpServer::Impl {
  // Declared before the context: connections that the context's destruction frees still
  // find these.
  mutable std::mutex mu;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::map<std::string, std::size_t> per_source;
  // Connections that have not yet had a request admitted, oldest first: at a cap the oldest
  // of them makes room, so idle or refused connections can never shut out the owner.
  std::list<Conn*> unproven;
  std::size_t refused = 0;
  std::size_t evicted = 0;
  std::size_t slow_cut = 0;
  // Room for bodies read ahead of their handlers: the owner's, and everyone else's (where one
  // source holds at most its share), so nothing others send keeps the owner's bodies waiting.
  struct Budget {
    std::size_t cap = 0, share = 0;
    std::size_t used = 0;
    std::map<std::string, std::size_t> by_source;
    std::deque<std::pair<std::weak_ptr<Conn>, std::size_t>> waiters;
  };
  Budget owner_budget, lan_budget;
  // The separate, small budget of open requests' bodies.
  std::size_t open_budget_used = 0;
  std::map<std::string, std::size_t> open_budget_by_source;
  // Open requests whose bodies are being read, oldest first: a body that arrives too slowly
  // gives its room to one that came whole.
  std::list<Conn*> open_readers;
  // Answers that their clients did not take at once, oldest first, and the bytes of them the
  // program holds (page files and files on disk are sent from where they lie, so mostly heads):
  // those to unproven requests, the owner's and every other proven caller's, each kind within
  // a bound of its own, so that no kind's stalled readers end another's answers.
  struct ReplyRoom {
    std::list<Conn*> writers;
    std::size_t used = 0, cap = 0;
    // One answer larger than the whole room still goes out while no other waits.
    bool lone_may_overflow = false;
  };
  ReplyRoom open_replies, owner_replies, lan_replies;
  std::size_t unread_cut = 0;
  bool stopped = false;
  std::stop_source stop;

  Handler handler;
  HttpServerOptions opts;
  // The owner's handlers.
  WorkerPool workers;
  // Handlers of other proven callers, a share per source address.
  WorkerPool lan_workers;
  // Handlers of requests without the run token or a session that carry a body (the login):
  // however many of them come, the proven ones never wait behind them for a worker.
  WorkerPool open_workers;
  // Handlers that answer from the headers alone (the page's files, which are in memory, and
  // refusals): they never wait behind a login.
  WorkerPool page_workers;

  net::io_context io;
  // The listener has a thread of its own. Taking a connection registers its socket with the
  // event loop, and the loop keeps that record (reused, never freed) for good; made on this
  // thread it sits in this thread's allocator arena, away from the connections' buffers, so
  // that once a flood of connections ends their memory can go back to the system instead of
  // being pinned page by page by those records. The rest of a new connection's setup runs on
  // the connections' own threads.
  net::io_context accept_io;
  std::jthread accept_thread;
  tcp::acceptor acceptor{accept_io};
  net::steady_timer accept_pause{accept_io};
  // A while after connections close, memory that their buffers and backlogs held goes back to
  // the system (the allocator keeps freed memory for reuse otherwise, so a burst of streams
  // or uploads would leave the program that much bigger for good).
  net::steady_timer trim_timer{io};
  bool trim_armed = false;
  std::vector<std::jthread> io_threads;
  bool logged_exhaustion = false;

  // Sets up new connections in the order they were taken, one batch at a time, so that the
  // oldest of them is the oldest at the caps too.
  net::strand<net::io_context::executor_type> admit_strand{io.get_executor()};
  // Connections taken but not yet set up hold descriptors outside the caps; past a bound the
  // listener waits for the loop to catch up, so that a flood cannot take the descriptors the
  // program's other files need (a share of the room the cap leaves them, see Serve).
  std::size_t max_admitting = 4;
  std::atomic<std::size_t> admitting{0};
  std::atomic<bool> accept_held{false};
  std::atomic<std::size_t> open_now{0};  // conns.size(), for the listener's thread
  // Whether `taking` more connections may be taken now. Below the cap a burst is taken as fast
  // as the descriptors allow; at the cap, where each one set up ends an unproven connection,
  // only a few wait at a time, so that each new one has its request read before it could be
  // the oldest (the owner's among them).
  bool MayTake(std::size_t taking) const {
    constexpr std::size_t kAtCap = 4;
    std::size_t pending = admitting.load() + taking;
    return pending < (open_now.load() + pending < opts.max_conns ? max_admitting : kAtCap);
  }
  // Waits until a connection is ready to be taken on the listener's thread.
  void Accept();
  // Takes every connection that is ready (up to a batch) and hands them to the loop.
  void OnReady(beast::error_code ec);
  void Admit(tcp::socket sock);
  void Forget(Conn* c, const std::string& source);
  // The connection had a request admitted: it no longer makes room at a cap.
  void Prove(Conn* c);
  // Under mu: takes the oldest unproven connection (of `source` when given) off the list.
  std::shared_ptr<Conn> TakeOldestUnproven(const std::string* source);
  bool BudgetFits(const Budget& b, const std::string& source, std::size_t n) const;
  // Takes n bytes of the body budget now (true) or queues the connection for them.
  bool TakeBudget(Budget& b, const std::shared_ptr<Conn>& c, std::size_t n);
  void GiveBudget(Budget* b, const std::string& source, std::size_t n);
  // Takes n bytes of the open budget for c, making room by cutting a body that arrives too
  // slowly when need be; with `force` (a body already whole) it is taken whatever others hold.
  bool TakeOpenBudget(Conn* c, std::size_t n, bool force);
  void GiveOpenBudget(const std::string& source, std::size_t n);
  // Under mu: takes a body that is arriving too slowly to be whole in time off the list of
  // readers (one of `source` when given).
  std::shared_ptr<Conn> TakeSlowReader(const std::string* source);
  void LeaveOpenReaders(Conn* c);
  // Counts n bytes of an answer that its client did not take at once, until it has, in the
  // room of its kind, making room by ending the connections whose answers have waited longest;
  // false when n alone is more than the room there is.
  bool TakeReply(Conn* c, std::size_t n);
  void GiveReply(Conn* c);
  void LeaveReplies(Conn* c);        // under mu
  std::size_t UnprovenIdle() const;  // under mu
  bool Quick(const std::string& path) const {
    for (auto& p : opts.quick_paths) {
      if (p == path) return true;
    }
    return false;
  }
};

class Conn final : public std::enable_shared_from_this<Conn>,
                   public BodyReader,
                   public ReadControl {
 public:
  Conn(HttpServer::Impl* srv, tcp::socket sock, std::string source, std::string peer)
      : srv_(srv),
        sock_(std::move(sock)),
        timer_(sock_.get_executor()),
        source_(std::move(source)),
        peer_(std::move(peer)) {}
  ~Conn() override {
    beast::error_code ig;
    sock_.close(ig);
    srv_->GiveBudget(budget_from_, source_, budget_);
    srv_->GiveOpenBudget(source_, open_budget_);
    srv_->Forget(this, source_);
  }

  void Start() {
    net::dispatch(sock_.get_executor(), [self = shared_from_this()] {
      // Answers are first written without waiting (see WriteReply).
      beast::error_code ig;
      self->sock_.non_blocking(true, ig);
      // Each answer is written whole at once (or its head marked as having more behind it), so
      // nothing is gained by holding back a last small segment until the client acknowledges
      // the ones before it, which costs a kept-alive client a round of delayed acknowledgement.
      self->sock_.set_option(tcp::no_delay(true), ig);
      self->ReadHeader();
    });
  }

  // From any thread: the server stops. Idle connections end now, a running handler's
  // context ends (its reply still goes out), streams end.
  void Shutdown() {
    net::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->req_stop_) self->req_stop_->request_stop();
      self->stopping_ = true;
      if (self->streaming_) {
        self->EndStream(true);
      } else if (self->phase_ == Phase::kHeader || self->phase_ == Phase::kBudget) {
        self->Close();
      } else {
        beast::error_code ig;
        self->sock_.shutdown(tcp::socket::shutdown_receive, ig);
      }
    });
  }
  // From any thread, after the grace period: ends the connection whatever it does.
  void Kill() {
    net::post(sock_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }
  // From any thread: this open request's body arrives too slowly and another takes its room.
  // The room goes back at once; the client is told 408 (it may send again).
  void CutSlow() {
    net::post(sock_.get_executor(), [self = shared_from_this()] {
      if (self->closed_ || !self->open_read_) return;
      self->open_read_ = false;
      self->srv_->GiveOpenBudget(self->source_, self->open_budget_);
      self->open_budget_ = 0;
      self->WriteRaw(kBodyTimedOut.c_str());
    });
  }
  void OnBudget(std::size_t n) {
    net::post(sock_.get_executor(), [self = shared_from_this(), n] {
      self->budget_ += n;
      if (self->closed_ || self->phase_ != Phase::kBudget) return;
      self->ReadAhead();
    });
  }

  // ---- BodyReader (worker thread) ----
  // The loop reads the body ahead into a few large buffers (see the body pump below); a read
  // here copies out of the buffer in hand and waits only when none is filled yet, so a reader
  // that keeps up is woken about once per buffer, not once per socket read.
  Result<std::size_t> Read(char* out, std::size_t n) override {
    if (cut_) return Fail(Error(408, "读取已被中止").WithCode(code::kTimeout));
    if (n == 0) return 0;
    if (hand_.pos < hand_.len) return TakeFromHand(out, n);
    if (!pump_on_) {
      if (body_done_) return 0;
      if (!sent_continue_) {
        sent_continue_ = true;
        if (expect_continue_ && !WriteBlocking("HTTP/1.1 100 Continue\r\n\r\n")) {
          body_failed_ = true;
          return Fail(Error(400, "连接写入失败").WithCode(code::kNet));
        }
      }
      pump_on_ = true;
      net::post(sock_.get_executor(), [self = shared_from_this()] { self->StartPump(); });
    }
    bool resume = false;
    {
      std::unique_lock l(pump_mu_);
      if (hand_.data) {
        hand_.len = hand_.pos = 0;
        if (!hand_.spare) pump_free_.push_back(std::move(hand_));
        hand_ = {};
        if (pump_paused_) {
          pump_paused_ = false;
          resume = true;
        }
      }
      for (;;) {
        if (!pump_ready_.empty()) {
          hand_ = std::move(pump_ready_.front());
          pump_ready_.pop_front();
          break;
        }
        if (pump_err_) {
          body_failed_ = true;
          auto ec = *pump_err_;
          l.unlock();
          if (resume) ResumePump();
          return Fail(NetError(ec));
        }
        if (pump_end_) break;
        // Bytes may sit in the buffer being filled while the socket is quiet: the loop hands
        // them over now that the reader waits for them.
        if (!partial_asked_) {
          partial_asked_ = true;
          net::post(sock_.get_executor(), [self = shared_from_this(), gen = pump_gen_] {
            if (gen == self->pump_gen_) self->HandPartial();
          });
        }
        reader_waiting_ = true;
        pump_cv_.wait(l);
        reader_waiting_ = false;
      }
    }
    if (resume) ResumePump();
    if (hand_.pos < hand_.len) return TakeFromHand(out, n);
    return 0;
  }

  // ---- ReadControl (worker thread) ----
  void SetReadTimeout(std::optional<std::chrono::milliseconds> d) override {
    std::lock_guard l(read_mu_);
    read_timeout_ = d;
  }
  void CutReading() override { cut_ = true; }
  bool ClientGone() override { return gone_; }

  // ---- used by the reply writer (worker thread) ----
  bool WriteBlocking(std::string data) {
    if (write_failed_) return false;
    auto w = std::make_shared<Waiter>();
    auto buf = std::make_shared<std::string>(std::move(data));
    net::post(sock_.get_executor(), [self = shared_from_this(), w, buf] {
      self->WriteWhole({net::buffer(*buf)}, [self, w, buf](beast::error_code ec, std::size_t k) {
        if (ec) self->write_failed_ = true;
        w->Finish(ec, k);
      });
    });
    w->Wait();
    return !w->ec;
  }
  // The reply of the finished handler; the loop writes it and goes on.
  void Reply(Answer data, bool close) {
    net::post(sock_.get_executor(), [self = shared_from_this(), d = std::move(data),
                                     close]() mutable { self->WriteReply(std::move(d), close); });
  }
  // The same after a wait on the loop; `after` runs when the wait is over, whatever ended it.
  void ReplyLater(Answer data, bool close, std::chrono::milliseconds d,
                  std::function<void()> after) {
    net::post(sock_.get_executor(), [self = shared_from_this(), data = std::move(data), close, d,
                                     after = std::move(after)]() mutable {
      if (self->closed_) {
        if (after) after();
        return;
      }
      self->hold_timer_.emplace(self->sock_.get_executor());
      self->hold_timer_->expires_after(d);
      self->hold_timer_->async_wait([self, data = std::move(data), close,
                                     after = std::move(after)](beast::error_code) mutable {
        if (after) after();
        self->WriteReply(std::move(data), close);
      });
    });
  }
  std::shared_ptr<StreamSink> BeginStream(std::string head);
  bool write_failed() const { return write_failed_; }
  void set_chunked(bool c) { chunked_ = c; }
  bool body_done() const { return body_done_; }
  bool body_failed() const { return body_failed_; }
  bool cut() const { return cut_; }

  // ---- stream sink (any thread) ----
  bool StreamSend(std::string data) {
    if (stream_closed_) return false;
    // Inline when the caller already runs on this connection's loop (a stream's own pump), so
    // what it sent counts in Queued() at once.
    net::dispatch(sock_.get_executor(), [self = shared_from_this(), d = std::move(data)]() mutable {
      if (self->closed_ || !self->streaming_) return;
      self->QueueChunk(std::move(d));
      if (self->out_bytes_ > kStreamBacklog) {
        self->EndStream(false);
        return;
      }
      self->PumpStream();
    });
    return true;
  }
  void StreamOnClose(std::function<void()> f) {
    net::dispatch(sock_.get_executor(), [self = shared_from_this(), f = std::move(f)]() mutable {
      if (self->stream_closed_) {
        f();
        return;
      }
      self->on_close_.push_back(std::move(f));
    });
  }
  void StreamAfter(std::chrono::milliseconds d, std::function<void()> f) {
    net::post(sock_.get_executor(), [self = shared_from_this(), d, f = std::move(f)]() mutable {
      if (self->stream_closed_) return;
      if (d.count() <= 0) {
        f();
        return;
      }
      auto t = std::make_shared<net::steady_timer>(self->sock_.get_executor());
      t->expires_after(d);
      self->stream_timers_.push_back(t);
      t->async_wait([self, t, f = std::move(f)](beast::error_code ec) {
        std::erase(self->stream_timers_, t);
        if (!ec && !self->stream_closed_) f();
      });
    });
  }
  void StreamClose() {
    net::post(sock_.get_executor(), [self = shared_from_this()] { self->EndStream(true); });
  }
  void StreamOnStall(std::function<std::string()> f) {
    net::dispatch(sock_.get_executor(), [self = shared_from_this(), f = std::move(f)]() mutable {
      if (!self->stream_closed_) self->last_words_ = std::move(f);
    });
  }
  bool StreamClosed() const { return stream_closed_; }
  // On the loop.
  std::size_t StreamQueued() const { return out_bytes_ + writing_bytes_; }
  void StreamOnWritable(std::function<void()> f) {
    net::dispatch(sock_.get_executor(), [self = shared_from_this(), f = std::move(f)]() mutable {
      if (self->stream_closed_) return;
      if (self->out_.empty() && !self->stream_writing_) {
        f();
        return;
      }
      self->on_writable_.push_back(std::move(f));
    });
  }

 private:
  enum class Phase { kHeader, kBudget, kBody, kHandler, kWrite, kLinger };

  // Writes all of `bufs` (whose bytes the caller keeps alive meanwhile), then calls `done` with
  // the outcome and the bytes written. The write deadline is for a client that takes nothing:
  // each part it takes gives it the deadline anew, so a slow client that keeps reading (a phone
  // on a poor link loading the page) is never cut, however long the whole takes.
  void WriteWhole(std::vector<net::const_buffer> bufs,
                  std::function<void(beast::error_code, std::size_t)> done) {
    auto w = std::make_shared<Writing>();
    for (const auto& b : bufs) {
      if (b.size() > 0) w->left.push_back(b);
    }
    w->done = std::move(done);
    WriteSome(std::move(w));
  }
  struct Writing {
    std::deque<net::const_buffer> left;
    std::function<void(beast::error_code, std::size_t)> done;
    std::size_t written = 0;
  };
  void WriteSome(std::shared_ptr<Writing> w) {
    if (w->left.empty()) {
      w->done({}, w->written);
      return;
    }
    ArmWrite(srv_->opts.write_timeout);
    sock_.async_write_some(w->left, [self = shared_from_this(), w](beast::error_code ec,
                                                                    std::size_t n) {
      self->Disarm();
      w->written += n;
      while (n > 0 && !w->left.empty()) {
        std::size_t k = std::min(n, w->left.front().size());
        w->left.front() += k;
        n -= k;
        if (w->left.front().size() == 0) w->left.pop_front();
      }
      if (ec) {
        w->done(ec, w->written);
        return;
      }
      self->WriteSome(std::move(w));
    });
  }

  // One deadline at a time: when it passes, the socket's operations are cancelled.
  void Arm(std::chrono::milliseconds d) { ArmAt(Clock::now() + d); }
  // The deadline of a wait for the client to take what was written. It passes only when the
  // client took nothing meanwhile: the system signals room to write once a third of the send
  // queue is free, which a client that keeps taking a little at a time can take longer than the
  // deadline to make, so what the queue holds is looked at too.
  void ArmWrite(std::chrono::milliseconds d) { ArmAt(Clock::now() + d, d); }
  void ArmAt(Clock::time_point at, std::chrono::milliseconds write_wait = {}) {
    auto gen = ++timer_gen_;
    timed_out_ = false;
    const std::size_t queued = write_wait.count() > 0 ? SendQueued() : 0;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen, write_wait, queued](beast::error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      if (write_wait.count() > 0 && self->SendQueued() < queued) {
        self->ArmWrite(write_wait);
        return;
      }
      // An idle wait that ran out while the next request's first bytes were arriving (the loop
      // had yet to take them on a busy machine) is not idleness.
      if (self->waiting_first_ && self->phase_ == Phase::kHeader && self->BytesWaiting()) {
        self->HeadBegun();
        return;
      }
      self->timed_out_ = true;
      beast::error_code ig;
      self->sock_.cancel(ig);
      if (self->phase_ == Phase::kBudget) {
        self->WriteRaw(kUnavailable.c_str());
      }
    });
  }
  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    Disarm();
    open_fd_ = -1;
    beast::error_code ig;
    sock_.shutdown(tcp::socket::shutdown_both, ig);
    sock_.close(ig);
    if (req_stop_) req_stop_->request_stop();
    gone_ = true;
    EndStream(false);
    for (auto& t : stream_timers_) t->cancel();
    stream_timers_.clear();
    if (hold_timer_) hold_timer_->cancel();
  }

  void WriteRaw(const char* text) {
    phase_ = Phase::kWrite;
    Arm(std::chrono::seconds(5));
    net::async_write(
        sock_, net::buffer(text, std::strlen(text)),
        [self = shared_from_this()](beast::error_code, std::size_t) { self->Close(); });
  }

  void ReadHeader() {
    if (closed_) return;
    if (stopping_) {
      Close();
      return;
    }
    phase_ = Phase::kHeader;
    idle_ = true;
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit((std::numeric_limits<std::uint64_t>::max)());
    request_start_ = Clock::now();
    // After a request, the wait for the next one is idleness; its head gets the whole deadline
    // from its first byte (see HeadBegun).
    waiting_first_ = served_ && buf_.size() == 0;
    Arm(waiting_first_ ? srv_->opts.idle_timeout : srv_->opts.header_timeout);
    served_ = true;
    blank_ = 0;
    SkipBlankLines();
  }

  // Empty lines before a request line are passed over, as HTTP/1.1 asks of a server (a client
  // may end a body with a line break it did not count); as many as a head may hold, within the
  // head's deadline.
  void SkipBlankLines() {
    while (buf_.size() > 0) {
      char c = *static_cast<const char*>(buf_.data().data());
      if (c != '\r' && c != '\n') break;
      buf_.consume(1);
      if (++blank_ > kHeaderLimit) {
        WriteRaw(kBadRequest.c_str());
        return;
      }
    }
    if (buf_.size() > 0) {
      // A head that is here whole is parsed now: an asynchronous read of what is already read
      // would only hand it over on a later turn of the loop, likely on another thread, which a
      // kept-alive client waits for on every request.
      beast::error_code ec;
      buf_.consume(parser_->put(buf_.data(), ec));
      if (ec != http::error::need_more) {
        OnHeader(ec);
        return;
      }
      http::async_read_header(
          sock_, buf_, *parser_,
          [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
      return;
    }
    sock_.async_read_some(buf_.prepare(beast::read_size(buf_, kHeaderLimit)),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->buf_.commit(n);
                            if (n > 0) self->HeadBegun();
                            if (ec) {
                              self->OnHeader(ec);
                              return;
                            }
                            self->SkipBlankLines();
                          });
  }

  // The first bytes of a kept-alive connection's next request came: it is no longer idle, and
  // its head has the whole deadline from now. A request written just as the idle wait ran out
  // lost that time to the wait, and its client (still sending) saw a reset instead of an answer.
  void HeadBegun() {
    if (!waiting_first_ || closed_) return;
    waiting_first_ = false;
    request_start_ = Clock::now();
    Arm(srv_->opts.header_timeout);
  }

  void OnHeader(beast::error_code ec) {
    Disarm();
    idle_ = false;
    if (closed_) return;
    if (ec) {
      if (!timed_out_ && ec != http::error::end_of_stream && ec != net::error::connection_reset &&
          ec != net::error::operation_aborted && ec != net::error::eof &&
          ec != net::error::bad_descriptor) {
        WriteRaw(kBadRequest.c_str());
        return;
      }
      Close();
      return;
    }
    auto& msg = parser_->get();
    // Two values of a header that decides where a request goes, how long it is or who sends
    // it leave the request open to two readings.
    for (auto name : {"Host", "Content-Length", "X-Token", "Transfer-Encoding"}) {
      if (msg.count(name) > 1) {
        WriteRaw(kBadRequest.c_str());
        return;
      }
    }
    req_ = std::make_unique<Request>();
    Request& req = *req_;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    // One decoded, checked path for everything after this point.
    auto path = NormalizePath(std::string_view(req.target).substr(0, q));
    if (!path) {
      WriteRaw(kBadPath.c_str());
      return;
    }
    req.path = std::move(*path);
    if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
    req.version = msg.version();
    for (auto& f : msg) req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    req.peer = peer_;
    if (auto cl = parser_->content_length()) req.content_length = *cl;
    req_stop_ = std::make_shared<std::stop_source>();
    if (srv_->stop.stop_requested()) req_stop_->request_stop();
    req.ctx = Context(req_stop_->get_token());
    keep_alive_ = msg.keep_alive();
    expect_continue_ = beast::iequals(msg[http::field::expect], "100-continue");
    quick_ = srv_->Quick(req.path);
    cut_ = false;
    sent_continue_ = false;
    body_failed_ = false;
    held_.reset();
    {
      std::lock_guard l(read_mu_);
      read_timeout_.reset();
    }
    body_done_ = parser_->is_done();
    head_at_ = Clock::now();
    // Reads take what fits in the buffer's spare room; a small buffer would mean a system call
    // per few hundred bytes of a body. Connections that only ask (most of them, and every idle
    // one) keep the small buffer the header needed, so thousands of them hold little.
    if (!body_done_ && buf_.capacity() < kBodyRead) buf_.reserve(kBodyRead);
    // Whether the request may go on is decided from its headers: a refused request takes no
    // share of the body budget and none of its body is read; its handler only answers the
    // refusal, and the connection closes after that answer.
    Admission adm = srv_->opts.admit ? srv_->opts.admit(req) : Admission::Owner();
    req.admitted = adm.kind != Admission::kRefused;
    open_ = adm.kind != Admission::kProven;
    owner_ = adm.kind == Admission::kProven && adm.owner;
    later_ = adm.later;
    // Refusals and requests that take no body are answered from their headers.
    page_lane_ = !req.admitted || (open_ && adm.max_body == 0);
    if (!req.admitted) {
      keep_alive_ = false;
      held_ = std::make_unique<HeldBody>(std::string());
      Dispatch();
      return;
    }
    if (open_) {
      OpenRequest(adm.max_body);
      return;
    }
    srv_->Prove(this);
    auto cl = parser_->content_length();
    bool streams = srv_->opts.stream_body && srv_->opts.stream_body(req);
    if (!body_done_ && cl && *cl <= srv_->opts.read_ahead_limit && !expect_continue_ && !streams) {
      held_text_.clear();
      phase_ = Phase::kBudget;
      budget_from_ = owner_ ? &srv_->owner_budget : &srv_->lan_budget;
      if (srv_->TakeBudget(*budget_from_, shared_from_this(), *cl)) {
        budget_ += *cl;
        ReadAhead();
      } else {
        // The wait is the server's doing, so it may be long; a 503 ends it at last.
        Arm(srv_->opts.budget_wait);
      }
      return;
    }
    Dispatch();
  }

  // A request without the run token or a session: its body, if it may have one, is read whole
  // on the loop (within the open budget and its own deadline) before any worker sees it.
  void OpenRequest(std::size_t max_body) {
    if (body_done_) {
      held_ = std::make_unique<HeldBody>(std::string());
      Dispatch();
      return;
    }
    keep_alive_ = false;
    if (max_body == 0) {
      WriteRaw(kBodyNotTaken.c_str());
      return;
    }
    auto cl = parser_->content_length();
    if (cl && *cl > max_body) {
      WriteRaw(kTooLarge.c_str());
      return;
    }
    // A chunked body gets one byte more than it may have, to tell one that is too long.
    std::size_t need = cl ? static_cast<std::size_t>(*cl) : max_body + 1;
    // A body that came whole with its head holds nothing more by waiting: it is never turned
    // away for what others are still sending.
    bool whole = cl && buf_.size() >= *cl;
    open_need_ = need;
    // What came with the head has arrived, though the loop has yet to take it from the buffer:
    // on a busy machine that turn may come after others have begun to look for slow bodies.
    open_got_ = std::min(buf_.size(), need);
    open_fd_ = sock_.native_handle();
    if (!srv_->TakeOpenBudget(this, need, whole)) {
      WriteRaw(kUnavailable.c_str());
      return;
    }
    open_budget_ += need;
    held_text_.clear();
    held_text_.resize(need);
    held_got_ = 0;
    open_max_ = max_body;
    open_read_ = true;
    ReadAhead();
  }

  Clock::time_point BodyDeadline() const {
    if (open_read_) return head_at_ + srv_->opts.open_body_deadline;
    if (quick_) return request_start_ + srv_->opts.header_timeout;
    return Clock::now() + srv_->opts.body_idle;
  }

  void ReadAhead() {
    Disarm();
    if (closed_) return;
    phase_ = Phase::kBody;
    if (held_text_.empty()) held_text_.resize(*parser_->content_length());
    // Arriving now and then is not enough: a body that dribbles would hold its share of the
    // budget for ever. It must be whole at a modest rate.
    ahead_start_ = Clock::now();
    read_ahead_until_ =
        Clock::now() + srv_->opts.body_idle + std::chrono::seconds(held_text_.size() / (64 * 1024));
    ReadAheadSome();
  }
  // For a body of a caller other than the owner: by when its next byte must have come for it
  // to arrive at the modest rate on average, after a grace period.
  Clock::time_point RateDeadline() const {
    auto rate = std::max<std::size_t>(srv_->opts.lan_body_rate, 1);
    auto due = std::chrono::microseconds((held_got_ + 1) * 1000000ull / rate);
    return ahead_start_ + srv_->opts.lan_body_grace + due;
  }
  void ReadAheadSome() {
    auto& body = parser_->get().body();
    std::size_t total = held_text_.size();
    body.data = held_text_.data() + held_got_;
    body.size = total - held_got_;
    body.more = true;
    auto at = std::min(BodyDeadline(), read_ahead_until_);
    if (!open_read_ && !owner_) at = std::min(at, RateDeadline());
    ArmAt(at);
    http::async_read_some(
        sock_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnReadAhead(ec); });
  }
  void OnReadAhead(beast::error_code ec) {
    // A body cut to make room for another is answered already.
    if (closed_ || phase_ != Phase::kBody) return;
    Disarm();
    if (ec == http::error::need_buffer) ec = {};
    held_got_ = held_text_.size() - parser_->get().body().size;
    open_got_ = held_got_;
    if (!ec && open_read_ && held_got_ > open_max_) {
      WriteRaw(kTooLarge.c_str());
      return;
    }
    if (ec) {
      // The body never came whole: the handler is not bothered with a request that is not
      // there; a stalled client gets 408.
      if (timed_out_) {
        WriteRaw(kBodyTimedOut.c_str());
        return;
      }
      Close();
      return;
    }
    if (!parser_->is_done()) {
      ReadAheadSome();
      return;
    }
    held_text_.resize(held_got_);
    held_ = std::make_unique<HeldBody>(std::move(held_text_));
    held_text_ = {};
    held_got_ = 0;
    if (open_read_) srv_->LeaveOpenReaders(this);
    open_read_ = false;
    body_done_ = true;
    Dispatch();
  }

  // ---- the body pump (on the loop) ----
  // A body that streams to its handler is read ahead on the loop into up to kPumpPieces buffers
  // of kPumpPiece bytes, straight from the socket when its length is declared (chunked bodies go
  // through the parser). A full buffer, the end of the body or a failure is handed to the reader;
  // a partial one only when the reader is waiting and the socket has nothing more right now.
  // With every buffer handed over and none returned yet the pump pauses: the read deadline is
  // only armed while the pump waits for the client, never while the reader is busy.
  void StartPump() {
    pump_stop_ = false;
    pump_chunked_ = parser_->chunked();
    // The parser reads chunked bodies through buf_: socket reads of up to 64 KiB, not 16.
    if (pump_chunked_ && buf_.capacity() < kParsedRead) buf_.reserve(kParsedRead);
    pump_left_ = parser_->content_length().value_or(0);
    PumpNext();
  }

  void PumpNext() {
    if (pump_stop_ || pump_reading_) return;
    if (closed_) {
      PumpFail(net::error::operation_aborted);
      return;
    }
    if (!fill_.data) {
      std::lock_guard l(pump_mu_);
      if (!pump_free_.empty()) {
        fill_ = std::move(pump_free_.back());
        pump_free_.pop_back();
      } else if (pump_made_ < kPumpPieces) {
        ++pump_made_;
        fill_.cap = pump_chunked_ ? kPumpPiece : std::clamp<std::uint64_t>(pump_left_, 1, kPumpPiece);
        fill_.data.reset(new char[fill_.cap]);
      } else {
        pump_paused_ = true;
        return;
      }
      fill_.len = fill_.pos = 0;
    }
    std::size_t room = fill_.cap - fill_.len;
    if (!pump_chunked_) {
      room = static_cast<std::size_t>(std::min<std::uint64_t>(room, pump_left_));
      // What arrived with the header is taken first.
      if (buf_.size() > 0) {
        std::size_t k = std::min(room, buf_.size());
        net::buffer_copy(net::buffer(fill_.data.get() + fill_.len, k), buf_.data());
        buf_.consume(k);
        PumpGot(k);
        return;
      }
    }
    ArmPump();
    pump_reading_ = true;
    if (pump_chunked_) {
      auto& body = parser_->get().body();
      body.data = fill_.data.get() + fill_.len;
      body.size = room;
      body.more = true;
      http::async_read_some(sock_, buf_, *parser_,
                            [self = shared_from_this(), gen = pump_gen_, room](
                                beast::error_code ec, std::size_t) {
                              if (!self->PumpCurrent(gen)) return;
                              if (ec == http::error::need_buffer) ec = {};
                              self->PumpRead(ec, room - self->parser_->get().body().size);
                            });
    } else {
      sock_.async_read_some(
          net::buffer(fill_.data.get() + fill_.len, room),
          [self = shared_from_this(), gen = pump_gen_](beast::error_code ec, std::size_t k) {
            if (!self->PumpCurrent(gen)) return;
            self->PumpRead(ec, k);
          });
    }
  }

  // Whether a finished socket read belongs to the pump running now. A read cancelled by the end
  // of its request lets a pump that started meanwhile go on.
  bool PumpCurrent(std::uint64_t gen) {
    pump_reading_ = false;
    if (gen != pump_gen_) {
      if (!pump_stop_) PumpNext();
      return false;
    }
    DisarmPump();
    return !pump_stop_;
  }

  void PumpRead(beast::error_code ec, std::size_t got) {
    if (pump_timed_out_ && got == 0) ec = beast::error::timeout;
    if (got > 0) {
      PumpGot(got);
      return;
    }
    if (!ec && pump_chunked_ && parser_->is_done()) {
      PumpGot(0);
      return;
    }
    if (!ec) {
      PumpNext();
      return;
    }
    PumpFail(ec);
  }

  // k more bytes are in the buffer being filled.
  void PumpGot(std::size_t k) {
    fill_.len += k;
    if (!pump_chunked_) pump_left_ -= k;
    bool end = pump_chunked_ ? parser_->is_done() : pump_left_ == 0;
    bool hand = end || fill_.len == fill_.cap;
    bool more = !hand && BytesWaiting();
    {
      std::lock_guard l(pump_mu_);
      bool unhanded = fill_.len > fill_.pos;
      if (!hand && !more && unhanded && reader_waiting_ && pump_ready_.empty()) hand = true;
      if (hand && unhanded) {
        pump_ready_.push_back(std::move(fill_));
        fill_ = {};
      } else if (hand) {
        fill_.len = fill_.pos = 0;  // all of it went out in a copy already
      }
      if (end) pump_end_ = true;
      if ((hand || end) && reader_waiting_) pump_cv_.notify_one();
    }
    if (end) {
      body_done_ = true;
      WatchHangUp();
      return;
    }
    PumpNext();
  }

  void PumpFail(beast::error_code ec) {
    std::lock_guard l(pump_mu_);
    if (fill_.len > fill_.pos) {
      pump_ready_.push_back(std::move(fill_));
      fill_ = {};
    }
    pump_err_ = ec;
    pump_cv_.notify_one();
  }

  // The reader waits, nothing is ready and the socket is quiet: what the buffer being filled
  // holds goes to it as a copy (a socket read is still waiting to fill the rest of it).
  void HandPartial() {
    // With more bytes on the socket, the read under way goes on filling the buffer and hands
    // it over as usual.
    bool more = BytesWaiting();
    std::lock_guard l(pump_mu_);
    partial_asked_ = false;
    if (more || !reader_waiting_ || !pump_ready_.empty() || !fill_.data || fill_.len <= fill_.pos) {
      return;
    }
    Piece p;
    p.cap = p.len = fill_.len - fill_.pos;
    p.data.reset(new char[p.cap]);
    std::memcpy(p.data.get(), fill_.data.get() + fill_.pos, p.len);
    p.spare = true;
    fill_.pos = fill_.len;
    pump_ready_.push_back(std::move(p));
    pump_cv_.notify_one();
  }

  // From the reader: a buffer came back to a paused pump.
  void ResumePump() {
    net::post(sock_.get_executor(), [self = shared_from_this(), gen = pump_gen_] {
      if (gen == self->pump_gen_) self->PumpNext();
    });
  }

  // The handler is done: reading ahead stops and the buffers go.
  void EndPump() {
    pump_stop_ = true;
    ++pump_gen_;
    if (pump_reading_) {
      // A cancelled read no longer touches its buffer.
      beast::error_code ig;
      sock_.cancel(ig);
    }
    fill_ = {};
    DisarmPump();
    std::lock_guard l(pump_mu_);
    pump_ready_.clear();
    pump_free_.clear();
    hand_ = {};
    pump_made_ = 0;
    pump_paused_ = pump_end_ = partial_asked_ = false;
    pump_err_.reset();
    pump_on_ = false;
  }

  void ArmPump() {
    std::optional<std::chrono::milliseconds> d;
    {
      std::lock_guard l(read_mu_);
      d = read_timeout_;
    }
    if (!pump_timer_) pump_timer_.emplace(sock_.get_executor());
    auto at = quick_ ? request_start_ + srv_->opts.header_timeout
                     : Clock::now() + (d ? std::min(*d, srv_->opts.body_idle) : srv_->opts.body_idle);
    auto gen = ++pump_timer_gen_;
    pump_timed_out_ = false;
    pump_timer_->expires_at(at);
    pump_timer_->async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || gen != self->pump_timer_gen_) return;
      self->pump_timed_out_ = true;
      beast::error_code ig;
      self->sock_.cancel(ig);
    });
  }
  void DisarmPump() {
    ++pump_timer_gen_;
    if (pump_timer_) pump_timer_->cancel();
  }

  bool BytesWaiting() {
    beast::error_code ec;
    std::size_t k = sock_.available(ec);
    return !ec && k > 0;
  }
  // Bytes written to the connection that its client has not acknowledged yet.
  std::size_t SendQueued() {
    int n = 0;
    if (::ioctl(sock_.native_handle(), TIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
  }

  // Reader side: copies out of the buffer in hand.
  std::size_t TakeFromHand(char* out, std::size_t n) {
    n = std::min(n, hand_.len - hand_.pos);
    std::memcpy(out, hand_.data.get() + hand_.pos, n);
    hand_.pos += n;
    return n;
  }

  void Dispatch();

  // While a handler runs with its body read, a client that hangs up ends the request's context.
  void WatchHangUp() {
    if (watching_ || closed_) return;
    watching_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->watching_ = false;
      if (self->closed_) return;
      if (ec) {
        if (ec != net::error::operation_aborted) self->HungUp();
        return;
      }
      char c;
      ssize_t r = ::recv(self->sock_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      int err = errno;
      if (r == 0 || (r < 0 && err != EAGAIN && err != EWOULDBLOCK)) {
        self->HungUp();
      } else if (r < 0 && self->phase_ != Phase::kHeader) {
        // woken with nothing to read (readiness the loop had kept from earlier bytes): the
        // client is still there, so keep watching while its request runs
        self->WatchHangUp();
      }
      // bytes of a next request stay queued for it
    });
  }
  void HungUp() {
    gone_ = true;
    if (req_stop_ && phase_ != Phase::kHeader) req_stop_->request_stop();
    if (streaming_) EndStream(false);
  }

  void WriteReply(Answer data, bool close) {
    if (closed_) return;
    EndPump();
    phase_ = Phase::kWrite;
    if (data.file) {
      file_ = std::move(data.file);
      file_head_ = std::move(data.text);
      file_head_sent_ = file_sent_ = 0;
      file_close_ = close;
      reply_counted_ = false;
      SendFileReply();
      return;
    }
    std::array<net::const_buffer, 2> bufs{net::buffer(data.text),
                                          net::buffer(data.tail.data(), data.tail.size())};
    // Most answers go out at once. One its client does not take is left to the loop; when it
    // answers an unproven request, what the program holds of it counts within a bound in all,
    // and its connection is the first to make room at a cap.
    beast::error_code ec;
    std::size_t sent = sock_.write_some(bufs, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) ec = {};
    if (ec || sent == net::buffer_size(bufs)) {
      Written(ec, close);
      return;
    }
    auto buf = std::make_shared<std::string>(std::move(data.text));
    bufs[0] = net::buffer(*buf);
    for (auto& b : bufs) {
      std::size_t k = std::min(sent, b.size());
      b += k;
      sent -= k;
    }
    if (!srv_->TakeReply(this, buf->size())) {
      Close();
      return;
    }
    WriteWhole({bufs.begin(), bufs.end()},
               [self = shared_from_this(), buf, close](beast::error_code ec, std::size_t) {
                 self->srv_->GiveReply(self.get());
                 self->Written(ec, close);
               });
  }
  void Written(beast::error_code ec, bool close) {
    if (ec) {
      Close();
      return;
    }
    req_.reset();
    req_stop_.reset();
    if (close) {
      Linger();
    } else {
      ReadHeader();
    }
  }

  // A reply whose body is a file: its head, then the file from the disk as the client takes it
  // (sendfile, or a small buffer where the file system has none), so that what an answer holds
  // does not grow with the file, however slowly its client reads. The loop is given back after
  // each few MiB for a fast client, and every wait for the client has the write deadline.
  void SendFileReply() {
    constexpr std::uint64_t kTurn = 4u << 20;
    std::uint64_t this_turn = 0;
    const int fd = sock_.native_handle();
    while (!closed_) {
      ssize_t n = 0;
      bool head = file_head_sent_ < file_head_.size();
      if (head) {
        // Marked as having more behind it, so the head and the file's first bytes share packets.
        int more = file_->length() > 0 ? MSG_MORE : 0;
        n = ::send(fd, file_head_.data() + file_head_sent_, file_head_.size() - file_head_sent_,
                   MSG_NOSIGNAL | MSG_DONTWAIT | more);
      } else if (file_sent_ < file_->length()) {
        if (this_turn >= kTurn) {
          net::post(sock_.get_executor(), [self = shared_from_this()] { self->SendFileReply(); });
          return;
        }
        n = SendFilePart(fd, kTurn);
      } else {
        srv_->GiveReply(this);
        file_.reset();
        file_buf_.reset();
        file_buf_len_ = file_buf_pos_ = 0;
        file_head_ = std::string();
        Written({}, file_close_);
        return;
      }
      if (n > 0) {
        if (head) {
          file_head_sent_ += static_cast<std::size_t>(n);
        } else {
          file_sent_ += static_cast<std::uint64_t>(n);
          this_turn += static_cast<std::uint64_t>(n);
        }
        continue;
      }
      // Nothing more of the file to read: it shrank, and the length told cannot be kept.
      if (n == 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      // The client takes nothing more for now. What this answer holds (a rest of its head and
      // the small buffer, if any) counts until it is all out, and the connection waits among
      // those of its kind, so its client's stall can cost it its connection, never room.
      if (!reply_counted_) {
        reply_counted_ = true;
        std::size_t held = file_head_.size() + (file_buf_ ? kFileBuffer : 0);
        if (!srv_->TakeReply(this, held)) break;
      }
      ArmWrite(srv_->opts.write_timeout);
      sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
        self->Disarm();
        if (ec) {
          self->Close();
          return;
        }
        self->SendFileReply();
      });
      return;
    }
    Close();
  }
  // Sends what it can of the file's next bytes; as send() answers, with 0 when the file ended
  // early.
  ssize_t SendFilePart(int sock, std::uint64_t most) {
    std::uint64_t left = file_->length() - file_sent_;
    if (!file_buf_) {
      off_t off = static_cast<off_t>(file_->offset() + file_sent_);
      ssize_t n = ::sendfile(sock, file_->fd(), &off, std::min(left, most));
      if (n >= 0 || (errno != EINVAL && errno != ENOSYS)) return n;
      file_buf_.reset(new char[kFileBuffer]);
    }
    if (file_buf_pos_ == file_buf_len_) {
      long k = file_->ReadAt(file_sent_, file_buf_.get(), kFileBuffer);
      if (k <= 0) return k;
      file_buf_pos_ = 0;
      file_buf_len_ = static_cast<std::size_t>(k);
    }
    ssize_t n = ::send(sock, file_buf_.get() + file_buf_pos_, file_buf_len_ - file_buf_pos_,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) file_buf_pos_ += static_cast<std::size_t>(n);
    return n;
  }

  // Lingering close: let the client read the reply before unread body bytes make the kernel
  // answer with a reset.
  void Linger() {
    beast::error_code ig;
    sock_.shutdown(tcp::socket::shutdown_send, ig);
    if (body_done_ || stopping_) {
      Close();
      return;
    }
    phase_ = Phase::kLinger;
    // The owner's upload answered from its first part (a refusal) may still be on its way, and
    // a busy machine can hold its client back past any fixed moment: what it declared is taken
    // while it keeps coming. A body whose reading failed (stalled or broken), and everyone
    // else's (a flood among them), get the short look they had.
    std::optional<std::uint64_t> declared;
    if (parser_ && parser_->content_length()) declared = *parser_->content_length();
    linger_long_ = owner_ && !body_failed_ && declared;
    if (linger_long_) {
      linger_left_ = static_cast<std::size_t>(std::min<std::uint64_t>(*declared, kLingerMost)) + 1;
      linger_end_ = Clock::now() + kLingerLongest;
      ArmAt(std::min(linger_end_, Clock::now() + kLingerPause));
    } else {
      linger_left_ = kLingerOpenMost;
      ArmAt(Clock::now() + kLingerOpenLongest);
    }
    Drain();
  }
  void Drain() {
    auto sink = std::make_shared<std::array<char, 16 * 1024>>();
    sock_.async_read_some(net::buffer(*sink),
                          [self = shared_from_this(), sink](beast::error_code ec, std::size_t k) {
                            if (ec || k >= self->linger_left_ || self->timed_out_) {
                              self->Close();
                              return;
                            }
                            self->linger_left_ -= k;
                            if (self->linger_long_) {
                              self->ArmAt(std::min(self->linger_end_, Clock::now() + kLingerPause));
                            }
                            self->Drain();
                          });
  }

  void PumpStream() {
    if (stream_writing_ || out_.empty() || closed_) return;
    stream_writing_ = true;
    // What waits goes out in one gathered write, without being copied together first.
    struct Pieces {
      std::vector<std::string> texts;
      std::vector<net::const_buffer> bufs;
    };
    auto pieces = std::make_shared<Pieces>();
    pieces->texts = std::move(out_);
    out_.clear();
    out_bytes_ = 0;
    pieces->bufs.reserve(pieces->texts.size());
    writing_bytes_ = 0;
    for (auto& p : pieces->texts) {
      if (p.empty()) continue;
      pieces->bufs.emplace_back(p.data(), p.size());
      writing_bytes_ += p.size();
    }
    WriteWhole(pieces->bufs,
               [self = shared_from_this(), pieces](beast::error_code ec, std::size_t n) {
                 self->stream_writing_ = false;
                 self->writing_bytes_ = 0;
                 if (ec && self->timed_out_ && self->SayLastWords(pieces->texts, n)) return;
                 if (ec) {
                   self->Close();
                   return;
                 }
                 if (self->stream_closed_) {
                   if (self->out_.empty()) {
                     self->Close();
                     return;
                   }
                 }
                 if (self->out_.empty() && !self->on_writable_.empty()) {
                   auto fs = std::move(self->on_writable_);
                   self->on_writable_.clear();
                   for (auto& f : fs) f();
                 }
                 self->PumpStream();
               });
  }
  // The client of a stream took nothing for the write deadline: the stream ends with what its
  // producer says last, queued behind what the cut write had not sent (so that what the client
  // gets stays whole), and the connection closes once that is out or one more deadline passed.
  // False when no producer asked for that.
  bool SayLastWords(const std::vector<std::string>& cut, std::size_t written) {
    if (closed_ || !streaming_ || stream_closed_ || !last_words_) return false;
    std::string words = std::exchange(last_words_, nullptr)();
    std::vector<std::string> rest;
    for (const auto& t : cut) {
      std::size_t k = std::min(written, t.size());
      written -= k;
      if (k < t.size()) rest.push_back(t.substr(k));
    }
    for (auto& t : out_) rest.push_back(std::move(t));
    out_ = std::move(rest);
    out_bytes_ = 0;
    for (const auto& t : out_) out_bytes_ += t.size();
    QueueChunk(std::move(words));
    EndStream(true);
    return true;
  }
  // Queues bytes of a stream as one chunk of its body.
  void QueueChunk(std::string d) {
    if (d.empty()) return;  // an empty chunk would end a chunked body
    if (chunked_) {
      auto head = fmt::format("{:x}\r\n", d.size());
      out_bytes_ += head.size() + d.size() + 2;
      out_.push_back(std::move(head));
      out_.push_back(std::move(d));
      out_.push_back("\r\n");
    } else {
      out_bytes_ += d.size();
      out_.push_back(std::move(d));
    }
  }
  // Ends an event stream: gracefully (the last chunk is written) or at once.
  void EndStream(bool graceful) {
    if (!streaming_ || stream_closed_) return;
    stream_closed_ = true;
    auto fs = std::move(on_close_);
    on_close_.clear();
    for (auto& f : fs) {
      try {
        f();
      } catch (const std::exception& e) {
        log::Printf("事件流关闭时出错: {}", e.what());
      }
    }
    for (auto& t : stream_timers_) t->cancel();
    on_writable_.clear();
    last_words_ = nullptr;
    if (graceful && !closed_) {
      out_.push_back(chunked_ ? "0\r\n\r\n" : "");
      if (!stream_writing_) PumpStream();
      if (!stream_writing_) Close();
    } else {
      Close();
    }
    hold_.reset();
  }

  friend class ConnWriter;
  friend class ConnSink;
  friend struct HttpServer::Impl;

  HttpServer::Impl* srv_;  // outlives every connection: its context is destroyed first
  tcp::socket sock_;
  net::steady_timer timer_;
  std::uint64_t timer_gen_ = 0;
  bool timed_out_ = false;
  std::string source_;
  std::string peer_;
  // Body pump: buffers read ahead of a streaming handler. The fill_ buffer and the counters
  // belong to the loop, hand_ to the reader; the queues and flags between them to pump_mu_.
  struct Piece {
    std::unique_ptr<char[]> data;
    std::size_t cap = 0, len = 0, pos = 0;
    bool spare = false;  // a copy of part of a buffer: dropped after use
  };
  static constexpr std::size_t kParsedRead = 64 * 1024;
  static constexpr std::size_t kBodyRead = 16 * 1024;
  static constexpr std::size_t kPumpPiece = 1u << 20;
  static constexpr int kPumpPieces = 4;
  Piece fill_;
  Piece hand_;
  std::uint64_t pump_left_ = 0;  // declared bytes not yet read
  std::uint64_t pump_gen_ = 0;
  std::uint64_t pump_timer_gen_ = 0;
  std::optional<net::steady_timer> pump_timer_;
  int pump_made_ = 0;
  bool pump_chunked_ = false;
  bool pump_reading_ = false;
  bool pump_stop_ = false;
  bool pump_timed_out_ = false;
  bool pump_on_ = false;  // the reader started the pump for this request
  std::mutex pump_mu_;
  std::condition_variable pump_cv_;
  std::deque<Piece> pump_ready_;
  std::vector<Piece> pump_free_;
  std::optional<beast::error_code> pump_err_;
  bool pump_end_ = false;
  bool pump_paused_ = false;
  bool reader_waiting_ = false;
  bool partial_asked_ = false;  // a HandPartial is on its way to the loop
  beast::flat_buffer buf_;
  std::size_t blank_ = 0;  // bytes of empty lines passed over before this request
  std::optional<http::request_parser<http::buffer_body>> parser_;
  Phase phase_ = Phase::kHeader;
  Clock::time_point request_start_;
  std::unique_ptr<Request> req_;
  std::shared_ptr<std::stop_source> req_stop_;
  std::unique_ptr<HeldBody> held_;
  std::string held_text_;
  std::size_t held_got_ = 0;
  Clock::time_point read_ahead_until_;
  std::size_t budget_ = 0;  // bytes of the body budget this connection holds
  std::size_t open_budget_ = 0;  // bytes of the open requests' budget it holds
  bool open_ = false;            // the request in hand is not proven: the open workers serve it
  bool open_read_ = false;       // an open request's body is being read ahead
  std::size_t open_max_ = 0;
  Clock::time_point head_at_;
  Clock::time_point ahead_start_;
  bool owner_ = false;      // the request in hand is the owner's: the owner's workers and budget
  bool later_ = false;      // an open request served after the others
  bool page_lane_ = false;  // answered from its headers: the page's files, refusals
  // The body budget the connection holds bytes of (the owner's or everyone else's).
  HttpServer::Impl::Budget* budget_from_ = nullptr;
  // For choosing a body that arrives too slowly: set before the connection joins the readers,
  // then read under the server's mu by others.
  std::size_t open_need_ = 0;
  std::atomic<std::size_t> open_got_{0};
  // The socket, for the bytes of the body that have come but wait for the loop to read them.
  std::atomic<int> open_fd_{-1};
  std::list<Conn*>::iterator open_reader_pos_;
  bool open_reader_ = false;  // guarded by the server's mu
  // Guarded by the server's mu: the room this connection's answer waits in for its client to
  // take it (null when it waits in none), its place there and the bytes of it the program holds.
  HttpServer::Impl::ReplyRoom* reply_room_ = nullptr;
  std::list<Conn*>::iterator reply_pos_;
  std::size_t reply_bytes_ = 0;
  // A file being sent as the body of the reply (see SendFileReply), on the loop.
  static constexpr std::size_t kFileBuffer = 64 * 1024;
  std::shared_ptr<FileBody> file_;
  std::string file_head_;
  std::size_t file_head_sent_ = 0;
  std::uint64_t file_sent_ = 0;
  std::unique_ptr<char[]> file_buf_;  // only where the file system cannot sendfile
  std::size_t file_buf_pos_ = 0, file_buf_len_ = 0;
  bool file_close_ = false;
  bool reply_counted_ = false;
  // The wait before a held reply goes out.
  std::optional<net::steady_timer> hold_timer_;
  std::size_t linger_left_ = 0;
  bool linger_long_ = false;
  Clock::time_point linger_end_{};
  bool keep_alive_ = true;
  bool expect_continue_ = false;
  bool quick_ = false;
  bool closed_ = false;
  bool stopping_ = false;
  bool watching_ = false;

  // Shared with the handler's worker thread.
  std::mutex read_mu_;
  std::optional<std::chrono::milliseconds> read_timeout_;
  std::atomic<bool> cut_{false};
  std::atomic<bool> gone_{false};
  std::atomic<bool> body_done_{false};
  std::atomic<bool> body_failed_{false};
  std::atomic<bool> write_failed_{false};
  bool sent_continue_ = false;

  // Event stream state, on the loop.
  bool streaming_ = false;
  bool chunked_ = false;
  std::atomic<bool> stream_closed_{false};
  bool stream_writing_ = false;
  std::vector<std::string> out_;
  std::size_t out_bytes_ = 0;
  std::size_t writing_bytes_ = 0;
  std::vector<std::function<void()>> on_writable_;
  // Guarded by the server's mu: this connection's place in its list of unproven connections.
  std::list<Conn*>::iterator unproven_pos_;
  bool unproven_ = false;
  std::atomic<bool> idle_{true};  // waiting for a request: the first to go at a cap
  bool served_ = false;           // a request came before on this connection
  bool waiting_first_ = false;    // kept alive, and nothing of the next request has come yet
  std::vector<std::function<void()>> on_close_;
  std::function<std::string()> last_words_;  // what a stream says last when its client stalls
  std::vector<std::shared_ptr<net::steady_timer>> stream_timers_;
  std::shared_ptr<Conn> hold_;  // keeps a stream's connection while only callbacks refer to it
};

class ConnSink final : public StreamSink {
 public:
  explicit ConnSink(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  bool Send(std::string data) override {
    auto c = c_.lock();
    if (!c) return false;
    return c->StreamSend(std::move(data));
  }
  void OnClose(std::function<void()> f) override {
    if (auto c = c_.lock()) {
      c->StreamOnClose(std::move(f));
    } else {
      f();
    }
  }
  void After(std::chrono::milliseconds d, std::function<void()> f) override {
    if (auto c = c_.lock()) c->StreamAfter(d, std::move(f));
  }
  void Close() override {
    if (auto c = c_.lock()) c->StreamClose();
  }
  bool Closed() const override {
    auto c = c_.lock();
    return !c || c->StreamClosed();
  }
  std::size_t Queued() const override {
    auto c = c_.lock();
    return c ? c->StreamQueued() : 0;
  }
  void OnWritable(std::function<void()> f) override {
    if (auto c = c_.lock()) c->StreamOnWritable(std::move(f));
  }
  void OnStall(std::function<std::string()> f) override {
    if (auto c = c_.lock()) c->StreamOnStall(std::move(f));
  }

 private:
  std::weak_ptr<Conn> c_;
};

std::shared_ptr<StreamSink> Conn::BeginStream(std::string head) {
  auto w = std::make_shared<Waiter>();
  net::post(sock_.get_executor(), [self = shared_from_this(), w, h = std::move(head)]() mutable {
    if (self->closed_) {
      w->Finish(net::error::operation_aborted, 0);
      return;
    }
    self->streaming_ = true;
    self->hold_ = self;
    self->phase_ = Phase::kWrite;
    self->out_.push_back(std::move(h));
    self->PumpStream();
    if (self->body_done_) self->WatchHangUp();
    w->Finish({}, 0);
  });
  w->Wait();
  return std::make_shared<ConnSink>(shared_from_this());
}

namespace {

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Conn& c, bool head, int version) : c_(c), head_(head), version_(version) {}

  bool Write(std::string_view data) override {
    if (c_.write_failed() || detached_) return false;
    CopyStatic();
    body_.append(data);
    return true;
  }

  bool WriteStatic(std::string_view data) override {
    // Only a whole reply's one body stays where it lies; anything written around it is copied.
    if (header_sent_ || !body_.empty() || !static_.empty() || file_) return Write(data);
    if (c_.write_failed() || detached_) return false;
    static_ = data;
    return true;
  }

  bool WriteFile(FileBody file) override {
    if (header_sent_ || !body_.empty() || !static_.empty() || file_) {
      return ResponseWriter::WriteFile(std::move(file));
    }
    if (c_.write_failed() || detached_) return false;
    file_ = std::make_shared<FileBody>(std::move(file));
    return true;
  }

  bool Flush() override {
    if (detached_) return false;
    CopyStatic();
    std::string out;
    if (!header_sent_) {
      chunked_ = version_ >= 11;
      if (!chunked_) CloseAfter();
      out = HeaderText(std::nullopt);
    }
    if (head_) body_.clear();
    if (!body_.empty()) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n", body_.size());
        out += body_;
        out += "\r\n";
      } else {
        out += body_;
      }
      body_.clear();
    }
    if (out.empty()) return !c_.write_failed();
    return c_.WriteBlocking(std::move(out));
  }

  bool CanFlush() const override { return true; }

  std::shared_ptr<StreamSink> Detach() override {
    if (detached_ || header_sent_ || head_) return nullptr;
    CopyStatic();
    chunked_ = version_ >= 11;
    c_.set_chunked(chunked_);
    CloseAfter();
    std::string out = HeaderText(std::nullopt);
    if (!body_.empty()) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n{}\r\n", body_.size(), body_);
      } else {
        out += body_;
      }
      body_.clear();
    }
    detached_ = true;
    return c_.BeginStream(std::move(out));
  }

  // The rest of the reply: all of it, or the end of a streamed one.
  Answer Finish() {
    if (!header_sent_) {
      std::string out = HeaderText(body_.size() + static_.size() + (file_ ? file_->length() : 0));
      if (head_) return {std::move(out), {}, {}};
      out += body_;
      return {std::move(out), static_, std::move(file_)};
    }
    std::string out;
    if (!head_ && !body_.empty()) {
      if (chunked_) {
        out += fmt::format("{:x}\r\n{}\r\n", body_.size(), body_);
      } else {
        out += body_;
      }
    }
    if (chunked_ && !head_) out += "0\r\n\r\n";
    return {std::move(out), {}, {}};
  }

  bool streamed() const { return header_sent_; }
  bool detached() const { return detached_; }

  void HoldReply(std::chrono::milliseconds d, std::function<void()> after) override {
    hold_ = d;
    after_ = std::move(after);
  }
  std::chrono::milliseconds hold() const { return hold_; }
  bool after() const { return static_cast<bool>(after_); }
  std::function<void()> TakeAfter() { return std::move(after_); }

 private:
  // Bytes written after a body held where it lies make that body part of the copied one.
  void CopyStatic() {
    body_.append(static_);
    static_ = {};
    if (auto f = std::move(file_)) ResponseWriter::WriteFile(std::move(*f));
  }

  std::string HeaderText(std::optional<std::size_t> length) {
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
    return h;
  }

  Conn& c_;
  bool head_;
  int version_;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool detached_ = false;
  std::string body_;
  std::string_view static_;  // the body, when it is one page file
  std::shared_ptr<FileBody> file_;  // the body, when it is a file
  std::chrono::milliseconds hold_{0};
  std::function<void()> after_;
};

}  // namespace

void Conn::Dispatch() {
  phase_ = Phase::kHandler;
  if (body_done_) WatchHangUp();
  auto self = shared_from_this();
  WorkerPool& pool = page_lane_ ? srv_->page_workers
                     : open_    ? srv_->open_workers
                     : owner_   ? srv_->workers
                                : srv_->lan_workers;
  // Only the shared lane of proven callers other than the owner counts by source.
  std::string key = &pool == &srv_->lan_workers ? source_ : std::string();
  auto job = [self, &pool] {
    Request& req = *self->req_;
    if (self->held_) {
      req.body = self->held_.get();
    } else {
      req.body = self.get();
    }
    req.control = self.get();
    req.offload = [&pool](std::function<void()> f) { pool.Post(std::move(f)); };
    ConnWriter w(*self, req.method == "HEAD", req.version);
    if (req.path.empty() || req.path[0] != '/') {
      PlainError(w, 400, "400 Bad Request");
      w.CloseAfter();
    } else {
      try {
        self->srv_->handler(w, req);
      } catch (const std::exception& e) {
        log::Printf("HTTP 请求处理异常: {}", e.what());
        if (!w.streamed()) {
          w.Header().Del("Content-Type");
          PlainError(w, 500, "500 Internal Server Error");
        }
        w.CloseAfter();
      }
    }
    if (w.detached()) return;
    // An unread request body cannot be skipped cheaply: close instead of reading it.
    if (!self->body_done_ || self->body_failed_ || self->cut_ || !self->keep_alive_) w.CloseAfter();
    Answer out = w.Finish();
    bool close = w.close_after() || self->write_failed_;
    // The held body's bytes go back to the budget as soon as the handler is done with them.
    self->held_.reset();
    net::post(self->sock_.get_executor(), [self] {
      self->srv_->GiveBudget(self->budget_from_, self->source_, self->budget_);
      self->budget_ = 0;
      self->srv_->GiveOpenBudget(self->source_, self->open_budget_);
      self->open_budget_ = 0;
    });
    if (w.hold() > std::chrono::milliseconds(0) || w.after()) {
      self->ReplyLater(std::move(out), close, w.hold(), w.TakeAfter());
      return;
    }
    self->Reply(std::move(out), close);
  };
  pool.Post(std::move(job), std::move(key), later_);
}

// ---------------------------------------------------------------------------------------------

void HttpServer::Impl::Accept() {
  acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) { OnReady(ec); });
}

void HttpServer::Impl::OnReady(beast::error_code ec) {
  {
    std::lock_guard l(mu);
    if (stopped) return;
  }
  // Connections are taken as fast as they come, without waiting for the last one to be set up
  // on the loop: while the loop is busy the system's queue of finished handshakes would fill
  // otherwise, and a new caller (the owner among them) would wait a second or more for the
  // system to retry its handshake. Setting up (and, at a cap, closing the oldest unproven
  // connection or this one) is the loop's work.
  constexpr std::size_t kBatch = 64;
  std::vector<tcp::socket> got;
  while (!ec && got.size() < kBatch && MayTake(got.size())) {
    // The socket's record in the loop is made here, on the listener's thread.
    tcp::socket sock(acceptor.accept(net::make_strand(io), ec));
    if (ec == net::error::would_block || ec == net::error::try_again) {
      ec = {};
      break;
    }
    // A peer that left before it was taken, or an interrupted call: take the next.
    if (ec == net::error::connection_aborted || ec.value() == EPROTO || ec.value() == EINTR) {
      ec = {};
      continue;
    }
    if (!ec) got.push_back(std::move(sock));
  }
  if (!got.empty()) {
    logged_exhaustion = false;
    admitting += got.size();
    net::post(admit_strand, [this, got = std::move(got)]() mutable {
      for (auto& s : got) Admit(std::move(s));
      admitting -= got.size();
      if (accept_held.exchange(false)) net::post(accept_io, [this] { Accept(); });
    });
  }
  if (!ec) {
    if (MayTake(0)) {
      Accept();
      return;
    }
    // Taken again once a batch has been set up; the check after holding covers a batch that
    // finished in between.
    accept_held = true;
    if (MayTake(0) && accept_held.exchange(false)) Accept();
    return;
  }
  // Only running out of descriptors or memory is worth waiting out; any other failure means
  // the listener itself is gone. Serving then ends with that error, the program and its
  // servers live on.
  const bool passing = ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
                       ec == net::error::no_memory || ec.value() == ENFILE;
  if (!passing) {
    if (ec != net::error::operation_aborted) log::Printf("HTTP 服务退出: {}", ec.message());
    return;
  }
  // Out of descriptors (or memory): rest a moment instead of spinning; what holds them may
  // end meanwhile.
  if (!logged_exhaustion) {
    logged_exhaustion = true;
    log::Printf("网页服务接受连接失败，稍后重试: {}", ec.message());
  }
  accept_pause.expires_after(kAcceptPause);
  accept_pause.async_wait([this](beast::error_code e) {
    if (!e) Accept();
  });
}

void HttpServer::Impl::Admit(tcp::socket sock) {
  {
    std::lock_guard l(mu);
    if (stopped) return;
  }
  beast::error_code e2;
  auto ep = sock.remote_endpoint(e2);
  if (e2) return;
  std::string source = AddrText(ep.address());
  bool loopback = IsLoopbackAddr(ep.address());
  std::size_t per_cap =
      loopback ? (opts.max_conns_per_loopback ? opts.max_conns_per_loopback : opts.max_conns)
               : opts.max_conns_per_lan;
  std::shared_ptr<Conn> c;
  std::shared_ptr<Conn> victim;
  {
    std::lock_guard l(mu);
    auto& n = per_source[source];
    bool over_source = n >= per_cap;
    bool over = over_source || conns.size() >= opts.max_conns;
    // At a cap the oldest connection that has had no request admitted makes room (one of the
    // same source when that source is at its own cap); only when there is none is the new one
    // turned away.
    if (over) victim = TakeOldestUnproven(over_source ? &source : nullptr);
    if (over && !victim) {
      ++refused;
      if (n == 0) per_source.erase(source);
    } else {
      ++n;
      if (victim) ++evicted;
      c = std::make_shared<Conn>(this, std::move(sock), source, FormatPeer(ep));
      conns.emplace(c.get(), c);
      open_now = conns.size();
      c->unproven_pos_ = unproven.insert(unproven.end(), c.get());
      c->unproven_ = true;
    }
  }
  if (victim) victim->Kill();
  victim.reset();
  if (c) {
    c->Start();
  } else {
    // Over the cap: the connection ends before a byte of it is read.
    beast::error_code ig;
    sock.set_option(net::socket_base::linger(true, 0), ig);
    sock.close(ig);
  }
}

void HttpServer::Impl::Forget(Conn* c, const std::string& source) {
  std::lock_guard l(mu);
  conns.erase(c);
  open_now = conns.size();
  if (c->unproven_) {
    unproven.erase(c->unproven_pos_);
    c->unproven_ = false;
  }
  if (c->open_reader_) {
    open_readers.erase(c->open_reader_pos_);
    c->open_reader_ = false;
  }
  LeaveReplies(c);
  auto it = per_source.find(source);
  if (it != per_source.end() && --it->second == 0) per_source.erase(it);
  // `stopped` also covers the context's own destruction, which frees connections after the
  // timer is gone.
  if (trim_armed || stopped) return;
  trim_armed = true;
  trim_timer.expires_after(std::chrono::seconds(2));
  trim_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    {
      std::lock_guard l(mu);
      trim_armed = false;
    }
    workers.Post([] { platform::ReturnFreeMemory(4u << 20); });
  });
}

void HttpServer::Impl::Prove(Conn* c) {
  std::lock_guard l(mu);
  if (!c->unproven_) return;
  unproven.erase(c->unproven_pos_);
  c->unproven_ = false;
}

std::shared_ptr<Conn> HttpServer::Impl::TakeOldestUnproven(const std::string* source) {
  auto take = [&](Conn* p) -> std::shared_ptr<Conn> {
    if (!p->unproven_ || (source && p->source_ != *source)) return nullptr;
    auto found = conns.find(p);
    if (found == conns.end()) return nullptr;
    auto c = found->second.lock();
    if (!c) return nullptr;  // on its way out already
    unproven.erase(p->unproven_pos_);
    c->unproven_ = false;
    return c;
  };
  // Those whose answer waits for a client that does not take it go first (the answer that has
  // waited longest first), then idle ones, then whatever the oldest is doing.
  for (Conn* p : open_replies.writers) {
    if (auto c = take(p)) return c;
  }
  for (bool idle_only : {true, false}) {
    for (Conn* p : unproven) {
      if (idle_only && !p->idle_) continue;
      if (auto c = take(p)) return c;
    }
  }
  return nullptr;
}

bool HttpServer::Impl::TakeReply(Conn* c, std::size_t n) {
  std::vector<std::shared_ptr<Conn>> cut;
  bool ok = false;
  {
    std::lock_guard l(mu);
    ReplyRoom& room = c->open_ ? open_replies : c->owner_ ? owner_replies : lan_replies;
    while (room.used + n > room.cap && !room.writers.empty()) {
      Conn* p = room.writers.front();
      // Counted free at once: the connection lets its answer go as it is ended.
      LeaveReplies(p);
      auto found = conns.find(p);
      if (found == conns.end()) continue;
      if (auto v = found->second.lock()) cut.push_back(std::move(v));
    }
    ok = room.used + n <= room.cap || (room.lone_may_overflow && room.used == 0);
    if (ok) {
      room.used += n;
      c->reply_bytes_ = n;
      c->reply_pos_ = room.writers.insert(room.writers.end(), c);
      c->reply_room_ = &room;
    }
    unread_cut += cut.size();
  }
  // Ended (and let go) only after the lock is released: a connection's destruction takes it.
  for (auto& v : cut) v->Kill();
  return ok;
}

void HttpServer::Impl::GiveReply(Conn* c) {
  std::lock_guard l(mu);
  LeaveReplies(c);
}

void HttpServer::Impl::LeaveReplies(Conn* c) {
  ReplyRoom* room = c->reply_room_;
  if (!room) return;
  room->writers.erase(c->reply_pos_);
  c->reply_room_ = nullptr;
  room->used -= std::min(room->used, c->reply_bytes_);
  c->reply_bytes_ = 0;
}

std::size_t HttpServer::Impl::UnprovenIdle() const {
  std::size_t n = 0;
  for (Conn* c : unproven) n += c->idle_ ? 1 : 0;
  return n;
}

void HttpServer::Impl::LeaveOpenReaders(Conn* c) {
  std::lock_guard l(mu);
  if (!c->open_reader_) return;
  open_readers.erase(c->open_reader_pos_);
  c->open_reader_ = false;
}

std::shared_ptr<Conn> HttpServer::Impl::TakeSlowReader(const std::string* source) {
  // A body is too slow when less of it has come than its share of the time allowed would
  // bring; one just begun is given a moment. The oldest such body goes first.
  constexpr auto kFirstMoment = std::chrono::milliseconds(250);
  auto now = Clock::now();
  auto allowed = std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(opts.open_body_deadline).count(), 1);
  for (auto it = open_readers.begin(); it != open_readers.end(); ++it) {
    Conn* p = *it;
    if (source && p->source_ != *source) continue;
    auto elapsed = now - p->head_at_;
    if (elapsed < kFirstMoment) continue;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Bytes the system holds for the connection have arrived: a loop slow to read them on a
    // busy machine does not make their sender slow.
    std::size_t got = p->open_got_.load();
    int waiting = 0;
    if (int fd = p->open_fd_.load(); fd >= 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0) {
      got += static_cast<std::size_t>(waiting);
    }
    // got / need < elapsed / allowed
    if (static_cast<double>(got) * static_cast<double>(allowed) >=
        static_cast<double>(p->open_need_) * static_cast<double>(ms)) {
      continue;
    }
    auto found = conns.find(p);
    if (found == conns.end()) continue;
    auto c = found->second.lock();
    if (!c) continue;
    open_readers.erase(it);
    p->open_reader_ = false;
    return c;
  }
  return nullptr;
}

bool HttpServer::Impl::TakeOpenBudget(Conn* c, std::size_t n, bool force) {
  std::vector<std::shared_ptr<Conn>> cut;
  bool ok = false;
  {
    std::lock_guard l(mu);
    const std::string& source = c->source_;
    auto mine = [&] {
      auto it = open_budget_by_source.find(source);
      return it == open_budget_by_source.end() ? std::size_t{0} : it->second;
    };
    // Room is made by cutting slow bodies, of this source while it is over its own share; the
    // room they held is counted free at once (each gives it back as it is cut). A body that
    // is whole takes its room whatever is left.
    std::size_t freed = 0, freed_mine = 0;
    for (;;) {
      bool over_mine = mine() - std::min(mine(), freed_mine) + n > opts.open_body_share;
      bool over_all =
          open_budget_used - std::min(open_budget_used, freed) + n > opts.open_body_budget;
      if (!over_mine && !over_all) {
        ok = true;
        break;
      }
      auto v = TakeSlowReader(over_mine ? &source : nullptr);
      if (!v) break;
      freed += v->open_need_;
      if (v->source_ == source) freed_mine += v->open_need_;
      cut.push_back(std::move(v));
    }
    if (ok || force) {
      ok = true;
      open_budget_used += n;
      open_budget_by_source[source] += n;
      c->open_reader_pos_ = open_readers.insert(open_readers.end(), c);
      c->open_reader_ = true;
      slow_cut += cut.size();
    } else {
      // Nothing taken after all: the slow ones keep reading.
      for (auto& v : cut) {
        v->open_reader_pos_ = open_readers.insert(open_readers.end(), v.get());
        v->open_reader_ = true;
      }
    }
  }
  // Cut (and let go) only after the lock is released: a connection's destruction takes it.
  if (ok) {
    for (auto& v : cut) v->CutSlow();
  }
  return ok;
}

void HttpServer::Impl::GiveOpenBudget(const std::string& source, std::size_t n) {
  if (n == 0) return;
  std::lock_guard l(mu);
  open_budget_used -= std::min(n, open_budget_used);
  if (auto it = open_budget_by_source.find(source); it != open_budget_by_source.end()) {
    it->second -= std::min(n, it->second);
    if (it->second == 0) open_budget_by_source.erase(it);
  }
}

bool HttpServer::Impl::BudgetFits(const Budget& b, const std::string& source, std::size_t n) const {
  // A body larger than the whole budget (or share) still gets through when nothing else is
  // held.
  auto it = b.by_source.find(source);
  std::size_t mine = it == b.by_source.end() ? 0 : it->second;
  return (b.used + n <= b.cap || b.used == 0) && (mine + n <= b.share || mine == 0);
}

bool HttpServer::Impl::TakeBudget(Budget& b, const std::shared_ptr<Conn>& c, std::size_t n) {
  std::lock_guard l(mu);
  if (BudgetFits(b, c->source_, n)) {
    b.used += n;
    b.by_source[c->source_] += n;
    return true;
  }
  b.waiters.emplace_back(c, n);
  return false;
}

void HttpServer::Impl::GiveBudget(Budget* b, const std::string& source, std::size_t n) {
  if (n == 0 || !b) return;
  std::vector<std::pair<std::shared_ptr<Conn>, std::size_t>> wake;
  // Freed only after the lock is released: a connection's destruction takes it.
  std::vector<std::shared_ptr<Conn>> dropped;
  {
    std::lock_guard l(mu);
    b->used -= std::min(n, b->used);
    if (auto it = b->by_source.find(source); it != b->by_source.end()) {
      it->second -= std::min(n, it->second);
      if (it->second == 0) b->by_source.erase(it);
    }
    // Oldest first; one that does not fit (its source holds its share) does not hold up the
    // others behind it.
    for (auto it = b->waiters.begin(); !stopped && it != b->waiters.end();) {
      auto c = it->first.lock();
      if (!c || c->closed_) {
        dropped.push_back(std::move(c));
        it = b->waiters.erase(it);
        continue;
      }
      std::size_t need = it->second;
      if (b->used != 0 && b->used >= b->cap) break;
      if (!BudgetFits(*b, c->source_, need)) {
        ++it;
        continue;
      }
      b->used += need;
      b->by_source[c->source_] += need;
      wake.emplace_back(std::move(c), need);
      it = b->waiters.erase(it);
    }
  }
  for (auto& [c, need] : wake) c->OnBudget(need);
}

// ---------------------------------------------------------------------------------------------

std::size_t ConnCapFor(std::size_t soft) {
  std::size_t reserve = std::min<std::size_t>(512, soft / 2);
  return std::clamp<std::size_t>(soft - reserve, 8, 10000);
}

std::size_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20
                                      : static_cast<std::size_t>(rl.rlim_cur);
}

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
  if (ec == net::error::address_in_use) return Fail(Error(500, "已被别的程序占用"));
  if (ec == net::error::access_denied) return Fail(Error(500, "没有权限使用"));
  if (ec) return Fail(Error(500, SocketWords(ec)));
  s->port_ = acc.local_endpoint(ec).port();
  return s;
}

void HttpServer::Serve(Handler handler, HttpServerOptions opts) {
  auto& im = *impl_;
  im.handler = std::move(handler);
  std::size_t soft = 1024;
  if (rlimit rl{}; ::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    soft = rl.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(rl.rlim_cur);
  }
  if (opts.max_conns == 0) opts.max_conns = ConnCapFor(soft);
  beast::error_code ep_ec;
  auto listening = im.acceptor.local_endpoint(ep_ec).address();
  if (soft < kLanFileLimit && !ep_ec && !listening.is_loopback()) {
    log::Printf("可同时打开的文件数只有 {}，不够局域网访问用：局域网里的连接一多，本机的页面也会跟着变慢。"
                "请把这个上限提高到 {} 以上",
                soft, kLanFileLimit);
  }
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (opts.io_threads <= 0) opts.io_threads = std::max(2, cores);
  if (opts.workers <= 0) opts.workers = 32;
  if (opts.open_workers <= 0) opts.open_workers = 4;
  if (opts.page_workers <= 0) opts.page_workers = 4;
  if (opts.lan_workers <= 0) opts.lan_workers = 16;
  im.opts = opts;
  // A quarter of the descriptors the cap leaves: a burst of connects is taken from the system's
  // queue as fast as it comes, where the owner's connection would wait behind it (or, once the
  // queue is full, be dropped and sent again a second later).
  im.max_admitting =
      std::clamp<std::size_t>((soft - std::min(soft, opts.max_conns)) / 4, 4, 4096);
  im.owner_budget.cap = opts.body_budget;
  im.owner_budget.share = std::max(opts.body_budget / 2, opts.read_ahead_limit);
  im.lan_budget.cap = opts.lan_body_budget;
  im.lan_budget.share = std::max(opts.lan_body_budget / 4, opts.read_ahead_limit);
  im.open_replies.cap = opts.open_reply_budget;
  im.owner_replies.cap = opts.reply_budget;
  im.lan_replies.cap = opts.reply_budget;
  // A proven caller may have asked for one large answer (a long list, a log); an unproven one
  // is only ever answered small things from memory.
  im.owner_replies.lone_may_overflow = im.lan_replies.lone_may_overflow = true;
  im.workers.Start(opts.workers);
  im.lan_workers.Start(opts.lan_workers,
                       static_cast<std::size_t>(std::max(opts.lan_worker_share, 1)));
  im.open_workers.Start(opts.open_workers);
  im.page_workers.Start(opts.page_workers);
  {
    // Taking connections never blocks the listener's thread: it takes what is ready and waits
    // again.
    beast::error_code ig;
    im.acceptor.non_blocking(true, ig);
  }
  im.Accept();
  im.accept_thread = std::jthread([&im] {
    // Named, so that a look at the program's threads (top, a debugger, the gate tests, which
    // hold every other thread and watch what it still takes) finds it.
    ::pthread_setname_np(::pthread_self(), "qv-listener");
    auto guard = net::make_work_guard(im.accept_io);
    for (;;) {
      try {
        im.accept_io.run();
        return;
      } catch (const std::exception& e) {
        log::Printf("网页服务内部错误: {}", e.what());
      }
    }
  });
  for (int i = 0; i < opts.io_threads; ++i) {
    im.io_threads.emplace_back([&im] {
      auto guard = net::make_work_guard(im.io);
      for (;;) {
        try {
          im.io.run();
          return;
        } catch (const std::exception& e) {
          // The connection whose step threw is freed with that step; the rest go on.
          log::Printf("网页服务内部错误: {}", e.what());
        }
      }
    });
  }
}

HttpServerStats HttpServer::Stats() const {
  std::lock_guard l(impl_->mu);
  HttpServerStats st;
  st.open = impl_->conns.size();
  st.refused = impl_->refused;
  st.budget_used = impl_->owner_budget.used + impl_->lan_budget.used;
  st.max_conns = impl_->opts.max_conns;
  st.evicted = impl_->evicted;
  st.open_budget_used = impl_->open_budget_used;
  st.slow_cut = impl_->slow_cut;
  st.unproven_idle = impl_->UnprovenIdle();
  st.open_reply_used = impl_->open_replies.used;
  st.reply_used = impl_->owner_replies.used + impl_->lan_replies.used;
  auto& im = *impl_;
  for (auto* pool : {&im.workers, &im.lan_workers, &im.open_workers, &im.page_workers}) {
    st.queued += pool->Queued();
  }
  st.unread_cut = impl_->unread_cut;
  return st;
}

void HttpServer::Stop() {
  if (!impl_) return;
  auto& im = *impl_;
  std::vector<std::shared_ptr<Conn>> live;
  {
    std::lock_guard lock(im.mu);
    if (im.stopped) return;
    im.stopped = true;
    for (auto& [p, w] : im.conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  im.stop.request_stop();
  net::post(im.accept_io, [&im] {
    beast::error_code ig;
    im.acceptor.close(ig);
    im.accept_pause.cancel();
  });
  // Ending the read side ends idle connections and streams while a reply being written (such
  // as the answer to the shutdown request itself) still gets out; what is still busy after a
  // grace period is cut.
  for (auto& c : live) c->Shutdown();
  live.clear();
  auto open = [&] {
    std::lock_guard lock(im.mu);
    return im.conns.size();
  };
  auto grace = Clock::now() + std::chrono::seconds(2);
  while (open() > 0 && Clock::now() < grace)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard lock(im.mu);
    for (auto& [p, w] : im.conns) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->Kill();
  live.clear();
  // Handlers see their context ended; the pool joins once they return.
  im.workers.Stop();
  im.lan_workers.Stop();
  im.open_workers.Stop();
  im.page_workers.Stop();
  grace = Clock::now() + std::chrono::seconds(2);
  while (open() > 0 && Clock::now() < grace)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  im.accept_io.stop();
  if (im.accept_thread.joinable()) im.accept_thread.join();
  im.io.stop();
  im.io_threads.clear();
}

HttpServer::~HttpServer() { Stop(); }

}  // namespace qv::web
