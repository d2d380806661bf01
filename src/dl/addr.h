// Public-address test for outgoing connections: the guarded download client, the modpack host
// policy and anything else that must not be steered into the user's own network use it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace qv::dl {

// An IP address in 16-byte form; IPv4 addresses are kept as IPv4-mapped IPv6 (::ffff:a.b.c.d).
struct IpAddr {
  std::array<std::uint8_t, 16> b{};
  bool Is4() const;  // IPv4 or IPv4-mapped
  std::string ToString() const;
};

// Parses a literal IPv4 or IPv6 address (an IPv6 zone "%eth0" is dropped, brackets allowed).
std::optional<IpAddr> ParseIp(std::string_view text);
// The address of a socket address (AF_INET or AF_INET6), else none.
std::optional<IpAddr> FromSockaddr(const sockaddr* sa);

// True for a public unicast address: not loopback, private, link-local, multicast,
// unspecified, documentation, shared (CGNAT) or otherwise reserved, also when such an address
// hides inside an IPv6 translation or 6to4 form.
bool AddrIsPublic(const IpAddr& ip);
bool AddrIsPublic(std::string_view text);  // false for anything that is not an IP literal

}  // namespace qv::dl
