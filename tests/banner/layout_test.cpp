#include "banner/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.h"

namespace banner {
namespace {

TEST(BannerLayout, ScaleFromDPI) {
  EXPECT_DOUBLE_EQ(ScaleFromDPI(96), 1.0);
  EXPECT_DOUBLE_EQ(ScaleFromDPI(144), 1.5);
  EXPECT_DOUBLE_EQ(ScaleFromDPI(120), 1.25);
  // Unknown or nonsense values fall back to 1.
  EXPECT_DOUBLE_EQ(ScaleFromDPI(0), 1.0);
  EXPECT_DOUBLE_EQ(ScaleFromDPI(-96), 1.0);
  EXPECT_DOUBLE_EQ(ScaleFromDPI(std::nan("")), 1.0);
  EXPECT_DOUBLE_EQ(ScaleFromDPI(std::numeric_limits<double>::infinity()), 1.0);
}

TEST(BannerLayout, ScaledRoundsHalvesUp) {
  EXPECT_EQ(Scaled(7, 1.5), 11);   // 10.5
  EXPECT_EQ(Scaled(15, 1.5), 23);  // 22.5
  EXPECT_EQ(Scaled(7, 1.25), 9);   // 8.75
  EXPECT_EQ(Scaled(30, 1.25), 38);  // 37.5
  EXPECT_EQ(Scaled(460, 1.0), 460);
}

TEST(BannerLayout, GeometryAtCommonScales) {
  struct Case {
    double scale;
    int screenWidth;
    Box window, dot, text, button;
    int corner, fontHeight;
  };
  const Case cases[] = {
      // 96 dpi on a 1280-pixel screen.
      {1.0, 1280, {410, 12, 870, 52}, {12, 16, 21, 25}, {30, 0, 348, 40}, {356, 7, 453, 33}, 8, 15},
      // 144 dpi: 690 by 60, 18 from the top, the button from 534 to 679 and 11 to 49.
      {1.5, 1280, {295, 18, 985, 78}, {18, 24, 31, 37}, {45, 0, 522, 60}, {534, 11, 679, 49}, 12, 23},
      // 120 dpi, an odd remainder: (1921 - 575) / 2 = 673.
      {1.25, 1921, {673, 15, 1248, 65}, {15, 20, 26, 31}, {38, 0, 435, 50}, {445, 9, 566, 41}, 10, 19},
      // A screen narrower than the banner: the quotient is truncated toward zero.
      {1.5, 601, {-44, 18, 646, 78}, {18, 24, 31, 37}, {45, 0, 522, 60}, {534, 11, 679, 49}, 12, 23},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << " width " << c.screenWidth);
    Layout l = ComputeLayout(c.scale, 0, 0, c.screenWidth);
    EXPECT_EQ(l.window, c.window);
    EXPECT_EQ(l.dot, c.dot);
    EXPECT_EQ(l.text, c.text);
    EXPECT_EQ(l.button, c.button);
    EXPECT_EQ(l.corner, c.corner);
    EXPECT_EQ(l.fontHeight, c.fontHeight);
    // The label's box always stops short of the button.
    EXPECT_LT(l.text.right, l.button.left);
  }
}

TEST(BannerLayout, MonitorOffsetMovesOnlyTheWindow) {
  Layout base = ComputeLayout(1.5, 0, 0, 1280);
  Layout moved = ComputeLayout(1.5, 1920, 200, 1280);
  EXPECT_EQ(moved.window, (Box{1920 + 295, 218, 1920 + 985, 278}));
  EXPECT_EQ(moved.button, base.button);
  EXPECT_EQ(moved.text, base.text);
  EXPECT_EQ(moved.dot, base.dot);
}

TEST(BannerLayout, ButtonHitTestIncludesLeftTopOnly) {
  Box b = ComputeLayout(1.5, 0, 0, 1280).button;
  EXPECT_TRUE(b.Contains(534, 11));
  EXPECT_TRUE(b.Contains(678, 48));
  EXPECT_FALSE(b.Contains(679, 30));
  EXPECT_FALSE(b.Contains(600, 49));
  EXPECT_FALSE(b.Contains(533, 30));
  EXPECT_FALSE(b.Contains(600, 10));
  EXPECT_FALSE(b.Contains(-1, -1));
}

TEST(BannerLayout, PickMonitor) {
  const Monitor whole{0, 0, 3840, 1080, false};
  const Monitor left{0, 0, 1920, 1080, false}, right{1920, 0, 1920, 1080, false};
  Monitor rightPrimary = right;
  rightPrimary.primary = true;
  const Monitor above{0, -1080, 1920, 1080, false}, empty{0, 0, 0, 0, true};
  EXPECT_EQ(PickMonitor({left, rightPrimary}, whole), rightPrimary);
  EXPECT_EQ(PickMonitor({right, left}, whole), left);  // no primary: the one at 0,0
  EXPECT_EQ(PickMonitor({right, above}, whole), right);
  EXPECT_EQ(PickMonitor({}, whole), whole);
  EXPECT_EQ(PickMonitor({empty}, whole), whole);
  // One output spanning two monitors the desktop defines (Xvfb, some virtual machines): the
  // banner goes on one of them, never across the seam.
  const Monitor spanning{0, 0, 3840, 1080, true};
  EXPECT_EQ(PickMonitor({spanning, left, right}, whole), left);
  EXPECT_EQ(PickMonitor({right, spanning, left}, whole), left);
  EXPECT_EQ(PickMonitor({spanning, left, rightPrimary}, whole), rightPrimary);
}

// Every code point is 10 pixels wide.
int tenEach(std::string_view s) {
  int n = 0;
  for (size_t pos = 0; pos < s.size(); n++) base::NextCodePoint(s, &pos);
  return 10 * n;
}

TEST(BannerLayout, Ellipsize) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"Alice", 50, "Alice"},                          // fits exactly
      {"Alice Smith", 60, "Alice\u2026"},               // cut
      {"Alice Smith", 70, "Alice\u2026"},               // no blank before the ellipsis
      {"Alice Smith", 80, "Alice S\u2026"},
      {"Zo\u00eb \u00d6deg\u00e5rd", 40, "Zo\u00eb\u2026"},  // never splits a character
      {"\u00d6\u00d6\u00d6\u00d6", 30, "\u00d6\u00d6\u2026"},
      {"Alice", 10, "\u2026"},                         // room for the ellipsis only
      {"Alice", 9, ""},                                // not even that
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " in " + std::to_string(c.width));
    EXPECT_EQ(Ellipsize(c.text, c.width, tenEach), c.want);
  }
}

TEST(BannerLayout, EllipsizedTextAlwaysFits) {
  const std::string text = "viewer alice@example.com \u00b7 full control \u00b7 files";
  for (int width = 0; width <= 500; width += 3) {
    std::string got = Ellipsize(text, width, tenEach);
    EXPECT_LE(tenEach(got), width) << got;
    if (got != text && !got.empty()) {
      std::string head = got.substr(0, got.size() - 3);  // without the ellipsis
      EXPECT_EQ(text.compare(0, head.size(), head), 0) << got;
      // The longest cut that fits was taken: one more character would not.
      EXPECT_GT(tenEach(got) + 10, width - 10) << got;
    }
  }
}

}  // namespace
}  // namespace banner

namespace banner {
namespace {

// Every byte is 10 pixels wide (the labels below are ASCII but for the ellipsis, 3 bytes: 30).
int tenPerByte(std::string_view s) { return 10 * static_cast<int>(s.size()); }

TEST(BannerLayout, SizedToTheLabelUpToTheMonitor) {
  struct Case {
    const char* name;
    std::string label;
    int monitorWidth;
    int width;  // of the window
    std::string shown;
  } cases[] = {
      // 30 + 20 * 10 + 8 + max(104, 100 + 28 + 7 = 135) = 373: the smallest banner, 460.
      {"short label: the smallest banner", "ann@x.io is viewing", 1280, 460, "ann@x.io is viewing"},
      // 30 + 420 + 8 + 135 = 593.
      {"grows with the label", "a.long.name@example.com is viewing this PC", 1280, 593,
       "a.long.name@example.com is viewing this PC"},
      // The widest banner is the monitor less 16 on each side: 608; the text box 608 - 135 - 8 - 30 = 435.
      {"only the e-mail is cut", "someone.long.name.here@example.com is controlling this PC", 640, 608,
       "someone.long.name\u2026 is controlling this PC"},
      {"not an e-mail: cut at the end", "Remote session active for a very long time indeed yes", 640, 608,
       "Remote session active for a very long ti\u2026"},
      {"a sentence that does not fit either: cut at the end",
       "x@y.z is controlling this computer and its many many windows", 640, 608,
       "x@y.z is controlling this computer and i\u2026"},
      {"a monitor narrower than the smallest banner", "ann@x.io is viewing", 300, 460, "ann@x.io is viewing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout l = ComputeLayout(1.0, Monitor{100, 50, c.monitorWidth, 500, true}, c.label, tenPerByte);
    EXPECT_EQ(l.window.Width(), c.width);
    EXPECT_EQ(l.window.left, 100 + (c.monitorWidth - c.width) / 2);
    EXPECT_EQ(l.window.top, 62);
    EXPECT_EQ(l.window.Height(), 40);
    EXPECT_EQ(l.shown, c.shown);
    EXPECT_LE(tenPerByte(l.shown), l.text.Width());
    // The button keeps 14 on each side of its text and 7 from the window's edges.
    EXPECT_EQ(l.button, (Box{c.width - 135, 7, c.width - 7, 33}));
    EXPECT_EQ(l.text.right, l.button.left - 8);
  }
}

TEST(BannerLayout, FitLabelKeepsTheSentence) {
  struct Case {
    std::string label;
    int width;
    std::string want;
  } cases[] = {
      {"bob@example.org is viewing this PC", 340, "bob@example.org is viewing this PC"},  // fits
      {"bob@example.org is viewing this PC", 330, "bob@example\u2026 is viewing this PC"},
      {"bob@example.org is viewing this PC", 230, "b\u2026 is viewing this PC"},
      // No room for even a letter of the address: the whole label is cut at the end.
      {"bob@example.org is viewing this PC", 220, "bob@example.org is\u2026"},
      {"bob@example.org is viewing this PC", 200, "bob@example.org i\u2026"},
      {"nobody here is viewing", 150, "nobody here\u2026"},  // no e-mail
      {"bob@example.org", 100, "bob@exa\u2026"},            // only an address
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " in " + std::to_string(c.width));
    EXPECT_EQ(FitLabel(c.label, c.width, tenPerByte), c.want);
  }
}

}  // namespace
}  // namespace banner
