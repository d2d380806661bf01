/*
 * Shows and changes a server's player lists, either through its console or by editing its JSON
 * files. An action is checked first; a running server is then sent a command, a starting or
 * stopping one is refused, and for a stopped one a UUID is found and the list file is read,
 * changed and written back whole. The state is tested twice, because the UUID look-up may take
 * time and runs before the process mutex is taken. Edits work on raw JSON objects so that fields
 * unknown here survive, while display reduces them to name and UUID. The look-up address is
 * process-wide state behind its own mutex.
 */
#include "inst/players.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "atomicfile/pathlock.h"
#include "atomicfile/serverfolder.h"
#include "base/context.h"
#include "base/json.h"
#include "dl/fetch.h"
#include "inst/fileio.h"
#include "inst/props.h"

namespace qv::inst {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kDefaultProfileUrl = "https://api.mojang.com";

// Guards profile_url. An empty optional means the address is not settled yet; the first reader or
// an explicit set fills it, and from then on the environment is not consulted.
std::mutex profile_mu;
std::optional<std::string> profile_url;

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Unicode simple case folding of the characters that can ever equal a valid player name
// (ASCII letters, and the two non-ASCII letters that fold to one: KELVIN SIGN and LONG S).
// Anything else folds to itself and so never matches an ASCII name.
std::string FoldName(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The extra steps on i count the remaining bytes of a matched sequence, and the loop adds the
  // last one: KELVIN SIGN takes 2 + 1 = 3 bytes. substr shortens itself near the end, so a cut-off
  // sequence fails to match and is copied byte by byte.
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (s.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      out += 'k';
      i += 2;
    } else if (s.substr(i, 2) == "\xC5\xBF") {  // U+017F
      out += 's';
      i += 1;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Both sides are folded, so "STEVE" matches a listed "steve". An object without a text name
// matches nobody, which means a removal keeps it.
bool SameName(const json& obj, std::string_view player) {
  auto it = obj.find("name");
  if (it == obj.end() || !it->is_string()) return false;
  return FoldName(it->get_ref<const std::string&>()) == FoldName(player);
}

// The name ends up in a console line and in a URL path. With 1 to 16 ASCII letters, digits and
// underscores it can add neither a word or line to the command nor a segment to the path.
bool ValidPlayer(std::string_view p) {
  if (p.empty() || p.size() > 16) return false;
  return std::all_of(p.begin(), p.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

struct ActionSpec {
  std::string_view action;
  std::string_view command;  // "%s" is the player
  std::string_view file;     // empty: only while running
  bool add;
};

// The command is a fmt pattern whose {} takes the player, so "op {}" with Steve gives "op Steve".
// Paired actions share a file and differ in add. For "kick" the empty file makes PlayerAction
// refuse before add is looked at.
constexpr ActionSpec kActions[] = {
    {"op", "op {}", "ops.json", true},
    {"deop", "deop {}", "ops.json", false},
    {"whitelist-add", "whitelist add {}", "whitelist.json", true},
    {"whitelist-remove", "whitelist remove {}", "whitelist.json", false},
    {"kick", "kick {}", "", false},
    {"ban", "ban {}", "banned-players.json", true},
    {"pardon", "pardon {}", "banned-players.json", false},
};

// Local time with a numeric offset, in the shape "2024-01-02 03:04:05 +0800". That is 25
// characters, well within the buffer. localtime_r fills a caller-owned struct, so concurrent calls
// do not share one.
std::string LocalStamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

// Name and UUID are common to all lists, and a whitelist entry has nothing more. The file name
// selects the extra fields, so it must be spelled as in kActions.
json NewEntry(std::string_view file, std::string_view player, const std::string& uuid,
              std::chrono::system_clock::time_point now) {
  json e = json::object();
  e["name"] = std::string(player);
  e["uuid"] = uuid;
  if (file == "ops.json") {
    e["level"] = 4;
    e["bypassesPlayerLimit"] = false;
  } else if (file == "banned-players.json") {
    e["created"] = LocalStamp(now);
    e["source"] = "Quarvane";
    e["expires"] = "forever";
    e["reason"] = "Banned by an operator.";
  }
  return e;
}

// Splits 32 digits into groups of 8-4-4-4-12 without changing their letter case. The caller must
// ensure the length: substr throws when its start lies past the end.
std::string Dashed(std::string_view hex32) {
  return fmt::format("{}-{}-{}-{}-{}", hex32.substr(0, 8), hex32.substr(8, 4), hex32.substr(12, 4),
                     hex32.substr(16, 4), hex32.substr(20));
}

}  // namespace

nlohmann::ordered_json ToJson(const PlayerLists& p) {
  auto list = [](const std::vector<PlayerEntry>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (auto& e : v) a.push_back({{"name", e.name}, {"uuid", e.uuid}});
    return a;
  };
  nlohmann::ordered_json j;
  j["online"] = p.online;
  if (p.online.empty()) j["online"] = nlohmann::ordered_json::array();
  j["whitelist"] = list(p.whitelist);
  j["ops"] = list(p.ops);
  j["banned"] = list(p.banned);
  // Null tells the page that the setting is unknown, which differs from false.
  j["whitelistOn"] = p.whitelist_on ? nlohmann::ordered_json(*p.whitelist_on) : nullptr;
  if (!p.unread.empty()) {
    nlohmann::ordered_json u = nlohmann::ordered_json::object();
    for (const auto& [key, why] : p.unread) u[key] = why;
    j["unread"] = std::move(u);
  }
  return j;
}

std::string ProfileServiceUrl() {
  std::lock_guard l(profile_mu);
  if (!profile_url) {
    const char* v = std::getenv("QUARVANE_PROFILE_URL");
    profile_url = TrimSlash(v && *v ? v : std::string(kDefaultProfileUrl));
  }
  return *profile_url;
}

// Replaces whatever was settled before, and when called before the first read it keeps the
// environment variable from being used at all.
void SetProfileServiceUrl(std::string base) {
  std::lock_guard l(profile_mu);
  profile_url = TrimSlash(std::move(base));
}

// The 16 bytes of the MD5 digest become the UUID after six bits are overwritten. The name is
// hashed as typed, so "Vidoz" and "vidoz" get different UUIDs although the lists treat them as one
// player.
std::string OfflineUUID(std::string_view player) {
  std::string in = "OfflinePlayer:" + std::string(player);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
  // The high half of byte 6 becomes version 3 and the top two bits of byte 8 become binary 10. For
  // "Notch" these bytes are 0x31 and 0xa2, seen at the start of the groups "3141" and "a216".
  md[6] = static_cast<unsigned char>((md[6] & 0x0f) | 0x30);
  md[8] = static_cast<unsigned char>((md[8] & 0x3f) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", md[i]);
  return Dashed(hex);
}

Result<std::string> LookupUUID(const Instance& inst, std::string_view player,
                               const PlayerOptions& o) {
  auto props = LoadProps(inst.Dir() / "server.properties");
  // Properties that cannot be loaded, or any value other than "true", lead to the offline UUID
  // without a network request.
  bool online = props && props->Get("online-mode") == std::pair<std::string, bool>{"true", true};
  if (!online) return OfflineUUID(player);

  std::string base = o.profile_url.empty() ? ProfileServiceUrl() : TrimSlash(o.profile_url);
  // The same limit bounds the whole look-up and each single attempt.
  Context ctx = Context().WithTimeout(o.lookup_timeout);
  dl::BytesOptions bo;
  bo.attempt_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(o.lookup_timeout);
  bo.max_body = 1 << 20;
  bo.keys = {"id", "name"};
  auto doc = dl::FetchJSON(ctx, {base + "/users/profiles/minecraft/" + std::string(player)}, bo);
  const json* id = nullptr;
  if (doc && doc->is_object()) {
    auto it = doc->find("id");
    if (it != doc->end() && it->is_string()) id = &*it;
  }
  // The length is checked before Dashed cuts the text at fixed positions. A failed request, a
  // reply that is no object and an id of the wrong type or length all give the same message; only
  // the failed request has a cause to attach.
  if (!id || id->get_ref<const std::string&>().size() != 32) {
    Error e(502, "查不到这个玩家的正版 UUID。等服务器开着时再试，会改用游戏里的命令查。");
    if (!doc) e.cause = std::make_shared<const Error>(doc.error());
    return Fail(std::move(e));
  }
  return Dashed(id->get_ref<const std::string&>());
}

Result<std::vector<json>> ReadPlayerRaw(const fs::path& file) {
  // The lists lie at the top of the server folder and are reached through its door.
  auto bytes = ReadServerFile(file.parent_path(), file.filename().string(), kJsonStoredMax);
  if (!bytes) {
    if (bytes.error().Is(code::kNotFound)) return std::vector<json>{};
    // The door names the file in what it says of it; only what it says of the folder needs it.
    const std::string named = fmt::format("「{}」", file.filename().string());
    if (bytes.error().message.find(named) != std::string::npos) return Fail(bytes.error());
    return Fail(Wrap(fmt::format("读不了{}：", named), bytes.error()));
  }
  std::string_view text = *bytes;
  // The byte order mark is removed before the blank test, so a file holding just the mark also
  // counts as an empty list.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::vector<json>{};
  json doc = ParseJsonOrDiscarded(text, kJsonStoredMax);
  // A parse failure gives a discarded value, which is not an array, so it is refused here along
  // with well-formed JSON of the wrong shape such as [1,2]. Since each element is an object, later
  // code can call find on it directly.
  bool ok = doc.is_array() &&
            std::all_of(doc.begin(), doc.end(), [](const json& e) { return e.is_object(); });
  if (!ok) {
    return Fail(
        BadRequest(fmt::format("「{}」的内容坏了（不是玩家对象的 JSON "
                             "列表），为了不丢掉里面的名单，没有改写它。请先修好或删掉这个文件再试",
                             file.filename().string())));
  }
  return doc.get<std::vector<json>>();
}

namespace {

// Reduces raw objects for display. One without a text name is left out, and a missing or non-text
// uuid becomes an empty string.
std::vector<PlayerEntry> Entries(const std::vector<json>& raw) {
  std::vector<PlayerEntry> out;
  for (auto& o : raw) {
    auto n = o.find("name");
    if (n == o.end() || !n->is_string()) continue;
    auto u = o.find("uuid");
    out.push_back(
        {n->get<std::string>(), u != o.end() && u->is_string() ? u->get<std::string>() : ""});
  }
  return out;
}

}  // namespace

std::vector<PlayerEntry> ReadPlayerFile(const fs::path& file) {
  auto raw = ReadPlayerRaw(file);
  return raw ? Entries(*raw) : std::vector<PlayerEntry>{};
}

Status WritePlayerRaw(const fs::path& file, const std::vector<json>& objs) {
  json arr = json::array();
  for (auto& o : objs) arr.push_back(o);
  // Invalid UTF-8 is written as the replacement character; with the default handler dump would
  // throw.
  std::string text = arr.dump(2, ' ', false, json::error_handler_t::replace);
  return WriteServerFile(file.parent_path(), file.filename().string(), text, 0644);
}

Status UpsertPlayerFile(const fs::path& file, std::string_view player, const json& entry) {
  // The lock is taken before the read, so that two edits of one list cannot both start from the
  // same old content and lose one of the changes.
  auto unlock = atomicfile::LockPath(file);
  auto objs = ReadPlayerRaw(file);
  if (!objs) return Fail(objs.error());
  for (auto& o : *objs) {
    if (SameName(o, player)) return Ok();
  }
  objs->push_back(entry);
  return WritePlayerRaw(file, *objs);
}

Status RemoveFromPlayerFile(const fs::path& file, std::string_view player) {
  auto unlock = atomicfile::LockPath(file);
  auto objs = ReadPlayerRaw(file);
  if (!objs) return Fail(objs.error());
  std::erase_if(*objs, [&](const json& o) { return SameName(o, player); });
  return WritePlayerRaw(file, *objs);
}

// Fails only when the server itself is not found. Each list is read on its own, so one damaged
// file leaves the others usable and is reported in unread.
Result<PlayerLists> GetPlayers(Manager& m, std::string_view name) {
  auto got = m.Get(name);
  if (!got) return Fail(got.error());
  const auto& inst = *got;
  PlayerLists out;
  out.online = inst->OnlinePlayers();
  std::sort(out.online.begin(), out.online.end());
  auto read = [&](const char* key, const char* file, std::vector<PlayerEntry>& into) {
    auto raw = ReadPlayerRaw(inst->Dir() / file);
    if (raw) {
      into = Entries(*raw);
      return;
    }
    // A link out is named in the door's own words, as every reader of the folder names it.
    const Error* door = raw.error().Find(atomicfile::kCodeOutside);
    out.unread.emplace_back(key, door ? door->message : raw.error().message);
  };
  read("whitelist", "whitelist.json", out.whitelist);
  read("ops", "ops.json", out.ops);
  read("banned", "banned-players.json", out.banned);
  out.whitelist_on = WhitelistOn(inst->Dir());
  return out;
}

// Checks run in a fixed order: server, player name, action, then state. The first one to fail
// decides the message.
Status PlayerAction(Manager& m, std::string_view name, std::string_view action,
                    std::string_view player, const PlayerOptions& o) {
  auto got = m.Get(name);
  if (!got) return Fail(got.error());
  auto inst = *got;
  if (!ValidPlayer(player)) return Fail(BadRequest("玩家名不合法（1~16 位字母数字下划线）"));
  const ActionSpec* spec = nullptr;
  for (auto& a : kActions) {
    if (a.action == action) spec = &a;
  }
  if (!spec) return Fail(BadRequest(fmt::format("未知操作: {}", action)));

  // A running server owns its lists, so the command goes out at once, without a look-up. This is
  // also the only way to kick.
  if (inst->Status() == "running") {
    return m.Command(name, fmt::format(fmt::runtime(spec->command), player));
  }
  if (spec->file.empty()) return Fail(BadRequest("踢出玩家需要服务器运行中"));

  // The game reads the lists while it starts and writes them back when it stops, so an edit
  // made in between would be lost without a word.
  auto refuse_transition = [](const std::string& state) -> Status {
    if (state == "starting") {
      return Fail(BadRequest("服务器正在启动，现在改名单文件会被服务器覆盖。等它运行起来再试"));
    }
    if (state == "stopping") {
      return Fail(BadRequest("服务器正在停止，现在改名单文件会被服务器覆盖。等它完全停下再试"));
    }
    return Ok();
  };
  if (auto st = refuse_transition(inst->Status()); !st) return st;

  // This may wait on the network, so it happens before proc_mu is taken; otherwise everyone
  // needing that mutex would wait as long as the look-up does.
  auto uuid = LookupUUID(*inst, player, o);
  if (!uuid) return Fail(uuid.error());

  fs::path file = inst->Dir() / std::string(spec->file);
  auto now = o.now ? o.now() : std::chrono::system_clock::now();
  // Held through the write so the server cannot start (and read the file) halfway; a start
  // meanwhile turns the edit into the console command instead.
  std::unique_lock l(inst->proc_mu);
  // The state is read again because it may have changed during the look-up. An empty state counts
  // as stopped.
  std::string state = inst->state.empty() ? "stopped" : inst->state;
  if (state == "running") {
    // Released first, so that the manager is not called with this mutex held.
    l.unlock();
    return m.Command(name, fmt::format(fmt::runtime(spec->command), player));
  }
  if (auto st = refuse_transition(state); !st) return st;
  // The path lock is taken inside these calls, so the order is proc_mu first, then the file. Code
  // that takes both must keep to it.
  if (spec->add) return UpsertPlayerFile(file, player, NewEntry(spec->file, player, *uuid, now));
  return RemoveFromPlayerFile(file, player);
}

}  // namespace qv::inst
