// A ZIP writer for backups that streams into any writer (a free-space lease on a temporary
// file) and compresses on several threads at once. Each file is cut into 1 MiB pieces that
// are deflated in parallel, each primed with the 32 KiB before it, and joined into one
// deflate stream per entry; a piece that does not shrink is stored instead. Memory stays
// bounded by the pieces in flight, whatever the sizes of the files.
//
// Entries carry UTF-8 names (a name on disk that is not UTF-8 goes in as its bytes, without
// the flag), sizes and CRC in a data descriptor after the data; files and offsets of 4 GiB and
// beyond use ZIP64 records. By default an entry is deflated and carries no modification time
// (DOS date and time 0); per entry it may be stored as it is and carry a time (DOS fields in
// local time plus the Info-ZIP extended timestamp). Every entry says it was made on Unix and
// carries its file mode, so Info-ZIP, 7-Zip, bsdtar and Python all take the flagged names as
// UTF-8 (Info-ZIP reads a name from "MS-DOS" in the OEM code page).
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "atomicfile/stream.h"
#include "base/context.h"
#include "base/error.h"

namespace qv::inst {

// How one entry is written.
struct ZipEntryOptions {
  bool store = false;     // method 0: the bytes as they are (already compressed data)
  std::time_t mtime = 0;  // 0: no time
  uint32_t mode = 0;      // permission bits; 0: 0644 (AddFile: the file's own)
  // Sees the entry's bytes in order, on the calling thread, as they are read (a digest on the
  // way); may be empty.
  std::function<void(std::string_view)> on_data;
  // Told the entry's byte count so far before each piece goes in; an error ends the entry with
  // it (a cap on what a file that grew since it was measured may bring); may be empty.
  std::function<Status(uint64_t)> on_total;
  // Extra fields (ID, size, data each) written after the program's own in the local header and
  // the central directory; may be empty.
  std::string extra;
};

// The code of an entry refused because its name or extra fields do not fit the 64 KiB the
// format gives them; nothing of it was written and the archive goes on.
inline constexpr std::string_view kCodeNameTooLong = "zip_name_too_long";

class ZipStreamWriter {
 public:
  // threads: compression workers; 0 picks from the machine (at most 4).
  explicit ZipStreamWriter(atomicfile::Writer& out, const Context& ctx = {}, int threads = 0,
                           int level = 6);
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // Adds the file's bytes under `name` ("/" separators). The file is read as it is added;
  // errors of reading, compressing and writing come back here or from Finish.
  Status AddFile(std::string_view name, const std::filesystem::path& file);
  Status AddFile(std::string_view name, const std::filesystem::path& file,
                 const ZipEntryOptions& opt);
  // Adds the rest of an open file the caller owns and has checked (opened inside a folder,
  // say); `label` names it in errors.
  Status AddFd(std::string_view name, int fd, std::string_view label, const ZipEntryOptions& opt);
  // Adds an entry whose bytes are in memory.
  Status AddBytes(std::string_view name, std::string_view data, const ZipEntryOptions& opt = {});
  // Writes the central directory. Nothing may be added afterwards.
  Status Finish();

  static constexpr size_t kPiece = 1 << 20;
  // Files from this size on get ZIP64 sizes: near 4 GiB, since stored pieces can make the
  // compressed size a little larger than the file.
  static constexpr uint64_t kZip64From = 0xFFFFFFFFull - (uint64_t(64) << 20);
  // Tests move the size down to see the ZIP64 records without writing gigabytes.
  void SetZip64From(uint64_t bytes);

 private:
  struct Impl;
  Status AddEntry(std::string_view name, bool large, uint64_t hint, const ZipEntryOptions& opt,
                  const std::function<Result<size_t>(char*, size_t)>& read,
                  const std::function<Error()>& grew);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::inst
