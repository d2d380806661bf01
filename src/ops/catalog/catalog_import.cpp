// Importing a modpack as a new server, and settling the files the import could not fetch.
#include <fmt/format.h>

#include <filesystem>

#include "atomicfile/keptfolder.h"
#include "app/config.h"
#include "app/datadir.h"
#include "inst/create.h"
#include "inst/importpack.h"
#include "inst/manager.h"
#include "inst/realpath.h"
#include "modpack/modpack.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/port_table.h"

namespace qv::catalog {

namespace fs = std::filesystem;

namespace {

// The arguments of instance.import. The upload's path and display name stay outside the creation
// request because the run step uses them itself; the other keys are read straight into the request
// handed to the importer.
struct ImportArgs {
  std::string file, file_name;
  inst::CreateReq req;
  void Read(Fields& f) {
    f.Get("file", file);
    f.Get("fileName", file_name);
    f.Get("name", req.name);
    f.Get("xmxMb", req.xmx_mb);
    f.Get("port", req.port);
    f.Get("eula", req.eula);
    f.Get("onlineMode", req.online_mode);
    f.Get("allowFlight", req.allow_flight);
    f.Get("motd", req.motd);
    f.Get("root", req.root);
    f.Get("whitelist", req.whitelist);
    f.Get("localSource", req.local_source);
  }
};

// Reads the "items" list shared by the two operations that settle files. The list is converted as
// a whole before the importer sees it, so one malformed entry fails the call with nothing done
// yet.
Result<std::vector<inst::PendingAction>> ActionsOf(const ops::Args& args) {
  auto obj = ParseObject(args);
  if (!obj) return Fail(obj.error());
  std::vector<inst::PendingAction> out;
  auto it = obj->find("items");
  // A missing or null list is not an error here; it gives an empty batch.
  if (it == obj->end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(BadRequest("items 应为数组"));
  for (auto& e : *it) {
    auto a = inst::PendingActionFromJson(e);
    if (!a) return Fail(a.error());
    out.push_back(std::move(*a));
  }
  return out;
}

// Reads one text argument without reporting errors: unreadable arguments, a missing key and a
// value that is not text all come back as an empty string. Callers therefore leave it to the
// lookup that follows to refuse it.
std::string ArgText(const ops::Args& args, const char* key) {
  auto obj = ParseObject(args);
  if (!obj) return "";
  auto it = obj->find(key);
  return it != obj->end() && it->is_string() ? it->get<std::string>() : "";
}

// Builds the schema of the action list for both settling operations, which differ only in how they
// describe the id, path and url. Just id and act are required, since path belongs to local, and
// url and ack belong to trust.
ops::Schema ActionItems(const char* id_desc, const char* path_desc, const char* url_desc) {
  auto item = ops::Object(
      {{"id", ops::String(id_desc)},
       {"act", ops::String("处理方式：skip 跳过、local 用本地文件代替、trust 信任站点后下载")
                   .OneOf({"skip", "local", "trust"})},
       {"path", ops::String(path_desc).MaxLen(300)},
       {"url", ops::String(url_desc).MaxLen(2000)},
       {"ack",
        ops::Boolean("act=trust：用户已读过风险说明、确认信任这个站点（每个站点第一次必须确认）")}},
      {"id", "act"});
  auto arr = ops::Array(std::move(item), "一批处置动作");
  // One call carries at most 50 actions; a longer list has to be split by the caller.
  arr.max_items = 50;
  return arr;
}

// The arguments of instance.adopt. Unlike an import, every key belongs to the request itself, so
// the run step only checks the Java path before passing it on.
struct AdoptArgs {
  inst::AdoptReq req;
  void Read(Fields& f) {
    f.Get("dir", req.dir);
    f.Get("name", req.name);
    f.Get("core", req.core);
    f.Get("mc", req.mc);
    f.Get("build", req.build);
    f.Get("launchTarget", req.launch_target);
    f.Get("xmxMb", req.xmx_mb);
    f.Get("javaMajor", req.java_major);
    f.Get("javaPath", req.java_path);
    f.Get("eula", req.eula);
    f.Get("port", req.port);
  }
};

// The refusal a caller from the LAN gets, with status 403, for both scanning and adopting. The
// tests compare the exact text.
constexpr const char* kAdoptLocalMsg = "接管已有服务器仅支持在本机操作（要读这台电脑上的文件夹）";

// The same kind of refusal for the two operations that settle files.
constexpr const char* kPendingLocalMsg =
    "处理没装上的文件仅支持在本机操作（要读、要收这台电脑上的文件）";

}  // namespace

// Registers the import operations first and the adopt operations after them; the registry's order
// is something tests look at, so a new operation's place matters. An import returns a task id, its
// leftovers are settled either through that task or later through the server's name, and a scan
// supplies the launchTarget that adopting requires.
void Cat::ImportOps() {
  // Every run function keeps this shared pointer, so the catalog object lives as long as an
  // operation can still call into it. It also means the object must already be owned by a
  // shared_ptr when this is called.
  auto self = shared_from_this();
  {
    ops::Op op;
    op.name = "instance.import";
    op.title = "导入整合包";
    op.desc =
        "从已上传的 Modrinth / CurseForge "
        "整合包创建实例（核心、版本、加载器由整合包决定），返回任务编号。没有清单、"
        "但是 mods、plugins、server.properties 或服务端 jar "
        "的压缩包，按现成服务端解压，核心和版本用接管已有服务器的同一套识别。";
    op.level = ops::Level::H;
    op.params = ops::Object(
        {{"file", ops::String("已上传到缓存目录的整合包文件")},
         {"fileName", ops::String("上传时的原文件名（只用来显示，不参与任何路径）")},
         {"name", ops::String("实例名称，1–40 个字，不能含 \\ / : * ? \" < > |")},
         {"xmxMb", HeapSchema("最大内存（MB），1024 到本机内存减去 2048（至少可以填 2048）")},
         {"port",
          ops::Integer("端口（1–65535）；不传就用 25565 起第一个空着的端口（别的服务器没用、"
                       "这台电脑上也没有程序占着）")
              .Range(1, 65535)},
         {"eula", ops::Boolean("是否同意 Minecraft EULA（必须由用户本人同意）")},
         {"onlineMode", ops::Boolean("正版验证")},
         {"allowFlight", ops::Boolean("允许飞行")},
         {"motd", ops::String("服务器列表里显示的简介")},
         {"root", ops::String("存放目录（仅本机生效；空则用全局默认）")},
         {"whitelist",
          ops::Boolean("只允许白名单里的玩家进入（写进 server.properties 的 white-list，"
                       "不论版本）；不传为关，任何知道地址的人都能进")},
         {"localSource", ops::String("本地来源目录（可选）：用户还留着的老服务器目录，待决文件凡在"
                                     "这里有的按原样保留，不要求线上匹配（仅本机生效）")}},
        {"file"});
    // Runs in a fixed order: check the path, parse the pack, settle port and caller rights, then
    // start the task. Parsing happens before the reply, so an unreadable pack is reported at once
    // and leaves no task behind.
    op.run = [self](const Context& ctx, const ops::Caller& caller,
                    const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<ImportArgs>(args);
      if (!a) return Fail(a.error());
      // The operations are registered even when the environment has no importer, as in the plain
      // test catalog, so each one checks for it when it is called.
      if (!self->env.importer) return Fail(Internal("导入整合包的功能没有准备好"));
      // Both sides are cleaned before they are compared as text. A path such as
      // import/../elsewhere.zip then shows its real parent and is refused.
      fs::path file = fs::path(inst::CleanPath(a->file));
      fs::path uploads = fs::path(inst::CleanPath((app::CacheDir() / "import").string()));
      // The parent must equal the upload folder exactly, so a file in a subfolder such as
      // import/sub/x.zip is refused as well.
      if (a->file.empty() || file.parent_path().string() != uploads.string())
        return Fail(BadRequest("整合包文件不在上传文件夹里"));
      // Removes the upload when the import cannot go on. It is defined after the folder check on
      // purpose: a refused path may name a person's own file elsewhere, which must stay.
      auto drop = [&] { (void)atomicfile::RemoveKept(file); };
      auto pack = modpack::Parse(file, ctx);
      if (!pack) {
        drop();
        return Fail(pack.error());
      }
      // The importer works on after this call has returned, so the pack has to carry the path of
      // its archive along.
      pack->zip_path = file;
      // A plain server archive with an empty root takes its name from the uploaded file's name. If
      // nothing usable comes out of that, the name found by the parser stays.
      if (pack->format == "server" && pack->root.empty() && !a->file_name.empty()) {
        if (auto n = modpack::DisplayNameFromUpload(a->file_name); !n.empty()) pack->name = n;
      }
      // Files on hosts the person trusted before are downloaded like the rest: only what is
      // left needs a decision.
      if (pack->format != "server") pack->Reclassify(app::TrustedHostFunc("modpack"));
      // The request is moved out of the bound arguments, so from here on only req may be used and
      // changed.
      inst::CreateReq req = std::move(a->req);
      // A pack sent without a port lands on a free one, never on a port two servers share.
      if (req.port < 1 || req.port > 65535) {
        // The listening ports are read once, and every candidate is checked against that one set.
        // Starting at 25565, a port is passed over when another server is set to use it or when a
        // program on this machine is listening on it.
        auto listeners = TCPListeners();
        req.port = SuggestPort(self->PortsInUse(""), 25565, [&](int p) {
                     return listeners.contains(p);
                   }).port;
      }
      // Being local is not enough to count as the person at this machine: an AI caller that is
      // local still gets false here.
      req.from_host = caller.local && !ops::AI(caller.src);
      // The paths of a caller from the LAN are dropped without an error. The import goes on in the
      // default servers folder, and files that only the local source could supply stay pending.
      if (!caller.local) {
        req.local_source.clear();
        req.root.clear();
      }
      // Must be built before the pack is moved into the importer below. The file count adds listed
      // files and CurseForge references, so 30 of one and 5 of the other show as 35, and pending
      // is counted after trusted hosts have been taken out.
      ops::Json summary{{"name", pack->name},
                        {"mc", pack->mc},
                        {"core", pack->core},
                        {"loader", pack->loader},
                        {"format", pack->format},
                        {"files", pack->files.size() + pack->cf_refs.size()},
                        {"pending", pack->pending.size()}};
      auto id =
          self->env.importer->ImportModpackAsync(std::move(*pack), app::CFKey(), std::move(req));
      // If no task was started, nothing else will clean up the upload, so it is removed here.
      // After a successful start it must be left alone, because the task still reads it.
      if (!id) {
        drop();
        return Fail(id.error());
      }
      return ops::Json{{"taskId", *id}, {"pack", summary}};
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "instance.import.pending";
    op.title = "处理导入任务里没装上的文件";
    op.desc =
        "处理导入整合包时没能自动装上的文件（下载地址不在允许的站点列表里、没有校验值、下载后校验对"
        "不上、CurseForge "
        "解析不到）：skip 跳过并记下，local "
        "用本地已有的文件或用户指定的文件原样代替、不做校验，trust 在用户确认信任"
        "自定义站点后下载（地址必须是 TLS 和公网站点，下载后要通过 SHA-1 "
        "校验）；处理成功的项离开清单，失败的留在清单里；"
        "一批里有一项失败不影响别的项。";
    op.level = ops::Level::H;
    op.local_only = true;
    op.local_msg = kPendingLocalMsg;
    op.params = ops::Object(
        {{"taskId", ops::String("导入任务编号（GET /api/tasks/{id} 的 pending 字段列有待决文件）")},
         {"items",
          ActionItems(
              "待决文件编号（p1、p2…）",
              "act=local：本地文件路径，或目录路径（按待决文件的相对路径和 mods 下的同名文件找）",
              "act=trust：从候选地址的哪一条下载（要和待决记录里列出的一致）")}},
        {"taskId", "items"});
    // Works through the import task, so the task has to be known still;
    // instance.import.pending.resolve does the same by server name.
    op.run = [self](const Context& ctx, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
      if (!self->env.importer) return Fail(Internal("导入整合包的功能没有准备好"));
      auto items = ActionsOf(args);
      if (!items) return Fail(items.error());
      auto res = self->env.importer->ResolveImportPending(ctx, ArgText(args, "taskId"), *items);
      if (!res) {
        // The importer's error is recognised by the opening words of its message and turned into a
        // 404. Changing that wording in the importer would silently change the status callers get.
        if (res.error().message.starts_with("没有这个任务")) return Fail(NotFound("任务不存在"));
        return Fail(res.error());
      }
      // Both keys start as empty arrays, so a reply with nothing to list still holds arrays and
      // not null.
      ops::Json out{{"resolved", ops::Json::array()}, {"pending", ops::Json::array()}};
      for (auto& o : res->resolved) out["resolved"].push_back(inst::ToJson(o));
      for (auto& p : res->pending) out["pending"].push_back(ops::Json(tasks::ToJson(p)));
      return out;
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "instance.import.pending.get";
    op.title = "查看整合包里没装上的文件";
    op.desc =
        "一台服务器导入整合包时没能自动装上的文件：pending 是还没处理的，skipped "
        "是跳过了的（也没装上，还能改成别的处理）。"
        "每一项的 options 是现在能用的处理方式。没有的话两个列表都是空的。";
    op.level = ops::Level::H;
    // Set here and on instance.adopt.scan, the two operations in this group that only read.
    op.no_log = true;
    op.params = ops::Object({{"inst", ops::String("实例名称")}}, {"inst"});
    op.run = [self](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
      if (!self->env.importer) return Fail(Internal("导入整合包的功能没有准备好"));
      // The server is looked up first and its own name is passed on, so an unknown name is refused
      // before the importer is asked.
      auto inst = self->GetInst(ArgText(args, "inst"));
      if (!inst) return Fail(inst.error());
      auto v = self->env.importer->ImportPending((*inst)->Name());
      if (!v) return Fail(v.error());
      return inst::ToJson(*v);
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "instance.import.pending.resolve";
    op.title = "处理整合包里没装上的文件";
    op.desc =
        "按服务器处置导入整合包时没装上的文件，程序重开以后也能用（不需要导入任务还在）。处理方式同"
        " "
        "instance.import.pending：skip 跳过（留在清单里标成已跳过，以后还能改成别的处理）、local "
        "用本地文件原样代替、"
        "trust 确认信任站点后下载。落点每一次都重新检查（只许 mods、plugins、config "
        "这类九个文件夹，不许世界、"
        "server.properties 和 Quarvane "
        "自己的文件），清单里写的不作数。返回处置结果和处置以后的清单。";
    op.level = ops::Level::H;
    op.local_only = true;
    op.local_msg = kPendingLocalMsg;
    op.params = ops::Object(
        {{"inst", ops::String("实例名称")},
         {"items",
          ActionItems(
              "文件编号（p1、p2…，见 instance.import.pending.get）",
              "act=local：本地文件路径，或目录路径（按文件的相对路径和 mods 下的同名文件找）",
              "act=trust：从候选地址的哪一条下载（要和清单里列出的一致）")}},
        {"inst", "items"});
    op.run = [self](const Context& ctx, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
      if (!self->env.importer) return Fail(Internal("导入整合包的功能没有准备好"));
      auto inst = self->GetInst(ArgText(args, "inst"));
      if (!inst) return Fail(inst.error());
      auto items = ActionsOf(args);
      if (!items) return Fail(items.error());
      auto res = self->env.importer->ResolveInstancePending(ctx, (*inst)->Name(), *items);
      if (!res) return Fail(res.error());
      ops::Json out{{"resolved", ops::Json::array()}};
      for (auto& o : res->resolved) out["resolved"].push_back(inst::ToJson(o));
      // The view is converted once and its two lists are lifted to the top level beside resolved.
      // The key names must match those inst::ToJson writes; a key missing there would come out as
      // null.
      auto v = inst::ToJson(res->view);
      out["pending"] = v["pending"];
      out["skipped"] = v["skipped"];
      return out;
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "instance.adopt.scan";
    op.title = "识别已有的服务器文件夹";
    op.desc =
        "只读地看一遍文件夹，认出服务端的类型、版本、启动文件和原来分的内存，给接管的表单预填。";
    op.level = ops::Level::H;
    op.local_only = true;
    op.local_msg = kAdoptLocalMsg;
    op.no_log = true;
    op.params = ops::Object({{"dir", ops::String("服务器所在的文件夹")}}, {"dir"});
    op.run = [self](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
      if (!self->env.importer) return Fail(Internal("接管服务器的功能没有准备好"));
      // A dir that is not text arrives as an empty string, and the scan's own error is what the
      // caller sees.
      auto s = self->env.importer->ScanAdopt(ArgText(args, "dir"));
      if (!s) return Fail(s.error());
      return inst::ToJson(*s);
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "instance.adopt";
    op.title = "接管已有服务器";
    op.desc =
        "把一个已有的服务器文件夹就地登记成实例（不搬文件，不改存档和配置，只有给了不一样的 port "
        "时改 server.properties "
        "里的端口；原来的 run.bat 先备份），返回任务编号。没有合适的 Java 时在后台下载便携版。";
    op.level = ops::Level::H;
    op.local_only = true;
    op.local_msg = kAdoptLocalMsg;
    // Zero is allowed here, unlike in instance.import, because it means that the port in the
    // folder's server.properties stays as it is.
    auto port = ops::Integer(
        "端口；0 或者和文件夹里 server.properties 写的一样就不改，不一样就把 server-port "
        "改成它（代理端不看）");
    port.Range(0, 65535);
    op.params = ops::Object(
        {{"dir", ops::String("服务器所在的文件夹")},
         {"name", ops::String("实例名称，1–40 个字，不能含 \\ / : * ? \" < > |")},
         {"core",
          ops::String("核心 id（见 mc.cores），如 paper、neoforge、forge、fabric、vanilla")},
         {"mc", ops::String("Minecraft 版本（代理端填它自己的版本）")},
         {"build", ops::String("构建号或加载器版本，可以不填")},
         {"launchTarget", ops::String("启动方式：instance.adopt.scan 给出的候选之一")},
         {"xmxMb", HeapSchema("最大内存（MB），1024 到本机内存减去 2048（至少可以填 2048）")},
         {"javaMajor", ops::Integer("Java 大版本；0 表示按 Minecraft 版本自动选")},
         {"javaPath", ops::String("用 java.list 里的哪一个 java；空串自动选")},
         {"eula", ops::Boolean("是否同意 Minecraft EULA（必须由用户本人同意）")},
         {"port", port}},
        {"dir", "name", "core", "mc", "launchTarget"});
    op.run = [self](const Context&, const ops::Caller&,
                    const ops::Args& args) -> Result<ops::Json> {
      if (!self->env.importer) return Fail(Internal("接管服务器的功能没有准备好"));
      auto a = Bind<AdoptArgs>(args);
      if (!a) return Fail(a.error());
      // Every start runs this program: only a Java the program has found or installed itself.
      // Without a major the instance manager refuses the path with its own message.
      if (!a->req.java_path.empty() && a->req.java_major != 0) {
        // Path and major are looked up together, and a pair that is not found gives a 400 pointing
        // to java.list. An empty path skips the check and leaves the choice to the program.
        auto known = KnownJava(a->req.java_major, a->req.java_path);
        if (!known) {
          return Fail(Errorf(400, "{} 不是已知的 Java {}（见 java.list）", a->req.java_path,
                             a->req.java_major));
        }
        // The path returned by the lookup replaces the caller's text, so what gets used later is
        // the program's own entry.
        a->req.java_path = *known;
      }
      // This can fail before any task exists, for example while another job is preparing a folder
      // above or below this one.
      auto id = self->env.importer->AdoptAsync(std::move(a->req));
      if (!id) return Fail(id.error());
      return ops::Json{{"taskId", *id}};
    };
    reg->Register(std::move(op));
  }
}

}  // namespace qv::catalog
