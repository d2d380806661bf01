/*
 * Lists the sound server's devices and programs and records sound through libpulse, turning the
 * main loop by hand on the thread that needs it. A query opens a Conn, starts an operation whose
 * callback fills a local variable, and waits for it. Recording has a thread of its own: Open picks
 * a sample format and connects streams, then Run turns the loop, which calls OnRead and, when a
 * program has several streams, Mix. Event callbacks set flags that Run acts on later. A mutex
 * covers the start result, the end reason and the closing flag, which other threads look at.
 */
#include "platform/audio.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/syswords.h"

namespace qv::platform::audio {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Applies to each wait separately, so a call that connects and then runs three queries can take up
// to about four times this long.
constexpr auto kOpTimeout = 5s;

struct ErrName {
  int code;
  const char* text;
};
// Searched from the front by ErrText; a code without an entry is shown as its number, so the table
// may lag behind the library.
constexpr ErrName kErrNames[] = {
    {PA_OK, "PA_OK"},
    {PA_ERR_ACCESS, "PA_ERR_ACCESS（拒绝访问）"},
    {PA_ERR_COMMAND, "PA_ERR_COMMAND（未知命令）"},
    {PA_ERR_INVALID, "PA_ERR_INVALID（参数无效）"},
    {PA_ERR_EXIST, "PA_ERR_EXIST（已经存在）"},
    {PA_ERR_NOENTITY, "PA_ERR_NOENTITY（找不到设备）"},
    {PA_ERR_CONNECTIONREFUSED, "PA_ERR_CONNECTIONREFUSED（音频服务没有运行）"},
    {PA_ERR_PROTOCOL, "PA_ERR_PROTOCOL（协议错误）"},
    {PA_ERR_TIMEOUT, "PA_ERR_TIMEOUT（超时）"},
    {PA_ERR_AUTHKEY, "PA_ERR_AUTHKEY（没有认证密钥）"},
    {PA_ERR_INTERNAL, "PA_ERR_INTERNAL（未说明的错误）"},
    {PA_ERR_CONNECTIONTERMINATED, "PA_ERR_CONNECTIONTERMINATED（音频服务断开了连接）"},
    {PA_ERR_KILLED, "PA_ERR_KILLED（设备已失效：被拔出、禁用或切换了默认设备）"},
    {PA_ERR_INVALIDSERVER, "PA_ERR_INVALIDSERVER（音频服务地址无效）"},
    {PA_ERR_MODINITFAILED, "PA_ERR_MODINITFAILED（模块初始化失败）"},
    {PA_ERR_BADSTATE, "PA_ERR_BADSTATE（状态不对）"},
    {PA_ERR_NODATA, "PA_ERR_NODATA（暂无数据）"},
    {PA_ERR_VERSION, "PA_ERR_VERSION（协议版本不兼容）"},
    {PA_ERR_TOOLARGE, "PA_ERR_TOOLARGE（数据过大）"},
    {PA_ERR_NOTSUPPORTED, "PA_ERR_NOTSUPPORTED（不支持该采样格式）"},
    {PA_ERR_UNKNOWN, "PA_ERR_UNKNOWN（未知错误）"},
    {PA_ERR_NOEXTENSION, "PA_ERR_NOEXTENSION（扩展不存在）"},
    {PA_ERR_OBSOLETE, "PA_ERR_OBSOLETE（功能已废弃）"},
    {PA_ERR_NOTIMPLEMENTED, "PA_ERR_NOTIMPLEMENTED（未实现）"},
    {PA_ERR_FORKED, "PA_ERR_FORKED（在子进程里调用）"},
    {PA_ERR_IO, "PA_ERR_IO（输入输出错误）"},
    {PA_ERR_BUSY, "PA_ERR_BUSY（设备被占用）"},
};

// One libpulse context on a main loop owned by the current thread.
class Conn {
 public:
  Conn() = default;
  // The context goes before the loop because it was built on the loop's API table and still uses
  // it while disconnecting. Connect leaves half-made objects in place when it fails and relies on
  // this cleanup, hence the null checks.
  ~Conn() {
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Call once per object. The connection is made asynchronously, so the state moves on only while
  // the loop is turned here; nothing else may use ctx_ until this has returned success.
  Status Connect(const char* client_name) {
    ml_ = pa_mainloop_new();
    if (!ml_) return Fail(StepError("pa_mainloop_new", PA_ERR_INTERNAL));
    ctx_ = pa_context_new(pa_mainloop_get_api(ml_), client_name);
    if (!ctx_) return Fail(StepError("pa_context_new", PA_ERR_INTERNAL));
    // No server address means the default server. NOAUTOSPAWN keeps a mere query from starting a
    // sound server that was not running; that case is reported as an error instead.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return Fail(StepError("pa_context_connect", pa_context_errno(ctx_)));
    }
    auto deadline = Clock::now() + kOpTimeout;
    for (;;) {
      auto st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return Ok();
      if (!PA_CONTEXT_IS_GOOD(st)) {
        // The context can be in a failed state with an error number of 0, which would read as
        // PA_OK in the message, so a refused connection is reported then.
        int e = pa_context_errno(ctx_);
        return Fail(StepError("pa_context_connect", e ? e : PA_ERR_CONNECTIONREFUSED));
      }
      if (Clock::now() >= deadline) return Fail(StepError("pa_context_connect", PA_ERR_TIMEOUT));
      Iterate(100ms);
    }
  }

  // Runs the loop once, waiting at most `wait`.
  void Iterate(std::chrono::milliseconds wait) {
    if (pa_mainloop_prepare(ml_, static_cast<int>(wait.count() * 1000)) < 0) return;
    if (pa_mainloop_poll(ml_) < 0) return;
    pa_mainloop_dispatch(ml_);
  }

  // Runs an operation to its end within the deadline.
  Status Wait(pa_operation* op, std::string_view step) {
    if (!op) return Fail(StepError(step, pa_context_errno(ctx_)));
    auto deadline = Clock::now() + kOpTimeout;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
        // Cancelling guarantees that the callback will not be called any more. Callers hand it the
        // address of a local variable, which is gone once they return with the error.
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return Fail(StepError(step, pa_context_errno(ctx_)));
      }
      if (Clock::now() >= deadline) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return Fail(StepError(step, PA_ERR_TIMEOUT));
      }
      Iterate(100ms);
    }
    pa_operation_unref(op);
    return Ok();
  }

  // Open to the functions below, which need the raw pointers for their own calls. Valid after a
  // successful Connect and owned by this object.
  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

std::string PropOf(const pa_proplist* p, const char* key) {
  const char* v = p ? pa_proplist_gets(p, key) : nullptr;
  return v ? v : "";
}

// Yields 0 for a missing, non-numeric or too large value, and callers skip streams with pid 0. The
// largest 32-bit value, 4294967295, has ten digits, so longer texts are refused up front and the
// 64-bit sum cannot overflow; 4294967296 passes the length check and is caught at the end.
uint32_t PidOf(const pa_proplist* p) {
  std::string s = PropOf(p, PA_PROP_APPLICATION_PROCESS_ID);
  if (s.empty() || s.size() > 10) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(v);
}

// Streams with the event role are short notification sounds, which are neither listed as players
// nor recorded.
bool IsEventSound(const pa_proplist* p) { return PropOf(p, PA_PROP_MEDIA_ROLE) == "event"; }

// A copy of what is needed from the server's sink record, whose strings are valid only during the
// callback. The monitor is the source that carries what the sink plays; PA_INVALID_INDEX means
// there is none to record from.
struct SinkRec {
  uint32_t index = 0;
  std::string name, description;
  uint32_t monitor = PA_INVALID_INDEX;
  std::string monitor_name;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// One playback stream. Its sink field is the index matched against SinkRec::index, and corked
// means the program has paused it.
struct InputRec {
  uint32_t index = 0;
  uint32_t sink = 0;
  uint32_t pid = 0;
  std::string app_name;
  bool corked = false;
  bool event = false;
};

// Gives an empty name, not an error, when the server answers without a default sink.
Result<std::string> DefaultSink(Conn& c) {
  std::string name;
  auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
    if (i && i->default_sink_name) *static_cast<std::string*>(ud) = i->default_sink_name;
  };
  if (auto st = c.Wait(pa_context_get_server_info(c.ctx_, cb, &name), "pa_context_get_server_info");
      !st) {
    return Fail(st.error());
  }
  return name;
}

Result<std::vector<SinkRec>> Sinks(Conn& c) {
  std::vector<SinkRec> out;
  auto cb = [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
    // The callback runs once per sink and then a last time with eol set and no record, which must
    // not be read.
    if (eol || !i) return;
    SinkRec r;
    r.index = i->index;
    r.name = i->name ? i->name : "";
    r.description = i->description ? i->description : "";
    r.monitor = i->monitor_source;
    r.monitor_name = i->monitor_source_name ? i->monitor_source_name : "";
    r.spec = i->sample_spec;
    r.map = i->channel_map;
    static_cast<std::vector<SinkRec>*>(ud)->push_back(std::move(r));
  };
  if (auto st =
          c.Wait(pa_context_get_sink_info_list(c.ctx_, cb, &out), "pa_context_get_sink_info_list");
      !st) {
    return Fail(st.error());
  }
  return out;
}

void FillInput(InputRec& r, const pa_sink_input_info* i) {
  r.index = i->index;
  r.sink = i->sink;
  r.pid = PidOf(i->proplist);
  r.app_name = PropOf(i->proplist, PA_PROP_APPLICATION_NAME);
  r.corked = i->corked != 0;
  r.event = IsEventSound(i->proplist);
}

Result<std::vector<InputRec>> Inputs(Conn& c) {
  std::vector<InputRec> out;
  auto cb = [](pa_context*, const pa_sink_input_info* i, int eol, void* ud) {
    if (eol || !i) return;
    InputRec r;
    FillInput(r, i);
    static_cast<std::vector<InputRec>*>(ud)->push_back(std::move(r));
  };
  if (auto st = c.Wait(pa_context_get_sink_input_info_list(c.ctx_, cb, &out),
                       "pa_context_get_sink_input_info_list");
      !st) {
    return Fail(st.error());
  }
  return out;
}

// The pid and its descendants, from /proc.
std::set<uint32_t> ProcessTree(uint32_t root) {
  std::map<uint32_t, std::vector<uint32_t>> children;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.empty() || !std::all_of(n.begin(), n.end(), ::isdigit)) continue;
    std::ifstream f(it->path() / "stat");
    std::string line;
    // A process may exit between the folder listing and this read; it is then left out.
    if (!std::getline(f, line)) continue;
    // The line reads "pid (name) state ppid ...", and the name may itself hold spaces and
    // brackets. Reading on from the last bracket copes with that: "42 (a) b) S 7" gives state S
    // and parent 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    uint32_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(static_cast<uint32_t>(std::stoul(n)));
  }
  std::set<uint32_t> tree{root};
  std::vector<uint32_t> todo{root};
  while (!todo.empty()) {
    uint32_t p = todo.back();
    todo.pop_back();
    for (uint32_t ch : children[p]) {
      // Only a pid not seen before is queued, so the walk ends even if entries read at different
      // moments form a loop.
      if (tree.insert(ch).second) todo.push_back(ch);
    }
  }
  return tree;
}

// An unsupported width gives PA_SAMPLE_INVALID, which makes pa_sample_spec_valid refuse the spec,
// so the opening code moves on to its next attempt.
pa_sample_format_t PaFormat(const Format& f) {
  if (f.is_float) return f.bits == 64 ? PA_SAMPLE_INVALID : PA_SAMPLE_FLOAT32LE;
  switch (f.bits) {
    case 16:
      return PA_SAMPLE_S16LE;
    case 24:
      return PA_SAMPLE_S24LE;
    case 32:
      return PA_SAMPLE_S32LE;
    default:
      return PA_SAMPLE_INVALID;
  }
}

// The format the server's own sample spec stands for; channels in the wave order.
std::optional<Format> FormatOfSpec(const pa_sample_spec& s) {
  Format f;
  f.channels = s.channels;
  f.rate = static_cast<int>(s.rate);
  switch (s.format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      f.bits = 16;
      break;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      f.bits = 24;
      break;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      f.bits = 32;
      break;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      f.bits = 32;
      f.is_float = true;
      break;
    default:
      f.bits = 16;
      break;  // 8-bit and companded sources are asked for 16-bit samples
  }
  return f;
}

// The speaker mask of a channel map, bits as the wave formats define them.
uint32_t MaskOf(const pa_channel_map& m) {
  uint32_t mask = 0;
  for (int i = 0; i < m.channels; ++i) {
    switch (m.map[i]) {
      case PA_CHANNEL_POSITION_FRONT_LEFT:
        mask |= 0x1;
        break;
      case PA_CHANNEL_POSITION_FRONT_RIGHT:
        mask |= 0x2;
        break;
      case PA_CHANNEL_POSITION_FRONT_CENTER:
        mask |= 0x4;
        break;
      case PA_CHANNEL_POSITION_LFE:
        mask |= 0x8;
        break;
      case PA_CHANNEL_POSITION_REAR_LEFT:
        mask |= 0x10;
        break;
      case PA_CHANNEL_POSITION_REAR_RIGHT:
        mask |= 0x20;
        break;
      case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER:
        mask |= 0x40;
        break;
      case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER:
        mask |= 0x80;
        break;
      case PA_CHANNEL_POSITION_REAR_CENTER:
        mask |= 0x100;
        break;
      case PA_CHANNEL_POSITION_SIDE_LEFT:
        mask |= 0x200;
        break;
      case PA_CHANNEL_POSITION_SIDE_RIGHT:
        mask |= 0x400;
        break;
      default:
        break;
    }
  }
  return mask;
}

}  // namespace

std::string ErrText(int pa_error) {
  for (const auto& e : kErrNames) {
    if (e.code == pa_error) return e.text;
  }
  return fmt::format("PA 错误 {}", pa_error);
}

// The number is kept in the data under "pa" as well as in the text, because OpenSystem reads it
// back to build the error for all its failed attempts.
Error StepError(std::string_view step, int pa_error) {
  return Error(500, fmt::format("{} → {}", step, ErrText(pa_error)))
      .WithData({{"step", std::string(step)}, {"pa", pa_error}});
}

std::string ProcessPath(uint32_t pid) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return "";
  std::string s = p.string();
  static constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this ending to the link when the program file was removed or replaced while
  // running, for example by an update. Without the cut the file name shown for the program would
  // carry it too.
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

Result<ServerInfo> QueryServer() {
  Conn c;
  if (auto st = c.Connect("Quarvane"); !st) return Fail(st.error());
  ServerInfo out;
  auto cb = [](pa_context*, const pa_server_info* i, void* ud) {
    if (!i) return;
    auto* o = static_cast<ServerInfo*>(ud);
    std::string name = i->server_name ? i->server_name : "";
    std::string version = i->server_version ? i->server_version : "";
    // PipeWire answers "PulseAudio (on PipeWire x.y.z)" in its version text.
    auto on = version.find("on PipeWire ");
    if (on != std::string::npos) {
      o->name = "PipeWire";
      // The marker is 12 characters long, so "PulseAudio (on PipeWire 0.3.65)" leaves "0.3.65)",
      // and cutting at the first character that is neither digit nor dot leaves "0.3.65". If there
      // is no such character, the whole rest is kept.
      std::string v = version.substr(on + 12);
      auto end = v.find_first_not_of("0123456789.");
      o->version = v.substr(0, end);
    } else {
      o->name = name == "pulseaudio" ? "PulseAudio" : name;
      auto end = version.find_first_not_of("0123456789.");
      o->version = version.substr(0, end);
    }
    o->default_sink = i->default_sink_name ? i->default_sink_name : "";
  };
  if (auto st = c.Wait(pa_context_get_server_info(c.ctx_, cb, &out), "pa_context_get_server_info");
      !st) {
    return Fail(st.error());
  }
  return out;
}

Result<std::vector<Sink>> ListSinks() {
  Conn c;
  if (auto st = c.Connect("Quarvane"); !st) return Fail(st.error());
  // A failure here is tolerated: the list is still useful, just with no device marked as default.
  auto def = DefaultSink(c);
  auto sinks = Sinks(c);
  if (!sinks) return Fail(sinks.error());
  std::vector<Sink> out;
  for (auto& s : *sinks) {
    if (s.name.empty()) continue;
    out.push_back(
        {s.name, s.description.empty() ? "（未知设备）" : s.description, def && *def == s.name});
  }
  // The stable sort moves the default device to the front and leaves the others in the server's
  // order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Sink& a, const Sink& b) { return a.is_default && !b.is_default; });
  return out;
}

// Works in two passes over one snapshot of the streams. The first measures those that are playing,
// the second groups all of them by pid, so a paused program is still listed, with playing false
// and peak 0. A failed default-device query costs only the default mark.
Result<std::vector<Player>> ListPlayers(std::chrono::milliseconds peak_window) {
  Conn c;
  if (auto st = c.Connect("Quarvane"); !st) return Fail(st.error());
  auto def = DefaultSink(c);
  auto sinks = Sinks(c);
  if (!sinks) return Fail(sinks.error());
  auto inputs = Inputs(c);
  if (!inputs) return Fail(inputs.error());
  const uint32_t self = static_cast<uint32_t>(getpid());

  // A short peak-detecting stream on every playing stream, all measured at once.
  struct Meter {
    pa_stream* s = nullptr;
    float peak = 0;
  };
  std::map<uint32_t, Meter> meters;
  for (auto& in : *inputs) {
    // A corked stream delivers nothing, so metering it would tell nothing.
    if (in.pid == 0 || in.pid == self || in.event || in.corked) continue;
    auto sk = std::find_if(sinks->begin(), sinks->end(),
                           [&](const SinkRec& s) { return s.index == in.sink; });
    if (sk == sinks->end() || sk->monitor == PA_INVALID_INDEX) continue;
    // With peak detection, each mono float stands for the loudest sample of about 40 ms (1/25 s),
    // so the level costs 100 bytes a second per stream.
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 25, 1};
    pa_stream* s = pa_stream_new(c.ctx_, "Quarvane 电平", &ss, nullptr);
    if (!s) continue;
    // Narrows the recording of the sink's monitor to this one playback stream; it has to be set
    // before the stream is connected.
    pa_stream_set_monitor_stream(s, in.index);
    // The callback keeps the address of this entry. Entries of a std::map stay where they are when
    // others are added; a vector could move them.
    Meter& m = meters[in.index];
    m.s = s;
    pa_stream_set_read_callback(
        s,
        [](pa_stream* st, size_t, void* ud) {
          auto* mm = static_cast<Meter*>(ud);
          const void* data = nullptr;
          size_t n = 0;
          while (pa_stream_readable_size(st) > 0 && pa_stream_peek(st, &data, &n) >= 0) {
            if (n == 0) break;
            // Nothing was handed out, so there is nothing to drop. A null pointer with a size
            // above 0 is different: it marks a gap in the recording, which must be dropped like
            // data or the loop would not get past it.
            if (data) {
              for (size_t i = 0; i + 4 <= n; i += 4) {
                float v;
                std::memcpy(&v, static_cast<const char*>(data) + i, 4);
                mm->peak = std::max(mm->peak, std::clamp(std::fabs(v), 0.0f, 1.0f));
              }
            }
            pa_stream_drop(st);
          }
        },
        &m);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // One sample per fragment asks the server to send each peak at once; larger fragments might
    // not fill within the window.
    attr.fragsize = sizeof(float);
    // The server accepts a source's index in decimal as its name.
    std::string dev = std::to_string(sk->monitor);
    pa_stream_connect_record(
        s, dev.c_str(), &attr,
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_PEAK_DETECT |
                                       PA_STREAM_ADJUST_LATENCY));
  }
  // The whole window is spent when at least one meter exists, and no time at all when nothing is
  // playing. Streams are measured side by side, so their number does not lengthen the wait.
  if (!meters.empty()) {
    auto until = Clock::now() + peak_window;
    while (Clock::now() < until) c.Iterate(20ms);
    for (auto& [_, m] : meters) {
      // The callback is removed first so that nothing writes a peak during the teardown. The peaks
      // stay in the map for the grouping below; the stream pointers must not be used again.
      pa_stream_set_read_callback(m.s, nullptr, nullptr);
      pa_stream_disconnect(m.s);
      pa_stream_unref(m.s);
    }
  }

  std::map<uint32_t, Player> by_pid;
  std::vector<uint32_t> order;
  for (auto& in : *inputs) {
    if (in.pid == 0 || in.pid == self || in.event) continue;
    // Streams with the same pid become one entry: it plays if one of them plays, has the loudest
    // of their peaks, and takes the first name that is not empty.
    auto [it, fresh] = by_pid.try_emplace(in.pid);
    Player& p = it->second;
    if (fresh) {
      p.pid = in.pid;
      order.push_back(in.pid);
    }
    if (!in.corked) p.playing = true;
    if (auto m = meters.find(in.index); m != meters.end())
      p.peak = std::max(p.peak, m->second.peak);
    if (p.name.empty()) p.name = in.app_name;
    auto sk = std::find_if(sinks->begin(), sinks->end(),
                           [&](const SinkRec& s) { return s.index == in.sink; });
    if (sk != sinks->end()) {
      std::string dn = sk->description.empty() ? "（未知设备）" : sk->description;
      if (def && *def == sk->name) dn += "（默认）";
      // Two streams on the same device list it once.
      if (std::find(p.devices.begin(), p.devices.end(), dn) == p.devices.end()) {
        p.devices.push_back(dn);
      }
    }
  }
  std::vector<Player> out;
  for (uint32_t pid : order) {
    Player p = std::move(by_pid[pid]);
    p.path = ProcessPath(pid);
    if (!p.path.empty()) p.exe = std::filesystem::path(p.path).filename().string();
    out.push_back(std::move(p));
  }
  auto lower = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  };
  // Programs are compared by lower-case file name, not by the application name. Each pid occurs
  // once, so the last comparison settles every tie and the order does not depend on the server's.
  std::sort(out.begin(), out.end(), [&](const Player& a, const Player& b) {
    if (a.playing != b.playing) return a.playing;
    if (a.peak != b.peak) return a.peak > b.peak;
    auto la = lower(a.exe), lb = lower(b.exe);
    if (la != lb) return la < lb;
    return a.pid < b.pid;
  });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Recording.

struct Recorder::Impl {
  RecordOptions opts;
  Conn conn;
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  // Guards start_done, start_err, err and closing.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  bool start_done = false;
  std::optional<Error> start_err;
  int pidfd = -1;
  pa_io_event* pid_ev = nullptr;
  // Set by the loop's callback when the process has exited; Run turns it into the end of the
  // recording.
  bool pid_gone = false;
  bool process_unwatched = false;
  Format fmt;
  // The format all streams of this recording share. It must be set before AddStream, and Mix
  // relies on it being the same for each queue.
  pa_sample_spec spec{};
  std::vector<SinkRec> sinks;
  uint32_t opened_buffer_frames = 0;
  bool inputs_changed = false;
  bool closing = false;
  std::string chosen;
  std::string device_name;

  // One libpulse record stream with its queue. The playback stream index is PA_INVALID_INDEX when
  // a whole device is recorded.
  struct Stream {
    Impl* owner = nullptr;
    pa_stream* s = nullptr;
    uint32_t input = PA_INVALID_INDEX;
    std::string q;  // bytes not yet handed on while several streams are summed
    // When data last arrived. Mix uses it to tell a stream that is merely late from one that has
    // gone quiet.
    Clock::time_point last{};
  };
  // Held by pointer because each stream's read callback keeps the address of its Stream, which
  // must not change when the vector grows.
  std::vector<std::unique_ptr<Stream>> streams;
  std::string mixbuf;
  std::string pending_err_step;
  int pending_err = 0;
  bool any_data = false;
  Clock::time_point began{};
  bool warned_quiet = false;
  // Declared last so that it is destroyed first: a jthread joins in its destructor, and the
  // members above must outlive the thread that uses them.
  std::jthread th;

  void Log(const std::string& line) {
    if (opts.log) opts.log(line);
  }
  void Run();
  Status Open();
  Status OpenProcess();
  Status OpenSystem();
  Status AddStream(const std::string& dev, uint32_t monitor_input, const pa_channel_map* map);
  void DropStream(Stream* st);
  void FollowInputs();
  void OnRead(Stream* st);
  void Mix(bool force);
  void Close();
};

namespace {
const pa_sample_spec* SpecFor(const Format& f, pa_sample_spec& out) {
  out.format = PaFormat(f);
  out.rate = static_cast<uint32_t>(f.rate);
  out.channels = static_cast<uint8_t>(f.channels);
  return &out;
}
}  // namespace

// Connects one stream and turns the loop until it is ready; other streams keep delivering
// meanwhile, as their callbacks run in the same loop. The Stream joins the list only on success.
// On each failure the callback is cleared before returning, because the Stream it points to is
// freed then.
Status Recorder::Impl::AddStream(const std::string& dev, uint32_t monitor_input,
                                 const pa_channel_map* map) {
  pa_stream* s = pa_stream_new(conn.ctx_, "Quarvane 音乐共享", &spec, map);
  if (!s) return Fail(StepError("pa_stream_new", pa_context_errno(conn.ctx_)));
  auto st = std::make_unique<Stream>();
  st->owner = this;
  st->s = s;
  st->input = monitor_input;
  st->last = Clock::now();
  if (monitor_input != PA_INVALID_INDEX) pa_stream_set_monitor_stream(s, monitor_input);
  pa_stream_set_read_callback(
      s,
      [](pa_stream*, size_t, void* u) {
        auto* x = static_cast<Stream*>(u);
        x->owner->OnRead(x);
      },
      st.get());
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // Asks for pieces of 20 ms. For stereo float at 48000 Hz that is 48000 × 8 × 0.02 = 7680 bytes,
  // or 960 frames. The playback fields above are left at the server's default.
  attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20000, &spec));
  // With DONT_MOVE the server may not shift the recording to another source, so it never silently
  // goes on with a different device.
  auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pa_stream_connect_record(s, dev.c_str(), &attr, flags) < 0) {
    // The error number is read before the cleanup calls, which could change it.
    int e = pa_context_errno(conn.ctx_);
    pa_stream_set_read_callback(s, nullptr, nullptr);
    pa_stream_unref(s);
    return Fail(StepError("pa_stream_connect_record", e));
  }
  auto deadline = Clock::now() + kOpTimeout;
  for (;;) {
    auto state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state) || Clock::now() >= deadline) {
      int e = PA_STREAM_IS_GOOD(state) ? PA_ERR_TIMEOUT : pa_context_errno(conn.ctx_);
      pa_stream_set_read_callback(s, nullptr, nullptr);
      pa_stream_disconnect(s);
      pa_stream_unref(s);
      return Fail(StepError("pa_stream_connect_record", e ? e : PA_ERR_UNKNOWN));
    }
    conn.Iterate(50ms);
  }
  // The buffer size reported to on_open is that of the first stream.
  if (const pa_buffer_attr* a = pa_stream_get_buffer_attr(s); a && streams.empty()) {
    opened_buffer_frames = static_cast<uint32_t>(a->maxlength / pa_frame_size(&spec));
  }
  streams.push_back(std::move(st));
  return Ok();
}

// Takes the stream off the list, which frees the Stream and its queue; the pointer passed in is
// dead afterwards.
void Recorder::Impl::DropStream(Stream* st) {
  pa_stream_set_read_callback(st->s, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(st->s))) pa_stream_disconnect(st->s);
  pa_stream_unref(st->s);
  std::erase_if(streams, [&](const std::unique_ptr<Stream>& x) { return x.get() == st; });
}

// A single stream is handed on straight away without a copy; with several, data is queued for Mix.
// The number of streams is checked for each piece, as it changes while a program opens and closes
// them.
void Recorder::Impl::OnRead(Stream* st) {
  const size_t frame = pa_frame_size(&spec);
  const void* data = nullptr;
  size_t n = 0;
  while (pa_stream_readable_size(st->s) > 0) {
    if (pa_stream_peek(st->s, &data, &n) < 0 || n == 0) break;
    st->last = Clock::now();
    any_data = true;
    if (streams.size() == 1) {
      int frames = static_cast<int>(n / frame);
      if (data) {
        opts.on_data(std::string_view(static_cast<const char*>(data), n), frames, false);
      } else {
        // A null pointer with a size is a gap in the recording. It is passed on as silent frames
        // so that the listener's time keeps in step.
        opts.on_data({}, frames, true);
      }
    } else if (data) {
      st->q.append(static_cast<const char*>(data), n);
    } else {
      st->q.append(n, '\0');
    }
    // The piece belongs to libpulse until this call, so on_data must be done with its view, or
    // have copied it, by the time it returns.
    pa_stream_drop(st->s);
  }
  if (streams.size() > 1) Mix(false);
}

// Sums the streams of several playback streams of the program sample by sample. A stream that
// has gone quiet for a moment counts as silence, so one stalled stream never holds up the rest.
void Recorder::Impl::Mix(bool force) {
  const size_t frame = pa_frame_size(&spec);
  // The longest backlog allowed, 200 ms: 76800 bytes for stereo float at 48000 Hz.
  const size_t lag = pa_usec_to_bytes(200000, &spec);
  auto now = Clock::now();
  size_t n = SIZE_MAX, most = 0;
  for (auto& st : streams) {
    most = std::max(most, st->q.size());
    // The shortest queue sets how much can be summed. An empty queue heard from within 200 ms
    // counts as 0, so the others wait for it; one silent for longer is ignored. Queues of 7680 and
    // 3840 bytes give 3840, and the rest stays queued.
    if (!st->q.empty() || now - st->last < 200ms) n = std::min(n, st->q.size());
  }
  // Once a queue exceeds the backlog limit, everything is taken and shorter queues are filled up
  // with silence. The same path covers the case where no stream counted; if all queues are empty,
  // n becomes 0 and nothing is sent.
  if (n == SIZE_MAX || force || most > lag) n = most;
  n -= n % frame;
  if (n == 0) return;
  mixbuf.assign(n, '\0');
  for (auto& st : streams) {
    // Taking whole frames keeps the left and right samples of a queue from changing places in
    // later rounds.
    size_t k = std::min(n, st->q.size());
    k -= k % frame;
    if (spec.format == PA_SAMPLE_FLOAT32LE) {
      for (size_t i = 0; i + 4 <= k; i += 4) {
        float a, b;
        std::memcpy(&a, mixbuf.data() + i, 4);
        std::memcpy(&b, st->q.data() + i, 4);
        // Float sums are not limited, so 0.8 + 0.7 is handed on as 1.5.
        a += b;
        std::memcpy(mixbuf.data() + i, &a, 4);
      }
    } else if (spec.format == PA_SAMPLE_S16LE) {
      for (size_t i = 0; i + 2 <= k; i += 2) {
        int16_t a, b;
        std::memcpy(&a, mixbuf.data() + i, 2);
        std::memcpy(&b, st->q.data() + i, 2);
        // The sum is formed as an int and limited before it is narrowed: 30000 + 10000 becomes
        // 32767, where a 16-bit wrap would give a loud click.
        int v = std::clamp(a + b, -32768, 32767);
        a = static_cast<int16_t>(v);
        std::memcpy(mixbuf.data() + i, &a, 2);
      }
    } else if (k > 0 && &st == &streams.front()) {
      std::memcpy(mixbuf.data(), st->q.data(), k);
    }
    st->q.erase(0, k);
  }
  opts.on_data(mixbuf, static_cast<int>(n / frame), false);
}

// Sets up the exit watch, the format and the change notices, but connects no stream; FollowInputs
// does that, both for streams already playing and for later ones.
Status Recorder::Impl::OpenProcess() {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(opts.pid), 0));
  if (fd < 0) {
    // Saved at once, since the calls that follow may overwrite errno. A process that does not
    // exist ends the opening, while other failures, such as a kernel without this call, cost only
    // the notice of its exit.
    int e = errno;
    if (e == ESRCH) {
      return Fail(Errorf(400, "进程 {} 不存在（pidfd_open：{}）", opts.pid, SystemWords(e))
                      .WithCode(code::kNoProcess));
    }
    Log(fmt::format("pidfd_open(PID {}) 失败：{}；照常录音，但发现不了它退出", opts.pid,
                    std::strerror(e)));
  } else {
    // The descriptor becomes readable when the process exits, which the loop reports as an input
    // event. It stays tied to this process even if its number is given to another one later.
    pidfd = fd;
    pa_mainloop_api* api = pa_mainloop_get_api(conn.ml_);
    pid_ev = api->io_new(
        api, pidfd, PA_IO_EVENT_INPUT,
        [](pa_mainloop_api*, pa_io_event*, int, pa_io_event_flags_t, void* u) {
          static_cast<Impl*>(u)->pid_gone = true;
        },
        this);
  }
  std::string path = ProcessPath(opts.pid);
  Log(fmt::format("目标进程 PID {}：{}", opts.pid, path.empty() ? "（取不到）" : path));

  // The server converts whatever the program plays into the asked format, so the first valid
  // sample spec is the accepted one.
  std::vector<std::string> tried;
  for (auto& a : opts.attempts) {
    tried.push_back(a.name);
    pa_sample_spec ss{};
    SpecFor(a.format, ss);
    // Checked here because a refused format would otherwise show up only when a stream is
    // connected, which may be much later if the program is not playing yet.
    if (!pa_sample_spec_valid(&ss)) continue;
    spec = ss;
    fmt = a.format;
    Log(fmt::format("录音格式（{}）：{} {} 声道 {}Hz", a.name,
                    pa_sample_format_to_string(ss.format), a.format.channels, a.format.rate));
    chosen = a.name;
    break;
  }
  if (chosen.empty()) {
    std::string names;
    for (size_t i = 0; i < tried.size(); ++i) names += (i ? "、" : "") + tried[i];
    return Fail(StepError("pa_stream_new（试过 " + names + "）", PA_ERR_NOTSUPPORTED));
  }

  pa_context_set_subscribe_callback(
      conn.ctx_,
      [](pa_context*, pa_subscription_event_type_t t, uint32_t, void* u) {
        auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        // Removed streams need no notice, as Run sees their record streams end. The mask strips
        // the kind of object, so a new or changed sink also leads to a new listing. The callback
        // only sets a flag because listing has to turn the loop.
        if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_CHANGE) {
          static_cast<Impl*>(u)->inputs_changed = true;
        }
      },
      this);
  if (auto st = conn.Wait(
          pa_context_subscribe(conn.ctx_,
                               static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                                                   PA_SUBSCRIPTION_MASK_SINK),
                               nullptr, nullptr),
          "pa_context_subscribe");
      !st) {
    return st;
  }
  inputs_changed = true;
  return Ok();
}

// Records every playback stream of the program's process tree not recorded yet.
void Recorder::Impl::FollowInputs() {
  // Cleared before the listing, so a change reported while the queries below turn the loop sets it
  // again and leads to another round.
  inputs_changed = false;
  auto ins = Inputs(conn);
  if (!ins) return;
  auto sk = Sinks(conn);
  // Read anew because a stream may play into a device that appeared since the last round; if the
  // query fails, the old list is used.
  if (sk) sinks = std::move(*sk);
  std::set<uint32_t> tree;
  bool tree_read = false;
  for (auto& in : *ins) {
    if (in.pid == 0 || in.event) continue;
    bool have = std::any_of(streams.begin(), streams.end(),
                            [&](const std::unique_ptr<Stream>& s) { return s->input == in.index; });
    if (have) continue;
    // Reading all of /proc is put off until a stream not yet recorded turns up, and is then done
    // once per round.
    if (!tree_read) {
      tree = ProcessTree(opts.pid);
      tree_read = true;
    }
    if (!tree.count(in.pid)) continue;
    auto sink = std::find_if(sinks.begin(), sinks.end(),
                             [&](const SinkRec& s) { return s.index == in.sink; });
    if (sink == sinks.end() || sink->monitor == PA_INVALID_INDEX) continue;
    // A failure is logged and the recording goes on without this stream; it is tried again in the
    // next round, since it is not on the list.
    auto st = AddStream(std::to_string(sink->monitor), in.index, nullptr);
    Log(fmt::format("跟上播放流 #{}（PID {}，{}）→ {}", in.index, in.pid,
                    in.app_name.empty() ? "（无名）" : in.app_name,
                    st ? "ok" : st.error().message));
  }
}

// Records the monitor of one sink. The default is looked up once, at opening, and the attempts are
// then tried in order until the server accepts one.
Status Recorder::Impl::OpenSystem() {
  auto sk = Sinks(conn);
  if (!sk) return Fail(sk.error());
  sinks = std::move(*sk);
  std::string name = opts.device;
  if (name.empty()) {
    auto def = DefaultSink(conn);
    if (!def) return Fail(def.error());
    name = *def;
  }
  auto it =
      std::find_if(sinks.begin(), sinks.end(), [&](const SinkRec& s) { return s.name == name; });
  if (it == sinks.end()) {
    // A device the user picked is answered with code 400 and advice to choose again; a missing
    // default device stays a plain server error.
    if (!opts.device.empty()) {
      return Fail(
          Wrap("找不到指定的播放设备（可能被拔掉或禁用了，请重新选择）：",
               StepError("pa_context_get_sink_info_by_name(" + opts.device + ")", PA_ERR_NOENTITY),
               400));
    }
    return Fail(StepError("默认播放设备", PA_ERR_NOENTITY));
  }
  device_name = it->description;
  Log(fmt::format("{}：{}", opts.device.empty() ? "默认播放设备" : "指定的播放设备",
                  device_name.empty() ? "（取不到）" : device_name));
  std::vector<std::string> tried;
  int last = PA_ERR_NOTSUPPORTED;
  for (auto& a : opts.attempts) {
    tried.push_back(a.name);
    Format f = a.format;
    pa_channel_map map{};
    const pa_channel_map* mp = nullptr;
    if (a.native) {
      auto nf = FormatOfSpec(it->spec);
      // FormatOfSpec returns a value for every sample format, so no check is needed.
      f = *nf;
      // The device's channels in the wave order, so the mask says which weight each one gets.
      if (!pa_channel_map_init_auto(&map, it->spec.channels, PA_CHANNEL_MAP_WAVEEX)) {
        // Reached when there is no standard layout for this number of channels. The extended map
        // gives the surplus channels auxiliary positions, which add no bits to the mask.
        pa_channel_map_init_extend(&map, it->spec.channels, PA_CHANNEL_MAP_WAVEEX);
      }
      mp = &map;
      // A mask of 0 stands for "not stated", which is enough for a single channel.
      f.channel_mask = f.channels > 1 ? MaskOf(map) : 0;
    }
    pa_sample_spec ss{};
    SpecFor(f, ss);
    if (!pa_sample_spec_valid(&ss)) {
      Log(fmt::format("录音格式（{}）无效", a.name));
      last = PA_ERR_NOTSUPPORTED;
      continue;
    }
    spec = ss;
    // The monitor carries everything the sink plays, so no single playback stream is named.
    auto st = AddStream(it->monitor_name, PA_INVALID_INDEX, mp);
    Log(fmt::format("pa_stream_connect_record({}：{} {} 声道 {}Hz) → {}", a.name,
                    pa_sample_format_to_string(ss.format), f.channels, f.rate,
                    st ? "ok" : st.error().message));
    if (st) {
      fmt = f;
      chosen = a.name;
      return Ok();
    }
    // The reason of the last failed attempt becomes the reason of the final error, which also
    // names all attempts tried.
    last = st.error().data.value("pa", PA_ERR_UNKNOWN);
  }
  std::string names;
  for (size_t i = 0; i < tried.size(); ++i) names += (i ? "、" : "") + tried[i];
  return Fail(StepError("pa_stream_connect_record（试过 " + names + "）", last));
}

// Process recording counts as open even when the program plays nothing yet; the buffer size
// reported is 0 then. An error from on_open is returned like any other, and Run closes what was
// made.
Status Recorder::Impl::Open() {
  auto c = conn.Connect("Quarvane 音乐共享");
  Log(fmt::format("pa_context_connect → {}", c ? "ok" : c.error().message));
  if (!c) return c;
  Status st = opts.process ? OpenProcess() : OpenSystem();
  if (!st) return st;
  // Runs after the subscription is in place, so a stream that starts between this listing and the
  // main loop still sets the flag.
  if (opts.process) FollowInputs();
  Opened o{chosen, fmt, device_name, opened_buffer_frames};
  if (opts.on_open) return opts.on_open(o);
  return Ok();
}

// Runs on the recording thread after both success and failure of Open, so each part may be
// missing. The connection itself stays until Impl is destroyed.
void Recorder::Impl::Close() {
  for (auto& st : streams) {
    pa_stream_set_read_callback(st->s, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(st->s))) pa_stream_disconnect(st->s);
    pa_stream_unref(st->s);
  }
  streams.clear();
  if (pid_ev) {
    // The event is freed before its descriptor is closed, so the loop never polls a closed
    // descriptor or one reused for something else.
    pa_mainloop_get_api(conn.ml_)->io_free(pid_ev);
    pid_ev = nullptr;
  }
  if (pidfd >= 0) close(pidfd);
  pidfd = -1;
  // From here on Stop no longer wakes the loop. The flag is set under the mutex because Stop
  // checks it and makes the wake-up call in one locked step.
  std::lock_guard lk(mu);
  closing = true;
}

void Recorder::Impl::Run() {
  began = Clock::now();
  Status st = Open();
  {
    // Reported on failure as well; Start waits for this flag and then looks at the error.
    std::lock_guard lk(mu);
    start_done = true;
    if (!st) start_err = st.error();
  }
  cv.notify_all();
  std::optional<Error> end;
  // Skipped when opening failed. Leaving through stop keeps the end reason empty, which is how Err
  // tells a requested end from a failure.
  while (st && !stop) {
    conn.Iterate(100ms);
    if (stop) break;
    if (pid_gone) {
      Log(fmt::format("目标进程（PID {}）已退出", opts.pid));
      end = Errorf(400, "目标进程已退出（PID {}）", opts.pid).WithCode(code::kProcessExited);
      break;
    }
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(conn.ctx_))) {
      int e = pa_context_errno(conn.ctx_);
      end = StepError("pa_context", e ? e : PA_ERR_CONNECTIONTERMINATED);
      Log("录音中断：" + end->message);
      break;
    }
    // The index stays put after a drop, because erasing moves the next stream into the same place.
    for (size_t i = 0; i < streams.size();) {
      auto state = pa_stream_get_state(streams[i]->s);
      if (PA_STREAM_IS_GOOD(state)) {
        ++i;
        continue;
      }
      // A device recording has this one stream, so its loss ends everything.
      if (!opts.process) {
        int e = pa_context_errno(conn.ctx_);
        end = StepError("pa_stream", e ? e : PA_ERR_KILLED);
        break;
      }
      // The program closed one of its streams; it may open another later.
      DropStream(streams[i].get());
    }
    if (end) {
      Log("录音中断：" + end->message);
      break;
    }
    if (opts.process && inputs_changed) FollowInputs();
    // Also done outside OnRead: when data stops arriving, no read callback comes to notice that a
    // quiet stream's 200 ms have passed and that the queued rest can go out.
    if (streams.size() > 1) Mix(false);
    if (!any_data && !warned_quiet && Clock::now() - began > 3s) {
      warned_quiet = true;
      Log("开始 3s 了还没收到数据包：目标程序可能没在出声");
    }
  }
  Close();
  {
    // Stored before on_end is called, so that on_end can already ask for the reason.
    std::lock_guard lk(mu);
    err = std::move(end);
  }
  // Not called when opening failed; Start returns that error to its caller instead.
  if (st && opts.on_end) opts.on_end();
  ended = true;
  cv.notify_all();
}

Recorder::Recorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Recorder::~Recorder() { Stop(); }

Result<std::unique_ptr<Recorder>> Recorder::Start(RecordOptions opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  Impl* p = impl.get();
  // The Recorder takes ownership before the thread starts, so each return below cleans up through
  // it. The raw pointer stays valid because moving the unique_ptr does not move the Impl.
  std::unique_ptr<Recorder> r(new Recorder(std::move(impl)));
  p->th = std::jthread([p] { p->Run(); });
  {
    std::unique_lock lk(p->mu);
    // Opening has its own deadlines (five seconds per step); this only guards against a hang.
    if (!p->cv.wait_for(lk, 60s, [&] { return p->start_done; })) {
      // The mutex must be free first: Stop locks it, and so does the recording thread in Close.
      lk.unlock();
      r->Stop();
      return Fail(StepError("打开录音", PA_ERR_TIMEOUT));
    }
    if (p->start_err) {
      Error e = *p->start_err;
      lk.unlock();
      // Close still needs the mutex, so it is released before the join. Waiting here means the
      // streams are gone when the caller sees the error.
      if (p->th.joinable()) p->th.join();
      return Fail(std::move(e));
    }
  }
  return r;
}

void Recorder::Stop() {
  if (!impl_) return;
  // Set before the wake-up, so that the loop finds it as soon as its poll returns and need not sit
  // out the 100 ms. Opening does not look at it and first runs to its end.
  impl_->stop = true;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->closing && impl_->conn.ml_) pa_mainloop_wakeup(impl_->conn.ml_);
  }
  // Called from a callback on the recording thread, Stop only leaves the request, as a thread
  // cannot join itself. A second call finds the thread no longer joinable.
  if (impl_->th.joinable() && impl_->th.get_id() != std::this_thread::get_id()) impl_->th.join();
}

bool Recorder::WaitEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->ended.load(); });
}

bool Recorder::Ended() const { return impl_->ended; }

// Returns a copy made under the mutex, as the recording thread writes the reason when it ends.
// Empty while recording runs.
std::optional<Error> Recorder::Err() const {
  std::lock_guard lk(impl_->mu);
  return impl_->err;
}

}  // namespace qv::platform::audio
