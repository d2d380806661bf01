#include "base/syswords.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ios>
#include <string>
#include <vector>

#include "support/sourcescan.h"
#include "support/testing.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Whether a text holds letters of the C library's English messages.
bool HasLatinWord(const std::string& s) {
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(s[i])) &&
        std::isalpha(static_cast<unsigned char>(s[i + 1]))) {
      return true;
    }
  }
  return false;
}

TEST(SystemWords, EveryErrnoReadsAsTheProgramsOwnSentence) {
  // Known and unknown numbers alike: none carries the library's English.
  for (int err : {ENOENT, EACCES, EEXIST, ENOTEMPTY, EADDRNOTAVAIL, EPROTO, 4095}) {
    const std::string w = SystemWords(err);
    EXPECT_FALSE(w.empty()) << err;
    EXPECT_FALSE(HasLatinWord(w)) << err << ": " << w;
  }
  EXPECT_EQ(SystemWords(4095), "系统报错（错误码 4095）");
  EXPECT_EQ(SystemWords(std::error_code(ENOENT, std::system_category())), SystemWords(ENOENT));
  EXPECT_EQ(SystemWords(std::make_error_code(std::errc::permission_denied)), SystemWords(EACCES));
  // A code of another category is no errno: its number must not be read as one.
  const std::error_code other(ENOENT, std::iostream_category());
  EXPECT_NE(SystemWords(other), SystemWords(ENOENT));
  EXPECT_FALSE(HasLatinWord(SystemWords(other)));
}

bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether code calls one of the makers of an error a person reads, or declares an Error with
// its arguments ("Error e(500, ...)").
bool MakesAnError(const std::string& code) {
  static const char* const kMakers[] = {"Error",     "Errorf",     "Fail",
                                        "Internal",  "Plain",      "BadRequest",
                                        "Transport", "Unreadable", "MakeSourceErr"};
  for (const char* m : kMakers) {
    const std::string call = std::string(m) + "(";
    for (auto at = code.find(call); at != std::string::npos; at = code.find(call, at + 1)) {
      if (at == 0 || !IdentChar(code[at - 1])) return true;
    }
  }
  for (auto at = code.find("Error "); at != std::string::npos; at = code.find("Error ", at + 1)) {
    if (at > 0 && IdentChar(code[at - 1])) continue;
    std::size_t i = at + 6;
    while (i < code.size() && IdentChar(code[i])) ++i;
    if (i > at + 6 && i < code.size() && code[i] == '(') return true;
  }
  return false;
}

bool HasLibraryText(const std::string& code) {
  for (const char* call : {"strerror(", ".message()", ".what()", "archive_error_string("}) {
    if (code.find(call) != std::string::npos) return true;
  }
  return false;
}

// The lines of a source file that build an error shown to a person (Error, Errorf, Fail and the
// helpers that make one) out of a library's text: strerror(), an error code's message(), an
// exception's what(), the archive library's text. Statements are read whole, so a call on the next
// line is found too.
std::vector<std::string> LibraryTextInErrors(const fs::path& file, const std::string& rel) {
  std::ifstream in(file);
  std::vector<std::string> found;
  std::string line, stmt;
  bool in_block = false;
  int n = 0, start = 0;
  while (std::getline(in, line)) {
    ++n;
    const std::string code = testsupport::CodeOfLine(line, in_block, /*blank_strings=*/true);
    if (stmt.empty()) start = n;
    stmt += code + " ";
    // A statement ends at its semicolon, or where a block opens or closes at the end of a line;
    // braces inside a line are initializer lists of the same statement.
    const std::size_t last = code.find_last_not_of(' ');
    const char end = last == std::string::npos ? ' ' : code[last];
    if (code.find(';') == std::string::npos && end != '{' && end != '}') continue;
    if (MakesAnError(stmt) && HasLibraryText(stmt)) {
      found.push_back(rel + ":" + std::to_string(start) + ": " + stmt);
    }
    stmt.clear();
  }
  return found;
}

TEST(LibraryTextDoor, NoErrorShownToAPersonCarriesALibrarysText) {
  auto scan = testsupport::ScanSources(
      fs::path(QV_SOURCE_DIR) / "src",
      [](const std::string& rel) { return !rel.ends_with("_test.cpp"); }, LibraryTextInErrors);
  EXPECT_GT(scan.scanned, 100u);
  EXPECT_TRUE(scan.found.empty())
      << "Errors built from a library's English text; say the errno with SystemWords "
         "(base/syswords.h), an exception with JsonExceptionText or a sentence of its own:\n"
      << scan.List();
}

// The scan itself: planted library texts in an error are found, over a line break too; the same
// calls on a log line, or the program's words, are not.
TEST(LibraryTextDoor, TheScanFindsALibrarysTextInAnError) {
  testsupport::TempDir dir;
  const std::vector<std::pair<std::string, bool>> cases = {
      {"return Fail(Errorf(500, \"打不开 {}：{}\", p, std::strerror(errno)));", true},
      {"return Fail(Error(500, fmt::format(\"读不了 {}\",\n    ec.message())));", true},
      {"Error err(404, fmt::format(\"{}: {}\", f, strerror(e)));", true},
      {"} catch (const std::exception& e) {\n  return Fail(Error(400, e.what()));\n}", true},
      {"return Fail(MakeSourceErr({\"a\", \"b\", \"找不到\", strerror(err)}));", true},
      {"st = Fail(Internal(fmt::format(\"解压 {} 失败: {}\", n, archive_error_string(a))));", true},
      {"log::Printf(\"清理 {} 失败：{}\", p, std::strerror(errno));", false},
      {"return Fail(Errorf(500, \"打不开 {}：{}\", p, SystemWords(errno)));", false},
      {"// return Fail(Error(500, ec.message()));", false},
      {"return Fail(Error(500, \"strerror(errno) 之类的字不给人看\"));", false},
  };
  for (const auto& [text, want] : cases) {
    {
      std::ofstream out(dir.path() / "x.cpp");
      out << text << "\n";
    }
    EXPECT_EQ(!LibraryTextInErrors(dir.path() / "x.cpp", "x.cpp").empty(), want) << text;
  }
}

}  // namespace
}  // namespace qv
