/*
 * Moves a server's extra JVM arguments from the 1.12 to 1.16.5 logging configuration to the one
 * for 1.7 to 1.11.2. MigrateLog4jOne claims the folder, takes a snapshot, reserves the world,
 * downloads the file and only then swaps the argument under the process lock, so a failed download
 * leaves the arguments as they were. NeedsLog4jMigrate is the one test behind the start note, the
 * early exit and the swap.
 */
#include "inst/log4jmigrate.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "app/config.h"
#include "atomicfile/serverfolder.h"
#include "base/brackets.h"
#include "base/log.h"
#include "inst/fileio.h"
#include "mcsrc/hosts.h"

namespace qv::inst {
namespace {

constexpr std::string_view kConfPrefix = "-Dlog4j.configurationFile=";

std::string Conf(std::string_view file) { return std::string(kConfPrefix) + std::string(file); }

// Servers whose migration runs now, by folder.
std::mutex g_running_mu;
std::set<std::string> g_running;

void Report(const Log4jHost& h, const std::string& text) {
  if (h.console) h.console->Append("[Quarvane] " + text);
  log::Printf("「{}」{}", h.name, text);
}

std::string ErrText(const Error& e) { return e.message; }

}  // namespace

const std::map<std::string, std::string, std::less<>>& OfficialLog4jDigests() {
  static const std::map<std::string, std::string, std::less<>> kDigests = {
      {std::string(kLog4jFile112), "02937d122c86ce73319ef9975b58896fc1b491d1"},
      {std::string(kLog4jFile17), "4bb89a97a66f350bc9f73b3ca8509632682aea2e"},
  };
  return kDigests;
}

Status FetchLog4jXML(const Context& ctx, const std::filesystem::path& dir, std::string_view file,
                     const Log4jStore& store) {
  // A non-empty store table replaces the official one whole, so a file it leaves out is refused.
  const auto& digests = store.digests.empty() ? OfficialLog4jDigests() : store.digests;
  auto it = digests.find(file);
  // The name must also be one of the two constants, so a store's own digest table cannot widen
  // what gets written into the server folder.
  if (it == digests.end() || (file != kLog4jFile112 && file != kLog4jFile17))
    return Fail(BadRequest(fmt::format("没有 {} 这份官方日志配置", file)));
  // The digest is part of the address as well as the expected sum, so a changed digest changes
  // both.
  std::string path = fmt::format("/v1/objects/{}/{}", it->second, file);
  mcsrc::Hosts hosts = mcsrc::GetHosts();
  std::string official =
      (store.official.empty() ? "https://" + hosts.launcher_host : store.official) + path;
  std::string mirror = (store.mirror.empty() ? hosts.mirror : store.mirror) + path;
  std::string source = store.source;
  // With neither setting on, the source stays empty and takes the last branch below: mirror first,
  // then official.
  if (source.empty()) source = app::OfficialOnly() ? "official" : app::MirrorOnly() ? "mirror" : "";
  dl::Request req;
  if (source == "official")
    req.urls = {official};
  else if (source == "mirror")
    req.urls = {mirror};
  else
    req.urls = {mirror, official};
  req.sha1 = it->second;
  req.min_size = 100;
  auto sf = atomicfile::ServerFolder::Open(dir);
  if (!sf) return Fail(sf.error());
  return dl::FetchInto(ctx, nullptr, req, *sf, file, DownloadStage(), store.tuning);
}

bool NeedsLog4jMigrate(const Log4jView& v, const Log4jPlanFn& plan) {
  if (v.proxy) return false;
  // Compares the whole argument, so a reference with a path before the file name does not count.
  if (std::find(v.extra_jvm.begin(), v.extra_jvm.end(), Conf(kLog4jFile112)) == v.extra_jvm.end())
    return false;
  if (!plan) return false;
  auto p = plan(v.mc);
  return p && p->second == kLog4jFile17;
}

std::string Log4jStartNote(const Log4jView& v, const Log4jPlanFn& plan) {
  if (!NeedsLog4jMigrate(v, plan)) return "";
  return fmt::format(
      "[Quarvane] ⚠ log4shell 防护：{} 还引用着 1.12 ~ 1.16.5 "
      "的那份日志配置（{}），对这个版本不起作用。"
      "这次照旧用它启动；后台正在下载 Mojang 给 1.7 ~ 1.11.2 的 "
      "{}，换成了下次启动生效。换成之前先别让不认识的人进服",
      v.mc, kLog4jFile112, kLog4jFile17);
}

// Puts the new reference where the first of either reference stood and drops the later ones: [a,
// old, b, new] becomes [a, new, b].
SwapResult SwapLog4jConfigLocked(Log4jLocked& l, const Log4jPlanFn& plan) {
  SwapResult out;
  // Tested again because the live arguments may have changed since the snapshot, while the
  // download ran.
  if (!NeedsLog4jMigrate({l.mc, l.proxy, l.extra_jvm}, plan)) return out;
  const std::string old112 = Conf(kLog4jFile112), new17 = Conf(kLog4jFile17);
  std::vector<std::string> next;
  bool placed = false;
  for (const auto& a : l.extra_jvm) {
    if (a == old112 || a == new17) {
      if (!placed) next.push_back(new17);
      placed = true;
      continue;
    }
    next.push_back(a);
  }
  std::vector<std::string> old = l.extra_jvm;
  // The save callback takes no arguments, so the live list is changed before it runs and put back
  // if it fails.
  l.extra_jvm = next;
  if (l.save) {
    if (auto st = l.save(); !st) {
      l.extra_jvm = old;
      out.err = st.error();
      return out;
    }
  }
  out.switched = true;
  // The settings are already saved here, so a script error is returned together with switched =
  // true.
  if (l.write_run_bat) {
    if (auto st = l.write_run_bat(); !st) out.err = st.error();
  }
  return out;
}

void MigrateLog4jOne(const Context& ctx, const Log4jHost& h, const Log4jStore& store) {
  const std::string key = h.dir.string();
  {
    std::lock_guard lk(g_running_mu);
    // Returns before Leave exists; otherwise the second call would erase the first one's entry.
    if (!g_running.insert(key).second) return;
  }
  struct Leave {
    std::string key;
    ~Leave() {
      std::lock_guard lk(g_running_mu);
      g_running.erase(key);
    }
  } leave{key};

  Log4jView v = h.snapshot ? h.snapshot() : Log4jView{};
  if (!NeedsLog4jMigrate(v, h.plan)) return;

  std::function<void()> release;
  if (h.use_world) {
    auto r = h.use_world("更新 log4shell 防护");
    if (!r) {
      Report(h, fmt::format("⚠ log4shell 防护：这台 {} 的服务器还引用着 1.12 ~ 1.16.5 "
                            "的那份日志配置，对这个版本不起作用，"
                            "这次没换{}。下次启动或者重开 Quarvane 时再试",
                            v.mc, Bracketed(ErrText(r.error()))));
      return;
    }
    release = *r;
  }
  // Declared after leave and so destroyed before it: the world is given back before another run
  // can claim the folder.
  struct ReleaseOnExit {
    std::function<void()>& r;
    ~ReleaseOnExit() {
      if (r) r();
    }
  } release_on_exit{release};

  Context limited = ctx.WithTimeout(store.limit);
  if (auto st = FetchLog4jXML(limited, h.dir, kLog4jFile17, store); !st) {
    Report(h, fmt::format(
                  "⚠ log4shell 防护：这台 {} 的服务器还引用着 1.12 ~ 1.16.5 "
                  "的那份日志配置（{}），对这个版本不起作用；"
                  "Mojang 给 1.7 ~ 1.11.2 的 {} 没下载成{}。服务器照样能开，先别让不认识的人进服；"
                  "联网以后再启动一次或者重开 Quarvane 会再试",
                  v.mc, kLog4jFile112, kLog4jFile17, Bracketed(ErrText(st.error()))));
    return;
  }

  SwapResult res;
  bool active = false;
  if (h.locked) {
    h.locked([&](Log4jLocked& l) {
      res = SwapLog4jConfigLocked(l, h.plan);
      // Read under the same lock as the swap; an empty state counts as stopped.
      active = !l.state.empty() && l.state != "stopped";
    });
  }
  // Neither switched nor an error means the locked test found nothing left to do, and nothing is
  // reported.
  if (!res.switched) {
    if (res.err)
      Report(h,
             fmt::format(
                 "⚠ log4shell 防护：{} 下载好了，但没能存进 instance.json{}，启动参数还是原来的。"
                 "下次启动或者重开 Quarvane 时再试",
                 kLog4jFile17, Bracketed(ErrText(*res.err))));
    return;
  }
  std::string text = fmt::format(
      "log4shell 防护换成了 Mojang 给 1.7 ~ 1.11.2 的日志配置（{}）：原来引用的 1.12 ~ 1.16.5 "
      "那份对 {} 不起作用。{}",
      kLog4jFile17, v.mc, active ? "正在运行的这一次还是旧的，重启以后生效" : "下次启动生效");
  if (res.err)
    text += fmt::format(
        "。run.bat 没能重写{}，手动双击它启动时还是旧的，到「设置 → "
        "启动与内存」里保存一次就会重写",
        Bracketed(ErrText(*res.err)));
  Report(h, text);
}

}  // namespace qv::inst
