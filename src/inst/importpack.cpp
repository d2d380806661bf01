// The modpack import: creation with an extra step that fetches and lays down the pack.
#include "base/syswords.h"
#include "inst/importpack.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

#include "app/config.h"
#include "app/datadir.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/fault.h"
#include "atomicfile/pathlock.h"
#include "atomicfile/serverfolder.h"
#include "atomicfile/stream.h"
#include "base/brackets.h"
#include "diskguard/diskguard.h"
#include "dl/client.h"
#include "dl/fetch.h"
#include "dl/hostpolicy.h"
#include "inst/control.h"
#include "inst/launch.h"
#include "inst/log4jmigrate.h"
#include "inst/props.h"
#include "inst/realpath.h"
#include "modinfo/modinfo.h"
#include "winname/winname.h"

namespace qv::inst {

namespace fs = std::filesystem;

namespace {

// Text of nothing but white space comes back empty. The casts to unsigned char matter because
// bytes of UTF-8 text can be negative as char, which isspace does not accept.
std::string TrimWS(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

constexpr const char* kPendingWarnNote =
    "这些文件没法自动下载。逐个处理导入才算补完整：用本地已有的文件代替、跳过，或（地址在别的站点的"
    "）"
    "确认站点后下载。跳过的以后还能在这台服务器的详情页里再处理。";

// Reads an archive entry for the atomic-file writers.
class EntryReader : public atomicfile::Reader {
 public:
  // Keeps references only, so the context and the stream must outlive the reader; WriteEntry holds
  // all three for the length of one copy.
  EntryReader(const Context& ctx, modpack::EntryStream& in) : ctx_(ctx), in_(in) {}
  // The context is asked before each chunk, so a cancel ends a long entry between two reads and
  // not only after it.
  atomicfile::IoResult Read(std::span<char> buf) override {
    if (auto st = ctx_.Err(); !st) return {0, st.error()};
    auto n = in_.Read(buf.data(), buf.size());
    if (!n) return {0, n.error()};
    return {*n, std::nullopt};
  }

 private:
  const Context& ctx_;
  modpack::EntryStream& in_;
};

// The same check for a cancel over a plain descriptor. Each read is cut to 1 MiB (1 << 20 bytes),
// so the check comes round at least that often however large the buffer is.
class CtxFdReader : public atomicfile::Reader {
 public:
  CtxFdReader(const Context& ctx, int fd) : ctx_(ctx), inner_(fd) {}
  atomicfile::IoResult Read(std::span<char> buf) override {
    if (auto st = ctx_.Err(); !st) return {0, st.error()};
    return inner_.Read(buf.subspan(0, std::min<size_t>(buf.size(), 1 << 20)));
  }

 private:
  const Context& ctx_;
  atomicfile::FdReader inner_;
};

// Writes an override file in place under the volume's write slot; the later spelling of a
// case twin replaces the earlier one, as it would on Windows. A name one override folder holds
// twice never reaches the sink a second time (see ExtractOverrides).
struct OverrideSink {
  const Context& ctx;
  const atomicfile::ServerFolder& sf;
  // From the folded path to the spelling last written under it.
  std::map<std::string, std::string> written;
  // Collected for the log lines of ApplyModpack. Write fills the first two; ExtractOverrides fills
  // repeated.
  std::vector<std::string> refused, twins, repeated;

  Status Write(const std::string& rel, modpack::EntryStream& in) {
    // A refused name is no error: it is noted and the extraction goes on with the next entry.
    if (!OverrideAllowed(rel)) {
      refused.push_back(rel);
      return Ok();
    }
    std::string key = winname::Fold(rel);
    // With "config/A.txt" written and "config/a.txt" arriving, both fold to one key but are
    // spelled differently, so the first file is removed before the second is written. Without the
    // removal a Linux disk would keep both. The same spelling again is simply overwritten.
    if (auto it = written.find(key); it != written.end() && it->second != rel) {
      twins.push_back(rel);
      (void)sf.Remove(it->second);
    }
    written[key] = rel;
    return WriteEntry(ctx, in, sf, rel);
  }
};

// The CurseForge reference as a pending file, with its display name and link.
struct CFPending {
  modpack::PendingFile file;
  // For the user's eyes only. file.path is also looked up on disk, so the mod's name is added to
  // display and never to the path.
  std::string display, link;
};

CFPending CFPendingOf(const modpack::CFRef& r) {
  static const std::set<std::string> kDirs = {"mods", "datapacks", "shaderpacks", "resourcepacks"};
  // A folder outside the four known ones falls back to "mods".
  std::string folder = kDirs.count(r.dir) ? r.dir : "mods";
  std::string label = fmt::format("CurseForge 项目 {}，文件 {}", r.project_id, r.file_id);
  // Stands in for a path when the file's name is unknown or cannot be used: project 12 and file 34
  // give "mods/（CurseForge 项目 12，文件 34）". It tells the user which file is meant and is not a place
  // to write to.
  std::string path = fmt::format("{}/（{}）", folder, label);
  // The name must be a single path element, and the whole path must pass the same rule as an
  // override, before it replaces the placeholder.
  if (!r.file_name.empty() && r.file_name.find_first_of("/\\") == std::string::npos &&
      OverrideAllowed(folder + "/" + r.file_name)) {
    path = folder + "/" + r.file_name;
  }
  std::string note;
  if (r.why == "gone") {
    note = "CurseForge 上找不到这个文件了（可能已经被作者删掉）";
  } else if (r.why == "name") {
    note = "这个文件的名字在这台电脑上写不成普通文件";
  } else if (r.why == "nokey") {
    note = "没有填 CurseForge API Key，不能自动下载。保留本地已有的文件，或者手动放一份";
  } else if (r.why == "nodist") {
    note = "作者不允许第三方工具下载这个文件。到 CurseForge 网站下载以后在这里指定，或者直接放进 " +
           folder + " 文件夹";
  } else {
    // Also reached by a reason this function does not know, so each reference gets some note.
    note =
        "CurseForge 的接口没有查成（检查 API Key 和网络），不能自动下载。保留本地已有的文件，或者"
        "手动放一份";
  }
  std::string display = path;
  if (!r.name.empty()) {
    note = "「" + r.name + "」：" + note;
    display = path + "（" + r.name + "）";
  }
  std::string link = r.url;
  if (link.empty()) {
    // Without a link from the API, the project's number is enough to build one to its page.
    link = fmt::format("https://{}/minecraft/mc-mods/projects/{}", modpack::CurseForgeSiteHost(),
                       r.project_id);
  }
  CFPending out;
  out.file.path = path;
  out.file.reason = "cf";
  out.file.note = note;
  out.display = display;
  out.link = link;
  return out;
}

// Says why files were left, for one log line. When all share a reason, its text stands alone;
// otherwise each reason gets its count in the order of kOrder, so two "nokey" and one "gone" give
// "没有填 API Key的 2 个，CurseForge 上找不到的 1 个".
std::string CFWhySummary(const std::vector<modpack::CFRef>& refs) {
  static const std::vector<std::pair<std::string, std::string>> kOrder = {
      {"nokey", "没有填 API Key"},        {"api", "接口没有查成"},
      {"nodist", "作者不允许第三方下载"}, {"gone", "CurseForge 上找不到"},
      {"name", "文件名写不成普通文件"},   {"", "原因不明"}};
  std::map<std::string, int> count;
  for (auto& r : refs) {
    bool known = false;
    for (auto& [k, _] : kOrder) known = known || k == r.why;
    // A reason outside kOrder is counted under the empty key, so that it still shows up as "原因不明"
    // and the counts add up to the number of references.
    count[known ? r.why : ""]++;
  }
  if (count.size() == 1) {
    for (auto& [k, t] : kOrder)
      if (count.count(k)) return t;
  }
  std::vector<std::string> parts;
  for (auto& [k, t] : kOrder) {
    if (count.count(k)) parts.push_back(fmt::format("{}的 {} 个", t, count[k]));
  }
  return Join(parts, "，");
}

// Counts files by the first element of their path ("resourcepacks/a.zip" counts for resourcepacks)
// and describes the ones that are not mods. A list of mods alone gives an empty string, and the
// caller then logs nothing.
std::string CFPlacement(const std::vector<modpack::File>& files) {
  std::map<std::string, int> count;
  for (auto& f : files) count[f.path.substr(0, f.path.find('/'))]++;
  std::vector<std::string> parts;
  for (auto [dir, label] : {std::pair{"resourcepacks", "资源包"}, std::pair{"shaderpacks", "光影"},
                            std::pair{"datapacks", "数据包"}}) {
    if (count[dir] > 0) parts.push_back(fmt::format("{} {} 个进 {}", label, count[dir], dir));
  }
  if (parts.empty()) return "";
  std::string s = "清单里不全是模组，按 CurseForge 上的类别分开放了：" + Join(parts, "，");
  if (count["datapacks"] > 0)
    s += "。数据包放在 datapacks 里不会自己生效：带数据包的整合包一般自己带着加载它们的模组";
  return s;
}

// Written for someone who opens it in a plain text editor, hence the CRLF line ends. The result of
// the write is dropped: the same list also goes into the task's warning and the pending files.
void WriteUnresolvedReport(const fs::path& dir, const std::vector<CFPending>& refs) {
  std::string text = "以下文件无法自动下载，请从链接手动下载后放进写明的文件夹：\r\n\r\n";
  for (auto& r : refs) {
    text += fmt::format("{}\r\n  {}\r\n  {}\r\n\r\n", r.file.path, r.file.note, r.link);
  }
  (void)atomicfile::WithServerFolder(dir, [&](const atomicfile::ServerFolder& sf) {
    return sf.Write("未解析模组清单.txt", text, 0644);
  });
}

// (highest major, names) of the jars that need a newer Java than the server's.
std::pair<int, std::vector<std::string>> JavaRequiredBy(const fs::path& dir, int major) {
  int high = 0;
  std::vector<std::string> names;
  // A folder that cannot be opened gives 0 and no names, which the caller takes as no requirement;
  // a subfolder that cannot be read is skipped in the same way.
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return {high, names};
  for (const char* sub : {"mods", "plugins"}) {
    auto infos = modinfo::ReadDir(*sf, sub);
    if (!infos) continue;
    for (auto& m : *infos) {
      int need = modinfo::JavaMajorOf(m);
      // With a server on Java 17, a jar that needs 17 or less is passed over and one that needs 21
      // is listed and raises high to 21.
      if (need <= major) continue;
      high = std::max(high, need);
      if (!m.id.empty()) {
        names.push_back(fmt::format("{}（{}，要 Java {}）", m.file, m.id, need));
      } else {
        names.push_back(fmt::format("{}（要 Java {}）", m.file, need));
      }
    }
  }
  return {high, names};
}

}  // namespace

// Copies one archive entry to dest_rel inside the server folder: parent folders first, then a
// lease on the volume, then the file. The lease is closed on each way out after it was taken. The
// file is written in place, so its name exists before its content is complete, and an error must
// end the import, as ApplyModpack makes it do.
Status WriteEntry(const Context& ctx, modpack::EntryStream& in, const atomicfile::ServerFolder& sf,
                  const std::string& dest_rel) {
  if (auto slash = dest_rel.rfind('/'); slash != std::string::npos) {
    if (auto st = sf.MakeDirs(dest_rel.substr(0, slash)); !st)
      return Fail(atomicfile::WriteFaultOf(st.error(), sf, dest_rel.substr(0, slash), true));
  }
  // Taken before the file is opened, so that an existing file is not cut to zero length while this
  // call is still waiting for its turn.
  diskguard::Options o;
  o.allow_unknown = true;
  auto lease = diskguard::Acquire(ctx, sf.Root(), o);
  if (!lease) return Fail(lease.error());
  auto out = sf.OpenWrite(dest_rel, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) {
    (*lease)->Close();
    return Fail(atomicfile::WriteFaultOf(out.error(), sf, dest_rel));
  }
  const fs::path dest = sf.PathOf(dest_rel);
  // The descriptor leaves its owner so that close can be called here and its result seen; some
  // file systems report a failed write only then.
  int fd = out->Release();
  atomicfile::NamedFdWriter fw(fd, dest, in.declared());
  auto w = (*lease)->Writer(fw);
  EntryReader r(ctx, in);
  auto res = atomicfile::Copy(*w, r);
  int rc = ::close(fd);
  // Saved before the lease is closed, which could change errno.
  int close_err = errno;
  (*lease)->Close();
  // The copy's error comes before the one from close, as it is the earlier cause.
  if (res.err) return Fail(*res.err);
  if (rc != 0) return Fail(atomicfile::WriteFault(close_err, dest, in.declared()));
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Small rules

bool OverrideAllowed(std::string_view rel) {
  // Works on a cleaned copy in which "\" counts as a separator, so "..\a.txt" is seen as
  // "../a.txt" and refused. What is left must be a relative path inside the folder, hold only
  // names Windows accepts and not be one of the control files the program writes itself.
  std::string p(rel);
  std::replace(p.begin(), p.end(), '\\', '/');
  p = CleanPath(p);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty() || p == "." || p.front() == '/' || p == ".." || p.starts_with("../")) return false;
  if (!winname::PathOK(p)) return false;
  return !IsControlFile(p);
}

bool KnownDownloadHost(std::string_view host) {
  if (dl::IsAllowedHost(host, nullptr)) return true;
  std::string h(host);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Each suffix begins with a dot and the host must be longer than it, so "media.forgecdn.net"
  // matches here while "myforgecdn.net" and a bare ".forgecdn.net" do not.
  for (std::string_view suf : {".githubusercontent.com", ".forgecdn.net", ".modrinth.com"}) {
    if (h.size() > suf.size() && h.ends_with(suf)) return true;
  }
  return false;
}

// Ten names with n = 8 give the first eight followed by "、…等 10 个": the number is the total, not
// the rest.
std::string ShortNames(const std::vector<std::string>& names, size_t n) {
  if (names.size() <= n) return Join(names, "、");
  std::vector<std::string> head(names.begin(), names.begin() + static_cast<long>(n));
  return Join(head, "、") + fmt::format("、…等 {} 个", names.size());
}

// Gives an empty path when the folder is blank or unusable or nothing is found. rel itself is not
// checked here; ApplyModpack uses the result only when OverrideAllowed accepts the same path.
fs::path FindLocalFile(const std::string& folder, const std::string& rel) {
  std::string f = TrimWS(folder);
  std::error_code ec;
  if (f.empty() || rel.empty() || !fs::is_directory(f, ec)) return {};
  std::string r = rel;
  std::replace(r.begin(), r.end(), '\\', '/');
  std::string base = r.substr(r.rfind('/') == std::string::npos ? 0 : r.rfind('/') + 1);
  fs::path root(f);
  // The first hit wins. For "mods/a.jar" the same place in the folder comes first, then a.jar
  // under mods, under plugins and in the folder itself, so both a server folder and a loose pile
  // of jars will do as a source.
  for (fs::path c : {root / r, root / "mods" / base, root / "plugins" / base, root / base}) {
    std::error_code e2;
    if (fs::exists(c, e2) && !fs::is_directory(c, e2)) return c;
  }
  return {};
}

// Copies a file from outside the server folder to rel inside it, in the order path lock, volume
// lease, temporary file, sync, rename. Until the rename the destination keeps its old content.
Status CopyLocalFile(const Context& ctx, const fs::path& src, const atomicfile::ServerFolder& sf,
                     const std::string& rel, bool shared) {
  if (auto st = ctx.Err(); !st) return st;
  const std::string dir = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
  if (!dir.empty()) {
    if (auto st = sf.MakeDirs(dir); !st) return Fail(atomicfile::WriteFaultOf(st.error(), sf, dir, true));
  }
  // Opened before the lock and the lease are asked for, so a source that cannot be read fails
  // without waiting for either.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0)
    return Fail(Error(500, fmt::format("打不开 {}: {}", src.string(), SystemWords(errno))));
  atomicfile::Fd owned_in(in);
  const fs::path dst = sf.PathOf(rel);
  auto lock = atomicfile::LockPathContext(ctx, dst);
  if (!lock) return Fail(lock.error());
  diskguard::Options o;
  o.allow_unknown = true;
  o.shared = shared;
  auto lease = diskguard::Acquire(ctx, sf.Root(), o);
  if (!lease) return Fail(lease.error());
  // Written beside the destination under the program's temporary name (swept at start-up after a
  // crash) and renamed over it, so a half copy never takes its name.
  std::random_device rd;
  const std::uint64_t n = (std::uint64_t{rd()} << 32) | rd();
  // Placed in the destination's own folder, because a rename is a single step only within one file
  // system. O_EXCL below makes a clash of random numbers fail and not overwrite another copy's
  // file.
  const std::string tmp = fmt::format("{}{}{}{}", dir.empty() ? "" : dir + "/",
                                      atomicfile::kTempPrefix, n, atomicfile::kTempSuffix);
  auto out = sf.OpenWrite(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!out) {
    (*lease)->Close();
    return Fail(atomicfile::WriteFaultOf(out.error(), sf, rel));
  }
  Status st = Ok();
  {
    atomicfile::NamedFdWriter fw(out->Get(), dst);
    auto w = (*lease)->Writer(fw);
    CtxFdReader r(ctx, in);
    auto res = atomicfile::Copy(*w, r);
    if (res.err) st = Fail(*res.err);
  }
  // The data has to reach the disk before the name does, or a power cut after the rename could
  // leave the final name on an empty file.
  if (st && ::fsync(out->Get()) != 0) st = Fail(atomicfile::WriteFault(errno, dst));
  int fd = out->Release();
  // Close runs whatever happened before, but its error counts only when there was none earlier.
  if (::close(fd) != 0 && st) st = Fail(atomicfile::WriteFault(errno, dst));
  if (st) st = sf.Rename(tmp, rel);
  (*lease)->Close();
  if (!st) {
    (void)sf.Remove(tmp);
    // When the context has ended, that is the answer, so the caller sees a cancel and not the
    // write error it led to.
    if (auto c = ctx.Err(); !c) return c;
    return st;
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------
// Importer

Importer::Importer(Creator& creator, ImportOptions opt) : creator_(creator), opt_(std::move(opt)) {}

// The jobs use this object, so each thread must end before the members go. Running tasks are
// cancelled first, then clear joins them all; the list is taken out under the lock and joined
// outside it.
Importer::~Importer() {
  std::vector<Job> jobs;
  {
    std::lock_guard l(jobs_mu_);
    jobs.swap(jobs_);
  }
  for (auto& j : jobs) {
    if (!j.done->load()) manager().Tasks.Cancel(j.id);
  }
  jobs.clear();
}

void Importer::Spawn(const std::string& task_id, std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard l(jobs_mu_);
  // Finished jobs are cleared here, when a new one comes, and their threads joined.
  std::erase_if(jobs_, [](Job& j) { return j.done->load(); });
  // The entry goes in first and its thread is started into it, all under the lock, so the
  // destructor never sees a job without its thread.
  jobs_.push_back(Job{task_id, done, {}});
  jobs_.back().thread = std::jthread([fn = std::move(fn), done](std::stop_token) {
    fn();
    done->store(true);
  });
}

// Checks the request on the caller's thread, so a bad one is answered at once, then starts the
// creation in the background and returns the task's ID. A pack of format "server" goes to
// ImportServerAsync instead.
Result<std::string> Importer::ImportModpackAsync(modpack::Pack pack, std::string cf_key,
                                                 CreateReq req) {
  if (pack.format == "server") {
    return ImportServerAsync(std::move(pack), std::move(req));
  }
  // The pack decides these three; what the request said about them is overwritten.
  req.core = pack.core;
  req.mc = pack.mc;
  req.build = pack.loader;
  pack.Reclassify(app::TrustedHostFunc("modpack"));
  std::string local = TrimWS(req.local_source);
  if (!local.empty()) {
    if (!fs::path(local).is_absolute())
      return Fail(BadRequest("本地来源文件夹要填完整的路径（以 / 开头），或者留空"));
    std::error_code ec;
    if (!fs::is_directory(local, ec)) {
      return Fail(BadRequest(fmt::format(
          "本地来源文件夹不可用（没法自动下载的文件会从这里按原样拷过去）: {}", local)));
    }
  }
  // The last of the checks. After it succeeds, ReleaseCreate has to follow, which the job does at
  // its end, so a new check that can return early belongs above this line.
  auto dir = creator_.ValidateCreate(req);
  if (!dir) return Fail(dir.error());
  std::vector<std::string> steps(std::begin(kCreateSteps), std::end(kCreateSteps));
  steps.push_back("下载整合包文件");
  steps.push_back("应用整合包覆盖");
  auto [task, ctx] =
      manager().Tasks.New(fmt::format("导入整合包 {}（{} {}）", req.name, req.core, req.mc), steps);
  task->EnableCancel();
  std::string id = task->ID();
  // The job outlives this call, so it takes its own copies. task and ctx are renamed in the
  // capture because they come from a structured binding.
  Spawn(id, [this, task = task, ctx = ctx, pack = std::move(pack), key = std::move(cf_key),
             req = std::move(req), d = *dir]() {
    // RunCreateWith calls this as the additional step of an ordinary creation; an error from it
    // fails the creation as a whole.
    auto extra = [&](Instance& inst) -> Status {
      return ApplyModpack(ctx, *task, pack, inst, key, req);
    };
    auto st = creator_.RunCreateWith(ctx, *task, d, extra, req);
    if (st) {
      task->Finish(req.name);
    } else {
      {
        // The server is about to be discarded, so the record of its pending files, the list and
        // the four warnings go before the task is marked as failed; otherwise the task would still
        // offer files for a server that is no longer there.
        std::lock_guard l(pend_mu_);
        pending_inst_.erase(task->ID());
      }
      task->SetPending({});
      for (auto k : {"import-pending", "cf-unresolved", "import-kept", "java-req"})
        task->RemoveWarning(k);
      FailCreate(*task, st.error(), creator_.DiscardCreating(req.name, d));
    }
    // The uploaded archive is used up by success and failure alike. An error in deleting it
    // changes nothing about the result.
    std::error_code ec;
    if (!pack.zip_path.empty()) fs::remove(pack.zip_path, ec);
    creator_.ReleaseCreate(req.name, d);
  });
  return id;
}

// Lays the pack into the new server folder in a fixed order: resolve CurseForge references, filter
// and thin out the list, download, extract overrides, check server.properties, then settle what
// could not be downloaded. Overrides come after the downloads so that a pack's own copy of a file
// wins, and the pending files come last because an override may already have supplied them.
Status Importer::ApplyModpack(const Context& ctx, tasks::Task& task, const modpack::Pack& pack_in,
                              Instance& inst, const std::string& key, const CreateReq& req) {
  const fs::path dir = inst.Dir();
  // Steps 6 and 7 are the two that ImportModpackAsync appended after kCreateSteps; a change in the
  // number of creation steps has to be carried over to both calls.
  task.StartStep(6);
  // Download threads add files with a wrong checksum to job, so it is shared from the first
  // download on.
  std::mutex job_mu;
  std::vector<modpack::PendingFile> job(pack_in.pending.begin(), pack_in.pending.end());
  std::vector<modpack::File> files = pack_in.files;

  if (!pack_in.cf_refs.empty()) {
    task.Logf("通过 CurseForge API 解析 {} 个模组引用...", pack_in.cf_refs.size());
    auto res = modpack::ResolveCF(ctx, pack_in.cf_refs, key);
    // Not fatal: whatever was resolved is downloaded, and the rest comes back in left and becomes
    // pending.
    if (res.err) task.Logf("⚠ CurseForge 解析受限: {}", res.err->message);
    files.insert(files.end(), res.files.begin(), res.files.end());
    if (auto t = CFPlacement(res.files); !t.empty()) task.Log(t);
    if (!res.left.empty()) {
      std::vector<CFPending> left;
      for (auto& r : res.left) left.push_back(CFPendingOf(r));
      WriteUnresolvedReport(dir, left);
      task.Logf("⚠ {} 个文件无法自动下载（{}），记进了没装上的文件，导入完成后可以逐个处理",
                left.size(), CFWhySummary(res.left));
      std::vector<tasks::WarnItem> items;
      for (auto& l : left) {
        job.push_back(l.file);
        items.push_back({l.display, l.link});
      }
      task.AddWarning(
          "cf-unresolved", fmt::format("{} 个文件需手动补装", left.size()),
          "这些文件没法自动下载（作者不允许第三方工具下载，或者没有填 CurseForge API "
          "Key）：可以点链接到 "
          "CurseForge "
          "网站下载，放进名字前面写的那个文件夹，或在下面「没装上的文件」里逐个处理（清单也已保存到"
          "服务器文件夹里的「未解析模组清单.txt」）。",
          items);
    }
  }

  std::vector<std::string> refused;
  // Control files and unusable names are taken out before any download, and only logged; they do
  // not become pending.
  std::erase_if(files, [&](const modpack::File& f) {
    if (OverrideAllowed(f.path)) return false;
    refused.push_back(f.path);
    return true;
  });
  if (!refused.empty()) {
    task.Logf("整合包清单里的这些文件没有下载（由 Quarvane 自己生成，或者名字写不成普通文件）：{}",
              Join(refused, "、"));
  }
  {
    std::set<std::string> seen;
    std::vector<std::string> dropped;
    std::vector<modpack::File> kept;
    for (auto& f : files) {
      // Paths are compared cleaned and folded, so of "mods/A.jar" and "mods/a.jar" the first
      // stays. This is the opposite of OverrideSink, where the later one wins.
      if (!seen.insert(winname::Fold(CleanPath(f.path))).second) {
        dropped.push_back(f.path);
        continue;
      }
      kept.push_back(f);
    }
    files.swap(kept);
    if (!dropped.empty()) {
      task.Logf(
          "整合包清单里的这些文件和前面的落点只差大小写，在 Windows "
          "上是同一个文件，没有下载（留的是前面那个）：{}",
          ShortNames(dropped, 8));
    }
  }

  // Downloads: at most `parallel` at once; after a failure none starts.
  {
    int64_t total = 0;
    for (auto& f : files) total += f.size;
    auto progress = task.ProgressFn("下载整合包文件");
    auto client = dl::GuardedClient([](std::string_view h) { return KnownDownloadHost(h); });
    // Each file lands in the program's own folder and goes in through the door: a link in the
    // fresh folder (one the loader's installer made, say) never has a download written
    // through it.
    auto into = atomicfile::ServerFolder::Open(dir);
    if (!into) return Fail(into.error());
    const fs::path stage = StageBase();
    std::atomic<int64_t> done{0};
    std::mutex fail_mu;
    std::optional<Error> failure;
    std::mutex slot_mu;
    std::condition_variable slot_cv;
    int running = 0;
    std::vector<std::jthread> threads;
    for (auto& f : files) {
      {
        // Stops handing out files once one has failed, before waiting for a slot.
        std::lock_guard l(fail_mu);
        if (failure) break;
      }
      {
        std::unique_lock l(slot_mu);
        // A parallel of 0 or less counts as 1; otherwise the wait would never end.
        slot_cv.wait(l, [&] { return running < std::max(1, opt_.parallel); });
        running++;
      }
      {
        std::lock_guard l(fail_mu);
        // Asked again after the wait, because the slot may have been freed by the very download
        // that failed. A thread records its failure before it gives up its slot, so the loop sees
        // it here. The slot just taken is given back.
        if (failure) {
          std::lock_guard l2(slot_mu);
          running--;
          break;
        }
      }
      // The file is copied into the thread; all else is shared by reference, which holds because
      // the threads are joined before this block ends.
      threads.emplace_back([&, f]() {
        dl::Request r;
        r.urls = f.urls;
        r.sha1 = f.sha1;
        r.client = client;
        auto st = dl::FetchInto(ctx, nullptr, r, *into, f.path, stage);
        bool advance = false;
        if (st) {
          advance = true;
        } else if (st.error().Is(dl::code::kChecksum) ||
                   dl::AnyFailure(st.error(),
                                  [](const Error& e) { return e.Is(dl::code::kChecksum); })) {
          // A wrong checksum does not fail the import. The file becomes pending with the reason
          // "hash", to be replaced by an override, a local copy or the user, and its size still
          // counts as progress so the bar can reach the end.
          modpack::PendingFile p;
          p.path = f.path;
          p.sha1 = f.sha1;
          p.size = f.size;
          p.reason = "hash";
          std::lock_guard l(job_mu);
          job.push_back(p);
          advance = true;
        } else {
          std::lock_guard l(fail_mu);
          // Only the first failure is kept; later ones are often just its consequence.
          if (!failure) failure = Wrap(fmt::format("下载 {} 失败: ", f.path), st.error());
        }
        if (advance) {
          // fetch_add returns the value from before, so the size is added once more: 30 done and a
          // file of 20 report 50.
          int64_t now = done.fetch_add(f.size) + f.size;
          if (progress) progress(now, total);
        }
        std::lock_guard l(slot_mu);
        running--;
        slot_cv.notify_all();
      });
    }
    // Must come before failure is read without its lock, and before the log line that calls the
    // downloads complete.
    threads.clear();  // joins
    if (failure) return Fail(*failure);
    task.Logf("整合包文件下载完成（{} 个）", files.size());
  }

  // Overrides.
  task.StartStep(7);
  auto folder = atomicfile::ServerFolder::Open(dir);
  if (!folder) return Fail(folder.error());
  OverrideSink sink{ctx, *folder, {}, {}, {}, {}};
  auto st = modpack::ExtractOverrides(
      pack_in, dir,
      [&](const std::string& rel, modpack::EntryStream& in) { return sink.Write(rel, in); }, ctx,
      &sink.repeated);
  if (!st) {
    // A cancel is passed on as it is, without the words about override files around it.
    if (auto c = ctx.Err(); !c) return c;
    return Fail(Wrap("应用整合包覆盖文件失败: ", st.error()));
  }
  if (!sink.refused.empty()) {
    task.Logf(
        "整合包覆盖文件夹里的这些文件没有采用（由 Quarvane 自己生成，或者名字写不成普通文件）：{}",
        ShortNames(sink.refused, 8));
  }
  if (!sink.twins.empty()) {
    task.Logf(
        "整合包覆盖文件夹里的这些文件和前面的文件只差大小写，在 Windows "
        "上是同一个文件，用的是后面这个：{}",
        ShortNames(sink.twins, 8));
  }
  if (!sink.repeated.empty()) {
    task.Logf(
        "整合包覆盖文件夹里的这些文件出现了不止一次（同一个名字存了两遍），用的是前面那个：{}",
        ShortNames(sink.repeated, 8));
  }
  // The pack may have brought its own server.properties. A level name that fails the check ends
  // the import here, before the server can be started with it.
  if (auto [text, ok] = CheckLevelName(dir); !ok) {
    return Fail(BadRequest(LevelNameOutside("整合包覆盖文件里的 server.properties ", text)));
  }
  // The result tells an error apart from a plain yes or no; the note is logged only when RCON was
  // on and has now been switched off.
  if (auto off = SwitchOffForeignRcon(dir / "server.properties"); !off) {
    return Fail(Wrap("关闭整合包带来的 RCON 失败: ", off.error()));
  } else if (*off) {
    task.Log(
        "整合包的 server.properties 开着 RCON（远程控制台），密码是整合包自带的，用这个整合包的人都知道，"
        "已经先关掉。要用的话到「设置 → 全部配置」里换一个密码再打开");
  }

  std::vector<modpack::PendingFile> pending;
  std::vector<std::pair<std::string, std::string>> kept;
  std::vector<modpack::PendingFile> taken;
  {
    std::lock_guard l(job_mu);
    taken.swap(job);
  }
  for (auto& p : taken) {
    // Downloads with a refused path are dropped without a word. A CurseForge file stays, because
    // its path may be the placeholder from CFPendingOf, and the user still has to hear of it.
    if (p.reason != "cf" && !OverrideAllowed(p.path)) continue;
    if (p.reason != "cf" || OverrideAllowed(p.path)) {
      // A lookup that fails counts as a file being there, just like one that finds something, so
      // nothing is copied over a place that cannot be examined.
      if (auto there = folder->Stat(p.path, false); !there || there->has_value()) {
        kept.emplace_back(p.path, "整合包覆盖文件夹");
        continue;
      }
    }
    fs::path local = FindLocalFile(req.local_source, p.path);
    if (!local.empty() && OverrideAllowed(p.path)) {
      auto cs = CopyLocalFile(ctx, local, *folder, p.path, false);
      if (cs) {
        kept.emplace_back(p.path, "本地来源文件夹");
        continue;
      }
      // Only a cancel ends the import here; with any other error the file stays pending and the
      // user can settle it later.
      if (auto c = ctx.Err(); !c) return c;
      task.Logf("⚠ 本地继承 {} 失败: {}", p.path, cs.error().message);
    }
    pending.push_back(p);
  }
  // The override files may have brought their own copies of the official logging
  // configuration; the ones the server's flags name are fetched again and checked.
  {
    auto jvm = inst.SettingsSnapshot().extra_jvm;
    for (auto [flag, file] : {std::pair{kLog4jConf112, kLog4jFile112},
                              std::pair{kLog4jConf17, kLog4jFile17}}) {
      // Only a configuration that the server's JVM flags name is fetched; a failed fetch is logged
      // and the import goes on.
      if (std::find(jvm.begin(), jvm.end(), flag) == jvm.end()) continue;
      if (auto st = FetchLog4jXML(ctx, dir, file, creator_.options().log4j); !st) {
        task.Logf(
            "⚠ 没能确认 log4j 防护配置是官方的那一份{}。联网以后可以删掉服务器文件夹里的 {} "
            "再重新导入",
            Bracketed(st.error().message), file);
      }
    }
  }
  FinishImportPack(task, inst, pack_in.name, std::move(pending), kept);
  return Ok();
}

// Turns the outcome of ApplyModpack into what the user sees: warnings on the task, the list of
// pending items in memory and the same list in the server folder, so that it can be worked through
// after a restart as well.
void Importer::FinishImportPack(tasks::Task& task, Instance& inst, const std::string& pack_name,
                                std::vector<modpack::PendingFile> pending,
                                const std::vector<std::pair<std::string, std::string>>& kept) {
  if (!kept.empty()) {
    std::vector<tasks::WarnItem> items;
    for (auto& [p, src] : kept) items.push_back({fmt::format("{}（来自{}，未校验）", p, src), ""});
    task.AddWarning(
        "import-kept", fmt::format("按原样保留 {} 个文件", kept.size()),
        "这些文件没有从网上下载，用的是整合包覆盖文件夹或本地来源文件夹里已有的那份，内容没有校验"
        "（魔改的模组因此能原样保留）。",
        items);
    task.Logf("✔ 按原样保留 {} 个文件（整合包覆盖文件夹 / 本地来源文件夹）", kept.size());
  }
  std::vector<tasks::PendingItem> items;
  for (auto& p : pending) {
    tasks::PendingItem it;
    it.path = p.path;
    it.reason = p.reason;
    it.size = p.size;
    it.note = modpack::PendingNote(p.reason);
    // The general note for the reason gives way to the file's own note, and for "hash" a fixed
    // text replaces both.
    if (!p.note.empty()) it.note = p.note;
    if (p.reason == "hash")
      it.note = "下载的内容对不上整合包给的校验值，没有采用；可以保留本地已有文件或手动指定一份";
    // Only this reason carries addresses, since the user can settle it by confirming the host. For
    // the others urls stays empty, and PendingOptions is told so.
    if (p.reason == "host") {
      it.host = Join(dl::HostOf(p.urls), " ");
      it.urls = p.urls;
      it.sha1 = p.sha1;
    }
    it.options = PendingOptions(p.reason, !it.urls.empty(), false);
    // Counted before the item is added, so the IDs run p1, p2, p3 in list order.
    it.id = fmt::format("p{}", items.size() + 1);
    items.push_back(std::move(it));
  }
  auto s = inst.SettingsSnapshot();
  if (!items.empty()) {
    task.SetPending(items);
    {
      std::lock_guard l(pend_mu_);
      // A server's name can be given again to another one after it is deleted; the creation time
      // beside it tells them apart.
      pending_inst_[task.ID()] = Ref{inst.Name(), s.created_at};
    }
    task.SetWarning("import-pending", fmt::format("{} 个文件待处理", items.size()),
                    kPendingWarnNote, {});
    PendingList list;
    list.pack = pack_name;
    list.at = std::chrono::system_clock::now();
    for (auto& it : items) list.items.push_back({it, false});
    // A list that cannot be saved does not fail the import, as the items are still held by the
    // task for this run.
    if (auto st = WritePendingList(inst.Dir(), list); !st) {
      task.Logf(
          "⚠ "
          "没装上的文件的清单没能存进服务器文件夹（{}"
          "）：这次运行里还能在这一页处理，程序重开以后就找不到了",
          st.error().message);
    }
  }
  auto [high, names] = JavaRequiredBy(inst.Dir(), s.java_major);
  // With Java 17 and a jar that needs 21 this warns. An unset version of 0 would make each jar
  // with a requirement look too new, so it gives no warning.
  if (s.java_major > 0 && s.java_major < high) {
    std::vector<tasks::WarnItem> wi;
    for (auto& n : names) wi.push_back({n, ""});
    task.AddWarning("java-req",
                    fmt::format("有模组要求 Java {}，这台服务器现在是 Java {}", high, s.java_major),
                    "这只是提醒，不影响导入结果。装着这样的模组启动可能失败或部分功能不工作；要换的"
                    "话到「设置 → "
                    "启动与内存」里选（Quarvane 可以自动下载便携版），也可以先保持现状。",
                    wi);
  }
  task.Logf("整合包导入完成 ✔（{} 个文件待处理{}；如需正版验证等设置请到「设置 → 常用」调整）",
            items.size(),
            kept.empty() ? std::string() : fmt::format("，按原样保留 {} 个", kept.size()));
}

}  // namespace qv::inst
