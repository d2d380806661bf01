/*
 * Turns recorded packets into numbered blocks of mono samples, and translates wave-format headers
 * to and from SampleFormat. Converter::New fixes the weights, the gain and whether a resampler is
 * needed; each Push then decodes to mono floats, resamples if the rates differ, applies the gain,
 * rounds to 16 bits and emits the full blocks. The resampler's buffer and position, the leftover
 * samples and the block number carry over from packet to packet. One Converter therefore serves
 * one stream, and its packets must arrive in order.
 */
#include "music/convert.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <numeric>

namespace qv::music {
namespace {

// The bytes go through uint8_t because char may be signed, and a negative byte would set all the
// higher bits. Bytes 44 AC give 0x44 | 0xAC00 = 44100. The caller checks the length.
uint16_t U16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t U32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(U16(b, at)) | (static_cast<uint32_t>(U16(b, at + 2)) << 16);
}
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

// Bytes 4..15 of the GUID that every standard wave sub-format shares.
constexpr unsigned char kBaseGUIDTail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00,
                                             0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

}  // namespace

std::string SampleFormat::Kind() const {
  return fmt::format("{}{}", is_float ? "float" : "int", bits);
}
std::string SampleFormat::Text() const {
  return fmt::format("{} {} 声道 {}Hz", Kind(), channels, rate);
}

Result<SampleFormat> ParseWaveFormat(std::string_view b) {
  if (b.size() < 16) return Fail(Errorf(400, "WAVEFORMATEX 只有 {} 字节", b.size()));
  uint16_t tag = U16(b, 0);
  SampleFormat f;
  // In the extensible form the real tag sits in the first bytes of the sub-format GUID at offset
  // 24. The other twelve bytes must match the standard tail, or a foreign format could pass for
  // PCM or float.
  if (tag == 0xFFFE) {
    if (b.size() < 40) return Fail(Errorf(400, "WAVEFORMATEXTENSIBLE 只有 {} 字节", b.size()));
    if (std::memcmp(b.data() + 28, kBaseGUIDTail, 12) != 0) {
      std::string hex;
      for (size_t i = 24; i < 40; ++i) hex += fmt::format("{:02X}", static_cast<uint8_t>(b[i]));
      return Fail(Errorf(400, "不支持的子格式 {}", hex));
    }
    tag = static_cast<uint16_t>(U32(b, 24) & 0xFFFF);
    f.channel_mask = U32(b, 20);
  }
  f.channels = U16(b, 2);
  f.rate = static_cast<int>(U32(b, 4));
  // This is the container size. The count of valid bits at offset 18 is not read, so 24-bit
  // samples in 32-bit containers are decoded as 32-bit integers.
  f.bits = U16(b, 14);
  if (tag == 1 && (f.bits == 16 || f.bits == 24 || f.bits == 32)) {
    f.is_float = false;
  } else if (tag == 3 && (f.bits == 32 || f.bits == 64)) {
    f.is_float = true;
  } else {
    return Fail(Errorf(400, "不支持的采样格式：标签 0x{:04X}，{} 位", tag, f.bits));
  }
  if (f.channels == 0 || f.rate == 0) {
    return Fail(Errorf(400, "声道数 {}、采样率 {} 无效", f.channels, f.rate));
  }
  // Decode steps through a packet by BlockSize, so a header with padding between samples has to be
  // refused.
  int align = U16(b, 12);
  if (align != f.BlockSize()) {
    return Fail(
        Errorf(400, "nBlockAlign 为 {}，与 {} 声道 × {} 位不符", align, f.channels, f.bits));
  }
  return f;
}

// Integers get the plain 18-byte header, which has no room for a channel mask, so a mask on an
// integer format is lost on the way back. Floats get the 40-byte extensible form.
std::string WaveFormatBytes(const SampleFormat& f) {
  std::string out;
  Put16(out, f.is_float ? 0xFFFE : 1);
  Put16(out, static_cast<uint16_t>(f.channels));
  Put32(out, static_cast<uint32_t>(f.rate));
  Put32(out, static_cast<uint32_t>(f.rate * f.BlockSize()));
  Put16(out, static_cast<uint16_t>(f.BlockSize()));
  Put16(out, static_cast<uint16_t>(f.bits));
  if (!f.is_float) {
    Put16(out, 0);
    return out;
  }
  // The bytes that follow this field: 2 for the valid bits, 4 for the mask and 16 for the GUID.
  Put16(out, 22);
  Put16(out, static_cast<uint16_t>(f.bits));
  Put32(out, f.channel_mask);
  Put32(out, 3);  // IEEE float
  out.append(reinterpret_cast<const char*>(kBaseGUIDTail), 12);
  return out;
}

uint32_t DefaultMask(int channels) {
  switch (channels) {
    case 2:
      return 0x3;
    case 4:
      return 0x33;
    case 6:
      return 0x3F;
    case 8:
      return 0x63F;
    default:
      return 0;
  }
}

// Channels are stored in the order of the mask's set bits, so the n-th set bit names the n-th
// channel. Mask 0x33 gives 0.5, 0.5, 0.3536, 0.3536. The weights may add up to more than 1, in
// which case loud input is clipped later by FloatToInt16.
std::vector<float> DownmixWeights(int channels, uint32_t mask) {
  if (channels == 1) return {1.0f};
  if (mask == 0) mask = DefaultMask(channels);
  std::vector<float> w(channels, 0.0f);
  if (mask == 0) {
    for (auto& x : w) x = 1.0f / static_cast<float>(channels);
    return w;
  }
  int ch = 0;
  for (int bit = 0; bit < 32 && ch < channels; ++bit) {
    uint32_t pos = 1u << bit;
    if (!(mask & pos)) continue;
    float v = 0.3536f;
    if (pos == 0x1 || pos == 0x2)
      v = 0.5f;
    else if (pos == 0x4)
      v = 0.7071f;
    else if (pos == 0x8)
      v = 0.0f;
    w[ch++] = v;
  }
  return w;
}

int16_t FloatToInt16(float sample) {
  double v = static_cast<double>(sample) * 32767.0;
  // A NaN fails both range checks below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<int16_t>(std::round(v));
}

Resampler::Resampler(int in_rate, int out_rate) {
  int g = std::gcd(in_rate, out_rate);
  num_ = in_rate / g;
  den_ = out_rate / g;
  // When the output rate is lower, the cutoff drops with it; otherwise sound above half the new
  // rate would fold back as false tones.
  fc_ = out_rate < in_rate ? 0.94 * out_rate / in_rate : 0.94;
  // The sinc crosses zero every 1/fc_ samples, so this half-width covers 16 crossings on each
  // side. The table holds one half, at 256 steps per input sample, because the kernel is
  // symmetric.
  double w = 16.0 / fc_;
  size_t n = static_cast<size_t>(std::floor(256.0 * w)) + 2;
  table_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    double x = static_cast<double>(i) / 256.0;
    if (x >= w) {
      table_[i] = 0;
      continue;
    }
    double s = x == 0 ? 1.0 : std::sin(M_PI * fc_ * x) / (M_PI * fc_ * x);
    double win = 0.42 + 0.5 * std::cos(M_PI * x / w) + 0.08 * std::cos(2 * M_PI * x / w);
    table_[i] = static_cast<float>(fc_ * s * win);
  }
  reach_ = static_cast<int>(std::ceil(w));
  buf_.reserve(reach_ + 4096);
  // Zeros stand in for the history before the first sample, so pos_ starts on the first real input
  // with a full left side.
  buf_.assign(reach_, 0.0f);
  pos_ = reach_;
}

void Resampler::Process(std::span<const float> in, std::vector<float>& out) {
  buf_.insert(buf_.end(), in.begin(), in.end());
  const int64_t n = static_cast<int64_t>(buf_.size());
  const int64_t tn = static_cast<int64_t>(table_.size());
  // An output needs reach_ samples to the right of pos_. Those not there yet make it wait for the
  // next block, so the output lags slightly.
  while (pos_ + reach_ < n) {
    double t = static_cast<double>(frac_) / den_;
    float wsum = 0, acc = 0;
    for (int64_t j = pos_ - reach_ + 1; j <= pos_ + reach_; ++j) {
      double d = std::fabs(static_cast<double>(j - pos_) - t) * 256.0;
      int64_t i = static_cast<int64_t>(std::floor(d));
      float wt = 0;
      if (i + 1 < tn) {
        wt = table_[i] +
             (table_[i + 1] - table_[i]) * static_cast<float>(d - static_cast<double>(i));
      }
      wsum += wt;
      acc += buf_[j] * wt;
    }
    // Dividing by the sum of the weights keeps a constant input constant, whatever the fraction
    // between samples.
    out.push_back(wsum > 0 ? acc / wsum : acc);
    // Whole-number stepping cannot drift. With 147/160 the fraction goes 0, 147, then 294, which
    // moves pos_ on by 1 and leaves 134.
    frac_ += num_;
    pos_ += frac_ / den_;
    frac_ %= den_;
  }
  int64_t drop = pos_ - reach_;
  if (drop > 0) {
    buf_.erase(buf_.begin(), buf_.begin() + drop);
    pos_ -= drop;
  }
}

Result<std::unique_ptr<Converter>> Converter::New(const SampleFormat& in, double gain) {
  if (in.channels <= 0 || in.rate <= 0) {
    return Fail(Errorf(400, "采集格式无效：{}", in.Text()));
  }
  bool ok = in.is_float ? (in.bits == 32 || in.bits == 64)
                        : (in.bits == 16 || in.bits == 24 || in.bits == 32);
  if (!ok) return Fail(Errorf(400, "不支持的采集格式：{}", in.Text()));
  std::unique_ptr<Converter> c(new Converter());
  c->in_ = in;
  c->weights_ = DownmixWeights(in.channels, in.channel_mask);
  // A gain of zero or less, or NaN, means unchanged volume, not silence.
  c->gain_ = gain > 0 ? static_cast<float>(gain) : 1.0f;
  if (in.rate != kOutRate) c->rs_ = std::make_unique<Resampler>(in.rate, kOutRate);
  return c;
}

void Converter::Decode(std::string_view b, int frames) {
  const int block = in_.BlockSize();
  const int bps = in_.bits / 8;
  if (block <= 0) return;
  int whole = static_cast<int>(b.size() / static_cast<size_t>(block));
  if (frames > whole) frames = whole;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  for (int f = 0; f < frames; ++f) {
    float sum = 0;
    for (int ch = 0; ch < in_.channels; ++ch) {
      float w = weights_[ch];
      // Skipping also keeps a NaN in an ignored channel out of the sum, since 0 times NaN is NaN.
      if (w == 0) continue;
      const unsigned char* s = p + static_cast<size_t>(f) * block + static_cast<size_t>(ch) * bps;
      float v = 0;
      if (in_.is_float) {
        if (in_.bits == 32) {
          float x;
          std::memcpy(&x, s, 4);
          v = x;
        } else {
          double x;
          std::memcpy(&x, s, 8);
          v = static_cast<float>(x);
        }
      } else if (in_.bits == 16) {
        int16_t x = static_cast<int16_t>(s[0] | (s[1] << 8));
        v = static_cast<float>(x) / 32768.0f;
      } else if (in_.bits == 24) {
        // The three bytes go into the top of the word so that the sign lands in bit 31. Bytes 00
        // 00 40 become 0x40000000, which is 0.5 after the division.
        int32_t x = static_cast<int32_t>((static_cast<uint32_t>(s[0]) << 8) |
                                         (static_cast<uint32_t>(s[1]) << 16) |
                                         (static_cast<uint32_t>(s[2]) << 24));
        v = static_cast<float>(static_cast<double>(x) / 2147483648.0);
      } else {
        int32_t x;
        std::memcpy(&x, s, 4);
        v = static_cast<float>(static_cast<double>(x) / 2147483648.0);
      }
      sum += w * v;
    }
    // One NaN left in would spoil every resampled output within the filter's reach.
    if (std::isnan(sum)) sum = 0;
    mono_.push_back(sum);
  }
}

void Converter::Push(std::string_view bytes, int frames, bool silent, const EmitFn& emit) {
  if (frames < 1) return;
  mono_.clear();
  if (silent) {
    // Silence takes the same path as sound, so the block timing and the resampler's history go on
    // without a gap.
    mono_.assign(static_cast<size_t>(frames), 0.0f);
  } else {
    Decode(bytes, frames);
  }
  const std::vector<float>* src = &mono_;
  if (rs_) {
    out_.clear();
    rs_->Process(mono_, out_);
    src = &out_;
  }
  for (float s : *src) pending_.push_back(FloatToInt16(s * gain_));
  size_t at = 0;
  while (pending_.size() - at >= static_cast<size_t>(kFrameSamples)) {
    std::vector<int16_t> frame(pending_.begin() + static_cast<std::ptrdiff_t>(at),
                               pending_.begin() + static_cast<std::ptrdiff_t>(at + kFrameSamples));
    emit(seq_++, std::move(frame));
    at += kFrameSamples;
  }
  // The leftover samples start the next block. Erasing once after the loop avoids shifting the
  // rest for every block.
  if (at > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

std::string Converter::Describe() const {
  std::vector<std::string> steps;
  if (in_.channels > 1) steps.push_back(fmt::format("下混 {}→1", in_.channels));
  if (rs_) steps.push_back(fmt::format("重采样 {}→{}Hz", in_.rate, kOutRate));
  if (in_.is_float || in_.bits != 16) steps.push_back(in_.Kind() + "→int16");
  if (gain_ != 1.0f) steps.push_back(fmt::format("增益 ×{:.2f}", gain_));
  std::string out;
  for (size_t i = 0; i < steps.size(); ++i) out += (i ? "，" : "") + steps[i];
  return out;
}

}  // namespace qv::music
