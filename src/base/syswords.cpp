/*
 * Turns errno numbers into fixed phrases through one switch; the error_code overload and the
 * archive variant first decide whether their number really is an errno and, if so, hand it to that
 * switch.
 */
#include "base/syswords.h"

#include <fmt/format.h>

#include <cerrno>

namespace qv {

std::string SystemWords(int err) {
  switch (err) {
    case ENOENT:
      return "不存在";
    case EACCES:
    case EPERM:
      return "没有读写权限（可能属于别的用户，或被设成了只读）";
    // Opening a link with O_NOFOLLOW fails with ELOOP on Linux and EMLINK on FreeBSD, so both read
    // the same.
    case ELOOP:
    case EMLINK:
      return "是一个链接（快捷方式），为了不动到别处的文件，程序不跟着它读写";
    case EISDIR:
      return "是一个文件夹，不是文件";
    case EINVAL:
      return "不是普通文件（可能是管道或设备）";
    case ENOTDIR:
      return "所在的路径上有一段是文件而不是文件夹";
    case EFBIG:
      return "太大了，不像是程序自己写的";
    case EIO:
      return "读写磁盘出错（磁盘可能有坏道，或是拔掉的移动盘）";
    case ENOSPC:
    case EDQUOT:
      return "写不进去：磁盘满了";
    case EROFS:
      return "在只读的磁盘上";
    case EMFILE:
    case ENFILE:
      return "打不开：同时打开的文件太多";
    case ENAMETOOLONG:
      return "路径太长";
    case EEXIST:
      return "已经存在";
    case ENOTEMPTY:
      return "文件夹里还有东西";
    case EBUSY:
    case ETXTBSY:
      return "正被别的程序占用";
    case EXDEV:
      return "不在同一块磁盘上";
    case ENOMEM:
      return "内存不够";
    case ESRCH:
      return "进程已经不在了";
    case ECONNREFUSED:
      return "连接被拒绝（对方没有在听）";
    case ECONNRESET:
    case EPIPE:
      return "连接被对方断开了";
    case ETIMEDOUT:
      return "等得太久，超时了";
    default:
      return fmt::format("系统报错（错误码 {}）", err);
  }
}

std::string SystemWords(const std::error_code& ec) {
  // Other categories number their errors independently: a 2 there need not mean ENOENT, so only
  // the bare number is shown.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return SystemWords(ec.value());
  }
  return fmt::format("系统报错（错误码 {}）", ec.value());
}

// The check comes before the lookup, where EINVAL would read as not being an ordinary file.
std::string ArchiveWords(int err) {
  // The library's format errors come as EILSEQ and its own misuse as EINVAL; neither is the disk.
  if (err <= 0 || err == EILSEQ || err == EINVAL) return "压缩包已损坏，或不是能读的格式";
  return SystemWords(err);
}

}  // namespace qv
