// A reason put in full-width brackets inside a sentence ("读不出来（……）"). The program's texts
// never nest brackets in brackets, which reads as a stutter: a reason that brings its own
// bracketed aside ("内容没写完就结束了（可能被截断了）", a system error's explanation) has that
// aside turned into a clause of the reason.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The reason with its full-width brackets turned into clauses: "甲（乙）" → "甲，乙",
// "甲（乙）丙" → "甲，乙，丙"; no comma doubles one already there.
inline std::string Unbracketed(std::string_view why) {
  constexpr std::string_view kOpen = "（", kClose = "）", kComma = "，";
  // A mark after which a comma would be one too many (or before which, for a closing bracket).
  auto pause = [](std::string_view s) {
    for (std::string_view m : {"，", "。", "；", "：", "、", "（", "）", "！", "？"}) {
      if (s.starts_with(m)) return true;
    }
    return false;
  };
  auto pause_before = [&](const std::string& out) {
    for (std::string_view m : {"，", "。", "；", "：", "、", "！", "？"}) {
      if (out.ends_with(m)) return true;
    }
    return out.empty() || out.back() == ' ';
  };
  std::string out;
  out.reserve(why.size());
  while (!why.empty()) {
    if (why.starts_with(kOpen)) {
      why.remove_prefix(kOpen.size());
      if (!pause_before(out)) out += kComma;
    } else if (why.starts_with(kClose)) {
      why.remove_prefix(kClose.size());
      if (!why.empty() && !pause(why) && !pause_before(out)) out += kComma;
    } else {
      out += why.front();
      why.remove_prefix(1);
    }
  }
  return out;
}

// "（reason）", never with a bracket inside.
inline std::string Bracketed(std::string_view why) { return "（" + Unbracketed(why) + "）"; }

}  // namespace qv
