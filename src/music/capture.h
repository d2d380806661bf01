// Recording one program (with its child processes) or a whole playback device into 20 ms
// frames of 960 mono 16-bit samples at 48 kHz, the unit the voice-bridge link sends. A capture
// runs on a thread of its own (the platform recorder's); frames go through a bounded queue
// that never makes the recording wait: a full queue costs the frame, and the gap shows in the
// next frame's number.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "music/convert.h"
#include "platform/audio.h"

namespace qv::music {

enum Mode : int { kModeProcess = 1, kModeSystem = 2 };
std::string ModeText(int mode);

// What this computer's sound server allows.
struct Capability {
  std::string system;  // "PulseAudio", "PipeWire"; empty when no sound server answered
  uint32_t major = 0, minor = 0, build = 0;
  int mode = 0;  // 0 when no sound server answered
  bool warn = false;
  std::string error;  // why no sound server answered
  std::string Text() const;
  std::string SystemName() const;
};
Capability Detect();

struct Options {
  int mode = 0;
  uint32_t pid = 0;
  std::string device;
  std::string format;  // one attempt by name; empty = the mode's list
  double gain = 0;
  int queue = 0;
  std::function<void(const std::string&)> log;
};

struct Frame {
  uint64_t seq = 0;
  std::vector<int16_t> samples;
};

struct StreamInfo {
  int mode = 0;
  std::string device;
  std::string format;
  std::string input;
  std::string convert;
  bool system_convert = false;
  uint32_t buffer_frames = 0;
  std::string warning;
};

struct Stats {
  uint64_t packets = 0, in_frames = 0, silent_packets = 0, discontinuities = 0, frames = 0,
           dropped = 0;
};

inline constexpr const char* kSystemWarning =
    "整机录音会把游戏声音、语音聊天等一起录进去；主机自己也在这台电脑上玩时，别人说话会被再广播一遍"
    "，形成回声。";

// The named record formats asked of the sound server, in the order they are tried.
Result<std::vector<platform::audio::Attempt>> AttemptsFor(int mode, const std::string& format);
// A record format as wave-format bytes, parsed back: the one path by which formats reach the
// converter.
Result<SampleFormat> FormatOf(const platform::audio::Format& f);

// The bounded queue between the recording and its one consumer.
class FrameQueue {
 public:
  explicit FrameQueue(size_t cap) : cap_(cap) {}
  bool TryPush(Frame f);
  // The next frame; nothing when closed and empty, or when the timeout passed (`closed` tells).
  std::optional<Frame> Pop(std::chrono::milliseconds timeout);
  void Close();
  bool Closed() const;

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Frame> q_;
  bool closed_ = false;
};

class Capture {
 public:
  ~Capture();
  FrameQueue& Frames() { return *frames_; }
  // Waits until every resource was released.
  bool WaitDone(std::chrono::milliseconds timeout);
  bool Done() const;
  std::optional<Error> Err() const;
  // Ends the capture (only the first call acts), waits for it and returns its ending error.
  std::optional<Error> Stop();
  StreamInfo Info() const { return info_; }
  Stats GetStats() const;

  friend Result<std::unique_ptr<Capture>> Start(Options opts);

 private:
  Capture() = default;
  std::unique_ptr<FrameQueue> frames_;
  std::unique_ptr<platform::audio::Recorder> rec_;
  std::unique_ptr<Converter> conv_;
  StreamInfo info_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Stats stats_;
  bool done_ = false;
  bool first_packet_ = true;
};

Result<std::unique_ptr<Capture>> Start(Options opts);
// Whether an ending error says the captured program exited.
bool IsProcessExited(const Error& e);

}  // namespace qv::music
