/*
 * Checks argument decoding, file fingerprints and the instance schema helper against fixed inputs.
 * Decoding runs through Bind with a small record, so ParseObject, Fields and the record's Read are
 * exercised together. The fingerprint test works on real files in a temporary folder.
 */
#include "ops/catalog/bind.h"

#include <fstream>

#include <gtest/gtest.h>

#include "ops/catalog/test_env.h"

namespace qv::catalog {
namespace {

// A plain limit of 0 cannot tell a sent zero from a missing member, while the optional flag keeps
// false apart from not sent.
struct Rec {
  std::string inst;
  int64_t limit = 0;
  std::optional<bool> flag;
  std::vector<std::string> list;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("limit", limit);
    f.Get("flag", flag);
    f.Get("list", list);
  }
};

TEST(Bind, Cases) {
  struct Case {
    const char* args;
    bool ok;
    std::string inst;
    int64_t limit;
    std::optional<bool> flag;
  };
  // 1e2 is refused although it equals 100, because the parser stores it as a floating-point
  // number. The twenty-digit number exceeds 64 bits and ends up the same way. Of two equal keys
  // the last one wins.
  const Case cases[] = {
      {"", true, "", 0, std::nullopt},
      {"{}", true, "", 0, std::nullopt},
      {R"({"Inst":"a"})", true, "a", 0, std::nullopt},
      {R"({"inst":"a","extra":1})", true, "a", 0, std::nullopt},
      {R"({"inst":null,"flag":null})", true, "", 0, std::nullopt},
      {R"({"flag":false,"limit":0})", true, "", 0, false},
      {R"({"inst":"a","inst":"b"})", true, "b", 0, std::nullopt},
      {R"({"limit":"5"})", false, "", 0, std::nullopt},
      {R"({"limit":1.5})", false, "", 0, std::nullopt},
      {R"({"limit":1e2})", false, "", 0, std::nullopt},
      {R"({"limit":99999999999999999999})", false, "", 0, std::nullopt},
      {R"({"list":{}})", false, "", 0, std::nullopt},
      {R"({"inst":5})", false, "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = Bind<Rec>(c.args);
    // ASSERT stops the test here, since the checks below read the value or the error according to
    // c.ok.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().status, 400);
      continue;
    }
    EXPECT_EQ(r->inst, c.inst);
    EXPECT_EQ(r->limit, c.limit);
    EXPECT_EQ(r->flag, c.flag);
  }
}

TEST(FileHash, ContentOrNone) {
  testing::TempDir dir;
  // An empty file is readable, so it has the digest of zero bytes and not "无".
  std::ofstream(dir.path() / "empty").close();
  EXPECT_EQ(FileHash(dir.path(), "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  std::ofstream(dir.path() / "abc") << "abc";
  EXPECT_EQ(FileHash(dir.path(), "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(FileHash(dir.path(), "missing"), "无");
  EXPECT_EQ(FileHash(dir.path(), ""), "无");
  // A link that leads out of the server folder is not read.
  std::filesystem::create_directory(dir.path() / "s");
  // The target exists one level up, so "无" below comes from the link leaving "s" and not from a
  // missing file.
  std::filesystem::create_symlink("../abc", dir.path() / "s" / "out");
  EXPECT_EQ(FileHash(dir.path() / "s", "out"), "无");
}

TEST(WithInst, InstFirstAndRequired) {
  auto s = WithInst({{"cmd", ops::String("命令")}}, {"cmd"});
  EXPECT_EQ(s.required, (std::vector<std::string>{"inst", "cmd"}));
  EXPECT_EQ(s.properties.at("inst").max_length, 100);
}

}  // namespace
}  // namespace qv::catalog
