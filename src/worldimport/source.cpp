/*
 * Presents a folder or a zip archive as one list of files that can be searched and read alike.
 * OpenFolder walks the disk and OpenZip checks the archive's entries; both fill files_ and end in
 * Finish, which sorts the list by folded path, derives the folders and refuses clashing names.
 * Find, Under and Children rely on that order, so they work only after Finish. Open chooses a disk
 * or archive reader by zip_index, and the context stored in the source is checked again around
 * each read. The functions at the end recognise file types by their first bytes, fingerprint a
 * list and compare paths.
 */
#include "worldimport/source.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/brackets.h"
#include "base/gbk.h"
#include "base/quote.h"
#include "base/syswords.h"
#include "winname/winname.h"
#include "zipguard/zipguard.h"

namespace qv::worldimport {
namespace fs = std::filesystem;

namespace {

// The errno and path are also stored as data, where NoPath finds them to word the failure without
// showing the path.
Error SysErr(std::string_view op, const fs::path& p, int err) {
  Error e(500, fmt::format("{} {}: {}", op, p.string(), SystemWords(err)));
  e.code = err == ENOENT ? std::string(code::kNotFound) : std::string(code::kIo);
  e.data = nlohmann::json{{"errno", err}, {"path", p.string()}};
  return e;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Error Unreadable(std::string_view msg, std::string detail) {
  return MakeSourceErr({"unknown", "unreadable", std::string(msg), std::move(detail)});
}

// Counts slashes plus one: "a/b/c" has 3 segments, and an empty string counts as 1.
size_t Segments(std::string_view rel) {
  return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
}

// Takes ownership of the descriptor and closes it on destruction, so the caller must not close it
// as well.
class FdReader final : public SourceReader {
 public:
  FdReader(Context ctx, int fd) : ctx_(std::move(ctx)), fd_(fd) {}
  ~FdReader() override { ::close(fd_); }
  int Fd() const override { return fd_; }
  Result<size_t> Read(void* buf, size_t n) override {
    if (auto s = ctx_.Err(); !s) return Fail(s.error());
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(SysErr("read", "", errno));
      // Checked again after the read, which may have taken long: a cancelled caller gets the
      // cancellation instead of data. A result of 0 is the end of the file.
      if (auto s = ctx_.Err(); !s) return Fail(s.error());
      return static_cast<size_t>(r);
    }
  }

 private:
  Context ctx_;
  int fd_;
};

class ZipReader final : public SourceReader {
 public:
  ZipReader(Context ctx, std::unique_ptr<zipguard::EntryReader> r)
      : ctx_(std::move(ctx)), r_(std::move(r)) {}
  Result<size_t> Read(void* buf, size_t n) override {
    if (auto s = ctx_.Err(); !s) return Fail(s.error());
    auto r = r_->Read(buf, n);
    // Cancellation takes precedence over whatever the archive reader returned, including its own
    // error.
    if (auto s = ctx_.Err(); !s) return Fail(s.error());
    return r;
  }

 private:
  Context ctx_;
  std::unique_ptr<zipguard::EntryReader> r_;
};

struct Walker {
  const Context& ctx;
  Source* src;
  std::vector<SourceEntry>& files;
  std::vector<std::string>& links;
  std::vector<std::string>& bad;

  // Takes over dirfd and closes it on each way out, directly or through closedir, so callers must
  // not touch it afterwards. The prefix is the path below the root, empty for the root itself.
  Status Walk(int dirfd, const std::string& prefix) {
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
      int err = errno;
      ::close(dirfd);
      return Fail(Unreadable("来源里有读不了的文件或文件夹，可能被别的程序占着或者没有权限",
                             prefix + "：" + SystemWords(err)));
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure, and errno alone tells them apart. It is
    // cleared before each call because the work in between may set it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
      errno = 0;
    }
    if (errno != 0) {
      int err = errno;
      ::closedir(d);
      return Fail(Unreadable("来源里有读不了的文件或文件夹，可能被别的程序占着或者没有权限",
                             prefix + "：" + SystemWords(err)));
    }
    // Sorting makes the walk independent of the order in which the file system lists names, so the
    // same tree stops at the same entry.
    std::sort(names.begin(), names.end());
    int fd = ::dirfd(d);
    for (const auto& name : names) {
      if (auto s = ctx.Err(); !s) {
        ::closedir(d);
        return s;
      }
      std::string rel = prefix.empty() ? name : prefix + "/" + name;
      struct stat st;
      // Links are examined as themselves, not as their targets. They are recorded in links
      // together with sockets, devices and the like, and the walk goes on without them.
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        ::closedir(d);
        return Fail(Unreadable("来源里有读不了的文件", rel + "：" + SystemWords(err)));
      }
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        links.push_back(rel);
        continue;
      }
      // Checked after the link test, so an overlong link is merely recorded, while an overlong
      // file or folder ends the walk. Paths exactly at the limits pass.
      if (Segments(rel) > kMaxSegments || rel.size() > kMaxPathBytes) {
        ::closedir(d);
        return Fail(
            MakeSourceErr({"unknown", "too-deep", "来源里的文件夹层数太多或者路径太长", rel}));
      }
      // A name Windows can't hold is noted and passed over, and for a folder that includes
      // everything beneath it. OpenZip is stricter and refuses the whole archive.
      if (!winname::OK(name)) {
        bad.push_back(rel);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
          int err = errno;
          ::closedir(d);
          if (err == ELOOP || err == ENOTDIR) {  // replaced by a link meanwhile: not followed
            links.push_back(rel);
            continue;
          }
          return Fail(Unreadable("来源里有读不了的文件或文件夹，可能被别的程序占着或者没有权限",
                                 rel + "：" + SystemWords(err)));
        }
        // Each level keeps its directory open during the recursion; the segment limit above bounds
        // how many are open at once.
        if (auto s = Walk(sub, rel); !s) {
          ::closedir(d);
          return s;
        }
        continue;
      }
      // Tested before adding, so the list can reach the limit but not pass it. Folders don't
      // count.
      if (static_cast<int64_t>(files.size()) >= kMaxSourceFiles) {
        ::closedir(d);
        return Fail(MakeSourceErr(
            {"unknown", "too-many",
             fmt::format("来源里的文件超过了 {} 个，不像一张地图", kMaxSourceFiles), ""}));
      }
      SourceEntry e;
      e.rel = rel;
      e.fold = winname::Fold(rel);
      e.size = st.st_size;
      // Seconds become nanoseconds in unsigned arithmetic, where an extreme time stamp wraps
      // instead of overflowing a signed value. 1 s and 5 ns give 1000000005.
      e.mod_ns = static_cast<int64_t>(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                                      static_cast<uint64_t>(st.st_mtim.tv_nsec));
      files.push_back(std::move(e));
    }
    ::closedir(d);
    return Ok();
  }
};

}  // namespace

// The message joins the text and the bracketed detail for display, while the data keeps the four
// fields apart so that SourceErrOf can rebuild the record.
Error MakeSourceErr(SourceErr e) {
  e.detail = gbk::Readable(e.detail);  // names from a folder are shown as the program reads them
  std::string text = e.msg;
  if (!e.detail.empty()) text += Bracketed(e.detail);
  Error out(422, text);
  out.code = kSourceErr;
  out.data =
      nlohmann::json{{"kind", e.kind}, {"code", e.code}, {"msg", e.msg}, {"detail", e.detail}};
  return out;
}

std::optional<SourceErr> SourceErrOf(const Error& e) {
  const Error* f = e.Find(kSourceErr);
  // Gives nothing for errors not made by MakeSourceErr. Fields absent from the data come back as
  // empty strings.
  if (!f || !f->data.is_object()) return std::nullopt;
  return SourceErr{f->data.value("kind", ""), f->data.value("code", ""), f->data.value("msg", ""),
                   f->data.value("detail", "")};
}

Source::~Source() { (void)Close(); }

Status Source::Close() {
  // A folder source has nothing to close, and a second call is harmless. The file list stays
  // usable afterwards, but Open refuses archive entries.
  if (!zc_) return Ok();
  auto s = zc_->Close();
  zc_.reset();
  return s;
}

Status Source::Finish() {
  std::sort(files_.begin(), files_.end(),
            [](const SourceEntry& a, const SourceEntry& b) { return a.fold < b.fold; });
  for (const auto& f : files_) {
    if (auto s = ctx_.Err(); !s) return s;
    // Adds each parent of each file: "a/b/c.txt" yields "a" and "a/b". Folders without files
    // beneath them are therefore unknown to IsDir and Children.
    for (size_t at = f.fold.find('/'); at != std::string::npos; at = f.fold.find('/', at + 1)) {
      dirs_.insert(f.fold.substr(0, at));
    }
  }
  // After sorting, equal folded paths are neighbours, so one pass finds them. This catches
  // "Level.dat" beside "level.dat" in a folder; OpenZip has already dealt with repeats in an
  // archive.
  for (size_t i = 1; i < files_.size(); ++i) {
    if (files_[i].fold == files_[i - 1].fold) {
      return Fail(
          MakeSourceErr({"unknown", "case-collision",
                         "压缩包里有两个文件在 Windows "
                         "上会是同一个文件（只差大小写），内容却不一样，这个包被改过或者坏了",
                         files_[i - 1].rel + " / " + files_[i].rel}));
    }
  }
  // A path can't be both a file and a folder: "world" next to "world/level.dat" is refused, as the
  // two could not be written to one disk.
  for (const auto& f : files_) {
    if (dirs_.contains(f.fold)) {
      return Fail(
          MakeSourceErr({"unknown", "file-dir-conflict",
                         "压缩包里同一个名字既是文件又是文件夹，这个包被改过或者坏了", f.rel}));
    }
  }
  return Ok();
}

Result<std::unique_ptr<Source>> OpenFolder(const Context& ctx, const fs::path& path) {
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  struct stat st;
  // stat follows links, so the chosen folder may itself be a link. Links inside it are not
  // followed by the walk.
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    return Fail(MakeSourceErr({"unknown", "not-found", "找不到这个文件夹", SystemWords(err)}));
  }
  if (!S_ISDIR(st.st_mode))
    return Fail(MakeSourceErr({"unknown", "not-dir", "选的不是文件夹", ""}));
  std::unique_ptr<Source> src(new Source());
  src->ctx_ = ctx;
  src->kind_ = "folder";
  std::error_code ec;
  // Later reads join file paths to this root, so it is stored resolved, or at least absolute when
  // resolving fails.
  fs::path root = fs::canonical(path, ec);
  if (ec) root = fs::absolute(path, ec);
  src->root_ = root;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return Fail(MakeSourceErr({"unknown", "unreadable", "读不了这个文件夹", SystemWords(err)}));
  }
  Walker w{ctx, src.get(), src->files_, src->links_, src->bad_};
  if (auto s = w.Walk(fd, ""); !s) {
    // A cancelled context is reported as such before the walk's own error is considered.
    if (auto c = ctx.Err(); !c) return Fail(c.error());
    if (SourceErrOf(s.error())) {
      // A failure to list the root itself is the root's own refusal.
      auto se = *SourceErrOf(s.error());
      // Walk puts the folder's path before the full-width colon, and that path is empty only for
      // the root. The colon takes three bytes in UTF-8, hence substr(3) to keep just the reason.
      if (se.code == "unreadable" && se.detail.starts_with("：")) {
        return Fail(
            MakeSourceErr({"unknown", "unreadable", "读不了这个文件夹", se.detail.substr(3)}));
      }
      return Fail(s.error());
    }
    return Fail(MakeSourceErr({"unknown", "unreadable", "读不了这个文件夹", s.error().message}));
  }
  if (auto s = src->Finish(); !s) return Fail(s.error());
  return src;
}

// Returns either a cleaned relative name or a reason for refusal, so callers must look at reason
// first. "a\b/" becomes "a/b" with folder set.
CleanName CleanZipName(std::string_view raw) {
  CleanName out;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    bool ctl = c < 0x20 || c == 0x7f;
    // U+0080..U+009F in UTF-8: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < raw.size()) {
      unsigned char n = static_cast<unsigned char>(raw[i + 1]);
      if (n >= 0x80 && n <= 0x9F) ctl = true;
    }
    if (ctl) {
      out.reason = "名字里有控制字符";
      return out;
    }
  }
  std::string name(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  // One trailing slash marks a folder and is removed. For "a//" the second slash remains, and the
  // segment loop refuses the empty last segment; "/" alone ends up as an empty name.
  if (!name.empty() && name.back() == '/') {
    out.folder = true;
    name.pop_back();
  }
  if (name.empty()) {
    out.reason = "空名字";
    return out;
  }
  if (name.front() == '/') {
    out.reason = "绝对路径";
    return out;
  }
  if (name.find(':') != std::string::npos) {
    out.reason = "带盘符或冒号";
    return out;
  }
  if (name.size() > kMaxPathBytes) {
    out.reason = "路径太长";
    return out;
  }
  if (Segments(name) > kMaxSegments) {
    out.reason = "层数太多";
    return out;
  }
  size_t start = 0;
  // The comparison includes the end so that an empty segment after a final slash is still seen.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view seg(name.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == "..") {
      out.reason = "带 . 或 .. 或空段";
      return out;
    }
    if (!winname::OK(seg)) {
      out.reason = fmt::format("「{}」在 Windows 上不能当名字", seg);
      return out;
    }
    start = end + 1;
  }
  out.name = std::move(name);
  return out;
}

Result<std::unique_ptr<Source>> OpenZip(const Context& ctx, const fs::path& path) {
  auto zc = zipguard::OpenContext(ctx, path, kMaxSourceFiles, kMaxZipDirBytes);
  // Cancellation is tested before the archive's error, so a stopped opening isn't reported as a
  // broken file.
  if (auto s = ctx.Err(); !s) return Fail(s.error());
  if (!zc) {
    if (zc.error().Is(zipguard::kTooMany)) {
      return Fail(MakeSourceErr(
          {"unknown", "too-many",
           fmt::format("压缩包里的文件太多了（最多 {} 个，文件清单最多 {}），不像一张地图",
                       kMaxSourceFiles, FmtBytes(kMaxZipDirBytes)),
           zc.error().message}));
    }
    if (zc.error().Is(zipguard::kBadName)) {
      return Fail(MakeSourceErr({"archive", "bad-name", zc.error().message, ""}));
    }
    return Fail(
        MakeSourceErr({"archive", "zip-broken", "这个压缩包打不开，可能下载不完整或者已经损坏",
                       zc.error().message}));
  }
  std::unique_ptr<Source> src(new Source());
  src->ctx_ = ctx;
  src->kind_ = "zip";
  src->root_ = path;
  src->zc_ = std::move(*zc);
  uint64_t sum = 0;
  std::unordered_map<std::string, size_t> seen;  // fold → index in files_
  // Refusals while reading the entries pass through here, which closes the archive before the
  // error is returned.
  auto refuse = [&](Error e) -> Result<std::unique_ptr<Source>> {
    (void)src->Close();
    return Fail(std::move(e));
  };
  for (const auto& m : src->zc_->Entries()) {
    if (auto s = ctx.Err(); !s) return refuse(s.error());
    CleanName cn = CleanZipName(m.name);
    // One bad name refuses the whole archive. This comes before folders are skipped, so folder
    // entries are held to the same rules.
    if (!cn.reason.empty()) {
      return refuse(
          MakeSourceErr({"unknown", "bad-path", "压缩包里有可疑的路径，为了安全整个包都不导入",
                         QuoteText(m.name) + "：" + cn.reason}));
    }
    if (m.encrypted) {
      return refuse(
          MakeSourceErr({"archive", "encrypted",
                         "这个压缩包加了密码。先用解压软件解开，再选解出来的地图文件夹", ""}));
    }
    // Unix and macOS archivers keep the mode in the upper half; many write permission bits
    // without a file type (0644), which is a plain file like a mode of 0.
    uint32_t type = m.opsys == 3 || m.opsys == 19 ? (m.attributes >> 16) & S_IFMT : 0;
    // Folder entries carry nothing that is needed: Finish derives the folders from the file paths.
    if (cn.folder || type == S_IFDIR) continue;
    // A type of 0 means the mode names none and is taken as a plain file. A symbolic link stored
    // with mode 0xA1FF gives 0xA000 here and refuses the archive.
    if (type != 0 && type != S_IFREG) {
      return refuse(MakeSourceErr({"unknown", "special-entry",
                                   "压缩包里有链接或特殊文件，为了安全整个包都不导入", m.name}));
    }
    if (auto st = zipguard::CheckEntryReadable(m, "再选解出来的地图文件夹"); !st) {
      return refuse(
          MakeSourceErr({"archive", "method",
                         "这个压缩包用了不支持的压缩方式。先用解压软件解开，再选解出来的地图文件夹",
                         fmt::format("{}：{}", m.name, zipguard::MethodName(m.method))}));
    }
    uint64_t z = m.size;
    // Bounding z first keeps the addition within 64 unsigned bits, so the total can't wrap round
    // and slip under the limit.
    if (z > static_cast<uint64_t>(INT64_MAX) || sum + z > static_cast<uint64_t>(kMaxZipTotal)) {
      return refuse(MakeSourceErr(
          {"unknown", "bad-size",
           fmt::format("压缩包里记的文件大小不对（加起来超过 {}），这个包被改过或者坏了",
                       FmtBytes(kMaxZipTotal)),
           m.name}));
    }
    sum += z;
    std::string fold = winname::Fold(cn.name);
    if (auto it = seen.find(fold); it != seen.end()) {
      const auto& prev = src->files_[it->second];
      // A repeat with the same checksum and size is dropped and the first one kept; its size has
      // still been added to the total. Anything else under the same folded name is refused.
      if (prev.crc == m.crc && prev.size == static_cast<int64_t>(z)) continue;
      return refuse(
          MakeSourceErr({"unknown", "case-collision",
                         "压缩包里有两个文件在 Windows "
                         "上会是同一个文件（只差大小写或重复），内容却不一样，这个包被改过或者坏了",
                         prev.rel + " / " + cn.name}));
    }
    SourceEntry e;
    e.rel = cn.name;
    e.fold = fold;
    e.size = static_cast<int64_t>(z);
    e.mod_ns = static_cast<int64_t>(static_cast<uint64_t>(m.mtime) * 1000000000ULL);
    e.crc = m.crc;
    // Open uses this to find the entry again, because Finish reorders files_ and the position
    // there says nothing about the archive.
    e.zip_index = m.index;
    seen.emplace(fold, src->files_.size());
    src->files_.push_back(std::move(e));
  }
  if (auto s = src->Finish(); !s) return refuse(s.error());
  return src;
}

Result<std::unique_ptr<SourceReader>> Source::Open(const SourceEntry& e) const {
  if (auto s = ctx_.Err(); !s) return Fail(s.error());
  if (e.zip_index >= 0) {
    if (!zc_) return Fail(Error(500, "压缩包已经关闭"));
    const auto& entries = zc_->Entries();
    auto r = zc_->OpenEntry(entries[static_cast<size_t>(e.zip_index)]);
    if (!r) return Fail(r.error());
    return std::unique_ptr<SourceReader>(new ZipReader(ctx_, std::move(*r)));
  }
  fs::path p = root_ / fs::path(e.rel);
  // O_NOFOLLOW makes the open fail if the file has been replaced by a link since the walk, and
  // O_NONBLOCK keeps it from hanging if a pipe now stands there.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(SysErr("open", p, errno));
  return std::unique_ptr<SourceReader>(new FdReader(ctx_, fd));
}

Result<std::string> Source::ReadSmall(const SourceEntry& e, int64_t limit) const {
  if (e.size > limit) return Fail(Error(413, "文件太大"));
  auto r = Open(e);
  if (!r) return Fail(r.error());
  std::string out;
  char buf[65536];
  // The listed size was checked first, but the content may turn out longer, so up to one byte past
  // the limit is read to notice it. With a limit of 262144 and 262000 bytes read, 145 more are
  // asked for.
  while (static_cast<int64_t>(out.size()) <= limit) {
    size_t want =
        std::min(sizeof buf, static_cast<size_t>(limit + 1 - static_cast<int64_t>(out.size())));
    auto n = (*r)->Read(buf, want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (static_cast<int64_t>(out.size()) > limit) return Fail(Error(413, "文件太大"));
  return out;
}

// Finds files, not folders, by folded path, and returns null when there is none. The pointer leads
// into files_ and is valid as long as the source.
const SourceEntry* Source::Find(std::string_view path) const {
  std::string key = winname::Fold(path);
  auto it = std::lower_bound(files_.begin(), files_.end(), key,
                             [](const SourceEntry& e, const std::string& k) { return e.fold < k; });
  if (it == files_.end() || it->fold != key) return nullptr;
  return &*it;
}

std::span<const SourceEntry> Source::Under(std::string_view dir) const {
  if (dir.empty()) return files_;
  // The slash keeps "world" from matching "world2/level.dat". In the sorted list the files sharing
  // this prefix form one unbroken run, which is returned as a view into files_.
  std::string prefix = winname::Fold(dir) + "/";
  auto lo = std::lower_bound(files_.begin(), files_.end(), prefix,
                             [](const SourceEntry& e, const std::string& k) { return e.fold < k; });
  auto hi = lo;
  while (hi != files_.end() && hi->fold.starts_with(prefix)) ++hi;
  return {lo, hi};
}

bool Source::IsDir(std::string_view path) const {
  // The empty path stands for the root and is a folder even in an empty source.
  return path.empty() || dirs_.contains(winname::Fold(path));
}

std::pair<std::vector<std::string>, std::vector<std::string>> Source::Children(
    std::string_view dir) const {
  std::vector<std::string> files, folders;
  std::unordered_set<std::string> seen_f, seen_d;
  for (const auto& e : Under(dir)) {
    // With dir "a", "a/b/c" leaves "b/c" and counts as folder "b", while "a/x" leaves file "x".
    // Names that differ only in ASCII case are listed once, in the spelling met first.
    std::string rest = RelRest(e.rel, dir);
    auto slash = rest.find('/');
    if (slash != std::string::npos) {
      std::string name = rest.substr(0, slash);
      if (seen_d.insert(Upper(name)).second) folders.push_back(name);
    } else if (seen_f.insert(Upper(rest)).second) {
      files.push_back(rest);
    }
  }
  return {files, folders};
}

Result<std::string> Sniff(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  unsigned char b[8] = {};
  size_t got = 0;
  // A read may return fewer bytes than asked for, so it repeats until eight are in or the file
  // ends. A shorter file is no error.
  while (got < sizeof b) {
    ssize_t n = ::read(fd, b + got, sizeof b - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysErr("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  auto has = [&](std::initializer_list<unsigned char> p) {
    // A signature longer than what was read can't match, so the zero filling of the buffer is
    // never compared.
    if (got < p.size()) return false;
    return std::equal(p.begin(), p.end(), b);
  };
  if (has({'P', 'K', 3, 4}) || has({'P', 'K', 5, 6})) return std::string("zip");
  if (has({'P', 'K', 7, 8})) return std::string("zip-split");
  if (has({'R', 'a', 'r', '!', 0x1A, 0x07})) return std::string("rar");
  if (has({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C})) return std::string("7z");
  if (has({0x1F, 0x8B})) return std::string("gzip");
  if (got >= 1 && b[0] == 0x0A) return std::string("nbt");
  // An unknown type is an empty string, not a failure; errors are kept for files that can't be
  // opened or read.
  return std::string();
}

// Removes as many leading segments as d has, without comparing them, so r must be known to lie
// under d. Counting segments instead of bytes allows for a different spelling: "World/Region/x"
// under "world" gives "Region/x". If nothing is left, the result is empty.
std::string RelRest(std::string_view r, std::string_view d) {
  if (d.empty()) return std::string(r);
  size_t segs = static_cast<size_t>(std::count(d.begin(), d.end(), '/')) + 1;
  size_t at = 0;
  for (size_t i = 0; i < segs; ++i) {
    size_t s = r.find('/', at);
    if (s == std::string_view::npos) return std::string();
    at = s + 1;
  }
  return std::string(r.substr(at));
}

// SHA-256 over the list alone; no file content is read. The result depends on the order of the
// entries, so lists to be compared must both come in the order Finish gives.
std::string Fingerprint(std::span<const SourceEntry> entries) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  auto be = [&](uint64_t v, int bytes) {
    unsigned char b[8];
    // Writes the highest byte first whatever the machine's own order: 258 in 4 bytes becomes 00 00
    // 01 02.
    for (int i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
    EVP_DigestUpdate(ctx.get(), b, static_cast<size_t>(bytes));
  };
  for (const auto& e : entries) {
    EVP_DigestUpdate(ctx.get(), e.fold.data(), e.fold.size());
    // The zero byte ends the name, and the numbers after it have fixed widths, so neighbouring
    // fields can't run together into the same input.
    unsigned char zero = 0;
    EVP_DigestUpdate(ctx.get(), &zero, 1);
    be(static_cast<uint64_t>(e.size), 8);
    be(static_cast<uint64_t>(e.mod_ns), 8);
    be(e.crc, 4);
  }
  unsigned char md[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

std::string FmtBytes(int64_t n) {
  if (n >= (1LL << 30))
    return fmt::format("{:.1f} GB", static_cast<double>(n) / static_cast<double>(1LL << 30));
  // Kilobytes round up, so a single byte shows as 1 KB and only 0 shows as 0 KB. Units are powers
  // of 1024: 1610612736 bytes print as "1.5 GB".
  if (n < (1LL << 20)) return fmt::format("{} KB", (n + 1023) / 1024);
  return fmt::format("{:.0f} MB", static_cast<double>(n) / static_cast<double>(1LL << 20));
}

std::string RealOr(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  // A path that can't be resolved, for instance because it doesn't exist yet, is used as given and
  // made absolute.
  if (ec) r = p;
  fs::path a = fs::absolute(r, ec);
  if (!ec) r = a;
  std::string s = r.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // Lower-casing ASCII letters makes the result fit for comparison, not for opening files on a
  // case-sensitive disk.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool SameOrInside(const fs::path& a, const fs::path& b) {
  fs::path ra = RealOr(a), rb = RealOr(b);
  // With b = "/srv/a", "/srv/a/x" gives "x" and counts as inside, while "/srv/ab" gives "../ab"
  // and does not, which a plain prefix test would get wrong.
  fs::path rel = ra.lexically_relative(rb);
  if (rel.empty()) return false;
  if (rel == ".") return true;
  if (rel.is_absolute()) return false;
  for (const auto& seg : rel) {
    // A step upwards means outside. A segment with a reserved Windows name also makes the answer
    // false.
    if (seg == ".." || winname::Reserved(seg.string())) return false;
  }
  return true;
}

std::string NoPath(const Error& e) {
  // Goes from the error down its causes to the first one carrying the data SysErr attaches, and
  // words the failure from the errno alone. If none has it, the outer message is returned
  // unchanged.
  for (const Error* x = &e; x; x = x->cause.get()) {
    if (x->data.is_object() && x->data.contains("errno") && x->data.contains("path")) {
      return std::string("记录文件打不开：") + SystemWords(x->data["errno"].get<int>());
    }
  }
  return e.message;
}

}  // namespace qv::worldimport
