// Creating a server from a chosen software and version: the checks only the catalog can make
// (who may choose the storage folder or a world plan), then the background creation task.
#include <fmt/format.h>

#include "inst/create.h"
#include "inst/manager.h"
#include "mcsrc/registry.h"
#include "ops/catalog/cat.h"

namespace qv::catalog {

namespace {

// The creation request as the arguments give it; who owns a world plan and whether the caller
// sits at this machine are never taken from the arguments.
struct CreateArgs {
  inst::CreateReq req;
  void Read(Fields& f) {
    f.Get("name", req.name);
    f.Get("core", req.core);
    f.Get("mc", req.mc);
    f.Get("build", req.build);
    f.Get("xmxMb", req.xmx_mb);
    f.Get("port", req.port);
    f.Get("portOffered", req.port_offered);
    f.Get("eula", req.eula);
    f.Get("onlineMode", req.online_mode);
    f.Get("allowFlight", req.allow_flight);
    f.Get("motd", req.motd);
    f.Get("difficulty", req.difficulty);
    f.Get("gamemode", req.gamemode);
    f.Get("whitelist", req.whitelist);
    f.Get("localSource", req.local_source);
    f.Get("root", req.root);
    f.Get("worldPlan", req.world_plan);
    f.Get("worldAck", req.world_ack);
  }
};

std::map<std::string, ops::Schema> CreateProps() {
  return {
      {"name", ops::String("实例名称，1–40 个字，不能含 \\ / : * ? \" < > |")},
      {"core", ops::String("核心 id（见 mc.cores），如 paper、neoforge、forge、fabric、vanilla")},
      {"mc", ops::String("Minecraft 版本（见 mc.versions）")},
      {"build", ops::String("构建号或加载器版本（见 mc.builds）；空则取推荐的")},
      {"xmxMb", HeapSchema("最大内存（MB），1024 到本机内存减去 2048（至少可以填 2048）；不传按 2048 算")},
      {"port", ops::Integer("端口（1–65535）；不传按 25565 算").Range(1, 65535)},
      {"portOffered", ops::Boolean("端口是推荐的、不是用户自己选的：建的时候它已经给了别的服务器，就换一个空着的")},
      {"eula", ops::Boolean("是否同意 Minecraft EULA（必须由用户本人同意）")},
      {"onlineMode", ops::Boolean("正版验证")},
      {"allowFlight", ops::Boolean("允许飞行")},
      {"motd", ops::String("服务器列表里显示的简介")},
      {"difficulty", ops::String("难度：peaceful、easy、normal、hard；空则用服务端默认")},
      {"gamemode",
       ops::String("默认游戏模式：survival、creative、adventure、spectator；空则用服务端默认")},
      {"whitelist", ops::Boolean("只允许白名单里的玩家进入（写进 server.properties 的 white-list，"
                                 "不论版本）；不传为关，任何知道地址的人都能进")},
      {"root", ops::String("存放目录（仅本机生效；空则用全局默认）")},
      {"worldPlan",
       ops::String("用已有地图开服：地图导入的计划编号（world.import.plan 生成，只能由人选择）")},
      {"worldAck", ops::Boolean("地图预览里要确认的项已确认")},
  };
}

}  // namespace

void Cat::CreateOps() {
  auto self = shared_from_this();
  ops::Op op;
  op.name = "instance.create";
  op.title = "新建服务器";
  op.desc =
      "在后台下载核心与 Java 并生成配置，返回任务编号（进度见 task.get）。Minecraft EULA "
      "由用户在确认卡片上自己勾选同意，不用也不能替用户传；存放目录用默认的。";
  op.level = ops::Level::W;
  op.params = ops::Object(CreateProps());
  op.human_params = {"eula", "root", "worldPlan", "worldAck"};
  ops::Consent consent;
  consent.param = "eula";
  consent.text = "我已阅读并同意 Minecraft EULA";
  consent.url = std::string(inst::kEulaUrl);
  consent.need = [](const ops::Args& args) {
    auto a = Bind<CreateArgs>(args);
    if (!a) return true;
    return mcsrc::KindOf(a->req.core) != "proxy";
  };
  op.consent = std::move(consent);
  op.preview = [self](const Context&, const ops::Caller&,
                      const ops::Args& args) -> Result<std::optional<ops::Plan>> {
    auto a = Bind<CreateArgs>(args);
    if (!a) return Fail(a.error());
    auto m = self->Mgr();
    if (!m) return Fail(m.error());
    bool taken = static_cast<bool>((*m)->Get(Trim(a->req.name)));
    ops::Plan plan;
    plan.summary = fmt::format("新建服务器「{}」（{} {}）", a->req.name, a->req.core, a->req.mc);
    plan.pre["服务器名称"] = taken ? "已占用" : "未占用";
    return plan;
  };
  op.run = [self](const Context&, const ops::Caller& caller,
                  const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<CreateArgs>(args);
    if (!a) return Fail(a.error());
    inst::CreateReq req = std::move(a->req);
    bool ai = ops::AI(caller.src);
    // Only a person at this machine picks a folder outside the servers folders; the creation
    // refuses anyone else such a folder with 403 rather than quietly using another place.
    req.from_host = caller.local && !ai;
    if (ai) req.root.clear();
    std::string plan = req.world_plan;
    if (!plan.empty()) {
      if (auto st = self->WorldCreateCheck(caller, plan, req.core, req.mc, req.world_ack); !st)
        return Fail(st.error());
      req.world_owner = caller.src + "|" + caller.actor;
    }
    if (!self->env.creator) {
      if (!plan.empty()) self->ReleaseWorldPlan(caller, plan);
      return Fail(Internal("新建服务器的功能没有准备好"));
    }
    auto id = self->env.creator->CreateAsync(std::move(req));
    if (!id) {
      if (!plan.empty()) self->ReleaseWorldPlan(caller, plan);
      return Fail(id.error());
    }
    ops::Json out = ops::Json::object();
    out["taskId"] = *id;
    return out;
  };
  reg->Register(std::move(op));
}

}  // namespace qv::catalog
