// Cost of the common road through the registry and of one operation-log record.
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "ops/registry.h"

namespace {

using namespace qv;
using namespace qv::ops;

// Check, validation and the run of an empty body for a person's call of a read operation.
void BM_DoReadOperation(benchmark::State& state) {
  Registry reg(nullptr);
  for (int i = 0; i < 200; ++i) {
    Op op;
    op.name = fmt::format("domain{}.read", i);
    op.title = "读取";
    op.level = Level::R;
    op.params = Object({{"inst", String().Len(1, 100)}, {"limit", Integer().Range(1, 1000)}});
    op.run = [](const Context&, const Caller&, const Args&) -> Result<Json> { return Json(); };
    reg.Register(std::move(op));
  }
  Caller ui{"ui", "本机", "", true};
  Context ctx;
  for (auto _ : state) {
    auto r = reg.Do(ctx, "domain100.read", "", ui);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DoReadOperation);

// The same with a small argument object to read, validate and write back.
void BM_DoReadOperationWithArgs(benchmark::State& state) {
  Registry reg(nullptr);
  Op op;
  op.name = "instance.read";
  op.title = "读取";
  op.level = Level::R;
  op.params = Object({{"inst", String().Len(1, 100)}, {"limit", Integer().Range(1, 1000)}},
                     {"inst"});
  op.run = [](const Context&, const Caller&, const Args&) -> Result<Json> { return Json(); };
  reg.Register(std::move(op));
  Caller ui{"ui", "本机", "", true};
  Context ctx;
  for (auto _ : state) {
    auto r = reg.Do(ctx, "instance.read", R"({"limit":50,"inst":"生存服"})", ui);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DoReadOperationWithArgs);

void BM_WriteLogRecord(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qv_ops_bench_{}", ::getpid());
  {
    Log log(dir);
    Record r;
    r.t = "2026-03-14T10:00:00+08:00";
    r.op = "instance.properties.set";
    r.src = "ui";
    r.actor = "本机";
    r.inst = "生存服";
    r.args = ParseJson(R"({"pairs":[{"key":"motd","value":"欢迎"},{"key":"rcon.password","value":"x"}]})").value();
    r.ok = true;
    r.ms = 3;
    for (auto _ : state) log.Write(r);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteLogRecord);

// A changing run through the registry, including the record it leaves.
void BM_DoWriteOperationLogged(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / fmt::format("qv_ops_bench_w_{}", ::getpid());
  {
    Registry reg(std::make_shared<Log>(dir));
    Op op;
    op.name = "instance.set";
    op.title = "修改";
    op.level = Level::W;
    op.run = [](const Context&, const Caller&, const Args&) -> Result<Json> { return Json(); };
    reg.Register(std::move(op));
    Caller ui{"ui", "本机", "", true};
    Context ctx;
    for (auto _ : state) {
      auto r = reg.Do(ctx, "instance.set", R"({"inst":"s1","motd":"hi","rconPassword":"x"})", ui);
      benchmark::DoNotOptimize(r);
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DoWriteOperationLogged);

}  // namespace

BENCHMARK_MAIN();
