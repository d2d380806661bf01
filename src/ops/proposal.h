// Proposals: an AI's call of a changing or dangerous operation, frozen with a preview of what it
// would do, waiting for a person to confirm or reject it. The registry makes, keeps and ends
// them; this header holds the values it hands out.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::ops {

using Json = nlohmann::ordered_json;
// The raw JSON text of one argument object; empty means {}.
using Args = std::string;
using TimePoint = std::chrono::system_clock::time_point;

// Who calls: "ui", "api", "lan", "schedule", "assistant", "mcp", "gamechat", "companion".
using Source = std::string;

struct Caller {
  Source src;
  std::string actor;    // "本机", a remote address, a player's or an AI client's name
  std::string session;  // the assistant conversation or MCP client
  bool local = false;   // the call comes from the host machine; never written anywhere

  Json ToJson() const;  // {"src","actor","session"}, empty ones left out
};

struct Change {
  std::string what;
  std::string before;
  std::string after;
};

// An operation's preview.
struct Plan {
  std::string summary;
  std::vector<Change> changes;
  std::string warning;
  std::string diff;  // a line diff of a file the call would rewrite
  // Preconditions seen by the preview (a Chinese name to the value), compared again at
  // confirmation; never shown.
  std::map<std::string, std::string> pre;

  Json ToJson() const;
};

// A box the confirming person must tick; ticking sets `param` to true in the arguments.
struct Consent {
  std::string param;
  std::string text;
  std::string url;
  std::function<bool(const Args&)> need;  // whether this call needs the box; empty: always

  Json ToJson() const;
};

enum class Level : int { R = 1, W = 2, D = 3, H = 4 };
// "R", "W", "D", "H", or "?" for any other value.
const char* LevelString(Level l);

struct Proposal {
  std::string id;  // "p_" and 12 lower-case hexadecimal digits
  std::string op;
  std::string title;
  Level level = Level::R;
  Args args;  // canonical
  std::shared_ptr<const Plan> plan;
  std::shared_ptr<const Consent> consent;  // without `need`; only when this call needs it
  Caller caller;                           // the AI that proposed it
  TimePoint created;
  TimePoint expires;

  // Keys id, op, title, level, args, plan, consent, caller, created, expires. The text form
  // keeps the arguments exactly as stored (numbers as written).
  std::string ToJsonText() const;
  Json ToJson() const;
};

// How a proposal ended: "done", "failed", "expired", "invalid", "rejected".
using Outcome = std::string;

struct Resolution {
  Proposal proposal;
  Outcome outcome;
  Json result;                 // "done" and "failed"
  std::optional<Error> err;    // "failed", "expired", "invalid"
  std::string reason;          // "rejected"
  Caller by;                   // the person who confirmed or rejected
};

// RFC 3339 in the machine's local zone ("Z" when that is UTC), to the second or with the
// fractional seconds (trailing zeros dropped).
std::string FormatTime(TimePoint t, bool fractional);

}  // namespace qv::ops
