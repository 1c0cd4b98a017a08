// Platform-neutral parts of the quick-support window: sizes at the display scale, the
// rectangles, colours, fonts and texts, and wrapping a paragraph into lines.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "supportui/supportui.h"
#include "ui/dialog.h"
#include "ui/layout.h"

namespace supportui {

using ui::Box;
using ui::Colour;
using ui::Font;
using ui::Scaled;
using ui::Wrap;
using ui::dialog::kBackground, ui::dialog::kHeadingColour, ui::dialog::kText, ui::dialog::kButton,
    ui::dialog::kButtonHover;

inline constexpr std::string_view kClassName = "KestrelvaneQuickSupport";
inline constexpr std::string_view kTitle = "Kestrelvane Quick Support";
inline constexpr std::string_view kHeading = "YOUR SUPPORT CODE";
inline constexpr std::string_view kPlaceholder = "\u00b7\u00b7\u00b7 \u00b7\u00b7\u00b7 \u00b7\u00b7\u00b7";
inline constexpr std::string_view kInstructions =
    "Tell this code to the person helping you. When they ask to connect, you'll be asked to allow it here.";
inline constexpr std::string_view kWarning =
    "Only share it with someone you know and trust. Kestrelvane will never call you or ask for this code.";
inline constexpr std::string_view kStartingText = "Getting your code\u2026";
inline constexpr std::string_view kCloseText = "Close";
inline constexpr std::string_view kEndSessionText = "End session";

inline constexpr Colour kCodeBox = ui::dialog::kPanel;
inline constexpr Colour kWarningColour{96, 165, 250};
inline constexpr Colour kEndButton{185, 28, 28};
inline constexpr Colour kEndButtonHover{220, 38, 38};

// The dot's colour of a state (unknown states like StateStarting).
Colour DotColour(int state);
// The button's text and colour of a state.
std::string_view ButtonText(int state);
Colour ButtonColour(int state, bool hover);

struct Layout {
  int width = 0, height = 0;  // the client area
  Box heading, codeBox, instructions, warning, dot, status, button;
  // Where the status wraps: its first line is status, the others follow down to above the button.
  Box statusArea;
  int codeCorner = 0, buttonCorner = 0;
  Font label, code, body, buttonFont;
};

// The layout at the given scale. clientWidth is the client area's width at paint time (0: the
// window's own width); the button's place is fixed by the window's own size.
Layout ComputeLayout(double scale, int clientWidth = 0);

// The status text as lines: wrapped to the status line's width, as many lines as the status
// area holds at lineHeight, the last one cut with an ellipsis when text is left over.
std::vector<std::string> StatusLines(const Layout& l, std::string_view status, int lineHeight,
                                     const ui::Measure& measure);

}  // namespace supportui
