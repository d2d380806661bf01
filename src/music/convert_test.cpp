/*
 * Checks the sound conversion with small inputs whose results can be worked out by hand. Table
 * tests cover header parsing, downmix weights, rounding and the resampler's constants, while the
 * others push whole packets through a Converter and look at the blocks that come out. PushAll
 * gathers the emitted blocks with their numbers, and repeated calls on one Converter show what
 * carries over between packets.
 */
#include "music/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace qv::music {
namespace {

// Copies the floats in the machine's own byte order, which is also how Decode reads them.
std::string Floats(const std::vector<float>& v) {
  std::string b(v.size() * 4, '\0');
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

std::vector<std::pair<uint64_t, std::vector<int16_t>>> PushAll(Converter& c, std::string_view b,
                                                               int frames, bool silent = false) {
  std::vector<std::pair<uint64_t, std::vector<int16_t>>> out;
  c.Push(b, frames, silent,
         [&](uint64_t seq, std::vector<int16_t> s) { out.emplace_back(seq, std::move(s)); });
  return out;
}

TEST(WaveFormat, ParseTable) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;  // empty: parses
    SampleFormat want;
  };
  // The failing headers below are mostly good ones with a single byte changed, so each reaches the
  // one check it is meant for.
  SampleFormat f32{2, 48000, 32, true, 0x3};
  std::string ext = WaveFormatBytes(f32);
  std::string badsub = ext;
  // Byte 30 lies in the GUID's shared tail, which spans bytes 28 to 39.
  badsub[30] = 0x7F;
  std::string pcm24_in32 = ext;  // extensible PCM, 24 valid bits in 32-bit containers
  // Byte 24 is the low byte of the sub-format tag, turned here from 3 (float) to 1 (PCM). The 24
  // at byte 18 must have no effect on the result.
  pcm24_in32[24] = 1;
  pcm24_in32[18] = 24;
  // The mask has to be 0, because the plain header of an integer format does not carry one.
  SampleFormat i16{2, 44100, 16, false, 0};
  std::string badalign = WaveFormatBytes(i16);
  // Two channels of 16 bits need 4 bytes per frame, so 3 contradicts the rest of the header.
  badalign[12] = 3;
  std::string tag2 = WaveFormatBytes(i16);
  tag2[0] = 2;
  std::string zero_ch = WaveFormatBytes(i16);
  zero_ch[2] = 0;
  std::vector<Case> cases = {
      {"float extensible", ext, "", f32},
      {"pcm16", WaveFormatBytes(i16), "", i16},
      {"24 in 32 is int32", pcm24_in32, "", {2, 48000, 32, false, 0x3}},
      {"short", std::string(10, '\0'), "WAVEFORMATEX 只有 10 字节", {}},
      {"short extensible", ext.substr(0, 30), "WAVEFORMATEXTENSIBLE 只有 30 字节", {}},
      {"foreign sub-format", badsub, "不支持的子格式 0300000000007F00800000AA00389B71", {}},
      {"bad tag", tag2, "不支持的采样格式：标签 0x0002，16 位", {}},
      {"no channels", zero_ch, "声道数 0、采样率 44100 无效", {}},
      {"block align", badalign, "nBlockAlign 为 3，与 2 声道 × 16 位不符", {}},
  };
  for (auto& c : cases) {
    auto r = ParseWaveFormat(c.bytes);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->channels, c.want.channels) << c.name;
      EXPECT_EQ(r->rate, c.want.rate) << c.name;
      EXPECT_EQ(r->bits, c.want.bits) << c.name;
      EXPECT_EQ(r->is_float, c.want.is_float) << c.name;
      EXPECT_EQ(r->channel_mask, c.want.channel_mask) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message, c.err) << c.name;
    }
  }
  EXPECT_EQ(ext.size(), 40u);
  EXPECT_EQ(WaveFormatBytes(i16).size(), 18u);
  EXPECT_EQ(f32.Text(), "float32 2 声道 48000Hz");
}

TEST(Downmix, WeightsTable) {
  struct Case {
    int ch;
    uint32_t mask;
    std::vector<float> want;
  };
  std::vector<Case> cases = {
      {1, 0, {1}},
      {2, 0x3, {0.5f, 0.5f}},
      {2, 0, {0.5f, 0.5f}},
      {6, 0, {0.5f, 0.5f, 0.7071f, 0, 0.3536f, 0.3536f}},
      {8, 0x63F, {0.5f, 0.5f, 0.7071f, 0, 0.3536f, 0.3536f, 0.3536f, 0.3536f}},
      {3, 0, {1.0f / 3, 1.0f / 3, 1.0f / 3}},
      {3, 0x3, {0.5f, 0.5f, 0}},  // channels beyond the mask's bits weigh nothing
  };
  // Exact comparison works because the weights are the same float constants on both sides, not the
  // result of rounding arithmetic.
  for (auto& c : cases) EXPECT_EQ(DownmixWeights(c.ch, c.mask), c.want) << c.ch << " " << c.mask;
}

TEST(Converter, FloatToInt16Table) {
  struct Case {
    float in;
    int16_t want;
  };
  // The scale is 32767, so -1.0 gives -32767, and only input beyond that is cut at -32768. 0.5
  // gives 16383.5, which rounds away from zero to 16384.
  std::vector<Case> cases = {{1.0f, 32767}, {-1.0f, -32767}, {2.0f, 32767},   {-2.0f, -32768},
                             {NAN, 0},      {0.5f, 16384},   {-0.5f, -16384}, {0, 0}};
  for (auto& c : cases) EXPECT_EQ(FloatToInt16(c.in), c.want) << c.in;
}

TEST(Converter, StereoFloatFramesAndDescription) {
  auto c = Converter::New({2, 48000, 32, true, 0x3}, 1);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Describe(), "下混 2→1，float32→int16");
  std::vector<float> in;
  for (int i = 0; i < 1000; ++i) {
    in.push_back(0.25f);
    in.push_back(i % 2 ? 0.75f : -0.25f);
  }
  // Of 1000 frames at 48 kHz, 960 make one block and 40 wait. The 920 pushed next complete the
  // second block exactly.
  auto frames = PushAll(**c, Floats(in), 1000);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, 0u);
  ASSERT_EQ(frames[0].second.size(), 960u);
  EXPECT_EQ(frames[0].second[0], 0);                   // (0.25 - 0.25) / 2
  EXPECT_EQ(frames[0].second[1], FloatToInt16(0.5f));  // (0.25 + 0.75) / 2
  // The 40 left over carry into the next frame, numbered on.
  auto more = PushAll(**c, Floats(std::vector<float>(2 * 920, 0.1f)), 920);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].first, 1u);

  // A short packet is trimmed to whole frames; a silent one is read as zeros without its bytes.
  auto c16 = Converter::New({1, 48000, 16, false, 0}, 2);
  ASSERT_TRUE(c16);
  EXPECT_EQ((*c16)->Describe(), "增益 ×2.00");
  // Three bytes hold one whole 16-bit frame and a stray byte, so the claimed 959 frames are cut to
  // one sample. It stays pending until 959 silent frames fill the block, and then comes out first,
  // with the gain of 2 applied.
  std::string pcm(3, '\0');
  int16_t v = 1000;
  std::memcpy(pcm.data(), &v, 2);
  EXPECT_TRUE(PushAll(**c16, pcm, 959).empty());
  auto silent = PushAll(**c16, "", 959, true);
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].second[0], FloatToInt16(1000.0f / 32768 * 2));
  EXPECT_EQ(silent[0].second[1], 0);

  EXPECT_EQ(Converter::New({0, 48000, 16, false, 0}, 1).error().message,
            "采集格式无效：int16 0 声道 48000Hz");
  EXPECT_EQ(Converter::New({2, 48000, 8, false, 0}, 1).error().message,
            "不支持的采集格式：int8 2 声道 48000Hz");
}

TEST(Converter, IntegerSampleWidths) {
  // 24-bit in three bytes, 32-bit integers and 64-bit floats, all full-scale positive halves.
  struct Case {
    SampleFormat f;
    std::string bytes;
  };
  // Little-endian 0x400000 is half of 2^23, and the 32-bit value below is half of 2^31, so all
  // three cases decode to 0.5 and must give 16384.
  std::string i24 = {'\x00', '\x00', '\x40'};
  std::string i32 = {'\x00', '\x00', '\x00', '\x40'};
  double half = 0.5;
  std::string f64(8, '\0');
  std::memcpy(f64.data(), &half, 8);
  std::vector<Case> cases = {{{1, 48000, 24, false, 0}, i24},
                             {{1, 48000, 32, false, 0}, i32},
                             {{1, 48000, 64, true, 0}, f64}};
  for (auto& c : cases) {
    auto conv = Converter::New(c.f, 1);
    ASSERT_TRUE(conv);
    std::string bytes;
    for (int i = 0; i < 960; ++i) bytes += c.bytes;
    auto frames = PushAll(**conv, bytes, 960);
    ASSERT_EQ(frames.size(), 1u) << c.f.Text();
    EXPECT_EQ(frames[0].second[5], 16384) << c.f.Text();
  }
}

TEST(Resampler, ConstantsAndRate) {
  struct Case {
    int in, num, den;
    double fc;
    size_t table;
    int reach;
  };
  // For 44100 the common divisor is 300, giving 147/160. The half-width is 16 / 0.94 = 17.02,
  // which rounds up to a reach of 18, and the table has floor(256 * 17.02) + 2 = 4359 entries. For
  // 96000 the cutoff halves to 0.47, so the filter is about twice as long.
  std::vector<Case> cases = {{44100, 147, 160, 0.94, 4359, 18}, {96000, 2, 1, 0.47, 8716, 35}};
  for (auto& c : cases) {
    Resampler r(c.in, 48000);
    EXPECT_EQ(r.Num(), c.num);
    EXPECT_EQ(r.Den(), c.den);
    EXPECT_NEAR(r.Cutoff(), c.fc, 1e-9);
    EXPECT_EQ(r.TableSize(), c.table);
    EXPECT_EQ(r.Reach(), c.reach);
  }
  // 441 inputs at 44.1 kHz give about 480 outputs, less those held back for the right taps.
  Resampler r(44100, 48000);
  std::vector<float> out;
  // 441 * 160 / 147 is 480. The 18 inputs held back are worth about 19.6 outputs, hence the
  // allowance of 20.
  r.Process(std::vector<float>(441, 0.5f), out);
  EXPECT_GE(out.size(), 480u - 20u);
  EXPECT_LE(out.size(), 480u);
  // Over a long run the ratio is exact and a constant stays constant past the start-up.
  std::vector<float> all;
  // The same resampler goes on, so 101 blocks count in all. The shortfall of about 20 outputs
  // occurs once, not per block, which is why the tolerance stays at 21.
  for (int i = 0; i < 100; ++i) r.Process(std::vector<float>(441, 0.5f), all);
  EXPECT_NEAR(static_cast<double>(out.size() + all.size()), 101 * 480.0, 21);
  EXPECT_NEAR(all.back(), 0.5f, 1e-3);
  // Used input must be dropped after each block; without that the buffer would grow by 441 samples
  // a time.
  EXPECT_LT(r.Buffered(), 2u * 18u + 441u + 2u);
}

TEST(Converter, ResampledSineKeepsItsPitchAndSilenceKeepsTheRhythm) {
  auto c = Converter::New({2, 44100, 16, false, 0}, 1);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Describe(), "下混 2→1，重采样 44100→48000Hz");
  std::vector<int16_t> all;
  uint64_t next = 0;
  for (int p = 0; p < 100; ++p) {  // one second in 10 ms packets
    std::string b(441 * 4, '\0');
    for (int i = 0; i < 441; ++i) {
      double t = static_cast<double>(p * 441 + i) / 44100;
      int16_t v = static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * 440 * t)));
      // Both channels carry the same sample, so the weights of 0.5 and 0.5 bring back the original
      // level.
      std::memcpy(b.data() + i * 4, &v, 2);
      std::memcpy(b.data() + i * 4 + 2, &v, 2);
    }
    for (auto& [seq, s] : PushAll(**c, b, 441)) {
      // Block numbers must run on from 0 with no gap or repeat across packets.
      EXPECT_EQ(seq, next++);
      all.insert(all.end(), s.begin(), s.end());
    }
  }
  // One second gives 48000 samples less the few held back by the resampler, so the fiftieth block
  // is still incomplete.
  EXPECT_GE(next, 49u);
  int crossings = 0;
  // Counts upward zero crossings, one per cycle, from sample 1000 on to leave out the start-up.
  // Over a little less than a second, one crossing more or less shifts the result by about 1 Hz,
  // well within the 3 allowed.
  for (size_t i = 1000; i < all.size(); ++i) crossings += all[i - 1] < 0 && all[i] >= 0;
  double hz = crossings * 48000.0 / static_cast<double>(all.size() - 1000);
  EXPECT_NEAR(hz, 440, 3);
  // Silent packets make frames at the same pace.
  uint64_t before = next;
  // 100 packets of 441 silent frames are another 48000 samples, or 50 blocks. Samples left from
  // the sine can move the count by one.
  for (int p = 0; p < 100; ++p) next += PushAll(**c, "", 441, true).size();
  EXPECT_NEAR(static_cast<double>(next - before), 50, 1);
}

}  // namespace
}  // namespace qv::music
