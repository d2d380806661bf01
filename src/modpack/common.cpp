/*
 * Helpers for reading modpack archives and their JSON documents. Entry names are brought to
 * forward slashes before they are classified, and paths are cleaned as text and then tested before
 * they count as relative paths. The typed JSON getters share one lookup and one type check: a
 * missing or null member gives an empty value, while a wrong type throws std::runtime_error, so
 * their callers need a try block. Archive reads and path checks report failure through Result
 * instead.
 */
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "modinfo/text.h"
#include "modpack/internal.h"

namespace qv::modpack::detail {

using modinfo::LowerChar;

std::string EntryName(const zipguard::Entry& e) {
  std::string n = e.name;
  std::replace(n.begin(), n.end(), '\\', '/');
  return n;
}

namespace {

constexpr uint8_t kOpsysFAT = 0, kOpsysUnix = 3, kOpsysNTFS = 11, kOpsysVFAT = 14,
                  kOpsysMacOSX = 19;

bool UnixModes(const zipguard::Entry& e) {
  return e.opsys == kOpsysUnix || e.opsys == kOpsysMacOSX;
}
bool DosModes(const zipguard::Entry& e) {
  return e.opsys == kOpsysFAT || e.opsys == kOpsysNTFS || e.opsys == kOpsysVFAT;
}

}  // namespace

// A trailing slash (or backslash) marks a folder whatever system wrote the entry. Otherwise that
// system decides how the attributes are read: Unix modes sit in the upper 16 bits, DOS attributes
// in the low byte.
bool IsFolderEntry(const zipguard::Entry& e) {
  if (EntryName(e).ends_with('/')) return true;
  if (UnixModes(e)) return ((e.attributes >> 16) & S_IFMT) == S_IFDIR;
  if (DosModes(e)) return (e.attributes & 0x10) != 0;
  return false;
}

// With Unix modes, symbolic links and devices are refused here. Entries from other systems count
// as regular whenever they are not folders.
bool IsRegularEntry(const zipguard::Entry& e) {
  if (IsFolderEntry(e)) return false;
  if (!UnixModes(e)) return true;
  uint32_t type = (e.attributes >> 16) & S_IFMT;
  // Archives written without modes leave the type bits empty.
  return type == 0 || type == S_IFREG;
}

// Works on the text alone, without asking the file system: "a/./b//../c" becomes "a/c", "/../x"
// becomes "/x", and a path that cancels out, such as "a/..", becomes ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view seg = p.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (seg == "..") {
      // A ".." that was kept must not be cancelled by the next one, so "../../a" stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// Backslashes are turned first, so "a\..\..\b" is cleaned to "../b" and refused. After cleaning, a
// relative path can hold ".." only at its front, which is why testing the start is enough.
// Refusing every colon rules out drive letters.
Result<std::string> SafeRelPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string c = CleanPath(p);
  if (c == "." || c == ".." || c.starts_with("../") || c.starts_with('/') ||
      c.find(':') != std::string::npos) {
    return Fail(Errorf(400, "整合包内含非法路径: {}", p));
  }
  return c;
}

Result<std::string> ReadZipEntry(zipguard::Reader& r, const zipguard::Entry& e, uint64_t limit) {
  if (e.size > limit) return Fail(Error(400, "太大"));
  auto f = r.OpenEntry(e);
  if (!f) return Fail(f.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto k = (*f)->Read(buf, sizeof buf);
    if (!k) return Fail(k.error());
    if (*k == 0) return out;
    // The size the entry declares may be wrong, so the bytes really read are counted too. Exactly
    // `limit` bytes still pass.
    if (out.size() + *k > limit) return Fail(Error(400, "太大"));
    out.append(buf, *k);
  }
}

Error Hinted(std::string headline, std::string message) {
  return Error(400, std::move(message)).WithHint(std::move(headline)).WithCode(kHintCode);
}

// Sorting first makes the four names shown independent of the input order: e, d, c, b, a gives
// "a、b、c、d…".
std::string ListNames(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  bool more = names.size() > 4;
  if (more) names.resize(4);
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += "、";
    out += names[i];
  }
  if (more) out += "…";
  return out;
}

// An exact key wins over one that differs only in case. The result points into `obj` and is valid
// only as long as that value is.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (modinfo::EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

namespace {

const nlohmann::json* Typed(const nlohmann::json& obj, std::string_view key, bool ok_type,
                            const nlohmann::json* v, const char* want) {
  // This must come before the type test: callers pass a false `ok_type` for a missing or null
  // member too, and that is not an error.
  if (!v || v->is_null()) return nullptr;
  if (!ok_type) {
    throw std::runtime_error(fmt::format("字段「{}」应是{}，实际是 {}", key, want, v->type_name()));
  }
  return v;
}

}  // namespace

std::string StrMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  v = Typed(obj, key, v && v->is_string(), v, "字符串");
  return v ? v->get<std::string>() : std::string();
}

std::int64_t IntMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  bool ok =
      v && (v->is_number_integer() || (v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX));
  v = Typed(obj, key, ok, v, "整数");
  return v ? v->get<std::int64_t>() : 0;
}

bool BoolMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  v = Typed(obj, key, v && v->is_boolean(), v, "true 或 false");
  return v ? v->get<bool>() : false;
}

const nlohmann::json* ObjMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  return Typed(obj, key, v && v->is_object(), v, "对象");
}

const nlohmann::json* ArrMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = Member(obj, key);
  return Typed(obj, key, v && v->is_array(), v, "数组");
}

}  // namespace qv::modpack::detail
