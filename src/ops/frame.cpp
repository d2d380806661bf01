#include "ops/frame.h"

namespace qv::ops {

std::string FrameData(std::string_view text) {
  // 【 and 】 are E3 80 90 and E3 80 91; 〖 and 〗 differ in the last byte only. A byte-wise
  // swap of these exact sequences cannot touch another character, valid UTF-8 or not.
  std::string out;
  out.reserve(kDataStart.size() + text.size() + kDataEnd.size() + 2);
  out += kDataStart;
  out += '\n';
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\xE3' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (text[i + 2] == '\x90' || text[i + 2] == '\x91')) {
      out += "\xE3\x80";
      out += text[i + 2] == '\x90' ? '\x96' : '\x97';
      i += 2;
      continue;
    }
    out += text[i];
  }
  out += '\n';
  out += kDataEnd;
  return out;
}

}  // namespace qv::ops
