/*
 * Computes the dialogs' common geometry from the display scale and client size, and paints
 * headings and buttons on a canvas the caller supplies. It keeps no state, so a window can
 * recompute its layout whenever its scale or size changes.
 */
#include "ui/dialog.h"

namespace ui::dialog {

namespace {

int margin(double scale) { return Scaled(24, scale); }

}  // namespace

Fonts FontsAt(double scale) { return {{Scaled(13, scale), 600}, {Scaled(13.5, scale), 400}, {Scaled(14, scale), 600}}; }

Frame FrameAt(double scale, int width) {
  Frame f;
  f.left = margin(scale);
  f.right = width - f.left;
  f.heading = {f.left, Scaled(22, scale), f.right, Scaled(42, scale)};
  f.panelCorner = Scaled(14, scale);
  f.buttonCorner = Scaled(10, scale);
  return f;
}

// At scale 1 with left 24 and y 100, the dot spans 24 to 33 and 96 to 105, the text starts at 42
// and spans 89 to 112.
StatusLine StatusAt(double scale, int left, int right, int y) {
  const auto s = [scale](double v) { return Scaled(v, scale); };
  return {{left, y - s(4), left + s(9), y + s(5)}, {left + s(18), y - s(11), right, y + s(12)}};
}

Box ButtonBand(double scale, int width, int height) {
  return {margin(scale), height - Scaled(64, scale), width - margin(scale), height - Scaled(22, scale)};
}

std::vector<Box> Buttons(double scale, int width, int height, int count) {
  return ButtonRow(ButtonBand(scale, width, height), count, Scaled(12, scale));
}

// Must agree with ButtonBand: at scale 1 a bottom of 200 gives 284, and the band then starts at
// 284 - 64 = 220.
int HeightWithButtons(double scale, int bottom) {
  return bottom + Scaled(20, scale) + Scaled(42, scale) + Scaled(22, scale);
}

void PaintHeading(Canvas& c, const Font& label, std::string_view text, const Box& heading) {
  // Text is placed by its baseline, so the ascent is added to the top.
  c.Text(label, kHeadingColour, text, heading.left, heading.top + c.Metrics(label).ascent, heading);
}

void PaintButton(Canvas& c, const Font& font, const Box& box, int corner, Colour fill, std::string_view text) {
  c.FillRound(box, corner, fill);
  c.TextCentred(font, kButtonText, text, box);
}

}  // namespace ui::dialog
