/*
 * Runs NBT bytes built by the nbtwrite helpers through the reader and checks both what it accepts
 * and how it refuses. Nested and Tags build inputs that sit exactly on or just past a limit, and a
 * table feeds such inputs to Read and compares the error code and sometimes the full message. The
 * other tests look up values in a decoded tree, run several reads against one shared Budget, and
 * call the text and UUID conversions directly. Budget is the only state carried from one read to
 * the next, so the order of reads matters there.
 */
#include "worldimport/nbt/nbt.h"

#include <gtest/gtest.h>

#include "support/nbtwrite.h"

namespace qv::worldimport::nbt {
namespace {

namespace w = testsupport::nbtw;

// A root whose compounds nest `depth` deep, the root counting as 1.
std::string Nested(int depth) {
  // The empty compound already counts as depth 1, so the loop wraps it depth - 1 times.
  // Nested(128) wraps 127 times and lands exactly on the default limit.
  std::string inner = w::Compound({});
  for (int i = 1; i < depth; i++) inner = w::Compound({w::Entry(kCompound, "c", inner)});
  return w::Root(inner);
}

// A root holding n-1 Byte entries: n tags with the root.
std::string Tags(int n) {
  // Each entry gets its own name, because a repeated name would replace the earlier value.
  // Tags(50) is 49 bytes plus the root.
  std::vector<std::string> e;
  for (int i = 1; i < n; i++) e.push_back(w::Entry(kByte, "b" + std::to_string(i), w::Byte(1)));
  return w::Root(w::Compound(e));
}

// An empty code means the read must succeed. An empty message on a failing case means only the
// code is compared.
struct Case {
  std::string name;
  std::string bytes;
  ReadLimits limits;
  std::string_view code;  // empty: read succeeds
  std::string message;    // when set, the exact text
};

TEST(Nbt, ReadTable) {
  std::string small = w::Root(w::Compound({w::Entry(kInt, "x", w::Int(7))}), "r");
  ReadLimits in_cap{.max_input = static_cast<int64_t>(small.size())};
  // One byte less than the compressed size, so the cap on raw input trips before the unpacked size
  // can matter.
  ReadLimits gz_cap{.max_input = static_cast<int64_t>(w::Gzip(small).size()) - 1};
  ReadLimits out_cap{.max_output = static_cast<int64_t>(small.size())};
  // 64 MiB of zeros packs far below the 16 MiB input cap, so only the 32 MiB output cap can stop
  // it.
  std::string bomb = w::Gzip(w::Root(
      w::Compound({w::Entry(kByteArray, "a", w::Int(64 << 20) + std::string(64 << 20, '\0'))})));
  // Limits left as {} are zeros, which select the defaults. In "truncated raw" the root header and
  // the entry header take 4 bytes each, so the int starts at byte 8 and only 2 of its 4 bytes
  // remain; the message names that start. "huge list" declares more items than the default tag
  // limit yet must report corruption, so the declared count has to be checked against the bytes
  // left before the tag limit applies.
  std::vector<Case> cases = {
      {"raw", small, {}, "", ""},
      {"gzip", w::Gzip(small), {}, "", ""},
      {"zlib", w::Zlib(small), {}, "", ""},
      {"empty", "", {}, kCorrupt, "文件内容不完整或已损坏：文件是空的或太短"},
      {"one byte", "\x0a", {}, kCorrupt, "文件内容不完整或已损坏：文件是空的或太短"},
      {"1f not gzip", std::string("\x1f\x00\x00", 3), {}, kNotJava, "不是 Java 版的 NBT 文件"},
      {"78 bad check", std::string("\x78\x00\x00", 3), {}, kNotJava, ""},
      {"bedrock-like", std::string("\x08\x00\x00\x00", 4), {}, kNotJava, ""},
      {"input exactly at cap", small, in_cap, "", ""},
      {"input one over cap", small + "x", in_cap, kTooLarge, "文件展开后太大"},
      {"gzip input over cap", w::Gzip(small), gz_cap, kTooLarge, ""},
      {"output exactly at cap", small, out_cap, "", ""},
      {"output one over cap", small + "x", out_cap, kTooLarge, ""},
      {"gzip bomb", bomb, DefaultReadLimits(), kTooLarge, "文件展开后太大"},
      {"truncated gzip", w::Gzip(small).substr(0, 12), {}, kCorrupt, ""},
      {"truncated raw",
       small.substr(0, small.size() - 3),
       {},
       kCorrupt,
       "文件内容不完整或已损坏：内容在第 8 字节处提前结束"},
      {"depth 128", Nested(128), {}, "", ""},
      {"depth 129", Nested(129), {}, kTooDeep, "嵌套层数太多"},
      {"depth 200", Nested(200), {}, kTooDeep, ""},
      {"tags at limit", Tags(50), {.max_tags = 50}, "", ""},
      {"tags over limit", Tags(51), {.max_tags = 50}, kTooMany, "内容条目太多"},
      {"empty end list",
       w::Root(w::Compound({w::Entry(kList, "l", w::List(kEnd, {}))})),
       {},
       "",
       ""},
      {"end list with items",
       w::Root(w::Compound({w::Entry(kList, "l", std::string(1, '\0') + w::Int(3))})),
       {},
       kCorrupt,
       "文件内容不完整或已损坏：空类型的列表声明了 3 项"},
      {"huge list",
       w::Root(w::Compound({w::Entry(kList, "l", std::string(1, kLong) + w::Int(10'000'000))})) +
           std::string(1024, '\0'),
       {},
       kCorrupt,
       "文件内容不完整或已损坏：声明了 10000000 项，文件里没有这么多内容"},
      {"negative count",
       w::Root(w::Compound({w::Entry(kIntArray, "a", w::Int(-1))})),
       {},
       kCorrupt,
       "文件内容不完整或已损坏：长度是负数"},
      {"tag 13",
       w::Root(w::Compound({w::Entry(13, "x", "")})),
       {},
       kCorrupt,
       "文件内容不完整或已损坏：未知的标签类型 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BytesReader r(c.bytes);
    auto f = Read(r, c.limits);
    // Successful cases stop here, since the checks below read f.error(), which exists only on
    // failure.
    if (c.code.empty()) {
      ASSERT_TRUE(f.has_value()) << f.error().message;
      continue;
    }
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().Is(c.code)) << f.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(f.error().message, c.message);
    }
  }
}

TEST(Nbt, ValuesAndLookups) {
  // The float is written with the int writer because both are four big-endian bytes; 0x3f800000 is
  // 1.0f.
  std::string data = w::Root(
      w::Compound({w::Entry(
          kCompound, "Data",
          w::Compound({w::Entry(kShort, "s", w::Short(-2)),
                       w::Entry(kFloat, "f", w::Int(0x3f800000)),
                       w::Entry(kString, "t", w::Str("a")), w::Entry(kString, "t", w::Str("b")),
                       w::Entry(kList, "l", w::List(kString, {w::Str("x"), w::Str("y")})),
                       w::Entry(kIntArray, "u", w::IntArray({1, 2, 3, 4}))}))}),
      "root");
  // The same tree must come out whichever way the bytes were packed.
  for (const auto& bytes : {data, w::Gzip(data), w::Zlib(data)}) {
    BytesReader r(bytes);
    auto f = Read(r, DefaultReadLimits());
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_EQ(f->root_name, "root");
    EXPECT_EQ(f->root.Int({"Data", "s"}), -2);
    // A float is reported as not found rather than converted to 1.
    EXPECT_FALSE(f->root.Int({"Data", "f"}).has_value());
    EXPECT_FALSE(f->root.Bool({"Data", "missing"}));
    EXPECT_EQ(*f->root.GetString({"Data", "t"}), "b");  // a repeated name keeps the later value
    EXPECT_EQ(*f->root.Strings({"Data", "l"}), (std::vector<std::string>{"x", "y"}));
    // Each int gives eight hex digits, and the 32 digits are then regrouped as 8-4-4-4-12, which
    // splits the second and third ints across dashes.
    EXPECT_EQ(UUID(*f->root.Get({"Data", "u"})), "00000001-0000-0002-0000-000300000004");
  }
  // BytesReader keeps only a view, so the packed bytes need named strings that outlive the
  // readers.
  std::string gz_bytes = w::Gzip(data), zl_bytes = w::Zlib(data);
  BytesReader raw(data), gz(gz_bytes), zl(zl_bytes);
  EXPECT_EQ(Read(raw, {})->compression, Compression::kRaw);
  EXPECT_EQ(Read(gz, {})->compression, Compression::kGzip);
  EXPECT_EQ(Read(zl, {})->compression, Compression::kZlib);
}

TEST(Nbt, BudgetSpansReads) {
  std::string file = Tags(10);
  // Bytes: the second file overflows what is left and spends the budget.
  Budget b{.bytes = static_cast<int64_t>(file.size()) * 3 / 2, .nodes = 1000};
  // The budget holds one and a half files: the first read fits and the second does not. The third
  // fails as well because spent stays set.
  BytesReader r1(file), r2(file), r3(file);
  EXPECT_TRUE(Read(r1, {.budget = &b}).has_value());
  auto second = Read(r2, {.budget = &b});
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(kBudgetSpent));
  EXPECT_TRUE(b.Spent());
  EXPECT_TRUE(Read(r3, {.budget = &b}).error().Is(kBudgetSpent));

  // Tags: the budget's nodes are the smaller limit.
  Budget t{.bytes = 1 << 20, .nodes = 15};
  BytesReader t1(file), t2(file);
  EXPECT_TRUE(Read(t1, {.budget = &t}).has_value());
  // Ten of the 15 nodes are used, so the next file of ten tags cannot fit in the remaining five.
  EXPECT_EQ(t.nodes, 5);
  EXPECT_TRUE(Read(t2, {.budget = &t}).error().Is(kBudgetSpent));
  EXPECT_TRUE(t.Spent());

  // Zero in a Budget means nothing is left, unlike zero in ReadLimits, which selects a default or
  // no cap.
  Budget zero{.bytes = 0, .nodes = 10};
  BytesReader z(file);
  EXPECT_TRUE(Read(z, {.budget = &zero}).error().Is(kBudgetSpent));
  EXPECT_TRUE(zero.Spent());
}

TEST(Nbt, ModifiedUtf8) {
  EXPECT_EQ(DecodeMUTF8("plain"), "plain");
  // Java writes NUL as the two bytes c0 80. The expected string needs an explicit length, or it
  // would be empty.
  EXPECT_EQ(DecodeMUTF8("\xc0\x80"), std::string("\0", 1));
  EXPECT_EQ(DecodeMUTF8(std::string("a\0b", 3)), std::string("a\0b", 3));
  // U+1F600 as a surrogate pair of two three-byte sequences.
  EXPECT_EQ(DecodeMUTF8("\xed\xa0\xbd\xed\xb8\x80"), "\xf0\x9f\x98\x80");
  // A continuation byte with no lead byte becomes U+FFFD.
  EXPECT_EQ(DecodeMUTF8("\x80"), "\xef\xbf\xbd");
  EXPECT_EQ(DecodeMUTF8("\xed\xa0\xbd"), "\xef\xbf\xbd");  // lone high surrogate
  std::string four = "\xf0\x9f\x98\x80", fffd = "\xef\xbf\xbd";
  // Modified UTF-8 has no four-byte form, so each of the four bytes is replaced on its own.
  EXPECT_EQ(DecodeMUTF8(four), fffd + fffd + fffd + fffd);
  EXPECT_EQ(DecodeMUTF8("\xe4\xb8\x96"), "世");
}

TEST(Nbt, Uuids) {
  // There are 32 hex digits here, but the space inside them makes the text invalid. The next case
  // shows that spaces around the digits are accepted.
  EXPECT_EQ(UUID(Value{std::string("  0000000100000002000000030000000 4")}), std::nullopt);
  EXPECT_EQ(UUID(Value{std::string("  00000001000000020000000300000004  ")}),
            "00000001-0000-0002-0000-000300000004");
  EXPECT_EQ(UUID(Value{std::string("ABCDEF01-0000-0002-0000-000300000004")}),
            "abcdef01-0000-0002-0000-000300000004");
  EXPECT_EQ(UUID(Value{IntArray{{1, 2, 3}}}), std::nullopt);
  EXPECT_EQ(UUID(Value{int32_t{5}}), std::nullopt);
  // Each half becomes 16 hex digits of its two's complement form, so -1 fills the first half with
  // f.
  EXPECT_EQ(UUIDMostLeast(-1, 1), "ffffffff-ffff-ffff-0000-000000000001");
}

}  // namespace
}  // namespace qv::worldimport::nbt
