// A failed write told as a sentence the user can act on: which file could not be written and
// why, in words rather than the system's English text. A full disk says how much was needed and
// how much is left; a refused permission names the folder; a folder where a file should be
// names the path. The error keeps the system error number (platform::ErrnoOf) and the codes of
// platform::ErrnoError, so callers that tell a full disk from other faults go on doing so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "atomicfile/stream.h"
#include "base/error.h"

namespace qv::atomicfile {

// "写不了 <file>：<why>". `need` is how many bytes the write needed (0 when not known).
Error WriteFault(int err, const std::filesystem::path& file, std::uint64_t need = 0);

// "建不了文件夹 <dir>：<why>", the why told of the nearest folder above it that exists (the one
// the new folder would have gone into), for a folder that could not be made.
Error FolderFault(int err, const std::filesystem::path& dir);

// Why `place` can hold no servers or backups for what it is, told before anything is made there
// or any rule about owners is checked: the kernel's virtual folders (/proc, /sys and their kind)
// hold nothing of a disk; /dev is where the system keeps its devices, in memory, emptied at every
// start of the computer; a device on the way is no folder. With `use` empty the place is a folder
// to be made ("建不了文件夹 <place>：…", status 404 as for other folders that cannot be made);
// else `use` says what it cannot be ("不能当服务器文件夹", status 400). Nothing for other places.
std::optional<Error> SystemPlace(const std::filesystem::path& place, std::string_view use = {});

// Only the why, for callers that word the first half themselves ("磁盘空间不够（…）").
std::string FaultReason(int err, const std::filesystem::path& file, std::uint64_t need = 0);

// A size the way the page writes sizes ("1.5 MB").
std::string SizeText(std::uint64_t n);

// Writes to a file descriptor it does not own; a failure is WriteFault of the file it names,
// with `need` (0 when not known) as the room the whole write needed.
class NamedFdWriter : public Writer {
 public:
  NamedFdWriter(int fd, std::filesystem::path file, std::uint64_t need = 0)
      : fd_(fd), file_(std::move(file)), need_(need) {}
  IoResult Write(std::span<const char> data) override;

 private:
  int fd_;
  std::filesystem::path file_;
  std::uint64_t need_;
};

}  // namespace qv::atomicfile
