#include "app/datadir.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/config.h"
#include "app/runlock.h"
#include "base/log.h"
#include "platform/sysinfo.h"

namespace qv::app {
namespace {

namespace fs = std::filesystem;

struct Dirs {
  fs::path data, runtimes, cache, servers, backups;
};

Dirs& TheDirs() {
  static Dirs d;
  return d;
}

std::string TempDirText() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

fs::path UserDataHome() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return fs::path(x) / "quarvane";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".local" / "share" / "quarvane";
}

}  // namespace

Result<fs::path> ChooseDataDir() {
  if (const char* env = std::getenv("QUARVANE_DATA_DIR"); env && *env) {
    std::error_code ec;
    fs::path abs = fs::absolute(env, ec);
    return ec ? fs::path(env) : abs.lexically_normal();
  }
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  fs::path dir = exe->parent_path();
  // A program started from a throw-away build location keeps its data where it was started.
  std::string text = dir.string();
  if (text.find("go-build") != std::string::npos || text.starts_with(TempDirText())) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) dir = cwd;
  }
  if (::access(dir.c_str(), W_OK) != 0) dir = UserDataHome();
  return dir;
}

Status Init(bool own) {
  auto dir = ChooseDataDir();
  if (!dir) return Fail(dir.error());
  Dirs& d = TheDirs();
  d.data = *dir;
  d.runtimes = *dir / "runtimes";
  d.cache = *dir / "cache";
  d.servers = *dir / "servers";
  d.backups = *dir / "backups";
  for (const fs::path* p : {&d.runtimes, &d.cache, &d.servers, &d.backups}) {
    std::error_code ec;
    fs::create_directories(*p, ec);
    if (ec) return Fail(Errorf(500, "mkdir {}: {}", p->string(), ec.message()).WithCode(code::kIo));
  }
  if (own) {
    auto locked = LockDataDir(d.data);
    if (!locked) {
      log::Printf("{}，这次启动不防止同一文件夹上再开一个 Quarvane", locked.error().message);
    } else if (!*locked) {
      return Fail(Errorf(409, "数据文件夹 {} 正被另一个 Quarvane 使用", d.data.string())
                      .WithCode(kDataDirBusy));
    }
  }
  LoadConfig();
  MigrateCFKey();
  return Ok();
}

const fs::path& DataDir() { return TheDirs().data; }
const fs::path& RuntimesDir() { return TheDirs().runtimes; }
const fs::path& CacheDir() { return TheDirs().cache; }
const fs::path& DefaultServersDir() { return TheDirs().servers; }
const fs::path& DefaultBackupsDir() { return TheDirs().backups; }

}  // namespace qv::app
