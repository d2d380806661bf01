/*
 * Opens ZIP archives from a path, a descriptor or memory, and hands out their entries as bounded
 * reads. The Open functions lead through FromFd or NewReaderContext to Reader::Parse, which reads
 * the end records itself, compares them with the limits, lets libzip parse the directory through
 * Source, and copies the result into a list of Entry values. Source is shared by a Reader and its
 * EntryReaders: it holds the read position, the context and the last read error. Code that calls
 * libzip on an open archive clears that error first and looks at it after a failure, before
 * libzip's own.
 */
#include "zipguard/zipguard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "atomicfile/nofollow.h"
#include "base/gbk.h"
#include "base/quote.h"
#include "base/utf8.h"

namespace qv::zipguard {
namespace {

// Shared by TooMany and ErrTooMany, so the detailed message begins with the same words as the
// error it wraps.
constexpr std::string_view kTooManyText = "压缩包里的文件太多了";
constexpr int64_t kEndLen = 22;          // end-of-central-directory record without its comment
constexpr int64_t kLocatorLen = 20;      // ZIP64 end locator
constexpr int64_t kEnd64Len = 56;        // ZIP64 end record without its extensible data
constexpr int64_t kFirstBlock = 1024;
// An end record is at most 22 + 65,535 = 65,557 bytes with its comment, so this block of 66,560
// bytes reaches one of any comment length at the end of the archive.
constexpr int64_t kSecondBlock = 1024 + 65536;

// ZIP numbers are little-endian: the bytes 34 12 (hex) give 0x1234. Reading byte by byte works at
// any alignment, which matters because these fields sit at odd places in the buffers.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const unsigned char* p) {
  // Each byte is widened to unsigned before its shift; a plain p[3] << 24 would be computed as int
  // and could run into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Le64(const unsigned char* p) {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// Appends the figures to the general text and keeps ErrTooMany() as the cause, so a caller can
// match on either the code or the wrapped error.
Error TooMany(std::string detail) {
  Error e(400, std::string(kTooManyText) + detail);
  e.code = kTooMany;
  e.cause = std::make_shared<const Error>(ErrTooMany());
  return e;
}

// Reads exactly n bytes at off; a short read means the archive ends too early.
Status ReadFull(ReaderAt& r, unsigned char* buf, size_t n, int64_t off) {
  auto got = r.ReadAt(buf, n, off);
  if (!got) return Fail(got.error());
  // A short read counts as a damaged archive, not as an I/O failure, which ReadAt reports itself.
  if (*got < n) return Fail(ErrNotValid());
  return Ok();
}

// The offset of the end record within the block, searching backwards from the last place it
// fits; a record whose comment would run past the block does not count.
std::optional<size_t> FindSignatureInBlock(const std::vector<unsigned char>& b) {
  // The subtraction in the loop's start value is unsigned and would wrap for a block shorter than
  // one record.
  if (b.size() < static_cast<size_t>(kEndLen)) return std::nullopt;
  // Starts at b.size() - 22, the last place a whole record fits: 1,002 in a block of 1,024 bytes.
  // The test-then-decrement form lets i reach 0 without wrapping.
  for (size_t i = b.size() - kEndLen + 1; i-- > 0;) {
    if (b[i] == 'P' && b[i + 1] == 'K' && b[i + 2] == 0x05 && b[i + 3] == 0x06) {
      size_t comment = Le16(&b[i + 20]);
      // Ends the search instead of looking further back. An exact fit is accepted, and bytes after
      // the comment are tolerated.
      if (i + kEndLen + comment > b.size()) return std::nullopt;
      return i;
    }
  }
  return std::nullopt;
}

// Owns the descriptor. Reads use pread, so they neither use nor move the file offset, which
// matters when the descriptor is a duplicate sharing its offset with the caller's.
class FileReader : public ReaderAt {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override { Close(); }
  Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override {
    if (fd_ < 0) return Fail(Error(500, "压缩包已经关闭").WithCode(code::kIo));
    // pread may return less than asked before the end of the file, so the loop goes on until n
    // bytes are in or it returns 0; this keeps ReaderAt's promise that fewer bytes mean the end.
    size_t done = 0;
    while (done < n) {
      ssize_t k = pread(fd_, static_cast<char*>(buf) + done, n - done, off + done);
      if (k < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf(500, "读取压缩包失败：{}", atomicfile::WhyUnreadable(errno)).WithCode(code::kIo));
      }
      if (k == 0) break;
      done += static_cast<size_t>(k);
    }
    return done;
  }
  bool Close() {
    if (fd_ < 0) return false;
    ::close(fd_);
    // Marks the reader closed, so later reads fail instead of reaching another file that was given
    // the same descriptor number, and the destructor does not close it twice.
    fd_ = -1;
    return true;
  }

 private:
  int fd_;
};

// Asks the context before every read.
class ContextReader : public ReaderAt {
 public:
  ContextReader(const Context& ctx, ReaderAt& r) : ctx_(ctx), r_(r) {}
  Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override {
    if (auto st = ctx_.Err(); !st) return Fail(st.error());
    return r_.ReadAt(buf, n, off);
  }

 private:
  // Both members are references: the context and the reader must outlive this wrapper. Parse uses
  // it as a local for that reason, while Source keeps its own copy of the context.
  const Context& ctx_;
  ReaderAt& r_;
};

class MemReader : public ReaderAt {
 public:
  explicit MemReader(std::string b) : b_(std::move(b)) {}
  Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override {
    if (off < 0) return Fail(Error(500, "读取位置无效"));
    // Tested before the subtraction below, which would wrap for an offset past the end. Such a
    // read gives 0 bytes, not an error.
    if (static_cast<uint64_t>(off) >= b_.size()) return size_t{0};
    size_t k = std::min(n, b_.size() - static_cast<size_t>(off));
    std::memcpy(buf, b_.data() + off, k);
    return k;
  }

 private:
  std::string b_;
};

}  // namespace

Error ErrTooMany() { return Error(400, std::string(kTooManyText)).WithCode(kTooMany); }

Error ErrNotValid() {
  return Error(400, "这不是有效的 ZIP 压缩包（找不到末尾的文件清单记录），文件可能不完整或已损坏")
      .WithCode(kNotValid);
}

std::shared_ptr<ReaderAt> MemoryReader(std::string bytes) {
  return std::make_shared<MemReader>(std::move(bytes));
}

// Looks for the end record in the last 1,024 bytes, then in the last 66,560. In a 5,000-byte
// archive without a comment, block_start is 3,976 and the record is found at 1,002 in the block,
// which is 4,978 in the file.
Result<DeclaredCounts> Declared(ReaderAt& r, int64_t size) {
  if (size < kEndLen) return Fail(ErrNotValid());
  std::vector<unsigned char> block;
  std::optional<size_t> at;
  int64_t block_start = 0;
  for (int64_t want : {kFirstBlock, kSecondBlock}) {
    int64_t n = std::min(want, size);
    block.resize(static_cast<size_t>(n));
    block_start = size - n;
    auto got = r.ReadAt(block.data(), block.size(), block_start);
    if (!got) return Fail(got.error());
    block.resize(*got);
    at = FindSignatureInBlock(block);
    // Once the block covers the whole archive, a larger one would hold the same bytes.
    if (at || n == size) break;
  }
  if (!at) return Fail(ErrNotValid());

  const unsigned char* rec = &block[*at];
  DeclaredCounts c;
  // Offset 10 holds the total entry count; the field before it, at offset 8, counts the entries on
  // this disk.
  c.entries = Le16(rec + 10);
  c.dir_bytes = Le32(rec + 12);
  uint32_t dir_offset = Le32(rec + 16);
  c.dir_offset = dir_offset;
  // A field filled with ones says that the real value is in the ZIP64 record. An archive may also
  // truly have 65,535 entries; with no locator found below, the values read here stand.
  if (c.entries != 0xFFFF && c.dir_bytes != 0xFFFFFFFFu && dir_offset != 0xFFFFFFFFu) return c;

  // The locator sits directly before the end record: for a record at 4,978 it is read at 4,958.
  int64_t locator_at = block_start + static_cast<int64_t>(*at) - kLocatorLen;
  if (locator_at < 0) return c;
  unsigned char loc[kLocatorLen];
  auto got = r.ReadAt(loc, sizeof loc, locator_at);
  if (!got) return Fail(got.error());
  if (*got < sizeof loc) return c;
  // Besides the signature, the ZIP64 record must be on disk 0 of a single-disk archive; otherwise
  // the plain record's values are used.
  bool taken = loc[0] == 'P' && loc[1] == 'K' && loc[2] == 0x06 && loc[3] == 0x07 &&
               Le32(loc + 4) == 0 && Le32(loc + 16) == 1;
  if (!taken) return c;
  uint64_t end64_at = Le64(loc + 8);
  // Compared while still unsigned, because a huge value could turn negative in the cast below. An
  // offset equal to size passes here but fails in ReadFull as a short read.
  if (end64_at > static_cast<uint64_t>(size)) return Fail(ErrNotValid());
  unsigned char end64[kEnd64Len];
  if (auto st = ReadFull(r, end64, sizeof end64, static_cast<int64_t>(end64_at)); !st) {
    return Fail(st.error());
  }
  if (!(end64[0] == 'P' && end64[1] == 'K' && end64[2] == 0x06 && end64[3] == 0x06)) {
    return Fail(ErrNotValid());
  }
  c.entries = Le64(end64 + 32);
  c.dir_bytes = Le64(end64 + 40);
  c.dir_offset = Le64(end64 + 48);
  return c;
}

namespace {

// Bit 11 of the general-purpose flags ("the name is UTF-8"), in the flags' high byte.
constexpr unsigned char kUtf8FlagHigh = 0x08;
constexpr size_t kCentralLen = 46;

// Archives made by bsdtar from files unzipped out of a Chinese Windows archive carry GBK names
// with the UTF-8 flag set. libzip refuses such an archive whole as inconsistent, though every
// entry reads; Info-ZIP and 7-Zip read it. Returned: the offsets of the flag bytes (in the
// central and the local headers) of each flagged name that is not UTF-8, so that the archive
// is read as if unflagged and its names decoded as the unflagged ones are (GBK).
std::vector<int64_t> MisflaggedNames(ReaderAt& r, int64_t size, const DeclaredCounts& d) {
  std::vector<int64_t> out;
  // The offset is checked before it is subtracted, so the subtraction cannot wrap: with size 1,000
  // and offset 900, a directory of 200 bytes exceeds the 100 left. An empty result means no retry,
  // so the caller keeps the error of its first attempt.
  if (d.dir_bytes == 0 || d.dir_bytes > static_cast<uint64_t>(kMaxDirBytes) ||
      d.dir_offset > static_cast<uint64_t>(size) ||
      d.dir_bytes > static_cast<uint64_t>(size) - d.dir_offset) {
    return out;
  }
  std::vector<unsigned char> cd(static_cast<size_t>(d.dir_bytes));
  if (!ReadFull(r, cd.data(), cd.size(), static_cast<int64_t>(d.dir_offset))) return out;
  for (size_t i = 0; i + kCentralLen <= cd.size();) {
    const unsigned char* p = &cd[i];
    // Stops at the first thing that is not a central header but keeps the offsets found so far.
    if (!(p[0] == 'P' && p[1] == 'K' && p[2] == 0x01 && p[3] == 0x02)) break;
    size_t n = Le16(p + 28), m = Le16(p + 30), k = Le16(p + 32);
    // Only the name has to lie inside the buffer, since the extra field and the comment are
    // skipped unread; if they overrun, the loop condition ends the walk.
    if (i + kCentralLen + n > cd.size()) break;
    std::string_view name(reinterpret_cast<const char*>(p + kCentralLen), n);
    if ((p[9] & kUtf8FlagHigh) && !utf8::Valid(name)) {
      out.push_back(static_cast<int64_t>(d.dir_offset + i + 9));
      // The local header's copy of the flag too, where a local header really starts there.
      uint32_t local = Le32(p + 42);
      unsigned char sig[4];
      // 0xFFFFFFFF means the real offset is in a ZIP64 extra field, which is not read here; then
      // only the central copy of the flag is listed. The 8 bytes checked against size reach
      // through the flag byte at local + 7.
      if (local != 0xFFFFFFFFu && static_cast<int64_t>(local) + 8 <= size &&
          ReadFull(r, sig, sizeof sig, static_cast<int64_t>(local)) && sig[0] == 'P' &&
          sig[1] == 'K' && sig[2] == 0x03 && sig[3] == 0x04) {
        out.push_back(static_cast<int64_t>(local) + 7);
      }
    }
    // Advances by at least 46 bytes, so the walk ends even when all three lengths are 0. A header
    // with an 8-byte name and nothing else takes 54.
    i += kCentralLen + n + m + k;
  }
  // Central and local offsets were added alternately, and Source::Read finds its range by binary
  // search. Duplicates do no harm, as clearing a bit twice changes nothing.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// libzip reads the archive through this source: the context is asked before every read, and
// while the directory is parsed every requested byte counts against the budget.
struct Source {
  Context ctx;
  std::shared_ptr<ReaderAt> r;
  int64_t size = 0;
  int64_t pos = 0;
  // True only while zip_open_from_source runs. Entry data later comes through the same Source and
  // must not be charged to the directory budget.
  std::atomic<bool> limited{false};
  std::atomic<int64_t> left{0};
  // Sets a spent budget apart from other read faults, so that Parse can answer with kTooMany.
  std::atomic<bool> over{false};
  std::optional<Error> fault;  // why the last read failed, told instead of libzip's text
  // Sorted offsets of flag bytes whose "name is UTF-8" bit is cleared as they are read.
  std::vector<int64_t> unflag;
  zip_error_t err;

  Source() { zip_error_init(&err); }
  ~Source() { zip_error_fini(&err); }

  // Records the failure twice: the full Error for our callers, and a plain read error that libzip
  // fetches through ZIP_SOURCE_ERROR.
  zip_int64_t Fault(Error e) {
    fault = std::move(e);
    zip_error_set(&err, ZIP_ER_READ, 0);
    return -1;
  }

  zip_int64_t Read(void* data, zip_uint64_t len) {
    if (ctx.Done()) return Fault(ctx.Err().error());
    // fetch_sub returns the value before the subtraction, so len is taken off again to get the
    // balance. With 100 left, a request for 60 leaves 40 and passes; a second one gives -20 and
    // fails. The requested length is charged, even if the archive ends sooner.
    if (limited.load() && left.fetch_sub(static_cast<int64_t>(len)) - static_cast<int64_t>(len) < 0) {
      over.store(true);
      return Fault(Error(500, "zipguard: 读清单的预算用完了"));
    }
    if (pos >= size || len == 0) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(len, static_cast<uint64_t>(size - pos)));
    auto got = r->ReadAt(data, n, pos);
    if (!got) return Fault(got.error());
    auto* bytes = static_cast<unsigned char*>(data);
    // Clears the listed flag bits that fall in the bytes just read. With pos 4,096 and 512 bytes
    // read, the listed offset 4,105 is bytes[9]. Only libzip's buffer is changed, and pos must
    // still be the start of this read.
    for (auto it = std::lower_bound(unflag.begin(), unflag.end(), pos);
         it != unflag.end() && *it < pos + static_cast<int64_t>(*got); ++it) {
      bytes[*it - pos] &= static_cast<unsigned char>(~kUtf8FlagHigh);
    }
    pos += static_cast<int64_t>(*got);
    return static_cast<zip_int64_t>(*got);
  }

  // libzip's view of the archive as a seekable source. ud is the Source given to
  // zip_source_function_create, which libzip holds as a bare pointer, so the Source has to outlive
  // the zip_t.
  static zip_int64_t Callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<Source*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        s->pos = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return s->Read(data, len);
      case ZIP_SOURCE_CLOSE:
        // Nothing is released, so the source can be opened again; the file belongs to the
        // ReaderAt.
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->err);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = static_cast<zip_uint64_t>(s->size);
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->err, data, len);
      case ZIP_SOURCE_FREE:
        return 0;  // the Reader owns the state
      case ZIP_SOURCE_SEEK: {
        // Resolves the start, current and end forms of a seek and refuses targets outside the
        // archive, filling err, so pos stays within 0 and size.
        zip_int64_t np = zip_source_seek_compute_offset(static_cast<zip_uint64_t>(s->pos),
                                                        static_cast<zip_uint64_t>(s->size), data,
                                                        len, &s->err);
        if (np < 0) return -1;
        s->pos = np;
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return s->pos;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
      default:
        zip_error_set(&s->err, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

namespace {

// libzip's own texts are English and say little to a user; each failure becomes a sentence.
Error FromZipError(zip_error_t* ze) {
  // Status 400 marks trouble with the archive and 500 a lack of memory. Codes without a case of
  // their own are reported as general damage.
  switch (zip_error_code_zip(ze)) {
    case ZIP_ER_NOZIP:
      return ErrNotValid();
    case ZIP_ER_COMPNOTSUPP:
      return Error(400, "这个压缩包用了不支持的压缩方式。先用解压软件解开，再重新压缩成普通的 ZIP")
          .WithCode(kMethod);
    // No password is ever passed to libzip here, so all three codes amount to the same thing for
    // the user.
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
      return Error(400, "这个压缩包加了密码。先用解压软件解开，再重新压缩成不带密码的 ZIP")
          .WithCode(kEncrypted);
    case ZIP_ER_CRC:
      return Error(400, "压缩包已损坏或不完整，读不出来（数据和记下的校验值对不上）")
          .WithCode(kCorrupt);
    case ZIP_ER_INCONS:
      return Error(400, "压缩包已损坏或不完整，读不出来（文件清单和内容对不上）")
          .WithCode(kCorrupt);
    case ZIP_ER_MEMORY:
      return Error(500, "读压缩包时内存不够了").WithCode(kCorrupt);
    default:
      return Error(400, "压缩包已损坏或不完整，读不出来").WithCode(kCorrupt);
  }
}

// The name as text: UTF-8 as it is, anything else as GBK; nothing when neither reads it.
std::optional<std::string> DecodeName(std::string_view raw) {
  // UTF-8 is tried first whatever the entry's flag says; GBK is the fallback.
  if (utf8::Valid(raw)) return std::string(raw);
  return gbk::Decode(raw);
}

}  // namespace

bool MethodSupported(uint16_t method) {
  // The 0 asks about decompression; a 1 would ask about compression.
  return zip_compression_method_supported(static_cast<zip_int32_t>(method), 0) != 0;
}

std::string MethodName(uint16_t method) {
  switch (method) {
    case 0:
      return "不压缩";
    case 1:
      return "Shrink";
    case 6:
      return "Implode";
    case 8:
      return "Deflate";
    case 9:
      return "Deflate64";
    case 12:
      return "bzip2";
    case 14:
      return "LZMA";
    case 93:
      return "Zstandard";
    case 95:
      return "XZ";
    case 96:
      return "JPEG";
    case 97:
      return "WavPack";
    case 98:
      return "PPMd";
    default:
      return fmt::format("方式 {}", method);
  }
}

Status CheckEntryReadable(const Entry& e, std::string_view then) {
  // Encryption is tested before the method, so an entry with both problems gets the password
  // message, and its data holds no "method".
  if (e.encrypted) {
    Error err(400, fmt::format("这个压缩包加了密码。先用解压软件解开，{}", then));
    err.code = kEncrypted;
    err.data = nlohmann::json{{"entry", e.name}};
    return Fail(std::move(err));
  }
  if (!MethodSupported(e.method)) {
    Error err(400, fmt::format("这个压缩包用了不支持的压缩方式（{}：{}）。先用解压软件解开，{}",
                               QuoteText(e.name), MethodName(e.method), then));
    err.code = kMethod;
    err.data = nlohmann::json{{"entry", e.name}, {"method", MethodName(e.method)}};
    return Fail(std::move(err));
  }
  return Ok();
}

Status CheckReadable(const Reader& r, std::string_view then) {
  for (const auto& e : r.Entries()) {
    // An empty directory has no content to unpack, so its method does not matter. One that is
    // encrypted or has a size is checked like a file. The first entry refused ends the loop.
    if (e.IsDir() && e.size == 0 && !e.encrypted) continue;
    if (auto st = CheckEntryReadable(e, then); !st) return st;
  }
  return Ok();
}

Reader::~Reader() { Discard(); }

// Drops only this object's share: open EntryReaders keep the zip_t alive until they go. The entry
// list stays, so Find still works, while OpenEntry sees the null za_ and refuses.
void Reader::Discard() { za_.reset(); }

// Fills out in a fixed order: declared counts against the limits, libzip's parse under the byte
// budget, the real count, then the entries. On failure out may be partly filled, and the callers
// here throw it away.
Status Reader::Parse(Reader& out, const Context& ctx, std::shared_ptr<ReaderAt> r, int64_t size,
                     int64_t max_entries, int64_t max_dir_bytes) {
  if (auto st = ctx.Err(); !st) return st;
  auto src = std::make_shared<Source>();
  src->ctx = ctx;
  src->r = std::move(r);
  src->size = size;

  ContextReader guarded(ctx, *src->r);
  auto declared = Declared(guarded, size);
  if (!declared) return Fail(declared.error());
  if (max_entries > 0 && declared->entries > static_cast<uint64_t>(max_entries)) {
    return Fail(TooMany(fmt::format("（包里写着有 {} 个，最多 {} 个）", declared->entries, max_entries)));
  }
  if (max_dir_bytes > 0 && declared->dir_bytes > static_cast<uint64_t>(max_dir_bytes)) {
    return Fail(TooMany(
        fmt::format("（文件清单有 {} 字节，最多 {} 字节）", declared->dir_bytes, max_dir_bytes)));
  }

  zip_error_t ze;
  zip_error_init(&ze);
  zip_t* za = nullptr;
  // The second attempt happens only when the first ended in ZIP_ER_INCONS and misflagged names
  // were found. Each attempt starts with the full budget and a clean fault.
  for (int attempt = 0; attempt < 2; ++attempt) {
    src->left.store(max_dir_bytes);
    src->limited.store(max_dir_bytes > 0);
    src->fault.reset();
    zip_error_fini(&ze);
    zip_error_init(&ze);
    zip_source_t* zs = zip_source_function_create(&Source::Callback, src.get(), &ze);
    if (!zs) {
      Error e = FromZipError(&ze);
      zip_error_fini(&ze);
      return Fail(std::move(e));
    }
    za = zip_open_from_source(zs, ZIP_RDONLY, &ze);
    // Must follow the open directly, before any entry is read.
    src->limited.store(false);
    if (za) break;
    // A successful open takes ownership of zs; after a failed one it is still ours to free.
    zip_source_free(zs);
    if (attempt > 0 || src->over.load() || src->fault || zip_error_code_zip(&ze) != ZIP_ER_INCONS) {
      break;
    }
    src->unflag = MisflaggedNames(guarded, size, *declared);
    // With nothing to unflag, a second attempt would read the same bytes and fail the same way.
    if (src->unflag.empty()) break;
  }

  // Comes before the general failure branch, where the fault would be reported as a server error
  // about the budget rather than as too many files.
  if (src->over.load()) {
    zip_error_fini(&ze);
    return Fail(TooMany(fmt::format("（文件清单超过 {} 字节）", max_dir_bytes)));
  }
  if (!za) {
    Error e = src->fault ? *src->fault : FromZipError(&ze);
    zip_error_fini(&ze);
    return Fail(std::move(e));
  }
  zip_error_fini(&ze);
  src->fault.reset();
  // zip_discard closes without writing anything back. EntryReaders share this pointer, so the last
  // holder triggers it.
  out.za_ = std::shared_ptr<zip_t>(za, [](zip_t* z) { zip_discard(z); });
  out.src_ = std::move(src);

  zip_int64_t n = zip_get_num_entries(za, 0);
  // Checks what libzip really parsed, as the earlier test saw only the number the archive states
  // about itself.
  if (max_entries > 0 && n > max_entries) {
    return Fail(TooMany(fmt::format("（实际有 {} 个，最多 {} 个）", n, max_entries)));
  }
  out.entries_.reserve(static_cast<size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    // ZIP_FL_ENC_RAW returns the name's stored bytes. By default libzip would convert names it
    // takes for CP437, and DecodeName could no longer recognise GBK.
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) {
      return Fail(FromZipError(zip_get_error(za)));
    }
    Entry e;
    e.index = i;
    e.raw_name = st.name ? st.name : "";
    auto name = DecodeName(e.raw_name);
    if (!name) {
      // Refused whole, before any caller writes anything under a garbled name.
      return Fail(Errorf(400,
                         "压缩包里有个文件的名字读不出来（既不是 UTF-8 也不是 GBK 编码）：{}。"
                         "先用解压软件解开，改成普通的名字再重新压缩",
                         QuoteText(gbk::Readable(e.raw_name)))
                      .WithCode(kBadName));
    }
    e.name = std::move(*name);
    e.size = st.size;
    e.compressed_size = st.comp_size;
    e.crc = st.crc;
    e.method = st.comp_method;
    // encryption_method means something only when its valid bit is set.
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    e.mtime = st.mtime;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // On failure opsys and attributes keep their zeros; the entry is still listed.
    if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys,
                                         &attributes) == 0) {
      e.opsys = opsys;
      e.attributes = attributes;
    }
    out.entries_.push_back(std::move(e));
  }
  return Ok();
}

std::optional<std::string> Reader::Extra(const Entry& e, uint16_t id) const {
  if (!za_) return {};
  zip_uint16_t len = 0;
  // e must come from this Reader, since only its index is used. The data belongs to the archive,
  // hence the copy returned below.
  const zip_uint8_t* data = zip_file_extra_field_get_by_id(
      za_.get(), static_cast<zip_uint64_t>(e.index), id, 0, &len, ZIP_FL_CENTRAL);
  if (!data) return {};
  return std::string(reinterpret_cast<const char*>(data), len);
}

const Entry* Reader::Find(std::string_view name) const {
  if (by_name_.empty() && !entries_.empty()) {
    by_name_.reserve(entries_.size());
    // The keys are views into entries_, so that list must not change once the map exists. emplace
    // keeps an existing key, which makes the first of several equal names win.
    for (size_t i = 0; i < entries_.size(); ++i) by_name_.emplace(entries_[i].name, i);
  }
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : &entries_[it->second];
}

Result<std::unique_ptr<EntryReader>> Reader::Open(std::string_view name) {
  const Entry* e = Find(name);
  if (!e) {
    return Fail(Errorf(404, "压缩包里没有「{}」", name).WithCode(code::kNotFound));
  }
  return OpenEntry(*e);
}

Result<std::unique_ptr<EntryReader>> Reader::OpenEntry(const Entry& e) {
  if (!za_) return Fail(Error(400, "压缩包已经关闭"));
  if (auto st = src_->ctx.Err(); !st) return Fail(st.error());
  // A fault left by an earlier read would otherwise be reported as the reason for this failure.
  src_->fault.reset();
  zip_file_t* f = zip_fopen_index(za_.get(), static_cast<zip_uint64_t>(e.index), 0);
  if (!f) {
    if (src_->fault) return Fail(*src_->fault);
    return Fail(Wrap(fmt::format("打不开压缩包里的「{}」：", e.name),
                     FromZipError(zip_get_error(za_.get()))));
  }
  return std::unique_ptr<EntryReader>(new EntryReader(src_, za_, f, e.name));
}

EntryReader::~EntryReader() {
  // Runs before the members are destroyed, so f_ is closed while za_ and the Source behind it
  // still exist.
  if (f_) zip_fclose(f_);
}

Result<size_t> EntryReader::Read(void* buf, size_t n) {
  // Decompression may answer from its own buffer without touching the archive, so the context
  // is asked here as well.
  if (auto st = src_->ctx.Err(); !st) return Fail(st.error());
  src_->fault.reset();
  zip_int64_t k = zip_fread(f_, buf, n);
  if (k < 0) {
    if (src_->fault) return Fail(*src_->fault);
    return Fail(Wrap(fmt::format("读取压缩包里的「{}」失败：", name_), FromZipError(zip_file_get_error(f_))));
  }
  return static_cast<size_t>(k);
}

Result<std::string> EntryReader::ReadAll(uint64_t max_bytes) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto k = Read(buf, sizeof buf);
    if (!k) return Fail(k.error());
    if (*k == 0) return out;
    // Checked before appending, so out never holds more than max_bytes; exactly max_bytes is
    // accepted. With a limit of 100,000, a first chunk of 65,536 passes and a second full one
    // makes 131,072 and is refused.
    if (out.size() + *k > max_bytes) {
      return Fail(Errorf(400, "压缩包里的「{}」太大了（超过 {} 字节）", name_, max_bytes));
    }
    out.append(buf, *k);
  }
}

Status ReadCloser::Close() {
  // The cast holds because FromFd is the one place that sets file_, and it stores a FileReader.
  auto* f = static_cast<FileReader*>(file_.get());
  if (!f) return Fail(Error(400, "压缩包没有打开，无法关闭").WithCode("invalid_argument"));
  Discard();
  // The descriptor is closed explicitly because the Source shares the FileReader: dropping file_
  // alone would leave the file open while an EntryReader lives. Destroying a ReadCloser without
  // Close does let such readers go on.
  f->Close();
  file_.reset();
  return Ok();
}

Result<std::unique_ptr<Reader>> NewReaderContext(const Context& ctx, std::shared_ptr<ReaderAt> r,
                                                 int64_t size, int64_t max_entries,
                                                 int64_t max_dir_bytes) {
  // The constructor is protected, so make_unique cannot reach it; this function is a friend.
  std::unique_ptr<Reader> out(new Reader());
  if (auto st = Reader::Parse(*out, ctx, std::move(r), size, max_entries, max_dir_bytes); !st) {
    return Fail(st.error());
  }
  return out;
}

Result<std::unique_ptr<Reader>> NewReader(std::shared_ptr<ReaderAt> r, int64_t size) {
  return NewReaderContext(Context(), std::move(r), size, kMaxEntries, kMaxDirBytes);
}

Result<std::unique_ptr<ReadCloser>> OpenContext(const Context& ctx,
                                                const std::filesystem::path& path,
                                                int64_t max_entries, int64_t max_dir_bytes) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, as building the message may change errno.
    int e = errno;
    Error err = Errorf(e == ENOENT ? 404 : 500, "打不开压缩包「{}」：{}", path.string(),
                       atomicfile::WhyUnreadable(e));
    return Fail(std::move(err).WithCode(e == ENOENT ? code::kNotFound : code::kIo));
  }
  return ReadCloser::FromFd(ctx, fd, path.string(), max_entries, max_dir_bytes);
}

Result<std::unique_ptr<ReadCloser>> OpenFdContext(const Context& ctx, int fd,
                                                  std::string_view name, int64_t max_entries,
                                                  int64_t max_dir_bytes) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  // The caller's descriptor stays open and remains the caller's to close; the duplicate passes to
  // FromFd.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    return Fail(Errorf(500, "打不开压缩包「{}」：{}", name, atomicfile::WhyUnreadable(errno)).WithCode(code::kIo));
  }
  return ReadCloser::FromFd(ctx, own, name, max_entries, max_dir_bytes);
}

Result<std::unique_ptr<ReadCloser>> OpenFd(int fd, std::string_view name) {
  return OpenFdContext(Context(), fd, name, kMaxEntries, kMaxDirBytes);
}

Result<std::unique_ptr<ReadCloser>> ReadCloser::FromFd(const Context& ctx, int fd,
                                                       std::string_view name, int64_t max_entries,
                                                       int64_t max_dir_bytes) {
  auto file = std::make_shared<FileReader>(fd);  // closes the file on every failure below
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return Fail(Errorf(500, "读不出压缩包「{}」的大小：{}", name, atomicfile::WhyUnreadable(errno))
                    .WithCode(code::kIo));
  }
  // Reads at offsets of a pipe or a device would not be the archive's.
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf(400, "「{}」不是普通文件，不能当压缩包读", name).WithCode(code::kIo));
  }
  std::unique_ptr<ReadCloser> out(new ReadCloser());
  if (auto s = Reader::Parse(*out, ctx, file, static_cast<int64_t>(st.st_size), max_entries,
                             max_dir_bytes);
      !s) {
    return Fail(s.error());
  }
  // Set only after a successful parse. The Source already holds another reference, and this one
  // lets Close reach the file.
  out->file_ = std::move(file);
  return out;
}

Result<std::unique_ptr<ReadCloser>> Open(const std::filesystem::path& path) {
  return OpenContext(Context(), path, kMaxEntries, kMaxDirBytes);
}

}  // namespace qv::zipguard
