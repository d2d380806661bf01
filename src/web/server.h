// The local web server's handler: the page's files, the fonts, the background images and the
// JSON API. Every request passes the upload guard, then the access guard (host, peer, run token
// or LAN session, foreign origins), then the router. Operation routes only gather one argument
// object and name one operation of the registry, which checks the caller and runs it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "web/http.h"
#include "web/router.h"

namespace qv::web {

// Who calls, as the web layer tells it: "ui" (the program's own window), "api" (another program
// on this machine holding the run token) or "lan" (everything else, such as a logged-in phone).
// `local` is what host-only operations check: only a loopback peer with the run token has it.
struct Caller {
  std::string source;
  std::string actor;
  std::string session;
  bool local = false;
};

// The operation registry as the web layer uses it.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual Status Check(const Caller& caller, std::string_view op) = 0;
  virtual Result<nlohmann::ordered_json> Do(const Context& ctx, std::string_view op,
                                            const std::string& args, const Caller& caller) = 0;
};

// What the access guard and the login need of the global configuration.
struct AccessConfig {
  bool listen_lan = false;
  std::string access_password_hash;
  bool LanMode() const { return listen_lan && !access_password_hash.empty(); }
};
struct ConfigAccess {
  std::function<AccessConfig()> get;
  // Stores `next` as the access password hash only while it still equals `expect`.
  std::function<Status(const std::string& expect, const std::string& next)> replace_hash;
};

// One live subscription to a console: the kept lines, then new lines as they come.
struct ConsoleSubscription {
  std::vector<std::string> backlog;
  // Waits up to the timeout (or until stop) for lines; returns every line then queued.
  std::function<std::vector<std::string>(std::chrono::milliseconds, std::stop_token)> next;
  std::function<void()> cancel;
  // When both are set the stream is woken instead of waiting: `on_ready` registers a call made
  // (from any thread, once until drained) when lines wait, `drain` takes them without waiting.
  std::function<void(std::function<void()>)> on_ready;
  std::function<std::vector<std::string>()> drain;
  // When set (and not raw), takes the queued lines already framed as events, each line encoded
  // once for all the streams of one console.
  std::function<std::string(std::size_t max_bytes)> drain_events;
  // The same after waiting like `next`; it stands in for `next` when set (and not raw). Framed
  // events carry the skip events of a viewer that fell behind.
  std::function<std::string(std::chrono::milliseconds, std::stop_token)> next_events;
  // Lines that already are JSON event messages, written as they are rather than as JSON text.
  bool raw = false;
  // When set and true after a drain, the source has ended and so does the stream.
  std::function<bool()> closed;
  // When set, lets go of a viewer that took nothing for too long and gives the event that says
  // how many lines it will not get (empty when none), the last its stream sends.
  std::function<std::string()> leave;
};
// Finds a console by name and subscribes; an unknown name is an error (404).
using ConsoleLookup = std::function<Result<ConsoleSubscription>(const std::string& name)>;

// A free-space reservation for writing an upload (the disk guard's shared lease).
class SpaceLease {
 public:
  virtual ~SpaceLease() = default;
  // Checks again that the space is still free; called at the first byte and every 64 MiB.
  virtual Status Recheck() = 0;
};
// Takes a shared lease on the volume of `dir` for `need` bytes. Errors carry the disk guard's
// codes: qv::code::kNoSpace for a shortage, kUnknownSpace when free space cannot be read.
using SpaceLeaser =
    std::function<Result<std::unique_ptr<SpaceLease>>(const std::filesystem::path& dir,
                                                      std::uint64_t need)>;
inline constexpr std::string_view kUnknownSpace = "disk_unknown";  // same as the disk guard's

// Values that tests shorten; the program keeps the defaults.
struct Timings {
  std::chrono::milliseconds ping{15000};           // keep-alive comment of event streams
  std::chrono::milliseconds upload_idle{30000};    // an upload that sends nothing this long ends
  std::chrono::milliseconds login_fail_delay{700};
  std::chrono::hours sweep_age{24};
};

struct ServerDeps {
  std::string token;                    // the run token
  Operations* ops = nullptr;
  ConfigAccess config;
  ConsoleLookup instance_console;       // GET /api/instances/{name}/console
  ConsoleLookup tunnel_console;         // GET /api/tunnels/{id}/console
  std::filesystem::path data_dir;       // background images are in its folder "bg"
  std::filesystem::path temp_dir;       // where parsed upload forms spill; empty: the system's
  SpaceLeaser leaser;                   // empty: no free-space checks
  Timings timings;
  // The folders new servers may be created in by a caller that is not on the host.
  std::function<std::vector<std::filesystem::path>()> server_roots;
  // Route groups of other packages, registered after the program's own routes.
  std::vector<std::function<void(class Server&)>> groups;
};

struct UploadEnvRef {
  std::filesystem::path temp_dir;
  SpaceLeaser leaser;
};

// An argument function: builds the operation's arguments (a JSON object's text).
using ArgFn = std::function<Result<std::string>(Request&)>;

class Sessions;

class Server {
 public:
  explicit Server(ServerDeps deps);
  ~Server();

  // The complete handler: the access guard, then the upload guard around the router.
  void ServeHTTP(ResponseWriter& w, Request& r);
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
  }

  // Listener options that fit this handler: the access guard admits requests from their
  // headers before any body is read, uploads stream their bodies, the login's whole request
  // must arrive within the header deadline.
  struct HttpServerOptions HttpOptions() const;

  Router& router() { return router_; }
  const ServerDeps& deps() const { return deps_; }
  Sessions& sessions() { return *sessions_; }

  // The common operation road: caller, caller check, arguments, run, envelope.
  void Do(ResponseWriter& w, Request& r, std::string_view op, const ArgFn& args = nullptr);
  // Runs `op` for the caller once it passes the check of `check`, for routes that answer with
  // something else than the operation's envelope (a file); a refusal or failure is written to
  // `w` and gives nothing.
  std::optional<nlohmann::ordered_json> DoFor(ResponseWriter& w, Request& r, std::string_view check,
                                              std::string_view op, const std::string& args);
  // A route handler running `op` with {"inst": the path value "name"}.
  Handler InstOp(std::string op);

  // Where parsed upload forms spill and how their free space is checked, for upload routes.
  UploadEnvRef UploadEnvironment() const { return {deps_.temp_dir, deps_.leaser}; }

  Caller CallerOf(const Request& r) const;
  bool HasToken(const Request& r) const;

  // Hands the admission of requests on `path` to `check`, which sees their headers on the
  // listener's loop: true lets the request on as one with the run token (its body read and its
  // connection kept at the caps); false refuses it, and its handler still runs, with an empty
  // body and `admitted` false, to answer from the headers. Called while routes are registered.
  void AdmitBy(std::string path, std::function<bool(const Request&)> check);

  // A server-sent event stream of a subscription on the server's loop (a ping every 15 s).
  void StreamConsole(ResponseWriter& w, Request& r, const ConsoleLookup& lookup,
                     const std::string& name);

 private:
  // What the access guard answers a request it turns away.
  struct Refusal {
    int status;
    std::string text;
    bool plain;  // the plain-text reply ("forbidden host"), else the error envelope
  };
  // The access guard, from the request's headers alone: host and peer (outside LAN mode),
  // foreign origins, then the run token or the LAN session for everything that is not public.
  // `proven`, when given, tells whether the request carries the run token or a valid session.
  std::optional<Refusal> Gate(const Request& r, bool* proven = nullptr) const;
  // The listener's admission: refused, open (the page's files take no body, the login a small
  // one) or proven.
  struct Admission Admit(const Request& r) const;
  // Open without token or session: the page's own files, the background images, the login,
  // and the MCP endpoint (which checks its own bearer token).
  bool IsPublic(const Request& r) const;
  void RegisterRoutes();
  void HandleLogin(ResponseWriter& w, Request& r);
  void ServeFile(ResponseWriter& w, Request& r, bool fonts);
  void ServeBgList(ResponseWriter& w, Request& r);
  void ServeBg(ResponseWriter& w, Request& r);

  ServerDeps deps_;
  Router router_;
  std::unique_ptr<Sessions> sessions_;
  std::map<std::string, std::string> font_tags_;  // request path -> strong entity tag
  std::map<std::string, std::function<bool(const Request&)>> own_admission_;
};

// ---- request facts ----
// Host and port of "host:port" / "[v6]:port"; nullopt when there is no port.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
bool IsLoopbackReq(const Request& r);
bool IsLoopbackHost(std::string_view host);
// The host part of the peer address (the whole address when it cannot be split).
std::string PeerHost(const Request& r);

// ---- bodies ----
inline constexpr std::int64_t kArgBodyLimit = 8 << 20;
inline constexpr std::int64_t kRecordBodyLimit = 1 << 20;
inline constexpr std::int64_t kLoginBodyLimit = 4096;

// Reads the body, failing with a size-limit error (code kBodyTooLarge) past n bytes.
Result<std::string> ReadLimited(BodyReader& body, std::int64_t n);
// Exactly one JSON value, as nlohmann::json (numbers lose nothing for records that need them).
Result<nlohmann::json> DecodeJSON(std::string_view text);
// The body of at most 1 MiB as one JSON value.
Result<nlohmann::json> ReadJSON(Request& r, std::int64_t limit = kRecordBodyLimit);
// A size-limit error becomes 413 "请求的内容太大了（超过 %s），没有处理"; others pass unchanged.
Error BodyErr(Error e);
bool BodyTooLarge(const Error& e);
std::string FmtBodyLimit(std::int64_t n);
// The body as an argument object with the path pairs set over it; numbers keep their text.
Result<std::string> BodyArgs(Request& r,
                             const std::vector<std::pair<std::string, std::string>>& pairs);
// Same, over text already read.
Result<std::string> ObjectWithPairs(std::string_view text,
                                    const std::vector<std::pair<std::string, std::string>>& pairs);

// ---- replies ----
void WriteJSON(ResponseWriter& w, const nlohmann::ordered_json& data);
void WriteErr(ResponseWriter& w, int status, const Error& e);
// The status an error is answered with.
int StatusOf(const Error& e);

// Constant-time equality (lengths first).
bool ConstantTimeEquals(std::string_view a, std::string_view b);
// n random bytes as lowercase hex.
std::string RandomHex(std::size_t n);

}  // namespace qv::web
