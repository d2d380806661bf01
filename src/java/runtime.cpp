/*
 * Supplies a Java executable for a major version, from the Javas found on the machine or from a
 * portable runtime it downloads. Resolve looks through the scan's results first and falls back to
 * Ensure, which tries three sources in turn under one lock. Two sources deliver a tar.gz that
 * passes through DownloadAndExtract and ExtractTarGz; the third fetches a runtime file by file. A
 * marker beside the runtime's folder, made before the first source is tried and removed by
 * Finalize, tells a whole runtime from a half-made one. Paths taken from archives and manifests
 * are checked before anything is written at them.
 */
#include "java/runtime.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>

#include "app/datadir.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/stream.h"
#include "base/brackets.h"
#include "base/json.h"
#include "base/syswords.h"
#include "platform/fs.h"
#include "diskguard/diskguard.h"
#include "java/scan.h"
#include "mcsrc/hosts.h"
#include "mcsrc/registry.h"
#include "winname/winname.h"

namespace qv::java {
namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json& j, const Info& i) {
  j = nlohmann::ordered_json{{"major", i.major}, {"path", i.path}};
}

namespace {

// Held by Ensure from its check to its end, downloads included. A second caller for the same
// version waits and then finds the runtime installed; callers for other versions wait too.
std::mutex g_install_mu;

std::mutex g_tuning_mu;
dl::Tuning g_tuning;

// Hands out a copy, so no download runs with the lock held.
dl::Tuning Tuning() {
  std::lock_guard lock(g_tuning_mu);
  return g_tuning;
}

// runtimes/ of the data folder, through its door: what lies there is judged as it is used, and
// a runtime another user could change refuses only what uses it.
Result<atomicfile::KeptFolder> Runtimes(bool make = false) {
  return atomicfile::KeptAt(app::RuntimesDir(), make);
}
std::string DirName(int major) { return fmt::format("java-{}", major); }
// The marker lies beside the runtime's folder, not in it: ExtractTarGz removes the whole folder
// before unpacking, and a marker inside would vanish while the install is still under way.
std::string MarkerName(int major) { return fmt::format("java-{}.incomplete", major); }
std::string ExeName(int major) { return DirName(major) + "/bin/java"; }

fs::path ArchiveCache() { return app::CacheDir() / "java"; }

void Log(const LogFn& log, std::string line) {
  if (log) log(line);
}

// Compares text alone, so both paths must be normalized first. The added slash keeps neighbours
// apart: with the root /r/java-1, the path /r/java-17/bin is not inside.
bool Inside(const fs::path& root, const fs::path& p) {
  std::string r = root.string(), s = p.string();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return s.starts_with(r + "/");
}

Error Unsafe(const std::string& name) {
  return BadRequest(fmt::format("zip 内含非法路径: {}", name));
}

// A source that gives no digest is refused before its download starts; Ensure then moves on to the
// next source.
Error DigestMissing(std::string_view what) {
  return Internal(fmt::format("{} 没有给出校验值，为安全起见不下载、不运行这个运行时", what));
}

// ---- tar.gz reading ----

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};

// The archive read from its start through the descriptor the caller holds.
Result<std::unique_ptr<ArchiveReader>> OpenArchive(int fd) {
  auto r = std::make_unique<ArchiveReader>();
  archive_read_support_filter_gzip(r->a);
  archive_read_support_format_tar(r->a);
  // The rewind matters because ExtractTarGz reads one descriptor twice: the first pass leaves its
  // offset near the end, and the second would find no entries there.
  if (::lseek(fd, 0, SEEK_SET) != 0 || archive_read_open_fd(r->a, fd, 64 * 1024) != ARCHIVE_OK) {
    return Fail(Internal(fmt::format("打开压缩包失败: {}", ArchiveWords(archive_errno(r->a)))));
  }
  return r;
}

// Drops leading "./", so "./jdk/bin" becomes "jdk/bin" and a bare "./" becomes empty. An entry
// without a path name is empty as well; both passes skip empty names.
std::string EntryName(archive_entry* e) {
  const char* n = archive_entry_pathname(e);
  std::string s = n ? n : "";
  while (s.starts_with("./")) s.erase(0, 2);
  return s;
}

// The folder that holds `rel` in the runtime being unpacked, the folders on the way made; a link
// on the way is never walked through (the archive's own links lead only where they lead), and
// one there is an entry that climbs out.
Result<atomicfile::KeptFolder::Spot> UnpackSpot(const atomicfile::KeptFolder& home,
                                                const std::string& rel,
                                                const std::string& stored) {
  // ELOOP (a link on the way) and ENOTDIR (a file where a folder is needed) mean the archive's own
  // paths are at odds, so they are reported as an illegal path; other errors stay folder failures.
  const auto refused = [&](const Error& e) -> Error {
    if (platform::ErrnoOf(e) == ELOOP || platform::ErrnoOf(e) == ENOTDIR) return Unsafe(stored);
    return Internal(fmt::format("创建文件夹失败: {}", e.message));
  };
  // A name without a slash lies directly in the runtime's folder, which exists already.
  if (auto slash = rel.rfind('/'); slash != std::string::npos) {
    if (auto st = home.MakeDirs(rel.substr(0, slash), 0755, /*follow=*/false); !st) {
      return Fail(refused(st.error()));
    }
  }
  auto spot = home.Locate(rel, false, /*follow=*/false);
  if (!spot) return Fail(refused(spot.error()));
  return spot;
}

// A new file at `name` of the folder open at `dir` (what stood there removed first, never
// followed), made with `perm`.
Result<atomicfile::Fd> CreateAt(int dir, const std::string& name, mode_t perm,
                                const std::string& stored) {
  // ENOENT just means nothing stood there. EISDIR means a folder does; it is let through here, and
  // the openat below then fails on it.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR) {
    return Fail(Internal(fmt::format("解压 {} 失败: {}", stored, SystemWords(errno))));
  }
  // O_NOFOLLOW still refuses a link that might appear at the name after the unlink. The mode given
  // here is cut by the umask.
  atomicfile::Fd fd(
      ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!fd) return Fail(Internal(fmt::format("解压 {} 失败", stored)));
  return fd;
}

// Writes the entries in archive order below `home`, with `top` cut from their names. It stops at
// the first error and leaves what it has written; the caller removes that.
Status ExtractInto(int archive_fd, const atomicfile::KeptFolder& home, const std::string& top,
                   diskguard::Lease& lease) {
  auto rd = OpenArchive(archive_fd);
  if (!rd) return Fail(rd.error());
  archive* a = (*rd)->a;
  const fs::path dest = home.Root();
  archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    std::string stored = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    std::string name = EntryName(e);
    // With top "jdk-17", the name "jdk-17/bin/java" becomes "bin/java", and the entry of the top
    // folder itself becomes empty and is skipped. This relies on the caller passing a top that the
    // entries share.
    if (!top.empty()) {
      name = name.size() > top.size() ? name.substr(top.size()) : "";
      if (name.starts_with("/")) name.erase(0, 1);
    }
    if (name.empty()) continue;
    fs::path target = (dest / name).lexically_normal();
    // Normalizing first resolves "..", so "bin/../lib" passes as "lib" while "../x" ends outside
    // and is refused. An absolute name needs refusing too, since joining it to dest would replace
    // dest.
    if (name.starts_with("/") || !Inside(dest, target)) return Fail(Unsafe(stored));
    const std::string rel = target.lexically_relative(dest).string();
    // Asked before each entry is written, with the size its header states; a negative size counts
    // as 0.
    if (auto st = lease.Check(std::max<std::int64_t>(0, archive_entry_size(e))); !st) return st;
    // Nobody else may change what runs: each start holds the runtime's whole home to that rule.
    mode_t perm = archive_entry_perm(e) & 0755;
    // A hard link is unpacked as a separate copy of its target, so the target must have come
    // earlier in the archive.
    if (const char* hl = archive_entry_hardlink(e)) {
      std::string ln = hl;
      while (ln.starts_with("./")) ln.erase(0, 2);
      // The link target is a path in the archive, not on disk, so it loses the same top folder:
      // with top "jdk", "jdk/lib/a" becomes "lib/a".
      if (!top.empty()) ln = ln.size() > top.size() ? ln.substr(top.size() + 1) : "";
      fs::path src = (dest / ln).lexically_normal();
      if (ln.empty() || !Inside(dest, src)) return Fail(Unsafe(stored));
      auto from = UnpackSpot(home, src.lexically_relative(dest).string(), stored);
      if (!from) return Fail(from.error());
      // Opened before CreateAt removes what stands at the new name: if source and target are the
      // same path, the open descriptor still holds the old bytes to copy.
      atomicfile::Fd in(::openat(from->dir, from->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) return Fail(Internal(fmt::format("解压 {} 失败: {}", stored, SystemWords(errno))));
      struct stat was {};
      ::fstat(in.Get(), &was);
      auto spot = UnpackSpot(home, rel, stored);
      if (!spot) return Fail(spot.error());
      // The mode comes from the unpacked source, not from this entry's header; 0600 keeps the copy
      // readable and writable for its owner.
      auto out = CreateAt(spot->dir, spot->name, (was.st_mode & 0755) | 0600, stored);
      if (!out) return Fail(out.error());
      atomicfile::FdReader r(in.Get());
      atomicfile::FdWriter w(out->Get());
      if (auto copied = atomicfile::Copy(w, r); copied.err) {
        return Fail(Internal(fmt::format("解压 {} 失败: {}", stored, copied.err->message)));
      }
      continue;
    }
    switch (archive_entry_filetype(e)) {
      case AE_IFDIR:
        // Folders get 0755 whatever the archive says, so a read-only folder cannot block the files
        // that follow into it.
        if (auto st = home.MakeDirs(rel, 0755, /*follow=*/false); !st) {
          if (platform::ErrnoOf(st.error()) == ELOOP) return Fail(Unsafe(stored));
          return Fail(Internal(fmt::format("创建文件夹失败: {}", st.error().message)));
        }
        break;
      case AE_IFLNK: {
        const char* lt = archive_entry_symlink(e);
        std::string link = lt ? lt : "";
        // A relative link is resolved from the folder it lies in: bin/x pointing to "../lib/y"
        // lands in lib/y and passes, while "../../y" leaves the runtime and is refused. The target
        // need not exist yet.
        fs::path resolved = (target.parent_path() / link).lexically_normal();
        if (link.empty() || link.starts_with("/") || !Inside(dest, resolved)) {
          return Fail(Unsafe(stored));
        }
        auto spot = UnpackSpot(home, rel, stored);
        if (!spot) return Fail(spot.error());
        ::unlinkat(spot->dir, spot->name.c_str(), 0);
        // symlinkat does not replace an existing name, hence the unlink before it. The link text
        // is stored unchanged, as checked above.
        if (::symlinkat(link.c_str(), spot->dir, spot->name.c_str()) != 0) {
          return Fail(Internal(fmt::format("解压 {} 失败: {}", stored, SystemWords(errno))));
        }
        break;
      }
      case AE_IFREG: {
        auto spot = UnpackSpot(home, rel, stored);
        if (!spot) return Fail(spot.error());
        // 0600 is added so that the owner can write the file even if the archive marks it
        // read-only.
        auto out = CreateAt(spot->dir, spot->name, perm | 0600, stored);
        if (!out) return Fail(out.error());
        const int fd = out->Get();
        const void* buf;
        size_t size;
        la_int64_t off;
        int r;
        Status st = Ok();
        while ((r = archive_read_data_block(a, &buf, &size, &off)) == ARCHIVE_OK) {
          // Each block carries its own offset, so gaps in a sparse file are left as holes that
          // read as zeros. A short write counts as a failure.
          if (::pwrite(fd, buf, size, off) != ssize_t(size)) {
            st = Fail(Internal(fmt::format("写入 {} 失败", stored)));
            break;
          }
        }
        // Testing st first keeps a write error from being overwritten: after that break r is still
        // ARCHIVE_OK, which is not the end of the data either.
        if (st && r != ARCHIVE_EOF) {
          st = Fail(
              Internal(fmt::format("解压 {} 失败: {}", stored, ArchiveWords(archive_errno(a)))));
        }
        ::fchmod(fd, perm | 0600);
        // A delayed write error may show up at close, so its result counts, though it never
        // replaces an earlier error. Release gives up ownership, which keeps the destructor from
        // closing the descriptor again.
        if (::close(out->Release()) != 0 && st) {
          st = Fail(Internal(fmt::format("写入 {} 失败", stored)));
        }
        if (!st) return st;
        break;
      }
      default:
        break;  // devices and fifos have no place in a runtime
    }
  }
  // The loop ends on any code but ARCHIVE_OK, so a truncated archive, or a header that merely
  // draws a warning, fails the unpacking instead of passing as its end.
  if (rc != ARCHIVE_EOF) {
    return Fail(Internal(fmt::format("读取压缩包失败: {}", ArchiveWords(archive_errno(a)))));
  }
  return Ok();
}

// ---- sources ----

std::string AdoptiumArch() { return Arch(); }

Status DownloadAndExtract(const Context& ctx, const std::string& url, const std::string& name,
                          const std::string& sha256, int major, const dl::Progress& progress) {
  // The name comes from a downloaded page or document and becomes part of a path in the cache, so
  // it is checked before it is joined.
  if (auto st = mcsrc::CheckFileName(name); !st) return st;
  if (auto cache = atomicfile::KeptAt(ArchiveCache(), /*make=*/true); !cache) {
    return Fail(cache.error());
  }
  dl::Request req;
  req.urls = {url};
  req.dest = ArchiveCache() / name;
  req.sha256 = sha256;
  // 10 MiB (10 * 1024 * 1024).
  req.min_size = 10485760;
  if (auto st = dl::Fetch(ctx, progress, req, Tuning()); !st) return st;
  return ExtractTarGz(ctx, req.dest, Dir(major));
}

Status FromTUNA(const Context& ctx, int major, const LogFn& log, const dl::Progress& progress) {
  std::string listing =
      fmt::format("{}/Adoptium/{}/jre/{}/linux/", mcsrc::GetHosts().tuna, major, AdoptiumArch());
  auto page = dl::FetchBytes(ctx, {listing});
  if (!page) return Fail(page.error());
  // The closing quote must follow .tar.gz directly, so links to companions such as
  // .tar.gz.sha256.txt do not match. The loop below keeps the last match on the page.
  static const RE2 kHref("href=\"(OpenJDK[^\"]*jre[^\"]*\\.tar\\.gz)\"");
  re2::StringPiece in(*page);
  std::string name, m;
  while (RE2::FindAndConsume(&in, kHref, &m)) name = m;
  if (name.empty())
    return Fail(NotFound(fmt::format("这个镜像里没有 Java {} 的运行时压缩包", major)));
  auto sum = dl::FetchBytes(ctx, {listing + name + ".sha256.txt"});
  std::string sha;
  // The digest is the first word of the text. If the fetch failed, sha stays empty and falls to
  // the length check below, since a SHA-256 in hex has 64 characters.
  if (sum) {
    std::istringstream ss(*sum);
    ss >> sha;
  }
  if (sha.size() != 64) return Fail(DigestMissing(fmt::format("清华镜像的 {}", name)));
  Log(log, fmt::format("从清华镜像下载 {}", name));
  return DownloadAndExtract(ctx, listing + name, name, sha, major, progress);
}

Status FromAdoptium(const Context& ctx, int major, const LogFn& log, const dl::Progress& progress) {
  // The jre image is preferred, and the jdk is asked for when no usable jre package turns up. Once
  // a package is chosen its result is final: a failed download returns at once and does not try
  // the jdk.
  for (const char* image : {"jre", "jdk"}) {
    std::string url = fmt::format(
        "{}/v3/assets/latest/{}/hotspot?os=linux&architecture={}&image_type={}&vendor=eclipse",
        mcsrc::GetHosts().adoptium_api, major, AdoptiumArch(), image);
    auto doc = dl::FetchJSON(ctx, {url});
    // A failed request is treated like an empty answer, so if both images fail this way the caller
    // gets the "not found" error at the end.
    if (!doc || !doc->is_array()) continue;
    for (const auto& item : *doc) {
      std::string link, checksum, name;
      // at() throws on a missing key and value() on a field of the wrong type; either one skips
      // just this item.
      try {
        const auto& pkg = item.at("binary").at("package");
        link = pkg.value("link", "");
        checksum = pkg.value("checksum", "");
        name = pkg.value("name", "");
      } catch (const nlohmann::json::exception&) {
        continue;
      }
      if (link.empty() || !name.ends_with(".tar.gz")) continue;
      if (checksum.empty()) return Fail(DigestMissing(fmt::format("Adoptium 的 {}", name)));
      Log(log, fmt::format("从 Adoptium 官方源下载 {}", name));
      return DownloadAndExtract(ctx, link, name, checksum, major, progress);
    }
  }
  return Fail(NotFound(fmt::format("Adoptium 没有 Java {} 的 Linux {} 版本", major, Arch())));
}

struct Job {
  std::string rel, url, sha1;
  std::int64_t size = 0;
  bool executable = false;
};

// Works in three steps: the index gives the manifest for the version, the manifest gives folders
// and files, and the files are then fetched in parallel straight into the runtime's folder. On
// failure the files already fetched stay, with Ensure's marker still marking them as unfinished.
Status FromMojang(const Context& ctx, int major, const LogFn& log, const dl::Progress& progress) {
  std::string index_url = "https://" + mcsrc::GetHosts().launcher_meta_host +
                          "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/"
                          "all.json";
  auto index = dl::FetchJSON(ctx, mcsrc::URLPair(index_url));
  if (!index) return Fail(index.error());
  std::string platform = Arch() == "aarch64" ? "linux-arm64" : "linux";
  auto plat = index->find(platform);
  if (plat == index->end() || !plat->is_object()) {
    return Fail(NotFound(fmt::format("Mojang 的 Java 下载列表里没有 Linux（{}）", platform)));
  }
  std::string best_name, best_url;
  for (auto comp = plat->begin(); comp != plat->end(); ++comp) {
    if (!comp->is_array()) continue;
    for (const auto& entry : *comp) {
      try {
        std::string name = entry.at("version").at("name");
        std::string url = entry.at("manifest").at("url");
        // Names are compared as text, and the greatest one with the right major wins. A malformed
        // entry throws and is passed over; an empty best_name afterwards means nothing matched.
        if (RuntimeMajor(name) == major && name > best_name) {
          best_name = name;
          best_url = url;
        }
      } catch (const nlohmann::json::exception&) {
      }
    }
  }
  if (best_name.empty()) return Fail(NotFound(fmt::format("Mojang 未提供 Java {} 运行时", major)));
  Log(log, fmt::format("使用 Mojang 官方运行时 {}（逐文件下载）", best_name));
  auto manifest = dl::FetchJSON(ctx, mcsrc::URLPair(best_url));
  if (!manifest) return Fail(manifest.error());
  fs::path dir = Dir(major);
  auto runtimes = Runtimes(/*make=*/true);
  if (!runtimes) return Fail(runtimes.error());
  auto home = runtimes->Within(DirName(major), /*make=*/true);
  if (!home) return Fail(home.error());
  std::vector<Job> jobs;
  std::int64_t total = 0;
  try {
    const auto& files = manifest->at("files");
    for (auto it = files.begin(); it != files.end(); ++it) {
      const std::string& rel = it.key();
      // Paths come from a downloaded document: they must be plain relative paths.
      if (!winname::PathOK(rel) || rel == ".." || rel.find("/../") != std::string::npos ||
          rel.starts_with("../") || rel.ends_with("/..")) {
        return Fail(BadRequest(fmt::format("运行时清单内含非法路径: {}", rel)));
      }
      std::string type = it->value("type", "");
      // Entries of other types are passed over, as are files without a raw download or a URL.
      if (type == "directory") {
        if (auto st = home->MakeDirs(rel, 0755, /*follow=*/false); !st) {
          return Fail(Internal(fmt::format("创建文件夹 {} 失败: {}", rel, st.error().message)));
        }
      } else if (type == "file") {
        auto d = it->find("downloads");
        if (d == it->end() || !d->contains("raw")) continue;
        const auto& raw = (*d)["raw"];
        Job j{rel, raw.value("url", ""), raw.value("sha1", ""), raw.value("size", 0LL),
              it->value("executable", false)};
        if (j.url.empty()) continue;
        // One file without a digest refuses the whole runtime, and this happens before any file is
        // fetched.
        if (j.sha1.empty()) return Fail(DigestMissing(fmt::format("Mojang 运行时文件 {}", rel)));
        // Summed up before the first download, so progress reports against a fixed total.
        total += j.size;
        jobs.push_back(std::move(j));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail(Internal(fmt::format("Mojang 运行时清单解析失败: {}", JsonExceptionText(e))));
  }
  std::mutex err_mu;
  std::optional<Error> first_err;
  std::atomic<std::int64_t> done{0};
  // At most six downloads run at once. The slot is taken before the thread is made, so the loop
  // itself waits, and each thread gives its slot back as its last step.
  std::counting_semaphore<6> gate(6);
  const dl::Tuning tuning = Tuning();
  {
    // Declared in a scope of its own, after the state the threads use by reference: leaving the
    // scope joins them all while that state is still alive.
    std::vector<std::jthread> threads;
    for (const auto& job : jobs) {
      {
        std::lock_guard lock(err_mu);
        // After a failure no new download starts; those already running finish.
        if (first_err) break;
      }
      gate.acquire();
      threads.emplace_back([&, job] {
        dl::Request req;
        req.urls = mcsrc::URLPair(job.url);
        req.dest = dir / job.rel;
        req.sha1 = job.sha1;
        auto st = dl::Fetch(ctx, nullptr, req, tuning);
        if (st && job.executable) {
          if (auto fd = home->OpenRegular(job.rel, O_RDONLY); fd) {
            struct stat was {};
            // Adds the execute bits to what the download left: 0644 becomes 0755.
            if (::fstat(*fd, &was) == 0) ::fchmod(*fd, (was.st_mode & 07777) | 0111);
            ::close(*fd);
          }
        }
        if (!st) {
          std::lock_guard lock(err_mu);
          if (!first_err) first_err = st.error();
        } else if (progress) {
          // Called on the download threads, possibly several at once, so the callback must bear
          // that. The atomic addition returns the new sum, but calls may arrive out of order.
          progress(done += job.size, total);
        }
        gate.release();
      });
    }
  }
  // Read without the lock because every thread has been joined by now.
  if (first_err) return Fail(*first_err);
  return Ok();
}

Result<fs::path> Finalize(const atomicfile::KeptFolder& runtimes, int major) {
  auto exe = runtimes.Entry(ExeName(major));
  if (!exe) return Fail(exe.error());
  if (!*exe || (*exe)->kind != atomicfile::EntryKind::kFile) {
    return Fail(Internal(fmt::format("Java {} 装好后没找到 bin/java", major)));
  }
  // Removed last, after bin/java has been seen: from here on InstalledIn takes the runtime as
  // whole. On an earlier failure the marker stays and the next Ensure installs again.
  if (auto gone = runtimes.Remove(MarkerName(major)); !gone) {
    return Fail(Wrap(fmt::format("Java {} 装好了，但去不掉「还没装完」的记号：", major),
                     gone.error()));
  }
  return Exe(major);
}

// Whether the runtime of `major` is there whole; a runtime another user could change is refused
// in the door's words.
Result<bool> InstalledIn(const atomicfile::KeptFolder& runtimes, int major) {
  // An error means the question could not be answered and differs from false: Ensure passes it on
  // rather than installing over the folder. A present bin/java with its marker still there gives
  // false.
  auto exe = runtimes.Entry(ExeName(major));
  if (!exe) return Fail(exe.error());
  if (!*exe || (*exe)->kind == atomicfile::EntryKind::kDir) return false;
  auto marker = runtimes.Entry(MarkerName(major));
  if (!marker) return Fail(marker.error());
  return !marker->has_value();
}

}  // namespace

void SetFetchTuningForTest(const dl::Tuning& t) {
  std::lock_guard lock(g_tuning_mu);
  g_tuning = t;
}

// Everything but aarch64, a failing uname included, counts as x64.
std::string Arch() {
  struct utsname u;
  if (::uname(&u) == 0 && std::string_view(u.machine) == "aarch64") return "aarch64";
  return "x64";
}

// Must build the same name as DirName: the installers write through this path, while the checks
// look the name up inside the runtimes folder.
fs::path Dir(int major) { return app::RuntimesDir() / fmt::format("java-{}", major); }
fs::path Exe(int major) { return Dir(major) / "bin" / "java"; }

// Errors read as not installed here; Ensure reports them instead.
bool IsInstalled(int major) {
  auto runtimes = Runtimes();
  if (!runtimes) return false;
  auto there = InstalledIn(*runtimes, major);
  return there && *there;
}

std::vector<Info> Installed() {
  std::vector<Info> out;
  auto runtimes = Runtimes();
  if (!runtimes) return out;
  // Each runtime is judged on its own: one another user could change is left out, and refused
  // where a server would use it.
  auto entries = runtimes->List("", /*judge_each=*/false);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.kind != atomicfile::EntryKind::kDir && e.kind != atomicfile::EntryKind::kLink) continue;
    const std::string& name = e.name;
    if (!name.starts_with("java-")) continue;
    int major = 0;
    auto rest = std::string_view(name).substr(5);
    auto [p, err] = std::from_chars(rest.data(), rest.data() + rest.size(), major);
    // The number must fill the rest of the name: "java-17" gives 17, while the marker
    // "java-17.incomplete" stops at the dot and is skipped.
    if (err != std::errc() || p != rest.data() + rest.size()) continue;
    if (auto there = InstalledIn(*runtimes, major); there && *there) {
      out.push_back({major, Exe(major).string()});
    }
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.major < b.major; });
  return out;
}

// Reads the archive twice: first to add up the sizes and find a shared top folder, then to write.
// An existing dest is replaced, not merged into.
Status ExtractTarGz(const Context& ctx, const fs::path& archive_file, const fs::path& dest) {
  auto cache = atomicfile::KeptAt(archive_file.parent_path());
  if (!cache) return Fail(cache.error());
  auto opened = cache->OpenRegular(archive_file.filename().string(), O_RDONLY);
  if (!opened) return Fail(opened.error());
  // Takes over the descriptor and holds it through both passes, so they read the same file even if
  // its name is given to another meanwhile.
  const atomicfile::Fd in(*opened);
  auto parent = atomicfile::KeptAt(dest.parent_path(), /*make=*/true);
  if (!parent) return Fail(parent.error());
  const std::string name = dest.filename().string();
  std::int64_t need = 0;
  std::string top;
  bool first = true, common = true;
  {
    auto rd = OpenArchive(in.Get());
    if (!rd) return Fail(rd.error());
    archive_entry* e;
    int rc;
    while ((rc = archive_read_next_header((*rd)->a, &e)) == ARCHIVE_OK) {
      std::int64_t size = archive_entry_size(e);
      // Entries without a positive size add nothing, and a size that would overflow the sum is
      // left out.
      if (size > 0 && need <= INT64_MAX - size) need += size;
      std::string entry = EntryName(e);
      if (entry.starts_with("/")) entry.erase(0, 1);
      if (entry.empty()) continue;
      std::string part = entry.substr(0, entry.find('/'));
      if (first) {
        top = part;
        first = false;
      } else if (part != top) {
        common = false;
      }
    }
    if (rc != ARCHIVE_EOF) {
      return Fail(
          Internal(fmt::format("读取压缩包失败: {}", ArchiveWords(archive_errno((*rd)->a)))));
    }
  }
  // If the entries start with "bin" and "lib", say, there is no folder to strip and the names are
  // kept whole.
  if (!common) top.clear();
  auto old_size = parent->SizeOf(name);
  if (!old_size) return Fail(old_size.error());
  // The old runtime is deleted before unpacking, so its space counts as available: 180 MB over an
  // old 150 MB asks for 30 MB.
  need = std::max<std::int64_t>(0, need - *old_size);
  diskguard::Options opt;
  opt.need = need;
  opt.allow_unknown = true;
  // Acquired before the old runtime is removed, so a refusal for lack of space leaves that one in
  // place.
  auto lease = diskguard::Acquire(Context(), dest, opt);
  if (!lease) return Fail(lease.error());
  if (auto gone = parent->RemoveAll(name); !gone) {
    return Fail(Wrap("清理旧运行时失败: ", gone.error()));
  }
  if (auto st = parent->MakeDirs(name, 0755, /*follow=*/false); !st) {
    return Fail(Wrap("创建运行时文件夹失败: ", st.error()));
  }
  auto home = parent->Within(name);
  if (!home) return Fail(home.error());
  auto st = ExtractInto(in.Get(), *home, top, **lease);
  (*lease)->Close();
  // A half-unpacked runtime is removed again. Failing at that is ignored so that the caller sees
  // the error that caused it.
  if (!st) (void)parent->RemoveAll(name);
  return st;
}

Result<fs::path> Ensure(const Context& ctx, int major, const LogFn& log,
                        const dl::Progress& progress) {
  std::lock_guard lock(g_install_mu);
  auto runtimes = Runtimes(/*make=*/true);
  if (!runtimes) return Fail(Wrap(fmt::format("准备安装 Java {} 失败：", major), runtimes.error()));
  // A runtime another user could change is neither used nor installed over: the refusal says
  // whose it is and what mends it.
  auto installed = InstalledIn(*runtimes, major);
  if (!installed) return Fail(installed.error());
  // Checked under the lock, so a runtime that another caller has just finished is used without
  // downloading.
  if (*installed) return Exe(major);
  Log(log, fmt::format("需要 Java {}，开始下载便携式运行时（不影响系统环境）", major));
  {
    // Not through a link at the marker's name, which would empty the file it points to.
    auto marker =
        runtimes->OpenRegular(MarkerName(major), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!marker) {
      return Fail(Wrap(fmt::format("准备安装 Java {} 失败：", major), marker.error()));
    }
    ::fchmod(*marker, 0644);
    ::close(*marker);
  }
  // Gathers one error per failed source, in the order tried.
  std::vector<Error> errs;
  auto st = FromTUNA(ctx, major, log, progress);
  if (!st) {
    errs.push_back(Wrap("清华镜像: ", st.error()));
    Log(log,
        fmt::format("清华 TUNA 镜像不可用{}，切换 Adoptium 官方源", Bracketed(st.error().message)));
    st = FromAdoptium(ctx, major, log, progress);
    if (!st) {
      errs.push_back(Wrap("Adoptium: ", st.error()));
      Log(log, fmt::format("Adoptium 官方源失败{}，切换 Mojang 官方运行时（BMCLAPI 镜像）",
                           Bracketed(st.error().message)));
      st = FromMojang(ctx, major, log, progress);
      if (!st) {
        errs.push_back(Wrap("Mojang 运行时: ", st.error()));
        std::string joined;
        for (const auto& e : errs) joined += (joined.empty() ? "" : "\n") + e.message;
        Error all(502, joined);
        // The first source's error becomes the cause; the message joins them line by line, and
        // data carries them as a list.
        all.cause = std::make_shared<const Error>(errs.front());
        all.data = nlohmann::json::array();
        for (const auto& e : errs) all.data.push_back(e.message);
        return Fail(Wrap(fmt::format("Java {} 全部下载源均失败: ", major), all));
      }
    }
  }
  return Finalize(*runtimes, major);
}

namespace {

// How long a creation waits for the machine's Java scan before it decides by what is known: the
// scan's probes end within seconds, so this is only reached by a machine that stalls.
constexpr auto kScanWait = std::chrono::seconds(60);

// The first match in list order wins. The file is looked at again because the Java may have been
// removed since the scan; an error from that look counts as absent.
std::optional<fs::path> ScannedOf(const std::vector<ScannedJava>& list, int major,
                                  const LogFn& log) {
  for (const auto& s : list) {
    std::error_code ec;
    if (s.major == major && fs::is_regular_file(s.path, ec)) {
      Log(log, fmt::format("使用本机已安装的 Java {}（{}）: {}", major, s.version, s.path));
      return fs::path(s.path);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<fs::path> Resolve(const Context& ctx, int major, const LogFn& log,
                         const dl::Progress& progress) {
  if (auto found = ScannedOf(Cached(), major, log)) return *found;
  // Right after the program starts its scan may not have come to the Java that is installed:
  // a download decided now would fetch what the machine has.
  if (!ScanSettled()) {
    Log(log, fmt::format("正在等本机 Java 扫描完，看看电脑上有没有装 Java {}", major));
    // Derived from the caller's context, so cancelling the caller ends the wait early too.
    const Context wait = ctx.WithTimeout(kScanWait);
    // None has ended whole and none runs (the one of the program's start was cut short): this
    // one runs its own.
    if (!AwaitScan(wait) && !wait.Done()) Scan(wait);
    // Asks the caller's context, not the waiting one: a cancelled request stops here, while a wait
    // that merely ran out goes on with what is known.
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    // Looked up even if the scan has not settled, since it may have found the right Java already.
    if (auto found = ScannedOf(Cached(), major, log)) return *found;
    if (!ScanSettled()) {
      Log(log, fmt::format("本机 Java 扫描 {} 秒还没完成，先按已经找到的决定",
                           std::chrono::seconds(kScanWait).count()));
    }
  }
  // No match on the machine still need not mean a download: Ensure first looks for a portable
  // runtime installed earlier.
  return Ensure(ctx, major, log, progress);
}

}  // namespace qv::java
