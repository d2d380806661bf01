// The toolbox's packs are written straight into the download cache: the program's one ZIP writer
// (the backups') on a 0600 file there, hashed on the way out, so no pack ever lies whole in
// memory and every archive the program makes carries the same headers.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "atomicfile/fault.h"
#include "atomicfile/ownfolder.h"
#include "inst/zipstream.h"
#include "toolbox/toolbox.h"

namespace qv::toolbox {

namespace {

// Passes bytes on and hashes what the file took.
class Sha1Writer : public atomicfile::Writer {
 public:
  explicit Sha1Writer(atomicfile::Writer& out) : out_(out), md_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(md_, EVP_sha1(), nullptr);
  }
  ~Sha1Writer() override { EVP_MD_CTX_free(md_); }
  Sha1Writer(const Sha1Writer&) = delete;
  Sha1Writer& operator=(const Sha1Writer&) = delete;

  atomicfile::IoResult Write(std::span<const char> data) override {
    auto r = out_.Write(data);
    EVP_DigestUpdate(md_, data.data(), r.n);
    return r;
  }
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(md_, out, &n);
    std::string hex;
    for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
  }

 private:
  atomicfile::Writer& out_;
  EVP_MD_CTX* md_;
};

}  // namespace

Result<std::string> NewDownloadID() {
  unsigned char raw[12];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(Internal("随机数不可用"));
  std::string id;
  for (unsigned char b : raw) id += fmt::format("{:02x}", b);
  return id;
}

Result<atomicfile::KeptFolder> OwnCacheFolder(const fs::path& dir) {
  if (dir.empty()) return Fail(Plain("创建缓存目录失败：不知道程序的数据文件夹"));
  auto parent = atomicfile::KeptAt(dir.parent_path(), /*make=*/true);
  if (!parent) return Fail(parent.error());
  const std::string name = dir.filename().string();
  if (auto own = parent->Own(name); !own) return Fail(own.error());
  auto folder = parent->Within(name);
  if (!folder) return Fail(folder.error());
  // A folder kept from a build that left it open to others.
  (void)::fchmod(folder->RootFd(), 0700);
  return folder;
}

Result<CacheFile> CacheFile::Create(const fs::path& dir) {
  auto opened = OwnCacheFolder(dir);
  if (!opened) return Fail(opened.error());
  auto folder = std::make_shared<const atomicfile::KeptFolder>(std::move(*opened));
  // Named as the cache names its files: without its record beside it, a file cut short by a
  // crash is an orphan the cache sweeps when it next loads.
  for (int attempt = 0;; ++attempt) {
    auto id = NewDownloadID();
    if (!id) return Fail(id.error());
    const std::string name = *id + ".bin";
    int fd = ::openat(folder->RootFd(), name.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return CacheFile(folder, name, fd);
    if (errno != EEXIST || attempt >= 10)
      return Fail(Wrap("写入缓存文件失败：", atomicfile::WriteFault(errno, dir / name), 400));
  }
}

CacheFile::CacheFile(CacheFile&& o) noexcept
    : folder_(std::move(o.folder_)),
      name_(std::exchange(o.name_, {})),
      path_(std::exchange(o.path_, {})),
      fd_(std::exchange(o.fd_, -1)) {}

CacheFile::~CacheFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!name_.empty() && folder_) (void)folder_->Remove(name_);
}

Status CacheFile::Close() {
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return Ok();
  // Whole on the disk before the cache records it under its lasting name.
  int rc = ::fsync(fd);
  int err = errno;
  if (::close(fd) != 0 && rc == 0) rc = -1, err = errno;
  if (rc != 0) return Fail(Wrap("写入缓存文件失败：", atomicfile::WriteFault(err, path_), 400));
  return Ok();
}

struct PackFile::Impl {
  Impl(CacheFile f, const Context& ctx)
      : file(std::move(f)), out(file.fd(), file.path()), hashed(out), zip(hashed, ctx, 1) {}
  CacheFile file;
  atomicfile::NamedFdWriter out;
  Sha1Writer hashed;
  inst::ZipStreamWriter zip;
  std::string sha1;
  bool done = false;
};

Result<PackFile> PackFile::Create(const fs::path& dir, const Context& ctx) {
  auto f = CacheFile::Create(dir);
  if (!f) return Fail(f.error());
  PackFile p;
  p.impl_ = std::make_unique<Impl>(std::move(*f), ctx);
  return p;
}

PackFile::PackFile() = default;
PackFile::PackFile(PackFile&&) noexcept = default;
PackFile::~PackFile() = default;

namespace {

inst::ZipEntryOptions Stamped() {
  inst::ZipEntryOptions o;
  o.mtime = std::time(nullptr);
  return o;
}

}  // namespace

Status PackFile::Add(const std::string& name, std::string_view bytes) {
  if (impl_->done) return Fail(Internal("压缩包已经写完了"));
  return impl_->zip.AddBytes(name, bytes, Stamped());
}

Status PackFile::AddFd(const std::string& name, int fd,
                       const std::function<Status(std::uint64_t)>& on_total) {
  if (impl_->done) return Fail(Internal("压缩包已经写完了"));
  inst::ZipEntryOptions o = Stamped();
  o.mode = 0644;
  o.on_total = on_total;
  return impl_->zip.AddFd(name, fd, name, o);
}

Status PackFile::Finish() {
  if (impl_->done) return Fail(Internal("压缩包已经写完了"));
  impl_->done = true;
  if (auto st = impl_->zip.Finish(); !st) return st;
  impl_->sha1 = impl_->hashed.Hex();
  return impl_->file.Close();
}

const std::string& PackFile::Sha1() const { return impl_->sha1; }

CacheFile& PackFile::File() { return impl_->file; }

}  // namespace qv::toolbox
