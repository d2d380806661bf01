// The program's one GBK decoder. Text that is not UTF-8 is read as GBK wherever it comes from:
// a server's console and files, and the names in archives that Chinese Windows tools write
// without the UTF-8 flag.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::gbk {

// The UTF-8 form of GBK bytes, or nothing when a byte sequence forms no GBK character (or the
// system has no GBK converter).
std::optional<std::string> Decode(std::string_view bytes);

// As Decode, but a byte that starts no GBK character becomes U+FFFD and decoding goes on;
// nothing only without a GBK converter.
std::optional<std::string> DecodeLossy(std::string_view bytes);

// Text to show: valid UTF-8 as it is, anything else read as GBK with U+FFFD for what forms no
// character (names on disk and in archives that other systems wrote).
std::string Readable(std::string_view bytes);

}  // namespace qv::gbk
