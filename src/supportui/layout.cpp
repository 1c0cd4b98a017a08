#include "supportui/layout.h"

#include <algorithm>

namespace supportui {

Colour DotColour(int state) {
  switch (state) {
    case StateWaiting:
      return {251, 191, 36};
    case StateConnected:
      return {52, 211, 153};
    case StateProblem:
      return {239, 68, 68};
    default:
      return {154, 161, 178};
  }
}

std::string_view ButtonText(int state) { return state == StateConnected ? kEndSessionText : kCloseText; }

Colour ButtonColour(int state, bool hover) {
  if (state == StateConnected) return hover ? kEndButtonHover : kEndButton;
  return hover ? kButtonHover : kButton;
}

Layout ComputeLayout(double scale, int clientWidth) {
  Layout l;
  const auto s = [scale](double v) { return Scaled(v, scale); };
  l.width = s(440);
  l.height = s(360);
  const ui::dialog::Frame frame = ui::dialog::FrameAt(scale, clientWidth > 0 ? clientWidth : l.width);
  const int L = frame.left, R = frame.right;
  l.heading = frame.heading;
  l.codeBox = {L, s(48), R, s(124)};
  l.codeCorner = frame.panelCorner;
  l.instructions = {L, s(136), R, s(178)};
  l.warning = {L, s(184), R, s(226)};
  const ui::dialog::StatusLine status = ui::dialog::StatusAt(scale, L, R, s(250));
  l.dot = status.dot;
  l.status = status.text;
  // The button's place is the window's own size, whatever the client width.
  l.button = ui::dialog::ButtonBand(scale, l.width, l.height);
  l.statusArea = {l.status.left, l.status.top, R, l.button.top - s(6)};
  l.buttonCorner = frame.buttonCorner;
  const ui::dialog::Fonts fonts = ui::dialog::FontsAt(scale);
  l.label = fonts.label;
  l.code = {s(40), 700};
  l.body = fonts.body;
  l.buttonFont = fonts.button;
  return l;
}

std::vector<std::string> StatusLines(const Layout& l, std::string_view status, int lineHeight,
                                     const ui::Measure& measure) {
  // The first line takes the status line's height, every further one lineHeight.
  const int more = lineHeight > 0 ? (l.statusArea.bottom - l.status.bottom) / lineHeight : 0;
  return ui::WrapLines(status, l.status.Width(), 1 + std::max(0, more), measure);
}

}  // namespace supportui
