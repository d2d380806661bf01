/*
 * Checks frames and payloads at their exact limits and one byte beyond, through an in-memory
 * stream, so no socket or deadline is involved. Frames are written to or placed in the buffer by
 * hand, and ReadFrame moves its read position on.
 */
#include "bridge/wire.h"

#include <gtest/gtest.h>

namespace qv::bridge {
namespace {

// An in-memory stream: writes append, reads consume.
class Buffer : public FrameStream {
 public:
  std::string data;
  size_t pos = 0;
  Status WriteAll(std::string_view b) override {
    data.append(b);
    return Ok();
  }
  Status ReadFull(char* buf, size_t n) override {
    if (pos == data.size()) return Fail(Error(500, "eof").WithCode(code::kEOF));
    // A short read consumes nothing here, whereas Conn uses up what it got.
    if (data.size() - pos < n) return Fail(Error(500, "short").WithCode(code::kUnexpectedEOF));
    std::copy_n(data.data() + pos, n, buf);
    pos += n;
    return Ok();
  }
};

TEST(Wire, FrameLimitsBothWays) {
  Buffer b;
  ASSERT_TRUE(WriteFrame(b, kPCM, std::string(4096, 'x')));
  auto f = ReadFrame(b);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload.size(), 4096u);
  auto too = WriteFrame(b, kPCM, std::string(4097, 'x'));
  ASSERT_FALSE(too);
  EXPECT_EQ(too.error().message, "帧太长：4097 字节，最多 4096");
  EXPECT_EQ(b.data.size(), b.pos);  // nothing written
  // A header announcing 4097 bytes is refused before reading on; the reserved byte is ignored.
  b.data += std::string("\x10\x07\x01\x10", 4);
  // The length bytes 01 10 are 0x1001, or 4097.
  EXPECT_EQ(ReadFrame(b).error().message, "帧太长：4097 字节，最多 4096");
  Buffer c;
  // Type 0x40 is 64 (kEnd), the reserved byte is 9, and the length is 2.
  c.data = std::string("\x40\x09\x02\x00ok", 6);
  auto end = ReadFrame(c);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->type, kEnd);
  EXPECT_EQ(end->payload, "ok");
  EXPECT_TRUE(ReadFrame(c).error().Is(code::kEOF));
  // The literal is split because the a and b of the payload would otherwise be read as more digits
  // of the \x00 escape. The header announces 5 bytes but only 2 follow.
  c.data += std::string(
      "\x40\x00\x05\x00"
      "ab",
      6);
  EXPECT_TRUE(ReadFrame(c).error().Is(code::kUnexpectedEOF));
}

TEST(Wire, Payloads) {
  // 3 + 255 + 3838 is exactly 4096; the next call has one byte more.
  auto h = HelloPayload(std::string(255, 't'), std::string(4096 - 3 - 255, 'n'));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 4096u);
  EXPECT_EQ(HelloPayload(std::string(255, 't'), std::string(4096 - 2 - 255, 'n')).error().message,
            "广播者名字太长");
  EXPECT_EQ(HelloPayload(std::string(256, 't'), "").error().message, "令牌不能超过 255 字节");

  std::vector<int16_t> s(100, 7);
  auto pcm = PCMFrame(5, s);
  ASSERT_EQ(pcm.size(), 1924u);
  EXPECT_EQ(GetU32(pcm, 0), 5u);
  // After the 4-byte sequence number come 200 bytes of samples, then silence up to 1920.
  EXPECT_EQ(pcm.substr(4 + 200), std::string(1720, '\0'));

  // One byte cannot hold the 16-bit code.
  auto e = ParseError("\x03");
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(ModError(e.code, e.msg).message, "桥接模组拒绝了连接：错误码 0（未知错误）");
  EXPECT_EQ(ModError(3, "x").message, "桥接模组拒绝了连接：错误码 3（已经有一个广播连接）：x");
  // The code is found through the wrapping error.
  EXPECT_EQ(ModErrorCode(Wrap("a", ModError(3, ""))), 3);

  std::string st;
  PutU16(st, 4);
  PutU16(st, 9);
  st.push_back(1);
  for (uint32_t v : {10u, 9u, 8u, 1u, 2u}) PutU32(st, v);
  st += "extra";
  auto ms = ParseStatus(st);
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->listeners, 4);
  EXPECT_EQ(ms->underruns, 2u);
  // 24 bytes is one short of the fixed part.
  EXPECT_EQ(ParseStatus(st.substr(0, 24)).error().message, "STATUS 太短：24 字节");
  EXPECT_EQ(ParseWelcome("short").error().message, "WELCOME 太短：5 字节");
}

}  // namespace
}  // namespace qv::bridge
