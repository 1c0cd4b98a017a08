#include <gtest/gtest.h>

#include <vector>

#include "rtc/rtcp.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// One RTCP packet: header with count/format and type, then the body (a multiple of 4 octets).
Bytes Packet(int count, uint8_t type, const Bytes& body) {
  Bytes b{static_cast<uint8_t>(0x80 | count), type};
  uint16_t words = static_cast<uint16_t>(body.size() / 4);
  b.push_back(static_cast<uint8_t>(words >> 8));
  b.push_back(static_cast<uint8_t>(words));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

Bytes Block(uint32_t ssrc, uint8_t fraction, uint32_t lost24, uint32_t lsr, uint32_t dlsr) {
  Bytes b;
  Put32(b, ssrc);
  b.push_back(fraction);
  b.push_back(static_cast<uint8_t>(lost24 >> 16));
  b.push_back(static_cast<uint8_t>(lost24 >> 8));
  b.push_back(static_cast<uint8_t>(lost24));
  Put32(b, 1000);  // highest sequence
  Put32(b, 7);     // jitter
  Put32(b, lsr);
  Put32(b, dlsr);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr uint32_t kOurs = 0x11223344;
constexpr uint32_t kOther = 0x55667788;

TEST(RtcpParse, ReceiverReportBlocksOfOurStream) {
  Bytes rr_body;
  Put32(rr_body, 0xAAAA);  // reporter
  auto b1 = Block(kOurs, 64, 0xFFFFFE, 0x12345678, 0x00010000);
  auto b2 = Block(kOther, 128, 5, 1, 2);
  rr_body.insert(rr_body.end(), b1.begin(), b1.end());
  rr_body.insert(rr_body.end(), b2.begin(), b2.end());
  Bytes sdes_body;
  Put32(sdes_body, 0xAAAA);
  Put32(sdes_body, 0);
  auto compound = Cat({Packet(2, 201, rr_body), Packet(1, 202, sdes_body)});

  auto got = rtc::rtcp::Parse(compound, kOurs);
  ASSERT_EQ(got.reports.size(), 1u);
  EXPECT_EQ(got.reports[0].ssrc, kOurs);
  EXPECT_EQ(got.reports[0].fractionLost, 64);
  EXPECT_EQ(got.reports[0].packetsLost, -2);  // 24-bit signed
  EXPECT_EQ(got.reports[0].highestSeq, 1000u);
  EXPECT_EQ(got.reports[0].jitter, 7u);
  EXPECT_EQ(got.reports[0].lsr, 0x12345678u);
  EXPECT_EQ(got.reports[0].dlsr, 0x00010000u);
  EXPECT_FALSE(got.pictureLoss);
  EXPECT_FALSE(got.fullIntra);

  EXPECT_EQ(rtc::rtcp::Parse(compound, 0).reports.size(), 2u);
}

TEST(RtcpParse, SenderReportCarriesBlocksToo) {
  Bytes sr_body;
  Put32(sr_body, 0xBBBB);
  for (int i = 0; i < 5; i++) Put32(sr_body, 0);  // NTP time, RTP time, counts
  auto b = Block(kOurs, 10, 3, 0, 0);
  sr_body.insert(sr_body.end(), b.begin(), b.end());
  auto got = rtc::rtcp::Parse(Packet(1, 200, sr_body), kOurs);
  ASSERT_EQ(got.reports.size(), 1u);
  EXPECT_EQ(got.reports[0].fractionLost, 10);
  EXPECT_EQ(got.reports[0].lsr, 0u);
}

TEST(RtcpParse, KeyFrameRequests) {
  auto feedback = [](int fmt, uint32_t media, Bytes fci) {
    Bytes body;
    Put32(body, 0xAAAA);
    Put32(body, media);
    body.insert(body.end(), fci.begin(), fci.end());
    return Packet(fmt, 206, body);
  };
  Bytes fir_ours, fir_other;
  Put32(fir_ours, kOurs);
  Put32(fir_ours, 0x01000000);
  Put32(fir_other, kOther);
  Put32(fir_other, 0x01000000);
  struct Case {
    const char* name;
    Bytes packet;
    bool pli, fir;
  } cases[] = {
      {"PLI for our stream", feedback(1, kOurs, {}), true, false},
      {"PLI for another stream", feedback(1, kOther, {}), false, false},
      {"FIR naming our stream (media SSRC field is 0)", feedback(4, 0, fir_ours), false, true},
      {"FIR naming another stream", feedback(4, 0, fir_other), false, false},
      {"REMB (application feedback) is not a request", feedback(15, 0, {0x52, 0x45, 0x4D, 0x42}), false, false},
      {"generic NACK is transport feedback", Packet(1, 205, Cat({{0, 0, 0xAA, 0xAA}, {0x11, 0x22, 0x33, 0x44}})), false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rtc::rtcp::Parse(c.packet, kOurs);
    EXPECT_EQ(got.pictureLoss, c.pli);
    EXPECT_EQ(got.fullIntra, c.fir);
  }
}

TEST(RtcpParse, MalformedInputKeepsWhatCameBefore) {
  Bytes rr_body;
  Put32(rr_body, 0xAAAA);
  auto b = Block(kOurs, 1, 0, 0, 0);
  rr_body.insert(rr_body.end(), b.begin(), b.end());
  auto good = Packet(1, 201, rr_body);

  auto too_long = good;
  too_long[3] = 50;  // length beyond the buffer
  auto bad_version = good;
  bad_version[0] = 0x41;
  auto count_beyond_body = Packet(3, 201, rr_body);  // claims three blocks, holds one

  EXPECT_TRUE(rtc::rtcp::Parse(too_long, kOurs).reports.empty());
  EXPECT_TRUE(rtc::rtcp::Parse(bad_version, kOurs).reports.empty());
  EXPECT_EQ(rtc::rtcp::Parse(count_beyond_body, kOurs).reports.size(), 1u);
  EXPECT_EQ(rtc::rtcp::Parse(Cat({good, Bytes{0x80, 201}}), kOurs).reports.size(), 1u);  // truncated tail
  EXPECT_TRUE(rtc::rtcp::Parse(Bytes{}, kOurs).reports.empty());
}

}  // namespace
