// Test driver: runs one world-change transaction on a prepared server folder and kills itself
// with SIGKILL at the chosen observed step, as a crash or a power cut would stop the program.
//
//   worldimport_txdriver <server folder> <change id> <op> <kill at> [key=value ...]
//
// op: swap (the import's swap with the given settings), swap-fail (the same, but a setting
// write fails after the moves, so the swap is undone), restore (bring the previous world back),
// restore-fail (the return's level.dat check fails, so the return is undone). kill at 0 runs to
// the end. Prints "steps=<n>" at the end; exits 0 when the transaction succeeded, 1 when it
// failed and was undone, 2 when it is stuck, 3 on bad use.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "worldimport/journal.h"
#include "worldimport/restore.h"

int main(int argc, char** argv) {
  using namespace qv::worldimport;
  if (argc < 5) return 3;
  std::filesystem::path dir = argv[1];
  std::string id = argv[2], op = argv[3];
  long kill_at = std::strtol(argv[4], nullptr, 10);
  std::map<std::string, std::string> props;
  for (int i = 5; i < argc; ++i) {
    std::string kv = argv[i];
    auto eq = kv.find('=');
    if (eq == std::string::npos) return 3;
    props[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  long steps = 0;
  SetStepObserver([&](std::string_view) {
    ++steps;
    if (steps == kill_at) ::kill(::getpid(), SIGKILL);
  });
  auto j = LoadJournal(dir, id);
  if (!j) {
    std::fprintf(stderr, "%s\n", j.error().message.c_str());
    return 3;
  }
  TxResult r;
  if (op == "swap" || op == "swap-fail") {
    // A key the properties editor refuses fails the settings step after every move; it sorts
    // last, so the keys before it are written first.
    if (op == "swap-fail") props.insert_or_assign("zz=bad", std::string("x"));
    r = CommitTx(dir, *j, props);
  } else if (op == "restore" || op == "restore-fail") {
    if (op == "restore-fail") j->old_level_sha = std::string(64, '0');
    r = RestoreTx(dir, *j);
  } else {
    return 3;
  }
  std::printf("steps=%ld\n", steps);
  if (!r.status) std::fprintf(stderr, "%s\n", r.status.error().message.c_str());
  if (r.stuck) return 2;
  return r.status ? 0 : 1;
}
