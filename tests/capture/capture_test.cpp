// The portable parts of the capture component: display order, candidate order, the error of
// Open when every candidate fails, and the row copy.
#include "capture/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace capture {
namespace {

// Every display gets the same size because the ordering tests depend on the origin and the name
// alone. The primary flag is derived from the origin, so it cannot disagree with x and y.
Display D(std::string name, int x, int y) { return Display{std::move(name), x, y, 100, 100, IsPrimary(x, y)}; }

// Turns the indices from OrderCandidates back into names, so that a failed comparison is readable.
std::vector<std::string> Names(const std::vector<Display>& ds, const std::vector<size_t>& order) {
  std::vector<std::string> out;
  for (size_t i : order) out.push_back(ds[i].Name);
  return out;
}

TEST(CaptureOrder, PrimaryFirstKeepsEnumerationOrderOtherwise) {
  // Two displays sit at the origin so that the sort must prove itself stable: p stays before q,
  // and the others keep a, b, c.
  std::vector<Display> ds = {D("a", 1920, 0), D("b", -1280, 0), D("p", 0, 0), D("c", 0, 1080), D("q", 0, 0)};
  SortPrimaryFirst(ds);
  std::vector<std::string> got;
  for (auto& d : ds) got.push_back(d.Name);
  EXPECT_EQ(got, (std::vector<std::string>{"p", "q", "a", "b", "c"}));
}

TEST(CaptureOrder, CandidatesByScore) {
  // Enumeration order: a second adapter's display is at the origin.
  const std::vector<Display> ds = {D("\\\\.\\DISPLAY1", 1920, 0), D("\\\\.\\DISPLAY2", 0, 1080),
                                   D("\\\\.\\DISPLAY3", 0, 0)};
  struct Case {
    std::string name;
    std::vector<std::string> want;
  } cases[] = {
      {"\\\\.\\DISPLAY2", {"\\\\.\\DISPLAY2", "\\\\.\\DISPLAY3", "\\\\.\\DISPLAY1"}},
      {"", {"\\\\.\\DISPLAY3", "\\\\.\\DISPLAY1", "\\\\.\\DISPLAY2"}},
      {"\\\\.\\DISPLAY9", {"\\\\.\\DISPLAY3", "\\\\.\\DISPLAY1", "\\\\.\\DISPLAY2"}},
      {"\\\\.\\display2", {"\\\\.\\DISPLAY3", "\\\\.\\DISPLAY1", "\\\\.\\DISPLAY2"}},  // case matters
      {"\\\\.\\DISPLAY", {"\\\\.\\DISPLAY3", "\\\\.\\DISPLAY1", "\\\\.\\DISPLAY2"}},   // whole name only
  };
  // The named display leads, then the one at the origin, then the rest as enumerated: asking for
  // DISPLAY2 gives indices 1, 2, 0. A name that matches nothing is no error and gives the same
  // order as an empty name.
  for (const auto& c : cases) EXPECT_EQ(Names(ds, OrderCandidates(ds, c.name)), c.want) << "name " << c.name;

  // No display at the origin: an empty name takes the first in enumeration order.
  const std::vector<Display> none = {D("x", 10, 0), D("y", -5, 0)};
  EXPECT_EQ(Names(none, OrderCandidates(none, "")), (std::vector<std::string>{"x", "y"}));
}

// Carries just a name, which is enough to tell which candidate OpenBest returned. The other
// methods give neutral answers.
class FakeCapturer : public Capturer {
 public:
  explicit FakeCapturer(std::string name) : name_(std::move(name)) {}
  base::Result<bool> Next(std::chrono::nanoseconds) override { return false; }
  // The return type is qualified because inside the class the plain name Frame means this method.
  const capture::Frame& Frame() const override { return frame_; }
  Rect Bounds() const override { return {}; }
  const std::string& Name() const override { return name_; }
  bool Rotated() const override { return false; }
  void Close() override {}

 private:
  std::string name_;
  capture::Frame frame_;
};

TEST(CaptureOpenBest, TriesInOrderAndJoinsFailures) {
  const std::vector<Display> ds = {D("A", 1920, 0), D("B", 0, 0), D("C", 3840, 0)};
  std::vector<std::string> tried;
  auto failAll = [&](size_t i) -> base::Result<std::unique_ptr<Capturer>> {
    tried.push_back(ds[i].Name);
    return base::Fail(base::Error::New("DuplicateOutput: access denied (a secure desktop such as UAC or the lock "
                                       "screen is showing)"));
  };
  auto r = OpenBest(ds, "C", failAll);
  ASSERT_FALSE(r);
  // C is tried first because it was named, B next because it is at the origin, and A last.
  EXPECT_EQ(tried, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(r.error().Message(),
            "C: DuplicateOutput: access denied (a secure desktop such as UAC or the lock screen is showing)\n"
            "B: DuplicateOutput: access denied (a secure desktop such as UAC or the lock screen is showing)\n"
            "A: DuplicateOutput: access denied (a secure desktop such as UAC or the lock screen is showing)");

  // The first success ends the walk; earlier failures are dropped.
  tried.clear();
  auto secondWorks = [&](size_t i) -> base::Result<std::unique_ptr<Capturer>> {
    tried.push_back(ds[i].Name);
    // The name is pushed before this test, so the first call sees a size of 1 and fails, and the
    // second sees 2 and succeeds. C must then stay untried.
    if (tried.size() < 2) return base::Fail(base::Error::HResult(static_cast<int32_t>(0x887A0004)).Wrap("x"));
    return std::unique_ptr<Capturer>(std::make_unique<FakeCapturer>(ds[i].Name));
  };
  auto ok = OpenBest(ds, "", secondWorks);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)->Name(), "A");
  EXPECT_EQ(tried, (std::vector<std::string>{"B", "A"}));

  auto empty = OpenBest({}, "", secondWorks);
  ASSERT_FALSE(empty);
  // With no candidate there are no failures to join, so this message has to come from OpenBest
  // itself.
  EXPECT_EQ(empty.error().Message(), "no display is attached to the desktop");
}

TEST(CaptureCopy, DropsRowPadding) {
  const int w = 3, h = 4;
  const size_t pitch = 64;  // 12 bytes of pixels, 52 of padding
  // Pixel values reach at most 3 * 16 + 11 = 59, so neither the 0xEE of the padding nor the 0x55
  // of the destination can pass for a pixel.
  std::vector<uint8_t> src(pitch * h, 0xEE);
  for (int r = 0; r < h; ++r)
    for (int i = 0; i < w * 4; ++i) src[r * pitch + i] = static_cast<uint8_t>(r * 16 + i);
  std::vector<uint8_t> dst(w * 4 * h + 1, 0x55);  // one guard byte
  CopyRows(dst.data(), src.data(), w, h, pitch);
  for (int r = 0; r < h; ++r)
    for (int i = 0; i < w * 4; ++i) ASSERT_EQ(dst[r * w * 4 + i], r * 16 + i) << "row " << r << " byte " << i;
  // The destination rows are tightly packed, 48 bytes in all. Copying a full pitch for the last
  // row would overwrite the guard byte.
  EXPECT_EQ(dst.back(), 0x55);
}

TEST(CaptureTimeout, WholeMillisecondsClamped) {
  using namespace std::chrono;
  // Fractions are cut, not rounded, so 33.333 ms gives 33 and anything under a millisecond gives
  // 0.
  EXPECT_EQ(TimeoutMillis(microseconds(33333)), 33u);
  EXPECT_EQ(TimeoutMillis(microseconds(999)), 0u);
  EXPECT_EQ(TimeoutMillis(-seconds(1)), 0u);
  // A hundred days are 8,640,000,000 ms, more than 32 bits hold. The value must stop at the
  // maximum, since wrapping would give a much shorter wait.
  EXPECT_EQ(TimeoutMillis(hours(24 * 100)), 0xFFFFFFFFu);
}

TEST(CaptureOnChange, WaitsForTheNextChangeOnlyOfASteadyPace) {
  using ms = std::chrono::milliseconds;
  using ns = std::chrono::nanoseconds;
  const std::vector<ns> steady60(5, ms(16)), steady30(4, ms(33));
  struct Case {
    const char* name;
    // Times between successive changes, oldest first. At least four are needed, and the last four
    // decide.
    std::vector<ns> gaps;
    // The time since the latest change, and the expected wait.
    ns age, want;
  } cases[] = {
      {"60 Hz, change 10 ms old: wait for the next one (due in 6 ms) and 2 ms", steady60, ms(10), ms(8)},
      {"60 Hz, change 3 ms old: fresh enough", steady60, ms(3), ms(0)},
      {"60 Hz, a change is overdue: wait 2 ms at most", steady60, ms(17), ms(1)},
      {"60 Hz, long overdue: no wait", steady60, ms(40), ms(0)},
      {"30 Hz, change 20 ms old", steady30, ms(20), ms(15)},
      {"too few gaps", std::vector<ns>(3, ms(16)), ms(10), ms(0)},
      {"irregular (typing)", {ms(16), ms(90), ms(16), ms(40)}, ms(10), ms(0)},
      {"a pause between bursts counts among the last four", {ms(16), ms(16), ms(16), ms(500)}, ms(10), ms(0)},
      {"older irregular gaps are forgotten", {ms(500), ms(16), ms(16), ms(17), ms(16)}, ms(10), ms(8)},
      {"slower than 10 Hz: no wait", std::vector<ns>(4, ms(150)), ms(100), ms(0)},
  };
  // Where a wait is due it is gap + 2 ms - age: 16 + 2 - 10 = 8 at 60 Hz and 33 + 2 - 20 = 15 at
  // 30 Hz. At an age of 40 ms the sum is negative and becomes 0. A change only 3 ms old gives 0 as
  // well, although the sum would be 15.
  for (const auto& c : cases) {
    // Rounding keeps the table in whole milliseconds even when the gaps are slightly uneven, such
    // as 16, 16, 17, 16.
    const auto got = std::chrono::round<ms>(WaitForNextChange(c.gaps, c.age));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(CaptureDisplay, JsonKeys) {
  // The comparison is on text, so the order of the keys is fixed as well as their names. JSON
  // doubles each backslash of the device name.
  EXPECT_EQ(ToJson(Display{"\\\\.\\DISPLAY1", -1920, 0, 1920, 1080, false}).dump(),
            R"({"name":"\\\\.\\DISPLAY1","x":-1920,"y":0,"w":1920,"h":1080,"primary":false})");
}

}  // namespace
}  // namespace capture
