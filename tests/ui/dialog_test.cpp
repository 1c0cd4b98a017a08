/*
 * Checks the dialog's look by calculation, without opening a window. One test works out the
 * contrast of listed text and background pairs and asks for at least 4.5 to 1. The other goes from
 * the content's bottom to the window height, then to the button band and its buttons, comparing
 * each step with design sizes at the same scale.
 */
#include "ui/dialog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace ui::dialog {
namespace {

// WCAG's relative luminance and contrast ratio.
double luminance(Colour c) {
  // The weights below add up to 1, so white gives 1 and black 0.
  const auto channel = [](uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
}

// The brighter colour goes on top, so argument order doesn't matter: black and white give 1.05 /
// 0.05 = 21 either way.
double contrast(Colour a, Colour b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(DialogLook, EveryTextOfThePaletteIsReadableWhereItIsDrawn) {
  struct Case {
    const char* what;
    Colour text, on;
  } cases[] = {
      {"text on the background", kText, kBackground},
      {"text in a panel", kText, kPanel},
      {"heading on the background", kHeadingColour, kBackground},
      {"heading in a panel", kHeadingColour, kPanel},
      {"button text", kButtonText, kButton},
      {"button text under the pointer", kButtonText, kButtonHover},
  };
  for (const auto& c : cases) EXPECT_GE(contrast(c.text, c.on), 4.5) << c.what;
}

// At any scale the band of buttons keeps to the frame: under the content, within the margins,
// its buttons tiling it.
TEST(DialogLook, ButtonsFillTheBandUnderTheContentAtEveryScale) {
  for (const double scale : {1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0}) {
    SCOPED_TRACE(scale);
    const int w = Scaled(440, scale), bottom = Scaled(301, scale);
    // At scale 1 the gap, band and margin add 20 + 42 + 22 = 84 under the content's 301, so h is
    // about 385.
    const int h = HeightWithButtons(scale, bottom);
    const Frame f = FrameAt(scale, w);
    const Box band = ButtonBand(scale, w, h);
    EXPECT_EQ(band.left, f.left);
    EXPECT_EQ(band.right, f.right);
    EXPECT_NEAR(band.top - bottom, Scaled(20, scale), 1);  // each size is rounded on its own
    EXPECT_NEAR(band.Height(), Scaled(42, scale), 1);
    EXPECT_EQ(h - band.bottom, Scaled(22, scale));
    for (const int count : {1, 2, 3}) {
      const std::vector<Box> b = Buttons(scale, w, h, count);
      // An assertion, because front() and back() on an empty vector are undefined.
      ASSERT_EQ(b.size(), static_cast<size_t>(count));
      EXPECT_EQ(b.front().left, band.left);
      EXPECT_EQ(b.back().right, band.right);
      for (size_t i = 0; i < b.size(); i++) {
        EXPECT_EQ(b[i].top, band.top);
        EXPECT_EQ(b[i].bottom, band.bottom);
        if (i > 0) {
          EXPECT_EQ(b[i].left - b[i - 1].right, Scaled(12, scale));
        }
      }
    }
  }
}

}  // namespace
}  // namespace ui::dialog
