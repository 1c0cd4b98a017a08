#include "session/plan.h"

#include <gtest/gtest.h>

namespace session {
namespace {

using namespace std::chrono_literals;
using K = encoderKindValue;

TEST(Plan, EncoderFromTheWholePicture) {
  const config cfg{30, 8000000};
  struct row {
    const char* what;
    int W, H;
    const char* presetName;
    K kind;
    encoderPlan want;
  };
  const row rows[] = {
      {"1080p, any encoder", 1920, 1080, "auto", K::unknown, {1920, 1080, 1, 30, 60, "auto"}},
      {"1080p software", 1920, 1080, "auto", K::software, {1920, 1080, 1, 30, 60, "auto"}},
      {"odd sizes round down to even", 1921, 1081, "auto", K::software, {1920, 1080, 1, 30, 60, "auto"}},
      {"4K software is halved", 3840, 2160, "auto", K::software, {1920, 1080, 2, 30, 40, "auto"}},
      {"4K not yet known", 3840, 2160, "auto", K::unknown, {3840, 2160, 1, 30, 40, "auto"}},
      {"4K hardware keeps all", 3840, 2160, "auto", K::hardware, {3840, 2160, 1, 30, 60, "auto"}},
      {"4K best on software keeps the size at 15 fps", 3840, 2160, "best", K::software,
       {3840, 2160, 1, 15, 40, "best"}},
      {"fast halves above 1600 wide", 1920, 1080, "fast", K::hardware, {960, 540, 2, 30, 30, "fast"}},
      {"fast keeps 1600 wide", 1600, 900, "fast", K::software, {1600, 900, 1, 30, 30, "fast"}},
      {"2560x1600 is not large", 2560, 1600, "balanced", K::software, {2560, 1600, 1, 30, 50, "balanced"}},
  };
  for (const auto& r : rows) {
    const preset p = presetFor(r.presetName, int64_t{r.W} * r.H, cfg.Bitrate);
    EXPECT_EQ(planEncoder(r.W, r.H, r.presetName, p, cfg, r.kind), r.want) << r.what;
  }
}

// A display switch that keeps the encoded size but changes the scale needs a new encoder:
// comparing sizes alone kept the stale scale (garbled or frozen pictures).
TEST(Plan, DisplaySwitchWithTheSameEncodedSizeIsANewPlan) {
  const config cfg{30, 8000000};
  const auto plan = [&](int W, int H) {
    return planEncoder(W, H, "auto", presetFor("auto", int64_t{W} * H, cfg.Bitrate), cfg, K::software);
  };
  const encoderPlan big = plan(3840, 2160), small = plan(1920, 1080);
  EXPECT_EQ(big.width, small.width);
  EXPECT_EQ(big.height, small.height);
  EXPECT_NE(big, small);
  EXPECT_NE(big.scale, small.scale);
}

TEST(Plan, RepeatSchedule) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  struct row {
    std::chrono::milliseconds sinceNew, sinceSent;
    int step;
    bool repeat;
    int next;
  };
  const row rows[] = {
      {119ms, 119ms, 0, false, 0}, {120ms, 120ms, 0, true, 1}, {299ms, 179ms, 1, false, 1},
      {300ms, 180ms, 1, true, 2},  {700ms, 400ms, 2, true, 3}, {1499ms, 799ms, 3, false, 3},
      {1500ms, 800ms, 3, true, 4}, {5000ms, 1999ms, 4, false, 4}, {5000ms, 2000ms, 4, true, 4},
  };
  for (const auto& r : rows) {
    const auto d = repeatDue(t0, t0 - r.sinceNew, t0 - r.sinceSent, r.step);
    EXPECT_EQ(d.repeat, r.repeat) << r.sinceNew.count() << " ms, step " << r.step;
    EXPECT_EQ(d.step, r.next) << r.sinceNew.count() << " ms, step " << r.step;
  }
}

TEST(Plan, CapturePacing) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  const std::chrono::milliseconds I{30};
  struct row {
    const char* name;
    std::chrono::milliseconds due, frameAt;  // after t0
    std::chrono::milliseconds want;
  };
  const row rows[] = {
      // The capture itself took 4 ms: the next one is still one interval after the last due time.
      {"on schedule", 0ms, 4ms, 30ms},
      // A change during the wait: the schedule holds; late in it, half an interval after it.
      {"a change during the wait", 0ms, 10ms, 30ms},
      {"a change late in the wait", 0ms, 20ms, 35ms},
      // Behind after a slow encode: catch up, but not sooner than half an interval.
      {"behind", 0ms, 40ms, 55ms},
      // After a long still screen: the next capture is half an interval after this one.
      {"after a still screen", -5000ms, 0ms, 15ms},
  };
  for (const auto& r : rows) EXPECT_EQ(nextCaptureDue(t0 + r.due, t0 + r.frameAt, I), t0 + r.want) << r.name;

  // A screen that changes all the time: over many frames the rate is the cap, whatever each
  // capture costs.
  auto due = t0;
  for (int i = 0; i < 300; ++i) due = nextCaptureDue(due, due + std::chrono::milliseconds(3 + i % 7), I);
  EXPECT_EQ(due, t0 + 300 * I);
}

TEST(Plan, BitrateFollowsTheTarget) {
  struct row {
    int64_t cur, target;
    std::chrono::milliseconds since;
    bool set, rebuild;
  };
  const row rows[] = {
      {0, 5000000, 0ms, false, false},           // first target, too soon
      {0, 5000000, 1500ms, true, false},         // first target
      {0, 5000000, 6000ms, true, true},          // first target, refused: rebuild
      {5000000, 5400000, 10000ms, false, false}, // 8 %: not worth it
      {5000000, 5600000, 1499ms, false, false},  // 12 %, too soon
      {5000000, 5600000, 1500ms, true, false},   // 12 %
      {5000000, 5600000, 9000ms, true, false},   // 12 %: refused is kept
      {5000000, 3000000, 6000ms, true, true},    // 40 % down, refused: rebuild
      {5000000, 3000000, 5999ms, true, false},   // ... but not within 6 s
      {0, 0, 9000ms, false, false},
  };
  for (const auto& r : rows) {
    const auto d = bitrateDue(r.cur, r.target, r.since);
    EXPECT_EQ(d.set, r.set) << r.cur << " → " << r.target << " after " << r.since.count();
    EXPECT_EQ(d.rebuildIfRefused, r.rebuild) << r.cur << " → " << r.target << " after " << r.since.count();
  }
}

}  // namespace
}  // namespace session
