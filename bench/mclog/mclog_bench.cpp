// Every console line of every running server goes through Parse, so it has to keep up with a
// chatty modded server on one core: the target is at least one million lines per second.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "mclog/mclog.h"

namespace {

// A console as servers really write it: mostly ordinary INFO lines, some warnings and stack
// traces, joins, leaves and chat, in the vanilla, Paper and Forge formats, a few with colours.
std::vector<std::string> MixedLog() {
  const std::vector<std::string> sample = {
      "[12:00:01] [Server thread/INFO]: Starting minecraft server version 1.20.1",
      "[12:00:01] [Server thread/INFO]: Loading properties",
      "[12:00:02] [Server thread/INFO]: Preparing level \"world\"",
      "[12:00:03] [Worker-Main-4/INFO]: Preparing spawn area: 47%",
      "[12:00:05] [Server thread/INFO]: Done (4.211s)! For help, type \"help\"",
      "[12:00:09] [User Authenticator #1/INFO]: UUID of player Steve is 8667ba71-b85a-4004-af54-457a9734eed7",
      "[12:00:09] [Server thread/INFO]: Steve[/127.0.0.1:52144] logged in with entity id 213 at (12.5, 64.0, -3.2)",
      "[12:00:09] [Server thread/INFO]: Steve joined the game",
      "[12:00:15] [Server thread/INFO]: <Steve> hello everyone",
      "[12:00:17] [Server thread/INFO]: <Alex> hi Steve, come to the farm",
      "[12:00:20] [Server thread/WARN]: Can't keep up! Is the server overloaded? Running 2041ms or 40 ticks behind",
      "[12:00:21] [Server thread/INFO]: [Not Secure] <Bob> Alice joined the game",
      "[12:00:22] [Server thread/INFO]: Steve has made the advancement [Stone Age]",
      "[12:00:30] [Server thread/INFO]: Steve lost connection: Disconnected",
      "[12:00:30] [Server thread/INFO]: Steve left the game",
      "[12:00:31 INFO]: Alex joined the game",
      "[12:00:32 INFO]: <Alex> anyone online?",
      "[12:00:33 WARN]: [WorldGuard] Region data saved with a newer version",
      "[12:00:34 INFO]: [Essentials] Loaded 38462 items from items.json.",
      "[12:00:35 INFO]: Alex lost connection: Timed out",
      "[12:00:36] [Server thread/INFO] [minecraft/MinecraftServer]: <Steve> modded chat",
      "[12:00:36] [Server thread/INFO] [minecraft/PlayerList]: Steve[/10.0.0.2:50111] logged in with entity id 7 at (0.5, 70.0, 0.5)",
      "[12:00:36] [Server thread/INFO] [minecraft/MinecraftServer]: Steve joined the game",
      "[12:00:37] [Server thread/INFO] [create/Create]: Registered 1203 contraption types",
      "[12:00:38] [modloading-worker-0/WARN] [mixin/]: Reference map 'xyz.refmap.json' could not be read",
      "[12:00:39] [Server thread/ERROR] [minecraft/ServerGamePacketListenerImpl]: Error handling packet",
      "\tat net.minecraft.server.network.ServerGamePacketListenerImpl.handle(ServerGamePacketListenerImpl.java:1021)",
      "\tat net.minecraft.network.protocol.PacketUtils.lambda$ensureRunningOnSameThread$0(PacketUtils.java:23)",
      "\x1b[32m[12:00:40 INFO]: \x1b[0m§aSaved the game§r",
      "[12:00:41] [Server thread/INFO]: Stopping the server",
      "> list",
      "[Quarvane] 服务器已启动",
  };
  std::vector<std::string> log;
  for (int i = 0; i < 64; ++i) log.insert(log.end(), sample.begin(), sample.end());
  return log;
}

void BM_Parse(benchmark::State& state) {
  const std::vector<std::string> log = MixedLog();
  size_t joins = 0;
  for (auto _ : state) {
    for (const auto& line : log) {
      qv::mclog::Line l = qv::mclog::Parse(line);
      joins += l.IsJoin();
      benchmark::DoNotOptimize(l);
    }
  }
  benchmark::DoNotOptimize(joins);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_Parse);

// What the console reader does per line: parse, then ask whether it is a stop notice.
void BM_ParseAndStopCheck(benchmark::State& state) {
  const std::vector<std::string> log = MixedLog();
  for (auto _ : state) {
    for (const auto& line : log) {
      qv::mclog::Line l = qv::mclog::Parse(line);
      benchmark::DoNotOptimize(l.IsStopping());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * log.size()));
}
BENCHMARK(BM_ParseAndStopCheck);

}  // namespace

BENCHMARK_MAIN();
