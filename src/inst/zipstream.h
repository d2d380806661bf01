// A ZIP writer for backups that streams into any writer (a free-space lease on a temporary
// file) and compresses on several threads at once. Each file is cut into 1 MiB pieces that
// are deflated in parallel, each primed with the 32 KiB before it, and joined into one
// deflate stream per entry; a piece that does not shrink is stored instead. Memory stays
// bounded by the pieces in flight, whatever the sizes of the files.
//
// Entries carry no modification time (DOS date and time 0), UTF-8 names, sizes and CRC in a
// data descriptor after the data; files and offsets of 4 GiB and beyond use ZIP64 records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "atomicfile/stream.h"
#include "base/context.h"
#include "base/error.h"

namespace qv::inst {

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
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::inst
