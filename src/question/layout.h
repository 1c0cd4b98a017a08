// Platform-neutral parts of the question window: its texts, colours, the rights asked for as
// lines, the countdown, the keyboard's rules and the geometry (measured text, buttons placed).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/dialog.h"
#include "ui/layout.h"
#include "ui/window.h"

namespace question {

using ui::Box;
using ui::Colour;
using ui::dialog::FontsAt;
using ui::dialog::kBackground, ui::dialog::kHeadingColour, ui::dialog::kText, ui::dialog::kButton,
    ui::dialog::kButtonHover;
using Fonts = ui::dialog::Fonts;

inline constexpr std::string_view kClassName = "KestrelvaneQuestion";
inline constexpr std::string_view kHeading = "CONNECTION REQUEST";
inline constexpr std::string_view kRightsHeading = "They would be able to:";
inline constexpr std::string_view kYesText = "Yes";
inline constexpr std::string_view kNoText = "No";

inline constexpr Colour kCountdownDot{251, 191, 36};
inline constexpr Colour kFocusRing{96, 165, 250};
inline constexpr Colour kYes{37, 99, 235};  // white on it: 5.2:1
inline constexpr Colour kYesHover{29, 78, 216};

// What the viewer asks for.
struct Rights {
  bool control = false, clipboard = false, upload = false, download = false, system = false;
  std::vector<std::string> apps;  // executable names; empty: the whole screen
  bool audio = false;              // hear the computer's sound
};

// One line per right asked for, in a fixed order: what the viewer sees and hears, then mouse
// and keyboard (or view only), clipboard, files both ways, secure desktops.
std::vector<std::string> RightsLines(const Rights& r);

// "Time left to answer: 0:42" (rounded up to whole seconds, never below 0).
std::string CountdownText(std::chrono::milliseconds left);

enum class Button { None, Yes, No };

// Keyboard rules: No has the focus at first; Tab, Shift+Tab and the arrows move it; Enter and
// Space answer with the focused button; Escape and N are No; Y is Yes.
struct KeyResult {
  Button focus;                 // the focus after the key
  std::optional<bool> answer;  // set when the key answers
};
KeyResult OnKey(Button focus, ui::Key key);

struct Layout {
  int width = 0, height = 0;  // the client area
  Box heading;
  std::vector<std::string> textLines;  // the question, wrapped ("" between paragraphs)
  Box text;
  std::vector<std::string> rightsLines;  // wrapped, each starting a bullet when its flag is set
  std::vector<bool> bullet;
  Box rightsBox;  // the rounded box around the list (empty: no list)
  Box rightsHeading;
  Box rights;
  Box dot, countdown;
  Box yes, no;
  int lineHeight = 0;
  int boxCorner = 0, buttonCorner = 0;
  Fonts fonts;
};

// The layout at the scale for the question text and the rights' lines (none: no list); measure
// gives the body font's widths, lineHeight its line height.
Layout ComputeLayout(double scale, std::string_view text, const std::vector<std::string>& rights,
                     const ui::Measure& measure, int lineHeight);

// The buttons of a window of the given client size: Yes and No side by side at the bottom.
void PlaceButtons(double scale, int width, int height, Box& yes, Box& no);

}  // namespace question
