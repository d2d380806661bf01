#include "base/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/jsonfault.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The places in a source that read JSON text with the library's own readers instead of this
// module's bounded entry, as "file:line: text". Comments are left out; a stream read into a
// JSON value counts when the line mentions JSON or the value's name was declared with a JSON
// type in the same file.
std::vector<std::string> DirectJsonReads(const fs::path& file, const std::string& rel) {
  static const std::vector<std::string_view> kReaders = {
      "::parse(",      "::accept(",    "sax_parse(",  "from_cbor(", "from_msgpack(",
      "from_bson(",    "from_ubjson(", "from_bjdata(", "operator>>"};
  static const std::vector<std::string> kTypes = {"json ", "Json ", "ojson ", "OJson ", "J ",
                                                  "ordered_json "};
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::vector<std::string> lines;
  bool in_block = false;
  for (std::string line; std::getline(ss, line);) {
    std::string code;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (in_block) {
        if (line.compare(i, 2, "*/") == 0) in_block = false, ++i;
      } else if (line.compare(i, 2, "/*") == 0) {
        in_block = true, ++i;
      } else if (line.compare(i, 2, "//") == 0) {
        break;
      } else if (line[i] != ' ') {
        code += line[i];
      } else if (!code.empty() && code.back() != ' ') {
        code += ' ';
      }
    }
    lines.push_back(code);
  }
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // Names declared with a JSON type anywhere in the file.
  std::vector<std::string> names;
  for (const std::string& code : lines) {
    for (const std::string& t : kTypes) {
      for (std::size_t at = code.find(t); at != std::string::npos; at = code.find(t, at + 1)) {
        if (at > 0 && is_word(code[at - 1])) continue;
        std::size_t b = at + t.size(), e = b;
        while (e < code.size() && is_word(code[e])) ++e;
        if (e > b) names.push_back(code.substr(b, e - b));
      }
    }
  }
  std::vector<std::string> found;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string& code = lines[n];
    bool hit = false;
    for (std::string_view r : kReaders) hit = hit || code.find(r) != std::string::npos;
    for (std::size_t at = code.find(" >> "); !hit && at != std::string::npos;
         at = code.find(" >> ", at + 1)) {
      std::size_t b = at + 4, e = b;
      while (e < code.size() && is_word(code[e])) ++e;
      std::string operand = code.substr(b, e - b);
      std::string lower = code;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      hit = lower.find("json") != std::string::npos ||
            std::find(names.begin(), names.end(), operand) != names.end();
    }
    if (hit) found.push_back(rel + ":" + std::to_string(n + 1) + ": " + code);
  }
  return found;
}

TEST(JsonReaders, NoSourceReadsJsonPastTheBoundedEntry) {
  const fs::path src = fs::path(QV_SOURCE_DIR) / "src";
  std::vector<std::string> found;
  std::size_t scanned = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".cc" && ext != ".hpp"))
      continue;
    const std::string rel = fs::relative(e.path(), src).generic_string();
    if (rel == "base/json.h" || rel == "base/json.cpp" || rel == "base/json_test.cpp") continue;
    ++scanned;
    for (std::string& f : DirectJsonReads(e.path(), rel)) found.push_back(std::move(f));
  }
  EXPECT_GT(scanned, 100u);
  std::string list;
  for (const std::string& f : found) list += f + "\n";
  EXPECT_TRUE(found.empty()) << "JSON read outside the bounded entry of base/json.h:\n" << list;
}

// The scan itself: each kind of direct read in a source is found, comments are not.
TEST(JsonReaders, TheScanFindsEachKindOfDirectRead) {
  const fs::path dir = fs::temp_directory_path() / ("qv_json_scan_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"auto j = nlohmann::json::parse(text);", true},
      {"auto j = nlohmann::ordered_json::parse(t, nullptr, false);", true},
      {"Json j = Json::parse(t);", true},
      {"J v = J::parse(t);", true},
      {"if (!nlohmann::json::accept(t)) return;", true},
      {"auto v = nlohmann::json::from_cbor(bytes);", true},
      {"nlohmann::json::sax_parse(t, &sax);", true},
      {"std::ifstream in(p);\nnlohmann::json doc;\nin >> doc;", true},
      {"std::cin >> nlohmann::json::value_t{};", true},
      {"// json::parse(text) is not used here", false},
      {"/* nlohmann::json::parse(t) */ int x = 1;", false},
      {"auto j = ParseJsonBounded(text, 100);", false},
      {"int a; std::cin >> a;", false},
  };
  for (const auto& [text, want] : cases) {
    std::ofstream(dir / "x.cpp") << text << "\n";
    EXPECT_EQ(!DirectJsonReads(dir / "x.cpp", "x.cpp").empty(), want) << text;
  }
  fs::remove_all(dir);
}

TEST(AppendJsonQuoted, WritesWhatTheLibraryWrites) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::vector<std::string> same = {
      "",
      "plain",
      controls,
      "q\"b\\s/\x7f",
      "你好😀ü",
      std::string("nul\0in", 6),
      std::string(70000, 'x') + "\n",
  };
  for (const std::string& s : same) {
    std::string out = "pre";
    ASSERT_TRUE(AppendJsonQuoted(out, s));
    EXPECT_EQ(out, "pre" + nlohmann::json(s).dump());
  }
  // Not UTF-8: a stray byte, an overlong form, a surrogate, a cut sequence.
  for (std::string bad : {"a\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xbd"}) {
    std::string out = "pre";
    EXPECT_FALSE(AppendJsonQuoted(out, bad));
    EXPECT_EQ(out, "pre");
  }
}

TEST(JsonNamed, RefusesTooBigTooDeepAndInvalidTextApart) {
  auto ok = ParseJsonNamed<nlohmann::ordered_json>(R"({"b":1,"a":[2]})", 100, "x.json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->dump(), R"({"b":1,"a":[2]})");
  auto big = ParseJsonNamed("[1,2,3]", 3, "x.json");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().status, 413);
  EXPECT_TRUE(big.error().Is(kJsonTooBigCode));
  // Deep past the limit, and far past it: refused before any value is built.
  for (std::size_t n : {std::size_t{65}, std::size_t{1000000}}) {
    std::string deep =
        R"({"instance":{"extraJvm":)" + std::string(n, '[') + std::string(n, ']') + "}}";
    auto r = ParseJsonNamed(deep, deep.size(), "manifest.json");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kJsonTooDeepCode));
    EXPECT_EQ(r.error().message, "manifest.json 的内容嵌套太深（超过 64 层），没有读取");
    EXPECT_TRUE(ParseJsonOrDiscarded(deep, deep.size()).is_discarded());
    EXPECT_FALSE(JsonAccepts(deep, deep.size()));
  }
  std::string edge = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(ParseJsonNamed(edge, edge.size(), "x.json"));
  auto bad = ParseJsonNamed("{\n\"a\": }", 100, "x.json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kJsonInvalidCode));
  EXPECT_EQ(bad.error().data.value("byte", 0), 8);
  // Brackets inside strings do not count.
  std::string quoted = "[\"" + std::string(200, '[') + "\"]";
  EXPECT_TRUE(ParseJsonNamed(quoted, quoted.size(), "x.json"));
}

// What a user reads for a document the reader refused: the file and the field, never the
// library's text nor the digits of the number.
TEST(JsonFaultSentence, NamesTheFileAndTheField) {
  const std::string digits(5000, '9');
  struct Case {
    std::string text, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"formatVersion":1,"worldBytes":1e400})",
            "manifest.json 里「worldBytes」的数字太大了，超出了能读的范围，没有读取"},
           {R"({"counts":{"files":1,"bytes":)" + digits + "}}",
            "manifest.json 里「bytes」的数字太大了，超出了能读的范围，没有读取"},
           {"[1, -1e999]", "manifest.json 里有个数字太大了，超出了能读的范围，没有读取"},
           {"{\n\"mode\": \"full\",\n\"x\": }",
            "manifest.json 不是合法的 JSON（第 3 行附近写错了）"},
       }) {
    auto parsed = ParseJsonNamed<nlohmann::ordered_json>(c.text, 1 << 20, "manifest.json");
    ASSERT_FALSE(parsed) << c.text.substr(0, 40);
    Error e = JsonFaultSentence(parsed.error(), c.text, "manifest.json");
    EXPECT_EQ(e.message, c.want);
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.code, kJsonInvalidCode);
  }
  // Refusals that already have their sentence pass through as they are.
  auto deep = ParseJsonNamed(std::string(100, '['), 1 << 20, "manifest.json");
  ASSERT_FALSE(deep);
  EXPECT_EQ(JsonFaultSentence(deep.error(), "", "manifest.json").message, deep.error().message);
}

}  // namespace
}  // namespace qv
