// A world's source, a folder on disk or a ZIP archive, behind one bounded interface. Opening lists
// every file once (relative path, folded key, size, time, CRC-32) and refuses at once whatever
// would be unsafe or ambiguous once the content lands on Windows: absolute or climbing paths,
// drive letters, device names, names that differ only in case, a name that is both a file and a
// folder, encrypted or oddly compressed members, absurd sizes and counts. Links and special files
// in a folder are reported, never followed. Every later question is answered from memory; file
// data is read only through Open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qv::zipguard {
class ReadCloser;
struct Entry;
}  // namespace qv::zipguard

namespace qv::worldimport {

// Machine code of a finding-worthy source refusal; SourceErrOf gives its fields.
inline constexpr std::string_view kSourceErr = "world_source";

struct SourceErr {
  std::string kind;  // "unknown" or "archive"
  std::string code;
  std::string msg;
  std::string detail;
};
Error MakeSourceErr(SourceErr e);
std::optional<SourceErr> SourceErrOf(const Error& e);

inline constexpr int64_t kMaxSourceFiles = 1'000'000;
inline constexpr int64_t kMaxZipDirBytes = 64LL << 20;
inline constexpr int64_t kMaxZipTotal = 1LL << 40;
inline constexpr size_t kMaxPathBytes = 1024;
inline constexpr size_t kMaxSegments = 64;

struct SourceEntry {
  std::string rel;   // "/" separators
  std::string fold;  // winname::Fold(rel)
  int64_t size = 0;
  int64_t mod_ns = 0;  // nanoseconds since 1970 (UTC)
  uint32_t crc = 0;
  int64_t zip_index = -1;  // the archive member; -1 for folder files
};

// A reader of one file or member; every read first asks the source's context.
class SourceReader {
 public:
  virtual ~SourceReader() = default;
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  // The open file behind a folder source's reader, for a copy inside the kernel; -1 for a
  // member of an archive.
  virtual int Fd() const { return -1; }
};

class Source {
 public:
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  const std::string& Kind() const { return kind_; }  // "folder" or "zip"
  const std::filesystem::path& Root() const { return root_; }
  const std::vector<SourceEntry>& Files() const { return files_; }
  const std::vector<std::string>& Links() const { return links_; }
  const std::vector<std::string>& Bad() const { return bad_; }

  Result<std::unique_ptr<SourceReader>> Open(const SourceEntry& e) const;
  // The whole file; "文件太大" beyond limit bytes.
  Result<std::string> ReadSmall(const SourceEntry& e, int64_t limit) const;
  // Lookups in folded form; "" is the root.
  const SourceEntry* Find(std::string_view path) const;
  std::span<const SourceEntry> Under(std::string_view dir) const;
  bool IsDir(std::string_view path) const;
  // File names, then folder names, directly in the folder, each once in the first form met.
  std::pair<std::vector<std::string>, std::vector<std::string>> Children(
      std::string_view dir) const;
  Status Close();

 private:
  friend Result<std::unique_ptr<Source>> OpenFolder(const Context&, const std::filesystem::path&);
  friend Result<std::unique_ptr<Source>> OpenZip(const Context&, const std::filesystem::path&);
  Source() = default;
  Status Finish();

  Context ctx_;
  std::string kind_;
  std::filesystem::path root_;
  std::vector<SourceEntry> files_;
  std::unordered_set<std::string> dirs_;
  std::vector<std::string> links_;
  std::vector<std::string> bad_;
  std::unique_ptr<zipguard::ReadCloser> zc_;
};

Result<std::unique_ptr<Source>> OpenFolder(const Context& ctx, const std::filesystem::path& path);
Result<std::unique_ptr<Source>> OpenZip(const Context& ctx, const std::filesystem::path& path);

// "zip", "zip-split", "rar", "7z", "gzip", "nbt" or "" from the first bytes.
Result<std::string> Sniff(const std::filesystem::path& path);

// The clean member name and whether it names a folder, or the reason it is refused.
struct CleanName {
  std::string name;
  bool folder = false;
  std::string reason;  // non-empty: refused
};
CleanName CleanZipName(std::string_view raw);

std::string RelRest(std::string_view r, std::string_view d);
std::string Fingerprint(std::span<const SourceEntry> entries);

std::string FmtBytes(int64_t n);
std::string RealOr(const std::filesystem::path& p);
bool SameOrInside(const std::filesystem::path& a, const std::filesystem::path& b);
// A system error's text without the path it names.
std::string NoPath(const Error& e);

}  // namespace qv::worldimport
