#include "banner/layout.h"

#include <cmath>
#include <vector>

#include "base/text.h"

namespace banner {

double ScaleFromDPI(double dpi) {
  if (!(dpi > 0) || !std::isfinite(dpi)) return 1.0;
  return dpi / 96.0;
}

int Scaled(int size, double scale) { return static_cast<int>(std::floor(size * scale + 0.5)); }

Layout ComputeLayout(double scale, int screenX, int screenY, int screenWidth) {
  Layout l;
  const int w = Scaled(460, scale);
  const int h = Scaled(40, scale);
  const int left = screenX + (screenWidth - w) / 2;  // C++ division truncates, as wanted
  const int top = screenY + Scaled(12, scale);
  l.window = {left, top, left + w, top + h};

  const int r = Scaled(4, scale);
  const int cx = Scaled(16, scale);
  const int cy = h / 2;
  l.dot = {cx - r, cy - r, cx + r + 1, cy + r + 1};

  const int m = Scaled(7, scale);
  l.button = {w - Scaled(104, scale), m, w - m, h - m};
  l.corner = Scaled(8, scale);
  l.text = {Scaled(30, scale), 0, l.button.left - Scaled(8, scale), h};
  l.fontHeight = Scaled(15, scale);
  return l;
}

Monitor PickMonitor(const std::vector<Monitor>& monitors, const Monitor& fallback) {
  for (const auto& m : monitors)
    if (m.primary && m.width > 0) return m;
  for (const auto& m : monitors)
    if (m.x == 0 && m.y == 0 && m.width > 0) return m;
  for (const auto& m : monitors)
    if (m.width > 0) return m;
  return fallback;
}

std::string Ellipsize(std::string_view text, int width, const std::function<int(std::string_view)>& measure) {
  if (measure(text) <= width) return std::string(text);
  static constexpr std::string_view kEllipsis = "\u2026";
  // Code-point boundaries of text, so a cut never splits a character.
  std::vector<size_t> ends;
  for (size_t pos = 0; pos < text.size();) {
    base::NextCodePoint(text, &pos);
    ends.push_back(pos);
  }
  // The longest prefix that fits with the ellipsis (widths grow with the prefix).
  size_t lo = 0, hi = ends.size();  // answer: number of code points kept, in [0, hi)
  std::string best;
  if (measure(kEllipsis) > width) return "";
  best = std::string(kEllipsis);
  while (lo + 1 < hi) {
    size_t mid = (lo + hi) / 2;
    std::string cand(text.substr(0, ends[mid - 1]));
    // Trailing blanks before the ellipsis look odd ("Alice …"): drop them.
    while (!cand.empty() && cand.back() == ' ') cand.pop_back();
    cand += kEllipsis;
    if (measure(cand) <= width) {
      lo = mid;
      best = std::move(cand);
    } else {
      hi = mid;
    }
  }
  return best;
}

}  // namespace banner
