/*
 * Checks the properties editor by parsing text, editing it and comparing the resulting bytes, then
 * checks how keys and values are read. The last test runs the file helpers and the token generator
 * against a temporary folder.
 */
#include "bridge/props.h"

#include <gtest/gtest.h>

#include <set>

#include "support/files.h"

namespace qv::bridge {
namespace {

TEST(Props, RoundTripsAndEdits) {
  struct Case {
    const char* name;
    std::string in;
    // May be null: the case then checks a plain parse and write without an edit.
    std::function<void(Props&)> edit;
    std::string out;
  } cases[] = {
      {"unchanged file comes back byte for byte", "\xEF\xBB\xBF# c\r\n\r\na=1\r\n! x\r\n", nullptr,
       "\xEF\xBB\xBF# c\r\n\r\na=1\r\n! x\r\n"},
      {"a final line end is added", "a=1", nullptr, "a=1\n"},
      {"mixed line ends come back CRLF", "a=1\nb=2\r\nc=3\rd=4\n", nullptr,
       "a=1\r\nb=2\r\nc=3\r\nd=4\r\n"},
      {"insert before trailing blank lines", "a=1\n\n  \n", [](Props& p) { p.Set("b", "2"); },
       "a=1\nb=2\n\n  \n"},
      {"a key set twice collapses to one line", "k=1\nx=0\nk=2\n",
       [](Props& p) { EXPECT_TRUE(p.Set("k", "2")); }, "x=0\nk=2\n"},
      {"continued entry collapses", "v=a \\\n   word\nz=1\n",
       [](Props& p) { EXPECT_TRUE(p.Set("v", "new")); }, "v=new\nz=1\n"},
      {"escapes on set", "", [](Props& p) { p.Set("v", " lead\\back\t中"); },
       "v=\\ lead\\\\back\\t中\n"},
      {"unchanged value writes nothing new", "a = 1\n",
       [](Props& p) { EXPECT_FALSE(p.Set("a", "1")); }, "a = 1\n"},
      {"delete removes every entry", "a=1\nb=2\na=3\n",
       [](Props& p) { EXPECT_TRUE(p.Delete("a")); }, "b=2\n"},
  };
  // The name is printed on a mismatch, since all cases share one assertion.
  for (auto& c : cases) {
    Props p = ParseProps(c.in);
    if (c.edit) c.edit(p);
    EXPECT_EQ(p.Bytes(), c.out) << c.name;
  }
}

TEST(Props, ReadsKeysAndValuesLikeJava) {
  Props p = ParseProps(
      "a   =   x y \n"
      "b:x y \n"
      "c x y \n"
      "k\\=ey=v=w\n"
      "cont=one \\\n   word\n"
      "u=\\u0041\\u00zz\n"
      "dup=1\ndup=2\n"
      "  # not an entry\n");
  EXPECT_EQ(p.Get("a"), "x y ");
  EXPECT_EQ(p.Get("b"), "x y ");
  EXPECT_EQ(p.Get("c"), "x y ");
  EXPECT_EQ(p.Get("k=ey"), "v=w");
  EXPECT_EQ(p.Get("cont"), "one word");
  EXPECT_EQ(p.Get("u"), "Au00zz");
  EXPECT_EQ(p.Get("dup"), "2");
  EXPECT_EQ(p.Keys(), (std::vector<std::string>{"a", "b", "c", "k=ey", "cont", "u", "dup"}));
  EXPECT_TRUE(p.Set("dup", "2"));  // two entries: rewritten into one
  // Collapsing the duplicate must not lose or add a key, so the count stays at the seven listed
  // above.
  EXPECT_EQ(p.Keys().size(), 7u);
  EXPECT_EQ(std::count(p.lines.begin(), p.lines.end(), "dup=2"), 1);
}

TEST(Props, WriteFileAtomicAndTokens) {
  testsupport::TempDir dir;
  auto path = dir.path() / "a" / "b" / "x.properties";
  ASSERT_TRUE(WriteFileAtomic(path, "k=v\n"));
  EXPECT_EQ(*ReadWholeFile(path), "k=v\n");
  // The second write goes over an existing file, which exercises the replacing rename and not just
  // creation.
  ASSERT_TRUE(WriteFileAtomic(path, "k=w\n"));
  EXPECT_EQ(*ReadWholeFile(path), "k=w\n");
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary file left
  EXPECT_TRUE(LoadProps(dir.path() / "none").error().Is(code::kNotFound));
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = RandomToken();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(t->size(), 32u);
    // The set drops repeats, so its size equals the number of rounds only if all the tokens
    // differ.
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace qv::bridge
