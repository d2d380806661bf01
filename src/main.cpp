// The program's entry: parses the command line, prepares the data folder, wires the services,
// serves the local web server and waits until the user or an operation asks to quit; then
// shuts down in order.
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/config.h"
#include "app/datadir.h"
#include "app/runlock.h"
#include "app/trust.h"
#include "base/cmdline.h"
#include "base/log.h"
#include "ai/service.h"
#include "companion/service.h"
#include "ops/catalog/catalog.h"
#include "assistant/routes.h"
#include "ops/registry.h"
#include "events/event_bus.h"
#include "webhook/webhook.h"
#include "java/scan.h"
#include "hostdlg/hostdlg.h"
#include "platform/window.h"
#include "web/embedded.h"
#include "autostart/autostart.h"
#include "update/update.h"
#include "inst/create.h"
#include "inst/importpack.h"
#include "inst/hosts.h"
#include "inst/leftovers.h"
#include "inst/log4jmigrate.h"
#include "inst/manager.h"
#include "mcp/bridge.h"
#include "mcp/routes.h"
#include "mcp/service.h"
#include "music/service.h"
#include "secret/secret.h"
#include "procutil/console.h"
#include "procutil/job.h"
#include "transfer/transfer.h"
#include "tunnel/accounts.h"
#include "tunnel/tunnel.h"
#include "web/adapters.h"
#include "web/http_server.h"
#include "web/runinfo.h"
#include "web/server.h"
#include "web/transfer_routes.h"
#include "web/tunnel_account_routes.h"
#include "web/world_routes.h"
#include "worldimport/service.h"

extern char** environ;

namespace {

constexpr const char* kUsage =
    "用法: quarvane [选项]\n"
    "  -nogui       仅启动本地服务，不打开窗口\n"
    "  -minimized   启动后隐藏窗口到托盘（配合开机自启）\n"
    "  -port int    本地 Web 端口（被占用时自动改用随机端口） (默认 27333)\n"
    "  -mcp         MCP 的 stdio 桥：由 AI 工具当子进程启动，把消息转给同一目录下运行着的 "
    "Quarvane（不打开窗口）\n";

// Every way of quitting passes through here: one pending request at most, further ones dropped.
class QuitChannel {
 public:
  void Send() {
    std::lock_guard lock(mu_);
    if (full_) return;
    full_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return full_; });
    full_ = false;
  }
  // False when `stop` ended the wait first.
  bool Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return full_; })) return false;
    full_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool full_ = false;
};

// Writes the start-up failure and ends the process with code 1. There is no message host on
// this platform; the message goes to the process log (and standard error). Threads started
// before the failure (the Java scan, the price list, the log4j fixes) may still run, and a
// normal exit would take down the objects they use under them: the process ends here without
// running any of its destructors, once what it wrote is out.
[[noreturn]] void Fatal(const std::string& message) {
  qv::log::Line(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

// A data folder that cannot be used. A refusal of another user's folder or file is a whole
// sentence of its own, saying what to do.
[[noreturn]] void FatalInit(const qv::Error& e) {
  if (e.Is(qv::app::kNotOwn)) Fatal(e.message);
  Fatal("初始化数据文件夹失败: " + e.message);
}

// Hands the address to the desktop's default browser. The opener runs detached, in a session
// of its own, so neither it nor the browser it starts is tied to this program or waited for
// (a text-mode fallback browser could otherwise hold the program's exit).
void OpenInBrowser(const std::string& url) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // the address is a positional parameter of the shell, never part of the script
  std::string sh = "sh", dash_c = "-c", script = "xdg-open \"$1\" >/dev/null 2>&1 </dev/null &",
              name = "quarvane-open";
  char* argv[] = {sh.data(), dash_c.data(), script.data(), name.data(),
                  const_cast<char*>(url.c_str()), nullptr};
  int rc = posix_spawnp(&pid, "sh", nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    qv::log::Printf("打开默认浏览器失败: {}", std::strerror(rc));
    return;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);  // the shell only starts the opener in the background
}

// The page in the program's own window, on this (the main) thread until the window is gone;
// false when no window can be shown here.
bool RunWindow(const std::string& address, bool minimized, qv::inst::Manager& manager,
               QuitChannel& quit, QuitChannel& show) {
  qv::platform::WindowOptions w;
  w.address = address;
  w.boot_id = qv::web::BootID();
  w.minimized = minimized;
  w.chrome_color = qv::app::ParseHexColor(qv::app::GetConfig().chrome_color).value_or("");
  w.data_dir = qv::platform::DefaultViewDataDir();
  if (const auto* logo = qv::web::FindEmbedded("img/logo-144.png")) w.icon_png = {logo->data, logo->size};
  w.minimize_to_tray = [] { return qv::app::GetConfig().minimize_to_tray; };
  w.running_servers = [&manager] {
    int n = 0;
    for (const auto& inst : manager.List()) n += inst->Status() != "stopped";
    return n;
  };
  w.tray_hint_once = [](const std::function<bool()>& show) { return qv::app::TrayHintOnce(show); };
  w.set_owner = [](std::uint64_t id) { qv::hostdlg::SetOwner(id); };
  w.wait_quit = [&quit](std::stop_token stop) { return quit.Wait(stop); };
  w.wait_show = [&show](std::stop_token stop) { return show.Wait(stop); };
  return qv::platform::OpenWebView(w);
}

// `-mcp`: the stdio side of the MCP interface for an AI tool that starts the program as a child.
// Nothing of the program itself starts and nothing is created; the data folder is found by the
// program's own rule and the token read from its secret store, so it must be the same user.
int RunMCPBridge() {
  std::string exe = qv::catalog::ExecutablePath();
  if (exe.empty()) {
    std::fputs("Quarvane MCP：找不到程序自己的路径：/proc/self/exe 读不出来\n", stderr);
    return 1;
  }
  auto data = qv::app::ChooseDataDir();
  std::filesystem::path data_dir = data ? *data : std::filesystem::path(exe).parent_path();
  // What another user put there is not followed: it could send the AI tool elsewhere.
  if (auto checked = qv::app::CheckDataFolder(data_dir); !checked) {
    std::fprintf(stderr, "Quarvane MCP：%s\n", checked.error().message.c_str());
    return 1;
  }
  qv::mcp::BridgeOptions o;
  o.dir = data_dir / "mcp";
  o.base = std::filesystem::path(exe).parent_path();
  o.in = 0;
  o.out = stdout;
  o.err = stderr;
  o.version = qv::catalog::kVersion;
  o.token = [store = qv::secret::NewStore(data_dir / "secrets.json")] {
    return store.Get("mcp.token");
  };
  if (auto st = qv::mcp::Bridge(std::move(o)); !st) {
    std::fprintf(stderr, "Quarvane MCP：%s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}

// A later start on a data folder in use: the running copy shows itself (unless this start was
// to stay in the tray) and this one ends, so two copies never write over each other's settings
// and files.
bool HandedOver(bool minimized) {
  auto running = qv::app::HandOver(qv::app::DataDir(), std::chrono::seconds(30), !minimized);
  if (!running && running.error().Is(qv::app::kNotOwn)) Fatal(running.error().message);
  if (!running) {
    // It may have ended while this start waited: then this one goes on.
    auto st = qv::app::Init(/*own=*/true);
    if (st) return false;
    if (st.error().Is(qv::app::kDataDirBusy)) Fatal(running.error().message);
    FatalInit(st.error());
  }
  qv::log::Printf("数据文件夹 {} 已有 Quarvane 在运行，这次启动交给了它",
                  qv::app::DataDir().string());
  std::printf("Quarvane 已在运行: %s\n", running->c_str());
  std::fflush(stdout);
  return true;
}

bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.empty() || a[0] != '-' || a == "-" || a == "--") return false;
    if (a == "-h" || a == "--h" || a == "-help" || a == "--help") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::fputs(kUsage, stderr);
    return 0;
  }
  auto opts = qv::ParseCommandLine(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "%s\n%s", opts.error().message.c_str(), kUsage);
    return 2;
  }
  if (opts->mcp) return RunMCPBridge();
  // What earlier runs left is told from what this one makes by this moment.
  timespec began{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &began);

  // Interrupts are taken by one relay thread; every thread started later inherits the mask.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGINT);
  sigaddset(&quit_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  // GTK and WebKitGTK link in while the program gets ready, so the window follows sooner.
  if (!opts->nogui) qv::platform::PreloadWindowLibrary();

  if (auto st = qv::app::Init(/*own=*/true); !st) {
    if (!st.error().Is(qv::app::kDataDirBusy)) FatalInit(st.error());
    if (HandedOver(opts->minimized)) return 0;
  }
  // Connections, console pipes and server files all take descriptors; the usual soft limit
  // would cap the web server far below what the system allows.
  qv::log::Printf("可同时打开的文件数: {}", qv::web::RaiseOpenFileLimit());
  qv::procutil::InitJob();
  qv::autostart::RemoveLegacyAtStart();
  // What a crash left behind (temporary files, restore staging, unfinished creations) goes
  // before the servers are listed.
  qv::inst::RemoveLeftovers(qv::inst::DefaultLeftoverPlaces());
  // Launch folders and backups cut short by earlier runs: as many as they left, nothing waits
  // for them, so they go in the background, at a lower priority, and stop with the program.
  const std::int64_t began_ns =
      static_cast<std::int64_t>(began.tv_sec) * 1000000000 + began.tv_nsec;
  std::jthread sweep([began_ns](std::stop_token stop) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    qv::inst::SweepEarlierRuns(qv::inst::DefaultLeftoverPlaces(), began_ns, stop);
  });
  // Every instance is loaded here; the manager owns their processes, the world guards and the
  // one task manager of the process. A folder or server that cannot be read is listed as such
  // and never stops the start.
  qv::inst::Manager manager;
  qv::inst::InstallPortHooks(manager);
  // A world change cut short by a crash is finished or undone before anything can start a
  // server or reach it; the start block set while loading lifts once nothing is left unfinished.
  // The same start empties the world-upload folder and starts the sweep of expired scans. The
  // service lives until after the creations that place worlds through it have ended.
  auto world_import = std::make_shared<qv::worldimport::Service>(manager);
  world_import->RecoverAll();
  // A server loaded later (not trusted at start, mended since) gets the same.
  manager.late_load = [w = std::weak_ptr(world_import)](
                          const std::shared_ptr<qv::inst::Instance>& in) {
    if (auto service = w.lock()) service->RecoverLoaded(in);
  };
  // Old servers still pointing at the first logging fix move to the current one in the
  // background, once now and again at each start of a server that still needs it.
  qv::inst::Log4jMigrations log4j_migrations(manager);
  manager.start_note = [&log4j_migrations](const std::shared_ptr<qv::inst::Instance>& inst) {
    return log4j_migrations.StartNoteLocked(inst);
  };
  log4j_migrations.StartAll();
  qv::inst::Creator creator(manager);
  qv::inst::Importer importer(creator);
  // Tunnels follow their servers; the handler is subscribed before the webhook's.
  auto tunnels = std::make_unique<qv::tunnel::Manager>();
  qv::events::Subscribe(tunnels->FollowInstances([&manager](const std::string& name) -> std::string {
    auto inst = manager.Get(name);
    return inst ? (*inst)->Status() : "stopped";
  }));
  // The tunnel-platform accounts, on the data folder's secret store.
  auto tunnel_accounts = std::make_unique<qv::tunnel::Accounts>(
      qv::tunnel::AccountsOptions{.tunnels = tunnels.get()});
  // The webhook reads its address on every event, so a changed setting applies at once; its
  // retry waits end with the program.
  auto webhook = std::make_unique<qv::webhook::Delivery>(
      qv::events::Default(), [] { return qv::app::GetConfig().webhook_url; });
  // The Java scan runs in the background so the page is up at once; creation and the Java list
  // read its cached result meanwhile. Its probes are JVMs, each busy for a good part of a second:
  // they run at a lower priority (inherited by the probe threads and their children) so they do
  // not hold up the window and its web process starting beside them.
  std::jthread java_scan([](std::stop_token stop) {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
    qv::java::Scan(qv::Context(stop));
  });
  // Hook: AI provider service. Made before the catalog so that every AI feature shares it; a
  // price list that is due is fetched in the background.
  std::shared_ptr<qv::ai::Service> ai_service = qv::catalog::NewAI();
  ai_service->Start();

  qv::app::Config cfg = qv::app::GetConfig();
  std::string host = "127.0.0.1";
  if (cfg.listen_lan && !cfg.access_password_hash.empty()) {
    qv::log::Line("局域网访问已启用（密码保护），手机/其他设备可通过本机 IP 访问");
    host = "0.0.0.0";
  }
  auto listener = qv::web::HttpServer::Listen(host, opts->port, /*fallback=*/false);
  if (!listener && opts->port != 0) {
    // The address the user knows changes: say so, and why.
    std::string why = listener.error().message;
    listener = qv::web::HttpServer::Listen(host, 0, /*fallback=*/false);
    if (listener) {
      qv::log::Printf("端口 {} {}，改用系统分配的空闲端口 {}", opts->port, why,
                      (*listener)->port());
    }
  }
  if (!listener) Fatal("无法监听本地端口: " + listener.error().message);
  std::unique_ptr<qv::web::HttpServer> http = std::move(*listener);
  const int port = http->port();
  const bool lan_active = host == "0.0.0.0";
  qv::web::SetLanActive(lan_active);
  (void)qv::web::BootID();  // fixed before any page can ask for it
  const std::string token = qv::web::RandomHex(16);
  const std::string address = fmt::format("http://127.0.0.1:{}/?token={}", port, token);

  QuitChannel quit;
  std::atomic<bool> quit_ready = false;
  auto shutdown_fn = [&] {
    if (quit_ready) quit.Send();
  };

  // Hook: the operations catalog builds the registry (with the instance manager, tunnel
  // manager, AI service, port, shutdown function, tunnel accounts and run token).
  qv::catalog::Env catalog_env;
  catalog_env.port = port;
  catalog_env.shutdown = shutdown_fn;
  catalog_env.token = token;
  catalog_env.lan_listening = lan_active;
  catalog_env.mgr = &manager;
  catalog_env.creator = &creator;
  catalog_env.importer = &importer;
  catalog_env.tunnels = tunnels.get();
  catalog_env.accounts = tunnel_accounts.get();
  catalog_env.ai = ai_service;
  auto transfer = std::make_shared<qv::transfer::Service>(manager, creator);
  transfer->RemoveLeftoverUploads();
  catalog_env.transfer = transfer;
  catalog_env.world = world_import;
  std::unique_ptr<qv::ops::Registry> registry = qv::catalog::New(std::move(catalog_env));
  // Crash restarts and timed tasks are written to the operation log like a person's actions.
  manager.SetAutoHook([reg = registry.get()](const qv::inst::AutoAction& a) {
    qv::ops::Caller caller{.src = "schedule", .actor = a.actor, .local = true};
    reg->Record(caller, a.op, qv::ops::ArgsOf(a.args), a.err ? &*a.err : nullptr, a.dur);
  });
  // Hook: assistant and MCP service over the registry.
  std::shared_ptr<qv::mcp::Service> mcp_service =
      qv::catalog::NewMCP(*registry, token, tunnels.get(), {});
  std::shared_ptr<qv::assistant::Service> assistant =
      qv::catalog::NewAssistant(*registry, ai_service, token, tunnels.get());
  qv::web::RegistryOps ops(*registry);

  qv::web::ServerDeps deps;
  deps.token = token;
  deps.ops = &ops;
  deps.config = qv::web::AppConfigAccess();
  deps.instance_console = qv::web::ConsoleLookupOf(
      [&manager](const std::string& name) -> qv::Result<std::shared_ptr<qv::procutil::Console>> {
        // A damaged or unavailable server says why, as its other routes do.
        auto inst = manager.Get(name);
        if (!inst) return qv::Fail(inst.error());
        return (*inst)->ConsolePtr();
      });
  deps.tunnel_console = qv::web::ConsoleLookupOf(
      [t = tunnels.get()](const std::string& id) { return t->Console(id); });
  deps.data_dir = qv::app::DataDir();
  std::error_code ec;
  deps.temp_dir = std::filesystem::temp_directory_path(ec);
  deps.leaser = qv::web::DiskGuardLeaser();
  deps.server_roots = [] {
    std::vector<std::filesystem::path> roots;
    for (auto& r : qv::app::InstanceRoots()) roots.emplace_back(r);
    return roots;
  };
  deps.groups.push_back(qv::web::TunnelAccountRoutes);
  deps.groups.push_back(qv::web::TransferRoutes(
      {.upload_dir = transfer->UploadDir(),
       .make_export_dir = [transfer](const std::string& name, const std::string& wanted)
           -> qv::Result<std::pair<std::filesystem::path, bool>> {
         auto made = transfer->MakeExportDir(name, wanted);
         if (!made) return std::unexpected(made.error());
         return std::make_pair(made->dir, made->created);
       },
       .summarize = [](const std::filesystem::path& pack) -> qv::Status {
         auto sum = qv::transfer::Summarize(pack);
         if (!sum) return std::unexpected(sum.error());
         return qv::Ok();
       }}));
  deps.groups.push_back(qv::web::WorldRoutes);
  deps.groups.push_back([mcp_service](qv::web::Server& s) { qv::mcp::Routes(s, mcp_service); });
  deps.groups.push_back(qv::assistant::Routes(assistant, registry.get(), deps.server_roots));
  qv::web::Server server(std::move(deps));
  http->Serve(server.handler(), server.HttpOptions());
  mcp_service->Start(port, opts->port);

  // A later start on this data folder is handed over here: the window comes to the front, or
  // the page opens in the browser again; without either there is nothing to show.
  enum Shown { kNothing, kWindow, kBrowser };
  std::atomic<int> shown = kNothing;
  QuitChannel show_window;
  auto handover = std::make_unique<qv::app::HandoverPoint>(qv::app::DataDir(), address, [&] {
    if (shown == kWindow) show_window.Send();
    if (shown == kBrowser) OpenInBrowser(address);
  });
  if (auto st = handover->Start(); !st) {
    qv::log::Printf("{}，同一数据文件夹上的下一次启动没法交给这里", st.error().message);
  }

  qv::log::Printf("Quarvane 已启动: {}", address);
  std::printf("Quarvane 已启动: %s\n", address.c_str());
  std::fflush(stdout);
  // At most 30 s, the result only logged; it returns at once when the setting is off.
  std::stop_source update_stop;
  std::jthread update_check([&update_stop] {
    qv::update::CheckOnStart(qv::Context(update_stop.get_token()));
  });

  // The relay waits on the interrupts and on its own stop together, so the exit never waits a
  // tick for it.
  std::jthread relay([&](std::stop_token stop) {
    int sig_fd = ::signalfd(-1, &quit_signals, SFD_CLOEXEC);
    int wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (sig_fd < 0 || wake_fd < 0) {
      if (sig_fd >= 0) ::close(sig_fd);
      if (wake_fd >= 0) ::close(wake_fd);
      timespec tick{0, 200 * 1000 * 1000};
      while (!stop.stop_requested()) {
        if (sigtimedwait(&quit_signals, nullptr, &tick) > 0) quit.Send();
      }
      return;
    }
    std::stop_callback wake(stop, [wake_fd] { ::eventfd_write(wake_fd, 1); });
    while (!stop.stop_requested()) {
      pollfd p[2] = {{sig_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      if (::poll(p, 2, -1) <= 0) continue;
      if (p[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (::read(sig_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) quit.Send();
      }
    }
    ::close(sig_fd);
    ::close(wake_fd);
  });
  quit_ready = true;

  if (opts->nogui) {
    quit.Wait();
  } else {
    shown = kWindow;
    if (!RunWindow(address, opts->minimized, manager, quit, show_window)) {
      qv::log::Line("WebKitGTK 不可用，使用默认浏览器打开界面");
      shown = kBrowser;
      OpenInBrowser(address);
      quit.Wait();
    }
  }

  // A start from now on waits for this one to end and then runs by itself.
  handover.reset();
  // A list the program will not use: its probes end now rather than hold the exit.
  java_scan.request_stop();
  qv::log::Line("正在停止所有运行中的服务器与隧道...");
  mcp_service->Stop();
  // Hook: stop the MCP service; shut down music sharing and companions ("Quarvane 已退出").
  qv::music::Service::ShutdownAll("Quarvane 已退出");
  qv::companion::Service::ShutdownAll("Quarvane 已退出");
  tunnels->StopAll();
  assistant->Shutdown();
  log4j_migrations.Stop();
  manager.ShutdownAll(std::chrono::seconds(30));
  manager.SetAutoHook(nullptr);  // the registry goes before the manager's scheduler does
  http->Stop();
  webhook->Stop();
  update_stop.request_stop();
  // Before the registry its hook writes to.
  tunnel_accounts.reset();
  tunnels.reset();
  return 0;
}
