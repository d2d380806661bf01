// The operation registry: every action of a person, an AI or the scheduler is an operation run
// through here. It decides whether a caller may run an operation, must turn it into a proposal
// for a person to confirm, or is refused; validates and canonicalises the arguments; runs the
// operation; and writes changing runs to the operation log. It knows nothing of HTTP.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ops/oplog.h"
#include "ops/proposal.h"
#include "ops/schema.h"

namespace qv::ops {

bool Human(std::string_view src);  // "ui", "api", "lan"
bool AI(std::string_view src);     // "assistant", "mcp", "gamechat", "companion"

using PreviewFn =
    std::function<Result<std::optional<Plan>>(const Context&, const Caller&, const Args&)>;
using RunFn = std::function<Result<Json>(const Context&, const Caller&, const Args&)>;

struct Op {
  std::string name;  // dotted, domain first, verb last: "instance.start"
  std::string title;
  std::string desc;               // written for AI clients
  std::optional<Schema> params;   // absent: any object
  Level level = Level::R;
  bool local_only = false;
  std::string local_msg;          // whole refusal text for a remote caller; empty: standard
  bool in_game = false;           // in-game sources may call it (level R only)
  bool no_log = false;
  std::vector<std::string> human_params;  // only a person may set them
  std::optional<Consent> consent;
  // A level-R operation that still changes what the user keeps (the mod cart's list): it runs at
  // once, yet clients are told it changes things, and whether it takes something away.
  enum class Changes { kNothing, kAdds, kTakesAway };
  Changes changes = Changes::kNothing;
  PreviewFn preview;  // optional
  RunFn run;          // required
};

// The answer of Do: the run's result, or, when the call became a proposal, that proposal (and
// its JSON form as data). Nothing ran in that case.
// Reply data already written as JSON text, so numbers keep their written form: a binary value
// of a subtype of its own that DumpReply writes out as the text it holds.
Json RawJson(std::string text);
// The JSON text of reply data (as dump, without ASCII escaping), raw parts written as they are.
std::string DumpReply(const Json& data);

struct Reply {
  Json data;
  std::optional<Proposal> proposal;

  // The data as JSON text; a proposal's arguments keep their numbers as written.
  std::string DataText() const;
};

class Registry {
 public:
  using Clock = std::function<TimePoint()>;
  static constexpr size_t kMaxProposals = 100;

  // log may be null: nothing is recorded.
  explicit Registry(std::shared_ptr<Log> log);

  // How long a proposal waits for a person.
  std::chrono::nanoseconds ttl = std::chrono::minutes(5);

  // The clock for record and proposal times (tests).
  void SetClock(Clock now);

  // Adds an operation at start-up. An incomplete or repeated definition or an invalid pattern
  // is a programming error and ends the program.
  void Register(Op op);

  const Op* FindOp(std::string_view name) const;
  std::vector<const Op*> List() const;
  // The operations this caller may run or propose, in registration order.
  std::vector<const Op*> Available(const Caller& caller) const;
  // Whether this caller may call the operation at all (a proposal counts as allowed).
  Status Check(const Caller& caller, std::string_view name) const;

  // The one way to call an operation.
  Result<Reply> Do(const Context& ctx, std::string_view name, const Args& args,
                   const Caller& caller);

  // Waiting proposals, oldest first; an empty session means all.
  std::vector<Proposal> Pending(std::string_view session);
  // A stored proposal, also one that has expired but is still kept.
  std::optional<Proposal> GetProposal(std::string_view id);
  // A person confirms: `ack` is the second acknowledgement of dangerous operations, `consent`
  // the ticked consent box.
  Result<Json> ConfirmWith(const Context& ctx, std::string_view id, bool ack, bool consent,
                           const Caller& by);
  Status Reject(const Caller& by, std::string_view id, std::string_view reason);
  // Listeners run one after the other on the deciding thread, with no lock held.
  void OnResolve(std::function<void(const Resolution&)> listener);

  // Records an action that did not pass through Do (automatic actions, in-game AI actions) the
  // way a direct run is recorded.
  void Record(const Caller& caller, std::string_view op, const Args& args, const Error* err,
              std::chrono::nanoseconds elapsed);

 private:
  struct Stored {
    Proposal proposal;
    const Op* op;
  };
  enum class Verdict { kRun, kPropose, kRefuse };

  TimePoint Now() const;
  Verdict Allow(const Caller& caller, const Op& op, Error* refusal) const;
  Result<Args> Normalize(const Op& op, const Args& args, const Caller& caller) const;
  Result<Json> Exec(const Context& ctx, const Op& op, const Args& args, const Caller& caller,
                    const std::string& proposal_id, const std::string& approver);
  Result<Reply> Propose(const Context& ctx, const Op& op, const Args& args, const Caller& caller);
  void WriteRecord(const Caller& caller, std::chrono::nanoseconds elapsed, std::string_view op,
                   const Args& args, std::string event, std::string proposal,
                   std::string approver, const Error* err, std::string reason = {});
  void GcLocked(TimePoint now);
  void Notify(const Resolution& r);
  Error Void(const Stored& s, const Caller& by, Error err, Outcome outcome);

  std::shared_ptr<Log> log_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Op>, std::less<>> ops_;
  std::vector<const Op*> order_;
  std::map<std::string, Stored, std::less<>> proposals_;
  std::vector<std::shared_ptr<std::function<void(const Resolution&)>>> resolved_;
  Clock now_;
};

// The argument schema as AI clients see it: without human-only parameters.
std::string AISchema(const Op& op);
// "instance.start" -> "instance_start", the form operations take as AI tools.
std::string ToolName(std::string_view name);

// The preconditions of the confirmed proposal whose run is executing on this thread, or null.
const std::map<std::string, std::string>* ConfirmedPre();

// The status of an error as the web server answers it.
inline int CodeOf(const Error& e) { return e.status; }

// Encodes any value as Args; a value that does not encode is a programming error.
Args ArgsOf(const nlohmann::json& v);

// Decodes the arguments into a record with nlohmann's from_json; empty arguments bind nothing.
template <class T>
Status Bind(const Args& args, T& out) {
  if (args.empty()) return Ok();
  try {
    auto parsed = ParseJsonNamed(args, args.size(), "参数");
    if (!parsed) return Fail(Error(400, parsed.error().message));
    parsed->get_to(out);
  } catch (const std::exception& e) {
    return Fail(Error(400, JsonExceptionText(e)));
  }
  return Ok();
}

// The canonical form of any arguments text: sorted keys, numbers as written, no HTML escaping.
Result<Args> Canonical(std::string_view text);

}  // namespace qv::ops
