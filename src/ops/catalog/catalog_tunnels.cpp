// The tunnel operations (list, add, change, delete, start, stop) and the tunnel-platform account
// operations (connect, overview, sign-in and shop pages, create and import platform tunnels).
// Adding, changing and deleting tunnels store credentials and choose which local port is put on
// the internet, so like the account operations they are for a person at the host machine.
#include "ops/catalog/cat.h"
#include "tunnel/accounts.h"
#include "tunnel/tunnel.h"

namespace qv::catalog {

namespace {

// The document is serialised to text and wrapped as raw JSON, so the reply keeps the key order in
// which the ordered_json was filled. dump() throws on strings that are not valid UTF-8.
ops::Json Raw(const nlohmann::ordered_json& j) { return ops::RawJson(j.dump()); }

// Reply of the operations that have no data to return: a bare JSON string, not an object.
ops::Json OkText() { return ops::Json("ok"); }

// Shared by tunnel.add and tunnel.update. Each call builds a fresh map, so update can put its
// extra keys in without changing what add accepts. The port ranges start at 0, and in add a port
// of 0 is the same as one that was left out.
std::map<std::string, ops::Schema> TunnelFields() {
  return {
      {"provider", ops::String("服务商：openfrp、natfrp（樱花）、custom（自建 frps）")},
      {"name", ops::String("隧道名称")},
      {"credential",
       ops::String(
           "OpenFrp 用户密钥 / 樱花访问密钥 / 自建 frps 的 token（只写不读；修改时留空表示不变）")},
      {"proxyId", ops::String("OpenFrp、樱花的隧道 ID")},
      {"serverAddr", ops::String("自建 frps 的地址")},
      {"serverPort", ops::Integer("自建 frps 的端口（1–65535）").Range(0, 65535)},
      {"remotePort", ops::Integer("自建 frps 上的公网端口（1–65535）").Range(0, 65535)},
      {"localPort", ops::Integer("本地端口（MC 服务器端口），只有自建 frps 用；樱花、OpenFrp "
                                 "的端口在服务商后台填，这几项传了也不存")
                        .Range(0, 65535)},
      {"boundInstance", ops::String("绑定的实例名")},
      {"autoStart", ops::Boolean("绑定的实例启动时跟着启动")},
      {"purpose", ops::String("用途：game（默认）或 voice（给 Simple Voice Chat 用的 UDP "
                              "隧道，公网地址会自动写进绑定服务器的 voice_host）")},
      {"proto", ops::String("自定义 frps 的协议：tcp（默认）、udp（语音隧道用）")},
  };
}

// Used by delete, start and stop. The key has to stay the same as the one IdArgs reads.
ops::Schema IdSchema() {
  return ops::Object({{"id", ops::String("隧道编号（见 tunnel.list）")}}, {"id"});
}

struct IdArgs {
  std::string id;
  void Read(Fields& f) { f.Get("id", id); }
};

// A changing operation cannot run while the tunnel file is unreadable: that is bad input of the
// moment (400), while the listing answers 503.
Error ChangeErr(Error e) {
  // Both conditions must hold. An unreadable file reported as 503 becomes 400, while a 409 or 404
  // passes through unchanged for the caller to map.
  if (e.Is(tunnel::kLoadError) && e.status == 503) e.status = 400;
  return e;
}

// Finds one tunnel by scanning the manager's list, for the start and stop previews. The load check
// comes first, so that an unreadable file is reported as such and not as a tunnel that doesn't
// exist.
Result<tunnel::TunnelStatus> TunnelState(tunnel::Manager& m, const std::string& id) {
  if (auto st = m.LoadErr(); !st) {
    Error e = st.error();
    // Whatever status the load error carried, a read answers 503. ChangeErr is left out here
    // because a preview changes nothing.
    e.status = 503;
    return Fail(std::move(e));
  }
  for (auto& s : m.List()) {
    if (s.id == id) return s;
  }
  return Fail(NotFound("隧道不存在"));
}

}  // namespace

// Registers nothing when there is no tunnel manager. The handlers capture the raw pointer m, so
// the manager has to outlive the registered operations.
void Cat::TunnelOps() {
  tunnel::Manager* m = env.tunnels;
  if (!m) return;
  // A port of 0 or below is not passed on, which leaves the manager's guard port as it was.
  if (env.port > 0) m->SetGuardPort(env.port);

  {
    ops::Op op;
    op.name = "tunnel.list";
    op.title = "查看隧道";
    op.desc =
        "隧道的配置和状态（不含凭据）：服务商、绑定的服务器、公网地址、是否在运行、上次失败的原因"
        "（启动失败、跟随启动失败、frpc "
        "报错或意外退出；隧道跑起来后清空）。隧道配置文件在但读不出来"
        "（被别的程序占着或内容坏了）时报错，而不是给一个空列表；读出来之前不能添加、修改、删除或启"
        "动隧道。";
    op.level = ops::Level::R;
    op.params = ops::Object({});
    op.run = [m](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
      // Checked before listing, so that a client can tell "no tunnels" from "the tunnels could not
      // be read".
      if (auto st = m->LoadErr(); !st) {
        Error e = st.error();
        e.status = 503;
        return Fail(std::move(e));
      }
      // Created as an array explicitly: a default-constructed value would be null, and having no
      // tunnels must give [].
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& s : m->List()) out.push_back(tunnel::ToJson(s));
      return Raw(out);
    };
    // op is moved from here, so everything has to be set on it before this call. Each operation
    // sits in its own block with its own op.
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "tunnel.add";
    op.title = "新增隧道";
    op.level = ops::Level::H;
    op.local_only = true;
    op.params = ops::Object(TunnelFields());
    op.run = [m](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
      auto obj = ParseObject(args);
      if (!obj) return Fail(obj.error());
      // The patch holds an optional for each field, so "not sent" stays distinct from "sent
      // empty". Update needs that difference; add flattens it below.
      auto p = tunnel::PatchFromJson(*obj);
      if (!p) return Fail(p.error());
      tunnel::Tunnel t;
      // Missing fields become "", 0 or false and are not rejected here. A request with just the
      // name "a" reaches Add with an empty provider and all ports 0, so any check on required
      // values has to happen in Add.
      t.provider = p->provider.value_or("");
      t.name = p->name.value_or("");
      t.credential = p->credential.value_or("");
      t.proxy_id = p->proxy_id.value_or("");
      t.server_addr = p->server_addr.value_or("");
      t.server_port = p->server_port.value_or(0);
      t.remote_port = p->remote_port.value_or(0);
      t.local_port = p->local_port.value_or(0);
      t.bound = p->bound.value_or("");
      t.auto_start = p->auto_start.value_or(false);
      t.purpose = p->purpose.value_or("");
      t.proto = p->proto.value_or("");
      auto added = m->Add(std::move(t));
      if (!added) return Fail(ChangeErr(added.error()));
      // t was moved into Add, so the reply is built from the record that Add returned.
      return Raw(tunnel::ToJson(*added));
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "tunnel.update";
    op.title = "修改隧道";
    op.desc =
        "只改传了的项，隧道运行时不能改。credential 不传或留空表示不变，clearCredential "
        "删掉存着的凭据；公网地址是隧道运行时记下的，这里改不了。";
    op.level = ops::Level::H;
    op.local_only = true;
    // A local copy of the shared fields; id and clearCredential exist for update alone.
    auto fields = TunnelFields();
    fields["id"] = ops::String("隧道编号");
    fields["clearCredential"] = ops::Boolean(
        "删掉存着的凭据，之后启动不带凭据（只有自定义 frps 能这样；这时 credential 要留空）");
    op.params = ops::Object(std::move(fields), {"id"});
    op.run = [m](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
      auto obj = ParseObject(args);
      if (!obj) return Fail(obj.error());
      auto p = tunnel::PatchFromJson(*obj);
      if (!p) return Fail(p.error());
      // An absent id gives an empty string. value() converts to the type of its default, so an id
      // that is present has to be a string.
      std::string id = obj->value("id", "");
      // Only a JSON true counts. A missing key, null, 1 or the string "true" all leave the
      // credential alone, and the type test before get<bool>() keeps a wrong type from throwing.
      bool clear = obj->contains("clearCredential") && (*obj)["clearCredential"].is_boolean() &&
                   (*obj)["clearCredential"].get<bool>();
      // The clear flag and the patch go to the manager in one call, so it sees both together and
      // can judge a request that clears the credential and also sends a new one.
      if (auto st = m->PatchOpt(id, clear, *p); !st) {
        Error e = ChangeErr(st.error());
        // An unknown id is bad input for an operation, so 404 becomes 400. A 409 keeps its status
        // here, unlike in start and stop.
        if (e.status == 404) e.status = 400;
        return Fail(std::move(e));
      }
      return OkText();
    };
    reg->Register(std::move(op));
  }
  {
    ops::Op op;
    op.name = "tunnel.delete";
    op.title = "删除隧道";
    op.level = ops::Level::H;
    op.local_only = true;
    op.params = IdSchema();
    op.run = [m](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<IdArgs>(args);
      if (!a) return Fail(a.error());
      if (auto st = m->Delete(a->id); !st) {
        Error e = ChangeErr(st.error());
        // Same mapping as in update: 404 turns into 400 and other statuses stay as ChangeErr left
        // them.
        if (e.status == 404) e.status = 400;
        return Fail(std::move(e));
      }
      return OkText();
    };
    reg->Register(std::move(op));
  }
  // Holds what differs between start and stop, so both share one body. summary is a format string
  // with exactly one {} for the tunnel name, and start picks the manager call. The pointers are
  // copied into handlers that live on, so they must point to string literals.
  struct Row {
    const char* name;
    const char* title;
    const char* desc;
    ops::Level level;
    const char* summary;
    const char* warning;
    bool start;
  };
  // The rows are temporaries that end with the loop, while the handlers are called later. That is
  // why the lambdas below capture row by value; a reference would dangle.
  for (const Row& row :
       {Row{"tunnel.start", "启动隧道", "启动这条隧道的 frpc，公网地址稍后显示在隧道列表里。",
            ops::Level::W, "启动隧道「{}」", "", true},
        Row{"tunnel.stop", "停止隧道", "", ops::Level::D, "停止隧道「{}」",
            "通过这条隧道连进来的玩家会掉线", false}}) {
    ops::Op op;
    op.name = row.name;
    op.title = row.title;
    op.desc = row.desc;
    op.level = row.level;
    op.params = IdSchema();
    // Describes the action without performing it. A missing tunnel or an unreadable file already
    // fails here, before anything is started or stopped.
    op.preview = [m, row](const Context&, const ops::Caller&,
                          const ops::Args& args) -> Result<std::optional<ops::Plan>> {
      auto a = Bind<IdArgs>(args);
      if (!a) return Fail(a.error());
      auto s = TunnelState(*m, a->id);
      if (!s) return Fail(s.error());
      ops::Plan plan;
      // The format string comes from the row and is not a compile-time constant, so fmt needs
      // runtime() to accept it. For a tunnel named "smp", the start row gives 启动隧道「smp」.
      plan.summary = fmt::format(fmt::runtime(row.summary), s->name);
      plan.warning = row.warning;
      // Records the running state the plan was made against, as the text "true" or "false".
      plan.pre = {{"隧道状态", s->running ? "true" : "false"}};
      return plan;
    };
    op.run = [m, row](const Context&, const ops::Caller&,
                      const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<IdArgs>(args);
      if (!a) return Fail(a.error());
      // The id goes straight to the manager, without looking the tunnel up again through
      // TunnelState, so the manager's own error decides the outcome if things changed since the
      // preview.
      auto st = row.start ? m->Start(a->id) : m->Stop(a->id);
      if (!st) {
        Error e = ChangeErr(st.error());
        // Here a conflict is folded into 400 along with an unknown id, so a caller can't tell the
        // two apart by status and has to read the error itself.
        if (e.status == 404 || e.status == 409) e.status = 400;
        return Fail(std::move(e));
      }
      return OkText();
    };
    reg->Register(std::move(op));
  }
}

// Depends on env.accounts alone, so these operations can be registered even when the tunnel
// manager is absent, and the other way round. The handlers keep the raw pointer acc, which must
// outlive them.
void Cat::AccountOps() {
  tunnel::Accounts* acc = env.accounts;
  if (!acc) return;
  // Passed on unconditionally, including 0, unlike the guarded call in TunnelOps.
  acc->SetGuardPort(env.port);

  // Sets the parts common to the account operations, all at level H; the caller adds params and
  // run. The two flags are adjacent bools, so swapping them compiles silently: (true, false) means
  // host machine only and logged, (false, true) the reverse.
  auto make = [](const char* name, const char* title, bool local_only, bool no_log) {
    ops::Op op;
    op.name = name;
    op.title = title;
    op.level = ops::Level::H;
    op.local_only = local_only;
    op.no_log = no_log;
    return op;
  };
  auto provider = [] { return ops::String("穿透平台：openfrp、natfrp（樱花）"); };
  // Captures provider by reference, so it is valid only while this function runs. It is used to
  // build schemas during registration and must not be captured by a run handler.
  auto provider_only = [&] { return ops::Object({{"provider", provider()}}, {"provider"}); };
  // Shared by disconnect, overview, sign and purchase. The platform name is not checked here; the
  // schema only requires the key, and the value goes to Accounts as sent.
  struct ProviderArgs {
    std::string provider;
    void Read(Fields& f) { f.Get("provider", provider); }
  };
  // Shared by poll and cancel; id is the one the login operation returned.
  struct LoginArgs {
    std::string id;
    void Read(Fields& f) { f.Get("id", id); }
  };

  {
    auto op = make("tunnel.account.status", "查看穿透账户连接状态", false, true);
    op.desc =
        "是否已保存 OpenFrp 授权和 SakuraFrp 访问密钥（从不返回明文），以及调用者是否在运行 "
        "Quarvane "
        "的这台电脑上（局域网打开的页面只能看）。";
    op.params = ops::Object({});
    op.run = [acc](const Context&, const ops::Caller& c, const ops::Args&) -> Result<ops::Json> {
      // Callers on other machines may ask for the status too, so whether this caller is local is
      // passed in to be reported to them.
      return Raw(tunnel::ToJson(acc->Status(c.local)));
    };
    reg->Register(std::move(op));
  }
  {
    auto op = make("tunnel.account.openfrp.login", "开始 OpenFrp 远程授权", true, false);
    op.desc = "生成授权链接，用户在浏览器完成授权后轮询拿 Authorization。";
    op.params = ops::Object({});
    op.run = [acc](const Context& ctx, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
      // First step of the sign-in: the user opens the url in a browser, and the client keeps the
      // id to pass to poll until the result arrives, or to cancel.
      auto r = acc->BeginOpenFrpLogin(ctx);
      if (!r) return Fail(r.error());
      return ops::Json{{"id", r->first}, {"url", r->second}};
    };
    reg->Register(std::move(op));
  }
  {
    auto op = make("tunnel.account.openfrp.poll", "轮询 OpenFrp 授权结果", true, true);
    op.params = ops::Object({{"id", ops::String("BeginOpenFrpLogin 返回的 request UUID")}}, {"id"});
    op.run = [acc](const Context& ctx, const ops::Caller&,
                   const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<LoginArgs>(args);
      if (!a) return Fail(a.error());
      // Trimmed here and in cancel alike, so that an id with stray spaces around it still names
      // the same sign-in in both.
      auto r = acc->PollOpenFrpLogin(ctx, Trim(a->id));
      if (!r) return Fail(r.error());
      // A failed poll is returned as an error above, so the pending value is only ever seen after
      // a poll that itself succeeded.
      return ops::Json{{"pending", *r}};
    };
    reg->Register(std::move(op));
  }
  {
    auto op = make("tunnel.account.openfrp.cancel", "取消 OpenFrp 远程授权", true, true);
    op.desc = "用户点了「取消等待」：这次授权作废，之后即使在途的轮询拿到授权也不保存。";
    op.params = ops::Object({{"id", ops::String("BeginOpenFrpLogin 返回的 request UUID")}}, {"id"});
    op.run = [acc](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<LoginArgs>(args);
      if (!a) return Fail(a.error());
      // There is no error path after the arguments are read: the outcome of the cancellation is
      // reported as a value, not as a failure.
      return ops::Json{{"cancelled", acc->CancelOpenFrpLogin(Trim(a->id))}};
    };
    reg->Register(std::move(op));
  }
  {
    auto op = make("tunnel.account.natfrp.connect", "连接 SakuraFrp 账户", true, false);
    op.desc = "校验并保存 SakuraFrp 访问密钥。";
    op.params = ops::Object({{"token", ops::String("SakuraFrp 访问密钥（只写不读）")}}, {"token"});
    struct TokenArgs {
      std::string token;
      void Read(Fields& f) { f.Get("token", token); }
    };
    op.run = [acc](const Context& ctx, const ops::Caller&,
                   const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<TokenArgs>(args);
      if (!a) return Fail(a.error());
      auto r = acc->ConnectSakura(ctx, a->token);
      if (!r) return Fail(r.error());
      return Raw(tunnel::ToJson(*r));
    };
    reg->Register(std::move(op));
  }
  {
    auto op = make("tunnel.account.disconnect", "断开穿透账户", true, false);
    op.params = provider_only();
    op.run = [acc](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<ProviderArgs>(args);
      if (!a) return Fail(a.error());
      if (auto st = acc->Disconnect(a->provider); !st) return Fail(st.error());
      return OkText();
    };
    reg->Register(std::move(op));
  }
  {
    auto op = make("tunnel.account.overview", "查看穿透账户概览", true, true);
    // The only account operation that sets its own message for callers who are not at the host
    // machine.
    op.local_msg = "穿透平台账户只能在运行 Quarvane 的这台电脑上操作";
    op.desc =
        "账户信息、可用节点、平台上的隧道列表（不含 frpc "
        "密钥明文）。会用本机保存的凭据向平台发请求，"
        "结果缓存 30 秒。";
    op.params = provider_only();
    op.run = [acc](const Context& ctx, const ops::Caller&,
                   const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<ProviderArgs>(args);
      if (!a) return Fail(a.error());
      auto r = acc->Overview(ctx, a->provider);
      if (!r) return Fail(r.error());
      return Raw(tunnel::ToJson(*r));
    };
    reg->Register(std::move(op));
  }
  {
    auto op = make("tunnel.account.sign", "签到入口", false, true);
    op.desc =
        "返回平台官方签到页的地址，用户在浏览器里签到；不代发签到请求：OpenFrp "
        "要在控制台做人机验证、"
        "不许自动签到，SakuraFrp 只认它官网自己的登录状态。";
    op.params = provider_only();
    op.run = [acc](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<ProviderArgs>(args);
      if (!a) return Fail(a.error());
      // Only looks up where to send the user. No Context is passed, as with purchase, and neither
      // operation is restricted to the host machine.
      auto r = acc->Sign(a->provider);
      if (!r) return Fail(r.error());
      return Raw(tunnel::ToJson(*r));
    };
    reg->Register(std::move(op));
  }
  {
    auto op = make("tunnel.account.purchase", "查看购买入口", false, true);
    op.desc = "返回官方商店/充值页 URL，供前端打开；不代下单。";
    op.params = provider_only();
    op.run = [acc](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<ProviderArgs>(args);
      if (!a) return Fail(a.error());
      auto r = acc->PurchaseOptions(a->provider);
      if (!r) return Fail(r.error());
      return Raw(tunnel::ToJson(*r));
    };
    reg->Register(std::move(op));
  }
  {
    auto op = make("tunnel.account.create", "在穿透平台创建隧道并导入", true, false);
    // localPort is required and starts at 1, whereas remotePort is optional and may be 0. Leaving
    // it out and sending 0 come to the same thing, because CreateArgs starts it at 0.
    op.params = ops::Object(
        {{"provider", provider()},
         {"name", ops::String("隧道名称")},
         {"nodeId", ops::Integer("节点编号")},
         {"type", ops::String("tcp 或 udp")},
         {"localPort", ops::Integer("本地端口（1–65535）").Range(1, 65535)},
         {"remotePort", ops::Integer("公网端口（OpenFrp 必填；Sakura 可选）").Range(0, 65535)},
         {"boundInstance", ops::String("绑定的实例名")},
         {"autoStart", ops::Boolean("实例启动时跟随启动")},
         {"purpose", ops::String("用途：game 或 voice")},
         {"publicServer",
          ops::Boolean("樱花：是否公开游戏服务器（只能用名称含「多线」或带公开游戏标记的节点）")}},
        {"provider", "name", "nodeId", "type", "localPort"});
    struct CreateArgs {
      tunnel::AccountTunnelOptions o;
      void Read(Fields& f) {
        // The numbers are read into 64-bit locals first and then assigned, so the reader doesn't
        // depend on the integer types in the options struct. A key that is not sent leaves 0.
        int64_t node = 0, local = 0, remote = 0;
        f.Get("provider", o.provider);
        f.Get("name", o.name);
        f.Get("nodeId", node);
        f.Get("type", o.type);
        f.Get("localPort", local);
        f.Get("remotePort", remote);
        f.Get("boundInstance", o.bound);
        f.Get("autoStart", o.auto_start);
        f.Get("purpose", o.purpose);
        f.Get("publicServer", o.public_server);
        o.node_id = node;
        o.local_port = local;
        o.remote_port = remote;
      }
    };
    op.run = [acc](const Context& ctx, const ops::Caller&,
                   const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<CreateArgs>(args);
      if (!a) return Fail(a.error());
      // One call covers both creating the tunnel on the platform and importing it, and the reply
      // is built from its result.
      auto r = acc->CreateTunnel(ctx, a->o);
      if (!r) return Fail(r.error());
      return Raw(tunnel::ToJson(*r));
    };
    reg->Register(std::move(op));
  }
  {
    auto op = make("tunnel.account.import", "从穿透平台导入已有隧道", true, false);
    // Just the platform and its tunnel id are required; name, type and ports are not parameters
    // here, unlike in create.
    op.params = ops::Object({{"provider", provider()},
                             {"proxyId", ops::String("平台上的隧道编号")},
                             {"boundInstance", ops::String("绑定的实例名")},
                             {"autoStart", ops::Boolean("实例启动时跟随启动")},
                             {"purpose", ops::String("用途：game 或 voice")}},
                            {"provider", "proxyId"});
    struct ImportArgs {
      // Read fills the options struct directly, so a key that is not sent leaves that member as
      // the struct initialised it. A new parameter has to be added both to the schema above and to
      // Read.
      tunnel::AccountTunnelImport o;
      void Read(Fields& f) {
        f.Get("provider", o.provider);
        f.Get("proxyId", o.proxy_id);
        f.Get("boundInstance", o.bound);
        f.Get("autoStart", o.auto_start);
        f.Get("purpose", o.purpose);
      }
    };
    op.run = [acc](const Context& ctx, const ops::Caller&,
                   const ops::Args& args) -> Result<ops::Json> {
      auto a = Bind<ImportArgs>(args);
      if (!a) return Fail(a.error());
      auto r = acc->ImportTunnel(ctx, a->o);
      if (!r) return Fail(r.error());
      return Raw(tunnel::ToJson(*r));
    };
    reg->Register(std::move(op));
  }
}

}  // namespace qv::catalog
