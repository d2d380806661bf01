/*
 * Moves bytes through the Writer and Reader interfaces, over file descriptors or bytes in memory.
 * Copy pulls up to 1 MiB at a time from a reader and hands it to a writer until a read yields
 * nothing or either side fails.
 */
#include "atomicfile/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fs.h"

namespace qv::atomicfile {

IoResult FdWriter::Write(std::span<const char> data) {
  IoResult r;
  while (r.n < data.size()) {
    ssize_t k = ::write(fd_, data.data() + r.n, data.size() - r.n);
    if (k < 0) {
      if (errno == EINTR) continue;
      r.err = platform::ErrnoError(errno, "write");
      return r;
    }
    // The kernel may take only part of the data: if 4 of 10 bytes go out, the next call starts at
    // offset 4 and asks for 6.
    r.n += static_cast<std::size_t>(k);
  }
  return r;
}

IoResult FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t k = ::read(fd_, buf.data(), buf.size());
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return {0, platform::ErrnoError(errno, "read")};
    return {static_cast<std::size_t>(k), std::nullopt};
  }
}

IoResult BytesReader::Read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), rest_.size());
  std::memcpy(buf.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return {n, std::nullopt};
}

IoResult Copy(Writer& w, Reader& r) {
  std::vector<char> buf(1 << 20);
  IoResult total;
  for (;;) {
    IoResult got = r.Read(buf);
    if (got.n > 0) {
      IoResult put = w.Write(std::span<const char>(buf.data(), got.n));
      total.n += put.n;
      if (put.err) return {total.n, std::move(put.err)};
      if (put.n != got.n) return {total.n, Internal("short write")};
    }
    // Looked at after the write, so bytes that came along with a read error still reach the writer
    // and count in the total.
    if (got.err) return {total.n, std::move(got.err)};
    if (got.n == 0) return total;
  }
}

}  // namespace qv::atomicfile
