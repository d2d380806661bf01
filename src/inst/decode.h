// Text of a server's own files (logs, crash reports, configuration files): a UTF-8 byte-order
// mark is dropped, valid UTF-8 passes unchanged and anything else is read as GBK, as Chinese
// Windows JVMs and older server software write it. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace qv::inst {

// Bytes that form no GBK character become U+FFFD.
std::string DecodeText(std::string_view bytes);

}  // namespace qv::inst
