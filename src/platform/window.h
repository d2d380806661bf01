// The desktop window: the page in a frameless window of its own, a tray icon with a small menu,
// outside links handed to the user's browser, and the rules for closing the window.
//
// The window itself (GTK, WebKitGTK, the tray indicator) lives in a library that the executable
// carries inside itself and loads only when a window is wanted, so the program still starts
// where none of those libraries is installed (for example on a server without a desktop). The
// rules and the link opener below need none of them and are linked into the executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::platform {

// ---- closing ----------------------------------------------------------------------------

enum class CloseAction { kHide, kAsk, kClose };

// What the page answered to the last close question. A page that has not acknowledged within
// 3 s is taken as hung: a close between 3 and 30 s after that question quits. Every call is
// made on the window thread; the clock is injectable for tests.
class CloseAsker {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit CloseAsker(Clock clock = nullptr);

  struct Facts {
    bool minimize_to_tray = false;  // the setting, read at the close
    bool tray_present = false;      // the tray icon is registered now
    bool visible = false;           // the window is shown (not hidden in the tray)
    bool can_ask = false;           // the page callback exists
  };
  // The close rules. On kAsk the question counts as asked now (unless an unanswered one is
  // still pending) and `running` is the count to show; `count_running` is called only when
  // the tray rule does not decide.
  CloseAction Decide(const Facts& facts, const std::function<int()>& count_running, int* running);
  void Ack();

 private:
  bool Usable(std::chrono::steady_clock::time_point now) const;

  Clock clock_;
  std::optional<std::chrono::steady_clock::time_point> asked_;
  bool acked_ = false;
};

// ---- outside links ----------------------------------------------------------------------

// Every "%" not followed by two hexadecimal digits becomes "%25".
std::string EscapeStrayPercent(std::string_view text);

// The address unchanged when it is a plain http or https address with a host; otherwise the
// refusal the page shows ("地址是空的", "地址太长", …), status 400.
Result<std::string> CheckExternalURL(std::string_view text);

// Hands checked addresses to the desktop's opener (xdg-open, found on PATH) without blocking
// the caller. The opener runs from an argument list, in a session of its own; a helper thread
// waits for it, and a failed start or a non-zero exit reaches `on_fail` (on that thread) as
// "用默认浏览器打开 %s 失败：%w". Destruction stops waiting (openers are never killed).
class LinkOpener {
 public:
  using FailFn = std::function<void(const Error&)>;
  LinkOpener();
  ~LinkOpener();
  LinkOpener(const LinkOpener&) = delete;
  LinkOpener& operator=(const LinkOpener&) = delete;

  // The check's error at once (logged), or nothing once the opening has started.
  Status Open(std::string_view url, FailFn on_fail);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- the window -------------------------------------------------------------------------

// What the window needs from the program. Functions are called on the window thread unless
// noted; all of them may be empty.
struct WindowOptions {
  std::string address;  // the start address; the view never leaves its origin
  std::string boot_id;  // handed to the page as __QV_BOOT
  bool minimized = false;
  std::string chrome_color;                 // "#rrggbb" or empty (then the theme colour)
  std::filesystem::path data_dir;           // the view's own storage (made 0700)
  std::span<const unsigned char> icon_png;  // the logo for the window and the tray
  std::function<bool()> minimize_to_tray;   // the setting, read at each close
  std::function<int()> running_servers;     // servers whose status is not "stopped"
  std::function<bool(const std::function<bool()>&)> tray_hint_once;
  std::function<void(std::uint64_t)> set_owner;  // the window's X11 id (0 when gone)
  // Blocks until a quit request arrives (true) or `stop` is requested (false); called on a
  // watcher thread of the window.
  std::function<bool(std::stop_token)> wait_quit;
  // Like wait_quit, for each request to bring the window to the front (a later start of the
  // program handed over to this one).
  std::function<bool(std::stop_token)> wait_show;
  std::function<std::chrono::steady_clock::time_point()> clock;  // tests only
};

// $XDG_DATA_HOME/quarvane/webview (~/.local/share/quarvane/webview): the view's storage lives
// with the user, not in the program's data folder, like any desktop program's browser data.
std::filesystem::path DefaultViewDataDir();

// Starts linking the window library into the process in the background, when there is a
// display to show a window on; OpenWebView then waits only for what is left of it. Call it
// early in start-up, after the signal mask every thread should inherit is set and before any
// other thread starts: it may set a variable of the environment for the view's engine.
void PreloadWindowLibrary();

// Runs the window on the calling (main) thread until it is gone. True when it ran and has been
// closed; false when it cannot be shown here (no display, the libraries missing, GTK failing):
// the caller then falls back to the browser. Logs why it could not be shown.
bool OpenWebView(const WindowOptions& options);

}  // namespace qv::platform
