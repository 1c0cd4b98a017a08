// Platform-neutral parts of the session banner: geometry from the display scale and the label,
// the texts and colours, and fitting the label (only the viewer's e-mail is ever shortened).
#pragma once

#include <string>
#include <string_view>

#include "ui/dialog.h"
#include "ui/layout.h"

namespace banner {

using ui::Box;
using ui::Colour;
using ui::Ellipsize;
using ui::Monitor;
using ui::PickMonitor;
using ui::ScaleFromDPI;
using ui::Scaled;
using ui::dialog::kBackground, ui::dialog::kText, ui::dialog::kButton;

inline constexpr std::string_view kDefaultText = "Remote session active \u00b7 Kestrelvane";
inline constexpr std::string_view kDisconnectText = "Disconnect";
inline constexpr std::string_view kWindowTitle = "Kestrelvane remote session";
inline constexpr std::string_view kCaptureWarning =
    "banner: this Windows version can't hide the banner from capture; viewers will see it too";
inline constexpr std::string_view kStartFailed = "banner: could not create the session indicator window";

// The dialogs' colours, but for the red dot and the red of the button under the pointer.
inline constexpr Colour kDot{239, 68, 68};
inline constexpr Colour kButtonHover{220, 38, 38};

// Where everything goes. window is in screen coordinates; the rest in client coordinates.
struct Layout {
  Box window;
  Box dot;     // the bounding box of the red dot
  Box text;    // the label, vertically centred, left-aligned
  Box button;  // the Disconnect button
  int corner = 0;      // diameter of the button's rounded corners
  int fontHeight = 0;  // character height of the font, in pixels
  std::string shown;   // the label as it fits the text box
};

// The banner at the scale on the monitor for a label, with measure giving widths in the banner's
// font: 460 by 40 (at 96 dpi) or wider as the label needs, up to the monitor's width less a
// margin of 16 on each side; centred horizontally (halves truncated), a little below the top.
// The button is wide enough for its text with room on both sides.
Layout ComputeLayout(double scale, const Monitor& monitor, std::string_view label, const ui::Measure& measure);

// The smallest banner (a label that fits it) on a monitor at screenX, screenY of width screenWidth.
Layout ComputeLayout(double scale, int screenX, int screenY, int screenWidth);

// The label cut to width: unchanged when it fits; else, when it starts with an e-mail address
// followed by a sentence ("alice@example.com is viewing this PC"), only the address is cut with
// an ellipsis while the sentence stays whole; else (or when not even that fits) cut at the end.
std::string FitLabel(std::string_view label, int width, const ui::Measure& measure);

}  // namespace banner
