/*
 * Turns proposals and the values inside them into JSON. The smaller types build Json objects and
 * leave out some fields when empty, while a whole proposal is put together as text, so that its
 * stored argument text goes in unchanged; the Json form is then parsed from that text, which keeps
 * both forms in one key order.
 */
#include "ops/proposal.h"

#include <ctime>

#include <fmt/format.h>

#include "base/json.h"
#include "base/timefmt.h"
#include "ops/json.h"

namespace qv::ops {

const char* LevelString(Level l) {
  switch (l) {
    case Level::R: return "R";
    case Level::W: return "W";
    case Level::D: return "D";
    case Level::H: return "H";
  }
  return "?";
}

Json Caller::ToJson() const {
  Json j = Json::object();
  j["src"] = src;
  if (!actor.empty()) j["actor"] = actor;
  if (!session.empty()) j["session"] = session;
  return j;
}

Json Plan::ToJson() const {
  Json j = Json::object();
  j["summary"] = summary;
  if (!changes.empty()) {
    Json a = Json::array();
    for (const auto& c : changes) {
      a.push_back(Json{{"what", c.what}, {"before", c.before}, {"after", c.after}});
    }
    j["changes"] = std::move(a);
  }
  if (!warning.empty()) j["warning"] = warning;
  if (!diff.empty()) j["diff"] = diff;
  return j;
}

Json Consent::ToJson() const {
  Json j = Json::object();
  j["param"] = param;
  j["text"] = text;
  if (!url.empty()) j["url"] = url;
  return j;
}

std::string FormatTime(TimePoint t, bool fractional) { return FormatRFC3339(t, fractional); }

std::string Proposal::ToJsonText() const {
  std::string out = "{\"id\":";
  EncodeString(out, id);
  out += ",\"op\":";
  EncodeString(out, op);
  out += ",\"title\":";
  EncodeString(out, title);
  out += ",\"level\":";
  EncodeString(out, LevelString(level));
  out += ",\"args\":";
  // Goes in unescaped, so args must already be valid JSON text; a stored 1.50 stays 1.50.
  out += args.empty() ? "{}" : args;
  out += ",\"plan\":";
  // A proposal without a plan, such as a default one, gets an empty summary. The replace handler
  // swaps invalid UTF-8 for U+FFFD, where the default handler would throw.
  out += (plan ? plan->ToJson() : Plan{}.ToJson()).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (consent) {
    out += ",\"consent\":";
    out += consent->ToJson().dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += ",\"caller\":";
  out += caller.ToJson().dump(-1, ' ', false, Json::error_handler_t::replace);
  out += ",\"created\":";
  EncodeString(out, FormatTime(created, true));
  out += ",\"expires\":";
  EncodeString(out, FormatTime(expires, true));
  out += '}';
  return out;
}

Json Proposal::ToJson() const {
  return ParseJsonOrDiscarded<Json>(ToJsonText(), std::size_t{1} << 40, kJsonOwnMaxDepth);
}

}  // namespace qv::ops
