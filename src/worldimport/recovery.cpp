/*
 * Settles world changes that were cut short, for one server or for each in turn. A server's change
 * folders are read into journals, and each unsettled one goes through RecoverTx, with failures
 * reported to the log and the server's console. The start block is decided last, from all journals
 * together, so that one recovered change can't lift it while another is still in trouble.
 */
#include "worldimport/recovery.h"

#include <algorithm>
#include <system_error>

#include "atomicfile/serverfolder.h"
#include "base/brackets.h"
#include "base/log.h"
#include "inst/manager.h"
#include "worldimport/restore.h"

namespace qv::worldimport {
namespace fs = std::filesystem;

// Failures are collected, not returned: a folder that can't be opened or listed becomes an
// unreadable entry under root, while a missing change directory gives an empty list.
JournalList ListJournals(const fs::path& dir) {
  JournalList out;
  fs::path root = dir / ".quarvane" / "world-import";
  std::vector<fs::path> folders;
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) {
    out.unreadable.push_back({root, sf.error()});
    return out;
  }
  auto list = sf->List(".quarvane/world-import");
  if (!list) {
    // Behind a link that leads out lies no change of ours: this program never writes through
    // one, so nothing there is read or acted on (an import there is refused in words).
    if (list.error().Is(atomicfile::kCodeOutside)) return out;
    if (!list.error().Is(code::kNotFound)) out.unreadable.push_back({root, list.error()});
    return out;
  }
  // A change folder is a real folder: a link in its place is never a journal of ours.
  for (const auto& e : *list) {
    if (e.kind == atomicfile::EntryKind::kDir) folders.push_back(root / e.name);
  }
  for (const auto& f : folders) {
    std::string id = f.filename().string();
    auto j = LoadJournal(dir, id);
    if (!j) {
      if (j.error().Is(code::kNotFound)) continue;
      out.unreadable.push_back({f, j.error()});
      continue;
    }
    out.readable.push_back(std::move(*j));
  }
  // The id breaks ties between equal creation times, so the order doesn't depend on how the folder
  // was listed.
  std::sort(out.readable.begin(), out.readable.end(), [](const Journal& a, const Journal& b) {
    if (a.created != b.created) return a.created > b.created;
    return a.id > b.id;
  });
  return out;
}

void RecoverInstance(inst::Manager& m, const std::shared_ptr<inst::Instance>& inst, bool blocked,
                     const ActiveChange& active) {
  const fs::path& dir = inst->Dir();
  auto list = ListJournals(dir);
  auto say = [&](std::string line) {
    log::Printf("{}: {}", inst->Name(), line);
    inst->Console().Append(std::move(line));
  };
  for (const auto& u : list.unreadable) {
    say("[Quarvane] 有一份换地图的记录读不出来" + Bracketed(u.err.message) +
        "，为了不在半成品的世界上启动，服务器已暂停启动。所有文件都还在：" +
        (u.path / "journal.json").string());
  }
  bool failed = false;
  for (auto& j : list.readable) {
    const std::string& s = j.state;
    if (s == txstate::kCommitted || s == txstate::kRestored || s == txstate::kRolledBack) continue;
    // An unfinished staging is cleared even without a start block, but one that active claims is
    // still being filled and must stay.
    if (s == txstate::kStaging || s == txstate::kStaged) {
      if (active && active(inst->Name(), j.id)) continue;
    } else if (!blocked) {
      // Later states are touched only while the server has a start block.
      continue;
    }
    auto r = RecoverTx(dir, j);
    if (!r || j.state == txstate::kStuck) {
      std::string why = !r ? r.error().message : j.err;
      if (why.empty()) why = "状态异常";
      say("[Quarvane] 上次换地图没有完成，自动恢复失败：" + why +
          "。服务器已暂停启动，所有文件都还在：" + TxAbs(dir, j.id).string());
      failed = true;
    } else if (j.state == txstate::kRolledBack && blocked) {
      say("[Quarvane] 上次换地图没有完成，已经恢复到之前的世界");
    }
  }
  // Unreadable journals outweigh the rest: they block the server even if it had no block before
  // and the readable ones were all recovered.
  if (!list.unreadable.empty()) {
    m.SetWorldBlock(inst->Name(),
                    "换地图的记录读不出来，为了不在半成品的世界上启动，已暂停启动。请到「世界与备份"
                    " → 换地图」里查看");
  } else if (blocked && !failed) {
    // The text is worked out afresh after recovery; RecoverAllWorlds treats an empty one as no
    // block.
    m.SetWorldBlock(inst->Name(), inst::PendingWorldTx(dir));
  } else if (blocked) {
    m.SetWorldBlock(
        inst->Name(),
        "上次换地图没能自动恢复，服务器已暂停启动。请到「世界与备份 → 换地图」里查看恢复步骤");
  }
}

void RecoverAllWorlds(inst::Manager& m, const ActiveChange& active) {
  auto blocks = m.WorldBlocked();
  for (const auto& inst : m.List()) {
    auto it = blocks.find(inst->Name());
    bool blocked = it != blocks.end() && !it->second.empty();
    RecoverInstance(m, inst, blocked, active);
  }
}

}  // namespace qv::worldimport
