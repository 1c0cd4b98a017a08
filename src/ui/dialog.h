// The look the windows at the computer share: one palette (the banner's colours come from it
// too), the dialogs' fonts at the display scale, and their frame: the margins, the heading line
// at the top, the status line (a dot and its text), the band of buttons at the bottom and the
// corners. Each window keeps its own texts, state colours and extra buttons; sizes below are
// pixels at 96 dpi, scaled with ui::Scaled.
#pragma once

#include <string_view>
#include <vector>

#include "ui/layout.h"

namespace ui::dialog {

inline constexpr Colour kBackground{18, 20, 25};
inline constexpr Colour kHeadingColour{154, 161, 178};  // headings and other quiet text
inline constexpr Colour kPanel{27, 30, 38};              // a rounded box on the background
inline constexpr Colour kText{236, 238, 244};
inline constexpr Colour kButton{42, 45, 54};
inline constexpr Colour kButtonHover{55, 59, 71};
inline constexpr Colour kButtonText{255, 255, 255};

// label 13 semibold (the heading), body 13.5 regular (paragraphs, lists, the status), button 14
// semibold.
struct Fonts {
  Font label, body, button;
};
Fonts FontsAt(double scale);

// What every dialog of a client width has in the same place: the content between margins of 24,
// the heading line from 22 to 42, and the corners of a panel (14) and of a button (10).
struct Frame {
  int left = 0, right = 0;  // the content's edges
  Box heading;
  int panelCorner = 0, buttonCorner = 0;
};
Frame FrameAt(double scale, int width);

// The status line centred on y: a dot 9 across at left, its text from 18 beyond left to right,
// 23 high.
struct StatusLine {
  Box dot, text;
};
StatusLine StatusAt(double scale, int left, int right, int y);

// The band of buttons along the bottom of a client area: the margins' width apart from the sides,
// 42 high and 22 above the bottom.
Box ButtonBand(double scale, int width, int height);

// count buttons side by side in the band, 12 apart (one: the whole band).
std::vector<Box> Buttons(double scale, int width, int height, int count);

// The client height of a dialog whose content ends at bottom: the band of buttons follows 20
// below it.
int HeightWithButtons(double scale, int bottom);

// The heading's text in the label font, from the top left of its line.
void PaintHeading(Canvas& c, const Font& label, std::string_view text, const Box& heading);

// A button: its rounded box in fill and its text centred on it.
void PaintButton(Canvas& c, const Font& font, const Box& box, int corner, Colour fill, std::string_view text);

}  // namespace ui::dialog
