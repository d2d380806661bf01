// Console appends: the reader threads of servers and tunnels call Append for every output
// line, so it must stay cheap with many viewers attached.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "procutil/console.h"

namespace {

using qv::procutil::Console;
using qv::procutil::Subscription;

// A typical server log line.
const std::string kLine =
    "[12:34:56] [Server thread/INFO]: Steve joined the game with entity id 1234 at (1.5, 64.0)";

// Subscribers that never read: after 256 lines every offer finds a full queue.
void BM_AppendIdleSubscribers(benchmark::State& state) {
  Console c;
  std::vector<Subscription> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(c.Subscribe());
  for (auto _ : state) c.Append(kLine);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendIdleSubscribers)->Arg(0)->Arg(10);

// Subscribers that read on their own threads, as event streams do: every line is queued.
void BM_AppendReadingSubscribers(benchmark::State& state) {
  Console c;
  std::vector<Subscription> subs;
  for (int i = 0; i < state.range(0); ++i) subs.push_back(c.Subscribe());
  std::atomic<long> read = 0;
  std::vector<std::jthread> readers;
  for (auto& s : subs) {
    readers.emplace_back([&s, &read](std::stop_token st) {
      while (!st.stop_requested()) {
        read += static_cast<long>(s.NextBatch(std::chrono::milliseconds(50), st).size());
      }
    });
  }
  for (auto _ : state) c.Append(kLine);
  state.SetItemsProcessed(state.iterations());
  readers.clear();
  state.counters["delivered_per_sub"] =
      benchmark::Counter(static_cast<double>(read) / std::max<long>(1, state.range(0)));
}
BENCHMARK(BM_AppendReadingSubscribers)->Arg(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
