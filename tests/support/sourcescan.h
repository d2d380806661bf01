// Reading the program's sources as code for the checks that keep a rule in one place (the bounded
// JSON entry, the server folder's door): comments are left out and white space is evened out, so
// that neither a comment nor a line break hides or fakes a call.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv::testsupport {

// The code of one line: comments removed (`in_block` carries a /* … */ comment over lines), each
// run of spaces, tabs and carriage returns made one space. With `blank_strings` the contents of
// string literals are left out too, so a sentence that names a call is not taken for one.
inline std::string CodeOfLine(std::string_view line, bool& in_block, bool blank_strings) {
  std::string code;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i] == '\t' || line[i] == '\r' ? ' ' : line[i];
    if (in_block) {
      if (line.compare(i, 2, "*/") == 0) in_block = false, ++i;
    } else if (line.compare(i, 2, "/*") == 0) {
      in_block = true, ++i;
    } else if (line.compare(i, 2, "//") == 0) {
      break;
    } else if (blank_strings && c == '"') {
      code += '"';
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') ++i;
      }
      code += '"';
    } else if (c != ' ') {
      code += c;
    } else if (!code.empty() && code.back() != ' ') {
      code += ' ';
    }
  }
  return code;
}

// What a check over the sources found, one line each, and how many files it read.
struct SourceScan {
  std::vector<std::string> found;
  std::size_t scanned = 0;
  std::string List() const {
    std::string list;
    for (const auto& f : found) list += f + "\n";
    return list;
  }
};

// Every C++ source below `src` whose path relative to it `keep(rel)` takes, handed to
// `scan(path, rel)`, which gives the lines it finds.
template <class Keep, class Scan>
SourceScan ScanSources(const std::filesystem::path& src, Keep keep, Scan scan) {
  SourceScan out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(src)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".cc" && ext != ".hpp")) {
      continue;
    }
    const std::string rel = std::filesystem::relative(e.path(), src).generic_string();
    if (!keep(rel)) continue;
    ++out.scanned;
    for (auto& f : scan(e.path(), rel)) out.found.push_back(std::move(f));
  }
  return out;
}

}  // namespace qv::testsupport
