/*
 * Turns two texts into a compact line diff. Both are split into lines, the shared head and tail
 * are set aside, and the middle is compared through a longest-common-subsequence table or, when
 * that would be too large, listed as two blocks. All of it lands in one list of entries, from
 * which the context marking picks what is printed and where a header goes. Entries point into the
 * two line vectors, which must therefore stay unchanged until the output is built.
 */
#include "ops/linediff.h"

#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace qv::ops {

namespace {

// Above this many cells the common-subsequence table would grow too large (about 16 MB at
// this bound); the middle is then shown as one removed and one added block.
constexpr int64_t kMaxCells = 4'000'000;

// Drops a CR only before an LF, so line endings alone make no difference. One final line feed
// closes the last line: "a\n" gives one line, "a\n\n" gives "a" and an empty one, and "" gives
// none.
std::vector<std::string> SplitLines(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t += text[i];
  }
  std::vector<std::string> lines;
  if (t.empty()) return lines;
  if (t.back() == '\n') t.pop_back();
  size_t start = 0;
  while (true) {
    size_t nl = t.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(t.substr(start));
      break;
    }
    lines.push_back(t.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// For an added line, the number is that of the old line it stands before.
struct Entry {
  char kind;
  const std::string* text;
  int line;
};

}  // namespace

std::string LineDiff(std::string_view old_text, std::string_view new_text, int context,
                     int max_lines) {
  if (old_text == new_text) return {};
  auto a = SplitLines(old_text);
  auto b = SplitLines(new_text);
  size_t na = a.size(), nb = b.size();
  size_t pre = 0;
  while (pre < na && pre < nb && a[pre] == b[pre]) ++pre;
  // Bounded by what the prefix left, so no line counts twice: for "a\na" against "a" the prefix
  // takes 1 and the suffix stays 0.
  size_t suf = 0;
  while (suf < na - pre && suf < nb - pre && a[na - 1 - suf] == b[nb - 1 - suf]) ++suf;

  std::vector<Entry> entries;
  for (size_t i = 0; i < pre; ++i) entries.push_back({' ', &a[i], static_cast<int>(i + 1)});
  size_t n = na - pre - suf, m = nb - pre - suf;
  if (static_cast<int64_t>(n) * static_cast<int64_t>(m) > kMaxCells) {
    for (size_t i = 0; i < n; ++i) entries.push_back({'-', &a[pre + i], static_cast<int>(pre + i + 1)});
    int after = static_cast<int>(na - suf + 1);
    for (size_t j = 0; j < m; ++j) entries.push_back({'+', &b[pre + j], after});
  } else {
    // L[i][j]: longest common subsequence of a' from i on and b' from j on.
    size_t w = m + 1;
    // The extra row and column stay 0 for a side that is used up. Filling runs from the end
    // because each cell reads the next row and column.
    std::vector<uint32_t> L((n + 1) * w, 0);
    for (size_t i = n; i-- > 0;) {
      for (size_t j = m; j-- > 0;) {
        L[i * w + j] = a[pre + i] == b[pre + j] ? L[(i + 1) * w + j + 1] + 1
                                                : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
      }
    }
    size_t i = 0, j = 0;
    while (i < n || j < m) {
      int num = static_cast<int>(pre + i + 1);
      if (i < n && j < m && a[pre + i] == b[pre + j]) {
        entries.push_back({' ', &a[pre + i], num});
        ++i, ++j;
      } else if (i < n && (j >= m || L[(i + 1) * w + j] >= L[i * w + j + 1])) {
        entries.push_back({'-', &a[pre + i], num});
        ++i;
      } else {
        entries.push_back({'+', &b[pre + j], num});
        ++j;
      }
    }
  }
  for (size_t k = na - suf; k < na; ++k) entries.push_back({' ', &a[k], static_cast<int>(k + 1)});

  std::vector<bool> marked(entries.size(), false);
  // Widened to 64 bits so that adding a huge context to k does not overflow.
  int64_t ctx = context < 0 ? 0 : context;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].kind == ' ') continue;
    int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(k) - ctx);
    int64_t hi = std::min<int64_t>(static_cast<int64_t>(entries.size()) - 1,
                                   static_cast<int64_t>(k) + ctx);
    for (int64_t x = lo; x <= hi; ++x) marked[x] = true;
  }

  std::vector<std::string> out;
  for (size_t k = 0; k < entries.size(); ++k) {
    if (!marked[k]) continue;
    if (k == 0 || !marked[k - 1]) out.push_back(fmt::format("@@ 第 {} 行 @@", entries[k].line));
    std::string line(1, entries[k].kind);
    line += ' ';
    line += *entries[k].text;
    out.push_back(std::move(line));
  }
  // Headers count towards the limit; the closing note comes on top of it.
  if (max_lines > 0 && out.size() > static_cast<size_t>(max_lines)) {
    size_t left = out.size() - max_lines;
    out.resize(max_lines);
    out.push_back(fmt::format("……（还有 {} 行没有显示）", left));
  }
  std::string joined;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) joined += '\n';
    joined += out[k];
  }
  return joined;
}

}  // namespace qv::ops
