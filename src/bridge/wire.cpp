/*
 * Encodes and decodes the bridge's frames and payloads, and carries them over a loopback socket.
 * WriteFrame and ReadFrame know only the stream interface, which Conn implements. Conn tries the
 * socket first and sleeps in Wait only when the call would block; Wait ends on readiness, the
 * deadline or Close. The integer getters do no bounds check, so each parser tests the minimum
 * length before reading fixed offsets.
 */
#include "bridge/wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/syswords.h"

namespace qv::bridge {

// Low byte first: 1924 is 0x0784 and goes out as 84 07.
void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The caller must ensure that at + 1 is inside b. The casts through uint8_t stop a byte such as
// 0x84 from being sign-extended where char is signed.
uint16_t GetU16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint16_t>(static_cast<uint8_t>(b[at + 1])) << 8));
}
// Starts with the highest byte, at + 3, and shifts it up as the lower ones follow.
uint32_t GetU32(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}

namespace {
Error TooLong(size_t n) { return Errorf(400, "帧太长：{} 字节，最多 {}", n, kMaxPayload); }
}  // namespace

// An oversized payload fails before anything is written, so the stream stays at a frame boundary.
// Header and payload go out in one call.
Status WriteFrame(FrameStream& w, uint8_t type, std::string_view payload) {
  if (payload.size() > kMaxPayload) return Fail(TooLong(payload.size()));
  std::string buf;
  buf.reserve(kHeaderSize + payload.size());
  buf.push_back(static_cast<char>(type));
  buf.push_back(0);
  PutU16(buf, static_cast<uint16_t>(payload.size()));
  buf.append(payload);
  return w.WriteAll(buf);
}

Result<Frame> ReadFrame(FrameStream& r) {
  char head[kHeaderSize];
  if (auto st = r.ReadFull(head, kHeaderSize); !st) return Fail(st.error());
  size_t len = GetU16(std::string_view(head, kHeaderSize), 2);
  // The length field can announce up to 65535 bytes, so it is checked before memory is sized by
  // it.
  if (len > kMaxPayload) return Fail(TooLong(len));
  Frame f;
  f.type = static_cast<uint8_t>(head[0]);
  f.payload.resize(len);
  // An empty payload needs no second read, which some streams would answer with an end-of-stream
  // error.
  if (len > 0) {
    if (auto st = r.ReadFull(f.payload.data(), len); !st) {
      // The header is already consumed, so an end before the first payload byte is still an end
      // inside a frame, though ReadFull reports it as a plain one.
      if (st.error().code == code::kEOF) {
        return Fail(Error(500, "连接意外结束").WithCode(code::kUnexpectedEOF));
      }
      return Fail(st.error());
    }
  }
  return f;
}

Result<std::string> HelloPayload(std::string_view token, std::string_view name) {
  // The token's length is stored in one byte. The name has no length of its own and runs to the
  // end of the payload: 2 version bytes, 1 length byte and a 255-byte token leave 3838 bytes for
  // it.
  if (token.size() > 255) return Fail(BadRequest("令牌不能超过 255 字节"));
  if (3 + token.size() + name.size() > kMaxPayload) return Fail(BadRequest("广播者名字太长"));
  std::string out;
  PutU16(out, kProtocolVersion);
  out.push_back(static_cast<char>(token.size()));
  out.append(token);
  out.append(name);
  return out;
}

Result<Welcome> ParseWelcome(std::string_view p) {
  // The fixed part is 2 + 4 + 2 + 1 + 2 = 11 bytes; the rest, possibly empty, is the mod version.
  // The values themselves are not checked here.
  if (p.size() < 11) return Fail(Errorf(500, "WELCOME 太短：{} 字节", p.size()));
  Welcome w;
  w.protocol = GetU16(p, 0);
  w.sample_rate = static_cast<int>(GetU32(p, 2));
  w.samples_per_frame = GetU16(p, 6);
  w.channels = static_cast<uint8_t>(p[8]);
  w.listeners = GetU16(p, 9);
  w.mod_version = std::string(p.substr(11));
  return w;
}

Result<ModStatus> ParseStatus(std::string_view p) {
  // Two 16-bit values, one byte and five 32-bit counters make 25 bytes. Extra bytes at the end are
  // ignored.
  if (p.size() < 25) return Fail(Errorf(500, "STATUS 太短：{} 字节", p.size()));
  ModStatus s;
  s.listeners = GetU16(p, 0);
  s.buffered = GetU16(p, 2);
  s.source = static_cast<uint8_t>(p[4]);
  s.received = GetU32(p, 5);
  s.played = GetU32(p, 9);
  s.sent = GetU32(p, 13);
  s.dropped = GetU32(p, 17);
  s.underruns = GetU32(p, 21);
  return s;
}

nlohmann::json StatusJSON(const ModStatus& s) {
  return {{"listeners", s.listeners}, {"buffered", s.buffered},  {"source", s.source},
          {"received", s.received},   {"played", s.played},      {"sent", s.sent},
          {"dropped", s.dropped},     {"underruns", s.underruns}};
}

ModErrorInfo ParseError(std::string_view p) {
  // A payload too short for a code is no failure: it gives code 0 and no text, which ErrorName
  // calls unknown.
  if (p.size() < 2) return {};
  return {GetU16(p, 0), std::string(p.substr(2))};
}

std::string ErrorName(int c) {
  switch (c) {
    case kBadToken:
      return "令牌不对";
    case kVersion:
      return "协议版本不支持";
    case kBusy:
      return "已经有一个广播连接";
    case kProtocol:
      return "协议错误";
    case kDisabled:
      return "音乐共享已关闭";
    default:
      return "未知错误";
  }
}

Error ModError(int c, const std::string& msg) {
  std::string text =
      msg.empty() ? fmt::format("桥接模组拒绝了连接：错误码 {}（{}）", c, ErrorName(c))
                  : fmt::format("桥接模组拒绝了连接：错误码 {}（{}）：{}", c, ErrorName(c), msg);
  return Error(502, std::move(text)).WithCode(code::kModError).WithData({{"code", c}});
}

int ModErrorCode(const Error& e) {
  const Error* m = e.Find(code::kModError);
  // -1 stays distinct from 0, which a short ERROR payload can produce.
  if (!m || !m->data.is_object()) return -1;
  return m->data.value("code", -1);
}

std::string PCMFrame(uint32_t seq, std::span<const int16_t> samples) {
  std::string out;
  out.reserve(kPCMPayload);
  PutU32(out, seq);
  // The payload has 960 samples whatever is passed in: missing ones become silence and surplus
  // ones are dropped. 100 samples give 200 bytes of sound and 1720 zero bytes.
  for (int i = 0; i < kSamplesPerFrame; ++i) {
    int16_t v = static_cast<size_t>(i) < samples.size() ? samples[static_cast<size_t>(i)] : 0;
    PutU16(out, static_cast<uint16_t>(v));
  }
  return out;
}

// ---- Conn

Conn::Conn(int fd) : fd_(fd) {
  // Without the pipe the connection still works: Wait then polls the socket alone.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Conn::~Conn() {
  ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

void Conn::Close() {
  // The flag is set before the wake-up, so a woken thread finds it set. The descriptor stays open
  // until the destructor; closing it here could let its number be reused while another thread
  // still polls it.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (wake_[1] >= 0) {
    char c = 1;
    // The byte is never read back, so the pipe stays readable and wakes later waits too.
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
}

// The deadline is passed by value, so setting a new one does not affect a wait already under way.
Status Conn::Wait(short events, Clock::time_point deadline) {
  for (;;) {
    if (closed_) return Fail(Error(500, "连接已关闭").WithCode(code::kClosed));
    auto now = Clock::now();
    if (now >= deadline) return Fail(Error(504, "超时").WithCode(code::kTimeout));
    // The cast rounds down, so 0.4 ms left would become 0 and make the loop spin; adding 1 gives a
    // real sleep. Long waits are cut into slices of 1000 ms, which also keeps the unlimited
    // deadline within an int.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int ms = deadline == Clock::time_point::max() || left > 1000 ? 1000 : static_cast<int>(left);
    pollfd p[2] = {{fd_, events, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(p, wake_[0] >= 0 ? 2 : 1, ms);
    if (n < 0 && errno != EINTR) return Fail(Errorf(500, "{}", SystemWords(errno)));
    if (closed_) return Fail(Error(500, "连接已关闭").WithCode(code::kClosed));
    // Errors and hang-ups count as ready too; the send or recv that follows reports what happened.
    if (n > 0 && p[0].revents) return Ok();
  }
}

bool Conn::Readable(std::chrono::milliseconds timeout) {
  // Bytes already in the buffer are invisible to poll, so they are checked first.
  if (rpos_ < rlen_) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

Status Conn::WriteAll(std::string_view b) {
  size_t off = 0;
  while (off < b.size()) {
    if (closed_) return Fail(Error(500, "连接已关闭").WithCode(code::kClosed));
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which would
    // by default end the process.
    ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (auto st = Wait(POLLOUT, write_deadline_.load()); !st) return st;
      continue;
    }
    if (closed_) return Fail(Error(500, "连接已关闭").WithCode(code::kClosed));
    return Fail(Errorf(500, "{}", SystemWords(errno)));
  }
  return Ok();
}

// On failure the bytes taken so far are gone and their number is not reported, so after a timeout
// inside a frame the stream cannot be picked up at a frame boundary.
Status Conn::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (rpos_ < rlen_) {
      size_t take = std::min(n - got, rlen_ - rpos_);
      std::memcpy(buf + got, rbuf_ + rpos_, take);
      rpos_ += take;
      got += take;
      continue;
    }
    if (closed_) return Fail(Error(500, "连接已关闭").WithCode(code::kClosed));
    // Refills only when the buffer is used up, so nothing unread is overwritten. One recv may
    // bring several small frames.
    ssize_t r = ::recv(fd_, rbuf_, sizeof rbuf_, MSG_DONTWAIT);
    if (r > 0) {
      rpos_ = 0;
      rlen_ = static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      // Close shuts the socket down, which also makes recv return 0; the flag tells that from an
      // end by the peer.
      if (closed_) return Fail(Error(500, "连接已关闭").WithCode(code::kClosed));
      if (got == 0) return Fail(Error(500, "连接已结束").WithCode(code::kEOF));
      return Fail(Error(500, "连接意外结束").WithCode(code::kUnexpectedEOF));
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (auto st = Wait(POLLIN, read_deadline_.load()); !st) return st;
      continue;
    }
    if (closed_) return Fail(Error(500, "连接已关闭").WithCode(code::kClosed));
    return Fail(Errorf(500, "{}", SystemWords(errno)));
  }
  return Ok();
}

Result<std::unique_ptr<Conn>> Conn::Dial(int port, std::chrono::milliseconds timeout,
                                         const std::atomic<bool>* stop) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errorf(500, "{}", SystemWords(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The socket is non-blocking, so EINPROGRESS is the normal answer and the loop below waits for
  // the outcome.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return Fail(Errorf(502, "{}", SystemWords(e)));
  }
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (stop && stop->load()) {
      ::close(fd);
      return Fail(Error(500, "已停止").WithCode(code::kClosed));
    }
    auto now = Clock::now();
    if (now >= deadline) {
      ::close(fd);
      return Fail(Error(504, "连接超时").WithCode(code::kTimeout));
    }
    pollfd p{fd, POLLOUT, 0};
    // Short slices of 50 ms let a stop request be noticed long before the timeout.
    int n = ::poll(&p, 1, 50);
    if (n > 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ::close(fd);
    return Fail(Errorf(502, "{}", SystemWords(err)));
  }
  return std::make_unique<Conn>(fd);
}

}  // namespace qv::bridge
