/*
 * Builds a private directory under a parent, fills it with subfolders and hard links to already
 * open files, and takes it apart again by name. Make opens the parent, settles the optional
 * subfolder and creates the randomly named directory, keeping descriptors for both levels. Later
 * calls work relative to those descriptors, and Reach walks down one component at a time through
 * SubFolder. The map made_ ties the calls together: it records each name created here and whether
 * it is a folder, which decides both whether an existing name is accepted and how Remove deletes
 * it.
 */
#include "inst/launchfolder.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "atomicfile/fault.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/nofollow.h"
#include "base/log.h"
#include "platform/fs.h"

namespace qv::inst {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW covers only the last component of a path, which is why nested folders are opened one
// name at a time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error FolderFailed(const fs::path& at, int err, std::string_view outcome) {
  // A disk that takes nothing more is told as every other write tells it, with its code.
  if (err == ENOSPC || err == EDQUOT) {
    // ErrnoError supplies the error's code; only its message is then replaced with one naming the
    // launch folder.
    Error e = platform::ErrnoError(err, at.string());
    e.message = fmt::format("准备启动用的文件夹 {} 失败：{}，{}", at.string(),
                            atomicfile::FaultReason(err, at), outcome);
    return e;
  }
  return Error(500, fmt::format("准备启动用的文件夹 {} 失败：{}，{}", at.string(),
                                atomicfile::WhyUnreadable(err), outcome))
      .WithCode(code::kIo);
}

// Someone else put a name in a folder only this start makes names in.
Error PutBefore(const fs::path& at, std::string_view outcome) {
  return Error(403, fmt::format("启动用的文件夹里的 {} 在 Quarvane 放进去之前就已经有了，"
                                "不知道是谁放的，Quarvane 不用它，{}",
                                at.string(), outcome))
      .WithCode(code::kIo);
}

// Opens `sub` in `parent` as a folder of the program's own: a link there is taken away (only the
// link), a missing folder made, and one of another user's refused.
Result<platform::OwnedFd> OwnSubFolder(int parent, const fs::path& at, const std::string& sub,
                                       std::string_view outcome) {
  struct stat st{};
  // A missing name makes this stat fail and simply falls through to mkdirat below.
  if (::fstatat(parent, sub.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    // ENOENT means the link vanished after the stat, which is the state wanted anyway.
    if (::unlinkat(parent, sub.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(FolderFailed(at, errno, outcome));
    }
    log::Printf("{} 是一个链接，程序不往链接那头放文件：链接已去掉（它指向的文件夹原样没动），换成了程序自己的文件夹",
                at.string());
  }
  // EEXIST is let through because the folder normally survives from an earlier start; the open
  // below then rejects anything that is not a real directory.
  if (::mkdirat(parent, sub.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(FolderFailed(at, errno, outcome));
  }
  platform::OwnedFd fd(::openat(parent, sub.c_str(), kDirFlags));
  if (!fd) return Fail(FolderFailed(at, errno, outcome));
  // Refills st from the open descriptor, so the owner and mode checks concern the folder in hand,
  // whatever its name now points to. For example, mode 0755 & 0077 leaves 0055 and triggers the
  // chmod, while 0700 leaves 0 and skips it.
  if (::fstat(fd.Get(), &st) != 0) return Fail(FolderFailed(at, errno, outcome));
  // No system call failed here, so EPERM is passed in by hand to give the message a reason.
  if (st.st_uid != ::geteuid()) return Fail(FolderFailed(at, EPERM, outcome));
  // Only this user makes names in it from now on.
  if ((st.st_mode & 0077) != 0 && ::fchmod(fd.Get(), 0700) != 0) {
    return Fail(FolderFailed(at, errno, outcome));
  }
  return fd;
}

}  // namespace

LaunchFolder& LaunchFolder::operator=(LaunchFolder&& o) noexcept {
  if (this != &o) {
    // Must come before the moves: it needs the old descriptors and names to delete the folder this
    // object still owns on disk.
    Remove();
    base_ = std::move(o.base_);
    dir_ = std::move(o.dir_);
    name_ = std::move(o.name_);
    path_ = std::move(o.path_);
    made_ = std::move(o.made_);
  }
  return *this;
}

Result<LaunchFolder> LaunchFolder::Make(const fs::path& parent, std::string_view sub,
                                        std::string_view outcome) {
  LaunchFolder f;
  std::error_code ec;
  // The result in ec is not looked at, because a parent that could not be made fails the open
  // below, whose errno then gives the reason.
  fs::create_directories(parent, ec);
  platform::OwnedFd top(::open(parent.c_str(), kDirFlags));
  if (!top) return Fail(FolderFailed(parent, errno, outcome));
  fs::path base_path = parent;
  if (sub.empty()) {
    f.base_ = std::move(top);
  } else {
    base_path /= sub;
    auto base = OwnSubFolder(top.Get(), base_path, std::string(sub), outcome);
    if (!base) return Fail(base.error());
    f.base_ = std::move(*base);
  }
  // A name someone else made first is passed over, never used.
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = atomicfile::RandomName("run-", "");
    // mkdirat either creates the name or fails with EEXIST, in one step, so success proves the
    // folder is new.
    if (::mkdirat(f.base_.Get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Fail(FolderFailed(base_path / name, errno, outcome));
    }
    f.name_ = name;
    f.path_ = base_path / name;
    f.dir_ = platform::OwnedFd(::openat(f.base_.Get(), name.c_str(), kDirFlags));
    if (!f.dir_) {
      // Saved first because the unlinkat that follows may overwrite errno. That unlinkat is needed
      // here since dir_ is unset, so Empty() is true and the destructor's Remove would leave the
      // new folder behind.
      const int err = errno;
      (void)::unlinkat(f.base_.Get(), name.c_str(), AT_REMOVEDIR);
      return Fail(FolderFailed(f.path_, err, outcome));
    }
    return f;
  }
  // Reached only when all 100 random names were already taken.
  return Fail(FolderFailed(base_path, EEXIST, outcome));
}

namespace {

// A name the door gives: inside the server folder, so inside this folder too.
bool Plain(const std::string& rel) {
  // Accepts "mods/a.jar" but refuses "", "/a", "../a", "./a" and also "a/", whose trailing slash
  // yields an empty last part.
  bool plain = !rel.empty() && !fs::path(rel).is_absolute();
  for (const auto& part : fs::path(rel)) plain = plain && part != "." && part != ".." && !part.empty();
  return plain;
}

}  // namespace

// `at` must be the folder that directly holds `rel`: only the last component goes to the kernel,
// while the whole of `rel` is the key in made_.
Result<platform::OwnedFd> LaunchFolder::SubFolder(int at, const std::string& rel,
                                                  std::string_view outcome) {
  const fs::path to = path_ / fs::path(rel);
  const std::string leaf = fs::path(rel).filename().string();
  // Creating first and asking afterwards leaves no gap between a check and the creation. An
  // existing name is accepted only if made_ already lists it as a folder.
  if (::mkdirat(at, leaf.c_str(), 0700) == 0) {
    made_[rel] = true;
  } else if (const int err = errno; err != EEXIST) {
    return Fail(FolderFailed(to, err, outcome));
  } else if (auto it = made_.find(rel); it == made_.end() || !it->second) {
    return Fail(PutBefore(to, outcome));
  }
  platform::OwnedFd next(::openat(at, leaf.c_str(), kDirFlags));
  if (!next) return Fail(FolderFailed(to, errno, outcome));
  return next;
}

Result<platform::OwnedFd> LaunchFolder::Reach(const fs::path& rel, std::string_view outcome) {
  // Each folder opened from the one above without following anything.
  platform::OwnedFd held(::fcntl(dir_.Get(), F_DUPFD_CLOEXEC, 0));
  if (!held) return Fail(FolderFailed(path_, errno, outcome));
  std::string done;
  // For "mods/lib", done is "mods" and then "mods/lib", so each level gets its own entry in made_.
  // An empty `rel` skips the loop and returns the duplicate of dir_, which the caller can close
  // without closing dir_ itself.
  for (const auto& part : rel) {
    if (!done.empty()) done += '/';
    done += part.string();
    auto next = SubFolder(held.Get(), done, outcome);
    if (!next) return Fail(next.error());
    held = std::move(*next);
  }
  return held;
}

Result<platform::OwnedFd> LaunchFolder::OpenFolder(const std::string& rel,
                                                   std::string_view outcome) {
  if (Empty()) return Fail(FolderFailed(path_, ENOENT, outcome));
  if (!rel.empty() && !Plain(rel)) return Fail(FolderFailed(path_ / fs::path(rel), EINVAL, outcome));
  // An entry holding false is a hard link to a file, so it cannot be opened as a folder.
  if (auto it = made_.find(rel); it != made_.end() && !it->second) {
    return Fail(PutBefore(path_ / fs::path(rel), outcome));
  }
  return Reach(rel, outcome);
}

Result<std::string> LaunchFolder::MakeFolder(const std::string& rel, std::string_view outcome) {
  if (Empty()) return Fail(FolderFailed(path_, ENOENT, outcome));
  if (rel.empty()) return path_.string();
  const fs::path to = path_ / fs::path(rel);
  if (!Plain(rel)) return Fail(FolderFailed(to, EINVAL, outcome));
  // A folder already recorded is answered from made_ alone, without touching the disk.
  if (auto it = made_.find(rel); it != made_.end()) {
    if (!it->second) return Fail(PutBefore(to, outcome));
    return to.string();
  }
  auto dir = Reach(rel, outcome);
  if (!dir) return Fail(dir.error());
  return to.string();
}

Result<std::optional<std::string>> LaunchFolder::Link(const std::string& rel, int fd,
                                                      std::string_view outcome) {
  // With no launch folder the answer is an empty optional and not an error, unlike in MakeFolder
  // and OpenFolder.
  if (Empty()) return std::optional<std::string>();
  // The door gives names inside the server folder; anything else has no place here either.
  if (!Plain(rel)) return Fail(FolderFailed(path_ / fs::path(rel), EINVAL, outcome));
  // For a recorded name LinkIn never uses its `at` argument, so walking to the parent folder is
  // skipped and dir_ merely fills the place.
  if (made_.contains(rel)) return LinkIn(dir_.Get(), rel, fd, outcome);
  // "mods/a.jar" reaches "mods"; a bare "a.jar" has an empty parent and gets this folder itself.
  auto at = Reach(fs::path(rel).parent_path(), outcome);
  if (!at) return Fail(at.error());
  return LinkIn(at->Get(), rel, fd, outcome);
}

Result<std::optional<std::string>> LaunchFolder::LinkIn(int at, const std::string& rel, int fd,
                                                        std::string_view outcome) {
  if (Empty()) return std::optional<std::string>();
  const fs::path to = path_ / fs::path(rel);
  if (auto it = made_.find(rel); it != made_.end()) {
    struct stat there {}, held {};
    // Device and inode numbers together identify a file, so a repeated name passes only if it
    // still refers to the very file open at `fd`.
    if (it->second || ::fstatat(dir_.Get(), rel.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstat(fd, &held) != 0 || there.st_dev != held.st_dev || there.st_ino != held.st_ino) {
      return Fail(PutBefore(to, outcome));
    }
    return std::optional<std::string>(to.string());
  }
  const fs::path leaf = fs::path(rel).filename();
  // Linking through /proc with AT_SYMLINK_FOLLOW links the open file itself, even if its original
  // name has since been given to another file. Without the flag, linkat would try to link the
  // /proc entry instead.
  const std::string from = fmt::format("/proc/self/fd/{}", fd);
  if (::linkat(AT_FDCWD, from.c_str(), at, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    // False makes Remove use a plain unlink, which drops this name and leaves the file's other
    // links alone.
    made_[rel] = false;
    return std::optional<std::string>(to.string());
  }
  // Names made here were handled above through made_, so this one came from elsewhere.
  if (errno == EEXIST) return Fail(PutBefore(to, outcome));
  // Another disk, or a file of the administrator's that may not be linked to.
  if (errno == EXDEV || errno == EPERM) return std::optional<std::string>();
  return Fail(Error(500, fmt::format("准备启动用的文件 {} 失败：{}，{}", to.string(),
                                     atomicfile::WhyUnreadable(errno), outcome))
                  .WithCode(code::kIo));
}

void LaunchFolder::Remove() {
  // Makes a repeated call harmless, such as the destructor running after an explicit Remove.
  if (Empty()) return;
  // Deepest first: a name inside a folder sorts after the folder's own.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    (void)::unlinkat(dir_.Get(), it->first.c_str(), it->second ? AT_REMOVEDIR : 0);
  }
  // Failures in the loop above go unreported, but anything left inside, including names not in
  // made_, makes this removal fail and be logged.
  if (::unlinkat(base_.Get(), name_.c_str(), AT_REMOVEDIR) != 0) {
    log::Printf("清理启动用的文件夹 {} 失败：{}", path_.string(), atomicfile::WhyUnreadable(errno));
  }
  made_.clear();
  // Clearing dir_ is what turns Empty() true; path_ keeps its value.
  dir_ = {};
  base_ = {};
}

}  // namespace qv::inst
