// Server software kinds, their game versions and builds, and the Java runtimes of the machine.
#include <algorithm>
#include <chrono>

#include "app/config.h"
#include "java/runtime.h"
#include "java/scan.h"
#include "mcsrc/registry.h"
#include "ops/catalog/cat.h"

namespace qv::catalog {

namespace {

struct VerArgs {
  std::string core, mc;
  bool snapshots = false;
  void Read(Fields& f) {
    f.Get("core", core);
    f.Get("snapshots", snapshots);
    f.Get("mc", mc);
  }
};

struct PathArgs {
  std::string path;
  void Read(Fields& f) { f.Get("path", path); }
};

Error Upstream(Error e) {
  e.status = 502;
  return e;
}

template <class T>
ops::Json ListJson(const std::vector<T>& items) {
  ops::Json out = ops::Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

}  // namespace

void Cat::McOps() {
  auto self = shared_from_this();

  ops::Op cores;
  cores.name = "mc.cores";
  cores.title = "查看支持的核心";
  cores.desc = "12 种服务端核心：id、名称、标签、说明、类型（game / hybrid / proxy）。";
  cores.level = ops::Level::R;
  cores.run = [](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    return ListJson(mcsrc::Cores());
  };
  reg->Register(std::move(cores));

  ops::Op versions;
  versions.name = "mc.versions";
  versions.title = "查看 Minecraft 版本";
  versions.desc = "某个核心支持的 Minecraft 版本（要联网），新的在前。";
  versions.level = ops::Level::R;
  versions.params = ops::Object({
      {"core", ops::String("核心 id（见 mc.cores）")},
      {"snapshots", ops::Boolean("包含快照版")},
  });
  versions.run = [](const Context& ctx, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<VerArgs>(args);
    if (!a) return Fail(a.error());
    Context c = ctx.WithTimeout(std::chrono::seconds(60));
    if (!mcsrc::ValidCore(a->core)) return Fail(Errorf(400, "未知核心: {}", a->core));
    auto list = mcsrc::ListVersions(c, a->core, a->snapshots);
    if (!list) return Fail(Upstream(list.error()));
    return ListJson(*list);
  };
  reg->Register(std::move(versions));

  ops::Op builds;
  builds.name = "mc.builds";
  builds.title = "查看核心的构建";
  builds.desc = "某个核心在某个 Minecraft 版本下的构建或加载器版本（要联网）。";
  builds.level = ops::Level::R;
  builds.params = ops::Object({
      {"core", ops::String("核心 id（见 mc.cores）")},
      {"mc", ops::String("Minecraft 版本")},
  });
  builds.run = [](const Context& ctx, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<VerArgs>(args);
    if (!a) return Fail(a.error());
    Context c = ctx.WithTimeout(std::chrono::seconds(60));
    if (!mcsrc::ValidCore(a->core) || a->mc.empty()) return Fail(BadRequest("参数缺失"));
    auto list = mcsrc::ListBuilds(c, a->core, a->mc);
    if (!list) return Fail(Upstream(list.error()));
    return ListJson(*list);
  };
  reg->Register(std::move(builds));

  ops::Op list;
  list.name = "java.list";
  list.title = "查看 Java";
  list.desc = "Quarvane 自带的便携 Java，以及上次扫描到的本机已装 Java。";
  list.level = ops::Level::R;
  list.run = [](const Context& ctx, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    // Asked while a scan runs (the one of the program's first seconds), the list waits for it:
    // an empty list then would say that no Java is installed. One that stalls is waited for a
    // while only, and the answer says that it still runs.
    java::AwaitScan(ctx.WithTimeout(std::chrono::seconds(30)));
    ops::Json out;
    if (java::ScanRunning()) out["scanning"] = true;
    out["portable"] = ListJson(java::Installed());
    ops::Json scanned = ops::Json::array();
    for (const auto& j : java::Cached()) {
      ops::Json row = j;
      // A launcher on a disk that is not plugged in stays listed, said, until it is removed.
      if (auto why = java::MissingWhy(j)) row["missing"] = *why;
      scanned.push_back(std::move(row));
    }
    out["scanned"] = std::move(scanned);
    // A list that could not be read this start: what was kept, and what to add again.
    if (auto aside = java::CacheAside()) out["aside"] = *aside;
    return out;
  };
  reg->Register(std::move(list));

  ops::Op scan;
  scan.name = "java.scan";
  scan.title = "重新扫描本机 Java";
  scan.desc = "在常见安装位置找 java.exe 并探测版本（只刷新缓存的列表，不改别的）。";
  scan.level = ops::Level::R;
  scan.run = [](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    return ListJson(java::Scan());
  };
  reg->Register(std::move(scan));

  JavaSetOp();

  ops::Op add;
  add.name = "java.add";
  add.title = "添加本机 Java";
  add.level = ops::Level::H;
  add.local_only = true;
  add.local_msg = "添加本机 Java 仅支持在本机操作";
  add.params = ops::Object({{"path", ops::String("java.exe 或 JDK 目录的路径")}});
  add.run = [](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<PathArgs>(args);
    if (!a) return Fail(a.error());
    auto j = java::AddManual(Trim(a->path));
    if (!j) return Fail(j.error());
    return ops::Json(*j);
  };
  reg->Register(std::move(add));

  ops::Op remove;
  remove.name = "java.remove";
  remove.title = "把 Java 移出列表";
  remove.desc = "把电脑上找到的或手动添加的一个 Java 从列表里去掉（不删除任何文件）。";
  remove.level = ops::Level::H;
  remove.local_only = true;
  remove.local_msg = "移除本机 Java 仅支持在本机操作";
  remove.params = ops::Object({{"path", ops::String("列表里这个 Java 的路径")}});
  remove.run = [](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<PathArgs>(args);
    if (!a) return Fail(a.error());
    if (auto st = java::Remove(a->path); !st) return Fail(st.error());
    return ops::Json("ok");
  };
  reg->Register(std::move(remove));

  ops::Op close;
  close.name = "java.aside.close";
  close.title = "关闭 Java 列表读不出来的提示";
  close.desc = "记下使用者已经看过 javas.json 被改名保留的提示，以后启动不再提起；保留的文件不动。";
  // The notice is for the person at this computer; nobody else may make it go away.
  close.level = ops::Level::H;
  close.local_only = true;
  close.local_msg = "关闭这条提示仅支持在本机操作";
  close.run = [](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    if (auto st = java::CloseCacheAside(); !st) return Fail(st.error());
    return ops::Json("ok");
  };
  reg->Register(std::move(close));
}

std::optional<std::string> KnownJava(int major, const std::string& path) {
  std::vector<std::string> candidates;
  for (const auto& i : java::Installed()) {
    if (i.major == major) candidates.push_back(i.path);
  }
  for (const auto& s : java::Cached()) {
    if (s.major == major) candidates.push_back(s.path);
  }
  auto exists = [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
  };
  // Paths compare as cleaned text; letter case counts on this system's file names.
  std::string want = path.empty() ? "" : app::CleanPath(path);
  for (const auto& c : candidates) {
    if (!want.empty() && app::CleanPath(c) != want) continue;
    if (exists(c)) return c;
  }
  if (want.empty()) return std::nullopt;
  // The same launcher reached through links (PATH's /usr/bin/java) is that Java; the scan keeps
  // one path for all of them.
  std::error_code ec;
  auto real = std::filesystem::canonical(want, ec);
  if (ec) return std::nullopt;
  for (const auto& c : candidates) {
    std::error_code ec2;
    if (exists(c) && std::filesystem::canonical(c, ec2) == real && !ec2) return c;
  }
  return std::nullopt;
}

}  // namespace qv::catalog
