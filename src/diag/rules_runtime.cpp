// Trouble that is not about a mod's code: a busy port, memory, the watchdog, the EULA, friends'
// clients that do not match, and broken configuration files.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "diag/rules.h"

namespace qv::diag::internal {

namespace {

// Takes a by value, so the caller's list stays as it was. The result is a followed by b, not
// sorted by line.
std::vector<int> Concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// The name before "lost connection" may be a printed GameProfile. Its name field is taken then, so
// "GameProfile@1f[id=x,name=Steve]" gives "Steve". A missing or null name gives an empty string,
// and text without a profile is returned unchanged.
std::string PlayerName(std::string_view text) {
  if (text.find("GameProfile") == std::string_view::npos) return std::string(text);
  std::vector<std::string> g;
  if (Search(P().game_profile, text, &g) && g[0] != "<null>" && g[0] != "null") return g[0];
  return "";
}

// Suggests a maximum heap in whole GB. With running set, it looks for a larger one that the
// machine can hold; otherwise for one small enough to start. 0 means there is nothing to suggest,
// and callers then fall back to general advice.
std::int64_t SuggestMB(const RuleCtx& c, bool running) {
  const Input& in = c.in;
  if (running) {
    if (in.ram_mb <= 0) return 0;
    // Grows by 2 GB or by half, whichever is more, but leaves 2 GB of the machine's memory free.
    // With 8192 of 16384 MB the result is 12288. With 6144 of 8192 MB the limit is 6144, which is
    // no increase, so 0 is returned.
    std::int64_t s = std::min(in.ram_mb - 2048, std::max(in.xmx_mb + 2048, (3 * in.xmx_mb) / 2));
    s = s / 1024 * 1024;
    return (s > in.xmx_mb && s >= 1024) ? s : 0;
  }
  if (in.avail_mb <= 0) return 0;
  // Leaves 1 GB of the available memory and rounds down: 6000 MB gives 4096. Very small values end
  // at the floor of 1024.
  std::int64_t s = (in.avail_mb - 1024) / 1024 * 1024;
  return s >= 1024 ? s : 1024;
}

// Starts from the configured port and lets the log overrule it, the last start line winning.
std::optional<Finding> RulePort(const RuleCtx& c) {
  auto hits = c.Find(kBindFailure);
  if (hits.empty()) return std::nullopt;
  int port = c.in.port;
  // Only the server's own start line names the port: a player could say the same words in chat.
  for (int i : c.Find(kServerStart)) {
    auto g = c.Groups(i, kServerStart);
    int n = 0;
    auto [ptr, ec] = std::from_chars(g[1].data(), g[1].data() + g[1].size(), n);
    // The whole group must be a number. If not, 0 marks the port as unknown and the summary leaves
    // the number out.
    port = (ec == std::errc() && ptr == g[1].data() + g[1].size()) ? n : 0;
  }
  Finding f;
  f.rule = "port-in-use";
  f.title = "端口被占";
  f.evidence = c.Evidence(hits);
  std::string name = "服务器的端口";
  for (int i : c.Find(kSidePort)) {
    name = c.Groups(i, kSidePort)[0] == "query" ? "查询（query）端口" : "远程控制（RCON）端口";
    // Rebuilt from hits each time so that the line naming the query or RCON port comes first. With
    // several such lines, the last decides both name and evidence.
    f.evidence = c.Evidence(Concat({i}, hits));
  }
  // The number is that of the main port, so it must not appear when a side port was the one in
  // use.
  if (port > 0 && name == "服务器的端口") {
    f.summary = fmt::format(
        "端口 {} 已经被占用了，服务器绑定不上（可能是上次没关干净、开了两个，或者被别的程序占了）",
        port);
  } else {
    f.summary = name + "已经被占用了（可能是上次没关干净、开了两个，或者被别的程序占了）";
  }
  f.fixes = {
      "查一下是哪个程序占着这个端口，关掉它",
      "或者在 server.properties 里把 server-port 改成别的（如 25566），好友连的时候也要换成新端口"};
  return f;
}

// A heap that could not be reserved is checked first: the JVM never started, so the advice is to
// lower the maximum. Running out later calls for the opposite.
std::optional<Finding> RuleMemory(const RuleCtx& c) {
  Finding f;
  f.rule = "out-of-memory";
  f.title = "内存不够";
  if (auto hits = c.Find(kHeapNotReserved); !hits.empty()) {
    f.summary = "最大内存设得太大，电脑上的可用内存不够，Java 虚拟机没能启动";
    f.evidence = c.Evidence(hits);
    std::int64_t s = SuggestMB(c, false);
    // The suggestion is 0 here only when the available memory is unknown.
    f.fixes = {
        s > 0 ? fmt::format("把最大内存降到 {} MB 左右（现在是 {} MB，本机可用约 {} MB）", s,
                            c.in.xmx_mb, c.in.avail_mb)
              : std::string("在「设置 → 启动与内存」里把最大内存调小，比本机可用内存少 1–2 GB"),
        "关掉占内存的程序（浏览器、游戏客户端）再启动"};
    return f;
  }
  auto hits = c.Find(kOutOfMemory);
  if (hits.empty()) return std::nullopt;
  std::string kind = c.Groups(hits[0], kOutOfMemory)[0];
  f.evidence = c.Evidence(hits);
  // Metaspace lies outside the heap, so raising the maximum heap alone would not cure this; the
  // first hit decides which kind is reported.
  if (kind == "Metaspace") {
    f.summary = "类元数据空间（Metaspace）用完了：模组太多，或者 JVM 参数里给 Metaspace 设了上限";
    f.fixes = {"在「设置 → 启动与内存」里去掉 -XX:MaxMetaspaceSize 这类限制",
               "同时适当调高最大内存"};
    return f;
  }
  f.summary = fmt::format("服务器运行中内存用完了（{}），最大内存设得太小", kind);
  std::int64_t s = SuggestMB(c, true);
  f.fixes = {s > 0 ? fmt::format("把最大内存调到 {} MB（现在是 {} MB，本机共 {} MB）", s,
                                 c.in.xmx_mb, c.in.ram_mb)
                   : std::string("在「设置 → 启动与内存」里调高最大内存（模组服一般 6–8 GB）"),
             "装了很多模组或者在跑大范围地形生成的话，再预留一些"};
  return f;
}

// Either sign is enough. The seconds come from the latest tick line, and without one the summary
// gives no duration.
std::optional<Finding> RuleWatchdog(const RuleCtx& c) {
  auto ticks = c.Find(kTickTooLong);
  auto hits = Concat(ticks, c.Find(kWatchdogShutdown));
  if (hits.empty()) return std::nullopt;
  std::string secs = ticks.empty() ? "" : c.Groups(ticks.back(), kTickTooLong)[0];
  Finding f;
  f.rule = "watchdog";
  f.title = "卡死被看门狗关掉";
  f.evidence = c.Evidence(hits);
  f.summary =
      secs.empty()
          ? "服务器卡住太久，看门狗认为它死机了，把服务器强制关掉了"
          : fmt::format("服务器的一次 tick 卡了 {} 秒，看门狗认为它死机了，把服务器强制关掉了",
                        secs);
  f.fixes = {"看崩溃报告里「Server thread」的堆栈，找出卡住主线程的模组，更新或禁用它",
             "生成新地形太重时，可以先预生成区块，或减小视距（view-distance）",
             "最后的办法：在 server.properties 里把 max-tick-time 设成 "
             "-1（关掉看门狗；卡住时不会自动重启）"};
  return f;
}

std::optional<Finding> RuleEULA(const RuleCtx& c) {
  auto hits = c.Find(kEula);
  if (hits.empty()) return std::nullopt;
  Finding f;
  f.rule = "eula";
  f.title = "没同意 EULA";
  f.summary = "服务器要求先同意 Minecraft EULA（最终用户许可协议）才能运行";
  f.evidence = c.Evidence(hits);
  f.fixes = {
      "请阅读 https://aka.ms/MinecraftEULA ；若同意协议，请手动将服务器文件夹下 eula.txt 中的 "
      "eula=false 改为 eula=true 后重新启动",
      "这一步只能由你自己决定，AI 不能替你同意"};
  return f;
}

// Four kinds of log line count as a mismatch. Names of mods and players are added where the log
// gives them, and the summary falls back to a general word when no player is known.
std::optional<Finding> RuleClientMismatch(const RuleCtx& c) {
  const auto& p = P();
  std::vector<int> idx;
  std::vector<std::string> mods, details, players;
  auto player = [&](int h) {
    std::vector<std::string> g;
    // The disconnect line may be the hit itself or one of the two before it. The pattern is
    // anchored at the start of the text, so it runs on what BodyOf returns and not on the raw
    // line. The search stops at the first match, even if that holds no usable name.
    for (int k = h; k >= 0 && k >= h - 2; --k) {
      if (Search(p.lost_connection, BodyOf(c.ls[k].text), &g)) {
        if (auto name = PlayerName(g[0]); !name.empty()) players.push_back(name);
        return;
      }
    }
  };
  for (int i : c.Find(kChannelFailed)) {
    auto g = c.Groups(i, kChannelFailed);
    idx.push_back(i);
    mods.push_back(g[0]);
    details.push_back(fmt::format("{}：{}", g[0], Trim(g[1])));
    player(i);
  }
  for (int i : c.Find(kVanillaClient)) {
    idx.push_back(i);
    details.push_back("有人用没装加载器的原版客户端连了模组服");
    player(i);
  }
  for (int i : c.Find(kVoiceChat)) {
    auto g = c.Groups(i, kVoiceChat);
    idx.push_back(i);
    mods.push_back("voicechat");
    details.push_back(
        fmt::format("Simple Voice Chat 的版本对不上（服务端兼容号 {}，客户端 {}）", g[0], g[1]));
  }
  for (int i : c.Find(kModListMismatch)) {
    idx.push_back(i);
    details.push_back("客户端和服务端装的模组对不上");
    player(i);
  }
  if (idx.empty()) return std::nullopt;
  Finding f;
  f.rule = "client-mismatch";
  f.title = "好友进不来（模组对不上）";
  // Set here because the server itself keeps running; only the friend's connection fails.
  f.severity = "warn";
  f.mods = Uniq(mods);
  f.details = Uniq(details);
  f.evidence = c.Evidence(idx);
  auto who = Uniq(players);
  f.summary = (who.empty() ? std::string("有好友") : Join(who, "、")) +
              "连服时因为客户端和服务端的模组对不上被断开了";
  f.fixes = {"让好友把整合包（或模组）更新到和服务端一致，加载器也要一样（NeoForge / Forge）",
             "服务端最近加了模组的，把新模组也发给好友装上"};
  if (Contains(f.mods, "voicechat"))
    f.fixes.push_back("Simple Voice Chat：服务端和每个人的客户端要装兼容号一样的版本");
  return f;
}

// Works with two kinds of message: one whose own groups can name the mod and the file, and one
// where only a path in the text can help.
std::optional<Finding> RuleBrokenConfig(const RuleCtx& c) {
  const auto& p = P();
  auto hits = Concat(c.Find(kConfigLoad), c.Find(kConfigParse));
  if (hits.empty()) return std::nullopt;
  std::vector<std::string> mods, files;
  for (int i : hits) {
    const std::string& t = c.ls[i].text;
    std::vector<std::string> load, path;
    bool loaded = c.Has(i, kConfigLoad) && Search(*p.line[kConfigLoad], t, &load);
    if (loaded && !load[2].empty()) mods.push_back(load[2]);
    // A full path in the text is preferred. Slashes are unified so that the same file written both
    // ways is listed once. Without a path, a load failure still gives a file name from its groups.
    if (Search(p.config_path, t, &path)) {
      files.push_back(ToSlash(path[0]));
    } else if (loaded) {
      files.push_back(BaseName(load[0] + load[3] + load[4]));
    }
  }
  Finding f;
  f.rule = "broken-config";
  f.title = "配置文件被改坏";
  f.mods = Uniq(mods);
  // The config files go into the details and the summary; the finding's files field is left unset.
  f.details = Uniq(files);
  f.evidence = c.Evidence(hits);
  f.summary = files.empty() ? "有模组的配置文件格式不对，读不进去"
                            : "模组的配置文件格式不对，读不进去：" + Join(f.details, "、");
  f.fixes = {"先备份这个配置文件，再删掉它（或恢复默认），让模组下次启动时重新生成",
             "改过它的话，检查有没有少了引号、括号或等号"};
  return f;
}

}  // namespace qv::diag::internal
