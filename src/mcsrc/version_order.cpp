/*
 * Splits a version text into its leading numbers and an unread tail, then compares number by
 * number, counting missing places as 0, and lets the tail decide between equal numbers.
 */
#include "mcsrc/version_order.h"

#include <algorithm>

namespace qv::mcsrc {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

SplitVersion SplitVer(std::string_view v) {
  SplitVersion out;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < v.size() && IsDigit(v[j])) ++j;
    // A run of more than nine digits is not a number of ours and stays in the rest.
    if (j == i || j - i > 9) break;
    // Nine digits reach at most 999999999, so n cannot overflow 32 bits.
    std::uint32_t n = 0;
    for (size_t k = i; k < j; ++k) n = n * 10 + static_cast<std::uint32_t>(v[k] - '0');
    out.nums.push_back(n);
    i = j;
    if (i + 1 < v.size() && v[i] == '.' && IsDigit(v[i + 1])) {
      ++i;
      continue;
    }
    break;
  }
  out.rest = v.substr(i);
  return out;
}

bool VersionLess(std::string_view a, std::string_view b) {
  SplitVersion x = SplitVer(a), y = SplitVer(b);
  size_t n = std::max(x.nums.size(), y.nums.size());
  for (size_t k = 0; k < n; ++k) {
    std::uint32_t p = k < x.nums.size() ? x.nums[k] : 0;
    std::uint32_t q = k < y.nums.size() ? y.nums[k] : 0;
    if (p != q) return p < q;
  }
  // With equal numbers an empty rest sorts last, which puts 1.20.1-pre1 before 1.20.1.
  if (x.rest.empty() != y.rest.empty()) return !x.rest.empty();
  return x.rest < y.rest;
}

}  // namespace qv::mcsrc
