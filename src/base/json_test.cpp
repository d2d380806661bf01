#include "base/json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonfault.h"
#include "support/sourcescan.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The places in a source that read JSON text with the library's own readers instead of this
// module's bounded entry, or that take the library in other than through base/nlohmann.h, as
// "file:line: text". Comments are left out, and spaces and line breaks inside a call do not hide
// it ("json::parse (text)"). Stream reads are not looked for: base/nlohmann.h leaves the library
// without them, so `in >> value` does not build for a JSON value, whatever the stream and however
// the value was declared (the checks below the scan's test).
std::vector<std::string> DirectJsonReads(const fs::path& file, const std::string& rel) {
  static const std::vector<std::string_view> kReaders = {
      "::parse(",      "::accept(",          "sax_parse(",         "from_cbor(",
      "from_msgpack(", "from_bson(",         "from_ubjson(",       "from_bjdata(",
      "operator>>",    "#include<nlohmann/", "#include\"nlohmann/"};
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The code of each line with comments removed.
  std::vector<std::string> lines;
  bool in_block = false;
  for (std::string line; std::getline(ss, line);) {
    lines.push_back(testsupport::CodeOfLine(line, in_block, false));
  }
  // The whole file without spaces and line breaks, with the line of each character, so that a
  // call split over lines is seen whole.
  std::string tight;
  std::vector<std::size_t> line_of;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    for (char c : lines[n]) {
      if (c == ' ') continue;
      tight += c;
      line_of.push_back(n);
    }
  }
  std::vector<std::size_t> hits;
  for (std::string_view r : kReaders) {
    for (std::size_t at = tight.find(r); at != std::string::npos; at = tight.find(r, at + 1)) {
      hits.push_back(line_of[at]);
    }
  }
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  std::vector<std::string> found;
  for (std::size_t n : hits) found.push_back(rel + ":" + std::to_string(n + 1) + ": " + lines[n]);
  return found;
}

TEST(JsonReaders, NoSourceReadsJsonPastTheBoundedEntry) {
  auto scan = testsupport::ScanSources(
      fs::path(QV_SOURCE_DIR) / "src",
      [](const std::string& rel) {
        return rel != "base/json.h" && rel != "base/json.cpp" && rel != "base/json_test.cpp" &&
               rel != "base/nlohmann.h";
      },
      DirectJsonReads);
  EXPECT_GT(scan.scanned, 100u);
  EXPECT_TRUE(scan.found.empty()) << "JSON read outside the bounded entry of base/json.h:\n"
                                  << scan.List();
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
      {"// json::parse(text) is not used here", false},
      {"/* nlohmann::json::parse(t) */ int x = 1;", false},
      {"auto j = ParseJsonBounded(text, 100);", false},
      // a space or a line break before the parenthesis
      {"auto j = ojson::parse (text, nullptr, false);", true},
      {"auto j = nlohmann::json::parse\n    (text);", true},
      {"bool ok = nlohmann::json :: accept (text);", true},
      // the library taken in directly, with its stream readers
      {"#include <nlohmann/json.hpp>", true},
      {"# include \"nlohmann/json.hpp\"", true},
      {"#include \"base/nlohmann.h\"", false},
  };
  for (const auto& [text, want] : cases) {
    std::ofstream(dir / "x.cpp") << text << "\n";
    EXPECT_EQ(!DirectJsonReads(dir / "x.cpp", "x.cpp").empty(), want) << text;
  }
  fs::remove_all(dir);
}

// No stream read reaches a JSON value, whatever the stream (a file, a string, one reached
// through a reference) and however the value was declared (`auto v = ojson();` reads as the
// type it is); reads of plain values are untouched.
template <class S, class V>
concept StreamReads = requires(S& in, V& v) { in >> v; };
static_assert(!StreamReads<std::istream, nlohmann::json>);
static_assert(!StreamReads<std::ifstream, nlohmann::json>);
static_assert(!StreamReads<std::istringstream, nlohmann::ordered_json>);
static_assert(!StreamReads<std::stringstream, nlohmann::ordered_json>);
static_assert(StreamReads<std::istringstream, std::string> && StreamReads<std::ifstream, int>);

// Without the library's stream operators a value still prints as its text (a failed
// expectation on two values shows them as JSON).
TEST(JsonReaders, AValueStillWritesToAStreamAsItsText) {
  std::ostringstream out;
  out << nlohmann::ordered_json{{"b", 1}, {"a", "文字"}} << ' ' << nlohmann::json("x");
  EXPECT_EQ(out.str(), R"({"b":1,"a":"文字"} "x")");
  EXPECT_EQ(::testing::PrintToString(nlohmann::json::array({1, 2})), "[1,2]");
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

// The clause a caller puts after its own words says what kind of fault and where, in the
// program's words only.
TEST(JsonNamed, TheRefusalOfBadTextIsAClauseWithoutTheLibrarysWords) {
  struct Case {
    std::string text, want;
    bool trailing;
  };
  for (const Case& c : std::vector<Case>{
           {"{\n\"a\": }", "第 2 行附近写错了", false},
           {"{\"a\": [1, 2", "内容没写完就结束了（可能被截断了）", false},
           {"", "内容没写完就结束了（可能被截断了）", false},
           {"{\"a\":1}\n\n{\"b\":2}", "第 3 行附近，一个完整的值后面还有多余的内容", true},
           {"[\"a\xD2\"]", "第 1 行附近有一段文字不是 UTF-8 编码", false},
           {"[\"a\nb\"]", "第 1 行附近的文字里有没转义的控制字符", false},
           {"[1e999]", "有个数字太大了，超出了能读的范围", false},
       }) {
    auto r = ParseJsonNamed(c.text, 1 << 20, "x.json");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.want) << c.text;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_TRUE(r.error().Is(kJsonInvalidCode));
    EXPECT_EQ(r.error().data.contains("trailing"), c.trailing) << c.text;
  }
}

// Reading a value of the wrong shape is told in words; other exceptions keep their own text.
TEST(JsonNamed, ExceptionsWhileReadingAValueAreToldInWords) {
  auto doc = nlohmann::json::parse(R"({"name":5,"list":[1],"on":null})");
  auto text = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const std::exception& e) {
      return JsonExceptionText(e);
    }
    return "";
  };
  EXPECT_EQ(text([&] { (void)doc.at("name").get<std::string>(); }), "有一项应是文本，实际是数字");
  EXPECT_EQ(text([&] { (void)doc.at("on").get<int>(); }), "有一项应是数字，实际是空值 null");
  EXPECT_EQ(text([&] { (void)doc.at("id"); }), "缺少「id」这一项");
  EXPECT_EQ(text([&] { (void)doc.at("list").at(3); }), "列表里少了要找的那一项");
  EXPECT_EQ(text([&] { (void)nlohmann::json(std::string("a\xD2")).dump(); }),
            "有一段文字不是 UTF-8 编码");
  EXPECT_EQ(text([] { throw std::runtime_error("顶层应是对象"); }), "顶层应是对象");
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
