// The toolbox's operations: the offline skin pack's slot preview and build, the modpack draft's
// settings, the client-modpack preview and build, and the lookup of a generated file for its
// download. All are a person's matter (H); a copy into a folder of the host is accepted only
// from a person working at the host machine.
#include <sys/stat.h>

#include <charconv>
#include <filesystem>

#include "atomicfile/keptfolder.h"
#include "inst/manager.h"
#include "modcart/modcart.h"
#include "ops/catalog/cat.h"
#include "toolbox/toolbox.h"

namespace qv::catalog {

namespace fs = std::filesystem;

namespace {

// Shared by the skin pack build and the modpack build through HostCopyAllowed, so both refuse in
// the same words.
constexpr const char* kHostOnlyCopy = "保存到本机指定文件夹仅支持在本机操作（远程管理时请直接点击下载）";

// Converts the toolbox's JSON type to the one the run functions return; the conversion happens in
// the return itself.
ops::Json Out(const toolbox::ojson& j) { return j; }

// A blank destination asks for no copy and passes for every caller, and so does one of spaces,
// because it is trimmed first. Any other text needs a caller that is local and whose source is not
// an AI; the rest get 403. Both builds call this before the service, so a refused request builds
// nothing.
Status HostCopyAllowed(const ops::Caller& caller, const std::string& dest) {
  if (Trim(dest).empty()) return Ok();
  if (!caller.local || ops::AI(caller.src)) return Fail(Error(403, kHostOnlyCopy));
  return Ok();
}

// Reads the skin rows that preview and build share. A missing or null "entries" is an empty list
// and no error; a value that is not an array, or a row that is not an object, ends the whole
// request. Rows keep their order.
Result<std::vector<toolbox::SkinEntrySpec>> Entries(const nlohmann::json& obj) {
  std::vector<toolbox::SkinEntrySpec> out;
  auto it = obj.find("entries");
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(BadRequest("参数 entries 应为数组"));
  for (const auto& e : *it) {
    if (!e.is_object()) return Fail(BadRequest("参数 entries 的每一项应为对象"));
    Fields f(e);
    toolbox::SkinEntrySpec s;
    // Starts at -1, the same value that numbers out of range are turned into below, so a row
    // without a slot and a row with an unusable one look alike to the toolbox.
    int64_t slot = -1;
    f.Get("player", s.player);
    f.Get("model", s.model);
    f.Get("slot", slot);
    f.Get("keep", s.keep);
    f.Get("skip", s.skip);
    // The reads above are not checked one by one; the error is asked for once, after the last of
    // them.
    if (!f.ok()) return Fail(*f.error());
    // The range is tested on the 64-bit number, before the cast, so a huge value cannot wrap into
    // a valid slot: 5 stays 5, while -7 and 1001 both become -1.
    s.slot = slot < -1 || slot > 1000 ? -1 : static_cast<int>(slot);
    out.push_back(std::move(s));
  }
  return out;
}

// Reads straight into the service's request type, for the preview and the build alike. A new
// option needs a field here and an entry in mrpack_props.
struct MrpackArgs {
  toolbox::MrpackReq req;
  void Read(Fields& f) {
    f.Get("source", req.source);
    f.Get("inst", req.inst);
    f.Get("name", req.name);
    f.Get("versionId", req.version_id);
    f.Get("summary", req.summary);
    f.Get("core", req.core);
    f.Get("mc", req.mc);
    f.Get("loaderVersion", req.loader_version);
    f.Get("includeConfig", req.include_config);
    f.Get("withDeps", req.with_deps);
    f.Get("destDir", req.dest_dir);
  }
};

// Reads into the service's patch type and fills in no defaults, since saving must change just the
// fields that were given.
struct DraftArgs {
  toolbox::DraftPatch p;
  void Read(Fields& f) {
    f.Get("name", p.name);
    f.Get("versionId", p.version_id);
    f.Get("summary", p.summary);
    f.Get("core", p.core);
    f.Get("mc", p.mc);
    f.Get("loaderVersion", p.loader_version);
    f.Get("includeConfig", p.include_config);
  }
};

struct IdArgs {
  std::string id;
  void Read(Fields& f) { f.Get("id", id); }
};

}  // namespace

// Makes the toolbox service if there is none yet, then registers seven operations. The order of
// the Register calls is the order the registry lists them in, and the catalog test pins it.
void Cat::ToolboxOps() {
  // A service that is already set is kept, so one put in place before this call is used by the
  // operations below.
  if (!toolbox) {
    inst::Manager* mgr = env.mgr;
    toolbox::ServerLookup servers;
    if (mgr) {
      // Looks the server up at the time of each call, so the toolbox sees current settings. The
      // lambda holds a bare manager pointer, so the manager must outlive the service. A failed
      // lookup becomes "no such server". Without a manager the function stays empty.
      servers = [mgr](const std::string& name) -> std::optional<toolbox::ServerInfo> {
        auto in = mgr->Get(name);
        if (!in) return std::nullopt;
        // One snapshot supplies name, core, version and build, so the four belong together even if
        // the settings change meanwhile.
        auto s = (*in)->SettingsSnapshot();
        return toolbox::ServerInfo{s.name, s.core, s.mc, s.build, (*in)->Dir()};
      };
    }
    // The service gets a bare pointer to the mod cart as it is now. The cart must therefore be in
    // place before this function runs; setting modcart later would not reach the service.
    toolbox = std::make_shared<toolbox::Service>(std::move(servers), modcart.get());
  }
  // The run functions capture this shared pointer instead of the Cat, which keeps the service
  // alive as long as an operation may run.
  auto svc = toolbox;

  // One schema for preview and build, so their shared arguments cannot drift apart. No name is
  // required here; the empty string is an allowed source too.
  auto mrpack_props = [](bool build) {
    std::map<std::string, ops::Schema> p = {
        {"source", ops::String("来源：instance 或 draft").OneOf({"", "instance", "draft"})},
        {"inst", ops::String("已有服务器名称").Len(0, 100)},
        {"name", ops::String("整合包名称").Len(0, 100)},
        {"versionId", ops::String("版本号").Len(0, 50)},
        {"summary", ops::String("简介").Len(0, 300)},
        {"core", ops::String(build ? "加载器" : "加载器：fabric / forge / neoforge").Len(0, 20)},
        {"mc", ops::String("Minecraft 版本").Len(0, 40)},
        {"loaderVersion", ops::String("加载器版本").Len(0, 80)},
        {"includeConfig", ops::Boolean("是否打包 config 文件夹")},
        {"withDeps", ops::Boolean("草稿模式是否自动带出前置依赖")},
    };
    // Offered for the build alone, because its run is the one that checks who may ask for a copy.
    if (build) p["destDir"] = ops::String("可选：保存到本机哪个文件夹（仅本机可用）").Len(0, 400);
    return ops::Object(std::move(p));
  };
  // At most 18 rows, which fits the file indexes 0 to 17 that the build accepts.
  auto entry_schema = [] {
    return ops::Array(ops::Object({{"player", ops::String("玩家名")},
                                   {"model", ops::String("手臂模型：wide 或 slim")},
                                   {"slot", ops::Integer("指定槽位索引")},
                                   {"keep", ops::Boolean("撞槽时是否保留这一条")},
                                   {"skip", ops::Boolean("撞槽时是否跳过这一条")}}),
                      "皮肤配置行")
        .MaxLen(18);
  };

  // ---- skin pack ----
  ops::Op preview;
  preview.name = "toolbox.skinpack.preview";
  preview.title = "预览离线皮肤槽位分配";
  preview.desc = "按 Minecraft 版本和玩家名或顺序分配模式，算出离线 UUID、默认皮肤槽位、pack_format 和撞槽提醒。";
  preview.level = ops::Level::H;
  preview.no_log = true;
  preview.params = ops::Object(
      {{"mc", ops::String("目标 Minecraft 版本，如 1.21.4").Len(0, 40)},
       {"mode", ops::String("分配模式：player（按玩家名算 UUID）或 sequential（按顺序替换）")
                    .OneOf({"player", "sequential"})},
       {"entries", entry_schema()}});
  // Captures nothing: PreviewSkinPack is a free function and needs no service.
  preview.run = [](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto obj = ParseObject(args);
    if (!obj) return Fail(obj.error());
    Fields f(*obj);
    std::string mc, mode;
    f.Get("mc", mc);
    f.Get("mode", mode);
    if (!f.ok()) return Fail(*f.error());
    // The rows come from the whole object, as Fields reads the plain values only. Wrong types in
    // mc or mode are thus reported before a bad row.
    auto rows = Entries(*obj);
    if (!rows) return Fail(rows.error());
    auto r = toolbox::PreviewSkinPack(mc, mode, *rows);
    if (!r) return Fail(r.error());
    return Out(toolbox::ToJson(*r));
  };
  reg->Register(std::move(preview));

  ops::Op build;
  build.name = "toolbox.skinpack.build";
  build.title = "生成离线皮肤资源包";
  build.desc =
      "检查上传的皮肤 PNG（每张都要能解码，尺寸 64×64 或旧版 64×32），打包成客户端资源包 .zip "
      "并算出 SHA-1；要同时保存到本机文件夹（destDir）必须是在主机上发起的请求。";
  build.level = ops::Level::H;
  build.params = ops::Object(
      {{"mc", ops::String("目标 Minecraft 版本").Len(0, 40)},
       {"packName", ops::String("材质包名称").Len(0, 100)},
       {"description", ops::String("pack.mcmeta 描述").Len(0, 200)},
       {"mode", ops::String("分配模式").OneOf({"player", "sequential"})},
       {"destDir", ops::String("可选：同时保存到本机哪个文件夹（仅本机可用）").Len(0, 400)}});
  build.run = [svc](const Context&, const ops::Caller& caller,
                    const ops::Args& args) -> Result<ops::Json> {
    auto obj = ParseObject(args);
    if (!obj) return Fail(obj.error());
    Fields f(*obj);
    toolbox::SkinBuildReq req;
    f.Get("mc", req.mc);
    f.Get("packName", req.pack_name);
    f.Get("description", req.description);
    f.Get("mode", req.mode);
    f.Get("destDir", req.dest_dir);
    if (!f.ok()) return Fail(*f.error());
    auto rows = Entries(*obj);
    if (!rows) return Fail(rows.error());
    req.entries = std::move(*rows);
    // Asked before the uploaded files are looked at, so a caller who may not choose a folder is
    // refused first.
    if (auto st = HostCopyAllowed(caller, req.dest_dir); !st) return Fail(st.error());
    std::string dir = svc->SkinUploadDir().lexically_normal().string();
    // "files" maps a row index, written as text, to the path of an uploaded picture. Missing or
    // null means no uploads. The schema above does not describe it, so its shape is checked here
    // by hand.
    if (auto it = obj->find("files"); it != obj->end() && !it->is_null()) {
      if (!it->is_object()) return Fail(BadRequest("皮肤文件索引不对"));
      for (const auto& [key, value] : it->items()) {
        int idx = -1;
        auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), idx);
        // The key must be a whole number from 0 to 17 and nothing else: "7" passes, "7x" fails
        // because parsing stops before the end, "" fails in from_chars, and "-1" and "18" fail the
        // range.
        if (ec != std::errc() || p != key.data() + key.size() || idx < 0 || idx > 17)
          return Fail(BadRequest("皮肤文件索引不对"));
        if (!value.is_string()) return Fail(BadRequest("上传皮肤路径不合法"));
        // Resolves ".." in the text without touching the disk, so the folder test below sees the
        // real parent: with upload folder /up, /up/../etc/x becomes /etc/x and is refused.
        fs::path path = fs::path(value.get<std::string>()).lexically_normal();
        // The picture must lie directly in the upload folder, not deeper. The empty test matters
        // because a bare "a.png" has an empty parent, which would equal an empty folder name.
        if (dir.empty() || path.parent_path().string() != dir)
          return Fail(BadRequest("上传皮肤路径不合法"));
        // Three outcomes are kept apart: a lookup that failed passes its own error on, while no
        // entry and an entry that is not a plain file both ask for a new upload.
        auto at = atomicfile::EntryKept(path);
        if (!at) return Fail(at.error());
        if (!*at || (*at)->kind != atomicfile::EntryKind::kFile)
          return Fail(BadRequest("找不到刚才上传的皮肤图片，请重新选择"));
        // Stores the normalised path that was checked, not the text that was sent.
        req.files[idx] = path;
      }
    }
    auto r = svc->BuildSkinPack(req);
    if (!r) return Fail(r.error());
    return Out(toolbox::ToJson(*r));
  };
  reg->Register(std::move(build));

  // ---- modpack draft ----
  ops::Op draft_get;
  draft_get.name = "toolbox.mrpack.draft.get";
  draft_get.title = "读取工具箱整合包草稿设置";
  draft_get.desc = "返回工具箱里暂存的整合包名称、版本号、加载器和 MC 版本（重启不丢失）。";
  draft_get.level = ops::Level::H;
  draft_get.no_log = true;
  draft_get.params = ops::Object({});
  draft_get.run = [svc](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    auto d = svc->ReadMrpackDraft();
    // Reading the draft takes no input that could be wrong, so a failure is reported as 500 with
    // its message, whatever status it carried.
    if (!d) return Fail(Error(500, d.error().message));
    return Out(toolbox::ToJson(*d));
  };
  reg->Register(std::move(draft_get));

  ops::Op draft_save;
  draft_save.name = "toolbox.mrpack.draft.save";
  draft_save.title = "保存工具箱整合包草稿设置";
  draft_save.desc =
      "保存工具箱整合包草稿的设置，下次打开程序可以接着挑模组。只改给了的字段（name、versionId、"
      "summary、core、mc、loaderVersion、includeConfig 各自只在给了时才改，其余保持原样），返回合并后的"
      "整个草稿；存好的草稿读不出来时报错，什么也不保存。";
  draft_save.level = ops::Level::H;
  draft_save.no_log = true;
  // The core is held to a fixed list here, with the empty string allowed, whereas mrpack_props
  // limits just its length.
  draft_save.params = ops::Object(
      {{"name", ops::String("整合包名称").Len(0, 100)},
       {"versionId", ops::String("版本号").Len(0, 50)},
       {"summary", ops::String("简介").Len(0, 300)},
       {"core", ops::String("加载器核心：fabric / forge / neoforge").OneOf({"", "fabric", "forge", "neoforge"})},
       {"mc", ops::String("Minecraft 版本").Len(0, 40)},
       {"loaderVersion", ops::String("加载器版本").Len(0, 80)},
       {"includeConfig", ops::Boolean("从实例导出时是否带上 config")}});
  draft_save.run = [svc](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<DraftArgs>(args);
    if (!a) return Fail(a.error());
    // The answer is the merged draft, so the caller needs no second read to show what is stored
    // now.
    auto d = svc->PatchMrpackDraft(a->p);
    if (!d) return Fail(d.error());
    return Out(toolbox::ToJson(*d));
  };
  reg->Register(std::move(draft_save));

  // ---- modpack ----
  ops::Op mr_preview;
  mr_preview.name = "toolbox.mrpack.preview";
  mr_preview.title = "预览 Modrinth 整合包导出清单";
  mr_preview.desc =
      "扫描已有的模组服务器或工具箱草稿清单，匹配 Modrinth 下载地址和 SHA-512 校验值，分出启动器在线"
      "下载的文件和整个打进 overrides 的文件。";
  mr_preview.level = ops::Level::H;
  mr_preview.no_log = true;
  mr_preview.params = mrpack_props(false);
  mr_preview.run = [svc](const Context& ctx, const ops::Caller&,
                               const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<MrpackArgs>(args);
    if (!a) return Fail(a.error());
    // The service works under a context limited to 90 seconds; the build below uses the same
    // limit.
    auto r = svc->PreviewMrpack(ctx.WithTimeout(std::chrono::seconds(90)), a->req);
    if (!r) return Fail(r.error());
    return Out(toolbox::ToJson(*r));
  };
  reg->Register(std::move(mr_preview));

  ops::Op mr_build;
  mr_build.name = "toolbox.mrpack.build";
  mr_build.title = "生成 Modrinth 整合包（.mrpack）";
  mr_build.desc = "按预览结果生成标准 .mrpack 文件；destDir 仅限本机请求指定。";
  mr_build.level = ops::Level::H;
  mr_build.params = mrpack_props(true);
  mr_build.run = [svc](const Context& ctx, const ops::Caller& caller,
                             const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<MrpackArgs>(args);
    if (!a) return Fail(a.error());
    // Refuses a destination the caller may not name before the build, which may take up to 90
    // seconds, is begun.
    if (auto st = HostCopyAllowed(caller, a->req.dest_dir); !st) return Fail(st.error());
    auto r = svc->BuildMrpack(ctx.WithTimeout(std::chrono::seconds(90)), a->req);
    if (!r) return Fail(r.error());
    return Out(toolbox::ToJson(*r));
  };
  reg->Register(std::move(mr_build));

  // ---- download ----
  ops::Op dl;
  dl.name = "toolbox.download";
  dl.title = "取回工具箱生成的下载记录";
  dl.desc = "按下载编号取出工具箱生成的 .zip 或 .mrpack 缓存文件路径。";
  dl.level = ops::Level::H;
  dl.no_log = true;
  // The id is required and must be exactly 24 characters long; a malformed one is thus a schema
  // matter and not a failed lookup.
  dl.params = ops::Object({{"id", ops::String("生成结果返回的 downloadId").Len(24, 24)}}, {"id"});
  // Returns the stored record of the generated file as JSON. The file's content is not read here.
  dl.run = [svc](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<IdArgs>(args);
    if (!a) return Fail(a.error());
    auto e = svc->GetDownload(a->id);
    if (!e) return Fail(e.error());
    return Out(toolbox::ToJson(*e));
  };
  reg->Register(std::move(dl));
}

}  // namespace qv::catalog
