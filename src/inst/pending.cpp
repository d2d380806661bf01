// The unresolved files of an import: the stored list, the view, and their resolution.
#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "atomicfile/serverfolder.h"
#include "app/config.h"
#include "app/datadir.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/pathlock.h"
#include "base/json.h"
#include "base/syswords.h"
#include "base/utf8.h"
#include "dl/client.h"
#include "dl/connect_env.h"
#include "dl/fetch.h"
#include "dl/hostpolicy.h"
#include "inst/control.h"
#include "inst/fileio.h"
#include "inst/importpack.h"
#include "inst/keylock.h"
#include "inst/realpath.h"

namespace qv::inst {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Declared before the unnamed namespace opens: inside it, this would be a different function with
// internal linkage.
Status CopyLocalFile(const Context& ctx, const fs::path& src, const atomicfile::ServerFolder& sf,
                     const std::string& rel, bool shared);

namespace {

constexpr std::string_view kListRel = ".quarvane/import-pending.json";
constexpr std::string_view kReport = "导入待决清单.txt";
constexpr const char* kPendingWarnNote =
    "这些文件没法自动下载。逐个处理导入才算补完整：用本地已有的文件代替、跳过，或（地址在别的站点的"
    "）"
    "确认站点后下载。跳过的以后还能在这台服务器的详情页里再处理。";

std::string TrimWS(std::string_view s) {
  // The casts matter because std::isspace is undefined for negative char values, which UTF-8 bytes
  // can be. A string of blanks only ends with b equal to e and gives "".
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

// Cut to n code points.
std::string CutChars(const std::string& s, size_t n) {
  size_t count = 0, i = 0;
  while (i < s.size()) {
    // Tested before the next character is stepped over, so the cut falls between characters and
    // never inside one.
    if (count == n) return s.substr(0, i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The length comes from the lead byte: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4. A stray
    // continuation byte counts as one character of one byte, so the loop moves on even in broken
    // text.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    count++;
  }
  return s;
}

// Three reasons have their own wording; "hash", "cf" and an empty reason get the general sentence.
std::string DefaultNote(const std::string& reason) {
  if (reason == "host" || reason == "badurl" || reason == "nohash")
    return modpack::PendingNote(reason);
  return "无法自动下载";
}

// The list's path after the containment checks.
Result<fs::path> ListPath(const fs::path& dir) {
  auto real_dir = RealPathStrict(dir);
  if (!real_dir) return Fail(real_dir.error());
  fs::path file = dir / fs::path(std::string(kListRel));
  auto real_file = RealPathStrict(file);
  auto real_parent = RealPathStrict(file.parent_path());
  if (!real_file || !real_parent) {
    return Fail(Error(500, "查不清放「没装上的文件」清单的文件夹实际在哪（可能是断掉的目录联接）"));
  }
  // The folder is checked as well as the file: a .quarvane linked to a place outside could hold a
  // list file that links back in, and the file check alone would pass it.
  if (!InsideReal(*real_dir, *real_file) || *real_file == *real_dir ||
      !InsideReal(*real_dir, *real_parent)) {
    return Fail(
        Error(500, "放「没装上的文件」清单的文件夹（.quarvane）指到了服务器文件夹外面，没有读写"));
  }
  // The path is returned as built, with its links unresolved.
  return file;
}

// The "skipped" key appears only on skipped records.
ojson RecordJson(const PendingRecord& r) {
  ojson j = ojson(tasks::ToJson(r.item));
  if (r.skipped) j["skipped"] = true;
  return j;
}

// Builds the text people read beside the server, with CRLF line ends. It is made anew from the
// whole list at each write and is not parsed back.
std::string ReportText(const PendingList& l) {
  std::string t;
  auto line = [&](const std::string& s) { t += s + "\r\n"; };
  line(l.pack.empty()
           ? std::string("这台服务器导入整合包时，下面这些文件没能自动装上。")
           : fmt::format("这台服务器导入整合包「{}」时，下面这些文件没能自动装上。", l.pack));
  line(
      "到 Quarvane "
      "里打开这台服务器的详情页处理：可以用本地已有的文件代替、跳过，或者（下载地址在别的站点的）确"
      "认站点后下载。");
  line("跳过的也还能再处理。这份文件是 Quarvane 写的，处理以后会跟着更新。");
  // Open files come first, then skipped ones; a group with no records gets no heading.
  for (bool skipped : {false, true}) {
    std::vector<const PendingRecord*> rs;
    for (auto& r : l.items)
      if (r.skipped == skipped) rs.push_back(&r);
    if (rs.empty()) continue;
    line("");
    line(skipped ? fmt::format("已跳过的（{} 个，没有装上）：", rs.size())
                 : fmt::format("还没处理的（{} 个）：", rs.size()));
    for (auto* r : rs) {
      line(fmt::format("{}{}（{}）", skipped ? "【已跳过】" : "", r->item.path, r->item.note));
      for (auto& u : r->item.urls) line("  " + u);
    }
  }
  return t;
}

}  // namespace

// A key that is absent or null keeps the field's default, and a wrong type fails the whole action.
// Whether the id exists and the act is known is left to ResolvePending, which answers those item
// by item.
Result<PendingAction> PendingActionFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(BadRequest("items 的每一项应为对象"));
  PendingAction a;
  auto str = [&](const char* k, std::string& out) -> Status {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(BadRequest(fmt::format("{} 应为字符串", k)));
    out = it->get<std::string>();
    return Ok();
  };
  // The second of each pair points into a, so str fills the fields in place.
  for (auto [k, out] : {std::pair{"id", &a.id}, std::pair{"act", &a.act},
                        std::pair{"path", &a.path}, std::pair{"url", &a.url}}) {
    if (auto st = str(k, *out); !st) return Fail(st.error());
  }
  if (auto it = j.find("ack"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Fail(BadRequest("ack 应为布尔值"));
    a.ack = it->get<bool>();
  }
  return a;
}

ojson ToJson(const ResolveOutcome& o) {
  ojson j{{"id", o.id}, {"path", o.path}, {"act", o.act}, {"ok", o.ok}};
  if (!o.note.empty()) j["note"] = o.note;
  return j;
}

// "pack" and "at" are left out when empty, but "pending" and "skipped" are present as arrays even
// with nothing in them.
ojson ToJson(const PendingView& v) {
  ojson j{{"inst", v.inst}};
  if (!v.pack.empty()) j["pack"] = v.pack;
  if (!v.at.empty()) j["at"] = v.at;
  j["pending"] = ojson::array();
  for (auto& p : v.pending) j["pending"].push_back(ojson(tasks::ToJson(p)));
  j["skipped"] = ojson::array();
  for (auto& p : v.skipped) j["skipped"].push_back(ojson(tasks::ToJson(p)));
  return j;
}

// Splits one stored list into open and skipped items, each in stored order. Without a list the
// view carries only the server name and two empty groups.
PendingView ViewOf(const std::string& name, const std::optional<PendingList>& list) {
  PendingView v;
  v.inst = name;
  if (!list) return v;
  v.pack = list->pack;
  // Whole seconds in the offset the time was stored with (the local one when it had none).
  if (list->at) {
    v.at = FormatTime(std::chrono::floor<std::chrono::seconds>(*list->at), list->at_offset);
  }
  for (auto& r : list->items) (r.skipped ? v.skipped : v.pending).push_back(r.item);
  return v;
}

// "trust" is offered only when the reason is "host" and at least one address is left. A skipped
// record loses "skip": with reason "host" and an address it gets "local" and "trust". The result
// depends on all three arguments, so it must be worked out again when one of them changes.
std::vector<std::string> PendingOptions(std::string_view reason, bool has_urls, bool skipped) {
  std::vector<std::string> o;
  if (reason == "host" && has_urls) {
    o = {"local", "skip", "trust"};
  } else {
    o = {"skip", "local"};
  }
  if (skipped) std::erase(o, "skip");
  return o;
}

// Reads the stored list leniently. Text that is not a JSON object fails as a whole, while a bad
// entry inside it is dropped or repaired so the rest stays usable. Host and options are derived
// again from the kept fields, so values stored for them have no effect.
Result<PendingList> DecodePendingList(std::string_view text) {
  // Some editors put a UTF-8 byte order mark in front when they save.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto j = ParseJsonOrDiscarded(text, kJsonStoredMax);
  if (j.is_discarded() || !j.is_object()) {
    return Fail(Error(500, fmt::format("「没装上的文件」清单的内容坏了，读不出来（{}）：{}",
                                       kListRel, "不是 JSON 对象")));
  }
  // At most six digits, so std::stoi below cannot overflow.
  static const RE2 kId("^p[1-9][0-9]{0,5}$");
  static const std::set<std::string> kReasons = {"host", "nohash", "badurl", "hash", "cf"};
  PendingList l;
  // Turns an exception from reading the values into an error result that names the list.
  try {
    if (auto it = j.find("pack"); it != j.end() && it->is_string())
      l.pack = CutChars(TrimWS(it->get<std::string>()), 120);
    if (auto it = j.find("at"); it != j.end() && it->is_string()) {
      if (auto t = ParseTimeWithOffset(it->get<std::string>())) {
        l.at = t->at;
        l.at_offset = t->offset;
      }
    }
    std::vector<nlohmann::json> raw;
    if (auto it = j.find("items"); it != j.end() && it->is_array()) {
      for (auto& e : *it) {
        // Only the first 2000 entries are looked at; entries that are not objects count towards
        // that number.
        if (raw.size() >= 2000) break;
        raw.push_back(e);
      }
    }
    // The highest valid id is found in a pass of its own, so that a new id cannot take one that a
    // later entry already has. Ids "p3", "x", "p3" give a maximum of 3 and become p3, p4 and p5.
    int max_id = 0;
    for (auto& e : raw) {
      if (!e.is_object()) continue;
      if (auto it = e.find("id");
          it != e.end() && it->is_string() && RE2::FullMatch(it->get<std::string>(), kId))
        max_id = std::max(max_id, std::stoi(it->get<std::string>().substr(1)));
    }
    std::set<std::string> ids;
    for (auto& e : raw) {
      if (!e.is_object()) continue;
      auto str = [&](const char* k) -> std::string {
        auto it = e.find(k);
        return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      PendingRecord r;
      r.item.path = CutChars(TrimWS(str("path")), 512);
      // Checked before an id is given out, so a dropped entry uses up no number.
      if (r.item.path.empty()) continue;
      std::string id = str("id");
      if (!RE2::FullMatch(id, kId) || ids.count(id)) id = fmt::format("p{}", ++max_id);
      ids.insert(id);
      r.item.id = id;
      r.item.reason = str("reason");
      // An unknown reason becomes empty, which leads to the general note and rules out "trust".
      if (!kReasons.count(r.item.reason)) r.item.reason.clear();
      if (auto it = e.find("urls"); it != e.end() && it->is_array()) {
        for (auto& u : *it) {
          // Eight usable addresses are kept at most; rejected ones do not count.
          if (!u.is_string() || r.item.urls.size() >= 8) continue;
          std::string t = TrimWS(u.get<std::string>());
          if (t.empty() || t.size() > 2000) continue;
          auto parts = dl::ParseUrl(t);
          if (!parts || parts->host.empty()) continue;
          std::string scheme = parts->scheme;
          for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          // Compared in lower case, so "HTTPS" passes as well.
          if (scheme != "https") continue;
          auto at = t.find('@'), hs = t.find("://");
          auto end = t.find_first_of("/?#", hs + 3);
          if (at != std::string::npos && hs != std::string::npos && at > hs &&
              (end == std::string::npos || at < end))
            continue;
          r.item.urls.push_back(t);
        }
      }
      // Taken from the addresses that survived, joined with spaces.
      std::string hosts;
      for (auto& h : dl::HostOf(r.item.urls)) hosts += (hosts.empty() ? "" : " ") + h;
      r.item.host = hosts;
      std::string sha = str("sha1");
      // Anything but 40 hex digits counts as no checksum, and TrustDownload then refuses the item.
      // A valid one is kept in lower case.
      bool hex = sha.size() == 40 && std::all_of(sha.begin(), sha.end(), [](char c) {
                   return std::isxdigit(static_cast<unsigned char>(c));
                 });
      if (hex) {
        for (auto& c : sha) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.item.sha1 = sha;
      }
      if (auto it = e.find("size"); it != e.end() && it->is_number_integer())
        r.item.size = std::max<int64_t>(0, it->get<int64_t>());
      r.item.note = CutChars(TrimWS(str("note")), 400);
      if (r.item.note.empty()) r.item.note = DefaultNote(r.item.reason);
      if (auto it = e.find("skipped"); it != e.end() && it->is_boolean())
        r.skipped = it->get<bool>();
      // Must come after the reason, addresses and skipped flag are settled, since it is computed
      // from all three.
      r.item.options = PendingOptions(r.item.reason, !r.item.urls.empty(), r.skipped);
      l.items.push_back(std::move(r));
    }
  } catch (const std::exception& ex) {
    return Fail(Error(500, fmt::format("「没装上的文件」清单的内容坏了，读不出来（{}）：{}",
                                       kListRel, JsonExceptionText(ex))));
  }
  return l;
}

// Keeps "no list" apart from "cannot be read": a missing file gives an empty optional, anything
// else that goes wrong gives an error. LoadPending relies on this, because only a missing list
// makes it turn to the tasks.
Result<std::optional<PendingList>> ReadPendingList(const fs::path& dir) {
  auto path = ListPath(dir);
  if (!path) return Fail(path.error());
  // Through the door as well: a link on the way that leads out since the look above is refused.
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  auto at = sf->Stat(kListRel, false);
  if (!at) return Fail(at.error());
  if (!at->has_value()) return std::optional<PendingList>();
  // A link or folder at this name is refused and not followed.
  if ((*at)->kind != atomicfile::EntryKind::kFile) {
    return Fail(Error(500, "「没装上的文件」清单不是普通文件，没有读"));
  }
  auto read = sf->Read(kListRel, 1048576);
  if (!read) {
    // The file may vanish between Stat and Read; that counts as no list too.
    if (read.error().Is(code::kNotFound)) return std::optional<PendingList>();
    // Status 400 from the read is reported as a list over the limit of 1048576 bytes.
    if (read.error().status == 400) {
      return Fail(
          Error(500, "「没装上的文件」清单太大（超过 1 MB），不像是 Quarvane 写的，没有读"));
    }
    return Fail(Wrap("读不了这台服务器的「没装上的文件」清单：", read.error(), 500));
  }
  std::string data = std::move(*read);
  auto l = DecodePendingList(data);
  if (!l) return Fail(l.error());
  return std::optional<PendingList>(std::move(*l));
}

// Stores the list and its readable report together. ResolvePending passes whatever is left after a
// batch, so an empty list means all is settled and both files are removed.
Status WritePendingList(const fs::path& dir, const PendingList& list) {
  auto path = ListPath(dir);
  if (!path) return Fail(path.error());
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  if (list.items.empty()) {
    (void)sf->Remove(kReport);
    if (auto gone = sf->Remove(kListRel); !gone) return Fail(Wrap("", gone.error(), 500));
    return Ok();
  }
  ojson j;
  j["version"] = 1;
  if (!list.pack.empty()) j["pack"] = list.pack;
  j["at"] = FormatTime(list.at.value_or(std::chrono::system_clock::time_point{}), list.at_offset);
  j["items"] = ojson::array();
  for (auto& r : list.items) j["items"].push_back(RecordJson(r));
  if (auto st = sf->MakeDirs(".quarvane"); !st) return st;
  // The JSON list goes first and its failure is returned, because it is what ReadPendingList
  // loads. The report is only a copy for people, so failing to write it is logged and the call
  // still succeeds.
  if (auto st = sf->Write(kListRel, j.dump(2), 0644); !st) return st;
  if (auto st = sf->Write(kReport, ReportText(list), 0644); !st) {
    fmt::print(stderr, "没写成「{}」：{}\n", kReport, st.error().message);
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Where a pending file may go

Result<fs::path> PendingDestination(const Instance& inst, const std::string& rel) {
  // Decides whether an item's path may be written at all. The checks go from the text of the path
  // to where it really leads, then to the folders allowed, and last to the worlds.
  if (!OverrideAllowed(rel))
    return Fail(BadRequest(fmt::format("这个没装上的文件不能写进服务器：{}", rel)));
  // Separators are made uniform and the path cleaned first, so the first segment taken below is
  // the folder the file really goes under.
  std::string p = rel;
  std::replace(p.begin(), p.end(), '\\', '/');
  p = CleanPath(p);
  fs::path dest = inst.Dir() / p;
  auto real_dir = RealPathStrict(inst.Dir());
  if (!real_dir) return Fail(real_dir.error());
  auto real_dest = RealPathStrict(dest);
  if (!real_dest) return Fail(real_dest.error());
  // The resolved target may not be the server folder itself, only something inside it.
  if (*real_dest == *real_dir || !InsideReal(*real_dir, *real_dest))
    return Fail(BadRequest("这个文件的实际位置不在服务器文件夹内"));
  // The parent is resolved separately, so a target that links back inside does not hide a folder
  // that leads out.
  auto real_parent = RealPathStrict(dest.parent_path());
  if (!real_parent || !InsideReal(*real_dir, *real_parent))
    return Fail(BadRequest("这个文件所在的文件夹实际不在服务器文件夹内"));
  std::string first = p.substr(0, p.find('/'));
  // Lower case makes "Mods/a.jar" count as mods.
  for (auto& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> kRoots = {"mods",           "plugins",       "config",
                                               "defaultconfigs", "resourcepacks", "datapacks",
                                               "shaderpacks",    "kubejs",        "scripts"};
  // A file directly in the server folder has no '/' and is refused, whatever its name.
  if (p.find('/') == std::string::npos || !kRoots.count(first) || IsControlFile(p)) {
    return Fail(BadRequest(
        "没装上的文件只能补进模组、插件、配置和资源文件夹；换世界请用「世界与备份 → 换地图」，"
        "server.properties 请到「设置」里改"));
  }
  // An unreadable level name is an error, since the worlds could not be ruled out without it.
  auto level = LevelNameStrict(inst.Dir());
  if (!level) return Fail(level.error());
  // A world can lie under an allowed folder. With the level name "config/w", the folders config/w,
  // config/w_nether and config/w_the_end are all closed. Real paths are compared, so a link from
  // mods into a world is caught as well.
  for (std::string suffix : {"", "_nether", "_the_end"}) {
    auto w = RealPathStrict(inst.Dir() / (*level + suffix));
    if (!w) return Fail(w.error());
    if (InsideReal(*w, *real_dest))
      return Fail(BadRequest(
          fmt::format("这个文件在当前世界里，换世界请用「世界与备份 → 换地图」：{}", rel)));
  }
  // Unresolved on purpose of use: PlacePending takes the part relative to the server folder from
  // it.
  return dest;
}

namespace {

// Places a file with the server's settings locked, checking the destination again under them.
std::pair<std::optional<Error>, std::optional<Error>> PlacePending(
    const Context& ctx, const Instance& inst, const std::string& rel,
    const std::function<Status(const atomicfile::ServerFolder&, const std::string&)>& write) {
  // The first error of the pair is a refusal of the destination, the second a failure of the work
  // itself, and callers word the two differently. Both empty means the file is in place. The key
  // lock is taken before the lock on server.properties; other code that needs both must keep this
  // order to avoid a deadlock.
  auto k = LockKeyContext(ctx, "config|" + inst.Name());
  if (!k) return {std::nullopt, k.error()};
  // The key lock is a plain function: without this every later placement into the server,
  // and every configuration change of it, would wait for a holder that is gone.
  struct Held {
    Unlock unlock;
    ~Held() {
      if (unlock) unlock();
    }
  } held{std::move(*k)};
  auto p = atomicfile::LockPathContext(ctx, inst.Dir() / "server.properties");
  if (!p) return {std::nullopt, p.error()};
  // Callers have checked before, but without the locks and possibly before a long download, so
  // this check is the one that counts.
  auto dest = PendingDestination(inst, rel);
  if (!dest) return {dest.error(), std::nullopt};
  // The file is written through the server folder's door, which refuses a link on the way that
  // leads out even when one was swapped in after the check above.
  auto sf = atomicfile::ServerFolder::Open(inst.Dir());
  if (!sf) return {std::nullopt, sf.error()};
  const std::string in_folder = dest->lexically_relative(inst.Dir()).generic_string();
  if (auto st = write(*sf, in_folder); !st) {
    // A link leading out, found only while writing, is reported as a refusal like one found by the
    // check.
    if (st.error().Is(atomicfile::kCodeOutside)) return {st.error(), std::nullopt};
    return {std::nullopt, st.error()};
  }
  return {std::nullopt, std::nullopt};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The bookkeeping between servers and their import tasks

Result<std::shared_ptr<Instance>> Importer::PendingInstance(const std::string& task_id) {
  // Copied out under pend_mu_, so the mutex is not held during the manager lookup.
  Ref ref;
  {
    std::lock_guard l(pend_mu_);
    auto it = pending_inst_.find(task_id);
    if (it == pending_inst_.end()) return Fail(BadRequest("这个任务没有要处理的文件"));
    ref = it->second;
  }
  auto inst = manager().Get(ref.name);
  if (!inst)
    return Fail(BadRequest(fmt::format("任务对应的服务器「{}」不在了（可能已被删除）", ref.name)));
  // The name alone is not enough: after a server is deleted, a new one may carry the same name,
  // and only the creation time tells them apart.
  if ((*inst)->SettingsSnapshot().created_at != ref.created) {
    return Fail(BadRequest(fmt::format(
        "任务对应的服务器「{}」已经删掉了，现在这台同名的是后来新建的，这些文件不会放进去",
        ref.name)));
  }
  return *inst;
}

// Matches on name and creation time, as PendingInstance does. The ids are returned as copies, so
// SyncPendingTasks can lock pend_mu_ again and erase entries while it walks them.
std::vector<std::string> Importer::PendingTasksOf(const Instance& inst) {
  auto created = inst.SettingsSnapshot().created_at;
  std::vector<std::string> ids;
  std::lock_guard l(pend_mu_);
  for (auto& [id, ref] : pending_inst_) {
    if (ref.name == inst.Name() && ref.created == created) ids.push_back(id);
  }
  return ids;
}

// The stored list wins because it alone knows what was skipped. Only when there is none do the
// server's import tasks stand in, and the first that still has items is used, with each item taken
// as open. A list that exists but cannot be read is an error and does not fall back.
Result<std::optional<PendingList>> Importer::LoadPending(const std::shared_ptr<Instance>& inst) {
  auto stored = ReadPendingList(inst->Dir());
  if (!stored) return Fail(stored.error());
  if (*stored) return stored;
  for (auto& id : PendingTasksOf(*inst)) {
    auto t = manager().Tasks.Get(id);
    if (!t) continue;
    auto items = t->PendingItems();
    if (items.empty()) continue;
    PendingList l;
    for (auto& it : items) l.items.push_back({it, false});
    return std::optional<PendingList>(std::move(l));
  }
  return std::optional<PendingList>();
}

// Brings the tasks in line with the list after a batch. Only records that are not skipped count as
// open, so a list of skipped ones alone finishes the task while staying stored for later.
void Importer::SyncPendingTasks(const Instance& inst, const std::optional<PendingList>& list) {
  std::vector<tasks::PendingItem> open;
  if (list) {
    for (auto& r : list->items)
      if (!r.skipped) open.push_back(r.item);
  }
  for (auto& id : PendingTasksOf(inst)) {
    auto t = manager().Tasks.Get(id);
    if (!t) continue;
    t->SetPending(open);
    if (!open.empty()) {
      t->SetWarning("import-pending", fmt::format("{} 个文件待处理", open.size()), kPendingWarnNote,
                    {});
    } else {
      t->RemoveWarning("import-pending");
      {
        std::lock_guard l(pend_mu_);
        // From here on PendingInstance refuses this task id, and PendingTasksOf no longer returns
        // it.
        pending_inst_.erase(id);
      }
      t->Log("没装上的文件都处理完了");
    }
  }
}

// Reaches only tasks that are still linked, so lines about a batch must be logged before
// SyncPendingTasks, which may unlink them.
void Importer::PendingLog(const Instance& inst, const std::string& line) {
  for (auto& id : PendingTasksOf(inst)) {
    if (auto t = manager().Tasks.Get(id)) t->Log(line);
  }
}

// ---------------------------------------------------------------------------------------
// Resolution

std::pair<bool, std::string> Importer::TrustDownload(const Context& ctx,
                                                     const std::shared_ptr<Instance>& inst,
                                                     const std::string& url_in, bool ack,
                                                     const tasks::PendingItem& item) {
  // Returns success and a note for the user. The checks that need no download run first, so a
  // refused item leaves nothing on disk.
  if (item.reason != "host") return {false, "这一项没有可确认下载的自定义站点"};
  std::string url = TrimWS(url_in);
  // The caller may only pick one of the item's own addresses, not bring a new one.
  bool listed = std::any_of(item.urls.begin(), item.urls.end(),
                            [&](const std::string& u) { return TrimWS(u) == url; });
  if (!listed) return {false, "地址要选这一项列出的候选地址"};
  auto [host, allowed] = dl::AllowedURL(url, nullptr);
  if (host.empty()) return {false, "地址不是 https，任何情况下都不下载"};
  // A host the environment reroutes (tests' loopback fakes) stands for a public one.
  if (!dl::Rerouted(dl::ConnectToEntries(), host, 443) && !dl::HostIsPublic(host, opt_.lookup))
    return {false, fmt::format("站点 {} 解析到内网或本机地址，不下载", host)};
  // An item without a checksum is refused even when the host is already trusted or the risk was
  // acknowledged.
  if (item.sha1.empty()) return {false, "这一项没有校验值，下载下来没法核对，不下载"};
  bool trusted = app::TrustedHostFunc("modpack")(host);
  if (!trusted && !ack)
    return {false, fmt::format("站点 {} 没有确认过：读一遍风险说明并确认后才下载", host)};
  // Checked early to spare a download that could not be placed; PlacePending checks again under
  // its locks.
  if (auto d = PendingDestination(*inst, item.path); !d) return {false, d.error().message};
  fs::path base = StageBase();
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) return {false, fmt::format("下载失败: {}", SystemWords(ec))};
  std::random_device rd;
  fs::path stage = base / fmt::format("dl-{:08x}{:08x}", rd(), rd());
  // create_directory returns false without an error when the folder exists. That counts as a
  // failure, so two downloads never share a folder, which the cleanup of one would delete under
  // the other.
  if (!fs::create_directory(stage, ec) || ec)
    return {false, fmt::format("下载失败: {}", ec ? SystemWords(ec) : "文件夹已存在")};
  // Removes the staging folder with the download on each return below, after the copy into the
  // server is done or has failed.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{stage};
  dl::Request r;
  r.urls = {url};
  r.dest = stage / "download.bin";
  r.sha1 = item.sha1;
  r.client = dl::GuardedClient([](std::string_view h) { return KnownDownloadHost(h); });
  if (auto st = dl::Fetch(ctx, nullptr, r); !st)
    return {false, fmt::format("下载失败: {}", st.error().message)};
  auto [refusal, werr] = PlacePending(
      ctx, *inst, item.path, [&](const atomicfile::ServerFolder& sf, const std::string& to) {
        return CopyLocalFile(ctx, r.dest, sf, to, true);
      });
  if (refusal) return {false, refusal->message};
  if (werr) return {false, fmt::format("下载好了，写进服务器时出错: {}", werr->message)};
  // The host is remembered only once the file is in place, so a failed attempt leaves it
  // unconfirmed.
  if (!trusted) app::TrustHost(host, "modpack");
  return {true, ""};
}

fs::path Importer::StageBase() const {
  return opt_.stage_dir.empty() ? DownloadStage() : opt_.stage_dir;
}

// Runs one batch: loads the list, handles the actions in order while collecting outcomes, then
// stores the changed list once and updates the tasks. A refused or failed item gets a note in its
// outcome and does not stop the others.
Result<std::optional<PendingList>> Importer::ResolvePending(
    const Context& ctx, const std::shared_ptr<Instance>& inst,
    const std::vector<PendingAction>& actions, std::vector<ResolveOutcome>& out) {
  auto use = manager().UseWorldInstance(inst, "补装整合包文件");
  if (!use) return Fail(use.error());
  struct Rel {
    Release r;
    ~Rel() {
      if (r) r();
    }
  } rel{*use};
  auto loaded = LoadPending(inst);
  if (!loaded) return Fail(loaded.error());
  if (!*loaded || (*loaded)->items.empty())
    return Fail(BadRequest("这台服务器没有整合包里没装上的文件"));
  PendingList list = std::move(**loaded);
  std::map<std::string, size_t> index;
  // Positions stay valid through the loop because list.items is changed only after it.
  for (size_t i = 0; i < list.items.size(); i++) index[list.items[i].item.id] = i;
  std::set<std::string> resolved, skipped_now;
  std::optional<Error> stop;
  for (auto& a : actions) {
    ResolveOutcome o;
    o.id = a.id;
    o.act = a.act;
    auto it = index.find(a.id);
    // An id settled earlier in the same batch is answered like an unknown one, so nothing is
    // placed twice.
    if (it == index.end() || resolved.count(a.id)) {
      o.note = "没有这一项（可能刚处理过）";
      out.push_back(o);
      continue;
    }
    auto& rec = list.items[it->second];
    o.path = rec.item.path;
    // Cancelling ends the loop but not the function: what was already done is still saved below,
    // and the error is returned last.
    if (auto st = ctx.Err(); !st) {
      stop = st.error();
      break;
    }
    if (a.act == "local" || a.act == "trust") {
      if (auto d = PendingDestination(*inst, rec.item.path); !d) {
        o.note = d.error().message;
        out.push_back(o);
        continue;
      }
    }
    if (a.act == "skip") {
      o.ok = true;
      // Skipping again succeeds without changing or logging anything.
      if (rec.skipped || skipped_now.count(a.id)) {
        o.note = "之前已经跳过了";
      } else {
        skipped_now.insert(a.id);
        o.note = "已跳过（没有装上，以后还能在这台服务器的详情页里再处理）";
        PendingLog(*inst, fmt::format("没装上的文件 {}：选择跳过", rec.item.path));
      }
    } else if (a.act == "local") {
      std::string given = TrimWS(a.path);
      fs::path src;
      std::error_code ec;
      if (given.empty()) {
        o.note = "给出本地文件或文件夹的路径";
      } else if (!fs::exists(given, ec)) {
        // A folder is searched for a file that matches the item's path; a file is taken as given,
        // under whatever name it has.
        o.note = "文件或文件夹不存在（给完整路径，如 /home/me/old/mods/xxx.jar）";
      } else if (fs::is_directory(given, ec)) {
        src = FindLocalFile(given, rec.item.path);
        if (src.empty())
          o.note = "这个文件夹里没有对得上的文件（按相对路径或 mods / plugins 下的同名文件找）";
      } else {
        src = given;
      }
      if (!src.empty()) {
        std::string target = rec.item.path;
        // For "cf" the file keeps its local name and only the folder comes from the item:
        // "mods/a.jar" with a local b.jar becomes "mods/b.jar". The earlier check saw the item's
        // own path, so the new target is checked inside PlacePending.
        if (rec.item.reason == "cf") {
          target = target.substr(0, target.rfind('/') + 1) + src.filename().string();
        }
        auto [refusal, werr] = PlacePending(
            ctx, *inst, target, [&](const atomicfile::ServerFolder& sf, const std::string& to) {
              return CopyLocalFile(ctx, src, sf, to, true);
            });
        if (refusal) {
          o.note = refusal->message;
        } else if (werr) {
          o.note = fmt::format("复制失败: {}", werr->message);
        } else {
          o.ok = true;
          o.note = fmt::format("已用本地文件原样代替（{}）", src.string());
          PendingLog(*inst, fmt::format("没装上的文件 {}：按本地文件原样保留（{}）", rec.item.path,
                                        src.string()));
        }
      }
    } else if (a.act == "trust") {
      auto [ok, note] = TrustDownload(ctx, inst, a.url, a.ack, rec.item);
      o.ok = ok;
      o.note = note;
      if (ok)
        PendingLog(*inst,
                   fmt::format("没装上的文件 {}：确认站点后下载完成（校验通过）", rec.item.path));
    } else {
      o.note = "不认识的处理方式（可用：skip、local、trust）";
    }
    // Skipped items stay out of this set because their records are kept.
    if (o.ok && a.act != "skip") resolved.insert(a.id);
    out.push_back(o);
  }
  if (!resolved.empty() || !skipped_now.empty()) {
    std::vector<PendingRecord> next;
    for (auto& r : list.items) {
      // Tested before the skipped set: if one batch skips an item and then supplies it from a
      // local file, the record goes away.
      if (resolved.count(r.item.id)) continue;
      if (skipped_now.count(r.item.id)) {
        r.skipped = true;
        r.item.options = PendingOptions(r.item.reason, !r.item.urls.empty(), true);
      }
      next.push_back(r);
    }
    list.items.swap(next);
    // A failed write is logged but not returned, since the files are already in the server. The
    // warning has to reach the task log before the sync below.
    if (auto st = WritePendingList(inst->Dir(), list); !st) {
      fmt::print(stderr, "没能更新「{}」没装上的文件的清单：{}\n", inst->Name(),
                 st.error().message);
      PendingLog(*inst,
                 fmt::format("⚠ 没能更新服务器文件夹里没装上的文件的清单：{}", st.error().message));
    }
    SyncPendingTasks(*inst, list);
  }
  if (stop) return Fail(*stop);
  return std::optional<PendingList>(std::move(list));
}

// Entry by task id. It shares resolve_mu_ with ResolveInstancePending, so one batch runs at a time
// for the whole importer, and a second caller is turned away instead of waiting behind a download.
Result<Importer::TaskResolution> Importer::ResolveImportPending(
    const Context& ctx, const std::string& task_id, const std::vector<PendingAction>& actions) {
  if (actions.empty()) return Fail(BadRequest("没有要处理的项"));
  std::unique_lock lock(resolve_mu_, std::try_to_lock);
  if (!lock.owns_lock())
    return Fail(BadRequest("上一批待处理的文件还在处理（可能在下载），等它完成再试"));
  auto task = manager().Tasks.Get(task_id);
  if (!task) return Fail(NotFound(fmt::format("没有这个任务: {}", task_id)));
  auto inst = PendingInstance(task_id);
  if (!inst) return Fail(inst.error());
  TaskResolution res;
  auto st = ResolvePending(ctx, *inst, actions, res.resolved);
  if (!st) return Fail(st.error());
  // Read after ResolvePending has synced the tasks, so it holds what is still open, without the
  // skipped items.
  res.pending = task->PendingItems();
  return res;
}

// Only reads, so it does not take resolve_mu_ and still answers while a batch is running.
Result<PendingView> Importer::ImportPending(const std::string& name) {
  auto inst = manager().Get(name);
  if (!inst) return Fail(inst.error());
  auto l = LoadPending(*inst);
  if (!l) return Fail(l.error());
  return ViewOf((*inst)->Name(), *l);
}

// Entry by server name. It needs no task, so skipped files can still be settled after their import
// task was unlinked.
Result<Importer::InstanceResolution> Importer::ResolveInstancePending(
    const Context& ctx, const std::string& name, const std::vector<PendingAction>& actions) {
  if (actions.empty()) return Fail(BadRequest("没有要处理的项"));
  std::unique_lock lock(resolve_mu_, std::try_to_lock);
  if (!lock.owns_lock())
    return Fail(BadRequest("上一批待处理的文件还在处理（可能在下载），等它完成再试"));
  auto inst = manager().Get(name);
  if (!inst) return Fail(inst.error());
  InstanceResolution res;
  auto l = ResolvePending(ctx, *inst, actions, res.resolved);
  if (!l) return Fail(l.error());
  res.view = ViewOf((*inst)->Name(), *l);
  return res;
}

}  // namespace qv::inst
