#include "inst/leftovers.h"

#include <fstream>

#include "app/config.h"
#include "app/datadir.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/ownfolder.h"
#include "base/log.h"
#include "inst/control.h"

namespace qv::inst {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kCreatingMarker = "creating";  // under ".quarvane/"

using atomicfile::OwnName;

// The names the program gives its own temporary files and folders, each with the random part its
// writer puts in: atomicfile and the downloader a 64-bit number in decimal, the mod cart's
// downloads and restore staging one in 16 hex digits, mkstemp (backups, the voice bridge's
// download) six letters or digits.
constexpr OwnName kWriteTemp = atomicfile::DigitsName(atomicfile::kTempPrefix, 1, 20, atomicfile::kTempSuffix);
// Downloads in progress, beside their destination: ".part" while the bytes come in,
// ".download" for a mod being put into a server.
constexpr OwnName kDownloadPart = atomicfile::DigitsName(".quarvane-download-", 1, 20, ".part");
constexpr OwnName kCartDownload = atomicfile::HexName(".quarvane-download-", 16, ".download");
constexpr OwnName kBridgeDownload = atomicfile::MkstempName(".quarvane-download-", ".download");
constexpr OwnName kBackupTemp = atomicfile::MkstempName(kBackupTempPrefix, ".tmp");
constexpr OwnName kRestoreStaging = atomicfile::HexName(kRestoreStagingPrefix, 16, "");
constexpr OwnName kLinkedStaging = atomicfile::HexName(kLinkedStagingPrefix, 16, "");
// The settings and the cart are saved through these and a rename; a save cut short (a full
// disk, a kill) leaves only that file behind.
constexpr OwnName kSettingsTemp = atomicfile::FixedName("instance.json.tmp");
constexpr OwnName kCartTemp = atomicfile::FixedName("cart.json.tmp");

bool IsRealDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

void Remove(const fs::path& p, std::vector<fs::path>& removed) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) {
    log::Printf("清理上次异常退出留下的 {} 失败：{}", p.string(), ec.message());
    return;
  }
  log::Printf("已清理上次异常退出留下的 {}", p.string());
  removed.push_back(p);
}

// Entries of a folder (not followed into links) that bear one of our names.
void RemoveNamed(const fs::path& dir, const OwnName& ours, bool dirs,
                 std::vector<fs::path>& removed) {
  std::error_code ec;
  std::vector<fs::path> hits;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!ours.Matches(it->path().filename().string())) continue;
    std::error_code sec;
    auto st = it->symlink_status(sec);
    if (sec) continue;
    if (dirs ? fs::is_directory(st) : fs::is_regular_file(st)) hits.push_back(it->path());
  }
  for (const auto& h : hits) Remove(h, removed);
}

void CleanServerDir(const fs::path& dir, std::vector<fs::path>& removed) {
  RemoveNamed(dir, kWriteTemp, false, removed);
  RemoveNamed(dir, kDownloadPart, false, removed);
  RemoveNamed(dir, kSettingsTemp, false, removed);
  // Downloads cut short in the folders mods and plugins are installed into.
  for (const char* sub : {"mods", "plugins"}) {
    for (const OwnName* n : {&kDownloadPart, &kCartDownload, &kBridgeDownload}) {
      RemoveNamed(dir / sub, *n, false, removed);
    }
  }
  RemoveNamed(dir / ".quarvane", kWriteTemp, false, removed);
  RemoveNamed(dir / ".quarvane", kRestoreStaging, true, removed);
  // A restore of a linked world stages beside the folder the link points to.
  auto level = LevelNameStrict(dir);
  if (!level) return;
  for (const std::string& w : {*level, *level + "_nether", *level + "_the_end"}) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(dir / w, ec))) continue;
    fs::path target = fs::canonical(dir / w, ec);
    if (ec) continue;
    RemoveNamed(target.parent_path(), kLinkedStaging, true, removed);
  }
}

}  // namespace

Status MarkCreating(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir / ".quarvane", ec);
  if (ec) return Fail(Error(500, "创建服务器文件夹失败: " + ec.message()));
  if (auto st = atomicfile::Write(
          dir / ".quarvane" / std::string(kCreatingMarker),
          "Quarvane is creating this server; an unfinished one is removed at the next start.\n",
          0644);
      !st) {
    return Fail(Wrap("创建服务器文件夹失败：", st.error()));
  }
  return Ok();
}

void UnmarkCreating(const fs::path& dir) {
  std::error_code ec;
  fs::remove(dir / ".quarvane" / std::string(kCreatingMarker), ec);
}

bool IsMarkedCreating(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(
      fs::symlink_status(dir / ".quarvane" / std::string(kCreatingMarker), ec));
}

LeftoverPlaces DefaultLeftoverPlaces() {
  return {app::DataDir(), app::InstanceRoots(), app::InstanceDirs(), app::AllBackupRoots()};
}

std::vector<fs::path> RemoveLeftovers(const LeftoverPlaces& places) {
  std::vector<fs::path> removed;
  if (!places.data_dir.empty()) {
    RemoveNamed(places.data_dir, kWriteTemp, false, removed);
    RemoveNamed(places.data_dir / "cache", kWriteTemp, false, removed);
    RemoveNamed(places.data_dir / "cache", kDownloadPart, false, removed);
    RemoveNamed(places.data_dir / "cache" / "toolbox" / "downloads", kWriteTemp, false, removed);
    RemoveNamed(places.data_dir / "data" / "ai" / "sessions", kWriteTemp, false, removed);
    RemoveNamed(places.data_dir / "data" / "modcart", kCartTemp, false, removed);
  }
  for (const auto& root : places.instance_roots) {
    if (root.empty()) continue;
    std::error_code ec;
    std::vector<fs::path> subs;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (IsRealDir(it->path())) subs.push_back(it->path());
    }
    for (const auto& sub : subs) {
      if (IsMarkedCreating(sub))
        Remove(sub, removed);
      else
        CleanServerDir(sub, removed);
    }
  }
  for (const auto& d : places.instance_dirs) {
    if (!d.empty() && IsRealDir(d)) CleanServerDir(d, removed);
  }
  for (const auto& root : places.backup_roots) {
    if (root.empty()) continue;
    std::error_code ec;
    std::vector<fs::path> subs;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (IsRealDir(it->path())) subs.push_back(it->path());
    }
    for (const auto& sub : subs) {
      RemoveNamed(sub, kBackupTemp, false, removed);
      RemoveNamed(sub, kWriteTemp, false, removed);
    }
  }
  return removed;
}

}  // namespace qv::inst
