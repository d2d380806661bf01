#include "inst/entryname.h"

#include <zlib.h>

#include "base/utf8.h"
#include "winname/winname.h"

namespace qv::inst {
namespace {

constexpr unsigned char kVersion = 1;

uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

void PutLe(std::string& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// "%XX" for every byte that is not part of valid UTF-8, for "\" and for "%" itself, so the
// readable form holds no separator another tool would split at and no byte it would misread.
std::string Escaped(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto esc = [&](unsigned char c) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < p.size();) {
    uint32_t cp = 0;
    size_t len = utf8::Decode(p, i, &cp);
    if (len == 0) {
      esc(static_cast<unsigned char>(p[i]));
      ++i;
    } else if (p[i] == '\\' || p[i] == '%') {
      esc(static_cast<unsigned char>(p[i]));
      ++i;
    } else {
      out.append(p.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

bool SafeRelative(std::string_view p) {
  if (p.empty() || p.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

bool PlainRelative(std::string_view p) {
  return SafeRelative(p) && winname::PathOK(p) && p.find(':') == std::string_view::npos;
}

EntryName NameForEntry(std::string_view path) {
  EntryName n;
  // A name with "%" is escaped too, so that no readable form is also the name of another file.
  const bool readable = utf8::Valid(path) && path.find_first_of("\\%") == std::string_view::npos;
  if (readable && PlainRelative(path)) {
    n.field = std::string(path);
    return n;
  }
  n.field = readable ? std::string(path) : Escaped(path);
  PutLe(n.extra, kOwnNameField, 2);
  PutLe(n.extra, static_cast<uint32_t>(5 + path.size()), 2);
  n.extra.push_back(static_cast<char>(kVersion));
  PutLe(n.extra, Crc(n.field), 4);
  n.extra.append(path);
  return n;
}

std::optional<std::string> OwnNameOf(std::string_view extra_data, std::string_view field) {
  if (extra_data.size() < 6 || static_cast<unsigned char>(extra_data[0]) != kVersion) return {};
  uint32_t crc = 0;
  for (int i = 0; i < 4; ++i)
    crc |= uint32_t(static_cast<unsigned char>(extra_data[1 + i])) << (8 * i);
  if (crc != Crc(field)) return {};
  return std::string(extra_data.substr(5));
}

}  // namespace qv::inst
