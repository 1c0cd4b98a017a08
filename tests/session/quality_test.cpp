#include "session/quality.h"

#include <gtest/gtest.h>

namespace session {
namespace {

using namespace std::chrono_literals;

TEST(Presets, Table) {
  struct Case {
    const char* name;
    int64_t w, h, cfgBitrate;
    preset want;
  } cases[] = {
      {"auto", 3840, 2160, 8000000, {1200000, 11000000, 30000000, false, 0, 60}},
      {"best", 3840, 2160, 8000000, {3000000, 22000000, 45000000, true, 0, 80}},
      {"fast", 1280, 720, 8000000, {600000, 2000000, 3000000, false, 1600, 30}},
      {"balanced", 1366, 768, 8000000, {1200000, 3000000, 4800000, false, 0, 50}},  // d clamped to 0.6
      {"balanced", 1920, 1080, 20000000, {1200000, 5000000, 20000000, false, 0, 50}},
      {"auto", 1920, 1080, 8000000, {1200000, 5000000, 14000000, false, 0, 60}},
      {"nonsense", 1920, 1080, 8000000, {1200000, 5000000, 14000000, false, 0, 60}},
      {"auto", 2560, 1440, 8000000, {1200000, 8888888, 24888888, false, 0, 60}},  // products truncated
  };
  for (const auto& c : cases) {
    preset p = presetFor(c.name, c.w * c.h, c.cfgBitrate);
    EXPECT_EQ(p.minBitrate, c.want.minBitrate) << c.name << " " << c.w;
    EXPECT_EQ(p.startBitrate, c.want.startBitrate) << c.name << " " << c.w;
    EXPECT_EQ(p.maxBitrate, c.want.maxBitrate) << c.name << " " << c.w;
    EXPECT_EQ(p.keepFullSize, c.want.keepFullSize);
    EXPECT_EQ(p.maxWidth, c.want.maxWidth);
    EXPECT_EQ(p.quality, c.want.quality);
  }
}

class Rate : public ::testing::Test {
 protected:
  rateControl rc;
  rateControl::clock::time_point t0 = rateControl::clock::now();
};

TEST_F(Rate, LossCutsAtMostOncePerSecondAndHolds) {
  rc.reset(1200000, 5000000, 30000000);
  rc.report(t0, 0.1, 0);
  EXPECT_EQ(rc.target(), 4250000);
  rc.report(t0 + 500ms, 0.1, 0);  // no second cut within 1 s, but the hold moves
  EXPECT_EQ(rc.target(), 4250000);
  rc.report(t0 + 4400ms, 0, 0);  // still inside 4 s of the second report
  EXPECT_EQ(rc.target(), 4250000);
  rc.report(t0 + 4600ms, 0, 0);
  EXPECT_EQ(rc.target(), 4505000);
  rc.report(t0 + 4700ms, 0.25, 0);  // heavy loss
  EXPECT_EQ(rc.target(), static_cast<int64_t>(4505000 * 0.7));
  rc.report(t0 + 10s, 0.03, 0);  // light loss: hold only
  EXPECT_EQ(rc.target(), static_cast<int64_t>(4505000 * 0.7));
}

TEST_F(Rate, CleanReportsRiseToTheMaximum) {
  rc.reset(1200000, 5000000, 6000000);
  for (int i = 0; i < 10; ++i) rc.report(t0 + i * 100ms, 0, 0.02);
  EXPECT_EQ(rc.target(), 6000000);
}

TEST_F(Rate, CongestionFromRisingRTT) {
  rc.reset(1200000, 5000000, 30000000);
  rc.report(t0, 0, 0.05);
  rc.report(t0 + 100ms, 0, 0.05);
  const int64_t before = rc.target();
  rc.report(t0 + 200ms, 0, 0.4);
  EXPECT_NEAR(rc.minRTT(), 0.0535, 1e-9);
  EXPECT_EQ(rc.target(), static_cast<int64_t>(before * 0.85));
}

TEST_F(Rate, LimitsAndUnconfigured) {
  rc.report(t0, 0.5, 0);  // before the first reset: nothing
  EXPECT_EQ(rc.target(), 0);
  rc.reset(3000000, 2000000, 2500000);
  EXPECT_EQ(rc.target(), 3000000);
  rc.reset(1200000, 5000000, 30000000);
  rc.setLimits(600000, 3000000);
  EXPECT_EQ(rc.target(), 3000000);
  rc.setLimits(4000000, 8000000);
  EXPECT_EQ(rc.target(), 4000000);
}

TEST(RTT, FromReport) {
  // NTP "now" whose middle 32 bits are 0x00050000 (5 s).
  const uint64_t now = uint64_t{0x00000005} << 32;
  EXPECT_DOUBLE_EQ(rttFromReport(0x00048000, 0x00004000, now), 0.25);
  EXPECT_EQ(rttFromReport(0, 0x1000, now), 0);             // no sender report seen yet
  EXPECT_EQ(rttFromReport(0x00050000, 0x00001000, now), 0);  // negative: wraps to far above 10 s
  EXPECT_EQ(rttFromReport(0x00040000, 0, now + (uint64_t{20} << 32)), 0);  // 21 s: too large
  // Across the 16-bit seconds wrap of the middle word.
  const uint64_t wrapped = uint64_t{0x00010000} << 32 | 0x40000000;  // middle 0x00004000
  EXPECT_DOUBLE_EQ(rttFromReport(0xFFFFC000, 0, wrapped), 0.5);
}

}  // namespace
}  // namespace session
