/*
 * Receives browser form uploads: it decodes multipart/form-data from the request body and puts
 * file parts in memory, in spill files or straight into a file the route opens. BeginUpload comes
 * first, swapping the request's body and context for ones that end when the client stalls, and
 * returns the cleanup to run after the handler. ParseUpload then collects a whole form, while
 * ReceiveFile streams one file part to disk; both read through a size limit. CopyUpload copies a
 * reader's content into an open file. UploadError gives failures their status and text, and puts a
 * stall before other causes.
 */
#include "web/uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

#include "atomicfile/fault.h"
#include "platform/fs.h"
#include "base/log.h"

namespace qv::web {

namespace fs = std::filesystem;

namespace {

// IsUploadPath compares these for exact equality and for POST alone, so a trailing slash or a
// longer path does not count as an upload.
constexpr std::array<std::string_view, 5> kUploadPaths = {
    "/api/world/upload", "/api/modcart/local", "/api/import/modpack", "/api/transfer/upload",
    "/api/toolbox/skin-pack/build"};

constexpr std::size_t kPartHeaderLimit = 16 * 1024;
constexpr std::size_t kChunk = 256 * 1024;  // one read of the body
constexpr std::size_t kPiece = 1u << 20;    // one write of a file part to disk
constexpr int kMaxParts = 1000;
constexpr std::size_t kValueLimit = 10 << 20;  // plain form fields, all together

// Carries the kBodyTooLarge code and the limit as data. The callers test for this kind of error
// and put the route's own wording in its place.
Error SizeLimit(std::int64_t limit) {
  return Error(413, "http: request body too large")
      .WithCode(code::kBodyTooLarge)
      .WithData(nlohmann::json{{"limit", limit}});
}

// Fails with a size-limit error once more than n bytes were asked for.
class LimitReader final : public BodyReader {
 public:
  LimitReader(BodyReader& in, std::int64_t n) : in_(in), left_(n), limit_(n) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (left_ <= 0) {
      // one probe byte tells the end of the body from a body that goes on
      char c;
      auto got = in_.Read(&c, 1);
      if (!got) return got;
      if (*got == 0) return 0;
      return Fail(SizeLimit(limit_));
    }
    // Clipping to left_ keeps the count from going below zero. With a limit of 10, a 10-byte body
    // brings left_ to 0 and the probe then finds the end; an 11-byte body makes the probe return a
    // byte, which is the size error.
    auto got = in_.Read(buf, std::min<std::int64_t>(n, left_));
    if (got) left_ -= static_cast<std::int64_t>(*got);
    return got;
  }

 private:
  BodyReader& in_;
  std::int64_t left_;
  std::int64_t limit_;
};

// Checks the lease at the first read and after every 64 MiB.
class LeaseReader final : public BodyReader {
 public:
  LeaseReader(BodyReader& in, SpaceLease& lease) : in_(in), lease_(lease) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!checked_ || since_ >= kRecheckEvery) {
      checked_ = true;
      since_ = 0;
      if (auto st = lease_.Recheck(); !st) return Fail(st.error());
    }
    // The read is cut at the recheck boundary, so since_ lands exactly on kRecheckEvery and no
    // read runs past the point where the lease is due to be checked again.
    auto got = in_.Read(buf, std::min<std::uint64_t>(n, kRecheckEvery - since_));
    if (got) since_ += *got;
    return got;
  }

 private:
  BodyReader& in_;
  SpaceLease& lease_;
  bool checked_ = false;
  std::uint64_t since_ = 0;
};

// Holds a view, not a copy: the string behind it must stay alive and unchanged while the reader is
// in use. Once the view is used up, n becomes 0, which is the end of the content.
class StringReader final : public BodyReader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    n = std::min(n, s_.size());
    std::memcpy(buf, s_.data(), n);
    s_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view s_;
};

class FileReader final : public BodyReader {
 public:
  // A failed open is not reported here; f_ stays null and the first Read returns the error.
  explicit FileReader(const fs::path& p) : f_(std::fopen(p.c_str(), "rb")) {}
  ~FileReader() override {
    if (f_) std::fclose(f_);
  }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!f_) return Fail(Internal("打开上传的临时文件失败").WithCode(qv::code::kIo));
    std::size_t got = std::fread(buf, 1, n, f_);
    // The error flag is looked at only when nothing was read, so bytes that came in before a fault
    // are still delivered first.
    if (got == 0 && std::ferror(f_)) {
      return Fail(Internal("读取上传的临时文件失败").WithCode(qv::code::kIo));
    }
    return got;
  }

 private:
  std::FILE* f_;
};

// Writes all of data or fails. write may take just a part, so the loop goes on with the rest, and
// a call interrupted by a signal is repeated. After a failure the file may hold some of the data;
// removing it is left to the callers.
Status WriteFd(int fd, std::string_view data, const fs::path& file) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(atomicfile::WriteFault(errno, file));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A parameter of a header value such as `form-data; name="a"; filename="b.zip"`. A quoted value
// runs to the next quote: browsers send a file's name unescaped apart from quotes and line
// breaks (as %22, %0D, %0A), so a backslash is part of the name ("C:\Users\me\a.zip").
std::optional<std::string> HeaderParam(std::string_view value, std::string_view key) {
  // Starts at the first semicolon, so the leading token is skipped. For `form-data; name="a";
  // filename="b.zip"` and the key filename, the first round reads name = a and moves to the second
  // semicolon, and the second round returns b.zip. Names are lowercased before the comparison, so
  // key must be given in lower case.
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name(Trim(value.substr(i, eq - i)));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t j = eq + 1;
    std::string val;
    if (j < value.size() && value[j] == '"') {
      ++j;
      while (j < value.size() && value[j] != '"') val.push_back(value[j++]);
      ++j;
      // The search for the next parameter starts behind the closing quote, so a semicolon inside a
      // quoted file name stays part of the name.
      i = value.find(';', j);
    } else {
      std::size_t end = value.find(';', j);
      val = std::string(Trim(value.substr(j, end == std::string_view::npos ? end : end - j)));
      i = end;
    }
    if (name == key) return val;
  }
  return std::nullopt;
}

}  // namespace

// The body is read in chunks into one buffer that is consumed from the front; what may be the
// start of a delimiter stays until the next chunk tells.
class MultipartReader::Impl final : public BodyReader {
 public:
  Impl(BodyReader& src, std::string boundary)
      : src_(src), dash_("--" + boundary), delim_("\r\n--" + boundary) {}

  // Moves to the next part and returns its header, or an empty optional once the closing boundary
  // was seen; calls after that keep returning empty. Content left unread in the current part is
  // skipped first.
  Result<std::optional<PartHeader>> Next() {
    if (ended_) return std::optional<PartHeader>();
    if (!started_) {
      // the preamble, up to the first boundary
      for (;;) {
        std::string_view v = Avail();
        if (auto pos = Find(v, dash_); pos != std::string_view::npos) {
          Consume(pos + dash_.size());
          break;
        }
        // A boundary may be split between two chunks, so the last dash_.size() bytes stay in the
        // buffer and are searched again together with the next chunk.
        if (v.size() > dash_.size()) Consume(v.size() - dash_.size());
        auto more = Fill();
        if (!more) return Fail(more.error());
        if (!*more) return Fail(BadRequest("multipart: NextPart: EOF"));
      }
      started_ = true;
    } else {
      // skip what the caller left of the current part
      char sink[16 * 1024];
      for (;;) {
        // If the caller already read the part to its end, in_part_ is false and this returns 0 at
        // once; otherwise it runs up to and over the delimiter. Either way the buffer then starts
        // right behind a boundary.
        auto got = Read(sink, sizeof sink);
        if (!got) return Fail(got.error());
        if (*got == 0) break;
      }
    }
    // after a boundary: "--" ends the form, CRLF starts a part
    if (auto st = Need(2); !st) return Fail(st.error());
    if (Avail().starts_with("--")) {
      ended_ = true;
      return std::optional<PartHeader>();
    }
    std::string_view v = Avail();
    std::size_t ws = 0;
    while (ws < v.size() && (v[ws] == ' ' || v[ws] == '\t')) ++ws;
    Consume(ws);
    // Need may refill and move the buffer, so the view v from above must not be used after this;
    // Avail is asked anew.
    if (auto st = Need(2); !st) return Fail(st.error());
    if (!Avail().starts_with("\r\n")) return Fail(BadRequest("multipart: 边界后面的格式不对"));
    Consume(2);
    auto h = Headers();
    if (!h) return Fail(h.error());
    in_part_ = true;
    return std::optional<PartHeader>(std::move(*h));
  }

  // The current part's content.
  Result<std::size_t> Read(char* out, std::size_t n) override {
    auto v = View(n);
    if (!v) return Fail(v.error());
    if (!v->empty()) std::memcpy(out, v->data(), v->size());
    return v->size();
  }

  // The next bytes of the current part, at most n, where they lie in the buffer; valid until the
  // next call. Empty at the part's end.
  Result<std::string_view> View(std::size_t n) {
    if (!in_part_ || n == 0) return std::string_view();
    for (;;) {
      std::string_view v = Avail();
      std::size_t pos = Find(v, delim_);
      if (pos == 0) {
        // The delimiter includes the line break in front of the boundary, so that break is not
        // handed out as content. What follows in the buffer is the two bytes Next looks at to tell
        // another part from the form's end.
        Consume(delim_.size());
        in_part_ = false;
        return std::string_view();
      }
      // bytes that cannot be the start of a delimiter
      std::size_t safe = pos != std::string_view::npos
                             ? pos
                             : (v.size() >= delim_.size() ? v.size() - delim_.size() + 1 : 0);
      // With a 20-byte delimiter and 100 buffered bytes without a match, 100 - 20 + 1 = 81 bytes
      // can be given out; the last 19 could be the start of a delimiter and wait for more data.
      // With fewer than 20 bytes and no match nothing is released and the buffer is filled first.
      if (safe > 0) {
        std::size_t k = std::min(n, safe);
        // Consuming just advances pos_; the bytes stay in place until the next Fill, which is why
        // the view returned below remains valid until the next call.
        Consume(k);
        return v.substr(0, k);
      }
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(BadRequest("multipart: NextPart: unexpected EOF"));
    }
  }

 private:
  std::string_view Avail() const { return std::string_view(buf_.data() + pos_, len_ - pos_); }
  void Consume(std::size_t n) { pos_ += n; }
  static std::size_t Find(std::string_view hay, std::string_view needle) {
    if (hay.size() < needle.size()) return std::string_view::npos;
    const void* p = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data())
             : std::string_view::npos;
  }
  // Reads the next chunk behind what is kept. The buffer only grows, and without clearing: a
  // string resized for every chunk would clear 256 KiB per read.
  Result<bool> Fill() {
    // Moves the unconsumed tail to the front, then reads behind it. Both the move and a growing
    // buffer invalidate views taken earlier, so callers fetch Avail again after this. Returns
    // false when the source has ended.
    std::size_t keep = len_ - pos_;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, keep);
      pos_ = 0;
      len_ = keep;
    }
    if (buf_.size() < len_ + kChunk) buf_.resize(len_ + kChunk);
    auto got = src_.Read(buf_.data() + len_, kChunk);
    if (!got) return Fail(got.error());
    len_ += *got;
    return *got > 0;
  }
  // Makes sure at least n unconsumed bytes are buffered. A body that ends before that is an error,
  // because the callers are in the middle of the form's framing.
  Status Need(std::size_t n) {
    while (Avail().size() < n) {
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(BadRequest("multipart: NextPart: unexpected EOF"));
    }
    return Ok();
  }

  Result<PartHeader> Headers() {
    std::string headers;
    if (auto st = Need(2); !st) return Fail(st.error());
    // A part without headers has its blank line right here. Searching for the double line break in
    // that case would run on into the part's content.
    if (Avail().starts_with("\r\n")) {
      Consume(2);
    } else {
      for (;;) {
        std::string_view v = Avail();
        auto end = v.find("\r\n\r\n");
        if (end != std::string_view::npos) {
          headers = v.substr(0, end);
          Consume(end + 4);
          break;
        }
        // Tested while the end of the headers has not been found, which bounds how much is
        // buffered in search of it.
        if (v.size() > kPartHeaderLimit) return Fail(BadRequest("multipart: 分段头太大"));
        auto more = Fill();
        if (!more) return Fail(more.error());
        if (!*more) return Fail(BadRequest("multipart: NextPart: unexpected EOF"));
      }
    }
    std::string disposition;
    PartHeader h;
    std::string_view rest = headers;
    while (!rest.empty()) {
      auto nl = rest.find("\r\n");
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
      auto colon = line.find(':');
      // Lines without a colon are ignored, and of a repeated header the last value counts.
      if (colon == std::string_view::npos) continue;
      std::string name(Trim(line.substr(0, colon)));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value(Trim(line.substr(colon + 1)));
      if (name == "content-disposition") disposition = value;
      if (name == "content-type") h.content_type = value;
    }
    h.field = HeaderParam(disposition, "name").value_or("");
    // Stays empty when the parameter is absent, which marks a plain field. A file input with
    // nothing chosen can send filename="", which is present but empty, and callers treat the two
    // differently.
    h.filename = HeaderParam(disposition, "filename");
    return h;
  }

  BodyReader& src_;
  // The first boundary may open the body with no line break before it, so the preamble is searched
  // for dash_. Later boundaries are searched with delim_, whose leading line break belongs to the
  // delimiter.
  std::string dash_;
  std::string delim_;
  std::vector<char> buf_;
  std::size_t len_ = 0;  // bytes in buf_
  std::size_t pos_ = 0;  // consumed from the front
  bool started_ = false;
  bool ended_ = false;
  bool in_part_ = false;
};

MultipartReader::MultipartReader(BodyReader& src, std::string boundary)
    : impl_(std::make_unique<Impl>(src, std::move(boundary))) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
MultipartReader::~MultipartReader() = default;
Result<std::optional<PartHeader>> MultipartReader::Next() { return impl_->Next(); }
// The same object serves all parts: after Next, a reference obtained earlier reads the new part's
// content.
BodyReader& MultipartReader::Content() { return *impl_; }
Result<std::string_view> MultipartReader::ContentView(std::size_t n) { return impl_->View(n); }

// Cuts at the last slash of either kind, since clients may send a full path: "C:\Users\me\a.zip"
// gives "a.zip". The result is empty without a file name and also for a name ending in a slash, so
// callers must cope with an empty one.
std::string PartHeader::BaseName() const {
  if (!filename) return {};
  std::string_view f = *filename;
  auto slash = f.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? f : f.substr(slash + 1));
}

namespace {

// Reads a whole form: plain fields in memory, file parts in memory up to the threshold (for all
// files together), then in spill files.
class MultipartParser {
 public:
  MultipartParser(BodyReader& src, std::string boundary, const UploadEnv& env, Form& form)
      : reader_(src, std::move(boundary)), env_(env), form_(form) {}

  // Reads parts until the form's closing boundary. On failure, spill files may remain on disk, and
  // the caller has to remove those listed in spill_paths_.
  Status Run() {
    for (int parts = 0;; ++parts) {
      if (parts >= kMaxParts) return Fail(BadRequest("multipart: 分段太多"));
      auto next = reader_.Next();
      if (!next) return Fail(next.error());
      if (!*next) return Ok();
      if (auto st = Part(**next); !st) return st;
    }
  }

 private:
  Status Part(const PartHeader& h) {
    bool is_file = h.filename.has_value();
    FormFile file;
    std::string value;
    int fd = -1;
    if (is_file) {
      file.field = h.field;
      file.filename = h.BaseName();
      file.content_type = h.content_type;
    }
    // Takes each chunk of the part. Plain fields count toward one total for the whole form; file
    // data stays in memory while the budget lasts and goes to a spill file afterwards.
    auto sink = [&](std::string_view data) -> Status {
      if (data.empty()) return Ok();
      if (!is_file) {
        values_total_ += data.size();
        if (values_total_ > kValueLimit) return Fail(BadRequest("multipart: message too large"));
        value.append(data);
        return Ok();
      }
      file.size += data.size();
      // The budget is shared by all file parts. With a threshold of 100 and 60 bytes held, a
      // 50-byte chunk would make 110 and sends this part to disk. Once fd is open, later chunks
      // follow it there even if memory is free again, which keeps the content in one place.
      if (fd < 0 && mem_total_ + data.size() <= static_cast<std::uint64_t>(env_.mem_threshold)) {
        mem_total_ += data.size();
        file.data.append(data);
        return Ok();
      }
      if (fd < 0) {
        // Past the in-memory threshold this part goes to a spill file, with what it had so far.
        fs::path dir = env_.temp_dir.empty() ? fs::temp_directory_path() : env_.temp_dir;
        std::string tmpl = (dir / "quarvane-upload-XXXXXX").string();
        // mkstemp creates the file and replaces the X characters in tmpl itself, so tmpl holds the
        // real path only after this call.
        fd = ::mkstemp(tmpl.data());
        if (fd < 0) {
          return Fail(atomicfile::WriteFault(errno, tmpl));
        }
        file.spill = tmpl;
        // Noted at once, because the file joins the form only after the whole part was read; a
        // failure before that would leave it without an owner.
        spill_paths_.push_back(file.spill);
        // This part's bytes leave memory, so their share of the budget becomes available to later
        // parts.
        mem_total_ -= file.data.size();
        std::string had = std::move(file.data);
        file.data.clear();
        // The earlier bytes must be written before the current chunk, or the file's content would
        // be out of order.
        if (auto st = WriteFd(fd, had, file.spill); !st) return st;
      }
      return WriteFd(fd, data, file.spill);
    };
    Status result = Ok();
    std::vector<char> buf(kChunk);
    for (;;) {
      auto got = reader_.Content().Read(buf.data(), buf.size());
      if (!got) {
        result = Fail(got.error());
        break;
      }
      if (*got == 0) break;
      result = sink(std::string_view(buf.data(), *got));
      if (!result) break;
    }
    // Closed before the result is looked at, so the descriptor is released on failure too.
    if (fd >= 0) ::close(fd);
    if (!result) return result;
    if (is_file) {
      // From here the form owns the spill file, and its destructor deletes it.
      form_.files.push_back(std::move(file));
    } else {
      // Repeated fields collect in the order they arrive; Form::Value returns the first.
      form_.values[h.field].push_back(std::move(value));
    }
    return Ok();
  }

 public:
  // Public because ParseUpload reads it after a failed run. It also lists files already in the
  // form; deleting those twice does no harm, as removal errors are ignored.
  std::vector<fs::path> spill_paths_;

 private:
  MultipartReader reader_;
  const UploadEnv& env_;
  Form& form_;
  std::uint64_t mem_total_ = 0;
  std::uint64_t values_total_ = 0;
};

}  // namespace

bool IsUploadPath(const Request& r) {
  if (r.method != "POST") return false;
  for (auto p : kUploadPaths) {
    if (r.path == p) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Upload body

UploadBody::UploadBody(BodyReader* under, ReadControl* control, const Context& parent,
                       std::chrono::milliseconds idle)
    : under_(under), control_(control), idle_(idle) {
  // Cancellation of the parent is passed on to source_, which a stalled read also stops. The new
  // context hangs on source_, so the handler sees both through one token, and it keeps the
  // parent's deadline.
  parent_cb_.emplace(parent.token(), std::function<void()>([this] { source_.request_stop(); }));
  ctx_ = Context(source_.get_token(), parent.deadline());
  if (control_) control_->SetReadTimeout(idle_);
}

Result<std::size_t> UploadBody::Read(char* buf, std::size_t n) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      if (ctx_.Canceled()) {
        if (expired_) return Fail(Error(408, "上传空闲超时").WithCode(code::kTimeout));
        return Fail(qv::Canceled());
      }
      // Only time spent waiting for the client counts: a handler that took long over a disk
      // write finds the bytes that arrived meanwhile.
      if (control_) control_->SetReadTimeout(idle_);
    }
  }
  // Read without the lock, so Stop and TimedOut do not have to wait for a slow client. The state
  // may have changed meanwhile, which is why stopped_ is tested again afterwards.
  auto got = under_->Read(buf, n);
  std::lock_guard lock(mu_);
  if (stopped_) return got;
  // A stall is remembered and also cancels the context, so work that watches the context ends too,
  // and later reads answer 408 instead of a plain cancellation.
  if (!got && got.error().Is(code::kTimeout)) {
    expired_ = true;
    source_.request_stop();
  }
  return got;
}

// Ends the idle watch and fixes the verdict: afterwards expired_ no longer changes and the read
// timeout is lifted. Returns whether the client had stalled before that.
bool UploadBody::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (control_) control_->SetReadTimeout(std::nullopt);
  return expired_;
}

bool UploadBody::TimedOut() {
  std::lock_guard lock(mu_);
  return expired_;
}

std::function<void()> BeginUpload(ResponseWriter& w, Request& r, std::chrono::milliseconds idle) {
  // A second call for the same request changes nothing and returns an empty cleanup, so the first
  // caller's cleanup stays the one that counts.
  if (r.upload) return [] {};
  if (r.version >= 10) w.Header().Set("Connection", "close");
  auto body = std::make_shared<UploadBody>(r.body, r.control, r.ctx, idle);
  r.upload = body;
  // A plain pointer into the object that r.upload and the returned cleanup share; it is valid as
  // long as one of them holds on to it.
  r.body = body.get();
  r.ctx = body->ctx();
  ReadControl* control = r.control;
  return [body, control] {
    // Stop comes before Cancel so that a read failing from here on is not recorded as a stall.
    body->Stop();
    body->Cancel();
    if (control) control->CutReading();
    body->form.reset();  // removes the spill files
  };
}

// ---------------------------------------------------------------------------------------------
// Forms

std::unique_ptr<BodyReader> FormFile::Open() const {
  // Each call returns a new reader that starts at the beginning. For content in memory the reader
  // points into this object, so the FormFile must outlive it.
  if (!spill.empty()) return std::make_unique<FileReader>(spill);
  return std::make_unique<StringReader>(data);
}

Form::~Form() {
  for (auto& f : files) {
    if (!f.spill.empty()) {
      std::error_code ec;
      fs::remove(f.spill, ec);
    }
  }
}

// A missing field and an empty one both give an empty string; look into values to tell them apart.
std::string Form::Value(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

// Returns the first file of that field, or null. The pointer leads into files, so it lasts no
// longer than the form.
const FormFile* Form::File(const std::string& field) const {
  for (auto& f : files) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::string MultipartBoundary(std::string_view content_type) {
  auto semi = content_type.find(';');
  std::string media(Trim(content_type.substr(0, semi)));
  for (auto& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (media != "multipart/form-data") return {};
  auto b = HeaderParam(content_type, "boundary");
  // Seventy characters is the most the MIME standard allows for a boundary. An empty result covers
  // every refusal, including another media type, and the callers turn it into a 400.
  if (!b || b->empty() || b->size() > 70) return {};
  return *b;
}

// Reads the whole body into a form: declared size, space lease, parts, then the rest up to the
// end. Every early return goes through finish, which words the error for the client.
Result<std::shared_ptr<Form>> ParseUpload(Request& r, std::int64_t limit,
                                          const std::string& too_large, const UploadEnv& env) {
  // The slack leaves room for boundaries, part headers and small fields around content of the
  // permitted size.
  const std::int64_t max = limit + kFormSlack;
  auto finish = [&](Error e) -> Error {
    // Replaced before UploadError sees it, which would otherwise describe the disk that receives
    // the upload rather than the temporary folder's.
    if (e.Is(qv::code::kNoSpace)) e = TempNoSpaceError(e);
    return UploadError(&r, std::move(e), too_large);
  };
  // Refuses by the declared length before any reading. A body without a declared length is caught
  // by the LimitReader instead.
  if (r.content_length && *r.content_length > static_cast<std::uint64_t>(max)) {
    return Fail(finish(SizeLimit(max)));
  }
  LimitReader limited(*r.body, max);
  BodyReader* src = &limited;
  std::unique_ptr<SpaceLease> lease;
  std::unique_ptr<LeaseReader> lease_reader;
  // A lease is taken when the body is larger than the memory threshold or its length is unknown;
  // an unknown length asks for 0 bytes, and the rechecks during reading have to do the rest.
  if ((!r.content_length || *r.content_length > static_cast<std::uint64_t>(kMemThreshold)) &&
      env.leaser) {
    fs::path dir = env.temp_dir.empty() ? fs::temp_directory_path() : env.temp_dir;
    auto got = env.leaser(dir, r.content_length.value_or(0));
    if (!got) return Fail(finish(got.error()));
    lease = std::move(*got);
    lease_reader = std::make_unique<LeaseReader>(limited, *lease);
    src = lease_reader.get();
  }
  std::string boundary = MultipartBoundary(r.headers.Get("Content-Type"));
  auto form = std::make_shared<Form>();
  if (boundary.empty()) {
    return Fail(finish(
        Wrap("上传解析失败: ", BadRequest("request Content-Type isn't multipart/form-data"), 400)));
  }
  MultipartParser parser(*src, boundary, env, *form);
  Status parsed = parser.Run();
  if (!parsed) {
    // spill files of a half-read part are not in the form yet
    for (auto& p : parser.spill_paths_) {
      std::error_code ec;
      fs::remove(p, ec);
    }
    Error e = parsed.error();
    if (BodyTooLarge(e) || e.message.find("request body too large") != std::string::npos) {
      return Fail(finish(SizeLimit(max)));
    }
    // These kinds are passed on unwrapped so that finish can give them their own status, 507, 503
    // or 408. Whatever else went wrong is reported as a 400 parse failure.
    if (e.Is(qv::code::kNoSpace) || e.Is(kUnknownSpace) || e.Is(code::kTimeout)) {
      return Fail(finish(std::move(e)));
    }
    return Fail(finish(Wrap("上传解析失败: ", std::move(e), 400)));
  }
  // the epilogue: read to the end so the client is not cut off mid-send
  char sink[16 * 1024];
  for (;;) {
    auto got = src->Read(sink, sizeof sink);
    if (!got) return Fail(finish(got.error()));
    if (*got == 0) break;
  }
  if (r.upload) {
    bool expired = r.upload->Stop();
    if (expired || r.ctx.Done()) {
      auto st = r.ctx.Err();
      return Fail(finish(st ? Error(408, std::string(kUploadIdleMsg)) : st.error()));
    }
    // Lets the cleanup from BeginUpload drop the form. The spill files go when the last shared
    // pointer does, so a handler that keeps its copy keeps the files.
    r.upload->form = form;
  }
  return form;
}

// Copies src into dest, which stays open and belongs to the caller, as does removing the file
// after a failure. A negative size means the length is unknown.
Status CopyUpload(Request& r, std::FILE* dest, const fs::path& dest_path, BodyReader& src,
                  std::int64_t size, const std::string& too_large, const SpaceLeaser& leaser) {
  std::unique_ptr<SpaceLease> lease;
  if (leaser) {
    auto got = leaser(dest_path.parent_path(), size < 0 ? 0 : static_cast<std::uint64_t>(size));
    if (!got) return Fail(UploadError(&r, Wrap("", got.error(), 500), too_large));
    lease = std::move(*got);
  }
  std::vector<char> buf(256 * 1024);
  std::uint64_t since = 0;
  bool first = true;
  Status result = Ok();
  for (;;) {
    auto got = src.Read(buf.data(), buf.size());
    if (!got) {
      result = Fail(got.error());
      break;
    }
    if (*got == 0) break;
    // Checked before the first write and again once kRecheckEvery bytes were written since the
    // last check.
    if (lease && (first || since >= kRecheckEvery)) {
      first = false;
      since = 0;
      if (auto st = lease->Recheck(); !st) {
        result = st;
        break;
      }
    }
    if (std::fwrite(buf.data(), 1, *got, dest) != *got) {
      result = Fail(atomicfile::WriteFault(errno, dest_path, size < 0 ? 0 : static_cast<std::uint64_t>(size)));
      break;
    }
    since += *got;
  }
  // Data may still sit in the stdio buffer, so a full disk can show up only at this flush; without
  // it the copy would be reported as complete.
  if (result && std::fflush(dest) != 0) result = Fail(atomicfile::WriteFault(errno, dest_path));
  // A request cancelled during the copy fails even when all bytes were written.
  if (result && r.ctx.Done()) result = r.ctx.Err();
  if (!result) return Fail(UploadError(&r, Wrap("", result.error(), 500), too_large));
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// One file part straight into the route's file

PartFile::~PartFile() {
  // Closes the descriptor but leaves the file on disk; deleting takes an explicit Remove.
  if (fd >= 0) ::close(fd);
}
// The source's descriptor becomes -1, so its destructor does not close the one now held here.
PartFile::PartFile(PartFile&& o) noexcept
    : fd(std::exchange(o.fd, -1)),
      path(std::move(o.path)),
      lease(std::move(o.lease)),
      folder(std::move(o.folder)),
      name(std::move(o.name)) {}
PartFile& PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = std::exchange(o.fd, -1);
    path = std::move(o.path);
    lease = std::move(o.lease);
    folder = std::move(o.folder);
    name = std::move(o.name);
  }
  return *this;
}

// Deletes by name inside the folder that was held open at creation, and does nothing for an object
// without folder or name. The result is dropped, as callers are already handling another failure.
void PartFile::Remove() const {
  if (folder && !name.empty()) (void)folder->Remove(name);
}

namespace {

Result<std::shared_ptr<const atomicfile::KeptFolder>> OwnUploadFolder(
    const fs::path& dir, const std::function<void(const atomicfile::KeptFolder& parent,
                                                  const std::string& name)>& sweep) {
  auto parent = atomicfile::KeptAt(dir.parent_path(), /*make=*/true);
  if (!parent) return Fail(parent.error());
  const std::string name = dir.filename().string();
  // A refusal here ends the call before the sweep, so nothing is cleared out of a folder that was
  // not accepted. The sweep in turn runs before the folder is opened for use.
  if (auto own = parent->Own(name); !own) return Fail(own.error());
  if (sweep) sweep(*parent, name);
  auto folder = parent->Within(name);
  if (!folder) return Fail(folder.error());
  return std::make_shared<const atomicfile::KeptFolder>(std::move(*folder));
}

}  // namespace

Result<std::shared_ptr<const atomicfile::KeptFolder>> UploadFolder(
    const fs::path& dir, std::chrono::seconds max_age, const atomicfile::OwnName& ours) {
  return OwnUploadFolder(dir, [&](const atomicfile::KeptFolder& parent, const std::string& name) {
    parent.Sweep(name, max_age, ours);
  });
}

Result<std::shared_ptr<const atomicfile::KeptFolder>> UploadFolder(const fs::path& dir) {
  return OwnUploadFolder(dir, nullptr);
}

namespace {

// A new file of the upload folder that holds `path`, through the data folder's door.
Result<PartFile> CreateOwnFile(const fs::path& path) {
  auto folder = atomicfile::KeptAt(path.parent_path());
  if (!folder) return Fail(folder.error());
  PartFile f;
  f.name = path.filename().string();
  // O_EXCL makes an existing name an error instead of overwriting it, and mode 0600 leaves access
  // to the owner alone.
  auto fd = folder->OpenRegular(f.name, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return Fail(fd.error());
  f.fd = *fd;
  f.path = path;
  f.folder = std::make_shared<const atomicfile::KeptFolder>(std::move(*folder));
  return f;
}

}  // namespace

Result<PartFile> CreatePartFile(const fs::path& path) {
  auto f = CreateOwnFile(path);
  if (!f) {
    // System errors are turned into write faults for the path. A kCodeNotOwn refusal keeps its own
    // error even if it carries an errno.
    if (int err = platform::ErrnoOf(f.error()); err && !f.error().Is(atomicfile::kCodeNotOwn)) {
      return Fail(atomicfile::WriteFault(err, path));
    }
    return Fail(f.error());
  }
  return f;
}

std::FILE* CreateUploadFile(const fs::path& path) {
  auto made = CreateOwnFile(path);
  if (!made) {
    const int err = platform::ErrnoOf(made.error());
    // The caller gets nothing but errno, so a refusal, or a failure without a system error, is
    // reported as EACCES.
    errno = err && !made.error().Is(atomicfile::kCodeNotOwn) ? err : EACCES;
    return nullptr;
  }
  std::FILE* f = ::fdopen(made->fd, "wb");
  if (!f) {
    // Saved because Remove can change errno, which the caller reads to learn why fdopen failed.
    int err = errno;
    made->Remove();
    errno = err;
  } else {
    // The FILE now owns the descriptor. Without this reset the PartFile would close it on return
    // and leave the stream unusable.
    made->fd = -1;
  }
  return f;
}

void RemoveUpload(const fs::path& path) {
  if (!path.empty()) (void)atomicfile::RemoveKept(path);
}

namespace {

// Reads until buf is full or the content ends: whole pieces make few, large writes.
Result<std::size_t> ReadPiece(BodyReader& content, std::vector<char>& buf) {
  // A result shorter than buf means the content ended, and 0 means nothing was left. An error
  // drops the bytes gathered for this piece.
  std::size_t have = 0;
  while (have < buf.size()) {
    auto got = content.Read(buf.data() + have, buf.size() - have);
    if (!got) return got;
    if (*got == 0) break;
    have += *got;
  }
  return have;
}

}  // namespace

namespace {

// Writes the pieces `next` gives (empty at the end) into the file; see WritePart. The calling
// thread is the one writer: the server's loop reads the body ahead meanwhile, so the network and
// the disk overlap without a hand-off per piece.
template <class Next>
Result<std::uint64_t> WritePieces(Next next, PartFile& file, std::int64_t limit) {
  std::uint64_t total = 0;
  std::uint64_t since = 0;
  bool checked = false;
  Status result = Ok();
  for (;;) {
    Result<std::string_view> got = next();
    if (!got) {
      result = Fail(got.error());
      break;
    }
    if (got->empty()) break;
    // Tested before writing, so the file does not grow past the limit: with limit 10 and 8 bytes
    // written, a 3-byte piece would make 11 and is refused. A negative limit means none.
    if (limit >= 0 && total + got->size() > static_cast<std::uint64_t>(limit)) {
      result = Fail(SizeLimit(limit));
      break;
    }
    if (file.lease && (!checked || since >= kRecheckEvery)) {
      checked = true;
      since = 0;
      if (auto st = file.lease->Recheck(); !st) {
        result = st;
        break;
      }
    }
    result = WriteFd(file.fd, *got, file.path);
    if (!result) break;
    total += got->size();
    since += got->size();
  }
  // Close is the last place a write error can appear, but it does not replace an earlier one. The
  // descriptor is set to -1 first, so the destructor will not close it again, and on failure the
  // file is closed before it is removed.
  if (file.fd >= 0 && ::close(std::exchange(file.fd, -1)) != 0 && result) {
    result = Fail(atomicfile::WriteFault(errno, file.path));
  }
  if (!result) {
    file.Remove();
    return Fail(result.error());
  }
  return total;
}

}  // namespace

Result<std::uint64_t> WritePart(BodyReader& content, PartFile& file, std::int64_t limit) {
  std::vector<char> buf(kPiece);
  return WritePieces(
      [&]() -> Result<std::string_view> {
        auto got = ReadPiece(content, buf);
        if (!got) return Fail(got.error());
        return std::string_view(buf.data(), *got);
      },
      file, limit);
}

// Each view is valid until the next ContentView call; that suffices because WritePieces writes a
// piece out fully before asking for another. Pieces may be shorter than kPiece, as they end with
// what the buffer holds.
Result<std::uint64_t> WritePart(MultipartReader& parts, PartFile& file, std::int64_t limit) {
  // Straight from the reader's buffer: no copy on the way to the disk.
  return WritePieces([&] { return parts.ContentView(kPiece); }, file, limit);
}

// Streams the wanted file part to the file that opener provides and keeps the other plain fields
// as text. On success the file stays on disk and the result names it; each failure goes through
// fail, which removes it.
Result<ReceivedFile> ReceiveFile(Request& r, const FileUploadOptions& o,
                                 const PartFileOpener& opener) {
  const std::int64_t max = o.limit + kFormSlack;
  ReceivedFile out;
  bool have_file = false;
  auto remove_file = [&] {
    if (!have_file) return;
    if (out.folder) (void)out.folder->Remove(out.file_name);
    have_file = false;
  };
  // A stall is answered 408 whatever failed because of it.
  auto fail = [&](Error e) -> Result<ReceivedFile> {
    remove_file();
    if (r.upload && r.upload->TimedOut()) return Fail(Error(408, std::string(kUploadIdleMsg)));
    return Fail(std::move(e));
  };
  auto too_large = [&](const Error& e) { return BodyTooLarge(e); };
  auto body_error = [&](Error e) -> Error {
    if (too_large(e)) return Error(413, o.too_large);
    return UploadError(&r, std::move(e), o.too_large);
  };
  if (r.content_length && *r.content_length > static_cast<std::uint64_t>(max)) {
    return fail(Error(413, o.too_large));
  }
  std::string boundary = MultipartBoundary(r.headers.Get("Content-Type"));
  if (boundary.empty()) {
    return fail(
        Wrap("上传解析失败: ", BadRequest("request Content-Type isn't multipart/form-data"), 400));
  }
  LimitReader limited(*r.body, max);
  MultipartReader parts(limited, boundary);
  // One budget for all other parts together and for what follows the closing boundary.
  std::int64_t others_bytes = 0;
  int others = 0;
  // The other parts: their text is kept (bounded by others_limit) and counted.
  auto other = [&](const PartHeader& h) -> Status {
    std::string value;
    char buf[16 * 1024];
    for (;;) {
      auto got = parts.Content().Read(buf, sizeof buf);
      if (!got) return Fail(got.error());
      if (*got == 0) break;
      others_bytes += static_cast<std::int64_t>(*got);
      if (others_bytes > o.others_limit) return Fail(Error(413, o.others_too_large));
      // Other file parts are read and counted but their content is dropped; just plain fields keep
      // their text.
      if (!h.filename) value.append(buf, *got);
    }
    if (!h.filename) out.values[h.field].push_back(std::move(value));
    return Ok();
  };
  for (;;) {
    if (others >= o.max_others) return fail(Error(400, o.too_many));
    auto next = parts.Next();
    if (!next) {
      if (too_large(next.error())) return fail(Error(413, o.too_large));
      return fail(body_error(Wrap("读取上传表单失败：", next.error(), 400)));
    }
    if (!*next) {
      if (!have_file) return fail(Error(400, o.missing));
      break;
    }
    const PartHeader& h = **next;
    // The first part with the right field and a non-empty file name is taken. A further one, or a
    // file input left empty, is handled as another part.
    if (!have_file && h.field == o.field && h.filename && !h.filename->empty()) {
      // This is the length of the whole body, so it is somewhat more than the file's own size; -1
      // tells the opener that the length is unknown.
      std::int64_t expected = r.content_length ? static_cast<std::int64_t>(*r.content_length) : -1;
      auto file = opener(h, expected);
      if (!file) return fail(file.error());
      // Noted before writing, because a later part or the rest of the body can still fail after
      // the PartFile is gone, and remove_file needs the folder and the name.
      out.path = file->path;
      out.folder = file->folder;
      out.file_name = file->name;
      out.name = h.BaseName();
      have_file = true;
      auto size = WritePart(parts, *file, o.limit);
      if (!size) {
        have_file = false;  // WritePart removed it
        Error e = size.error();
        if (too_large(e)) return fail(Error(413, o.too_large));
        // the body's own failures (framing, connection, stall) before the disk's
        if (e.Is(code::kTimeout) || e.Is(code::kNet)) return fail(body_error(std::move(e)));
        // Status 400 comes from broken framing in the form. What remains after this line is
        // treated as a fault of saving, which the route may word itself through map_error.
        if (e.status == 400) return fail(Wrap("读取上传表单失败：", std::move(e), 400));
        if (o.map_error) return fail(o.map_error(std::move(e)));
        return fail(UploadError(&r, Wrap("保存上传的文件失败：", std::move(e), 500), o.too_large));
      }
      out.size = *size;
      // Moved into the result so that the lease outlives the PartFile, which is destroyed at the
      // end of this round.
      out.lease = std::move(file->lease);
      continue;
    }
    ++others;
    if (auto st = other(h); !st) {
      Error e = st.error();
      // Both size errors have status 413, so the text tells the limit on the other parts from the
      // limit on the whole body.
      if (e.status == 413 && e.message == o.others_too_large) return fail(std::move(e));
      if (too_large(e)) return fail(Error(413, o.too_large));
      return fail(body_error(Wrap("读取上传表单失败：", std::move(e), 400)));
    }
  }
  // the epilogue, so the client is not cut off mid-send; it counts as other content
  char sink[16 * 1024];
  for (;;) {
    auto got = limited.Read(sink, sizeof sink);
    if (!got) {
      if (too_large(got.error())) return fail(Error(413, o.too_large));
      return fail(body_error(got.error()));
    }
    if (*got == 0) break;
    others_bytes += static_cast<std::int64_t>(*got);
    if (others_bytes > o.others_limit) return fail(Error(413, o.others_too_large));
  }
  if (r.upload) {
    // The watch ends once the body is in, so time the handler spends on the file afterwards does
    // not count as a stall.
    bool expired = r.upload->Stop();
    if (expired || r.ctx.Done()) {
      auto st = r.ctx.Err();
      return fail(st ? Error(408, std::string(kUploadIdleMsg)) : st.error());
    }
  } else if (r.ctx.Done()) {
    auto st = r.ctx.Err();
    return fail(st ? qv::Canceled() : st.error());
  }
  // An empty file is refused at the end, and fail deletes the one already created.
  if (out.size == 0) return fail(Error(400, o.empty));
  return out;
}

Error UploadError(const Request* r, Error e, const std::string& too_large) {
  // Comes first because a stall makes other things fail, and those errors would hide the cause. r
  // may be null, which skips this test.
  if (r && r->upload && r->upload->TimedOut()) return Error(408, std::string(kUploadIdleMsg));
  if (BodyTooLarge(e)) return Error(413, too_large);
  if (const Error* ns = e.Find(qv::code::kNoSpace)) {
    return Errorf(507, "接收上传文件的磁盘空间不足，请先腾出空间：{}", ns->message);
  }
  if (e.Is(kUnknownSpace)) {
    return Error(503, "暂时查不到接收上传文件所在磁盘的剩余空间，没有接收文件。请稍后重试");
  }
  if (e.Is(code::kTimeout)) return Error(408, std::string(kUploadIdleMsg));
  // Errors of other kinds keep their own status and text.
  return e;
}

Error TempNoSpaceError(const Error& no_space) {
  const Error* ns = no_space.Find(qv::code::kNoSpace);
  // Uses the message of the nested no-space error when there is one, so wording added around it is
  // left out; otherwise the error's own message serves.
  std::string text = ns ? ns->message : no_space.message;
  // Linux has no drive letters, so the message names no volume.
  return Errorf(507, "系统临时文件夹所在的磁盘空间不足，请先腾出空间：{}", text);
}

}  // namespace qv::web
