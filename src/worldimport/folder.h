// Two probes of the file system that keep world changes safe. The folder identity tells whether
// a world folder found later is the very folder this program staged and not another that took
// its name; the session-lock probe tells whether a running game or server has a world open.
#pragma once

#include <filesystem>
#include <string>

#include "atomicfile/serverfolder.h"
#include "base/error.h"

namespace qv::worldimport {

// "<device>:<inode>:<birth time>" in hexadecimal. Survives a rename or a move within one file
// system and differs for a copy. A file system without birth times gives an error, so callers
// record no identity rather than one that a recreated folder could match.
// `rel` is a folder inside the server folder, never reached through a link at its own name.
Result<std::string> DirectoryIdentity(const atomicfile::ServerFolder& sf, std::string_view rel);

// Whether another open file description holds a record lock on world/session.lock, as a running
// game's FileChannel.tryLock does. Only tests, never takes a lock: taking and releasing one would
// drop every POSIX lock this process holds on the file. A missing file is not held. Errors are
// returned as they are; each caller decides what an error means for it.
Result<bool> SessionLockHeld(const std::filesystem::path& world);
// The same for the world folder `rel` of a server folder, through its door.
Result<bool> SessionLockHeld(const atomicfile::ServerFolder& sf, std::string_view rel);

}  // namespace qv::worldimport
