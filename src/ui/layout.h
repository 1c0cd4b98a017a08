// The portable part of the agent's windows: boxes and colours, the display scale, fonts, text
// measured, cut and wrapped, and the drawing interface (Canvas) that each platform's window base
// implements. Everything here is pure and table-tested; the windows' own layouts build on it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

struct Colour {
  uint8_t r, g, b;
  bool operator==(const Colour&) const = default;
};

// Edges: left and top inside, right and bottom outside.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const Box&) const = default;
};

// The display scale: dpi / 96, or 1 for an unknown (0) or nonsense dpi.
double ScaleFromDPI(double dpi);

// A size given at 96 dpi (halves allowed), scaled and rounded with halves up.
int Scaled(double size, double scale);

// A font of the windows: character height in pixels (at the display scale) and weight (400
// regular, 600 semibold, 700 bold). The face is "Segoe UI", else the desktop's sans-serif.
struct Font {
  int height = 0;
  int weight = 400;
  bool operator==(const Font&) const = default;
};
inline constexpr std::string_view kFontFace = "Segoe UI";

struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// The primary monitor: the one marked primary, else the one at 0,0, else the first; fallback
// (the whole screen) when there is none.
Monitor PickMonitor(const std::vector<Monitor>& monitors, const Monitor& fallback);

using Measure = std::function<int(std::string_view)>;

// Cuts text (UTF-8) at a code-point boundary and appends "…" so that measure(result) <= width;
// text that already fits is returned unchanged. When not even the ellipsis fits, returns "".
std::string Ellipsize(std::string_view text, int width, const Measure& measure);

// Breaks a paragraph into lines no wider than width at blanks; a word wider than the line
// stands alone on its line.
std::vector<std::string> Wrap(std::string_view text, int width, const Measure& measure);

// Wrap, then at most maxLines lines (maxLines >= 1): every line cut to the width with an
// ellipsis where a single word is too wide, and the last line kept ending in "…" when text was
// left over.
std::vector<std::string> WrapLines(std::string_view text, int width, int maxLines, const Measure& measure);

// A font's vertical extent in pixels.
struct FontMetrics {
  int ascent = 0, descent = 0;
  int Height() const { return ascent + descent; }
};

// Drawing on a window's picture, in its client coordinates. Implemented by the window bases
// (GDI, Xft); the windows' paint code is portable and uses only this.
class Canvas {
 public:
  virtual ~Canvas() = default;
  // The advance width of one line of text.
  virtual int Width(const Font& f, std::string_view text) = 0;
  virtual FontMetrics Metrics(const Font& f) = 0;
  virtual void Fill(const Box& b, Colour c) = 0;
  // Corners rounded to the diameter (below 2 square), no outline.
  virtual void FillRound(const Box& b, int diameter, Colour c) = 0;
  virtual void FillEllipse(const Box& b, Colour c) = 0;
  // One line with its baseline at y, clipped to clip (nothing outside it is touched).
  virtual void Text(const Font& f, Colour c, std::string_view text, int x, int baseline, const Box& clip) = 0;

  // Helpers on the above.
  Measure Measurer(const Font& f) {
    return [this, f](std::string_view s) { return Width(f, s); };
  }
  // The baseline that centres the font's line vertically in b.
  int CentredBaseline(const Font& f, const Box& b);
  // One line, left-aligned and vertically centred in b.
  void TextLeft(const Font& f, Colour c, std::string_view text, const Box& b);
  // One line centred both ways in b.
  void TextCentred(const Font& f, Colour c, std::string_view text, const Box& b);
  // Lines from b's top, lineHeight apart, clipped to b; returns the y below the last line.
  int Lines(const Font& f, Colour c, const std::vector<std::string>& lines, const Box& b, int lineHeight);
};

// The line height of a font for paragraphs: its extent plus a fifth of it, at least one pixel more.
int LineHeight(const FontMetrics& m);

// Two or more buttons side by side filling row, gap apart, equally wide (the last takes the
// rounding remainder).
std::vector<Box> ButtonRow(const Box& row, int count, int gap);

}  // namespace ui
