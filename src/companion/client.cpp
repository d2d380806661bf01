/*
 * Keeps one control connection to a companion mod up: Run loops over RunSession, which reads the
 * config, connects, greets through Handshake and stays in Stream until the link ends; Run then
 * picks the pause before the next try from the error it got. Stream sends the PINGs while a
 * separate ReadLoop takes in frames, and outgoing bytes go through one queue drained by Writer.
 * Request is meant for other threads: it parks on a Slot that the loop thread fills. State seen
 * from both sides is under mu_; socket operations, timers and the write queue belong to the loop
 * thread.
 */
#include "companion/client.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "base/brackets.h"
#include "base/syswords.h"
#include "companion/config.h"

namespace qv::companion {

namespace asio = boost::asio;
using asio::redirect_error;
using asio::use_awaitable;
using boost::system::error_code;
using Steady = std::chrono::steady_clock;

namespace {

// Durations as the texts print them: 500ms, 3s, 10s, 1.5s.
std::string Dur(ms d) {
  auto n = d.count();
  if (n < 1000) return fmt::format("{}ms", n);
  if (n % 1000 == 0) return fmt::format("{}s", n / 1000);
  return fmt::format("{:.1f}s", static_cast<double>(n) / 1000.0);
}

// Retags an error as fatal, the code that makes Run stop for good instead of retrying.
Error Fatal(Error e) {
  Error f = Wrap("", std::move(e));
  f.code = std::string(code::kFatal);
  return f;
}

Error ConfigErr(Error e) {
  Error f = Wrap("", std::move(e));
  f.code = std::string(code::kConfig);
  return f;
}

Error Closed() { return Error(502, "连接已关闭"); }

// The timers here enforce a limit by closing the socket, so the pending call ends in
// operation_aborted. timed_out therefore has to be tested first, or a time-out would read as a
// closed connection.
Error FromEc(const error_code& ec, bool timed_out) {
  if (timed_out) return Error(502, "i/o timeout").WithCode(qv::code::kDeadline);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return Closed();
  if (ec == asio::error::eof || ec == asio::error::connection_reset) return Closed();
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return Error(502, SystemWords(ec.value()));
  }
  return Error(502, fmt::format("系统报错（错误码 {}）", ec.value()));
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SysClock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- Loop ---------------------------------------------------------------------------------

Loop::Loop() {
  // Without the work guard run() would return at once, as nothing is queued yet, and the thread
  // would end before the first client starts.
  work_.emplace(io_.get_executor());
  std::promise<std::thread::id> started;
  auto fut = started.get_future();
  thread_ = std::jthread([this, &started] {
    started.set_value(std::this_thread::get_id());
    for (;;) {
      try {
        io_.run();
        break;
      } catch (...) {
        // A handler's exception must not end every link; the loop carries on.
      }
    }
  });
  id_ = fut.get();
}

Loop::~Loop() {
  work_.reset();
  // Dropping the guard alone would leave run() going while a coroutine still waits; stop() makes
  // it return with those handlers not run, and the join then keeps io_ alive until the thread is
  // out of it.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

// ---- pieces -------------------------------------------------------------------------------

struct Client::Slot {
  // Where a caller blocked in Request meets the loop thread. Only the side that took the entry out
  // of waiters_ fills v, so it is written at most once. This mutex and mu_ are never held
  // together, which rules out a lock-order deadlock.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Response>> v;
};

// A one-shot event for the loop thread, built on a timer that by default never expires. fired
// remembers a Fire that came before anyone waited, since cancelling a timer with no waiter leaves
// no trace.
struct Client::Signal {
  asio::steady_timer t;
  bool fired = false;
  explicit Signal(asio::io_context& io) : t(io, Steady::time_point::max()) {}
  void Fire() {
    fired = true;
    t.cancel();
  }
  Aw<void> Wait() {
    while (!fired) {
      t.expires_at(Steady::time_point::max());
      error_code ec;
      co_await t.async_wait(redirect_error(use_awaitable, ec));
    }
  }
};

struct Client::Session {
  bool live = false;
  std::optional<Error> err;
};

Client::Client(Loop& loop, Options o) : loop_(loop), opts_(std::move(o)) {
  auto def = [](ms& v, ms d) {
    if (v.count() <= 0) v = d;
  };
  def(opts_.ping_every, ms(2000));
  def(opts_.read_idle, ms(10000));
  def(opts_.quick, ms(500));
  def(opts_.quick_window, ms(10000));
  def(opts_.slow, ms(3000));
  def(opts_.busy, ms(10000));
  def(opts_.request, ms(15000));
  st_.since = SysClock::now();
}

Client::~Client() = default;

std::shared_ptr<Client> Client::Start(Loop& loop, Options opts) {
  std::shared_ptr<Client> c(new Client(loop, std::move(opts)));
  // Must exist before Run is spawned: the loop thread may start Run at once, and Sleep, Nudge and
  // Halt use the timer without a null check.
  c->wake_ = std::make_unique<asio::steady_timer>(loop.io());
  asio::co_spawn(loop.io(), c->Run(c), asio::detached);
  return c;
}

State Client::GetState() const {
  std::lock_guard l(mu_);
  return st_;
}

bool Client::Live() const {
  std::lock_guard l(mu_);
  return st_.phase == "live";
}

void Client::Nudge() {
  // Set before the cancel is posted, so a nudge is not lost when nothing is sleeping: the next
  // Sleep finds the flag and returns at once.
  nudge_ = true;
  auto self = shared_from_this();
  asio::post(loop_.io(), [self] { self->wake_->cancel(); });
}

void Client::Halt(const std::string& reason) {
  std::call_once(halt_once_, [&] {
    {
      std::lock_guard l(mu_);
      reason_ = reason;
    }
    // Raised after reason_ is stored, because Stream reads the reason for its END frame once it
    // sees this flag.
    stop_ = true;
    auto self = shared_from_this();
    // The retry pause, the live session and an unfinished handshake each need their own wake-up.
    // It is posted because those objects belong to the loop thread.
    asio::post(loop_.io(), [self] {
      self->wake_->cancel();
      if (self->session_ev_) self->session_ev_->Fire();
      std::shared_ptr<Socket> live;
      {
        std::lock_guard l(self->mu_);
        live = self->live_;
      }
      // A handshake in progress is cut at once; a live session sends END first.
      if (self->conn_ && self->conn_ != live) {
        error_code ec;
        self->conn_->close(ec);
      }
    });
  });
}

bool Client::Stop(const std::string& reason, ms limit) {
  Halt(reason);
  // Waiting on the loop thread would block the very thread that has to run Finish, so there the
  // answer is just the present state, which can be false while the client is still ending.
  if (loop_.InLoop()) return Done();
  return WaitDone(limit);
}

bool Client::Done() const {
  std::lock_guard l(mu_);
  return done_;
}

bool Client::WaitDone(ms limit) const {
  std::unique_lock l(mu_);
  return done_cv_.wait_for(l, limit, [this] { return done_; });
}

void Client::OnDone(std::function<void()> fn) {
  auto self = shared_from_this();
  // Checking done_ on the loop thread, where Finish also runs, means fn is either queued before
  // Finish takes the list or called here, so it is neither missed nor called twice.
  asio::post(loop_.io(), [self, fn = std::move(fn)] {
    bool done;
    {
      std::lock_guard l(self->mu_);
      done = self->done_;
    }
    if (done)
      fn();
    else
      self->done_fns_.push_back(fn);
  });
}

std::optional<Error> Client::Err() const {
  std::lock_guard l(mu_);
  return err_;
}

void Client::Finish() {
  {
    std::lock_guard l(mu_);
    done_ = true;
  }
  done_cv_.notify_all();
  auto fns = std::move(done_fns_);
  for (auto& f : fns) f();
}

void Client::SetPhase(const std::string& phase, const std::string& err) {
  std::lock_guard l(mu_);
  if (st_.phase != phase) {
    st_.phase = phase;
    st_.since = SysClock::now();
  }
  if (!err.empty()) st_.last_error = err;
}

void Client::Log(const std::string& line) {
  if (opts_.logf) opts_.logf(line);
}

void Client::NoteUnknown(uint8_t type) {
  bool fresh;
  {
    std::lock_guard l(mu_);
    // The set outlives reconnects, so a frame type is reported once per client and not once per
    // session. Logging waits until the lock is gone because logf is the owner's code and may call
    // back in.
    fresh = unknown_.insert(type).second;
  }
  if (fresh) Log(fmt::format("伙伴模组发来了不认识的帧类型 0x{:02x}，忽略", type));
}

// ---- the main coroutine -------------------------------------------------------------------

Client::Aw<void> Client::Run(std::shared_ptr<Client> self) {
  // A settle time in the future stretches the quick phase: 30 s ahead with a 10 s window gives
  // quick retries for 40 s.
  auto start = opts_.settle == SysClock::time_point{} ? SysClock::now() : opts_.settle;
  auto quick_end = start + opts_.quick_window;
  int failures = 0;
  bool ever_live = false;
  for (;;) {
    Session s = co_await RunSession();
    if (stop_) {
      SetPhase("stopped", "");
      break;
    }
    if (s.live) {
      quick_end = SysClock::now() + opts_.quick_window;
      failures = 0;
      ever_live = true;
    }
    Error e = s.err.value_or(Error(502, "连接断开"));
    bool busy = ModErrorCode(e) == kBusy;
    {
      std::lock_guard l(mu_);
      st_.busy = busy;
    }
    if (e.code == code::kFatal) {
      {
        std::lock_guard l(mu_);
        err_ = e;
      }
      SetPhase("stopped", e.message);
      Log("不再连接伙伴模组：" + e.message);
      break;
    }
    // The quick window wins over busy: with the defaults a busy mod is tried every 500 ms inside
    // the window and every 10 s after it, other failures every 3 s.
    ms delay = SysClock::now() < quick_end ? opts_.quick : busy ? opts_.busy : opts_.slow;
    SetPhase(ever_live ? "retrying" : "connecting", e.message);
    int n = failures + 1;
    // Logs a lost live link, the first failure and then every 30th, so at 3 s a try a server that
    // stays down adds a line about every 90 s.
    if (s.live || n == 1 || n % 30 == 0) Log(fmt::format("{}；{} 后重连", e.message, Dur(delay)));
    bool nudged = co_await Sleep(delay);
    if (stop_) {
      SetPhase("stopped", "");
      break;
    }
    if (nudged) quick_end = SysClock::now() + opts_.quick_window;
    failures = n;
  }
  Finish();
  (void)self;
}

Client::Aw<bool> Client::Sleep(ms d) {
  // Taking the flag here uses up a nudge that came while no sleep was running, for example during
  // a live session; the first retry after it then starts without a pause.
  if (nudge_.exchange(false)) co_return true;
  if (stop_) co_return false;
  wake_->expires_after(d);
  error_code ec;
  co_await wake_->async_wait(redirect_error(use_awaitable, ec));
  co_return nudge_.exchange(false);
}

Client::Aw<Client::Session> Client::RunSession() {
  auto cfg = ReadConfig(opts_.dir);
  if (!cfg) co_return Session{false, ConfigErr(Wrap("读伙伴模组的配置失败：", cfg.error()))};
  if (auto p = cfg->Problem(); !p.empty())
    co_return Session{false, ConfigErr(Error(500, "伙伴模组的配置不能用：" + p))};

  auto sock = std::make_shared<Socket>(loop_.io());
  std::string addr = fmt::format("127.0.0.1:{}", cfg->port);
  conn_ = sock;
  auto done = [&](Session s) {
    conn_.reset();
    error_code ec;
    sock->close(ec);
    return s;
  };
  if (stop_) co_return done(Session{false, Error(502, "已停止")});

  {
    auto timed = std::make_shared<bool>(false);
    asio::steady_timer t(loop_.io(), std::chrono::seconds(3));
    t.async_wait([sock, timed](const error_code& ec) {
      if (ec) return;
      *timed = true;
      error_code ignored;
      sock->close(ignored);
    });
    error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<uint16_t>(cfg->port));
    co_await sock->async_connect(ep, redirect_error(use_awaitable, ec));
    t.cancel();
    if (stop_) co_return done(Session{false, Error(502, "已停止")});
    if (ec) {
      Error cause = *timed ? Error(502, "i/o timeout") : FromEc(ec, false);
      co_return done(Session{false, Wrap(fmt::format("连不上伙伴模组（{}）：", addr), cause)});
    }
  }
  {
    std::lock_guard l(mu_);
    st_.addr = addr;
  }
  if (stop_) co_return done(Session{false, Error(502, "已停止")});

  Welcome w;
  if (auto st = co_await Handshake(sock, cfg->token, w); !st)
    co_return done(Session{false, st.error()});

  {
    std::lock_guard l(mu_);
    live_ = sock;
    st_.welcome = w;
    st_.connects++;
    st_.busy = false;
    st_.last_error.clear();
  }
  if (opts_.on_welcome) opts_.on_welcome(w);
  SetPhase("live", "");
  Log(fmt::format("已连上伙伴模组（{}，模组 {}，PlayerEngine {}，现有 {} 个伙伴）", addr, w.mod,
                  w.player_engine, w.companions.size()));

  Status st = co_await Stream(sock);

  std::map<int64_t, std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard l(mu_);
    // Clearing live_ and taking the waiters under one lock leaves no gap in which Request could
    // register a waiter on a dead session that nobody would fail.
    live_.reset();
    waiting.swap(waiters_);
  }
  std::string why = st ? std::string("连接已关闭") : st.error().message;
  for (auto& [id, slot] : waiting) {
    std::lock_guard sl(slot->mu);
    slot->v = Fail(Error(502, "还没收到回复，和伙伴模组的连接就断了" + Bracketed(why) +
                                  "。这条指令可能已经执行，也可能没有。"));
    slot->cv.notify_all();
  }
  if (!st && opts_.on_down) opts_.on_down(st.error());
  co_return done(Session{true, st ? Error(502, "已停止") : st.error()});
}

Client::Aw<Status> Client::Handshake(std::shared_ptr<Socket> sock, const std::string& token,
                                     Welcome& out) {
  auto hello = HelloPayload(kProtocolVersion, token, opts_.name);
  if (!hello) co_return Fail(ConfigErr(hello.error()));
  auto frame = EncodeFrame(kHello, *hello);
  if (!frame) co_return Fail(ConfigErr(frame.error()));
  if (auto st = co_await Write(sock, *frame, ms(3000)); !st)
    co_return Fail(Wrap("握手失败：", st.error()));
  // One deadline covers the wait for the answer, so unknown frames skipped below cannot stretch it
  // beyond 6 s.
  auto deadline = Steady::now() + std::chrono::seconds(6);
  for (;;) {
    bool timed = false;
    auto f = co_await ReadOne(sock, deadline, timed);
    if (!f) co_return Fail(Wrap("握手失败：", f.error()));
    auto& [type, payload] = *f;
    if (type == kWelcome) {
      auto pw = ParseWelcome(payload);
      if (!pw) co_return Fail(Fatal(Wrap("伙伴模组的欢迎信息不对：", pw.error())));
      if (pw->version == kProtocolVersion) {
        auto wf = WelcomeFrom(pw->json);
        if (!wf) {
          if (auto end = EncodeFrame(kEnd, "WELCOME 不是合法的 JSON"))
            (void)co_await Write(sock, *end, ms(1000));
          co_return Fail(Fatal(Wrap("伙伴模组的欢迎信息读不懂：", wf.error())));
        }
        out = *wf;
        co_return Ok();
      }
      if (auto end = EncodeFrame(kEnd, fmt::format("Quarvane 只支持协议 1–{}，模组选的是 {}",
                                                   kProtocolVersion, pw->version)))
        (void)co_await Write(sock, *end, ms(1000));
      co_return Fail(Fatal(Error(
          502, fmt::format("伙伴模组用的是协议 {}，这个 Quarvane 只支持协议 1–{}：请把 Quarvane "
                           "和伙伴模组都更新到最新版（在「扩展 → AI 伙伴」里重新安装伙伴模组）",
                           pw->version, kProtocolVersion))));
    }
    if (type == kError) {
      auto me = ParseError(payload);
      Error e = ModError(me.code, me.msg);
      // Only a version or protocol complaint ends the client here; other codes, such as a rejected
      // token or a busy mod, go back to Run and are retried.
      if (me.code == kVersion || me.code == kProtocol) co_return Fail(Fatal(e));
      co_return Fail(e);
    }
    if (type == kEnd) co_return Fail(EndError(payload));
    NoteUnknown(type);
  }
}

Client::Aw<Result<std::pair<uint8_t, std::string>>> Client::ReadOne(std::shared_ptr<Socket> sock,
                                                                    Steady::time_point deadline,
                                                                    bool& timed_out) {
  auto timed = std::make_shared<bool>(false);
  asio::steady_timer t(loop_.io(), deadline);
  t.async_wait([sock, timed](const error_code& ec) {
    if (ec) return;
    *timed = true;
    error_code ignored;
    sock->close(ignored);
  });
  char hdr[kHeaderSize];
  error_code ec;
  size_t n = co_await asio::async_read(*sock, asio::buffer(hdr), redirect_error(use_awaitable, ec));
  if (ec) {
    t.cancel();
    timed_out = *timed;
    if (!timed_out && ec == asio::error::eof) {
      // No header byte read means the peer closed between two frames; with 1 byte or more, a frame
      // was cut short.
      if (n == 0) co_return Fail(Error(502, "EOF").WithCode(code::kEOF));
      co_return Fail(Error(502, "unexpected EOF").WithCode(code::kUnexpectedEOF));
    }
    co_return Fail(FromEc(ec, timed_out));
  }
  std::string payload(PayloadLength(std::string_view(hdr, kHeaderSize)), '\0');
  if (!payload.empty()) {
    co_await asio::async_read(*sock, asio::buffer(payload), redirect_error(use_awaitable, ec));
    if (ec) {
      t.cancel();
      timed_out = *timed;
      if (!timed_out && ec == asio::error::eof)
        co_return Fail(Error(502, "unexpected EOF").WithCode(code::kUnexpectedEOF));
      co_return Fail(FromEc(ec, timed_out));
    }
  }
  t.cancel();
  co_return std::pair<uint8_t, std::string>{static_cast<uint8_t>(hdr[0]), std::move(payload)};
}

Client::Aw<Status> Client::Stream(std::shared_ptr<Socket> sock) {
  auto rdone = std::make_shared<Signal>(loop_.io());
  auto result = std::make_shared<std::optional<Error>>();
  auto ev = std::make_shared<Signal>(loop_.io());
  session_ev_ = ev;
  // ReadLoop holds no reference to the client. Every exit from the loop below comes after rdone
  // has fired, so the reader is done with the client before RunSession returns and Run can let go
  // of it.
  asio::co_spawn(loop_.io(), ReadLoop(sock, rdone, result), asio::detached);
  auto close = [&] {
    error_code ec;
    sock->close(ec);
  };
  auto next = Steady::now() + opts_.ping_every;
  Status out = Ok();
  for (;;) {
    if (rdone->fired) {
      out = result->has_value() ? Status(Fail(**result)) : Status(Fail(Closed()));
      break;
    }
    if (stop_) {
      std::string reason;
      {
        std::lock_guard l(mu_);
        reason = reason_;
      }
      if (auto end = EncodeFrame(kEnd, reason)) (void)co_await Write(sock, *end, ms(1000));
      close();
      co_await rdone->Wait();
      out = Ok();
      break;
    }
    if (Steady::now() >= next) {
      std::string p(8, '\0');
      uint64_t t = static_cast<uint64_t>(NowNanos());
      // Least significant byte first: 0x0102 gives 02 01 and six zero bytes. ReadLoop rebuilds the
      // number from the PONG payload in the same order.
      for (int i = 0; i < 8; ++i) p[i] = static_cast<char>((t >> (8 * i)) & 0xff);
      auto frame = EncodeFrame(kPing, p);
      auto st = co_await Write(sock, *frame, ms(3000));
      if (!st) {
        close();
        co_await rdone->Wait();
        // A read deadline closes the connection under a pending PING: the reader's error says
        // what happened.
        if (st.error().message == Closed().message && result->has_value())
          out = Fail(**result);
        else
          out = Fail(Wrap("发送失败：", st.error()));
        break;
      }
      // Counted from the planned time and not from now, so a delayed PING does not shift the
      // rhythm; the loop sends what is overdue until next lies ahead again.
      next += opts_.ping_every;
      continue;
    }
    ev->t.expires_at(next);
    error_code ec;
    co_await ev->t.async_wait(redirect_error(use_awaitable, ec));
  }
  session_ev_.reset();
  co_return out;
}

Client::Aw<void> Client::ReadLoop(std::shared_ptr<Socket> sock, std::shared_ptr<Signal> rdone,
                                  std::shared_ptr<std::optional<Error>> result) {
  auto ev = session_ev_;
  std::optional<Error> err;
  for (;;) {
    bool timed = false;
    auto f = co_await ReadOne(sock, Steady::now() + opts_.read_idle, timed);
    if (!f) {
      // Adding half a second before the cut to whole seconds rounds to the nearest: 1600 ms
      // becomes 2100 and prints as 2s.
      if (timed)
        err = Error(502, fmt::format("心跳超时：{} 没收到伙伴模组的数据",
                                     Dur(std::chrono::duration_cast<std::chrono::seconds>(
                                         opts_.read_idle + ms(500)))));
      else if (f.error().Is(code::kEOF))
        err = Error(502, "伙伴模组关闭了连接");
      else
        err = Wrap("连接断开：", f.error());
      break;
    }
    auto& [type, payload] = *f;
    if (type == kError) {
      auto me = ParseError(payload);
      err = ModError(me.code, me.msg);
      break;
    }
    if (type == kEnd) {
      err = EndError(payload);
      break;
    }
    switch (type) {
      case kResponse:
        OnResponse(payload);
        break;
      case kEvent: {
        auto e = EventFrom(payload);
        if (e && !e->event.empty() && opts_.on_event) opts_.on_event(*e);
        break;
      }
      case kPong: {
        if (payload.size() != 8) break;
        uint64_t t = 0;
        for (int i = 0; i < 8; ++i)
          t |= static_cast<uint64_t>(static_cast<uint8_t>(payload[i])) << (8 * i);
        int64_t rtt = NowNanos() - static_cast<int64_t>(t);
        // The time comes from the wall clock, which can be stepped, so a negative result or one of
        // 60 s or more is thrown away. The rest is cut to whole microseconds: 1234567 ns gives
        // 1.234 ms.
        if (rtt >= 0 && rtt < int64_t(60) * 1000000000) {
          std::lock_guard l(mu_);
          st_.rtt_ms = static_cast<double>(rtt / 1000) / 1000.0;
        }
        break;
      }
      case kStatus: {
        auto s = StatusFrom(payload);
        if (s && opts_.on_status) opts_.on_status(*s);
        break;
      }
      default:
        NoteUnknown(type);
    }
  }
  *result = err;
  // rdone goes up after *result is stored, so whoever wakes on it can read the reason; ev then
  // wakes Stream from its wait for the next PING.
  rdone->Fire();
  if (ev) ev->Fire();
}

// ---- writes and requests ------------------------------------------------------------------

void Client::Enqueue(std::shared_ptr<Socket> sock, std::string bytes, ms span,
                     std::function<void(Status)> done) {
  // Loop thread only. Two async_write calls running on one socket could mix their bytes, so
  // operations queue up and a single Writer sends them in order.
  wq_.push_back(WriteOp{std::move(sock), std::move(bytes), span, std::move(done)});
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(loop_.io(), Writer(shared_from_this()), asio::detached);
}

Client::Aw<void> Client::Writer(std::shared_ptr<Client> self) {
  while (!wq_.empty()) {
    WriteOp op = std::move(wq_.front());
    wq_.pop_front();
    Status st = Ok();
    if (!op.sock->is_open()) {
      st = Fail(Closed());
    } else {
      auto timed = std::make_shared<bool>(false);
      asio::steady_timer t(loop_.io(), op.span);
      auto sock = op.sock;
      t.async_wait([sock, timed](const error_code& ec) {
        if (ec) return;
        *timed = true;
        error_code ignored;
        sock->close(ignored);
      });
      error_code ec;
      co_await asio::async_write(*op.sock, asio::buffer(op.bytes),
                                 redirect_error(use_awaitable, ec));
      t.cancel();
      if (ec) st = Fail(FromEc(ec, *timed));
    }
    // writing_ is still true here, so a done handler that enqueues more only extends the queue
    // this loop is draining.
    if (op.done) op.done(st);
  }
  writing_ = false;
  (void)self;
}

Client::Aw<Status> Client::Write(std::shared_ptr<Socket> sock, std::string bytes, ms span) {
  auto sig = std::make_shared<Signal>(loop_.io());
  auto res = std::make_shared<Status>(Ok());
  Enqueue(std::move(sock), std::move(bytes), span, [sig, res](Status st) {
    *res = std::move(st);
    sig->Fire();
  });
  co_await sig->Wait();
  co_return *res;
}

void Client::OnResponse(const std::string& payload) {
  auto r = ResponseFrom(payload);
  if (!r) return;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard l(mu_);
    auto it = waiters_.find(r->id);
    if (it == waiters_.end()) return;
    slot = it->second;
    waiters_.erase(it);
  }
  std::lock_guard sl(slot->mu);
  slot->v = *r;
  slot->cv.notify_all();
}

Result<Response> Client::Request(const Context& ctx, const std::string& op,
                                 const nlohmann::json& args) {
  // Must not run on the loop thread: this call blocks until a reply is delivered, and the loop
  // thread is the one that delivers it.
  auto slot = std::make_shared<Slot>();
  int64_t id;
  std::shared_ptr<Socket> sock;
  {
    std::lock_guard l(mu_);
    if (!live_) return Fail(Error(409, "伙伴模组还没连上"));
    // The counter runs on across reconnects, so ids are not reused and a reply cannot reach the
    // caller of another request.
    id = ++next_id_;
    waiters_[id] = slot;
    sock = live_;
  }
  auto forget = [&] {
    std::lock_guard l(mu_);
    waiters_.erase(id);
  };
  auto payload = RequestPayload(id, op, args);
  if (!payload) {
    forget();
    return Fail(payload.error());
  }
  auto frame = EncodeFrame(kRequest, *payload);
  if (!frame) {
    forget();
    return Fail(frame.error());
  }
  auto self = shared_from_this();
  asio::post(loop_.io(), [self, sock, bytes = std::move(*frame), id, slot]() mutable {
    self->Enqueue(sock, std::move(bytes), ms(3000), [self, sock, id, slot](Status st) {
      if (st) return;
      {
        std::lock_guard l(self->mu_);
        // Nothing to erase means the request was settled elsewhere, by a time-out or by the end of
        // the session, and the slot must not be written again.
        if (!self->waiters_.erase(id)) return;
      }
      error_code ec;
      sock->close(ec);  // the session ends and the link reconnects
      std::lock_guard sl(slot->mu);
      slot->v = Fail(Wrap("指令没发出去：", st.error()));
      slot->cv.notify_all();
    });
  });
  auto deadline = std::min(Steady::now() + opts_.request, ctx.deadline());
  std::unique_lock sl(slot->mu);
  while (!slot->v) {
    if (stop_) {
      // forget takes mu_, so the slot's lock is given up first to keep the two locks from nesting.
      sl.unlock();
      forget();
      return Fail(Error(502, "已停止连接伙伴模组"));
    }
    if (ctx.Canceled()) {
      sl.unlock();
      forget();
      return Fail(ctx.Err().error());
    }
    if (Steady::now() >= deadline) {
      sl.unlock();
      forget();
      if (ctx.Expired()) return Fail(ctx.Err().error());
      return Fail(
          Error(502, fmt::format("伙伴模组 {} 没有回复（服务器可能很卡）。这条指令可能已经执行，"
                                 "也可能没有。",
                                 Dur(opts_.request))));
    }
    // Neither stop_ nor a cancelled context signals this condition variable, so the wait is cut
    // into steps of at most 100 ms to look at both.
    slot->cv.wait_until(sl, std::min(deadline, Steady::now() + ms(100)));
  }
  return *slot->v;
}

}  // namespace qv::companion
