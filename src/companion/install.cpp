// Installing the companion mod into a server: whether the server can have companions at all,
// what its mods folder holds, what an install would change, and the install itself (the
// companion jar from the data folder's runtimes/mods, the two outside mods from the mod site,
// tested files first, and the removal of outdated copies).
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "atomicfile/serverfolder.h"
#include "atomicfile/atomicfile.h"
#include "atomicfile/pathlock.h"
#include "base/ascii.h"
#include "base/json.h"
#include "companion/service.h"
#include "companion/texts.h"
#include "diskguard/diskguard.h"
#include "dl/client.h"
#include "modcart/modcart.h"
#include "modinfo/modinfo.h"

namespace qv::companion {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string Display(const std::string& id) {
  static const std::map<std::string, std::string> k = {
      {"forge", "Forge"}, {"neoforge", "NeoForge"}, {"fabric", "Fabric"},
      {"paper", "Paper"}, {"mohist", "Mohist"},     {"vanilla", "原版"}};
  auto it = k.find(id);
  return it == k.end() ? id : it->second;
}

std::string Joined(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// Forge and NeoForge alone can match, and both loader and Minecraft version must equal the row's.
// The result points into m.jars, so the manifest must outlive it. reason is filled just when
// nothing matches.
const Jar* Supported(const Manifest& m, const std::string& core, const std::string& mc,
                     std::string& reason) {
  if (core == "forge" || core == "neoforge")
    for (const auto& r : m.jars)
      if (r.loader == core && r.minecraft == mc) return &r;
  std::vector<std::string> rows;
  for (const auto& r : m.jars) rows.push_back(Display(r.loader) + " " + r.minecraft);
  reason = fmt::format(
      "AI 伙伴现在只支持 {}（这台是 {} {}）：伙伴模组用到了 Minecraft 的类，每个加载器、每个 "
      "MC 版本要各编一个 jar",
      Joined(rows, "、"), Display(core), mc);
  return nullptr;
}

bool Provides(const modinfo::Mod& m, const std::string& id) {
  return m.id == id || std::find(m.also.begin(), m.also.end(), id) != m.also.end();
}

// SHA-256 of a jar in the server folder, read through its door; empty when it cannot be read.
std::string FileSha256(const atomicfile::ServerFolder& sf, const std::string& rel) {
  // The read is capped at 1 GiB. A failure gives an empty string, which matches no real hash, so
  // Inspect treats the jar as one to replace.
  auto b = sf.Read(rel, std::size_t(1) << 30);
  return b ? Sha256Hex(*b) : std::string();
}

// Builds one row for the companion and then one per dependency, from which InstallView,
// PreviewInstall and Install all work. In files, keep false marks a jar for removal or
// overwriting; disabled jars are listed but kept and do not count towards state.
Result<OJson> Inspect(const Manifest& m, const atomicfile::ServerFolder& sf, const Jar& row) {
  // A mods folder that leads out of the server folder is not read.
  if (auto st = sf.Stat("mods"); !st) return Fail(st.error());
  auto list = modcart::ReadJars(sf, "mods");
  if (!list) return Fail(list.error());
  OJson rows = OJson::array();
  {
    OJson files = OJson::array();
    std::string state = "missing", version;
    bool any_enabled = false;
    for (const auto& j : *list) {
      // Matches by file name as well as by ID, so a companion jar whose ID does not match is still
      // found.
      if (!(Lower(j.file).rfind("quarvane-companion-", 0) == 0 || Provides(j, m.mod.id))) continue;
      OJson f = {{"file", j.file}};
      if (!j.version.empty()) f["version"] = j.version;
      if (j.disabled) f["disabled"] = true;
      f["keep"] = j.disabled;
      if (!j.disabled) {
        any_enabled = true;
        if (version.empty()) version = j.version;
        // Name and hash must both match. An enabled jar with the right name but other bytes stays
        // keep false and makes the state outdated; Install then writes over it. Comparing the name
        // first spares hashing the other jars.
        if (j.file == row.install_name && FileSha256(sf, "mods/" + j.file) == row.sha256) {
          f["keep"] = true;
          state = "ok";
          version = j.version;
        }
      }
      files.push_back(f);
    }
    if (state != "ok" && any_enabled) state = "outdated";
    OJson r = {{"id", m.mod.id}, {"name", m.mod.name}, {"kind", "companion"}, {"state", state}};
    if (!version.empty()) r["version"] = version;
    r["want"] = m.mod.version;
    r["file"] = row.install_name;
    r["size"] = row.size;
    r["files"] = files;
    r["license"] = m.mod.license;
    rows.push_back(r);
  }
  for (const auto& d : row.dependencies) {
    const auto& t = d.modrinth.tested;
    OJson files = OJson::array();
    // best is the highest rank so far: 2 for the tested version, 1 for one in range, 0 for the
    // rest. best_i is taken before push_back, so it is the index this jar will get. With rank 1
    // first and rank 2 after it, the second jar is kept and the first is left for removal; on a
    // tie the earlier one stays.
    int best = 0, best_i = -1;
    std::string first_enabled_version;
    bool any_enabled = false;
    for (const auto& j : *list) {
      if (!Provides(j, d.mod_id)) continue;
      OJson f = {{"file", j.file}};
      if (!j.version.empty()) f["version"] = j.version;
      if (j.disabled) f["disabled"] = true;
      f["keep"] = j.disabled;
      if (!j.disabled) {
        if (!any_enabled) first_enabled_version = j.version;
        any_enabled = true;
        int rank = j.version == t.mod_version ? 2 : InRange(j.version, d.version_range) ? 1 : 0;
        if (rank > best) best = rank, best_i = static_cast<int>(files.size());
      }
      files.push_back(f);
    }
    std::string state = "missing", version;
    if (best_i >= 0) {
      files[best_i]["keep"] = true;
      version = files[best_i].value("version", "");
      state = best == 2 ? "ok" : "inrange";
    } else if (any_enabled) {
      state = "outdated";
      version = first_enabled_version;
    }
    OJson r = {{"id", d.mod_id}, {"name", d.name}, {"kind", "dependency"}, {"state", state}};
    if (!version.empty()) r["version"] = version;
    r["want"] = t.mod_version;
    r["range"] = d.version_range;
    r["file"] = t.file;
    r["size"] = t.size;
    r["files"] = files;
    r["license"] = d.license;
    r["page"] = "https://modrinth.com/mod/" + d.modrinth.slug + "/version/" + t.version_id;
    rows.push_back(r);
  }
  return rows;
}

// Both count as installed, so a dependency in range is not replaced by the tested version.
bool Good(const OJson& row) {
  auto s = row.value("state", "");
  return s == "ok" || s == "inrange";
}

struct CheckError {};

// Writes a jar into the mods folder through the server folder's door: under a temporary name
// first, read back and checked there (the extra check runs on the finished file), and renamed
// into place only then.
Status PlaceJar(const Context& ctx, const atomicfile::ServerFolder& sf, const std::string& name,
                const std::string& bytes, const std::function<Status(const fs::path&)>& extra) {
  if (!PlainJarName(name)) return Fail(Internal("文件名不对：\"" + name + "\""));
  const std::string rel = "mods/" + name;
  auto unlock = atomicfile::LockPath(sf.PathOf(rel));
  // These four codes go back unchanged so that callers can still tell them apart; InstallDep, for
  // one, tests for kCodeOutside. Other errors get a sentence about the mods folder and status 500.
  auto failed = [&](const Error& e) -> Status {
    if (e.Is(atomicfile::kCodeOutside) || e.Is(qv::code::kNoSpace) || e.Is(qv::code::kCanceled) ||
        e.Is(qv::code::kDeadline)) {
      return Fail(e);
    }
    return Fail(Wrap("把 " + name + " 放进 mods 失败（可能正被服务器占用，停服后再试）：", e, 500));
  };
  auto tmp = sf.CreateTemp(rel);
  if (!tmp) return failed(tmp.error());
  diskguard::Options o;
  o.need = static_cast<int64_t>(bytes.size());
  o.allow_unknown = true;
  o.shared = true;
  auto lease = diskguard::Acquire(ctx, sf.PathOf("mods"), o);
  if (!lease) return Fail(lease.error());
  {
    atomicfile::FdWriter file(tmp->Get());
    auto guarded = (*lease)->Writer(file);
    if (auto w = guarded->Write(std::span<const char>(bytes.data(), bytes.size())); !w.ok()) {
      return failed(*w.err);
    }
  }
  // One byte more than expected, so a file that is too long shows as a mismatch too: for 100 bytes
  // the loop asks for 101 and should get 100. pread takes its own offset, so the position left by
  // the write does not matter.
  std::string back(bytes.size() + 1, '\0');
  std::size_t got = 0;
  while (got < back.size()) {
    ssize_t n = ::pread(tmp->Get(), back.data() + got, back.size() - got, static_cast<off_t>(got));
    // A read interrupted by a signal is repeated. End of file and other errors end the loop, and a
    // short result then fails the comparison.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  back.resize(got);
  if (back != bytes) return Fail(Internal("写进 mods 的 " + name + " 读回来不一样，没有安装"));
  if (extra) {
    // The finished file by its open descriptor: no name in the server folder is walked again.
    if (auto st = extra(fs::path("/proc/self/fd") / std::to_string(tmp->Get())); !st) return st;
  }
  if (auto st = sf.Commit(*tmp, 0644); !st) return failed(st.error());
  return Ok();
}

// Builds the extra check for PlaceJar. The captures are copies because the function runs later,
// inside PlaceJar. It judges the jar by its own contents: the ID must be the wanted one, and ok
// decides about the version found there.
std::function<Status(const fs::path&)> CheckModsToml(const Dependency& d,
                                                     std::function<bool(const std::string&)> ok,
                                                     const std::string& label) {
  return [d, ok, label](const fs::path& tmp) -> Status {
    auto m = modinfo::ReadFile(tmp);
    if (m.id != d.mod_id && !Provides(m, d.mod_id))
      return Fail(Error(502, "下载的 " + d.name + " 不对：jar 里的模组 ID 是 \"" + m.id + "\""));
    if (!ok(m.version))
      return Fail(
          Error(502, "下载的 " + d.name + " 版本是 " + m.version + "，不是" + label + "，没有装"));
    return Ok();
  };
}

}  // namespace

// Failures do not come back as errors: an unsupported server, or a mods folder that cannot be
// read, becomes supported false with a reason, which PreviewInstall turns into a refusal.
OJson Service::InstallView(const InstInfo& info) {
  OJson v = {{"supported", false}};
  auto [m, err] = GetManifest(KnownJarFile(info.core, info.mc));
  auto unsupported = [&](const std::string& reason) {
    OJson u = {{"supported", false}, {"reason", reason}, {"mods", OJson::array()},
               {"ready", false},     {"needed", false},  {"download", 0}};
    return u;
  };
  std::string reason;
  if (!m) {
    // Without a usable manifest the program's own table of the mod's builds says which servers
    // could have companions; those see the mod as not included, with the sentence.
    Manifest known;
    for (const auto& [loader, mc] : {std::pair{"neoforge", "1.21.1"}, {"forge", "1.20.1"}}) {
      Jar r;
      r.loader = loader;
      r.minecraft = mc;
      known.jars.push_back(r);
    }
    if (!Supported(known, info.core, info.mc, reason)) return unsupported(reason);
    return OJson{{"supported", true},
                 {"loader", info.core},
                 {"mc", info.mc},
                 {"notIncluded", err ? err->message : std::string("没有伙伴模组的清单")},
                 {"mods", OJson::array()},
                 {"ready", false},
                 {"needed", true},
                 {"download", 0}};
  }
  const Jar* row = Supported(*m, info.core, info.mc, reason);
  if (!row) return unsupported(reason);
  OJson out = {{"supported", true}, {"loader", row->loader}, {"mc", row->minecraft}};
  // A loader version outside the range adds a warning but leaves ready and needed alone; an empty
  // build is not judged.
  if (!info.build.empty() && !InRange(info.build, row->loader_versions))
    out["loaderWarn"] = fmt::format(
        "伙伴模组要 {} {}，这台是 {}：加载器会拒绝启动，先换加载器的版本（实测过的是 {}）",
        Display(row->loader), row->loader_versions, info.build, row->tested_loader);
  out["java"] = row->java;
  auto sf = atomicfile::ServerFolder::Open(info.dir);
  auto rows = sf ? Inspect(*m, *sf, *row) : Result<OJson>(Fail(sf.error()));
  if (!rows) {
    OJson u = unsupported("读取 mods 文件夹失败：" + rows.error().message);
    return u;
  }
  // The two are not opposites. ready means that each mod is there in an accepted version; needed
  // is also true when a spare copy has to go. The right companion jar beside an older enabled one
  // gives true for both.
  bool ready = true, needed = false;
  int64_t download = 0;
  for (const auto& r : *rows) {
    if (!Good(r)) {
      ready = false;
      needed = true;
      // The companion comes from the local bundle, so it adds nothing to the download size.
      if (r["kind"] == "dependency") download += r["size"].get<int64_t>();
    }
    for (const auto& f : r["files"])
      if (!f["keep"].get<bool>()) needed = true;
  }
  // The jar this server needs, from the folder: its absence is shown, not hidden.
  if (auto b = row->Bytes(d_.bundle); !b) out["notIncluded"] = b.error().message;
  out["mods"] = *rows;
  out["ready"] = ready;
  out["needed"] = needed;
  out["download"] = download;
  return out;
}

// Turns the view into lists of files to write, download and remove, and refuses an install that
// cannot go ahead. Install calls it again itself, so a plan shown earlier is not relied on.
Result<InstallPlan> Service::PreviewInstall(const std::string& name) {
  if (!d_.instances) return Fail(NotFound("服务器「" + name + "」不存在"));
  auto info = d_.instances->Info(name);
  if (!info) {
    Error e = info.error();
    e.status = 404;
    return Fail(e);
  }
  OJson view = InstallView(*info);
  if (!view.value("supported", false)) return Fail(BadRequest(view.value("reason", "")));
  InstallPlan p;
  p.inst = name;
  p.status = info->status;
  p.running = info->status != "stopped";
  std::vector<std::string> related;
  for (const auto& r : view["mods"]) {
    for (const auto& f : r["files"]) {
      related.push_back(f["file"]);
      if (!f["keep"].get<bool>()) p.remove.push_back(f["file"]);
    }
    if (!Good(r)) {
      if (r["kind"] == "companion") {
        p.write.push_back(r["file"]);
      } else {
        p.download.push_back(r["file"]);
        p.bytes += r["size"].get<int64_t>();
      }
    }
  }
  std::sort(related.begin(), related.end());
  p.files = related.empty() ? "无" : Joined(related, "、");
  p.noop = p.write.empty() && p.download.empty() && p.remove.empty();
  p.view = view;
  // Nothing is written, downloaded or removed when the companion jar cannot come from the folder.
  if (view.contains("notIncluded") && (view["mods"].empty() || !p.write.empty()))
    return Fail(Conflict(view["notIncluded"].get<std::string>()));
  // A running server may still get new jars, which count after a restart; the refusal concerns
  // replacing alone. A companion jar with the right name but a wrong hash is in remove as well, so
  // it is covered.
  if (p.running && !p.remove.empty())
    return Fail(Conflict("服务器运行中不能替换已经装着的模组（文件被服务器占用）：先停服再安装"));
  return p;
}

// Plans under a lock and then works through the rows in order, the companion first. There is no
// rollback: a failure leaves finished rows in place, and a later call finds them good and goes on
// with the rest.
Result<OJson> Service::Install(const Context& ctx, const std::string& name) {
  if (!d_.instances) return Fail(NotFound("服务器「" + name + "」不存在"));
  auto info = d_.instances->Info(name);
  if (!info) {
    Error e = info.error();
    e.status = 404;
    return Fail(e);
  }
  auto unlock =
      atomicfile::LockPathContext(ctx, info->dir / "mods" / ".quarvane-companion-install");
  if (!unlock) return Fail(unlock.error());
  // Planned after the lock is taken, so a second install that had to wait sees what the first one
  // left and can end as a noop. info is read again after the wait as well.
  auto plan = PreviewInstall(name);
  if (!plan) return Fail(plan.error());
  info = d_.instances->Info(name);
  if (!info) {
    Error e = info.error();
    e.status = 404;
    return Fail(e);
  }
  OJson result = {{"installed", OJson::array()}, {"removed", OJson::array()}};
  if (plan->noop) {
    result["restart"] = false;
    result["install"] = plan->view;
    return result;
  }
  auto [m, merr] = GetManifest();
  std::string reason;
  const Jar* row = m ? Supported(*m, info->core, info->mc, reason) : nullptr;
  if (!row) return Fail(BadRequest(reason));
  // The mods folder is reached through the server folder's door: one that is a link leading
  // out is refused in words before anything is written into or removed from it.
  auto sf = atomicfile::ServerFolder::Open(info->dir);
  if (!sf) return Fail(sf.error());
  if (auto made = sf->MakeDirs("mods"); !made) {
    if (made.error().Is(atomicfile::kCodeOutside)) return Fail(made.error());
    return Fail(Internal("创建 mods 文件夹失败：" + made.error().message));
  }
  std::vector<std::string> installed, removed, fallback;
  // Within a row the new jar is placed before old ones are removed, so a failed download leaves
  // the old version in the folder. A good row writes nothing and just loses its spare copies.
  for (const auto& r : plan->view["mods"]) {
    std::string written;
    if (!Good(r)) {
      if (r["kind"] == "companion") {
        auto bytes = row->Bytes(d_.bundle);
        if (!bytes) return Fail(bytes.error());
        // A fresh Context instead of ctx: once the bytes are at hand, the caller's cancellation
        // does not reach the placing.
        if (auto st = PlaceJar(Context(), *sf, row->install_name, *bytes, nullptr); !st) {
          Error e = st.error();
          if (e.status != 507) e.status = 500;
          return Fail(e);
        }
        written = row->install_name;
      } else {
        const Dependency* dep = nullptr;
        // The view's rows carry no URL or hash for the download, so the dependency is looked up
        // again by its ID.
        for (const auto& d : row->dependencies)
          if (d.mod_id == r["id"]) dep = &d;
        if (!dep) continue;
        std::string note;
        auto w = InstallDep(ctx, *sf, *dep, note);
        if (!w) return Fail(w.error());
        written = *w;
        if (!note.empty()) fallback.push_back(note);
      }
      installed.push_back(written);
    }
    for (const auto& f : r["files"]) {
      if (f["keep"].get<bool>()) continue;
      std::string file = f["file"];
      // PlaceJar has just replaced this file under the same name, so removing it would delete the
      // new jar. This happens when the old copy had the same name but other content.
      if (file == written) continue;
      if (auto gone = sf->Remove("mods/" + file); !gone)
        return Fail(Internal("删不掉旧版本 " + file + "（可能正被服务器占用，停服后再试）：" +
                             gone.error().message));
      removed.push_back(file);
    }
  }
  if (plan->running) MarkRestart(name);
  result["installed"] = installed;
  result["removed"] = removed;
  if (!fallback.empty()) result["fallback"] = fallback;
  result["restart"] = plan->running;
  // Inspected afresh, so the reply shows the folder after the changes.
  result["install"] = InstallView(*info);
  Log(name, "已安装 " + Joined(installed, "、") + (plan->running ? "，重启服务器后生效" : ""));
  return result;
}

// ---- dependency downloads ---------------------------------------------------------------

namespace {

Error Bad502(Error e) {
  e.status = 502;
  return e;
}

// Links Get to InstallDep: it marks a file that the host reports as gone, the one download failure
// that makes InstallDep look for another version. Download has to pass the error on with its code
// for this to work.
constexpr std::string_view kNotFoundCode = "companion.gone";

}  // namespace

// Makes up to three tries, with retry1 and retry2 as the waits between them. Failed requests,
// unexpected statuses and oversized bodies are retried; last keeps the newest cause, and each path
// that reaches the end of the loop has set it.
Result<std::string> Service::Get(const Context& ctx, const std::string& url, int64_t limit) {
  auto client = d_.http ? d_.http : dl::SharedClient();
  std::optional<Error> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      if (!ctx.SleepFor(attempt == 1 ? d_.retry1 : d_.retry2)) return Fail(ctx.Err().error());
    }
    dl::HttpRequest req;
    req.url = url;
    req.headers.push_back({"User-Agent", std::string(dl::kUserAgent)});
    // Asks for one byte more than the limit, so that a body of limit + 1 bytes can be told from
    // one that just fits; the size test below refuses it.
    auto r = client->Do(ctx, req, limit + 1);
    if (!r) {
      if (r.error().Is(dl::code::kTooLarge))
        last = Error(502, fmt::format("文件太大（超过 {} 字节）", limit));
      else
        last = r.error();
      if (ctx.Done()) return Fail(*last);
      continue;
    }
    if (r->status == 200) {
      if (static_cast<int64_t>(r->body.size()) > limit) {
        last = Error(502, fmt::format("文件太大（超过 {} 字节）", limit));
        continue;
      }
      return std::move(r->body);
    }
    // Returned at once, since another try would most likely get the same answer.
    if (r->status == 404 || r->status == 410)
      return Fail(Error(502, "下载不到（这个版本可能已经被作者删掉了）").WithCode(kNotFoundCode));
    last = Error(502, fmt::format("HTTP {}", r->status));
    if (ctx.Done()) return Fail(*last);
  }
  return Fail(*last);
}

// size is bounded first, from 1 byte to 256 MiB, because it then serves as the read limit. The
// body must have exactly that length and then the right SHA-512. Length goes first because its
// message points to a download that was cut off.
Result<std::string> Service::Download(const Context& ctx, const std::string& url, int64_t size,
                                      const std::string& sha512) {
  if (size < 1 || size > (int64_t(256) << 20))
    return Fail(Error(502, fmt::format("文件大小不对：{}", size)));
  auto body = Get(ctx, url, size);
  if (!body) return Fail(body.error());
  if (static_cast<int64_t>(body->size()) != size)
    return Fail(
        Error(502, fmt::format("下载的文件大小是 {} 字节，应为 {}（可能没下完，或者被网络改过）",
                               body->size(), size)));
  if (Sha512Hex(*body) != Lower(sha512))
    return Fail(Error(502, "下载的文件校验对不上（可能被网络改过），没有安装。"));
  return body;
}

// Tries the tested file first and, if that is gone, the newest matching release on Modrinth.
// Returns the name of the jar now in mods; note is filled just in the second case, and Install
// reports it as a fallback.
Result<std::string> Service::InstallDep(const Context& ctx, const atomicfile::ServerFolder& sf,
                                        const Dependency& d, std::string& note) {
  const auto& t = d.modrinth.tested;
  auto body = Download(ctx, t.url, t.size, t.sha512);
  if (body) {
    // The version inside the jar must equal mod_version. version_number is a separate field, used
    // here for messages.
    auto check = CheckModsToml(
        d, [v = t.mod_version](const std::string& x) { return x == v; },
        "实测过的 " + t.mod_version);
    if (auto st = PlaceJar(Context(), sf, t.file, *body, check); !st)
      return Fail(st.error().Is(atomicfile::kCodeOutside) ? st.error() : Bad502(st.error()));
    return t.file;
  }
  // A timeout, a wrong size or a bad hash ends here, so a passing network fault does not put an
  // untested version on the server.
  if (!body.error().Is(kNotFoundCode))
    return Fail(
        Bad502(Wrap(fmt::format("下载 {} {} 失败：", d.name, t.version_number), body.error())));

  // The tested file is gone: the newest release that matches the rules.
  RE2 re(d.modrinth.version_pattern, RE2::Quiet);
  auto fail_pick = [&](const Error& cause) {
    return Fail(
        Bad502(Wrap(fmt::format("{} 实测过的版本 {} 下载不到，在 Modrinth 上也没找到能用的版本：",
                                d.name, t.version_number),
                    cause)));
  };
  if (!re.ok()) return fail_pick(Error(502, re.error()));
  std::string api = d_.api.empty() ? "https://api.modrinth.com/v2" : d_.api;
  while (!api.empty() && api.back() == '/') api.pop_back();
  // Percent-encodes all but the unreserved URL characters. The lists are sent as JSON, so
  // ["forge"] becomes %5B%22forge%22%5D.
  auto esc = [](const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
        out += static_cast<char>(c);
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  };
  std::string url = fmt::format("{}/project/{}/version?loaders={}&game_versions={}", api,
                                esc(d.modrinth.project_id), esc(Json(d.modrinth.loaders).dump()),
                                esc(Json(d.modrinth.game_versions).dump()));
  auto list = Get(ctx, url, int64_t(8) << 20);
  if (!list) return fail_pick(list.error());
  Json arr = ParseJsonOrDiscarded<Json>(*list, kJsonReplyMax);
  if (!arr.is_array()) return fail_pick(Error(502, "Modrinth 的回复读不懂：不是列表"));
  // Points into arr, so arr must stay unchanged until the chosen file has been used.
  const Json* best = nullptr;
  std::string best_date;
  for (const auto& v : arr) {
    if (!v.is_object()) continue;
    std::string date = v.value("date_published", "");
    // Lets through dates of the form 2024-05-01T00:00:00Z, which has 20 characters. In that form
    // string order is time order, which the comparison at the end of the loop needs to find the
    // newest.
    if (date.size() < 20 || date[4] != '-' || date[10] != 'T') continue;
    if (v.value("version_type", "") != "release") continue;
    // PartialMatch finds the pattern anywhere in the text, so a pattern meant for the whole number
    // needs its own ^ and $.
    if (!RE2::PartialMatch(v.value("version_number", ""), re)) continue;
    std::string pid = v.value("project_id", "");
    if (!pid.empty() && pid != d.modrinth.project_id) continue;
    auto any_in = [](const Json& a, const std::vector<std::string>& want) {
      if (!a.is_array()) return false;
      for (const auto& x : a)
        if (x.is_string() &&
            std::find(want.begin(), want.end(), x.get<std::string>()) != want.end())
          return true;
      return false;
    };
    if (!any_in(v.value("loaders", Json()), d.modrinth.loaders)) continue;
    if (!any_in(v.value("game_versions", Json()), d.modrinth.game_versions)) continue;
    if (!v.contains("files") || !v["files"].is_array() || v["files"].empty()) continue;
    if (!best || date > best_date) best = &v, best_date = date;
  }
  if (!best) return fail_pick(Error(502, "没有符合 " + d.modrinth.version_pattern + " 的正式版"));
  // A release can hold several files; the one marked primary is taken, or the first if none is.
  const Json* file = &(*best)["files"][0];
  for (const auto& f : (*best)["files"])
    if (f.value("primary", false)) {
      file = &f;
      break;
    }
  std::string vnum = best->value("version_number", "");
  std::string furl = file->value("url", "");
  std::string fname = file->value("filename", "");
  if (auto slash = fname.find_last_of('/'); slash != std::string::npos)
    fname = fname.substr(slash + 1);
  std::string sha = file->contains("hashes") ? (*file)["hashes"].value("sha512", "") : "";
  int64_t size = file->value("size", int64_t(0));
  std::string host_prefix = std::string("https://") + kFileHost + "/";
  // Checked before the download because these values come from the reply and not from the
  // manifest. The prefix ends in a slash, so a longer host name that merely begins the same does
  // not pass. SHA-512 is 64 bytes, hence 128 hex digits.
  if (furl.rfind(host_prefix, 0) != 0 || !PlainJarName(fname) || sha.size() != 128 || size <= 0)
    return fail_pick(
        Error(502, "Modrinth 给的 " + vnum + " 的文件信息不对（地址、文件名、大小或 sha512）"));
  auto got = Download(ctx, furl, size, sha);
  if (!got) return Fail(Bad502(Wrap(fmt::format("下载 {} {} 失败：", d.name, vnum), got.error())));
  // The tested version is out of reach here, so the version inside the jar has to lie in the range
  // instead.
  auto check = CheckModsToml(
      d, [r = d.version_range](const std::string& x) { return InRange(x, r); },
      "范围 " + d.version_range);
  if (auto st = PlaceJar(ctx, sf, fname, *got, check); !st)
    return Fail(st.error().Is(atomicfile::kCodeOutside) ? st.error() : Bad502(st.error()));
  note = fmt::format(
      "{} 实测过的版本 {} 下载不到，换成了 Modrinth 上的 {}（版本在 {} 之内，但没有实测过）",
      d.name, t.version_number, vnum, d.version_range);
  return fname;
}

}  // namespace qv::companion
