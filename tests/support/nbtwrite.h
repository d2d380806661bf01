// Writes small NBT files for tests: payload builders, a root, and gzip or zlib packing.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testsupport::nbtw {

// Builds NBT as byte strings from the inside out: the number and string writers give bare
// payloads, Entry puts a tag and name before one, Compound and List join them, and Root wraps the
// outermost compound for packing. Nothing checks that a tag fits its payload, so callers must pair
// them correctly.
inline std::string Be(uint64_t v, int bytes) {
  std::string s;
  // Highest byte first: 0x0102 in 2 bytes shifts by 8, then 0, giving 01 02.
  for (int i = bytes - 1; i >= 0; i--) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
inline std::string Byte(int8_t v) { return Be(static_cast<uint8_t>(v), 1); }
inline std::string Short(int16_t v) { return Be(static_cast<uint16_t>(v), 2); }
inline std::string Int(int32_t v) { return Be(static_cast<uint32_t>(v), 4); }
inline std::string Long(int64_t v) { return Be(static_cast<uint64_t>(v), 8); }
// Bytes already in Modified UTF-8 (plain ASCII is).
inline std::string Str(std::string_view s) { return Be(s.size(), 2) + std::string(s); }
inline std::string IntArray(const std::vector<int32_t>& v) {
  // The prefix counts elements, not bytes: two values give 4 + 8 = 12 bytes.
  std::string s = Int(static_cast<int32_t>(v.size()));
  for (int32_t x : v) s += Int(x);
  return s;
}
// One named entry of a compound.
inline std::string Entry(uint8_t tag, std::string_view name, const std::string& payload) {
  // Entry(1, "a", Byte(5)) gives 01 00 01 61 05.
  return std::string(1, static_cast<char>(tag)) + Str(name) + payload;
}
inline std::string Compound(const std::vector<std::string>& entries) {
  std::string s;
  for (const auto& e : entries) s += e;
  // The closing zero byte needs an explicit length, since a "\0" literal would append nothing.
  return s + std::string(1, '\0');
}
inline std::string List(uint8_t elem, const std::vector<std::string>& payloads) {
  // The element tag is written once, so payloads must come without tag or name.
  std::string s(1, static_cast<char>(elem));
  s += Int(static_cast<int32_t>(payloads.size()));
  for (const auto& p : payloads) s += p;
  return s;
}
inline std::string Root(const std::string& compound_payload, std::string_view name = "") {
  return std::string(1, '\x0a') + Str(name) + compound_payload;
}

// window_bits 15 + 16 packs gzip, 15 packs zlib.
inline std::string Pack(std::string_view data, int window_bits) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // Sized for the worst case, because deflate is called just once and must finish there.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // Checked after deflateEnd, so a failure does not leak the stream.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  return out;
}
inline std::string Gzip(std::string_view data) { return Pack(data, 15 + 16); }
inline std::string Zlib(std::string_view data) { return Pack(data, 15); }

}  // namespace qv::testsupport::nbtw
