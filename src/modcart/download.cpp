// Putting one Modrinth file into a server folder, and reading what the folder already holds.
// A download goes to a temporary file, is verified by SHA-1 and size, and is then placed without
// replacing anything: a name taken in between is left alone and reported as already there.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "atomicfile/keptfolder.h"
#include "atomicfile/pathlock.h"
#include "atomicfile/serverfolder.h"
#include "atomicfile/stream.h"
#include "modcart/modcart.h"
#include "modcart/modrinth.h"
#include "modcart/util.h"
#include "platform/fs.h"
#include "winname/winname.h"

namespace qv::modcart {

namespace {

// Reads from the descriptor's current offset to the end in 64 KiB pieces, so memory use does not
// grow with the file. The caller keeps ownership of the descriptor; `shown` is used just for the
// error text. An empty file is no error and yields the digest of zero bytes.
Result<std::string> SHA1Of(int fd, const std::string& shown) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha1(), nullptr);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the context is freed, because that call may change errno.
      int err = errno;
      EVP_MD_CTX_free(md);
      return Fail(platform::ErrnoError(err, "read " + shown));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  std::string hex;
  // Two lowercase digits per byte, so 0x0a becomes "0a" and the 20 bytes always give 40
  // characters. Callers compare this text directly.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// A refusal of the door worded for a change about to be made.
Error AsWrite(Error e, std::string_view rel) {
  // Errors other than a refusal for leading outside keep their own wording.
  if (!e.Is(atomicfile::kCodeOutside)) return e;
  std::string link(rel);
  if (e.data.is_object() && e.data.contains("link") && e.data["link"].is_string()) {
    // The link named by the error is more exact than the path asked for; `rel` is the fallback
    // when the error data carries no such string.
    link = e.data["link"].get<std::string>();
  }
  return atomicfile::ServerFolder::LeadsOut(link, true);
}

// "mods/a.jar" gives "mods"; a name without a slash gives "", which stands for the server folder
// itself.
std::string ParentOf(std::string_view rel) {
  auto at = rel.rfind('/');
  return at == std::string_view::npos ? std::string() : std::string(rel.substr(0, at));
}

}  // namespace

Result<std::string> FileSHA1(const fs::path& path) {
  // The program's own files lie in the data folder: read through its door.
  auto folder = atomicfile::KeptAt(path.parent_path());
  if (!folder) return Fail(folder.error());
  auto fd = folder->OpenRegular(path.filename().string(), O_RDONLY);
  if (!fd) return Fail(fd.error());
  const atomicfile::Fd held(*fd);
  return SHA1Of(held.Get(), path.string());
}

// Same digest for a path relative to a server folder. Download and Compare use it to tell whether
// a file already there is the expected one.
Result<std::string> FileSHA1(const atomicfile::ServerFolder& sf, std::string_view rel) {
  auto in = sf.OpenRead(rel);
  if (!in) return Fail(in.error());
  return SHA1Of(in->Get(), std::string(rel));
}

Result<std::vector<modinfo::Mod>> ReadJars(const atomicfile::ServerFolder& sf,
                                          const std::string& sub) {
  std::vector<modinfo::Mod> out;
  auto list = sf.List(sub);
  if (!list) {
    // A folder that does not exist yet simply holds no jars; other listing errors are passed on.
    if (list.error().Is(code::kNotFound)) return out;
    return Fail(list.error());
  }
  for (const auto& e : *list) {
    if (e.kind != atomicfile::EntryKind::kFile || !modinfo::IsJar(e.name)) continue;
    // Read hands back a Mod rather than a Result, so one jar cannot end the whole listing.
    out.push_back(modinfo::Read(sf, sub + "/" + e.name));
  }
  // Ordered without regard to case: "b.jar" comes before "C.jar", which plain byte order would
  // reverse. Names equal but for case keep their listing order.
  std::stable_sort(out.begin(), out.end(), [](const modinfo::Mod& a, const modinfo::Mod& b) {
    return Lower(a.file) < Lower(b.file);
  });
  return out;
}

// Returns true when the file was placed, false when the name was already taken, and an error
// otherwise. A plain rename is tried first; just a move across filesystems goes on to the copy.
// The source is gone afterwards whatever the result, so a caller cannot retry with the same
// `from`.
Result<bool> MoveIn(const fs::path& from, const atomicfile::ServerFolder& sf,
                    const std::string& rel) {
  // The program's own file, in the data folder: reached through its door.
  auto own = atomicfile::KeptAt(from.parent_path());
  if (!own) return Fail(own.error());
  const std::string from_name = from.filename().string();
  // Removes the source on each return below. After a successful rename the name no longer exists,
  // which is why the outcome is ignored.
  struct Gone {
    const atomicfile::KeptFolder& in;
    const std::string& name;
    ~Gone() { (void)in.Remove(name); }
  } gone{*own, from_name};
  // Shared by both routes: the direct rename and the rename after a copy. The target is located
  // anew on each call, so a long copy does not end in a folder looked up before it began.
  auto place = [&](int from_dir, const char* from_name) -> Result<bool> {
    auto b = sf.Locate(rel, false);
    if (!b) return Fail(AsWrite(b.error(), rel));
    if (b->name.empty()) return Fail(BadRequest("不能放到服务器文件夹本身"));
    // RENAME_NOREPLACE makes the check and the move one step in the kernel. A file created after
    // the caller's own Stat therefore gives EEXIST and is not overwritten.
    if (::renameat2(from_dir, from_name, b->dir.Get(), b->name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) return false;
      return Fail(platform::ErrnoError(errno, "rename"));
    }
    // Syncing the folder makes the new name survive a power loss. The file already stands in place
    // here, so a failed sync does not turn the result into an error.
    if (auto d = sf.OpenDir(b->dir_rel)) (void)::fsync(d->Get());
    return true;
  };
  auto moved = place(own->RootFd(), from_name.c_str());
  // Success, a taken name and errors other than EXDEV are final.
  if (moved || platform::ErrnoOf(moved.error()) != EXDEV) return moved;
  // Another disk: copied beside the target through the door, then renamed into place.
  const std::string parent = ParentOf(rel);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // In the target's own folder, so that the last step is a rename within one filesystem. The
  // ".copy" ending keeps ScanLocal from counting a leftover as a jar.
  const std::string tmp = (parent.empty() ? "" : parent + "/") +
                          fmt::format(".quarvane-copy-{:016x}.copy", rng());
  auto out = sf.OpenWrite(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  // O_EXCL refuses an existing name, and the guard below is set up after this check, so it cannot
  // delete a file this call did not create.
  if (!out) return Fail(AsWrite(out.error(), tmp));
  struct Drop {
    const atomicfile::ServerFolder& sf;
    const std::string& rel;
    // Set once the rename has taken the temporary name away; until then each return deletes the
    // copy.
    bool keep = false;
    ~Drop() {
      if (!keep) (void)sf.Remove(rel);
    }
  } drop{sf, tmp};
  auto opened = own->OpenRegular(from_name, O_RDONLY);
  if (!opened) return Fail(opened.error());
  const atomicfile::Fd in(*opened);
  atomicfile::FdReader fr(in.Get());
  atomicfile::FdWriter fw(out->Get());
  auto c = atomicfile::Copy(fw, fr);
  if (!c.ok()) return Fail(*c.err);
  // The contents must reach the disk before the final name appears, or a crash could leave that
  // name on an incomplete jar.
  if (::fsync(out->Get()) != 0) return Fail(platform::ErrnoError(errno, "fsync"));
  // Released first so the descriptor is not closed a second time by its holder. The result of
  // close is checked because some filesystems report a failed write there.
  if (::close(out->Release()) != 0) return Fail(platform::ErrnoError(errno, "close"));
  auto a = sf.Locate(tmp, false);
  if (!a) return Fail(a.error());
  auto placed = place(a->dir.Get(), a->name.c_str());
  // When the name was taken, `placed` holds false and the copy still lies there, so both
  // conditions are needed before it is kept.
  if (placed && *placed) drop.keep = true;
  return placed;
}

namespace {

// The name comes from a remote answer and becomes part of a path, so it must be one plain
// component ending in ".jar". "a/b.jar" and ".x.jar" are refused here, while the ending may be in
// upper case.
bool SafeModrinthName(const std::string& n) {
  if (n.empty() || n.find_first_of("\\/:*?\"<>|") != std::string::npos || n[0] == '.') return false;
  for (unsigned char c : n) {
    if (c < 0x20) return false;
  }
  if (!Lower(n).ends_with(".jar") || fs::path(n).filename().string() != n) return false;
  return winname::OK(n);
}

// Scheme and host (without port) of an address; empty scheme when it does not parse.
std::pair<std::string, std::string> SchemeHost(const std::string& url) {
  // Worked example: with the authority "u@Cdn:8443" the user part and the port are cut and "Cdn"
  // is returned. The scheme is lowercased, the host keeps its case.
  auto p = url.find("://");
  if (p == std::string::npos || p == 0) return {};
  std::string scheme = Lower(url.substr(0, p));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  std::string rest = url.substr(p + 3);
  std::string host = rest.substr(0, rest.find_first_of("/?#"));
  // What stands before the last "@" is user information, not the host, and must not take part in
  // the host comparison.
  if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (!host.empty() && host[0] == '[') {
    // A bracketed IPv6 host has colons of its own: "[::1]:80" becomes "[::1]". Without a closing
    // bracket, npos + 1 wraps to 0, the host becomes empty and the address is rejected below.
    host = host.substr(0, host.find(']') + 1);
  } else if (auto c = host.rfind(':'); c != std::string::npos) {
    host = host.substr(0, c);
  }
  if (host.empty() || host.find(' ') != std::string::npos) return {};
  return {scheme, host};
}

// A path ending in a slash has an empty last component, so "/srv/mods/" takes the name from its
// parent and gives "mods".
std::string Base(const fs::path& d) {
  auto n = d.filename().string();
  return n.empty() ? d.parent_path().filename().string() : n;
}

}  // namespace

// Checks name, digest and address before touching the disk, then holds a lock on the target from
// the first look until the return. In the result, the second value says the name was already taken
// and the third whether its content has the expected digest.
Result<Service::Downloaded> Service::Download(const Context& ctx, const fs::path& server_dir,
                                              const std::string& sub,
                                              const dl::Progress& progress, const File& file) {
  if (!SafeModrinthName(file.file_name)) {
    return Fail(Error(
        502, fmt::format("Modrinth 给的文件名不对：{}", nlohmann::json(file.file_name).dump())));
  }
  // Without a full digest the download could not be verified, so it is refused before any request
  // is made.
  if (file.sha1.size() != 40) {
    return Fail(Error(502, fmt::format("Modrinth 没给 {} 的 SHA-1，不下载", file.file_name)));
  }
  auto [scheme, host] = SchemeHost(file.url);
  // The exact scheme and host are demanded when `official_` is set; otherwise an address that
  // parses is enough.
  if (scheme.empty() || (official_ && (scheme != "https" || host != kFileHost))) {
    return Fail(Error(502, fmt::format("Modrinth 给的 {} 的下载地址不对", file.file_name)));
  }
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  if (!sf) return Fail(sf.error());
  const std::string rel = sub + "/" + file.file_name;
  const fs::path folder = sf->PathOf(sub);
  fs::path target = sf->PathOf(rel);
  // Two downloads to one target take turns: the second then finds the first one's file through
  // Stat and does not fetch again.
  auto unlock = atomicfile::LockPathContext(ctx, target);
  if (!unlock) return Fail(unlock.error());
  // A file that cannot be read counts as not the same. The expected digest is lowercased because
  // SHA1Of gives lowercase digits.
  auto same = [&] {
    auto h = FileSHA1(*sf, rel);
    return h && *h == Lower(file.sha1);
  };
  auto at = sf->Stat(rel, false);
  if (!at) return Fail(AsWrite(at.error(), rel));
  if (at->has_value()) return Downloaded{target, true, same()};
  if (auto st = sf->MakeDirs(sub); !st) {
    Error e = AsWrite(st.error(), sub);
    if (e.Is(atomicfile::kCodeOutside)) return Fail(std::move(e));
    return Fail(Internal(fmt::format("创建 {} 文件夹失败：{}", Base(folder), e.message)));
  }
  // The download lands in the program's own folder first: nothing half-written ever stands in
  // the server folder, and the server folder is reached only through its door.
  const fs::path own = dir_ / "downloads";
  auto downloads = atomicfile::KeptAt(own, /*make=*/true);
  if (!downloads) {
    if (downloads.error().Is(atomicfile::kCodeNotOwn)) return Fail(downloads.error());
    // ErrnoOf gives 0 when the error carries no system code; its own message is used then.
    int err = platform::ErrnoOf(downloads.error());
    return Fail(Internal(fmt::format("准备下载文件夹失败：{}",
                                     err ? SysText(err) : downloads.error().message)));
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string tmp_name = fmt::format("{:016x}.download", rng());
  fs::path tmp = own / tmp_name;
  // Covers a failed or partial fetch as well. After MoveIn the name is already gone and the
  // removal finds nothing.
  struct Cleanup {
    const atomicfile::KeptFolder& in;
    std::string name;
    ~Cleanup() { (void)in.Remove(name); }
  } cleanup{*downloads, tmp_name};
  dl::Request req;
  req.urls = {file.url};
  req.dest = tmp;
  req.sha1 = file.sha1;
  // Keeps the floor between 1 and 1024 bytes: a stated size of 0 gives 1, 500 gives 500, and
  // 5000000 gives 1024.
  req.min_size = std::min<std::int64_t>(std::max<std::int64_t>(file.size, 1), 1024);
  if (auto r = dl::Fetch(ctx, progress, req, tuning_.fetch); !r) {
    return Fail(Wrap(fmt::format("下载 {} 失败：", file.file_name), r.error(), 502));
  }
  {
    // Opened again just to sync it, so the jar's bytes are on disk before MoveIn gives them a name
    // in the server folder.
    auto done = downloads->OpenRegular(tmp_name, O_RDONLY);
    std::optional<Error> unsynced;
    if (!done) {
      unsynced = done.error();
    } else {
      if (::fsync(*done) != 0) unsynced = platform::ErrnoError(errno, "fsync " + tmp.string());
      ::close(*done);
    }
    if (unsynced) {
      return Fail(Internal(fmt::format("放进 {} 失败（可能正被占用，停服后再试）：{}",
                                       Base(folder), unsynced->message)));
    }
  }
  // An optional hook between the finished download and the placing. A file that appears at the
  // target during it is treated by MoveIn as a taken name.
  if (tuning_.before_place) tuning_.before_place(target);
  auto placed = MoveIn(tmp, *sf, rel);
  if (!placed) {
    if (placed.error().Is(atomicfile::kCodeOutside)) return Fail(placed.error());
    int err = platform::ErrnoOf(placed.error());
    return Fail(Internal(fmt::format("放进 {} 失败（可能正被占用，停服后再试）：{}", Base(folder),
                                     err ? SysText(err) : placed.error().message)));
  }
  // Something took the name while the file was on its way: it stays as it is.
  if (!*placed) return Downloaded{target, true, same()};
  return Downloaded{target, false, true};
}

// Best effort: a folder that cannot be opened or listed gives an empty result, not an error. Names
// and digests are gathered first, then mod ids from the jars, and last the projects found by
// digest.
Local Service::ScanLocal(const Context& ctx, const fs::path& server_dir, const std::string& sub) {
  Local l;
  auto sf = atomicfile::ServerFolder::Open(server_dir);
  if (!sf) return Local{};
  auto list = sf->List(sub);
  if (!list) return Local{};
  std::vector<std::string> names;
  for (const auto& e : *list) {
    // A jar behind a link that leads out is not the server's: it is neither read nor counted.
    if (e.leads_out) continue;
    // A link to a file inside counts here, while ReadJars takes plain files alone. Such a jar adds
    // its name and digest but no mod ids.
    bool file = e.kind == atomicfile::EntryKind::kFile ||
                (e.kind == atomicfile::EntryKind::kLink && e.target == atomicfile::EntryKind::kFile);
    if (file && Lower(e.name).ends_with(".jar")) names.push_back(e.name);
  }
  // A fixed order matters because the first name wins below when two jars share a digest or a
  // project.
  std::sort(names.begin(), names.end());
  std::map<std::string, std::string> hash_of;
  std::vector<std::string> distinct;
  for (const auto& n : names) {
    l.jar_names.push_back(n);
    auto h = FileSHA1(*sf, sub + "/" + n);
    // An unreadable jar stays in jar_names, so Has can still find it by file name.
    if (!h) continue;
    hash_of[n] = *h;
    // Two copies of one jar are looked up once, under the name that sorts first.
    if (!l.by_sha1.count(*h)) {
      l.by_sha1[*h] = n;
      distinct.push_back(*h);
    }
  }
  if (auto mods = ReadJars(*sf, sub)) {
    for (const auto& m : *mods) {
      if (m.disabled || m.id.empty()) continue;
      l.mod_ids.push_back(m.id);
      for (const auto& a : m.also) l.mod_ids.push_back(a);
      l.mod_names.emplace(Lower(m.id), m.file);
    }
  }
  if (!distinct.empty()) {
    // If the lookup fails, by_project stays empty and the rest of the scan is still returned.
    if (auto vf = VersionFiles(ctx, distinct)) {
      std::map<std::string, nlohmann::json> lower;
      // Keys are lowercased to match the digests in hash_of.
      for (auto& [k, v] : *vf) lower[Lower(k)] = v;
      for (const auto& n : l.jar_names) {
        auto h = hash_of.find(n);
        if (h == hash_of.end()) continue;
        auto v = lower.find(h->second);
        if (v == lower.end()) continue;
        std::string pid = S(v->second, "project_id");
        if (!pid.empty() && !l.by_project.count(pid)) l.by_project[pid] = n;
      }
    }
  }
  return l;
}

// Tries the surest evidence first: project id, then file name without regard to case, then the
// slug among the mod ids. The first two return the file name found; the last returns the project's
// title, or its slug when there is no title.
std::optional<std::string> Local::Has(const nlohmann::json& project,
                                      const std::string& file) const {
  std::string id = S(project, "id");
  if (auto it = by_project.find(id); !id.empty() && it != by_project.end()) return it->second;
  if (!file.empty()) {
    for (const auto& n : jar_names) {
      if (Lower(n) == Lower(file)) return n;
    }
  }
  std::string slug = S(project, "slug");
  if (!slug.empty()) {
    for (const auto& m : mod_ids) {
      if (Lower(m) == Lower(slug)) {
        std::string t = S(project, "title");
        return t.empty() ? slug : t;
      }
    }
  }
  return std::nullopt;
}

}  // namespace qv::modcart
