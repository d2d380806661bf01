// The desktop window on Linux: GTK 3 with a WebKitGTK view, a tray indicator that talks to a
// StatusNotifierWatcher, and desktop notifications for the one-time tray hint. Built as a
// library of its own that the executable carries and loads only when a window is wanted;
// everything the program knows reaches it through the WindowHost table.
//
// Everything here runs on the thread that called qv_window_run (GTK's thread) except the quit
// watcher and link failures, which only queue work onto GTK's loop.
// Our own header first: X11's headers define macros (Status, BadRequest) that clash with it.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "base/json.h"
#include "platform/linux/window_abi.h"
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

namespace {

using qv::platform::CloseAction;
using qv::platform::WindowHost;
using qv::platform::WindowOptions;

constexpr const char* kTitle = "Quarvane · MC 一键开服";
constexpr const char* kHintTitle = "Quarvane 还在运行";
constexpr const char* kHintText =
    "窗口收到了托盘里，服务器照常运行。点托盘图标打开窗口；要退出，右键托盘图标选「全部停止并退出」"
    "，"
    "或者点窗口左下角的「退出」。";
constexpr int kWidth = 1280, kHeight = 850, kMinWidth = 1024, kMinHeight = 576;
constexpr const char* kHostNames[] = {"hostWinDrag",  "hostWinMin",   "hostWinMaxToggle",
                                      "hostWinClose", "hostWinIsMax", "hostDblClickTime",
                                      "hostCloseAck", "hostWinHide",  "hostWinQuit",
                                      "hostOpenURL",  "hostReady"};

// A tray indicator that never falls back to an old-style tray icon: without a watcher there
// is no tray at all, and the window behaves accordingly.
struct QvIndicator {
  AppIndicator parent;
};
struct QvIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(QvIndicator, qv_indicator, APP_INDICATOR_TYPE)
GtkStatusIcon* NoFallback(AppIndicator*) { return nullptr; }
void NoUnfallback(AppIndicator*, GtkStatusIcon*) {}
void qv_indicator_class_init(QvIndicatorClass* k) {
  APP_INDICATOR_CLASS(k)->fallback = NoFallback;
  APP_INDICATOR_CLASS(k)->unfallback = NoUnfallback;
}
void qv_indicator_init(QvIndicator*) {}

std::string OriginOf(const std::string& uri) {
  auto scheme = uri.find("://");
  if (scheme == std::string::npos) return "";
  auto end = uri.find_first_of("/?#", scheme + 3);
  return uri.substr(0, end);
}

std::string RandomKey() {
  std::random_device rd;
  std::string s;
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) s += hex[rd() % 16];
  return s;
}

struct ViewWindow {
  const WindowHost* host = nullptr;
  const WindowOptions* opt = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  GDBusConnection* bus = nullptr;  // held, so the indicator's own lookup finds this connection
  guint bus_retry = 0;
  int bus_tries = 0;
  bool tray_present = false;
  bool revealed = false;
  bool hidden = false;  // hidden in the tray (or never shown because started for the tray)
  bool mapped_once = false;
  bool iconified = false;
  bool quitting = false;
  bool x11 = false;
  bool offscreen = false;
  std::unique_ptr<std::jthread> hinting;
  std::shared_ptr<std::atomic<bool>> hint_done = std::make_shared<std::atomic<bool>>(
      true);  // mapped unmanaged off-screen until the page has painted
  std::string origin;
  std::string key;  // proves that a message comes from our own script in the top frame
  // Cleared when the window is gone, so late link failures have nothing to reach.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  void Log(const std::string& line) const {
    if (host->log) host->log(line);
  }

  void Eval(const std::string& script) {
    if (!view) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // ---- placement ----

  GdkRectangle WorkArea() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    if (window && gtk_widget_get_realized(window)) {
      monitor = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(window));
    }
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    GdkRectangle wa{0, 0, 0, 0};
    if (monitor) gdk_monitor_get_workarea(monitor, &wa);
    return wa;
  }

  void ApplyMinimum() {
    GdkRectangle wa = WorkArea();
    GdkGeometry g{};
    g.min_width = kMinWidth;
    g.min_height = kMinHeight;
    if (wa.width >= 1 && wa.width < g.min_width) g.min_width = wa.width;
    if (wa.height >= 1 && wa.height < g.min_height) g.min_height = wa.height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }

  void MoveToCentre() {
    GdkRectangle wa = WorkArea();
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    w = std::min(w, wa.width);
    h = std::min(h, wa.height);
    if (w < kWidth || h < kHeight) gtk_window_resize(GTK_WINDOW(window), w, h);
    gtk_window_move(GTK_WINDOW(window), wa.x + std::max(0, (wa.width - w) / 2),
                    wa.y + std::max(0, (wa.height - h) / 2));
  }

  // ---- showing ----

  void Reveal() {
    if (revealed || quitting) return;
    revealed = true;
    if (opt->minimized) {
      if (tray_present) {
        hidden = true;  // started for the tray: stays unmapped until "打开 Quarvane"
        return;
      }
      gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
      gtk_window_iconify(GTK_WINDOW(window));
      gtk_widget_show_all(window);
      return;
    }
    LeaveOffscreen();
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  // Out of the unmanaged off-screen spot and into the window manager's hands, centred.
  void LeaveOffscreen() {
    if (!offscreen) return;
    gtk_widget_hide(window);
    gdk_window_set_override_redirect(gtk_widget_get_window(window), FALSE);
    offscreen = false;
    MoveToCentre();
  }

  void Restore() {
    if (quitting) return;
    revealed = true;
    if (offscreen) {
      LeaveOffscreen();
    } else if (!gtk_widget_get_visible(window) && x11) {
      MoveToCentre();
    }
    hidden = false;
    gtk_window_set_focus_on_map(GTK_WINDOW(window), TRUE);
    gtk_widget_show_all(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }

  void HideToTray() {
    if (!tray_present) {
      gtk_window_iconify(GTK_WINDOW(window));
      return;
    }
    hidden = true;
    gtk_widget_hide(window);
    TrayHint();
  }

  // ---- tray ----

  // The hint goes out from a thread of its own, so the window never waits for the desktop's
  // notification service; one at a time.
  void TrayHint() {
    if (!opt->tray_hint_once || !tray_present) return;
    if (hinting && !hint_done->load()) return;
    if (hinting) hinting->join();
    hint_done->store(false);
    auto done = hint_done;
    const WindowOptions* o = opt;
    hinting = std::make_unique<std::jthread>([o, done, this] {
      o->tray_hint_once([this] { return Notify(kHintTitle, kHintText); });
      done->store(true);
    });
  }

  bool Notify(const char* title, const char* text) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      g_clear_error(&err);
      return false;
    }
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Quarvane", 0u, "quarvane", title, text, nullptr, nullptr,
                      -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    g_object_unref(bus);
    if (!r) {
      if (host->log) host->log(std::string("托盘提示没发出去: ") + (err ? err->message : "?"));
      g_clear_error(&err);
      return false;
    }
    g_variant_unref(r);
    return true;
  }

  // The indicator reaches the desktop through the session bus, and gives up for good when its
  // first connection fails (a bus that is slow to accept at login or on a busy machine, or one
  // that comes up after us). So the window connects first, with pauses that grow, and makes the
  // indicator once it holds the connection the indicator will be handed too.
  void SetupTray() {
    struct Ask {
      ViewWindow* w;
      std::shared_ptr<std::atomic<bool>> alive;
    };
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        +[](GObject*, GAsyncResult* res, gpointer p) {
          std::unique_ptr<Ask> ask(static_cast<Ask*>(p));
          GError* err = nullptr;
          GDBusConnection* c = g_bus_get_finish(res, &err);
          if (!ask->alive->load()) {
            if (c) g_object_unref(c);
            g_clear_error(&err);
            return;
          }
          ask->w->OnBus(c, err);
          g_clear_error(&err);
        },
        new Ask{this, alive});
  }

  void OnBus(GDBusConnection* c, GError* err) {
    if (c) {
      bus = c;
      if (bus_tries > 0) Log("托盘连上了桌面的会话总线");
      MakeIndicator();
      return;
    }
    constexpr int kTries = 20;
    if (++bus_tries == 1 || bus_tries == kTries) {
      Log(std::string(bus_tries == kTries ? "托盘连不上桌面的会话总线，这次不再试了: "
                                          : "托盘暂时连不上桌面的会话总线，稍后再试: ") +
          (err ? err->message : "?"));
    }
    if (bus_tries >= kTries) return;
    guint pause = std::min(30, 1 << std::min(bus_tries - 1, 5));
    bus_retry = g_timeout_add_seconds(
        pause,
        +[](gpointer p) -> gboolean {
          auto* w = static_cast<ViewWindow*>(p);
          w->bus_retry = 0;
          w->SetupTray();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void MakeIndicator() {
    std::filesystem::path dir = opt->data_dir / "tray";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!opt->icon_png.empty()) {
      std::ofstream out(dir / "quarvane-tray.png", std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(opt->icon_png.data()),
                static_cast<std::streamsize>(opt->icon_png.size()));
    }
    indicator = APP_INDICATOR(g_object_new(
        qv_indicator_get_type(), "id", "quarvane", "category", "ApplicationStatus", "icon-name",
        "quarvane-tray", "icon-theme-path", dir.c_str(), "title", kTitle, nullptr));
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("打开 Quarvane");
    GtkWidget* quit = gtk_menu_item_new_with_label("全部停止并退出");
    g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer w) {
                       static_cast<ViewWindow*>(w)->Restore();
                     }),
                     this);
    g_signal_connect(
        quit, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer w) { static_cast<ViewWindow*>(w)->Quit(); }), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator, open);
    // The tray counts only while a watcher holds our item.
    g_signal_connect(indicator, "connection-changed",
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer w) {
                       static_cast<ViewWindow*>(w)->tray_present = connected;
                     }),
                     this);
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  // ---- closing ----

  void OnClose() {
    if (quitting) return;
    qv::platform::CloseAsker::Facts f;
    f.minimize_to_tray = opt->minimize_to_tray && opt->minimize_to_tray();
    f.tray_present = tray_present;
    f.visible = gtk_widget_get_visible(window) && !hidden;
    f.can_ask = view != nullptr;
    int running = 0;
    CloseAction a = host->decide_close ? host->decide_close(f, &running) : CloseAction::kClose;
    switch (a) {
      case CloseAction::kHide:
        HideToTray();
        break;
      case CloseAction::kAsk:
        if (iconified) Restore();
        Eval(std::string("window.__qvCloseAsk && window.__qvCloseAsk({tray: ") +
             (tray_present ? "true" : "false") + ", running: " + std::to_string(running) + "})");
        break;
      case CloseAction::kClose:
        Quit();
        break;
    }
  }

  void Quit() {
    if (quitting) return;
    quitting = true;
    if (indicator) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    if (opt->set_owner) opt->set_owner(0);
    if (window) gtk_widget_destroy(window);
    gtk_main_quit();
  }

  // ---- host functions ----

  // The answer to one call: a JSON result (null for none) or the error's text.
  struct Answer {
    nlohmann::json value;
    std::string error;
  };

  Answer Call(const std::string& fn, const nlohmann::json& args) {
    GtkWindow* w = GTK_WINDOW(window);
    if (fn == "hostWinDrag") {
      GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      int x = 0, y = 0;
      if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
      gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
    } else if (fn == "hostWinMin") {
      gtk_window_iconify(w);
    } else if (fn == "hostWinMaxToggle") {
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
    } else if (fn == "hostWinClose") {
      g_idle_add(
          +[](gpointer p) -> gboolean {
            static_cast<ViewWindow*>(p)->OnClose();
            return G_SOURCE_REMOVE;
          },
          this);
    } else if (fn == "hostWinIsMax") {
      return {static_cast<bool>(gtk_window_is_maximized(w)), ""};
    } else if (fn == "hostDblClickTime") {
      int ms = 400;
      g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &ms, nullptr);
      return {ms, ""};
    } else if (fn == "hostCloseAck") {
      if (host->close_ack) host->close_ack();
    } else if (fn == "hostWinHide") {
      HideToTray();
    } else if (fn == "hostWinQuit") {
      g_idle_add(
          +[](gpointer p) -> gboolean {
            static_cast<ViewWindow*>(p)->Quit();
            return G_SOURCE_REMOVE;
          },
          this);
    } else if (fn == "hostOpenURL") {
      std::string url = args.size() > 0 && args[0].is_string() ? args[0].get<std::string>() : "";
      auto alive_flag = alive;
      ViewWindow* self = this;
      std::string err = host->open_url(url, [alive_flag, self](std::string message) {
        // Later, on the opener's waiting thread: only queue the page callback.
        struct Job {
          std::shared_ptr<std::atomic<bool>> alive;
          ViewWindow* w;
          std::string message;
        };
        g_idle_add(
            +[](gpointer p) -> gboolean {
              std::unique_ptr<Job> job(static_cast<Job*>(p));
              if (job->alive->load()) {
                job->w->Eval("window.__qvOpenURLFailed && window.__qvOpenURLFailed(" +
                             nlohmann::json(job->message).dump() + ")");
              }
              return G_SOURCE_REMOVE;
            },
            new Job{alive_flag, self, std::move(message)});
      });
      if (!err.empty()) return {nullptr, err};
    } else if (fn == "hostReady") {
      Reveal();
    } else {
      return {nullptr, "没有这个窗口功能"};
    }
    return {nullptr, ""};
  }

  void OnMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto refuse = [&](const char* why) {
      webkit_script_message_reply_return_error_message(reply, why);
    };
    // Only our own script in a page of the start origin can call the window.
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || OriginOf(uri) != origin) return refuse("这个页面不能调用窗口功能");
    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    nlohmann::json msg = qv::ParseJsonOrDiscarded(text ? text : "");
    g_free(text);
    if (!msg.is_object() || !msg.contains("k") || msg["k"] != key || !msg.contains("fn") ||
        !msg["fn"].is_string()) {
      return refuse("这个页面不能调用窗口功能");
    }
    Answer a;
    try {
      a = Call(msg["fn"].get<std::string>(), msg.contains("args") && msg["args"].is_array()
                                                 ? msg["args"]
                                                 : nlohmann::json::array());
    } catch (const std::exception&) {
      // Only the page's own script calls here; the library's text would tell it nothing more.
      a.error = "窗口功能的参数不对";
    }
    if (!a.error.empty()) return refuse(a.error.c_str());
    JSCValue* result =
        jsc_value_new_from_json(jsc_value_get_context(value), a.value.dump().c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  }

  std::string HostScript() const {
    std::string names =
        nlohmann::json(std::vector<std::string>(std::begin(kHostNames), std::end(kHostNames)))
            .dump();
    return "(function () {\n"
           "  var h = window.webkit && window.webkit.messageHandlers && "
           "window.webkit.messageHandlers.qvhost;\n"
           "  if (!h) return;\n"
           "  var post = h.postMessage.bind(h), enc = JSON.stringify, key = " +
           nlohmann::json(key).dump() +
           ";\n"
           "  " +
           names +
           ".forEach(function (n) {\n"
           "    Object.defineProperty(window, n, {value: function () {\n"
           "      return post(enc({k: key, fn: n, args: Array.prototype.slice.call(arguments)}));\n"
           "    }});\n"
           "  });\n"
           "  window.__QV_BOOT = " +
           nlohmann::json(opt->boot_id).dump() +
           ";\n"
           "})();\n";
  }

  // ---- the view ----

  // Navigations away from the start origin and new windows go to the user's browser.
  gboolean OnPolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = req ? webkit_uri_request_get_uri(req) : "";
    bool same = OriginOf(uri) == origin;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && same) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (uri == "about:blank" || uri.starts_with("about:srcdoc"))) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    if (!uri.empty() && host->open_url) {
      std::string err = host->open_url(uri, nullptr);
      (void)err;  // a refused address is logged by the opener
    }
    return TRUE;
  }

  bool Build() {
    const std::string& address = opt->address;
    origin = OriginOf(address);
    key = RandomKey();
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_X11
    x11 = GDK_IS_X11_DISPLAY(display);
#endif

    std::error_code ec;
    std::filesystem::create_directories(opt->data_dir, ec);
    ::chmod(opt->data_dir.c_str(), 0700);
    std::string data = (opt->data_dir / "data").string(),
                cache = (opt->data_dir / "cache").string();
    WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(store);
    g_object_unref(store);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qvhost",
                                                                           nullptr);
    g_signal_connect(content, "script-message-with-reply-received::qvhost",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v,
                                    WebKitScriptMessageReply* reply, gpointer w) -> gboolean {
                       static_cast<ViewWindow*>(w)->OnMessage(v, reply);
                       return TRUE;
                     }),
                     this);
    // Patterns name no port; the message handler checks the whole origin.
    std::string allow =
        origin.substr(
            0, origin.rfind(':') > origin.find("://") + 2 ? origin.rfind(':') : std::string::npos) +
        "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    std::string script = HostScript();
    WebKitUserScript* us =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (host->software_gl) {
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, "settings", settings,
                                        nullptr));
    g_object_unref(settings);
    g_object_unref(context);
    g_object_unref(content);
    g_signal_connect(view, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);
    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                    WebKitPolicyDecisionType t, gpointer w) -> gboolean {
                       return static_cast<ViewWindow*>(w)->OnPolicy(d, t);
                     }),
                     this);
    g_signal_connect(
        view, "create",
        G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction* a, gpointer w) -> GtkWidget* {
          auto* self = static_cast<ViewWindow*>(w);
          WebKitURIRequest* req = webkit_navigation_action_get_request(a);
          if (req && self->host->open_url) {
            (void)self->host->open_url(webkit_uri_request_get_uri(req), nullptr);
          }
          return nullptr;
        }),
        this);
    // The web process starts now and boots while the window is put together.
    webkit_web_view_load_uri(view, address.c_str());

    GdkRGBA chrome;
    std::string colour = opt->chrome_color;
    if (colour.empty() || !gdk_rgba_parse(&chrome, colour.c_str())) {
      colour = PrefersDark() ? "#0e1210" : "#eae5d7";
      gdk_rgba_parse(&chrome, colour.c_str());
    }

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + colour + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    SetIcon();

    webkit_web_view_set_background_color(view, &chrome);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(window, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer w) -> gboolean {
                       static_cast<ViewWindow*>(w)->OnClose();
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer w) {
                       auto* self = static_cast<ViewWindow*>(w);
                       self->window = nullptr;
                       self->view = nullptr;
                       if (!self->quitting) {
                         self->quitting = true;
                         gtk_main_quit();
                       }
                     }),
                     this);
    g_signal_connect(window, "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer w) -> gboolean {
                       static_cast<ViewWindow*>(w)->iconified =
                           (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer w) {
                       auto* self = static_cast<ViewWindow*>(w);
#ifdef GDK_WINDOWING_X11
                       GdkWindow* gw = gtk_widget_get_window(widget);
                       if (self->opt->set_owner && GDK_IS_X11_WINDOW(gw)) {
                         self->opt->set_owner(GDK_WINDOW_XID(gw));
                       }
#endif
                     }),
                     this);
    ApplyMinimum();
    return true;
  }

  static bool PrefersDark() {
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                 "gtk-theme-name", &theme, nullptr);
    std::string name = theme ? theme : "";
    g_free(theme);
    const char* env = g_getenv("GTK_THEME");
    std::string forced = env ? env : "";
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
      return s;
    };
    return dark || lower(name).find("dark") != std::string::npos ||
           lower(forced).find(":dark") != std::string::npos;
  }

  void SetIcon() {
    if (opt->icon_png.empty()) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, opt->icon_png.data(), opt->icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
        gtk_window_set_icon(GTK_WINDOW(window), pb);
      }
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  void Start() {
    SetupTray();
    if (!opt->minimized) {
      // Mapped off-screen first, so the page paints before anyone sees it; hostReady (or the
      // fallback) brings it to the centre. Where positions are not ours to choose (Wayland),
      // the view's chrome-coloured background is shown until the page is there.
      if (x11) {
        // Unmanaged, so no window manager pulls it back onto the screen.
        gtk_widget_realize(window);
        gdk_window_set_override_redirect(gtk_widget_get_window(window), TRUE);
        gtk_window_move(GTK_WINDOW(window), -32000, -32000);
        offscreen = true;
      }
      gtk_widget_show_all(window);
    } else {
      gtk_widget_realize(window);
    }
    g_timeout_add(
        3000,
        +[](gpointer p) -> gboolean {
          static_cast<ViewWindow*>(p)->Reveal();
          return G_SOURCE_REMOVE;
        },
        this);
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int qv_window_run(const WindowHost* host) {
  if (!host || host->version != qv::platform::kWindowAbiVersion || !host->options) {
    return qv::platform::kWindowUnavailable;
  }
  ViewWindow w;
  w.host = host;
  w.opt = host->options;
  try {
    g_set_prgname("quarvane");
    gdk_set_program_class("Quarvane");
    // GTK would otherwise switch the whole process to the user's locale while the web server
    // and the servers' threads are running (and parsing numbers); the page has its own texts.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
      w.Log("GTK 初始化失败");
      return qv::platform::kWindowUnavailable;
    }
    if (!w.Build()) return qv::platform::kWindowUnavailable;
  } catch (const std::exception& e) {
    w.Log(std::string("窗口没能建起来: ") + e.what());
    return qv::platform::kWindowUnavailable;
  }

  // Quit requests from anywhere in the program end up as the window's own quit.
  std::jthread watcher([&w](std::stop_token stop) {
    if (w.opt->wait_quit && w.opt->wait_quit(stop)) {
      g_idle_add(
          +[](gpointer p) -> gboolean {
            static_cast<ViewWindow*>(p)->Quit();
            return G_SOURCE_REMOVE;
          },
          &w);
    }
  });
  // A later start of the program brings this window back, out of the tray if need be.
  std::jthread shower([&w](std::stop_token stop) {
    while (w.opt->wait_show && w.opt->wait_show(stop)) {
      g_idle_add(
          +[](gpointer p) -> gboolean {
            static_cast<ViewWindow*>(p)->Restore();
            return G_SOURCE_REMOVE;
          },
          &w);
    }
  });
  w.Start();
  gtk_main();
  w.alive->store(false);
  watcher.request_stop();
  watcher.join();
  shower.request_stop();
  shower.join();
  if (w.hinting) w.hinting->join();
  if (w.window) gtk_widget_destroy(w.window);
  if (w.bus_retry) g_source_remove(w.bus_retry);
  if (w.indicator) g_object_unref(w.indicator);
  if (w.bus) g_object_unref(w.bus);
  // Let the view's processes be told to end before the program goes on to shut down.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return qv::platform::kWindowClosed;
}
