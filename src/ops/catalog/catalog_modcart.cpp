// The mod cart's operations: search, the list of a cart and its changes, uploaded jars, the
// dependency check, the installation into a server (a background task of its own) and the
// offline check of what a server folder already holds. Staging is harmless (level R); uploaded
// jars are a person's matter (H); installing changes a server (W), so an AI's call becomes a
// proposal whose card lists every file.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "atomicfile/keptfolder.h"
#include "app/datadir.h"
#include "inst/control.h"
#include "inst/manager.h"
#include "modcart/modcart.h"
#include "modcart/util.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/files.h"
#include "ops/catalog/troubleshoot.h"

namespace qv::catalog {

namespace fs = std::filesystem;
using modcart::File;
using modcart::Item;
using modcart::LocalFile;
using ojson = nlohmann::ordered_json;

namespace {

// One argument struct for the cart operations, so each reads just the fields its own schema
// offers. key is not read from the request: BindCart derives it, and the service calls take it as
// the name of the list to work on.
struct CartArgs {
  std::string inst, cart, key, q, core, mc, category;
  int64_t offset = 0;
  std::vector<std::string> project_ids;
  std::string project_id;
  // Optional so that an absent value can be told from false: installing reads it with
  // value_or(true), so dependencies are added unless the caller turns them off.
  std::optional<bool> with_deps;
  bool include_draft = false;
  // Absent and empty mean different things here. Without expect the project list is not compared
  // at all, while an empty expect says that the caller saw no projects and conflicts with a list
  // that has some.
  std::optional<std::vector<std::string>> expect, expect_local;
  std::string file, file_name, sha1;
  void Read(Fields& f) {
    f.Get("inst", inst);
    f.Get("cart", cart);
    f.Get("q", q);
    f.Get("core", core);
    f.Get("mc", mc);
    f.Get("category", category);
    f.Get("offset", offset);
    f.Get("projectIds", project_ids);
    f.Get("projectId", project_id);
    f.Get("withDeps", with_deps);
    f.Get("includeDraft", include_draft);
    f.Get("expect", expect);
    f.Get("expectLocal", expect_local);
    f.Get("file", file);
    f.Get("fileName", file_name);
    f.Get("sha1", sha1);
  }
};

// What a request is aimed at once its core is resolved. mc is filled for mods only and stays empty
// for plugins; inst stays null when the caller gave core and mc instead of a server.
struct Target {
  std::string rtype;
  std::vector<std::string> loaders;
  std::string mc, sub;
  std::shared_ptr<inst::Instance> inst;
};

// Binds the arguments and picks the list they address: cart "toolbox" gives the toolbox key,
// otherwise key is the instance name, and with neither it is the empty string, which is the draft
// list. For example inst "survival" gives key "survival". Handlers that touch a list go through
// here rather than through Bind alone.
Result<CartArgs> BindCart(const ops::Args& args) {
  auto a = Bind<CartArgs>(args);
  if (!a) return Fail(a.error());
  // The toolbox list shares one key space with the instance names. Without this refusal a caller
  // could reach it through inst and get past the rules for cart below.
  if (a->inst == modcart::kToolbox) return Fail(NotFound("找不到实例：" + a->inst));
  if (!a->cart.empty()) {
    if (a->cart != "toolbox") return Fail(BadRequest("cart 只能是 toolbox，或者不给"));
    if (!a->inst.empty()) return Fail(BadRequest("工具箱的清单不属于哪台实例，不能同时给 inst"));
    a->key = std::string(modcart::kToolbox);
  } else {
    a->key = a->inst;
  }
  return a;
}

// Divides by 1048576 and keeps one decimal, so 1572864 bytes read as "1.5 MB" and a file of a few
// kilobytes reads as "0.0 MB".
std::string Mib(std::int64_t n) {
  return fmt::format("{:.1f} MB", static_cast<double>(n) / 1048576.0);
}

// Title and version number, then the release type if there is one, then for an added dependency
// the project that needs it. The install card and the task log share it, so a file reads the same
// in both.
std::string FileLabel(const File& f) {
  std::string s = f.title + " " + f.version_number;
  if (!f.version_type.empty()) s += "（" + f.version_type + " 版）";
  if (f.from_dep) s += "（前置，" + f.dependency_of + " 需要）";
  return s;
}

// Keeps the plan's order. With with_deps false the files marked from_dep drop out, and those of
// the list itself remain.
std::vector<File> ToInstall(const modcart::Plan& p, bool with_deps) {
  std::vector<File> out;
  for (const auto& f : p.files) {
    if (with_deps || !f.from_dep) out.push_back(f);
  }
  return out;
}

// A hash that the plan holds no check for yields a default-constructed LocalCheck instead of an
// error, so callers can read its fields without testing for a match first.
modcart::LocalCheck CheckOf(const modcart::Plan& p, const std::string& sha1) {
  for (const auto& c : p.local) {
    if (c.sha1 == sha1) return c;
  }
  return {};
}

// A non-empty skip names the file on the server that already has this content, so such jars are
// left out. A jar whose name is taken by different content is still returned, because only skip is
// looked at here; the caller deals with that case.
std::vector<LocalFile> ToCopy(const modcart::Plan& p, const std::vector<LocalFile>& locals) {
  std::vector<LocalFile> out;
  for (const auto& l : locals) {
    if (CheckOf(p, l.sha1).skip.empty()) out.push_back(l);
  }
  return out;
}

// Condenses what an install would do into one value. The preview stores it and the task computes
// it again from a fresh plan. The version id is part of a file's entry, so a newer release of the
// same project changes the result; the prefixes keep files found on the server and local jars
// apart from downloads.
std::string FilesPrint(const std::vector<File>& files, const std::vector<std::string>& hits,
                       const std::vector<LocalFile>& copies) {
  std::vector<std::string> t;
  for (const auto& f : files) t.push_back(f.project_id + "@" + f.version_id);
  for (const auto& h : hits) t.push_back("已有:" + h);
  for (const auto& c : copies) t.push_back("本地:" + c.sha1);
  return modcart::PrintOf(std::move(t));
}

// Compares as multisets, in whatever order. The used flags stop one file from answering for two
// entries: with files {a, b} and list {a, a} the sizes agree, but the second a finds no unused
// match and the result is false. Only the caller's side is lowered, so the stored hashes have to
// be lower case already.
bool SameLocals(const std::vector<LocalFile>& files, const std::vector<std::string>& list) {
  if (list.size() != files.size()) return false;
  std::vector<bool> used(files.size(), false);
  for (const auto& s : list) {
    std::string l = modcart::Lower(s);
    bool hit = false;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!used[i] && files[i].sha1 == l) {
        used[i] = hit = true;
        break;
      }
    }
    if (!hit) return false;
  }
  return true;
}

std::string UnresolvedText(const std::vector<modcart::Unresolved>& u) {
  std::vector<std::string> p;
  for (const auto& e : u) p.push_back(e.title + "：" + e.reason);
  return modcart::Join(p, "；");
}

std::string ManualText(const std::vector<modcart::ManualDep>& m) {
  std::vector<std::string> p;
  for (const auto& e : m) p.push_back(e.id + "（" + e.required_by + " 需要）");
  return modcart::Join(p, "、");
}

// An empty range and "*" both accept whatever version is there, so the id stands alone; id "foo"
// with range ">=2.0" gives "foo >=2.0".
std::string DepText(const modcart::MissingMod& m) {
  return m.range.empty() || m.range == "*" ? m.id : m.id + " " + m.range;
}

}  // namespace

// The one folder from which modcart.local.add accepts a file. The upload has to be stored directly
// in it, since the operation compares the parent folder for equality.
fs::path LocalUploadDir() { return app::CacheDir() / "modcart-upload"; }

// Builds the shared helpers first, then registers the operations that capture them. The captures
// are shared pointers and copies, because the handlers run after this function has returned.
// Without a cart service it leaves before the first registration, so none of these operations
// exist then, the offline check included.
void Cat::ModcartOps() {
  auto self = shared_from_this();
  auto svc = modcart;
  if (!svc) return;

  // Resolves the core to a project type, loaders and a destination folder. For a named server its
  // own settings replace the core and mc of the request, so a caller cannot plan for a different
  // version than the server runs. Without a server, core is required.
  auto target = [self](const CartArgs& a) -> Result<Target> {
    Target t;
    std::string core = a.core, mc = a.mc;
    if (!a.inst.empty()) {
      auto in = self->GetInst(a.inst);
      if (!in) return Fail(NotFound(fmt::format("服务器「{}」不存在", a.inst)));
      // Both values come from one snapshot, so core and mc belong together even if the settings
      // are edited meanwhile.
      auto s = (*in)->SettingsSnapshot();
      core = s.core;
      mc = s.mc;
      t.inst = *in;
    } else if (core.empty()) {
      return Fail(BadRequest("要给服务器名称 inst，或者给核心 core 和 MC 版本 mc"));
    }
    auto spec = ResourceSpecOf(core);
    if (!spec.known)
      return Fail(
          BadRequest(fmt::format("{} 核心装不了模组或插件", core.empty() ? "（空）" : core)));
    t.rtype = spec.project_type;
    t.loaders = spec.loaders;
    t.sub = spec.folder;
    // Only mods are matched by Minecraft version, so only they need one. For plugins t.mc stays
    // empty, and the search and the dependency closure receive it that way.
    if (t.rtype == "mod") {
      if (mc.empty()) return Fail(BadRequest("装模组要给 MC 版本 mc"));
      t.mc = mc;
    }
    return t;
  };
  // Tells whether the stored lists could be read. Handlers ask before they use a list, because a
  // list that failed to load would otherwise pass for an empty one.
  auto loaded = [svc]() -> Status { return svc->LoadErr(); };
  // Builds the answer shared by the list, add, remove, clear and local jar operations. What it
  // holds depends on the caller: an AI gets no hashes of local jars, and the rows for these are
  // cut off by size.
  auto view = [svc, target](const ops::Caller& caller, const CartArgs& a) -> ojson {
    std::optional<Target> t;
    // A target that cannot be resolved is no error here. The list is still shown, just without the
    // loader and version warnings, so a cart stays visible when its server is gone or its core
    // takes no mods.
    if (!a.inst.empty() || !a.core.empty()) {
      if (auto r = target(a)) t = *r;
    }
    auto items = svc->List(a.key);
    auto locals = svc->Locals(a.key);
    bool ai = ops::AI(caller.src);
    ojson out = ojson::object();
    out["count"] = items.size();
    out["items"] = items;
    ojson local = ojson::array();
    std::size_t total_bytes = 0, listed = 0;
    for (const auto& f : locals) {
      ojson v = ojson::object();
      if (!ai) v["sha1"] = f.sha1;
      v["fileName"] = f.file_name;
      v["size"] = f.size;
      v["title"] = f.title;
      if (!f.mod_id.empty()) v["modId"] = f.mod_id;
      if (!f.version.empty()) v["version"] = f.version;
      if (!f.loader.empty()) v["loader"] = f.loader;
      if (t) {
        std::string w = modcart::LoaderWarn(f.loader, t->loaders, t->mc, f.unread);
        if (!w.empty()) v["warn"] = w;
      }
      v["addedAt"] = f.added_at;
      // The budget counts the serialized row plus one byte for its comma, and the row that crosses
      // it is left out. With rows of 200 bytes each counts 201: 30 rows make 6030, the 31st would
      // make 6231, so 30 are listed and localNote gives the real number.
      if (ai) {
        total_bytes += v.dump().size() + 1;
        if (total_bytes > 6144) break;
      }
      local.push_back(std::move(v));
      ++listed;
    }
    out["local"] = std::move(local);
    // Counts the jars held, not the rows listed, so the total stays right when the rows were cut
    // short.
    out["total"] = items.size() + locals.size();
    if (listed < locals.size())
      out["localNote"] =
          fmt::format("本地文件一共 {} 个，这里只列了前 {} 个", locals.size(), listed);
    return out;
  };
  // The projects an installation works on. The draft list, key "", is merged in only for a named
  // server; without one the key is already the draft itself or the toolbox, and neither should
  // take in the draft. The check, the preview and the installation share this so that they see the
  // same list.
  auto install_items = [svc](const CartArgs& a) {
    auto items = svc->List(a.key);
    if (a.include_draft && !a.inst.empty()) items = modcart::Merge({items, svc->List("")});
    return items;
  };
  // The same rule for local jars. A merged jar keeps the list it came from in its inst field,
  // which the install task uses to remove it from the right list.
  auto install_locals = [svc](const CartArgs& a) {
    auto files = svc->Locals(a.key);
    if (a.include_draft && !a.inst.empty()) files = modcart::MergeLocal({files, svc->Locals("")});
    return files;
  };

  // The following helpers build a fresh schema at each call, so the operations share wording and
  // limits without sharing an object.
  auto inst_opt = [] {
    return ops::String(
               "实例名称（实例列表里的 name）；不填 = 草稿清单：服务器还没建好时先放这里，建好后 "
               "modcart_install 带上 includeDraft 一起装")
        .Len(0, 100);
  };
  auto cart_s = [] {
    return ops::String(
               "toolbox = "
               "工具箱「导出整合包」用的清单（发给朋友客户端的模组，只在客户端用的模组也能放）；不"
               "给 = 按 inst 定")
        .OneOf({"", "toolbox"});
  };
  auto core_s = [] {
    return ops::String(
               "服务器核心，如 fabric、forge、neoforge、paper（不给 inst 时必填；给了 inst "
               "就用实例的）")
        .Len(0, 20);
  };
  auto mc_s = [] {
    return ops::String("Minecraft 版本，如 1.20.1（不给 inst 时装模组必填；给了 inst 就用实例的）")
        .Len(0, 40);
  };
  auto pid_s = [] {
    return ops::String("Modrinth 项目 ID 或 slug（见 modcart_search 结果的 project_id）")
        .Len(1, 100);
  };
  // The schema is fixed at registration, before a core is known, so it offers the union of mod and
  // plugin categories without duplicates. The search handler narrows it to the kind the core
  // really takes.
  std::vector<std::string> all_cats = modcart::Categories("mod");
  for (const auto& c : modcart::Categories("plugin")) {
    if (std::find(all_cats.begin(), all_cats.end(), c) == all_cats.end()) all_cats.push_back(c);
  }
  auto cat_list = [](const std::string& kind) {
    return modcart::Join(modcart::Categories(kind), "、");
  };

  // ---- search ----
  ops::Op search;
  search.name = "modcart.search";
  search.title = "在 Modrinth 搜索模组或插件（待装清单）";
  search.desc =
      "按服务器核心的加载器和 MC 版本在 Modrinth 搜索（要联网），按下载量排序，每次 20 "
      "条；只在客户端用的模组不列出。"
      "q 留空 = 这个核心和版本最热门的；category 按类别筛选；offset 翻页（结果 more=true "
      "才有下一页，最多到第 5 页）。"
      "给 inst 就按实例的核心和版本搜；服务器还没建好时给 core 和 mc。结果里的 project_id 就是 "
      "modcart_add 要的。";
  search.level = ops::Level::R;
  search.params = ops::Object(
      {{"q", ops::String("搜索词（英文名效果更好）；留空 = 最热门的").Len(0, 100)},
       {"inst", inst_opt()},
       {"cart", cart_s()},
       {"core", core_s()},
       {"mc", mc_s()},
       {"category", ops::String("只看这个类别（可选）。模组能用：" + cat_list("mod") +
                                "；插件能用：" + cat_list("plugin"))
                        .OneOf(all_cats)},
       {"offset",
        ops::Integer("从第几条开始（可选，默认 0）：0、20、40、60、80，每次返回 20 条以内")
            .Range(0, 80)}});
  search.run = [svc, target, cat_list](const Context& ctx, const ops::Caller&,
                                       const ops::Args& args) -> Result<ops::Json> {
    auto a = BindCart(args);
    if (!a) return Fail(a.error());
    auto t = target(*a);
    if (!t) return Fail(t.error());
    // The schema lets through the categories of both kinds. Now that the type is known, a category
    // that exists only for plugins is refused for a mod server, and the message lists those that
    // do apply.
    if (!a->category.empty()) {
      auto cats = modcart::Categories(t->rtype);
      if (std::find(cats.begin(), cats.end(), a->category) == cats.end()) {
        return Fail(BadRequest(fmt::format("{}没有「{}」这个类别，能用的有：{}",
                                           t->rtype == "mod" ? "模组" : "插件", a->category,
                                           cat_list(t->rtype))));
      }
    }
    // The last argument is true for the toolbox list, which is meant for a player's client and may
    // hold client-only mods. For plugins t->mc is empty here.
    auto r =
        svc->Search(ctx.WithTimeout(std::chrono::seconds(30)), a->q, t->rtype, t->loaders, t->mc,
                    a->category, static_cast<int>(a->offset), a->key == modcart::kToolbox);
    if (!r) return Fail(r.error());
    ojson out = ojson::object();
    out["type"] = t->rtype;
    ojson res = *r;
    // Lifts the fields of the result to the top level beside type. The ordered object keeps type
    // first, as it was inserted before them.
    for (auto& [k, v] : res.items()) out[k] = v;
    return out;
  };
  reg->Register(std::move(search));

  // ---- list ----
  ops::Op list;
  list.name = "modcart.list";
  list.title = "查看待装清单";
  list.desc =
      "待装清单里的东西，按加入顺序，两种合起来最多 50 项：items 是 Modrinth 项目，local "
      "是用户从电脑上添加的 "
      "jar（只有文件名、大小和从文件里读出的模组信息；只有用户自己能加或移除）。"
      "不给 inst "
      "就是草稿清单。清单的存档文件在但读不出来（被别的程序占着，或者内容坏了）时返回错误而不是空清"
      "单，这期间不能加、移除或安装。";
  list.level = ops::Level::R;
  list.params =
      ops::Object({{"inst", inst_opt()}, {"cart", cart_s()}, {"core", core_s()}, {"mc", mc_s()}});
  list.run = [view, loaded](const Context&, const ops::Caller& caller,
                            const ops::Args& args) -> Result<ops::Json> {
    auto a = BindCart(args);
    if (!a) return Fail(a.error());
    // Refuse before building the view: a list that could not be read would look empty, and the
    // caller might take it as a cart with nothing in it.
    if (auto st = loaded(); !st) return Fail(st.error());
    return view(caller, *a);
  };
  reg->Register(std::move(list));

  // ---- add ----
  ops::Op add;
  add.name = "modcart.add";
  add.title = "把模组或插件加进待装清单";
  add.desc =
      "把 Modrinth "
      "项目加进待装清单（可以一次几个）；这只是先放着：不下载，也不改服务器。加的时候会查 "
      "Modrinth：找不到的和只在客户端用的模组不放进去，skipped 里写着原因。"
      "返回整个清单。每个清单最多 50 项（本地文件也算）。";
  add.level = ops::Level::R;
  add.changes = ops::Op::Changes::kAdds;
  add.params = ops::Object(
      {{"inst", inst_opt()},
       {"cart", cart_s()},
       {"projectIds", ops::Array(pid_s(), "要加入的 Modrinth 项目 ID 或 slug").MaxLen(50)}},
      {"projectIds"});
  add.run = [svc, view, target](const Context& ctx, const ops::Caller& caller,
                                const ops::Args& args) -> Result<ops::Json> {
    auto a = BindCart(args);
    if (!a) return Fail(a.error());
    if (a->project_ids.empty()) return Fail(BadRequest("没有给要加入的项目"));
    // With a server named, this catches an unknown server, or a core that takes no mods or
    // plugins, before anything is added. The draft and toolbox lists have no server yet, so
    // nothing is checked for them.
    if (!a->inst.empty()) {
      if (auto t = target(*a); !t) return Fail(t.error());
    }
    auto r = svc->Add(ctx.WithTimeout(std::chrono::seconds(30)), a->key, a->project_ids);
    if (!r) return Fail(r.error());
    ojson out = view(caller, *a);
    // Projects that were turned away do not fail the call. The rest are in the list, and the
    // reasons travel beside the updated view.
    if (!r->skipped.empty()) out["skipped"] = r->skipped;
    return out;
  };
  reg->Register(std::move(add));

  // ---- remove ----
  ops::Op remove;
  remove.name = "modcart.remove";
  remove.title = "从待装清单拿掉一项";
  remove.desc =
      "从待装清单拿掉一个 Modrinth "
      "项目（不在清单里也不报错）。用户从电脑添加的本地文件不能这样拿掉。返回整个清单。";
  remove.level = ops::Level::R;
  remove.changes = ops::Op::Changes::kTakesAway;
  remove.params = ops::Object({{"inst", inst_opt()}, {"cart", cart_s()}, {"projectId", pid_s()}},
                              {"projectId"});
  remove.run = [svc, view](const Context&, const ops::Caller& caller,
                           const ops::Args& args) -> Result<ops::Json> {
    auto a = BindCart(args);
    if (!a) return Fail(a.error());
    if (auto r = svc->RemoveMany(a->key, {a->project_id}); !r) return Fail(r.error());
    return view(caller, *a);
  };
  reg->Register(std::move(remove));

  // ---- clear ----
  ops::Op clear;
  clear.name = "modcart.clear";
  clear.title = "清空待装清单";
  clear.desc =
      "清空待装清单里的 Modrinth "
      "项目（只动清单；服务器里已经装好的文件不碰）。用户从电脑添加的本地文件不清：只有用户自己能在"
      "界面上清。";
  clear.level = ops::Level::R;
  clear.changes = ops::Op::Changes::kTakesAway;
  clear.params = ops::Object({{"inst", inst_opt()}, {"cart", cart_s()}});
  clear.run = [svc, view](const Context&, const ops::Caller& caller,
                          const ops::Args& args) -> Result<ops::Json> {
    auto a = BindCart(args);
    if (!a) return Fail(a.error());
    // Callers from the interface, the API and the local network also clear the local jars. Other
    // sources, an AI among them, clear only the Modrinth projects, because the jars were put there
    // by a person.
    bool person = caller.src == "ui" || caller.src == "api" || caller.src == "lan";
    Status st = person ? svc->ClearAll(a->key) : svc->Clear(a->key);
    if (!st) return Fail(st.error());
    ojson out = view(caller, *a);
    // Counted again after the clearing, so the note appears only when jars really remain.
    std::size_t left = svc->Locals(a->key).size();
    if (left)
      out["note"] = fmt::format(
          "清单里还留着 {} 个本地文件：那是用户自己从电脑上添加的，只有用户能在界面上移除", left);
    return out;
  };
  reg->Register(std::move(clear));

  // ---- uploaded jars ----
  ops::Op ladd;
  ladd.name = "modcart.local.add";
  ladd.title = "从电脑添加模组或插件文件";
  ladd.desc =
      "把已经上传的 jar 放进待装清单（只是暂存，不动服务器）。文件名要是一段以 .jar "
      "结尾的名字，文件要是打得开的 zip，最多 256 MB；"
      "同一个文件再加不会存两份，同名不同内容会被拒绝。返回整个清单，added 是这次加的那个。";
  ladd.level = ops::Level::H;
  ladd.params = ops::Object({{"inst", ops::String("实例名称；不填 = 草稿清单")},
                             {"cart", cart_s()},
                             {"core", core_s()},
                             {"mc", mc_s()},
                             {"file", ops::String("上传后存下的临时文件")},
                             {"fileName", ops::String("文件名")}},
                            {"file", "fileName"});
  ladd.run = [svc, view, target](const Context&, const ops::Caller& caller,
                                 const ops::Args& args) -> Result<ops::Json> {
    auto a = BindCart(args);
    if (!a) return Fail(a.error());
    // Normalizing first resolves ".." in the text, so "modcart-upload/../x.jar" has the cache
    // folder as its parent and is refused. A file in a subfolder of the upload folder is refused
    // too, since the parent must be equal and not merely a prefix.
    fs::path file = fs::path(a->file).lexically_normal();
    if (a->file.empty() || file.parent_path() != LocalUploadDir().lexically_normal()) {
      return Fail(BadRequest("文件不在上传文件夹里"));
    }
    // Two different failures: the lookup itself may fail, or it may succeed and find nothing. A
    // folder or another kind of entry under that name counts as no file received.
    auto at = atomicfile::EntryKept(file);
    if (!at) return Fail(at.error());
    if (!*at || (*at)->kind != atomicfile::EntryKind::kFile) {
      return Fail(BadRequest("没有收到文件，再添加一次"));
    }
    // Removes the uploaded temporary file on every return from here on, after success as well as
    // after a refusal, so uploads do not pile up. It is declared below the checks above on
    // purpose: a path outside the upload folder, or an entry that is not a file, must not be
    // deleted by it.
    struct Drop {
      fs::path p;
      ~Drop() { (void)atomicfile::RemoveKept(p); }
    } drop{file};
    // Counted in bytes. This operation's schema gives inst no length limit, unlike the shared one,
    // so the handler sets the bound.
    if (a->inst.size() > 100) return Fail(BadRequest("服务器名称太长"));
    if (!a->inst.empty()) {
      if (auto t = target(*a); !t) return Fail(t.error());
    }
    if (auto ok = modcart::CheckLocalName(a->file_name); !ok) return Fail(ok.error());
    // A draft or toolbox jar has no destination folder yet, so the name is tried in the server's
    // root, in mods and in plugins. One match is enough to refuse it now instead of at
    // installation.
    for (const char* sub : {"", "mods/", "plugins/"}) {
      if (inst::IsControlFile(std::string(sub) + a->file_name)) {
        return Fail(BadRequest(fmt::format(
            "「{}」这个名字是 Quarvane 自己要用的，不能当模组或插件放进服务器。改个名字再添加",
            a->file_name)));
      }
    }
    auto r = svc->AddLocal(a->key, file, a->file_name);
    if (!r) return Fail(r.error());
    ojson out = view(caller, *a);
    out["added"] = ojson{{"sha1", r->file.sha1},
                         {"fileName", r->file.file_name},
                         {"title", r->file.title},
                         {"size", r->file.size}};
    // True when the same content was already in the list; added then still describes the entry, so
    // the interface can point to it.
    out["duplicate"] = r->already;
    return out;
  };
  reg->Register(std::move(ladd));

  ops::Op lrem;
  lrem.name = "modcart.local.remove";
  lrem.title = "从待装清单移除本地文件";
  lrem.desc =
      "从待装清单拿掉一个本地文件（暂存的那份一起删掉；服务器里的文件不碰）。不在清单里也不报错。返"
      "回整个清单。";
  lrem.level = ops::Level::H;
  lrem.params =
      ops::Object({{"inst", inst_opt()},
                   {"cart", cart_s()},
                   {"core", core_s()},
                   {"mc", mc_s()},
                   {"sha1", ops::String("要移除的文件的 SHA-1（modcart.list 的 local[].sha1）")
                                .Match("^[0-9a-fA-F]{40}$")}},
                  {"sha1"});
  lrem.run = [svc, view](const Context&, const ops::Caller& caller,
                         const ops::Args& args) -> Result<ops::Json> {
    auto a = BindCart(args);
    if (!a) return Fail(a.error());
    // The schema accepts capital hex digits while the stored hashes are lower case, so the value
    // is lowered before the lookup.
    if (auto r = svc->RemoveLocal(a->key, modcart::Lower(a->sha1)); !r) return Fail(r.error());
    return view(caller, *a);
  };
  reg->Register(std::move(lrem));

  // ---- dependency check ----
  auto scan_and_close = [svc](const Context& ctx, const Target& t, const std::vector<Item>& items,
                              const std::vector<LocalFile>& locals) -> Result<modcart::Plan> {
    // Without a server this stays empty, so nothing counts as already present and the plan lists
    // everything a fresh server would need. With one, the files in the target folder can turn
    // downloads into hits. The check, the preview and the task all plan through here.
    modcart::Local local;
    if (t.inst) local = svc->ScanLocal(ctx, t.inst->Dir(), t.sub);
    return svc->ClosureWith(ctx, items, locals, local, t.loaders, t.mc);
  };
  ops::Op deps;
  deps.name = "modcart.deps";
  deps.title = "检查待装清单的前置";
  deps.desc =
      "联网算出待装清单会装的全部东西：files 是要下载的文件（fromDep "
      "的是自动补上的必装前置），missing 是清单以外还需要的必装前置（modcart_install "
      "默认一起装；也可以先用 modcart_add 放进清单），"
      "optional 是可选前置（不会自动装），conflicts 是不兼容的组合，localHits "
      "是服务器里已经有、安装时会跳过的，unresolved 是找不到能装版本的。"
      "清单里有本地文件时：local 逐个列出（recognized 表示 Modrinth 认出了这个 "
      "jar，它的前置也算进来了；warn 是加载器或版本不合的提醒），manual "
      "是本地文件自己写明、哪里都没找到的前置（只知道模组 ID，没法代为下载，要用户自己找）。"
      "给 inst 会考虑服务器里已有的文件；includeDraft=true 把草稿清单也算进来（和 modcart_install "
      "带 includeDraft 装的是同一批）。清单很满时 files 会少列，note 会说明。";
  deps.level = ops::Level::R;
  deps.params =
      ops::Object({{"inst", inst_opt()},
                   {"cart", cart_s()},
                   {"core", core_s()},
                   {"mc", mc_s()},
                   {"includeDraft", ops::Boolean("给 inst 时把草稿清单也算进来（默认 false）")}});
  // Resolves the same lists and the same plan as an installation, but only reports it. The rows
  // for an AI are reduced to a few fields and cut to a size limit, while other callers get fuller
  // records.
  deps.run = [target, loaded, install_items, install_locals, scan_and_close](
                 const Context& ctx, const ops::Caller& caller,
                 const ops::Args& args) -> Result<ops::Json> {
    auto a = BindCart(args);
    if (!a) return Fail(a.error());
    auto t = target(*a);
    if (!t) return Fail(t.error());
    if (auto st = loaded(); !st) return Fail(st.error());
    auto items = install_items(*a);
    auto locals = install_locals(*a);
    auto plan = scan_and_close(ctx.WithTimeout(std::chrono::seconds(90)), *t, items, locals);
    if (!plan) return Fail(plan.error());
    bool ai = ops::AI(caller.src);
    ojson out = ojson::object();
    out["count"] = items.size();
    ojson files = ojson::array(), missing = ojson::array(), optional = ojson::array(),
          local = ojson::array();
    for (const auto& f : plan->files) {
      if (ai) {
        ojson r{{"projectId", f.project_id}, {"title", f.title}, {"version", f.version_number}};
        if (!f.license.empty()) r["license"] = f.license;
        if (f.from_dep) r["fromDep"] = true;
        if (!f.dependency_of.empty()) r["dependencyOf"] = f.dependency_of;
        files.push_back(std::move(r));
      } else {
        // Works on a copy and blanks the download address, the hash and the raw dependency data
        // before the row leaves the program; the plan itself stays intact.
        File b = f;
        b.url.clear();
        b.sha1.clear();
        b.deps.clear();
        files.push_back(b);
      }
    }
    auto dep_rows = [&](const std::vector<modcart::DepInfo>& list, ojson& into) {
      for (const auto& d : list) {
        if (ai) {
          ojson r{{"projectId", d.project.project_id}, {"title", d.project.title}};
          if (!d.dependency_of.empty()) r["dependencyOf"] = d.dependency_of;
          into.push_back(std::move(r));
        } else {
          into.push_back(d);
        }
      }
    };
    dep_rows(plan->missing, missing);
    dep_rows(plan->optional, optional);
    for (const auto& c : plan->local) {
      if (ai) {
        ojson r{{"fileName", c.file_name}, {"title", c.title}, {"recognized", c.recognized}};
        if (!c.project_id.empty()) r["projectId"] = c.project_id;
        if (!c.warn.empty()) r["warn"] = c.warn;
        if (!c.covers.empty()) r["covers"] = c.covers;
        if (!c.skip.empty()) r["skip"] = c.skip;
        local.push_back(std::move(r));
      } else {
        local.push_back(c);
      }
    }
    out["files"] = files;
    out["missing"] = missing;
    out["optional"] = optional;
    out["conflicts"] = plan->conflicts;
    out["localHits"] = plan->local_hits;
    out["unresolved"] = plan->unresolved;
    out["local"] = local;
    out["manual"] = plan->manual;
    if (!plan->local_note.empty()) out["localNote"] = plan->local_note;
    // Shortens an answer to an AI in up to three steps, measuring the serialized size again before
    // each: first the rows of local jars go, then the files that come from the list itself, then
    // the remaining file rows. The order gives up first what modcart_list can still show. The
    // other sections, such as missing and conflicts, are not shortened.
    if (ai) {
      constexpr std::size_t kMax = 14336;
      if (out.dump().size() > kMax && !local.empty()) {
        out["local"] = ojson::array();
        // Keeps the plan's own note and appends to it. The trim removes the leading blank that is
        // left when that note is empty.
        out["localNote"] = modcart::Trim(
            plan->local_note +
            fmt::format(" 本地文件 {} 个没有逐个列出，见 modcart_list。", local.size()));
      }
      if (out.dump().size() > kMax) {
        ojson kept = ojson::array();
        // Only dependency rows carry fromDep, so a row without the key belongs to the list. With
        // 60 files of which 12 are dependencies, 12 rows stay and the note sends the reader to
        // modcart_list for the other 48.
        for (const auto& r : files) {
          if (r.value("fromDep", false)) kept.push_back(r);
        }
        out["note"] = fmt::format(
            "结果太长：files 只列了自动补的 {} 个前置，待装清单里要装的 {} 项见 modcart_list",
            kept.size(), files.size() - kept.size());
        out["files"] = kept;
      }
      if (out.dump().size() > kMax) {
        // Read before the array is emptied. The previous step ran under the same size condition,
        // so at this point out["files"] holds just the dependency rows and its size is their
        // number. The new note replaces the one written there.
        std::size_t from_dep = out["files"].size();
        out["files"] = ojson::array();
        out["note"] = fmt::format(
            "结果太长：一共要下载 {} 个文件（其中 {} "
            "个是自动补的前置），没有逐个列出；要补的前置见 missing",
            files.size(), from_dep);
      }
    }
    return out;
  };
  reg->Register(std::move(deps));

  // ---- install ----
  ops::Op install;
  install.name = "modcart.install";
  install.title = "安装待装清单里的模组或插件";
  install.desc =
      "把这台实例待装清单里的模组或插件装进服务器的 mods 或 plugins "
      "文件夹：挑兼容的版本、补上必装前置（withDeps=false 只装清单里的），在后台下载并校验 "
      "SHA-1，返回任务 ID（进度用 task_get 看）。"
      "服务器里已经有的会跳过；装完会核对装好的 jar "
      "声明的前置，还缺的写进任务提示。includeDraft=true "
      "把草稿清单也装进这台实例（建好服务器以后用）。"
      "用户添加的本地文件也会拷进去（目标文件夹已有同名文件时：内容一样就跳过，不一样就不覆盖）。确"
      "认卡片上会列出每个要下载或拷进去的文件。";
  install.level = ops::Level::W;
  install.human_params = {"expectLocal"};
  install.params = ops::Object(
      {{"inst", InstSchema()},
       {"withDeps", ops::Boolean("自动补上必装前置（默认 true）")},
       {"includeDraft", ops::Boolean("把草稿清单也一起装进这台实例（默认 false）")},
       {"expect", ops::Array(ops::String("项目 ID"),
                             "发起安装的人当时看到的待装清单里的项目 "
                             "ID（界面会带上）；给了就核对，和现在要装的不一样就不装")},
       {"expectLocal",
        ops::Array(ops::String("SHA-1").Len(40, 40),
                   "发起安装的人当时看到的本地文件的 "
                   "SHA-1（界面会带上）。清单里有本地文件时必须给，和现在要装的不一样就不装")
            .MaxLen(50)}},
      {"inst"});
  // Works out the card for a confirmation without downloading or changing anything. The values it
  // stores in pre are what the installation later compares with, so preview and run must derive
  // their lists with the same helpers.
  install.preview = [target, loaded, install_items, install_locals, scan_and_close](
                        const Context& ctx, const ops::Caller&,
                        const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = BindCart(args);
    if (!a) return Fail(a.error());
    auto t = target(*a);
    if (!t) return Fail(t.error());
    if (auto st = loaded(); !st) return Fail(st.error());
    auto items = install_items(*a);
    auto locals = install_locals(*a);
    if (items.empty() && locals.empty()) return Fail(BadRequest("待装清单是空的"));
    auto plan = scan_and_close(ctx.WithTimeout(std::chrono::seconds(90)), *t, items, locals);
    if (!plan) return Fail(plan.error());
    auto files = ToInstall(*plan, a->with_deps.value_or(true));
    auto copies = ToCopy(*plan, locals);
    // Nothing would reach the server, so there is nothing to confirm. The answer collects every
    // reason that applies: no suitable version, already present, or local jars that need the user.
    if (files.empty() && copies.empty()) {
      std::vector<std::string> why;
      if (!plan->unresolved.empty())
        why.push_back("找不到能装的版本：" + UnresolvedText(plan->unresolved));
      if (!plan->local_hits.empty()) {
        why.push_back("服务器里已经有了：" + modcart::Join(plan->local_hits, "、") +
                      "（可以用 modcart_remove 从清单里拿掉）");
      }
      if (!locals.empty()) {
        why.push_back(
            "清单里的本地文件是用户自己添加的，要由用户在界面上移除（或者让用户自己点「全部安装」："
            "已经有的会自动跳过并从清单里拿掉）");
      }
      return Fail(BadRequest("没有要下载的文件。" + modcart::Join(why, "；")));
    }
    ops::Plan p;
    // The first two fingerprints need only the stored lists, so install.run compares them before
    // it creates a task. The third depends on the versions Modrinth offers and is compared inside
    // the task, after planning again.
    p.pre["待装清单"] = modcart::Fingerprint(items);
    p.pre["本地文件"] = modcart::LocalFingerprint(locals);
    p.pre["要装的文件"] = FilesPrint(files, plan->local_hits, copies);
    std::vector<std::string> notices;
    for (const auto& c : copies) {
      auto chk = CheckOf(*plan, c.sha1);
      // A jar whose name is taken by other content still gets a line on the card, saying that the
      // existing file is not overwritten, so the person sees before confirming that it will not go
      // in.
      std::string after = chk.name_taken
                              ? "不覆盖：" + t->sub + " 里已经有同名文件，内容不一样"
                              : t->sub + "/" + c.file_name + "（本地文件，" + Mib(c.size) + "）";
      p.changes.push_back({"放入本地文件 " + c.file_name, "未安装", after});
      if (!chk.warn.empty()) notices.push_back(c.file_name + "：" + chk.warn);
    }
    // Sums the downloads only, dependencies included; the local jars are already on this machine
    // and are counted separately in the summary.
    std::int64_t bytes = 0;
    int deps_n = 0;
    for (const auto& f : files) {
      std::string after = t->sub + "/" + f.file_name;
      if (!f.license.empty()) after += "（许可证 " + f.license + "）";
      p.changes.push_back({"安装 " + FileLabel(f), "未安装", after});
      bytes += f.size;
      if (f.from_dep) ++deps_n;
    }
    p.summary =
        fmt::format("把待装清单里的 {} 项装进「{}」", items.size() + locals.size(), a->inst);
    if (deps_n) p.summary += fmt::format("（另补 {} 个必装前置）", deps_n);
    if (!files.empty())
      p.summary += fmt::format("，共下载 {} 个文件约 {}", files.size(), Mib(bytes));
    if (!copies.empty())
      p.summary += fmt::format("，放入 {} 个用户从电脑上添加的本地文件", copies.size());
    std::vector<std::string> warn;
    if (t->inst->Status() != "stopped") warn.push_back("服务器正在运行：装完要重启才生效");
    if (!plan->local_hits.empty())
      warn.push_back("服务器里已经有、会跳过：" + modcart::Join(plan->local_hits, "、"));
    if (!plan->unresolved.empty())
      warn.push_back("找不到能装的版本，不装：" + UnresolvedText(plan->unresolved));
    if (!plan->conflicts.empty()) warn.push_back("有冲突：" + modcart::Join(plan->conflicts, "；"));
    if (!notices.empty()) warn.push_back("本地文件要留意：" + modcart::Join(notices, "；"));
    if (!plan->manual.empty())
      warn.push_back("本地文件还需要这些前置，没法代为下载，要自己去找：" +
                     ManualText(plan->manual));
    // The warnings are joined with "。", so a note that already ends in one would show it twice.
    // resize counts bytes and the mark takes several in UTF-8, hence the size of the string
    // instead of 1.
    if (!plan->local_note.empty()) {
      std::string n = plan->local_note;
      if (n.ends_with("。")) n.resize(n.size() - std::string("。").size());
      warn.push_back(n);
    }
    p.warning = modcart::Join(warn, "。");
    return std::optional<ops::Plan>(std::move(p));
  };
  // The body of the background task. It plans again, downloads, copies the local jars and checks
  // the declared dependencies; its StartStep numbers 0 to 3 follow the four step names that
  // install.run gives to the new task. It takes copies of its inputs, because the request that
  // started it has ended by then.
  auto run_task = std::make_shared<
      std::function<void(Context, std::shared_ptr<tasks::Task>, std::vector<Item>, std::string,
                         Target, CartArgs, std::vector<LocalFile>)>>();
  *run_task = [svc, scan_and_close](Context ctx, std::shared_ptr<tasks::Task> task,
                                    std::vector<Item> items, std::string expected, Target t,
                                    CartArgs a, std::vector<LocalFile> locals) {
    const fs::path server_dir = t.inst->Dir();
    auto names = [](const auto& list, auto get) {
      std::vector<std::string> v;
      for (const auto& x : list) v.push_back(get(x));
      return modcart::Join(v, "、");
    };
    task->StartStep(0);
    if (!items.empty()) {
      task->Logf("待装清单里有 {} 个 Modrinth 项目：{}", items.size(),
                 names(items, [](const Item& i) { return i.title; }));
    }
    if (!locals.empty()) {
      task->Logf("待装清单里有 {} 个从电脑上添加的本地文件：{}", locals.size(),
                 names(locals, [](const LocalFile& l) { return l.file_name; }));
    }
    // Planned anew instead of taken from the preview, since releases and the server's folder may
    // have changed in between. A background task can wait longer than a request, so it gets 180
    // seconds against the preview's 90.
    auto plan = scan_and_close(ctx.WithTimeout(std::chrono::seconds(180)), t, items, locals);
    if (!plan) return task->Fail(plan.error());
    if (!plan->local_note.empty()) task->Logf("{}", plan->local_note);
    if (!plan->unresolved.empty()) {
      std::vector<tasks::WarnItem> w;
      for (const auto& u : plan->unresolved) {
        // The link is left empty when the plan has no project id to build a page address from.
        w.push_back({u.title + "：" + u.reason,
                     u.project_id.empty()
                         ? ""
                         : std::string(modcart::kWebsite) + "/project/" + u.project_id});
      }
      task->AddWarning("unresolved", fmt::format("{} 项找不到能装的版本", w.size()),
                       "没有给这台服务器的核心和版本发布的文件，这次没有装。可以换别的模组，或者到 "
                       "Modrinth 上看看有没有别的版本。",
                       w);
    }
    if (!plan->conflicts.empty()) {
      std::vector<tasks::WarnItem> w;
      for (const auto& c : plan->conflicts) w.push_back({c, ""});
      task->AddWarning("conflicts", "有冲突的组合",
                       "能装的照样装上了；服务器起不来时先拿掉其中一个。", w);
    }
    if (!plan->manual.empty()) {
      std::vector<tasks::WarnItem> w;
      for (const auto& m : plan->manual) w.push_back({m.id + "（" + m.required_by + " 需要）", ""});
      task->AddWarning(
          "manual-deps", fmt::format("有 {} 个前置要自己去找", w.size()),
          "这些前置是你添加的本地文件自己写明要的，我们只知道它的名字（模组 "
          "ID），没法替你下载。找到对应的 jar 以后，用「从电脑添加…」放进清单再装一次。",
          w);
    }
    {
      std::vector<tasks::WarnItem> w;
      for (const auto& c : plan->local) {
        if (!c.warn.empty()) w.push_back({c.file_name + "：" + c.warn, ""});
        if (!c.covers.empty())
          task->Logf("清单里的 {} 和本地文件 {} 是同一个，只装本地这一份", c.covers, c.file_name);
      }
      if (!w.empty()) {
        task->AddWarning(
            "local-warn", fmt::format("{} 个本地文件可能不适合这台服务器", w.size()),
            "照样放进去了。服务器起不来、或者它没生效时，先把它从服务器的文件夹里拿掉。", w);
      }
    }
    for (const auto& h : plan->local_hits) task->Logf("服务器里已经有 {}，跳过", h);
    auto files = ToInstall(*plan, a.with_deps.value_or(true));
    auto copies = ToCopy(*plan, locals);
    // expected is empty when no card was confirmed, and the comparison is skipped then. It stands
    // before the download step, so a difference ends the task with the server folder untouched.
    if (!expected.empty() && FilesPrint(files, plan->local_hits, copies) != expected) {
      return task->Fail(
          Conflict("要装的文件和确认时卡片上列的不一样了（Modrinth "
                   "上可能刚发了新版本）。一个文件都没有下载，请让 AI 重新提一次"));
    }
    // No downloads is a failure only if there is nothing to copy either and some project had no
    // suitable version. With local jars to copy, or with everything already present, the task goes
    // on to the later steps.
    if (files.empty()) {
      if (copies.empty() && !plan->unresolved.empty()) {
        return task->Fail(BadRequest("没有能装的文件：" + UnresolvedText(plan->unresolved)));
      }
      if (!items.empty()) task->Logf("清单里的 Modrinth 项目都已经在服务器里了，不用下载");
    }

    task->StartStep(1);
    std::set<std::string> installed;
    // Starts the set of projects that may leave the list. One that is neither planned nor
    // unresolved is already covered, by a file on the server or by a local jar. With A planned, B
    // unresolved and C neither, the set begins as {C}; A joins after its download and B stays in
    // the list.
    for (const auto& it : items) {
      bool planned = std::any_of(plan->files.begin(), plan->files.end(),
                                 [&](const File& f) { return f.project_id == it.project_id; });
      bool unres =
          std::any_of(plan->unresolved.begin(), plan->unresolved.end(),
                      [&](const modcart::Unresolved& u) { return u.project_id == it.project_id; });
      if (!planned && !unres) installed.insert(it.project_id);
    }
    std::vector<tasks::WarnItem> failed;
    // Keeps the first error with its status, to be the result of the task if no file gets through.
    // Later ones are only listed.
    std::optional<Error> first;
    int downloaded = 0;
    for (std::size_t k = 0; k < files.size(); ++k) {
      const auto& f = files[k];
      task->Logf("[{}/{}] {}：{}（{}）", k + 1, files.size(), FileLabel(f), f.file_name,
                 Mib(f.size));
      auto r = svc->Download(ctx, server_dir, t.sub, task->ProgressFn("下载 " + f.file_name), f);
      if (!r) {
        task->Logf("  失败：{}", r.error().message);
        failed.push_back({f.file_name + "：" + r.error().message, ""});
        if (!first) first = r.error();
        continue;
      }
      // Counted at once and taken back below if the name belongs to other content. A file that is
      // already there with the same content stays counted.
      ++downloaded;
      if (r->already) {
        // A name taken by other content is not this file: it is reported, never counted.
        if (!r->same) {
          std::string msg = fmt::format("{} 里已经有同名文件，内容和这一份不一样，没有覆盖", t.sub);
          task->Logf("  {}", msg);
          failed.push_back({f.file_name + "：" + msg, ""});
          if (!first) first = Conflict(msg);
          --downloaded;
          continue;
        }
        task->Logf("  已经有同名文件，跳过");
      }
      // Dependencies are left out because the set holds what the user put in the list.
      if (!f.from_dep) installed.insert(f.project_id);
    }
    // If every download failed, the task ends here: no local jar is copied and the list keeps its
    // entries. first is set wherever failed grows, so it has a value here.
    if (!files.empty() && failed.size() == files.size()) return task->Fail(*first);
    if (!failed.empty()) {
      task->AddWarning(
          "download-failed", fmt::format("{} 个文件没下载成功", failed.size()),
          "待装清单先不动：检查网络或代理后再装一次，已经装上的会自动跳过，只补没装上的。", failed);
    }

    task->StartStep(2);
    std::vector<tasks::WarnItem> not_over, lfailed;
    int copied = 0, identical = 0;
    // Uses the jar's own inst and not a.key, because with includeDraft some jars come from the
    // draft list. A failure is only logged: the file is already on the server, and the next
    // installation would skip it as identical.
    auto drop = [&](const LocalFile& l) {
      if (auto r = svc->RemoveLocal(l.inst, l.sha1); !r)
        task->Logf("  从待装清单里拿掉 {} 失败：{}", l.file_name, r.error().message);
    };
    // Cancellation is looked at between jars, so one that has started is finished. Those not
    // reached stay in the list.
    for (std::size_t m = 0; m < locals.size() && !ctx.Done(); ++m) {
      const auto& l = locals[m];
      auto chk = CheckOf(*plan, l.sha1);
      // The plan already found the same content on the server, perhaps under another name, so
      // nothing is copied and the entry leaves the list as done.
      if (!chk.skip.empty()) {
        task->Logf("[本地 {}/{}] {}：服务器里已经有一模一样的文件（{}），跳过", m + 1,
                   locals.size(), l.file_name, chk.skip);
        drop(l);
        ++identical;
        continue;
      }
      task->Logf("[本地 {}/{}] {}（{}）", m + 1, locals.size(), l.file_name, Mib(l.size));
      // Called on the spot, so the name rules and the copy give one result to branch on. The name
      // is tested again because the destination is now known: under t.sub and in the server's
      // root.
      auto r = [&]() -> Result<std::string> {
        if (auto ok = modcart::CheckLocalName(l.file_name); !ok) return Fail(ok.error());
        if (inst::IsControlFile(t.sub + "/" + l.file_name) || inst::IsControlFile(l.file_name)) {
          return Fail(BadRequest(fmt::format(
              "「{}」这个名字是 Quarvane 自己要用的，不能当模组或插件放进服务器。改个名字再添加",
              l.file_name)));
        }
        return svc->InstallLocal(server_dir, t.sub, l);
      }();
      if (!r) {
        task->Logf("  没装上：{}", r.error().message);
        lfailed.push_back({l.file_name + "：" + r.error().message, ""});
        // A recognized jar can stand in for a project of the list, which then counted as covered
        // in the first pass. The jar did not go in, so that project must stay in the list; erasing
        // an id that is not in the set does nothing.
        if (chk.recognized) installed.erase(chk.project_id);
      } else if (*r == "differs") {
        task->Logf("  {} 里已经有同名文件，内容和这一份不一样，没有覆盖", t.sub);
        not_over.push_back({l.file_name, ""});
        if (chk.recognized) installed.erase(chk.project_id);
      } else if (*r == "same") {
        task->Logf("  {} 里已经有一模一样的文件，跳过", t.sub);
        drop(l);
        ++identical;
      } else {
        task->Logf("  已放进 {}", t.sub);
        // The entry is dropped only after the copy has succeeded. The two refusals above leave
        // theirs in the list, so the user can sort out the cause and install again.
        drop(l);
        ++copied;
      }
    }
    if (!not_over.empty()) {
      task->AddWarning("local-not-overwritten",
                       fmt::format("{} 个本地文件没有放进去：服务器里有同名文件", not_over.size()),
                       "同名文件的内容和你添加的不一样，没有覆盖，免得把正在用的换掉。想换成你添加"
                       "的这一份：先在服务器的 " +
                           t.sub + " 文件夹里删掉旧的，再装一次。这几个文件还留在待装清单里。",
                       not_over);
    }
    if (!lfailed.empty()) {
      task->AddWarning("local-failed", fmt::format("{} 个本地文件没装上", lfailed.size()),
                       "这几个文件还留在待装清单里，看看原因，处理好以后再装一次。", lfailed);
    }

    task->StartStep(3);
    // Reads what the jars now in the folder declare, including those that were there before. The
    // files are already in place, so a failure of this check is logged and does not fail the task.
    if (auto chk = modcart::CheckLocal(server_dir, t.sub); !chk) {
      task->Logf("核对本地依赖失败：{}", chk.error().message);
    } else {
      task->Logf("读了 {} 个{}的依赖声明", chk->checked, t.rtype == "plugin" ? "插件" : "模组");
      std::vector<tasks::WarnItem> miss, stale;
      for (const auto& m : chk->missing) {
        // A dependency already reported as one to be found by hand is not repeated here. The ids
        // compare without regard to case, and the file must be the same one, so another jar that
        // misses the same id is still reported.
        bool manual =
            std::any_of(plan->manual.begin(), plan->manual.end(), [&](const modcart::ManualDep& d) {
              return modcart::Lower(d.id) == modcart::Lower(m.id) && d.file == m.file;
            });
        if (!manual) miss.push_back({DepText(m) + "（" + m.required_by + " 需要）", ""});
      }
      for (const auto& m : chk->stale)
        stale.push_back({DepText(m) + "（" + m.required_by + " 需要）" + "，现在是 " + m.have, ""});
      if (!miss.empty()) {
        task->AddWarning("still-missing-deps", fmt::format("还缺 {} 个前置", miss.size()),
                         "这些前置是模组自己声明的，Modrinth "
                         "上没写，或者自动补装没成功；缺了它们服务器可能起不来。",
                         miss);
      }
      if (!stale.empty()) {
        task->AddWarning("stale-deps", fmt::format("{} 个前置的版本不对", stale.size()),
                         "服务器里有这个模组，但版本不在要求的范围里。", stale);
      }
    }
    // One failed download keeps all projects in the list. The next run finds the finished ones on
    // the server and fetches only the rest, as the warning above promises.
    if (failed.empty()) {
      std::vector<std::string> ids(installed.begin(), installed.end());
      if (auto r = svc->RemoveMany(a.key, ids); !r)
        task->Logf("从待装清单里拿掉装好的项目失败：{}", r.error().message);
      // The merged list does not say which list a project came from, so the same ids are removed
      // from the draft as well.
      if (a.include_draft) {
        if (auto r = svc->RemoveMany("", ids); !r)
          task->Logf("从草稿清单里拿掉装好的项目失败：{}", r.error().message);
      }
    }
    // The task fails if there was nothing to download and each local jar was refused. With 3 jars,
    // 2 blocked by other content and 1 failed make 3 and the task fails; had one been copied or
    // found identical, it would finish with warnings.
    int refused = static_cast<int>(not_over.size() + lfailed.size());
    if (files.empty() && !locals.empty() && refused == static_cast<int>(locals.size()) &&
        identical == 0) {
      return task->Fail(BadRequest(fmt::format(
          "{} 个本地文件一个都没放进服务器，原因见上面的提示。这几个文件还留在待装清单里",
          refused)));
    }
    if (t.inst->Status() != "stopped") task->Logf("服务器正在运行：重启后新装的才生效");
    if (copied == 0) {
      task->Logf("装好了 {} 个文件", downloaded);
    } else {
      task->Logf("装好了 {} 个文件（其中 {} 个是从电脑上添加的本地文件）", downloaded + copied,
                 copied);
    }
    task->Finish(a.inst);
  };
  // Checks that the lists are still what the person agreed to, then starts the task and returns
  // its id. Planning and downloading happen in the worker, so errors of those steps show in the
  // task and not in this answer.
  install.run = [self, svc, target, loaded, install_items, install_locals, run_task](
                    const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
    auto a = BindCart(args);
    if (!a) return Fail(a.error());
    auto t = target(*a);
    if (!t) return Fail(t.error());
    // Taken before the lists are read, so they are read and compared while the installation
    // already holds its claim on this server. A refusal here ends the request.
    auto release = svc->BeginInstall(a->inst);
    if (!release) return Fail(release.error());
    // Gives the claim back on each early return below. Once kept is set, the worker is responsible
    // for releasing it.
    struct Hold {
      std::function<void()> release;
      bool kept = false;
      ~Hold() {
        if (!kept) release();
      }
    } hold{*release};
    if (auto st = loaded(); !st) return Fail(st.error());
    auto items = install_items(*a);
    auto locals = install_locals(*a);
    if (items.empty() && locals.empty()) return Fail(BadRequest("待装清单是空的"));
    // The sets compare without order, and the size test catches duplicates: expect {a, a} against
    // a list with just a gives equal sets, but 2 is not 1, so it is a conflict.
    if (a->expect) {
      std::set<std::string> want(a->expect->begin(), a->expect->end()), have;
      for (const auto& i : items) have.insert(i.project_id);
      if (want != have || want.size() != a->expect->size()) {
        return Fail(
            Conflict("待装清单和你刚才看到的不一样了（AI "
                     "助手或者别的窗口可能改过）。先看一眼现在的清单，再点安装"));
      }
    }
    std::string expected;
    // Two ways of agreeing. A confirmed card brings its fingerprints, which are compared here, and
    // the third one goes on to the task as expected. Without a card the caller has to name the
    // local jars it saw.
    if (const auto* pre = ops::ConfirmedPre(); pre && !pre->empty()) {
      auto get = [&](const char* k) {
        auto it = pre->find(k);
        return it == pre->end() ? std::string() : it->second;
      };
      if (modcart::Fingerprint(items) != get("待装清单") ||
          modcart::LocalFingerprint(locals) != get("本地文件")) {
        return Fail(Conflict("确认的时候待装清单又变了，这次没有装。请让 AI 重新提一次"));
      }
      expected = get("要装的文件");
    } else if (!locals.empty() || a->expect_local) {
      // Local jars without expectLocal are refused, so a caller that does not know about them
      // cannot install them unawares. An empty expectLocal with no jars matches and passes.
      if (!a->expect_local || !SameLocals(locals, *a->expect_local)) {
        return Fail(
            Conflict("清单里的本地文件和你刚才看到的不一样了（可能是上次没装完留下的，或者别的窗口"
                     "加的）。先看一眼现在的清单，再点安装"));
      }
    }
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    auto [task, tctx] = (*m)->Tasks.New(
        fmt::format("给「{}」安装待装清单里的 {} 项", a->inst, items.size() + locals.size()),
        {"挑版本、补前置", "下载文件", "放入本地文件", "核对本地依赖"});
    task->SetKind("mods");
    // Set before the worker starts: otherwise the destructor would release the claim when this
    // handler returns, while the task is still running, and the worker would release it a second
    // time.
    hold.kept = true;
    // Everything is captured by value, as the locals of this handler are gone when the worker
    // runs. The claim is released after the body returns, which also covers its early returns on
    // failure.
    self->workers.Spawn([run_task, tctx, task, items, expected, t = *t, a = *a, locals,
                         rel = *release](std::stop_token) {
      (*run_task)(tctx, task, items, expected, t, a, locals);
      rel();
    });
    return ojson{{"taskId", task->ID()}};
  };
  reg->Register(std::move(install));

  // ---- installed mods ----
  ops::Op check;
  check.name = "instance.mods.deps";
  check.title = "核对已装模组的依赖";
  check.desc =
      "离线读 mods（插件服是 plugins）里每个模组声明的必装前置，和文件夹里实际有的模组 ID "
      "对一遍。missing 是一个都没有的，stale 是有但版本不在要求范围里的，checked 是读了几个模组。"
      "手动放进去、Modrinth 上没有的模组，也按它的模组 ID 算数。";
  check.level = ops::Level::R;
  check.params = ops::Object({{"inst", InstSchema()}}, {"inst"});
  // Uses Bind and not BindCart, since it reads the server's folder and no list. The server's
  // settings decide whether that folder is mods or plugins, and nothing is fetched from the
  // network.
  check.run = [target](const Context&, const ops::Caller&,
                       const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<CartArgs>(args);
    if (!a) return Fail(a.error());
    auto t = target(*a);
    if (!t) return Fail(t.error());
    auto r = modcart::CheckLocal(t->inst->Dir(), t->sub);
    // Keeps the message but answers with status 500, since the arguments were already accepted and
    // the failure lies in reading the folder.
    if (!r) return Fail(Error(500, r.error().message));
    return ojson{{"count", r->missing.size()},
                 {"missing", r->missing},
                 {"stale", r->stale},
                 {"checked", r->checked}};
  };
  reg->Register(std::move(check));
}

}  // namespace qv::catalog
