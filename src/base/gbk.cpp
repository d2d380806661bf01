/*
 * Converts GBK bytes to UTF-8 through iconv, with one shared loop behind the strict and the lossy
 * entry. The strict form gives up at the first bad sequence, while the lossy one puts U+FFFD there
 * and goes on. Readable tries UTF-8 first and falls back to the lossy form.
 */
#include "base/gbk.h"

#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "base/utf8.h"

namespace qv::gbk {
namespace {

// One converter per thread: console readers and archive readers decode on their own threads.
struct Converter {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  Converter() { cd = iconv_open("UTF-8", "GBK"); }
  ~Converter() {
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};

bool Run(std::string_view in, std::string& out, bool lossy) {
  thread_local Converter conv;
  if (conv.cd == reinterpret_cast<iconv_t>(-1)) return false;
  // The converter outlives each call, so state left by an earlier run that stopped midway is
  // cleared first.
  iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
  out.assign(in.size() * 2 + 4, '\0');
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char* dst = out.data();
  size_t dst_left = out.size();
  while (src_left > 0) {
    size_t r = iconv(conv.cd, &src, &src_left, &dst, &dst_left);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) {
        // Resizing may move the buffer, so the write position is kept as an offset and the pointer
        // rebuilt from it.
        size_t used = dst - out.data();
        out.resize(out.size() * 2);
        dst = out.data() + used;
        dst_left = out.size() - used;
        continue;
      }
      if (lossy && (errno == EILSEQ || errno == EINVAL)) {
        if (dst_left < 3) {
          size_t used = dst - out.data();
          out.resize(out.size() * 2 + 3);
          dst = out.data() + used;
          dst_left = out.size() - used;
        }
        std::memcpy(dst, "\xEF\xBF\xBD", 3);
        dst += 3;
        dst_left -= 3;
        // Skipping one byte, not two, guarantees progress and lets the following byte start a
        // character of its own.
        ++src;
        --src_left;
        iconv(conv.cd, nullptr, nullptr, nullptr, nullptr);
        continue;
      }
      return false;
    }
  }
  out.resize(dst - out.data());
  return true;
}

}  // namespace

std::optional<std::string> Decode(std::string_view bytes) {
  std::string out;
  if (!Run(bytes, out, false)) return std::nullopt;
  return out;
}

std::optional<std::string> DecodeLossy(std::string_view bytes) {
  std::string out;
  if (!Run(bytes, out, true)) return std::nullopt;
  return out;
}

std::string Readable(std::string_view bytes) {
  if (utf8::Valid(bytes)) return std::string(bytes);
  // This yields nothing only without a converter; the loop below then reads the bytes as UTF-8
  // with replacements.
  if (auto s = DecodeLossy(bytes)) return *s;
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = 1;
    utf8::Append(out, utf8::DecodeOrReplace(bytes, i, &n));
    i += n;
  }
  return out;
}

}  // namespace qv::gbk
