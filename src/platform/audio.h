// The sound server of this computer, as music sharing needs it: what it is, which programs are
// playing into it and on which playback devices, and recording either one program (with its
// child processes) or everything a playback device plays. On Linux this speaks to PulseAudio,
// or to PipeWire's PulseAudio service, through libpulse's asynchronous API; every call runs on
// a main loop owned by the calling or recording thread, and every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::platform::audio {

// Error codes of this layer, for callers that must tell them apart.
namespace code {
inline constexpr std::string_view kProcessExited = "audio_process_exited";
inline constexpr std::string_view kNoProcess = "audio_no_process";
}  // namespace code

// The sound server's error name with its gloss, e.g. "PA_ERR_ACCESS（拒绝访问）".
std::string ErrText(int pa_error);
// A failed step: "step → name（gloss）".
Error StepError(std::string_view step, int pa_error);

struct ServerInfo {
  std::string name;     // "PulseAudio" or "PipeWire"
  std::string version;  // "16.1", "0.3.65"
  std::string default_sink;
};
Result<ServerInfo> QueryServer();

struct Sink {
  std::string id;    // the sink's name
  std::string name;  // its description, "（未知设备）" when it has none
  bool is_default = false;
};
// Playback devices, the default one first.
Result<std::vector<Sink>> ListSinks();

// One program playing into the server: its streams taken together.
struct Player {
  uint32_t pid = 0;
  std::string path;  // /proc/<pid>/exe
  std::string exe;   // last element of `path`
  std::string name;  // application.name of its first stream that has one
  bool playing = false;
  float peak = 0;  // 0..1
  std::vector<std::string> devices;
};
// Programs with playback streams, excluding this process, pid 0 and event sounds; each stream
// is measured for up to `peak_window`. Sorted: playing first, louder first, name, pid.
Result<std::vector<Player>> ListPlayers(std::chrono::milliseconds peak_window);

// The image path of a process, or empty.
std::string ProcessPath(uint32_t pid);

// A record format: what was asked of the server and what it delivers.
struct Format {
  int channels = 0;
  int rate = 0;
  int bits = 0;
  bool is_float = false;
  uint32_t channel_mask = 0;
};

struct Attempt {
  std::string name;  // "float", "pcm16", "pcm16-44k", "native"
  Format format;     // ignored for "native"
  bool native = false;
};

struct Opened {
  std::string attempt;
  Format format;
  std::string device;  // the playback device's description (whole-computer recording)
  uint32_t buffer_frames = 0;
};

struct RecordOptions {
  bool process = true;  // one program and its children; else a playback device
  uint32_t pid = 0;
  std::string device;  // sink name; empty = the default sink
  std::vector<Attempt> attempts;
  std::function<void(const std::string&)> log;
  // On the recording thread, once, before any data; an error ends the opening.
  std::function<Status(const Opened&)> on_open;
  // On the recording thread: interleaved frames of the opened format.
  std::function<void(std::string_view bytes, int frames, bool silent)> on_data;
  // On the recording thread, last, after everything was released (also after Stop).
  std::function<void()> on_end;
};

class Recorder {
 public:
  // Returns once recording runs; on failure after everything made was released.
  static Result<std::unique_ptr<Recorder>> Start(RecordOptions opts);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Asks the recording to end and waits for the thread; idempotent, any thread.
  void Stop();
  // Blocks until the recording thread ended or the timeout passed.
  bool WaitEnded(std::chrono::milliseconds timeout);
  bool Ended() const;
  // Why recording ended by itself (none after Stop): code::kProcessExited when the program
  // exited, a StepError when the server or the stream failed.
  std::optional<Error> Err() const;

  struct Impl;

 private:
  explicit Recorder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform::audio
