/*
 * Swaps the world from before an import back in, and settles changes that stopped halfway.
 * RestoreTx plans its moves, saves them in the journal and only then touches the world;
 * UndoRestore walks the same two step lists backwards. RecoverTx picks the way out from the
 * journal's state. The journal on disk is what makes this work after a crash, so each state must
 * be saved before the moves that depend on it.
 */
#include "worldimport/restore.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "atomicfile/serverfolder.h"
#include "inst/props.h"

namespace qv::worldimport {
namespace fs = std::filesystem;

namespace {

// Keeps the status and adds to the message that no file was replaced; the original error stays
// reachable as the cause.
Error NothingMoved(Error e) {
  Error out(e.status, e.message + "（没有替换任何文件）");
  out.cause = std::make_shared<const Error>(std::move(e));
  return out;
}

}  // namespace

// The flag in the result is true only when the return failed and UndoRestore failed as well, which
// leaves the world between two states. In the other failures it is false.
TxResult RestoreTx(const fs::path& dir, Journal& j) {
  if (j.state != txstate::kCommitted) {
    return {false, Fail(Error(409, fmt::format("这次导入现在的状态是 {}，不能换回", j.state)))};
  }
  if (j.old_out.empty()) {
    return {false, Fail(Error(409, "这次导入之前服务器还没有世界，没有可以换回的旧地图"))};
  }
  // Both lists are completed before the first move, so a missing restore point is found while the
  // current world is still in place.
  std::vector<Step> cur_out, old_in;
  std::string tx = TxRel(j.id);
  for (const auto& d : WorldDirNames(j.level_name)) {
    auto p = Present(dir, d);
    if (!p) return {false, Fail(NothingMoved(p.error()))};
    if (*p) cur_out.push_back({d, tx + "/after-restore/" + d});
  }
  for (const auto& s : j.old_out) {
    auto p = Present(dir, s.to);
    if (!p) return {false, Fail(NothingMoved(p.error()))};
    if (!*p) {
      return {false, Fail(Error(409, fmt::format("恢复点里少了「{}」，没法换回（没有替换任何文件）",
                                                 s.from)))};
    }
    // Each old step is turned round: a world moved from A to B by the import now goes from B to A.
    old_in.push_back({s.to, s.from});
  }
  j.cur_out = std::move(cur_out);
  j.old_in = std::move(old_in);
  j.state = txstate::kRestoring;
  // Saved before the first move, so that a restart finds the restoring state and both lists. If
  // the save fails, the journal in memory is put back to committed with empty lists.
  if (auto s = SaveJournal(dir, j); !s) {
    j.state = txstate::kCommitted;
    j.cur_out.clear();
    j.old_in.clear();
    return {false, Fail(Wrap("没能写下记录，没有替换任何文件：", s.error()))};
  }
  // The current world has to leave first, because the old one returns to the same names. The
  // restored state is saved last; a failure before or during that save leads to UndoRestore.
  auto run = [&]() -> Status {
    for (const auto& s : j.cur_out) {
      if (auto r = DoStep(dir, s.from, s.to); !r) return r;
    }
    for (const auto& s : j.old_in) {
      if (auto r = DoStep(dir, s.from, s.to); !r) return r;
    }
    if (auto r = RevertProps(dir, j); !r) return Fail(Wrap("没能把服务器设置改回去：", r.error()));
    if (!j.old_level_sha.empty() &&
        FileSHA(dir, j.level_name + "/level.dat") != j.old_level_sha) {
      return Fail(Error(500, "换回以后核对旧世界的 level.dat 不对"));
    }
    j.state = txstate::kRestored;
    j.err.clear();
    return SaveJournal(dir, j);
  };
  if (auto s = run(); !s) {
    j.err = s.error().message;
    if (auto u = UndoRestore(dir, j); !u) {
      Error e(s.error().status, s.error().message + "；自动退回也没完成：" + u.error().message);
      e.cause = std::make_shared<const Error>(s.error());
      return {true, Fail(std::move(e))};
    }
    return {false, s};
  }
  CleanupEmpty(dir, TxRel(j.id) + "/old");
  return {false, Ok()};
}

// Undoes RestoreTx in reverse: the old world goes back to its restore point first, which frees the
// names for the imported one. A failure marks the journal stuck and keeps the lists for another
// try.
Status UndoRestore(const fs::path& dir, Journal& j) {
  for (auto it = j.old_in.rbegin(); it != j.old_in.rend(); ++it) {
    auto a = Arrived(dir, it->from, it->to, j.cur_out);
    if (!a) return Fail(MarkStuck(dir, j, a.error()));
    // A step that never took place is passed over, so this also works on a return cut off between
    // two moves.
    if (*a) {
      auto u = UndoStep(dir, it->from, it->to, false);
      if (!u) return Fail(MarkStuck(dir, j, u.error()));
    }
  }
  for (auto it = j.cur_out.rbegin(); it != j.cur_out.rend(); ++it) {
    auto u = UndoStep(dir, it->from, it->to, true);
    if (!u) return Fail(MarkStuck(dir, j, u.error()));
    if (*u) {
      return Fail(MarkStuck(
          dir, j, Error(500, fmt::format("导入的世界「{}」在原位和暂放处都找不到", it->from))));
    }
  }
  if (auto r = ReapplyProps(dir, j); !r) {
    return Fail(MarkStuck(dir, j, Wrap("没能把服务器设置改回导入时的样子：", r.error())));
  }
  // With the lists empty again, a later stuck state isn't mistaken by RecoverTx for a failed
  // return.
  j.state = txstate::kCommitted;
  j.cur_out.clear();
  j.old_in.clear();
  j.stuck.clear();
  return SaveJournal(dir, j);
}

Status ReapplyProps(const fs::path& dir, const Journal& j) {
  if (j.props_after.empty()) return Ok();
  fs::path file = dir / "server.properties";
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  // Read through the door first: one that leads out is refused before anything is written.
  auto read = sf->Read("server.properties", 4 << 20);
  if (!read) {
    if (read.error().Is(atomicfile::kCodeOutside)) {
      return Fail(atomicfile::ServerFolder::LeadsOut("server.properties", true));
    }
    return Fail(read.error());
  }
  auto cur = inst::JavaProps(*read);
  for (const auto& [k, after] : j.props_after) {
    auto it = cur.find(k);
    std::string now = it == cur.end() ? std::string() : it->second;
    auto b = j.props_before.find(k);
    std::string before = b == j.props_before.end() ? std::string() : b->second;
    // Only a value still equal to the one before the import is changed. With before "world" and
    // after "map", a present "world" becomes "map", while "other" is left alone. A missing key
    // counts as empty.
    if (now != before || after == before) continue;
    ObserveStep("props-begin");
    if (auto s = inst::ForceProp(file, k, after); !s) return s;
    ObserveStep("props-end");
  }
  return Ok();
}

// Staging never touched the live world, so it is cleared and closed as rolled back. Interrupted
// swaps go to RollbackTx and interrupted returns to UndoRestore; settled states fall through to
// Ok.
Status RecoverTx(const fs::path& dir, Journal& j) {
  const std::string& s = j.state;
  if (s == txstate::kStaging || s == txstate::kStaged) {
    const std::string stage = TxRel(j.id) + "/new";
    auto sf = atomicfile::ServerFolder::Open(dir);
    if (!sf) return Fail(sf.error());
    // Only a plain folder inside the change folder goes, and nothing behind a link is followed:
    // what a person put there instead stays, and the journal says where.
    auto plain_dir = [&](const std::string& rel) {
      auto st = sf->Stat(rel, false);
      return st && st->has_value() && (*st)->kind == atomicfile::EntryKind::kDir;
    };
    bool plain = plain_dir(".quarvane") && plain_dir(".quarvane/world-import") &&
                 plain_dir(TxRel(j.id));
    bool gone = false;
    if (auto st = sf->Stat(stage, false); !st || !st->has_value()) {
      // True only if the lookup worked and found nothing. A failed lookup isn't taken as absence,
      // so the journal then still says that something was left.
      gone = st && !st->has_value();
      plain = false;
    } else if ((*st)->kind != atomicfile::EntryKind::kDir) {
      plain = false;
    }
    if (j.err.empty()) j.err = "暂存没有完成就中断了，没有替换任何文件";
    if (plain) {
      (void)sf->RemoveAll(stage);
    } else if (!gone) {
      j.err += "；暂存区里的世界不是这次导入的那一份，没有删，留在 " + TxRel(j.id) + "/new";
    }
    j.state = txstate::kRolledBack;
    return SaveJournal(dir, j);
  }
  if (s == txstate::kCommitting || s == txstate::kRollingBack) return RollbackTx(dir, j);
  if (s == txstate::kRestoring) return UndoRestore(dir, j);
  if (s == txstate::kStuck) {
    // Step lists are filled by RestoreTx and cleared once a return is undone, so their presence
    // tells a stuck return from a stuck import.
    if (!j.cur_out.empty() || !j.old_in.empty()) return UndoRestore(dir, j);
    return RollbackTx(dir, j);
  }
  return Ok();
}

}  // namespace qv::worldimport
