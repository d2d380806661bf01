// The archive guard: opens ZIP archives that come from outside (uploads, downloads, modpacks,
// mod jars, backups) without letting a crafted archive make us allocate or read without bound.
// Before the ZIP reader parses anything, the counts the archive declares about itself are read
// from its end records and checked against the caller's limits; the central directory is then
// parsed under a byte budget, and the real entry count is checked afterwards. Every read of the
// archive, while parsing and for as long as entries are read, first asks the caller's context,
// so a cancelled task stops reading at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef struct zip zip_t;
typedef struct zip_file zip_file_t;

namespace qv::zipguard {

// Defaults: callers often pass their own entry limit with the default directory limit.
inline constexpr int64_t kMaxEntries = 1'000'000;
inline constexpr int64_t kMaxDirBytes = 64LL << 20;  // 67,108,864

// Machine codes: every limit failure carries kTooMany (and wraps ErrTooMany()), so callers can
// tell an oversized archive from a damaged one.
inline constexpr std::string_view kTooMany = "zip_too_many";
inline constexpr std::string_view kNotValid = "zip_not_valid";  // no usable end record
inline constexpr std::string_view kCorrupt = "zip_corrupt";     // the reader refused the rest
inline constexpr std::string_view kBadName = "zip_bad_name";    // a name neither UTF-8 nor GBK
inline constexpr std::string_view kEncrypted = "zip_encrypted";  // an entry needs a password
inline constexpr std::string_view kMethod = "zip_method";  // compressed in a way we cannot read

// "压缩包里的文件太多了"
Error ErrTooMany();
// The archive has no readable end record: not a ZIP at all, cut short, or damaged at its end.
Error ErrNotValid();

// Random access to the bytes of an archive.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to n bytes at off; fewer only at the end of the data.
  virtual Result<size_t> ReadAt(void* buf, size_t n, int64_t off) = 0;
};

// An archive held in memory (a jar inside another archive, a test fixture).
std::shared_ptr<ReaderAt> MemoryReader(std::string bytes);

struct DeclaredCounts {
  uint64_t entries = 0;
  uint64_t dir_bytes = 0;
  uint64_t dir_offset = 0;  // where the central directory starts, as the end record says
};

// The entry count and directory size the end record (or the ZIP64 end record) states, without
// parsing the directory.
Result<DeclaredCounts> Declared(ReaderAt& r, int64_t size);

struct Entry {
  int64_t index = 0;
  // UTF-8: the stored name when it is valid UTF-8 (flagged or not, or from the Info-ZIP
  // Unicode path field), else the stored bytes read as GBK, as Chinese Windows tools write
  // them without the flag. "\" is not translated.
  std::string name;
  std::string raw_name;  // the bytes as stored
  uint64_t size = 0;
  uint64_t compressed_size = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
  bool encrypted = false;
  std::time_t mtime = 0;
  // The system that wrote the entry (the high byte of "version made by": 0 FAT, 3 Unix, 11 NTFS,
  // 19 macOS, ...) and its external attributes (Unix: the mode in the high 16 bits), so callers
  // can tell links, devices and other special entries from plain files.
  uint8_t opsys = 0;
  uint32_t attributes = 0;
  bool IsDir() const { return !name.empty() && name.back() == '/'; }
};

class Reader;
class ReadCloser;
struct Source;

Result<std::unique_ptr<Reader>> NewReaderContext(const Context& ctx, std::shared_ptr<ReaderAt> r,
                                                 int64_t size, int64_t max_entries,
                                                 int64_t max_dir_bytes);
Result<std::unique_ptr<ReadCloser>> OpenContext(const Context& ctx,
                                                const std::filesystem::path& path,
                                                int64_t max_entries, int64_t max_dir_bytes);

// One entry opened for reading. It keeps the parsed archive alive; after the ReadCloser is
// closed its reads fail.
class EntryReader {
 public:
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  // Up to n bytes; 0 at the end. Fails with the context's error once the context has ended.
  Result<size_t> Read(void* buf, size_t n);
  // The rest of the entry, refusing more than max_bytes.
  Result<std::string> ReadAll(uint64_t max_bytes);

 private:
  friend class Reader;
  EntryReader(std::shared_ptr<Source> src, std::shared_ptr<zip_t> za, zip_file_t* f,
              std::string name)
      : src_(std::move(src)), za_(std::move(za)), f_(f), name_(std::move(name)) {}
  std::shared_ptr<Source> src_;
  std::shared_ptr<zip_t> za_;  // outlives f_
  zip_file_t* f_;
  std::string name_;
};

// A parsed archive: its entry list and access to entries by name or by entry.
class Reader {
 public:
  virtual ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const std::vector<Entry>& Entries() const { return entries_; }
  // The first entry with exactly this stored name, or nullptr.
  const Entry* Find(std::string_view name) const;
  Result<std::unique_ptr<EntryReader>> Open(std::string_view name);
  Result<std::unique_ptr<EntryReader>> OpenEntry(const Entry& e);
  // The data of the entry's first extra field `id` in the central directory, or nothing.
  std::optional<std::string> Extra(const Entry& e, uint16_t id) const;

  // The underlying libzip archive, for callers that need more than this class offers.
  zip_t* raw() const { return za_.get(); }

 protected:
  Reader() = default;
  void Discard();

 private:
  friend Result<std::unique_ptr<Reader>> NewReaderContext(const Context&, std::shared_ptr<ReaderAt>,
                                                          int64_t, int64_t, int64_t);
  friend class ReadCloser;
  static Status Parse(Reader& out, const Context& ctx, std::shared_ptr<ReaderAt> r, int64_t size,
                      int64_t max_entries, int64_t max_dir_bytes);

  std::shared_ptr<Source> src_;
  std::shared_ptr<zip_t> za_;
  std::vector<Entry> entries_;
  mutable std::unordered_map<std::string_view, size_t> by_name_;  // built on first lookup
};

// An archive opened from a file; Close releases the file.
class ReadCloser : public Reader {
 public:
  // Closes the file; a second call fails with an invalid-argument error.
  Status Close();

 private:
  friend Result<std::unique_ptr<ReadCloser>> OpenContext(const Context&,
                                                         const std::filesystem::path&, int64_t,
                                                         int64_t);
  friend Result<std::unique_ptr<ReadCloser>> OpenFdContext(const Context&, int, std::string_view,
                                                           int64_t, int64_t);
  // The archive of a descriptor it now owns.
  static Result<std::unique_ptr<ReadCloser>> FromFd(const Context& ctx, int fd,
                                                    std::string_view name, int64_t max_entries,
                                                    int64_t max_dir_bytes);
  ReadCloser() = default;
  std::shared_ptr<ReaderAt> file_;
};

// Whether this program can decompress the method (0 stored, 8 deflate, 12 bzip2 here; not
// Deflate64, LZMA, PPMd, ...). Every reader of archives reads the same methods.
bool MethodSupported(uint16_t method);
// The method's everyday name ("LZMA", "Deflate64", ...) or "方式 N".
std::string MethodName(uint16_t method);

// The first look of every importer at an upload: each entry must be readable without a
// password and with a method this program decompresses. Refuses with status 400 and
// "这个压缩包加了密码。先用解压软件解开，<then>" (code kEncrypted) or "这个压缩包用了不支持的
// 压缩方式（「entry」：LZMA）。先用解压软件解开，<then>" (code kMethod); the Error's data holds
// "entry" and "method".
Status CheckReadable(const Reader& r, std::string_view then);
// The advice of importers that take any ZIP.
inline constexpr std::string_view kRezip = "再重新压缩成普通的 ZIP 上传";
// The same for one entry.
Status CheckEntryReadable(const Entry& e, std::string_view then);

// The guard itself. A limit of 0 or less switches that check off.
Result<std::unique_ptr<Reader>> NewReaderContext(const Context& ctx, std::shared_ptr<ReaderAt> r,
                                                 int64_t size, int64_t max_entries,
                                                 int64_t max_dir_bytes);
// With a context that never ends and the default limits.
Result<std::unique_ptr<Reader>> NewReader(std::shared_ptr<ReaderAt> r, int64_t size);

Result<std::unique_ptr<ReadCloser>> OpenContext(const Context& ctx,
                                                const std::filesystem::path& path,
                                                int64_t max_entries, int64_t max_dir_bytes);
Result<std::unique_ptr<ReadCloser>> Open(const std::filesystem::path& path);

// The archive of a file the caller already opened (through a server folder's door, say), read
// by its own copy of the descriptor, so what is read is that file whatever its name leads to
// now. `name` names it in messages. Only a regular file is read.
Result<std::unique_ptr<ReadCloser>> OpenFdContext(const Context& ctx, int fd,
                                                  std::string_view name, int64_t max_entries,
                                                  int64_t max_dir_bytes);
Result<std::unique_ptr<ReadCloser>> OpenFd(int fd, std::string_view name);

}  // namespace qv::zipguard
