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

namespace qv {
namespace {

namespace fs = std::filesystem;

// The places in a source that read JSON text with the library's own readers instead of this
// module's bounded entry, as "file:line: text". Comments are left out, and spaces and line breaks
// inside a call do not hide it ("json::parse (text)"). A stream read counts when its line
// mentions JSON, when the value's name was declared with a JSON type in the same file, or when
// the stream (one declared with a stream type, or std::cin) reads into anything not declared
// there with a plain type: a JSON value whose declaration says `auto` or an alias reads the
// same way as one declared `json`.
std::vector<std::string> DirectJsonReads(const fs::path& file, const std::string& rel) {
  static const std::vector<std::string_view> kReaders = {
      "::parse(",      "::accept(",    "sax_parse(",  "from_cbor(", "from_msgpack(",
      "from_bson(",    "from_ubjson(", "from_bjdata(", "operator>>"};
  static const std::vector<std::string> kTypes = {"json ", "Json ", "ojson ", "OJson ", "J ",
                                                  "ordered_json "};
  static const std::vector<std::string_view> kStreamTypes = {
      "istream", "ifstream", "istringstream", "stringstream", "fstream", "iostream", "cin", "wcin"};
  static const std::vector<std::string_view> kPlainTypes = {
      "string", "string_view", "char",   "bool",  "short", "int",
      "long",   "unsigned",    "signed", "float", "double"};
  static const std::vector<std::string_view> kManipulators = {
      "ws",       "hex",       "dec",         "oct",  "skipws",
      "noskipws", "boolalpha", "noboolalpha", "setw", "quoted"};
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The code of each line with comments removed and runs of spaces made one.
  std::vector<std::string> lines;
  bool in_block = false;
  for (std::string line; std::getline(ss, line);) {
    std::string code;
    for (std::size_t i = 0; i < line.size(); ++i) {
      char c = line[i] == '\t' || line[i] == '\r' ? ' ' : line[i];
      if (in_block) {
        if (line.compare(i, 2, "*/") == 0) in_block = false, ++i;
      } else if (line.compare(i, 2, "/*") == 0) {
        in_block = true, ++i;
      } else if (line.compare(i, 2, "//") == 0) {
        break;
      } else if (c != ' ') {
        code += c;
      } else if (!code.empty() && code.back() != ' ') {
        code += ' ';
      }
    }
    lines.push_back(code);
  }
  // The whole file as one text (lines joined by a space), with the line of each character, so
  // that a call or a read chain split over lines is seen whole.
  std::string all;
  std::vector<std::size_t> line_of;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    all += lines[n] + ' ';
    line_of.resize(all.size(), n);
  }
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  auto word_at = [&](std::size_t b) {
    std::size_t e = b;
    while (e < all.size() && is_word(all[e])) ++e;
    return all.substr(b, e - b);
  };
  auto skip_spaces = [&](std::size_t at) {
    while (at < all.size() && all[at] == ' ') ++at;
    return at;
  };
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
  // Names declared with a stream type, and names declared with a plain type (each name of a
  // list such as "std::string a, b = x;").
  auto declared_after = [&](const std::vector<std::string_view>& types, bool list) {
    std::vector<std::string> out;
    for (std::string_view t : types) {
      for (std::size_t at = all.find(t); at != std::string::npos; at = all.find(t, at + 1)) {
        std::size_t after = at + t.size();
        if ((at > 0 && is_word(all[at - 1])) || (after < all.size() && is_word(all[after])))
          continue;
        std::size_t p = skip_spaces(after);
        if (p < all.size() && all[p] == '<') {  // template arguments
          int depth = 0;
          for (; p < all.size(); ++p) {
            if (all[p] == '<') ++depth;
            if (all[p] == '>' && --depth == 0) break;
          }
          p = skip_spaces(p + 1);
        }
        for (;;) {
          // further type words ("unsigned long long"), then references and pointers
          while (p < all.size() && (all[p] == '&' || all[p] == '*' || all[p] == ' ')) ++p;
          std::string w = word_at(p);
          if (w.empty()) break;
          p += w.size();
          if (std::find(types.begin(), types.end(), w) != types.end() || w == "const") continue;
          out.push_back(w);
          if (!list) break;
          // skip an initializer up to the next name of the list
          int depth = 0;
          for (; p < all.size(); ++p) {
            char c = all[p];
            if (c == '(' || c == '{' || c == '[') ++depth;
            if (c == ')' || c == '}' || c == ']') {
              if (depth == 0) break;
              --depth;
            }
            if (depth == 0 && (c == ',' || c == ';')) break;
          }
          if (p >= all.size() || all[p] != ',') break;
          ++p;
        }
      }
    }
    return out;
  };
  std::vector<std::string> streams = declared_after(kStreamTypes, false);
  streams.push_back("cin");
  streams.push_back("wcin");
  std::vector<std::string> plain = declared_after(kPlainTypes, true);
  auto has = [](const std::vector<std::string>& v, const std::string& w) {
    return std::binary_search(v.begin(), v.end(), w);
  };
  // Plain integer aliases (std::size_t, uint64_t, pid_t) read as numbers.
  for (std::size_t at = all.find("_t "); at != std::string::npos; at = all.find("_t ", at + 1)) {
    std::size_t p = skip_spaces(at + 2);
    while (p < all.size() && (all[p] == '&' || all[p] == '*' || all[p] == ' ')) ++p;
    std::string w = word_at(p);
    if (!w.empty()) plain.push_back(w);
  }

  for (auto* v : {&names, &streams, &plain}) std::sort(v->begin(), v->end());
  std::vector<std::size_t> hits;
  // The library's readers, with spaces and line breaks taken out.
  {
    std::string tight;
    std::vector<std::size_t> at_of;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i] == ' ') continue;
      tight += all[i];
      at_of.push_back(i);
    }
    for (std::string_view r : kReaders) {
      for (std::size_t at = tight.find(r); at != std::string::npos; at = tight.find(r, at + 1)) {
        hits.push_back(line_of[at_of[at]]);
      }
    }
  }
  // Stream reads: each ">>" that is neither ">>=" nor the end of a template argument list.
  std::size_t chain_end = std::string::npos;  // where the last stream read's operand ended
  for (std::size_t at = all.find(">>"); at != std::string::npos; at = all.find(">>", at + 2)) {
    if (at + 2 < all.size() && (all[at + 2] == '=' || all[at + 2] == '>')) continue;
    std::size_t b = skip_spaces(at + 2);
    std::string operand = word_at(b);
    std::size_t e = b + operand.size();
    while (all.compare(e, 2, "::") == 0) {  // a qualified name: its last part
      operand = word_at(e + 2);
      e += 2 + operand.size();
    }
    std::size_t l = at;
    while (l > 0 && all[l - 1] == ' ') --l;
    std::size_t lb = l;
    while (lb > 0 && is_word(all[lb - 1])) --lb;
    std::string left = all.substr(lb, l - lb);
    bool stream = has(streams, left) || (chain_end != std::string::npos && chain_end == l) ||
                  (lb == l && l > 0 && all[l - 1] == ')' &&
                   std::any_of(kStreamTypes.begin(), kStreamTypes.end(), [&](std::string_view t) {
                     return lines[line_of[at]].find(t) != std::string::npos;
                   }));
    std::string lower = lines[line_of[at]];
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // ">>" right after a word or ">" is the end of template arguments, or a shift written tight
    bool spaced = l < at;
    bool json = spaced && (lower.find("json") != std::string::npos || has(names, operand));
    bool plain_read = !operand.empty() &&
                      (has(plain, operand) || std::find(kManipulators.begin(), kManipulators.end(),
                                                        operand) != kManipulators.end());
    if (json || (stream && !plain_read)) hits.push_back(line_of[at]);
    chain_end = stream ? e : std::string::npos;
  }
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  std::vector<std::string> found;
  for (std::size_t n : hits) found.push_back(rel + ":" + std::to_string(n + 1) + ": " + lines[n]);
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
      // a space or a line break before the parenthesis
      {"auto j = ojson::parse (text, nullptr, false);", true},
      {"auto j = nlohmann::json::parse\n    (text);", true},
      {"bool ok = nlohmann::json :: accept (text);", true},
      // a stream read into a value whose declaration does not say it is JSON
      {"std::ifstream in(p);\nauto v = Doc();\nin >> v;", true},
      {"std::istringstream in(s);\nSettings v;\nin >> v;", true},
      {"void Read(std::istream& in, Doc& v) { in >> v; }", true},
      {"std::istringstream ls(l);\nstd::string a;\nauto v = Make();\nls >> a >> v;", true},
      {"std::istringstream ls(l);\nstd::string a;\nauto v = Make();\nls >> a >>\n  v;", true},
      // stream reads into plain values, shifts and template argument lists are not JSON reads
      {"std::ifstream in(f);\nstd::string key;\nstd::uint64_t kib = 0;\n"
       "while (in >> key >> kib) {}",
       false},
      {"std::istringstream ls(l);\nstd::string sl, local = \"\", remote;\n"
       "unsigned long inode = 0;\nif (!(ls >> sl >> local >> remote >>\n      inode)) return;",
       false},
      {"std::istringstream ss(t);\nstd::string sha;\nss >> sha >> std::ws;", false},
      {"Pat p{};\nint x = c >> 4;\nbool b = (hits >> p) & 1;", false},
      {"std::vector<std::pair<int, int>> pairs;\nstd::map<std::string, std::vector<Doc>> docs;",
       false},
      {"std::vector<std::pair<std::string, json>> items;", false},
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
