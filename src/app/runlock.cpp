#include "app/runlock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "app/trust.h"
#include "atomicfile/aside.h"
#include "atomicfile/nofollow.h"
#include "base/log.h"
#include "platform/fs.h"
#include "platform/owner.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kLockName = "quarvane.lock";
constexpr const char* kSocketName = "quarvane.sock";
constexpr std::string_view kAsk = "show\n";
// The same question from a start that was to stay hidden: the address, and nothing shown.
constexpr std::string_view kAskQuietly = "address\n";
// A caller gets this long to ask and to take the answer (a real one needs a few milliseconds).
constexpr int kCallerMs = 2000;

int& HeldLock() {
  static int fd = -1;
  return fd;
}

std::string ErrnoText(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
      return "没有权限";
    case EROFS:
      return "文件夹是只读的";
    case ENOSPC:
      return "磁盘满了";
    default:
      return fmt::format("系统错误码 {}", err);
  }
}

// The socket's address through the folder's descriptor: a data folder's own path may be longer
// than a socket address can hold.
bool SocketAddress(int dir_fd, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  std::string p = fmt::format("/proc/self/fd/{}/{}", dir_fd, kSocketName);
  if (p.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, p.data(), p.size());
  return true;
}

int MsLeft(Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd until the deadline; false when it passed.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, MsLeft(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads until a line feed, the end, the deadline or `max` bytes.
std::string ReadLine(int fd, Clock::time_point deadline, std::size_t max) {
  std::string out;
  while (out.size() < max && out.find('\n') == std::string::npos) {
    if (!WaitFor(fd, POLLIN, deadline)) break;
    char buf[512];
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, max - out.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool WriteAll(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    if (!WaitFor(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<bool> LockDataDir(const fs::path& dir) {
  if (HeldLock() >= 0) {
    ::close(HeldLock());
    HeldLock() = -1;
  }
  const fs::path file = dir / kLockName;
  // Close-on-exec: a server or helper started later must not carry the lock past our end.
  // Read-only: flock needs no more, and a file held open for writing would keep the data
  // folder's disk from being remounted read-only while the program runs.
  // Never waiting on a pipe at the name, which would hold the start; whatever stands there
  // instead of a file (a pipe, a link, a folder) is never ours, so it is set aside once for a
  // fresh lock. Readable by this user alone: whoever can open the file can hold the lock, and
  // so keep this user's program from starting.
  auto open_lock = [&file] {
    auto fd = atomicfile::OpenRegular(file, O_RDONLY | O_CREAT, 0600);
    if (!fd) {
      int err = platform::ErrnoOf(fd.error());
      if (err == EACCES || err == EROFS || err == EPERM) {
        fd = atomicfile::OpenRegular(file, O_RDONLY, 0);
      }
    }
    return fd;
  };
  auto opened = open_lock();
  if (!opened && atomicfile::NotADocument(opened.error())) {
    const std::string why = atomicfile::WhyUnreadable(platform::ErrnoOf(opened.error()));
    if (atomicfile::MoveAsideLogged(file, why) != file) opened = open_lock();
  }
  if (!opened) {
    return Fail(Errorf(500, "没能在数据文件夹里建锁文件 {}（{}）", kLockName,
                       ErrnoText(platform::ErrnoOf(opened.error()))));
  }
  const int fd = *opened;
  // Another user's lock file means another user's program may be at work here.
  if (auto o = platform::OwnerOf(fd); o && !Trusted(*o)) {
    ::close(fd);
    return Fail(NotOwnEntry(Entry::kLock, file, o->uid));
  } else if (o && o->uid == platform::CurrentUser() && (o->mode & 077) != 0) {
    (void)::fchmod(fd, 0600);  // one made readable to all by an earlier version
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return Fail(Errorf(500, "没能给数据文件夹加锁（{}）", ErrnoText(err)));
  }
  HeldLock() = fd;
  return true;
}

HandoverPoint::HandoverPoint(const fs::path& dir, std::string address, std::function<void()> show)
    : dir_(dir), address_(std::move(address)), show_(std::move(show)) {}

HandoverPoint::~HandoverPoint() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // Wakes the wait for a caller at once instead of at its next turn.
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlinkat(dir_fd_, kSocketName, 0);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

Status HandoverPoint::Start() {
  dir_fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) return Fail(Errorf(500, "打不开数据文件夹（{}）", ErrnoText(errno)));
  sockaddr_un a;
  if (!SocketAddress(dir_fd_, a)) return Fail(Internal("交接用的地址太长"));
  // What is there is from a copy that ended without tidying up: this process holds the lock.
  ::unlinkat(dir_fd_, kSocketName, 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errorf(500, "建不了交接用的本地连接（{}）", ErrnoText(errno)));
  // A full queue turns a later start away before it is even heard: the kernel's own bound, and
  // the queue is emptied at every turn.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(Errorf(500, "建不了交接用的本地连接 {}（{}）", kSocketName, ErrnoText(err)));
  }
  listen_fd_ = fd;
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  return Ok();
}

namespace {

// One connection to the handover point, served alongside the others.
struct Caller {
  int fd = -1;
  Clock::time_point deadline;
  std::string asked;
  std::string reply;  // set once asked; empty while the question is still coming
  bool show = false;
  bool answered = false;
};

// Moves a caller on as far as it goes without waiting. True when it is done with (answered,
// closed, or it said something else than the question).
bool Step(Caller& c, const std::string& address) {
  const std::size_t max = std::max(kAsk.size(), kAskQuietly.size());
  while (c.reply.empty()) {
    char buf[16];
    ssize_t n = ::recv(c.fd, buf, std::min(sizeof buf, max - c.asked.size()), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) return true;
    c.asked.append(buf, static_cast<std::size_t>(n));
    if (c.asked == kAsk || c.asked == kAskQuietly) {
      c.show = c.asked == kAsk;
      c.reply = address + "\n";
    } else if (c.asked.find('\n') != std::string::npos || c.asked.size() >= max ||
               !(kAsk.starts_with(c.asked) || kAskQuietly.starts_with(c.asked))) {
      return true;
    }
  }
  while (!c.reply.empty()) {
    ssize_t n = ::send(c.fd, c.reply.data(), c.reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return false;
    if (n <= 0) return true;
    c.reply.erase(0, static_cast<std::size_t>(n));
  }
  c.answered = true;
  return true;
}

}  // namespace

void HandoverPoint::Serve(std::stop_token stop) {
  // Callers are served side by side, each for at most kCallerMs, so connections left idle or
  // talking nonsense hold up nobody. The set is bounded: when it is full the caller connected
  // longest goes, having had the most time; a real caller asks as soon as it is connected and is
  // answered at its first turn.
  constexpr std::size_t kMaxCallers = 32;
  std::vector<Caller> callers;
  // Out of descriptors: accepting waits a moment instead of waking on the queue at once again.
  Clock::time_point accept_from{};
  auto finish = [this](Caller& c) {
    ::close(c.fd);
    c.fd = -1;
    if (c.answered) {
      log::Line("又一次启动用的是同一个数据文件夹，已把它交给这里");
      if (show_ && c.show) show_();
    }
  };
  std::vector<pollfd> polls;
  while (!stop.stop_requested()) {
    auto now = Clock::now();
    auto wake = now + std::chrono::milliseconds(200);
    polls.assign(1, pollfd{listen_fd_, static_cast<short>(now >= accept_from ? POLLIN : 0), 0});
    if (now < accept_from) wake = std::min(wake, accept_from);
    for (const auto& c : callers) {
      polls.push_back({c.fd, static_cast<short>(c.reply.empty() ? POLLIN : POLLOUT), 0});
      wake = std::min(wake, c.deadline);
    }
    if (::poll(polls.data(), polls.size(), MsLeft(wake)) < 0 && errno != EINTR) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    now = Clock::now();
    for (std::size_t i = 0; i < callers.size(); ++i) {
      auto& c = callers[i];
      if ((polls[i + 1].revents != 0 && Step(c, address_)) || now >= c.deadline) finish(c);
    }
    std::erase_if(callers, [](const Caller& c) { return c.fd < 0; });
    if ((polls[0].revents & POLLIN) == 0) continue;
    // A bounded number a turn: a queue refilled as fast as it empties still lets the callers
    // already in the set be served and timed out.
    for (std::size_t taken = 0; taken < kMaxCallers && !stop.stop_requested(); ++taken) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_from = Clock::now() + std::chrono::milliseconds(100);
        }
        break;
      }
      // The address carries the run token: only this user (or the administrator) gets it.
      auto who = platform::PeerUser(fd);
      if (!who || !TrustedUser(*who)) {
        ::close(fd);
        continue;
      }
      Caller c{fd, Clock::now() + std::chrono::milliseconds(kCallerMs)};
      if (Step(c, address_)) {
        finish(c);
        continue;
      }
      if (callers.size() >= kMaxCallers) {
        finish(callers.front());
        callers.erase(callers.begin());
      }
      callers.push_back(std::move(c));
    }
  }
  for (auto& c : callers) ::close(c.fd);
}

Result<std::string> HandOver(const fs::path& dir, std::chrono::milliseconds wait, bool show) {
  auto deadline = Clock::now() + wait;
  int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Fail(Errorf(500, "打不开数据文件夹（{}）", ErrnoText(errno)));
  sockaddr_un a;
  bool addressable = SocketAddress(dir_fd, a);
  std::string answer;
  std::optional<Error> not_own;
  while (addressable && answer.empty() && !not_own) {
    // The address goes to a browser and this start ends: only a program of this user (or of
    // the administrator) may give it. Whose the socket is says who made it; whose the program
    // at the other end is, the kernel tells once connected, and nothing else does: a
    // connection that closes, is refused or stays silent is a program still starting, busy or
    // ending, and is asked again until the deadline.
    const fs::path sock = dir / kSocketName;
    if (auto o = platform::OwnerOf(sock, /*follow=*/false); o && *o && !Trusted(**o)) {
      not_own = NotOwnEntry(Entry::kSocket, sock, (*o)->uid);
      break;
    }
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) break;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      if (auto peer = platform::PeerUser(s); peer && !TrustedUser(*peer)) {
        not_own = NotOwnPeer(dir, *peer);
        ::close(s);
        break;
      } else if (peer) {
        auto call_end = std::min(deadline, Clock::now() + std::chrono::milliseconds(kCallerMs));
        if (WriteAll(s, show ? kAsk : kAskQuietly, call_end)) {
          std::string line = ReadLine(s, call_end, 4096);
          if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            answer = line;
          }
        }
      }
    }
    ::close(s);
    if (!answer.empty() || MsLeft(deadline) == 0) break;
    // Not listening yet (the running copy is still starting), or its queue was full.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(100, MsLeft(deadline))));
  }
  ::close(dir_fd);
  if (not_own) return Fail(std::move(*not_own));
  if (!answer.empty()) return answer;
  return Fail(Errorf(504,
                     "数据文件夹 {} 正被另一个 Quarvane 使用，它在 {} 秒内没有回应"
                     "（可能正在启动或者正在退出），这次启动不再继续",
                     dir.string(), (wait.count() + 999) / 1000));
}

}  // namespace qv::app
