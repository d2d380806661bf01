// The path helpers' own work on a place already found (keptfolder.h's Place), shared by the
// helpers that take a path and the kept folder's members that take a name inside it. Only this
// package includes it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "atomicfile/atomicfile.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/ownfolder.h"
#include "base/error.h"

namespace qv::atomicfile::placed {

// `shown` is the path named in messages; `place` the result of finding it (a failure to find it
// is worded the way each helper words its own failures).
Result<int> Open(const Result<Place>& place, const std::filesystem::path& shown, int flags,
                 mode_t mode);
Result<std::string> Read(const Result<Place>& place, const std::filesystem::path& shown,
                         std::size_t max_bytes);
Status Copy(const Result<Place>& place, const std::filesystem::path& dest, Reader& reader,
            std::string_view bytes, bool from_bytes, mode_t mode, const Verify& verify,
            const WriterWrap& wrap, bool replace_read_only);
Status Own(const Result<Place>& place, const std::filesystem::path& dir);
void Sweep(const Result<Place>& place, std::chrono::seconds max_age, const OwnName& ours);

}  // namespace qv::atomicfile::placed
