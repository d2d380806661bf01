/*
 * Deletes a mod or plugin jar by moving it to a trash folder inside the server, where it can be
 * taken back by hand. TrashMod checks the folder and file name first, then opens the server folder
 * and looks at the entry through that handle, takes the world hold on a stopped server, and only
 * then changes anything. A link is removed on the spot, while a regular file is renamed to the
 * first free name in the trash. TrashPathsInside and TrashDir work on plain paths instead of the
 * opened folder.
 */
#include "inst/modtrash.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

#include "atomicfile/serverfolder.h"
#include "base/ascii.h"
#include "inst/realpath.h"
#include "winname/winname.h"

namespace qv::inst {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTrashRoot = ".quarvane/已删除";

// Compares against six ASCII characters, so the bytes of a UTF-8 name never count as blank and the
// locale plays no part.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Accepts a single path component only. Backslash and colon are refused on every platform, so
// "sub\x.jar" and "a:x.jar" fail on Linux too.
bool GoodFileName(std::string_view f) {
  if (f.empty() || IsBlank(f.front()) || IsBlank(f.back())) return false;
  if (f.find_first_of("/\\:") != std::string_view::npos) return false;
  if (f == "." || f == "..") return false;
  if (winname::Reserved(f)) return false;
  // Windows drops a trailing dot, so "x.jar." would reach x.jar there.
  if (f.back() == '.' || f.back() == ' ') return false;
  return true;
}

// For results and messages only: paths handed to the opened server folder keep '/'.
std::string Native(std::string_view rel) { return fs::path(rel).make_preferred().string(); }

}  // namespace

fs::path TrashDir(const fs::path& server_dir, std::string_view folder) {
  return server_dir / fs::path(Native(kTrashRoot)) / std::string(folder);
}

Status TrashPathsInside(const fs::path& server_dir, const fs::path& file, const fs::path& trash,
                        std::string_view folder, std::string_view file_name) {
  auto root = RealPathStrict(server_dir);
  if (!root)
    return Fail(BadRequest(fmt::format("查不清服务器文件夹实际在哪，没有删除 {}", file_name)));
  struct Check {
    const fs::path& path;
    std::string label;
  } checks[] = {
      {file, fmt::format("{} 所在的 {} 文件夹", file_name, folder)},
      {trash, "放删除文件的 .quarvane 文件夹"},
  };
  // Both sides are compared after links are resolved, and a place that cannot be resolved is
  // refused like one outside.
  for (auto& c : checks) {
    auto real = RealPathStrict(c.path);
    if (!real) {
      return Fail(
          BadRequest(fmt::format("查不清{}实际在哪（可能是断掉的目录联接），没有删除", c.label)));
    }
    if (!InsideReal(*root, *real)) {
      return Fail(BadRequest(fmt::format("{}指到了服务器文件夹外面，没有删除", c.label)));
    }
  }
  return Ok();
}

Result<std::string> TrashMod(Manager& m, std::string_view name, std::string_view folder,
                             std::string_view file) {
  auto got = m.Get(name);
  if (!got) return Fail(got.error());
  auto inst = *got;
  if (folder != "mods" && folder != "plugins") {
    return Fail(BadRequest("只能删除 mods 或 plugins 文件夹里的文件"));
  }
  if (!GoodFileName(file)) {
    return Fail(BadRequest(fmt::format("文件名不对：要的是 {} 文件夹里的一个文件名", folder)));
  }
  std::string lower = Lower(file);
  // Counts the bytes of the ending, and 0 means not a jar. "Example.JAR.disabled" has 20 bytes, so
  // 13 leaves the stem "Example" and the ending in its own letter case.
  size_t suffix_len = 0;
  if (lower.ends_with(".jar.disabled")) {
    suffix_len = 13;
  } else if (lower.ends_with(".jar")) {
    suffix_len = 4;
  }
  auto sf = atomicfile::ServerFolder::Open(inst->Dir());
  if (!sf) return Fail(sf.error());
  // Through the door: a mods or .quarvane folder that is a link leading out stops the move in
  // words, and nothing is moved into or out of the place it leads to.
  const std::string src = std::string(folder) + "/" + std::string(file);
  // A link (to a folder too) is deleted whatever its name: the link alone goes.
  if (suffix_len == 0) {
    auto st = sf->Stat(src, false);
    if (!st) return Fail(st.error());
    if (!st->has_value() || (*st)->kind != atomicfile::EntryKind::kLink) {
      return Fail(BadRequest("只能删除 .jar 文件（停用的是 .jar.disabled）"));
    }
  }
  if (inst->Status() != "stopped") {
    return Fail(BadRequest("先停止服务器再删除：运行中这些文件被服务器占着，删了也要重启才算数"));
  }
  auto hold = m.BeginWorldChangeInstance(inst, "删除插件或模组");
  if (!hold) return Fail(hold.error());
  // Gives the hold back on every return below, failures included.
  struct Releaser {
    Release fn;
    ~Releaser() {
      if (fn) fn();
    }
  } releaser{*hold};

  // Looked up under the hold, because the entry may have gone or changed kind before the hold was
  // taken.
  auto st = sf->Stat(src, false);
  if (!st) return Fail(st.error());
  if (!st->has_value()) {
    return Fail(NotFound(
        fmt::format("{} 文件夹里没有 {}（可能已经删掉或改了名，刷新看看）", folder, file)));
  }
  if ((*st)->kind == atomicfile::EntryKind::kLink) {
    // Moved into the trash it would still lead where it led; what it leads to is not the
    // server's to move, so only the link is removed.
    auto gone = sf->Remove(src);
    if (!gone) return Fail(Wrap(fmt::format("没能删除链接 {}：", file), gone.error()));
    return std::string();
  }
  // A folder named like a jar ends here.
  if ((*st)->kind != atomicfile::EntryKind::kFile) {
    return Fail(BadRequest(fmt::format("{} 不是普通文件，没有删除", file)));
  }
  const std::string trash = std::string(kTrashRoot) + "/" + std::string(folder);
  if (auto made = sf->MakeDirs(trash); !made) {
    // The error for a link leading outside is passed on without a prefix.
    if (made.error().Is(atomicfile::kCodeOutside)) return Fail(made.error());
    return Fail(Wrap("没能建好放删除文件的文件夹：", made.error()));
  }

  std::string stem(file.substr(0, file.size() - suffix_len));
  std::string suffix(file.substr(file.size() - suffix_len));
  std::string target;
  // The first try is the plain name. With "example.jar" and "example (2).jar" already in the
  // trash, n reaches 3 and gives "example (3).jar".
  for (int n = 1; n <= 999; ++n) {
    std::string cand =
        trash + "/" + (n == 1 ? std::string(file) : fmt::format("{} ({}){}", stem, n, suffix));
    auto there = sf->Stat(cand, false);
    if (!there) return Fail(there.error());
    if (!there->has_value()) {
      target = cand;
      break;
    }
  }
  if (target.empty()) {
    return Fail(BadRequest(
        fmt::format("已删除的文件夹里同名的文件太多了，先清理一下 {}", Native(kTrashRoot))));
  }
  // Never replaces: a file that took the name since the look above keeps it.
  if (auto moved = sf->Rename(src, target, false); !moved) {
    if (moved.error().Is(atomicfile::kCodeOutside)) return Fail(moved.error());
    return Fail(Wrap(fmt::format("没能移走 {}（可能被别的程序占着）：", file), moved.error()));
  }
  return Native(target);
}

}  // namespace qv::inst
