#include "atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>

#include "atomicfile/fault.h"
#include "atomicfile/keptfolder.h"
#include "atomicfile/placed.h"
#include "platform/fs.h"

namespace qv::atomicfile {
namespace {

namespace fs = std::filesystem;

// Waits between attempts at a destination that is briefly busy (about half a second).
constexpr std::array<int, 10> kRetryMs = {1, 2, 4, 8, 16, 32, 64, 125, 125, 125};

std::uint64_t RandomNumber() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

// A name beside the destination, where the destination is (its place, see keptfolder.h): the
// name alone relative to the folder the door opened, or the whole path.
std::string Beside(const Place& place, const fs::path& dest, const std::string& base) {
  if (place.door) return base;
  return (dest.parent_path() / base).string();
}

// Flushes the folder that holds the destination, so a rename in it survives a power loss.
void SyncFolder(const Place& place, const fs::path& dest) {
  if (place.door) {
    ::fsync(place.dir);
  } else {
    (void)platform::SyncDir(dest.parent_path().empty() ? fs::path(".") : dest.parent_path());
  }
}

std::optional<platform::FileInfo> InfoAt(const Place& place, const std::string& name, int* err) {
  struct stat st {};
  if (::fstatat(place.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (err) *err = errno == ENOENT ? 0 : errno;
    return std::nullopt;
  }
  if (err) *err = 0;
  return platform::FileInfo{st.st_dev, st.st_ino, st.st_mode};
}

struct TempFile {
  fs::path path;     // for messages and for the caller's check
  std::string name;  // relative to the place's folder
  int fd = -1;
};

// The destination is named in every failure: the temporary file's name means nothing to the user.
Result<TempFile> CreateTemp(const Place& place, const fs::path& dest, std::uint64_t need) {
  for (int attempt = 0;; ++attempt) {
    const std::string base = fmt::format("{}{}{}", kTempPrefix, RandomNumber(), kTempSuffix);
    const std::string name = Beside(place, dest, base);
    int fd =
        ::openat(place.dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{dest.parent_path() / base, name, fd};
    if (errno != EEXIST || attempt >= 100) return Fail(WriteFault(errno, dest, need));
  }
}

Status FlushTemp(const Place& place, const std::string& tmp, const fs::path& dest) {
  int fd = ::openat(place.dir, tmp.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(WriteFault(errno, dest));
  int rc = ::fsync(fd);
  int err = errno;
  if (rc != 0) {
    ::close(fd);
    return Fail(Wrap("刷盘临时文件失败：", WriteFault(err, dest)));
  }
  if (::close(fd) != 0) return Fail(Wrap("刷盘临时文件失败：", WriteFault(errno, dest)));
  return Ok();
}

// The user's read-only mark is kept; the sentence says so rather than "permission denied".
Error ReadOnlyRefusal(const fs::path& dest) {
  Error e = platform::ErrnoError(EACCES, dest.string());
  e.message = fmt::format("{} 是只读文件，没有覆盖", dest.string());
  return e;
}

// A busy destination that another program is expected to let go of soon.
bool Retryable(int err, const Place& place) {
  if (err != EBUSY && err != ETXTBSY) return false;
  int stat_err = 0;
  auto now = InfoAt(place, place.name, &stat_err);
  if (stat_err != 0) return false;
  if (!now) return true;
  return !now->IsDir() && now->OwnerWritable();
}

Status Move(const Place& place, const std::string& tmp, const fs::path& dest) {
  size_t retries = 0;
  for (;;) {
    Status st = Ok();
    if (::renameat(place.dir, tmp.c_str(), place.dir, place.name.c_str()) == 0) {
      SyncFolder(place, dest);
      return Ok();
    }
    int err = errno;
    st = Fail(WriteFault(err, dest));
    if (retries < kRetryMs.size() && Retryable(err, place)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs[retries++]));
      continue;
    }
    if (retries > 0) return Fail(Wrap(fmt::format("重试 {} 次仍不行：", retries), st.error()));
    return st;
  }
}

// rename(2) replaces a read-only file without complaint; the read-only mark is honoured here
// so that protected writes never overwrite a file the user made read-only.
Status ReplaceStep(const Place& place, const std::string& tmp, const fs::path& dest,
                   bool replace_read_only, const std::optional<platform::FileInfo>& captured) {
  auto now = InfoAt(place, place.name, nullptr);
  if (now && now->IsRegular() && !now->OwnerWritable()) {
    Error denied = ReadOnlyRefusal(dest);
    if (!replace_read_only || !captured || !captured->IsRegular() || captured->OwnerWritable()) {
      return Fail(denied);
    }
    if (!now->SameFile(*captured)) return Fail(Wrap("只读目标已改变，没有覆盖：", denied));
  }
  if (replace_read_only && captured && captured->IsRegular() && !captured->OwnerWritable()) {
    // Captured read-only at flush time: the destination must still be that very file.
    if (!now || !now->SameFile(*captured)) {
      return Fail(Wrap("只读目标已改变，没有覆盖：", ReadOnlyRefusal(dest)));
    }
  }
  return Move(place, tmp, dest);
}

Status ReplacePrepared(const Place& place, const std::string& tmp, const fs::path& dest,
                       bool replace_read_only) {
  if (auto st = FlushTemp(place, tmp, dest); !st) return st;
  std::optional<platform::FileInfo> captured;
  if (replace_read_only) captured = InfoAt(place, place.name, nullptr);
  if (auto st = ReplaceStep(place, tmp, dest, replace_read_only, captured); !st) {
    return Fail(Wrap("替换文件失败：", st.error()));
  }
  return Ok();
}

// Where the destination is: through the data folder's door when it lies there (every folder on
// the way judged), else by its path.
const Place* PlaceOfDest(const Result<Place>& place, const fs::path& dest, std::uint64_t need,
                         Error* err) {
  if (place) return &*place;
  if (int e = platform::ErrnoOf(place.error())) {
    *err = WriteFault(e, dest, need);
  } else {
    *err = place.error();
  }
  return nullptr;
}

}  // namespace

namespace placed {

Status Copy(const Result<Place>& found, const fs::path& dest, Reader& reader,
            std::string_view bytes, bool from_bytes, mode_t mode, const Verify& verify,
            const WriterWrap& wrap, bool replace_read_only) {
  const std::uint64_t need = from_bytes ? bytes.size() : 0;
  Error fault;
  const Place* place = PlaceOfDest(found, dest, need, &fault);
  if (!place) return Fail(std::move(fault));
  auto tmp = CreateTemp(*place, dest, need);
  if (!tmp) return Fail(tmp.error());

  Status result = [&]() -> Status {
    // Failures name the destination and, for a full disk, the whole size the write needed (the
    // partial temporary file is removed again).
    NamedFdWriter file(tmp->fd, dest, need);
    std::unique_ptr<Writer> wrapped;
    Writer* w = &file;
    if (wrap) {
      wrapped = wrap(file);
      if (wrapped) w = wrapped.get();
    }
    IoResult copied;
    if (from_bytes) {
      copied = w->Write(std::span<const char>(bytes.data(), bytes.size()));
      if (!copied.err && copied.n != bytes.size()) copied.err = Internal("short write");
    } else {
      copied = Copy(*w, reader);
    }
    std::optional<Error> first = std::move(copied.err);
    if (!first && ::fchmod(tmp->fd, mode) != 0) first = WriteFault(errno, dest, need);
    int rc = ::close(tmp->fd);
    tmp->fd = -1;
    if (!first && rc != 0) first = WriteFault(errno, dest, need);
    if (first) return Fail(std::move(*first));
    if (verify) {
      if (auto st = verify(tmp->path); !st) return st;
    }
    return ReplacePrepared(*place, tmp->name, dest, replace_read_only);
  }();
  if (tmp->fd >= 0) ::close(tmp->fd);

  if (::unlinkat(place->dir, tmp->name.c_str(), 0) != 0 && errno != ENOENT) {
    int err = errno;
    Error cleanup = platform::ErrnoError(err, tmp->path.string());
    cleanup.message =
        fmt::format("清理临时文件 {} 失败：{}", tmp->path.string(), FaultReason(err, tmp->path));
    if (result) return Fail(std::move(cleanup));
    Error joined = result.error();
    joined.message += "\n" + cleanup.message;
    return Fail(std::move(joined));
  }
  return result;
}

}  // namespace placed

namespace {

// Where the destination is: through the data folder's door when it lies there (every folder on
// the way judged), else by its path.
Status CopyChecked(const fs::path& dest, Reader& reader, std::string_view bytes, bool from_bytes,
                   mode_t mode, const Verify& verify, const WriterWrap& wrap,
                   bool replace_read_only) {
  return placed::Copy(PlaceOf(dest), dest, reader, bytes, from_bytes, mode, verify, wrap,
                      replace_read_only);
}

}  // namespace

Status Write(const fs::path& dest, std::string_view bytes, mode_t mode) {
  BytesReader none("");
  return CopyChecked(dest, none, bytes, true, mode, nullptr, nullptr, true);
}

Status WriteProtected(const fs::path& dest, std::string_view bytes, mode_t mode) {
  BytesReader none("");
  return CopyChecked(dest, none, bytes, true, mode, nullptr, nullptr, false);
}

Status WriteChecked(const fs::path& dest, std::string_view bytes, mode_t mode,
                    const Verify& verify) {
  BytesReader none("");
  return CopyChecked(dest, none, bytes, true, mode, verify, nullptr, false);
}

Status WriteCheckedWith(const fs::path& dest, std::string_view bytes, mode_t mode,
                        const Verify& verify, const WriterWrap& wrap) {
  BytesReader none("");
  return CopyChecked(dest, none, bytes, true, mode, verify, wrap, false);
}

Status CopyWith(const fs::path& dest, Reader& reader, mode_t mode, const WriterWrap& wrap) {
  return CopyChecked(dest, reader, {}, false, mode, nullptr, wrap, true);
}

Status Replace(const fs::path& tmp, const fs::path& dest) {
  const auto found = PlaceOf(dest);
  Error fault;
  const Place* place = PlaceOfDest(found, dest, 0, &fault);
  if (!place) return Fail(std::move(fault));
  // The caller made it beside the destination, in the folder just opened.
  const std::string name = Beside(*place, dest, tmp.filename().string());
  if (tmp.parent_path() != dest.parent_path()) {
    return Fail(Internal(fmt::format("临时文件 {} 不在 {} 旁边", tmp.string(), dest.string())));
  }
  return ReplacePrepared(*place, name, dest, true);
}

}  // namespace qv::atomicfile
