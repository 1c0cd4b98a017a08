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
  const int L = s(24);
  const int R = (clientWidth > 0 ? clientWidth : l.width) - L;
  l.heading = {L, s(22), R, s(42)};
  l.codeBox = {L, s(48), R, s(124)};
  l.codeCorner = s(14);
  l.instructions = {L, s(136), R, s(178)};
  l.warning = {L, s(184), R, s(226)};
  const int y0 = s(250);
  l.dot = {L, y0 - s(4), L + s(9), y0 + s(5)};
  l.status = {L + s(18), y0 - s(11), R, y0 + s(12)};
  l.statusArea = {l.status.left, l.status.top, R, l.height - s(64) - s(6)};
  l.button = {s(24), l.height - s(64), l.width - s(24), l.height - s(22)};
  l.buttonCorner = s(10);
  l.label = {s(13), 600};
  l.code = {s(40), 700};
  l.body = {s(13.5), 400};
  l.buttonFont = {s(14), 600};
  return l;
}

std::vector<std::string> StatusLines(const Layout& l, std::string_view status, int lineHeight,
                                     const ui::Measure& measure) {
  // The first line takes the status line's height, every further one lineHeight.
  const int more = lineHeight > 0 ? (l.statusArea.bottom - l.status.bottom) / lineHeight : 0;
  return ui::WrapLines(status, l.status.Width(), 1 + std::max(0, more), measure);
}

}  // namespace supportui
