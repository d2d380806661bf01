// Operations on the program itself and the host's desktop: information, global settings,
// quitting and opening a folder on the host.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>

#include <crypt.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <algorithm>

#include "app/config.h"
#include "autostart/autostart.h"
#include "base/json.h"
#include "hostdlg/hostdlg.h"
#include "inst/manager.h"
#include "java/scan.h"
#include "update/update.h"
#include "app/datadir.h"
#include "app/machine.h"
#include "app/trust.h"
#include "atomicfile/fault.h"
#include "base/log.h"
#include "ops/catalog/app_settings.h"
#include "ops/catalog/app_util.h"
#include "ops/catalog/cat.h"
#include "platform/process.h"
#include "tasks/task.h"

extern char** environ;

namespace qv::catalog {

namespace {

struct ConfigPatch {
  std::optional<std::string> source, cf_api_key, webhook_url, update_repo;
  std::optional<bool> check_update_on_start;
  std::optional<std::string> update_channel, servers_dir, backups_dir;
  std::optional<int64_t> backup_keep;
  std::optional<bool> onboarded, tos_accepted, minimize_to_tray, auto_start, listen_lan;
  std::optional<std::string> lan_password, chrome_color;

  void Read(Fields& f) {
    f.Get("source", source);
    f.Get("cfApiKey", cf_api_key);
    f.Get("webhookUrl", webhook_url);
    f.Get("updateRepo", update_repo);
    f.Get("checkUpdateOnStart", check_update_on_start);
    f.Get("updateChannel", update_channel);
    f.Get("serversDir", servers_dir);
    f.Get("backupsDir", backups_dir);
    f.Get("backupKeep", backup_keep);
    f.Get("onboarded", onboarded);
    f.Get("tosAccepted", tos_accepted);
    f.Get("minimizeToTray", minimize_to_tray);
    f.Get("autoStart", auto_start);
    f.Get("listenLan", listen_lan);
    f.Get("lanPassword", lan_password);
    f.Get("chromeColor", chrome_color);
  }
};

struct PathArgs {
  std::string path;
  void Read(Fields& f) { f.Get("path", path); }
};

Result<std::string> BcryptHash(const std::string& password) {
  // bcrypt reads 72 bytes at most; a longer password would be cut without a word.
  if (password.size() > 72) {
    return Fail(Wrap("密码不可用（最长 72 字节）: ",
                     BadRequest(fmt::format("密码有 {} 字节", password.size())), 400));
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting)) {
    return Fail(Wrap("密码不可用（最长 72 字节）: ", Internal("生成密码哈希失败"), 400));
  }
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting, data.get());
  if (!out || out[0] == '*') {
    return Fail(Wrap("密码不可用（最长 72 字节）: ", Internal("生成密码哈希失败"), 400));
  }
  return std::string(out);
}

Status MakeFolder(const std::string& dir, const char* prefix, std::string_view what,
                  app::Depth depth) {
  // What the place is decides before any rule about who owns it: no command can mend it.
  if (auto place = atomicfile::SystemPlace(dir)) return Fail(Wrap(prefix, *place, 400));
  // Checked before anything is made in it, and once more as made.
  constexpr std::string_view kNotChosen = "没有换成它";
  if (auto st = app::CheckKept(what, dir, kNotChosen, depth); !st) return st;
  std::error_code ec;
  // One the person already has keeps its mode; one made here is theirs alone.
  const bool made = std::filesystem::create_directories(dir, ec);
  if (!ec && made) std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return Fail(Wrap(prefix, atomicfile::FolderFault(ec.value(), dir), 400));
  return app::CheckKept(what, dir, kNotChosen, depth);
}

}  // namespace

std::string MaskWebhook(std::string_view address) {
  if (address.empty()) return "";
  auto u = ParseURL(address);
  if (!u || u->scheme.empty() || u->host.empty()) return "***";
  return u->scheme + "://" + u->hostport + "/***";
}

bool WebhookURLOK(std::string_view address) {
  auto u = ParseURL(address);
  return u && !u->host.empty();
}

std::optional<URLParts> ParseURL(std::string_view s) {
  auto p = s.find("://");
  if (p == std::string_view::npos || p == 0) return std::nullopt;
  URLParts u;
  u.scheme = std::string(s.substr(0, p));
  for (char c : u.scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = s.substr(p + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  for (char c : auth) {
    if (static_cast<unsigned char>(c) <= ' ') return std::nullopt;
  }
  u.hostport = std::string(auth);
  std::string_view host = auth;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  u.host = std::string(host);
  return u;
}

std::vector<std::string> LocalIPs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      const uint8_t* b = in6->sin6_addr.s6_addr + 12;
      if (b[0] == 127) continue;
      inet_ntop(AF_INET, b, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

ops::Json PublicConfig(const ops::Caller& caller) {
  app::Config c = app::GetConfig();
  c.access_password_hash.clear();
  c.cf_api_key.clear();
  if (!caller.local) c.webhook_url = MaskWebhook(c.webhook_url);
  return ParseJsonOrDiscarded<ops::Json>(app::EncodeConfig(c));
}

bool Cat::GaveOut(const std::string& path) const {
  if (!env.tasks) return false;
  for (const auto& t : env.tasks->List()) {
    if (t.ended && t.error.empty() && !t.cancelled && !t.result.empty() &&
        app::CleanPath(t.result) == path) {
      return true;
    }
  }
  return false;
}

void Cat::AppOps() {
  auto self = shared_from_this();

  ops::Op info;
  info.name = "app.info";
  info.title = "查看程序信息";
  info.desc =
      "Quarvane 的版本、本机内存总量和可用量、实际监听端口、实例和备份的存放目录、全局配置（不含任何密钥）、"
      "本机的局域网 IP、局域网访问这次启动是否已生效。";
  info.level = ops::Level::R;
  info.run = [self](const Context&, const ops::Caller& caller, const ops::Args&) -> Result<ops::Json> {
    app::Config cfg = app::GetConfig();
    auto cf = app::CFKeyState();
    ops::Json out;
    out["version"] = kVersion;
    out["os"] = app::OSVersion();
    out["base"] = app::DataDir().string();
    out["ramMb"] = app::TotalRAMMB();
    out["availRamMb"] = app::AvailRAMMB();
    out["port"] = self->env.port;
    out["serversRoot"] = app::ServersRoot();
    out["backupsRoot"] = app::BackupsRoot();
    // Folders of servers that could not be read at start: their servers are missing.
    if (self->env.mgr) {
      ops::Json places = ops::Json::array();
      for (const auto& p : self->env.mgr->UnreadablePlaces()) {
        // The servers listed from it as unavailable, and whether the person may forget it.
        places.push_back({{"path", p.path}, {"reason", p.reason}, {"servers", p.servers}, {"own", p.own}});
      }
      if (!places.empty()) out["unreadableRoots"] = std::move(places);
      if (auto aside = self->env.mgr->SeenAside(); !aside.empty()) out["serversSeenAside"] = aside;
    }
    // The Java list could not be read: the Javas it named may be missing from every choice of
    // Java, so it is told on every page, like the settings file.
    if (auto aside = java::CacheAside()) out["javasAside"] = *aside;
    out["config"] = PublicConfig(caller);
    out["local"] = caller.local;
    out["lanSet"] = !cfg.access_password_hash.empty();
    out["lanActive"] = self->env.lan_listening;
    out["cfKeySet"] = cf.set;
    out["cfKeyBroken"] = cf.broken;
    out["updateChannel"] = app::UpdateChannel();
    out["autoStart"] = autostart::Enabled();
    out["ips"] = LocalIPs();
    // The page offers a LAN session only these settings.
    out["lanSettings"] = LanSettings();
    // Others may change the data folder: the page says so for as long as it lasts.
    if (const auto& warning = app::DataDirWarning(); !warning.empty()) {
      out["dataDirWarning"] = warning;
    }
    // A config.json that could not be read this start: the page says what was kept and lost.
    if (auto aside = app::ConfigSetAside()) {
      out["configAside"] = {{"file", aside->kept.filename().string()},
                            {"reason", aside->reason},
                            {"message", aside->message}};
    }
    return out;
  };
  reg->Register(std::move(info));

  ops::Op set;
  set.name = "app.config.set";
  set.title = "修改全局设置";
  set.desc = "只更新传了的键。标着「仅本机」的设置只能在这台电脑上改，别的设备只能把现在的值原样传回。";
  set.level = ops::Level::H;
  set.params = AppSettingsSchema();
  set.run = [self](const Context&, const ops::Caller& caller, const ops::Args& args) -> Result<ops::Json> {
    auto sent = ParseObject(args);
    if (!sent) return Fail(sent.error());
    if (!caller.local) {
      if (auto st = LanMayChange(*sent, {app::GetConfig(), autostart::Enabled()}); !st) {
        return Fail(st.error());
      }
      // What came back as it is is not acted on at all: no folder made, no entry written, and
      // nothing changed by the owner meanwhile is put back.
      for (const auto& s : AppSettings()) {
        if (!s.lan) sent->erase(s.key);
      }
    }
    auto p = Bind<ConfigPatch>(sent->dump());
    if (!p) return Fail(p.error());
    // A mistyped count would delete every archive but the newest at the next backup.
    if (p->backup_keep && (*p->backup_keep < 1 || *p->backup_keep > 1000)) {
      return Fail(BadRequest("备份保留份数要在 1 到 1000 之间"));
    }
    // A control character would cut a path at the NUL or make an address that is never sent.
    auto has_control = [](const std::optional<std::string>& v) {
      if (!v) return false;
      std::string t = Trim(*v);
      return std::any_of(t.begin(), t.end(), [](char ch) {
        auto u = static_cast<unsigned char>(ch);
        return u < 0x20 || u == 0x7F;
      });
    };
    if (has_control(p->servers_dir) || has_control(p->backups_dir))
      return Fail(BadRequest("文件夹路径里不能有换行、制表符等控制字符"));
    // A typed folder is held to what the folder dialog gives: a full path.
    for (const auto* dir : {&p->servers_dir, &p->backups_dir}) {
      if (*dir && !Trim(**dir).empty() && !std::filesystem::path(Trim(**dir)).is_absolute())
        return Fail(BadRequest("文件夹要填完整的路径（以 / 开头）"));
    }
    if (has_control(p->webhook_url))
      return Fail(BadRequest("Webhook 地址里不能有换行、制表符等控制字符"));
    std::string color;
    if (p->chrome_color && !p->chrome_color->empty()) {
      auto c = app::ParseHexColor(*p->chrome_color);
      if (!c) return Fail(BadRequest("标题栏颜色要写成 #rrggbb"));
      color = *c;
    }
    if (p->servers_dir) {
      std::string d = Trim(*p->servers_dir);
      if (!d.empty()) {
        if (auto st = MakeFolder(d, "存放文件夹不可用: ", "服务器文件夹", app::Depth::kFolder); !st) return Fail(st.error());
      }
    }
    if (p->backups_dir) {
      std::string d = Trim(*p->backups_dir);
      if (!d.empty()) {
        if (auto st = MakeFolder(d, "备份文件夹不可用: ", "备份文件夹", app::Depth::kWhole); !st) return Fail(st.error());
      }
    }
    std::string hash;
    if (p->lan_password && !p->lan_password->empty()) {
      // A short password falls to guessing from the LAN, however slowly attempts are allowed.
      std::size_t chars = 0;
      for (unsigned char ch : *p->lan_password) chars += (ch & 0xC0) != 0x80;
      if (chars < 8) return Fail(BadRequest("访问密码至少 8 个字符"));
      // A control character cannot be typed at a login box, and a NUL would end the password
      // early for the hash.
      for (unsigned char ch : *p->lan_password) {
        if (ch < 0x20 || ch == 0x7f) return Fail(BadRequest("访问密码里不能有控制字符"));
      }
      auto h = BcryptHash(*p->lan_password);
      if (!h) return Fail(h.error());
      hash = *h;
    }
    auto saved = app::UpdateConfig([&](app::Config& c) -> Status {
      if (p->source) c.source = *p->source;
      if (p->webhook_url) {
        std::string v = Trim(*p->webhook_url);
        if (!v.empty() && !v.starts_with("http://") && !v.starts_with("https://")) {
          return Fail(BadRequest("Webhook 地址需以 http(s):// 开头"));
        }
        if (!v.empty() && !WebhookURLOK(v)) {
          return Fail(BadRequest("Webhook 地址的格式不对，要写成 https://主机名/路径 这样"));
        }
        c.webhook_url = v;
      }
      if (p->update_repo) c.update_repo = Trim(*p->update_repo);
      if (p->check_update_on_start) c.check_update_on_start = *p->check_update_on_start;
      if (p->update_channel) c.update_channel = *p->update_channel;
      if (p->servers_dir) c.servers_dir = Trim(*p->servers_dir);
      if (p->backups_dir) c.backups_dir = Trim(*p->backups_dir);
      if (p->backup_keep) c.backup_keep = static_cast<int>(*p->backup_keep);
      if (p->onboarded) c.onboarded = *p->onboarded;
      if (p->tos_accepted) c.tos_accepted = *p->tos_accepted;
      if (p->minimize_to_tray) c.minimize_to_tray = *p->minimize_to_tray;
      if (!hash.empty()) c.access_password_hash = hash;
      if (p->chrome_color) c.chrome_color = color;
      if (p->listen_lan) {
        if (*p->listen_lan && c.access_password_hash.empty()) {
          return Fail(BadRequest("请先设置访问密码"));
        }
        c.listen_lan = *p->listen_lan;
      }
      return Ok();
    });
    if (!saved) return Fail(saved.error());
    if (p->cf_api_key) {
      if (auto st = app::SetCFKey(*p->cf_api_key); !st) {
        return Fail(Wrap("保存 CurseForge API Key 失败: ", st.error(), 500));
      }
    }
    if (p->auto_start) {
      if (auto st = autostart::Set(*p->auto_start); !st) {
        return Fail(Wrap("设置开机自启失败: ", st.error(), 500));
      }
    }
    return PublicConfig(caller);
  };
  reg->Register(std::move(set));

  ops::Op quit;
  quit.name = "app.shutdown";
  quit.title = "退出 Quarvane";
  quit.desc = "优雅停止所有运行中的服务器（保存世界）后退出程序。";
  quit.level = ops::Level::H;
  quit.run = [self](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    if (auto fn = self->env.shutdown) {
      // The reply must reach the caller before the program starts to quit.
      self->workers.Spawn([fn](std::stop_token st) {
        Context ctx(st);
        if (ctx.SleepFor(std::chrono::milliseconds(300))) fn();
      });
    }
    return ops::Json("ok");
  };
  reg->Register(std::move(quit));

  ops::Op check;
  check.name = "app.update.check";
  check.title = "检查更新";
  check.desc = "按设置里的更新渠道到 GitHub 仓库查新版本（要联网）：稳定版只看正式版，最新版连测试版一起看。";
  check.level = ops::Level::R;
  check.run = [](const Context& ctx, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    return update::CheckConfigured(ctx);
  };
  reg->Register(std::move(check));

  ops::Op apply;
  apply.name = "app.update.apply";
  apply.title = "更新并重启 Quarvane";
  apply.desc = "下载新版本、校验后替换程序并重启。所有服务器都停止后才能更新。";
  apply.level = ops::Level::H;
  // It runs a downloaded program on the host, from the configured source: for the host's own
  // person only, like changing that source.
  apply.local_only = true;
  apply.run = [self](const Context& ctx, const ops::Caller& caller, const ops::Args&) -> Result<ops::Json> {
    auto st = update::ApplyUpdate(ctx, caller.local, [self] { return self->FirstNotStopped(); });
    if (!st) return Fail(st.error());
    if (auto fn = self->env.shutdown) {
      self->workers.Spawn([fn](std::stop_token stop) {
        Context wait(stop);
        if (wait.SleepFor(std::chrono::milliseconds(500))) fn();
      });
    }
    return ops::Json("updating");
  };
  reg->Register(std::move(apply));

  ops::Op pick;
  pick.name = "host.pickdir";
  pick.title = "选择文件夹";
  pick.desc = "在主机桌面上弹出系统的文件夹选择框，返回所选目录（取消为空）。";
  pick.level = ops::Level::H;
  pick.local_only = true;
  pick.local_msg = "文件夹选择仅支持在本机操作（远程管理时请手动填写路径）";
  pick.no_log = true;
  pick.run = [](const Context& ctx, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    hostdlg::PickOptions o;
    o.title = "选择文件夹";
    o.log = [](std::string_view line) { log::Line(std::string(line)); };
    o.ctx = ctx;
    auto r = hostdlg::PickDir(o);
    if (!r) return Fail(r.error());
    return ops::Json(*r);
  };
  reg->Register(std::move(pick));

  ops::Op open;
  open.name = "host.openpath";
  open.title = "在资源管理器中打开文件夹";
  open.level = ops::Level::H;
  open.local_only = true;
  open.local_msg = "打开文件夹仅支持在本机操作";
  open.no_log = true;
  open.params = ops::Object(
      {{"path", ops::String("要打开的目录；也可以是程序给出的文件（如导出好的交接包），会打开它所在的文件夹")}});
  open.run = [self](const Context&, const ops::Caller&, const ops::Args& args) -> Result<ops::Json> {
    auto a = Bind<PathArgs>(args);
    if (!a) return Fail(a.error());
    std::string p = app::CleanPath(Trim(a->path));
    if (p.empty()) p = ".";
    std::error_code ec;
    bool folder = std::filesystem::is_directory(p, ec);
    // Besides folders, only a file this run of the program gave out as a finished task's result
    // (an exported package): any other file could be something to run, and opening it is not
    // what this call is for.
    if (!folder && !(std::filesystem::is_regular_file(p, ec) && self->GaveOut(p))) {
      return Fail(BadRequest("文件夹不存在"));
    }
    if (self->env.open_folder) {
      self->env.open_folder(p);
      return ops::Json("ok");
    }
    // The opener's verdict is awaited briefly on this worker; one still running later is reaped.
    auto reap = [self](pid_t pid) {
      self->workers.Spawn([pid](std::stop_token stop) {
        while (!stop.stop_requested() && ::waitpid(pid, nullptr, WNOHANG) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      });
    };
    auto st = folder ? platform::OpenFolder(p, "xdg-open", std::chrono::seconds(5), reap)
                     : platform::ShowFile(p, "xdg-open", std::chrono::seconds(5), reap);
    if (!st) return Fail(st.error());
    return ops::Json("ok");
  };
  reg->Register(std::move(open));

  ops::Op close_aside;
  close_aside.name = "app.configaside.close";
  close_aside.title = "关闭设置文件读不出来的提示";
  close_aside.desc =
      "记下使用者已经看过 config.json 被改名保留的提示，以后启动不再提起；保留的文件不动。";
  // The notice is for the person at the program; nobody else may make it go away.
  close_aside.level = ops::Level::H;
  close_aside.local_only = true;
  close_aside.run = [](const Context&, const ops::Caller&, const ops::Args&) -> Result<ops::Json> {
    if (auto st = app::CloseConfigAside(); !st) return Fail(st.error());
    return ops::Json("ok");
  };
  reg->Register(std::move(close_aside));

  ops::Op close_seen;
  close_seen.name = "app.seenaside.close";
  close_seen.title = "关闭服务器记录读不出来的提示";
  close_seen.desc =
      "记下使用者已经看过 servers-seen.json 被改名保留的提示，以后启动不再提起；保留的文件不动。";
  // Like the settings file's notice: for the person at the program only.
  close_seen.level = ops::Level::H;
  close_seen.local_only = true;
  close_seen.run = [self](const Context&, const ops::Caller&,
                          const ops::Args&) -> Result<ops::Json> {
    if (self->env.mgr) {
      if (auto st = self->env.mgr->CloseSeenAside(); !st) return Fail(st.error());
    }
    return ops::Json("ok");
  };
  reg->Register(std::move(close_seen));

  ops::Op forget;
  forget.name = "app.serversfolder.forget";
  forget.title = "忘掉读不出来的服务器文件夹";
  forget.desc =
      "不再在启动时读这个读不出来的服务器文件夹（path，见 app.info 的 unreadableRoots）；它是设置里的服务器文件夹时，"
      "新服务器改回默认位置。里面记着的服务器（servers）会一起从列表里移除，这要 dropServers 为 true。"
      "磁盘上的文件一个都不删。";
  // Which folders the program reads at start is this computer's business, like the folders in
  // the settings.
  forget.level = ops::Level::H;
  forget.local_only = true;
  forget.params = ops::Object(
      {{"path", ops::String("读不出来的服务器文件夹，照 unreadableRoots 里的写法")},
       {"dropServers", ops::Boolean("里面记着的服务器一起从列表里移除（不删文件）")}},
      {"path"});
  forget.run = [self](const Context&, const ops::Caller&,
                      const ops::Args& args) -> Result<ops::Json> {
    struct ForgetArgs {
      std::string path;
      bool drop_servers = false;
      void Read(Fields& f) {
        f.Get("path", path);
        f.Get("dropServers", drop_servers);
      }
    };
    auto a = Bind<ForgetArgs>(args);
    if (!a) return Fail(a.error());
    if (a->path.empty()) return Fail(BadRequest("缺少要忘掉的服务器文件夹"));
    if (!self->env.mgr) return Fail(Error(503, "服务器列表还没有准备好"));
    auto dropped = self->env.mgr->ForgetPlace(a->path, a->drop_servers);
    if (!dropped) return Fail(dropped.error());
    return ops::Json{{"removed", *dropped}};
  };
  reg->Register(std::move(forget));
}

}  // namespace qv::catalog
