// A raw TCP client of a loopback port for tests that must send exactly the bytes they mean
// (odd request lines, bodies that stall, connections that never read).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace qv::testsupport {

class Raw {
 public:
  // `from`: a loopback address of 127/8 the connection comes from (another source to the
  // listener), else 127.0.0.1. With `small_window` it takes segments of 536 bytes into a 4 KiB
  // buffer, so the system holds little of an answer it does not read and the rest waits in the
  // sender. A `rcvbuf` asks for a receive buffer of that size (beyond the system's usual limit
  // where the process may, as root may), a `sndbuf` for a send buffer (within that limit).
  explicit Raw(int port, const char* from = nullptr, bool small_window = false, int rcvbuf = 0,
               int sndbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (sndbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    if (rcvbuf > 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    if (small_window) {
      int mss = 536, small = 4096;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    if (from) {
      sockaddr_in l{};
      l.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &l.sin_addr);
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&l), sizeof l), 0) << from;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Raw() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // Reads until the text appears (or the connection ends / 10 s pass); returns all read so far.
  std::string ReadUntil(std::string_view want) {
    char buf[4096];
    while (got_.find(want) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, n);
    }
    return got_;
  }
  std::string ReadAll() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, n);
    }
    return got_;
  }
  // Reads until at least n bytes came in all (or the connection ends / 10 s pass); how many.
  std::size_t ReadUpTo(std::size_t n) {
    char buf[64 * 1024];
    while (got_.size() < n) {
      ssize_t k = ::recv(fd_, buf, sizeof buf, 0);
      if (k <= 0) break;
      got_.append(buf, k);
    }
    return got_.size();
  }
  // Bytes that came and wait unread.
  std::size_t Waiting() const {
    int queued = 0;
    return ::ioctl(fd_, FIONREAD, &queued) == 0 ? static_cast<std::size_t>(queued) : 0;
  }
  const std::string& got() const { return got_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string got_;
};

}  // namespace qv::testsupport
