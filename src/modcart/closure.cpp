// The dependency closure: a cart (Modrinth projects and uploaded jars) against one server's
// loaders, game version and folder becomes the list of files to download, the dependencies that
// were added, the optional ones, conflicts, what the server has already, and what cannot be
// installed, with a reason each. It only reads: no cart, file or folder changes. At most six
// projects are resolved at once, on short-lived threads that all end before the call returns.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "modcart/modcart.h"
#include "modcart/modrinth.h"
#include "modcart/util.h"

namespace qv::modcart {

// ---- JSON views ----

void to_json(ojson& j, const MRDep& v) {
  // Members keep the order in which they are written. Empty ids and file names are left out, while
  // dependencyType is written even when empty.
  j = ojson::object();
  if (!v.version_id.empty()) j["versionId"] = v.version_id;
  if (!v.project_id.empty()) j["projectId"] = v.project_id;
  if (!v.file_name.empty()) j["fileName"] = v.file_name;
  j["dependencyType"] = v.dependency_type;
}

void to_json(ojson& j, const File& v) {
  j = ojson::object();
  j["projectId"] = v.project_id;
  if (!v.slug.empty()) j["slug"] = v.slug;
  j["title"] = v.title;
  j["versionId"] = v.version_id;
  j["versionNumber"] = v.version_number;
  if (!v.version_type.empty()) j["versionType"] = v.version_type;
  j["fileName"] = v.file_name;
  if (!v.url.empty()) j["url"] = v.url;
  if (!v.sha1.empty()) j["sha1"] = v.sha1;
  if (!v.sha512.empty()) j["sha512"] = v.sha512;
  j["size"] = v.size;
  if (!v.license.empty()) j["license"] = v.license;
  if (!v.server_side.empty()) j["serverSide"] = v.server_side;
  if (!v.client_side.empty()) j["clientSide"] = v.client_side;
  if (v.from_dep) j["fromDep"] = true;
  if (!v.dependency_of.empty()) j["dependencyOf"] = v.dependency_of;
  if (!v.deps.empty()) j["deps"] = v.deps;
}

void to_json(ojson& j, const Hit& v) {
  j = ojson::object();
  j["project_id"] = v.project_id;
  j["slug"] = v.slug;
  j["title"] = v.title;
  j["description"] = v.description;
  j["downloads"] = v.downloads;
  j["icon_url"] = v.icon_url;
  j["license"] = v.license;
}

void to_json(ojson& j, const SearchResult& v) {
  j = ojson::object();
  j["hits"] = v.hits;
  j["offset"] = v.offset;
  j["total"] = v.total;
  j["more"] = v.more;
}

void to_json(ojson& j, const DepInfo& v) {
  j = ojson::object();
  j["project"] = v.project;
  j["dependencyType"] = v.dependency_type;
  j["dependencyOf"] = v.dependency_of;
}

void to_json(ojson& j, const Unresolved& v) {
  j = ojson{{"projectId", v.project_id}, {"title", v.title}, {"reason", v.reason}};
}

void to_json(ojson& j, const LocalCheck& v) {
  j = ojson::object();
  j["sha1"] = v.sha1;
  j["fileName"] = v.file_name;
  j["title"] = v.title;
  j["size"] = v.size;
  j["recognized"] = v.recognized;
  if (!v.project_id.empty()) j["projectId"] = v.project_id;
  if (!v.version_id.empty()) j["versionId"] = v.version_id;
  if (!v.version.empty()) j["version"] = v.version;
  if (!v.warn.empty()) j["warn"] = v.warn;
  if (!v.covers.empty()) j["covers"] = v.covers;
  if (!v.skip.empty()) j["skip"] = v.skip;
  if (v.name_taken) j["nameTaken"] = true;
}

void to_json(ojson& j, const ManualDep& v) {
  j = ojson::object();
  j["id"] = v.id;
  if (!v.range.empty()) j["range"] = v.range;
  j["requiredBy"] = v.required_by;
  j["file"] = v.file;
}

void to_json(ojson& j, const Plan& v) {
  // The eight lists are written even when empty, so a plan with nothing to do still has its
  // arrays; only localNote can be absent.
  j = ojson::object();
  j["files"] = v.files;
  j["missing"] = v.missing;
  j["optional"] = v.optional;
  j["conflicts"] = v.conflicts;
  j["localHits"] = v.local_hits;
  j["unresolved"] = v.unresolved;
  j["local"] = v.local;
  j["manual"] = v.manual;
  if (!v.local_note.empty()) j["localNote"] = v.local_note;
}

// The same jar can be found through several cart items or dependencies. Keeping the first mention
// lists it once, in the order of discovery.
void Plan::AddHit(const std::string& name) {
  if (std::find(local_hits.begin(), local_hits.end(), name) == local_hits.end())
    local_hits.push_back(name);
}

void Plan::AddConflict(const std::string& text) {
  if (std::find(conflicts.begin(), conflicts.end(), text) == conflicts.end())
    conflicts.push_back(text);
}

namespace {

// A missing or non-array list gives no dependencies, and entries that are not objects are passed
// over.
std::vector<MRDep> DepsOf(const nlohmann::json& v) {
  std::vector<MRDep> out;
  auto it = v.find("dependencies");
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& d : *it) {
    if (!d.is_object()) continue;
    out.push_back(
        {S(d, "version_id"), S(d, "project_id"), S(d, "file_name"), S(d, "dependency_type")});
  }
  return out;
}

// Takes the file marked primary, or the first one when none is marked. Title, slug and license
// come from the project record, so Decorate has to follow where they are needed.
File FileOf(const nlohmann::json& v) {
  const auto& files = v["files"];
  const nlohmann::json* pick = &files[0];
  for (const auto& f : files) {
    if (f.is_object() && f.value("primary", false)) {
      pick = &f;
      break;
    }
  }
  File f;
  f.project_id = S(v, "project_id");
  f.version_id = S(v, "id");
  f.version_number = S(v, "version_number");
  f.version_type = S(v, "version_type");
  // A release is stored as an empty text, which makes to_json leave versionType out; a beta or
  // alpha stays visible.
  if (f.version_type == "release") f.version_type.clear();
  f.file_name = S(*pick, "filename");
  f.url = S(*pick, "url");
  if (pick->contains("hashes")) {
    f.sha1 = S((*pick)["hashes"], "sha1");
    f.sha512 = S((*pick)["hashes"], "sha512");
  }
  if (auto s = pick->find("size"); s != pick->end() && s->is_number())
    f.size = s->get<std::int64_t>();
  f.deps = DepsOf(v);
  return f;
}

// Fills in what only the project record knows. A bare record with just an id still gives a usable
// title, because the project id replaces an empty one.
void Decorate(File& f, const nlohmann::json& p) {
  f.title = S(p, "title");
  if (f.title.empty()) f.title = f.project_id;
  f.slug = S(p, "slug");
  if (auto l = p.find("license"); l != p.end() && l->is_object()) f.license = S(*l, "id");
  f.server_side = S(p, "server_side");
  f.client_side = S(p, "client_side");
}

// Works on its own copy, so the entries in missing and optional lose their download data while the
// caller's File keeps it.
File Brief(File f) {
  f.url.clear();
  f.sha1.clear();
  f.sha512.clear();
  f.server_side.clear();
  f.client_side.clear();
  f.deps.clear();
  return f;
}

std::string OrID(const nlohmann::json& p, const std::string& id) {
  std::string t = S(p, "title");
  return t.empty() ? id : t;
}

// Reduces a name to lower-case ASCII letters and digits so that spellings compare equal:
// "Cloth-Config" and "cloth_config" both become "clothconfig".
std::string StrictKey(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += c;
  }
  return out;
}

// Also drops a trailing "api", so the slug "fabric-api" and the mod id "fabric" both give
// "fabric". The length test keeps the name "api" itself from becoming empty.
std::string LooseKey(std::string_view s) {
  std::string k = StrictKey(s);
  if (k.size() > 3 && k.ends_with("api")) k.resize(k.size() - 3);
  return k;
}

bool IsModLoaders(const std::vector<std::string>& l) {
  return std::any_of(l.begin(), l.end(), [](const std::string& x) {
    return x == "fabric" || x == "forge" || x == "neoforge" || x == "quilt";
  });
}

std::string LoaderList(const std::vector<std::string>& l) {
  std::vector<std::string> n;
  for (std::size_t i = 0; i < l.size() && i < 3; ++i) n.push_back(LoaderName(l[i]));
  return Join(n, "、");
}

// Up to three versions are shown in full; of four or more, the first three are followed by "等"
// (and others), which keeps the warning short.
std::string VersionList(const std::vector<std::string>& v) {
  if (v.size() < 4) return Join(v, "、");
  return Join({v[0], v[1], v[2]}, "、") + " 等";
}

// A dependency with the title of the file that asked for it, copied because the frontier it came
// from is cleared during the round. skip marks one already reported as unresolved.
struct Need {
  MRDep dep;
  std::string of;
  bool skip = false;
};

// The outcome for one project: a file on success, a reason when it cannot be installed but the
// plan can go on, or err when the whole closure has to stop.
struct Resolved {
  std::optional<File> file;
  std::string reason;
  std::optional<Error> err;
};

}  // namespace

// The uploaded jars of one closure run.
struct Staged {
  // An uploaded jar with its own metadata and, when Modrinth knew its hash, the version document.
  // follow is set when that version shares a loader with the server; only then do its Modrinth
  // dependencies enter the closure.
  struct One {
    LocalFile lf;
    modinfo::Mod mod;
    std::optional<nlohmann::json> ver;
    bool follow = false;
  };
  std::vector<One> files;
  // The values are indexes into files and equally into plan.local. by_id and by_name have
  // lower-case keys, so a lookup must lower its text first; project ids are compared as they are.
  std::map<std::string, std::size_t> by_project, by_id, by_name;

  // Finds the upload that already supplies a project: first by recognised project id, then by file
  // name, then by reading the slug as a mod id. The last two can also match a jar Modrinth did not
  // recognise.
  std::optional<std::size_t> Covers(const std::string& file, const nlohmann::json& p) const {
    std::string id = S(p, "id");
    if (auto it = by_project.find(id); !id.empty() && it != by_project.end()) return it->second;
    if (!file.empty()) {
      if (auto it = by_name.find(Lower(file)); it != by_name.end()) return it->second;
    }
    std::string slug = S(p, "slug");
    if (!slug.empty()) {
      if (auto it = by_id.find(Lower(slug)); it != by_id.end()) return it->second;
    }
    return std::nullopt;
  }
  bool Has(const std::string& pid) const { return by_project.count(pid) > 0; }

  // Recognises the uploads and adds one LocalCheck for each to plan.local, which must arrive empty
  // so that its indexes agree with files. Without uploads it returns before any lookup.
  static Staged Inspect(Service& svc, const Context& ctx, const std::vector<LocalFile>& locals,
                        const std::vector<std::string>& loaders, const std::string& mc,
                        Plan& plan) {
    Staged set;
    if (locals.empty()) return set;
    std::vector<std::string> hashes;
    for (const auto& f : locals) hashes.push_back(f.sha1);
    std::map<std::string, nlohmann::json> found;
    if (auto r = svc.VersionFiles(ctx, hashes)) {
      // The keys are lowered here while the search below uses lf.sha1 unchanged, so those hashes
      // have to be lower-case.
      for (auto& [k, v] : *r) found[Lower(k)] = v;
    } else {
      // A failed lookup does not end the closure: found stays empty, the note tells the user, and
      // the jars are judged by their own metadata.
      plan.local_note =
          "这次没连上 "
          "Modrinth，认不出本地文件是哪个项目，只按文件自己写明的前置检查。联网以后再查一次会更准"
          "。";
    }
    for (std::size_t j = 0; j < locals.size(); ++j) {
      const auto& lf = locals[j];
      One one{lf, svc.ReadStaged(lf), std::nullopt, false};
      LocalCheck c;
      c.sha1 = lf.sha1;
      c.file_name = lf.file_name;
      c.title = lf.title;
      c.size = lf.size;
      c.version = lf.version;
      auto v = found.find(lf.sha1);
      if (v != found.end() && ValidID(S(v->second, "project_id"))) {
        const auto& ver = v->second;
        c.recognized = true;
        c.project_id = S(ver, "project_id");
        c.version_id = S(ver, "id");
        if (!S(ver, "version_number").empty()) c.version = S(ver, "version_number");
        one.ver = ver;
        auto vl = SList(ver, "loaders");
        one.follow = std::any_of(vl.begin(), vl.end(), [&](const std::string& l) {
          return std::find(loaders.begin(), loaders.end(), l) != loaders.end();
        });
        auto gv = SList(ver, "game_versions");
        // At most one warning is kept, a loader mismatch before a game version mismatch. An empty
        // loader list on either side proves nothing, so it skips the loader warning and the game
        // version is still compared.
        if (!one.follow && !vl.empty() && !loaders.empty()) {
          c.warn = fmt::format("这个文件是给 {} 用的，这台服务器是 {}，装上多半不能用。",
                               LoaderList(vl), ServerName(loaders));
        } else if (!mc.empty() && !gv.empty() && std::find(gv.begin(), gv.end(), mc) == gv.end()) {
          c.warn = fmt::format("这个文件是给 Minecraft {} 用的，这台服务器是 {}，装上可能不能用。",
                               VersionList(gv), mc);
        }
        // emplace keeps the first of two uploads of one project; Check later reports the pair as a
        // conflict.
        set.by_project.emplace(c.project_id, j);
      } else {
        c.warn = LoaderWarn(one.mod.loader, loaders, mc, one.mod.err);
      }
      std::vector<std::string> ids = {one.mod.id};
      ids.insert(ids.end(), one.mod.also.begin(), one.mod.also.end());
      for (const auto& id : ids) {
        if (!id.empty()) set.by_id.emplace(Lower(id), j);
      }
      set.by_name[Lower(lf.file_name)] = j;
      // Both lists grow together here. Skipping one of the two pushes would shift the indexes held
      // by the maps.
      set.files.push_back(std::move(one));
      plan.local.push_back(std::move(c));
    }
    return set;
  }

  // Compares each upload with the other uploads, the server folder and the planned downloads. It
  // needs the finished plan.files, otherwise a dependency that is about to be downloaded would be
  // listed as manual.
  void Check(Plan& plan, const std::vector<std::string>& loaders, const Local& local) const {
    if (files.empty()) return;
    std::string kind = IsModLoaders(loaders) ? "模组" : "插件";
    // present holds lower-case mod ids supplied by the server or the uploads. planned holds loose
    // slug keys instead, because a download is known here by its Modrinth names and not by its mod
    // id.
    std::set<std::string> present;
    for (const auto& m : local.mod_ids) present.insert(Lower(m));
    for (const auto& [k, v] : by_id) present.insert(k);
    std::set<std::string> planned;
    for (const auto& f : plan.files) {
      if (!f.slug.empty()) planned.insert(LooseKey(f.slug));
    }
    for (std::size_t j = 0; j < files.size(); ++j) {
      const auto& a = files[j];
      LocalCheck& c = plan.local[j];
      std::string aid = Lower(a.mod.id);
      // Looking only at earlier files reports each pair once: with three files the pairs are 0-1,
      // 0-2 and 1-2.
      for (std::size_t k = 0; k < j; ++k) {
        const auto& b = files[k];
        bool same = (plan.local[k].recognized && c.recognized &&
                     plan.local[k].project_id == c.project_id) ||
                    (!aid.empty() && aid == Lower(b.mod.id));
        if (same) {
          plan.AddConflict(
              fmt::format("本地文件 {} 和 {} 是同一个{}的两份，只留一份：两份都装服务器会起不来",
                          b.lf.file_name, a.lf.file_name, kind));
        }
      }
      // The same content is already on the server, so this upload needs neither a name check nor a
      // dependency check.
      if (auto it = local.by_sha1.find(a.lf.sha1); it != local.by_sha1.end()) {
        c.skip = it->second;
        plan.AddHit(it->second);
        continue;
      }
      std::optional<std::string> taken;
      // Case is ignored because Foo.jar and foo.jar name the same file on Windows.
      for (const auto& n : local.jar_names) {
        if (Lower(n) == Lower(a.lf.file_name)) {
          taken = n;
          break;
        }
      }
      if (taken) {
        c.name_taken = true;
        plan.AddConflict(
            fmt::format("服务器里已经有一个也叫 {} "
                        "的文件，内容和你添加的不一样。安装时不会覆盖它；想换成你添加的这一份，先把"
                        "服务器里旧的删掉",
                        *taken));
      } else {
        // Reached only when the file name is free, so one clash does not give two messages. The
        // project id is tried first; the mod id also works for unrecognised jars.
        std::string other;
        if (c.recognized) {
          if (auto it = local.by_project.find(c.project_id); it != local.by_project.end())
            other = it->second;
        }
        if (other.empty() && !aid.empty()) {
          if (auto it = local.mod_names.find(aid); it != local.mod_names.end()) other = it->second;
        }
        if (!other.empty()) {
          plan.AddConflict(fmt::format(
              "本地文件 {} 和服务器里已有的 {} "
              "是同一个{}"
              "，两份都在的话服务器会起不来。先把旧的那份停用或删掉，或者把这个文件从清单里移除",
              a.lf.file_name, other, kind));
        }
      }
      // Recognised files stop here. When their loader fits, their Modrinth dependencies have
      // already gone through the closure rounds.
      if (c.recognized) continue;
      if (!aid.empty()) {
        for (const auto& f : plan.files) {
          if (!f.slug.empty() && StrictKey(f.slug) == StrictKey(aid)) {
            plan.AddConflict(
                fmt::format("本地文件 {} 和要下载的 {} 看起来是同一个{}，只留一份就够了",
                            a.lf.file_name, f.title, kind));
          }
        }
      }
      for (const auto& d : a.mod.deps) {
        if (!MustHave(d)) continue;
        std::string lid = Lower(d.id);
        if (present.count(lid) || planned.count(LooseKey(lid))) continue;
        // A jar naming the same id twice gets one entry, while two jars that need the same id get
        // one each.
        bool dup = std::any_of(plan.manual.begin(), plan.manual.end(), [&](const ManualDep& m) {
          return Lower(m.id) == lid && m.file == a.lf.file_name;
        });
        if (!dup) plan.manual.push_back({d.id, d.range, a.lf.title, a.lf.file_name});
      }
    }
  }
};

// The lookup state of one closure run. mu guards projects, which worker threads read through
// Project. by_version has no lock and belongs to the calling thread, so Version and FillProject
// must not be called from a worker.
struct Resolver {
  Service& svc;
  const Context& ctx;
  std::vector<std::string> loaders;
  std::string mc;
  std::mutex mu;
  std::map<std::string, nlohmann::json> projects;
  std::map<std::string, nlohmann::json> by_version;

  // Only successful answers are cached; after a failure the next call asks again.
  Result<nlohmann::json> Version(const std::string& id) {
    if (auto it = by_version.find(id); it != by_version.end()) return it->second;
    auto v = svc.Version(ctx, id);
    if (v) by_version[id] = *v;
    return v;
  }
  // Returns a copy, so nothing refers into the map once the lock is released. An unknown id gives
  // a record with only that id, and displayed names then fall back to it.
  nlohmann::json Project(const std::string& id) {
    std::lock_guard l(mu);
    if (auto it = projects.find(id); it != projects.end()) return it->second;
    return nlohmann::json{{"id", id}};
  }
  // Fetches the records not yet held in one request: for a, "", a, b with b already known, it asks
  // only for a. The lock is not held during the request. Ids missing from the answer stay unknown,
  // which Project copes with.
  Status LoadProjects(const std::vector<std::string>& ids) {
    std::vector<std::string> want;
    {
      std::lock_guard l(mu);
      for (const auto& id : ids) {
        if (!id.empty() && !projects.count(id) &&
            std::find(want.begin(), want.end(), id) == want.end()) {
          want.push_back(id);
        }
      }
    }
    if (want.empty()) return Ok();
    auto r = svc.Projects(ctx, want);
    if (!r) return Fail(r.error());
    std::lock_guard l(mu);
    for (auto& p : *r) projects[S(p, "id")] = p;
    return Ok();
  }
  // A dependency may name only a version; its project is then read from that version. If the
  // version no longer exists the project id stays empty and the call still succeeds, so callers
  // must test for an empty id.
  Status FillProject(Need& n) {
    if (!n.dep.project_id.empty() || n.dep.version_id.empty()) return Ok();
    auto v = Version(n.dep.version_id);
    if (!v) {
      if (IsNotFound(v.error())) return Ok();
      return Fail(v.error());
    }
    n.dep.project_id = S(*v, "project_id");
    return Ok();
  }
  std::string Describe() const {
    return "没有 " + Join(loaders, "/") + (mc.empty() ? "" : " " + mc) + " 能用的版本";
  }
  // A missing project or no suitable version is an ordinary result with a reason; other errors go
  // into err. This runs on worker threads, so it reaches the shared records only through Project,
  // which locks.
  Resolved Resolve(const std::string& id) {
    Resolved r;
    auto vs = svc.Versions(ctx, id, loaders, mc);
    if (!vs) {
      if (IsNotFound(vs.error())) {
        r.reason = "Modrinth 上找不到这个项目";
      } else {
        r.err = vs.error();
      }
      return r;
    }
    const nlohmann::json* pick = PickVersion(*vs, loaders, mc);
    if (!pick) {
      r.reason = Describe();
      return r;
    }
    File f = FileOf(*pick);
    Decorate(f, Project(id));
    r.file = std::move(f);
    return r;
  }
  // Each worker takes the next index from the atomic counter until none is left, so a slow project
  // holds up just one thread. Ten ids start six threads, two ids start two, and an empty list
  // starts none.
  std::map<std::string, Resolved> ResolveMany(const std::vector<std::string>& ids) {
    std::map<std::string, Resolved> out;
    std::mutex out_mu;
    std::atomic<std::size_t> next{0};
    std::size_t n = std::min<std::size_t>(6, ids.size());
    {
      // The jthread destructors join at the end of this inner scope, so out is complete before it
      // is returned and no thread still uses these locals.
      std::vector<std::jthread> workers;
      for (std::size_t w = 0; w < n; ++w) {
        workers.emplace_back([&] {
          for (std::size_t i; (i = next++) < ids.size();) {
            Resolved r = Resolve(ids[i]);
            std::lock_guard l(out_mu);
            out[ids[i]] = std::move(r);
          }
        });
      }
    }
    return out;
  }
};

// Works in a fixed order: inspect uploads, resolve the cart, follow dependencies in rounds, then
// judge optional entries, incompatibilities and uploads against the finished list. Once the
// uploads are inspected, a lookup error other than not found ends the call without a partial plan.
Result<Plan> Service::ClosureWith(const Context& ctx, const std::vector<Item>& items,
                                  const std::vector<LocalFile>& locals, const Local& local,
                                  const std::vector<std::string>& loaders, const std::string& mc) {
  Resolver rs{*this, ctx, loaders, mc, {}, {}, {}};
  Plan plan;
  Staged staged = Staged::Inspect(*this, ctx, locals, loaders, mc, plan);
  // cart_set is what the user chose, handled is what has been dealt with whatever the outcome, and
  // embedded is what some file carries inside it. They also stop cycles: if A needs B and B needs
  // A, A is already handled when B is read.
  std::set<std::string> cart_set, handled, embedded;
  std::vector<std::string> to_resolve;
  for (const auto& it : items) {
    cart_set.insert(it.project_id);
    // The cart already holds these facts, so its items need no project request. The keys are those
    // of a Modrinth project, which lets Covers, Decorate and OrID read both kinds of record alike.
    nlohmann::json rec = {{"id", it.project_id},
                          {"slug", it.slug},
                          {"title", it.title},
                          {"project_type", it.kind},
                          {"server_side", it.server_side},
                          {"client_side", it.client_side},
                          {"license", {{"id", it.license}}}};
    rs.projects[it.project_id] = rec;
    if (!staged.Covers("", rec)) to_resolve.push_back(it.project_id);
  }
  // An upload counts as supplying its project, so a later dependency on it is not downloaded. A
  // record from the cart is kept in preference to this shorter one.
  for (const auto& [pid, j] : staged.by_project) {
    handled.insert(pid);
    if (!rs.projects.count(pid))
      rs.projects[pid] = {{"id", pid}, {"title", staged.files[j].lf.title}};
  }
  std::vector<File> frontier;
  // Recognised uploads join the first round too. Only ids, title and dependencies are set, because
  // these entries never go into plan.files.
  for (const auto& s : staged.files) {
    if (!s.follow) continue;
    File f;
    f.project_id = S(*s.ver, "project_id");
    f.version_id = S(*s.ver, "id");
    f.title = s.lf.title;
    f.deps = DepsOf(*s.ver);
    frontier.push_back(std::move(f));
  }
  auto resolved = rs.ResolveMany(to_resolve);
  // Walking the cart instead of the result map keeps the user's order, whichever thread finished
  // first.
  for (const auto& it : items) {
    const auto& rec = rs.projects[it.project_id];
    if (auto j = staged.Covers("", rec)) {
      handled.insert(it.project_id);
      if (plan.local[*j].covers.empty()) plan.local[*j].covers = it.title;
      continue;
    }
    auto& r = resolved[it.project_id];
    if (r.err) return Fail(*r.err);
    handled.insert(it.project_id);
    if (!r.file) {
      plan.unresolved.push_back({it.project_id, it.title, r.reason});
      continue;
    }
    // The item joins the frontier even when the server already has it, so missing dependencies of
    // an installed file are still found.
    frontier.push_back(*r.file);
    if (auto name = local.Has(rec, r.file->file_name)) {
      plan.AddHit(*name);
    } else {
      plan.files.push_back(*r.file);
    }
  }
  std::vector<Need> incompat;
  std::map<std::string, DepInfo> optional_table;
  std::vector<std::string> optional_ids;
  // Each round reads the dependencies of the files found by the one before. For a chain A, B, C, D
  // starting at A, the three rounds add B, C and D; what D needs is not read.
  for (int level = 1; !frontier.empty() && level <= 3; ++level) {
    std::vector<Need> emb, opt, req;
    for (const auto& f : frontier) {
      for (const auto& d : f.deps) {
        Need n{d, f.title, false};
        if (d.dependency_type == "embedded")
          emb.push_back(n);
        else if (d.dependency_type == "optional") {
          // Optional dependencies are offered only for the cart and the uploads, not for files
          // that were themselves added as dependencies.
          if (level == 1) opt.push_back(n);
        } else if (d.dependency_type == "required")
          req.push_back(n);
        else if (d.dependency_type == "incompatible")
          incompat.push_back(n);
      }
    }
    // Exact versions that required dependencies ask for, by project. One that does not fit the
    // loaders and game version is not pinned, and its project goes through the normal version
    // choice.
    std::map<std::string, File> pinned;
    for (auto& n : req) {
      if (n.dep.version_id.empty()) continue;
      // A project that was chosen or already dealt with keeps its version, so the requested one is
      // not even looked up.
      if (!n.dep.project_id.empty() &&
          (cart_set.count(n.dep.project_id) || handled.count(n.dep.project_id)))
        continue;
      auto v = rs.Version(n.dep.version_id);
      if (!v) {
        if (!IsNotFound(v.error())) return Fail(v.error());
        // When the project is named, another of its versions may still serve, so the need stays.
        // Without a project nothing is left to resolve, and skip prevents a second report below.
        if (n.dep.project_id.empty()) {
          plan.unresolved.push_back({"", n.dep.file_name.empty() ? "未知的前置" : n.dep.file_name,
                                     n.of + " 需要的那个版本在 Modrinth 上已经没有了"});
          n.skip = true;
        }
        continue;
      }
      if (n.dep.project_id.empty()) n.dep.project_id = S(*v, "project_id");
      if (Compatible(loaders, mc, *v)) pinned[S(*v, "project_id")] = FileOf(*v);
    }
    for (auto& n : opt) {
      if (auto st = rs.FillProject(n); !st) return Fail(st.error());
    }
    for (auto& n : emb) {
      if (auto st = rs.FillProject(n); !st) return Fail(st.error());
    }
    // This set must be filled before the required ones are picked, so that a library carried
    // inside one file is not downloaded separately for another.
    for (const auto& n : emb) {
      if (!n.dep.project_id.empty()) embedded.insert(n.dep.project_id);
    }
    std::vector<std::string> ids;
    for (const auto& n : req) ids.push_back(n.dep.project_id);
    for (const auto& n : opt) ids.push_back(n.dep.project_id);
    if (auto st = rs.LoadProjects(ids); !st) return Fail(st.error());
    std::vector<std::string> picked;
    std::map<std::string, std::string> requirer;
    for (const auto& n : req) {
      if (n.skip) continue;
      const std::string& pid = n.dep.project_id;
      if (pid.empty()) {
        plan.unresolved.push_back({"", n.dep.file_name.empty() ? "未知的前置" : n.dep.file_name,
                                   n.of + " 需要它，但 Modrinth 上没写明是哪个项目"});
        continue;
      }
      // The first asker in a round is the one named to the user: if A and B both need C, C is
      // picked once, for A.
      if (cart_set.count(pid) || handled.count(pid) || embedded.count(pid) || requirer.count(pid))
        continue;
      auto rec = rs.Project(pid);
      if (staged.Covers("", rec)) {
        handled.insert(pid);
        continue;
      }
      // No file is chosen yet, so only the project record can match. The test is repeated with the
      // file name once that is known.
      if (auto name = local.Has(rec, "")) {
        plan.AddHit(*name);
        handled.insert(pid);
        continue;
      }
      picked.push_back(pid);
      requirer[pid] = n.of;
    }
    std::vector<std::string> need_resolve;
    for (const auto& p : picked) {
      if (!pinned.count(p)) need_resolve.push_back(p);
    }
    auto got = rs.ResolveMany(need_resolve);
    frontier.clear();
    for (const auto& pid : picked) {
      // Marked even if resolving fails below, so a later round neither tries nor reports this
      // project again.
      handled.insert(pid);
      auto rec = rs.Project(pid);
      File f;
      if (auto p = pinned.find(pid); p != pinned.end()) {
        f = p->second;
        Decorate(f, rec);
      } else {
        auto& r = got[pid];
        if (r.err) return Fail(*r.err);
        if (!r.file) {
          plan.unresolved.push_back(
              {pid, OrID(rec, pid), requirer[pid] + " 需要它，但" + r.reason});
          continue;
        }
        f = *r.file;
      }
      if (staged.Covers(f.file_name, rec)) continue;
      if (auto name = local.Has(rec, f.file_name)) {
        plan.AddHit(*name);
        continue;
      }
      f.from_dep = true;
      f.dependency_of = requirer[pid];
      plan.files.push_back(f);
      plan.missing.push_back({Brief(f), "required", requirer[pid]});
      frontier.push_back(f);
    }
    std::vector<std::string> opt_picked;
    std::map<std::string, std::string> opt_req;
    for (const auto& n : opt) {
      const std::string& pid = n.dep.project_id;
      if (pid.empty() || cart_set.count(pid) || handled.count(pid) || embedded.count(pid) ||
          optional_table.count(pid) || opt_req.count(pid)) {
        continue;
      }
      auto rec = rs.Project(pid);
      if (staged.Covers("", rec) || local.Has(rec, "")) continue;
      opt_picked.push_back(pid);
      opt_req[pid] = n.of;
    }
    auto og = rs.ResolveMany(opt_picked);
    for (const auto& pid : opt_picked) {
      auto& r = og[pid];
      if (r.err) return Fail(*r.err);
      // An optional dependency without a usable version is left out with no unresolved entry,
      // since nothing fails without it.
      if (!r.file) continue;
      optional_table[pid] = {Brief(*r.file), "optional", opt_req[pid]};
      optional_ids.push_back(pid);
    }
  }
  // Filtered again because a later round may have required the project: P, optional in round 1 and
  // required in round 2, is already in files. optional_ids keeps the order of discovery, while the
  // map would sort by id.
  for (const auto& pid : optional_ids) {
    if (handled.count(pid) || cart_set.count(pid) || embedded.count(pid)) continue;
    plan.optional.push_back(optional_table[pid]);
  }
  // The versions that would be installed together. Uploads come second and replace a download of
  // the same project.
  std::map<std::string, std::string> version_of;
  for (const auto& f : plan.files) version_of[f.project_id] = f.version_id;
  for (const auto& s : staged.files) {
    if (s.ver) version_of[S(*s.ver, "project_id")] = S(*s.ver, "id");
  }
  // Judged after all rounds, because the other side of an incompatibility may have been added
  // later than the file that names it.
  for (auto& n : incompat) {
    if (auto st = rs.FillProject(n); !st) return Fail(st.error());
  }
  {
    std::vector<std::string> ids;
    for (const auto& n : incompat) ids.push_back(n.dep.project_id);
    if (auto st = rs.LoadProjects(ids); !st) return Fail(st.error());
  }
  for (const auto& n : incompat) {
    const std::string& pid = n.dep.project_id;
    if (pid.empty()) continue;
    auto rec = rs.Project(pid);
    std::string name = OrID(rec, pid);
    // A dependency that names a version conflicts only with exactly that version among the
    // downloads and uploads; it does not extend to the whole project or to files already on the
    // server.
    if (!n.dep.version_id.empty()) {
      auto it = version_of.find(pid);
      if (it != version_of.end() && it->second == n.dep.version_id) {
        plan.AddConflict(fmt::format("{} 和 {} 的这个版本不兼容，不能一起装", n.of, name));
      }
      continue;
    }
    // The order decides the wording. After the cart and the recognised uploads are ruled out, a
    // match in version_of can only be an added dependency; uploads matched by name and the server
    // folder come last.
    if (cart_set.count(pid)) {
      plan.AddConflict(fmt::format("{} 和 {} 不兼容，不能一起装", n.of, name));
    } else if (staged.Has(pid)) {
      plan.AddConflict(fmt::format("{} 和本地文件 {} 不兼容，不能一起装", n.of,
                                   staged.files[staged.by_project.at(pid)].lf.file_name));
    } else if (auto it = version_of.find(pid); it != version_of.end() && !it->second.empty()) {
      plan.AddConflict(fmt::format("{} 和 {}（自动补的前置）不兼容", n.of, name));
    } else if (auto j = staged.Covers(n.dep.file_name, rec)) {
      plan.AddConflict(
          fmt::format("{} 和本地文件 {} 不兼容，不能一起装", n.of, staged.files[*j].lf.file_name));
    } else if (auto h = local.Has(rec, n.dep.file_name)) {
      plan.AddConflict(fmt::format("{} 和服务器里已有的 {} 不兼容", n.of, *h));
    }
  }
  staged.Check(plan, loaders, local);
  return plan;
}

}  // namespace qv::modcart
