// The bytes on the loopback control connection to the companion mod: the 4-byte frame header
// (type, reserved 0, little-endian payload length up to 65535), the frame types, the refusal
// codes with their texts, and the JSON records that travel inside the frames. A pure format
// layer: no state, nothing logged; every failure is a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/nlohmann.h"

namespace qv::companion {

using OJson = nlohmann::ordered_json;

inline constexpr int kProtocolVersion = 1;
inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kMaxPayload = 65535;

enum FrameType : uint8_t {
  kHello = 1,
  kWelcome = 2,
  kError = 3,
  kRequest = 16,
  kResponse = 17,
  kEvent = 18,
  kPing = 32,
  kPong = 33,
  kStatus = 48,
  kEnd = 64,
};

enum ErrorCode : int { kBadToken = 1, kVersion = 2, kBusy = 3, kProtocol = 4, kDisabled = 5 };

namespace code {
inline constexpr std::string_view kModError = "companion.mod_error";  // data {"code": n}
inline constexpr std::string_view kEnd = "companion.end";             // data {"reason": text}
inline constexpr std::string_view kOpError = "companion.op_error";    // data {"op", "code"}
inline constexpr std::string_view kFatal = "companion.fatal";
inline constexpr std::string_view kConfig = "companion.config";
inline constexpr std::string_view kEOF = "companion.eof";
inline constexpr std::string_view kUnexpectedEOF = "companion.unexpected_eof";
}  // namespace code

// Header and payload in one buffer; a payload over 65535 bytes is refused.
Result<std::string> EncodeFrame(uint8_t type, std::string_view payload);
// The payload length announced by a 4-byte header.
size_t PayloadLength(std::string_view header);

Result<std::string> HelloPayload(int version, std::string_view token, std::string_view name);
bool ValidToken(std::string_view token);

struct WelcomeFrame {
  int version = 0;
  std::string json;
};
Result<WelcomeFrame> ParseWelcome(std::string_view payload);

struct ModErrorInfo {
  int code = 0;
  std::string msg;
};
ModErrorInfo ParseError(std::string_view payload);
std::string ErrorName(int code);
Error ModError(int code, const std::string& msg);
int ModErrorCode(const Error& e);  // -1 when none in the chain
Error EndError(const std::string& reason);
const Error* FindEnd(const Error& e);
// The refusal text of a reply code.
std::string CodeName(const std::string& code);

// --- records -------------------------------------------------------------------------------

struct Zone {
  std::string name, dim;
  int64_t min[3] = {0, 0, 0};
  int64_t max[3] = {0, 0, 0};
  bool operator==(const Zone&) const = default;
};
void to_json(OJson& j, const Zone& z);

struct Pos {
  std::string dim;
  double x = 0, y = 0, z = 0;
};

struct Task {
  int64_t id = 0;
  int64_t companion = 0;
  std::string op;
  std::string args;  // raw JSON, empty when absent
  int64_t timeout = 0;
  int64_t started_at = 0;
  std::string command;
};
void to_json(OJson& j, const Task& t);
// A Task from an object, or a task id from a bare number.
std::optional<Task> TaskRefFrom(const nlohmann::json& j);

// A companion's last finished task (the protocol's Result).
struct TaskResult {
  std::optional<Task> task;
  std::string result;
  std::string detail;
  double seconds = 0;
  std::optional<Pos> pos;
  std::optional<int64_t> have, gained, want, killed, given;
  int64_t at = 0;
};
void to_json(OJson& j, const TaskResult& r);

struct ItemSlot {
  int64_t slot = 0;
  std::string item;
  int64_t count = 0;
};

struct Companion {
  int64_t id = 0;
  std::string uuid, name, owner, owner_uuid, tag, dim;
  double x = 0, y = 0, z = 0, health = 0, max_health = 0;
  std::string state;
  std::optional<Task> task;
  std::optional<TaskResult> last_result;
  std::string engine_task;
  std::vector<ItemSlot> inventory;
  std::optional<int64_t> selected_slot;
};
void to_json(OJson& j, const Companion& c);
Companion CompanionFrom(const nlohmann::json& j);

struct ModConfig {
  int64_t max_companions = 0;
  std::vector<std::string> attack_deny;
  std::vector<Zone> zones;
  std::vector<std::string> problems;
};
void to_json(OJson& j, const ModConfig& c);
// Texts: an array (or null) read leniently; anything else is an error.
Result<std::vector<std::string>> TextsFrom(const nlohmann::json& j);

struct Welcome {
  int protocol = 1;
  std::string session, mod, loader, minecraft, player_engine;
  std::vector<std::string> ops, events, features;
  std::optional<ModConfig> config;
  std::vector<Companion> companions;
};
Result<Welcome> WelcomeFrom(std::string_view json);

struct Event {
  std::string event;
  int64_t companion = 0;
  std::optional<Companion> info;
  std::optional<Task> task;
  std::string result, detail;
  double seconds = 0;
  std::optional<Pos> pos;
  std::optional<int64_t> have, gained, want, killed, given;
  std::string reason, uuid, name, cause;
  std::optional<ModConfig> config;
  TaskResult AsResult() const;
};
Result<Event> EventFrom(std::string_view json);
Result<std::vector<Companion>> StatusFrom(std::string_view json);

struct Response {
  int64_t id = 0;
  bool ok = false;
  std::string code, error;
  std::string raw;              // the whole payload as received
  nlohmann::json Body() const;  // the raw payload decoded (object; null when it is not one)
};
Result<Response> ResponseFrom(std::string_view json);
// The text of a refusal: the reply's error trimmed, else the code's text.
std::string OpErrorText(const Response& r);
Error OpError(const std::string& op, const Response& r);

// REQUEST body: the arguments with "id" and "op" set, keys sorted.
Result<std::string> RequestPayload(int64_t id, const std::string& op, const nlohmann::json& args);

std::string TrimSpace(std::string_view s);

}  // namespace qv::companion
