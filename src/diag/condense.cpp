// Shortening what a server wrote: long consoles, crash reports, JVM error logs.
#include <fmt/format.h>

#include "diag/diag.h"
#include "diag/rules.h"

namespace qv::diag {

using namespace internal;

namespace {

// Rewrites the text in place with each CRLF turned into LF, then cuts it into views of that same
// buffer, so the caller must keep the string alive and unchanged while it uses the lines. A CR
// without an LF after it stays. Text that ends in a newline yields a last empty line, and empty
// text yields one empty line.
std::vector<std::string_view> SplitLF(std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  text = std::move(out);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    auto k = rest.find('\n');
    lines.push_back(rest.substr(0, k));
    if (k == std::string_view::npos) break;
    rest.remove_prefix(k + 1);
  }
  return lines;
}

}  // namespace

std::string LineLevel(std::string_view line) {
  const auto& p = P();
  std::vector<std::string> g;
  // Search fills a group that took no part with "", so the sum is the level word whichever of the
  // two groups caught it. A matched level other than WARN counts as an error.
  if (Search(p.level, line, &g)) return (g[0] + g[1]) == "WARN" ? "warn" : "error";
  if (Search(p.exception_head, line) || Search(p.stack_line, line)) return "error";
  return "";
}

// The first loop only marks lines and the second writes them, because the tail can still keep
// lines the first one passed over, and gaps can be counted only when the marks are final.
std::vector<std::string> Condense(const std::vector<std::string>& lines, int tail) {
  const auto& p = P();
  const std::size_t n = lines.size();
  std::vector<bool> keep(n, false);
  bool exc = false;
  int stack = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& l = lines[i];
    if (l.starts_with("[Quarvane]")) {
      keep[i] = true;
      exc = false;
    } else if (Search(p.level, l)) {
      keep[i] = true;
      stack = 0;
      // A level line opens a trace only when it mentions an exception or error, so stack lines
      // after a plain warning are left out.
      exc = Search(p.exception_head, BodyOf(l)) || l.find("Exception") != std::string::npos ||
            l.find("Error") != std::string::npos;
    } else if (Search(p.exception_head, l)) {
      keep[i] = true;
      stack = 0;
      exc = true;
    } else if (Search(p.stack_line, l)) {
      if (exc && stack < 15) keep[i] = true;
      ++stack;
    } else {
      exc = false;
    }
  }
  if (tail > 0) {
    // The comparison comes first because n - tail is unsigned and would wrap when the tail is
    // longer than the input.
    std::size_t from = static_cast<std::size_t>(tail) >= n ? 0 : n - tail;
    for (std::size_t i = from; i < n; ++i) keep[i] = true;
  }
  std::vector<std::string> out;
  int gap = 0, repeat = 0;
  std::string key;
  auto close = [&] {
    if (repeat > 1) out.back() += fmt::format("  ×{}", repeat);
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) {
      ++gap;
      continue;
    }
    if (gap > 0) {
      // The count goes onto out.back(), so it must be written before the gap line is pushed.
      // Resetting repeat and key keeps equal lines on both sides of a gap from folding into one.
      close();
      out.push_back(fmt::format("……（省略 {} 行）", gap));
      gap = 0;
      repeat = 0;
      key.clear();
    }
    std::string k = lines[i];
    // Without the time prefix, the same warning logged at 10:00:00, 10:00:01 and 10:00:02 has one
    // key and folds into the first line with ×3.
    RE2::Replace(&k, p.time_prefix, "");
    if (repeat > 0 && k == key) {
      ++repeat;
      continue;
    }
    close();
    out.push_back(lines[i]);
    repeat = 1;
    key = std::move(k);
  }
  close();
  if (gap > 0) out.push_back(fmt::format("……（省略 {} 行）", gap));
  return out;
}

std::string CrashSummary(std::string_view text) {
  const auto& p = P();
  std::string buf(text);
  auto lines = SplitLF(buf);
  std::vector<std::string_view> taken;
  std::size_t walk = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("A detailed walkthrough of the error") != std::string_view::npos) {
      walk = i;
      break;
    }
  }
  int run = 0;
  // Before the walkthrough all lines stay except stack lines past the fifteenth of a run; a line
  // of another kind starts a new count.
  for (std::size_t i = 0; i < walk; ++i) {
    if (Search(p.stack_line, lines[i])) {
      if (run++ < 15) taken.push_back(lines[i]);
    } else {
      run = 0;
      taken.push_back(lines[i]);
    }
  }
  if (walk < lines.size()) {
    taken.push_back("……");
    for (std::size_t i = walk; i < lines.size(); ++i) {
      if (!Search(p.crash_key, lines[i])) continue;
      taken.push_back(lines[i]);
      if (lines[i].find("Suspected Mod") == std::string_view::npos) continue;
      for (std::size_t k = i + 1, got = 0;
           k < lines.size() && got < 7 && lines[k].starts_with("\t\t"); ++k, ++got) {
        taken.push_back(lines[k]);
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i) out += '\n';
    out += taken[i];
  }
  return Trim(out);
}

std::string HsErrSummary(std::string_view text) {
  std::string buf(text);
  auto lines = SplitLF(buf);
  std::string out;
  int taken = 0;
  bool started = false;
  for (auto l : lines) {
    if (!started) {
      if (!l.starts_with('#')) continue;
      started = true;
    }
    // The header ends at the first line without "#", so later "#" lines in the log are not picked
    // up.
    if (!l.starts_with('#') || taken == 40) break;
    if (taken++) out += '\n';
    out += l;
  }
  return out;
}

}  // namespace qv::diag
