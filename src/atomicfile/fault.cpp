#include "atomicfile/fault.h"

#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/fs.h"

namespace qv::atomicfile {

namespace fs = std::filesystem;

std::string SizeText(std::uint64_t n) {
  if (n >= (std::uint64_t{1} << 30)) return fmt::format("{:.1f} GB", double(n) / double(1 << 30));
  if (n >= (std::uint64_t{1} << 20)) return fmt::format("{:.1f} MB", double(n) / double(1 << 20));
  if (n < 1024) return fmt::format("{} 字节", n);
  return fmt::format("{:.1f} KB", double(n) / 1024.0);
}

namespace {

fs::path FolderOf(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// The folder the disk is asked about: the nearest one that exists.
fs::path MeasuredAt(const fs::path& file) {
  fs::path at = FolderOf(file);
  std::error_code ec;
  while (!at.empty() && at != at.root_path() && !fs::is_directory(at, ec)) at = at.parent_path();
  return at.empty() ? fs::path(".") : at;
}

// A disk that has room but no file slot (inode) left refuses new files just as a full one does;
// told as full, the person would free space and nothing would change.
std::optional<std::string> NoFilesText(const fs::path& file) {
  const fs::path at = MeasuredAt(file);
  if (!platform::NoFreeFiles(at)) return std::nullopt;
  auto free = platform::FreeSpace(at);
  std::string room = free ? fmt::format("虽然还有 {} 空间，", SizeText(static_cast<std::uint64_t>(*free)))
                          : std::string();
  return fmt::format(
      "磁盘上能放的文件数已经用完了（inode 用完了），{} 所在的磁盘{}也放不下新文件了。"
      "删掉一些用不着的文件（特别是大量的小文件）就能腾出位置",
      FolderOf(file).string(), room);
}

std::string SpaceText(const fs::path& file, std::uint64_t need) {
  auto free = platform::FreeSpace(MeasuredAt(file));
  std::string left = free ? fmt::format("{} 所在的磁盘只剩 {}", FolderOf(file).string(),
                                        SizeText(static_cast<std::uint64_t>(*free)))
                          : std::string();
  if (need > 0 && !left.empty()) return fmt::format("还需要 {}，{}", SizeText(need), left);
  if (need > 0) return fmt::format("还需要 {}", SizeText(need));
  return left;
}

}  // namespace

std::string FaultReason(int err, const fs::path& file, std::uint64_t need) {
  const std::string dir = FolderOf(file).string();
  switch (err) {
    case ENOSPC: {
      if (auto no_files = NoFilesText(file)) return *no_files;
      std::string space = SpaceText(file, need);
      return space.empty() ? "磁盘空间不够了" : fmt::format("磁盘空间不够了（{}）", space);
    }
    case EDQUOT: {
      std::string space = SpaceText(file, need);
      return space.empty() ? "这个用户的磁盘配额用完了"
                           : fmt::format("这个用户的磁盘配额用完了（{}）", space);
    }
    case EACCES:
    case EPERM:
      return fmt::format("没有权限写入文件夹 {}", dir);
    case EROFS:
      return fmt::format("文件夹 {} 所在的磁盘是只读的", dir);
    case EISDIR:
      return fmt::format("{} 是一个文件夹，不是文件", file.string());
    case ENOTDIR:
      return fmt::format("{} 这条路径里有一段不是文件夹", dir);
    case ENOENT:
      return fmt::format("文件夹 {} 不存在", dir);
    case ELOOP:
      return fmt::format("{} 是一个符号链接，为了不写到别处，没有跟着它写", file.string());
    case EIO:
      return "磁盘读写出错，磁盘可能有故障或者被拔掉了";
    case EMFILE:
    case ENFILE:
      return "同时打开的文件太多了";
    case ENAMETOOLONG:
      return "路径太长了";
    case EBUSY:
    case ETXTBSY:
      return "文件正被别的程序占用";
    case EFBIG:
      return "文件超过了这个磁盘能存的单个文件大小";
    case EXDEV:
      return "不能在两个磁盘之间直接移动";
    default: {
      const char* name = ::strerrorname_np(err);
      return fmt::format("系统报错 {}（错误号 {}）", name ? name : "?", err);
    }
  }
}

IoResult NamedFdWriter::Write(std::span<const char> data) {
  IoResult r;
  while (r.n < data.size()) {
    ssize_t k = ::write(fd_, data.data() + r.n, data.size() - r.n);
    if (k < 0) {
      if (errno == EINTR) continue;
      r.err = WriteFault(errno, file_, need_);
      return r;
    }
    r.n += static_cast<std::size_t>(k);
  }
  return r;
}

namespace {

// The name of a file system the kernel makes up rather than keeps on a disk, "" for any other.
std::string_view VirtualFsName(const fs::path& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return {};
  switch (static_cast<unsigned long>(st.f_type)) {
    case PROC_SUPER_MAGIC: return "proc";
    case SYSFS_MAGIC: return "sysfs";
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC: return "cgroup";
    case DEVPTS_SUPER_MAGIC: return "devpts";
    case DEBUGFS_MAGIC: return "debugfs";
    case TRACEFS_MAGIC: return "tracefs";
    case SECURITYFS_MAGIC: return "securityfs";
    case BPF_FS_MAGIC: return "bpf";
    case EFIVARFS_MAGIC: return "efivarfs";
    default: return {};
  }
}

}  // namespace

Error FolderFault(int err, const fs::path& dir) {
  fs::path at = dir.parent_path();
  std::error_code ec;
  while (!at.empty() && at != at.root_path() && !fs::is_directory(at, ec)) at = at.parent_path();
  std::string why;
  if (err == EEXIST || err == ENOTDIR) {
    why = fmt::format("{} 这条路径上有一个文件挡着", dir.string());
  } else if (err == ENOENT && !fs::is_directory(dir.parent_path(), ec)) {
    why = fmt::format("文件夹 {} 不存在", dir.parent_path().string());
  } else if (err == ENOENT) {
    // The folder it would go into is there, so "does not exist" would be false: the file system
    // itself takes no new folders (the kernel's own folders under /proc or /sys answer so).
    std::string_view kind = VirtualFsName(at);
    why = kind.empty()
              ? fmt::format("文件夹 {} 所在的文件系统不让在里面建文件夹，请换一个普通磁盘上的文件夹",
                            at.string())
              : fmt::format("文件夹 {} 是系统内核的虚拟文件夹（{}），不是磁盘上的，里面不能建文件夹，"
                            "请换一个普通磁盘上的文件夹",
                            at.string(), kind);
  } else {
    // The reason names the folder of a file, so it is asked about a file in the folder found.
    why = FaultReason(err, (at.empty() ? fs::path(".") : at) / dir.filename());
  }
  Error e = platform::ErrnoError(err, dir.string());
  e.message = fmt::format("建不了文件夹 {}：{}", dir.string(), why);
  e.data["worded"] = true;
  return e;
}

std::optional<Error> SystemPlace(const fs::path& place, std::string_view use) {
  const fs::path lexical = place.lexically_normal();
  std::error_code ec;
  fs::path real = fs::weakly_canonical(lexical, ec);
  if (ec) real = lexical;
  auto under = [&](std::string_view top) {
    for (const fs::path* p : {&lexical, static_cast<const fs::path*>(&real)}) {
      const std::string s = p->string();
      if (s == top || s.starts_with(std::string(top) + "/")) return true;
    }
    return false;
  };
  // The nearest entry on the way that is there, and the nearest folder.
  fs::path entry = real;
  struct stat st {};
  while (::lstat(entry.c_str(), &st) != 0 && entry.has_relative_path()) entry = entry.parent_path();
  const bool device = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
  const fs::path at = S_ISDIR(st.st_mode) ? entry : entry.parent_path();
  std::string kind(VirtualFsName(at));
  if (kind.empty() && under("/proc")) kind = "proc";
  if (kind.empty() && under("/sys")) kind = "sysfs";
  const bool making = use.empty();
  std::string what, outcome;
  if (device) {
    what = fmt::format("{} 是一个设备，不是文件夹", entry.string());
    outcome = "里面放不了东西";
  } else if (!kind.empty()) {
    what = fmt::format("文件夹 {} 是系统内核的虚拟文件夹（{}），不是磁盘上的", at.string(), kind);
    outcome = "里面不能建文件夹";
  } else if (under("/dev")) {
    constexpr std::string_view kDev = "/dev 是系统放设备的地方，放在内存里，每次开机都会清空";
    what = lexical == "/dev"  ? std::string(kDev)
           : making          ? fmt::format("它在 /dev 里，{}", kDev)
                             : fmt::format("文件夹 {} 在 /dev 里，{}", lexical.string(), kDev);
    outcome = "放在这里的服务器和备份重启电脑后就没了";
  } else {
    return std::nullopt;
  }
  if (!making) {
    return BadRequest(fmt::format("{}，{}，请换一个普通磁盘上的文件夹", what, use));
  }
  // A folder that is there is not used; one in /dev the program could make it does not make;
  // elsewhere the place takes none.
  const std::string lead = entry == real && S_ISDIR(st.st_mode) ? "不用文件夹"
                           : !device && kind.empty()           ? "没有建文件夹"
                                                               : "建不了文件夹";
  return NotFound(fmt::format("{} {}：{}，{}，请换一个普通磁盘上的文件夹", lead, lexical.string(),
                              what, outcome));
}

Error WriteFault(int err, const fs::path& file, std::uint64_t need) {
  Error e = platform::ErrnoError(err, file.string());
  e.message = fmt::format("写不了 {}：{}", file.string(), FaultReason(err, file, need));
  e.data["worded"] = true;
  return e;
}

}  // namespace qv::atomicfile
