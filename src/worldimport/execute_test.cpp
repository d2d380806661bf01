// A world whose session.lock cannot be probed. The import cannot tell that nobody holds it, so it
// refuses and moves nothing; the scan of a source only warns about worlds it sees held, so the
// same failure there is no reason to call the source in use.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "app/datadir.h"
#include "inst/manager.h"
#include "support/nbtwrite.h"
#include "support/instance_file.h"
#include "support/testing.h"
#include "support/worldtx.h"
#include "worldimport/folder.h"
#include "worldimport/nbt/nbt.h"
#include "worldimport/service.h"

namespace fs = std::filesystem;
using namespace qv;
using namespace qv::testsupport;
using namespace std::chrono_literals;
namespace w = qv::testsupport::nbtw;
namespace nbt = qv::worldimport::nbt;

namespace {

std::string Level(std::string_view name, std::string_view version) {
  return w::Gzip(w::Root(w::Compound({w::Entry(
      nbt::kCompound, "Data",
      w::Compound({w::Entry(nbt::kCompound, "Version",
                            w::Compound({w::Entry(nbt::kString, "Name", w::Str(version)),
                                         w::Entry(nbt::kString, "Series", w::Str("main"))})),
                   w::Entry(nbt::kInt, "DataVersion", w::Int(3465)),
                   w::Entry(nbt::kString, "LevelName", w::Str(name))}))})));
}

// A session.lock the probe cannot open (it never follows a link): a real condition of the file
// system that fails for every user, root included, where permission bits would not.
void UnprobeableLock(const fs::path& world) {
  fs::create_symlink("elsewhere.lock", world / "session.lock");
  EXPECT_FALSE(worldimport::SessionLockHeld(world)) << "the probe must fail here";
}

TEST(ImportCheck, AFailingSessionLockProbeCountsAsHeldOnlyForTheImport) {
  TempDir root;
  ::setenv("QUARVANE_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
  fs::create_directories(root / "data");
  ASSERT_TRUE(app::Init());

  fs::path a = root / "servers" / "A";
  WriteFile(a / "world" / "level.dat", Level("Old", "1.20.1"));
  WriteFile(a / "world" / "region" / "r.0.0.mca", std::string(64, 'o'));
  testsupport::WriteInstanceFile(a, "A");
  UnprobeableLock(a / "world");
  const FileMap before = WorldFiles(a);

  // The source to import, and another whose lock cannot be probed: the scan does not call that
  // one in use (its link is reported for what it is).
  fs::path src = root / "maps" / "New";
  WriteFile(src / "level.dat", Level("New", "1.20.1"));
  WriteFile(src / "region" / "r.0.0.mca", std::string(64, 'n'));
  fs::path linked = root / "maps" / "Linked";
  WriteFile(linked / "level.dat", Level("Linked", "1.20.1"));
  UnprobeableLock(linked);

  inst::ManagerOptions mo;
  mo.roots = std::vector<std::string>{(root / "servers").string()};
  mo.instance_dirs = std::vector<std::string>{};
  inst::Manager m(mo);
  worldimport::Service svc(m);
  svc.order = [](const Context&, const std::string& x, const std::string& y) {
    return std::pair<int, bool>{x.compare(y) < 0 ? -1 : x.compare(y) > 0, true};
  };
  svc.free_space = [](const fs::path&) -> Result<int64_t> { return int64_t{1} << 40; };

  auto other = svc.ScanPathCtx(Context(), "host", linked.string());
  ASSERT_TRUE(other) << other.error().message;
  ASSERT_EQ(other->candidates.size(), 1u);
  bool link_reported = false;
  for (const auto& i : other->issues) link_reported |= i.code == "links";
  EXPECT_TRUE(link_reported);
  for (const auto& i : other->candidates[0].issues) EXPECT_NE(i.code, "source-in-use");

  auto scan = svc.ScanPathCtx(Context(), "host", src.string());
  ASSERT_TRUE(scan) << scan.error().message;
  ASSERT_EQ(scan->candidates.size(), 1u);

  worldimport::PlanReq pr;
  pr.scan_id = scan->id;
  pr.candidate = scan->candidates[0].id;
  pr.inst = "A";
  auto plan = svc.MakePlan(Context(), "host", pr);
  ASSERT_TRUE(plan) << plan.error().message;
  for (const auto& i : plan->issues) EXPECT_NE(i.sev, "block") << i.code << ": " << i.msg;

  worldimport::ExecReq er;
  er.plan_id = plan->id;
  er.confirm = "replace";
  er.acknowledge = true;
  auto id = svc.Execute("host", er);
  ASSERT_TRUE(id) << id.error().message;
  tasks::Snapshot end;
  ASSERT_TRUE(Eventually(
      [&] {
        auto t = m.Tasks.Get(*id);
        if (!t) return false;
        end = t->Snapshot();
        return end.ended;
      },
      120s));
  EXPECT_TRUE(end.error.starts_with("「world」正被别的程序使用")) << end.error;
  EXPECT_EQ(WorldFiles(a), before);
  EXPECT_TRUE(fs::is_symlink(a / "world" / "session.lock"));
}

}  // namespace
