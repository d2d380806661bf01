// Shell quoting as a shell reads it back: every text is one word, exactly as given.
#include "base/quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace qv {
namespace {

// What sh prints for `printf %s <word>`.
std::string ShellSays(const std::string& word) {
  const std::string cmd = "printf %s " + word;
  FILE* f = ::popen(("sh -c " + ShQuote(cmd)).c_str(), "r");
  std::string out;
  char buf[256];
  for (size_t n; f && (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  if (f) ::pclose(f);
  return out;
}

TEST(ShQuote, EveryTextIsOneWordAsGiven) {
  for (const std::string text : {"plain", "Bob's srv", "'", "a''b", "'start and end'", "$(echo no)",
                                 "`echo no`", "back\\slash", "new\nline", " spaced ", "*", ""}) {
    EXPECT_EQ(ShellSays(ShQuote(text)), text) << text;
  }
  EXPECT_EQ(ShQuote("Bob's srv"), "'Bob'\\''s srv'");
}

}  // namespace
}  // namespace qv
