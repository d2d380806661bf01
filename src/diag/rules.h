// What the rules share: the compiled patterns, the per-run context and the small helpers.
#pragma once

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/diag.h"

namespace qv::diag::internal {

// Patterns that rules look for line by line. They also form one RE2 set, so every line is
// scanned once for all of them and a rule only runs a pattern's own matcher on lines the set
// already found.
enum Pat : int {
  kDepHeader,
  kIncompHeader,
  kDepEntry,
  kFabricMissing,
  kRequires,
  kClientClass,
  kWrongFile,
  kCouldNotLoad,
  kDupHeader,
  kDupEntry,
  kMultipleFiles,
  kIncompatibleWith,
  kMixinFailure,
  kClassVersion,
  kOldForge,
  kMissingFeature,
  kUnknownOption,
  kJvmNotCreated,
  kBindFailure,
  kServerStart,
  kSidePort,
  kOutOfMemory,
  kHeapNotReserved,
  kTickTooLong,
  kWatchdogShutdown,
  kEula,
  kChannelFailed,
  kVanillaClient,
  kVoiceChat,
  kModListMismatch,
  kConfigLoad,
  kConfigParse,
  kNoMainClass,
  kPatCount
};
static_assert(kPatCount <= 64);

struct Patterns {
  Patterns();
  std::vector<std::unique_ptr<RE2>> line;  // indexed by Pat
  RE2::Set set;

  // Patterns used on a window around a hit.
  RE2 currently{R"(Currently, (\S+) is (not installed|\S+))"};
  RE2 stack_frame{R"(^\s*at ([\w$.]+)\.[\w$<>]+\(.*?\)(?: ~?\[([^\]%!:]+\.jar))?)"};
  RE2 mod_id{R"(Mod (\S+) has failed to load correctly|for modid (\S+)|ModID: ([\w\-]+))"};
  RE2 platform_class{
      R"(^(net\.minecraft|net\.minecraftforge|net\.neoforged|java\.|javax\.|jdk\.|sun\.|cpw\.mods|org\.spongepowered|com\.mojang|org\.objectweb|org\.apache|com\.google|io\.netty|MC-BOOTSTRAP))"};
  RE2 loader_jar{
      R"((?i)^(forge|neoforge|fmlloader|fmlcore|javafmllanguage|lowcodelanguage|mclanguage|server|minecraft|loader|securejarhandler|bootstraplauncher|modlauncher|mixin|sponge-mixin)[-.])"};
  RE2 plugin_desc{
      R"(InvalidDescriptionException|Invalid plugin\.yml|plugin\.yml not found|does not contain plugin\.yml)"};
  RE2 mixin_config{
      R"(in config \[(.+?)\]|\b([\w.\-]+\.mixins?\.json)\b|\b([\w.\-]+mixins\.json)\b)"};
  RE2 mixin_class{R"(Mixin \[([^\]]+)\] from phase)"};
  RE2 requirement{R"(It requires (.+?) but (.+?) is available)"};
  RE2 harmless_target{R"(@Mixin target (\S+) was not found (\S+\.json):)"};
  RE2 lost_connection{R"(^(\S+?) (?:\(/[^)]*\) )?lost connection: )"};
  RE2 game_profile{R"(GameProfile@?[0-9a-fA-F]*\[.*?\bname=([^,\]\s]+))"};
  RE2 config_path{
      R"(((?:config|defaultconfigs|serverconfig)[\\/][\w.\-\\/]+\.(?:toml|json5?|cfg|properties|yml|yaml|txt|snbt)))"};
  // Lines no rule may take as a sign of trouble: a player's name in brackets or an emote.
  RE2 player_msg{R"(^(\[[A-Za-z0-9_ ]{1,16}\] |\* [A-Za-z0-9_]{1,16} ))"};
  // How a run ended.
  RE2 stop{
      R"(^\[Quarvane\] (正在保存世界并停止服务器|强制结束进程|停止超时，强制结束进程|服务器正在关闭（有人执行了 stop）))"};
  RE2 stop_echo{R"(^> /?(?i:stop)(\s|$))"};
  RE2 exit{R"(^\[Quarvane\] (服务器进程已退出|服务器已正常关闭))"};
  // Condensing.
  RE2 level{R"(/(WARN|ERROR|FATAL)\]|^\[\d{2}:\d{2}:\d{2} (WARN|ERROR|FATAL)\])"};
  RE2 exception_head{
      R"(^(?:Exception in thread|Caused by: |[\w.$]+(?:Exception|Error)(?::|$)|\S.*\b[\w.$]+(?:Exception|Error): ))"};
  RE2 stack_line{R"(^\s+at |^\s*\.\.\. \d+ more)"};
  RE2 time_prefix{R"(^\[\d{2}:\d{2}:\d{2}(?: \w+)?\] ?)"};
  RE2 crash_key{
      R"(^\s*(Suspected Mods?:|Minecraft Version:|Minecraft Version ID:|Operating System:|Java Version:|Java VM Version:|Memory:|JVM Flags:|ModLauncher:|FML Loader:|Forge:|NeoForge:|Fabric Loader:|Loaded Mods|Server Running:|Is Modded:|Type:))"};
};

const Patterns& P();

// Unanchored search; groups[k] is group k+1, empty when it took no part.
bool Search(const RE2& re, std::string_view text, std::vector<std::string>* groups = nullptr);

struct Line {
  std::string text;
  bool skip = false;
  std::uint64_t hits = 0;  // bit per Pat matched by the text
};

struct RuleCtx {
  const Input& in;
  std::vector<Line> ls;

  bool Has(int i, Pat p) const { return (ls[i].hits >> p) & 1; }
  // Indices of the lines that are not skipped and match the pattern.
  std::vector<int> Find(Pat p) const;
  // Groups of pattern p on line i (the line must match).
  std::vector<std::string> Groups(int i, Pat p) const;
  std::vector<std::string> Evidence(const std::vector<int>& idx) const;
  std::string ModFile(std::string_view id) const;
  const modinfo::Mod* ModByMixin(std::string_view config) const;
  std::string LoaderName() const;
  std::string FindClass(std::string_view cls) const;
};

std::vector<std::string> Uniq(const std::vector<std::string>& v);
std::string BaseName(std::string_view path);
bool Contains(const std::vector<std::string>& v, std::string_view s);
std::string Join(const std::vector<std::string>& v, std::string_view sep);
std::string Trim(std::string_view s);
std::string BodyOf(std::string_view line);
std::string ToSlash(std::string_view path);
std::string PlayerName(std::string_view text);
bool HarmlessMixinTarget(const RuleCtx& c, int i, std::string_view cls);
std::int64_t SuggestMB(const RuleCtx& c, bool running);

using Rule = std::optional<Finding> (*)(const RuleCtx&);
std::optional<Finding> RuleMissingDeps(const RuleCtx& c);
std::optional<Finding> RuleClientOnly(const RuleCtx& c);
std::optional<Finding> RuleWrongLoader(const RuleCtx& c);
std::optional<Finding> RuleDuplicate(const RuleCtx& c);
std::optional<Finding> RuleIncompatible(const RuleCtx& c);
std::optional<Finding> RuleMixin(const RuleCtx& c);
std::optional<Finding> RuleJava(const RuleCtx& c);
std::optional<Finding> RuleMainClass(const RuleCtx& c);
std::optional<Finding> RulePort(const RuleCtx& c);
std::optional<Finding> RuleMemory(const RuleCtx& c);
std::optional<Finding> RuleWatchdog(const RuleCtx& c);
std::optional<Finding> RuleEULA(const RuleCtx& c);
std::optional<Finding> RuleClientMismatch(const RuleCtx& c);
std::optional<Finding> RuleBrokenConfig(const RuleCtx& c);

}  // namespace qv::diag::internal
