/*
 * Decodes Java NBT files into a tree of Value, List and Compound and answers path lookups on it.
 * ReadPath opens a file and hands it to Read, which pulls the bytes through CapReader and
 * Buffered, tells the format by the first two bytes, unpacks everything into one string and lets
 * Decoder walk that. Limits apply at each stage: input bytes, unpacked bytes, nesting and number
 * of values. An optional Budget is shared between calls and charged even when a read fails. Decode
 * enters at the last stage, for bytes that are already unpacked.
 */
#include "worldimport/nbt/nbt.h"
#include "base/syswords.h"
#include "base/utf8.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace qv::worldimport::nbt {

namespace {

// The code is what Read compares when it decides how to pass an error on, so it matters more than
// the wording.
Error Coded(std::string msg, std::string_view c) { return Error(422, std::move(msg)).WithCode(c); }

template <class... A>
Error Corrupt(fmt::format_string<A...> f, A&&... a) {
  // The message becomes the general corrupt text, a colon and the detail; the code is set again so
  // that callers can match kCorrupt whatever the detail says.
  Error e = Wrap("", ErrCorrupt());
  e.message = ErrCorrupt().message + "：" + fmt::format(f, std::forward<A>(a)...);
  e.code = kCorrupt;
  return e;
}

// Passes at most `left` bytes; a byte beyond that makes the read fail as too large.
class CapReader : public Reader {
 public:
  CapReader(Reader& r, int64_t left) : r_(r), left_(left) {}
  Result<size_t> Read(std::span<char> buf) override {
    // With the allowance used up, one probe byte tells an input that ends exactly at the limit,
    // which is fine, from a longer one, which fails.
    if (left_ <= 0) {
      char probe;
      auto n = r_.Read(std::span<char>(&probe, 1));
      if (!n) return n;
      if (*n > 0) return std::unexpected(ErrTooLarge());
      return 0;
    }
    // Narrowing the buffer keeps left_ from dropping below zero.
    if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
    auto n = r_.Read(buf);
    if (n) left_ -= static_cast<int64_t>(*n);
    return n;
  }

 private:
  Reader& r_;
  int64_t left_;
};

// 4 KiB buffering with a peek at the start.
class Buffered {
 public:
  explicit Buffered(Reader& r) : r_(r), buf_(4096) {}
  // Fills until at least n bytes are buffered or the input ends.
  Result<std::string_view> Peek(size_t n) {
    // n must not exceed the 4096 bytes of the buffer: once it is full the read would get an empty
    // span, and a result of 0 is taken as the end of input. The returned view holds only until the
    // next Peek or Next.
    while (end_ - pos_ < n && !eof_) {
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      auto got = r_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) eof_ = true;
      end_ += *got;
    }
    return std::string_view(buf_.data() + pos_, std::min(n, end_ - pos_));
  }
  // The next chunk of input, empty at the end.
  Result<std::string_view> Next() {
    // Bytes that Peek left in the buffer are handed out before anything new is read, so the header
    // bytes used for detection still reach the unpacker.
    if (pos_ == end_ && !eof_) {
      pos_ = end_ = 0;
      auto got = r_.Read(std::span<char>(buf_.data(), buf_.size()));
      if (!got) return std::unexpected(got.error());
      if (*got == 0) eof_ = true;
      end_ = *got;
    }
    std::string_view s(buf_.data() + pos_, end_ - pos_);
    pos_ = end_;
    return s;
  }
  // Hands back the tail of the last chunk that was not consumed.
  void Unread(size_t n) { pos_ -= n; }

 private:
  Reader& r_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// Copies at most `limit` bytes of the (unpacked) stream into out.
Result<void> CopyRaw(Buffered& in, std::string& out, int64_t limit) {
  for (;;) {
    auto chunk = in.Next();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return {};
    // Cannot go negative: the loop returns as soon as out reaches the limit.
    size_t room = static_cast<size_t>(limit - static_cast<int64_t>(out.size()));
    out.append(chunk->data(), std::min(room, chunk->size()));
    if (static_cast<int64_t>(out.size()) >= limit) return {};
  }
}

// Inflates until the input ends or out holds limit bytes. Reaching the limit counts as success
// here; Read passes cap + 1 and judges the size itself.
Result<void> CopyInflated(Buffered& in, std::string& out, int64_t limit, bool gzip) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib expect a gzip header and trailer instead of
  // its own.
  if (inflateInit2(&zs, gzip ? 15 + 16 : 15) != Z_OK)
    return std::unexpected(Corrupt("{}", "解压失败"));
  // Frees the inflate state on each of the many returns below.
  struct Closer {
    z_stream* z;
    ~Closer() { inflateEnd(z); }
  } closer{&zs};
  char obuf[16384];
  bool ended = false;
  for (;;) {
    auto chunk = in.Next();
    if (!chunk) return std::unexpected(chunk.error());
    // The end of input is valid only after an end mark; without one the stream was cut short.
    if (chunk->empty()) {
      if (ended) return {};
      return std::unexpected(Corrupt("{}", "压缩数据提前结束"));
    }
    if (ended) {
      // Another gzip member follows; a zlib stream ends at its first end mark.
      if (!gzip) return {};
      // Reuses the same state and its gzip setting for the next member.
      inflateReset(&zs);
      ended = false;
    }
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk->data()));
    zs.avail_in = static_cast<uInt>(chunk->size());
    for (;;) {
      zs.next_out = reinterpret_cast<Bytef*>(obuf);
      zs.avail_out = sizeof obuf;
      int rc = inflate(&zs, Z_NO_FLUSH);
      size_t produced = sizeof obuf - zs.avail_out;
      size_t room = static_cast<size_t>(limit - static_cast<int64_t>(out.size()));
      out.append(obuf, std::min(room, produced));
      // Stops as soon as the limit is reached, so memory depends on the limit and not on how far
      // the data would expand.
      if (static_cast<int64_t>(out.size()) >= limit) return {};
      if (rc == Z_STREAM_END) {
        ended = true;
        if (!gzip) return {};
        // The rest of the chunk belongs to a following member. It goes back to the buffer so that
        // the outer loop sees either that data or the true end of input. No other read may come in
        // between, as it would overwrite the chunk.
        if (zs.avail_in > 0) {
          in.Unread(zs.avail_in);
          zs.avail_in = 0;
        }
        break;
      }
      // Not a failure: the last round filled obuf exactly, and zlib had nothing more to deliver
      // without new input.
      if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // needs more input
      if (rc != Z_OK) {
        return std::unexpected(Corrupt("{}", zs.msg ? zs.msg : "压缩数据有误"));
      }
      // A full obuf may mean that zlib still holds output, so another round is needed even though
      // the input is used up.
      if (zs.avail_in == 0 && zs.avail_out != 0) break;
    }
  }
}

// Walks the unpacked bytes with a position and a tag counter.
class Decoder {
 public:
  // Keeps only a view of the bytes, so the caller's data must outlive the decoder.
  Decoder(std::string_view d, int64_t max_depth, int64_t max_tags)
      : d_(d), max_depth_(max_depth), max_tags_(max_tags) {}
  // Public because Read charges this count to the shared budget after decoding, on success and on
  // failure.
  int64_t tags = 0;

  // A file is one named compound: type byte, name, payload. The root itself is depth 1 and counts
  // as the first tag. Bytes after its end are not looked at.
  Result<File> Root() {
    if (d_.empty()) return std::unexpected(Corrupt("内容在第 {} 字节处提前结束", 0));
    if (static_cast<uint8_t>(d_[0]) != kCompound) return std::unexpected(ErrNotJava());
    pos_ = 1;
    File f;
    auto name = Str();
    if (!name) return std::unexpected(name.error());
    f.root_name = std::move(*name);
    auto v = Payload(kCompound, 1);
    if (!v) return std::unexpected(v.error());
    f.root = std::move(std::get<Compound>(v->v));
    return f;
  }

 private:
  Result<void> Need(size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap; comparing this way also avoids
    // overflow in pos_ + n.
    if (d_.size() - pos_ < n) return std::unexpected(Corrupt("内容在第 {} 字节处提前结束", pos_));
    return {};
  }
  template <class T>
  Result<T> Num() {
    using U = std::make_unsigned_t<std::conditional_t<
        sizeof(T) == 1, int8_t,
        std::conditional_t<sizeof(T) == 2, int16_t,
                           std::conditional_t<sizeof(T) == 4, int32_t, int64_t>>>>;
    if (auto r = Need(sizeof(T)); !r) return std::unexpected(r.error());
    U u = 0;
    // NBT numbers are big-endian: the bytes 00 00 10 5D give 0x105D, which is 4189. The bits are
    // gathered in an unsigned type of the same width and then reinterpreted, which serves floats
    // as well as signed integers.
    for (size_t i = 0; i < sizeof(T); i++)
      u = static_cast<U>((u << 8) | static_cast<uint8_t>(d_[pos_ + i]));
    pos_ += sizeof(T);
    return std::bit_cast<T>(u);
  }
  Result<std::string> Str() {
    // The length counts encoded bytes, not characters.
    auto n = Num<uint16_t>();
    if (!n) return std::unexpected(n.error());
    if (auto r = Need(*n); !r) return std::unexpected(r.error());
    std::string s = DecodeMUTF8(d_.substr(pos_, *n));
    pos_ += *n;
    return s;
  }
  Result<int32_t> Count(size_t min_size) {
    auto n = Num<int32_t>();
    if (!n) return n;
    if (*n < 0) return std::unexpected(Corrupt("{}", "长度是负数"));
    // Checks a declared count against the bytes that remain, before anything is reserved: 1000
    // longs need at least 8000 bytes. The product is taken in 64 bits so that it cannot overflow.
    if (min_size > 0 && static_cast<uint64_t>(*n) * min_size > d_.size() - pos_) {
      return std::unexpected(Corrupt("声明了 {} 项，文件里没有这么多内容", *n));
    }
    return n;
  }
  template <class A, class T>
  Result<Value> Array() {
    auto n = Count(sizeof(T));
    if (!n) return std::unexpected(n.error());
    A a;
    a.items.reserve(static_cast<size_t>(*n));
    // Num is dereferenced unchecked because Count has already made sure that all the elements are
    // there. Elements of an array are not counted as tags; the array as a whole is one.
    for (int32_t i = 0; i < *n; i++) a.items.push_back(*Num<T>());
    return Value{std::move(a)};
  }

  static size_t MinSize(uint8_t id) {
    // The fewest bytes a payload of each type can take, indexed by tag id. A list needs 5, its
    // element type and a four-byte count. The id must be checked against kLongArray before the
    // lookup.
    static constexpr size_t kSizes[] = {0, 1, 2, 4, 8, 4, 8, 4, 2, 5, 1, 4, 4};
    return kSizes[id];
  }

  Result<Value> Payload(uint8_t id, int64_t depth) {
    // Counts before it compares, so a refused value is included: with a limit of 5 the sixth value
    // fails and tags stands at 6.
    if (++tags > max_tags_) return std::unexpected(ErrTooMany());
    switch (id) {
      case kByte: {
        auto v = Num<int8_t>();
        if (!v) return std::unexpected(v.error());
        return Value{*v};
      }
      case kShort: {
        auto v = Num<int16_t>();
        if (!v) return std::unexpected(v.error());
        return Value{*v};
      }
      case kInt: {
        auto v = Num<int32_t>();
        if (!v) return std::unexpected(v.error());
        return Value{*v};
      }
      case kLong: {
        auto v = Num<int64_t>();
        if (!v) return std::unexpected(v.error());
        return Value{*v};
      }
      case kFloat: {
        auto v = Num<float>();
        if (!v) return std::unexpected(v.error());
        return Value{*v};
      }
      case kDouble: {
        auto v = Num<double>();
        if (!v) return std::unexpected(v.error());
        return Value{*v};
      }
      case kByteArray:
        return Array<ByteArray, int8_t>();
      case kIntArray:
        return Array<IntArray, int32_t>();
      case kLongArray:
        return Array<LongArray, int64_t>();
      case kString: {
        auto s = Str();
        if (!s) return std::unexpected(s.error());
        return Value{std::move(*s)};
      }
      case kList: {
        // Only lists and compounds test the depth, so plain values may sit one level below the
        // deepest container.
        if (depth > max_depth_) return std::unexpected(ErrTooDeep());
        auto elem = Num<uint8_t>();
        if (!elem) return std::unexpected(elem.error());
        if (*elem > kLongArray) return std::unexpected(Corrupt("未知的标签类型 {}", *elem));
        auto n = Count(MinSize(*elem));
        if (!n) return std::unexpected(n.error());
        List l;
        l.elem = *elem;
        // The end type has no payload, so such a list is valid only when it is empty.
        if (*elem == kEnd) {
          if (*n > 0) return std::unexpected(Corrupt("空类型的列表声明了 {} 项", *n));
          return Value{std::move(l)};
        }
        // Starts small because a Value in memory can be far larger than its bytes in the file; a
        // long list grows as its items are really decoded.
        l.items.reserve(std::min<size_t>(static_cast<size_t>(*n), 4096));
        for (int32_t i = 0; i < *n; i++) {
          auto v = Payload(*elem, depth + 1);
          if (!v) return v;
          l.items.push_back(std::move(*v));
        }
        return Value{std::move(l)};
      }
      case kCompound: {
        if (depth > max_depth_) return std::unexpected(ErrTooDeep());
        Compound c;
        for (;;) {
          auto t = Num<uint8_t>();
          if (!t) return std::unexpected(t.error());
          // The end tag carries neither name nor payload, so the loop must stop before reading
          // them.
          if (*t == kEnd) break;
          if (*t > kLongArray) return std::unexpected(Corrupt("未知的标签类型 {}", *t));
          auto name = Str();
          if (!name) return std::unexpected(name.error());
          auto v = Payload(*t, depth + 1);
          if (!v) return v;
          // When a name occurs twice, the later value replaces the earlier one.
          c.entries.insert_or_assign(std::move(*name), std::move(*v));
        }
        return Value{std::move(c)};
      }
      default:
        return std::unexpected(Corrupt("未知的标签类型 {}", id));
    }
  }

  std::string_view d_;
  size_t pos_ = 0;
  int64_t max_depth_, max_tags_;
};


std::string Hex16(const uint8_t b[16]) {
  std::string s;
  for (int i = 0; i < 16; i++) {
    // A dash before bytes 4, 6, 8 and 10 gives the usual 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += fmt::format("{:02x}", b[i]);
  }
  return s;
}

}  // namespace

Error ErrNotJava() { return Coded("不是 Java 版的 NBT 文件", kNotJava); }
Error ErrCorrupt() { return Coded("文件内容不完整或已损坏", kCorrupt); }
Error ErrTooLarge() { return Coded("文件展开后太大", kTooLarge); }
Error ErrTooDeep() { return Coded("嵌套层数太多", kTooDeep); }
Error ErrTooMany() { return Coded("内容条目太多", kTooMany); }
Error ErrBudgetSpent() { return Coded("这一批文件合起来太大，没有读完", kBudgetSpent); }

ReadLimits DefaultReadLimits() {
  return ReadLimits{.max_input = 16LL << 20,
                    .max_output = kDefaultMaxOutput,
                    .max_depth = kDefaultMaxDepth,
                    .max_tags = kDefaultMaxTags};
}

Result<size_t> BytesReader::Read(std::span<char> buf) {
  // An empty remainder yields 0, which Buffered takes as the end of input.
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

Result<size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    // A signal interrupted the call before any data came, so it is simply repeated.
    if (errno == EINTR) continue;
    return std::unexpected(Errorf(500, "读取文件失败：{}", SystemWords(errno)).WithCode(code::kIo));
  }
}

// A limit of zero or less does not mean "nothing allowed": for input it lifts the cap, for output,
// depth and tags it selects the default.
Result<File> Read(Reader& src, const ReadLimits& limits) {
  CapReader capped(src, limits.max_input);
  Reader& r = limits.max_input > 0 ? static_cast<Reader&>(capped) : src;
  Buffered in(r);
  auto head = in.Peek(2);
  if (!head) return std::unexpected(head.error());
  if (head->size() < 2) return std::unexpected(Corrupt("{}", "文件是空的或太短"));
  uint8_t b0 = static_cast<uint8_t>((*head)[0]), b1 = static_cast<uint8_t>((*head)[1]);
  Compression kind;
  // These two bytes open every gzip file.
  if (b0 == 0x1F && b1 == 0x8B) {
    kind = Compression::kGzip;
  } else if (b0 == 0x78 && (0x7800 + b1) % 31 == 0) {
    // A zlib header, read as one 16-bit number, is divisible by 31: 78 9C is 30876, or 31 times
    // 996. The test keeps other data that happens to start with 78 from being inflated.
    kind = Compression::kZlib;
  } else if (b0 == 0x0A) {
    // Unpacked NBT starts with the compound tag id, since the root is a compound.
    kind = Compression::kRaw;
  } else {
    return std::unexpected(ErrNotJava());
  }

  int64_t cap = limits.max_output > 0 ? limits.max_output : kDefaultMaxOutput;
  Budget* budget = limits.budget;
  bool budget_binds = false;
  if (budget) {
    // Once spent, a budget refuses every later file before anything is unpacked.
    if (budget->Spent() || budget->bytes < 1 || budget->nodes < 1) {
      budget->spent = true;
      return std::unexpected(ErrBudgetSpent());
    }
    // Remembers which limit is the tighter one, because the same overflow is reported as a spent
    // budget in one case and as a file that is too large in the other. On a tie the file's own
    // limit counts.
    if (budget->bytes < cap) {
      cap = budget->bytes;
      budget_binds = true;
    }
  }

  std::string data;
  // One byte beyond the cap is let in as a marker: with a cap of 10, a size of 11 means overflow
  // while exactly 10 passes.
  Result<void> copied = kind == Compression::kRaw
                            ? CopyRaw(in, data, cap + 1)
                            : CopyInflated(in, data, cap + 1, kind == Compression::kGzip);
  // Charged before the error check, so failed files use up budget too. The marker byte is left
  // out, which keeps the balance from going negative.
  if (budget) budget->bytes -= std::min<int64_t>(static_cast<int64_t>(data.size()), cap);
  if (!copied) {
    const Error& e = copied.error();
    // Errors coded as too large or corrupt pass through unchanged; others, such as a failed read
    // from the source, become corrupt with their message kept.
    if (e.code == kTooLarge || e.code == kCorrupt) return std::unexpected(e);
    return std::unexpected(Corrupt("{}", e.message));
  }
  if (static_cast<int64_t>(data.size()) > cap) {
    if (budget_binds) {
      budget->spent = true;
      return std::unexpected(ErrBudgetSpent());
    }
    return std::unexpected(ErrTooLarge());
  }

  int64_t max_tags = limits.max_tags > 0 ? limits.max_tags : kDefaultMaxTags;
  // With a smaller node budget the decoder gets that as its tag limit, and a "too many" error then
  // means that the budget ran out.
  bool nodes_bind = budget && budget->nodes < max_tags;
  Decoder dec(data, limits.max_depth > 0 ? limits.max_depth : kDefaultMaxDepth,
              nodes_bind ? budget->nodes : max_tags);
  auto f = dec.Root();
  // Can leave -1, since the refused tag is counted as well; the check for nodes below 1 turns the
  // next file away.
  if (budget) budget->nodes -= dec.tags;
  if (!f) {
    if (nodes_bind && f.error().code == kTooMany) {
      budget->spent = true;
      return std::unexpected(ErrBudgetSpent());
    }
    return f;
  }
  f->compression = kind;
  return f;
}

Result<File> ReadPath(const std::filesystem::path& path, const ReadLimits& limits) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from waiting on a pipe that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    Error e = Errorf(500, "打不开文件：{}", SystemWords(errno)).WithCode(code::kIo);
    if (errno == ENOENT) e.code = code::kNotFound;
    return std::unexpected(std::move(e));
  }
  // Declared before the reader, so the descriptor is closed only after the reader is gone,
  // whichever way Read returns.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  FdReader r(fd);
  return Read(r, limits);
}

// Does not detect compression: gzip bytes fail with ErrNotJava because the first byte is no
// compound tag. No budget is charged either.
Result<File> Decode(std::string_view data, const ReadLimits& limits) {
  Decoder dec(data, limits.max_depth > 0 ? limits.max_depth : kDefaultMaxDepth,
              limits.max_tags > 0 ? limits.max_tags : kDefaultMaxTags);
  return dec.Root();
}

std::string DecodeMUTF8(std::string_view b) {
  // Plain ASCII without NUL is the same in both encodings and is copied as it stands.
  if (std::all_of(b.begin(), b.end(),
                  [](char c) { return c >= 0x01 && static_cast<unsigned char>(c) <= 0x7F; })) {
    return std::string(b);
  }
  // Java's modified UTF-8 encodes UTF-16 units, so a character above U+FFFF arrives as two
  // surrogates of three bytes each. The units are collected first and paired afterwards.
  std::vector<char16_t> units;
  units.reserve(b.size());
  auto cont = [&](size_t i) { return i < b.size() && (static_cast<uint8_t>(b[i]) & 0xC0) == 0x80; };
  for (size_t i = 0; i < b.size();) {
    uint8_t c = static_cast<uint8_t>(b[i]);
    if (c < 0x80) {
      units.push_back(c);
      i++;
    } else if ((c & 0xE0) == 0xC0 && cont(i + 1)) {
      // Overlong forms are accepted on purpose of the format: C0 80 is how it writes U+0000.
      units.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (b[i + 1] & 0x3F)));
      i += 2;
    } else if ((c & 0xF0) == 0xE0 && cont(i + 1) && cont(i + 2)) {
      units.push_back(
          static_cast<char16_t>(((c & 0x0F) << 12) | ((b[i + 1] & 0x3F) << 6) | (b[i + 2] & 0x3F)));
      i += 3;
    } else {
      // Replaces a single byte and tries again at the next one. A four-byte UTF-8 sequence is not
      // part of this encoding and becomes four U+FFFD.
      units.push_back(0xFFFD);
      i++;
    }
  }
  std::string out;
  out.reserve(units.size() * 3);
  for (size_t i = 0; i < units.size(); i++) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600. The
      // extra step of i skips the second half.
      utf8::Append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      i++;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form.
      utf8::Append(out, 0xFFFD);
    } else {
      utf8::Append(out, u);
    }
  }
  return out;
}

// Accepts an array of exactly four integers or a text, and returns lower-case digits with dashes
// for both. Other types and malformed text give nullopt.
std::optional<std::string> UUID(const Value& v) {
  if (auto* a = std::get_if<IntArray>(&v.v)) {
    if (a->items.size() != 4) return std::nullopt;
    uint8_t b[16];
    for (int i = 0; i < 4; i++) {
      auto u = static_cast<uint32_t>(a->items[i]);
      // The highest byte comes first, so each integer reads as eight hex digits in its usual
      // order.
      for (int k = 0; k < 4; k++) b[i * 4 + k] = static_cast<uint8_t>(u >> (24 - 8 * k));
    }
    return Hex16(b);
  }
  auto* s = std::get_if<std::string>(&v.v);
  if (!s) return std::nullopt;
  std::string t = *s;
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!t.empty() && ws(t.back())) t.pop_back();
  size_t start = 0;
  while (start < t.size() && ws(t[start])) start++;
  t.erase(0, start);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Text of 32 characters without dashes gets them put in here; the check below then covers both
  // spellings.
  if (t.size() == 32 && t.find('-') == std::string::npos) {
    t = t.substr(0, 8) + "-" + t.substr(8, 4) + "-" + t.substr(12, 4) + "-" + t.substr(16, 4) +
        "-" + t.substr(20);
  }
  if (t.size() != 36) return std::nullopt;
  for (size_t i = 0; i < 36; i++) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-'
             : std::string_view("0123456789abcdef").find(t[i]) == std::string_view::npos) {
      return std::nullopt;
    }
  }
  return t;
}

std::string UUIDMostLeast(int64_t most, int64_t least) {
  uint8_t b[16];
  for (int k = 0; k < 8; k++) {
    // The cast to unsigned makes the shift independent of the sign. With most = 1 and least = 2
    // the result is 00000000-0000-0001-0000-000000000002.
    b[k] = static_cast<uint8_t>(static_cast<uint64_t>(most) >> (56 - 8 * k));
    b[8 + k] = static_cast<uint8_t>(static_cast<uint64_t>(least) >> (56 - 8 * k));
  }
  return Hex16(b);
}

// Goes one compound deeper per name. A value that is no compound may end the path, but a further
// name after it gives null, as does an empty path. The pointer refers into this tree and is valid
// only while the tree stays unchanged.
const Value* Compound::Get(Path path) const {
  const Compound* cur = this;
  const Value* v = nullptr;
  for (auto name : path) {
    if (!cur) return nullptr;
    auto it = cur->entries.find(name);
    if (it == cur->entries.end()) return nullptr;
    v = &it->second;
    cur = std::get_if<Compound>(&v->v);
  }
  return v;
}

const Compound* Compound::GetCompound(Path path) const {
  // An empty path means the compound itself here, whereas Get returns null for it.
  if (path.size() == 0) return this;
  const Value* v = Get(path);
  return v ? std::get_if<Compound>(&v->v) : nullptr;
}
const List* Compound::GetList(Path path) const {
  const Value* v = Get(path);
  return v ? std::get_if<List>(&v->v) : nullptr;
}
const std::string* Compound::GetString(Path path) const {
  // A value of another type is reported just like a missing one, which lets callers treat both as
  // absent.
  const Value* v = Get(path);
  return v ? std::get_if<std::string>(&v->v) : nullptr;
}
std::optional<int64_t> Compound::Int(Path path) const {
  const Value* v = Get(path);
  if (!v) return std::nullopt;
  return std::visit(
      [](const auto& x) -> std::optional<int64_t> {
        using T = std::decay_t<decltype(x)>;
        // Every integer width is widened to 64 bits; floats, text, arrays and containers give
        // nullopt.
        if constexpr (std::is_integral_v<T>) return static_cast<int64_t>(x);
        return std::nullopt;
      },
      v->v);
}
bool Compound::Has(std::string_view name) const { return entries.find(name) != entries.end(); }
bool Compound::Bool(Path path) const {
  auto i = Int(path);
  // Absent, non-integer and zero all read as false; use Int where the difference matters.
  return i && *i != 0;
}
std::optional<std::vector<std::string>> Compound::Strings(Path path) const {
  const List* l = GetList(path);
  // No list gives nullopt, while a list without any strings gives an empty vector; items of other
  // types are skipped.
  if (!l) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& it : l->items) {
    if (auto* s = std::get_if<std::string>(&it.v)) out.push_back(*s);
  }
  return out;
}

}  // namespace qv::worldimport::nbt
