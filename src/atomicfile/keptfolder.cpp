/*
 * Reaches files through an open folder descriptor, one name at a time, so that what was checked is
 * what gets used even if a path is changed meanwhile. A relative path is split, each folder on the
 * way is opened without following links and its owner judged, and a link is judged itself before
 * its target is checked. The walk ends in an open folder plus a last name, on which the *at system
 * calls then work. The free functions take whole paths and route them through the process-wide
 * data folder when one is set, so SetDataFolder has to come before any use that should be held to
 * it.
 */
#include "atomicfile/keptfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

#include "atomicfile/nofollow.h"
#include "atomicfile/placed.h"
#include "platform/fs.h"

namespace qv::atomicfile {

namespace fs = std::filesystem;

namespace {

// Links followed on one walk before it is taken for a loop (the system's own limit).
constexpr int kMaxLinks = 40;

// One lock guards both the refusal function and the data folder. The two accessors below hand out
// bare references, so whoever calls them must already hold it. It is not recursive: calling
// DataFolder() or SetRefusal() with it held would deadlock.
std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}

RefusalFn& TheRefusal() {
  static RefusalFn fn;
  return fn;
}

std::shared_ptr<const KeptFolder>& TheDataFolder() {
  static std::shared_ptr<const KeptFolder> folder;
  return folder;
}

// An empty side adds no slash, so a path built up from "" starts as "a" and not "/a"; Split would
// refuse the latter as absolute.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return fmt::format("{}/{}", a, b);
}

// A failed system call on `path`, worded as the package words them, the errno kept.
Error SysFault(int err, const fs::path& path) {
  Error e = platform::ErrnoError(err, path.string());
  e.message = fmt::format("{} {}", path.string(), WhyUnreadable(err));
  return e;
}

// The names of a path inside a kept folder; one that climbs out or is absolute is refused.
Result<std::vector<std::string>> Split(std::string_view rel, const fs::path& root) {
  // The names reach the system through c_str(), which would end at the NUL and so act on a shorter
  // path than the one checked.
  if (rel.find('\0') != std::string_view::npos) return Fail(BadRequest("路径里有空字符"));
  if (!rel.empty() && rel.front() == '/') {
    return Fail(BadRequest(fmt::format("路径「{}」不在 {} 里", rel, root.string())));
  }
  std::vector<std::string> parts;
  std::size_t at = 0;
  // The bound is <= so the piece after the last slash is taken too. "a//b/./c" gives a, b, c, and
  // "" gives no parts, meaning the folder itself.
  while (at <= rel.size()) {
    std::size_t next = rel.find('/', at);
    if (next == std::string_view::npos) next = rel.size();
    std::string_view p = rel.substr(at, next - at);
    // Refused even where it would stay inside, as in "a/../b": with links on the way, going up
    // need not lead back to where the walk came from.
    if (p == "..") return Fail(BadRequest(fmt::format("路径「{}」离开了 {}", rel, root.string())));
    if (!p.empty() && p != ".") parts.emplace_back(p);
    at = next + 1;
  }
  return parts;
}

// Where an open descriptor really is.
std::string RealOf(int fd) {
  // The kernel's own link for the descriptor gives the path with links already resolved. Callers
  // get an empty string when it cannot be read and must allow for that.
  std::error_code ec;
  fs::path real = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  return ec ? std::string() : real.string();
}

// Device and inode together identify a file; an inode number alone can occur again on another file
// system.
bool SameFile(int fd, const struct stat& there) {
  struct stat held {};
  return ::fstat(fd, &held) == 0 && held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// An entry opened to be judged: read-only when it is a file or a folder, so its access lists are
// read from the descriptor itself; anything else (a link, a pipe, a device) only marked.
int OpenToJudge(int dir, const char* name, unsigned char type) {
  // Some file systems report no type here. Such entries, and those that may not be read, fall to
  // the O_PATH open below, which needs no read permission on the entry.
  if (type == DT_REG || type == DT_DIR) {
    // The type comes from the listing and may be out of date, so O_NONBLOCK keeps a pipe put in
    // its place from blocking the open.
    int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return ::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

// An empty function brings back the built-in wording in Refused.
void SetRefusal(RefusalFn fn) {
  std::lock_guard lock(Mu());
  TheRefusal() = std::move(fn);
}

// Copies share one descriptor, which closes when the last of them goes. A new folder is its own
// top with no prefix; Within changes both afterwards. If real_ stays empty, FollowLink takes every
// link as leading elsewhere.
KeptFolder::KeptFolder(fs::path root, std::string what, Fd fd)
    : root_(std::move(root)),
      what_(std::move(what)),
      fd_(std::make_shared<const Fd>(std::move(fd))) {
  real_ = RealOf(fd_->Get());
  top_ = root_;
}

// The chosen folder may itself be reached through a link, as the open has no O_NOFOLLOW. The path
// is normalised because RelOf compares it part by part.
Result<KeptFolder> KeptFolder::Open(const fs::path& root, std::string what) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SysFault(errno, root));
  return KeptFolder(root.lexically_normal(), std::move(what), Fd(fd));
}

// The result stands alone: refusals inside it use the new `what` and name paths from this folder
// down, unlike those of Within.
Result<KeptFolder> KeptFolder::Sub(std::string_view rel, std::string what, bool make) const {
  auto fd = OpenDir(rel, make);
  if (!fd) return Fail(fd.error());
  return KeptFolder(PathOf(rel), std::move(what), std::move(*fd));
}

// Keeps the wording and top of the folder it came from. From /d, Within("a/b") has root /d/a/b and
// prefix "a/b", so a refusal of "c" inside it is still told as lying in /d/a.
Result<KeptFolder> KeptFolder::Within(std::string_view rel, bool make) const {
  auto fd = OpenDir(rel, make);
  if (!fd) return Fail(fd.error());
  KeptFolder in(PathOf(rel), what_, std::move(*fd));
  in.top_ = top_;
  in.prefix_ = Join(prefix_, rel);
  return in;
}

// Works on the text alone and opens nothing.
fs::path KeptFolder::PathOf(std::string_view rel) const {
  return rel.empty() ? root_ : (root_ / fs::path(rel)).lexically_normal();
}

// Compares whole parts, so with root /data the path /data/x gives "x", /data itself gives "", and
// /data2 gives nothing. Links are not resolved, so a path that gets here through a link elsewhere
// does not count as inside.
std::optional<std::string> KeptFolder::RelOf(const fs::path& path) const {
  if (!path.is_absolute()) return std::nullopt;
  const fs::path p = path.lexically_normal();
  auto it = p.begin();
  for (const auto& part : root_) {
    if (part.empty()) continue;  // a trailing separator
    if (it == p.end() || *it != part) return std::nullopt;
    ++it;
  }
  std::string rel;
  for (; it != p.end(); ++it) {
    if (it->empty()) continue;
    if (*it == "..") return std::nullopt;
    rel = Join(rel, it->string());
  }
  return rel;
}

Error KeptFolder::Refused(std::string_view rel, const fs::path& at,
                          const platform::Owner& o) const {
  // Named from the top of the folder this one lies in (a corner of the data folder names the
  // data folder's first folder on its way, as a use by the whole path would).
  const std::string full = Join(prefix_, rel);
  // With no slash, find gives npos and substr takes the whole name; an empty path leaves the top
  // folder itself as the one named.
  const std::string_view first = std::string_view(full).substr(0, full.find('/'));
  const fs::path tree = first.empty() ? top_ : (top_ / fs::path(first)).lexically_normal();
  // Copied under the lock and called after it is released, so the function may itself call
  // DataFolder() or take its time without holding up others.
  RefusalFn fn;
  {
    std::lock_guard lock(Mu());
    fn = TheRefusal();
  }
  if (fn) return fn(what_, tree, at, o);
  return Error(403, fmt::format("{} {} 里的 {} 别的用户也能改动，Quarvane 没有用它", what_,
                                tree.string(), at.string()))
      .WithCode(kCodeNotOwn);
}

// Looks at the open descriptor and not the name, so the entry judged is the one the caller goes on
// to use. `rel` serves only to word the refusal.
Status KeptFolder::Judge(int fd, std::string_view rel) const {
  auto o = platform::OwnerOf(fd);
  if (!o) return Fail(o.error());
  if (platform::OpenToOthers(*o)) return Fail(Refused(rel, PathOf(rel), *o));
  return Ok();
}

// Judges the link, lets the system open its target, then checks the target's real path and
// compares it with the folder already held. The comparison comes last, since a swap during the
// checks would otherwise pass unseen.
Result<Fd> KeptFolder::FollowLink(int dir, const std::string& name, const std::string& rel,
                                  int& links) const {
  // The count is shared by the whole walk, including walks started from here, so links leading to
  // links come to an end: the 40th is followed and the 41st gives ELOOP.
  if (++links > kMaxLinks) return Fail(SysFault(ELOOP, PathOf(rel)));
  // The link itself: who made it, as the system keeps it.
  Fd link(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link) return Fail(SysFault(errno, PathOf(rel)));
  if (auto st = Judge(link.Get(), rel); !st) return Fail(st.error());
  // Then where it leads, as the system follows it.
  Fd target(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target) return Fail(SysFault(errno, PathOf(rel)));
  const std::string real = RealOf(target.Get());
  // Without an absolute path there are no folders above the target to judge.
  if (real.empty() || real.front() != '/') return Fail(SysFault(ENOENT, PathOf(rel)));
  struct stat there {};
  const auto changed = [&] {
    return Error(403,
                 fmt::format("{} 在 Quarvane 检查它的时候被换掉了，这次没有用它。可能有别的用户"
                             "在改动它所在的文件夹：请查一下是谁，收回别人的写权限以后再试",
                             PathOf(rel).string()))
        .WithCode(kCodeNotOwn);
  };
  // The added slash keeps a neighbour out: with real_ /data, /data/x/y leaves "x/y" to walk, while
  // /data2/x is treated as elsewhere.
  if (!real_.empty() && (real == real_ || real.starts_with(real_ + "/"))) {
    // Back into this folder: the way there is walked from the top like any other.
    const std::string below = real == real_ ? std::string() : real.substr(real_.size() + 1);
    auto again = Walk(below, false, true, links);
    if (!again) return Fail(again.error());
    // A link to the top folder opens nothing new and the walk only lends its descriptor, so a
    // duplicate is made for the caller to own.
    Fd at = again->held ? std::move(again->held) : Fd(::fcntl(again->dir, F_DUPFD_CLOEXEC, 0));
    if (!at) return Fail(SysFault(errno, PathOf(rel)));
    // The walk must arrive at the very folder the system opened through the link; otherwise
    // something on the way was exchanged in between.
    if (::fstat(at.Get(), &there) != 0 || !SameFile(target.Get(), there)) return Fail(changed());
    return at;
  }
  // Elsewhere: the folders above it as a chosen folder's own path, the folder itself as what is
  // kept (a name another user may add to it is new content).
  fs::path at;
  const fs::path real_path(real);
  // For /srv/x this looks at /, then /srv, both by the rule for folders above, and then /srv/x by
  // the stricter rule for the folder itself. The path is already resolved, so a link met here is
  // looked at as a link and not followed.
  for (const auto& part : real_path) {
    at /= part;
    auto o = platform::OwnerOf(at, /*follow=*/false);
    if (!o) return Fail(o.error());
    // No owner means the part has vanished since the target was opened.
    if (!*o) return Fail(changed());
    const bool last = at == real_path;
    if (last ? platform::OpenToOthers(**o) : platform::OpenToOthersAbove(**o)) {
      return Fail(Refused(rel, at, **o));
    }
  }
  // The loop judged names; this judges the held folder, and the next check ties the two together.
  if (auto st = Judge(target.Get(), rel); !st) return Fail(st.error());
  if (::lstat(real.c_str(), &there) != 0 || !SameFile(target.Get(), there)) return Fail(changed());
  return target;
}

// Opens one name below `dir` and judges it, giving a descriptor the caller owns. `rel` is the path
// from the top down to this name, used for messages.
Result<Fd> KeptFolder::Step(int dir, const std::string& name, const std::string& rel, bool make,
                            int& links, bool follow) const {
  for (int attempt = 0;; ++attempt) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      Fd f(fd);
      if (auto st = Judge(f.Get(), rel); !st) return Fail(st.error());
      return f;
    }
    const int err = errno;
    // Only the first attempt may make the folder, so the loop runs at most twice. EEXIST is as
    // good as success: someone else made it first, and the second open judges whatever is there.
    if (err == ENOENT && make && attempt == 0) {
      if (::mkdirat(dir, name.c_str(), 0700) == 0 || errno == EEXIST) continue;
      return Fail(SysFault(errno, PathOf(rel)));
    }
    // A link refused by O_NOFOLLOW together with O_DIRECTORY can show up as either error, and a
    // plain file gives ENOTDIR too. The fstatat tells them apart; a file falls through to the
    // error below.
    if (err == ELOOP || err == ENOTDIR) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (!follow) return Fail(SysFault(ELOOP, PathOf(rel)));
        return FollowLink(dir, name, rel, links);
      }
    }
    return Fail(SysFault(err, PathOf(rel)));
  }
}

// Ends with an open folder in `dir` and, unless the last part was opened too, its name. "a/b/c"
// opens a and a/b and leaves "c"; with open_last it opens all three and leaves the name empty. An
// empty path opens nothing and leaves `dir` on loan from this folder.
Result<KeptFolder::Spot> KeptFolder::Walk(std::string_view rel, bool make, bool open_last,
                                          int& links, bool follow) const {
  auto parts = Split(rel, root_);
  if (!parts) return Fail(parts.error());
  Spot s;
  s.rel = std::string(rel);
  s.dir = fd_->Get();
  const std::size_t n = parts->size();
  const std::size_t folders = open_last || n == 0 ? n : n - 1;
  std::string at;
  for (std::size_t i = 0; i < folders; ++i) {
    at = Join(at, (*parts)[i]);
    auto next = Step(s.dir, (*parts)[i], at, make, links, follow);
    if (!next) return Fail(next.error());
    // Replaced only after Step is done, because s.dir belongs to the folder held so far and that
    // one closes here.
    s.held = std::move(*next);
    s.dir = s.held.Get();
  }
  if (folders < n) s.name = parts->back();
  return s;
}

// Each call starts with a fresh link count. The last name is neither opened nor judged, and need
// not exist; an empty name means `rel` was the folder itself, which callers have to handle.
Result<KeptFolder::Spot> KeptFolder::Locate(std::string_view rel, bool make, bool follow) const {
  int links = 0;
  return Walk(rel, make, false, links, follow);
}

Result<Place> KeptFolder::PlaceAt(std::string_view rel, bool make) const {
  auto s = Locate(rel, make);
  if (!s) return Fail(s.error());
  Place p;
  p.held = std::move(s->held);
  p.dir = p.held ? p.held.Get() : s->dir;
  p.name = std::move(s->name);
  // The copy shares this folder's descriptor and keeps it open, which p.dir needs when nothing is
  // held and the number is only borrowed.
  p.door = std::make_shared<const KeptFolder>(*this);
  p.rel = std::string(rel);
  return p;
}

Result<Fd> KeptFolder::OpenDir(std::string_view rel, bool make) const {
  int links = 0;
  auto s = Walk(rel, make, true, links);
  if (!s) return Fail(s.error());
  if (s->held) return std::move(s->held);
  Fd dup(::fcntl(s->dir, F_DUPFD_CLOEXEC, 0));
  if (!dup) return Fail(SysFault(errno, root_));
  return dup;
}

// Links are listed as links. With judge_each, one entry that others can change fails the whole
// list rather than being left out.
Result<std::vector<KeptEntry>> KeptFolder::List(std::string_view rel, bool judge_each) const {
  auto dir = OpenDir(rel);
  if (!dir) return Fail(dir.error());
  std::vector<KeptEntry> out;
  // The kernel writes whole records into this buffer and they are read in place, hence the
  // alignment.
  alignas(struct dirent64) char buf[32768];
  for (;;) {
    ssize_t n = ::getdents64(dir->Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysFault(errno, PathOf(rel)));
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      // Moved on before the skips below, which would otherwise read the same record for ever.
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (!judge_each) {
        if (::fstatat(dir->Get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        out.push_back({std::string(name), EntryKindOf(st.st_mode), EntryInfoOf(st)});
        continue;
      }
      Fd entry(OpenToJudge(dir->Get(), e->d_name, e->d_type));
      if (!entry) continue;  // gone meanwhile
      if (::fstat(entry.Get(), &st) != 0) continue;
      const std::string sub = Join(rel, name);
      if (auto judged = Judge(entry.Get(), sub); !judged) return Fail(judged.error());
      out.push_back({std::string(name), EntryKindOf(st.st_mode), EntryInfoOf(st)});
    }
  }
  // The system gives entries in no useful order; sorting by name makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const KeptEntry& a, const KeptEntry& b) { return a.name < b.name; });
  return out;
}

// Opens first and checks the descriptor afterwards, so the file cannot be exchanged between check
// and use. A link as the last name fails instead of being followed, unlike links to folders on the
// way.
Result<Fd> KeptFolder::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  auto s = Locate(rel, false);
  if (!s) return Fail(s.error());
  if (s->name.empty()) return Fail(SysFault(EISDIR, PathOf(rel)));
  int fd = -1;
  do {
    // O_NONBLOCK keeps a pipe without a partner from hanging the open; O_NOCTTY keeps a terminal
    // from becoming the process's own.
    fd = ::openat(s->dir, s->name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int err = errno;
    // Pipes, sockets and devices may already fail at the open. They get the same EINVAL as those
    // that open and are then found not to be regular files.
    if (err == ENXIO || err == ENODEV || err == EOPNOTSUPP) err = EINVAL;
    return Fail(SysFault(err, PathOf(rel)));
  }
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysFault(errno, PathOf(rel)));
  if (!S_ISREG(st.st_mode))
    return Fail(SysFault(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, PathOf(rel)));
  if (auto judged = Judge(fd, rel); !judged) return Fail(judged.error());
  int fl = ::fcntl(fd, F_GETFL);
  // The flag was only for the open; the caller gets a descriptor without it.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return f;
}

// Only the folder part of `rel` counts: for "a/b.txt" the new file goes into a, and `name`
// receives its bare name, not a path. Being in the same folder, it can later be renamed over its
// neighbour without crossing file systems.
Result<Fd> KeptFolder::CreateBeside(std::string_view rel, std::string_view prefix,
                                    std::string_view suffix, std::string& name) const {
  auto s = Locate(rel, false);
  if (!s) return Fail(s.error());
  for (int attempt = 0;; ++attempt) {
    name = RandomName(prefix, suffix);
    int fd =
        ::openat(s->dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return Fd(fd);
    // O_EXCL makes a taken name fail, and a new one is tried, up to 101 in all. Any other error
    // ends it at once.
    if (errno != EEXIST || attempt >= 100) return Fail(SysFault(errno, PathOf(rel)));
  }
}

// Differs from a walk with `make` in that the caller chooses the mode, which the umask still
// narrows. Folders already made stay when a later one fails.
Status KeptFolder::MakeDirs(std::string_view rel, mode_t mode, bool follow) const {
  auto parts = Split(rel, root_);
  if (!parts) return Fail(parts.error());
  int links = 0;
  Fd held;
  int dir = fd_->Get();
  std::string at;
  for (const auto& part : *parts) {
    at = Join(at, part);
    // Made with its mode here; one already there keeps its own.
    if (::mkdirat(dir, part.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(SysFault(errno, PathOf(at)));
    }
    // EEXIST above may have meant a file, a link or another user's folder, so each name is still
    // opened and judged before anything is made below it.
    auto next = Step(dir, part, at, false, links, follow);
    if (!next) return Fail(next.error());
    held = std::move(*next);
    dir = held.Get();
  }
  return Ok();
}

// False means there was nothing to remove, including when a folder on the way is missing or the
// file goes between the look and the unlink. A link is removed itself and its target left alone.
Result<bool> KeptFolder::Remove(std::string_view rel) const {
  auto s = Locate(rel, false);
  if (!s) {
    if (platform::ErrnoOf(s.error()) == ENOENT) return false;
    return Fail(s.error());
  }
  if (s->name.empty()) return Fail(SysFault(EISDIR, root_));
  struct stat st {};
  if (::fstatat(s->dir, s->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return Fail(SysFault(errno, PathOf(rel)));
  }
  if (S_ISDIR(st.st_mode)) return Fail(SysFault(EISDIR, PathOf(rel)));
  if (::unlinkat(s->dir, s->name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return Fail(SysFault(errno, PathOf(rel)));
  }
  return true;
}

// Takes only an empty folder; one with entries fails with ENOTEMPTY. The folder this object stands
// for has no name to remove it by and gives EBUSY.
Result<bool> KeptFolder::RemoveFolder(std::string_view rel) const {
  auto s = Locate(rel, false);
  if (!s) {
    if (platform::ErrnoOf(s.error()) == ENOENT) return false;
    return Fail(s.error());
  }
  if (s->name.empty()) return Fail(SysFault(EBUSY, root_));
  if (::unlinkat(s->dir, s->name.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOENT) return false;
    return Fail(SysFault(errno, PathOf(rel)));
  }
  return true;
}

// Both places are found before anything moves. Without `replace` the kernel refuses an existing
// target in the same step, so no file can appear between a check and the move. A link on either
// way may lead to another file system, and then the rename fails with EXDEV.
Status KeptFolder::Rename(std::string_view from, std::string_view to, bool replace) const {
  auto a = Locate(from, false);
  if (!a) return Fail(a.error());
  auto b = Locate(to, false);
  if (!b) return Fail(b.error());
  if (a->name.empty() || b->name.empty()) return Fail(SysFault(EBUSY, root_));
  int rc = replace
               ? ::renameat(a->dir, a->name.c_str(), b->dir, b->name.c_str())
               : ::renameat2(a->dir, a->name.c_str(), b->dir, b->name.c_str(), RENAME_NOREPLACE);
  if (rc != 0) return Fail(SysFault(errno, PathOf(from)));
  ::fsync(b->dir);
  return Ok();
}

namespace {

// Trees deeper than this are not taken apart (each level holds its folder open meanwhile).
constexpr int kMaxDepth = 512;

// The names in the folder open at `dir`, "." and ".." left out.
Result<std::vector<std::string>> NamesIn(int dir, const fs::path& shown) {
  // All names are gathered before any is acted on, so removing entries does not disturb the
  // reading of the folder.
  std::vector<std::string> out;
  alignas(struct dirent64) char buf[32768];
  for (;;) {
    ssize_t n = ::getdents64(dir, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysFault(errno, shown));
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (name != "." && name != "..") out.emplace_back(name);
    }
  }
  return out;
}

// Visits `name` in the folder open at `dir` and, for a folder, what it holds (each folder's
// entries before the folder itself), never through a link.
Status Visit(int dir, const std::string& name, const fs::path& shown, int depth,
             const std::function<Status(int dir, const std::string& name,
                                        const struct stat& st, const fs::path& shown)>& fn) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Something else removed it first, which counts as done and not as a failure.
    if (errno == ENOENT) return Ok();
    return Fail(SysFault(errno, shown));
  }
  if (S_ISDIR(st.st_mode)) {
    // The starting entry has depth 0, so folders down to depth 512 are opened and one at 513 gives
    // ELOOP, before the open descriptors pile up further.
    if (depth > kMaxDepth) return Fail(SysFault(ELOOP, shown));
    // If the folder was exchanged for a link after the look above, O_NOFOLLOW makes this fail
    // rather than lead out of the tree.
    Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      if (errno == ENOENT) return Ok();
      return Fail(SysFault(errno, shown));
    }
    auto names = NamesIn(sub.Get(), shown);
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      if (auto st2 = Visit(sub.Get(), n, shown / n, depth + 1, fn); !st2) return st2;
    }
  }
  // Called after the contents, so RemoveAll finds the folder already empty. `st` was taken before
  // they were visited.
  return fn(dir, name, st, shown);
}

}  // namespace

// An empty optional means nothing is there, whether the entry or a folder on its way is missing;
// other trouble is an error. A link as the last name is described as a link, and an empty `rel`
// describes the folder itself.
Result<std::optional<EntryInfo>> KeptFolder::Entry(std::string_view rel) const {
  auto s = Locate(rel, false);
  if (!s) {
    if (platform::ErrnoOf(s.error()) == ENOENT) return std::optional<EntryInfo>();
    return Fail(s.error());
  }
  struct stat st {};
  const int rc = s->name.empty() ? ::fstat(s->dir, &st)
                                 : ::fstatat(s->dir, s->name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (rc != 0) {
    if (errno == ENOENT) return std::optional<EntryInfo>();
    return Fail(SysFault(errno, PathOf(rel)));
  }
  return std::optional<EntryInfo>(EntryInfoOf(st));
}

Result<std::string> KeptFolder::Read(std::string_view rel, std::size_t max_bytes) const {
  return placed::Read(PlaceAt(rel), PathOf(rel), max_bytes);
}

// Gives a bare number that closes nothing by itself, unlike the Fd from OpenFile.
Result<int> KeptFolder::OpenRegular(std::string_view rel, int flags, mode_t mode) const {
  return placed::Open(PlaceAt(rel), PathOf(rel), flags, mode);
}

Status KeptFolder::Write(std::string_view rel, std::string_view bytes, mode_t mode,
                         bool protect) const {
  BytesReader none("");
  return placed::Copy(PlaceAt(rel), PathOf(rel), none, bytes, true, mode, nullptr, nullptr,
                      !protect);
}

// The count takes in folders and links as well as files: a folder with two files gives 3. A
// failure part way leaves what was already removed gone and reports no count.
Result<std::uintmax_t> KeptFolder::RemoveAll(std::string_view rel) const {
  auto s = Locate(rel, false);
  if (!s) {
    if (platform::ErrnoOf(s.error()) == ENOENT) return std::uintmax_t{0};
    return Fail(s.error());
  }
  if (s->name.empty()) return Fail(SysFault(EBUSY, root_));
  std::uintmax_t removed = 0;
  auto st = Visit(s->dir, s->name, PathOf(rel), 0,
                  [&](int dir, const std::string& name, const struct stat& st,
                      const fs::path& shown) -> Status {
                    // The kind seen by Visit picks the call, since a folder needs AT_REMOVEDIR and
                    // anything else must go without it.
                    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
                        errno != ENOENT) {
                      return Fail(SysFault(errno, shown));
                    }
                    ++removed;
                    return Ok();
                  });
  if (!st) return Fail(st.error());
  return removed;
}

Result<std::int64_t> KeptFolder::SizeOf(std::string_view rel) const {
  auto s = Locate(rel, false);
  if (!s) {
    if (platform::ErrnoOf(s.error()) == ENOENT) return std::int64_t{0};
    return Fail(s.error());
  }
  std::int64_t total = 0;
  const auto add = [&](int, const std::string&, const struct stat& st, const fs::path&) {
    // Adds file lengths, not disk blocks, so a sparse file counts in full and a file with two hard
    // links in the tree counts twice. Folders and links add nothing.
    if (S_ISREG(st.st_mode)) total += st.st_size;
    return Ok();
  };
  Status st = Ok();
  if (s->name.empty()) {
    auto names = NamesIn(s->dir, root_);
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      st = Visit(s->dir, n, root_ / n, 0, add);
      if (!st) break;
    }
  } else {
    st = Visit(s->dir, s->name, PathOf(rel), 0, add);
  }
  if (!st) return Fail(st.error());
  return total;
}

// Missing folders on the way are made first.
Status KeptFolder::Own(std::string_view rel) const {
  return placed::Own(PlaceAt(rel, /*make=*/true), PathOf(rel));
}

void KeptFolder::Sweep(std::string_view rel, std::chrono::seconds max_age,
                       const OwnName& ours) const {
  placed::Sweep(PlaceAt(rel), max_age, ours);
}

// With a data folder set, a path outside it is an error and not a reason to fall back to the plain
// path. Without one, the folder is opened directly and becomes its own top.
Result<KeptFolder> KeptAt(const fs::path& dir, bool make) {
  if (auto door = DataFolder()) {
    auto rel = door->RelOf(dir);
    if (!rel) {
      return Fail(Internal(fmt::format("{} 不在数据文件夹 {} 里，Quarvane 没有用它", dir.string(),
                                       door->Root().string())));
    }
    // Within("") would open a second descriptor for the same folder; a copy shares the one there
    // is.
    if (rel->empty()) return *door;
    return door->Within(*rel, make);
  }
  if (make) {
    if (auto st = MakeFolders(dir); !st) return Fail(st.error());
  }
  return KeptFolder::Open(dir, "数据文件夹里的");
}

// A missing parent folder means the file is missing too, so the answer is false. A path ending in
// a slash has an empty file name, which Remove refuses with EISDIR.
Result<bool> RemoveKept(const fs::path& path) {
  auto folder = KeptAt(path.parent_path());
  if (!folder) {
    if (platform::ErrnoOf(folder.error()) == ENOENT) return false;
    return Fail(folder.error());
  }
  return folder->Remove(path.filename().string());
}

// For a path ending in a slash the parent is the folder itself and the name is empty, so Entry
// describes that folder.
Result<std::optional<EntryInfo>> EntryKept(const fs::path& path) {
  auto folder = KeptAt(path.parent_path());
  if (!folder) {
    if (platform::ErrnoOf(folder.error()) == ENOENT) return std::optional<EntryInfo>();
    return Fail(folder.error());
  }
  return folder->Entry(path.filename().string());
}

// Nothing clears the setting. Folders and places handed out earlier hold their own share of the
// old one and go on working with it.
void SetDataFolder(std::optional<KeptFolder> folder) {
  std::shared_ptr<const KeptFolder> next;
  if (folder) next = std::make_shared<const KeptFolder>(std::move(*folder));
  std::lock_guard lock(Mu());
  TheDataFolder() = std::move(next);
}

// Hands out a share and not a reference, so the folder stays open for the caller even if another
// thread replaces it.
std::shared_ptr<const KeptFolder> DataFolder() {
  std::lock_guard lock(Mu());
  return TheDataFolder();
}

// A place with no door was reached by its plain path, outside the data folder, and is held to no
// owner rule here.
Status Place::Judge(int fd) const {
  if (!door) return Ok();
  return door->Judge(fd, rel);
}

Result<Place> PlaceOf(const fs::path& path, bool make) {
  Place p;
  if (auto door = DataFolder()) {
    // The data folder itself has no name inside itself, so it takes the plain route below.
    if (auto rel = door->RelOf(path); rel && !rel->empty()) {
      auto s = door->Locate(*rel, make);
      if (!s) return Fail(s.error());
      p.held = std::move(s->held);
      p.dir = p.held ? p.held.Get() : s->dir;
      p.name = std::move(s->name);
      // The share moves into the place and keeps p.dir open where that number is the data folder's
      // own.
      p.door = std::move(door);
      p.rel = std::move(*rel);
      return p;
    }
  }
  // With AT_FDCWD and the whole path as the name, the *at calls behave like the ordinary ones, so
  // callers use both kinds of place in the same way.
  p.dir = AT_FDCWD;
  p.name = path.string();
  if (make && path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Fail(SysFault(ec.value(), path.parent_path()));
  }
  return p;
}

Result<std::vector<KeptEntry>> ListFolder(const fs::path& dir) {
  if (auto door = DataFolder()) {
    if (auto rel = door->RelOf(dir)) return door->List(*rel);
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SysFault(errno, dir));
  // closedir closes the descriptor it was given, so the stream gets a duplicate and `fd` stays
  // usable for fstatat.
  DIR* d = ::fdopendir(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 0));
  if (!d) return Fail(SysFault(errno, dir));
  std::vector<KeptEntry> out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry that went away after being read is left out.
    if (::fstatat(fd.Get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({std::string(name), EntryKindOf(st.st_mode), EntryInfoOf(st)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const KeptEntry& a, const KeptEntry& b) { return a.name < b.name; });
  return out;
}

Status MakeFolders(const fs::path& dir, mode_t mode) {
  if (auto door = DataFolder()) {
    if (auto rel = door->RelOf(dir)) return door->MakeDirs(*rel, mode);
  }
  fs::path at;
  for (const auto& part : dir) {
    at /= part;
    // For /a/b this tries /, /a and /a/b, where those already there give EEXIST. The empty part
    // comes from a trailing slash.
    if (part.empty() || ::mkdir(at.c_str(), mode) == 0 || errno == EEXIST) continue;
    return Fail(SysFault(errno, at));
  }
  struct stat st {};
  // EEXIST is also what a file of that name gives, so the end result is checked. stat follows
  // links: a link to a folder will do.
  if (::stat(dir.c_str(), &st) != 0) return Fail(SysFault(errno, dir));
  if (!S_ISDIR(st.st_mode)) return Fail(SysFault(ENOTDIR, dir));
  return Ok();
}

// Answers as KeptFolder::Remove does, but also takes paths outside the data folder, where
// RemoveKept would fail.
Result<bool> RemoveFile(const fs::path& path) {
  auto p = PlaceOf(path);
  if (!p) {
    if (platform::ErrnoOf(p.error()) == ENOENT) return false;
    return Fail(p.error());
  }
  struct stat st {};
  if (::fstatat(p->dir, p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return Fail(SysFault(errno, path));
  }
  if (S_ISDIR(st.st_mode)) return Fail(SysFault(EISDIR, path));
  if (::unlinkat(p->dir, p->name.c_str(), 0) != 0) {
    if (errno == ENOENT) return false;
    return Fail(SysFault(errno, path));
  }
  return true;
}

// Describes a link itself, not its target; a missing parent folder gives the same empty answer as
// a missing entry.
Result<std::optional<EntryInfo>> EntryAt(const fs::path& path) {
  auto p = PlaceOf(path);
  if (!p) {
    if (platform::ErrnoOf(p.error()) == ENOENT) return std::optional<EntryInfo>();
    return Fail(p.error());
  }
  struct stat st {};
  if (::fstatat(p->dir, p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<EntryInfo>();
    return Fail(SysFault(errno, path));
  }
  return std::optional<EntryInfo>(EntryInfoOf(st));
}

// Adds six random characters between the two ends. Nothing here checks that the name is free;
// CreateBeside leaves that to O_EXCL and tries again.
std::string RandomName(std::string_view prefix, std::string_view suffix) {
  static constexpr std::string_view kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char raw[6] = {};
  std::size_t got = 0;
  // The call may be interrupted or give fewer bytes than asked, so it is repeated for the rest. If
  // it fails outright, the bytes not filled stay 0 and become "a".
  while (got < sizeof raw) {
    ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string out(prefix);
  // The remainder maps a byte onto the 62 characters: 64 gives 2, which is "c".
  for (unsigned char c : raw) out += kChars[c % kChars.size()];
  out += suffix;
  return out;
}

}  // namespace qv::atomicfile
