// Opening the files the program keeps for itself (documents it reads back, logs it appends to)
// without going through a link placed at their name, and without hanging on a pipe or device
// put there: a link could send a write to any file of the system, and a pipe would stall the
// start. Failures carry the errno (platform::ErrnoOf) and a Chinese sentence of what is wrong.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/error.h"

namespace qv::atomicfile {

// What is wrong with a file the system call refused, as the user reads it: "是一个文件夹，不是
// 文件", "没有读取权限", ... (the system text only for the rare errors without a sentence).
std::string WhyUnreadable(int err);

// The whole regular file, at most max_bytes. A missing file fails with code kNotFound; a link,
// a folder, a pipe or a device at the name fails (ELOOP, EISDIR, EINVAL in the errno).
Result<std::string> ReadRegular(const std::filesystem::path& file, std::size_t max_bytes);

// Whether ReadRegular failed on what stands at the name itself (a link, a folder, a pipe or a
// device, or a file too big to be the program's own): no retry helps, so a reader treats it as a
// damaged document, where a refused permission or a disk error may pass.
bool NotADocument(const Error& e);

// A descriptor of the regular file opened with `flags` (O_RDONLY, O_CREAT...), never through a
// link and never waiting on a pipe at the name; anything but a regular file there is refused
// like ReadRegular refuses it. The caller closes it.
Result<int> OpenRegular(const std::filesystem::path& file, int flags, mode_t mode);

// A descriptor for appending to the regular file (made with the mode when missing); the caller
// closes it. Refuses a link or anything but a regular file at the name.
Result<int> OpenAppend(const std::filesystem::path& file, mode_t mode);

// A descriptor for writing the regular file from its start (made with the mode when missing,
// emptied when present), for temporary files with fixed names; refuses a link at the name.
Result<int> OpenTruncate(const std::filesystem::path& file, mode_t mode);

}  // namespace qv::atomicfile
