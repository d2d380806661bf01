/*
 * Takes a recording from option checks to finished frames. Start validates the options, chooses
 * the formats to try and gives the platform recorder three callbacks: opening builds the
 * converter, each packet is converted and pushed to the FrameQueue, and the end closes that queue
 * and sets the done flag. A consumer pops the frames meanwhile; Capture's mutex guards only the
 * counters and the flag.
 */
#include "music/capture.h"

#include <fmt/format.h>

namespace qv::music {

namespace audio = platform::audio;

std::string ModeText(int mode) {
  if (mode == kModeProcess) return "按进程录音";
  if (mode == kModeSystem) return "整机录音";
  return fmt::format("未知方式({})", mode);
}

std::string Capability::SystemName() const { return system.empty() ? "未知系统" : system; }

std::string Capability::Text() const {
  return fmt::format("{}（{}.{}.{}）→ {}", SystemName(), major, minor, build, ModeText(mode));
}

Capability Detect() {
  Capability c;
  auto info = audio::QueryServer();
  if (!info) {
    c.error = info.error().message;
    return c;
  }
  c.system = info->name;
  uint32_t* parts[3] = {&c.major, &c.minor, &c.build};
  size_t at = 0;
  // Reads up to three dotted parts, each up to its first non-digit: "15.0-rc2" gives 15 and 0 and
  // leaves build at 0. After a trailing dot `at` equals the length, where substr yields an empty
  // piece, read as 0.
  for (int i = 0; i < 3 && at <= info->version.size(); ++i) {
    size_t dot = info->version.find('.', at);
    std::string piece =
        info->version.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    uint32_t v = 0;
    for (char ch : piece) {
      if (ch < '0' || ch > '9') break;
      v = v * 10 + static_cast<uint32_t>(ch - '0');
    }
    *parts[i] = v;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  // Every PulseAudio-speaking server records single playback streams.
  c.mode = kModeProcess;
  c.warn = false;
  return c;
}

Result<std::vector<audio::Attempt>> AttemptsFor(int mode, const std::string& format) {
  auto make = [](const std::string& name) -> std::optional<audio::Attempt> {
    if (name == "float") return audio::Attempt{name, {2, 48000, 32, true, 0x3}, false};
    if (name == "pcm16") return audio::Attempt{name, {2, 48000, 16, false, 0}, false};
    if (name == "pcm16-44k") return audio::Attempt{name, {2, 44100, 16, false, 0}, false};
    if (name == "native") return audio::Attempt{name, {}, true};
    return std::nullopt;
  };
  std::vector<std::string> names;
  if (!format.empty()) {
    // Unknown names make `make` return nothing. They are refused here, so the dereference at the
    // end meets only checked names and those of the built-in lists.
    if (!make(format)) {
      return Fail(Errorf(400, "未知的初始化格式 \"{}\"（可选 float / pcm16 / pcm16-44k / native）",
                         format));
    }
    if (format == "native" && mode == kModeProcess) {
      return Fail(BadRequest("按进程录音不支持读取播放设备的格式，不能用 native 格式"));
    }
    names = {format};
  } else if (mode == kModeProcess) {
    names = {"float", "pcm16", "pcm16-44k"};
  } else {
    names = {"float", "native"};
  }
  std::vector<audio::Attempt> out;
  for (auto& n : names) out.push_back(*make(n));
  return out;
}

Result<SampleFormat> FormatOf(const audio::Format& f) {
  SampleFormat sf{f.channels, f.rate, f.bits, f.is_float, f.channel_mask};
  return ParseWaveFormat(WaveFormatBytes(sf));
}

bool FrameQueue::TryPush(Frame f) {
  {
    std::lock_guard lk(mu_);
    // Refuses at once when closed or full; the recording callback counts the false as a dropped
    // frame.
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(f));
  }
  cv_.notify_one();
  return true;
}

std::optional<Frame> FrameQueue::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, timeout, [&] { return closed_ || !q_.empty(); });
  // Tests the queue, not closed_, so frames pushed before Close are still handed out.
  if (q_.empty()) return std::nullopt;
  Frame f = std::move(q_.front());
  q_.pop_front();
  return f;
}

void FrameQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool FrameQueue::Closed() const {
  std::lock_guard lk(mu_);
  // True only once the remaining frames were popped, so a loop of Pop and Closed doesn't lose the
  // tail.
  return closed_ && q_.empty();
}

bool IsProcessExited(const Error& e) { return e.Is(audio::code::kProcessExited); }

// Must happen before the members go: the recorder's callbacks use conv_, mu_ and cv_, which are
// declared after rec_ and would be destroyed before it.
Capture::~Capture() { Stop(); }

bool Capture::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return done_; });
}

bool Capture::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

std::optional<Error> Capture::Err() const {
  // rec_ is still empty when a failed Start destroys the Capture, which gets here through Stop.
  if (!rec_) return std::nullopt;
  return rec_->Err();
}

std::optional<Error> Capture::Stop() {
  if (rec_) rec_->Stop();
  return Err();
}

Stats Capture::GetStats() const {
  std::lock_guard lk(mu_);
  return stats_;
}

Result<std::unique_ptr<Capture>> Start(Options opts) {
  if (opts.mode == kModeProcess && opts.pid == 0)
    return Fail(BadRequest("按进程录音要指定进程 ID"));
  if (opts.mode != kModeProcess && opts.mode != kModeSystem) {
    return Fail(Errorf(400, "未知的采集方式 {}", opts.mode));
  }
  if (!opts.device.empty() && opts.mode != kModeSystem) {
    return Fail(BadRequest("只有整机录音才能指定播放设备"));
  }
  if (opts.gain < 0) return Fail(Errorf(400, "音量增益不能为负：{}", opts.gain));
  auto attempts = AttemptsFor(opts.mode, opts.format);
  if (!attempts) return Fail(attempts.error());

  // The constructor is private, so make_unique can't reach it. The callbacks keep the raw pointer,
  // which stays valid when the unique_ptr moves to the caller.
  std::unique_ptr<Capture> cap(new Capture());
  Capture* c = cap.get();
  // Without a positive size the queue holds 50 frames of 20 ms, one second of sound.
  c->frames_ = std::make_unique<FrameQueue>(opts.queue > 0 ? static_cast<size_t>(opts.queue) : 50);
  auto log = opts.log;
  audio::RecordOptions ro;
  ro.process = opts.mode == kModeProcess;
  ro.pid = opts.pid;
  ro.device = opts.device;
  ro.attempts = std::move(*attempts);
  ro.log = log;
  double gain = opts.gain;
  int mode = opts.mode;
  ro.on_open = [c, gain, mode, attempts_list = ro.attempts](const audio::Opened& o) -> Status {
    auto sf = FormatOf(o.format);
    if (!sf) return Fail(sf.error());
    auto conv = Converter::New(*sf, gain);
    if (!conv) return Fail(conv.error());
    c->conv_ = std::move(*conv);
    // Info() reads this without a lock, so it must not change once the stream is open.
    StreamInfo& in = c->info_;
    in.mode = mode;
    in.device = o.device;
    in.format = o.attempt;
    in.input = sf->Text();
    in.convert = c->conv_->Describe();
    in.system_convert = o.attempt != "native";
    in.buffer_frames = o.buffer_frames;
    if (mode == kModeSystem) in.warning = kSystemWarning;
    return Ok();
  };
  ro.on_data = [c, log](std::string_view bytes, int frames, bool silent) {
    // Counted locally and added under the lock at the end: converting and queueing run without
    // mu_, and GetStats sees a packet's numbers together.
    Stats add;
    add.packets = 1;
    add.in_frames = static_cast<uint64_t>(frames);
    if (silent) add.silent_packets = 1;
    if (c->first_packet_) {
      c->first_packet_ = false;
      if (log) log(fmt::format("第一个数据包：{} 帧{}", frames, silent ? "（静音）" : ""));
    }
    // A dropped frame has used up its number: if 7 and 8 find the queue full, the consumer sees 6,
    // then 9.
    c->conv_->Push(bytes, frames, silent, [&](uint64_t seq, std::vector<int16_t> s) {
      if (c->frames_->TryPush(Frame{seq, std::move(s)})) {
        ++add.frames;
      } else {
        ++add.dropped;
      }
    });
    std::lock_guard lk(c->mu_);
    c->stats_.packets += add.packets;
    c->stats_.in_frames += add.in_frames;
    c->stats_.silent_packets += add.silent_packets;
    c->stats_.frames += add.frames;
    c->stats_.dropped += add.dropped;
  };
  ro.on_end = [c] {
    // Closed before done_ is set, so whoever returns from a successful WaitDone finds the queue
    // already closed.
    c->frames_->Close();
    {
      std::lock_guard lk(c->mu_);
      c->done_ = true;
    }
    c->cv_.notify_all();
  };
  // The callbacks need frames_, so it is made earlier; they never touch rec_, which is set only
  // after this returns.
  auto rec = audio::Recorder::Start(std::move(ro));
  if (!rec) return Fail(rec.error());
  c->rec_ = std::move(*rec);
  return cap;
}

}  // namespace qv::music
