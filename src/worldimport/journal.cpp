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

#include "atomicfile/fault.h"
#include "base/json.h"
#include "base/nlohmann.h"
#include "base/quote.h"
#include "base/timefmt.h"
#include "inst/control.h"
#include "inst/props.h"
#include "winname/winname.h"
#include "worldimport/folder.h"

namespace qv::worldimport {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

std::mutex observer_mu;
StepObserver observer;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IEqual(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

Error SysError(std::string_view what, const fs::path& p, int err) {
  Error e(500, fmt::format("{} {}: {}", what, p.string(), std::strerror(err)));
  e.code = err == ENOENT ? std::string(code::kNotFound) : std::string(code::kIo);
  e.data = nlohmann::json{{"errno", err}};
  return e;
}

Status FsyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SysError("fsync", dir, err));
  return Ok();
}

Status MkdirAll(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Fail(atomicfile::FolderFault(ec.value(), p));
  std::error_code ec2;
  fs::permissions(p, fs::perms(0755), fs::perm_options::replace, ec2);
  return Ok();
}

// A step path in platform form is local and clean.
bool LocalClean(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  if (p.find('\\') != std::string_view::npos || p.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (winname::Reserved(seg)) return false;
    start = end + 1;
  }
  return true;
}

ordered_json Steps(const std::vector<Step>& steps) {
  if (steps.empty()) return nullptr;
  ordered_json a = ordered_json::array();
  for (const auto& s : steps) a.push_back(ordered_json{{"from", s.from}, {"to", s.to}});
  return a;
}

std::vector<Step> StepsFrom(const nlohmann::json& v) {
  std::vector<Step> out;
  if (v.is_null()) return out;
  for (const auto& s : v) {
    out.push_back({s.value("from", std::string()), s.value("to", std::string())});
  }
  return out;
}

void Note(std::string& err, std::string_view note) {
  std::string out = err;
  if (!out.empty()) out += "；";
  out += note;
  size_t b = out.find_first_not_of(" \t\r\n");
  size_t e = out.find_last_not_of(" \t\r\n");
  err = b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

fs::path Join(const fs::path& dir, std::string_view rel) {
  return dir / fs::path(std::string(rel));
}

Error Combine(const Error& a, const Error& b) {
  Error e(a.status, a.message + "；自动退回也没完成：" + b.message);
  e.cause = std::make_shared<const Error>(a);
  return e;
}

}  // namespace

void SetStepObserver(StepObserver fn) {
  std::lock_guard lock(observer_mu);
  observer = std::move(fn);
}

void ObserveStep(std::string_view what) {
  StepObserver fn;
  {
    std::lock_guard lock(observer_mu);
    fn = observer;
  }
  if (fn) fn(what);
}

std::vector<std::string> WorldDirNames(std::string_view level) {
  std::string l(level);
  return {l, l + "_nether", l + "_the_end"};
}

std::string TxRel(std::string_view id) { return ".quarvane/world-import/" + std::string(id); }
fs::path TxAbs(const fs::path& dir, std::string_view id) {
  return dir / ".quarvane" / "world-import" / std::string(id);
}
fs::path JournalPath(const fs::path& dir, std::string_view id) {
  return TxAbs(dir, id) / "journal.json";
}

static bool KnownState(std::string_view s) {
  for (auto k : {txstate::kStaging, txstate::kStaged, txstate::kCommitting, txstate::kCommitted,
                 txstate::kRollingBack, txstate::kRolledBack, txstate::kRestoring,
                 txstate::kRestored, txstate::kStuck}) {
    if (s == k) return true;
  }
  return false;
}

Status Journal::Validate() const {
  if (!KnownState(state)) return Fail(Error(422, "记录里的状态不认识：" + QuoteText(state)));
  if (!inst::SafeLevelName(level_name)) {
    return Fail(Error(422, "记录里的世界名不安全：" + QuoteText(level_name)));
  }
  auto names = WorldDirNames(level_name);
  std::string tx = Lower(TxRel(id)) + "/";
  auto world_ok = [&](const std::string& p) {
    if (!LocalClean(p)) return false;
    std::string l = Lower(p);
    return std::any_of(names.begin(), names.end(), [&](auto& n) { return Lower(n) == l; });
  };
  auto change_ok = [&](const std::string& p) { return LocalClean(p) && Lower(p).starts_with(tx); };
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
  return o.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Journal> DecodeJournal(std::string_view text) {
  // The field being read and what it has to be, for the sentence when it is something else.
  const char* field = nullptr;
  const char* want = "";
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
      if (auto it = o.find(k); it != o.end() && !it->is_null()) out = it->get<std::string>();
    };
    auto map = [&](const char* k, std::map<std::string, std::string>& out) {
      expect(k, "名字到文本的对照表");
      if (auto it = o.find(k); it != o.end() && !it->is_null())
        out = it->get<std::map<std::string, std::string>>();
    };
    auto steps = [&](const char* k, std::vector<Step>& out) {
      expect(k, "步骤的列表（每步有 from 和 to 两段文本）");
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
    if (!field) return Fail(Error(422, "journal.json 的内容不对"));
    return Fail(Error(422, fmt::format("journal.json 里的「{}」应是{}", field, want)));
  } catch (const std::exception&) {
    return Fail(Error(422, "journal.json 读不出来（内存不够）"));
  }
}

Status SaveJournal(const fs::path& dir, Journal& j) {
  j.updated = FormatRFC3339(std::chrono::system_clock::now());
  std::string doc = EncodeJournal(j);
  fs::path folder = TxAbs(dir, j.id);
  ObserveStep("journal-save-begin");
  if (auto s = MkdirAll(folder); !s) return s;
  fs::path tmp = folder / "journal.json.tmp";
  // Told for the record itself, with the room it needed: the temporary file is ours.
  auto fault = [&](int err) {
    return Fail(atomicfile::WriteFault(err, folder / "journal.json", doc.size()));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fault(errno);
  size_t off = 0;
  while (off < doc.size()) {
    ssize_t n = ::write(fd, doc.data() + off, doc.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fault(err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fault(err);
  }
  if (::close(fd) != 0) return fault(errno);
  ObserveStep("journal-save-written");
  if (auto s = MoveFile(tmp, folder / "journal.json", true); !s) return s;
  ObserveStep("journal-save-end");
  return Ok();
}

Result<Journal> LoadJournal(const fs::path& dir, std::string_view id) {
  if (!winname::OK(id)) {
    Error nf(404, fmt::format("{}: no such file or directory", std::string(id)));
    nf.code = code::kNotFound;
    return Fail(Wrap("换地图的记录编号不对：", std::move(nf)));
  }
  fs::path p = JournalPath(dir, id);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("open", p, errno));
  std::string data;
  char buf[65536];
  while (data.size() < static_cast<size_t>(kMaxJournalBytes) + 1) {
    size_t want = std::min(sizeof buf, static_cast<size_t>(kMaxJournalBytes) + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", p, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (data.size() > static_cast<size_t>(kMaxJournalBytes)) {
    return Fail(
        Error(422, fmt::format("换地图的记录大得不正常（超过 {} 字节）", kMaxJournalBytes)));
  }
  auto j = DecodeJournal(data);
  if (!j) return Fail(Wrap("换地图的记录读不出来：", j.error(), 422));
  if (j->id != id)
    return Fail(Error(422, fmt::format("换地图的记录对不上（{}）", std::string(id))));
  if (auto s = j->Validate(); !s) return Fail(s.error());
  return j;
}

Result<bool> Present(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(Wrap(fmt::format("看不了「{}」在不在：", p.filename().string()),
                   SysError("lstat", p, errno)));
}

bool Exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

Status MoveFile(const fs::path& from, const fs::path& to, bool replace) {
  int rc = replace ? ::renameat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str())
                   : ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    int err = errno;
    Error e = atomicfile::WriteFault(err, to);
    e.message = fmt::format("没能把 {} 挪到 {}：{}", from.string(), to.string(),
                            atomicfile::FaultReason(err, to));
    e.code = kMoveFailed;
    return Fail(std::move(e));
  }
  // The write-through of the move: both folders' entries reach the disk before we go on.
  if (auto s = FsyncDir(to.parent_path()); !s) return s;
  if (from.parent_path() != to.parent_path()) {
    if (auto s = FsyncDir(from.parent_path()); !s) return s;
  }
  return Ok();
}

Error ExplainMove(Error err, std::string_view from, std::string_view to) {
  (void)to;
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
      return err;
  }
  return Wrap(msg, std::move(err));
}

Status DoStep(const fs::path& dir, std::string_view from, std::string_view to) {
  fs::path src = Join(dir, from), dst = Join(dir, to);
  auto ps = Present(src);
  if (!ps) return Fail(ps.error());
  auto pt = Present(dst);
  if (!pt) return Fail(pt.error());
  if (!*ps && *pt) return Ok();
  if (!*ps) return Fail(Error(500, fmt::format("要移动的文件夹不见了：{}", from)));
  if (*pt) return Fail(Error(409, fmt::format("目标位置已经有东西了：{}", to)));
  if (auto s = MkdirAll(dst.parent_path()); !s) return s;
  ObserveStep("move-begin");
  if (auto s = MoveFile(src, dst, false); !s) return Fail(ExplainMove(s.error(), from, to));
  ObserveStep("move-end");
  return Ok();
}

Result<bool> UndoStep(const fs::path& dir, std::string_view from, std::string_view to,
                      bool strict) {
  fs::path src = Join(dir, from), dst = Join(dir, to);
  auto pf = Present(src);
  if (!pf) return Fail(pf.error());
  auto pt = Present(dst);
  if (!pt) return Fail(pt.error());
  if (*pf) {
    if (*pt && strict) {
      return Fail(
          Error(409, fmt::format("「{}」和「{}」两边都有东西，不知道哪个是对的", from, to)));
    }
    return false;
  }
  if (!*pt) return true;
  if (auto s = MkdirAll(src.parent_path()); !s) return Fail(s.error());
  ObserveStep("move-begin");
  if (auto s = MoveFile(dst, src, false); !s) return Fail(ExplainMove(s.error(), to, from));
  ObserveStep("move-end");
  return false;
}

Result<bool> Arrived(const fs::path& dir, std::string_view from, std::string_view to,
                     const std::vector<Step>& outward) {
  auto pf = Present(Join(dir, from));
  if (!pf) return Fail(pf.error());
  if (*pf) return false;
  for (const auto& o : outward) {
    if (!IEqual(o.from, to)) continue;
    auto po = Present(Join(dir, o.to));
    if (!po) return Fail(po.error());
    if (!*po) return false;
  }
  auto pt = Present(Join(dir, to));
  if (!pt) return Fail(pt.error());
  return *pt;
}

Status ApplyProps(const fs::path& dir, Journal& j,
                  const std::map<std::string, std::string>& props) {
  fs::path file = dir / "server.properties";
  std::string text;
  {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", file, errno));
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return Fail(SysError("read", file, err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  auto cur = inst::JavaProps(text);
  if (j.props_before.empty()) {
    for (const auto& [k, v] : props) {
      auto it = cur.find(k);
      j.props_before[k] = it == cur.end() ? std::string() : it->second;
      j.props_after[k] = v;
    }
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
  if (j.props_after.empty()) return Ok();
  fs::path file = dir / "server.properties";
  std::error_code ec;
  if (!fs::exists(file, ec)) return Fail(SysError("open", file, ENOENT));
  auto cur = inst::JavaPropsOf(file);
  for (const auto& [k, after] : j.props_after) {
    auto it = cur.find(k);
    std::string now = it == cur.end() ? std::string() : it->second;
    if (it == cur.end() || now != after) continue;
    auto b = j.props_before.find(k);
    ObserveStep("props-begin");
    if (auto s = inst::ForceProp(file, k, b == j.props_before.end() ? "" : b->second); !s) return s;
    ObserveStep("props-end");
  }
  return Ok();
}

Error MarkStuck(const fs::path& dir, Journal& j, Error cause) {
  j.state = txstate::kStuck;
  j.err = cause.message;
  j.stuck.clear();
  for (const auto* list : {&j.old_out, &j.new_in, &j.cur_out, &j.old_in}) {
    for (const auto& s : *list) {
      for (const auto& p : {s.from, s.to}) {
        fs::path abs = Join(dir, p);
        if (Exists(abs)) j.stuck.push_back(abs.string());
      }
    }
  }
  (void)SaveJournal(dir, j);
  return cause;
}

TxResult CommitTx(const fs::path& dir, Journal& j,
                  const std::map<std::string, std::string>& props) {
  std::string prev = j.state;
  j.state = txstate::kCommitting;
  if (auto s = SaveJournal(dir, j); !s) {
    j.state = prev;
    return {false, Fail(Wrap("没能写下换地图的记录，没有替换任何文件：", s.error()))};
  }
  auto swap = [&]() -> Status {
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
    if (!j.new_level_sha.empty() &&
        FileSHA(Join(dir, j.level_name) / "level.dat") != j.new_level_sha) {
      return Fail(Error(500, "换上去以后核对 level.dat 不对，可能被别的程序改动了"));
    }
    j.state = txstate::kCommitted;
    j.err.clear();
    if (auto r = SaveJournal(dir, j); !r) return Fail(Wrap("没能记下换地图已完成：", r.error()));
    return Ok();
  };
  if (auto s = swap(); !s) {
    j.err = s.error().message;
    if (auto r = RollbackTx(dir, j); !r) return {true, Fail(Combine(s.error(), r.error()))};
    return {false, s};
  }
  CleanupEmpty(TxAbs(dir, j.id) / "new");
  return {false, Ok()};
}

Status RollbackTx(const fs::path& dir, Journal& j) {
  j.state = txstate::kRollingBack;
  (void)SaveJournal(dir, j);
  if (auto s = RevertProps(dir, j); !s) {
    return Fail(MarkStuck(dir, j, Wrap("没能把服务器设置改回去：", s.error())));
  }
  std::vector<std::string> notes;
  for (auto it = j.new_in.rbegin(); it != j.new_in.rend(); ++it) {
    auto a = Arrived(dir, it->from, it->to, j.old_out);
    if (!a) return Fail(MarkStuck(dir, j, a.error()));
    if (*a) {
      auto u = UndoStep(dir, it->from, it->to, false);
      if (!u) return Fail(MarkStuck(dir, j, u.error()));
      if (*u) notes.push_back("暂存的新世界不见了：" + it->from);
    } else if (!Exists(Join(dir, it->from))) {
      notes.push_back("暂存的新世界不见了：" + it->from);
    }
  }
  for (auto it = j.old_out.rbegin(); it != j.old_out.rend(); ++it) {
    auto u = UndoStep(dir, it->from, it->to, true);
    if (!u) return Fail(MarkStuck(dir, j, u.error()));
    if (*u) {
      return Fail(MarkStuck(
          dir, j, Error(500, fmt::format("旧世界「{}」在原位和恢复点里都找不到", it->from))));
    }
  }
  if (!j.old_level_sha.empty() &&
      FileSHA(Join(dir, j.level_name) / "level.dat") != j.old_level_sha) {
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
  if (auto s = SaveJournal(dir, j); !s) return s;
  fs::path stage = TxAbs(dir, j.id) / "new";
  if (StageIsOurs(dir, j)) {
    std::error_code ec;
    fs::remove_all(stage, ec);
  } else {
    Note(j.err, "暂存区里的世界不是这次导入的那一份，没有删，留在 " + TxRel(j.id) + "/new");
    (void)SaveJournal(dir, j);
  }
  CleanupEmpty(TxAbs(dir, j.id) / "old");
  return Ok();
}

bool StageIsOurs(const fs::path& dir, const Journal& j) {
  fs::path stage = TxAbs(dir, j.id) / "new";
  auto p = Present(stage);
  if (!p) return false;
  if (!*p) return true;
  std::vector<std::string> present;
  for (const auto& d : WorldDirNames(j.level_name)) {
    fs::path f = Join(stage, d);
    auto pd = Present(f);
    if (!pd) return false;
    if (!*pd) continue;
    present.push_back(Lower(d));
    auto id = DirectoryIdentity(f);
    auto want = j.new_dir_ids.find(Lower(d));
    if (!id || id->empty() || want == j.new_dir_ids.end() || want->second != *id) return false;
  }
  // Everything in the folder must belong to one of the staged world folders.
  std::error_code ec;
  struct stat st;
  if (::lstat(stage.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  fs::recursive_directory_iterator it(stage, fs::directory_options::none, ec);
  if (ec) return false;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    auto s = it->symlink_status(ec);
    if (ec) return false;
    bool is_dir = fs::is_directory(s);
    if (!is_dir && !fs::is_regular_file(s)) return false;
    std::string rel = Lower(it->path().lexically_relative(stage).generic_string());
    bool ok = false;
    for (const auto& d : present) {
      if (rel == d || rel.starts_with(d + "/") || (is_dir && d.starts_with(rel + "/"))) ok = true;
    }
    if (!ok) return false;
  }
  if (ec) return false;
  if (!present.empty()) {
    if (!j.new_level_sha.empty()) {
      auto sha = FileSHAStrict(Join(stage, j.level_name) / "level.dat");
      if (!sha || *sha != j.new_level_sha) return false;
    }
    if (j.new_bytes != 0) {
      auto [n, s] = DirBytesStrict(stage);
      if (!s || n != j.new_bytes) return false;
    }
  }
  return true;
}

void RememberStagedDirs(const fs::path& stage, const std::vector<std::string>& names, Journal& j) {
  j.new_dir_ids.clear();
  for (const auto& n : names) {
    auto id = DirectoryIdentity(Join(stage, n));
    if (id) j.new_dir_ids[Lower(n)] = *id;
  }
}

static Result<std::string> Digest(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysError("open", p, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", p, err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string FileSHA(const fs::path& p) {
  auto d = Digest(p);
  return d ? *d : std::string();
}

Result<std::string> FileSHAStrict(const fs::path& p) {
  auto pr = Present(p);
  if (pr && !*pr) return std::string();
  auto d = Digest(p);
  if (!d) return Fail(Wrap(fmt::format("读不了「{}」：", p.filename().string()), d.error()));
  return d;
}

int64_t DirBytes(const fs::path& p) {
  int64_t sum = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    auto s = it->symlink_status(e2);
    if (e2 || !fs::is_regular_file(s)) continue;
    auto n = it->file_size(e2);
    if (!e2) sum += static_cast<int64_t>(n);
  }
  return sum;
}

std::pair<int64_t, Status> DirBytesStrict(const fs::path& p) {
  int64_t sum = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(p, fs::directory_options::none, ec);
  if (ec) return {0, Fail(SysError("open", p, ec.value()))};
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {sum, Fail(SysError("walk", p, ec.value()))};
    auto s = it->symlink_status(ec);
    if (ec) return {sum, Fail(SysError("lstat", it->path(), ec.value()))};
    if (!fs::is_regular_file(s)) continue;
    auto n = it->file_size(ec);
    if (ec) return {sum, Fail(SysError("stat", it->path(), ec.value()))};
    sum += static_cast<int64_t>(n);
  }
  if (ec) return {sum, Fail(SysError("walk", p, ec.value()))};
  return {sum, Ok()};
}

void CleanupEmpty(const fs::path& p) {
  std::vector<fs::path> dirs;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  dirs.push_back(p);
  std::error_code ec;
  fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec);
  if (!ec) {
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      if (fs::is_directory(it->symlink_status(e2))) dirs.push_back(it->path());
    }
  }
  for (auto r = dirs.rbegin(); r != dirs.rend(); ++r) ::rmdir(r->c_str());
}

}  // namespace qv::worldimport
