/*
 * Turns a command proposed by the model into the exact console line, or into a refusal with a
 * reason. CheckCommand screens the characters, splits the words, looks the command name up in the
 * deny list and then in the template table, and hands the arguments to that template's checker.
 * The checker returns a fresh argument list with the asker's name filled in, and the line is built
 * from that list, not from the proposed text. RunCommandTool describes the same table to the model
 * under the same on/off map, and OutputOf condenses the server's reply afterwards.
 */
#include "gameai/commands.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "gameai/ask.h"
#include "mclog/mclog.h"

namespace qv::gameai {

using Args = std::vector<std::string>;

// The facts a checker may consult, built anew for each CheckCommand call. Keys of online must be
// lower-cased, since Player looks names up that way.
struct CmdCtx {
  std::string self;
  std::map<std::string, std::string> online;  // lower-cased -> as listed
  std::map<std::string, bool> enabled;

  bool IsSelf(const std::string& name) const;
  std::optional<std::string> Player(const std::string& name) const;
  Result<Args> Target(const Args& args, std::string_view what) const;
};

namespace {

// At most nine digits and no sign, so the value stays below 1,000,000,000 and fits even a 32-bit
// long. The from_chars calls after a match therefore need no error check.
const re2::RE2& ReCount() {
  static const re2::RE2 re("^\\d{1,9}$");
  return re;
}
// Accepts a bare ~ or ^, or a number with an optional prefix: "~-3.5" and "64" match, while "+5",
// ".5" and "1e5" do not.
const re2::RE2& ReCoord() {
  static const re2::RE2 re("^(?:[~^]|[~^]?-?\\d{1,8}(?:\\.\\d{1,6})?)$");
  return re;
}
// A slash is allowed only after the namespace colon. Brackets, braces and quotes are excluded, so
// item components or NBT cannot ride along with an ID.
const re2::RE2& ReID() {
  static const re2::RE2 re("^[a-z0-9_.\\-]+(?::[a-z0-9_./\\-]+)?$");
  return re;
}
// Same as ReID, plus an optional leading # for the tag form that locate accepts.
const re2::RE2& ReTagID() {
  static const re2::RE2 re("^#?[a-z0-9_.\\-]+(?::[a-z0-9_./\\-]+)?$");
  return re;
}

// Only v is lower-cased, so the entries of list must be written in lower case or they can't match.
bool OneOf(const std::string& v, std::initializer_list<const char*> list) {
  std::string l = Lower(v);
  for (const char* x : list) {
    if (l == x) return true;
  }
  return false;
}

// Accepts 1 to max inclusive and returns the number printed again, so "007" comes back as "7".
// Zero is refused, which is why the effect level has its own parsing.
Result<std::string> Num(const std::string& v, long max, std::string_view label) {
  if (!re2::RE2::FullMatch(v, ReCount())) {
    return Fail(Error(400, fmt::format("{}要写成整数（{}）", label, v)));
  }
  long n = 0;
  std::from_chars(v.data(), v.data() + v.size(), n);
  if (n < 1 || n > max)
    return Fail(Error(400, fmt::format("{}要在 1 到 {} 之间（{}）", label, max, v)));
  return std::to_string(n);
}

// Minecraft does not let ^ coordinates mix with the other kinds, so the number of ^ values must be
// 0 or 3: "~ 64 ~" counts 0 and passes, "^ ~ ~" counts 1 and fails.
bool Coords(const Args& a) {
  if (a.size() != 3) return false;
  int local = 0;
  for (const auto& x : a) {
    if (!re2::RE2::FullMatch(x, ReCoord())) return false;
    local += x.starts_with("^");
  }
  return local == 0 || local == 3;
}

// Both words must come from the fixed sets, so a tick value such as "time set 1000" is refused.
// The size test comes first because it guards a[0] and a[1].
Result<Args> CheckTime(const CmdCtx&, const std::string&, const Args& a) {
  if (a.size() == 2 &&
      ((OneOf(a[0], {"set"}) && OneOf(a[1], {"day", "night", "noon", "midnight"})) ||
       (OneOf(a[0], {"query"}) && OneOf(a[1], {"daytime", "gametime", "day"})))) {
    return Args{Lower(a[0]), Lower(a[1])};
  }
  return Fail(Error(
      400, "time 只能是 time set day|night|noon|midnight 或 time query daytime|gametime|day"));
}

Result<Args> CheckWeather(const CmdCtx&, const std::string&, const Args& a) {
  if (a.empty() || a.size() > 2 || !OneOf(a[0], {"clear", "rain", "thunder"})) {
    return Fail(Error(400, "weather 只能是 weather clear|rain|thunder [秒]"));
  }
  Args out{Lower(a[0])};
  if (a.size() == 2) {
    auto n = Num(a[1], 6000, "持续时间（秒）");
    if (!n) return Fail(n.error());
    out.push_back(*n);
  }
  return out;
}

// Accepts the destination with or without the traveller's name and returns it with the asker in
// front. For asker Steve, "tp alex" and "tp Steve alex" both give {Steve, Alex} when Alex is
// listed online with that spelling.
Result<Args> CheckTP(const CmdCtx& c, const std::string&, const Args& in) {
  std::string usage = fmt::format(
      "tp 只能把提问的人（{0}）传送到某个在线玩家身边或某个坐标：tp {0} <在线玩家> 或 tp {0} x y z",
      c.self);
  Args a = in;
  // A destination is one name or three coordinates, so two or four words mean the traveller was
  // named too. That name must be the asker's, and it is dropped so that the code below sees the
  // destination alone.
  if (a.size() == 2 || a.size() == 4) {
    if (!c.IsSelf(a[0])) {
      // Naming another online player gets its own message; an unknown first word falls to the
      // usage text.
      if (c.Player(a[0])) {
        return Fail(
            Error(400, fmt::format("只能传送提问的人自己（{}），不能传送 {}", c.self, a[0])));
      }
      return Fail(Error(400, usage));
    }
    a.erase(a.begin());
  }
  if (a.size() == 1) {
    auto p = c.Player(a[0]);
    if (!p) return Fail(Error(400, fmt::format("{} 不在线，传送不过去", a[0])));
    if (c.IsSelf(a[0])) return Fail(Error(400, fmt::format("不能把 {} 传送到自己身边", c.self)));
    // The spelling from the online list is sent, not the one typed.
    return Args{c.self, *p};
  }
  // An empty list also arrives here; Coords turns it down by its size, so a[0] to a[2] exist when
  // they are read.
  if (Coords(a)) return Args{c.self, a[0], a[1], a[2]};
  return Fail(Error(400, usage));
}

// Checks the part after the player name: effect, seconds, level, and a true/false flag. The
// arguments are positional, so each is looked at only if the ones before it are present and valid.
// Both the give form and the older form in CheckEffect use it.
Result<Args> EffectArgs(const Args& a) {
  if (a.empty() || a.size() > 4) return Fail(Error(400, "effect 的写法：<效果> [秒] [等级]"));
  Args out;
  std::string id = Lower(a[0]);
  if (!re2::RE2::FullMatch(id, ReID())) {
    return Fail(Error(400, fmt::format("效果的 ID 写得不对（{}）", a[0])));
  }
  out.push_back(id);
  if (a.size() > 1) {
    auto n = Num(a[1], 600, "持续时间（秒）");
    if (!n) return Fail(n.error());
    out.push_back(*n);
  }
  if (a.size() > 2) {
    if (!re2::RE2::FullMatch(a[2], ReCount())) {
      return Fail(Error(400, fmt::format("等级要写成整数（{}）", a[2])));
    }
    // Level 0 is valid here, because Minecraft counts the amplifier from 0 (0 is level I). Num
    // would refuse it, so the range 0 to 4 is checked by hand; the pattern has already ruled out a
    // minus sign.
    long lv = 0;
    std::from_chars(a[2].data(), a[2].data() + a[2].size(), lv);
    if (lv > 4) return Fail(Error(400, fmt::format("等级最多 4（{}）", a[2])));
    out.push_back(std::to_string(lv));
  }
  if (a.size() > 3) {
    if (!OneOf(a[3], {"true", "false"})) {
      return Fail(Error(400, fmt::format("最后一个参数只能是 true 或 false（{}）", a[3])));
    }
    out.push_back(Lower(a[3]));
  }
  return out;
}

// Handles two syntaxes: "effect give|clear ..." and the older "effect <player> ...". The reply
// keeps the syntax that was used, with the asker's name in the place that syntax expects.
Result<Args> CheckEffect(const CmdCtx& c, const std::string&, const Args& a) {
  std::string usage = fmt::format(
      "effect 只能是 effect give {0} <效果> [秒] [等级] 或 effect clear {0} [效果]", c.self);
  if (a.empty()) return Fail(Error(400, usage));
  if (OneOf(a[0], {"give", "clear"})) {
    // Target drops the asker's name if it was given, so "effect give speed 30" and "effect give
    // Steve speed 30" both leave {speed, 30}.
    auto rest = c.Target(Args(a.begin() + 1, a.end()), "状态效果");
    if (!rest) return Fail(rest.error());
    if (OneOf(a[0], {"give"})) {
      auto e = EffectArgs(*rest);
      if (!e) return Fail(e.error());
      Args out{"give", c.self};
      out.insert(out.end(), e->begin(), e->end());
      return out;
    }
    // With no effect named, clear removes all of the asker's effects; with one, only that effect.
    if (rest->empty()) return Args{"clear", c.self};
    if (rest->size() == 1) {
      std::string id = Lower((*rest)[0]);
      if (!re2::RE2::FullMatch(id, ReID())) {
        return Fail(Error(400, fmt::format("效果的 ID 写得不对（{}）", (*rest)[0])));
      }
      return Args{"clear", c.self, id};
    }
    return Fail(Error(400, usage));
  }
  // In the older syntax the player comes first and can't be left out, since the first word is what
  // tells the two forms apart.
  if (c.IsSelf(a[0])) {
    if (a.size() == 2 && OneOf(a[1], {"clear"})) return Args{c.self, "clear"};
    auto e = EffectArgs(Args(a.begin() + 1, a.end()));
    if (!e) return Fail(e.error());
    Args out{c.self};
    out.insert(out.end(), e->begin(), e->end());
    return out;
  }
  return Fail(Error(400, usage));
}

// After Target has removed the asker's name nothing may be left, so coordinates and unknown names
// are both refused. The name is sent even if it was omitted, because the console has no player of
// its own to apply the command to.
Result<Args> CheckSpawnpoint(const CmdCtx& c, const std::string&, const Args& a) {
  auto rest = c.Target(a, "设出生点");
  if (!rest) return Fail(rest.error());
  if (!rest->empty()) {
    return Fail(Error(
        400,
        fmt::format("spawnpoint 只能是 spawnpoint {}（设在现在站的地方），不能带坐标", c.self)));
  }
  return Args{c.self};
}

Result<std::string> LocateID(const std::string& id) {
  if (!re2::RE2::FullMatch(Lower(id), ReTagID())) {
    return Fail(Error(400, fmt::format("ID 写得不对（{}），应形如 minecraft:village_plains", id)));
  }
  return id;
}

// One template serves three command names, so head decides which argument rules apply. The
// returned list leaves head out; CheckCommand puts it back in front.
Result<Args> CheckLocate(const CmdCtx&, const std::string& head, const Args& a) {
  if (head == "list") {
    if (a.empty()) return Args{};
    if (a.size() == 1 && OneOf(a[0], {"uuids"})) return Args{"uuids"};
    return Fail(Error(400, "list 只能是 list 或 list uuids"));
  }
  if (head == "locatebiome") {
    if (a.size() != 1) return Fail(Error(400, "locatebiome 只能带一个生物群系 ID"));
    auto id = LocateID(a[0]);
    if (!id) return Fail(id.error());
    return Args{*id};
  }
  if (a.size() == 2 && OneOf(a[0], {"structure", "biome"})) {
    auto id = LocateID(a[1]);
    if (!id) return Fail(id.error());
    return Args{Lower(a[0]), *id};
  }
  // The older one-word form, such as "locate village". The keywords are excluded because
  // "structure" alone would otherwise pass the ID pattern as if it were an ID.
  if (a.size() == 1 && !OneOf(a[0], {"structure", "biome", "poi"})) {
    auto id = LocateID(a[0]);
    if (!id) return Fail(id.error());
    return Args{*id};
  }
  return Fail(Error(400, "locate 只能是 locate structure <ID> 或 locate biome <ID>"));
}

// The asker's name is appended whether or not it was given: "gamemode creative" from Steve becomes
// {creative, Steve}. Any other name in second place is refused, online or not.
Result<Args> CheckGamemode(const CmdCtx& c, const std::string&, const Args& a) {
  if (a.empty() || a.size() > 2 ||
      !OneOf(a[0], {"survival", "creative", "adventure", "spectator"})) {
    return Fail(Error(
        400,
        fmt::format("gamemode 只能是 gamemode survival|creative|adventure|spectator {}", c.self)));
  }
  if (a.size() == 2 && !c.IsSelf(a[1])) {
    return Fail(
        Error(400, fmt::format("只能改提问的人自己（{}）的游戏模式，不能改 {} 的", c.self, a[1])));
  }
  return Args{Lower(a[0]), c.self};
}

// The item is checked for form only, so an ID the server doesn't know still passes and the server
// has to report it. Without a count none is sent, and Minecraft then gives one.
Result<Args> CheckGive(const CmdCtx& c, const std::string&, const Args& in) {
  auto a = c.Target(in, "给物品");
  if (!a) return Fail(a.error());
  if (a->empty() || a->size() > 2) {
    return Fail(Error(400, fmt::format("give 只能是 give {} <物品> [数量]", c.self)));
  }
  std::string item = Lower((*a)[0]);
  if (!re2::RE2::FullMatch(item, ReID())) {
    return Fail(Error(
        400, fmt::format(
                 "物品的 ID 写得不对（{}），只能是 minecraft:diamond 这样的 ID，不能带 NBT 或组件",
                 (*a)[0])));
  }
  Args out{c.self, item};
  if (a->size() == 2) {
    auto n = Num((*a)[1], 64, "数量");
    if (!n) return Fail(n.error());
    out.push_back(*n);
  }
  return out;
}

// No argument is accepted as well, since the bare command reports the current difficulty instead
// of changing it.
Result<Args> CheckDifficulty(const CmdCtx&, const std::string&, const Args& a) {
  if (a.empty()) return Args{};
  if (a.size() == 1 && OneOf(a[0], {"peaceful", "easy", "normal", "hard"}))
    return Args{Lower(a[0])};
  return Fail(Error(400, "difficulty 只能是 difficulty peaceful|easy|normal|hard"));
}

Result<Args> CheckSeed(const CmdCtx&, const std::string&, const Args& a) {
  if (!a.empty()) return Fail(Error(400, "seed 不带参数"));
  return Args{};
}

}  // namespace

bool CmdCtx::IsSelf(const std::string& name) const { return Lower(name) == Lower(self); }

// Looks the name up without regard to case and returns it as the server lists it; nullopt means
// not online.
std::optional<std::string> CmdCtx::Player(const std::string& name) const {
  auto it = online.find(Lower(name));
  if (it == online.end()) return std::nullopt;
  return it->second;
}

// Strips an optional leading player name. The asker's own name is removed, another online player's
// is refused, and anything else is returned untouched, because it may be the first real argument:
// "give diamond 5" keeps both words. Callers must still check what comes back. The asker is tested
// first, since the asker may be in the online list too.
Result<Args> CmdCtx::Target(const Args& args, std::string_view what) const {
  if (args.empty()) return args;
  if (IsSelf(args[0])) return Args(args.begin() + 1, args.end());
  if (Player(args[0])) {
    return Fail(
        Error(400, fmt::format("{}只能对提问的人自己（{}）用，不能对 {} 用", what, self, args[0])));
  }
  return args;
}

// A braced list of pairs that start with a string becomes a JSON object, and ordered_json keeps
// the keys in this order.
nlohmann::ordered_json Template::ToJson() const {
  return {
      {"id", id}, {"title", title}, {"usage", usage}, {"limit", limit}, {"default", on_by_default}};
}

// Entries are filled by position, so the values must follow the field order of Template. The id is
// the key into the enabled map, heads must be lower case and without a namespace, and the order
// here is the order shown to the model. The table is built once and then shared, so references and
// pointers into it stay valid.
const std::vector<Template>& CommandTemplates() {
  static const std::vector<Template> t = {
      {"time",
       "改时间、查时间",
       "time set day|night|noon|midnight；time query daytime|gametime|day",
       "只允许这些值",
       true,
       "改时间",
       {"time"},
       CheckTime},
      {"weather",
       "改天气",
       "weather clear|rain|thunder [秒]",
       "秒数 ≤ 6000",
       true,
       "改天气",
       {"weather"},
       CheckWeather},
      {"tp",
       "传送自己",
       "tp <自己> <在线玩家>；tp <自己> x y z",
       "只能传送自己",
       true,
       "把你传送到别人身边或某个坐标",
       {"tp", "teleport"},
       CheckTP},
      {"effect",
       "给自己加状态效果",
       "effect give <自己> <效果> [秒] [等级]；effect clear <自己>",
       "秒 ≤ 600，等级 ≤ 4",
       true,
       "给你加或清除状态效果",
       {"effect"},
       CheckEffect},
      {"spawnpoint",
       "设出生点",
       "spawnpoint <自己>",
       "只能设自己的，设在现在站的地方",
       true,
       "把你的出生点设在你现在的位置",
       {"spawnpoint"},
       CheckSpawnpoint},
      {"locate",
       "找结构和生物群系、看谁在线",
       "locate structure|biome <ID>；list",
       "只读",
       true,
       "找最近的结构和生物群系、看谁在线",
       {"locate", "locatebiome", "list"},
       CheckLocate},
      {"gamemode",
       "改自己的游戏模式",
       "gamemode survival|creative|adventure|spectator <自己>",
       "只能改自己的（含创造模式）",
       false,
       "改你的游戏模式",
       {"gamemode"},
       CheckGamemode},
      {"give",
       "给自己物品",
       "give <自己> <物品> [数量]",
       "数量 ≤ 64；模组物品的 ID 没法提前校验，交给服务器报错",
       false,
       "给你物品",
       {"give"},
       CheckGive},
      {"difficulty",
       "改难度",
       "difficulty peaceful|easy|normal|hard",
       "影响所有人",
       false,
       "改难度（影响所有人）",
       {"difficulty"},
       CheckDifficulty},
      {"seed", "看种子", "seed", "只读", false, "看世界种子", {"seed"}, CheckSeed},
  };
  return t;
}

// Compared whole with the lower-cased, namespace-free command name, so variants need their own
// entries: "ban" does not cover "ban-ip". A name missing both here and in the templates is still
// refused; this list comes first, so it wins even if a template were to claim the same name.
const std::vector<std::string>& NeverRun() {
  static const std::vector<std::string> v = {"op",
                                             "deop",
                                             "ban",
                                             "ban-ip",
                                             "pardon",
                                             "pardon-ip",
                                             "kick",
                                             "stop",
                                             "restart",
                                             "reload",
                                             "whitelist",
                                             "execute",
                                             "function",
                                             "schedule",
                                             "datapack",
                                             "forceload",
                                             "save-off",
                                             "save-on",
                                             "save-all",
                                             "setidletimeout",
                                             "transfer",
                                             "tick",
                                             "debug",
                                             "perf",
                                             "jfr",
                                             "publish",
                                             "kill",
                                             "clear",
                                             "fill",
                                             "clone",
                                             "setblock",
                                             "summon",
                                             "data",
                                             "item",
                                             "attribute",
                                             "scoreboard",
                                             "team",
                                             "gamerule",
                                             "worldborder",
                                             "spreadplayers",
                                             "ride",
                                             "place",
                                             "fillbiome",
                                             "loot",
                                             "damage",
                                             "setworldspawn",
                                             "defaultgamemode",
                                             "return",
                                             "tellraw",
                                             "title",
                                             "say",
                                             "me",
                                             "msg",
                                             "tell",
                                             "w",
                                             "teammsg",
                                             "tm",
                                             "bossbar",
                                             "trigger",
                                             "forge",
                                             "neoforge",
                                             "fabric",
                                             "quilt",
                                             "mohist",
                                             "banner",
                                             "bukkit",
                                             "spigot",
                                             "paper",
                                             "purpur",
                                             "folia",
                                             "leaves",
                                             "sponge",
                                             "velocity",
                                             "plugins",
                                             "pl",
                                             "version",
                                             "ver",
                                             "about",
                                             "timings",
                                             "icanhasbukkit"};
  return v;
}

Result<std::string> CheckCommand(std::string_view command, const std::string& self,
                                 const std::vector<std::string>& online,
                                 const std::map<std::string, bool>& enabled) {
  CmdCtx c;
  c.self = self;
  // Names that differ only in case share one key, and the last one listed wins.
  for (const auto& n : online) c.online[Lower(n)] = n;
  c.enabled = enabled;
  auto refuse = [](std::string t) -> Result<std::string> { return Fail(Error(400, std::move(t))); };

  std::string_view s = command;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // One slash is removed, so "//time" leaves "/time", which matches no template.
  if (s.starts_with("/")) s.remove_prefix(1);
  // Other white space (the Unicode kinds) is refused below as non-ASCII.
  std::u32string runes = Runes(s);
  bool blank = true;
  for (char32_t r : runes)
    blank = blank && (r == ' ' || r == '\t' || r == '\n' || r == '\r' || r == '\v' || r == '\f');
  if (runes.empty() || blank) return refuse("命令是空的");
  // The limit counts code points, not bytes, so an overlong Chinese text is measured by its
  // characters.
  if (runes.size() > 200) return refuse("命令太长了（最多 200 个字符）");
  // The specific cases come before the general ones so that the message fits: a line break is also
  // below 32, and § is also above 127. Past this loop the text holds just the characters 32 to
  // 126.
  for (char32_t r : runes) {
    if (r == '\n' || r == '\r') return refuse("命令里不能有换行。一次只能执行一条。");
    if (r == 0xA7) return refuse("命令里不能有 § 格式码");
    if (r < 32 || r == 127) return refuse("命令里不能有控制字符（看不见的符号）。");
    if (r > 127) return refuse("命令里只能有英文字母、数字和半角符号（不能有中文和全角字符）");
  }
  std::vector<std::string> words;
  {
    // Tabs and line breaks are already refused, so a space is the one separator left. Runs of
    // spaces produce no empty words, and quotes have no special meaning.
    std::string cur;
    for (char ch : s) {
      if (ch == ' ') {
        if (!cur.empty()) words.push_back(std::move(cur));
        // A moved-from string has an unspecified value, so it is cleared before the next word is
        // collected.
        cur.clear();
      } else {
        cur.push_back(ch);
      }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
  }
  if (words.empty()) return refuse("命令是空的");
  std::string head = Lower(words[0]);
  // Cuts at the last colon, so "minecraft:op" is judged as "op" and "minecraft:time" is sent as
  // plain "time".
  if (auto colon = head.rfind(':'); colon != std::string::npos) head = head.substr(colon + 1);
  Args args(words.begin() + 1, words.end());
  const auto& never = NeverRun();
  if (std::find(never.begin(), never.end(), head) != never.end()) {
    return refuse(fmt::format("{} 命令永远不允许游戏内 AI 执行", head));
  }
  for (const auto& a : args) {
    // An @ is refused anywhere in an argument, not just at its start, and before a checker sees
    // it.
    if (a.find('@') != std::string::npos) {
      return refuse(fmt::format(
          "不能用目标选择器（{}）。要指定玩家就直接写名字。「自己」写提问的人的名字。", a));
    }
  }
  const Template* tpl = nullptr;
  for (const auto& t : CommandTemplates()) {
    if (std::find(t.heads.begin(), t.heads.end(), head) != t.heads.end()) {
      tpl = &t;
      break;
    }
  }
  if (!tpl) return refuse(fmt::format("{} 不在允许执行的命令里", head));
  // A template missing from the map counts as off; on_by_default is not consulted here.
  if (auto it = enabled.find(tpl->id); it == enabled.end() || !it->second) {
    return refuse(fmt::format("服主没有打开「{}」（{}）这类命令", tpl->title, head));
  }
  auto sent = tpl->check(c, head, args);
  if (!sent) return Fail(sent.error());
  // With Steve asking and Alex online, "/TP alex" ends up as "tp Steve Alex".
  std::string line = head;
  for (const auto& a : *sent) line += " " + a;
  return line;
}

}  // namespace qv::gameai

namespace qv::gameai {

// Uses the same test as CheckCommand, so a template the check would refuse as switched off isn't
// offered to the model. With none enabled, the description keeps just its general text.
ToolSpec RunCommandTool(const std::map<std::string, bool>& enabled) {
  ToolSpec t;
  t.name = "run_command";
  t.description =
      "在服务器控制台上替提问的玩家执行一条命令。只允许下面列出的写法；<自己> "
      "指提问的人的名字，可以不写，"
      "程序会自动填上；不能用 @a、@p、@s 这类目标选择器；没列出的命令都会被拒绝，op、execute、kill "
      "这类命令永远不会执行。";
  for (const auto& tpl : CommandTemplates()) {
    auto it = enabled.find(tpl.id);
    if (it == enabled.end() || !it->second) continue;
    t.description += fmt::format("\n- {}：{}（{}）", tpl.title, tpl.usage, tpl.limit);
  }
  t.schema =
      R"({"type":"object","properties":{"command":{"type":"string","description":"要执行的一条命令，不带开头的 /，比如 weather clear"}},"required":["command"]})";
  return t;
}

// Expects a line as CheckCommand returns it: lower-case name, no slash, no namespace.
bool SlowCmd(std::string_view line) {
  // Without a space find returns npos, and substr(0, npos) then takes the whole line.
  auto sp = line.find(' ');
  std::string_view head = line.substr(0, sp);
  return head == "locate" || head == "locatebiome";
}

// Joins the useful reply lines with line breaks, keeping their order, and returns an empty string
// if none remain.
std::string OutputOf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& raw : lines) {
    mclog::Line l = mclog::ParseWith(raw, false, false);
    if (l.kind == mclog::Kind::kChat || l.kind == mclog::Kind::kTool) continue;
    // A line with no format set has no separate message part to take, so the cleaned raw line is
    // used instead.
    std::string text = l.format.empty() ? mclog::Clean(raw) : l.msg;
    std::size_t a = text.find_first_not_of(" \t\r\n"), b = text.find_last_not_of(" \t\r\n");
    // A line of nothing but white space has no first position; it must be skipped before substr
    // uses a.
    if (a == std::string::npos) continue;
    text = text.substr(a, b - a + 1);
    // Counts bytes, with 1 for the line break: at 1990 bytes a line of 9 still fits, one of 10
    // ends the output. Lines are kept whole, so no UTF-8 character is split, and an overlong first
    // line leaves just the ellipsis. The ellipsis adds 6 bytes beyond the limit.
    if (out.size() + 1 + text.size() > 2000) {
      out += "……";
      break;
    }
    if (!out.empty()) out += "\n";
    out += text;
  }
  return out;
}

}  // namespace qv::gameai
