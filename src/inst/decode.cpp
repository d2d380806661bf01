// Console bytes to text. Chinese Windows JVMs and old server software print GBK; everything
// else prints UTF-8; a server's setting or a guess per line decides.
#include "inst/decode.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/gbk.h"
#include "inst/manager.h"

namespace qv::inst {

namespace {

bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Runs of ASCII are the common case: eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      i++;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

bool DecodeGbk(std::string_view in, std::string& out, bool lossy = false) {
  auto r = lossy ? gbk::DecodeLossy(in) : gbk::Decode(in);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

}  // namespace

std::string DecodeConsole(std::string_view raw, std::string_view encoding) {
  if (encoding == "utf-8") return std::string(raw);
  if (encoding != "gbk" && ValidUtf8(raw)) return std::string(raw);
  std::string out;
  if (DecodeGbk(raw, out)) return out;
  return std::string(raw);
}

std::string DecodeText(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (ValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  if (DecodeGbk(bytes, out, true)) return out;
  // Without a GBK converter: keep what is valid UTF-8, one "?" for each run of the rest.
  out.clear();
  bool bad = false;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = 1;
    bool ok = ValidUtf8(bytes.substr(i, 1));
    if (!ok) {
      for (n = 2; n <= 4 && i + n <= bytes.size(); ++n) {
        if (ValidUtf8(bytes.substr(i, n))) {
          ok = true;
          break;
        }
      }
    }
    if (ok) {
      out.append(bytes.substr(i, n));
      i += n;
      bad = false;
    } else {
      if (!bad) out += '?';
      bad = true;
      ++i;
    }
  }
  return out;
}

}  // namespace qv::inst
