/*
 * Tests the platform-independent part of the H.264 encoder: argument checks, timestamps, and
 * turning raw encoder output into units to send. NALTypes tells which kinds of NAL unit a buffer
 * holds, and the Assembler uses such knowledge to hold output back until a coded picture arrives.
 * It also puts parameter sets in front of an IDR picture that lacks them, reading them through a
 * callback. The tests feed it small hand-made streams and count those reads.
 */
#include "encode/core.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace encode {
namespace {

Bytes nal(std::initializer_list<uint8_t> body, bool longCode = true) {
  Bytes b = longCode ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
  b.insert(b.end(), body);
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The low five bits of the first body byte are the NAL type: 0x67 gives 7 (SPS), 0x68 gives 8
// (PPS), 0x06 gives 6 (SEI), 0x65 gives 5 (IDR) and 0x41 gives 1 (another slice).
const Bytes kSPS = nal({0x67, 0x42, 0xC0, 0x1F});
const Bytes kPPS = nal({0x68, 0xCE, 0x3C, 0x80});
const Bytes kSEI = nal({0x06, 0x05, 0x01});
const Bytes kIDR = nal({0x65, 0x88, 0x84, 0x00, 0x33});
const Bytes kSlice = nal({0x41, 0x9A, 0x02, 0x00, 0x10});

// Width and height must be positive and even, since the chroma planes have half the resolution.
// Frame rate and bitrate just have to be positive, so a bitrate of 1 passes.
TEST(Settings, BadArgumentsGiveTheirTexts) {
  struct Case {
    int w, h, fps, bitrate;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {1366, 767, 30, 1000000, "encoder: bad frame size 1366x767"},
      {0, 720, 30, 1000000, "encoder: bad frame size 0x720"},
      {-2, 720, 30, 1000000, "encoder: bad frame size -2x720"},
      {1279, 720, 30, 1000000, "encoder: bad frame size 1279x720"},
      {1280, 720, 0, 1000000, "encoder: bad frame rate 0"},
      {1280, 720, -1, 1000000, "encoder: bad frame rate -1"},
      {1280, 720, 30, 0, "encoder: bad bitrate 0"},
      {1280, 720, 30, -5, "encoder: bad bitrate -5"},
      {1366, 768, 60, 1, ""},
      {2, 2, 1, 500000, ""},
  };
  for (const Case& c : cases) {
    auto r = checkSettings(c.w, c.h, c.fps, c.bitrate);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.w << "x" << c.h;
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(Settings, QualityIsClampedAndPictureChecked) {
  EXPECT_EQ(clampQuality(250), 100);
  EXPECT_EQ(clampQuality(-5), 0);
  EXPECT_EQ(clampQuality(0), 0);
  EXPECT_EQ(clampQuality(55), 55);
  EXPECT_EQ(pictureSize(1920, 1080), 3110400u);

  // A 4x4 picture needs 16 luma and 8 chroma bytes, 24 in all.
  auto r = checkPicture(10, 4, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "frame is 10 bytes, want 24");
  EXPECT_TRUE(checkPicture(24, 4, 4));
  EXPECT_TRUE(checkPicture(4000, 4, 4));  // extra bytes are ignored
}

// A stamp is kept if it is at least 100 ns after the previous result; otherwise the previous
// result plus 100 is returned. So 33333350 after 33333333 becomes 33333433.
TEST(Timeline, StampsStrictlyIncreaseIn100nsSteps) {
  Timeline t;
  EXPECT_EQ(t.Next(0), 0);             // first picture keeps its stamp, also 0
  EXPECT_EQ(t.Next(0), 100);           // same stamp: 100 ns later
  EXPECT_EQ(t.Next(50), 200);          // earlier stamp
  EXPECT_EQ(t.Next(33333333), 33333333);
  EXPECT_EQ(t.Next(33333350), 33333433);  // later, but inside the same 100 ns
  EXPECT_EQ(t.Next(66666666), 66666666);
  EXPECT_EQ(t.Frames(), 6);
  EXPECT_EQ(t.LastTS(), 66666666);
}

TEST(NALTypes, FindsEveryUnitBehindThreeAndFourByteCodes) {
  EXPECT_EQ(NALTypes({}), 0u);
  Bytes stream = cat({kSPS, nal({0x68, 0x01}, false), kIDR});
  uint32_t t = NALTypes(stream);
  EXPECT_TRUE(hasType(t, 7));
  EXPECT_TRUE(hasType(t, 8));
  EXPECT_TRUE(hasType(t, 5));
  // The result is a bit mask in which bit n stands for NAL type n.
  EXPECT_EQ(t, (1u << 7) | (1u << 8) | (1u << 5));
  EXPECT_TRUE(hasSlice(t));
  // Parameter sets and SEI carry no picture, so they don't count as slices.
  EXPECT_FALSE(hasSlice(NALTypes(cat({kSPS, kPPS, kSEI}))));
  EXPECT_TRUE(hasSlice(NALTypes(kSlice)));
  // A start code with nothing after it is not a unit; nor are bytes without a start code.
  EXPECT_EQ(NALTypes(Bytes{0x65, 0, 0, 1}), 0u);
  // The bytes 0, 0, 2 are not a start code, so the 0x65 after them is not taken for an IDR.
  EXPECT_EQ(NALTypes(Bytes{0x67, 0x42, 0, 0, 2, 0x65}), 0u);
  // Extra zeros in front of a start code do no harm.
  EXPECT_EQ(NALTypes(Bytes{0, 0, 0, 0, 0, 1, 0x41}), 1u << 1);
}

// The out-of-band header source of a fake encoder; counts the reads.
struct HeaderSource {
  std::optional<Bytes> header;
  int reads = 0;
  Assembler::HeaderReader Reader() {
    // The callback captures this, so the source must outlive the Assembler and stay in place. It
    // returns the header as it is at the time of the call, which lets a test change it midway.
    return [this] {
      ++reads;
      return header;
    };
  }
};

TEST(Assembler, ParameterSetsAloneAreHeldForTheNextSlice) {
  HeaderSource src;
  Assembler a(src.Reader());
  std::vector<Bytes> units;
  ASSERT_TRUE(a.collect(cat({kSPS, kPPS}), units));
  ASSERT_TRUE(a.collect(kSEI, units));
  ASSERT_TRUE(a.collect({}, units));  // empty output is ignored
  EXPECT_TRUE(units.empty());
  EXPECT_EQ(a.pendingBytes(), kSPS.size() + kPPS.size() + kSEI.size());

  ASSERT_TRUE(a.collect(kIDR, units));
  ASSERT_EQ(units.size(), 1u);
  // The held units come out in front of the picture, in the order they arrived.
  EXPECT_EQ(units[0], cat({kSPS, kPPS, kSEI, kIDR}));
  EXPECT_EQ(a.pendingBytes(), 0u);
  EXPECT_EQ(src.reads, 0);  // the stream carries its own SPS

  ASSERT_TRUE(a.collect(kSlice, units));
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[1], kSlice);
}

TEST(Assembler, IDRWithoutSPSGetsTheCachedHeader) {
  HeaderSource src{cat({kSPS, kPPS})};
  Assembler a(src.Reader());
  std::vector<Bytes> units;
  ASSERT_TRUE(a.collect(kIDR, units));
  ASSERT_TRUE(a.collect(kSlice, units));
  ASSERT_TRUE(a.collect(kIDR, units));
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], cat({kSPS, kPPS, kIDR}));
  // Slices other than an IDR never get the header here, though it is already cached.
  EXPECT_EQ(units[1], kSlice);
  EXPECT_EQ(units[2], cat({kSPS, kPPS, kIDR}));
  EXPECT_EQ(src.reads, 1);  // read once, then cached

  // A unit with its own SPS drops the cache: the next bare IDR reads the header again.
  ASSERT_TRUE(a.collect(cat({kSPS, kPPS, kIDR}), units));
  EXPECT_FALSE(a.headerCached());
  ASSERT_TRUE(a.collect(kIDR, units));
  EXPECT_EQ(src.reads, 2);
  EXPECT_EQ(units.back(), cat({kSPS, kPPS, kIDR}));
}

// A missing header, an empty one and one without a start code are treated alike: collect still
// succeeds and the IDR goes out bare.
TEST(Assembler, HeaderWithoutStartCodeOrMissingIsNotUsed) {
  const std::optional<Bytes> bad[] = {std::nullopt, Bytes{}, Bytes{0x67, 0x42, 0xC0, 0x1F, 0x68, 0xCE}};
  for (const auto& header : bad) {
    HeaderSource src{header};
    Assembler a(src.Reader());
    std::vector<Bytes> units;
    ASSERT_TRUE(a.collect(kIDR, units));
    ASSERT_TRUE(a.collect(kIDR, units));
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0], kIDR);
    EXPECT_EQ(units[1], kIDR);
    EXPECT_EQ(src.reads, 2);  // nothing cached: asked again at the next IDR
  }
}

TEST(Assembler, StreamChangeDropsTheCachedHeader) {
  HeaderSource src{cat({kSPS, kPPS})};
  Assembler a(src.Reader());
  std::vector<Bytes> units;
  ASSERT_TRUE(a.collect(kIDR, units));
  Bytes sps2 = nal({0x67, 0x64, 0x00, 0x28});
  src.header = cat({sps2, kPPS});
  // Without this call the next IDR would get the old SPS from the cache, although the source
  // already returns the new one.
  a.forgetHeader();
  ASSERT_TRUE(a.collect(kSlice, units));  // not an IDR: no read
  EXPECT_EQ(src.reads, 1);
  ASSERT_TRUE(a.collect(kIDR, units));
  EXPECT_EQ(src.reads, 2);
  EXPECT_EQ(units.back(), cat({sps2, kPPS, kIDR}));
}

TEST(Assembler, PendingIsBounded) {
  HeaderSource src;
  Assembler a(src.Reader());
  std::vector<Bytes> units;
  Bytes sei = kSEI;
  // The 0x55 filler contains no start code, so the buffer remains a single SEI unit of 64 KiB and
  // never completes a picture.
  sei.resize(64 * 1024, 0x55);
  size_t fed = 0;
  base::Status st;
  // Runs until collect refuses. The check inside also ends the loop if the limit should ever fail
  // to apply.
  while ((st = a.collect(sei, units))) {
    fed += sei.size();
    ASSERT_LE(fed, Assembler::kMaxPending);
  }
  EXPECT_NE(st.error().Message().find("bytes of output without a coded picture"), std::string::npos)
      << st.error().Message();
  // The refusal discards what was held, so the Assembler can be used again straight away.
  EXPECT_EQ(a.pendingBytes(), 0u);
  // The next picture goes out on its own.
  ASSERT_TRUE(a.collect(kSlice, units));
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0], kSlice);
}

}  // namespace
}  // namespace encode
