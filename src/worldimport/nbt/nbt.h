// A bounded reader of Java Edition NBT files (level.dat, shared world data, structures). Worlds
// come from outside, so every read caps the raw input, the unpacked size, the nesting depth and
// the number of tags, and the reads of one scan can share a Budget that caps them all together.
// Read only: nothing here writes NBT.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qv::worldimport::nbt {

// Machine codes; callers tell the failures apart with Error::Is.
inline constexpr std::string_view kNotJava = "nbt_not_java";  // "不是 Java 版的 NBT 文件"
inline constexpr std::string_view kCorrupt = "nbt_corrupt";  // "文件内容不完整或已损坏：…"
inline constexpr std::string_view kTooLarge = "nbt_too_large";  // "文件展开后太大"
inline constexpr std::string_view kTooDeep = "nbt_too_deep";    // "嵌套层数太多"
inline constexpr std::string_view kTooMany = "nbt_too_many";    // "内容条目太多"
inline constexpr std::string_view kBudgetSpent =
    "nbt_budget_spent";  // "这一批文件合起来太大，没有读完"

Error ErrNotJava();
Error ErrCorrupt();  // the bare value; failures carry it wrapped with a detail
Error ErrTooLarge();
Error ErrTooDeep();
Error ErrTooMany();
Error ErrBudgetSpent();

enum Tag : uint8_t {
  kEnd = 0,
  kByte = 1,
  kShort = 2,
  kInt = 3,
  kLong = 4,
  kFloat = 5,
  kDouble = 6,
  kByteArray = 7,
  kString = 8,
  kList = 9,
  kCompound = 10,
  kIntArray = 11,
  kLongArray = 12,
};

struct Value;

struct ByteArray {
  std::vector<int8_t> items;
};
struct IntArray {
  std::vector<int32_t> items;
};
struct LongArray {
  std::vector<int64_t> items;
};

struct List {
  uint8_t elem = kEnd;
  std::vector<Value> items;
};

using Path = std::initializer_list<std::string_view>;

class Compound {
 public:
  std::map<std::string, Value, std::less<>> entries;

  // Each step needs a Compound holding the name. An empty path finds nothing here (the
  // compound is not held in a Value); GetCompound of an empty path is the compound itself.
  const Value* Get(Path path) const;
  const Compound* GetCompound(Path path) const;
  const List* GetList(Path path) const;
  const std::string* GetString(Path path) const;
  // Byte, Short, Int and Long, sign-extended; floats and everything else are not found.
  std::optional<int64_t> Int(Path path) const;
  bool Bool(Path path) const;
  // The String items of a List, in order, others skipped.
  std::optional<std::vector<std::string>> Strings(Path path) const;
  bool Has(std::string_view name) const;
};

struct Value {
  std::variant<int8_t, int16_t, int32_t, int64_t, float, double, ByteArray, std::string, List,
               Compound, IntArray, LongArray>
      v;
};

// What one scan may still decode across all its files.
struct Budget {
  int64_t bytes = 0;  // unpacked bytes left
  int64_t nodes = 0;  // tags left
  // Set by a read that found the budget exhausted or overflowed it; it stays set.
  bool spent = false;
  bool Spent() const { return spent; }
};

struct ReadLimits {
  int64_t max_input = 0;   // raw bytes before unpacking; <= 0: no cap
  int64_t max_output = 0;  // unpacked bytes; <= 0: 32 MiB
  int64_t max_depth = 0;   // deepest list or compound, the root being 1; <= 0: 128
  int64_t max_tags = 0;    // decoded payloads, root included; <= 0: 1,000,000
  Budget* budget = nullptr;
};

inline constexpr int64_t kDefaultMaxOutput = 32LL << 20;
inline constexpr int64_t kDefaultMaxDepth = 128;
inline constexpr int64_t kDefaultMaxTags = 1'000'000;
ReadLimits DefaultReadLimits();  // 16 MiB input, 32 MiB output, depth 128, 1,000,000 tags

enum class Compression { kRaw = 0, kGzip = 1, kZlib = 2 };

// A source of raw bytes. Read returns 0 at the end of the input.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// Reads an open descriptor; the caller keeps ownership.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

struct File {
  std::string root_name;
  Compound root;
  Compression compression = Compression::kRaw;
};

// Reads one whole NBT file: gzip, zlib or raw, sniffed from its first two bytes.
Result<File> Read(Reader& r, const ReadLimits& limits);
// Opens the file without following a final symbolic link, then Read.
Result<File> ReadPath(const std::filesystem::path& path, const ReadLimits& limits);
// Decodes bytes already unpacked: depth and tag limits only, no budget.
Result<File> Decode(std::string_view data, const ReadLimits& limits);

// Modified UTF-8 (Java's) to valid UTF-8.
std::string DecodeMUTF8(std::string_view bytes);

// A UUID from an Int_Array of four or a text of 32 hex digits (with or without dashes).
std::optional<std::string> UUID(const Value& v);
std::string UUIDMostLeast(int64_t most, int64_t least);

}  // namespace qv::worldimport::nbt
