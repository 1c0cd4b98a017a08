/*
 * Turns a display scale, a monitor and a label into the banner's pixel geometry. Lengths are
 * scaled first, the measured label then sets the width, and the text box gets what the button's
 * reserve leaves. Fitting the label comes last because it needs that box's final width.
 */
#include "banner/layout.h"

#include <algorithm>

namespace banner {

Layout ComputeLayout(double scale, const Monitor& monitor, std::string_view label, const ui::Measure& measure) {
  const auto s = [scale](double v) { return Scaled(v, scale); };
  Layout l;
  const int h = s(40);
  const int m = s(7);
  const int textLeft = s(30), gap = s(8);
  // The button with its margin: 104 at 96 dpi, more when its text needs room on both sides.
  const int reserve = std::max(s(104), measure(kDisconnectText) + 2 * s(14) + m);
  const int minWidth = s(460);
  // The outer max keeps the clamp's bounds in order on a monitor narrower than the smallest
  // banner; std::clamp is undefined when low exceeds high.
  const int maxWidth = std::max(minWidth, monitor.width - 2 * s(16));
  const int w = std::clamp(textLeft + measure(label) + gap + reserve, minWidth, maxWidth);
  const int left = monitor.x + (monitor.width - w) / 2;  // C++ division truncates, as wanted
  const int top = monitor.y + s(12);
  l.window = {left, top, left + w, top + h};

  const int r = s(4);
  const int cx = s(16);
  const int cy = h / 2;
  // The extra 1 gives the box a middle pixel at cx: at 96 dpi it runs from 12 to 21 across, 9
  // pixels.
  l.dot = {cx - r, cy - r, cx + r + 1, cy + r + 1};
  l.button = {w - reserve, m, w - m, h - m};
  l.corner = s(8);
  l.text = {textLeft, 0, l.button.left - gap, h};
  l.fontHeight = s(15);
  l.shown = FitLabel(label, l.text.Width(), measure);
  return l;
}

// Measuring every text as 0 leaves the width at its minimum.
Layout ComputeLayout(double scale, int screenX, int screenY, int screenWidth) {
  return ComputeLayout(scale, Monitor{screenX, screenY, screenWidth, 0, true}, "", [](std::string_view) { return 0; });
}

std::string FitLabel(std::string_view label, int width, const ui::Measure& measure) {
  if (measure(label) <= width) return std::string(label);
  const size_t space = label.find(' ');
  if (space != std::string_view::npos && space > 0) {
    const std::string_view email = label.substr(0, space), sentence = label.substr(space);
    if (email.find('@') != std::string_view::npos) {
      // The sentence keeps its leading space and is paid for first; if the address shrinks to
      // nothing or a bare ellipsis, the whole label is cut instead.
      std::string cut = Ellipsize(email, width - measure(sentence), measure);
      if (!cut.empty() && cut != "\u2026") return cut + std::string(sentence);
    }
  }
  return Ellipsize(label, width, measure);
}

}  // namespace banner
