// A world change killed at every single step, then the built program started on that data
// folder: its start-up recovery must leave a finished journal, the previous world whole (or,
// only when the journal says so, the imported one with its counterpart whole beside it), the
// settings as before (or as the import wrote them), and the server free to start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "inst/manager.h"
#include "inst/props.h"
#include "support/program.h"
#include "support/servers.h"
#include "support/worldtx.h"
#include "worldimport/journal.h"

namespace fs = std::filesystem;
using namespace qv::testsupport;
using namespace qv::worldimport;

namespace {

struct Run {
  int code = -1;    // exit status, or 128 + signal
  long steps = -1;  // printed at a normal end
};

Run Drive(const fs::path& dir, const std::string& op, long kill_at) {
  // Made before the fork (see ExecStrings).
  ExecStrings args({QV_TXDRIVER, dir.string(), kTxID, op, std::to_string(kill_at),
                    "difficulty=hard", "hardcore=true"});
  char* const* argv = args.Array();
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Run r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (auto at = text.find("steps="); at != std::string::npos)
    r.steps = std::stol(text.substr(at + 6));
  return r;
}

FileMap Prefixed(const FileMap& m, const std::string& prefix) {
  FileMap out;
  for (auto& [k, v] : m) out[prefix + k] = v;
  return out;
}

fs::path Prepare(const fs::path& data, const std::string& name, const std::string& op) {
  FakeServerOptions o;
  o.dir.properties["difficulty"] = "easy";
  fs::path dir = MakeFakeServer(data / "servers", name, o);
  PrepareSwap(dir);
  if (op.starts_with("restore")) {
    auto r = Drive(dir, "swap", 0);
    if (r.code != 0) throw std::runtime_error("the swap before the return failed");
  }
  return dir;
}

void CheckRecovered(const fs::path& dir, const std::string& op, long n) {
  SCOPED_TRACE(op + " killed at step " + std::to_string(n));
  auto j = LoadJournal(dir, kTxID);
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(qv::inst::PendingWorldTx(dir), "");
  fs::path tx = TxAbs(dir, kTxID);
  auto props = qv::inst::JavaPropsOf(dir / "server.properties");
  auto hardcore = props.contains("hardcore") ? props["hardcore"] : std::string("<absent>");
  FileMap worlds = WorldFiles(dir);
  FileMap kept = FilesUnder(tx);
  kept.erase("journal.json");
  // A kill between writing the next journal and its rename leaves that file; the journal
  // itself is the previous one, whole.
  kept.erase("journal.json.tmp");
  if (j->state == txstate::kCommitted) {
    ASSERT_FALSE(op == "swap-fail");
    EXPECT_EQ(worlds, NewWorld());
    EXPECT_EQ(kept, Prefixed(OldWorld(), "old/"));
    EXPECT_EQ(props["difficulty"], "hard");
    EXPECT_EQ(hardcore, "true");
  } else if (j->state == txstate::kRestored) {
    ASSERT_TRUE(op == "restore");
    EXPECT_EQ(worlds, OldWorld());
    EXPECT_EQ(FileSHA(dir, "world/level.dat"), j->old_level_sha);
    EXPECT_EQ(kept, Prefixed(NewWorld(), "after-restore/"));
    EXPECT_EQ(props["difficulty"], "easy");
    EXPECT_EQ(hardcore, "");
  } else {
    ASSERT_EQ(j->state, txstate::kRolledBack);
    ASSERT_TRUE(op.starts_with("swap"));
    EXPECT_EQ(worlds, OldWorld());
    EXPECT_EQ(FileSHA(dir, "world/level.dat"), j->old_level_sha);
    // The staged copy goes after the final save; a kill in between leaves it whole in "new",
    // where it harms nothing ("rolled-back" is final).
    EXPECT_TRUE(kept.empty() || kept == Prefixed(NewWorld(), "new/")) << kept.size();
    EXPECT_EQ(props["difficulty"], "easy");
    EXPECT_TRUE(hardcore == "<absent>" || hardcore == "") << hardcore;
  }
}

class CrashTest : public ::testing::TestWithParam<std::string> {};

TEST_P(CrashTest, EveryStepRecoversAtStart) {
  const std::string op = GetParam();
  long total;
  {
    TempDir t("qv_wicrash");
    fs::path dir = Prepare(t.path(), "dry", op);
    auto r = Drive(dir, op, 0);
    ASSERT_EQ(r.code, op.ends_with("-fail") ? 1 : 0);
    ASSERT_GT(r.steps, 10);
    total = r.steps;
    auto j = LoadJournal(dir, kTxID);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->state, op == "swap"        ? txstate::kCommitted
                        : op == "restore"   ? txstate::kRestored
                        : op == "swap-fail" ? txstate::kRolledBack
                                            : txstate::kCommitted);
  }
  // One server per step, each killed at its own step; one start of the program recovers them all.
  TempDir t("qv_wicrash");
  std::vector<fs::path> dirs;
  for (long n = 1; n <= total; ++n) {
    fs::path dir = Prepare(t.path(), "s" + std::to_string(n), op);
    auto r = Drive(dir, op, n);
    ASSERT_EQ(r.code, 128 + SIGKILL) << "step " << n;
    auto j = LoadJournal(dir, kTxID);
    ASSERT_TRUE(j) << "step " << n << ": " << j.error().message;  // a whole journal, always
    dirs.push_back(dir);
  }
  Program p(t.path());
  ASSERT_TRUE(p.Up());
  // The program serves only after its recovery, so every folder is final here.
  for (long n = 1; n <= total; ++n) CheckRecovered(dirs[n - 1], op, n);
  // One of the recovered servers really starts.
  std::string name = "s" + std::to_string(total / 2);
  auto started = p.Call("POST", "/api/instances/" + name + "/start");
  EXPECT_EQ(started.status, 200) << started.body.dump();
  EXPECT_TRUE(p.ConsoleShows(name, "Done (", std::chrono::seconds(120)));
  p.Call("POST", "/api/instances/" + name + "/stop");
  EXPECT_EQ(p.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Transactions, CrashTest,
                         ::testing::Values("swap", "swap-fail", "restore", "restore-fail"),
                         [](const auto& info) {
                           std::string s = info.param;
                           for (auto& c : s)
                             if (c == '-') c = '_';
                           return s;
                         });

}  // namespace
