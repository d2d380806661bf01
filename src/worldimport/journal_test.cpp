/*
 * Drives the world-swap journal against real files in temporary server folders and checks both
 * what the journal says and what lies on disk. A typical run goes from PrepareSwap, which gives a
 * journal ready to swap, through CommitTx to RestoreTx; the interrupted cases put the folder and
 * journal into a half-done state by hand and then call RecoverTx. The remaining tests feed broken
 * journals to the loader and decoder, or put a link where a folder or file is expected. Refusals
 * are compared by exact message, so rewording an error breaks these tests.
 */
#include "worldimport/journal.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "inst/props.h"
#include "atomicfile/serverfolder.h"
#include "support/testing.h"
#include "support/worldtx.h"
#include "worldimport/restore.h"

namespace fs = std::filesystem;
using namespace qv::testsupport;
using namespace qv::worldimport;

namespace {

// The swap test relies on these two keys: "difficulty" is there to be recorded as "easy", while
// "hardcore" is absent and so gets recorded as an empty string.
fs::path Server(const TempDir& t) {
  fs::path dir = t / "srv";
  WriteFile(dir / "server.properties", "level-name=world\ndifficulty=easy\n");
  return dir;
}

TEST(Journal, LoadRefusesWhatItCannotTrust) {
  TempDir t;
  fs::path dir = Server(t);
  Journal j = PrepareSwap(dir);
  std::string tx = TxRel(j.id);
  struct Case {
    std::string name;
    std::function<void(Journal&)> change;
    std::string want;  // empty: loads
  };
  // Every case but the first alters one field. An old_out step runs from a world folder into the
  // change folder and a new_in step the other way, so the rule for a world side applies to `from`
  // in one and `to` in the other. A world side must be a whole world folder: "world/region" is
  // refused, "World" differs only in case and loads.
  std::vector<Case> cases = {
      {"as saved", [](Journal&) {}, ""},
      {"state", [](Journal& x) { x.state = "half"; }, "记录里的状态不认识：\"half\""},
      {"level", [](Journal& x) { x.level_name = "../w"; }, "记录里的世界名不安全：\"../w\""},
      {"world side below a world folder", [&](Journal& x) { x.old_out[0].from = "world/region"; },
       "记录里的路径不对：world/region → " + tx + "/old/world"},
      {"climbing change side", [&](Journal& x) { x.old_out[0].to = tx + "/../x"; },
       "记录里的路径不对：world → " + tx + "/../x"},
      {"rooted", [&](Journal& x) { x.new_in[0].to = "/world"; },
       "记录里的路径不对：" + tx + "/new/world → /world"},
      {"a device name on the change side", [&](Journal& x) { x.old_out[0].to = tx + "/old/aux.txt"; },
       "记录里的路径不对：world → " + tx + "/old/aux.txt"},
      {"a backslash on the change side", [&](Journal& x) { x.old_out[0].to = tx + "\\old"; },
       "记录里的路径不对：world → " + tx + "\\old"},
      {"other case of a world folder", [&](Journal& x) { x.old_out[0].from = "World"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy each round keeps one case's damage out of the next. The text is written
    // straight to the file, so the refusal has to come from loading.
    Journal x = j;
    c.change(x);
    WriteFile(JournalPath(dir, j.id), EncodeJournal(x));
    auto got = LoadJournal(dir, j.id);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want);
    }
  }
  // Size: exactly 1 MiB loads, one byte more does not.
  std::string doc = EncodeJournal(j);
  // Blanks go in before the last character, inside the JSON object, to bring the text to exactly
  // the limit: a 600-byte journal gets 1047976 of them. This needs a journal shorter than the
  // limit, or the count would go negative.
  doc.insert(doc.size() - 1, std::string(kMaxJournalBytes - doc.size(), ' '));
  WriteFile(JournalPath(dir, j.id), doc);
  EXPECT_TRUE(LoadJournal(dir, j.id));
  WriteFile(JournalPath(dir, j.id), doc + " ");
  auto big = LoadJournal(dir, j.id);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "换地图的记录大得不正常（超过 1048576 字节）");
  // A bad id counts as a missing journal; another id inside is refused.
  auto con = LoadJournal(dir, "CON");
  ASSERT_FALSE(con);
  EXPECT_TRUE(con.error().Is(qv::code::kNotFound));
  fs::create_directories(TxAbs(dir, "w999"));
  WriteFile(JournalPath(dir, "w999"), EncodeJournal(j));
  EXPECT_EQ(LoadJournal(dir, "w999").error().message, "换地图的记录对不上（w999）");
}

TEST(Journal, AFieldOfTheWrongKindIsNamedInWords) {
  struct Case {
    const char* text;
    std::string want;
  };
  // Decoding needs no server folder. The object cases carry a well-formed id, so the field named
  // in the message is the one with the wrong kind.
  const Case cases[] = {
      {R"({"id":"w1","state":7})", "journal.json 里的「state」应是文本"},
      {R"({"id":"w1","oldOut":"world"})",
       "journal.json 里的「oldOut」应是步骤的列表（每步有 from 和 to 两段文本）"},
      {R"({"id":"w1","propsBefore":{"motd":1}})",
       "journal.json 里的「propsBefore」应是名字到文本的对照表"},
      {R"({"id":"w1","oldBytes":"12"})", "journal.json 里的「oldBytes」应是整数"},
      {R"({"id":"w1","stuck":[1]})", "journal.json 里的「stuck」应是文本的列表"},
      {R"(["w1"])", "journal.json 不是 JSON 对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeJournal(c.text);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.want);
    EXPECT_EQ(got.error().status, 422);
  }
}

TEST(Journal, SwapUndoAndReturn) {
  TempDir t;
  fs::path dir = Server(t);
  Journal j = PrepareSwap(dir);
  auto r = CommitTx(dir, j, {{"difficulty", "hard"}, {"hardcore", "true"}});
  ASSERT_TRUE(r.status) << r.status.error().message;
  EXPECT_EQ(j.state, txstate::kCommitted);
  EXPECT_EQ(WorldFiles(dir), NewWorld());
  EXPECT_EQ(j.props_before,
            (std::map<std::string, std::string>{{"difficulty", "easy"}, {"hardcore", ""}}));

  // A person changes one key after the swap: the return keeps the person's value and writes the
  // key that was absent before as empty.
  ASSERT_TRUE(qv::inst::ForceProp(dir / "server.properties", "difficulty", "peaceful"));
  // Reloading makes the return work from what the commit left on disk, not from values that exist
  // only in memory.
  auto back = LoadJournal(dir, j.id);
  ASSERT_TRUE(back);
  auto rr = RestoreTx(dir, *back);
  ASSERT_TRUE(rr.status) << rr.status.error().message;
  EXPECT_EQ(back->state, txstate::kRestored);
  EXPECT_EQ(WorldFiles(dir), OldWorld());
  auto props = qv::inst::JavaPropsOf(dir / "server.properties");
  EXPECT_EQ(props["difficulty"], "peaceful");
  // Must come before the lookup below: operator[] on a missing key would insert an empty value,
  // and the comparison with "" would pass for a key that was never written.
  ASSERT_TRUE(props.contains("hardcore"));
  EXPECT_EQ(props["hardcore"], "");
  // The world that was swapped out by the return is kept whole under after-restore in the change
  // folder.
  EXPECT_EQ(FilesUnder(TxAbs(dir, j.id) / "after-restore"), [] {
    FileMap m;
    for (auto& [k, v] : NewWorld()) m[k] = v;
    return m;
  }());
}

TEST(Journal, ReturnRefusals) {
  TempDir t;
  fs::path dir = Server(t);
  Journal j = PrepareSwap(dir);
  Journal rolled = j;
  rolled.state = std::string(txstate::kRolledBack);
  EXPECT_EQ(RestoreTx(dir, rolled).status.error().message,
            "这次导入现在的状态是 rolled-back，不能换回");

  ASSERT_TRUE(CommitTx(dir, j, {}).status);
  // Copied after the commit so that the state is acceptable and the empty old_out list alone
  // causes the refusal.
  Journal none = j;
  none.old_out.clear();
  EXPECT_EQ(RestoreTx(dir, none).status.error().message,
            "这次导入之前服务器还没有世界，没有可以换回的旧地图");

  // The restore point lost its nether folder: nothing moves.
  fs::rename(TxAbs(dir, j.id) / "old" / "world_nether", t / "elsewhere");
  auto r = RestoreTx(dir, j);
  ASSERT_FALSE(r.status);
  EXPECT_FALSE(r.stuck);
  EXPECT_EQ(r.status.error().message, "恢复点里少了「world_nether」，没法换回（没有替换任何文件）");
  EXPECT_EQ(WorldFiles(dir), NewWorld());
  EXPECT_EQ(LoadJournal(dir, j.id)->state, txstate::kCommitted);
}

TEST(Journal, UndoKeepsAStagingFolderThatIsNotOurs) {
  TempDir t;
  fs::path dir = Server(t);
  Journal j = PrepareSwap(dir);
  // A person drops a file into the staged world after staging; the swap is cut short.
  WriteFile(TxAbs(dir, j.id) / "new" / "world" / "extra.txt", "mine");
  j.state = std::string(txstate::kCommitting);
  ASSERT_TRUE(SaveJournal(dir, j));
  // Only the first outward move is done, leaving "world" in the change folder and the new world
  // still staged, as a crash between two moves would. Recovery has to bring it back.
  ASSERT_TRUE(DoStep(dir, j.old_out[0].from, j.old_out[0].to));
  ASSERT_TRUE(RecoverTx(dir, j));
  EXPECT_EQ(j.state, txstate::kRolledBack);
  EXPECT_EQ(WorldFiles(dir), OldWorld());
  EXPECT_EQ(ReadFile(TxAbs(dir, j.id) / "new" / "world" / "extra.txt"), "mine");
  EXPECT_NE(j.err.find("暂存区里的世界不是这次导入的那一份，没有删，留在 " + TxRel(j.id) + "/new"),
            std::string::npos)
      << j.err;
}

TEST(Journal, RecoveringAStagingNeverFollowsALink) {
  TempDir t;
  fs::path dir = Server(t);
  Journal j = PrepareSwap(dir);
  fs::path stage = TxAbs(dir, j.id) / "new";
  fs::remove_all(stage);
  WriteFile(t / "precious" / "keep.txt", "keep");
  fs::create_directory_symlink(t / "precious", stage);
  j.state = std::string(txstate::kStaging);
  ASSERT_TRUE(RecoverTx(dir, j));
  EXPECT_EQ(j.state, txstate::kRolledBack);
  EXPECT_EQ(ReadFile(t / "precious" / "keep.txt"), "keep");
  // is_symlink looks at the link itself, so this shows that the link was left in place as well as
  // its target.
  EXPECT_TRUE(fs::is_symlink(stage));
  EXPECT_EQ(
      j.err,
      "暂存没有完成就中断了，没有替换任何文件；暂存区里的世界不是这次导入的那一份，没有删，留在 " +
          TxRel(j.id) + "/new");
}

}  // namespace

namespace {

// A link in the server folder that leads out (a plugin, a mod or an unzipped pack can make one)
// is never written through, read or counted: whatever it leads to stays as it was.
TEST(Journal, ALinkThatLeadsOutIsNeverWrittenThroughReadOrCounted) {
  struct Case {
    std::string name;
    std::string link;  // inside the server folder, leading to the outside folder
    std::function<qv::Status(const fs::path& dir)> act;
  };
  auto save = [](const fs::path& dir) {
    Journal j;
    j.id = kTxID;
    j.inst = "A";
    j.state = std::string(txstate::kStaging);
    j.created = "2026-01-02T03:04:05Z";
    j.level_name = "world";
    return SaveJournal(dir, j);
  };
  // Drops the value of a Result and keeps its error, so that calls with different result types fit
  // the one signature of `act`.
  auto as_status = [](auto r) -> qv::Status {
    if (!r) return qv::Fail(r.error());
    return qv::Ok();
  };
  std::vector<Case> cases = {
      {"journal through the control folder", ".quarvane", save},
      {"journal through the change folders", ".quarvane/world-import", save},
      {"digest of a world that leads out", "world",
       [&](const fs::path& dir) { return as_status(FileSHAStrict(dir, "world/level.dat")); }},
      {"size of a world that leads out", "world",
       [&](const fs::path& dir) { return as_status(DirBytesStrict(dir, "world/region").second); }},
      {"move into a folder that leads out", "world",
       [&](const fs::path& dir) {
         // The source folder really exists, so the move cannot fail merely for want of something
         // to move.
         WriteFile(dir / "world_nether" / "level.dat", "nether");
         return DoStep(dir, "world_nether", "world/world_nether");
       }},
      {"settings that lead out", "server.properties",
       [&](const fs::path& dir) {
         Journal j;
         j.id = kTxID;
         return ApplyProps(dir, j, {{"level-name", "other"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    fs::path dir = Server(t);
    fs::path out = t / "outside";
    // These names match the paths the cases ask for: with "world" linked here, "world/level.dat"
    // would lead to this file, so following the link would find something instead of failing as
    // missing.
    WriteFile(out / "level.dat", "secret level");
    WriteFile(out / "region" / "r.0.0.mca", "secret region");
    WriteFile(out / "server.properties", "rcon.password=secret\n");
    fs::create_directories((dir / c.link).parent_path());
    // Server() has already written server.properties, and creating a link over an existing name
    // fails. For the other cases there is nothing to remove, which is not an error.
    fs::remove(dir / c.link);
    if (c.link == "server.properties") {
      fs::create_symlink(out / "server.properties", dir / c.link);
    } else {
      fs::create_directory_symlink(out, dir / c.link);
    }
    auto st = c.act(dir);
    EXPECT_FALSE(st) << "went through the link";
    if (!st) {
      // Failing is not enough: the error must carry the code for leading outside, which tells this
      // refusal from an unrelated failure.
      EXPECT_TRUE(st.error().Find(qv::atomicfile::kCodeOutside)) << st.error().message;
    }
    // Outside: the same three files and nothing else.
    std::vector<std::string> there;
    for (auto& e : fs::recursive_directory_iterator(out)) {
      if (e.is_regular_file()) there.push_back(e.path().lexically_relative(out).generic_string());
    }
    // Directory iteration has no fixed order, so the names are sorted before comparing.
    std::sort(there.begin(), there.end());
    EXPECT_EQ(there, (std::vector<std::string>{"level.dat", "region/r.0.0.mca", "server.properties"}));
    EXPECT_EQ(ReadFile(out / "server.properties"), "rcon.password=secret\n");
  }
}

}  // namespace
