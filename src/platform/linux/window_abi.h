// What the executable and its window library hand each other. Both are built together by the
// same compiler from this header, so plain C++ types cross the boundary; the version only
// guards against a library left over from another build.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/window.h"

namespace qv::platform {

inline constexpr int kWindowAbiVersion = 3;

struct WindowHost {
  int version = kWindowAbiVersion;
  const WindowOptions* options = nullptr;
  // No GPU that user space can reach: the view draws without GL compositing.
  bool software_gl = false;
  // One line of the process log.
  std::function<void(std::string_view)> log;
  // The close rules (see CloseAsker); `running` receives the count to show when asking.
  std::function<CloseAction(const CloseAsker::Facts&, int* running)> decide_close;
  std::function<void()> close_ack;
  // Starts opening an outside address: "" once started, else the refusal. `on_fail` may be
  // called later from any thread with the failure's text.
  std::function<std::string(std::string_view url, std::function<void(std::string)> on_fail)>
      open_url;
};

// Return values of the library's entry.
inline constexpr int kWindowClosed = 0;       // the window ran and is gone
inline constexpr int kWindowUnavailable = 1;  // no window could be made; nothing was shown

}  // namespace qv::platform

// The library's one exported entry.
extern "C" int qv_window_run(const qv::platform::WindowHost* host);
