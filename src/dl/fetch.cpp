/*
 * Downloads files, or small bodies held in memory, from a list of addresses tried in order over
 * several rounds. A file download locks its destination, keeps what is there if it passes the
 * checks, and otherwise streams into a part file beside it while a second thread computes the
 * digests; the part replaces the destination only after length, minimum size and digests agree.
 * Delivery into a server folder runs the same download in a private folder first and then copies
 * the result in. Failed attempts are stored as JSON inside the final error, so that callers can
 * test each one later. The proxy bases are shared state guarded by one mutex.
 */
#include "base/json.h"
#include "base/syswords.h"
#include "dl/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <map>
#include <mutex>
#include <random>

#include <openssl/evp.h>

#include "atomicfile/atomicfile.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/pathlock.h"
#include "atomicfile/serverfolder.h"
#include "atomicfile/stream.h"
#include "base/brackets.h"

namespace qv::dl {
namespace fs = std::filesystem;
namespace {

// Rounds go over the whole address list, so two addresses get up to six attempts.
constexpr int kRounds = 3;
constexpr int kBytesRounds = 2;
constexpr std::int64_t kReadBuf = 256 * 1024;
constexpr std::int64_t kWritebackEvery = 32 << 20;

// Digests fed with the same bytes in one pass; only the ones asked for are computed.
class MultiHash {
 public:
  // A digest that isn't asked for keeps a null context, which Update skips and Final turns into an
  // empty string.
  MultiHash(bool sha1, bool sha256, bool md5) {
    if (sha1) Add(&s1_, EVP_sha1());
    if (sha256) Add(&s256_, EVP_sha256());
    if (md5) Add(&m5_, EVP_md5());
  }
  ~MultiHash() {
    for (EVP_MD_CTX* c : {s1_, s256_, m5_}) {
      if (c) EVP_MD_CTX_free(c);
    }
  }
  MultiHash(const MultiHash&) = delete;
  MultiHash& operator=(const MultiHash&) = delete;

  void Update(const void* p, size_t n) {
    for (EVP_MD_CTX* c : {s1_, s256_, m5_}) {
      if (c) EVP_DigestUpdate(c, p, n);
    }
  }
  std::string Sha1() { return Final(s1_); }
  std::string Sha256() { return Final(s256_); }
  std::string Md5() { return Final(m5_); }

 private:
  static void Add(EVP_MD_CTX** c, const EVP_MD* md) {
    *c = EVP_MD_CTX_new();
    EVP_DigestInit_ex(*c, md, nullptr);
  }
  // Finalizing ends the context, so each digest can be read once and only after the last Update.
  // The result is lower-case hex with two digits per byte: 0xAF becomes "af".
  static std::string Final(EVP_MD_CTX* c) {
    if (!c) return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(c, out, &n);
    static const char* kHex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      s += kHex[out[i] >> 4];
      s += kHex[out[i] & 15];
    }
    return s;
  }
  EVP_MD_CTX* s1_ = nullptr;
  EVP_MD_CTX* s256_ = nullptr;
  EVP_MD_CTX* m5_ = nullptr;
};

// Feeds the digests on a thread of its own, so that hashing overlaps with receiving and
// writing instead of adding to them. Chunks are copied into a small bounded set of buffers.
class HashPipe {
 public:
  explicit HashPipe(MultiHash& h) : h_(h) {
    // The thread starts in the constructor body, when the mutex, conditions and queue that Run
    // uses have already been constructed.
    worker_ = std::jthread([this] { Run(); });
  }
  ~HashPipe() { Finish(); }

  void Feed(std::span<const char> d) {
    std::unique_lock lock(mu_);
    // With 16 chunks waiting, the caller blocks here, so slow hashing slows the download down
    // instead of letting memory grow.
    room_.wait(lock, [&] { return queue_.size() < kDepth; });
    std::vector<char> buf;
    // A hashed chunk's buffer comes back through spare_ with its capacity, which saves an
    // allocation for most chunks of similar size.
    if (!spare_.empty()) {
      buf = std::move(spare_.back());
      spare_.pop_back();
    }
    buf.assign(d.begin(), d.end());
    queue_.push_back(std::move(buf));
    ready_.notify_one();
  }
  // Waits until every fed chunk is hashed.
  void Finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      ready_.notify_one();
    }
    // The joinable test lets Finish run twice: Attempt calls it before reading the digests, and
    // the destructor calls it again.
    if (worker_.joinable()) worker_.join();
  }

 private:
  static constexpr size_t kDepth = 16;
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      ready_.wait(lock, [&] { return !queue_.empty() || done_; });
      // The thread leaves only on an empty queue, even when done_ is set, so chunks fed before
      // Finish are all hashed.
      if (queue_.empty()) return;
      std::vector<char> buf = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      // Hashing runs without the lock so that Feed can go on queueing. The chunk has left the
      // queue and belongs to this thread, and order is kept because there is a single worker.
      lock.unlock();
      h_.Update(buf.data(), buf.size());
      lock.lock();
      spare_.push_back(std::move(buf));
    }
  }
  MultiHash& h_;
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<std::vector<char>> queue_;
  std::vector<std::vector<char>> spare_;
  bool done_ = false;
  std::jthread worker_;
};

// Only the wanted text is lowered, so got must already be lower case, as MultiHash returns it. A
// different length is a mismatch.
bool SameHex(const std::string& want, const std::string& got) {
  return want.size() == got.size() &&
         std::equal(want.begin(), want.end(), got.begin(),
                    [](char a, char b) { return std::tolower((unsigned char)a) == b; });
}

// Checks only the digests the request names and stops at the first mismatch. It finalizes the
// contexts, so all data must have been fed before and it can't be run twice on one MultiHash.
Status CheckDigests(const Request& req, MultiHash& h) {
  auto mismatch = [](const char* which) -> Status {
    // The plain checksum error stays as the cause, while the outer message adds which digest
    // failed.
    Error e = Wrap("", ErrChecksum());
    e.message = fmt::format("{}：{} 校验失败", e.cause->message, which);
    return Fail(std::move(e));
  };
  if (!req.sha1.empty() && !SameHex(req.sha1, h.Sha1())) return mismatch("SHA-1");
  if (!req.sha256.empty() && !SameHex(req.sha256, h.Sha256())) return mismatch("SHA-256");
  if (!req.md5.empty() && !SameHex(req.md5, h.Md5())) return mismatch("MD5");
  return Ok();
}

// True when the open file passes the checks.
bool Passes(const Request& req, int fd, std::int64_t& size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // An empty file doesn't count as a finished download, even with a min_size of 0.
  if (st.st_size == 0 || st.st_size < req.min_size) return false;
  size = static_cast<std::int64_t>(st.st_size);
  // With no digest to compare, the size test alone decides and the content isn't read.
  if (!req.HasHash()) return true;
  MultiHash h(!req.sha1.empty(), !req.sha256.empty(), !req.md5.empty());
  std::vector<char> buf(kReadBuf);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A read interrupted by a signal is tried again and doesn't count as an unreadable file.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  return CheckDigests(req, h).has_value();
}

// True when the destination already holds a file that passes the checks.
bool KeepExisting(const Request& req, std::int64_t& size) {
  std::error_code ec;
  auto st = fs::status(req.dest, ec);
  if (ec || !fs::exists(st) || fs::is_directory(st)) return false;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; Passes then turns away
  // whatever isn't a regular file.
  int fd = ::open(req.dest.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  bool ok = Passes(req, fd, size);
  ::close(fd);
  return ok;
}

// Follows the cause chain recursively, so a nested error comes back from ErrorFromJson with its
// causes.
nlohmann::json ErrorToJson(const Error& e) {
  nlohmann::json j = {{"message", e.message}, {"status", e.status}, {"code", e.code},
                      {"hint", e.hint}, {"data", e.data}};
  if (e.cause) j["cause"] = ErrorToJson(*e.cause);
  return j;
}

// Absent fields get defaults, such as status 500 and an empty message.
Error ErrorFromJson(const nlohmann::json& j) {
  Error e(j.value("status", 500), j.value("message", ""));
  e.code = j.value("code", "");
  e.hint = j.value("hint", "");
  if (j.contains("data")) e.data = j["data"];
  if (j.contains("cause")) e.cause = std::make_shared<const Error>(ErrorFromJson(j["cause"]));
  return e;
}

// The attempt errors travel with the failure so that AnyFailure can look at each of them.
Error FetchFail(std::string msg, const Error& last, const std::vector<Error>& all, int status) {
  Error e(status, std::move(msg));
  e.code = std::string(code::kFetchFailed);
  e.hint = last.hint;
  // The last error becomes the cause and lends its hint, while the full list goes into data as
  // "attempts", where AttemptErrors reads it back.
  e.cause = std::make_shared<const Error>(last);
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& a : all) arr.push_back(ErrorToJson(a));
  e.data = {{"attempts", std::move(arr)}};
  return e;
}

// A run of blanks is only remembered and written as one space before the next visible character,
// so leading and trailing blanks vanish: "  a \n b " becomes "a b".
std::string CollapseSpace(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

const char* StatusHint(int status) {
  if (status == 403) return "源站拒绝访问：可能是机器人防护、链接失效或没有权限";
  if (status == 404) return "该源没有这个文件";
  if (status >= 520 && status <= 524) return "源站故障或超时";
  if (status == 567) return "被源站 CDN 的机器人防护拦截";
  return nullptr;
}

struct UrlFail {
  std::string url;
  Error last;
};

// Builds the final message from the last error of each address. Needs at least one entry in fails,
// because the last entry supplies the cause.
Error Combined(const std::vector<UrlFail>& fails, const std::vector<Error>& all) {
  std::vector<std::string> lines;
  for (const auto& f : fails) {
    std::string reason = CollapseSpace(f.last.message);
    if (auto st = HttpStatusOf(f.last)) {
      if (const char* hint = StatusHint(*st)) reason += fmt::format("（{}）", hint);
    }
    std::string line = HostPart(f.url) + ": " + reason;
    // Two addresses on one host that failed for the same reason share a single line.
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "；" : "") + lines[i];
  return FetchFail("多次尝试后仍下载失败" + Bracketed(joined), fails.back().last, all, 502);
}

// Fetch returns such an error as it is after the first attempt that gives it, without trying
// further addresses or rounds.
bool StopsAtOnce(const Error& e) { return e.Is(qv::code::kNoSpace) || e.Is(diskguard::kUnknown); }

std::string RandomDigits() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  // One generator serves all threads, and its state must not be advanced by two at once.
  std::lock_guard lock(mu);
  return std::to_string(rng());
}

Error IoError(const std::string& what, int err) {
  return Errorf(500, "{}：{}", what, SystemWords(err)).WithCode(qv::code::kIo);
}

// One attempt of one address; the part file is removed on every way out unless moved in.
Status Attempt(const Context& ctx, const Progress& progress, const Request& req,
               const std::string& url, const Tuning& t) {
  fs::path dir = req.dest.parent_path();
  // A bare file name has no parent path, so the current folder is used. The part file goes into
  // the destination's own folder, which lets the final move stay within one file system.
  if (dir.empty()) dir = ".";
  diskguard::Options lo;
  lo.shared = true;
  lo.allow_unknown = true;
  lo.reserve = t.reserve;
  lo.query = t.free_space;
  auto lease = diskguard::Acquire(ctx, dir, lo);
  if (!lease) return Fail(lease.error());

  struct Part {
    fs::path path;
    int fd = -1;
    bool keep = false;
    // Runs on every return: it closes a descriptor still open and removes the part file unless
    // keep was set.
    ~Part() {
      if (fd >= 0) ::close(fd);
      if (!path.empty() && !keep) {
        std::error_code ec;
        fs::remove(path, ec);
      }
    }
  } part;
  std::unique_ptr<atomicfile::FdWriter> file_writer;
  std::unique_ptr<atomicfile::Writer> writer;
  MultiHash hash(!req.sha1.empty(), !req.sha256.empty(), !req.md5.empty());
  // Declared after hash so that it is destroyed first; its destructor joins the worker before the
  // digests it writes to are freed, on early returns too.
  std::optional<HashPipe> pipe;
  if (req.HasHash()) pipe.emplace(hash);
  std::int64_t bytes = 0, declared = -1, synced = 0;

  Sink sink;
  sink.on_headers = [&](const HttpResponse& resp) -> Status {
    // Any other status is refused before a part file exists, so an error page isn't written to
    // disk.
    if (resp.status != 200) return Fail(HttpStatusError(resp.status));
    declared = resp.content_length;
    // A missing length is passed on as 0 bytes.
    if (auto st = (*lease)->Check(declared > 0 ? declared : 0); !st) return st;
    for (int i = 0; i < 16 && part.fd < 0; ++i) {
      part.path = dir / (".quarvane-download-" + RandomDigits() + ".part");
      part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      // Only a name already taken is worth another random try; O_EXCL reports that as EEXIST. Any
      // other error would come back the same way, so it ends the attempt.
      if (part.fd < 0 && errno != EEXIST) {
        // Saved at once, since later calls may change errno.
        int err = errno;
        part.path.clear();
        return Fail(IoError("创建临时文件失败", err));
      }
    }
    if (part.fd < 0) return Fail(IoError("创建临时文件失败", EEXIST));
    file_writer = std::make_unique<atomicfile::FdWriter>(part.fd);
    writer = (*lease)->Writer(*file_writer);
    return Ok();
  };
  sink.on_data = [&](std::span<const char> d) -> Status {
    // The writer is created by on_headers, so body data arriving before it has nowhere to go.
    if (!writer) return Fail(Internal("响应还没开始就收到了内容"));
    auto w = writer->Write(d);
    // A chunk is hashed and counted only after it was written, so bytes never includes data that
    // failed to reach the file.
    if (!w.ok()) return Fail(std::move(*w.err));
    if (pipe) pipe->Feed(d);
    bytes += static_cast<std::int64_t>(d.size());
    if (bytes - synced >= kWritebackEvery) {
      // Start writing back what is there, so the flush before the final move finds little left.
      ::sync_file_range(part.fd, synced, bytes - synced, SYNC_FILE_RANGE_WRITE);
      synced = bytes;
    }
    if (progress) progress(bytes, declared);
    return Ok();
  };

  HttpRequest hr;
  hr.url = url;
  hr.idle = t.idle;
  auto client = req.client ? req.client : SharedClient();
  auto resp = client->Stream(ctx, hr, sink);
  Status close_st = Ok();
  if (part.fd >= 0) {
    int fd = part.fd;
    // Clearing the descriptor first keeps the destructor from closing the same number again, which
    // another thread may have reused by then.
    part.fd = -1;
    if (::close(fd) != 0) close_st = Fail(IoError("写入临时文件失败", errno));
  }
  // The transfer's own error is reported ahead of a close error, because it says why the download
  // failed.
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(HttpStatusError(resp->status));
  if (part.path.empty()) return Fail(Internal("下载没有得到文件内容"));
  if (!close_st) return close_st;
  // A length of 0 or less is taken as not declared and isn't compared. With 1000 declared and 900
  // received, the attempt fails.
  if (declared > 0 && declared != bytes) {
    return Fail(Errorf(502, "下载不完整 ({}/{} 字节)", bytes, declared));
  }
  // Catches a short error page that a source sends with status 200.
  if (bytes < req.min_size) {
    return Fail(Errorf(502, "文件过小 ({} 字节)，疑似为错误页面", bytes));
  }
  // Must come before CheckDigests: the worker may still be updating the contexts that the check
  // finalizes.
  if (pipe) pipe->Finish();
  if (auto st = CheckDigests(req, hash); !st) return st;
  if (auto st = atomicfile::Replace(part.path, req.dest); !st) return st;
  // Set only once the move has succeeded, so a failed Replace still gets its part file removed.
  part.keep = true;
  return Ok();
}

// The download-proxy bases: the built-in pair unless QUARVANE_DOWNLOAD_PROXIES gives others
// (comma-separated; set but empty turns the proxies off).
struct GhBases {
  std::vector<std::string> bases;
  GhBases() {
    const char* env = std::getenv("QUARVANE_DOWNLOAD_PROXIES");
    // An unset variable is null and gives the built-in pair, while an empty one goes on to the
    // loop, which adds nothing.
    if (!env) {
      bases = {"https://ghfast.top/", "https://gh-proxy.com/"};
      return;
    }
    std::string_view rest = env;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string b(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!b.empty() && b.front() == ' ') b.erase(b.begin());
      while (!b.empty() && b.back() == ' ') b.pop_back();
      if (b.empty()) continue;
      // GHMirrors puts the whole address straight after the base, so a slash has to stand between
      // them. For example, "a, b/" gives the bases "a/" and "b/".
      if (b.back() != '/') b += '/';
      bases.push_back(std::move(b));
    }
  }
};
std::mutex gh_mu;
// Built on first use, which is when the environment is read; later changes to the variable have no
// effect. Callers hold gh_mu for as long as they use the bases.
GhBases& Gh() {
  static GhBases g;
  return g;
}

}  // namespace

// The error's own status is 502, as the fault lies with the source; the source's status is kept in
// data, where HttpStatusOf finds it.
Error HttpStatusError(int status) {
  Error e = Errorf(502, "HTTP {}", status).WithCode(code::kHttpStatus);
  e.data = {{"status", status}};
  return e;
}

std::optional<int> HttpStatusOf(const Error& err) {
  const Error* e = err.Find(code::kHttpStatus);
  if (!e || !e->data.is_object() || !e->data.contains("status")) return std::nullopt;
  return e->data["status"].get<int>();
}

Error ErrChecksum() { return Error(502, "哈希校验失败").WithCode(code::kChecksum); }

std::string HostPart(std::string_view url) {
  auto p = url.find("://");
  if (p == std::string_view::npos) return std::string(url);
  auto rest = url.substr(p + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

// Rebuilds the errors stored by FetchFail, in the order the attempts failed. An error without that
// list gives an empty result.
std::vector<Error> AttemptErrors(const Error& err) {
  std::vector<Error> out;
  const Error* f = err.Find(code::kFetchFailed);
  if (!f || !f->data.is_object() || !f->data.contains("attempts")) return out;
  for (const auto& j : f->data["attempts"]) out.push_back(ErrorFromJson(j));
  return out;
}

// Asks about the outer error first and then about each attempt, so a checksum failure early on is
// found even when the last attempt failed differently.
bool AnyFailure(const Error& err, const std::function<bool(const Error&)>& pred) {
  if (pred(err)) return true;
  for (const auto& e : AttemptErrors(err)) {
    if (pred(e)) return true;
  }
  return false;
}

Status Fetch(const Context& ctx, const Progress& progress, const Request& req) {
  return Fetch(ctx, progress, req, Tuning{});
}

Status Fetch(const Context& ctx, const Progress& progress, const Request& req, const Tuning& t) {
  // Taken before the look at the existing file, so a second caller for the same destination waits
  // and then finds the first one's finished download. Release gives the lock back on every return
  // below.
  auto unlock = atomicfile::LockPathContext(ctx, req.dest);
  if (!unlock) return Fail(unlock.error());
  struct Release {
    atomicfile::Unlock u;
    ~Release() { u(); }
  } release{*unlock};

  // Also protects the end of the function, where Combined needs at least one failed address.
  if (req.urls.empty()) return Fail(BadRequest("没有可用下载源"));

  std::int64_t size = 0;
  if (KeepExisting(req, size)) {
    if (progress) progress(size, size);
    return Ok();
  }

  std::error_code ec;
  if (!req.dest.parent_path().empty()) {
    fs::create_directories(req.dest.parent_path(), ec);
    if (ec) {
      return Fail(
          Errorf(500, "创建文件夹「{}」失败：{}", req.dest.parent_path().string(), SystemWords(ec))
              .WithCode(qv::code::kIo));
    }
  }

  // This list holds every recorded failure in order, while fails holds one entry per address with
  // its latest error.
  std::vector<Error> all;
  std::vector<UrlFail> fails;
  auto canceled = [&]() -> Status {
    // The sleep can stop before the context reports an error, and then a plain cancellation stands
    // in for it.
    Error ce = ctx.Err() ? Canceled() : ctx.Err().error();
    // With earlier failures, the cancellation keeps its message and status but carries the
    // attempts along; without any, it is returned bare.
    if (all.empty()) return Fail(ce);
    return Fail(FetchFail(ce.message, ce, all, ce.status));
  };
  for (int round = 1; round <= kRounds; ++round) {
    if (round > 1) {
      // The wait grows with the round: one round_wait before the second, two before the third.
      if (!ctx.SleepFor((round - 1) * t.round_wait)) return canceled();
    }
    for (size_t i = 0; i < req.urls.size(); ++i) {
      const std::string& url = req.urls[i];
      auto st = Attempt(ctx, progress, req, url, t);
      if (st) return Ok();
      Error err = st.error();
      if (StopsAtOnce(err)) return Fail(std::move(err));
      // Tested before the error is recorded, so a failure brought about by the cancellation itself
      // isn't listed as an attempt.
      if (ctx.Done()) return canceled();
      all.push_back(err);
      auto it = std::find_if(fails.begin(), fails.end(), [&](const UrlFail& f) { return f.url == url; });
      if (it == fails.end()) {
        fails.push_back({url, err});
      } else {
        // A later round replaces the address's error, so the summary shows its most recent reason.
        it->last = err;
      }
      // True only for the last address of the last round; no retry follows it, so on_retry stays
      // silent.
      bool final_attempt = round == kRounds && i + 1 == req.urls.size();
      if (req.on_retry && !final_attempt) req.on_retry(HostPart(url), err);
    }
  }
  return Fail(Combined(fails, all));
}

Status FetchInto(const Context& ctx, const Progress& progress, Request req,
                 const atomicfile::ServerFolder& sf, std::string_view rel,
                 const std::filesystem::path& own_dir, const Tuning& t) {
  // Locks the final place in the server folder. Fetch below locks its own randomly named file, so
  // the two locks are on different paths.
  auto unlock = atomicfile::LockPathContext(ctx, sf.PathOf(rel));
  if (!unlock) return Fail(unlock.error());
  struct Release {
    atomicfile::Unlock u;
    ~Release() { u(); }
  } release{*unlock};
  if (req.urls.empty()) return Fail(BadRequest("没有可用下载源"));
  // Read through the door: a link at the name that leads out is not looked into, and is
  // replaced by the download below rather than written through.
  if (auto held = sf.OpenRead(rel)) {
    std::int64_t size = 0;
    // A file that already passes is kept, and the progress callback is told its full size as both
    // values.
    if (Passes(req, held->Get(), size)) {
      if (progress) progress(size, size);
      return Ok();
    }
  }
  std::error_code ec;
  fs::create_directories(own_dir, ec);
  if (ec) {
    return Fail(Errorf(500, "创建文件夹「{}」失败：{}", own_dir.string(),
                       atomicfile::WhyUnreadable(ec.value()))
                    .WithCode(qv::code::kIo));
  }
  // The random name lets several downloads share own_dir without meeting on one file.
  req.dest = own_dir / ("into-" + RandomDigits() + ".download");
  // Declared after release, so the private copy is removed while the lock is still held, on
  // success as well as failure. It refers to req.dest, which must not change from here on.
  struct Gone {
    const fs::path& p;
    ~Gone() {
      std::error_code e;
      fs::remove(p, e);
    }
  } gone{req.dest};
  // Size and digests are checked in here, so the copy step below starts from a file that has
  // passed.
  if (auto st = Fetch(ctx, progress, req, t); !st) return st;
  atomicfile::Fd in(::open(req.dest.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return Fail(IoError("打开下载好的文件", errno));
  const std::string_view r = rel;
  // Only a name with a slash needs folders made first: "mods/a.jar" asks for "mods", and "a.jar"
  // for none.
  if (auto slash = r.rfind('/'); slash != std::string_view::npos) {
    if (auto st = sf.MakeDirs(r.substr(0, slash)); !st) {
      return Fail(atomicfile::WriteFaultOf(st.error(), sf, r.substr(0, slash), true));
    }
  }
  if (auto st = sf.CopyIn(in.Get(), rel, 0644, true); !st) {
    return Fail(atomicfile::WriteFaultOf(st.error(), sf, rel));
  }
  return Ok();
}

Result<std::string> FetchBytes(const Context& ctx, const std::vector<std::string>& urls) {
  return FetchBytes(ctx, urls, BytesOptions{});
}

Result<std::string> FetchBytes(const Context& ctx, const std::vector<std::string>& urls,
                               const BytesOptions& opt) {
  // An empty list has to stop here, because the last line reads an error that only a tried address
  // can set.
  if (urls.empty()) return Fail(BadRequest("没有可用下载源"));
  auto client = opt.client ? opt.client : SharedClient();
  std::optional<Error> last;
  // Two passes with no pause between them, so three addresses give at most six requests.
  for (int round = 0; round < kBytesRounds; ++round) {
    for (const auto& url : urls) {
      HttpRequest hr;
      hr.url = url;
      hr.timeout = opt.attempt_timeout;
      hr.headers = {{"Accept", "application/json, text/html;q=0.9, */*;q=0.8"}};
      auto r = client->Do(ctx, hr, opt.max_body);
      Status st = Ok();
      if (!r) {
        st = Fail(r.error());
      } else if (r->status != 200) {
        st = Fail(HttpStatusError(r->status));
      } else {
        // The first 200 response ends the search, and its body is moved out without a look at the
        // content.
        return std::move(r->body);
      }
      // Once the context is done, its own error is returned in place of the request's, and no
      // further address is tried.
      if (ctx.Done()) return Fail(ctx.Err().error());
      last = Wrap(HostPart(url) + ": ", st.error());
    }
  }
  return Fail(std::move(*last));
}

Result<nlohmann::json> FetchJSON(const Context& ctx, const std::vector<std::string>& urls) {
  return FetchJSON(ctx, urls, BytesOptions{});
}

Result<nlohmann::json> FetchJSON(const Context& ctx, const std::vector<std::string>& urls,
                                 const BytesOptions& opt) {
  auto body = FetchBytes(ctx, urls, opt);
  if (!body) return Fail(body.error());
  auto j = ParseJsonOrDiscarded(*body, body->size());
  // Invalid JSON ends the call here; the remaining addresses aren't tried, since FetchBytes has
  // already accepted this body.
  if (j.is_discarded()) return Fail(Error(502, "解析 JSON 失败：内容不是有效的 JSON"));
  if (!opt.keys.empty()) MatchKeys(j, opt.keys);
  return j;
}

// Renames object keys at every depth to the spelling given in keys when they differ only in case:
// with "assetIndex" in keys, "AssetIndex" is renamed. Other keys stay as they are.
void MatchKeys(nlohmann::json& doc, const std::vector<std::string>& keys) {
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::map<std::string, std::string> canon;
  // Of two given keys that differ only in case, emplace keeps the first.
  for (const auto& k : keys) canon.emplace(lower(k), k);
  // A list of values still to visit replaces recursion, so deep nesting doesn't use up the call
  // stack.
  std::vector<nlohmann::json*> todo = {&doc};
  while (!todo.empty()) {
    nlohmann::json* j = todo.back();
    todo.pop_back();
    if (j->is_array()) {
      for (auto& e : *j) todo.push_back(&e);
    } else if (j->is_object()) {
      // Renames are collected first and applied after the loop, because erasing a key during it
      // would invalidate the iterator standing on it.
      std::vector<std::pair<std::string, std::string>> renames;
      for (auto it = j->begin(); it != j->end(); ++it) {
        auto c = canon.find(lower(it.key()));
        // A key already in the wanted spelling wins: if the object has it, the other spellings
        // keep their names.
        if (c != canon.end() && c->second != it.key() && !j->contains(c->second))
          renames.emplace_back(it.key(), c->second);
      }
      for (const auto& [from, to] : renames) {
        if (j->contains(to)) continue;  // two spellings of one key: the first one read wins
        (*j)[to] = std::move((*j)[from]);
        j->erase(from);
      }
      // Children are queued only after the renames, as a pointer taken earlier could refer to a
      // slot that has since been moved from and erased.
      for (auto& [k, v] : j->items()) todo.push_back(&v);
    }
  }
}

// Gives one address per proxy base, in order, with the plain address last as the fallback. With no
// bases, the plain address is the only entry.
std::vector<std::string> GHMirrors(const std::string& url) {
  std::lock_guard lock(gh_mu);
  std::vector<std::string> out;
  for (const auto& b : Gh().bases) out.push_back(b + url);
  out.push_back(url);
  return out;
}

// Replaces all current bases, including those from the environment. Empty arguments are left out,
// so two empty ones turn the proxies off. No slash is added here, so each base must bring its own.
void SetGHMirrorBases(std::string first, std::string second) {
  std::lock_guard lock(gh_mu);
  Gh().bases.clear();
  for (auto* b : {&first, &second}) {
    if (!b->empty()) Gh().bases.push_back(std::move(*b));
  }
}

}  // namespace qv::dl
