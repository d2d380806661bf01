/*
 * Writes a ZIP archive front to back, without seeking, while worker threads compress pieces of the
 * entries side by side. Each added entry is cut into pieces that go both to the workers' job queue
 * and to an ordered item queue, between a header item and an end item. The calling thread takes
 * items from the front, waits for each piece and writes it, so the output order does not depend on
 * which worker is quicker. Finish must come last: it drains the queue and writes the central
 * directory. The first write or compression error is kept and stops all further output.
 */
#include "inst/zipstream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/syswords.h"
#include "base/utf8.h"

namespace qv::inst {
namespace {

// Deflate cannot refer back further than this, so a longer dictionary would gain nothing.
constexpr size_t kDict = 32 * 1024;
// Both the largest 32-bit value and the ZIP64 mark for "look in the extra field", so a real value
// equal to it must go to ZIP64 as well.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMadeByUnix = 3;

// ZIP numbers are little-endian: 0x0102 is written as 02 01.
void Put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Sizes in the data descriptor, and the UTF-8 flag on every name that is UTF-8. A name on disk
// that is not (a file another system wrote in GBK) is stored as its bytes without the flag, as
// Windows tools store theirs: flagged, readers refuse the whole archive as inconsistent.
uint16_t Flags(std::string_view name) { return utf8::Valid(name) ? 0x0808 : 0x0008; }

// One piece of one file, deflated on a worker.
struct Piece {
  std::string in;
  // Kept apart from the input, which the worker empties before PopFront needs the length for the
  // CRC and the sizes.
  size_t in_size = 0;
  bool store = false;  // the entry is stored: only the CRC is computed
  std::string dict;  // the 32 KiB before the piece, for the compression to refer back to
  bool last = false;
  std::string out;
  uint32_t crc = 0;
  // Set after the output, CRC and error are in place; waiting on the future is what lets the
  // calling thread read them without a lock.
  std::promise<void> done;
  std::shared_future<void> ready;
  std::optional<Error> err;
};

// Sizes a buffer that is about to be overwritten, without clearing it first.
void SizeFor(std::string& s, size_t n) {
  // The bytes are indeterminate until written, so callers cut the string to what they filled.
  s.resize_and_overwrite(n, [](char*, size_t k) { return k; });
}

// DOS time and date fields of a Unix time in local time; years before 1980 become 1980-01-01.
std::pair<uint16_t, uint16_t> DosTime(std::time_t t) {
  if (t == 0) return {0, 0};
  std::tm tm{};
  localtime_r(&t, &tm);
  if (tm.tm_year < 80) return {0, static_cast<uint16_t>((1 << 5) | 1)};
  // The year field has 7 bits counted from 1980, so 2107 (tm_year 207) is the last it can hold.
  if (tm.tm_year > 207) tm.tm_year = 207;
  // Seconds are kept in steps of two: 13:45:30 gives 26624 + 1440 + 15 = 28079, and 13:45:31 gives
  // the same.
  auto time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  auto date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return {time, date};
}

// The Info-ZIP extended timestamp with the modification time alone (same form in the local
// header and the central directory).
void PutTimestamp(std::string& b, std::time_t t) {
  // Tag, length, flag and time make 2 + 2 + 1 + 4 = 9 bytes, the 9 that the extra lengths count
  // for a timestamp.
  Put16(b, 0x5455);
  Put16(b, 5);
  b.push_back(1);
  Put32(b, static_cast<uint32_t>(t));
}

// Raw stored blocks; the stream is byte aligned between pieces (sync flush), so they may
// follow any earlier piece.
std::string Stored(std::string_view in, bool last) {
  std::string out;
  out.reserve(in.size() + 5 * (in.size() / 65535 + 1));
  size_t pos = 0;
  // Runs once even for empty input, so an empty last piece still yields a final block. 70000 bytes
  // become blocks of 65535 and 4465, 70010 bytes with the two 5-byte headers.
  do {
    size_t n = std::min<size_t>(65535, in.size() - pos);
    bool final_block = last && pos + n == in.size();
    out.push_back(final_block ? 1 : 0);
    Put16(out, static_cast<uint16_t>(n));
    Put16(out, static_cast<uint16_t>(~n & 0xFFFF));
    out.append(in.substr(pos, n));
    pos += n;
  } while (pos < in.size());
  return out;
}

}  // namespace

struct ZipStreamWriter::Impl {
  // Filled in stages: AddEntry sets the name and options, PopFront the offset, CRC and sizes. Kept
  // until Finish, since the central directory repeats it all.
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t csize = 0;
    uint64_t usize = 0;
    uint64_t offset = 0;
    bool zip64 = false;  // sizes in ZIP64 fields (decided before the data, from the file's size)
    uint16_t method = 8;
    std::time_t mtime = 0;  // 0: none
    uint32_t mode = 0644;   // permission bits of a regular file
    std::string extra;      // the caller's extra fields
  };
  // Headers and descriptors queue up with the data because their offsets and sums are known only
  // when everything before them is written.
  struct Item {
    enum Kind { kHeader, kData, kEnd } kind;
    // An index, because the vector of entries may move as it grows.
    size_t entry = 0;
    std::shared_ptr<Piece> piece;
  };

  atomicfile::Writer& out;
  Context ctx;
  int level;
  size_t max_inflight;
  std::vector<Entry> entries;
  std::deque<Item> items;
  size_t inflight = 0;
  // Bytes written so far, counted from the start of this archive; the offsets in the directory
  // come from it.
  uint64_t offset = 0;
  std::optional<Error> err;
  bool finished = false;
  uint64_t zip64_from = ZipStreamWriter::kZip64From;

  // Guards jobs and stopping alone. The items, entries, offset and error belong to the calling
  // thread.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Piece>> jobs;
  bool stopping = false;
  std::vector<std::jthread> workers;

  Impl(atomicfile::Writer& o, const Context& c, int threads, int lvl) : out(o), ctx(c), level(lvl) {
    // hardware_concurrency may be 0 when unknown, which gives 1 worker; 16 cores give 4.
    if (threads <= 0) {
      threads = static_cast<int>(std::max(1u, std::min(4u, std::thread::hardware_concurrency())));
    }
    // Bounds the memory: with 4 workers 9 pieces may be in flight, and submitting a tenth makes
    // the caller write from the front until 9 are left.
    max_inflight = static_cast<size_t>(threads) * 2 + 1;
    for (int i = 0; i < threads; ++i) workers.emplace_back([this] { Work(); });
  }

  // Workers finish the queued jobs before they quit, but nothing more is written. The flag must be
  // set before the join, or they would wait forever.
  ~Impl() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    cv.notify_all();
    workers.clear();  // joins
  }

  void Work() {
    z_stream zs{};
    // Negative window bits give raw deflate without the zlib header, as ZIP wants. Each worker
    // reuses its one stream for piece after piece.
    bool init = deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    for (;;) {
      std::shared_ptr<Piece> p;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stopping || !jobs.empty(); });
        // Awake with no jobs means stopping.
        if (jobs.empty()) break;
        p = std::move(jobs.front());
        jobs.pop_front();
      }
      if (!init) {
        p->err = Internal("压缩器初始化失败");
      } else {
        Deflate(zs, *p);
      }
      // Reached after a failure too; otherwise PopFront would wait forever for the piece.
      p->done.set_value();
    }
    if (init) deflateEnd(&zs);
  }

  void Deflate(z_stream& zs, Piece& p) {
    // Taken over the uncompressed bytes, so before the input is moved away or freed.
    p.crc =
        static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(p.in.data()), p.in.size()));
    if (p.store) {
      p.out = std::move(p.in);
      std::string().swap(p.in);
      return;
    }
    // The reset comes first: it drops the state of the previous piece, which may be from another
    // entry, and the dictionary must be set before any input is deflated.
    deflateReset(&zs);
    if (!p.dict.empty())
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(p.dict.data()),
                           static_cast<uInt>(p.dict.size()));
    // The bound is meant for a single finishing call; the extra bytes leave room for the sync
    // flush, and the loop below grows the buffer if it still falls short.
    SizeFor(p.out, deflateBound(&zs, p.in.size()) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(p.in.data());
    zs.avail_in = static_cast<uInt>(p.in.size());
    zs.next_out = reinterpret_cast<Bytef*>(p.out.data());
    zs.avail_out = static_cast<uInt>(p.out.size());
    // A sync flush ends on a byte boundary without closing the stream, so the next piece's output
    // can simply be appended. Only the last piece closes it.
    int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) {
        p.err = Internal("压缩数据失败");
        return;
      }
      // With a full output buffer the flush may still have bytes pending, so used-up input alone
      // does not end the loop.
      if (p.last ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out > 0)) break;
      if (zs.avail_out == 0) {
        size_t used = p.out.size();
        // Growing may move the buffer, hence the output pointer is set again behind the bytes
        // already made.
        p.out.resize(used * 2);
        zs.next_out = reinterpret_cast<Bytef*>(p.out.data() + used);
        zs.avail_out = static_cast<uInt>(p.out.size() - used);
      }
    }
    p.out.resize(p.out.size() - zs.avail_out);
    // Data that does not compress is stored instead when that is shorter. The next piece's
    // dictionary still fits, since the reader's window holds the same raw bytes either way.
    size_t stored = p.in.size() + 5 * (p.in.size() / 65535 + 1);
    if (p.out.size() > stored) p.out = Stored(p.in, p.last);
    std::string().swap(p.in);
    std::string().swap(p.dict);
  }

  // Does nothing after an error. A partial write still moves the offset by what was taken.
  void Emit(std::string_view bytes) {
    if (err) return;
    auto r = out.Write(std::span<const char>(bytes.data(), bytes.size()));
    if (!r.ok()) err = *r.err;
    offset += r.n;
  }

  // The piece belongs to the entry added last, so the entry must be pushed before its first piece.
  void Submit(std::shared_ptr<Piece> p) {
    p->ready = p->done.get_future().share();
    {
      std::lock_guard lk(mu);
      jobs.push_back(p);
    }
    cv.notify_one();
    items.push_back({Item::kData, entries.size() - 1, std::move(p)});
    ++inflight;
    while (inflight > max_inflight) PopFront();
  }

  // Handles the oldest item on the calling thread and blocks if its piece is not ready yet.
  void PopFront() {
    Item it = std::move(items.front());
    items.pop_front();
    Entry& e = entries[it.entry];
    switch (it.kind) {
      case Item::kHeader: {
        e.offset = offset;
        std::string h;
        Put32(h, 0x04034b50);
        Put16(h, e.zip64 ? 45 : 20);
        Put16(h, Flags(e.name));
        Put16(h, e.method);
        auto [dtime, ddate] = DosTime(e.mtime);
        Put16(h, dtime);
        Put16(h, ddate);
        // CRC and sizes are not known yet; the flag bit set in Flags says they follow the data.
        Put32(h, 0);
        Put32(h, e.zip64 ? kMax32 : 0);
        Put32(h, e.zip64 ? kMax32 : 0);
        Put16(h, static_cast<uint16_t>(e.name.size()));
        // Must equal the bytes appended below: 20 for ZIP64 (2 + 2 + 8 + 8), 9 for the timestamp,
        // then the caller's own.
        Put16(h, static_cast<uint16_t>((e.zip64 ? 20 : 0) + (e.mtime ? 9 : 0) + e.extra.size()));
        h += e.name;
        if (e.zip64) {
          // The sizes follow in the 64-bit data descriptor; the extra field says so.
          Put16(h, 0x0001);
          Put16(h, 16);
          Put64(h, 0);
          Put64(h, 0);
        }
        if (e.mtime) PutTimestamp(h, e.mtime);
        h += e.extra;
        Emit(h);
        break;
      }
      case Item::kData: {
        it.piece->ready.wait();
        --inflight;
        if (it.piece->err && !err) err = *it.piece->err;
        Emit(it.piece->out);
        // Joins the CRCs of neighbouring parts without reading the data again; this needs the
        // length of the second part.
        e.crc = static_cast<uint32_t>(
            crc32_combine(e.crc, it.piece->crc, static_cast<z_off_t>(it.piece->in_size)));
        e.csize += it.piece->out.size();
        e.usize += it.piece->in_size;
        break;
      }
      case Item::kEnd: {
        std::string d;
        Put32(d, 0x08074b50);
        Put32(d, e.crc);
        // The width must match what the header announced, or a reader would misplace everything
        // after it.
        if (e.zip64) {
          Put64(d, e.csize);
          Put64(d, e.usize);
        } else {
          Put32(d, static_cast<uint32_t>(e.csize));
          Put32(d, static_cast<uint32_t>(e.usize));
        }
        Emit(d);
        break;
      }
    }
  }
};

ZipStreamWriter::ZipStreamWriter(atomicfile::Writer& out, const Context& ctx, int threads,
                                 int level)
    : impl_(std::make_unique<Impl>(out, ctx, threads, level)) {}

ZipStreamWriter::~ZipStreamWriter() = default;

// Call it before adding entries: it decides which become ZIP64, and also where one that did not is
// refused.
void ZipStreamWriter::SetZip64From(uint64_t bytes) { impl_->zip64_from = bytes; }

namespace {

// Reads until the buffer is full or the file ends.
Result<size_t> ReadFull(int fd, char* buf, size_t n) {
  // A count below n means the end of the file. AddEntry relies on this, so a short read must not
  // be returned early.
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf(500, "读取文件失败：{}", SystemWords(errno)).WithCode(code::kIo));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

Status ZipStreamWriter::AddFile(std::string_view name, const std::filesystem::path& file) {
  return AddFile(name, file, ZipEntryOptions{});
}

Status ZipStreamWriter::AddFile(std::string_view name, const std::filesystem::path& file,
                                const ZipEntryOptions& opt) {
  Impl& m = *impl_;
  if (m.finished) return Fail(Internal("压缩包已经写完了"));
  if (m.err) return Fail(*m.err);
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return Fail(Errorf(500, "打不开文件 {}：{}", file.string(), SystemWords(errno))
                    .WithCode(errno == ENOENT ? code::kNotFound : code::kIo));
  // Closes the descriptor on every return; AddFd leaves it open for its caller.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  return AddFd(name, fd, file.string(), opt);
}

Status ZipStreamWriter::AddFd(std::string_view name, int fd, std::string_view label,
                              const ZipEntryOptions& opt) {
  Impl& m = *impl_;
  if (m.finished) return Fail(Internal("压缩包已经写完了"));
  if (m.err) return Fail(*m.err);
  struct stat st {};
  bool known = fstat(fd, &st) == 0;
  // An unknown size is taken as a full piece, which skips the small-file path and gives the full
  // buffer.
  uint64_t size = known ? static_cast<uint64_t>(st.st_size) : kPiece;
  bool large = known && size >= m.zip64_from;
  ZipEntryOptions o = opt;
  // A mode of 0 asks for the file's own permission bits.
  if (o.mode == 0 && known) o.mode = static_cast<uint32_t>(st.st_mode & 07777);
  if (known && S_ISREG(st.st_mode) && size < kPiece) {
    // A small file is read whole and kept only when nothing wrote to it meanwhile; one that
    // changed under the read is read again, so the entry is one state of the file, not halves
    // of two.
    // Read by position, so the descriptor stays where it was for the streamed read below.
    const off_t start = lseek(fd, 0, SEEK_CUR);
    std::string data;
    for (int attempt = 0;; ++attempt) {
      // One byte more than measured: if it gets filled, the file has grown.
      SizeFor(data, static_cast<size_t>(size) + 1);
      size_t got = 0;
      while (got < data.size()) {
        // A descriptor that cannot seek is read in sequence. That cannot be repeated, so the loop
        // then ends after one attempt.
        ssize_t r = start < 0 ? read(fd, data.data() + got, data.size() - got)
                              : pread(fd, data.data() + got, data.size() - got,
                                      start + static_cast<off_t>(got));
        if (r < 0) {
          if (errno == EINTR) continue;
          return Fail(Errorf(500, "读取文件失败：{}", SystemWords(errno)).WithCode(code::kIo));
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
      }
      data.resize(got);
      struct stat now {};
      const bool same = fstat(fd, &now) == 0 && now.st_size == st.st_size &&
                        now.st_mtim.tv_sec == st.st_mtim.tv_sec &&
                        now.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
                        now.st_ctim.tv_sec == st.st_ctim.tv_sec &&
                        now.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
      // The third attempt is the last, even if the file changed again. One that has reached a full
      // piece leaves this path as well.
      if (same || attempt == 2 || start < 0 || now.st_size < 0 ||
          static_cast<uint64_t>(now.st_size) >= kPiece) {
        break;
      }
      st = now;
      size = static_cast<uint64_t>(now.st_size);
    }
    // Still growing past what was measured: streamed from where it starts, as a large file is.
    if (data.size() <= size || start < 0) return AddBytes(name, data, o);
    size = static_cast<uint64_t>(st.st_size);
  }
  // Reads from the descriptor's own position, which the positioned reads above did not move.
  return AddEntry(
      name, large, size, o, [fd](char* buf, size_t n) { return ReadFull(fd, buf, n); },
      [label] {
        return Errorf(500, "文件 {} 在备份时变大了，超过了 4 GB，没能装进备份", label);
      });
}

Status ZipStreamWriter::AddBytes(std::string_view name, std::string_view data,
                                 const ZipEntryOptions& opt) {
  Impl& m = *impl_;
  if (m.finished) return Fail(Internal("压缩包已经写完了"));
  if (m.err) return Fail(*m.err);
  // Captured by reference, which holds because AddEntry calls the reader only before it returns.
  // The bytes are copied into pieces, so the caller may free them afterwards.
  size_t pos = 0;
  return AddEntry(
      name, data.size() >= m.zip64_from, data.size(), opt,
      [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min(n, data.size() - pos);
        std::memcpy(buf, data.data() + pos, k);
        pos += k;
        return k;
      },
      [] { return Internal("内存里的条目超过了 4 GB"); });
}

Status ZipStreamWriter::AddEntry(std::string_view name, bool large, uint64_t hint,
                                 const ZipEntryOptions& opt,
                                 const std::function<Result<size_t>(char*, size_t)>& read,
                                 const std::function<Error()>& grew) {
  Impl& m = *impl_;
  // Room for the largest extra fields of our own (ZIP64 sizes and offset, timestamp) as well.
  if (name.size() > 0xFFFF || opt.extra.size() + 28 + 9 > 0xFFFF) {
    return Fail(Errorf(400, "文件名太长，ZIP 里放不下（{} 字节）", name.size())
                    .WithCode(kCodeNameTooLong));
  }
  Impl::Entry entry;
  entry.name = std::string(name);
  entry.extra = opt.extra;
  entry.zip64 = large;
  entry.method = opt.store ? 0 : 8;
  entry.mtime = opt.mtime;
  if (opt.mode != 0) entry.mode = opt.mode;
  m.entries.push_back(std::move(entry));
  m.items.push_back({Impl::Item::kHeader, m.entries.size() - 1, nullptr});

  // A small entry gets a buffer of its size (one more byte shows a file that grew), so many
  // small files do not each cost a whole piece of memory.
  size_t first = hint < kPiece ? static_cast<size_t>(hint) + 1 : kPiece;
  std::string cur;
  SizeFor(cur, first);
  auto n = read(cur.data(), first);
  if (!n) return Fail(n.error());
  cur.resize(*n);
  // A full buffer means there may be more. With a hint of 100 the buffer is 101: reading 100 ends
  // the entry in one piece, reading 101 goes on.
  bool more = *n == first;
  std::string dict;
  uint64_t total = 0;
  // Reads one piece ahead, since a piece must know whether it is the last before it is submitted.
  // An empty entry still submits one empty last piece.
  for (;;) {
    if (m.ctx.Done()) return m.ctx.Err();
    std::string next;
    if (more) {
      SizeFor(next, kPiece);
      auto k = read(next.data(), kPiece);
      if (!k) return Fail(k.error());
      next.resize(*k);
      more = *k == kPiece;
    }
    total += cur.size();
    // An entry announced with 32-bit sizes cannot switch any more, as its header is already
    // queued.
    if (!large && total >= m.zip64_from) return Fail(grew());
    // Sees the running total before the piece is queued and can stop the entry by returning an
    // error.
    if (opt.on_total) {
      if (auto st = opt.on_total(total); !st) return st;
    }
    if (opt.on_data) opt.on_data(cur);
    auto p = std::make_shared<Piece>();
    p->last = next.empty();
    p->in_size = cur.size();
    p->store = opt.store;
    if (!opt.store) {
      // A short piece is topped up from the older dictionary: 32768 bytes plus 100 new ones are
      // cut to the last 32768, of which 32668 are old.
      std::string tail = cur.size() >= kDict ? cur.substr(cur.size() - kDict) : dict + cur;
      if (tail.size() > kDict) tail.erase(0, tail.size() - kDict);
      // The piece gets the bytes before it; its own tail is for the next one.
      p->dict = std::move(dict);
      dict = std::move(tail);
    }
    p->in = std::move(cur);
    m.Submit(std::move(p));
    // Submit may have written earlier pieces, so an error here can come from another entry.
    if (m.err) return Fail(*m.err);
    if (next.empty()) break;
    cur = std::move(next);
  }
  m.items.push_back({Impl::Item::kEnd, m.entries.size() - 1, nullptr});
  return Ok();
}

Status ZipStreamWriter::Finish() {
  Impl& m = *impl_;
  if (m.finished) return Fail(Internal("压缩包已经写完了"));
  // Set before draining, so a Finish that failed cannot be run again.
  m.finished = true;
  while (!m.items.empty()) m.PopFront();
  if (m.err) return Fail(*m.err);
  uint64_t cd_start = m.offset;
  bool any64 = false;
  for (const auto& e : m.entries) {
    // The comparison includes 0xFFFFFFFF itself, because that value is the mark.
    bool off64 = e.offset >= kMax32;
    bool size64 = e.zip64 || e.usize >= kMax32 || e.csize >= kMax32;
    any64 = any64 || off64 || size64;
    std::string c;
    Put32(c, 0x02014b50);
    // Made by Unix (3) at the version needed: see the header's comment.
    Put16(c, static_cast<uint16_t>((kMadeByUnix << 8) | (off64 || size64 ? 45 : 20)));
    Put16(c, off64 || size64 ? 45 : 20);
    Put16(c, Flags(e.name));
    Put16(c, e.method);
    auto [dtime, ddate] = DosTime(e.mtime);
    Put16(c, dtime);
    Put16(c, ddate);
    Put32(c, e.crc);
    Put32(c, size64 ? kMax32 : static_cast<uint32_t>(e.csize));
    Put32(c, size64 ? kMax32 : static_cast<uint32_t>(e.usize));
    Put16(c, static_cast<uint16_t>(e.name.size()));
    // 4 bytes of tag and length, 16 for the sizes, 8 for the offset: 12 with the offset alone, 28
    // with both.
    Put16(c, static_cast<uint16_t>((off64 || size64 ? 4 + (size64 ? 16 : 0) + (off64 ? 8 : 0) : 0) +
                                   (e.mtime ? 9 : 0) + e.extra.size()));
    // No entry comment, first disk, no internal attributes.
    Put16(c, 0);
    Put16(c, 0);
    Put16(c, 0);
    // The Unix mode goes in the upper half: a regular file with 0644 is 0x81A4, stored as
    // 0x81A40000.
    Put32(c, static_cast<uint32_t>(S_IFREG | (e.mode & 07777)) << 16);
    Put32(c, off64 ? kMax32 : static_cast<uint32_t>(e.offset));
    c += e.name;
    if (off64 || size64) {
      // The fields set to 0xFFFFFFFF, in the order: size, compressed size, offset.
      Put16(c, 0x0001);
      Put16(c, static_cast<uint16_t>((size64 ? 16 : 0) + (off64 ? 8 : 0)));
      if (size64) {
        Put64(c, e.usize);
        Put64(c, e.csize);
      }
      if (off64) Put64(c, e.offset);
    }
    if (e.mtime) PutTimestamp(c, e.mtime);
    c += e.extra;
    m.Emit(c);
  }
  uint64_t cd_size = m.offset - cd_start;
  uint64_t count = m.entries.size();
  // One ZIP64 entry is enough, and so are 65535 entries, since that count is itself the mark.
  bool zip64 = any64 || count >= 0xFFFF || cd_start >= kMax32 || cd_size >= kMax32;
  std::string t;
  if (zip64) {
    uint64_t rec = m.offset;
    Put32(t, 0x06064b50);
    // The length of the record after this field: 2 + 2 + 4 + 4 + 4 × 8 = 44.
    Put64(t, 44);
    Put16(t, 45);
    Put16(t, 45);
    Put32(t, 0);
    Put32(t, 0);
    Put64(t, count);
    Put64(t, count);
    Put64(t, cd_size);
    Put64(t, cd_start);
    // The locator gives the offset of the record just above, so that offset is noted before
    // anything is appended.
    Put32(t, 0x07064b50);
    Put32(t, 0);
    Put64(t, rec);
    Put32(t, 1);
  }
  Put32(t, 0x06054b50);
  Put16(t, 0);
  Put16(t, 0);
  // With ZIP64 all four values carry the mark, even those that would fit, and readers take them
  // from the record above.
  Put16(t, zip64 ? 0xFFFF : static_cast<uint16_t>(count));
  Put16(t, zip64 ? 0xFFFF : static_cast<uint16_t>(count));
  Put32(t, zip64 ? kMax32 : static_cast<uint32_t>(cd_size));
  Put32(t, zip64 ? kMax32 : static_cast<uint32_t>(cd_start));
  Put16(t, 0);
  m.Emit(t);
  if (m.err) return Fail(*m.err);
  return Ok();
}

}  // namespace qv::inst
