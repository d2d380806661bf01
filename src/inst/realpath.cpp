/*
 * Finds where a path really lies and tests whether the result is under a root. The path is made
 * absolute and lexically cleaned, then opened so that the kernel follows its links. When that
 * fails, the last component moves into a tail and the parent is tried, until an ancestor opens and
 * the tail is joined back on. The strict and lenient resolvers share this climb and differ in
 * which failures let it go on.
 */
#include "inst/realpath.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/syswords.h"

namespace qv::inst {
namespace {

// The final path of an open descriptor, from /proc/self/fd.
bool DescriptorPath(int fd, std::string* out) {
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::vector<char> buf(512);
  while (true) {
    // readlink cuts a long target without an error and adds no terminator. A result that fills the
    // buffer may be cut, so n == 512 leads to another try with 1024.
    ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      *out = std::string(buf.data(), n);
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

// Resolves an existing path through an O_PATH descriptor; false when it cannot be opened.
bool ResolveExisting(const std::string& path, std::string* out) {
  // c_str() would end at an embedded NUL, and a shorter, different path would be opened.
  if (path.find('\0') != std::string::npos) return false;
  int fd = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = DescriptorPath(fd, out);
  close(fd);
  if (ok && out->ends_with(" (deleted)")) ok = false;
  return ok;
}

// "/" , "." and the empty string are their own parents. The climbing loops rely on this fixed
// point to end.
std::string Parent(const std::string& p) {
  if (p == "/" || p.empty()) return p;
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string Base(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string JoinTail(std::string base, const std::string& tail) {
  if (tail.empty()) return base;
  if (base.empty() || base.back() != '/') base += '/';
  return base + tail;
}

std::string Absolute(std::string_view path) {
  std::string p(path);
  if (!p.empty() && p[0] != '/') {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) p = cwd.string() + "/" + p;
  }
  return CleanPath(p);
}

}  // namespace

Error ErrPathUnresolved() {
  return Error(400, "查不清这个路径实际指到哪里").WithCode(kCodePathUnresolved);
}
Error ErrOutside() {
  return Error(403, "这个文件实际在服务器文件夹外面").WithCode(kCodeOutside);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool abs = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound is <= so that i == size is still a valid start. It gives an empty last element,
  // which is dropped: "/a/" yields "", "a", "".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == ".") {
    } else if (el == "..") {
      // ".." cancels a real name before it. With none left, a relative path keeps it, so "../../a"
      // stays as it is, while "/.." becomes "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> RealPathStrict(const std::filesystem::path& path) {
  std::string cur = Absolute(path.string());
  std::string tail;
  while (true) {
    std::string resolved;
    if (ResolveExisting(cur, &resolved)) return JoinTail(CleanPath(resolved), tail);
    struct stat st;
    // lstat does not follow the last link, so a dangling link counts as present and ends in the
    // error. ENOENT alone allows the climb.
    if (lstat(cur.c_str(), &st) == 0 || errno != ENOENT) return Fail(ErrPathUnresolved());
    std::string parent = Parent(cur);
    if (parent == cur) return Fail(ErrPathUnresolved());
    tail = tail.empty() ? Base(cur) : Base(cur) + "/" + tail;
    cur = parent;
  }
}

std::string RealPathLenient(const std::filesystem::path& path) {
  std::string clean = Absolute(path.string());
  std::string cur = clean, tail;
  while (true) {
    std::string resolved;
    if (ResolveExisting(cur, &resolved)) return JoinTail(CleanPath(resolved), tail);
    std::string parent = Parent(cur);
    if (parent == cur) return clean;
    tail = tail.empty() ? Base(cur) : Base(cur) + "/" + tail;
    cur = parent;
  }
}

bool InsideReal(std::string_view root, std::string_view path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (root.empty()) return false;
  if (path == root) return true;
  // The size test comes first and keeps the index in range. For root "/srv/a", the path
  // "/srv/ab/x" has 'b' at index 6 and is refused.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

}  // namespace qv::inst
