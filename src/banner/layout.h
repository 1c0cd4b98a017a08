// Platform-neutral parts of the session banner: geometry from the display scale, the texts and
// colours, the button hit test and cutting a label to fit with an ellipsis.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace banner {

inline constexpr std::string_view kDefaultText = "Remote session active \u00b7 Kestrelvane";
inline constexpr std::string_view kDisconnectText = "Disconnect";
inline constexpr std::string_view kWindowTitle = "Kestrelvane remote session";
inline constexpr std::string_view kCaptureWarning =
    "banner: this Windows version can't hide the banner from capture; viewers will see it too";
inline constexpr std::string_view kStartFailed = "banner: could not create the session indicator window";

struct Colour {
  uint8_t r, g, b;
  bool operator==(const Colour&) const = default;
};
inline constexpr Colour kBackground{18, 20, 25};
inline constexpr Colour kDot{239, 68, 68};
inline constexpr Colour kText{236, 238, 244};
inline constexpr Colour kButton{42, 45, 54};
inline constexpr Colour kButtonHover{220, 38, 38};
inline constexpr Colour kButtonText{255, 255, 255};

// Edges: left and top inside, right and bottom outside.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const Box&) const = default;
};

// The display scale: dpi / 96, or 1 for an unknown (0) dpi.
double ScaleFromDPI(double dpi);

// A size given at 96 dpi, scaled and rounded with halves up.
int Scaled(int size, double scale);

// Where everything goes. window is in screen coordinates; the rest in client coordinates.
struct Layout {
  Box window;
  Box dot;     // the bounding box of the red dot
  Box text;    // the label, vertically centred, left-aligned
  Box button;  // the Disconnect button
  int corner = 0;      // diameter of the button's rounded corners
  int fontHeight = 0;  // character height of the font, in pixels
};

// The layout at the given scale on the primary screen (monitor) at screenX, screenY of width
// screenWidth: centred horizontally (halves truncated), a little below the top.
Layout ComputeLayout(double scale, int screenX, int screenY, int screenWidth);

struct Monitor {
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// The monitor that holds the banner: the primary one, else the one at 0,0, else the first;
// fallback (the whole screen) when there is none.
Monitor PickMonitor(const std::vector<Monitor>& monitors, const Monitor& fallback);

// Cuts text (UTF-8) at a code-point boundary and appends "…" so that measure(result) <= width;
// text that already fits is returned unchanged. When not even the ellipsis fits, returns "".
std::string Ellipsize(std::string_view text, int width, const std::function<int(std::string_view)>& measure);

}  // namespace banner
