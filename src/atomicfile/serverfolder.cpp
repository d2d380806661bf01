#include "atomicfile/serverfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "atomicfile/fault.h"
#include "atomicfile/nofollow.h"
#include "atomicfile/stream.h"
#include "platform/fs.h"

namespace qv::atomicfile {

namespace fs = std::filesystem;

namespace {

// Links followed in one resolution before it is taken for a loop (the system's own limit).
constexpr int kMaxLinks = 40;
// Folders one removal or walk goes down before it stops: deeper is no server's tree.
constexpr int kMaxDepth = 256;

std::uint64_t RandomNumber() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

std::string Shown(std::string_view rel) { return rel.empty() ? std::string("服务器文件夹") : std::string(rel); }

Error Missing(std::string_view rel) {
  return Error(404, fmt::format("「{}」不存在", Shown(rel))).WithCode(code::kNotFound);
}

// A system error on `rel` in words.
Error SysError(int err, std::string_view rel, std::string_view doing) {
  if (err == ENOENT) return Missing(rel);
  Error e = platform::ErrnoError(err, fmt::format("{}「{}」", doing, Shown(rel)));
  std::string why = WhyUnreadable(err);
  e.message = fmt::format("{}「{}」失败：{}", doing, Shown(rel), why);
  // Which entry it was, for a caller that tells the fault in words of its own.
  e.data["rel"] = std::string(rel);
  return e;
}

Error Climbs(std::string_view rel) {
  return BadRequest(fmt::format("路径「{}」离开了服务器文件夹", rel)).WithCode(kCodeOutside);
}

// A refusal met while resolving, worded for a change about to be made.
Error AsWrite(const Error& e, std::string_view rel) {
  if (!e.Is(kCodeOutside)) return e;
  std::string link(rel);
  if (e.data.is_object() && e.data.contains("link") && e.data["link"].is_string()) {
    link = e.data["link"].get<std::string>();
  }
  return ServerFolder::LeadsOut(link, true);
}

// The parts of a relative path; an absolute path is refused.
Result<std::deque<std::string>> Split(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') {
    return Fail(BadRequest(fmt::format("路径「{}」要写成服务器文件夹里的相对路径", rel)));
  }
  if (rel.find('\0') != std::string_view::npos) return Fail(BadRequest("路径里有空字符"));
  std::deque<std::string> parts;
  std::size_t at = 0;
  while (at <= rel.size()) {
    std::size_t next = rel.find('/', at);
    if (next == std::string_view::npos) next = rel.size();
    std::string_view p = rel.substr(at, next - at);
    if (!p.empty() && p != ".") parts.emplace_back(p);
    at = next + 1;
  }
  return parts;
}

Status SetBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    return Fail(platform::ErrnoError(errno, "fcntl"));
  }
  return Ok();
}

}  // namespace

EntryInfo EntryInfoOf(const struct stat& st) {
  EntryInfo i;
  i.kind = EntryKindOf(st.st_mode);
  i.size = static_cast<std::int64_t>(st.st_size);
  i.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  i.mode = st.st_mode;
  i.dev = st.st_dev;
  i.ino = st.st_ino;
  return i;
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::Release() {
  int f = fd_;
  fd_ = -1;
  return f;
}

Error ServerFolder::LeadsOut(std::string_view link, bool write) {
  return Error(403, fmt::format("「{}」是指向服务器文件夹外面的链接，{}", link,
                                write ? "没有经过它写入任何文件" : "没有经过它读取"))
      .WithCode(kCodeOutside)
      .WithHint("服务器的文件要放在服务器文件夹里面；服务器放在别的磁盘上时，请把整个服务器文件夹"
                "放到那里，再作为已有服务器添加")
      .WithData({{"link", std::string(link)}});
}

Result<ServerFolder> ServerFolder::Open(const fs::path& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) {
      return Fail(Error(404, fmt::format("服务器文件夹 {} 不存在", root.string()))
                      .WithCode(code::kNotFound));
    }
    return Fail(Error(500, fmt::format("打不开服务器文件夹 {}：{}", root.string(),
                                       WhyUnreadable(err))));
  }
  return ServerFolder(root, Fd(fd));
}

std::string ServerFolder::RealPath() const {
  // Asked only when an absolute link is met, which few folders hold: most opens never pay for it.
  char buf[4096];
  std::string link = fmt::format("/proc/self/fd/{}", fd_.Get());
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : root_.string();
}

fs::path ServerFolder::PathOf(std::string_view rel) const {
  return rel.empty() ? root_ : root_ / fs::path(std::string(rel));
}

Result<ServerFolder::Spot> ServerFolder::Find(std::string_view rel, bool follow_last) const {
  auto parts = Split(rel);
  if (!parts) return Fail(parts.error());
  std::deque<std::string> todo = std::move(*parts);
  // The folders walked so far; an empty stack is the server folder itself.
  std::vector<Fd> dirs;
  std::vector<std::string> names;
  auto cur = [&] { return dirs.empty() ? fd_.Get() : dirs.back().Get(); };
  auto here = [&] {
    std::string s;
    for (const auto& n : names) s = Join(s, n);
    return s;
  };
  auto spot = [&](std::string name) {
    Spot s;
    s.dir = cur();
    if (!dirs.empty()) s.held = std::move(dirs.back());
    s.name = std::move(name);
    s.dir_rel = here();
    return s;
  };
  std::string real;  // the folder's real path, looked up at the first absolute link
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (dirs.empty()) return Fail(Climbs(rel));
      dirs.pop_back();
      names.pop_back();
      continue;
    }
    const bool last = todo.empty();
    // Left as it stands, the last name is the caller's to open without following (O_NOFOLLOW or
    // AT_SYMLINK_NOFOLLOW), and a link met there sends the caller back here to follow it.
    if (last && !follow_last) return spot(std::move(name));
    if (!last) {
      // Most names on the way are plain folders: one open tells, and only a refusal is looked at.
      int next = ::openat(cur(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next >= 0) {
        dirs.emplace_back(next);
        names.push_back(std::move(name));
        continue;
      }
      if (errno != ENOTDIR && errno != ELOOP) return Fail(SysError(errno, Join(here(), name), "打开"));
    }
    struct stat st;
    if (::fstatat(cur(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err == ENOENT && last) return spot(std::move(name));
      return Fail(SysError(err, Join(here(), name), "读取"));
    }
    if (S_ISLNK(st.st_mode)) {
      const std::string at = Join(here(), name);
      if (++links > kMaxLinks) return Fail(SysError(ELOOP, at, "读取"));
      std::string target(4096, '\0');
      ssize_t n = ::readlinkat(cur(), name.c_str(), target.data(), target.size());
      if (n < 0) return Fail(SysError(errno, at, "读取链接"));
      target.resize(static_cast<std::size_t>(n));
      if (!target.empty() && target.front() == '/') {
        // An absolute link is followed only when it points into this very folder.
        if (real.empty()) real = RealPath();
        if (target == real) {
          target.clear();
        } else if (target.size() > real.size() && target.compare(0, real.size(), real) == 0 &&
                   target[real.size()] == '/') {
          target = target.substr(real.size() + 1);
        } else {
          return Fail(LeadsOut(at, false));
        }
        dirs.clear();
        names.clear();
      }
      auto more = Split(target);
      if (!more) return Fail(LeadsOut(at, false));
      // ".." in a link that climbs above the folder leads out.
      int depth = static_cast<int>(names.size());
      for (const auto& p : *more) {
        depth += p == ".." ? -1 : 1;
        if (depth < 0) return Fail(LeadsOut(at, false));
      }
      todo.insert(todo.begin(), more->begin(), more->end());
      continue;
    }
    if (last) return spot(std::move(name));
    // Not a link, yet the open refused it: not a folder (or it changed in between).
    return Fail(SysError(S_ISDIR(st.st_mode) ? ELOOP : ENOTDIR, Join(here(), name), "读取"));
  }
  // The path named a folder reached through links (or the server folder itself).
  return spot(std::string());
}

Result<ServerFolder::Parent> ServerFolder::Locate(std::string_view rel, bool follow_last) const {
  auto s = Find(rel, follow_last);
  if (!s) return Fail(s.error());
  Fd dir = std::move(s->held);
  if (!dir) dir = Fd(::fcntl(s->dir, F_DUPFD_CLOEXEC, 0));
  if (!dir) return Fail(platform::ErrnoError(errno, "dup"));
  return Parent{std::move(dir), std::move(s->name), std::move(s->dir_rel)};
}

Result<std::optional<EntryInfo>> ServerFolder::Stat(std::string_view rel, bool follow) const {
  struct stat st;
  // The name as it stands first; only a link there is followed, by a second, full resolution.
  for (bool follow_last : {false, true}) {
    auto p = Find(rel, follow_last);
    if (!p) {
      if (p.error().Is(code::kNotFound)) return std::optional<EntryInfo>();
      return Fail(p.error());
    }
    int rc = p->name.empty() ? ::fstat(p->dir, &st)
                             : ::fstatat(p->dir, p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) {
      if (errno == ENOENT) return std::optional<EntryInfo>();
      return Fail(SysError(errno, rel, "读取"));
    }
    if (!follow || follow_last || !S_ISLNK(st.st_mode)) break;
  }
  return std::optional<EntryInfo>(EntryInfoOf(st));
}

bool ServerFolder::Exists(std::string_view rel) const {
  auto s = Stat(rel, true);
  if (!s) return s.error().Is(kCodeOutside);
  return s->has_value();
}

bool ServerFolder::IsDir(std::string_view rel) const {
  auto s = Stat(rel, true);
  return s && s->has_value() && (*s)->kind == EntryKind::kDir;
}

bool ServerFolder::IsFile(std::string_view rel) const {
  auto s = Stat(rel, true);
  return s && s->has_value() && (*s)->kind == EntryKind::kFile;
}

namespace {

// `name` in `dir` opened for reading, never through a link at the name (ELOOP) and never
// waiting on a pipe: the descriptor, or minus the system error.
int OpenNoFollow(int dir, const std::string& name) {
  if (name.empty()) return -EISDIR;
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

// What OpenNoFollow gave, kept only when it is a regular file, made blocking again.
Result<Fd> RegularFile(int fd, std::string_view rel, EntryInfo* info) {
  if (fd < 0) return Fail(SysError(-fd, rel, "读取"));
  Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(SysError(errno, rel, "读取"));
  if (!S_ISREG(st.st_mode)) return Fail(SysError(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, rel, "读取"));
  // Of the flags F_SETFL changes, only O_NONBLOCK was given.
  if (::fcntl(fd, F_SETFL, 0) != 0) return Fail(platform::ErrnoError(errno, "fcntl"));
  if (info) *info = EntryInfoOf(st);
  return owned;
}

}  // namespace

Result<Fd> ServerFolder::OpenRead(std::string_view rel, EntryInfo* info) const {
  auto p = Find(rel, false);
  if (!p) return Fail(p.error());
  int fd = OpenNoFollow(p->dir, p->name);
  if (fd == -ELOOP) {
    p = Find(rel, true);
    if (!p) return Fail(p.error());
    fd = OpenNoFollow(p->dir, p->name);
  }
  return RegularFile(fd, rel, info);
}

Result<std::string> ServerFolder::Read(std::string_view rel, std::size_t max_bytes) const {
  auto fd = OpenRead(rel);
  if (!fd) return Fail(fd.error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno, rel, "读取"));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      return Fail(BadRequest(fmt::format("「{}」太大了，超过 {} 字节，没有读取", rel, max_bytes)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<Fd> ServerFolder::OpenWrite(std::string_view rel, int flags, mode_t mode) const {
  auto p = Find(rel, true);
  if (!p) return Fail(AsWrite(p.error(), rel));
  if (p->name.empty()) return Fail(WriteFault(EISDIR, PathOf(rel)));
  int fd = ::openat(p->dir, p->name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return Fail(WriteFault(errno, PathOf(rel)));
  Fd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(WriteFault(errno, PathOf(rel)));
  if (!S_ISREG(st.st_mode)) return Fail(WriteFault(EINVAL, PathOf(rel)));
  if (auto s = SetBlocking(fd); !s) return Fail(s.error());
  return owned;
}

Status ServerFolder::Write(std::string_view rel, std::string_view data, mode_t mode) const {
  auto p = Find(rel, true);
  if (!p) return Fail(AsWrite(p.error(), rel));
  if (p->name.empty()) return Fail(WriteFault(EISDIR, PathOf(rel)));
  const std::string tmp = fmt::format("{}{}{}", kTempPrefix, RandomNumber(), kTempSuffix);
  int fd = ::openat(p->dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(WriteFault(errno, PathOf(rel)));
  Fd owned(fd);
  auto fail = [&](int err) {
    ::unlinkat(p->dir, tmp.c_str(), 0);
    return Fail(WriteFault(err, PathOf(rel), data.size()));
  };
  std::size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    at += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::renameat(p->dir, tmp.c_str(), p->dir, p->name.c_str()) != 0) return fail(errno);
  ::fsync(p->dir);
  return Ok();
}

TempFile::~TempFile() {
  if (dir_ && !tmp_.empty()) ::unlinkat(dir_.Get(), tmp_.c_str(), 0);
}

Result<TempFile> ServerFolder::CreateTemp(std::string_view rel) const {
  auto p = Locate(rel, true);
  if (!p) return Fail(AsWrite(p.error(), rel));
  if (p->name.empty()) return Fail(SysError(EISDIR, rel, "写入"));
  TempFile t;
  t.tmp_ = fmt::format("{}{}{}", kTempPrefix, RandomNumber(), kTempSuffix);
  int fd = ::openat(p->dir.Get(), t.tmp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
  if (fd < 0) return Fail(SysError(errno, rel, "写入"));
  t.fd_ = Fd(fd);
  t.dir_ = std::move(p->dir);
  t.name_ = std::move(p->name);
  t.rel_ = std::string(rel);
  return t;
}

Status ServerFolder::Commit(TempFile& t, mode_t mode, bool replace) const {
  if (!t.fd_ || t.tmp_.empty()) return Fail(Internal("临时文件已经用过了"));
  if (::fchmod(t.fd_.Get(), mode) != 0 || ::fsync(t.fd_.Get()) != 0) {
    return Fail(SysError(errno, t.rel_, "写入"));
  }
  int rc = replace ? ::renameat(t.dir_.Get(), t.tmp_.c_str(), t.dir_.Get(), t.name_.c_str())
                   : ::renameat2(t.dir_.Get(), t.tmp_.c_str(), t.dir_.Get(), t.name_.c_str(),
                                 RENAME_NOREPLACE);
  if (rc != 0) {
    int err = errno;
    if (err == EEXIST) {
      return Fail(Error(409, fmt::format("「{}」已经存在", t.rel_)).WithData({{"errno", EEXIST}}));
    }
    return Fail(SysError(err, t.rel_, "写入"));
  }
  t.tmp_.clear();
  ::fsync(t.dir_.Get());
  return Ok();
}

Status ServerFolder::CopyIn(int from, std::string_view rel, mode_t mode, bool replace) const {
  auto t = CreateTemp(rel);
  if (!t) return Fail(t.error());
  FdReader in(from);
  FdWriter out(t->Get());
  if (auto c = Copy(out, in); !c.ok()) {
    Error e = *c.err;
    if (int err = platform::ErrnoOf(e)) return Fail(SysError(err, rel, "写入"));
    return Fail(e);
  }
  return Commit(*t, mode, replace);
}

namespace {

// `name` in `dir` (the folder itself for "") opened for listing, never through a link at the
// name: the descriptor, or minus the system error (ENOTDIR or ELOOP for a link).
int OpenDirNoFollow(int dir, const std::string& name) {
  int fd = ::openat(dir, name.empty() ? "." : name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

bool MaybeLink(int err) { return err == -ENOTDIR || err == -ELOOP; }

}  // namespace

Result<std::pair<Fd, std::string>> ServerFolder::OpenDirReal(std::string_view rel) const {
  auto p = Find(rel, false);
  if (!p) return Fail(p.error());
  int fd = OpenDirNoFollow(p->dir, p->name);
  if (MaybeLink(fd)) {
    p = Find(rel, true);
    if (!p) return Fail(p.error());
    fd = OpenDirNoFollow(p->dir, p->name);
  }
  if (fd < 0) return Fail(SysError(-fd, rel, "打开"));
  return std::pair{Fd(fd), Join(p->dir_rel, p->name)};
}

Result<Fd> ServerFolder::OpenDir(std::string_view rel) const {
  auto d = OpenDirReal(rel);
  if (!d) return Fail(d.error());
  return std::move(d->first);
}

Result<std::vector<ListEntry>> ServerFolder::List(std::string_view rel) const {
  auto l = ListHeld(rel);
  if (!l) return Fail(l.error());
  return std::move(l->entries);
}

Result<ServerFolder::Listing> ServerFolder::ListHeld(std::string_view rel, bool facts) const {
  auto d = OpenDirReal(rel);
  if (!d) return Fail(d.error());
  Listing l;
  l.dir = std::move(d->first);
  l.rel = std::string(rel);
  auto entries = Entries(l.dir.Get(), d->second, rel, facts);
  if (!entries) return Fail(entries.error());
  l.entries = std::move(*entries);
  return l;
}

Result<std::vector<ListEntry>> ServerFolder::Entries(int dir, const std::string& real,
                                                     std::string_view rel, bool facts) const {
  // Read straight from the descriptor: no copy of it and no directory stream to set up.
  std::vector<ListEntry> out;
  alignas(struct dirent64) char buf[32768];
  for (;;) {
    ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError(errno, rel, "列出"));
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      ListEntry le;
      le.name = std::string(name);
      const bool known = e->d_type == DT_REG || e->d_type == DT_DIR;
      if (facts || !known) {
        struct stat st;
        if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        le.kind = EntryKindOf(st.st_mode);
        le.info = EntryInfoOf(st);
      } else {
        le.kind = e->d_type == DT_REG ? EntryKind::kFile : EntryKind::kDir;
        le.info.kind = le.kind;
      }
      le.target = le.kind;
      if (le.kind == EntryKind::kLink) {
        le.target = EntryKind::kOther;
        auto t = Stat(Join(real, le.name), true);
        if (!t) {
          le.leads_out = t.error().Is(kCodeOutside);
        } else if (t->has_value()) {
          le.target = (*t)->kind;
          le.info = **t;
        }
      }
      out.push_back(std::move(le));
    }
  }
  std::sort(out.begin(), out.end(), [](const ListEntry& a, const ListEntry& b) { return a.name < b.name; });
  return out;
}

Result<Fd> ServerFolder::OpenReadIn(const Listing& l, std::string_view name, EntryInfo* info) const {
  const std::string rel = Join(l.rel, name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return OpenRead(rel, info);
  }
  int fd = OpenNoFollow(l.dir.Get(), std::string(name));
  if (fd == -ELOOP) return OpenRead(rel, info);
  return RegularFile(fd, rel, info);
}

Status ServerFolder::MakeDirs(std::string_view rel, mode_t mode) const {
  auto parts = Split(rel);
  if (!parts) return Fail(parts.error());
  std::string prefix;
  for (const auto& part : *parts) {
    prefix = Join(prefix, part);
    auto p = Find(prefix, true);
    if (!p) return Fail(AsWrite(p.error(), prefix));
    if (p->name.empty()) continue;  // ".." or a link to a folder already there
    struct stat st;
    if (::fstatat(p->dir, p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!S_ISDIR(st.st_mode)) return Fail(FolderFault(ENOTDIR, PathOf(rel)));
      continue;
    }
    if (::mkdirat(p->dir, p->name.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(FolderFault(errno, PathOf(rel)));
    }
  }
  return Ok();
}

Status ServerFolder::Rename(std::string_view from, std::string_view to, bool replace) const {
  auto a = Find(from, false);
  if (!a) return Fail(AsWrite(a.error(), from));
  auto b = Find(to, false);
  if (!b) return Fail(AsWrite(b.error(), to));
  if (a->name.empty() || b->name.empty()) return Fail(BadRequest("不能移动服务器文件夹本身"));
  if (!replace) {
    struct stat st;
    if (::fstatat(b->dir, b->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      return Fail(Error(409, fmt::format("「{}」已经存在", to)).WithData({{"errno", EEXIST}}));
    }
  }
  if (::renameat(a->dir, a->name.c_str(), b->dir, b->name.c_str()) != 0) {
    return Fail(SysError(errno, from, "移动"));
  }
  return Ok();
}

Result<bool> ServerFolder::Remove(std::string_view rel) const {
  auto p = Find(rel, false);
  if (!p) {
    if (p.error().Is(code::kNotFound)) return false;
    return Fail(AsWrite(p.error(), rel));
  }
  if (p->name.empty()) return Fail(BadRequest("不能删除服务器文件夹本身"));
  struct stat st;
  if (::fstatat(p->dir, p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return Fail(SysError(errno, rel, "删除"));
  }
  if (::unlinkat(p->dir, p->name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    if (errno == ENOENT) return false;
    return Fail(SysError(errno, rel, "删除"));
  }
  return true;
}

namespace {

// Empties the folder open at `dir` (never through a link) and counts what went.
Result<std::uintmax_t> EmptyDir(int dir, const std::string& rel, int depth) {
  if (depth > kMaxDepth) return Fail(BadRequest(fmt::format("「{}」下的文件夹层数太多", rel)));
  int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(platform::ErrnoError(errno, "dup"));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return Fail(SysError(errno, rel, "删除"));
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::uintmax_t count = 0;
  for (const auto& n : names) {
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string sub = Join(rel, n);
    if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Fail(SysError(errno, sub, "删除"));
      Fd owned(fd);
      auto c = EmptyDir(fd, sub, depth + 1);
      if (!c) return Fail(c.error());
      count += *c;
      if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return Fail(SysError(errno, sub, "删除"));
      }
    } else if (::unlinkat(dir, n.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(SysError(errno, sub, "删除"));
    }
    ++count;
  }
  return count;
}

}  // namespace

Result<std::uintmax_t> ServerFolder::RemoveAll(std::string_view rel) const {
  auto p = Find(rel, false);
  if (!p) {
    if (p.error().Is(code::kNotFound)) return std::uintmax_t{0};
    return Fail(AsWrite(p.error(), rel));
  }
  if (p->name.empty()) return Fail(BadRequest("不能删除服务器文件夹本身"));
  struct stat st;
  if (::fstatat(p->dir, p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::uintmax_t{0};
    return Fail(SysError(errno, rel, "删除"));
  }
  std::uintmax_t count = 0;
  if (S_ISDIR(st.st_mode)) {
    int fd = ::openat(p->dir, p->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(SysError(errno, rel, "删除"));
    Fd owned(fd);
    auto c = EmptyDir(fd, std::string(rel), 0);
    if (!c) return Fail(c.error());
    count = *c;
  }
  if (::unlinkat(p->dir, p->name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
      errno != ENOENT) {
    return Fail(SysError(errno, rel, "删除"));
  }
  return count + 1;
}

Status ServerFolder::Chmod(std::string_view rel, mode_t mode) const {
  auto p = Find(rel, true);
  if (!p) return Fail(AsWrite(p.error(), rel));
  int rc = p->name.empty() ? ::fchmodat(p->dir, ".", mode, 0)
                           : ::fchmodat(p->dir, p->name.c_str(), mode, 0);
  // fchmodat on an O_PATH descriptor goes through /proc; a link at the name is never changed
  // because the name is not a link after Locate followed it.
  if (rc != 0) return Fail(SysError(errno, rel, "修改权限"));
  return Ok();
}

Status ServerFolder::Walk(std::string_view rel,
                          const std::function<Result<WalkStep>(const WalkEntry&)>& fn,
                          const std::function<void(const std::string& rel)>& out,
                          const std::function<void(const std::string& rel)>& gone) const {
  // A folder still to list: opened from its parent's descriptor by its name, never through a
  // link; the parents stay open only while folders below them wait.
  struct Frame {
    std::shared_ptr<const Fd> parent;  // none for the start, which goes through the door
    std::string name;
    std::string rel;   // as the caller sees it
    std::string real;  // its real place inside, from which its links are followed
    int depth;
  };
  // The start itself must be a folder inside.
  if (auto s = Stat(rel, true); !s) {
    return Fail(s.error());
  } else if (!s->has_value()) {
    return Fail(Missing(rel));
  }
  std::vector<Frame> stack{{nullptr, std::string(), std::string(rel), std::string(), 0}};
  while (!stack.empty()) {
    Frame f = std::move(stack.back());
    stack.pop_back();
    if (f.depth > kMaxDepth) return Fail(BadRequest(fmt::format("「{}」下的文件夹层数太多", f.rel)));
    int fd = f.parent ? OpenDirNoFollow(f.parent->Get(), f.name) : -ELOOP;
    Result<std::vector<ListEntry>> list;
    std::string real = f.real;
    if (fd >= 0) {
      auto dir = std::make_shared<const Fd>(fd);
      list = Entries(dir->Get(), real, f.rel, true);
      f.parent = std::move(dir);  // now this folder's own, for the ones below it
    } else if (MaybeLink(fd)) {
      // The start, or a folder that turned into something else since it was listed: the door
      // decides from the top what it is now.
      auto p = Find(f.rel, true);
      if (!p) {
        list = Fail(p.error());
      } else {
        int at = OpenDirNoFollow(p->dir, p->name);
        if (at < 0) {
          list = Fail(SysError(-at, f.rel, "打开"));
        } else {
          auto dir = std::make_shared<const Fd>(at);
          real = Join(p->dir_rel, p->name);
          list = Entries(dir->Get(), real, f.rel, true);
          f.parent = std::move(dir);
        }
      }
    } else {
      list = Fail(SysError(-fd, f.rel, "打开"));
    }
    if (!list) {
      if (list.error().Is(code::kNotFound)) {  // gone meanwhile
        if (gone) gone(f.rel);
        continue;
      }
      return Fail(list.error());
    }
    std::vector<Frame> subs;
    for (const auto& e : *list) {
      WalkEntry w;
      w.rel = Join(f.rel, e.name);
      w.link = e.kind == EntryKind::kLink;
      if (w.link && e.leads_out) {
        if (out) out(w.rel);
        continue;
      }
      w.kind = w.link ? e.target : e.kind;
      w.info = e.info;
      if (w.link && w.kind == EntryKind::kOther) continue;  // dangling
      auto step = fn(w);
      if (!step) return Fail(step.error());
      if (*step == WalkStep::kStop) return Ok();
      if (*step == WalkStep::kGoOn && w.kind == EntryKind::kDir && !w.link) {
        subs.push_back({f.parent, e.name, w.rel, Join(real, e.name), f.depth + 1});
      }
    }
    // Depth first, names in order: the first folder of this level comes next.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) stack.push_back(std::move(*it));
  }
  return Ok();
}

bool GoneSinceListed(const Error& e) {
  if (e.Is(code::kNotFound)) return true;
  const int err = platform::ErrnoOf(e);
  return err == ENOENT || err == ENOTDIR || err == EISDIR;
}

Error WriteFaultOf(const Error& e, const ServerFolder& sf, std::string_view rel, bool folder) {
  // A refusal of a link out, or a failure the door already told in these words (with the room a
  // write needed), stays as it is.
  if (e.Is(kCodeOutside) || !e.data.is_object() || !e.data.contains("errno") ||
      !e.data["errno"].is_number_integer() || e.data.value("worded", false)) {
    return e;
  }
  const int err = e.data["errno"].get<int>();
  return folder ? FolderFault(err, sf.PathOf(rel)) : WriteFault(err, sf.PathOf(rel));
}

}  // namespace qv::atomicfile
