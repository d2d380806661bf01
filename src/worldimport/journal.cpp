/*
 * Swaps a server's world folders for staged ones as a journaled transaction that can be taken
 * back. CommitTx saves the record before the first move, then moves old folders out and new ones
 * in, edits server.properties and compares level.dat; if one of these fails, RollbackTx undoes
 * them. Both work from the step lists in the Journal but look at the disk to learn how far each
 * step got, so a half-finished run can be picked up again. The record and the "new" and "old"
 * folders sit together under one transaction folder. The step observer is shared by the whole
 * process.
 */
#include "worldimport/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ranges>

#include "atomicfile/fault.h"
#include "atomicfile/serverfolder.h"
#include "base/json.h"
#include "base/nlohmann.h"
#include "base/quote.h"
#include "base/syswords.h"
#include "base/timefmt.h"
#include "inst/control.h"
#include "inst/entryname.h"
#include "inst/props.h"
#include "platform/fs.h"
#include "winname/winname.h"
#include "worldimport/folder.h"

namespace qv::worldimport {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Guards observer, which SetStepObserver may replace while another thread is in ObserveStep.
std::mutex observer_mu;
StepObserver observer;

// 4 << 20 is 4194304 bytes, the most that is read of server.properties.
constexpr size_t kMaxPropsBytes = 4 << 20;

// Folds A to Z and leaves other bytes alone, so UTF-8 names pass through unbroken and the locale
// has no say. Keys of new_dir_ids are stored in this form; a change here would stop saved records
// from matching.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IEqual(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

Error SysError(std::string_view what, const fs::path& p, int err) {
  Error e(500, fmt::format("{} {}: {}", what, p.string(), SystemWords(err)));
  // A missing file gets its own code so that callers can tell it from an I/O failure; the raw
  // errno travels in data.
  e.code = err == ENOENT ? std::string(code::kNotFound) : std::string(code::kIo);
  e.data = nlohmann::json{{"errno", err}};
  return e;
}

using atomicfile::ServerFolder;

// Every change is made inside the server folder and through its door, so a link in it (a plugin,
// a mod, an unzipped pack can make one) never takes a journal, a staged world or a move outside.
Result<ServerFolder> Door(const fs::path& dir) { return ServerFolder::Open(dir); }

// A refusal met on the way to a change, worded as one.
Error AsChange(Error e, std::string_view rel) {
  // Errors other than the "leads outside" refusal pass through untouched. For that one, the link
  // named in the error's data is reported if there is one, since it may be a parent of rel and not
  // rel itself.
  if (!e.Is(atomicfile::kCodeOutside)) return e;
  std::string link(rel);
  if (e.data.is_object() && e.data.contains("link") && e.data["link"].is_string()) {
    link = e.data["link"].get<std::string>();
  }
  return ServerFolder::LeadsOut(link, true);
}

// A rename changes folder entries, and those reach the disk by syncing the folder, not the file
// that was moved.
Status FsyncDir(const ServerFolder& sf, std::string_view rel) {
  auto d = sf.OpenDir(rel);
  if (!d) return Fail(d.error());
  if (::fsync(d->Get()) != 0) return Fail(SysError("fsync", sf.PathOf(rel), errno));
  return Ok();
}

// An empty side adds no slash: "" and "a" give "a", not "/a", which would be an absolute path.
std::string RelJoin(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

// "a/b/c" gives "a/b". A bare "world" gives the empty string, which MkdirAll takes as the server
// folder itself, with nothing to create.
std::string RelParent(std::string_view rel) {
  size_t at = rel.rfind('/');
  return at == std::string_view::npos ? std::string() : std::string(rel.substr(0, at));
}

Status MkdirAll(const ServerFolder& sf, std::string_view rel) {
  if (rel.empty()) return Ok();
  if (auto s = sf.MakeDirs(rel, 0755); !s) return Fail(AsChange(s.error(), rel));
  return Ok();
}

// A step path in platform form is local and clean: a relative path Linux may name, no "\\" or
// ":", no device name Windows reserves.
bool LocalClean(std::string_view p) {
  if (!inst::SafeRelative(p) || p.find_first_of("\\:") != std::string_view::npos) return false;
  // Each segment is tested by itself, so a reserved name in the middle of a path is refused as
  // well as one at its end.
  for (auto seg : std::views::split(p, '/')) {
    if (winname::Reserved(std::string_view(seg.begin(), seg.end()))) return false;
  }
  return true;
}

ordered_json Steps(const std::vector<Step>& steps) {
  // An empty list is written as null, which StepsFrom reads back as an empty list.
  if (steps.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& s : steps) a.push_back(ordered_json{{"from", s.from}, {"to", s.to}});
  return a;
}

std::vector<Step> StepsFrom(const nlohmann::json& v) {
  std::vector<Step> out;
  if (v.is_null()) return out;
  for (const auto& s : v) {
    // A missing "from" or "to" becomes empty text. An entry that is no object, or whose value is
    // not text, throws, and DecodeJournal turns that into its sentence about the field.
    out.push_back({s.value("from", std::string()), s.value("to", std::string())});
  }
  return out;
}

// Appends to the message in place: "a" and "b" become "a；b", while an empty message becomes just
// "b". The result is trimmed at both ends, and a blank one ends up empty.
void Note(std::string& err, std::string_view note) {
  std::string out = err;
  if (!out.empty()) out += "；";
  out += note;
  size_t b = out.find_first_not_of(" \t\r\n");
  size_t e = out.find_last_not_of(" \t\r\n");
  err = b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

// The first failure gives the status and is kept as the cause; the failure of the rollback
// survives as text in the message.
Error Combine(const Error& a, const Error& b) {
  Error e(a.status, a.message + "；自动退回也没完成：" + b.message);
  e.cause = std::make_shared<const Error>(a);
  return e;
}

}  // namespace

// An empty function switches the observation off, because ObserveStep tests it before the call.
void SetStepObserver(StepObserver fn) {
  std::lock_guard lock(observer_mu);
  observer = std::move(fn);
}

void ObserveStep(std::string_view what) {
  StepObserver fn;
  {
    // The function is copied under the lock and called after it is released. An observer may
    // therefore call SetStepObserver without a deadlock, but it can still run once just after
    // another thread has replaced it.
    std::lock_guard lock(observer_mu);
    fn = observer;
  }
  if (fn) fn(what);
}

// "world" gives world, world_nether and world_the_end. Validate accepts no other names as the
// server-side end of a step, and StageIsOurs looks for these in the stage.
std::vector<std::string> WorldDirNames(std::string_view level) {
  std::string l(level);
  return {l, l + "_nether", l + "_the_end"};
}

// The relative form, for calls that go through the door. TxAbs spells the same place as a full
// path, so the two must change together.
std::string TxRel(std::string_view id) { return ".quarvane/world-import/" + std::string(id); }
fs::path TxAbs(const fs::path& dir, std::string_view id) {
  return dir / ".quarvane" / "world-import" / std::string(id);
}
fs::path JournalPath(const fs::path& dir, std::string_view id) {
  return TxAbs(dir, id) / "journal.json";
}

// A new state has to be added to this list too; otherwise Validate refuses its records and
// LoadJournal cannot return them.
static bool KnownState(std::string_view s) {
  for (auto k : {txstate::kStaging, txstate::kStaged, txstate::kCommitting, txstate::kCommitted,
                 txstate::kRollingBack, txstate::kRolledBack, txstate::kRestoring,
                 txstate::kRestored, txstate::kStuck}) {
    if (s == k) return true;
  }
  return false;
}

// LoadJournal runs this before it hands out a record, since the steps in it later become real
// moves. Each step must join a world folder of this level with a place inside this transaction's
// own folder. With level "world", a step from world_nether into the transaction's old/world_nether
// passes, and one from "plugins" does not.
Status Journal::Validate() const {
  if (!KnownState(state)) return Fail(Error(422, "记录里的状态不认识：" + QuoteText(state)));
  if (!inst::SafeLevelName(level_name)) {
    return Fail(Error(422, "记录里的世界名不安全：" + QuoteText(level_name)));
  }
  auto names = WorldDirNames(level_name);
  // The closing slash matters: without it the folder of record 1 would also be a prefix of the
  // folder of record 10.
  std::string tx = Lower(TxRel(id)) + "/";
  auto world_ok = [&](const std::string& p) {
    if (!LocalClean(p)) return false;
    std::string l = Lower(p);
    // The whole path has to equal a world name, apart from case, so "world/region" is refused:
    // steps move complete world folders.
    return std::any_of(names.begin(), names.end(), [&](auto& n) { return Lower(n) == l; });
  };
  auto change_ok = [&](const std::string& p) { return LocalClean(p) && Lower(p).starts_with(tx); };
  // An outward step leaves the world's place for the transaction folder and an inward one does the
  // reverse. A step that runs the wrong way for its list is refused even when both of its paths
  // are fine.
  auto check = [&](const std::vector<Step>& steps, bool outward) -> Status {
    for (const auto& s : steps) {
      bool ok = outward ? world_ok(s.from) && change_ok(s.to) : change_ok(s.from) && world_ok(s.to);
      if (!ok) return Fail(Error(422, fmt::format("记录里的路径不对：{} → {}", s.from, s.to)));
    }
    return Ok();
  };
  if (auto s = check(old_out, true); !s) return s;
  if (auto s = check(new_in, false); !s) return s;
  if (auto s = check(cur_out, true); !s) return s;
  if (auto s = check(old_in, false); !s) return s;
  return Ok();
}

// Fields appear in the order they are set here. Optional ones are left out when empty or zero, and
// DecodeJournal leaves the default in place for a key it does not find. A new field needs a line
// in both functions.
std::string EncodeJournal(const Journal& j) {
  ordered_json o;
  o["id"] = j.id;
  o["inst"] = j.inst;
  o["state"] = j.state;
  o["created"] = j.created;
  o["updated"] = j.updated;
  o["source"] = j.source;
  o["candidate"] = j.candidate;
  o["levelName"] = j.level_name;
  o["oldOut"] = Steps(j.old_out);
  o["newIn"] = Steps(j.new_in);
  if (!j.cur_out.empty()) o["curOut"] = Steps(j.cur_out);
  if (!j.old_in.empty()) o["oldIn"] = Steps(j.old_in);
  if (!j.props_before.empty()) o["propsBefore"] = j.props_before;
  if (!j.props_after.empty()) o["propsAfter"] = j.props_after;
  if (!j.old_level_sha.empty()) o["oldLevelSha"] = j.old_level_sha;
  if (!j.new_level_sha.empty()) o["newLevelSha"] = j.new_level_sha;
  if (!j.new_dir_ids.empty()) o["newDirIds"] = j.new_dir_ids;
  if (j.old_bytes != 0) o["oldBytes"] = j.old_bytes;
  if (j.new_bytes != 0) o["newBytes"] = j.new_bytes;
  if (!j.last_exit.empty()) o["lastExit"] = j.last_exit;
  if (!j.err.empty()) o["error"] = j.err;
  if (!j.stuck.empty()) o["stuck"] = j.stuck;
  // With the replace handler, bytes that are not valid UTF-8, say in a system message, become a
  // replacement character. The default handler would throw and the record could not be saved.
  return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Journal> DecodeJournal(std::string_view text) {
  // The field being read and what it has to be, for the sentence when it is something else.
  const char* field = nullptr;
  const char* want = "";
  // Called before each field is read, so that the catch below can name the culprit: a number under
  // "state" throws in get and is reported as a state that should be text.
  auto expect = [&](const char* k, const char* what) {
    field = k;
    want = what;
  };
  try {
    auto parsed = ParseJsonNamed(text, kJsonStoredMax, "journal.json");
    if (!parsed) return Fail(Error(422, parsed.error().message));
    auto& o = *parsed;
    if (!o.is_object()) return Fail(Error(422, "journal.json 不是 JSON 对象"));
    Journal j;
    auto str = [&](const char* k, std::string& out) {
      expect(k, "文本");
      // An absent key and a null both leave the default, so records without the optional fields
      // still load.
      if (auto it = o.find(k); it != o.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto map = [&](const char* k, std::map<std::string, std::string>& out) {
      expect(k, "名字到文本的对照表");
      if (auto it = o.find(k); it != o.end() && !it->is_null())
        out = it->get<std::map<std::string, std::string>>();
    };
    auto steps = [&](const char* k, std::vector<Step>& out) {
      expect(k, "步骤的列表（每步有 from 和 to 两段文本）");
      // No test for null here, because StepsFrom handles it.
      if (auto it = o.find(k); it != o.end()) out = StepsFrom(*it);
    };
    str("id", j.id);
    str("inst", j.inst);
    str("state", j.state);
    str("created", j.created);
    str("updated", j.updated);
    str("source", j.source);
    str("candidate", j.candidate);
    str("levelName", j.level_name);
    steps("oldOut", j.old_out);
    steps("newIn", j.new_in);
    steps("curOut", j.cur_out);
    steps("oldIn", j.old_in);
    map("propsBefore", j.props_before);
    map("propsAfter", j.props_after);
    str("oldLevelSha", j.old_level_sha);
    str("newLevelSha", j.new_level_sha);
    map("newDirIds", j.new_dir_ids);
    expect("oldBytes", "整数");
    if (auto it = o.find("oldBytes"); it != o.end() && !it->is_null())
      j.old_bytes = it->get<int64_t>();
    expect("newBytes", "整数");
    if (auto it = o.find("newBytes"); it != o.end() && !it->is_null())
      j.new_bytes = it->get<int64_t>();
    str("lastExit", j.last_exit);
    str("error", j.err);
    expect("stuck", "文本的列表");
    if (auto it = o.find("stuck"); it != o.end() && !it->is_null())
      j.stuck = it->get<std::vector<std::string>>();
    return j;
  } catch (const nlohmann::json::exception&) {
    // No field was named yet, so the exception came before the first one was read.
    if (!field) return Fail(Error(422, "journal.json 的内容不对"));
    return Fail(Error(422, fmt::format("journal.json 里的「{}」应是{}", field, want)));
  } catch (const std::exception&) {
    return Fail(Error(422, "journal.json 读不出来（内存不够）"));
  }
}

// Replaces the record in one stroke: the text goes to a temporary file, is synced, and is then
// renamed over journal.json. A crash leaves the previous record or the complete new one, not half
// of one. j.updated is set even if the save then fails.
Status SaveJournal(const fs::path& dir, Journal& j) {
  j.updated = FormatRFC3339(std::chrono::system_clock::now());
  std::string doc = EncodeJournal(j);
  auto sf = Door(dir);
  if (!sf) return Fail(sf.error());
  const std::string folder = TxRel(j.id);
  ObserveStep("journal-save-begin");
  if (auto s = MkdirAll(*sf, folder); !s) return s;
  const std::string tmp = folder + "/journal.json.tmp";
  // Told for the record itself, with the room it needed: the temporary file is ours.
  auto fault = [&](int err) {
    Error e = platform::ErrnoError(err, "journal.json");
    e.message = fmt::format("写不了 {}：{}", (sf->PathOf(folder) / "journal.json").string(),
                            atomicfile::FaultReason(err, sf->PathOf(folder), doc.size()));
    return Fail(std::move(e));
  };
  // O_TRUNC lets a temporary file left by an interrupted save be reused.
  auto out = sf->OpenWrite(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (!out) return Fail(AsChange(out.error(), tmp));
  int fd = out->Get();
  size_t off = 0;
  while (off < doc.size()) {
    ssize_t n = ::write(fd, doc.data() + off, doc.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fault(errno);
    }
    // write may take less than it was given, so the loop goes on from where it stopped.
    off += static_cast<size_t>(n);
  }
  // Must come before the rename; otherwise a power loss could leave the final name on a file whose
  // content never reached the disk.
  if (::fsync(fd) != 0) return fault(errno);
  // Closed by hand because close can report a late write error, and the save must fail before the
  // old record is replaced.
  if (::close(out->Release()) != 0) return fault(errno);
  ObserveStep("journal-save-written");
  if (auto s = MoveFile(dir, tmp, folder + "/journal.json", true); !s) return s;
  ObserveStep("journal-save-end");
  return Ok();
}

Result<Journal> LoadJournal(const fs::path& dir, std::string_view id) {
  // The id becomes a folder name in the path, so it is checked before a path is built from it.
  if (!winname::OK(id)) {
    Error nf(404, fmt::format("{}: no such file or directory", std::string(id)));
    nf.code = code::kNotFound;
    return Fail(Wrap("换地图的记录编号不对：", std::move(nf)));
  }
  auto sf = Door(dir);
  if (!sf) return Fail(sf.error());
  const std::string rel = TxRel(id) + "/journal.json";
  // A link at the journal's own name is never followed, even one that stays inside.
  auto at = sf->Stat(rel, false);
  if (!at) return Fail(at.error());
  if (!at->has_value()) return Fail(SysError("open", JournalPath(dir, id), ENOENT));
  if ((*at)->kind == atomicfile::EntryKind::kLink) {
    // ELOOP is what open reports for a link under O_NOFOLLOW, so the refusal reads like an
    // ordinary system error.
    return Fail(SysError("open", JournalPath(dir, id), ELOOP));
  }
  auto read = sf->Read(rel, static_cast<size_t>(kMaxJournalBytes));
  if (!read) {
    // The read failed; the size is looked up to see whether the limit was the reason. If so the
    // message says it, otherwise the read's own error stands.
    if (auto st = sf->Stat(rel, true); st && st->has_value() && (*st)->size > kMaxJournalBytes) {
      return Fail(
          Error(422, fmt::format("换地图的记录大得不正常（超过 {} 字节）", kMaxJournalBytes)));
    }
    return Fail(read.error());
  }
  std::string data = std::move(*read);
  auto j = DecodeJournal(data);
  if (!j) return Fail(Wrap("换地图的记录读不出来：", j.error(), 422));
  // Validate takes the allowed folder from j->id, not from the id asked for. Without this
  // comparison, a record copied from another transaction could pass and move that one's folders.
  if (j->id != id)
    return Fail(Error(422, fmt::format("换地图的记录对不上（{}）", std::string(id))));
  if (auto s = j->Validate(); !s) return Fail(s.error());
  return j;
}

// True, false and "could not tell" stay apart, because DoStep and UndoStep choose a move by the
// answer. The entry itself is examined, so a link counts as present even when its target is gone.
Result<bool> Present(const fs::path& dir, std::string_view rel) {
  auto sf = Door(dir);
  if (!sf) return Fail(sf.error());
  auto st = sf->Stat(rel, false);
  if (!st) {
    // Keeps the last part of the path for the message: "a/b" gives "b", and a name without a slash
    // stays whole.
    std::string name(rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1));
    return Fail(Wrap(fmt::format("看不了「{}」在不在：", name), st.error()));
  }
  return st->has_value();
}

// A failed look counts as absent here. It is used for notes and for the list of stuck places; code
// that decides on a move asks Present.
bool Exists(const fs::path& dir, std::string_view rel) {
  auto p = Present(dir, rel);
  return p && *p;
}

// Renames relative to the opened parent folders of both ends, so a parent path that is swapped for
// a link in the meantime cannot redirect the move. Without replace, the kernel refuses an existing
// target, which covers the gap between a caller's check and the rename.
Status MoveFile(const fs::path& dir, std::string_view from, std::string_view to, bool replace) {
  auto sf = Door(dir);
  if (!sf) return Fail(sf.error());
  auto a = sf->Locate(from, false);
  if (!a) return Fail(AsChange(a.error(), from));
  auto b = sf->Locate(to, false);
  if (!b) return Fail(AsChange(b.error(), to));
  // An empty name means that the path is the server folder itself, which has no parent inside the
  // door.
  if (a->name.empty() || b->name.empty()) return Fail(Error(400, "不能移动服务器文件夹本身"));
  int rc = ::renameat2(a->dir.Get(), a->name.c_str(), b->dir.Get(), b->name.c_str(),
                       replace ? 0 : RENAME_NOREPLACE);
  if (rc != 0) {
    // Kept at once, since the calls that build the message may change errno.
    int err = errno;
    Error e = platform::ErrnoError(err, std::string(to));
    e.message = fmt::format("没能把 {} 挪到 {}：{}", sf->PathOf(from).string(),
                            sf->PathOf(to).string(), atomicfile::FaultReason(err, sf->PathOf(to)));
    // ExplainMove finds the failure by this code and picks its wording from the errno in data.
    e.code = kMoveFailed;
    e.data = nlohmann::json{{"errno", err}};
    return Fail(std::move(e));
  }
  // The write-through of the move: both folders' entries reach the disk before we go on.
  if (auto s = FsyncDir(*sf, b->dir_rel); !s) return s;
  // A move within one folder needs one sync, a move between two needs both. An error from here on
  // arrives after the rename has happened, so the caller must look at the disk rather than assume
  // that nothing moved.
  if (a->dir_rel != b->dir_rel) {
    if (auto s = FsyncDir(*sf, a->dir_rel); !s) return s;
  }
  return Ok();
}

Error ExplainMove(Error err, std::string_view from, std::string_view to) {
  (void)to;
  // Looks for the error that MoveFile made; anything else, or one without an errno, is returned
  // unchanged.
  const Error* link = err.Find(kMoveFailed);
  if (!link || !link->data.is_object() || !link->data.contains("errno")) return err;
  int n = link->data["errno"].get<int>();
  std::string msg;
  switch (n) {
    case EBUSY:
    case EACCES:
    case EPERM:
      msg = fmt::format(
          "「{}"
          "」正被别的程序占用（可能是手动启动的服务器、打开着的资源管理器或杀毒软件），没法移动：",
          from);
      break;
    case EXDEV:
      msg = fmt::format("「{}」和目标不在同一个盘上，没法直接移动：", from);
      break;
    case ENOSPC:
    case EDQUOT:
      msg = "磁盘空间不够：";
      break;
    default:
      // An errno without a sentence of its own keeps MoveFile's message, which already gives both
      // paths and the reason.
      return err;
  }
  return Wrap(msg, std::move(err));
}

// Can be repeated after a crash, because the disk decides. Source gone and target there means the
// step is already done; both gone means the folder is lost; both there is a conflict and nothing
// is overwritten; source alone is moved.
Status DoStep(const fs::path& dir, std::string_view from, std::string_view to) {
  auto ps = Present(dir, from);
  if (!ps) return Fail(ps.error());
  auto pt = Present(dir, to);
  if (!pt) return Fail(pt.error());
  if (!*ps && *pt) return Ok();
  if (!*ps) return Fail(Error(500, fmt::format("要移动的文件夹不见了：{}", from)));
  if (*pt) return Fail(Error(409, fmt::format("目标位置已经有东西了：{}", to)));
  {
    auto sf = Door(dir);
    if (!sf) return Fail(sf.error());
    // A first move into the transaction's "old" folder creates it here; a target such as "world"
    // has no parent to create.
    if (auto s = MkdirAll(*sf, RelParent(to)); !s) return s;
  }
  ObserveStep("move-begin");
  if (auto s = MoveFile(dir, from, to, false); !s) return Fail(ExplainMove(s.error(), from, to));
  ObserveStep("move-end");
  return Ok();
}

// Takes the step as it was written, so the move runs from `to` back to `from`. The result answers
// "is it lost?": true if neither place holds it, false once `from` is in place.
Result<bool> UndoStep(const fs::path& dir, std::string_view from, std::string_view to,
                      bool strict) {
  auto pf = Present(dir, from);
  if (!pf) return Fail(pf.error());
  auto pt = Present(dir, to);
  if (!pt) return Fail(pt.error());
  if (*pf) {
    // Both places are occupied. With strict that is an error, as no rule says which copy is right;
    // without it the one at `from` counts as home and the other is left alone.
    if (*pt && strict) {
      return Fail(
          Error(409, fmt::format("「{}」和「{}」两边都有东西，不知道哪个是对的", from, to)));
    }
    return false;
  }
  if (!*pt) return true;
  {
    auto sf = Door(dir);
    if (!sf) return Fail(sf.error());
    if (auto s = MkdirAll(*sf, RelParent(from)); !s) return Fail(s.error());
  }
  ObserveStep("move-begin");
  if (auto s = MoveFile(dir, to, from, false); !s) return Fail(ExplainMove(s.error(), to, from));
  ObserveStep("move-end");
  return false;
}

// Tells whether what sits at `to` is the staged folder and not the old world of the same name. Say
// new/world goes to world, and world goes to old/world: if old/world does not exist, the old world
// never left, so the folder at world is the old one and must not be moved into the stage.
Result<bool> Arrived(const fs::path& dir, std::string_view from, std::string_view to,
                     const std::vector<Step>& outward) {
  auto pf = Present(dir, from);
  if (!pf) return Fail(pf.error());
  if (*pf) return false;
  for (const auto& o : outward) {
    // A target that no outward step vacated, such as a nether the server did not have, skips the
    // inner check and is judged by presence alone.
    if (!IEqual(o.from, to)) continue;
    auto po = Present(dir, o.to);
    if (!po) return Fail(po.error());
    if (!*po) return false;
  }
  auto pt = Present(dir, to);
  if (!pt) return Fail(pt.error());
  return *pt;
}

Status ApplyProps(const fs::path& dir, Journal& j,
                  const std::map<std::string, std::string>& props) {
  auto sf = Door(dir);
  if (!sf) return Fail(sf.error());
  // Read through the door first: a server.properties that leads out is refused here, before
  // anything is written to it.
  auto read = sf->Read("server.properties", kMaxPropsBytes);
  if (!read) return Fail(AsChange(read.error(), "server.properties"));
  fs::path file = dir / "server.properties";
  std::string text = std::move(*read);
  auto cur = inst::JavaProps(text);
  // Filled on the first run and left alone on a repeat. By then the file may already hold new
  // values, and reading them again would lose the originals.
  if (j.props_before.empty()) {
    for (const auto& [k, v] : props) {
      auto it = cur.find(k);
      // A key the file lacks is recorded as empty text, the same as a key with an empty value.
      j.props_before[k] = it == cur.end() ? std::string() : it->second;
      j.props_after[k] = v;
    }
    // The earlier values must be on disk before the first edit, or a crash between two keys would
    // leave nothing to revert from.
    if (auto s = SaveJournal(dir, j); !s) return s;
  }
  for (const auto& [k, v] : props) {
    ObserveStep("props-begin");
    if (auto s = inst::ForceProp(file, k, v); !s) return s;
    ObserveStep("props-end");
  }
  return Ok();
}

Status RevertProps(const fs::path& dir, const Journal& j) {
  // Returns before the file is opened, so a rollback that never reached the settings does not
  // depend on server.properties being readable.
  if (j.props_after.empty()) return Ok();
  fs::path file = dir / "server.properties";
  auto sf = Door(dir);
  if (!sf) return Fail(sf.error());
  auto read = sf->Read("server.properties", kMaxPropsBytes);
  if (!read) return Fail(AsChange(read.error(), "server.properties"));
  auto cur = inst::JavaProps(*read);
  for (const auto& [k, after] : j.props_after) {
    auto it = cur.find(k);
    std::string now = it == cur.end() ? std::string() : it->second;
    // Puts back a value if it is still the one written here. With a changed to b, a file that now
    // says b goes back to a, while one that says c was edited since and keeps c. An absent key is
    // tested apart, because it would look equal to an empty new value.
    if (it == cur.end() || now != after) continue;
    auto b = j.props_before.find(k);
    ObserveStep("props-begin");
    if (auto s = inst::ForceProp(file, k, b == j.props_before.end() ? "" : b->second); !s) return s;
    ObserveStep("props-end");
  }
  return Ok();
}

// Sets the record to stuck, lists which ends of its steps exist, and returns the cause so that
// callers can fail with it in one line.
Error MarkStuck(const fs::path& dir, Journal& j, Error cause) {
  j.state = txstate::kStuck;
  j.err = cause.message;
  // Starts afresh, so places found by an earlier attempt do not linger.
  j.stuck.clear();
  for (const auto* list : {&j.old_out, &j.new_in, &j.cur_out, &j.old_in}) {
    for (const auto& s : *list) {
      for (const auto& p : {s.from, s.to}) {
        if (Exists(dir, p)) j.stuck.push_back((dir / fs::path(p)).string());
      }
    }
  }
  (void)SaveJournal(dir, j);
  return cause;
}

// The flag in the result is true in one case: the swap failed and so did the rollback, which
// leaves the worlds half moved. A swap that failed and was taken back gives false with the first
// error.
TxResult CommitTx(const fs::path& dir, Journal& j,
                  const std::map<std::string, std::string>& props) {
  std::string prev = j.state;
  j.state = txstate::kCommitting;
  if (auto s = SaveJournal(dir, j); !s) {
    // Nothing has moved yet, so the state in memory goes back to what it was.
    j.state = prev;
    return {false, Fail(Wrap("没能写下换地图的记录，没有替换任何文件：", s.error()))};
  }
  auto swap = [&]() -> Status {
    // The old folders must leave first: the new ones take the same names, and DoStep refuses an
    // occupied target.
    for (const auto& s : j.old_out) {
      if (auto r = DoStep(dir, s.from, s.to); !r) return r;
    }
    for (const auto& s : j.new_in) {
      if (auto r = DoStep(dir, s.from, s.to); !r) return r;
    }
    if (!props.empty()) {
      if (auto r = ApplyProps(dir, j, props); !r)
        return Fail(Wrap("改服务器设置失败：", r.error()));
    }
    // FileSHA gives empty text for a file it cannot read, and that never equals a recorded hash,
    // so a missing level.dat fails here too.
    if (!j.new_level_sha.empty() &&
        FileSHA(dir, j.level_name + "/level.dat") != j.new_level_sha) {
      return Fail(Error(500, "换上去以后核对 level.dat 不对，可能被别的程序改动了"));
    }
    j.state = txstate::kCommitted;
    j.err.clear();
    // Part of the swap on purpose: if the finished state cannot be saved, the worlds go back, so a
    // record that still says committing does not sit beside a completed change.
    if (auto r = SaveJournal(dir, j); !r) return Fail(Wrap("没能记下换地图已完成：", r.error()));
    return Ok();
  };
  if (auto s = swap(); !s) {
    // Set before the rollback, whose own saves then carry the reason to disk.
    j.err = s.error().message;
    if (auto r = RollbackTx(dir, j); !r) return {true, Fail(Combine(s.error(), r.error()))};
    return {false, s};
  }
  CleanupEmpty(dir, TxRel(j.id) + "/new");
  return {false, Ok()};
}

// Works backwards through the commit: settings, new folders to the stage, old folders home, then
// the hash check. Steps that never ran are recognised by what is on disk, so it can start from any
// point of a commit.
Status RollbackTx(const fs::path& dir, Journal& j) {
  j.state = txstate::kRollingBack;
  (void)SaveJournal(dir, j);
  if (auto s = RevertProps(dir, j); !s) {
    return Fail(MarkStuck(dir, j, Wrap("没能把服务器设置改回去：", s.error())));
  }
  std::vector<std::string> notes;
  // New folders go first, since they occupy the names the old ones return to. A lost staged copy
  // is just noted; it is no reason to keep the old world from coming back.
  for (auto it = j.new_in.rbegin(); it != j.new_in.rend(); ++it) {
    auto a = Arrived(dir, it->from, it->to, j.old_out);
    if (!a) return Fail(MarkStuck(dir, j, a.error()));
    if (*a) {
      auto u = UndoStep(dir, it->from, it->to, false);
      if (!u) return Fail(MarkStuck(dir, j, u.error()));
      if (*u) notes.push_back("暂存的新世界不见了：" + it->from);
    } else if (!Exists(dir, it->from)) {
      notes.push_back("暂存的新世界不见了：" + it->from);
    }
  }
  for (auto it = j.old_out.rbegin(); it != j.old_out.rend(); ++it) {
    // Strict, because two candidates for the old world must not be settled by a guess.
    auto u = UndoStep(dir, it->from, it->to, true);
    if (!u) return Fail(MarkStuck(dir, j, u.error()));
    // Unlike a staged copy, an old world found in neither place ends the rollback as stuck.
    if (*u) {
      return Fail(MarkStuck(
          dir, j, Error(500, fmt::format("旧世界「{}」在原位和恢复点里都找不到", it->from))));
    }
  }
  // Compared before the state becomes rolled back, so that state is not given to a world whose
  // level.dat differs from the recorded one. An unreadable file counts as different.
  if (!j.old_level_sha.empty() &&
      FileSHA(dir, j.level_name + "/level.dat") != j.old_level_sha) {
    return Fail(MarkStuck(dir, j, Error(500, "退回以后核对旧世界的 level.dat 不对")));
  }
  j.state = txstate::kRolledBack;
  j.stuck.clear();
  if (!notes.empty()) {
    std::string joined;
    for (const auto& n : notes) {
      if (!joined.empty()) joined += "；";
      joined += n;
    }
    Note(j.err, joined);
  }
  // Saved before the stage is deleted: a crash in between leaves spare files behind a finished
  // record.
  if (auto s = SaveJournal(dir, j); !s) return s;
  // The stage is deleted with all its contents, so it must first prove to be this import's own. If
  // it does not, it stays and the record says where.
  if (StageIsOurs(dir, j)) {
    if (auto sf = Door(dir)) (void)sf->RemoveAll(TxRel(j.id) + "/new");
  } else {
    Note(j.err, "暂存区里的世界不是这次导入的那一份，没有删，留在 " + TxRel(j.id) + "/new");
    (void)SaveJournal(dir, j);
  }
  // By now the old folders have gone home; whatever is still in here is kept.
  CleanupEmpty(dir, TxRel(j.id) + "/old");
  return Ok();
}

// Guards the deletion in RollbackTx, so each doubt and each failed look answers false. The folders
// must have the recorded identities, nothing foreign may lie among them, and the hash and byte
// total must match where the record has them.
bool StageIsOurs(const fs::path& dir, const Journal& j) {
  auto sf = Door(dir);
  if (!sf) return false;
  const std::string stage = TxRel(j.id) + "/new";
  auto p = Present(dir, stage);
  if (!p) return false;
  // No stage means nothing that could be deleted by mistake.
  if (!*p) return true;
  std::vector<std::string> present;
  for (const auto& d : WorldDirNames(j.level_name)) {
    const std::string f = RelJoin(stage, d);
    auto pd = Present(dir, f);
    if (!pd) return false;
    if (!*pd) continue;
    present.push_back(Lower(d));
    auto id = DirectoryIdentity(*sf, f);
    auto want = j.new_dir_ids.find(Lower(d));
    // A folder whose identity was never recorded, or cannot be read now, is not accepted on its
    // name alone.
    if (!id || id->empty() || want == j.new_dir_ids.end() || want->second != *id) return false;
  }
  // Everything in the folder must belong to one of the staged world folders.
  auto top = sf->Stat(stage, false);
  if (!top || !top->has_value() || (*top)->kind != atomicfile::EntryKind::kDir) return false;
  bool ok_all = true;
  auto walked = sf->Walk(
      stage,
      [&](const atomicfile::WalkEntry& e) -> Result<atomicfile::WalkStep> {
        bool is_dir = e.kind == atomicfile::EntryKind::kDir;
        if (e.link || (!is_dir && e.kind != atomicfile::EntryKind::kFile)) {
          ok_all = false;
          return atomicfile::WalkStep::kStop;
        }
        // e.rel starts at the server folder, so the stage path and its slash are cut off; what
        // stays is a path like "world/region".
        std::string rel = Lower(e.rel.substr(stage.size() + 1));
        bool ok = false;
        for (const auto& d : present) {
          // Accepts a staged folder, anything below it, and the folders that lead to it. With d as
          // "maps/world", the folder "maps" and the file "maps/world/level.dat" pass, while
          // "maps/other" does not.
          if (rel == d || rel.starts_with(d + "/") || (is_dir && d.starts_with(rel + "/"))) ok = true;
        }
        if (!ok) {
          ok_all = false;
          return atomicfile::WalkStep::kStop;
        }
        return atomicfile::WalkStep::kGoOn;
      },
      [&](const std::string&) { ok_all = false; });
  if (!walked || !ok_all) return false;
  // An empty stage has no level.dat and no bytes to compare, as after a crash before the folders
  // came back, so both checks are skipped.
  if (!present.empty()) {
    if (!j.new_level_sha.empty()) {
      auto sha = FileSHAStrict(dir, RelJoin(stage, j.level_name) + "/level.dat");
      if (!sha || *sha != j.new_level_sha) return false;
    }
    if (j.new_bytes != 0) {
      auto [n, s] = DirBytesStrict(dir, stage);
      if (!s || n != j.new_bytes) return false;
    }
  }
  return true;
}

// Records which folders were staged, in memory; the caller has to save the journal. A folder whose
// identity cannot be read gets no entry, and StageIsOurs will then refuse it, so the stage is kept
// rather than deleted.
void RememberStagedDirs(const fs::path& dir, std::string_view stage,
                        const std::vector<std::string>& names, Journal& j) {
  j.new_dir_ids.clear();
  auto sf = Door(dir);
  if (!sf) return;
  for (const auto& n : names) {
    auto id = DirectoryIdentity(*sf, RelJoin(stage, n));
    if (id) j.new_dir_ids[Lower(n)] = *id;
  }
}

// Hashes the file with SHA-256 in pieces of 65536 bytes, so a large file is never held in memory,
// and returns 64 lower-case hex digits.
static Result<std::string> Digest(const fs::path& dir, std::string_view rel) {
  auto sf = Door(dir);
  if (!sf) return Fail(sf.error());
  auto in = sf->OpenRead(rel);
  if (!in) return Fail(in.error());
  int fd = in->Get();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal can interrupt a read before it delivers data; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", sf->PathOf(rel), errno));
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// Failure and absence both give empty text. That suits a comparison with a recorded hash, where
// either must count as a mismatch.
std::string FileSHA(const fs::path& dir, std::string_view rel) {
  auto d = Digest(dir, rel);
  return d ? *d : std::string();
}

Result<std::string> FileSHAStrict(const fs::path& dir, std::string_view rel) {
  auto pr = Present(dir, rel);
  // Here empty text means that the file is absent. If the look itself fails, the digest is tried
  // anyway and supplies the error.
  if (pr && !*pr) return std::string();
  auto d = Digest(dir, rel);
  if (!d) {
    std::string name(rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1));
    return Fail(Wrap(fmt::format("读不了「{}」：", name), d.error()));
  }
  return d;
}

// Files reached through links are not counted: what is moved is the folder with its links.
int64_t DirBytes(const fs::path& dir, std::string_view rel) {
  // The status is dropped, so a failed walk gives the sum up to that point; StageIsOurs uses the
  // strict form instead.
  auto [n, s] = DirBytesStrict(dir, rel);
  return n;
}

// Adds up the sizes of plain files below rel. A missing start is an error, while a link or a file
// as the start counts as zero without one. After a failed walk the partial sum comes with the
// error, so the status must be checked before the number is used.
std::pair<int64_t, Status> DirBytesStrict(const fs::path& dir, std::string_view rel) {
  int64_t sum = 0;
  auto sf = Door(dir);
  if (!sf) return {0, Fail(sf.error())};
  // The start itself is never followed when it is a link: a link moves as a link.
  auto top = sf->Stat(rel, false);
  if (!top) return {0, Fail(top.error())};
  if (!top->has_value()) return {0, Fail(SysError("open", sf->PathOf(rel), ENOENT))};
  if ((*top)->kind != atomicfile::EntryKind::kDir) return {0, Ok()};
  auto st = sf->Walk(rel, [&](const atomicfile::WalkEntry& e) -> Result<atomicfile::WalkStep> {
    if (!e.link && e.kind == atomicfile::EntryKind::kFile) sum += e.info.size;
    return atomicfile::WalkStep::kGoOn;
  });
  if (!st) return {sum, Fail(st.error())};
  return {sum, Ok()};
}

void CleanupEmpty(const fs::path& dir, std::string_view rel) {
  auto sf = Door(dir);
  if (!sf) return;
  auto top = sf->Stat(rel, false);
  if (!top || !top->has_value() || (*top)->kind != atomicfile::EntryKind::kDir) return;
  // The folders are collected first and removed after the walk, so it does not lose ground under
  // its feet. rel heads the list and goes last; the reverse order relies on the walk naming a
  // folder before its children.
  std::vector<std::string> dirs{std::string(rel)};
  (void)sf->Walk(rel, [&](const atomicfile::WalkEntry& e) -> Result<atomicfile::WalkStep> {
    if (!e.link && e.kind == atomicfile::EntryKind::kDir) dirs.push_back(e.rel);
    return atomicfile::WalkStep::kGoOn;
  });
  // Remove takes only empty folders, so one that still holds anything stays.
  for (auto r = dirs.rbegin(); r != dirs.rend(); ++r) (void)sf->Remove(*r);
}

}  // namespace qv::worldimport
