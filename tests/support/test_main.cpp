// The main of every test program. A package's tests share one program (one link instead of one
// per test); each CTest test runs it with --qv_sources=<file>,<file>,... and only the tests
// defined in those source files run, so CTest still names the group that failed. Without
// --qv_sources every test of the program runs. --gtest_filter narrows either further.
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return out;
}

// GoogleTest's own pattern rules: '*' any run of characters, '?' one character.
bool Glob(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool AnyGlob(const std::string& patterns, std::string_view name) {
  for (const std::string& pattern : Split(patterns, ':')) {
    if (Glob(pattern, name)) return true;
  }
  return false;
}

// "POSITIVE[-NEGATIVE]" as --gtest_filter reads it; an empty positive part means every test.
bool Selected(const std::string& filter, std::string_view name) {
  size_t dash = filter.find('-');
  std::string positive = dash == 0 || filter.empty() ? std::string("*") : filter.substr(0, dash);
  if (!AnyGlob(positive, name)) return false;
  return dash == std::string::npos || !AnyGlob(filter.substr(dash + 1), name);
}

// A test's file is the path its source was compiled under: absolute, or relative to the build
// folder when the compiler cache rewrote it. `source` is relative to the checkout.
bool FromSource(std::string_view file, std::string_view source) {
  if (file.size() < source.size() || file.substr(file.size() - source.size()) != source) {
    return false;
  }
  return file.size() == source.size() || file[file.size() - source.size() - 1] == '/';
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  std::vector<std::string> sources;
  bool grouped = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--qv_sources=")) {
      grouped = true;
      for (std::string& s : Split(arg.substr(13), ',')) {
        if (!s.empty()) sources.push_back(std::move(s));
      }
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }
  if (grouped) {
    const std::string filter = GTEST_FLAG_GET(filter);
    std::string chosen;
    int in_sources = 0;
    std::set<std::string> mine_names, other_names;
    testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
      const testing::TestSuite& suite = *unit.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const testing::TestInfo& test = *suite.GetTestInfo(j);
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        std::string_view file = test.file();
        if (!file.ends_with(".cpp")) {
          // A test written in a header belongs to no single source: it would never run.
          std::fprintf(stderr, "%s is defined in %s: define tests in a .cpp file\n",
                       name.c_str(), test.file());
          return 1;
        }
        bool mine = false;
        for (const std::string& s : sources) mine = mine || FromSource(file, s);
        if (!mine) {
          other_names.insert(name);
          continue;
        }
        mine_names.insert(name);
        ++in_sources;
        if (!Selected(filter, name)) continue;
        if (!chosen.empty()) chosen += ':';
        chosen += name;
      }
    }
    for (const std::string& name : mine_names) {
      if (other_names.contains(name)) {
        // The filter goes by name, so another group's test of that name would run here too.
        std::fprintf(stderr, "%s is defined in two groups of this program: rename one\n",
                     name.c_str());
        return 1;
      }
    }
    if (in_sources == 0) {
      std::fprintf(stderr, "no tests found in the sources named by --qv_sources\n");
      return 1;
    }
    GTEST_FLAG_SET(filter, chosen.empty() ? std::string("-*") : chosen);
  }
  return RUN_ALL_TESTS();
}
