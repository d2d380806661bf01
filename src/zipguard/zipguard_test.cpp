/*
 * Checks how ZIP archives are opened or refused: by what their end records declare, by limits on
 * entries and directory size, and for damage, cancellation, compression method, encryption and
 * name encoding. Small Put helpers build end records byte by byte for archives that lie or are
 * malformed, while MakeZip, 7zz and python3 produce real ones, so the last two programs must be on
 * the PATH. The bytes then go either straight from memory into Declared and NewReaderContext, or
 * through WriteFile to Open, OpenContext and OpenFd. Tests share no state, and those that need
 * files put them in a TempDir of their own.
 */
#include "zipguard/zipguard.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stop_token>

#include <gtest/gtest.h>
#include "support/testing.h"

namespace qv::zipguard {
namespace {

using qv::testsupport::TempDir;

namespace fs = std::filesystem;

// Low byte first, as ZIP stores its numbers: 0x1234 becomes 34 12. The wider helpers are built on
// this one, so they keep the same order.
void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
// Low half first, so 0x12345678 comes out as 78 56 34 12.
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}
void Put64(std::string& s, uint64_t v) {
  Put32(s, v & 0xFFFFFFFFu);
  Put32(s, v >> 32);
}

// The record is 22 bytes: 4 + 2 + 2 + 2 + 2 + 4 + 4 + 2. Only the comment's length is written
// here; the caller appends the comment itself, which lets a test declare a length that does not
// match what follows.
std::string EndRecord(uint16_t entries, uint32_t dir_size, uint32_t dir_offset,
                      uint16_t comment_len = 0) {
  std::string s = "PK\x05\x06";
  Put16(s, 0);
  Put16(s, 0);
  // The count is stored twice, for this disk and for the whole archive. Writing the same value to
  // both keeps the record that of a single-disk archive.
  Put16(s, entries);
  Put16(s, entries);
  Put32(s, dir_size);
  Put32(s, dir_offset);
  Put16(s, comment_len);
  return s;
}

// The record is 56 bytes: 4 + 8 + 2 + 2 + 4 + 4 and four 8-byte fields. Tests rely on that length
// when they work out offsets and expected reads.
std::string Zip64End(uint64_t entries, uint64_t dir_size, uint64_t dir_offset) {
  std::string s = "PK\x06\x06";
  // The size field leaves out the signature and itself, 12 bytes in all: 56 - 12 = 44.
  Put64(s, 44);
  Put16(s, 45);
  Put16(s, 45);
  Put32(s, 0);
  Put32(s, 0);
  Put64(s, entries);
  Put64(s, entries);
  Put64(s, dir_size);
  Put64(s, dir_offset);
  return s;
}

// These 20 bytes must stand directly before the end record, as that is where a reader looks for
// them.
std::string Zip64Locator(uint64_t end64_offset) {
  std::string s = "PK\x06\x07";
  Put32(s, 0);
  Put64(s, end64_offset);
  Put32(s, 1);
  return s;
}

// Writes a real archive with libzip and returns its bytes.
std::string MakeZip(const TempDir& dir, const std::map<std::string, std::string>& files,
                    bool deflate = true) {
  // The name is the same on each call, so a second archive in the same directory replaces the
  // first. Callers keep the returned bytes, not this path.
  fs::path p = dir.path() / "made.zip";
  int err = 0;
  zip_t* za = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns a string.
  EXPECT_NE(za, nullptr);
  for (const auto& [name, body] : files) {
    // The final 0 leaves the buffer with the caller, and libzip reads it only in zip_close. The
    // bodies in files must therefore stay alive and unchanged until then.
    zip_source_t* s = zip_source_buffer(za, body.data(), body.size(), 0);
    zip_int64_t i = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(i, 0);
    zip_set_file_compression(za, i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  // Compression and writing happen here, so the file can be read back only after this call.
  EXPECT_EQ(zip_close(za), 0);
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path WriteFile(const TempDir& dir, const std::string& name, const std::string& bytes) {
  fs::path p = dir.path() / name;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete when the path is returned. An existing file of that name is replaced.
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

// Remembers every read so a test can see what the guard looked at.
class CountingReader : public ReaderAt {
 public:
  explicit CountingReader(std::string b) : inner_(MemoryReader(std::move(b))) {}
  Result<size_t> ReadAt(void* buf, size_t n, int64_t off) override {
    // Recorded before the read is passed on, so a failing read counts too, and n is the size asked
    // for, not the size delivered.
    reads.push_back({off, n});
    return inner_->ReadAt(buf, n, off);
  }
  std::vector<std::pair<int64_t, size_t>> reads;

 private:
  std::shared_ptr<ReaderAt> inner_;
};

// Padding to four digits gives names of equal length, 17 bytes up to n = 10000. With the fixed
// 46-byte header, each file then adds at least 63 bytes to the central directory.
std::map<std::string, std::string> ManyFiles(int n) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < n; ++i) files.emplace(fmt::format("dir/file-{:04}.txt", i), "x");
  return files;
}

TEST(ZipGuard, DeclaredMillionAndOneEntriesRefusedBeforeTheDirectory) {
  // 200 KiB standing in for a directory that must never be read, then the ZIP64 end records.
  std::string bytes(200 * 1024, 'D');
  const int64_t end64_at = static_cast<int64_t>(bytes.size());
  // One entry more than the limit of 1000000, so an off-by-one in the comparison would let it
  // through.
  bytes += Zip64End(1'000'001, 1024, 0);
  bytes += Zip64Locator(end64_at);
  // Fields filled with ones mean that the real value is in the ZIP64 record; without them the
  // locator would have no reason to be followed.
  bytes += EndRecord(0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu);
  const int64_t size = static_cast<int64_t>(bytes.size());

  auto reader = std::make_shared<CountingReader>(bytes);
  auto r = NewReaderContext(Context(), reader, size, kMaxEntries, kMaxDirBytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "压缩包里的文件太多了（包里写着有 1000001 个，最多 1000000 个）");
  EXPECT_TRUE(r.error().Is(kTooMany));
  // The message carries the counts, while the cause keeps the plain error, so both have to
  // survive.
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->message, ErrTooMany().message);
  // Only the tail block and the ZIP64 end record were read, never the directory.
  EXPECT_LE(reader->reads.size(), 3u);
  for (auto [off, n] : reader->reads) {
    // The size is 204800 + 56 + 20 + 22 = 204898, so tail reads must start at 203874 or later. A
    // read of the filler at offset 0 would fail here.
    EXPECT_TRUE(off >= size - 1024 || (off == end64_at && n == 56)) << "read " << n << " at " << off;
  }

  TempDir dir;
  // The same bytes through the path API, to show that Open applies the same entry limit without
  // being given one.
  auto f = Open(WriteFile(dir, "huge.zip", bytes));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message, "压缩包里的文件太多了（包里写着有 1000001 个，最多 1000000 个）");
}

TEST(ZipGuard, DeclaredCountsTable) {
  struct Case {
    const char* what;
    std::string bytes;
    bool valid;
    // The counts stay zero in the invalid cases, where they are never compared.
    uint64_t entries = 0;
    uint64_t dir_bytes = 0;
  };
  // The record promises a 40-byte comment but only the 5 bytes of "short" follow, so it cannot be
  // a true end record.
  std::string comment_past_end = std::string(50, 'x') + EndRecord(1, 10, 0, 40) + "short";
  // The locator points to offset 0, where there are only x's and no ZIP64 signature.
  std::string bad_end64 = std::string(64, 'x') + Zip64Locator(0) + EndRecord(0xFFFF, 10, 0);
  std::string with_comment = std::string(30, 'x') + EndRecord(3, 30, 0, 5) + "hello";
  // The record lies beyond the first 1024 bytes of the tail: a long comment pushes it back.
  std::string far_back = EndRecord(2, 20, 0, 2000) + std::string(2000, 'c');
  // Two rows are easy to misjudge. With only 10 bytes before the record there is no room for a
  // 20-byte locator, so 0xFFFF is taken as a plain count of 65535. In the last row the file is
  // 2022 bytes long, so its final 1024 bytes start at 998 and miss the record at 0.
  const Case cases[] = {
      {"21 bytes", std::string(21, '\0'), false},
      {"no end record", std::string(5000, 'z'), false},
      {"comment runs past the end", comment_past_end, false},
      {"0xFFFF without a locator", std::string(10, 'x') + EndRecord(0xFFFF, 10, 0), true, 0xFFFF, 10},
      {"locator to a bad ZIP64 record", bad_end64, false},
      {"plain record with a comment", with_comment, true, 3, 30},
      {"record found in the second block", far_back, true, 2, 20},
  };
  for (const auto& c : cases) {
    CountingReader r(c.bytes);
    auto d = Declared(r, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(d.has_value(), c.valid) << c.what;
    if (d) {
      EXPECT_EQ(d->entries, c.entries) << c.what;
      EXPECT_EQ(d->dir_bytes, c.dir_bytes) << c.what;
    } else {
      EXPECT_TRUE(d.error().Is(kNotValid)) << c.what << ": " << d.error().message;
    }
    // An end record needs 22 bytes, so a shorter file has to be refused from its size alone,
    // without a read.
    if (c.bytes.size() < 22) {
      EXPECT_TRUE(r.reads.empty()) << c.what;
    }
  }
}

TEST(ZipGuard, OpensAndReadsEntries) {
  TempDir dir;
  std::string big(300 * 1024, '\0');
  // A fixed seed gives the same 300 KiB of letters on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& ch : big) ch = static_cast<char>('a' + rng() % 26);
  auto path = WriteFile(dir, "a.zip", MakeZip(dir, {{"mods/a.jar", "jar bytes"},
                                                    {"config/x.toml", big},
                                                    {"empty/", ""}}));
  auto r = Open(path);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ((*r)->Entries().size(), 3u);
  ASSERT_NE((*r)->Find("mods/a.jar"), nullptr);
  // Lookup is case-sensitive: a name that differs only in case is a different entry.
  EXPECT_EQ((*r)->Find("MODS/a.jar"), nullptr);
  EXPECT_TRUE((*r)->Find("empty/")->IsDir());

  auto e = (*r)->Open("config/x.toml");
  ASSERT_TRUE(e) << e.error().message;
  auto body = (*e)->ReadAll(1 << 20);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, big);
  auto small = (*r)->Open("mods/a.jar");
  ASSERT_TRUE(small);
  // "jar bytes" is 9 bytes. Over the cap, ReadAll fails as a whole instead of returning the first
  // 4.
  EXPECT_FALSE((*small)->ReadAll(4));  // larger than the caller allows

  auto missing = (*r)->Open("nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);

  // These two entries are released before Close, which leaves still_open as the only one alive
  // across it.
  e->reset();
  small->reset();
  auto still_open = (*r)->Open("config/x.toml");
  ASSERT_TRUE(still_open);
  EXPECT_TRUE((*r)->Close());
  // An entry left open across Close fails to read instead of touching freed state.
  char buf[16];
  EXPECT_FALSE((*still_open)->Read(buf, sizeof buf));
  EXPECT_FALSE((*r)->Open("mods/a.jar"));
  // Closing twice is reported as an error, not passed over as already done.
  auto again = (*r)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, "invalid_argument");
}

// What is read is the file the descriptor holds, whatever its name leads to by then; a pipe
// is not taken for an archive.
TEST(ZipGuard, ReadsTheArchiveOfADescriptor) {
  TempDir dir;
  auto path = WriteFile(dir, "a.jar", MakeZip(dir, {{"held.txt", "held"}}));
  // Opened before the rename below, so the descriptor keeps the first file even after its name
  // leads to the second.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  WriteFile(dir, "other.jar", MakeZip(dir, {{"other.txt", "other"}}));
  fs::rename(dir.path() / "other.jar", path);
  auto r = OpenFd(fd, "a.jar");
  ::close(fd);  // the reader keeps its own copy
  // Checked only after the close above, because a failing ASSERT leaves the test at once and would
  // leak the descriptor. The pipe further down is handled in the same order.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE((*r)->Find("held.txt"), nullptr);
  EXPECT_EQ((*r)->Find("other.txt"), nullptr);
  auto e = (*r)->Open("held.txt");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->ReadAll(100).value_or(""), "held");

  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto piped = OpenFd(p[0], "pipe");
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_FALSE(piped);
  EXPECT_NE(piped.error().message.find("不是普通文件"), std::string::npos);
}

TEST(ZipGuard, TruncatedArchiveGivesAClearError) {
  TempDir dir;
  std::string whole = MakeZip(dir, ManyFiles(20));
  // Each cut spoils the 22-byte record at the end: half the file loses it, 10 bytes less leaves 12
  // of its bytes, and 21 bytes are too few to hold one at all.
  for (size_t keep : {whole.size() / 2, whole.size() - 10, size_t{21}}) {
    auto r = Open(WriteFile(dir, "cut.zip", whole.substr(0, keep)));
    ASSERT_FALSE(r) << keep;
    EXPECT_TRUE(r.error().Is(kNotValid)) << r.error().message;
    EXPECT_NE(r.error().message.find("不完整"), std::string::npos) << r.error().message;
  }
  // The end records survive but data before the directory is gone: the directory's offsets no
  // longer fit, and the reader's refusal comes back as a damaged archive.
  auto hole = Open(WriteFile(dir, "hole.zip", whole.substr(0, 100) + whole.substr(400)));
  ASSERT_FALSE(hole);
  EXPECT_TRUE(hole.error().Is(kCorrupt)) << hole.error().message;
  EXPECT_NE(hole.error().message.find("已损坏或不完整"), std::string::npos) << hole.error().message;

  auto missing = Open(dir.path() / "missing.zip");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(code::kNotFound));
}

TEST(ZipGuard, LimitsOnEntriesAndDirectory) {
  TempDir dir;
  std::string bytes = MakeZip(dir, ManyFiles(5));
  auto reader = MemoryReader(bytes);
  int64_t size = static_cast<int64_t>(bytes.size());

  auto few = NewReaderContext(Context(), reader, size, 3, kMaxDirBytes);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message, "压缩包里的文件太多了（包里写着有 5 个，最多 3 个）");

  auto declared = Declared(*reader, size);
  ASSERT_TRUE(declared);
  // An entry limit of 0 switches the count check off, so only the directory size can refuse here:
  // five entries take at least 5 * 63 = 315 bytes, over the limit of 100.
  auto small_dir = NewReaderContext(Context(), reader, size, 0, 100);
  ASSERT_FALSE(small_dir);
  EXPECT_EQ(small_dir.error().message,
            fmt::format("压缩包里的文件太多了（文件清单有 {} 字节，最多 100 字节）", declared->dir_bytes));
  EXPECT_TRUE(small_dir.error().Is(kTooMany));

  // With both checks off only cancellation is added.
  auto off = NewReaderContext(Context(), reader, size, 0, 0);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ((*off)->Entries().size(), 5u);
  // The limit is inclusive, so 5 entries pass a limit of 5. A negative directory limit switches
  // that check off just as 0 does.
  auto exact = NewReaderContext(Context(), reader, size, 5, -1);
  EXPECT_TRUE(exact);
}

TEST(ZipGuard, DirectoryThatLiesAboutItsSizeRunsOutOfBudget) {
  TempDir dir;
  std::string bytes = MakeZip(dir, ManyFiles(2000), /*deflate=*/false);
  // Claim a directory of 1000 bytes while the real one is over 100 KB. The limit leaves room
  // for the tail read of the end-record search, so only reading the real directory exhausts it.
  size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(end, std::string::npos);
  std::string lie;
  Put32(lie, 1000);
  // The directory size sits after 4 + 2 + 2 + 2 + 2 = 12 bytes. Four bytes replace four, so
  // nothing else in the archive moves.
  bytes.replace(end + 12, 4, lie);
  // The claimed 1000 bytes pass the 70000 limit, but the 2000 real directory entries need at least
  // 2000 * 63 = 126000, so the budget runs out while they are being read.
  auto r = NewReaderContext(Context(), MemoryReader(bytes), static_cast<int64_t>(bytes.size()),
                            kMaxEntries, 70'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "压缩包里的文件太多了（文件清单超过 70000 字节）");
  EXPECT_TRUE(r.error().Is(kTooMany));
}

TEST(ZipGuard, CancellingStopsReadingEntries) {
  TempDir dir;
  std::string big(2 * 1024 * 1024, '\0');
  std::mt19937 rng(1);
  // Random bytes do not compress, so nearly all of the 2 MiB is still unread after the first 1000
  // bytes, when the stop comes.
  for (auto& ch : big) ch = static_cast<char>(rng());
  auto path = WriteFile(dir, "c.zip", MakeZip(dir, {{"world/region.mca", big}}));

  std::stop_source stop;
  auto r = OpenContext(Context(stop.get_token()), path, kMaxEntries, kMaxDirBytes);
  ASSERT_TRUE(r) << r.error().message;
  auto e = (*r)->Open("world/region.mca");
  ASSERT_TRUE(e);
  char buf[1000];
  ASSERT_TRUE((*e)->Read(buf, sizeof buf));
  // One stop reaches everything made with this token: the entry already open, new entries from the
  // same reader, and later calls to OpenContext.
  stop.request_stop();
  auto next = (*e)->Read(buf, sizeof buf);
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().Is(code::kCanceled));
  auto other = (*r)->Open("world/region.mca");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(code::kCanceled));
  e->reset();
  // Closing still succeeds after cancellation, so resources can be released normally.
  EXPECT_TRUE((*r)->Close());

  auto late = OpenContext(Context(stop.get_token()), path, kMaxEntries, kMaxDirBytes);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(code::kCanceled));
}

// A stored entry of just over 4 GiB, written by hand as a sparse file: local header, data,
// ZIP64 central directory, ZIP64 end record, locator and end record.
TEST(ZipGuard, Zip64ArchiveOverFourGiBOpens) {
  TempDir dir;
  const std::string name = "world.bin";
  const uint64_t data_size = (4ULL << 30) + 4096;
  const std::string marker = "HELLO";

  std::string local = "PK\x03\x04";
  Put16(local, 45);
  Put16(local, 0);
  Put16(local, 0);  // stored
  Put16(local, 0);
  Put16(local, 0x21);
  Put32(local, 0);  // CRC: the test never reads to the end, where it would be checked
  // Both 32-bit sizes are filled with ones, which sends the reader to the ZIP64 extra field for
  // the real values.
  Put32(local, 0xFFFFFFFFu);
  Put32(local, 0xFFFFFFFFu);
  Put16(local, static_cast<uint16_t>(name.size()));
  // The extra field is 20 bytes: 2 for its id, 2 for its length and two 8-byte sizes. The 16
  // written below counts only the sizes.
  Put16(local, 20);
  local += name;
  Put16(local, 0x0001);
  Put16(local, 16);
  Put64(local, data_size);
  Put64(local, data_size);

  // The local header takes 30 + 9 + 20 = 59 bytes, so the directory starts at 59 + 4294971392 =
  // 4294971451, beyond what 32 bits can hold.
  const uint64_t dir_offset = local.size() + data_size;
  std::string cd = "PK\x01\x02";
  Put16(cd, 45);
  Put16(cd, 45);
  Put16(cd, 0);
  Put16(cd, 0);
  Put16(cd, 0);
  Put16(cd, 0x21);
  Put32(cd, 0);
  Put32(cd, 0xFFFFFFFFu);
  Put32(cd, 0xFFFFFFFFu);
  Put16(cd, static_cast<uint16_t>(name.size()));
  Put16(cd, 20);
  Put16(cd, 0);
  Put16(cd, 0);
  Put16(cd, 0);
  Put32(cd, 0);
  Put32(cd, 0);  // local header at 0
  cd += name;
  Put16(cd, 0x0001);
  Put16(cd, 16);
  // Only the sizes go into this extra field: the header offset is 0 and fits its own 32-bit field.
  Put64(cd, data_size);
  Put64(cd, data_size);

  const uint64_t end64_offset = dir_offset + cd.size();
  std::string tail = cd + Zip64End(1, cd.size(), dir_offset) + Zip64Locator(end64_offset) +
                     EndRecord(0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFu);

  fs::path path = dir.path() / "big.zip";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, local.data(), local.size(), 0), static_cast<ssize_t>(local.size()));
  // The marker is the only entry data written. The gap up to the directory is never touched, so it
  // reads as zeros and takes almost no disk space where sparse files are supported.
  ASSERT_EQ(pwrite(fd, marker.data(), marker.size(), static_cast<off_t>(local.size())),
            static_cast<ssize_t>(marker.size()));
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(dir_offset)),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);
  ASSERT_GT(fs::file_size(path), 4ULL << 30);

  auto r = Open(path);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ((*r)->Entries().size(), 1u);
  EXPECT_EQ((*r)->Entries()[0].name, name);
  // A size cut to 32 bits would show up here as 4096.
  EXPECT_EQ((*r)->Entries()[0].size, data_size);
  auto e = (*r)->Open(name);
  ASSERT_TRUE(e) << e.error().message;
  char buf[5];
  auto n = (*e)->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(std::string(buf, *n), marker);
}

// Archives 7-Zip writes with each method and with a password, made at test time.
TEST(ZipGuard, ReadableMethodsAndPasswordsAreOneCheck) {
  TempDir dir("zipguard-methods");
  std::ofstream(dir.path() / "big.txt") << std::string(20000, 'a');
  struct Case {
    std::string label, switches, want;  // want: "" readable, else the refusal's code
  };
  std::vector<Case> cases = {
      {"deflate", "-mm=Deflate", ""},
      {"bzip2", "-mm=BZip2", ""},
      {"deflate64", "-mm=Deflate64", std::string(kMethod)},
      {"lzma", "-mm=LZMA", std::string(kMethod)},
      {"ppmd", "-mm=PPMd", std::string(kMethod)},
      {"password", "-pSECRET", std::string(kEncrypted)},
      {"aes", "-pSECRET -mem=AES256", std::string(kEncrypted)},
  };
  for (const auto& c : cases) {
    fs::path zip = dir.path() / (c.label + ".zip");
    // Running inside the directory and naming the file without a path stores the entry as plain
    // "big.txt", the name looked up below.
    std::string cmd = "cd '" + dir.path().string() + "' && 7zz a -tzip " + c.switches + " '" +
                      zip.string() + "' big.txt >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << c.label;
    auto r = Open(zip);
    // Opening succeeds even for methods and passwords that cannot be read; the refusal is left to
    // CheckReadable.
    ASSERT_TRUE(r) << c.label << ": " << r.error().message;
    // The second argument becomes the end of the refusal's message, as the check on its last words
    // shows.
    auto st = CheckReadable(**r, "再试");
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.label << ": " << st.error().message;
      auto e = (*r)->Open("big.txt");
      ASSERT_TRUE(e) << c.label;
      auto all = (*e)->ReadAll(1 << 20);
      ASSERT_TRUE(all) << c.label << ": " << all.error().message;
      EXPECT_EQ(all->size(), 20000u);
      continue;
    }
    ASSERT_FALSE(st) << c.label;
    EXPECT_TRUE(st.error().Is(c.want)) << c.label << ": " << st.error().message;
    EXPECT_TRUE(st.error().message.ends_with("先用解压软件解开，再试")) << st.error().message;
    // Opening it anyway says the same in words, never libzip's English.
    auto e = (*r)->Open("big.txt");
    // The refusal may come when the entry is opened or only when it is read. Either is accepted,
    // and the text is taken from whichever failed.
    std::string text = e ? "" : e.error().message;
    if (e) {
      auto all = (*e)->ReadAll(1 << 20);
      ASSERT_FALSE(all) << c.label;
      text = all.error().message;
    }
    EXPECT_EQ(text.find("not supported"), std::string::npos) << text;
    EXPECT_EQ(text.find("password"), std::string::npos) << text;
  }
}

// Names without the UTF-8 flag: UTF-8 as it is, GBK decoded, anything else refused whole.
TEST(ZipGuard, NamesWithoutTheFlagAreReadAsGbk) {
  TempDir dir("zipguard-names");
  auto make = [&](const std::string& file, const std::string& enc, const std::string& name) {
    // The override encodes the name as asked and clears bit 0x800, the UTF-8 flag, which zipfile
    // would otherwise set for names outside ASCII.
    std::string py =
        "import sys, zipfile\n"
        "class Raw(zipfile.ZipInfo):\n"
        "    def _encodeFilenameFlags(self):\n"
        "        return self.filename.encode(sys.argv[2]), self.flag_bits & ~0x800\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr(Raw(sys.argv[3]), b'x')\n";
    std::ofstream(dir.path() / "mk.py") << py;
    fs::path out = dir.path() / file;
    // Single quotes carry spaces and non-ASCII names through the shell; a name that itself
    // contains a single quote would break the command.
    std::string cmd = "python3 '" + (dir.path() / "mk.py").string() + "' '" + out.string() + "' " +
                      enc + " '" + name + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  };
  auto gbk = Open(make("gbk.zip", "gbk", "我的世界/设置 文件.toml"));
  ASSERT_TRUE(gbk) << gbk.error().message;
  EXPECT_EQ((*gbk)->Entries()[0].name, "我的世界/设置 文件.toml");
  // The raw name keeps the GBK bytes as stored, next to the decoded one.
  EXPECT_EQ((*gbk)->Entries()[0].raw_name,
            "\xce\xd2\xb5\xc4\xca\xc0\xbd\xe7/\xc9\xe8\xd6\xc3 "
            "\xce\xc4\xbc\xfe.toml");
  EXPECT_TRUE((*gbk)->Open("我的世界/设置 文件.toml"));
  auto utf = Open(make("utf.zip", "utf-8", "世界.txt"));
  ASSERT_TRUE(utf);
  EXPECT_EQ((*utf)->Entries()[0].name, "世界.txt");
  // In cp437 the é is the single byte 0x82. That is not valid UTF-8, and as a GBK lead byte it
  // would need a second byte of at least 0x40, but the dot is 0x2E.
  auto bad = Open(make("bad.zip", "cp437", "é.txt"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kBadName));
  // EF BF BD is the UTF-8 form of U+FFFD, so the message shows a replacement character for the
  // undecodable byte and stays valid text.
  EXPECT_NE(bad.error().message.find("\"\xEF\xBF\xBD.txt\""), std::string::npos)
      << bad.error().message;
}

// bsdtar sets the UTF-8 flag over the GBK bytes of names it copied from files unzipped out of a
// Chinese Windows archive; Info-ZIP and 7-Zip read such an archive, so it is read as if unflagged.
TEST(ZipGuard, GbkNamesUnderTheUtf8FlagAreReadAsGbk) {
  TempDir dir("zipguard-flagged");
  // Here bit 0x800 is set whatever the encoding, so the flag can contradict the bytes. Each
  // entry's content is its own name in UTF-8, which lets the test prove that the right entry was
  // opened.
  std::string py =
      "import sys, zipfile\n"
      "class Raw(zipfile.ZipInfo):\n"
      "    def _encodeFilenameFlags(self):\n"
      "        return self.filename.encode(sys.argv[2]), self.flag_bits | 0x800\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for n in sys.argv[3:]:\n"
      "        z.writestr(Raw(n), n.encode('utf-8'))\n";
  std::ofstream(dir.path() / "mk.py") << py;
  auto make = [&](const std::string& file, const std::string& enc,
                  const std::vector<std::string>& names) {
    fs::path out = dir.path() / file;
    std::string cmd =
        "python3 '" + (dir.path() / "mk.py").string() + "' '" + out.string() + "' " + enc;
    for (const auto& n : names) cmd += " '" + n + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return out;
  };
  auto gbk = Open(make("gbk.zip", "gbk", {"server.jar", "我的世界/设置 文件.toml", "说明.txt"}));
  ASSERT_TRUE(gbk) << gbk.error().message;
  ASSERT_EQ((*gbk)->Entries().size(), 3u);
  EXPECT_EQ((*gbk)->Entries()[1].name, "我的世界/设置 文件.toml");
  EXPECT_EQ((*gbk)->Entries()[2].name, "说明.txt");
  auto f = (*gbk)->Open("我的世界/设置 文件.toml");
  ASSERT_TRUE(f) << f.error().message;
  auto text = (*f)->ReadAll(1 << 20);
  ASSERT_TRUE(text) << text.error().message;
  // The content equals the requested name, so the decoded name led to its own entry and not to a
  // neighbour.
  EXPECT_EQ(*text, "我的世界/设置 文件.toml");
  // Bytes that are no GBK either: refused naming the entry, not called a damaged archive.
  auto bad = Open(make("bad.zip", "cp437", {"a.txt", "é.txt"}));
  // "a.txt" is fine by itself; one unreadable name is enough to refuse the whole archive.
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kBadName)) << bad.error().message;
  EXPECT_NE(bad.error().message.find("\"\xEF\xBF\xBD.txt\""), std::string::npos)
      << bad.error().message;
}

}  // namespace
}  // namespace qv::zipguard
