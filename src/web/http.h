// The request and reply types that every handler of the local web server sees: a parsed
// request whose body is read on demand (so uploads stream instead of sitting in memory) and a
// reply writer that either sends one whole reply or streams (event streams).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::web {

// Machine codes of the web layer's own errors.
namespace code {
inline constexpr std::string_view kBodyTooLarge = "body_too_large";  // data: {"limit": n}
inline constexpr std::string_view kTimeout = "net_timeout";          // a read deadline passed
inline constexpr std::string_view kNet = "net";                      // any other connection failure
}  // namespace code

// A source of request-body bytes. Read returns 0 at the end of the body.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // The whole unread body at once, when the server already holds it in one buffer (a body read
  // ahead of the handler); nullopt otherwise. Spares a copy of large JSON bodies.
  virtual std::optional<std::string> TakeAll() { return std::nullopt; }
};

// How long a read of the connection may wait for its next bytes; none = no limit.
// The connection implements it; the upload body uses it for its idle limit.
class ReadControl {
 public:
  virtual ~ReadControl() = default;
  virtual void SetReadTimeout(std::optional<std::chrono::milliseconds> d) = 0;
  // Any further read of this request fails at once.
  virtual void CutReading() = 0;
  // Whether the client has closed its side (checked without blocking).
  virtual bool ClientGone() = 0;
};

// Case-insensitive header list.
class Headers {
 public:
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  void Del(std::string_view name);
  // The first value, empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return list_; }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

class UploadBody;
class StreamSink;

// Part of an open regular file that makes a reply's whole body; it owns the descriptor.
class FileBody {
 public:
  FileBody() = default;
  FileBody(int fd, std::uint64_t offset, std::uint64_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  FileBody(FileBody&& o) noexcept { *this = std::move(o); }
  FileBody& operator=(FileBody&& o) noexcept;
  ~FileBody();
  int fd() const { return fd_; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }
  // Gives up the descriptor (to the caller).
  int Release() { return std::exchange(fd_, -1); }
  // Up to n bytes from `at` bytes into the part (pread); 0 past its end or when the file has
  // shrunk; -1 with errno on a failure.
  long ReadAt(std::uint64_t at, char* out, std::size_t n) const;

 private:
  int fd_ = -1;
  std::uint64_t offset_ = 0, length_ = 0;
};

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string target;       // as sent: path and query
  // The path, percent-decoded and checked once by NormalizePath before anything looks at it:
  // the access guard, the router and the file server all see this same text.
  std::string path;
  std::string raw_query;    // without the "?"
  int version = 11;         // 10 or 11
  Headers headers;
  std::string peer;         // "1.2.3.4:5678" or "[::1]:5678"
  std::optional<std::uint64_t> content_length;
  // False when the listener's admission check refused the request from its headers: the
  // handler gets an empty body (none of the body was read) and only answers the refusal.
  bool admitted = true;
  BodyReader* body = nullptr;        // never null while a handler runs
  ReadControl* control = nullptr;    // never null while a handler runs
  Context ctx;                       // ends when the server shuts down or the request is cut
  std::map<std::string, std::string> path_values;  // decoded {name} segments
  std::shared_ptr<UploadBody> upload;              // set by the upload guard
  // Runs blocking work beside the handler on the server's worker pool (it may never run when
  // the pool stops: callers keep a way to do it themselves); empty outside the server.
  std::function<void(std::function<void()>)> offload;

  std::string PathValue(const std::string& name) const {
    auto it = path_values.find(name);
    return it == path_values.end() ? std::string() : it->second;
  }
  // The first value of a query parameter, decoded; empty when absent.
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  // The value of the first cookie with that name.
  std::optional<std::string> Cookie(std::string_view name) const;
};

// Writes one reply. Until Flush is called the reply is buffered and sent whole with a length;
// after the first Flush it is sent in chunks (the event streams).
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  Headers& Header() { return headers_; }
  void WriteHeader(int status) {
    if (!status_) status_ = status;
  }
  int status() const { return status_ ? status_ : 200; }
  bool wrote_header() const { return status_ != 0; }
  // Appends to the reply body; false when the connection failed.
  virtual bool Write(std::string_view data) = 0;
  // The same for bytes that stay where they are for as long as the program runs (the page's
  // embedded files): the listener sends them from there, so an answer that its client never
  // reads holds no copy of them.
  virtual bool WriteStatic(std::string_view data) { return Write(data); }
  // Makes the file part the reply's whole body (its length is the reply's Content-Length).
  // The listener sends it from the file as the client takes it, so an answer its client does
  // not read holds no copy of it; this fallback (writers outside the listener) copies it
  // through Write. Use SendFile, which also answers ranges, sizes and conditions.
  virtual bool WriteFile(FileBody file);
  // Sends what is buffered now; false when the connection failed.
  virtual bool Flush() = 0;
  virtual bool CanFlush() const = 0;
  // Sends the status, headers and what is buffered, and hands the rest of the reply to the
  // server's loop; the handler then returns at once. Null when this writer cannot (the caller
  // then streams with Flush).
  virtual std::shared_ptr<StreamSink> Detach() { return nullptr; }
  // The reply goes out `d` after the handler returns, and `after` runs once that wait is over.
  // The listener waits on its loop, so the wait holds no worker; this fallback (writers outside
  // the listener) waits in place.
  virtual void HoldReply(std::chrono::milliseconds d, std::function<void()> after);
  // Close the connection after this reply.
  void CloseAfter() { close_after_ = true; }
  bool close_after() const { return close_after_; }

 protected:
  Headers headers_;
  int status_ = 0;
  bool close_after_ = false;
};

// A reply that goes on after its handler returned (an event stream): the server's loop writes
// what is queued from any thread, so a stream holds no thread while it waits for news.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Queues bytes as one chunk; false once the stream has ended (the client left, the server
  // stops, or the client fell too far behind).
  virtual bool Send(std::string data) = 0;
  // Runs once on the loop when the stream ends, whatever ended it.
  virtual void OnClose(std::function<void()> f) = 0;
  // Runs `f` on the loop after `d` unless the stream has ended by then.
  virtual void After(std::chrono::milliseconds d, std::function<void()> f) = 0;
  // Ends the stream and its connection.
  virtual void Close() = 0;
  virtual bool Closed() const = 0;
  // Bytes queued and not yet taken by the client; read on the loop (in a Send, After or
  // OnWritable call). A producer that can wait keeps this small instead of queueing on.
  virtual std::size_t Queued() const { return 0; }
  // Runs `f` once on the loop when everything queued so far has been written (at once when
  // nothing is queued), unless the stream has ended by then.
  virtual void OnWritable(std::function<void()> f) { After(std::chrono::milliseconds(0), std::move(f)); }
  // A client that takes nothing for the write deadline ends its stream; `f` (run on the loop
  // then) gives what the stream says last. It goes after what was queued, and the connection
  // waits one more deadline for the client to take it all before it closes.
  virtual void OnStall(std::function<std::string()> f) { (void)f; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Percent-decoding of one path segment or query part ("+" is a blank only in queries).
std::string PercentDecode(std::string_view s, bool plus_is_space);

// The request path as every handler sees it: percent escapes decoded once. Nullopt (the request
// is answered 400) for a path that does not start with "/", holds an invalid escape, an escaped
// "/", "\" or ".", a raw "\", a control character, a "." or ".." segment, or an empty segment
// other than one trailing slash.
std::optional<std::string> NormalizePath(std::string_view raw);

// How SendFile describes a file.
struct FileReply {
  std::string content_type = "application/octet-stream";
  // When set, the file is a download under this name (Content-Disposition: attachment).
  std::string download_name;
  std::string cache_control;
  // The time told as Last-Modified and compared with If-Modified-Since; the file's own
  // modification time when unset.
  std::optional<std::time_t> modified;
};

// Sends the regular file at `path` as the reply: 200 with its size, one byte range ("bytes=a-b",
// "bytes=a-", "bytes=-n") as 206 with Content-Range (the whole file when an If-Range is not the
// file's own date), 304 to an If-Modified-Since not older than the file; a HEAD gets the same head. The file goes out from the disk as the client takes it,
// whatever its size. It is opened without following a link at its name and must be a regular
// file. Nothing is written on failure: a file that is not there or not readable is a 404 error,
// a range that starts past the end a 416 one (Content-Range "bytes */size" is set), and the
// caller answers them in its own words.
Status SendFile(ResponseWriter& w, const Request& r, const std::filesystem::path& path,
                const FileReply& how);

// "attachment" with the file name, as RFC 6266 has it when the name is not plain ASCII.
std::string AttachmentDisposition(std::string_view name);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") and back; nullopt when it does not read.
std::string HttpDate(std::time_t t);
std::optional<std::time_t> ParseHttpDate(const std::string& s);

// Plain-text error reply ("forbidden host", "404 page not found").
void PlainError(ResponseWriter& w, int status, std::string_view text);

}  // namespace qv::web
