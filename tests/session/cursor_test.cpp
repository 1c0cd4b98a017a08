// The remote pointer: the platforms' pointer formats to RGBA, shape ids sent once and bounded,
// and the feed's messages against a scripted pointer source.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "capture/cursor.h"
#include "session/control_cursor.h"

using capture::CursorImage;
using capture::CursorSample;

namespace {

// Lets expected bytes be written inside EXPECT_EQ, which cannot deduce a type from a bare braced
// list.
std::vector<uint8_t> px(std::initializer_list<uint8_t> v) { return v; }

TEST(CursorConvert, PremultipliedARGBBecomesStraightRGBA) {
  // Colours are divided by their alpha and rounded: in 0x80400000 red is 64 and alpha 128, and 64
  // * 255 / 128 = 127.5 becomes 128. The third pixel has alpha 0 and must come out as zeros,
  // without a division.
  const uint32_t argb[] = {0xFFFF0000u, 0x80400000u, 0x00000000u, 0x80808080u};
  EXPECT_EQ(capture::rgbaFromPremultipliedARGB(argb, 2, 2),
            px({255, 0, 0, 255, 128, 0, 0, 128, 0, 0, 0, 0, 255, 255, 255, 128}));
}

TEST(CursorConvert, MonochromeMasks) {
  // One row of four pixels: transparent, black, white, inverting (bits MSB first, padded).
  const uint8_t andMask[] = {0b1001'0000, 0, 0, 0};
  const uint8_t xorMask[] = {0b0011'0000, 0, 0, 0};
  // Read as AND and XOR bits, the pixels are 1/0 transparent, 0/0 black, 0/1 white and 1/1
  // inverting, which becomes opaque black. The last argument is the row length in bytes, padding
  // included. Pixel 0 stays clear because its only neighbour does not invert.
  const auto rgba = capture::rgbaFromMasks(andMask, xorMask, 4, 1, 4);
  const struct {
    int x;
    uint8_t r, a;
  } want[] = {{0, 0, 0}, {1, 0, 255}, {2, 255, 255}, {3, 0, 255}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.x);
    EXPECT_EQ(rgba[w.x * 4], w.r);
    EXPECT_EQ(rgba[w.x * 4 + 3], w.a);
  }
}

TEST(CursorConvert, InvertingPixelsGetAWhiteRim) {
  // Three pixels: transparent, inverting, transparent.
  const uint8_t andMask[] = {0b1110'0000, 0, 0, 0};
  // RGBA cannot express inversion, so the middle pixel turns black and its transparent neighbours
  // turn opaque white, which keeps it visible on dark ground.
  const uint8_t xorMask[] = {0b0100'0000, 0, 0, 0};
  EXPECT_EQ(capture::rgbaFromMasks(andMask, xorMask, 3, 1, 4),
            px({255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255}));
}

TEST(CursorConvert, ColourWithAlphaOrWithMask) {
  const uint8_t withAlpha[] = {0, 0, 255, 255, 0, 255, 0, 0};  // BGRA: red opaque, green clear
  EXPECT_EQ(capture::rgbaFromBGRA(withAlpha, nullptr, 2, 1, 4), px({255, 0, 0, 255, 0, 0, 0, 0}));
  // With every alpha byte 0 the AND mask decides instead: the first pixel has mask bit 0 and
  // becomes opaque red despite its alpha.
  const uint8_t noAlpha[] = {0, 0, 255, 0, 0, 255, 0, 0};
  const uint8_t andMask[] = {0b0100'0000, 0, 0, 0};  // the second pixel is transparent
  EXPECT_EQ(capture::rgbaFromBGRA(noAlpha, andMask, 2, 1, 4), px({255, 0, 0, 255, 0, 0, 0, 0}));
}

CursorImage shape(uint8_t v, int hot = 0) { return CursorImage{1, 1, hot, hot, {v, v, v, 255}}; }

TEST(CursorShapes, SameShapeKeepsItsIdAndIsSentOnce) {
  session::cursorShapes s;
  // The pair holds the id and whether the shape still has to be sent.
  EXPECT_EQ(s.idFor(shape(1)), std::make_pair(1u, true));
  EXPECT_EQ(s.idFor(shape(2)), std::make_pair(2u, true));
  EXPECT_EQ(s.idFor(shape(1)), std::make_pair(1u, false));
  // The same pixels with another hot spot are another shape.
  EXPECT_EQ(s.idFor(shape(1, 3)).second, true);
}

TEST(CursorShapes, BoundedLeastRecentlyUsedGoesFirst) {
  // With room for two, asking for 1 again leaves 2 as the oldest, so 3 pushes it out. When 2
  // returns it gets id 4, since its old id is not reused.
  session::cursorShapes s(2);
  s.idFor(shape(1));
  s.idFor(shape(2));
  s.idFor(shape(1));                           // 1 is now the most recent
  EXPECT_EQ(s.idFor(shape(3)).first, 3u);      // forgets 2
  EXPECT_EQ(s.idFor(shape(1)), std::make_pair(1u, false));
  EXPECT_EQ(s.idFor(shape(2)), std::make_pair(4u, true));  // back, under a new id
}

TEST(CursorShapes, MessageCarriesTheShape) {
  const auto m = session::cursorShapeMessage(7, CursorImage{1, 1, 0, 0, {1, 2, 3, 4}});
  // The whole text is compared, so the order of the keys counts too. The bytes 1, 2, 3, 4 are
  // AQIDBA== in base64.
  EXPECT_EQ(m.dump(), R"({"t":"cursor","id":7,"w":1,"h":1,"hx":0,"hy":0,"rgba":"AQIDBA=="})");
}

TEST(CursorOnDisplay, MapsIntoTheShownDisplayOnly) {
  // The display covers x from 1920 to 3199 and y from 0 to 719; 1920 + 1280 = 3200 is already
  // outside.
  const capture::Rect d{1920, 0, 1280, 720};
  const struct {
    int x, y;
    bool in;
  } cases[] = {{1920, 0, true}, {3199, 719, true}, {1919, 10, false}, {3200, 10, false}, {2000, 720, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    auto p = session::cursorOnDisplay(c.x, c.y, d);
    ASSERT_EQ(p.has_value(), c.in);
    if (p) {
      // Positions refer to pixel centres, so even the corner pixels stay strictly between 0 and 1:
      // x 1920 gives 0.5 / 1280.
      EXPECT_TRUE(p->first > 0 && p->first < 1 && p->second > 0 && p->second < 1);
    }
  }
  // An empty display contains no point, and dividing by its size must not happen.
  EXPECT_FALSE(session::cursorOnDisplay(0, 0, capture::Rect{0, 0, 0, 0}));
}

// A source that plays a script of samples, then repeats the last one.
class scripted final : public capture::CursorSource {
 public:
  explicit scripted(std::vector<CursorSample> s) : s_(std::move(s)) {}
  base::Result<CursorSample> Sample() override {
    // The script must not be empty, or size() - 1 would wrap around. Repeats of the last sample
    // clear ShapeChanged, so they do not announce a shape again.
    CursorSample out = s_[std::min(i_, s_.size() - 1)];
    if (i_ >= s_.size()) out.ShapeChanged = false;
    ++i_;
    return out;
  }

 private:
  std::vector<CursorSample> s_;
  size_t i_ = 0;
};

CursorSample at(int x, int y, std::optional<CursorImage> img = std::nullopt, bool visible = true) {
  CursorSample s;
  s.Visible = visible;
  s.X = x;
  s.Y = y;
  if (img) {
    s.ShapeChanged = true;
    s.Image = *img;
  }
  return s;
}

// Plays the script through a real feed on a 100 by 100 display and returns what was sent. Scripts
// end with at(99, 99), whose x of 99.5 / 100 = 0.995 marks the end; without it the loop gives up
// after 2000 rounds. The inner block destroys the feed before got is returned.
std::vector<base::Json> runFeed(std::vector<CursorSample> script, std::function<bool(double, double)> allows = {}) {
  std::mutex mu;
  std::vector<base::Json> got;
  {
    session::cursorFeedDeps d;
    d.open = [script]() -> base::Result<std::unique_ptr<capture::CursorSource>> {
      return std::unique_ptr<capture::CursorSource>(std::make_unique<scripted>(script));
    };
    d.display = [] { return std::optional<capture::Rect>(capture::Rect{0, 0, 100, 100}); };
    d.allows = std::move(allows);
    d.send = [&](const base::Json& j) {
      std::lock_guard l(mu);
      got.push_back(j);
    };
    d.period = std::chrono::milliseconds(1);
    session::cursorFeed feed(std::move(d));
    feed.start();
    for (int i = 0; i < 2000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard l(mu);
      // Shape messages carry no x, hence the default of 0.0.
      if (!got.empty() && got.back().value("x", 0.0) == 0.995) break;  // the marker position
    }
  }
  return got;
}

TEST(CursorFeed, ShapesOncePositionsOnChangeHiddenOffTheDisplay) {
  const auto msgs = runFeed({
      at(10, 10, shape(1)), at(10, 10), at(20, 10), at(20, 10, shape(2)), at(20, 10, shape(1)),
      at(500, 10),                      // off the shown display: hidden
      at(99, 99),                       // the marker
  });
  std::vector<std::string> kinds;
  for (const auto& m : msgs)
    kinds.push_back(m["t"].get<std::string>() + (m["t"] == "cpos" ? (m["v"].get<bool>() ? "+" : "-") : "") +
                    std::to_string(m["id"].get<int>()));
  // The seven samples give 2, 0, 1, 2, 1, 1 and 1 messages. The repeated position sends nothing,
  // and going back to shape 1 sends only a position with the old id.
  EXPECT_EQ(kinds, (std::vector<std::string>{"cursor1", "cpos+1", "cpos+1", "cursor2", "cpos+2", "cpos+1", "cpos-1",
                                             "cpos+1"}));
  EXPECT_DOUBLE_EQ(msgs[1]["x"].get<double>(), 0.105);
}

TEST(CursorFeed, TheApplicationMaskHidesThePointerElsewhere) {
  const auto msgs = runFeed({at(10, 10, shape(1)), at(80, 10), at(99, 99)},
                            [](double x, double) { return x < 0.5 || x > 0.99; });
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_TRUE(msgs[1]["v"].get<bool>());
  EXPECT_FALSE(msgs[2]["v"].get<bool>());
  EXPECT_EQ(msgs[2]["x"].get<double>(), 0.0);  // no position leaks while hidden
}

}  // namespace
