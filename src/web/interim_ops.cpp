/*
 * Builds two operations, one reporting the version, port and LAN state and one calling the
 * shutdown callback, and moves each into the registry.
 */
#include "web/interim_ops.h"

namespace qv::web {

void RegisterInterimOps(ops::Registry& reg, InterimInfo info) {
  ops::Op app_info;
  app_info.name = "app.info";
  app_info.title = "程序信息";
  app_info.desc = "查看 Quarvane 的版本和运行信息";
  app_info.level = ops::Level::R;
  // The capture copies info, so port and lanActive stay as they were at registration.
  app_info.run = [info](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    return ops::Json{{"version", "3.2.2"}, {"port", info.port}, {"lanActive", info.lan_active}};
  };
  reg.Register(std::move(app_info));

  ops::Op shutdown;
  shutdown.name = "app.shutdown";
  shutdown.title = "退出 Quarvane";
  shutdown.desc = "停止所有服务器与隧道并退出程序";
  shutdown.level = ops::Level::H;
  shutdown.run = [info](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    // Calling an empty std::function throws, so without a callback the operation just returns
    // null.
    if (info.shutdown) info.shutdown();
    return ops::Json(nullptr);
  };
  reg.Register(std::move(shutdown));
}

}  // namespace qv::web
