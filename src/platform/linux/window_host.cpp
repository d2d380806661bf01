// The executable's side of the desktop window: the close rules, the link checks and opener,
// and loading the window library that the executable carries (see window_lib.cpp.in).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/syswords.h"
#include "platform/linux/window_abi.h"
#include "platform/window.h"

extern char** environ;

// The window library's bytes, placed into the executable at build time.
extern "C" const unsigned char qv_window_lib[];
extern "C" const unsigned char qv_window_lib_end[];

namespace qv::platform {

using namespace std::chrono_literals;

// ---- closing ----------------------------------------------------------------------------

CloseAsker::CloseAsker(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

bool CloseAsker::Usable(std::chrono::steady_clock::time_point now) const {
  return !asked_ || acked_ || now - *asked_ < 3s || now - *asked_ >= 30s;
}

CloseAction CloseAsker::Decide(const Facts& facts, const std::function<int()>& count_running,
                               int* running) {
  if (facts.minimize_to_tray && facts.tray_present) return CloseAction::kHide;
  int count = count_running ? count_running() : 0;
  auto now = clock_();
  if (count > 0 && facts.visible && facts.can_ask && Usable(now)) {
    if (!asked_ || acked_ || now - *asked_ >= 30s) asked_ = now;
    acked_ = false;
    if (running) *running = count;
    return CloseAction::kAsk;
  }
  return CloseAction::kClose;
}

void CloseAsker::Ack() { acked_ = true; }

// ---- outside links ----------------------------------------------------------------------

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Error BadURL(std::string m) { return BadRequest(std::move(m)); }

// The URL grammar's verdict on an escaped address: its scheme, whether it is opaque (nothing
// like "//" after the scheme's colon) and its host without the port; an error when it does
// not parse at all.
struct ParsedURL {
  std::string scheme;
  bool opaque = false;
  std::string host;
};

std::optional<ParsedURL> ParseURL(std::string_view s) {
  ParsedURL u;
  // The fragment and the query never change the answers asked here, but their escapes must
  // still be whole (stray ones were escaped before).
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))) {
      return std::nullopt;
    }
  }
  std::string_view rest = s;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // A scheme is letters first, then letters, digits, "+", "-", "."; a colon before any of
  // those rules break means the address has no valid scheme and cannot be read at all.
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // ":foo" has an empty scheme
      colon = i;
    }
    break;
  }
  if (colon == std::string_view::npos) {
    // A relative reference: no scheme. A colon in its first segment makes it unreadable.
    std::string_view first = rest.substr(0, rest.find_first_of("/?"));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
    return u;
  }
  for (char c : rest.substr(0, colon)) u.scheme += static_cast<char>(std::tolower(c));
  rest = rest.substr(colon + 1);
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("/")) {
    u.opaque = true;
    return u;
  }
  if (!rest.starts_with("//")) return u;  // a path without an authority: no host
  std::string_view auth =
      rest.substr(2, rest.find('/', 2) == std::string_view::npos ? std::string_view::npos
                                                                 : rest.find('/', 2) - 2);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  std::string_view host = auth, port;
  if (auth.starts_with("[")) {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    port = auth.substr(c + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  for (char c : host) {
    // Characters a host can never hold.
    if (c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' ||
        c == '}') {
      return std::nullopt;
    }
  }
  u.host = std::string(host);
  return u;
}

// The address as a double-quoted text with escapes, cut to 200 bytes.
std::string QuoteCut(std::string_view s) { return QuoteText(s.substr(0, 200)); }

}  // namespace

std::string EscapeStrayPercent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && !(i + 2 < text.size() && IsHex(text[i + 1]) && IsHex(text[i + 2]))) {
      out += "%25";
    } else {
      out += text[i];
    }
  }
  return out;
}

Result<std::string> CheckExternalURL(std::string_view text) {
  if (text.empty()) return Fail(BadURL("地址是空的"));
  if (text.size() > 8192) return Fail(BadURL("地址太长"));
  for (unsigned char c : text) {
    if (c < 0x21 || c > 0x7e || c == '"') {
      return Fail(BadURL("地址里有空格、引号或别的不该出现的字符"));
    }
  }
  auto u = ParseURL(EscapeStrayPercent(text));
  if (!u) return Fail(BadURL("地址的格式不对"));
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(BadURL("只能打开 http 或 https 开头的网址"));
  }
  if (u->opaque || u->host.empty()) return Fail(BadURL("网址里没有主机名"));
  return std::string(text);
}

struct LinkOpener::Impl {
  std::mutex mu;
  std::list<std::jthread> waiters;  // one per opener still running; finished ones are reaped
  std::list<std::shared_ptr<std::atomic<bool>>> done;
};

LinkOpener::LinkOpener() : impl_(std::make_unique<Impl>()) {}
LinkOpener::~LinkOpener() {
  std::list<std::jthread> waiters;
  {
    std::lock_guard lock(impl_->mu);
    waiters.swap(impl_->waiters);
  }
  // jthreads request stop and join: each waiter notices within its poll interval
}

Status LinkOpener::Open(std::string_view url, FailFn on_fail) {
  auto checked = CheckExternalURL(url);
  if (!checked) {
    log::Printf("不打开页面交来的地址 {}：{}", QuoteCut(url), checked.error().message);
    return Fail(checked.error());
  }
  std::string address = *checked;
  auto fail = [address, on_fail](const Error& cause) {
    Error e = Wrap(fmt::format("用默认浏览器打开 {} 失败：", address), cause);
    log::Line(e.message);
    if (on_fail) on_fail(e);
  };

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own, and the signals the program blocks for its relay unblocked again.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), address.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "xdg-open", &files, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);

  std::lock_guard lock(impl_->mu);
  // Reap the waiters of openers that have finished.
  auto d = impl_->done.begin();
  for (auto w = impl_->waiters.begin(); w != impl_->waiters.end();) {
    if ((*d)->load()) {
      w = impl_->waiters.erase(w);
      d = impl_->done.erase(d);
    } else {
      ++w;
      ++d;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  impl_->done.push_back(finished);
  impl_->waiters.emplace_back([rc, pid, fail, finished](std::stop_token stop) {
    if (rc != 0) {
      fail(Internal(SystemWords(rc)));
      *finished = true;
      return;
    }
    while (!stop.stop_requested()) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
          fail(Errorf(500, "xdg-open 退出码 {}", WEXITSTATUS(status)));
        } else if (WIFSIGNALED(status)) {
          fail(Errorf(500, "xdg-open 被信号 {} 结束", WTERMSIG(status)));
        }
        break;
      }
      if (r < 0 && errno != EINTR) break;
      std::this_thread::sleep_for(50ms);
    }
    *finished = true;
  });
  return Ok();
}

// ---- the window -------------------------------------------------------------------------

namespace {

using RunFn = int (*)(const WindowHost*);

bool HasDisplay() {
  auto set = [](const char* n) {
    const char* v = std::getenv(n);
    return v && *v;
  };
  return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// Without a GPU that user space can reach (no DRM render node, as under Xvfb or in a plain
// virtual machine) every composited frame is drawn by Mesa's software rasteriser; drawing the
// page straight into the window costs far less there, in time and in the web process's memory.
// A desktop with a GPU keeps WebKit's own choices.
bool SoftwareGL() {
  static const bool soft = [] {
    const char* forced = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (forced && *forced && std::strcmp(forced, "0") != 0 && qv::Lower(forced) != "false") {
      return true;
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/dri", ec)) {
      if (e.path().filename().string().starts_with("renderD") &&
          ::access(e.path().c_str(), R_OK | W_OK) == 0) {
        return false;
      }
    }
    return true;
  }();
  return soft;
}

// The carried window library, loaded once per process. Linking GTK and WebKitGTK into the
// process takes a good part of a second, so it starts early on a thread of its own (see
// PreloadWindowLibrary) while the program gets ready; the window then only waits for what is
// left. The thread is the last member, so it is joined before the state it writes goes.
struct WindowLibrary {
  std::mutex mu;
  RunFn run = nullptr;
  std::string error;
  std::jthread preload;

  static WindowLibrary& Get() {
    static WindowLibrary lib;
    return lib;
  }

  // It goes into an anonymous memory file first, so the release stays one file and nothing
  // is written to disk.
  RunFn Load(std::string* why) {
    std::lock_guard lock(mu);
    if (run || !error.empty()) {
      if (why) *why = error;
      return run;
    }
    std::size_t size = static_cast<std::size_t>(qv_window_lib_end - qv_window_lib);
    int fd = memfd_create("quarvane-window", MFD_CLOEXEC);
    if (fd < 0) {
      error = std::string("memfd_create: ") + std::strerror(errno);
    } else {
      std::size_t off = 0;
      while (off < size) {
        ssize_t n = ::write(fd, qv_window_lib + off, size - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          error = std::string("write: ") + std::strerror(errno);
          break;
        }
        off += static_cast<std::size_t>(n);
      }
      if (error.empty()) {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
          const char* e = dlerror();
          error = e ? e : "dlopen";
        } else if (auto sym = dlsym(lib, "qv_window_run"); !sym) {
          error = "qv_window_run missing";
        } else {
          run = reinterpret_cast<RunFn>(sym);
        }
      }
      ::close(fd);
    }
    if (why) *why = error;
    return run;
  }
};

}  // namespace

std::filesystem::path DefaultViewDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home && *home ? home : "/tmp") / ".local" / "share";
  }
  return base / "quarvane" / "webview";
}

void PreloadWindowLibrary() {
  if (!HasDisplay()) return;
  // With no GPU to draw with, WebKit would still set up its GPU buffer sharing (loading and
  // starting Mesa's software renderer in this process) only to find it of no use: a good part of
  // the window's start. This runs before any other thread exists, so the environment may change.
  if (SoftwareGL()) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", /*overwrite=*/0);
  WindowLibrary& lib = WindowLibrary::Get();
  std::lock_guard lock(lib.mu);
  if (lib.run || !lib.error.empty() || lib.preload.joinable()) return;
  lib.preload = std::jthread([&lib] { lib.Load(nullptr); });
}

bool OpenWebView(const WindowOptions& options) {
  if (!HasDisplay()) {
    log::Line("没有图形桌面（DISPLAY 和 WAYLAND_DISPLAY 都没设置），不开窗口");
    return false;
  }
  std::string why;
  RunFn run = WindowLibrary::Get().Load(&why);
  if (!run) {
    log::Printf("窗口库加载失败: {}", why);
    return false;
  }
  CloseAsker asker(options.clock);
  LinkOpener links;
  WindowHost host;
  host.options = &options;
  host.software_gl = SoftwareGL();
  host.log = [](std::string_view line) { log::Line(line); };
  host.decide_close = [&](const CloseAsker::Facts& f, int* running) {
    return asker.Decide(f, options.running_servers, running);
  };
  host.close_ack = [&] { asker.Ack(); };
  host.open_url = [&](std::string_view url, std::function<void(std::string)> on_fail) {
    auto st = links.Open(url, [on_fail](const Error& e) {
      if (on_fail) on_fail(e.message);
    });
    return st ? std::string() : st.error().message;
  };
  int rc = kWindowUnavailable;
  try {
    rc = run(&host);
  } catch (const std::exception& e) {
    log::Printf("窗口出错: {}", e.what());
    return false;
  }
  return rc == kWindowClosed;
}

}  // namespace qv::platform
