/*
 * Decides whether an address is a public unicast one. Text and socket addresses are first brought
 * into one 16-byte form, so IPv4 and IPv4-mapped addresses share a path through a table of refused
 * ranges. Other addresses run through refused IPv6 prefixes, and forms that embed an IPv4 address
 * are judged by that address. Whatever no rule refuses counts as public.
 */
#include "dl/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace qv::dl {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Stores the top byte first, each assignment keeping the low 8 bits: 0x01020304 becomes 1, 2, 3,
// 4, that is 1.2.3.4.
IpAddr FromV4(std::uint32_t host_order) {
  IpAddr a;
  std::memcpy(a.b.data(), kMappedPrefix.data(), 12);
  a.b[12] = host_order >> 24;
  a.b[13] = host_order >> 16;
  a.b[14] = host_order >> 8;
  a.b[15] = host_order;
  return a;
}

// Reads the last four bytes without looking at the prefix, so it also serves the IPv6 forms that
// carry an IPv4 address there.
std::uint32_t V4(const IpAddr& a) {
  return std::uint32_t(a.b[12]) << 24 | std::uint32_t(a.b[13]) << 16 |
         std::uint32_t(a.b[14]) << 8 | a.b[15];
}

bool In4(std::uint32_t v, std::uint32_t net, int bits) {
  if (bits == 0) return true;
  std::uint32_t mask = bits == 32 ? 0xffffffffu : ~(0xffffffffu >> bits);
  return (v & mask) == (net & mask);
}

constexpr std::uint32_t Ip4(int a, int b, int c, int d) {
  return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | std::uint32_t(d);
}

// prefix given as the leading bytes; bits counted from the top.
bool In6(const IpAddr& a, std::initializer_list<std::uint8_t> prefix, int bits) {
  // Bytes not listed are zero and are compared as such: {0x20, 0x01} with 32 bits also demands two
  // zero bytes after them, and an empty list with 96 bits demands twelve.
  std::array<std::uint8_t, 16> p{};
  int i = 0;
  for (auto x : prefix) p[i++] = x;
  for (int k = 0; k < bits; ++k) {
    int byte = k / 8, bit = 7 - k % 8;
    if (((a.b[byte] >> bit) & 1) != ((p[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool Public4(std::uint32_t v) {
  struct Net {
    std::uint32_t net;
    int bits;
  };
  static constexpr Net kNot[] = {
      {Ip4(127, 0, 0, 0), 8},    {Ip4(10, 0, 0, 0), 8},      {Ip4(172, 16, 0, 0), 12},
      {Ip4(192, 168, 0, 0), 16}, {Ip4(169, 254, 0, 0), 16},  {Ip4(224, 0, 0, 0), 4},
      {Ip4(0, 0, 0, 0), 8},      {Ip4(100, 64, 0, 0), 10},   {Ip4(192, 0, 0, 0), 24},
      {Ip4(192, 0, 2, 0), 24},   {Ip4(198, 51, 100, 0), 24}, {Ip4(203, 0, 113, 0), 24},
      {Ip4(240, 0, 0, 0), 4},
  };
  for (const auto& n : kNot) {
    if (In4(v, n.net, n.bits)) return false;
  }
  return v != 0xffffffffu;  // the limited broadcast is no unicast address
}

}  // namespace

bool IpAddr::Is4() const { return std::memcmp(b.data(), kMappedPrefix.data(), 12) == 0; }

std::string IpAddr::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
  }
  return buf;
}

std::optional<IpAddr> ParseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  in_addr a4;
  // inet_pton accepts only the four-part dotted decimal form, which is what a literal is here.
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) return FromV4(ntohl(a4.s_addr));
  IpAddr a;
  if (inet_pton(AF_INET6, s.c_str(), a.b.data()) == 1) return a;
  return std::nullopt;
}

std::optional<IpAddr> FromSockaddr(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return FromV4(ntohl(in->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IpAddr a;
    std::memcpy(a.b.data(), &in6->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

bool AddrIsPublic(const IpAddr& a) {
  if (a.Is4()) return Public4(V4(a));
  // Loopback ::1 and unspecified :: lie inside ::/96 and are caught first.
  static const IpAddr kLoop = *ParseIp("::1");
  if (a.b == kLoop.b || a.b == IpAddr{}.b) return false;
  if (In6(a, {0xfc}, 7)) return false;                  // unique local
  if (In6(a, {0xfe, 0x80}, 10)) return false;           // link-local
  if (In6(a, {0xff}, 8)) return false;                  // multicast
  if (In6(a, {0xfe, 0xc0}, 10)) return false;           // site-local
  if (In6(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) return false;  // documentation
  if (In6(a, {0x20, 0x01}, 32)) return false;           // Teredo
  if (In6(a, {0, 0x64, 0xff, 0x9b, 0, 1}, 48)) return false;  // local-use NAT64
  if (In6(a, {0, 0x64, 0xff, 0x9b}, 96) || In6(a, {}, 96)) {
    IpAddr v4 = FromV4(V4(a));
    return Public4(V4(v4));
  }
  if (In6(a, {0x20, 0x02}, 16)) {
    // 6to4 keeps the IPv4 address right after the 16-bit prefix, so 2002:c0a8:101:: is judged as
    // 192.168.1.1.
    std::uint32_t v = std::uint32_t(a.b[2]) << 24 | std::uint32_t(a.b[3]) << 16 |
                      std::uint32_t(a.b[4]) << 8 | a.b[5];
    return Public4(v);
  }
  return true;
}

bool AddrIsPublic(std::string_view text) {
  auto ip = ParseIp(text);
  return ip && AddrIsPublic(*ip);
}

}  // namespace qv::dl
