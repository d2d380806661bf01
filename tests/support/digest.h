// Digests of test data in lower-case hex, the form the program and the services it talks to
// write them in. Tests that include this link OpenSSL's crypto library (most get it through the
// package under test).
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace qv::testsupport {

inline std::string DigestHex(std::string_view data, const EVP_MD* md) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

inline std::string Sha1Hex(std::string_view data) { return DigestHex(data, EVP_sha1()); }
inline std::string Sha256Hex(std::string_view data) { return DigestHex(data, EVP_sha256()); }

}  // namespace qv::testsupport
