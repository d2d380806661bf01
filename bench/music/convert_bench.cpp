// The converter on the common case of a desktop player: 44.1 kHz stereo float turned into 48 kHz
// mono 16-bit frames. The counter "realtime" is seconds of sound converted per second of one
// core; the target is 100 or more.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "music/convert.h"

namespace {

void BM_Convert44kStereoFloat(benchmark::State& state) {
  qv::music::SampleFormat in{2, 44100, 32, true, 0x3};
  auto conv = qv::music::Converter::New(in, 1.0);
  if (!conv) {
    state.SkipWithError(conv.error().message.c_str());
    return;
  }
  // One second of a 440 Hz tone in packets of 10 ms, as the sound server hands them out.
  const int per_packet = 441;
  std::vector<float> tone(44100 * 2);
  for (int i = 0; i < 44100; ++i) {
    float v = 0.5f * std::sin(2 * M_PI * 440 * i / 44100.0);
    tone[2 * i] = tone[2 * i + 1] = v;
  }
  uint64_t frames = 0;
  auto emit = [&](uint64_t, std::vector<int16_t> s) { frames += s.size() ? 1 : 0; };
  for (auto _ : state) {
    for (int at = 0; at < 44100; at += per_packet) {
      std::string_view bytes(reinterpret_cast<const char*>(tone.data() + 2 * at),
                             per_packet * 2 * sizeof(float));
      (*conv)->Push(bytes, per_packet, false, emit);
    }
  }
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_Convert44kStereoFloat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
