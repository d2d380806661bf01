/*
 * Keeps one sound link to the bridge mod going through a series of sessions. Run loops over
 * RunSession, which reads the settings, dials, shakes hands and streams, and Run decides from the
 * returned error whether to retry or give up. Send hands frames over through a bounded queue under
 * qmu_, while the published state, the final error and the stop reason sit under mu_. Stop raises
 * stop_ and returns once the run thread has finished, so a new wait on that thread has to watch
 * stop_ too.
 */
#include "bridge/link.h"

#include <cmath>

#include "base/timefmt.h"
#include "bridge/config.h"

namespace qv::bridge {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kConfigErr = "bridge_config";
constexpr std::string_view kFatal = "bridge_fatal";

// Whole seconds print bare and anything under a second prints in ms; the rest loses its trailing
// zeros. So 2000 gives 2s, 200 gives 200ms, and 1500 goes from 1.500 to 1.5s.
std::string Dur(milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

Error Tagged(Error e, std::string_view tag) {
  Error outer(e.status, e.message);
  outer.code = std::string(tag);
  outer.cause = std::make_shared<const Error>(std::move(e));
  return outer;
}
Error Fatal(Error e) { return Tagged(std::move(e), kFatal); }
Error ConfigErr(std::string msg) { return Error(500, std::move(msg)).WithCode(kConfigErr); }

bool IsFatalMod(int code) { return code == kVersion || code == kProtocol; }

// The text of a read failure on a live connection.
Error ReaderFailure(const Error& e, milliseconds read_idle) {
  if (e.code == code::kTimeout) {
    auto secs = (read_idle.count() + 500) / 1000;
    return Error(502, fmt::format("心跳超时：{}s 没收到桥接模组的数据", secs));
  }
  if (e.code == code::kEOF) return Error(502, "桥接模组关闭了连接");
  return Wrap("连接断开：", e, 502);
}

}  // namespace

nlohmann::json LinkStateJSON(const LinkState& s) {
  nlohmann::json j = {{"phase", s.phase}, {"since", FormatRFC3339(s.since, false)}};
  if (!s.addr.empty()) j["addr"] = s.addr;
  if (!s.mod_version.empty()) j["modVersion"] = s.mod_version;
  if (s.status) j["status"] = StatusJSON(*s.status);
  if (s.rtt_ms != 0) j["rttMs"] = s.rtt_ms;
  j["sent"] = s.sent;
  j["dropped"] = s.dropped;
  j["connects"] = s.connects;
  if (!s.last_error.empty()) j["lastError"] = s.last_error;
  if (s.busy) j["busy"] = true;
  return j;
}

// Zero or negative durations take the defaults here, so no wait can be switched off by passing 0.
Client::Client(LinkOptions opts) : opts_(std::move(opts)) {
  if (opts_.grace <= milliseconds(0)) opts_.grace = milliseconds(10000);
  if (opts_.busy_wait <= milliseconds(0)) opts_.busy_wait = milliseconds(8000);
  if (opts_.retry_delay <= milliseconds(0)) opts_.retry_delay = milliseconds(1500);
  if (opts_.ping_every <= milliseconds(0)) opts_.ping_every = milliseconds(1000);
  if (opts_.read_idle <= milliseconds(0)) opts_.read_idle = milliseconds(5000);
  if (opts_.write_idle <= milliseconds(0)) opts_.write_idle = milliseconds(2000);
  st_.since = SysClock::now();
}

std::unique_ptr<Client> Client::Start(LinkOptions opts) {
  std::unique_ptr<Client> c(new Client(std::move(opts)));
  // The thread holds a raw pointer, which stays good because the Client lives on the heap and its
  // destructor joins. Run ignores the stop token and watches stop_ instead, so the destructor has
  // to call Stop before the join.
  c->run_ = std::jthread([p = c.get()](std::stop_token st) { p->Run(st); });
  return c;
}

Client::~Client() {
  Stop("");
  if (run_.joinable()) run_.join();
}

void Client::Log(const std::string& line) {
  if (opts_.log) opts_.log(line);
}

// The since time moves only on a real phase change, and an empty err_text leaves the previous
// last_error standing, even when the link goes live again. live_ follows the phase here, which
// opens or shuts Send.
void Client::SetPhase(const std::string& phase, const std::string& err_text) {
  std::lock_guard lk(mu_);
  if (st_.phase != phase) {
    st_.phase = phase;
    st_.since = SysClock::now();
  }
  if (!err_text.empty()) st_.last_error = err_text;
  live_ = phase == "live";
}

void Client::DropQueue(bool count) {
  size_t n = 0;
  {
    std::lock_guard lk(qmu_);
    n = queue_.size();
    queue_.clear();
  }
  if (count && n) {
    std::lock_guard lk(mu_);
    st_.dropped += n;
  }
}

// True means queued, not sent: a frame can still be pushed out by later ones or discarded when the
// link ends.
bool Client::Send(std::span<const int16_t> samples) {
  if (!live_) {
    std::lock_guard lk(mu_);
    ++st_.dropped;
    return false;
  }
  std::vector<int16_t> frame(samples.begin(), samples.end());
  size_t dropped = 0;
  {
    std::lock_guard lk(qmu_);
    // Evicts the oldest so that the sound stays current. Twelve calls on an empty queue with a
    // stalled writer leave frames 3 to 12 and add 2 to dropped.
    while (queue_.size() >= 10) {
      queue_.pop_front();
      ++dropped;
    }
    queue_.push_back(std::move(frame));
  }
  qcv_.notify_all();
  if (dropped) {
    std::lock_guard lk(mu_);
    st_.dropped += dropped;
  }
  return true;
}

LinkState Client::State() const {
  std::lock_guard lk(mu_);
  return st_;
}

std::optional<Error> Client::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

// Only the first call's reason is kept, but each call waits for the run thread to finish. Calling
// it from that thread, for instance inside the log callback, would wait for itself.
void Client::Stop(const std::string& reason) {
  std::call_once(stop_once_, [&] {
    // RunSession publishes hs_conn_ under this same lock. Either this closes the connection and
    // breaks a blocked handshake, or RunSession sees stop_ and closes it itself.
    std::lock_guard lk(mu_);
    reason_ = reason;
    stop_ = true;
    if (hs_conn_) hs_conn_->Close();
  });
  {
    std::lock_guard lk(qmu_);  // so a waiter cannot miss the wake-up between check and wait
  }
  qcv_.notify_all();
  WaitDone(milliseconds::max());
}

bool Client::WaitDone(milliseconds timeout) const {
  std::unique_lock lk(done_mu_);
  // Adding the largest duration to the current time would overflow inside wait_for, so that value
  // means a wait without limit.
  if (timeout == milliseconds::max()) {
    done_cv_.wait(lk, [&] { return done_.load(); });
    return true;
  }
  return done_cv_.wait_for(lk, timeout, [&] { return done_.load(); });
}

void Client::Run(std::stop_token) {
  auto finish = [&] {
    // Runs before done_ is set, so a caller woken by WaitDone finds the leftover frames already in
    // dropped.
    DropQueue(true);
    {
      std::lock_guard lk(done_mu_);
      done_ = true;
    }
    done_cv_.notify_all();
  };
  auto sleep_until_stop = [&](Clock::time_point until) {
    std::unique_lock lk(qmu_);
    qcv_.wait_until(lk, until, [&] { return stop_.load(); });
    return !stop_;
  };
  // Wait for the settle time the caller asked for.
  auto nb = opts_.not_before;
  if (nb > SysClock::now()) {
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(nb - SysClock::now());
    if (!sleep_until_stop(until)) {
      SetPhase("stopped", "");
      finish();
      return;
    }
  }
  std::optional<Clock::time_point> streak;
  int failures = 0;
  bool ever_live = false;
  for (;;) {
    Session s = RunSession();
    if (stop_) {
      SetPhase("stopped", "");
      break;
    }
    // A session that went live starts the count afresh: the failure streak is then timed from its
    // end, not from an older failure.
    if (s.live) {
      failures = 0;
      streak.reset();
      ever_live = true;
    }
    if (!streak) streak = Clock::now();
    auto elapsed = Clock::now() - *streak;
    Error e = s.err ? *s.err : Error(502, "连接断开");
    int mod = ModErrorCode(e);
    bool busy = mod == kBusy;
    std::optional<Error> give_up;
    if (e.Is(kFatal)) {
      give_up = e;
    } else if (busy) {
      // Busy has its own limit, but only before the first live session; later it is retried
      // without end. With busy_wait at 1000 ms and a 200 ms delay, elapsed starts near 0 and the
      // first attempt past 1000 gives up.
      if (!ever_live && elapsed > opts_.busy_wait) {
        auto secs = (opts_.busy_wait.count() + 500) / 1000;
        give_up =
            Error(409, fmt::format("已经有别的广播连接（可能是另一台电脑上的 Quarvane）。等了 "
                                   "{}s 还没结束。",
                                   secs));
      }
    } else if (e.Is(kConfigErr) || mod >= 0) {
      // Settings errors and errors sent by the mod run out of grace even after a live session,
      // unlike the plain connection failures below, which end the link only if it was never live.
      if (elapsed > opts_.grace) give_up = e;
    } else if (!ever_live && elapsed > opts_.grace) {
      Error w(e.status, e.message + "（桥接模组可能没有加载，或者音乐共享端口没打开）");
      w.cause = std::make_shared<const Error>(e);
      give_up = w;
    }
    {
      std::lock_guard lk(mu_);
      st_.busy = busy;
    }
    if (give_up) {
      {
        std::lock_guard lk(mu_);
        // Stored before the phase turns to stopped, so whoever sees that phase after a failure
        // also finds the error.
        err_ = *give_up;
      }
      SetPhase("stopped", give_up->message);
      Log("放弃连接桥接模组：" + give_up->message);
      break;
    }
    SetPhase(ever_live ? "retrying" : "connecting", e.message);
    failures = s.live ? 1 : failures + 1;
    // Logs the first failure of a streak and then each thirtieth, which is at least 43 s apart at
    // the default delay.
    if (s.live || failures == 1 || failures % 30 == 0) {
      // Rounds to the nearest 100 ms for the text only: 1540 shows as 1.5s. The wait below uses
      // the exact value.
      auto d = milliseconds((opts_.retry_delay.count() + 50) / 100 * 100);
      Log(fmt::format("{}；{} 后重连", e.message, Dur(d)));
    }
    if (!sleep_until_stop(Clock::now() + opts_.retry_delay)) {
      SetPhase("stopped", "");
      break;
    }
  }
  finish();
}

Client::Session Client::RunSession() {
  Session s;
  auto cfg = ReadConfig(opts_.dir);
  if (!cfg) {
    if (cfg.error().Is(qv::code::kNotFound)) {
      s.err = ConfigErr(fmt::format("没有桥接模组的配置文件 {}", kConfigRel));
    } else {
      Error e = ConfigErr("读桥接模组的配置失败：" + cfg.error().message);
      e.cause = std::make_shared<const Error>(cfg.error());
      s.err = e;
    }
    return s;
  }
  if (auto p = cfg->Problem(); !p.empty()) {
    s.err = ConfigErr("桥接模组的配置不能用：" + p);
    return s;
  }
  std::string addr = fmt::format("127.0.0.1:{}", cfg->port);
  auto conn = Conn::Dial(cfg->port, milliseconds(3000), &stop_);
  if (!conn) {
    s.err = Wrap(fmt::format("连不上桥接模组（{}）：", addr), conn.error(), 502);
    return s;
  }
  Conn& c = **conn;
  {
    std::lock_guard lk(mu_);
    hs_conn_ = &c;
    st_.addr = addr;
    if (stop_) {
      hs_conn_ = nullptr;
      c.Close();
      s.err = Error(500, "已停止");
      return s;
    }
  }
  auto hs = Handshake(c, cfg->token);
  {
    std::lock_guard lk(mu_);
    // From here Stop leaves the connection open, which lets Stream send the END frame with the
    // reason.
    hs_conn_ = nullptr;
  }
  if (!hs) {
    c.Close();
    s.err = hs.error();
    return s;
  }
  // Must come before the phase turns live and Send starts queuing, so that sound left from an
  // earlier session does not go out in this one.
  DropQueue(false);
  // Handshake filled st_.mod_version and the listeners; the session is live from here.
  SetPhase("live", "");
  {
    // The log callback runs with mu_ held here, so it must not call State or Err.
    std::lock_guard lk(mu_);
    Log(fmt::format("已连上桥接模组（{}，模组 {}），当前听众 {} 位", addr, st_.mod_version,
                    st_.status ? st_.status->listeners : 0));
  }
  s.live = true;
  auto st = Stream(c);
  live_ = false;
  c.Close();
  if (!st) s.err = st.error();
  return s;
}

// Sends HELLO and waits for one answer, filling st_ before the phase turns live. Errors tagged
// fatal end the link at once; the others go through Run's time limits.
Status Client::Handshake(Conn& c, const std::string& token) {
  auto hello = HelloPayload(token, opts_.name);
  if (!hello) return Fail(Fatal(hello.error()));
  c.SetWriteDeadline(Clock::now() + milliseconds(2000));
  if (auto st = WriteFrame(c, kHello, *hello); !st) {
    return Fail(Wrap("握手失败：", st.error(), 502));
  }
  c.SetReadDeadline(Clock::now() + milliseconds(5000));
  auto f = ReadFrame(c);
  if (!f) return Fail(Wrap("握手失败：", f.error(), 502));
  const std::string bad = "桥接模组的欢迎信息不对。";
  switch (f->type) {
    case kWelcome: {
      auto w = ParseWelcome(f->payload);
      if (!w) return Fail(Fatal(Error(502, bad + "：" + w.error().message)));
      if (w->protocol != kProtocolVersion || w->sample_rate != kSampleRate ||
          w->samples_per_frame != kSamplesPerFrame || w->channels != kChannels) {
        return Fail(Fatal(Error(
            502, fmt::format("{}：协议 {}、{} Hz、每帧 {} 个采样、{} 声道（Quarvane 要的是协议 "
                             "{}、{} Hz、{} 个采样、单声道）",
                             bad, w->protocol, w->sample_rate, w->samples_per_frame, w->channels,
                             kProtocolVersion, kSampleRate, kSamplesPerFrame))));
      }
      std::lock_guard lk(mu_);
      st_.mod_version = w->mod_version;
      ModStatus ms;
      ms.listeners = w->listeners;
      st_.status = ms;
      ++st_.connects;
      st_.busy = false;
      return Ok();
    }
    case kError: {
      auto info = ParseError(f->payload);
      Error e = ModError(info.code, info.msg);
      if (IsFatalMod(info.code)) return Fail(Fatal(std::move(e)));
      return Fail(std::move(e));
    }
    default:
      return Fail(Fatal(Error(502, fmt::format("{}：收到意外的帧类型 0x{:02x}", bad, f->type))));
  }
}

// The reader thread takes incoming frames while this thread writes. The reader reports its end
// through reader_err and wakes the writer, which closes the connection and returns. Ok comes back
// only after a stop.
Status Client::Stream(Conn& c) {
  std::mutex slot_mu;
  std::optional<Error> reader_err;
  std::jthread reader([&] {
    for (;;) {
      // Renewed per frame, so anything the mod sends counts as a sign of life. ping_every has to
      // stay below read_idle for the replies to keep a quiet link open.
      c.SetReadDeadline(Clock::now() + opts_.read_idle);
      auto f = ReadFrame(c);
      std::optional<Error> end;
      if (!f) {
        end = ReaderFailure(f.error(), opts_.read_idle);
      } else if (f->type == kError) {
        auto info = ParseError(f->payload);
        Error e = ModError(info.code, info.msg);
        end = IsFatalMod(info.code) ? Fatal(std::move(e)) : std::move(e);
      } else if (f->type == kPong && f->payload.size() == 8) {
        // Puts the PING time back together, low half first, in the order the writer below stores
        // it.
        int64_t sent = static_cast<int64_t>(static_cast<uint64_t>(GetU32(f->payload, 0)) |
                                            (static_cast<uint64_t>(GetU32(f->payload, 4)) << 32));
        int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(SysClock::now().time_since_epoch())
                .count();
        int64_t rtt = now - sent;
        // Both readings come from the wall clock, which can jump, so negative results and those of
        // 60 s or more are ignored.
        if (rtt >= 0 && rtt < int64_t(60'000'000'000)) {
          std::lock_guard lk(mu_);
          st_.rtt_ms = static_cast<double>(rtt / 1000) / 1000.0;
        }
      } else if (f->type == kStatus) {
        if (auto ms = ParseStatus(f->payload)) {
          std::lock_guard lk(mu_);
          st_.status = *ms;
        }
      } else if (f->type == kEnd) {
        end = f->payload.empty() ? Error(502, "桥接模组结束了连接")
                                 : Error(502, "桥接模组结束了连接：" + f->payload);
      }
      if (end) {
        {
          std::lock_guard lk(slot_mu);
          reader_err = std::move(end);
        }
        {
          // Wake the writer: take the queue lock so the notification cannot slip between its
          // check and its wait.
          std::lock_guard lk(qmu_);
        }
        qcv_.notify_all();
        return;
      }
    }
  });
  auto finish = [&](Status st) {
    // Closing first frees a reader blocked in ReadFrame; the join must then come before the
    // return, since the reader uses this function's locals.
    c.Close();
    if (reader.joinable()) reader.join();
    return st;
  };
  auto write_fail = [&](const Error& e) { return Fail(Wrap("发送失败：", e, 502)); };
  uint32_t seq = 0;
  auto next_ping = Clock::now() + opts_.ping_every;
  for (;;) {
    std::vector<int16_t> frame;
    bool have_frame = false;
    {
      std::unique_lock lk(qmu_);
      qcv_.wait_until(lk, next_ping, [&] {
        // Taken inside qmu_, while the reader lets go of slot_mu before it takes qmu_, so the two
        // cannot deadlock.
        std::lock_guard sl(slot_mu);
        return stop_.load() || reader_err.has_value() || !queue_.empty();
      });
      if (!stop_) {
        std::lock_guard sl(slot_mu);
        if (!reader_err && !queue_.empty() && Clock::now() < next_ping) {
          frame = std::move(queue_.front());
          queue_.pop_front();
          have_frame = true;
        }
      }
    }
    if (stop_) {
      std::string reason;
      {
        std::lock_guard lk(mu_);
        reason = reason_;
      }
      // A stop is checked before the reader's error, so it wins when both happen. The write gets 1
      // s, and its result is ignored because the link ends either way.
      c.SetWriteDeadline(Clock::now() + milliseconds(1000));
      (void)WriteFrame(c, kEnd, reason);
      return finish(Ok());
    }
    {
      std::lock_guard sl(slot_mu);
      if (reader_err) {
        Error e = *reader_err;
        return finish(Fail(std::move(e)));
      }
    }
    if (Clock::now() >= next_ping) {
      // Counted from now, not from the missed time, so a stall is not followed by a burst of
      // pings.
      next_ping = Clock::now() + opts_.ping_every;
      int64_t now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(SysClock::now().time_since_epoch())
              .count();
      std::string p;
      PutU32(p, static_cast<uint32_t>(static_cast<uint64_t>(now) & 0xffffffffu));
      PutU32(p, static_cast<uint32_t>(static_cast<uint64_t>(now) >> 32));
      c.SetWriteDeadline(Clock::now() + opts_.write_idle);
      if (auto st = WriteFrame(c, kPing, p); !st) return finish(write_fail(st.error()));
      continue;
    }
    if (have_frame) {
      if (opts_.before_pcm_write) opts_.before_pcm_write();
      c.SetWriteDeadline(Clock::now() + opts_.write_idle);
      if (auto st = WriteFrame(c, kPCM, PCMFrame(seq, frame)); !st) {
        return finish(write_fail(st.error()));
      }
      ++seq;
      std::lock_guard lk(mu_);
      ++st_.sent;
    }
  }
}

}  // namespace qv::bridge
