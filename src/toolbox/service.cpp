// The toolbox service: its folders, the download cache of generated files, the extra copy into a
// folder of the host, safe file-name stems and the stored modpack draft.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/ascii.h"
#include "app/datadir.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/fault.h"
#include "atomicfile/nofollow.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "base/utf8.h"
#include "platform/fs.h"
#include "toolbox/toolbox.h"
#include "winname/winname.h"

namespace qv::toolbox {

namespace {

// Keeps generated files in a cache folder as pairs, id.bin and id.meta.json, mirrored in memory by
// a map and a list ordered from oldest to newest. The constructor settles the folders and rebuilds
// that state from disk. SaveArtifact moves a finished file to a fresh id, writes its record and
// only then enters it under dl_mu_, where eviction also runs; GetDownload reads the same map.
// KeepPack makes the host copy before it hands the pack to SaveArtifact. The modpack draft is
// separate: one JSON file, with draft_mu_ held from the read to the write.
std::string Dump(const ojson& j, int indent = -1) {
  // Text that is not valid UTF-8 is written with replacement characters, where the default handler
  // would throw. An indent of -1 gives a single line.
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string TrimBlank(std::string_view s) { return std::string(TrimSpace(s)); }

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    utf8::DecodeOrReplace(s, i, &len);
    i += len;
    ++n;
  }
  return n;
}

// RFC 3339 back into a time point; nullopt when it does not read.
std::optional<Clock::time_point> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (s.size() < 20) return std::nullopt;
  if (std::sscanf(std::string(s.substr(0, 19)).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h,
                  &mi, &se) != 6)
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t ns = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits after the ninth are read but dropped, and a shorter fraction is padded below: .25
      // gives 25 with two digits, then seven zeros make it 250000000 ns.
      if (digits < 9) ns = ns * 10 + (s[i] - '0'), ++digits;
      ++i;
    }
    while (digits++ < 9) ns *= 10;
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 <= s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(std::string(s.substr(i + 1, 5)).c_str(), "%2d:%2d", &oh, &om) != 2)
      return std::nullopt;
    // The offset is what local time is ahead of UTC, so it is subtracted below: +08:00 gives
    // 28800, and 10:00:00+08:00 becomes 02:00:00 UTC.
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  time_t t = UtcSeconds(y, mo, d, h, mi, se) - off;
  return Clock::from_time_t(t) + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

ojson ToJson(const DownloadEntry& e) {
  ojson j = ojson::object();
  j["id"] = e.id;
  j["fileName"] = e.file_name;
  j["path"] = e.path.string();
  j["size"] = e.size;
  j["sha1"] = e.sha1;
  j["at"] = FormatRFC3339(e.at);
  return j;
}

// A missing field takes its default, but a missing or unreadable time rejects the record, because
// eviction goes by age. A field of the wrong type makes value() throw, which also rejects it. The
// id is not checked here; the loader does that with ValidDownloadID.
std::optional<DownloadEntry> DownloadEntryFrom(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  DownloadEntry e;
  try {
    e.id = j.value("id", "");
    e.file_name = j.value("fileName", "");
    e.path = j.value("path", "");
    e.size = j.value("size", std::int64_t{0});
    e.sha1 = j.value("sha1", "");
    auto at = ParseRFC3339(j.value("at", ""));
    if (!at) return std::nullopt;
    e.at = *at;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return e;
}

// Matches what NewDownloadID makes: 12 random bytes as 24 lowercase hex digits. An id that passes
// holds no slash or dot, so it can be joined into a file name as it is.
bool ValidDownloadID(std::string_view id) {
  if (id.size() != 24) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ReadDraftLocked looks these keys up by name, so a renamed key must change in both places or the
// stored value is lost.
ojson ToJson(const DraftConfig& d) {
  ojson j = ojson::object();
  j["name"] = d.name;
  j["versionId"] = d.version_id;
  j["summary"] = d.summary;
  j["core"] = d.core;
  j["mc"] = d.mc;
  j["loaderVersion"] = d.loader_version;
  j["includeConfig"] = d.include_config;
  return j;
}

std::string Sha1Hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha1(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

std::string StampNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Turns free text into a file name without its extension: "a/b: c." becomes "a-b- c". A result
// that is empty or fails winname::OK, alone or with .zip added, gives the fallback, which is
// returned unchecked and so must already be a usable name.
std::string SafeFileStem(std::string_view text, std::string_view fallback) {
  std::string in = TrimBlank(text), s;
  // Going byte by byte is enough for UTF-8, since the bytes of a longer character are all 0x80 or
  // above and match none of the replaced ones.
  for (char c : in) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos)
      s += '-';
    else
      s += c;
  }
  auto trim_dots = [](std::string& v, bool left) {
    auto bad = [](char c) { return c == '.' || c == ' '; };
    if (left)
      while (!v.empty() && bad(v.front())) v.erase(v.begin());
    while (!v.empty() && bad(v.back())) v.pop_back();
  };
  trim_dots(s, true);
  auto ok = [](const std::string& v) {
    return !v.empty() && winname::OK(v) && winname::OK(v + ".zip");
  };
  if (ok(s)) {
    if (CodePoints(s) <= 64) return s;
    std::size_t i = 0;
    for (int n = 0; n < 64 && i < s.size(); ++n) {
      std::size_t len = 1;
      utf8::DecodeOrReplace(s, i, &len);
      i += len;
    }
    // The cut falls after 64 whole characters, never inside one. It may leave a dot or space at
    // the new end, so the end is trimmed and the name checked again.
    std::string cut = s.substr(0, i);
    trim_dots(cut, false);
    if (ok(cut)) return cut;
  }
  return std::string(fallback);
}

// ---------------------------------------------------------------------------------------------
// The service and its cache

Service::Service(ServerLookup servers, modcart::Service* cart, fs::path data_dir,
                 fs::path cache_dir)
    : servers_(std::move(servers)), cart_(cart), data_dir_(std::move(data_dir)),
      cache_dir_(std::move(cache_dir)) {
  // A folder given by the caller wins. Both may stay empty when the program has none; the draft
  // then reads as defaults and changes to it are not stored.
  if (data_dir_.empty() && !app::DataDir().empty()) data_dir_ = app::DataDir() / "data" / "toolbox";
  if (cache_dir_.empty() && !app::CacheDir().empty()) cache_dir_ = app::CacheDir() / "toolbox";
  LoadCachedDownloads();
}

// Runs from the constructor, before another thread can hold the object, and so takes no lock.
// Records are loaded first, then the limits applied, and packs without an entry are removed last;
// an earlier sweep would delete every pack, as the map is still empty.
void Service::LoadCachedDownloads() {
  fs::path dir = DownloadsDir();
  if (dir.empty()) return;
  // Nothing cached yet: the folder is made with the first pack.
  auto parent = atomicfile::KeptAt(dir.parent_path());
  if (!parent) return;
  if (auto there = parent->Entry(dir.filename().string()); !there || !*there) return;
  auto folder = OwnCacheFolder(dir);
  if (!folder) {
    log::Printf("下载缓存文件夹 {} 用不了：{}", dir.string(), folder.error().message);
    return;
  }
  // Each file is judged where it is used: one another user could change refuses its own
  // download, and only that one.
  std::vector<std::string> names;
  // If the listing fails, names stays empty: the cache starts with no entries and the sweep at the
  // end removes nothing.
  if (auto listed = folder->List("", /*judge_each=*/false)) {
    for (const auto& e : *listed) {
      if (e.kind == atomicfile::EntryKind::kFile) names.push_back(e.name);
    }
  }
  // Kept from a build that left them readable to others: what a person made is theirs alone.
  const auto close_up = [&](const std::string& name) {
    if (auto fd = folder->OpenRegular(name, O_RDONLY)) {
      (void)::fchmod(*fd, 0600);
      ::close(*fd);
    }
  };
  for (const auto& n : names) {
    if (!n.ends_with(".meta.json")) continue;
    auto read = folder->Read(n, kJsonStoredMax);
    if (!read) continue;
    auto j = ParseJsonOrDiscarded(*read, kJsonStoredMax);
    auto e = DownloadEntryFrom(j);
    // The id comes from the record's text and not from its file name, so two records can carry the
    // same one. The first listed wins, which keeps each id once in dl_order_.
    if (!e || !ValidDownloadID(e->id) || dl_map_.contains(e->id)) continue;
    const std::string bin = e->id + ".bin";
    auto at = folder->Entry(bin);
    if (!at || !*at || (*at)->kind != atomicfile::EntryKind::kFile) continue;
    // Path and size are taken from the folder as it stands now, so a record stays usable after the
    // cache folder has moved.
    e->path = dir / bin;
    e->size = (*at)->size;
    close_up(bin);
    close_up(n);
    dl_order_.push_back(e->id);
    dl_map_[e->id] = *e;
  }
  // The listing is not in order of age, and EvictLocked takes the front of the list as the oldest.
  std::stable_sort(dl_order_.begin(), dl_order_.end(), [&](const std::string& a, const std::string& b) {
    return dl_map_[a].at < dl_map_[b].at;
  });
  EvictLocked();
  for (const auto& n : names) {
    // Only the cache's own names: a pack whose record never came, or one evicted.
    if (!n.ends_with(".bin") || !ValidDownloadID(n.substr(0, n.size() - 4))) continue;
    if (dl_map_.contains(n.substr(0, n.size() - 4))) continue;
    (void)folder->Remove(n);
  }
}

// The caller holds dl_mu_, except during construction. The oldest entries go until both limits are
// met, but the last one stays even if it alone is over the byte limit, so a pack just saved can
// still be fetched. With sizes 3, 4 and 5 and a limit of 8, the total of 12 falls to 9 and then to
// 5.
void Service::EvictLocked() {
  std::int64_t total = 0;
  for (const auto& id : dl_order_) total += dl_map_[id].size;
  std::optional<atomicfile::KeptFolder> folder;
  while (dl_order_.size() > 1 && (dl_order_.size() > kMaxCacheEntries || total > kMaxCacheBytes)) {
    std::string id = dl_order_.front();
    dl_order_.erase(dl_order_.begin());
    auto it = dl_map_.find(id);
    if (it != dl_map_.end()) {
      total -= it->second.size;
      dl_map_.erase(it);
    }
    // Opened only once something has to go. If that fails, the entry has already left the list and
    // the map, so the loop still comes to its end.
    if (!folder) {
      auto opened = atomicfile::KeptAt(DownloadsDir());
      if (!opened) continue;
      folder = std::move(*opened);
    }
    (void)folder->Remove(id + ".bin");
    (void)folder->Remove(id + ".meta.json");
  }
}

Result<DownloadEntry> Service::SaveArtifact(const std::string& file_name, const std::string& bytes,
                                            const std::string& sha1) {
  auto file = CacheFile::Create(DownloadsDir());
  if (!file) return Fail(file.error());
  atomicfile::NamedFdWriter out(file->fd(), file->path(), bytes.size());
  // On this return the destructor of CacheFile closes and removes the partly written file.
  if (auto w = out.Write(bytes); w.err) return Fail(Wrap("写入缓存文件失败：", *w.err, 400));
  return SaveArtifact(file_name, *file, sha1);
}

// The order matters: the data is flushed to disk, the file gets its lasting name, the record is
// written, and the entry appears in memory last. After a crash between the rename and the record,
// the next load finds a pack without a record and removes it. A file that was closed before is
// accepted, since Close then just returns Ok.
Result<DownloadEntry> Service::SaveArtifact(const std::string& file_name, CacheFile& file,
                                            const std::string& sha1) {
  if (auto st = file.Close(); !st) return Fail(st.error());
  const atomicfile::KeptFolder& folder = file.folder();
  auto at = folder.Entry(file.name());
  if (!at) return Fail(Wrap("写入缓存文件失败：", at.error(), 400));
  if (!*at) return Fail(Wrap("写入缓存文件失败：", atomicfile::WriteFault(ENOENT, file.path()), 400));
  auto id = NewDownloadID();
  if (!id) return Fail(id.error());
  const std::string bin = *id + ".bin";
  if (auto r = folder.Rename(file.name(), bin); !r)
    return Fail(Wrap("写入缓存文件失败：", r.error(), 400));
  // The clean-up in CacheFile goes by the working name, which is gone after the rename, so a
  // failure from here on has to remove the pack itself.
  file.Forget();
  DownloadEntry e{*id, file_name, folder.PathOf(bin), (*at)->size, sha1, now()};
  if (auto w = folder.Write(*id + ".meta.json", Dump(ToJson(e)), 0600); !w) {
    (void)folder.Remove(bin);
    return Fail(Wrap("写入缓存文件失败：", w.error(), 400));
  }
  // Both files exist by now, so GetDownload cannot see an entry that is still being written. The
  // new id goes to the end of the list, where eviction spares it.
  std::lock_guard lock(dl_mu_);
  dl_map_[*id] = e;
  dl_order_.push_back(*id);
  EvictLocked();
  return e;
}

Result<DownloadEntry> Service::GetDownload(std::string_view raw) {
  std::string id = TrimBlank(raw);
  for (auto& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!ValidDownloadID(id)) return Fail(ErrNotFound("下载编号不对"));
  DownloadEntry e;
  {
    // The entry is copied so that the file is checked without the lock. Eviction may remove the
    // file in between, which then gives the message that it is gone.
    std::lock_guard lock(dl_mu_);
    auto it = dl_map_.find(id);
    if (it == dl_map_.end()) return Fail(ErrNotFound("这个下载已经过期或不存在，请重新生成"));
    e = it->second;
  }
  // Judged as it is handed out: a file another user could change is refused in the door's words.
  const auto gone = [] { return Fail(ErrNotFound("缓存里的生成文件已经不在了，请重新生成")); };
  auto folder = atomicfile::KeptAt(e.path.parent_path());
  if (!folder) return folder.error().Is(atomicfile::kCodeNotOwn) ? Fail(folder.error()) : gone();
  // Opened only to learn whether the file can be handed out now; the caller gets the entry with
  // its path, not this descriptor.
  auto fd = folder->OpenRegular(e.path.filename().string(), O_RDONLY);
  if (!fd) return fd.error().Is(atomicfile::kCodeNotOwn) ? Fail(fd.error()) : gone();
  ::close(*fd);
  return e;
}

// An empty folder is not an error: the empty path tells CopyToHostDir and KeepPack that no copy is
// wanted.
Result<fs::path> Service::HostDestination(std::string_view raw, const std::string& file_name) {
  std::string dir = TrimBlank(raw);
  if (dir.empty()) return fs::path();
  fs::path p(dir);
  if (!p.is_absolute())
    return Fail(ErrBadRequest("保存文件夹要写完整路径（比如 /home/me/整合包），或者点「浏览…」选"));
  // Works on the text alone: /home/me/../x becomes /home/x without a look at the disk. The stat
  // below follows links, so a link to a folder is accepted.
  p = p.lexically_normal();
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(ErrBadRequest("指定的保存文件夹不存在"));
    return Fail(ErrBadRequest("指定的保存文件夹打不开"));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(ErrBadRequest("指定的保存位置不是文件夹"));
  if (!winname::OK(file_name)) return Fail(ErrBadRequest("生成文件名不合规"));
  return p / file_name;
}

namespace {

// Written beside the destination and moved over it, so a link standing at the name is replaced,
// never followed.
Status CopyToHost(const fs::path& dest, atomicfile::Reader& from) {
  if (auto w = atomicfile::CopyWith(dest, from, 0644, nullptr); !w)
    return Fail(Wrap("保存到指定文件夹失败：", w.error(), 400));
  return Ok();
}

}  // namespace

Result<std::string> Service::CopyToHostDir(std::string_view raw, const std::string& file_name,
                                           const std::string& bytes) {
  auto dest = HostDestination(raw, file_name);
  if (!dest) return Fail(dest.error());
  if (dest->empty()) return std::string();
  atomicfile::BytesReader from(bytes);
  if (auto st = CopyToHost(*dest, from); !st) return Fail(st.error());
  return dest->string();
}

// Call it after PackFile::Finish has succeeded, since that writes the end of the archive and sets
// the hash. The host copy comes first because SaveArtifact renames the file and the working name
// used here would no longer be found. If the copy fails, nothing is entered in the cache.
Result<Service::Kept> Service::KeepPack(PackFile& pack, const std::string& file_name,
                                        const fs::path& host) {
  CacheFile& file = pack.File();
  Kept k;
  if (!host.empty()) {
    // Finish has closed the writing descriptor, so the pack is opened anew by name and read from
    // its start.
    auto opened = file.folder().OpenRegular(file.name(), O_RDONLY);
    if (!opened) return Fail(Wrap("保存到指定文件夹失败：", opened.error(), 400));
    const int fd = *opened;
    atomicfile::FdReader from(fd);
    Status st = CopyToHost(host, from);
    ::close(fd);
    if (!st) return Fail(st.error());
    k.saved_path = host.string();
  }
  auto e = SaveArtifact(file_name, file, pack.Sha1());
  if (!e) return Fail(e.error());
  k.entry = *e;
  return k;
}

// ---------------------------------------------------------------------------------------------
// The draft

namespace {

DraftConfig Defaults() { return DraftConfig{}; }

constexpr std::string_view kDraftName = "mrpack-draft.json";

}  // namespace

// The caller holds draft_mu_. A missing folder or file means there is no draft yet and gives the
// defaults, as does text that is not a JSON object or has a field of the wrong type. A draft that
// exists but cannot be read is an error, so that PatchMrpackDraft does not write defaults over it.
Result<DraftConfig> Service::ReadDraftLocked() {
  if (data_dir_.empty()) return Defaults();
  auto unreadable = [](const std::string& why) {
    return Fail(Plain("读不出存好的整合包草稿" + Bracketed(why)));
  };
  auto folder = atomicfile::KeptAt(data_dir_);
  if (!folder) {
    if (platform::ErrnoOf(folder.error()) == ENOENT) return Defaults();
    return unreadable(folder.error().message);
  }
  // A link, a folder or a pipe at the name is refused with its reason, never followed or
  // waited on; the draft is not saved over it.
  auto read = folder->Read(kDraftName, kJsonStoredMax);
  if (!read) {
    if (read.error().Is(qv::code::kNotFound)) return Defaults();
    return unreadable(read.error().message);
  }
  auto j = ParseJsonOrDiscarded(*read, kJsonStoredMax);
  DraftConfig d = Defaults();
  if (!j.is_object()) return d;
  try {
    auto str = [&](const char* k, std::string& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    // Filled apart from d, so that a wrong type halfway through returns the plain defaults and not
    // a mix of both.
    DraftConfig r;
    r.name.clear(), r.version_id.clear(), r.core.clear(), r.mc.clear();
    str("name", r.name);
    str("versionId", r.version_id);
    str("summary", r.summary);
    str("core", r.core);
    str("mc", r.mc);
    str("loaderVersion", r.loader_version);
    if (auto it = j.find("includeConfig"); it != j.end() && !it->is_null())
      r.include_config = it->get<bool>();
    // These four never read back empty: a name stored as "" returns as the default name. An empty
    // summary or loader version is kept as stored.
    if (r.name.empty()) r.name = d.name;
    if (r.version_id.empty()) r.version_id = d.version_id;
    if (r.core.empty()) r.core = d.core;
    if (r.mc.empty()) r.mc = d.mc;
    return r;
  } catch (const std::exception&) {
    return d;
  }
}

Result<DraftConfig> Service::ReadMrpackDraft() {
  std::lock_guard lock(draft_mu_);
  return ReadDraftLocked();
}

// Hides a read error behind the defaults; a caller that must tell an unreadable draft from a
// missing one needs ReadMrpackDraft.
DraftConfig Service::GetMrpackDraft() {
  auto d = ReadMrpackDraft();
  return d ? *d : Defaults();
}

Result<DraftConfig> Service::PatchMrpackDraft(const DraftPatch& patch) {
  // Held from the read to the write, so that of two patches at once the second builds on the first
  // and neither is lost.
  std::lock_guard lock(draft_mu_);
  auto cur = ReadDraftLocked();
  if (!cur) return Fail(Error(500, cur.error().message + "，这次的改动没有保存"));
  DraftConfig d = *cur;
  // A field that is not set in the patch keeps its stored value; one set to an empty string is a
  // real change.
  if (patch.name) d.name = *patch.name;
  if (patch.version_id) d.version_id = *patch.version_id;
  if (patch.summary) d.summary = *patch.summary;
  if (patch.core) d.core = *patch.core;
  if (patch.mc) d.mc = *patch.mc;
  if (patch.loader_version) d.loader_version = *patch.loader_version;
  if (patch.include_config) d.include_config = *patch.include_config;
  for (auto* s : {&d.name, &d.version_id, &d.summary, &d.core, &d.mc, &d.loader_version})
    *s = TrimBlank(*s);
  // Counted in characters after trimming, not in bytes: a name of 100 Chinese characters takes 300
  // bytes and still fits.
  if (CodePoints(d.name) > 100 || CodePoints(d.version_id) > 50 || CodePoints(d.summary) > 300)
    return Fail(ErrBadRequest("整合包名称、版本号或简介太长"));
  if (data_dir_.empty()) return d;
  auto folder = atomicfile::KeptAt(data_dir_, /*make=*/true);
  if (!folder) {
    // An errno is turned into a fault that concerns the folder. The not-own refusal is left out of
    // this, so its own message reaches the user.
    if (int err = platform::ErrnoOf(folder.error()); err && !folder.error().Is(atomicfile::kCodeNotOwn))
      return Fail(atomicfile::FolderFault(err, data_dir_));
    return Fail(Wrap("保存草稿失败：", folder.error(), 400));
  }
  if (auto st = folder->Write(kDraftName, Dump(ToJson(d), 2), 0644); !st)
    return Fail(Wrap("保存草稿失败：", st.error(), 400));
  return d;
}

}  // namespace qv::toolbox
