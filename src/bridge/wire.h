// The byte layout of the loopback connection to the voice-bridge mod: a 4-byte header (type,
// reserved 0, little-endian payload length up to 4096) before every payload, the frame types,
// the error codes with their texts, and encoders and decoders of the payloads. The program
// connects and is the only side that sends sound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::bridge {

inline constexpr int kProtocolVersion = 1;
inline constexpr int kSampleRate = 48000;
inline constexpr int kSamplesPerFrame = 960;
inline constexpr int kChannels = 1;
inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kMaxPayload = 4096;
inline constexpr size_t kPCMPayload = 4 + 2 * kSamplesPerFrame;  // 1924

enum FrameType : uint8_t {
  kHello = 1,
  kWelcome = 2,
  kError = 3,
  kPCM = 16,
  kPing = 32,
  kPong = 33,
  kStatus = 48,
  kEnd = 64,
};

enum ErrorCode : int {
  kBadToken = 1,
  kVersion = 2,
  kBusy = 3,
  kProtocol = 4,
  kDisabled = 5,
};

// Error codes of the stream layer, for callers that must tell them apart.
namespace code {
inline constexpr std::string_view kEOF = "eof";                       // closed before a frame
inline constexpr std::string_view kUnexpectedEOF = "unexpected_eof";  // closed inside a frame
inline constexpr std::string_view kTimeout = "timeout";
inline constexpr std::string_view kClosed = "closed";  // closed on our side
inline constexpr std::string_view kModError = "mod_error";
}  // namespace code

// A byte stream that frames are read from and written to.
class FrameStream {
 public:
  virtual ~FrameStream() = default;
  virtual Status WriteAll(std::string_view bytes) = 0;
  // Exactly n bytes; the end of the stream before the first byte is code::kEOF, later
  // code::kUnexpectedEOF.
  virtual Status ReadFull(char* buf, size_t n) = 0;
};

// A TCP connection with read and write deadlines; Close may be called from any thread and
// wakes a blocked reader or writer (which then fail with code::kClosed).
class Conn : public FrameStream {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Conn(int fd);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to 127.0.0.1:port within the timeout (and before stop, when given).
  static Result<std::unique_ptr<Conn>> Dial(int port, std::chrono::milliseconds timeout,
                                            const std::atomic<bool>* stop = nullptr);

  void SetReadDeadline(Clock::time_point t) { read_deadline_ = t; }
  void SetWriteDeadline(Clock::time_point t) { write_deadline_ = t; }
  Status WriteAll(std::string_view bytes) override;
  Status ReadFull(char* buf, size_t n) override;
  void Close();
  bool Closed() const { return closed_; }
  // True when bytes are waiting (or the peer closed) within the timeout.
  bool Readable(std::chrono::milliseconds timeout);

 private:
  Status Wait(short events, Clock::time_point deadline);
  int fd_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> closed_{false};
  std::atomic<Clock::time_point> read_deadline_{Clock::time_point::max()};
  std::atomic<Clock::time_point> write_deadline_{Clock::time_point::max()};
  // Buffered reads: frames are read through a 4096-byte buffer.
  char rbuf_[4096];
  size_t rpos_ = 0, rlen_ = 0;
};

Status WriteFrame(FrameStream& w, uint8_t type, std::string_view payload);
struct Frame {
  uint8_t type = 0;
  std::string payload;
};
Result<Frame> ReadFrame(FrameStream& r);

Result<std::string> HelloPayload(std::string_view token, std::string_view name);

struct Welcome {
  int protocol = 0;
  int sample_rate = 0;
  int samples_per_frame = 0;
  int channels = 0;
  int listeners = 0;
  std::string mod_version;
};
Result<Welcome> ParseWelcome(std::string_view payload);

struct ModStatus {
  int listeners = 0;
  int buffered = 0;
  int source = 0;
  uint32_t received = 0, played = 0, sent = 0, dropped = 0, underruns = 0;
  bool operator==(const ModStatus&) const = default;
};
Result<ModStatus> ParseStatus(std::string_view payload);
nlohmann::json StatusJSON(const ModStatus& s);

struct ModErrorInfo {
  int code = 0;
  std::string msg;
};
ModErrorInfo ParseError(std::string_view payload);
std::string ErrorName(int code);
// The error value of a received ERROR frame (code::kModError, data {"code": n}).
Error ModError(int code, const std::string& msg);
// The mod's code of a ModError in the chain, or -1.
int ModErrorCode(const Error& e);

std::string PCMFrame(uint32_t seq, std::span<const int16_t> samples);

// Little-endian helpers shared with the fakes.
void PutU16(std::string& out, uint16_t v);
void PutU32(std::string& out, uint32_t v);
uint16_t GetU16(std::string_view b, size_t at);
uint32_t GetU32(std::string_view b, size_t at);

}  // namespace qv::bridge
