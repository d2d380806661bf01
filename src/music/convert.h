// The pure sound arithmetic between what the sound server records and what the voice chat
// takes (48 kHz mono 16-bit samples in blocks of 960): the wave-format descriptions exchanged
// with the platform layer, the converter that mixes a packet down to mono, resamples it to
// 48 kHz, applies the gain and cuts frames, and its windowed-sinc resampler. Nothing here
// touches the system, so all of it is tested by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::music {

inline constexpr int kOutRate = 48000;
inline constexpr int kFrameSamples = 960;

struct SampleFormat {
  int channels = 0;
  int rate = 0;
  int bits = 0;
  bool is_float = false;
  uint32_t channel_mask = 0;
  int BlockSize() const { return channels * bits / 8; }
  std::string Kind() const;  // "float32", "int16", ...
  std::string Text() const;  // "float32 2 声道 48000Hz"
};

// WAVEFORMATEX / WAVEFORMATEXTENSIBLE bytes (little-endian) to a format, and back.
Result<SampleFormat> ParseWaveFormat(std::string_view bytes);
std::string WaveFormatBytes(const SampleFormat& f);

// The usual speaker mask of a channel count (0 when there is none).
uint32_t DefaultMask(int channels);
// The downmix weight of every channel.
std::vector<float> DownmixWeights(int channels, uint32_t mask);

int16_t FloatToInt16(float sample);

class Resampler {
 public:
  Resampler(int in_rate, int out_rate);
  // Appends the output of one block of input to `out`.
  void Process(std::span<const float> in, std::vector<float>& out);
  int Reach() const { return reach_; }
  size_t TableSize() const { return table_.size(); }
  int Num() const { return num_; }
  int Den() const { return den_; }
  double Cutoff() const { return fc_; }
  size_t Buffered() const { return buf_.size(); }

 private:
  int num_, den_;
  double fc_;
  int reach_;
  std::vector<float> table_;
  std::vector<float> buf_;
  int64_t pos_;
  int64_t frac_ = 0;
};

using EmitFn = std::function<void(uint64_t seq, std::vector<int16_t> samples)>;

class Converter {
 public:
  static Result<std::unique_ptr<Converter>> New(const SampleFormat& in, double gain);
  // One packet of `frames` interleaved frames; a silent packet's bytes are not read.
  void Push(std::string_view bytes, int frames, bool silent, const EmitFn& emit);
  std::string Describe() const;
  const std::vector<float>& Weights() const { return weights_; }

 private:
  Converter() = default;
  void Decode(std::string_view bytes, int frames);
  SampleFormat in_;
  std::vector<float> weights_;
  float gain_ = 1;
  std::unique_ptr<Resampler> rs_;
  std::vector<float> mono_, out_;
  std::vector<int16_t> pending_;
  uint64_t seq_ = 0;
};

}  // namespace qv::music
