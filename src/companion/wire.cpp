/*
 * Builds outgoing payloads and frames, and decodes incoming ones in steps: the bytes are split,
 * the text must parse as a JSON object, then fields are picked out one by one. The small readers
 * at the top turn an absent or wrongly typed field into a default or an empty optional, so a
 * message is refused for bad JSON or a reply without an integer id, not for a missing detail. The
 * to_json functions go the other way into ordered JSON, where keys keep the order of assignment.
 * What HelloPayload and RequestPayload return still needs EncodeFrame for its header. Refusals
 * become Error values with a code and data, so callers can recognise them without reading the
 * text.
 */
#include "companion/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/json.h"

namespace qv::companion {

namespace {

using Json = nlohmann::json;

// An absent field, a wrong type and a sent "" all look the same to the caller. find gives end() on
// a value that is not an object, so no type check is needed before it.
std::string Str(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}
// Fractions are cut towards zero: 7.9 gives 7 and -7.9 gives -7. Zero also stands for an absent or
// non-numeric field; use OptInt where that difference matters.
int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<int64_t>(std::trunc(it->get<double>()));
  if (it->is_number_unsigned()) return static_cast<int64_t>(it->get<uint64_t>());
  return it->get<int64_t>();
}
// Keeps a sent 0 apart from no value: {"have":0} gives 0, while {} and {"have":"0"} give nullopt.
std::optional<int64_t> OptInt(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return Int(j, key);
}
double Num(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->get<double>();
}
// Elements that are not strings are dropped without an error: ["a",1,"b"] gives a and b.
std::vector<std::string> Strs(const Json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}
// Only the object itself is required. An empty {} still gives a position, at 0, 0, 0 with an empty
// dim, not nullopt.
std::optional<Pos> PosFrom(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return std::nullopt;
  return Pos{Str(*it, "dim"), Num(*it, "x"), Num(*it, "y"), Num(*it, "z")};
}
void PutPos(OJson& j, const char* key, const std::optional<Pos>& p) {
  if (!p) return;
  j[key] = OJson{{"dim", p->dim}, {"x", p->x}, {"y", p->y}, {"z", p->z}};
}
// The six bounds are filled independently, so a short or mixed array leaves zeros behind:
// "min":[1,"a"] gives 1, 0, 0. Nothing here orders min and max.
Zone ZoneFrom(const Json& j) {
  Zone z;
  z.name = Str(j, "name");
  z.dim = Str(j, "dim");
  for (int k = 0; k < 3; ++k) {
    // The contains and size checks must come before the indexing: j is const, and operator[] on a
    // const JSON value may not be used with a missing key or index.
    if (j.contains("min") && j["min"].is_array() && j["min"].size() > size_t(k) &&
        j["min"][k].is_number())
      z.min[k] = j["min"][k].get<int64_t>();
    if (j.contains("max") && j["max"].is_array() && j["max"].size() > size_t(k) &&
        j["max"][k].is_number())
      z.max[k] = j["max"][k].get<int64_t>();
  }
  return z;
}
std::optional<ModConfig> ConfigFrom(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return std::nullopt;
  ModConfig c;
  c.max_companions = Int(*it, "maxCompanions");
  c.attack_deny = Strs(*it, "attackDeny");
  if (it->contains("zones") && (*it)["zones"].is_array())
    for (const auto& z : (*it)["zones"]) c.zones.push_back(ZoneFrom(z));
  if (it->contains("problems")) {
    // A problems value of the wrong type leaves the list empty; it does not cost the caller the
    // rest of the config.
    auto t = TextsFrom((*it)["problems"]);
    if (t) c.problems = *t;
  }
  return c;
}
// A null lastResult ends as nullopt here, which matches to_json for Companion writing null when
// there is no result.
std::optional<TaskResult> ResultFrom(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  TaskResult r;
  if (j.contains("task")) r.task = TaskRefFrom(j["task"]);
  r.result = Str(j, "result");
  r.detail = Str(j, "detail");
  r.seconds = Num(j, "seconds");
  r.pos = PosFrom(j, "pos");
  r.have = OptInt(j, "have");
  r.gained = OptInt(j, "gained");
  r.want = OptInt(j, "want");
  r.killed = OptInt(j, "killed");
  r.given = OptInt(j, "given");
  r.at = Int(j, "at");
  return r;
}
// Text that does not parse and valid JSON of another kind, such as [1] or 42, end in the same
// error, so callers can look up keys on the result at once.
Result<Json> ParseObject(std::string_view text) {
  Json j = ParseJsonOrDiscarded<Json>(text);
  if (j.is_discarded() || !j.is_object()) return Fail(BadRequest("不是 JSON 对象"));
  return j;
}

}  // namespace

// The a < b and b > a guards let text made only of blanks shrink to an empty string, which
// OpErrorText depends on. Only these six ASCII characters count, so no byte of a multi-byte UTF-8
// character is cut off.
std::string TrimSpace(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n' || s[a] == '\f' ||
                   s[a] == '\v'))
    ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n' ||
                   s[b - 1] == '\f' || s[b - 1] == '\v'))
    --b;
  return std::string(s.substr(a, b - a));
}

// The limit is what two length bytes can hold. A longer payload would lose its high bits in the
// header, and the reader would look for the next frame in the wrong place.
Result<std::string> EncodeFrame(uint8_t type, std::string_view payload) {
  if (payload.size() > kMaxPayload)
    return Fail(Internal(fmt::format("帧太长：{} 字节，最多 {}", payload.size(), kMaxPayload)));
  std::string out;
  out.reserve(kHeaderSize + payload.size());
  out.push_back(static_cast<char>(type));
  out.push_back(0);
  // Low byte first: a payload of 300 bytes (0x012c) is announced as 2c 01.
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  out.append(payload);
  return out;
}

// The caller must pass at least four bytes, as the indexes are not checked. The casts through
// uint8_t keep a byte such as 0xff from turning into -1 where char is signed.
size_t PayloadLength(std::string_view h) {
  return static_cast<uint8_t>(h[2]) | (static_cast<size_t>(static_cast<uint8_t>(h[3])) << 8);
}

// The upper bound of 255 is tied to HelloPayload, which stores the token length in one byte. The
// range 33 to 126 leaves out space, control characters and DEL.
bool ValidToken(std::string_view t) {
  if (t.size() < 16 || t.size() > 255) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 33 && u <= 126;
  });
}

Result<std::string> HelloPayload(int version, std::string_view token, std::string_view name) {
  if (!ValidToken(token)) return Fail(BadRequest("令牌要是 16–255 个可见的 ASCII 字符"));
  if (version < 0 || version > 65535)
    return Fail(BadRequest(fmt::format("协议版本不对：{}", version)));
  // The 3 counts the fixed bytes: two for the version and one for the token length.
  if (3 + token.size() + name.size() > kMaxPayload) return Fail(BadRequest("客户端名字太长"));
  // The name has no length of its own and runs to the end of the payload, so it must stay last.
  std::string p;
  p.push_back(static_cast<char>(version & 0xff));
  p.push_back(static_cast<char>((version >> 8) & 0xff));
  p.push_back(static_cast<char>(token.size()));
  p.append(token);
  p.append(name);
  return p;
}

// The JSON is handed on undecoded, so the version can be looked at before WelcomeFrom reads the
// rest. A payload of exactly two bytes is accepted and gives an empty text.
Result<WelcomeFrame> ParseWelcome(std::string_view p) {
  if (p.size() < 2) return Fail(Error(502, fmt::format("WELCOME 太短：{} 字节", p.size())));
  WelcomeFrame w;
  w.version = static_cast<uint8_t>(p[0]) | (static_cast<int>(static_cast<uint8_t>(p[1])) << 8);
  w.json = std::string(p.substr(2));
  return w;
}

// A payload too short for a code gives code 0 and no message instead of a failure, so the refusal
// can still be reported; ErrorName has a fallback text for 0.
ModErrorInfo ParseError(std::string_view p) {
  if (p.size() < 2) return {};
  return {static_cast<uint8_t>(p[0]) | (static_cast<int>(static_cast<uint8_t>(p[1])) << 8),
          std::string(p.substr(2))};
}

std::string ErrorName(int c) {
  switch (c) {
    case kBadToken:
      return "令牌不对";
    case kVersion:
      return "协议版本不支持";
    case kBusy:
      return "已经有一个控制连接";
    case kProtocol:
      return "协议错误";
    case kDisabled:
      return "控制端口正在关闭";
    default:
      return "未知错误";
  }
}

Error ModError(int c, const std::string& msg) {
  std::string text = fmt::format("伙伴模组拒绝了连接：错误码 {}（{}）", c, ErrorName(c));
  if (!msg.empty()) text += "：" + msg;
  return Error(502, text).WithCode(code::kModError).WithData({{"code", c}});
}

// Reads back the number ModError put into the data. The object check comes first because value()
// throws on other JSON types; without a "code" key the result is also -1.
int ModErrorCode(const Error& e) {
  const Error* m = e.Find(code::kModError);
  if (!m || !m->data.is_object()) return -1;
  return m->data.value("code", -1);
}

// The reason is stored in the data even when empty, so code that finds this error can read it
// without cutting it out of the message.
Error EndError(const std::string& reason) {
  std::string text = reason.empty() ? "伙伴模组结束了连接" : "伙伴模组结束了连接：" + reason;
  return Error(502, text).WithCode(code::kEnd).WithData({{"reason", reason}});
}

const Error* FindEnd(const Error& e) { return e.Find(code::kEnd); }

std::string CodeName(const std::string& c) {
  static const std::vector<std::pair<std::string, std::string>> kTable = {
      {"limit", "伙伴数量到上限了"},
      {"internal", "伙伴模组内部出错（看服务器日志）"},
      {"bad_args", "参数不对"},
      {"rejected", "PlayerEngine 不接受这条指令"},
      {"bad_json", "指令不是合法的 JSON"},
      {"no_player", "玩家不在线"},
      {"not_ready", "伙伴刚刷出来，还没准备好，稍后再试"},
      {"ambiguous", "有好几个伙伴，要说清楚是哪一个"},
      {"forbidden", "不许这样做"},
      {"name_taken", "已经有一个同名的伙伴"},
      {"not_enough", "背包里不够"},
      {"unknown_op", "伙伴模组不认识这个指令（可能要更新模组）"},
      {"no_companion", "没有这个伙伴"},
      {"spawn_failed", "伙伴没能加进世界"},
  };
  // A code that is not in the table is quoted in the fallback text, so a new one from the mod
  // stays visible to the user.
  for (const auto& [k, v] : kTable)
    if (k == c) return v;
  return "伙伴模组拒绝了这条指令（" + c + "）";
}

void to_json(OJson& j, const Zone& z) {
  j = OJson{{"name", z.name},
            {"dim", z.dim},
            {"min", {z.min[0], z.min[1], z.min[2]}},
            {"max", {z.max[0], z.max[1], z.max[2]}}};
}

void to_json(OJson& j, const Task& t) {
  j = OJson::object();
  j["id"] = t.id;
  j["companion"] = t.companion;
  j["op"] = t.op;
  // args is held as text and parsed again here so that it goes out as nested JSON, not as a quoted
  // string. Text that does not parse is left out.
  if (!t.args.empty()) {
    OJson a = ParseJsonOrDiscarded<OJson>(t.args);
    if (!a.is_discarded()) j["args"] = a;
  }
  j["timeout"] = t.timeout;
  j["startedAt"] = t.started_at;
  if (!t.command.empty()) j["command"] = t.command;
}

// A bare number fills in the id alone; op, args and the rest keep their defaults.
std::optional<Task> TaskRefFrom(const Json& j) {
  if (j.is_number()) {
    Task t;
    t.id = j.is_number_float() ? static_cast<int64_t>(j.get<double>()) : j.get<int64_t>();
    return t;
  }
  if (!j.is_object()) return std::nullopt;
  Task t;
  t.id = Int(j, "id");
  t.companion = Int(j, "companion");
  t.op = Str(j, "op");
  // null counts as absent, so args stays empty and to_json omits the key. A sent {} is kept as
  // "{}" and written again.
  if (j.contains("args") && !j["args"].is_null()) t.args = j["args"].dump();
  t.timeout = Int(j, "timeout");
  t.started_at = Int(j, "startedAt");
  t.command = Str(j, "command");
  return t;
}

void to_json(OJson& j, const TaskResult& r) {
  j = OJson::object();
  if (r.task) j["task"] = *r.task;
  j["result"] = r.result;
  if (!r.detail.empty()) j["detail"] = r.detail;
  j["seconds"] = r.seconds;
  PutPos(j, "pos", r.pos);
  // These checks ask whether a value is present, not whether it is nonzero, so a count of 0 is
  // written. at is a plain integer, so there 0 means unknown and is left out.
  if (r.have) j["have"] = *r.have;
  if (r.gained) j["gained"] = *r.gained;
  if (r.want) j["want"] = *r.want;
  if (r.killed) j["killed"] = *r.killed;
  if (r.given) j["given"] = *r.given;
  if (r.at) j["at"] = r.at;
}

void to_json(OJson& j, const Companion& c) {
  j = OJson::object();
  j["id"] = c.id;
  j["uuid"] = c.uuid;
  j["name"] = c.name;
  if (!c.owner.empty()) j["owner"] = c.owner;
  if (!c.owner_uuid.empty()) j["ownerUuid"] = c.owner_uuid;
  if (!c.tag.empty()) j["tag"] = c.tag;
  j["dim"] = c.dim;
  j["x"] = c.x;
  j["y"] = c.y;
  j["z"] = c.z;
  j["health"] = c.health;
  j["maxHealth"] = c.max_health;
  j["state"] = c.state;
  // task and lastResult are written even when absent, as null, unlike the optional strings around
  // them. Both branches are wrapped in OJson to give the conditional one type.
  j["task"] = c.task ? OJson(*c.task) : OJson(nullptr);
  j["lastResult"] = c.last_result ? OJson(*c.last_result) : OJson(nullptr);
  if (!c.engine_task.empty()) j["engineTask"] = c.engine_task;
  // An empty inventory is written like one that was not reported: the key is missing in both
  // cases.
  if (!c.inventory.empty()) {
    OJson inv = OJson::array();
    for (const auto& s : c.inventory)
      inv.push_back(OJson{{"slot", s.slot}, {"item", s.item}, {"count", s.count}});
    j["inventory"] = inv;
  }
  if (c.selected_slot) j["selectedSlot"] = *c.selected_slot;
}

// Anything but an object gives a default companion with id 0, so a list built from this keeps one
// entry per array element.
Companion CompanionFrom(const Json& j) {
  Companion c;
  if (!j.is_object()) return c;
  c.id = Int(j, "id");
  c.uuid = Str(j, "uuid");
  c.name = Str(j, "name");
  c.owner = Str(j, "owner");
  c.owner_uuid = Str(j, "ownerUuid");
  c.tag = Str(j, "tag");
  c.dim = Str(j, "dim");
  c.x = Num(j, "x");
  c.y = Num(j, "y");
  c.z = Num(j, "z");
  c.health = Num(j, "health");
  c.max_health = Num(j, "maxHealth");
  c.state = Str(j, "state");
  // Here the task must be an object; a bare id is ignored, though it is accepted inside lastResult
  // and in events.
  if (j.contains("task") && j["task"].is_object()) c.task = TaskRefFrom(j["task"]);
  if (j.contains("lastResult")) c.last_result = ResultFrom(j["lastResult"]);
  c.engine_task = Str(j, "engineTask");
  if (j.contains("inventory") && j["inventory"].is_array())
    for (const auto& s : j["inventory"])
      if (s.is_object()) c.inventory.push_back({Int(s, "slot"), Str(s, "item"), Int(s, "count")});
  c.selected_slot = OptInt(j, "selectedSlot");
  return c;
}

void to_json(OJson& j, const ModConfig& c) {
  j = OJson::object();
  j["maxCompanions"] = c.max_companions;
  j["attackDeny"] = c.attack_deny;
  OJson zs = OJson::array();
  for (const auto& z : c.zones) zs.push_back(z);
  j["zones"] = zs;
  if (!c.problems.empty()) j["problems"] = c.problems;
}

Result<std::vector<std::string>> TextsFrom(const Json& j) {
  std::vector<std::string> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(BadRequest("problems 要是列表"));
  for (const auto& e : j) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
      continue;
    }
    if (e.is_object()) {
      bool found = false;
      // The first key in this order that holds a non-empty string wins:
      // {"error":"b","message":"a"} gives a.
      for (const char* k : {"message", "error", "detail", "text"}) {
        auto it = e.find(k);
        if (it != e.end() && it->is_string() && !it->get<std::string>().empty()) {
          out.push_back(it->get<std::string>());
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    // Other elements are kept as their JSON text, so the list has one entry for each element
    // received: 7 becomes "7".
    out.push_back(e.dump());
  }
  return out;
}

Result<Welcome> WelcomeFrom(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Fail(j.error());
  Welcome w;
  w.protocol = static_cast<int>(Int(*j, "protocol"));
  // Int gives 0 for a missing or non-numeric field, so those count as protocol 1, as does a sent
  // 0.
  if (w.protocol == 0) w.protocol = 1;
  w.session = Str(*j, "session");
  w.mod = Str(*j, "mod");
  w.loader = Str(*j, "loader");
  w.minecraft = Str(*j, "minecraft");
  w.player_engine = Str(*j, "playerEngine");
  w.ops = Strs(*j, "ops");
  w.events = Strs(*j, "events");
  w.features = Strs(*j, "features");
  w.config = ConfigFrom(*j, "config");
  if (j->contains("companions") && (*j)["companions"].is_array())
    for (const auto& c : (*j)["companions"]) w.companions.push_back(CompanionFrom(c));
  return w;
}

// All kinds of event share one struct, and the event name is not checked. Fields that a kind does
// not carry stay empty, zero or nullopt.
Result<Event> EventFrom(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Fail(j.error());
  Event e;
  e.event = Str(*j, "event");
  e.companion = Int(*j, "companion");
  // Without the object check, CompanionFrom would turn a null into a default companion and info
  // would look present.
  if (j->contains("info") && (*j)["info"].is_object()) e.info = CompanionFrom((*j)["info"]);
  if (j->contains("task")) e.task = TaskRefFrom((*j)["task"]);
  e.result = Str(*j, "result");
  e.detail = Str(*j, "detail");
  e.seconds = Num(*j, "seconds");
  e.pos = PosFrom(*j, "pos");
  e.have = OptInt(*j, "have");
  e.gained = OptInt(*j, "gained");
  e.want = OptInt(*j, "want");
  e.killed = OptInt(*j, "killed");
  e.given = OptInt(*j, "given");
  e.reason = Str(*j, "reason");
  e.uuid = Str(*j, "uuid");
  e.name = Str(*j, "name");
  e.cause = Str(*j, "cause");
  e.config = ConfigFrom(*j, "config");
  return e;
}

// at is not set, because an event has no such field. It stays 0, and to_json omits it, unless the
// caller fills it in.
TaskResult Event::AsResult() const {
  TaskResult r;
  r.task = task;
  r.result = result;
  r.detail = detail;
  r.seconds = seconds;
  r.pos = pos;
  r.have = have;
  r.gained = gained;
  r.want = want;
  r.killed = killed;
  r.given = given;
  return r;
}

// An object without a companions array gives an empty list, not an error.
Result<std::vector<Companion>> StatusFrom(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Fail(j.error());
  std::vector<Companion> out;
  if (j->contains("companions") && (*j)["companions"].is_array())
    for (const auto& c : (*j)["companions"]) out.push_back(CompanionFrom(c));
  return out;
}

Result<Response> ResponseFrom(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return Fail(j.error());
  auto it = j->find("id");
  // The id has no default, since a reply without one could not be tied to the id given to
  // RequestPayload. "1" and 1.0 are refused too.
  if (it == j->end() || !it->is_number_integer()) return Fail(BadRequest("回复没有 id"));
  Response r;
  r.id = it->get<int64_t>();
  auto ok = j->find("ok");
  // Only a real true counts as success; a missing ok, 1 or "true" reads as a refusal.
  r.ok = ok != j->end() && ok->is_boolean() && ok->get<bool>();
  r.code = Str(*j, "code");
  r.error = Str(*j, "error");
  r.raw = std::string(text);
  return r;
}

// Parses raw again on each call, so keep the result when reading several fields.
nlohmann::json Response::Body() const {
  Json j = ParseJsonOrDiscarded<Json>(raw);
  if (j.is_discarded() || !j.is_object()) return nullptr;
  return j;
}

std::string OpErrorText(const Response& r) {
  std::string e = TrimSpace(r.error);
  if (!e.empty()) return e;
  return CodeName(r.code);
}

Error OpError(const std::string& op, const Response& r) {
  return Error(400, OpErrorText(r))
      .WithCode(code::kOpError)
      .WithData({{"op", op}, {"code", r.code}});
}

Result<std::string> RequestPayload(int64_t id, const std::string& op, const Json& args) {
  // nlohmann::json keeps object keys sorted, which is the order the mod expects.
  Json body = args.is_object() ? args : Json::object();
  // Set after the arguments are copied, so an "id" or "op" among them is overwritten.
  body["id"] = id;
  body["op"] = op;
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default one would throw.
  // The size is checked afterwards because escaping can lengthen the text.
  std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text.size() > kMaxPayload)
    return Fail(BadRequest(fmt::format("指令太长：{} 字节", text.size())));
  return text;
}

}  // namespace qv::companion
