/*
 * Checks names against Windows file-name rules and builds the key by which colliding paths are
 * found. Device names and folded paths are compared as upper-cased code points, while the
 * forbidden characters are all ASCII and are looked for byte by byte. A path check is a name check
 * on each element, and a name check ends with the device-name check.
 */
#include "winname/winname.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <vector>

#include "base/gbk.h"
#include "base/utf8.h"

namespace qv::winname {
namespace {

// Decodes UTF-8; every byte that does not start a valid sequence becomes U+FFFD.
std::vector<char32_t> Decode(std::string_view s) {
  // There are never more code points than bytes, so this one reservation is enough.
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    out.push_back(utf8::DecodeOrReplace(s, i, &len));
    i += len;
  }
  return out;
}

void Encode(char32_t cp, std::string& out) { utf8::Append(out, cp); }

// Unicode simple upper case, independent of the process locale.
char32_t Upper(char32_t c) {
  // ASCII is handled without the locale, so device names are recognised even where C.UTF-8 is not
  // available; other characters then stay as they are.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (!utf8) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

std::vector<char32_t> UpperRunes(std::string_view s) {
  std::vector<char32_t> r = Decode(s);
  for (auto& c : r) c = Upper(c);
  return r;
}

// Compares the first n code points only. The caller keeps n within r.size().
bool Equals(const std::vector<char32_t>& r, size_t n, std::string_view ascii) {
  if (n != ascii.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    if (r[i] != static_cast<unsigned char>(ascii[i])) return false;
  }
  return true;
}

}  // namespace

// Only the part before the first dot counts, less its trailing blanks: "COM1 .log" gives "COM1 "
// and then "COM1".
bool Reserved(std::string_view name) {
  std::vector<char32_t> r = UpperRunes(name);
  size_t n = 0;
  while (n < r.size() && r[n] != U'.') ++n;
  while (n > 0 && r[n - 1] == U' ') --n;
  for (std::string_view dev : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (Equals(r, n, dev)) return true;
  }
  // What is left is a port name: three letters and one digit. "COM10" has five characters and is
  // an ordinary name.
  if (n != 4) return false;
  if (!Equals(r, 3, "COM") && !Equals(r, 3, "LPT")) return false;
  char32_t d = r[3];
  return (d >= U'0' && d <= U'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
}

bool OK(std::string_view name) {
  if (name.empty()) return false;
  // This also turns away "." and "..", so PathOK admits no element that climbs out of its folder.
  if (name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 0x20) return false;
    switch (c) {
      case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
        return false;
      default:
        break;
    }
  }
  return !Reserved(name);
}

bool PathOK(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view elem = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!OK(elem)) return false;
    if (slash == std::string_view::npos) return true;
    // After a trailing "/" start equals the length; substr then gives an empty element, which OK
    // refuses.
    start = slash + 1;
  }
}

std::string Fold(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  // Names that are not UTF-8 (a folder a Chinese Windows tool wrote) are read as GBK, so two
  // such names stay apart.
  std::string text;
  // path becomes a view into text, which is why text is declared outside the if and lives until
  // the loop is done.
  if (!utf8::Valid(path)) path = text = gbk::Readable(path);
  for (char32_t c : Decode(path)) Encode(c == U'\\' ? U'/' : Upper(c), out);
  return out;
}

}  // namespace qv::winname
