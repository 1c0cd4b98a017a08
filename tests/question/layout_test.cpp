/*
 * Checks the parts of the question window that need no real window: the wording of the rights, the
 * countdown text, the keyboard rules and the placement of boxes. Text measuring is passed to the
 * layout as a function, so a fixed width per letter makes each coordinate computable by hand.
 */
#include "question/layout.h"

#include <gtest/gtest.h>

namespace question {
namespace {

// The rights are filled by position, so reordering the fields of Rights changes what these rows
// mean. A list of applications replaces the whole-screen line, and "exe" alone keeps its name
// because only the ending .exe is cut off.
TEST(QuestionLayout, RightsLines) {
  struct Case {
    const char* name;
    Rights rights;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing but the screen", {}, {"See your whole screen", "Only watch: no mouse or keyboard"}},
      {"everything",
       {true, true, true, true, true, {}, true},
       {"See your whole screen", "Hear this computer's sound", "Use your mouse and keyboard", "Copy and paste between the two computers",
        "Send files to this computer", "Take files from this computer", "Act on sign-in and administrator prompts"}},
      {"applications, without .exe in any case",
       {true, false, false, true, false, {"notepad.exe", "Calc.EXE", "exe"}},
       {"See only these applications: notepad, Calc, exe", "Use your mouse and keyboard",
        "Take files from this computer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RightsLines(c.rights), c.want);
  }
}

// Rounding up means 0:00 appears only when no time is left: 1 ms still shows 0:01. Negative time
// is held at zero.
TEST(QuestionLayout, Countdown) {
  using std::chrono::milliseconds;
  EXPECT_EQ(CountdownText(milliseconds(60'000)), "Time left to answer: 1:00");
  EXPECT_EQ(CountdownText(milliseconds(59'001)), "Time left to answer: 1:00");  // whole seconds, rounded up
  EXPECT_EQ(CountdownText(milliseconds(59'000)), "Time left to answer: 0:59");
  EXPECT_EQ(CountdownText(milliseconds(9'500)), "Time left to answer: 0:10");
  EXPECT_EQ(CountdownText(milliseconds(1)), "Time left to answer: 0:01");
  EXPECT_EQ(CountdownText(milliseconds(0)), "Time left to answer: 0:00");
  EXPECT_EQ(CountdownText(milliseconds(-5000)), "Time left to answer: 0:00");
  EXPECT_EQ(CountdownText(milliseconds(125'000)), "Time left to answer: 2:05");
}

TEST(QuestionLayout, Keys) {
  using ui::Key;
  struct Case {
    Button focus;
    Key key;
    Button wantFocus;
    // True allows, false refuses, and an empty value leaves the question open.
    std::optional<bool> answer;
  } cases[] = {
      {Button::No, Key::Enter, Button::No, false},  // No is the default
      {Button::None, Key::Enter, Button::No, false},
      {Button::Yes, Key::Enter, Button::Yes, true},
      {Button::Yes, Key::Space, Button::Yes, true},
      {Button::Yes, Key::Escape, Button::Yes, false},
      {Button::Yes, Key::No, Button::Yes, false},
      {Button::No, Key::Yes, Button::No, true},
      {Button::No, Key::Tab, Button::Yes, std::nullopt},
      {Button::Yes, Key::BackTab, Button::No, std::nullopt},
      {Button::No, Key::Left, Button::Yes, std::nullopt},
      {Button::Yes, Key::Right, Button::No, std::nullopt},
      {Button::No, Key::Other, Button::No, std::nullopt},
  };
  // Enter without a focused button lands on No and refuses, so a stray key cannot grant access.
  // Escape and the Yes and No keys answer without moving the focus.
  for (const auto& c : cases) {
    const KeyResult r = OnKey(c.focus, c.key);
    EXPECT_EQ(r.focus, c.wantFocus) << static_cast<int>(c.key);
    EXPECT_EQ(r.answer, c.answer) << static_cast<int>(c.key);
  }
}

TEST(QuestionLayout, GrowsWithTheTextAndTheListButtonsAtTheBottom) {
  auto tens = [](std::string_view s) { return 10 * static_cast<int>(s.size()); };  // 39 letters a line
  const std::string text = "alice@example.org wants to see and control this computer with Kestrelvane.\n\nAllow this?";
  const Layout bare = ComputeLayout(1.0, text, {}, tens, 20);
  EXPECT_EQ(bare.width, 440);
  // The first line has 34 letters, and " control" would make 42. The second has exactly 39, 390 of
  // the 392 pixels, and still fits.
  EXPECT_EQ(bare.textLines, (std::vector<std::string>{"alice@example.org wants to see and",
                                                      "control this computer with Kestrelvane.", "", "Allow this?"}));
  // Four lines of 20, the blank one included, take the text from 50 to 130.
  EXPECT_EQ(bare.text, (Box{24, 50, 416, 130}));
  EXPECT_TRUE(bare.rightsLines.empty());
  EXPECT_EQ(bare.rightsBox, Box{});
  EXPECT_EQ(bare.countdown, (Box{42, 143, 416, 166}));
  // Below the countdown come a gap of 20, the buttons of 42 and a margin of 22, which makes 250.
  EXPECT_EQ(bare.height, 166 + 20 + 42 + 22);
  // The buttons: 42 high, 22 above the bottom, side by side with 12 between.
  EXPECT_EQ(bare.yes, (Box{24, bare.height - 64, 214, bare.height - 22}));
  EXPECT_EQ(bare.no, (Box{226, bare.height - 64, 416, bare.height - 22}));

  const Layout listed =
      ComputeLayout(1.0, text, {"See your whole screen", "Copy and paste between the two computers"}, tens, 20);
  // The second right wraps: 362 - 16 - 14 = 332 pixels a line.
  EXPECT_EQ(listed.rightsLines,
            (std::vector<std::string>{"See your whole screen", "Copy and paste between the two", "computers"}));
  // One flag for each printed line: a wrapped right has a bullet only on its first line. At 33
  // letters a line, "computers" no longer fits.
  EXPECT_EQ(listed.bullet, (std::vector<bool>{true, true, false}));
  // The 60 is three printed lines of 20, so the box is 112 high and its bottom is at 256.
  EXPECT_EQ(listed.rightsBox, (Box{24, 144, 416, 144 + 14 + 20 + 4 + 60 + 14}));
  EXPECT_GT(listed.height, bare.height + 100);
  EXPECT_EQ(listed.yes.bottom, listed.height - 22);

  // At 1.5 everything scales.
  const Layout big = ComputeLayout(1.5, text, {}, tens, 30);
  // 440 times 1.5. The line height of 30 is passed in by the caller, already scaled.
  EXPECT_EQ(big.width, 660);
  EXPECT_EQ(big.fonts.body.height, 20);
  EXPECT_EQ(big.fonts.button.weight, 600);
}

}  // namespace
}  // namespace question
