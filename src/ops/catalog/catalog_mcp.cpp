// The MCP service over the registry and its four settings operations. They are host-level (H):
// no AI caller can switch the interface or read its token, and all but the view are for a person
// at the host machine.
#include <unistd.h>

#include <cstdlib>

#include "base/json.h"
#include "app/datadir.h"
#include "assistant/redactor.h"
#include "assistant/service.h"
#include "mcp/service.h"
#include "ops/catalog/catalog.h"

namespace qv::catalog {

namespace {

constexpr const char* kLocalMsg = "MCP 接口的设置仅支持在本机修改";

ops::Op McpOp(std::string name, std::string title, std::string desc, bool local_only, bool no_log) {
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

}  // namespace

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

void McpOps(ops::Registry& reg, std::shared_ptr<mcp::Service> svc) {
  auto view = [svc](const Context&, const ops::Caller& c, const ops::Args&) -> Result<ops::Json> {
    return ops::Json(svc->Status(c.local));
  };
  {
    auto op = McpOp("mcp.get", "查看 MCP 接口",
                    "开关、接口地址、令牌是否已生成、本次启动以来连过的客户端、等确认的外部 AI "
                    "提案数。不含令牌。",
                    false, true);
    op.run = view;
    reg.Register(std::move(op));
  }
  {
    auto op = McpOp("mcp.set", "开关 MCP 接口",
                    "打开或关闭 MCP 接口。第一次打开时生成令牌；关闭时还没处理的外部 AI 提案作废。",
                    true, false);
    op.params = ops::Object({{"enabled", ops::Boolean("打开 MCP 接口")}}, {"enabled"});
    op.run = [svc, view](const Context& ctx, const ops::Caller& c,
                         const ops::Args& a) -> Result<ops::Json> {
      auto j = ParseJsonOrDiscarded(a.empty() ? "{}" : a);
      bool on = j.is_object() && j.value("enabled", false);
      if (auto st = svc->SetEnabled(on); !st) return Fail(Wrap("", st.error(), 500));
      return view(ctx, c, a);
    };
    reg.Register(std::move(op));
  }
  {
    auto op = McpOp("mcp.token.reset", "重置 MCP 令牌",
                    "换一个新令牌：HTTP 方式连的客户端要换成新令牌；stdio 方式（quarvane "
                    "-mcp）不用改。",
                    true, false);
    op.run = [svc, view](const Context& ctx, const ops::Caller& c,
                         const ops::Args& a) -> Result<ops::Json> {
      if (auto st = svc->ResetToken(); !st) return Fail(Wrap("", st.error(), 500));
      return view(ctx, c, a);
    };
    reg.Register(std::move(op));
  }
  {
    auto op = McpOp("mcp.config", "复制 MCP 配置",
                    "各家客户端的配置（含令牌明文和 quarvane 程序的路径），给本机的界面复制用。",
                    true, false);
    op.run = [svc](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
      auto c = svc->Config();
      if (!c) return Fail(c.error());
      return c->ToJson();
    };
    reg.Register(std::move(op));
  }
}

std::shared_ptr<mcp::Service> NewMCP(ops::Registry& reg, const std::string& token,
                                     tunnel::CredentialSource* tunnels, mcp::ToolSupport tools) {
  std::shared_ptr<assistant::Redactor> redactor = NewRedactor(token, tunnels);
  if (!tools.redact) {
    tools.redact = [redactor](std::string_view t) { return redactor->Text(t); };
  }
  if (!tools.format_result) {
    // The assistant's form: a long console tail keeps its newest lines, a text stays plain text.
    tools.format_result = [redactor](const ops::Json& v) {
      return assistant::FormatResult(redactor.get(), v);
    };
  }
  mcp::Options o;
  o.reg = &reg;
  o.dir = app::DataDir() / "mcp";
  o.keys = mcp::SecretKeyStore(app::DataDir() / "secrets.json");
  o.tools = std::move(tools);
  o.version = kVersion;
  o.exe = ExecutablePath();
  // An AI tool starts the bridge with an environment of its own: the snippets name the data
  // folder in use, and the folder of the sealing key when it was moved, so the bridge finds
  // this program and can open its token wherever it was started from.
  o.bridge_env.emplace_back("QUARVANE_DATA_DIR", app::DataDir().string());
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/')
    o.bridge_env.emplace_back("XDG_CONFIG_HOME", x);
  auto svc = mcp::Service::New(std::move(o));
  McpOps(reg, svc);
  return svc;
}

}  // namespace qv::catalog
