/*
 * Checks the window's geometry, colours and text wrapping as plain calculations, with no window or
 * display. ComputeLayout is compared with literal boxes at four scales, and the state functions
 * with a table of colours and button texts. The wrapping tests pass in a measuring function that
 * charges a fixed width per byte, so the expected line breaks can be counted by hand and depend on
 * no font.
 */
#include "supportui/layout.h"

#include <gtest/gtest.h>

#include <string>

namespace supportui {
namespace {

TEST(SupportLayout, SizesAtTheScale) {
  struct Case {
    double scale;
    int w, h;
    Box button;
    int dotTop, codeFont, bodyFont;
  };
  // Sizes must be scaled before they are rounded: the body font is 14 at 1.0 but 27 at 2.0, so
  // doubling the rounded 14 to 28 would fail the last row.
  const Case cases[] = {
      {1.0, 440, 360, {24, 296, 416, 338}, 246, 40, 14},
      {1.25, 550, 450, {30, 370, 520, 422}, 308, 50, 17},
      {1.5, 660, 540, {36, 444, 624, 507}, 369, 60, 20},
      {2.0, 880, 720, {48, 592, 832, 676}, 492, 80, 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    const Layout l = ComputeLayout(c.scale);
    EXPECT_EQ(l.width, c.w);
    EXPECT_EQ(l.height, c.h);
    EXPECT_EQ(l.button, c.button);
    EXPECT_EQ(l.dot.top, c.dotTop);
    EXPECT_EQ(l.code.height, c.codeFont);
    EXPECT_EQ(l.body.height, c.bodyFont);
  }
  const Layout l = ComputeLayout(1.0);
  EXPECT_EQ(l.heading, (Box{24, 22, 416, 42}));
  EXPECT_EQ(l.codeBox, (Box{24, 48, 416, 124}));
  EXPECT_EQ(l.instructions, (Box{24, 136, 416, 178}));
  EXPECT_EQ(l.warning, (Box{24, 184, 416, 226}));
  // The dot is centred on the status line: (246 + 255) / 2 and (239 + 262) / 2 are both 250.5.
  EXPECT_EQ(l.dot, (Box{24, 246, 33, 255}));
  EXPECT_EQ(l.status, (Box{42, 239, 416, 262}));
  EXPECT_EQ(l.codeCorner, 14);
  EXPECT_EQ(l.buttonCorner, 10);
  EXPECT_EQ(l.label.weight, 600);
  EXPECT_EQ(l.code.weight, 700);
  EXPECT_EQ(l.body.weight, 400);
  EXPECT_EQ(l.buttonFont.weight, 600);
  // The right edge follows the client width at paint time; the button does not.
  const Layout wide = ComputeLayout(1.0, 500);
  // The margin of 24 is kept from the given width: 500 - 24 = 476, where the default width gives
  // 416.
  EXPECT_EQ(wide.heading.right, 476);
  EXPECT_EQ(wide.button, l.button);
}

TEST(SupportLayout, StatesDrawTheirColoursAndButton) {
  struct Case {
    int state;
    Colour dot;
    std::string_view button;
    Colour normal, hover;
  };
  // The rows for 7 and -1 are no known state; they must fall back to the starting colour and the
  // Close button.
  const Case cases[] = {
      {StateStarting, {154, 161, 178}, "Close", {42, 45, 54}, {55, 59, 71}},
      {StateWaiting, {251, 191, 36}, "Close", {42, 45, 54}, {55, 59, 71}},
      {StateConnected, {52, 211, 153}, "End session", {185, 28, 28}, {220, 38, 38}},
      {StateProblem, {239, 68, 68}, "Close", {42, 45, 54}, {55, 59, 71}},
      {7, {154, 161, 178}, "Close", {42, 45, 54}, {55, 59, 71}},
      {-1, {154, 161, 178}, "Close", {42, 45, 54}, {55, 59, 71}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(DotColour(c.state), c.dot);
    EXPECT_EQ(ButtonText(c.state), c.button);
    EXPECT_EQ(ButtonColour(c.state, false), c.normal);
    EXPECT_EQ(ButtonColour(c.state, true), c.hover);
  }
}

TEST(SupportLayout, StatusWrapsAboveTheButton) {
  const Layout l = ComputeLayout(1.0);
  EXPECT_EQ(l.statusArea, (Box{42, 239, 416, 290}));
  auto tens = [](std::string_view s) { return 10 * static_cast<int>(s.size()); };  // 37 letters a line
  // Below the first line (ending at 262) the area holds 28 pixels: two more lines of 14, none of 29.
  EXPECT_EQ(StatusLines(l, "Waiting for your helper to connect", 14, tens),
            (std::vector<std::string>{"Waiting for your helper to connect"}));
  // The first line is exactly 37 letters, 370 of the 374 pixels between 42 and 416.
  EXPECT_EQ(StatusLines(l, "alice@example.org is controlling this computer right now", 14, tens),
            (std::vector<std::string>{"alice@example.org is controlling this", "computer right now"}));
  EXPECT_EQ(StatusLines(l, "one two three four five six seven eight nine ten eleven twelve thirteen", 29, tens),
            (std::vector<std::string>{"one two three four five six seven\u2026"}));
  // The ellipsis is three bytes in UTF-8, so tens charges 30 pixels for it: the last line is 34 +
  // 3 = 37 letters and just fits.
  EXPECT_EQ(StatusLines(l, "one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                           "fifteen sixteen seventeen eighteen nineteen twenty",
                        14, tens),
            (std::vector<std::string>{"one two three four five six seven", "eight nine ten eleven twelve thirteen",
                                      "fourteen fifteen sixteen seventeen\u2026"}));
}

TEST(SupportLayout, WrapBreaksAtBlanks) {
  auto chars = [](std::string_view s) { return static_cast<int>(s.size()); };
  // "three four" is 10 long and misses the width of 9 by one, so it breaks.
  EXPECT_EQ(Wrap("one two three four", 9, chars), (std::vector<std::string>{"one two", "three", "four"}));
  // A word wider than the line is not split; it gets a line to itself and runs over.
  EXPECT_EQ(Wrap("a verylongwordhere b", 5, chars), (std::vector<std::string>{"a", "verylongwordhere", "b"}));
  // Runs of blanks shrink to one, and those at the ends vanish.
  EXPECT_EQ(Wrap("  spaced   out  ", 100, chars), (std::vector<std::string>{"spaced out"}));
  EXPECT_TRUE(Wrap("", 10, chars).empty());
}

}  // namespace
}  // namespace supportui
