// The AI settings operations: the provider with its key, the model list, the connection test,
// daily quotas, the LAN switch of the assistant, custom prices and the price-list refresh. All
// are for a person; every one that changes something or goes online only on the host machine.
#include <cstdlib>

#include "ai/service.h"
#include "atomicfile/keptfolder.h"
#include "app/datadir.h"
#include "base/log.h"
#include "dl/fetch.h"
#include "ops/catalog/cat.h"

namespace qv::catalog {

namespace {

constexpr const char* kLocalMsg = "AI 设置仅支持在本机修改（含 Key 和接口地址）";

// Adds to the service's view whether this caller is on the host. Handlers that change settings
// answer with it too, so the caller gets the state after the change.
ops::Json ViewFor(ai::Service& s, const ops::Caller& c) {
  ops::Json v = s.View();
  v["local"] = c.local;
  return v;
}

// Reads straight into the service's patch. A null member counts as not sent, while empty text
// arrives as a value: an empty preset turns the AI off and an empty key clears the stored one.
struct ProviderArgs {
  ai::ProviderPatch p;
  void Read(Fields& f) {
    f.Get("preset", p.preset);
    f.Get("protocol", p.protocol);
    f.Get("baseUrl", p.base_url);
    f.Get("model", p.model);
    f.Get("maxOutput", p.max_output);
    f.Get("effort", p.effort);
    f.Get("key", p.key);
    f.Get("auth", p.auth);
    f.Get("echo", p.echo);
    f.Get("rev", p.rev);
  }
};

// The provider as typed into the form, perhaps not saved yet. Only auth is optional, which keeps
// "not sent" apart from the empty string that asks for the protocol's default; for the other
// members both look the same.
struct ModelsArgs {
  std::string preset, protocol, base_url, key, echo;
  std::optional<std::string> auth;
  void Read(Fields& f) {
    f.Get("preset", preset);
    f.Get("protocol", protocol);
    f.Get("baseUrl", base_url);
    f.Get("key", key);
    f.Get("auth", auth);
    f.Get("echo", echo);
  }
};

ops::Schema PriceSchema() {
  // A lambda, so each price property gets a schema of its own. The two cache prices are left out
  // of the required list below.
  auto num = [] { return ops::Number("每百万 token 的单价").Range(0, 100000); };
  return ops::Object({{"model", ops::String("模型名").Len(1, 200)},
                      {"currency", ops::String("币种").OneOf({"CNY", "USD"})},
                      {"input", num()},
                      {"output", num()},
                      {"cacheRead", num()},
                      {"cacheWrite", num()}},
                     {"model", "currency", "input", "output"});
}

// Anything but an array gives an empty list. The elements must already have the shape PriceSchema
// asks for, because value() throws on an element that is no object and on a member of the wrong
// type.
std::vector<ai::CustomPrice> PricesOf(const nlohmann::json& a) {
  std::vector<ai::CustomPrice> out;
  if (!a.is_array()) return out;
  for (const auto& e : a) {
    ai::CustomPrice p;
    p.model = e.value("model", "");
    p.currency = e.value("currency", "");
    p.input = e.value("input", 0.0);
    p.output = e.value("output", 0.0);
    // Checked by hand, unlike the members above, so that a missing or null cache price leaves the
    // field at its default instead of becoming 0 or throwing.
    if (e.contains("cacheRead") && e["cacheRead"].is_number())
      p.cache_read = e["cacheRead"].get<double>();
    if (e.contains("cacheWrite") && e["cacheWrite"].is_number())
      p.cache_write = e["cacheWrite"].get<double>();
    out.push_back(p);
  }
  return out;
}

// Common frame of the AI operations, all at level H. The two booleans that end each call are
// local_only and no_log, in that order: "true, false" on ai.provider.set means host only, with
// no_log unset. The refusal text is set only where local_only applies.
ops::Op AIOp(std::string name, std::string title, std::string desc, bool local_only, bool no_log) {
  ops::Op op;
  op.name = std::move(name);
  op.title = std::move(title);
  op.desc = std::move(desc);
  op.level = ops::Level::H;
  op.local_only = local_only;
  if (local_only) op.local_msg = kLocalMsg;
  op.no_log = no_log;
  return op;
}

// Provider and network failures are failures of an outside service.
Error Upstream(Error e) {
  // Only these two codes become 502; an error with another code keeps its own status.
  if (e.Is(ai::code::kAPI) || e.Is(ai::code::kNet)) e.status = 502;
  return e;
}

// Earlier builds kept the AI documents in "ai" of the data folder; they belong in "data/ai"
// beside the sessions. Each one moves over once, unless the new place already has its own.
void MoveOldAIFiles(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Both lie in the data folder and are reached through its door.
  auto data = atomicfile::KeptAt(from.parent_path());
  if (!data) return;
  auto old_rel = data->RelOf(from);
  auto new_rel = data->RelOf(to);
  if (!old_rel || !new_rel) return;
  auto old_dir = data->Entry(*old_rel);
  // A lookup has two layers: it can fail, or succeed and find nothing. Both end the move, as does
  // an entry that is not a folder.
  if (!old_dir || !*old_dir || (*old_dir)->kind != atomicfile::EntryKind::kDir) return;
  for (const char* name : {"settings.json", "usage.json", "prices.json"}) {
    const std::string was = *old_rel + "/" + name, now = *new_rel + "/" + name;
    auto here = data->Entry(was);
    // A file that is not there is skipped, so running this again after a complete move changes
    // nothing.
    if (!here || !*here || (*here)->kind != atomicfile::EntryKind::kFile) continue;
    // Skipped when the new file exists, and also when the lookup fails, because then nobody knows
    // whether it exists.
    if (auto there = data->Entry(now); !there || *there) continue;
    // The new folder is made only once there is a file to put into it.
    Status st = data->MakeDirs(*new_rel);
    // Without replace, a file that appears at the new place after the check above is still not
    // overwritten.
    if (st) st = data->Rename(was, now, /*replace=*/false);
    // A failure is logged and the loop goes on with the next name. The old file stays where it
    // was, so a later start can try again.
    if (!st) log::Printf("搬移 AI 设置文件 {} 失败：{}", name, st.error().message);
  }
  (void)data->RemoveFolder(*old_rel);
}

}  // namespace

std::shared_ptr<ai::Service> NewAI() {
  ai::ServiceOptions o;
  o.dir = app::DataDir() / "data" / "ai";
  // Must run before the service is constructed below, so that it finds the moved files in its
  // folder from the beginning.
  MoveOldAIFiles(app::DataDir() / "ai", o.dir);
  o.keys = ai::SecretKeyStore(app::DataDir() / "secrets.json");
  o.mirrors = dl::GHMirrors;
  // A variable that is set but empty counts as unset and leaves the default address in place.
  if (const char* u = std::getenv("QUARVANE_AI_PRICES_URL"); u && *u) o.price_url = u;
  return std::make_shared<ai::Service>(std::move(o));
}

// Registers the AI operations one block at a time: build the frame, add parameters, set run, hand
// it to the registry. Each run closure holds its own shared pointer to the service, so the service
// lives as long as the operations do. A service made here is stored in env.ai, where groups
// registered later can find it.
void Cat::AIOps() {
  if (!env.ai) env.ai = NewAI();
  std::shared_ptr<ai::Service> svc = env.ai;
  // The empty id comes first because ai.provider.set takes it to turn the AI off. The list is
  // copied into the schemas now, so they accept the presets known at registration.
  std::vector<std::string> presets = {""};
  for (const auto& p : ai::Presets()) presets.push_back(p.id);

  {
    auto op =
        AIOp("ai.settings.get", "查看 AI 设置",
             "服务商预设、当前的服务商设置（不含 Key，只说是否已设置）、是否已启用、每日额度、"
             "今天和本月的用量、价格数据的状态和自填单价。不联网。",
             false, true);
    op.run = [svc](const Context&, const ops::Caller& c, const ops::Args&) -> Result<ops::Json> {
      return ViewFor(*svc, c);
    };
    reg->Register(std::move(op));
  }
  {
    auto op = AIOp(
        "ai.provider.set", "修改 AI 服务商设置",
        "只改传了的字段。换了服务商，或者接口地址换到另一个网站（协议、主机名、端口任一不同），"
        "原来的 Key 会自动清掉，要重新填；只改路径或协议、网站不变时 Key 保留。preset "
        "为空串表示停用 AI。"
        "带上 rev 时，如果和当前版本对不上（别的窗口刚改过），什么都不改，报 409。",
        true, false);
    op.params = ops::Object({
        {"preset", ops::String("服务商预设的编号；空串停用").OneOf(presets)},
        {"protocol", ops::String("协议（只有自定义时可选）").OneOf({"openai", "anthropic"})},
        {"baseUrl", ops::String("接口地址").Len(0, 500)},
        {"model", ops::String("模型名").Len(0, 200)},
        {"maxOutput", ops::Integer("模型的输出上限（模型列表给的）").Range(0, 10000000)},
        {"effort", ops::String("Claude 的思考深度；空串用模型默认")
                       .OneOf({"", "low", "medium", "high", "xhigh", "max"})},
        {"key", ops::String("API Key（只写不读；空串清除）").Len(0, 4096)},
        {"auth", ops::String("自定义服务商的鉴权头；空串 = 按协议的默认")
                     .OneOf({"", "bearer", "api-key", "both"})},
        {"echo", ops::String("自定义服务商是否回传思考内容").OneOf({"auto", "on", "off"})},
        {"rev", ops::String("ai.settings.get 读到的 provider.rev；不一致时什么都不改，报 409")},
    });
    op.run = [svc](const Context&, const ops::Caller& c,
                   const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<ProviderArgs>(args);
      if (!a) return Fail(a.error());
      // The result is already the settings view as JSON, so only "local" is added to it, as
      // ViewFor does.
      auto v = svc->SaveProvider(a->p);
      if (!v) {
        // A stale rev means another window saved first and nothing was changed. 409 lets the
        // caller tell this from bad input and read the settings again.
        if (v.error().Is(ai::code::kStale)) return Fail(Wrap("", v.error(), 409));
        return Fail(v.error());
      }
      (*v)["local"] = c.local;
      return *v;
    };
    reg->Register(std::move(op));
  }
  {
    auto op = AIOp("ai.models.list", "获取 AI 模型列表",
                   "向服务商要模型列表（要联网）；还没保存的服务商和地址也可以用。没传 key "
                   "时，只有服务商没变、"
                   "地址还在同一个网站时才用已保存的 Key。结果是 {models, source, warning}，source "
                   "为 live 或 preset；"
                   "对方没有模型列表时用预设里的建议，warning 会说明，模型名也可以手填。",
                   true, true);
    op.params = ops::Object({
        {"preset", ops::String("服务商预设的编号").OneOf(presets)},
        {"protocol", ops::String("协议（只有自定义时可选）").OneOf({"openai", "anthropic"})},
        {"baseUrl", ops::String("接口地址").Len(0, 500)},
        {"key", ops::String("还没保存的 API Key").Len(0, 4096)},
        {"auth", ops::String("自定义服务商的鉴权头；空串 = 按协议的默认")
                     .OneOf({"", "bearer", "api-key", "both"})},
        {"echo", ops::String("自定义服务商是否回传思考内容").OneOf({"auto", "on", "off"})},
    });
    op.run = [svc](const Context& ctx, const ops::Caller&,
                   const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<ModelsArgs>(args);
      if (!a) return Fail(a.error());
      // Works on what the caller sent, so a provider can be tried before it is saved.
      auto l = svc->Models(ctx, a->preset, a->protocol, a->base_url, a->key, a->auth, a->echo);
      if (!l) return Fail(Upstream(l.error()));
      ops::Json models = ops::Json::array();
      for (const auto& m : l->models) models.push_back(ai::ToJson(m));
      ops::Json out = {{"models", models}, {"source", l->source}};
      // The member is left out when there is nothing to warn about, so its presence alone signals
      // a warning.
      if (!l->warning.empty()) out["warning"] = l->warning;
      return out;
    };
    reg->Register(std::move(op));
  }
  {
    auto op = AIOp("ai.test", "测试 AI 连接",
                   "按保存的设置发一个最小的请求（要联网，花一点点 "
                   "token，不计入额度），报告延迟和能不能调用工具。",
                   true, true);
    // Takes no arguments, because the test runs on the saved settings.
    op.run = [svc](const Context& ctx, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
      auto t = svc->Test(ctx);
      if (!t) return Fail(t.error());
      return ai::ToJson(*t);
    };
    reg->Register(std::move(op));
  }
  {
    auto op = AIOp("ai.quota.set", "修改 AI 每日额度",
                   "按功能设每天最多用多少 token（输入、输出、缓存都算），0 "
                   "表示不限。用完后这项功能暂停到第二天。",
                   true, false);
    // Zero is allowed because it means no limit, so it must not be read as "nothing left".
    auto q = [](const char* d) { return ops::Integer(d).Range(0, 1e12); };
    op.params = ops::Object({{"assistant", q("应用内助手（局域网登录的设备和本机共用）")},
                             {"gamechat", q("游戏内 AI")},
                             {"companion", q("AI 伙伴（玩家在聊天里叫着伙伴的名字说话时）")}});
    op.run = [svc](const Context&, const ops::Caller& c,
                   const ops::Args& args) -> Result<ops::Json> {
      // Read without a record, because the member names are themselves the keys of the quota map.
      // Unlike reads through Fields, letter case is not ignored here.
      auto obj = ParseObject(args);
      if (!obj) return Fail(obj.error());
      std::map<std::string, int64_t> q;
      for (auto it = obj->begin(); it != obj->end(); ++it) {
        // Null means "leave this one alone", while 0 is a real value:
        // {"assistant":0,"gamechat":null} passes on only assistant, with 0.
        if (it.value().is_null()) continue;
        // A fraction such as 1.5 is refused before SetQuota is called, so no part of the request
        // takes effect.
        if (!it.value().is_number_integer()) return Fail(BadRequest(it.key() + " 应为整数"));
        q[it.key()] = it.value().get<int64_t>();
      }
      if (auto st = svc->SetQuota(q); !st) return Fail(st.error());
      return ViewFor(*svc, c);
    };
    reg->Register(std::move(op));
  }
  {
    auto op = AIOp("ai.assistant.set", "修改局域网能否使用 AI 助手",
                   "局域网登录的设备能不能用应用内助手（默认开）。关掉后局域网打开的界面里没有助手"
                   "入口，也不能确认助手的提案。",
                   true, false);
    op.params = ops::Object({{"lan", ops::Boolean("局域网登录的设备可以用 AI 助手")}}, {"lan"});
    op.run = [svc](const Context&, const ops::Caller& c,
                   const ops::Args& args) -> Result<ops::Json> {
      auto obj = ParseObject(args);
      if (!obj) return Fail(obj.error());
      // A missing member reads as true, the default state of the switch. A member of another type
      // would make value() throw, so the boolean in the schema above has to hold.
      bool lan = obj->value("lan", true);
      // The argument is a plain boolean by now, so a failure here is reported as the program's
      // own, with 500.
      if (auto st = svc->SetLANAssistant(lan); !st) return Fail(Wrap("", st.error(), 500));
      return ViewFor(*svc, c);
    };
    reg->Register(std::move(op));
  }
  {
    auto op =
        AIOp("ai.prices.set", "修改 AI 自填单价",
             "自填单价（每百万 token，元或美元）：prices 整体替换，addPrices 按模型名添加或替换，"
             "removePrices 按模型名删除，依次生效。自填单价优先于公开价格。",
             true, false);
    op.params = ops::Object({
        {"prices", ops::Array(PriceSchema(), "整个自填单价列表").MaxLen(100)},
        {"addPrices", ops::Array(PriceSchema(), "要添加或替换的单价").MaxLen(100)},
        {"removePrices",
         ops::Array(ops::String("模型名").Len(1, 200), "要删除的模型名").MaxLen(100)},
    });
    op.run = [svc](const Context&, const ops::Caller& c,
                   const ops::Args& args) -> Result<ops::Json> {
      auto obj = ParseObject(args);
      if (!obj) return Fail(obj.error());
      // Carries up to three changes in one call, applied in the order replace, add, remove. A
      // model named in both addPrices and removePrices therefore ends up removed.
      ai::PricesPatch p;
      // Assigned only when an array was sent, so null does not replace the list.
      if (obj->contains("prices") && (*obj)["prices"].is_array())
        p.prices = PricesOf((*obj)["prices"]);
      // Needs no array check of its own, since PricesOf turns null into an empty list.
      if (obj->contains("addPrices")) p.add = PricesOf((*obj)["addPrices"]);
      if (obj->contains("removePrices") && (*obj)["removePrices"].is_array()) {
        for (const auto& m : (*obj)["removePrices"]) {
          // Entries that are not text are passed over instead of failing the whole call.
          if (m.is_string()) p.remove.push_back(m.get<std::string>());
        }
      }
      if (auto st = svc->PatchPrices(p); !st) return Fail(st.error());
      return ViewFor(*svc, c);
    };
    reg->Register(std::move(op));
  }
  {
    auto op = AIOp("ai.prices.refresh", "刷新 AI 公开价格",
                   "马上下载一次公开的模型价格表（通过 GitHub 下载镜像，不发送任何用户数据）。",
                   true, true);
    op.run = [svc](const Context& ctx, const ops::Caller& c,
                   const ops::Args&) -> Result<ops::Json> {
      if (auto st = svc->RefreshPrices(ctx); !st) {
        // Not being enabled is a state of this program, so that error keeps its status. Any other
        // failure of the download counts as one of the outside service and becomes 502, whatever
        // its code, which is broader than what Upstream does.
        if (st.error().Is(ai::code::kNotEnabled)) return Fail(st.error());
        Error e = st.error();
        e.status = 502;
        return Fail(e);
      }
      // Answers with the full view, which carries the state of the price data after the download.
      return ViewFor(*svc, c);
    };
    reg->Register(std::move(op));
  }
}

}  // namespace qv::catalog
