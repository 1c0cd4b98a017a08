#include "ui/layout.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace ui {

double ScaleFromDPI(double dpi) {
  if (!(dpi > 0) || !std::isfinite(dpi)) return 1.0;
  return dpi / 96.0;
}

int Scaled(double size, double scale) { return static_cast<int>(std::floor(size * scale + 0.5)); }

namespace {

// The primary one, else the one at x, y, else the first; nullptr when there is none.
const Monitor* choose(const std::vector<const Monitor*>& list, int x, int y) {
  for (const Monitor* m : list)
    if (m->primary) return m;
  for (const Monitor* m : list)
    if (m->x == x && m->y == y) return m;
  return list.empty() ? nullptr : list.front();
}

bool inside(const Monitor& a, const Monitor& b) {
  return a.x >= b.x && a.y >= b.y && a.x + a.width <= b.x + b.width && a.y + a.height <= b.y + b.height;
}

}  // namespace

Monitor PickMonitor(const std::vector<Monitor>& monitors, const Monitor& fallback) {
  std::vector<const Monitor*> all;
  for (const auto& m : monitors)
    if (m.width > 0 && m.height >= 0) all.push_back(&m);
  const Monitor* picked = choose(all, 0, 0);
  if (!picked) return fallback;
  // A monitor that spans others (one output showing a desktop that the desktop splits into
  // monitors, as Xvfb's does): the one of those others that is primary or at its corner.
  std::vector<const Monitor*> within;
  for (const Monitor* m : all)
    if (m != picked && inside(*m, *picked) && !(*m == *picked)) within.push_back(m);
  if (const Monitor* m = choose(within, picked->x, picked->y)) return *m;
  return *picked;
}

std::string Ellipsize(std::string_view text, int width, const Measure& measure) {
  if (measure(text) <= width) return std::string(text);
  static constexpr std::string_view kEllipsis = "\u2026";
  if (measure(kEllipsis) > width) return "";
  // Code-point boundaries of text, so a cut never splits a character.
  std::vector<size_t> ends;
  for (size_t pos = 0; pos < text.size();) {
    base::NextCodePoint(text, &pos);
    ends.push_back(pos);
  }
  // The longest prefix that fits with the ellipsis (widths grow with the prefix).
  size_t lo = 0, hi = ends.size();  // answer: number of code points kept, in [0, hi)
  std::string best(kEllipsis);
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

std::vector<std::string> Wrap(std::string_view text, int width, const Measure& measure) {
  std::vector<std::string> lines;
  std::string line;
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && text[pos] == ' ') pos++;
    if (pos >= text.size()) break;
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end;
    std::string next = line.empty() ? std::string(word) : line + " " + std::string(word);
    if (!line.empty() && measure(next) > width) {
      lines.push_back(std::move(line));
      line = std::string(word);
    } else {
      line = std::move(next);
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> WrapLines(std::string_view text, int width, int maxLines, const Measure& measure) {
  std::vector<std::string> lines = Wrap(text, width, measure);
  maxLines = std::max(1, maxLines);
  if (static_cast<int>(lines.size()) > maxLines) {
    // The rest joins the last line kept, so its cut shows that text goes on.
    std::string last = lines[static_cast<size_t>(maxLines - 1)];
    for (size_t i = static_cast<size_t>(maxLines); i < lines.size(); i++) last += " " + lines[i];
    lines.resize(static_cast<size_t>(maxLines));
    lines.back() = std::move(last);  // wider than the line (that is why it was broken): cut below
  }
  for (auto& l : lines) l = Ellipsize(l, width, measure);
  return lines;
}

int Canvas::CentredBaseline(const Font& f, const Box& b) {
  const FontMetrics m = Metrics(f);
  return b.top + (b.Height() - m.Height()) / 2 + m.ascent;
}

void Canvas::TextLeft(const Font& f, Colour c, std::string_view text, const Box& b) {
  Text(f, c, text, b.left, CentredBaseline(f, b), b);
}

void Canvas::TextCentred(const Font& f, Colour c, std::string_view text, const Box& b) {
  Text(f, c, text, b.left + (b.Width() - Width(f, text)) / 2, CentredBaseline(f, b), b);
}

int Canvas::Lines(const Font& f, Colour c, const std::vector<std::string>& lines, const Box& b, int lineHeight) {
  const FontMetrics m = Metrics(f);
  int top = b.top;
  for (const auto& l : lines) {
    Text(f, c, l, b.left, top + (lineHeight - m.Height()) / 2 + m.ascent, b);
    top += lineHeight;
  }
  return top;
}

int LineHeight(const FontMetrics& m) { return m.Height() + std::max(1, m.Height() / 5); }

std::vector<Box> ButtonRow(const Box& row, int count, int gap) {
  std::vector<Box> out;
  if (count <= 0) return out;
  const int each = (row.Width() - gap * (count - 1)) / count;
  int x = row.left;
  for (int i = 0; i < count; i++) {
    const int right = i + 1 == count ? row.right : x + each;
    out.push_back({x, row.top, right, row.bottom});
    x = right + gap;
  }
  return out;
}

}  // namespace ui
