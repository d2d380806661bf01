// World backups through the operations, on a fake server that made its world in a real JVM.
#include <gtest/gtest.h>

#include "ops/catalog/catalog_inst_fixture.h"

namespace qv::catalog {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::Local;
using testing::Mcp;

class BackupOps : public testing::InstOpsTest {};

// One long scenario in which each step relies on the ones before it. The length of the list traces
// it: 0 at the start, 2 after two backups, 3 after the restore and 2 after the delete.
TEST_F(BackupOps, CreateListRestoreDelete) {
  auto dir = MakeServer("b");
  auto empty = Do("instance.backups.list", R"({"inst":"b"})");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->data.is_array());
  EXPECT_TRUE(empty->data.empty());

  StartRunning("b");  // the fake makes its world
  auto first = Do("instance.backup.create", R"({"inst":"b","label":"first"})");
  ASSERT_TRUE(first) << first.error().message;
  auto second = Do("instance.backup.create", R"({"inst":"b"})");
  ASSERT_TRUE(second) << second.error().message;
  // The later backup is the one restored and deleted below. The list puts new ones first, so it is
  // expected at index 0 and the labelled one at index 1.
  std::string file = second->data["file"];
  auto list = Do("instance.backups.list", R"({"inst":"b"})");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->data.size(), 2u);
  EXPECT_EQ(list->data[0]["file"], file);
  EXPECT_EQ(list->data[1]["label"], "first");

  // With the Mcp caller the operation comes back as a proposal holding the plan and does not run,
  // so this call adds no third backup.
  auto cp = Do("instance.backup.create", R"({"inst":"b"})", Mcp());
  ASSERT_TRUE(cp && cp->proposal);
  EXPECT_EQ(cp->proposal->plan->summary, "立即备份「b」的世界");
  EXPECT_TRUE(cp->proposal->plan->pre.empty());

  // Without stopFirst the restore must refuse a running server and not stop it on its own.
  auto running = Do("instance.backup.restore", fmt::format(R"({{"inst":"b","file":"{}"}})", file));
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().message, "请先停止服务器再还原备份");

  auto rp = Do("instance.backup.restore",
               fmt::format(R"({{"inst":"b","file":"{}","stopFirst":true}})", file), Mcp());
  ASSERT_TRUE(rp && rp->proposal);
  EXPECT_EQ(rp->proposal->plan->summary, fmt::format("停止「b」，再把世界还原到备份 {}", file));
  // Nobody is online on the fake server, so the warning is the overwrite text alone, without the
  // part about players.
  EXPECT_EQ(rp->proposal->plan->warning, "当前世界会被备份覆盖（还原前会自动再备份一次）");
  auto again = Do("instance.backup.restore",
                  fmt::format(R"({{"inst":"b","file":"{}","stopFirst":true,"startAfter":true}})", file),
                  Mcp());
  ASSERT_TRUE(again && again->proposal);
  EXPECT_EQ(again->proposal->plan->summary,
            fmt::format("停止「b」，再把世界还原到备份 {}，然后重新启动", file));

  // A marker written after the backup disappears with the restore.
  std::ofstream(dir / "world" / "marker.txt") << "after";
  auto restored = Do("instance.backup.restore",
                     fmt::format(R"({{"inst":"b","file":"{}","stopFirst":true}})", file));
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(Inst("b")->Status(), "stopped");
  EXPECT_FALSE(fs::exists(dir / "world" / "marker.txt"));
  EXPECT_TRUE(fs::exists(dir / "world" / "level.dat"));
  auto wf = Inst("b")->WorldFromSnapshot();
  ASSERT_TRUE(wf.has_value());
  EXPECT_EQ(wf->backup, file);
  // The safety backup of the replaced world is listed too.
  auto after = Do("instance.backups.list", R"({"inst":"b"})");
  ASSERT_TRUE(after);
  // Two backups made by hand plus the safety one; the proposals above added none.
  EXPECT_EQ(after->data.size(), 3u);

  // Each name breaks one rule: a slash, a backslash, a drive colon, a wrong ending and an empty
  // stem. The four backslashes shrink to two in the C++ string and to one after the JSON is
  // parsed, so the operation sees ..\b.zip.
  for (const char* bad : {"a/b.zip", "..\\\\b.zip", "c:b.zip", "b.txt", ".zip"}) {
    for (const char* op : {"instance.backup.delete", "instance.backup.restore"}) {
      auto r = Do(op, fmt::format(R"({{"inst":"b","file":"{}"}})", bad));
      ASSERT_FALSE(r) << op << " " << bad;
      EXPECT_EQ(r.error().status, 400) << op << " " << bad;
      EXPECT_EQ(r.error().message, "非法备份文件名") << op << " " << bad;
    }
  }
  // A well-formed name passes the name check, so this error comes from the deletion itself.
  auto missing = Do("instance.backup.delete", R"({"inst":"b","file":"nope.zip"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "备份文件不存在: nope.zip");
  // Deleting is refused outright for the Mcp caller with 403, where create and restore gave it a
  // proposal.
  auto ai_delete =
      Do("instance.backup.delete", fmt::format(R"({{"inst":"b","file":"{}"}})", file), Mcp());
  ASSERT_FALSE(ai_delete);
  EXPECT_EQ(ai_delete.error().status, 403);
  auto del = Do("instance.backup.delete", fmt::format(R"({{"inst":"b","file":"{}"}})", file));
  ASSERT_TRUE(del) << del.error().message;
  auto last = Do("instance.backups.list", R"({"inst":"b"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->data.size(), 2u);
}

}  // namespace
}  // namespace qv::catalog
