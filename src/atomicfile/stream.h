// Byte streams shared by the writers of files: a writer and a reader interface (with the
// byte count that passed before a failure), a writer on an open file descriptor and a
// reader over bytes in memory. Wrappers such as the free-space guard build on these.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace qv::atomicfile {

// Bytes moved by one call and the failure that stopped it, if any.
struct IoResult {
  std::size_t n = 0;
  std::optional<Error> err;
  bool ok() const { return !err; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data unless it fails; n counts what was written before the failure.
  virtual IoResult Write(std::span<const char> data) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. n == 0 without an error means the end of the stream.
  virtual IoResult Read(std::span<char> buf) = 0;
};

// Writes to a file descriptor it does not own.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IoResult Write(std::span<const char> data) override;

 private:
  int fd_;
};

// Reads from a file descriptor it does not own.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  IoResult Read(std::span<char> buf) override;

 private:
  int fd_;
};

// Reads bytes it does not own.
class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string_view bytes) : rest_(bytes) {}
  IoResult Read(std::span<char> buf) override;

 private:
  std::string_view rest_;
};

// Copies the reader to its end into the writer; n counts the bytes written.
IoResult Copy(Writer& w, Reader& r);

}  // namespace qv::atomicfile
