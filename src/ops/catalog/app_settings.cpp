#include "ops/catalog/app_settings.h"

#include <algorithm>

#include "ops/catalog/app_util.h"
#include "ops/catalog/bind.h"

namespace qv::catalog {

namespace {

using nlohmann::json;

// A string setting kept trimmed in this field.
auto SameText(std::string app::Config::*field) {
  return [field](const json& v, const SettingsNow& now) {
    return v.is_string() && Trim(v.get<std::string>()) == now.config.*field;
  };
}
auto SameFlag(bool app::Config::*field) {
  return [field](const json& v, const SettingsNow& now) {
    return v.is_boolean() && v.get<bool>() == now.config.*field;
  };
}

std::vector<Setting> Declare() {
  std::vector<Setting> s;
  auto anywhere = [&](std::string key, ops::Schema schema, std::vector<std::string> stored) {
    s.push_back({std::move(key), std::move(schema), true, std::move(stored), {}, {}});
  };
  auto here = [&](std::string key, ops::Schema schema, std::vector<std::string> stored,
                  std::string refusal, decltype(Setting::same) same) {
    s.push_back({std::move(key), std::move(schema), false, std::move(stored), std::move(refusal),
                 std::move(same)});
  };
  anywhere("source",
           ops::String("下载源：auto（国内镜像优先）、mirror（只用国内镜像）、official（只用官方源）"),
           {"source"});
  // The owner's key, used for their account: a LAN session could only replace or clear it.
  here("cfApiKey", ops::String("CurseForge API Key（只写不读；空串清除；仅本机）"), {"cfApiKey"},
       "CurseForge API Key 只能在这台电脑上修改", nullptr);
  // Every event goes to this address from this computer: set from the LAN it could make the
  // program post to services that listen only here, or send the events anywhere. A LAN page is
  // shown it masked and may send back what it was shown.
  here("webhookUrl", ops::String("事件推送地址，以 http(s):// 开头；空串关闭（仅本机）"),
       {"webhookUrl"}, "Webhook 地址只能在这台电脑上修改",
       [](const json& v, const SettingsNow& now) {
         if (!v.is_string()) return false;
         std::string t = Trim(v.get<std::string>());
         return t == now.config.webhook_url || t == MaskWebhook(now.config.webhook_url);
       });
  // It decides which program an update runs on this computer.
  here("updateRepo", ops::String("检查更新用的 GitHub 仓库，如 user/Quarvane（仅本机）"),
       {"updateRepo"}, "更新来源只能在本机修改", SameText(&app::Config::update_repo));
  anywhere("checkUpdateOnStart", ops::Boolean("启动时在后台检查一次更新"), {"checkUpdateOnStart"});
  anywhere("updateChannel",
           ops::String("更新渠道：stable（稳定版，只收正式版）、latest（最新版，包括测试版）")
               .OneOf({"stable", "latest"}),
           {"updateChannel"});
  // Folders of this computer that servers and backups are written into.
  here("serversDir", ops::String("新实例的默认存放目录（仅本机；空串恢复默认）"), {"serversDir"},
       "存放文件夹仅支持在本机修改", SameText(&app::Config::servers_dir));
  here("backupsDir", ops::String("备份目录（仅本机；空串恢复默认）"), {"backupsDir"},
       "存放文件夹仅支持在本机修改", SameText(&app::Config::backups_dir));
  anywhere("backupKeep", ops::Integer("每个实例保留的备份份数，1–1000"), {"backupKeep"});
  anywhere("onboarded", ops::Boolean("首次运行的引导已完成"), {"onboarded"});
  // The agreement is the owner's to give.
  here("tosAccepted", ops::Boolean("已同意用户协议与免责声明（仅本机）"), {"tosAccepted"},
       "用户协议只能在这台电脑上同意", SameFlag(&app::Config::tos_accepted));
  anywhere("minimizeToTray", ops::Boolean("关窗时最小化到托盘"), {"minimizeToTray"});
  // It writes the login entry of this computer's user.
  here("autoStart", ops::Boolean("开机自动启动（仅本机）"), {}, "开机自启只能在这台电脑上设置",
       [](const json& v, const SettingsNow& now) {
         return v.is_boolean() && v.get<bool>() == now.auto_start;
       });
  // Who may come in from the LAN at all: a LAN session that could turn these would lock the
  // owner's other devices out, or keep itself in. A password sent is a change whatever it is.
  here("listenLan", ops::Boolean("允许局域网访问（要先设访问密码，重启生效；仅本机）"),
       {"listenLan"}, "局域网访问只能在这台电脑上打开或关闭", SameFlag(&app::Config::listen_lan));
  here("lanPassword", ops::String("局域网访问密码（只写不读；仅本机）"), {"accessPasswordHash"},
       "局域网访问密码只能在这台电脑上修改",
       [](const json& v, const SettingsNow&) { return v.is_string() && v.get<std::string>().empty(); });
  anywhere("chromeColor", ops::String("界面标题栏底色 #rrggbb；空串清除"), {"chromeColor"});
  return s;
}

}  // namespace

const std::vector<Setting>& AppSettings() {
  static const std::vector<Setting> settings = Declare();
  return settings;
}

const std::vector<std::string>& KeptByProgram() {
  static const std::vector<std::string> keys = {"trayHinted", "roots", "backupRoots",
                                                "instanceDirs", "trustedHosts"};
  return keys;
}

std::vector<std::string> LanSettings() {
  std::vector<std::string> out;
  for (const auto& s : AppSettings()) {
    if (s.lan) out.push_back(s.key);
  }
  return out;
}

ops::Schema AppSettingsSchema() {
  std::map<std::string, ops::Schema> props;
  for (const auto& s : AppSettings()) props.emplace(s.key, s.schema);
  return ops::Object(std::move(props));
}

Status LanMayChange(const nlohmann::json& args, const SettingsNow& now) {
  if (!args.is_object()) return Ok();
  const auto& all = AppSettings();
  for (const auto& s : all) {
    auto it = args.find(s.key);
    if (s.lan || it == args.end() || it->is_null()) continue;
    if (!s.same || !s.same(*it, now)) return Fail(Error(403, s.refusal));
  }
  // A key nobody declared is nobody's to change from afar.
  for (auto it = args.begin(); it != args.end(); ++it) {
    bool declared = std::any_of(all.begin(), all.end(), [&](const Setting& s) { return s.key == it.key(); });
    if (!declared && !it->is_null()) return Fail(Error(403, "这项设置只能在这台电脑上修改"));
  }
  return Ok();
}

}  // namespace qv::catalog
