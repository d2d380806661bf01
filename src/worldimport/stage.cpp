/*
 * Turns a list of source files and move rules into a complete copy in a staging folder, and
 * confirms that the copy holds just the expected world folders. ResolveMoves picks a destination
 * for each file, StageFiles copies them one by one under a disk space lease, and StagedDirs
 * compares the list with what is on disk. One Rechecks and one CopyWay are shared by all files of
 * a run, so the space count and the choice between kernel and buffered copying carry over from
 * file to file. Flush comes last, after every copy has succeeded. Errors pass through small
 * translators that give a full disk its own status and code.
 */
#include "worldimport/stage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "atomicfile/fault.h"
#include "atomicfile/serverfolder.h"
#include "atomicfile/stream.h"
#include "platform/fs.h"
#include "winname/winname.h"
#include "worldimport/journal.h"

namespace qv::worldimport {
namespace fs = std::filesystem;

namespace {

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 names stay as they are.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A failed write of the staging copy in the shared sentence: which file or folder, and why.
Error Sys(std::string_view op, const fs::path& p, int err) {
  Error e = platform::ErrnoError(err, p.string());
  // The operation only selects the sentence: "mkdir" speaks of a folder, and "copy", "close" and
  // "sync" share the one about writing.
  e.message = op == "mkdir"
                  ? fmt::format("建不了文件夹 {}：{}", p.string(), atomicfile::FaultReason(err, p))
                  : fmt::format("写不了 {}：{}", p.string(), atomicfile::FaultReason(err, p));
  // DiskErr searches for this key to recognise a full disk, so an error without it keeps its
  // ordinary status.
  e.data["errno"] = err;
  e.data["path"] = p.string();
  return e;
}

// A refusal of the door (a link that leads out) or its failure, with a full disk said so.
Error DoorErr(Error e, std::string_view rel) {
  if (e.Is(atomicfile::kCodeOutside)) {
    std::string link(rel);
    // The link named in the error data may be a parent of the path asked for, so it is preferred;
    // the path itself is the fallback.
    if (e.data.is_object() && e.data.contains("link") && e.data["link"].is_string()) {
      link = e.data["link"].get<std::string>();
    }
    return atomicfile::ServerFolder::LeadsOut(link, true);
  }
  return e;
}

Error NoSpaceErr(int64_t need, int64_t free) {
  Error e(507, fmt::format("磁盘空间不够（还要 {}，只剩 {}），没有替换任何文件", FmtBytes(need),
                           FmtBytes(free)));
  e.code = kStageNoSpace;
  e.data = nlohmann::json{{"need", need}, {"free", free}};
  return e;
}

// Only the lease's no-space error is rebuilt, with its two numbers; any other error passes through
// unchanged.
Error FromLease(Error e) {
  if (auto ns = diskguard::AsNoSpace(e)) return NoSpaceErr(ns->need, ns->free);
  return e;
}

// The slash keeps siblings apart: "world" covers "world/level.dat" but not "world2/level.dat". An
// empty rule covers everything.
bool Covers(const std::string& fold, const std::string& path, const std::string& from) {
  if (from.empty()) return true;
  std::string f = winname::Fold(from);
  return fold == f || fold.starts_with(f + "/");
}

Status MkdirAll(const atomicfile::ServerFolder& sf, std::string_view rel) {
  if (auto s = sf.MakeDirs(rel, 0755); !s) return Fail(DiskErr(DoorErr(s.error(), rel)));
  return Ok();
}

}  // namespace

// Follows the chain of causes, since the errno may sit below errors that only add wording. A full
// disk or an exhausted quota becomes a 507 with the original kept as its cause; everything else is
// returned untouched.
Error DiskErr(Error e) {
  for (const Error* x = &e; x; x = x->cause.get()) {
    if (x->data.is_object() && x->data.contains("errno")) {
      int n = x->data["errno"].get<int>();
      if (n == ENOSPC || n == EDQUOT) {
        Error out(507, "没有替换任何文件：" + e.message);
        out.code = std::string(code::kNoSpace);
        out.cause = std::make_shared<const Error>(std::move(e));
        return out;
      }
    }
  }
  return e;
}

// The result points into files, so that vector must outlive it and must not be resized meanwhile.
// The first clash of destinations fails the whole resolution.
Result<Resolved> ResolveMoves(const std::vector<SourceEntry>& files, const std::vector<Move>& moves,
                              const std::vector<std::string>& exclusions) {
  Resolved out;
  std::unordered_map<std::string, std::string> dest;  // folded destination → source path
  for (const auto& e : files) {
    std::string base =
        e.rel.substr(e.rel.rfind('/') == std::string::npos ? 0 : e.rel.rfind('/') + 1);
    // A lock file is dropped silently: it is neither staged nor listed in left_out.
    if (Lower(base) == "session.lock") continue;
    const Move* win = nullptr;
    for (const auto& m : moves) {
      // The longest matching rule wins, so a rule for "world/region" overrides one for "world".
      // The strict comparison keeps the earlier rule on equal length.
      if (Covers(e.fold, e.rel, m.from) && (!win || m.from.size() > win->from.size())) win = &m;
    }
    int64_t excl = -1;
    for (const auto& x : exclusions) {
      // An empty exclusion is skipped because Covers would let it match every file.
      if (!x.empty() && Covers(e.fold, e.rel, x)) excl = static_cast<int64_t>(x.size());
    }
    // An exclusion beats a move that is equally or less specific. With "world/region" (12)
    // excluded, a move from "world" (5) loses its region files, while a move from
    // "world/region/keep" (17) still applies. A file without any matching move is left out too.
    if (!win || (excl >= 0 && excl >= static_cast<int64_t>(win->from.size()))) {
      out.left_out.push_back(e.rel);
      continue;
    }
    std::string to;
    // A rule that names the file itself gives its full new path, so the file can be renamed.
    // Otherwise the part below the rule's folder is appended: with "world" to "w2",
    // "world/region/r.mca" becomes "w2/region/r.mca".
    if (!win->from.empty() && e.fold == winname::Fold(win->from)) {
      to = win->to;
    } else {
      std::string rest = win->from.empty() ? e.rel : RelRest(e.rel, win->from);
      to = rest.empty() ? win->to : win->to + "/" + rest;
    }
    // Folded, so that destinations differing only in case count as the same place.
    std::string key = winname::Fold(to);
    if (auto it = dest.find(key); it != dest.end()) {
      return Fail(Error(422, fmt::format("两个文件会落到同一个位置（{} 和 {} → {}），没法自动整理",
                                         it->second, e.rel, to)));
    }
    dest.emplace(key, e.rel);
    out.staged.push_back({&e, to});
  }
  return out;
}

namespace {

// Free space is checked before the first byte is written and again after every 64 MiB written
// in the whole run, as the lease's own writer does for the bytes that pass through it.
struct Rechecks {
  // A reference, so the lease must outlive this object.
  diskguard::Lease& lease;
  int64_t every = diskguard::kDefaultCheckEvery;
  int64_t since = 0;
  Status Before() { return since == 0 ? lease.Check(0) : Ok(); }
  // Copy steps are capped by this room, so the count lands exactly on the interval and wraps to 0,
  // which is what triggers the next check. After a 3 MiB file, 61 MiB remain before it.
  int64_t Room() const { return every - since; }
  void Passed(int64_t n) { since = (since + n) % every; }
};

// How a run copies folder files: inside the kernel, as cp does, until the file systems of the
// two sides turn out not to allow it; then through the buffer.
struct CopyWay {
  bool kernel = true;
};

constexpr int64_t kKernelStep = 8 << 20;  // a copy inside the kernel between two cancel checks

// Copies in.size()+1 bytes at most from `in` to `out` inside the kernel. `unsupported` is set
// (and nothing copied) when the file systems do not allow it.
Status KernelCopy(const Context& ctx, int in, int out, const fs::path& dst, int64_t limit,
                  int64_t& copied, Rechecks& rc, bool& unsupported) {
  while (copied < limit) {
    if (auto c = ctx.Err(); !c) return c;
    if (auto st = rc.Before(); !st) return st;
    int64_t want = std::min({limit - copied, kKernelStep, rc.Room()});
    // With null offsets the kernel uses and advances the positions of both descriptors, so each
    // round continues where the last one stopped.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(want), 0);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // Falling back is allowed only before the first byte. Later both positions have moved, and
      // the same codes are reported as real failures.
      if (copied == 0 && (err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP ||
                          err == EBADF || err == EPERM)) {
        unsupported = true;
        return Ok();
      }
      return Fail(Sys("copy", dst, err));
    }
    if (n == 0) break;
    copied += n;
    rc.Passed(n);
  }
  return Ok();
}

// Copies one file, restores its time and verifies that the source still matches the listing. The
// caller must have created the parent folder.
Status CopyEntry(const Context& ctx, const Source& src, const SourceEntry& e,
                 const atomicfile::ServerFolder& sf, const std::string& rel,
                 std::vector<char>& buf, diskguard::Lease& lease, Rechecks& rc, CopyWay& way) {
  bool zip = src.Kind() == "zip";
  const fs::path dst = sf.PathOf(rel);
  auto r = src.Open(e);
  if (!r) return Fail(Wrap(fmt::format("读不了来源里的 {}：", e.rel), r.error()));
  // O_EXCL makes an existing file an error instead of overwriting it, so two entries cannot
  // silently share one staged file.
  auto opened = sf.OpenWrite(rel, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (!opened) return Fail(DiskErr(DoorErr(opened.error(), rel)));
  // From here the descriptor belongs to this function. Failures are collected in err rather than
  // returned, so that control always reaches the close below.
  int fd = opened->Release();
  // One byte more than listed is allowed so that growth shows: with a size of 10 the limit is 11,
  // and a file that grew gives 11 copied bytes, which fails the size comparison.
  int64_t limit = e.size + 1, copied = 0;
  std::optional<Error> err;
  bool through_buffer = true;
  if (way.kernel && (*r)->Fd() >= 0) {
    bool unsupported = false;
    if (auto st = KernelCopy(ctx, (*r)->Fd(), fd, dst, limit, copied, rc, unsupported); !st) {
      err = st.error();
    }
    // The buffer takes over only when the kernel refused outright; after a finished or failed
    // kernel copy the loop below is skipped. The refusal is remembered for the remaining files.
    through_buffer = unsupported;
    if (unsupported) way.kernel = false;
  }
  atomicfile::NamedFdWriter raw(fd, dst, static_cast<uint64_t>(e.size));
  auto w = lease.Writer(raw);
  while (through_buffer && !err && copied < limit) {
    if (auto c = ctx.Err(); !c) {
      err = c.error();
      break;
    }
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - copied));
    auto n = (*r)->Read(buf.data(), want);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    auto wr = w->Write(std::span<const char>(buf.data(), *n));
    copied += static_cast<int64_t>(wr.n);
    if (!wr.ok()) {
      err = *wr.err;
      break;
    }
  }
  // The disk starts on this file now, while the next ones are copied; the run waits for all of
  // them once at its end.
  if (!err && copied > 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  // The writer goes before the times are set, because any later write would replace the
  // modification time.
  w.reset();
  if (!err && e.mod_ns != 0) {
    struct timespec ts[2];
    // Splits nanoseconds into seconds and remainder: 1500000000 becomes 1 s and 500000000 ns.
    // Access and modification time get the same value.
    ts[0].tv_sec = ts[1].tv_sec = e.mod_ns / 1000000000LL;
    ts[0].tv_nsec = ts[1].tv_nsec = e.mod_ns % 1000000000LL;
    (void)::futimens(fd, ts);
  }
  // Closing can report a delayed write error, so it counts as a failure, but an earlier error is
  // kept in preference.
  if (::close(fd) != 0 && !err) err = Sys("close", dst, errno);
  r->reset();
  if (err) {
    Error x = FromLease(*err);
    // Cancellation takes precedence over whatever error it may have caused. Cancel, no-space and
    // unknown-space errors then go out unwrapped, so their codes stay readable to the caller.
    if (auto c = ctx.Err(); !c) return Fail(c.error());
    if (x.Is(code::kCanceled) || x.Is(kStageNoSpace) || x.Is(diskguard::kUnknown)) return Fail(x);
    if (zip) {
      return Fail(
          Wrap(fmt::format("压缩包里的 {} 解不开（可能下载不完整、校验不对），没有替换任何文件：",
                           e.rel),
               DiskErr(x)));
    }
    return Fail(Wrap(fmt::format("复制 {} 失败：", e.rel), DiskErr(x)));
  }
  std::string changed =
      fmt::format("来源里的 {} 在复制期间变了。请先关掉正在使用这张地图的程序，再重新检测", e.rel);
  if (copied != e.size) {
    if (zip)
      return Fail(Error(
          422, fmt::format("压缩包里的 {} 实际大小和记录的不一样，这个包被改过或者坏了", e.rel)));
    return Fail(Error(409, changed));
  }
  if (!zip) {
    struct stat st;
    fs::path p = src.Root() / fs::path(e.rel);
    // Checked after the copy, against the size and time from the listing, so a rewrite of equal
    // length is noticed by its time. lstat judges the entry itself, so a link put in its place is
    // not followed.
    if (::lstat(p.c_str(), &st) != 0 || st.st_size != e.size ||
        static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec != e.mod_ns) {
      return Fail(Error(409, changed));
    }
  }
  return Ok();
}

// The staged copy reaches the disk, files and folders, before the journal can call it staged:
// a crash after the swap must not leave a world of empty files. The writeback of each file began
// right after its copy, so this mostly waits for the last ones.
Status Flush(const atomicfile::ServerFolder& sf, std::string_view stage) {
  auto d = sf.OpenDir(stage);
  if (!d) return Fail(DiskErr(DoorErr(d.error(), stage)));
  // syncfs writes out the whole file system behind the descriptor, so one call covers all files
  // and folder entries of the stage.
  if (::syncfs(d->Get()) != 0) return Fail(DiskErr(Sys("sync", sf.PathOf(stage), errno)));
  return Ok();
}

}  // namespace

// Nothing here removes a partial copy: after an error or a cancel, the files staged so far remain
// in the stage folder.
Status StageFiles(const Context& ctx, const Source& src, const std::vector<StagedFile>& files,
                  const fs::path& dir, const std::string& stage, const StageOptions& opt) {
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  int64_t total = 0;
  for (const auto& f : files) {
    // Comparing with what is left up to INT64_MAX avoids the signed overflow that adding first
    // could cause.
    if (f.e->size < 0 || f.e->size > INT64_MAX - total) {
      return Fail(Error(422, "地图里记的文件大小不对，没有替换任何文件"));
    }
    total += f.e->size;
  }
  // The stage folder has to exist before the lease is taken on its path.
  if (auto s = MkdirAll(*sf, stage); !s) return s;
  diskguard::Options o;
  o.need = total;
  o.reserve = diskguard::kDefaultReserve;
  o.allow_unknown = opt.allow_unknown;
  o.shared = false;
  o.check_every = diskguard::kDefaultCheckEvery;
  o.on_wait = opt.on_wait;
  o.query = opt.query;
  auto lease = diskguard::Acquire(ctx, sf->PathOf(stage), o);
  if (!lease) return Fail(FromLease(lease.error()));
  std::vector<char> buf(1 << 20);
  Rechecks rc{**lease};
  CopyWay way;
  int64_t done = 0;
  for (const auto& f : files) {
    if (auto c = ctx.Err(); !c) return c;
    // Asks for the full size of the next file before it is created, so a shortage shows up between
    // files rather than in the middle of one.
    if (auto c = (*lease)->Check(f.e->size); !c) return Fail(FromLease(c.error()));
    fs::path to = fs::path(f.to).lexically_normal();
    // Judged after normalising: "a/../b" becomes "b" and is accepted, while "a/../../x" becomes
    // "../x" and is refused. A path that shrinks to "." names no file.
    if (f.to.empty() || to.is_absolute() || to.empty() || *to.begin() == ".." || to == ".") {
      return Fail(Error(422, fmt::format("落点越界：{}", f.to)));
    }
    const std::string rel = stage + "/" + to.generic_string();
    // A slash is always found, because one was just added after the stage name.
    size_t cut = rel.rfind('/');
    if (auto s = MkdirAll(*sf, rel.substr(0, cut)); !s) return s;
    if (auto s = CopyEntry(ctx, src, *f.e, *sf, rel, buf, **lease, rc, way); !s) return s;
    done += f.e->size;
    // Counted in listed bytes after each finished file. The total is 0 when all files are empty,
    // so the callback must not divide by it unchecked.
    if (opt.progress) opt.progress(done, total);
  }
  return Flush(*sf, stage);
}

// Returns the world folders present in the stage, in the order of WorldDirNames. Both directions
// are checked: a folder the list calls for must exist, and one it does not call for must be
// absent.
Result<std::vector<std::string>> StagedDirs(const fs::path& dir, const std::string& stage,
                                            const std::string& level,
                                            const std::vector<StagedFile>& files) {
  auto names = WorldDirNames(level);
  std::vector<bool> expected(names.size(), false);
  for (const auto& f : files) {
    std::string to = Lower(f.to);
    bool found = false;
    for (size_t i = 0; i < names.size(); ++i) {
      std::string n = Lower(names[i]);
      // The added slash keeps a name from matching a longer one that merely begins with it, as
      // "world" and "world_nether" do.
      if (to == n || to.starts_with(n + "/")) {
        expected[i] = true;
        found = true;
        break;
      }
    }
    if (!found) {
      return Fail(Error(
          422, fmt::format("要复制的「{}」不在任何一个世界文件夹下面，没有替换任何文件", f.to)));
    }
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < names.size(); ++i) {
    auto p = Present(dir, stage + "/" + names[i]);
    if (!p) {
      Error e(p.error().status, p.error().message + "，没有替换任何文件");
      e.cause = std::make_shared<const Error>(p.error());
      return Fail(std::move(e));
    }
    // A missing folder means the copy did not produce what was listed, hence 500; a surplus one is
    // reported as a conflict with 409.
    if (expected[i] && !*p)
      return Fail(Error(500, fmt::format("暂存区里少了「{}」，没有替换任何文件", names[i])));
    if (!expected[i] && *p)
      return Fail(Error(409, fmt::format("暂存区里多出了「{}」，没有替换任何文件", names[i])));
    if (*p) out.push_back(names[i]);
  }
  return out;
}

}  // namespace qv::worldimport
