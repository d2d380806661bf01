// Scans, their owners and lifetimes, the uploads they hold, and the sweep.
#include "base/syswords.h"
#include "worldimport/service.h"

#include <fmt/format.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "app/datadir.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/ownfolder.h"
#include "atomicfile/pathlock.h"
#include "inst/manager.h"
#include "inst/realpath.h"
#include "platform/fs.h"
#include "worldimport/service_impl.h"

namespace qv::worldimport {

namespace fs = std::filesystem;

fs::path UploadDir() { return app::CacheDir() / "worldimport" / "uploads"; }

namespace {

// The uploads lying in the upload folder, by the names the upload route writes. A link at the
// folder's name is not ours to look behind: what lies there is the person's.
std::vector<fs::path> OwnUploads() {
  std::vector<fs::path> out;
  const fs::path dir = UploadDir();
  auto parent = atomicfile::KeptAt(dir.parent_path());
  if (!parent) return out;
  auto at = parent->Entry(dir.filename().string());
  // Entry is asked for the kind before Within opens the folder, so a link or plain file at that
  // name ends here. Any failure gives an empty list as well, which makes the callers remove
  // nothing.
  if (!at || !*at || (*at)->kind != atomicfile::EntryKind::kDir) return out;
  auto folder = parent->Within(dir.filename().string());
  if (!folder) return out;
  // Each upload is judged where it is used: one another user could change refuses only that.
  auto entries = folder->List("", /*judge_each=*/false);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (kUploadName.Matches(e.name) && e.kind == atomicfile::EntryKind::kFile) {
      out.push_back(dir / e.name);
    }
  }
  return out;
}

// The upload folder that holds `p`, through the data folder's door.
Result<atomicfile::KeptFolder> UploadsOf(const fs::path& p) {
  return atomicfile::KeptAt(p.parent_path());
}

}  // namespace

std::string NewID(std::string_view prefix) {
  // Nine bytes print as 18 hex digits, so NewID("s") is 19 characters long.
  unsigned char b[9];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source never fails on Linux; a clock-seeded value still keeps ids apart.
    auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    // The shift grows by 7 for each byte and ends at 56, which stays below the width of a 64-bit
    // count.
    for (size_t i = 0; i < sizeof b; ++i) b[i] = static_cast<unsigned char>(t >> (i * 7));
  }
  std::string out(prefix);
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

Error ErrCancelled() { return Error(499, "已取消，没有替换任何文件").WithCode(kErrCancelled); }

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F would give where char is signed.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Purely textual: "/srv/./World" and "/srv/world" share a key, but a link and its target do not,
// since the disk is not asked.
std::string ActiveKey(const fs::path& p) { return Lower(p.lexically_normal().string()); }

// A status of 0 keeps the cause's own status. The cause's message and code are copied out before
// it is moved into the shared pointer, so the order of these lines matters.
Error WithSuffix(const std::string& prefix, Error cause, const std::string& suffix, int status) {
  Error e(status ? status : cause.status, prefix + cause.message + suffix);
  e.code = cause.code;
  e.cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

Service::Service(inst::Manager& m) : m_(m) {
  order = ManifestOrder;
  now = [] { return std::chrono::system_clock::now(); };
  // Both callbacks hold this service's address, so the destructor takes them back before anything
  // else is torn down.
  m_.SetWorldPlacer(
      [this](const Context& ctx, tasks::Task& task, const std::string& owner,
             const std::string& plan, const fs::path& dir) {
        return PlaceForCreate(ctx, task, owner, plan, dir);
      },
      [this](const std::string& owner, const std::string& plan) { ReleaseCreate(owner, plan); });
}

Service::~Service() {
  m_.SetWorldPlacer(nullptr, nullptr);
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
  std::vector<Worker> ts;
  {
    // The workers are moved out under the lock but joined after it is let go. A task still running
    // may call Spawn, which needs this lock to see closed_ and return; joining with the lock held
    // would block both.
    std::lock_guard l(threads_mu_);
    closed_ = true;
    ts = std::move(threads_);
  }
  for (auto& t : ts) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Runs fn on a thread of its own that the destructor joins. Once closed_ is set the call does
// nothing, and the caller is not told. An exception leaving fn would end the process, so fn has to
// handle its own.
void Service::Spawn(std::function<void()> fn) {
  std::lock_guard l(threads_mu_);
  if (closed_) return;
  // Erasing a Worker joins its thread. The done flag is set as the thread's last step, so that
  // join waits for next to nothing, and finished threads don't pile up until shutdown.
  std::erase_if(threads_, [](Worker& w) { return w.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({done, std::jthread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      })});
}

// ---------------------------------------------------------------------------------------------
// Scans

Result<Scan> Service::ScanPathCtx(const Context& ctx, const std::string& owner,
                                  const std::string& path) {
  std::string p = path;
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.front()))) p.erase(p.begin());
  while (!p.empty() && std::isspace(static_cast<unsigned char>(p.back()))) p.pop_back();
  // Normalising settles dots before the check, and the loop below takes off a trailing slash,
  // which would leave filename() empty: "/a/b/../c/" becomes "/a/c" with the display name "c". For
  // "/" itself the whole path is shown instead.
  fs::path clean = fs::path(p).lexically_normal();
  if (p.empty() || !clean.is_absolute()) return Fail(BadRequest("请选一个完整的路径"));
  std::string s = clean.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  clean = s;
  std::string display = clean.filename().string();
  if (display.empty()) display = s;
  return DoScan(ctx, owner, clean, display, false);
}

Result<Scan> Service::ScanUploadCtx(const Context& ctx, const std::string& owner,
                                    const std::string& file, const std::string& name) {
  fs::path clean = fs::path(file).lexically_normal();
  // The file must lie directly in the upload folder. Normalising first means "uploads/../x" is
  // seen with the parent "worldimport" and refused, and "uploads/sub/x" is refused too.
  if (clean.parent_path().string() != UploadDir().lexically_normal().string()) {
    return Fail(BadRequest("文件不在上传文件夹里"));
  }
  return DoScan(ctx, owner, clean, name, true);
}

Result<Scan> Service::DoScan(const Context& ctx, const std::string& owner, const fs::path& p,
                             const std::string& display, bool uploaded) {
  std::string key;
  if (uploaded) {
    // The hold has to come before the Sweep further down. This upload belongs to no kept scan yet,
    // so its count in uploads_ is what keeps the sweep from treating it as a stray.
    auto k = HoldUpload(p);
    if (!k) return Fail(k.error());
    key = *k;
  }
  // Refusals after the hold go through here to give it back; with the last hold the uploaded file
  // is deleted too. If that deletion fails, its text is added to the message. Folder scans have an
  // empty key and skip this.
  auto fail = [&](Error e) -> Result<Scan> {
    if (!key.empty()) {
      if (auto st = ReleaseUpload(key); !st) e.message += "\n" + st.error().message;
    }
    return Fail(std::move(e));
  };
  auto cancelled = [&](const Context& c) { return Wrap("检测已取消：", c.Err().error()); };
  if (ctx.Done()) return fail(cancelled(ctx));
  {
    std::unique_lock l(slot_mu_);
    std::stop_token tok = ctx.token();
    // The wait ends on a free slot, on a stop request or at the context's deadline. False means
    // that no slot was free at that moment, so none was taken and none must be given back.
    bool ok = slot_cv_.wait_until(l, tok, ctx.deadline(), [&] { return slots_free_ > 0; });
    if (!ok) return fail(Error(499, "检测已取消").WithCode(code::kCanceled));
    --slots_free_;
  }
  // Declared after the slot is taken, so that the earlier returns don't hand back one they never
  // had, while each exit below does.
  struct Give {
    Service* s;
    ~Give() {
      {
        std::lock_guard l(s->slot_mu_);
        ++s->slots_free_;
      }
      s->slot_cv_.notify_one();
    }
  } give{this};
  Sweep();
  auto r = ScanPath(ctx, p, CleanText(display, 120), uploaded);
  if (!r) {
    if (r.error().Is(code::kCanceled) || r.error().Is(code::kDeadline))
      return fail(Error(499, "检测已取消").WithCode(code::kCanceled));
    return fail(r.error());
  }
  auto res = std::move(*r);
  // The file list and findings are kept, the open archive is not. Readme opens the source again
  // when it needs content.
  if (res->src) (void)res->src->Close();
  if (ctx.Done()) return fail(cancelled(ctx));
  res->budget = {};
  res->kids.clear();
  res->hints.clear();
  // The kept scan outlives the request, so the request's context is replaced by an empty one.
  res->ctx = Context();
  auto h = std::make_shared<Held>();
  SysTime t = now();
  res->scan.id = NewID("s");
  res->scan.owner = owner;
  res->scan.created_at = inst::FormatTime(t);
  // A scan made at 10:00 is usable until 12:00. GetScan checks the time itself, so an expired scan
  // is refused even before a sweep removes it.
  h->expires = t + std::chrono::hours(2);
  res->scan.expires_at = inst::FormatTime(h->expires);
  h->upload_key = key;
  h->r = std::move(res);
  {
    std::lock_guard l(mu_);
    if (ctx.Done()) return fail(cancelled(ctx));
    scans_[h->r->scan.id] = h;
    return h->r->scan;
  }
}

Result<std::shared_ptr<Service::Held>> Service::GetScan(const std::string& owner,
                                                        const std::string& id) {
  // An unknown id, another owner's scan and a dropped scan get the same answer, so a caller can't
  // learn which ids exist. The returned pointer keeps the record alive, but it takes a pin to keep
  // the uploaded file from being released by a drop.
  std::lock_guard l(mu_);
  auto it = scans_.find(id);
  if (it == scans_.end() || it->second->r->scan.owner != owner || it->second->dropped) {
    return Fail(NotFound("找不到这次检测的结果，可能已经过期，请重新选择地图"));
  }
  if (it->second->expires < now()) return Fail(BadRequest("这次检测的结果已经过期，请重新选择地图"));
  return it->second;
}

namespace {

bool ContainsFold(const std::vector<std::string>& list, const std::string& s) {
  std::string f = Lower(s);
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return Lower(x) == f; });
}

// Every invalid UTF-8 sequence becomes U+FFFD.
std::string FixUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = in[i];
    // The lead byte gives the sequence length; 0 marks a byte that can't start one, such as a
    // stray continuation byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= in.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(in[i + k]) >> 6) == 2;
    if (ok && n > 1) {
      // The mask leaves the payload bits of the lead byte, and each further byte adds six. E4 B8
      // AD has n = 3 and mask 0x0F: 4, then 0x138, then 0x4E2D.
      uint32_t cp = c & (0xFF >> (n + 1));
      for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      static const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
      // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
      // which is below the two-byte minimum of 0x80.
      ok = cp >= min[n] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      // One byte is passed over, not the whole sequence, so a valid character right after a broken
      // lead byte survives. C0 80 therefore gives two marks.
      ++i;
      continue;
    }
    out.append(in.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Source>> Reopen(const Context& ctx, const ScanResult& r) {
  if (r.scan.source.kind == "folder") return OpenFolder(ctx, r.scan.source.path);
  return OpenZip(ctx, r.scan.source.path);
}

Result<std::string> Service::Readme(const std::string& owner, const std::string& scan_id,
                                    const std::string& cand, const std::string& file) {
  auto h = GetScan(owner, scan_id);
  if (!h) return Fail(h.error());
  const ScanResult& r = *(*h)->r;
  auto ci = r.cands.find(cand);
  // Only names the scan listed as this candidate's readme files can be read, so the request can't
  // be used to fetch other files of the source. The index is checked against the list before it is
  // used.
  if (ci == r.cands.end() || ci->second.index >= r.scan.candidates.size() ||
      !ContainsFold(r.scan.candidates[ci->second.index].readme, file)) {
    return Fail(NotFound("没有这份说明"));
  }
  auto src = Reopen(Context(), r);
  if (!src) return Fail(src.error());
  struct Closer {
    Source* s;
    ~Closer() { (void)s->Close(); }
  } closer{src->get()};
  const SourceEntry* e = (*src)->Find(file);
  if (!e) return Fail(NotFound("说明文件不见了"));
  // Files above 262144 bytes, 256 KiB, are refused by ReadSmall rather than cut short.
  auto text = (*src)->ReadSmall(*e, 262144);
  if (!text) return Fail(text.error());
  std::string fixed = FixUTF8(*text);
  std::string out;
  size_t start = 0;
  // The comparison includes the end, so a text that ends in a newline yields one more empty line;
  // the trim below removes it. Line ends of "\r\n" become "\n", and a text of nothing but blanks
  // returns an empty string, not an error.
  while (start <= fixed.size()) {
    size_t nl = fixed.find('\n', start);
    std::string line = fixed.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out += CleanText(line, 400) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  size_t b = out.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  size_t e2 = out.find_last_not_of(" \t\r\n");
  return out.substr(b, e2 - b + 1);
}

// Call with mu_ held. It returns the upload key for the caller to release after unlocking, because
// ReleaseUpload takes mu_ itself. While pins remain, the scan stays in the map marked as dropped,
// the key comes back empty, and the last Unpin finishes the job.
std::string Service::DropLocked(const std::string& id, const std::shared_ptr<Held>& h) {
  h->dropped = true;
  if (h->pins > 0) return {};
  if (auto it = scans_.find(id); it != scans_.end() && it->second == h) scans_.erase(it);
  return h->upload_key;
}

void Service::Discard(const std::string& owner, const std::string& scan_id) {
  std::string key;
  {
    std::lock_guard l(mu_);
    auto it = scans_.find(scan_id);
    if (it == scans_.end() || it->second->r->scan.owner != owner) return;
    // Plans made from this scan go with it, even when a pin keeps the scan itself for now.
    std::erase_if(plans_, [&](const auto& kv) { return kv.second->scan_id == scan_id; });
    auto h = it->second;
    key = DropLocked(scan_id, h);
  }
  if (!key.empty()) (void)ReleaseUpload(key);
}

void Service::Unpin(const std::shared_ptr<Held>& h) {
  std::string key;
  {
    std::lock_guard l(mu_);
    --h->pins;
    // Completes what DropLocked put off. With one pin, Discard marks the scan and leaves it; this
    // call brings pins to 0, erases the entry and releases the upload outside the lock.
    if (h->pins <= 0 && h->dropped) {
      auto it = scans_.find(h->r->scan.id);
      if (it != scans_.end() && it->second == h) scans_.erase(it);
      key = h->upload_key;
    }
  }
  if (!key.empty()) (void)ReleaseUpload(key);
}

// Marks the folder at once and returns the function that clears the mark, which the caller must
// run. The set keeps no count, so one clearing ends the mark for that folder however often it was
// set.
std::function<void()> Service::SetActive(const fs::path& folder) {
  std::string k = ActiveKey(folder);
  {
    std::lock_guard l(mu_);
    active_.insert(k);
  }
  return [this, k] {
    std::lock_guard l(mu_);
    active_.erase(k);
  };
}

bool Service::IsActive(const fs::path& folder) {
  std::lock_guard l(mu_);
  return active_.count(ActiveKey(folder)) > 0;
}

void Service::Sweep() {
  SysTime t = now();
  std::vector<std::string> keys;
  std::vector<std::shared_ptr<Claim>> claims;
  std::set<std::string> live;
  {
    std::lock_guard l(mu_);
    for (auto it = scans_.begin(); it != scans_.end();) {
      auto h = it->second;
      // The iterator moves on first because DropLocked may erase the entry it stood on. Scans
      // already dropped are left to their last Unpin.
      ++it;
      if (h->expires < t && !h->dropped) {
        if (auto k = DropLocked(h->r->scan.id, h); !k.empty()) keys.push_back(k);
      }
    }
    std::erase_if(plans_, [&](const auto& kv) { return kv.second->expires_at < t; });
    for (auto it = claims_.begin(); it != claims_.end();) {
      if (it->second->until < t) {
        claims.push_back(it->second);
        it = claims_.erase(it);
      } else {
        ++it;
      }
    }
    // Collected under the same lock as the drops above, so it names the uploads that remaining
    // scans still need. File names are enough, as OwnUploads lists a single folder.
    for (const auto& [id, h] : scans_) {
      if (h->r->scan.source.uploaded && (h->pins > 0 || !h->dropped)) {
        live.insert(Lower(h->r->scan.source.path.filename().string()));
      }
    }
  }
  // Unpin and ReleaseUpload lock mu_ themselves, so they run after the block has let it go.
  for (auto& c : claims) Unpin(c->r);
  for (auto& k : keys) (void)ReleaseUpload(k);
  std::vector<fs::path> stray;
  for (auto& p : OwnUploads()) {
    if (!live.count(Lower(p.filename().string()))) stray.push_back(p);
  }
  // An upload that has arrived but is not scanned yet looks like a stray, so age decides: a sweep
  // at 12:00 removes strays last modified before 09:00.
  for (auto& p : stray) RemoveUnusedUpload(p, t - std::chrono::hours(3));
}

// ---------------------------------------------------------------------------------------------
// Uploads

Result<std::string> Service::HoldUpload(const fs::path& p) {
  auto real = inst::RealPathStrict(p);
  if (!real) return Fail(real.error());
  // The path lock comes before mu_ here, in ReleaseUpload and in RemoveUnusedUpload; keep that
  // order to avoid a deadlock. RemoveUnusedUpload locks the same resolved path, so it can't delete
  // the file between the opening below and the counting.
  auto unlock = atomicfile::LockPath(*real);
  // Judged as it is taken up: an upload another user could change is refused in the door's words.
  auto folder = UploadsOf(p);
  auto fd = folder ? folder->OpenRegular(p.filename().string(), O_RDONLY)
                   : Result<int>(Fail(folder.error()));
  if (!fd) {
    if (fd.error().Is(atomicfile::kCodeNotOwn)) return Fail(fd.error());
    const int err = platform::ErrnoOf(fd.error());
    return Fail(Error(err == ENOENT ? 404 : 500,
                      fmt::format("{}: {}", p.filename().string(), SystemWords(err))));
  }
  ::close(*fd);
  std::string key = Lower(*real);
  std::lock_guard l(mu_);
  if (!uploads_) uploads_.emplace();
  auto& ref = (*uploads_)[key];
  // The first holder's path is kept for the later removal. Holds through other spellings share the
  // entry, since the key is the resolved path in lower case; each one needs its own ReleaseUpload.
  if (ref.second == 0) ref.first = p;
  ++ref.second;
  return key;
}

Status Service::ReleaseUpload(const std::string& key) {
  fs::path path;
  {
    std::lock_guard l(mu_);
    if (!uploads_) return Ok();
    auto it = uploads_->find(key);
    if (it == uploads_->end()) return Ok();
    path = it->second.first;
  }
  auto unlock = atomicfile::LockPath(path);
  bool gone = false;
  {
    std::lock_guard l(mu_);
    // Looked up a second time because mu_ was free while the path lock was awaited, and another
    // release may have ended the entry by then.
    auto it = uploads_->find(key);
    if (it == uploads_->end()) return Ok();
    if (--it->second.second <= 0) {
      uploads_->erase(it);
      gone = true;
    }
  }
  if (gone) {
    auto folder = UploadsOf(path);
    auto removed = folder ? folder->Remove(path.filename().string())
                          : Result<bool>(Fail(folder.error()));
    // A file that is already gone counts as removed; other failures are reported, though the hold
    // has ended by then.
    if (!removed && platform::ErrnoOf(removed.error()) != ENOENT) {
      return Fail(Wrap("删除上传的文件失败：", removed.error(), 500));
    }
  }
  return Ok();
}

void Service::RemoveUnusedUpload(const fs::path& p, std::optional<SysTime> cutoff) {
  auto real = inst::RealPathStrict(p);
  if (!real) return;
  auto unlock = atomicfile::LockPath(*real);
  {
    std::lock_guard l(mu_);
    // An upload that is held stays, whatever its age.
    if (uploads_ && uploads_->count(Lower(*real))) return;
  }
  auto folder = UploadsOf(p);
  if (!folder) return;
  const std::string name = p.filename().string();
  auto at = folder->Entry(name);
  if (!at || !*at || (*at)->kind == atomicfile::EntryKind::kDir) return;
  if (cutoff) {
    SysTime mt = SysTime(std::chrono::duration_cast<SysTime::duration>(
        std::chrono::nanoseconds((*at)->mtime_ns)));
    // A file modified exactly at the cutoff is kept. Without a cutoff the age is not looked at.
    if (mt >= *cutoff) return;
  }
  (void)folder->Remove(name);
}

void Service::ClearUploads() {
  // With no age limit, even an upload that has just arrived goes if no scan holds it yet.
  for (auto& p : OwnUploads()) RemoveUnusedUpload(p, std::nullopt);
}

}  // namespace qv::worldimport
