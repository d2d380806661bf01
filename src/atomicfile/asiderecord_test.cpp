#include "atomicfile/asiderecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testing.h"

namespace qv::atomicfile {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

class AsideRecordTest : public ::testing::Test {
 protected:
  AsideRecord Record(const std::string& field = "message") const {
    return AsideRecord(record_, doc_, field,
                       [](const std::string& file) { return "found " + file; });
  }
  // Sets the document aside with "<why> -> <kept name>" as its sentence.
  Result<fs::path> SetAside(std::vector<KeptAside>& kept, const std::string& why,
                            const std::string& field = "message") const {
    return Record(field).SetAside(kept,
                                  [&](const fs::path& to) { return why + " -> " + to.filename().string(); });
  }
  std::vector<std::string> Beside(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  testsupport::TempDir dir_{"qv_asiderecord"};
  fs::path doc_ = dir_ / "doc.json";
  fs::path record_ = dir_ / "doc-aside.json";
};

// The move is recorded before it happens, start after start, under each record's own field; the
// record is the person's business only.
TEST_F(AsideRecordTest, RecordsEachMoveFirstAndTellsItUntilCleared) {
  for (const std::string field : {"message", "reason"}) {
    SCOPED_TRACE(field);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    WriteFile(doc_, "{broken");
    std::vector<KeptAside> kept = Record(field).Read();
    ASSERT_TRUE(kept.empty());
    auto to = SetAside(kept, "bad", field);
    ASSERT_TRUE(to) << to.error().message;
    EXPECT_FALSE(fs::exists(doc_));
    EXPECT_EQ(ReadFile(*to), "{broken");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].file, to->filename().string());
    EXPECT_NE(ReadFile(record_).find("\"" + field + "\": \"bad -> " + kept[0].file + "\""),
              std::string::npos)
        << ReadFile(record_);
    struct stat st{};
    ASSERT_EQ(::stat(record_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second damage is told after the first, and both at the next start.
    WriteFile(doc_, "[1,");
    ASSERT_TRUE(SetAside(kept, "worse", field));
    auto again = Record(field).Read();
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].text, "bad -> " + again[0].file);
    EXPECT_EQ(again[1].text, "worse -> " + again[1].file);
    EXPECT_EQ(Lines(again, "more"), again[0].text + "\n" + again[1].text + "\nmore");

    ASSERT_TRUE(Record(field).Clear());
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_TRUE(Record(field).Read().empty());
    EXPECT_EQ(Beside("doc.json.broken-").size(), 2u);  // the kept copies stay
  }
}

// Without the record written the file does not move: its notice would not outlive the start.
// A move that fails takes its entry back out of the record.
TEST_F(AsideRecordTest, AFileWhoseMoveCannotBeRecordedOrMadeStaysWhereItIs) {
  WriteFile(doc_, "{broken");
  fs::create_directories(record_);  // no file can be written at the record's name
  std::vector<KeptAside> kept;
  ASSERT_FALSE(SetAside(kept, "bad"));
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(ReadFile(doc_), "{broken");
  EXPECT_TRUE(Beside("doc.json.broken-").empty());

  fs::remove_all(record_);
  auto told = Record().SetAsideTold("doc", "bad", "!");
  ASSERT_TRUE(told.moved) << told.lines;
  auto moved = Beside("doc.json.broken-");
  ASSERT_EQ(moved.size(), 1u);
  const std::string first = "doc bad，已原样改名为 " + moved[0] + " 保留!";
  EXPECT_EQ(told.lines, first);
  // Nothing left to move: told as staying, after what is still to tell, and kept out of the
  // record.
  told = Record().SetAsideTold("doc", "worse", "!");
  EXPECT_FALSE(told.moved);
  EXPECT_TRUE(told.lines.starts_with(first + "\ndoc worse，也没能挪开：")) << told.lines;
  auto left = Record().Read();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].text, first);
}

// A kept copy the person took away has been dealt with; once none is left the record goes.
TEST_F(AsideRecordTest, AKeptCopyTakenAwayIsNoLongerTold) {
  std::vector<KeptAside> kept;
  for (const char* text : {"one", "two"}) {
    WriteFile(doc_, text);
    ASSERT_TRUE(SetAside(kept, text));
  }
  fs::remove(dir_ / kept[0].file);
  auto left = Record().Read();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].file, kept[1].file);
  EXPECT_EQ(ReadFile(record_).find('"' + kept[0].file + '"'), std::string::npos);
  // Renamed back to the document's own name.
  fs::rename(dir_ / kept[1].file, doc_);
  EXPECT_TRUE(Record().Read().empty());
  EXPECT_FALSE(fs::exists(record_));
}

// A record that cannot be read is set aside itself, and the kept copies lying beside the
// document are told in its place; a record naming a file anywhere else is not followed.
TEST_F(AsideRecordTest, ADamagedRecordIsSetAsideAndTheKeptCopiesStillTold) {
  const std::string copy = "doc.json.broken-20260101-000000";
  const std::string outside = (dir_ / "elsewhere").string();
  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"not json", R"({"kept": [)"},
      {"no list", R"({"kept": {}})"},
      {"a name elsewhere", R"({"kept": [{"file": ")" + outside + R"(", "message": "x"}]})"},
      {"a path out", R"({"kept": [{"file": "doc.json.broken-1/../../x", "message": "x"}]})"},
      {"a folder", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    WriteFile(dir_ / copy, "{broken");
    WriteFile(outside, "theirs");
    if (c.record.empty()) {
      fs::create_directories(record_);
    } else {
      WriteFile(record_, c.record);
    }
    auto kept = Record().Read();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].file, copy);
    EXPECT_EQ(kept[0].text, "found " + copy);
    auto damaged = Beside("doc-aside.json.broken-");
    ASSERT_EQ(damaged.size(), 1u);
    if (!c.record.empty()) {
      EXPECT_EQ(ReadFile(dir_ / damaged[0]), c.record);
    }
    // Written again from what was found, so the next start reads it.
    auto next = Record().Read();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].file, copy);
    EXPECT_EQ(Beside("doc-aside.json.broken-").size(), 1u);
    EXPECT_EQ(ReadFile(outside), "theirs");
  }
}

// An entry without a sentence under the record's field (a record of the other kind) is still
// told, in the words for a copy found.
TEST_F(AsideRecordTest, AnEntryWithoutItsSentenceIsToldAsFound) {
  const std::string copy = "doc.json.broken-20260101-000000";
  WriteFile(dir_ / copy, "{broken");
  WriteFile(record_, R"({"kept": [{"file": ")" + copy + R"(", "reason": "bad"}]})");
  EXPECT_EQ(Record("reason").Read()[0].text, "bad");
  EXPECT_EQ(Record("message").Read()[0].text, "found " + copy);
}

}  // namespace
}  // namespace qv::atomicfile
