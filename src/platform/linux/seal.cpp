/*
 * Encrypts small values for the current user with libsodium's secretbox, under a random key kept
 * in a file. Sealing and opening follow one path: load the user's key, derive a second key from it
 * and the caller's entropy, wipe the first, then use the second. Only sealing may create the key
 * file, since a new key could not open older values. A sealed value is a 24-byte nonce, a 16-byte
 * tag and the ciphertext, so it is 40 bytes longer than its input.
 */
#include "platform/seal.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/syswords.h"
#include "platform/fs.h"

namespace qv::platform {
namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Serialises the first creation of the key file between threads; processes race through
// O_EXCL instead.
std::mutex key_mu;

// The static runs sodium_init once, even with several threads, and keeps its result. A return of 1
// means already initialised, so only negative values are failures.
Status InitSodium() {
  static const int rc = sodium_init();
  if (rc < 0) return Fail(Internal("加密库初始化失败"));
  return Ok();
}

// The checks use fstat on the open descriptor, so they concern the very file that is read, even if
// the name is replaced meanwhile. O_NOFOLLOW refuses a symbolic link as the last part of the path.
Status ReadKey(const std::filesystem::path& file, Key& key) {
  // Non-blocking only so that a pipe at the name cannot hold every read of a secret.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(ErrnoError(errno, "open " + file.string()));
  struct stat st {};
  const bool known = ::fstat(fd, &st) == 0;
  if (known && !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Internal(
        fmt::format("密钥文件 {} 不是普通文件（可能是文件夹、管道或设备）", file.string())));
  }
  // A key that someone else made or can read protects nothing.
  if (!known || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return Fail(
        Internal(fmt::format("密钥文件 {} 不属于当前用户或权限过宽（应为 0600）", file.string())));
  }
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Tries for one byte past the key: a 32-byte file gives 0 here, while a 33-byte file gives 1 and
  // is refused.
  unsigned char extra;
  ssize_t more = ::read(fd, &extra, 1);
  ::close(fd);
  if (got != key.size() || more != 0) {
    sodium_memzero(key.data(), key.size());
    return Fail(Internal(fmt::format("密钥文件 {} 已损坏", file.string())));
  }
  return Ok();
}

// Makes the key file exclusively; another process that wins the race leaves its key for us.
Status CreateKey(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return Fail(Errorf(500, "创建密钥文件夹失败：{}", SystemWords(ec)));
  ::chmod(file.parent_path().c_str(), 0700);
  // The process id keeps processes apart, and key_mu, held by the caller, does so for threads.
  auto tmp = file;
  tmp += fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(ErrnoError(errno, "create " + tmp.string()));
  Key key;
  randombytes_buf(key.data(), key.size());
  // The key is written and synced before it gets its final name, so no reader finds that name
  // holding part of a key.
  bool ok =
      ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  // Saved at once because the close below may change errno.
  int err = errno;
  sodium_memzero(key.data(), key.size());
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return Fail(ErrnoError(err, "write " + tmp.string()));
  }
  // link() fails when the name exists, so a key made meanwhile by another process wins.
  int rc = ::link(tmp.c_str(), file.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return Fail(ErrnoError(err, "link " + file.string()));
  (void)SyncDir(file.parent_path());
  return Ok();
}

Status LoadKey(bool create, Key& key) {
  if (auto st = InitSodium(); !st) return st;
  auto file = SealKeyFile();
  // Held from the look-up to the read, so a second thread finds the key the first one made.
  std::lock_guard lock(key_mu);
  auto info = Stat(file, false);
  // A failed look-up is kept apart from a missing file; only the latter may lead to a new key.
  if (!info) return Fail(info.error());
  if (!*info) {
    if (!create) return Fail(Internal("本用户还没有密钥"));
    if (auto st = CreateKey(file); !st) return st;
  }
  // Reads the file even just after creating it, because another process may have won the race and
  // its key is the one that counts.
  return ReadKey(file, key);
}

// The box key: the user's key bound to the caller's entropy, so values sealed with another
// entropy do not open.
void SubKey(const Key& user, std::string_view entropy, Key& out) {
  // A keyed hash with the entropy as message and the user's key as key, so opening needs exactly
  // the entropy used for sealing.
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(entropy.data()),
                     entropy.size(), user.data(), user.size());
}

}  // namespace

// A relative XDG_CONFIG_HOME is passed over: with "cfg" there and HOME=/home/u, the base is
// /home/u/.config. A different environment can therefore lead to a different key.
std::filesystem::path SealKeyFile() {
  std::filesystem::path base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::filesystem::path(h) / ".config";
  } else {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
    // pw_dir points into buf and is copied into the path while buf lives.
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
        found->pw_dir && *found->pw_dir) {
      base = std::filesystem::path(found->pw_dir) / ".config";
    } else {
      // No home at all: a folder of this user id that Protect creates private (0700).
      base = std::filesystem::path("/tmp") / fmt::format("quarvane-{}", ::geteuid());
    }
  }
  return base / "quarvane" / "seal.key";
}

Result<std::string> Protect(std::string_view plain, std::string_view entropy) {
  Key user, key;
  if (auto st = LoadKey(true, user); !st) return Fail(st.error());
  SubKey(user, entropy, key);
  sodium_memzero(user.data(), user.size());
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  // A fresh nonce for each call, because secretbox must not reuse one under the same key; sealing
  // equal text twice gives different results.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        key.data());
  sodium_memzero(key.data(), key.size());
  return out;
}

Result<std::string> Unprotect(std::string_view blob, std::string_view entropy) {
  // Must come before the subtractions below, which would wrap on shorter input. Exactly 40 bytes
  // is valid and opens to an empty string.
  if (blob.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
    return Fail(Internal("数据太短，不是加密后的内容"));
  }
  Key user, key;
  if (auto st = LoadKey(false, user); !st) return Fail(st.error());
  SubKey(user, entropy, key);
  sodium_memzero(user.data(), user.size());
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
  size_t clen = blob.size() - crypto_secretbox_NONCEBYTES;
  // For a 45-byte blob clen is 21, which leaves 5 bytes of plain text.
  std::string plain(clen - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                      nonce + crypto_secretbox_NONCEBYTES, clen, nonce, key.data());
  sodium_memzero(key.data(), key.size());
  // Changed data, another entropy and another user's key all fail here alike and cannot be told
  // apart.
  if (rc != 0) {
    sodium_memzero(plain.data(), plain.size());
    return Fail(Internal("数据与本用户的密钥对不上"));
  }
  return plain;
}

}  // namespace qv::platform
