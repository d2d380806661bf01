// Whole-file writes that a reader sees either as the old content or the complete new one:
// the bytes go to a ".quarvane-write-*.tmp" file beside the destination, are flushed, and
// the file is then moved over the destination in one step. No write takes a path lock by
// itself: a read-modify-write takes LockPath (pathlock.h) on the destination first.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "atomicfile/stream.h"
#include "base/error.h"

namespace qv::atomicfile {

// Called with the finished temporary file before it replaces anything; an error aborts.
using Verify = std::function<Status(const std::filesystem::path& tmp)>;
// Turns the temporary file's writer into the writer the data is copied into (a free-space
// lease's writer, for instance). The returned writer is used only during the call.
using WriterWrap = std::function<std::unique_ptr<Writer>(Writer& file)>;

// Replaces a destination that is read-only (no owner-write bit).
Status Write(const std::filesystem::path& dest, std::string_view bytes, mode_t mode);
// Refuses a read-only destination and leaves it unchanged; likewise the three below.
Status WriteProtected(const std::filesystem::path& dest, std::string_view bytes, mode_t mode);
Status WriteChecked(const std::filesystem::path& dest, std::string_view bytes, mode_t mode,
                    const Verify& verify);
Status WriteCheckedWith(const std::filesystem::path& dest, std::string_view bytes, mode_t mode,
                        const Verify& verify, const WriterWrap& wrap);
// Copies the reader to its end; replaces a read-only destination.
Status CopyWith(const std::filesystem::path& dest, Reader& reader, mode_t mode,
                const WriterWrap& wrap);

// Flushes a temporary file the caller prepared beside the destination and moves it over the
// destination (replacing a read-only one). The caller removes its file when this fails.
Status Replace(const std::filesystem::path& tmp, const std::filesystem::path& dest);

// The temporary-file prefix and suffix, for callers that clean up after a crash.
inline constexpr std::string_view kTempPrefix = ".quarvane-write-";
inline constexpr std::string_view kTempSuffix = ".tmp";

}  // namespace qv::atomicfile
