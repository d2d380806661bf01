#include "web/uploads.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "base/log.h"

namespace qv::web {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kUploadPaths = {
    "/api/world/upload", "/api/modcart/local", "/api/import/modpack", "/api/transfer/upload",
    "/api/toolbox/skin-pack/build"};

constexpr std::size_t kPartHeaderLimit = 16 * 1024;
constexpr std::size_t kValueLimit = 10 << 20;  // plain form fields, all together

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
  explicit FileReader(const fs::path& p) : f_(std::fopen(p.c_str(), "rb")) {}
  ~FileReader() override {
    if (f_) std::fclose(f_);
  }
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (!f_) return Fail(Internal("打开上传的临时文件失败").WithCode(qv::code::kIo));
    std::size_t got = std::fread(buf, 1, n, f_);
    if (got == 0 && std::ferror(f_)) {
      return Fail(Internal("读取上传的临时文件失败").WithCode(qv::code::kIo));
    }
    return got;
  }

 private:
  std::FILE* f_;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A parameter of a header value such as `form-data; name="a"; filename="b.zip"`.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view key) {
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
      while (j < value.size() && value[j] != '"') {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        val.push_back(value[j++]);
      }
      ++j;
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

class MultipartParser {
 public:
  MultipartParser(BodyReader& src, std::string boundary, const UploadEnv& env, Form& form)
      : src_(src), dash_("--" + boundary), delim_("\r\n--" + boundary), env_(env), form_(form) {}

  Status Run() {
    // preamble up to the first boundary
    for (;;) {
      auto pos = buf_.find(dash_);
      if (pos != std::string::npos) {
        buf_.erase(0, pos + dash_.size());
        break;
      }
      if (buf_.size() > dash_.size()) buf_.erase(0, buf_.size() - dash_.size());
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(BadRequest("multipart: NextPart: EOF"));
    }
    for (;;) {
      // after a boundary: "--" ends the form, CRLF starts a part
      if (auto st = Need(2); !st) return st;
      if (buf_.starts_with("--")) return Ok();
      std::size_t ws = 0;
      while (ws < buf_.size() && (buf_[ws] == ' ' || buf_[ws] == '\t')) ++ws;
      buf_.erase(0, ws);
      if (auto st = Need(2); !st) return st;
      if (!buf_.starts_with("\r\n")) return Fail(BadRequest("multipart: 边界后面的格式不对"));
      buf_.erase(0, 2);
      if (auto st = Part(); !st) return st;
    }
  }

 private:
  Result<bool> Fill() {
    char tmp[64 * 1024];
    auto got = src_.Read(tmp, sizeof tmp);
    if (!got) return Fail(got.error());
    if (*got == 0) return false;
    buf_.append(tmp, *got);
    return true;
  }
  Status Need(std::size_t n) {
    while (buf_.size() < n) {
      auto more = Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(BadRequest("multipart: NextPart: unexpected EOF"));
    }
    return Ok();
  }

  Status Part() {
    // headers
    std::string headers;
    if (auto st = Need(2); !st) return st;
    if (buf_.starts_with("\r\n")) {
      buf_.erase(0, 2);
    } else {
      for (;;) {
        auto end = buf_.find("\r\n\r\n");
        if (end != std::string::npos) {
          headers = buf_.substr(0, end);
          buf_.erase(0, end + 4);
          break;
        }
        if (buf_.size() > kPartHeaderLimit) return Fail(BadRequest("multipart: 分段头太大"));
        auto more = Fill();
        if (!more) return Fail(more.error());
        if (!*more) return Fail(BadRequest("multipart: NextPart: unexpected EOF"));
      }
    }
    std::string disposition, type;
    std::string_view rest = headers;
    while (!rest.empty()) {
      auto nl = rest.find("\r\n");
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(Trim(line.substr(0, colon)));
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value(Trim(line.substr(colon + 1)));
      if (name == "content-disposition") disposition = value;
      if (name == "content-type") type = value;
    }
    std::string field = HeaderParam(disposition, "name").value_or("");
    auto filename = HeaderParam(disposition, "filename");
    bool is_file = filename.has_value();
    FormFile file;
    std::string value;
    int fd = -1;
    if (is_file) {
      file.field = field;
      file.filename = fs::path(*filename).filename().string();
      file.content_type = type;
    }
    auto sink = [&](std::string_view data) -> Status {
      if (data.empty()) return Ok();
      if (!is_file) {
        values_total_ += data.size();
        if (values_total_ > kValueLimit) return Fail(BadRequest("multipart: message too large"));
        value.append(data);
        return Ok();
      }
      file.size += data.size();
      if (fd < 0 && mem_total_ + data.size() <= static_cast<std::uint64_t>(env_.mem_threshold)) {
        mem_total_ += data.size();
        file.data.append(data);
        return Ok();
      }
      if (fd < 0) {
        // Past the in-memory threshold this part goes to a spill file, with what it had so far.
        fs::path dir = env_.temp_dir.empty() ? fs::temp_directory_path() : env_.temp_dir;
        std::string tmpl = (dir / "quarvane-upload-XXXXXX").string();
        fd = ::mkstemp(tmpl.data());
        if (fd < 0) {
          return Fail(Errorf(500, "创建上传临时文件失败: {}", std::strerror(errno))
                          .WithCode(qv::code::kIo));
        }
        file.spill = tmpl;
        spill_paths_.push_back(file.spill);
        mem_total_ -= file.data.size();
        std::string had = std::move(file.data);
        file.data.clear();
        if (auto st = WriteFd(fd, had); !st) return st;
      }
      return WriteFd(fd, data);
    };
    Status result = Ok();
    for (;;) {
      auto pos = buf_.find(delim_);
      if (pos != std::string::npos) {
        result = sink(std::string_view(buf_).substr(0, pos));
        buf_.erase(0, pos + delim_.size());
        break;
      }
      if (buf_.size() > delim_.size()) {
        std::size_t emit = buf_.size() - delim_.size();
        result = sink(std::string_view(buf_).substr(0, emit));
        if (!result) break;
        buf_.erase(0, emit);
      }
      auto more = Fill();
      if (!more) {
        result = Fail(more.error());
        break;
      }
      if (!*more) {
        result = Fail(BadRequest("multipart: NextPart: unexpected EOF"));
        break;
      }
    }
    if (fd >= 0) ::close(fd);
    if (!result) return result;
    if (is_file) {
      form_.files.push_back(std::move(file));
    } else {
      form_.values[field].push_back(std::move(value));
    }
    return Ok();
  }

  static Status WriteFd(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf(500, "写入上传临时文件失败: {}", std::strerror(errno))
                        .WithCode(qv::code::kIo));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

 public:
  std::vector<fs::path> spill_paths_;

 private:
  BodyReader& src_;
  std::string dash_;
  std::string delim_;
  const UploadEnv& env_;
  Form& form_;
  std::string buf_;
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
    : under_(under), control_(control), idle_(idle), last_(Clock::now()) {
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
      auto left = idle_ - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_);
      if (left.count() <= 0) {
        expired_ = true;
        source_.request_stop();
        return Fail(Error(408, "上传空闲超时").WithCode(code::kTimeout));
      }
      if (control_) control_->SetReadTimeout(left);
    }
  }
  auto got = under_->Read(buf, n);
  std::lock_guard lock(mu_);
  if (stopped_) return got;
  if (!got && got.error().Is(code::kTimeout)) {
    expired_ = true;
    source_.request_stop();
  } else if (got && *got > 0) {
    last_ = Clock::now();
  }
  return got;
}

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
  if (r.upload) return [] {};
  if (r.version >= 10) w.Header().Set("Connection", "close");
  auto body = std::make_shared<UploadBody>(r.body, r.control, r.ctx, idle);
  r.upload = body;
  r.body = body.get();
  r.ctx = body->ctx();
  ReadControl* control = r.control;
  return [body, control] {
    body->Stop();
    body->Cancel();
    if (control) control->CutReading();
    body->form.reset();  // removes the spill files
  };
}

// ---------------------------------------------------------------------------------------------
// Forms

std::unique_ptr<BodyReader> FormFile::Open() const {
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

std::string Form::Value(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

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
  if (!b || b->empty() || b->size() > 70) return {};
  return *b;
}

Result<std::shared_ptr<Form>> ParseUpload(Request& r, std::int64_t limit,
                                          const std::string& too_large, const UploadEnv& env) {
  const std::int64_t max = limit + kFormSlack;
  auto finish = [&](Error e) -> Error {
    if (e.Is(qv::code::kNoSpace)) e = TempNoSpaceError(e);
    return UploadError(&r, std::move(e), too_large);
  };
  if (r.content_length && *r.content_length > static_cast<std::uint64_t>(max)) {
    return Fail(finish(SizeLimit(max)));
  }
  LimitReader limited(*r.body, max);
  BodyReader* src = &limited;
  std::unique_ptr<SpaceLease> lease;
  std::unique_ptr<LeaseReader> lease_reader;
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
    return Fail(finish(Wrap("上传解析失败: ",
                            BadRequest("request Content-Type isn't multipart/form-data"), 400)));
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
    r.upload->form = form;
  }
  return form;
}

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
    if (lease && (first || since >= kRecheckEvery)) {
      first = false;
      since = 0;
      if (auto st = lease->Recheck(); !st) {
        result = st;
        break;
      }
    }
    if (std::fwrite(buf.data(), 1, *got, dest) != *got) {
      result = Fail(Errorf(500, "写入文件失败: {}", std::strerror(errno)).WithCode(qv::code::kIo));
      break;
    }
    since += *got;
  }
  if (result && std::fflush(dest) != 0) {
    result = Fail(Errorf(500, "写入文件失败: {}", std::strerror(errno)).WithCode(qv::code::kIo));
  }
  if (result && r.ctx.Done()) result = r.ctx.Err();
  if (!result) return Fail(UploadError(&r, Wrap("", result.error(), 500), too_large));
  return Ok();
}

Error UploadError(const Request* r, Error e, const std::string& too_large) {
  if (r && r->upload && r->upload->TimedOut()) return Error(408, std::string(kUploadIdleMsg));
  if (BodyTooLarge(e)) return Error(413, too_large);
  if (const Error* ns = e.Find(qv::code::kNoSpace)) {
    return Errorf(507, "接收上传文件的磁盘空间不足，请先腾出空间：{}", ns->message);
  }
  if (e.Is(kUnknownSpace)) {
    return Error(503, "暂时查不到接收上传文件所在磁盘的剩余空间，没有接收文件。请稍后重试");
  }
  if (e.Is(code::kTimeout)) return Error(408, std::string(kUploadIdleMsg));
  return e;
}

Error TempNoSpaceError(const Error& no_space) {
  const Error* ns = no_space.Find(qv::code::kNoSpace);
  std::string text = ns ? ns->message : no_space.message;
  // Linux has no drive letters, so the message names no volume.
  return Errorf(507, "系统临时文件夹所在的磁盘空间不足，请先腾出空间：{}", text);
}

void SweepUploads(const fs::path& dir, std::chrono::hours max_age) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  auto now = fs::file_time_type::clock::now();
  for (const auto& entry : it) {
    std::error_code e2;
    if (entry.is_directory(e2) || e2) continue;
    auto mtime = entry.last_write_time(e2);
    if (e2) continue;
    if (now - mtime > max_age) fs::remove(entry.path(), e2);
  }
}

}  // namespace qv::web
