// The MCP service: the program's server for outside AI tools that speak the Model Context
// Protocol. It owns the endpoint's switch ("settings.json"), the access token (sealed in the
// secret store; only its digest is held in memory), "runtime.json" through which the stdio
// bridge finds the running program, the clients and handshake sessions seen since start, and
// the record of proposals made through MCP with the waits on them.
//
// One Service exists per process. The web server hands every request on "/mcp" to ServeHTTP
// and streams Pending to the host's page; the catalog registers the mcp.* operations over it.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/nlohmann.h"
#include "ops/registry.h"
#include "web/http.h"

namespace qv::mcp {

using Json = nlohmann::ordered_json;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The protocol versions this endpoint speaks, newest first.
const std::vector<std::string>& Versions();
inline constexpr std::string_view kModern = "2026-07-28";

// The secret store as the service needs it.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  virtual Result<std::string> Get(const std::string& name) = 0;
  virtual Status Set(const std::string& name, std::string_view value) = 0;
};
// The store on a "secrets.json".
std::shared_ptr<KeyStore> SecretKeyStore(std::filesystem::path file);

// What the tools take from the assistant's side: the operations offered to an AI caller, their
// descriptions, the text form of results and the redactor. Empty members fall back to the plain
// forms (every available operation, title and description, the JSON between the data markers,
// no masking).
struct ToolSupport {
  std::function<std::vector<const ops::Op*>(const ops::Registry&, const ops::Caller&)> tool_ops;
  std::function<std::string(const ops::Op&, std::string_view w, std::string_view d)> tool_desc;
  std::function<std::string(const ops::Json&)> format_result;  // redacted, at most 16 KiB
  std::function<std::string(std::string_view)> redact;
};

struct Options {
  ops::Registry* reg = nullptr;
  std::filesystem::path dir;       // data/mcp
  std::shared_ptr<KeyStore> keys;  // may be null: no token can be made or read
  ToolSupport tools;
  std::string version = "3.2.2";
  std::string exe;  // the program's executable; empty when unknown
  Clock now;        // empty: the system clock
  // The environment `quarvane -mcp` needs to find this running program (its data folder, the
  // folder of the sealing key), written into the stdio snippets.
  std::vector<std::pair<std::string, std::string>> bridge_env;
};

// An outside AI tool as the page shows it.
struct Client {
  std::string name, title, version;
  std::string transport;  // "stdio" or "http"
  std::string protocol;
  std::chrono::system_clock::time_point first, last;
  int calls = 0;
  std::uint64_t seq = 0;
};

// Who a request comes from.
struct Identity {
  std::string name, title, version;
};
// Trims, blanks control and format characters, folds white space, cuts at `limit` characters
// with "…".
std::string CleanName(std::string_view text, std::size_t limit);
// {"name","title","version"} of a raw JSON object; anything else gives an empty identity.
Identity ParseIdentity(std::string_view raw);
// Whether the raw JSON text is an acceptable request id (a string or a number).
bool ValidID(std::string_view raw);
// The "Mcp-Name" header form of a text and its reading.
std::string EncodeHeader(std::string_view text);
std::optional<std::string> DecodeHeader(std::string_view text);

enum class Verdict { kUnusable, kNoBearer, kWrong, kAccepted };

struct Snippet {
  std::string id, name, transport, where, text;
};
struct ClientConfig {
  std::string url, token, exe;
  std::vector<Snippet> snippets;
  Json ToJson() const;
};

struct RpcError;
struct StatusWait;

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(Options opt);
  ~Service();

  bool Enabled();
  qv::Status SetEnabled(bool on);
  qv::Status ResetToken();
  Result<std::string> Token();
  void Start(int port, int wanted);
  void Stop();
  std::string URL();
  // The view of mcp.get: never the token.
  Json Status(bool local);
  Result<ClientConfig> Config();

  // `wake` runs (from any thread, without waiting) after each change of the waiting list; the
  // returned function unsubscribes.
  std::function<void()> Subscribe(std::function<void()> wake);
  // The waiting proposals made through MCP, oldest first, as the page receives them.
  Json Pending();

  // The endpoint: POST, GET and DELETE on "/mcp".
  void ServeHTTP(web::ResponseWriter& w, web::Request& r);
  // Whether a request's headers pass every check of the endpoint (method, peer, Host, Origin,
  // switched on, bearer token): the web server reads the body of no other.
  bool Admits(const web::Request& r);

  Verdict Auth(std::string_view header);
  std::size_t ToolCount();
  Json ToolDefs(std::string_view version) const;
  static std::string_view Instructions();

  // Request headers the JSON-RPC handling reads.
  struct Headers {
    std::string protocol;     // MCP-Protocol-Version
    std::string method;       // Mcp-Method
    std::string name;         // Mcp-Name
    std::string session;      // Mcp-Session-Id
    std::string client_name;  // X-Quarvane-Client, cleaned
    bool via_bridge = false;
  };
  struct Slot;
  struct Outcome;
  struct Deferred;
  struct Record;

 private:
  explicit Service(Options opt);

  std::chrono::system_clock::time_point Now() const;
  void LoadTokenLocked();
  qv::Status NewTokenLocked();
  qv::Status SaveLocked();
  void WriteRuntime();
  void Publish();
  void PublishAt(std::chrono::system_clock::time_point at);
  void TimerLoop(std::stop_token stop);
  void Seen(const Identity& id, std::string_view transport, std::string_view protocol, bool call);
  std::string NewSession(const Identity& id, std::string_view protocol, std::string_view transport);
  struct Session {
    Identity id;
    std::string protocol, transport;
    std::chrono::system_clock::time_point last;
  };
  std::optional<Session> GetSession(const std::string& id);

  // JSON-RPC
  Outcome Handle(const Context& ctx, std::string_view body, const Headers& h);
  Outcome One(const Context& ctx, const Json& msg, bool in_batch, const Headers& h);
  Json ServerInfo(std::string_view version) const;
  std::string FinishSlot(Slot& s, const std::pair<std::string, bool>& step);
  bool Settle(Outcome& out, bool cancelled);
  void Wake(const std::shared_ptr<Deferred>& d, bool timer);
  void ArmDeadline(const std::shared_ptr<Deferred>& d);

  // Tools
  std::string Redact(std::string_view text) const;
  std::string Format(const ops::Json& value) const;
  std::vector<std::pair<std::string, const ops::Op*>> ToolOps() const;
  std::variant<Json, RpcError, StatusWait> CallTool(const Context& ctx, const Identity& who,
                                                    std::string_view version, const Json& params);
  // `lead` on a line of its own, then the failure framed: it names files, mods and lines of the
  // server, which are not the program's words.
  std::string FailureText(std::string_view lead, std::string_view message) const;
  std::string ProposalText(const ops::Proposal& p) const;
  void Track(const ops::Proposal& p);
  void OnResolve(const ops::Resolution& r);
  std::variant<Json, RpcError, StatusWait> StatusTool(const Json& args, std::string_view version);
  std::optional<std::pair<std::string, bool>> StatusStep(const StatusWait& w, bool cancelled);
  std::string ListText();
  void VoidPending(const std::string& reason);

  Options opt_;
  std::mutex runtime_mu_;  // taken before mu_
  std::mutex mu_;
  bool stopped_ = false;
  bool enabled_ = false;
  int port_ = 0;
  int wanted_ = 0;
  std::optional<std::array<unsigned char, 32>> sum_;
  bool broken_ = false;
  std::vector<Client> clients_;
  std::uint64_t seq_ = 0;
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::shared_ptr<Record>> props_;
  std::map<std::uint64_t, std::function<void()>> subs_;
  std::uint64_t sub_seq_ = 0;
  std::vector<std::weak_ptr<Deferred>> waits_;
  std::vector<std::chrono::system_clock::time_point> due_;  // publishes after expiries
  std::condition_variable_any timer_cv_;
  std::jthread timer_;  // last: stopped and joined first
};

}  // namespace qv::mcp
