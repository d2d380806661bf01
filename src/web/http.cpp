/*
 * Parses the parts of a request that handlers ask for (headers, path, query, cookies) and builds
 * file and plain-text replies. Paths are decoded strictly and refused on doubt, while query text
 * is decoded leniently. SendFile settles range and date conditions from the open descriptor before
 * it picks a status, then hands that descriptor to the writer as a FileBody. Exactly one FileBody
 * owns a descriptor at a time, and its destructor closes it.
 */
#include "web/http.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "atomicfile/nofollow.h"

namespace qv::web {

namespace {
bool IEq(std::string_view a, std::string_view b) {
  // The sizes are compared first because a string_view has no terminator and strncasecmp is given
  // only one length.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

// Removes every entry of that name in any case before appending, so one value is left. Use Add for
// a header that may repeat, such as Set-Cookie.
void Headers::Set(std::string name, std::string value) {
  Del(name);
  list_.emplace_back(std::move(name), std::move(value));
}
void Headers::Add(std::string name, std::string value) {
  list_.emplace_back(std::move(name), std::move(value));
}
void Headers::Del(std::string_view name) {
  std::erase_if(list_, [&](auto& kv) { return IEq(kv.first, name); });
}
std::string Headers::Get(std::string_view name) const {
  for (auto& [k, v] : list_) {
    if (IEq(k, name)) return v;
  }
  return {};
}
bool Headers::Has(std::string_view name) const {
  for (auto& kv : list_) {
    if (IEq(kv.first, name)) return true;
  }
  return false;
}
std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : list_) {
    if (IEq(k, name)) out.push_back(v);
  }
  return out;
}

// An escape that does not read stays as it is: "100%" and "%zz" come back unchanged. Decoded bytes
// are not looked at again, so "%2541" gives "%41" and "%2B" stays a plus even where "+" means a
// blank.
std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int a = Hex(s[i + 1]), b = Hex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

namespace {
template <class F>
void EachQuery(std::string_view q, F f) {
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string key = PercentDecode(part.substr(0, eq), true);
    std::string val = eq == std::string_view::npos ? std::string()
                                                    : PercentDecode(part.substr(eq + 1), true);
    if (f(key, val)) return;
  }
}
}  // namespace

std::string Request::Query(std::string_view name) const {
  std::string out;
  EachQuery(raw_query, [&](const std::string& k, const std::string& v) {
    if (k != name) return false;
    out = v;
    return true;
  });
  return out;
}

// Tells "?x" from a query without x, which both read as empty through Query.
bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  EachQuery(raw_query, [&](const std::string& k, const std::string&) {
    found = k == name;
    return found;
  });
  return found;
}

// Works segment by segment: "/a%20b/" gives "/a b/", while "//" and "/a//b" are refused. Each
// escape is decoded once, so "%2541" becomes "%41" and must not be decoded again later. Bytes
// above 0x7f pass without a UTF-8 check.
std::optional<std::string> NormalizePath(std::string_view raw) {
  if (raw.empty() || raw.front() != '/') return std::nullopt;
  if (raw == "/") return std::string("/");
  std::string out;
  out.reserve(raw.size());
  std::string_view rest = raw.substr(1);
  for (;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty()) {
      // Allowed only as the one trailing slash of a folder path.
      if (slash != std::string_view::npos || out.empty()) return std::nullopt;
      out.push_back('/');
      return out;
    }
    // Comparing the raw segment is enough, since an escaped dot is refused below and cannot form
    // ".." after decoding.
    if (seg == "." || seg == "..") return std::nullopt;
    out.push_back('/');
    for (std::size_t i = 0; i < seg.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(seg[i]);
      if (c == '%') {
        // The bound is the segment's end, so an escape cut short by a slash or by the end of the
        // path is refused.
        if (i + 2 >= seg.size()) return std::nullopt;
        int a = Hex(seg[i + 1]), b = Hex(seg[i + 2]);
        if (a < 0 || b < 0) return std::nullopt;
        c = static_cast<unsigned char>(a * 16 + b);
        // Written with an escape, these could change how the path splits or climbs once some
        // later step decodes it; no page of this program writes them so.
        if (c == '/' || c == '\\' || c == '.') return std::nullopt;
        i += 2;
      } else if (c == '\\') {
        return std::nullopt;
      }
      // Checked after decoding, so "%00" and "%0A" are refused just like the raw bytes.
      if (c < 0x20 || c == 0x7f) return std::nullopt;
      out.push_back(static_cast<char>(c));
    }
    if (slash == std::string_view::npos) return out;
    rest = rest.substr(slash + 1);
  }
}

// Searches every Cookie header line in order. Names are compared with case, unlike header names,
// and one pair of quotes around the value is dropped. A part without "=" is skipped.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (auto& line : headers.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (Trim(part.substr(0, eq)) != name) continue;
      std::string_view v = Trim(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

void ResponseWriter::HoldReply(std::chrono::milliseconds d, std::function<void()> after) {
  std::this_thread::sleep_for(d);
  if (after) after();
}

// Closes the descriptor held so far, then takes the other's and leaves -1 there, so neither is
// closed twice. The move constructor comes through here too and relies on fd_ starting at -1.
FileBody& FileBody::operator=(FileBody&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    offset_ = o.offset_;
    length_ = o.length_;
  }
  return *this;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

long FileBody::ReadAt(std::uint64_t at, char* out, std::size_t n) const {
  if (at >= length_) return 0;
  // Keeps the read within the part: with length 100 and at 90, a request for 64 bytes reads at
  // most 10, even if the file goes on.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_ - at));
  for (;;) {
    ssize_t k = ::pread(fd_, out, n, static_cast<off_t>(offset_ + at));
    if (k < 0 && errno == EINTR) continue;
    return static_cast<long>(k);
  }
}

bool ResponseWriter::WriteFile(FileBody file) {
  char buf[64 * 1024];
  for (std::uint64_t at = 0; at < file.length();) {
    long k = file.ReadAt(at, buf, sizeof buf);
    // A file that shrank gives 0 before the length is reached; stopping here keeps the loop from
    // running forever.
    if (k <= 0) return false;
    if (!Write(std::string_view(buf, static_cast<std::size_t>(k)))) return false;
    at += static_cast<std::uint64_t>(k);
  }
  return true;
}

// The day and month names follow the process's time locale, and HTTP wants the English ones of the
// "C" locale.
std::string HttpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::time_t> ParseHttpDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left after the date makes it unreadable. An empty string fails as well, so callers can
  // pass an absent header straight in.
  if (!end || *end) return std::nullopt;
  return timegm(&tm);
}

// A plain ASCII name is quoted, with a backslash before quotes and backslashes. Other names are
// percent-encoded byte by byte and labelled UTF-8, so `name` must be UTF-8: "é" becomes %C3%A9. A
// control character also leads to the encoded form, which keeps line breaks out of the header.
std::string AttachmentDisposition(std::string_view name) {
  bool ascii = true;
  for (unsigned char c : name) {
    if (c < 0x20 || c >= 0x7F) ascii = false;
  }
  if (ascii) {
    std::string q;
    for (char c : name) {
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    return "attachment; filename=\"" + q + "\"";
  }
  std::string enc;
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      enc += static_cast<char>(c);
    } else {
      enc += fmt::format("%{:02X}", c);
    }
  }
  return "attachment; filename*=utf-8''" + enc;
}

namespace {

// Both ends are included, so 0 to 99 is 100 bytes.
struct ByteRange {
  std::uint64_t first = 0, last = 0;
};

// One byte range of a file of `size` bytes; nullopt for a header that asks for none this
// server answers (several ranges, other units, text that does not read), which gets the whole
// file. A range starting past the end comes back with first >= size.
std::optional<ByteRange> ParseRange(std::string_view range, std::uint64_t size) {
  if (!range.starts_with("bytes=") || range.find(',') != std::string_view::npos) return {};
  std::string_view spec = range.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  auto num = [](std::string_view t, std::uint64_t* out) {
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    // The digits must fill the whole text. A sign or a number too large for 64 bits fails, and the
    // range is then ignored.
    return !t.empty() && ec == std::errc() && p == t.data() + t.size();
  };
  ByteRange r;
  r.last = size ? size - 1 : 0;
  if (dash == 0) {
    std::uint64_t n = 0;
    if (!num(spec.substr(1), &n) || n == 0) return {};
    // The last n bytes: for a size of 1000, "-200" starts at 800, and "-5000" starts at 0 instead
    // of wrapping below zero.
    r.first = n >= size ? 0 : size - n;
    if (size == 0) r.first = 1;  // nothing to send of an empty file
    return r;
  }
  if (!num(spec.substr(0, dash), &r.first)) return {};
  if (dash + 1 < spec.size()) {
    std::uint64_t l = 0;
    if (!num(spec.substr(dash + 1), &l) || l < r.first) return {};
    // An end past the file is cut to its last byte: "900-5000" of 1000 bytes becomes 900 to 999.
    // When the start is past the end, last can be less than first, so the caller must check first
    // against the size before working out a length.
    r.last = std::min(r.last, l);
  }
  return r;
}

}  // namespace

Status SendFile(ResponseWriter& w, const Request& r, const std::filesystem::path& path,
                const FileReply& how) {
  // Not blocking: a pipe at the name is refused, never waited on.
  auto fd = atomicfile::OpenRegular(path, O_RDONLY, 0);
  if (!fd) return Fail(Wrap("文件读不了：", fd.error(), 404));
  // Owned from here on, so every early return closes the descriptor.
  FileBody file(*fd, 0, 0);
  struct stat st{};
  // Asks the open descriptor and not the path, so the size and type are those of the file that is
  // sent even if the name is replaced meanwhile.
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail(NotFound("文件读不了"));
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::time_t modified = how.modified.value_or(st.st_mtime);
  std::optional<ByteRange> range;
  // A part is only of use with the copy the client already holds part of: If-Range names that
  // copy by its date (this server gives no tags), and any other copy gets the whole file, never
  // bytes to splice into a file they do not belong to.
  const bool same_copy = !r.headers.Has("If-Range") || [&] {
    auto date = ParseHttpDate(r.headers.Get("If-Range"));
    // The dates must be equal, not just no older. An If-Range that is not a date, such as a tag,
    // gives the whole file.
    return date && *date == modified;
  }();
  if (r.headers.Has("Range") && same_copy) range = ParseRange(r.headers.Get("Range"), size);
  // Comes before the other headers are set, so the 416 reply carries only Content-Range from here.
  if (range && range->first >= size) {
    w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
    return Fail(Error(416, "请求的范围超出了文件大小"));
  }
  // Set before the 304 check so that a 304 reply carries the date and cache rule too.
  w.Header().Set("Last-Modified", HttpDate(modified));
  if (!how.cache_control.empty()) w.Header().Set("Cache-Control", how.cache_control);
  if (auto since = ParseHttpDate(r.headers.Get("If-Modified-Since"));
      since && modified <= *since) {
    w.WriteHeader(304);
    return {};
  }
  w.Header().Set("Content-Type", how.content_type);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  if (!how.download_name.empty()) {
    w.Header().Set("Content-Disposition", AttachmentDisposition(how.download_name));
  }
  w.Header().Set("Accept-Ranges", "bytes");
  std::uint64_t first = 0, length = size;
  if (range) {
    first = range->first;
    // Cannot wrap: first is below size here, and ParseRange keeps last at or above it.
    length = range->last - range->first + 1;
    w.Header().Set("Content-Range", fmt::format("bytes {}-{}/{}", first, range->last, size));
    w.WriteHeader(206);
  } else {
    w.WriteHeader(200);
  }
  // Release leaves `file` without a descriptor, so only the new part closes it. A failed send is
  // not returned: the status is already set, and the caller answers the errors it gets back.
  w.WriteFile(FileBody(file.Release(), first, length));
  return {};
}

// The first WriteHeader wins, so this must be called before a status is set.
void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

}  // namespace qv::web
