// The guarded unpacking of a package's payload: every entry is chosen and checked before a byte
// is written, then the chosen entries are written under a free-space lease.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <map>

#include "atomicfile/fault.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/serverfolder.h"
#include "atomicfile/stream.h"
#include "base/ascii.h"
#include "diskguard/diskguard.h"
#include "inst/control.h"
#include "transfer/transfer.h"
#include "winname/winname.h"
#include "zipguard/zipguard.h"

namespace qv::transfer {

namespace fs = std::filesystem;

namespace {

// Empty pieces are kept: "a//b" gives "a", "", "b", and a trailing slash gives a last "". The
// callers below rely on that to refuse doubled and trailing slashes.
std::vector<std::string> Split(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = p.find('/', start);
    out.emplace_back(p.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

std::string ToWindows(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}
std::string ToSlash(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// An entry's stored mode says it is something else than a plain file (a link, a device...).
bool Regular(const zipguard::Entry& e) {
  // Only for host systems 3 and 19 are the high 16 bits of the attributes read as a Unix mode; an
  // entry from any other host passes as a plain file.
  if (e.opsys != 3 && e.opsys != 19) return true;
  uint32_t mode = e.attributes >> 16;
  uint32_t type = mode & S_IFMT;
  // A zero type means the mode holds permission bits alone, so 0644 passes like 0100644, while a
  // link's 0120777 does not.
  return type == 0 || type == S_IFREG;
}
bool DirEntry(const zipguard::Entry& e) {
  if (e.IsDir()) return true;
  if (e.opsys != 3 && e.opsys != 19) return (e.attributes & 0x10) != 0;
  return ((e.attributes >> 16) & S_IFMT) == S_IFDIR;
}

}  // namespace

// Tells two refusals apart for PayloadPath: true means the path's shape is fine, so its names must
// be what failed. "CON/a.txt" gives true, "../a.txt" gives false.
bool OnlyBadNames(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find(':') != std::string_view::npos) return false;
  for (const auto& seg : Split(rel)) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

// Matches the look of a Windows 8.3 alias: "LIBRAR~1" does, "~1" and "a~b" do not. The cast
// matters because isdigit is undefined for negative char values.
bool ShortNameLike(std::string_view seg) {
  size_t t = seg.find('~');
  if (t == std::string_view::npos || t == 0) return false;
  return t + 1 < seg.size() && std::isdigit(static_cast<unsigned char>(seg[t + 1]));
}

// Case and slash direction are ignored. At the top level only a .jar counts; deeper paths are
// judged by their first folder, so "Versions/x/y.json" is core and "mods/a.jar" is not. An
// alias-like first folder counts too, since it could stand for one of the listed names.
bool CoreTurf(std::string_view rel) {
  std::string p = Lower(ToSlash(std::string(rel)));
  size_t s = p.find('/');
  if (s == std::string::npos) return p.ends_with(".jar");
  std::string first = p.substr(0, s);
  if (first == "cache" || first == ".fabric" || first == "versions" || first == "libraries")
    return true;
  return ShortNameLike(first);
}

// Has three outcomes: an empty PayloadName for an entry to pass over, a Windows-form path with
// payload set, or an error that ends the whole import. Folder entries are passed over because
// ExtractPrefix makes folders from the file paths.
Result<PayloadName> PayloadPath(std::string_view stored, bool is_dir, bool regular) {
  std::string name = ToSlash(std::string(stored));
  if (!name.starts_with("instance/") || is_dir || name.ends_with("/") || name == "instance/")
    return PayloadName{};
  // Nine is the length of "instance/".
  std::string rest = name.substr(9);
  bool ok = !rest.empty() && rest.front() != '/' && rest.find(':') == std::string::npos;
  if (ok) {
    for (const auto& seg : Split(rest)) {
      if (seg.empty() || seg == "." || seg == ".." || winname::Reserved(seg) || !winname::OK(seg)) {
        ok = false;
        break;
      }
    }
  }
  if (ok) {
    if (!regular)
      return Fail(BadRequest(fmt::format("交接包里有不是普通文件的条目: {}", stored)));
    return PayloadName{ToWindows(rest), true};
  }
  if (OnlyBadNames(rest)) {
    return Fail(BadRequest(fmt::format(
        "交接包里的 {} 在 Windows 上不能当文件名（CON、AUX 这类设备名，或者结尾是点、空格），"
        "整个包没有导入。在原来的电脑上把它改个名字，再导出一次就行",
        stored)));
  }
  return Fail(BadRequest(fmt::format("交接包里有可疑路径: {}", stored)));
}

Result<ExtractResult> ExtractPrefix(const Context& ctx, const fs::path& pack, const fs::path& target,
                                    const ByteProgress& bytes, const CountProgress& count,
                                    const ExtractOpts& o) {
  // The package in the transfer cache, through the data folder's door.
  auto cache = atomicfile::KeptAt(pack.parent_path());
  // A failure to open the folder, the file or the archive is carried along the chain, so the
  // single check of z reports whichever came first.
  auto fd = cache ? cache->OpenRegular(pack.filename().string(), O_RDONLY)
                  : Result<int>(Fail(cache.error()));
  auto z = fd ? zipguard::OpenFdContext(ctx, atomicfile::Fd(*fd).Get(), pack.filename().string(),
                                        zipguard::kMaxEntries, zipguard::kMaxDirBytes)
              : Result<std::unique_ptr<zipguard::ReadCloser>>(Fail(fd.error()));
  if (!z) {
    Error e = Wrap("打不开交接包（", z.error(), 400);
    e.message += "）";
    return Fail(std::move(e));
  }
  // f points into the archive's entry list, so z must outlive chosen.
  struct Chosen {
    const zipguard::Entry* f;
    std::string name;  // Windows form
    int64_t size;
  };
  ExtractResult out;
  std::vector<Chosen> chosen;
  struct Seen {
    std::string path;
    uint32_t crc;
    uint64_t size;
  };
  std::map<std::string, Seen> seen;
  int64_t total = 0;
  for (const auto& e : (*z)->Entries()) {
    if (e.name == "manifest.json") continue;
    auto p = PayloadPath(e.name, DirEntry(e), Regular(e));
    if (!p) return Fail(p.error());
    if (!p->payload) continue;
    std::string slash = ToSlash(p->rel);
    if (inst::IsControlFile(slash)) {
      out.control_left.push_back(p->rel);
      continue;
    }
    if (o.slim && CoreTurf(slash)) {
      out.core_left.push_back(p->rel);
      continue;
    }
    // The first test makes the cast valid; the second is written as a subtraction so that the
    // running total cannot overflow while being checked.
    if (e.size > static_cast<uint64_t>(INT64_MAX) ||
        static_cast<int64_t>(e.size) > INT64_MAX - total) {
      return Fail(BadRequest(fmt::format("交接包里的文件大小不对: {}", e.name)));
    }
    // Two names that fold to one key would land on the same Windows file. With equal CRC and size
    // the first is kept and the repeat is not counted in total; otherwise the package is refused.
    std::string key = winname::Fold(slash);
    if (auto it = seen.find(key); it != seen.end()) {
      if (it->second.crc == e.crc && it->second.size == e.size) continue;
      return Fail(BadRequest(fmt::format(
          "交接包里的 {} 和 {} 在 Windows 上是同一个文件，内容却不一样，这个包被改过或者坏了",
          it->second.path, slash)));
    }
    seen.emplace(key, Seen{slash, e.crc, e.size});
    chosen.push_back({&e, p->rel, static_cast<int64_t>(e.size)});
    total += static_cast<int64_t>(e.size);
  }
  // The slack is an eighth of the declared size plus 64 MiB: with 800 MiB declared, up to 964 MiB
  // passes. A declared size of zero or less turns the check off.
  if (o.declared > 0 && total > o.declared &&
      total - o.declared > o.declared / 8 + 67108864) {
    return Fail(BadRequest(fmt::format("交接包解开后有 {}，清单里写的只有 {}，这个包被改过或者坏了",
                                       FmtBytes(total), FmtBytes(o.declared))));
  }
  int64_t n = static_cast<int64_t>(chosen.size());
  if (o.declared_files > 0 && n > o.declared_files &&
      n - o.declared_files > o.declared_files / 8 + 1024) {
    return Fail(BadRequest(fmt::format("交接包里有 {} 个文件，清单里写的只有 {} 个，这个包被改过或者坏了",
                                       n, o.declared_files)));
  }
  // This cap also keeps 4096 * n below far from overflowing.
  if (n > 1000000) {
    return Fail(BadRequest(
        fmt::format("交接包里有 {} 个文件，超过了一次能导入的上限（{} 个）", n, 1000000)));
  }

  fs::path root = target.lexically_normal();
  // A trailing slash survives normalising as an empty filename; dropping it keeps prefix below
  // from ending in two slashes.
  if (root.has_filename() == false) root = root.parent_path();
  diskguard::Options lo;
  lo.allow_unknown = true;
  int64_t need = total;
  // Each file adds 4096 bytes to the need, so three files of 10000 bytes in total ask for 22288.
  // The sum stops at INT64_MAX instead of wrapping.
  need = n > 0 && need > INT64_MAX - 4096 * n ? INT64_MAX : need + 4096 * n;
  lo.need = need;
  if (o.free) {
    auto free = o.free;
    lo.query = [free](const fs::path&) -> Result<int64_t> {
      auto f = free();
      // A failed probe is recoded as unknown, the case allow_unknown is set for.
      if (!f) return Fail(f.error().WithCode(diskguard::kUnknown));
      return *f > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(*f);
    };
  }
  auto lease = diskguard::Acquire(ctx, root, lo);
  if (!lease) return Fail(lease.error());

  // Everything goes in through the server folder's door: a link already in the folder (an import
  // into a folder that held a server) that leads out is never written through.
  auto folder = atomicfile::ServerFolder::Open(root);
  if (!folder) return Fail(folder.error());
  const atomicfile::ServerFolder& sf = *folder;
  std::vector<char> buf(512 * 1024);
  int64_t done = 0, files = 0;
  // The closing slash stops a sibling such as "/srv/ab" from passing as inside "/srv/a".
  std::string prefix = root.string() + "/";
  for (const auto& c : chosen) {
    // Lease and cancellation are checked again before each file. An early return leaves the files
    // already written in place.
    if (auto st = (*lease)->Check(0); !st) return Fail(st.error());
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    std::string slash = ToSlash(c.name);
    fs::path dest = (root / slash).lexically_normal();
    if (dest != root && !dest.string().starts_with(prefix))
      return Fail(BadRequest(fmt::format("交接包里有越界路径: {}", c.f->name)));
    // Counted before the slim skip, so progress still reaches total when files are left alone;
    // out.written counts only what was written.
    done += c.size;
    if (o.slim) {
      auto st = sf.Stat(slash, false);
      // In slim mode an existing file is kept, and a failed Stat is treated the same way rather
      // than risking an overwrite.
      if (!st || st->has_value()) {
        out.core_left.push_back(slash);
        if (bytes) bytes(done, total);
        continue;
      }
    }
    auto r = (*z)->OpenEntry(*c.f);
    if (!r) return Fail(r.error());
    if (auto slash_at = slash.rfind('/'); slash_at != std::string::npos) {
      if (auto st = sf.MakeDirs(slash.substr(0, slash_at)); !st)
        return Fail(Wrap("创建文件夹失败：",
                         atomicfile::WriteFaultOf(st.error(), sf, slash.substr(0, slash_at), true)));
    }
    auto opened = sf.OpenWrite(slash, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opened) {
      return Fail(Wrap(fmt::format("解包 {} 失败: ", c.name),
                       atomicfile::WriteFaultOf(opened.error(), sf, slash)));
    }
    // From here the descriptor is closed by hand, so errors in the loop go into err instead of
    // returning.
    int fd = opened->Release();
    atomicfile::NamedFdWriter fw(fd, dest, static_cast<uint64_t>(c.size));
    auto w = (*lease)->Writer(fw);
    int64_t copied = 0;
    std::optional<Error> err;
    // Asks for one byte more than the recorded size, so an overlong entry shows up without being
    // unpacked in full. For a size of 10 the first read wants 11; getting 11 ends the loop and
    // fails the size check below.
    while (copied <= c.size) {
      size_t want = static_cast<size_t>(std::min<int64_t>(buf.size(), c.size + 1 - copied));
      auto got = (*r)->Read(buf.data(), want);
      if (!got) {
        err = got.error();
        break;
      }
      if (*got == 0) break;
      auto wr = w->Write(std::span<const char>(buf.data(), *got));
      copied += static_cast<int64_t>(wr.n);
      if (!wr.ok()) {
        err = *wr.err;
        break;
      }
    }
    // The lease's writer wraps fw, which uses fd, so it is let go before the close.
    w.reset();
    r->reset();
    int rc = ::close(fd);
    // A close can report a late write failure; it counts only if no earlier error is held.
    if (!err && rc != 0) err = atomicfile::WriteFault(errno, dest, static_cast<uint64_t>(c.size));
    if (err) return Fail(Wrap(fmt::format("解包 {} 失败: ", c.name), *err));
    if (copied != c.size) {
      return Fail(BadRequest(fmt::format("解包 {} 后不完整（写到 {} 字节，包里记的是 {}）", c.name,
                                         copied, c.size)));
    }
    out.written += c.size;
    if (bytes) bytes(done, total);
    files++;
    if (files % 2048 == 0 && count) count(files, done, total);
  }
  // Reports the remainder after the last multiple of 2048: 5000 files give calls at 2048, 4096 and
  // 5000.
  if (count) count(files, done, total);
  return out;
}

}  // namespace qv::transfer
