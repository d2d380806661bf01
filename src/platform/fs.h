// File-system services the program needs below the portable library: free space of a
// volume, the identity of a file, a flushed replace-move, and system errors as values.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace qv::platform {

// An error for a failed system call: "<what>: <system text>", with code kNotFound for a
// missing entry, kNoSpace for a full disk and kIo otherwise. `data` carries {"errno": n}.
Error ErrnoError(int err, std::string_view what);
// The errno an error made by ErrnoError carries (searching its causes), or 0.
int ErrnoOf(const Error& e);

// Bytes available to the calling user on the volume that holds the path (statvfs f_bavail),
// capped at the largest signed 64-bit value.
Result<std::int64_t> FreeSpace(const std::filesystem::path& path);
// Whether the volume that holds the path can take no new file because every file slot (inode)
// it has is used; false for file systems without a fixed number, or when it cannot be asked.
bool NoFreeFiles(const std::filesystem::path& path);
// Whether the disk holding the path is mounted read-only (false when it cannot be asked).
bool ReadOnlyDisk(const std::filesystem::path& path);

// What identifies one file on this machine, and the volume it lies on.
struct FileInfo {
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;  // type and permission bits
  bool IsRegular() const;
  bool IsDir() const;
  bool IsLink() const;
  bool OwnerWritable() const;
  bool SameFile(const FileInfo& o) const { return dev == o.dev && ino == o.ino; }
};

// Information on the entry; `follow` follows a link at the entry. A missing entry gives
// nothing and no error; other failures give the system error.
Result<std::optional<FileInfo>> Stat(const std::filesystem::path& path, bool follow);

// Flushes an existing file's data to disk (open, fsync, close).
Status SyncFile(const std::filesystem::path& path);

// Flushes a folder's entries to disk, so that a rename in it survives a power loss.
Status SyncDir(const std::filesystem::path& dir);

// Moves `from` onto `to` in one step (rename), then flushes the folder of `to`. Both must lie
// on one volume. A failure of the move is returned as the system error; the folder flush is
// best effort (the move has happened by then).
Status RenameDurable(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves `from` to `to` only when nothing is at `to` (never replaces); an existing target fails
// with EEXIST in the error's data.
Status RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives the finished file `tmp` the name `target` without replacing anything there: a hard link
// when the file system has them (the caller then removes `tmp`), else a move that refuses to
// replace. True when placed; false when something already holds the name (nothing changed).
Result<bool> PlaceNoReplace(const std::filesystem::path& tmp, const std::filesystem::path& target);

// Resolves links and "."/".." of an existing path (realpath). Missing: kNotFound error.
Result<std::filesystem::path> RealPath(const std::filesystem::path& path);

}  // namespace qv::platform
