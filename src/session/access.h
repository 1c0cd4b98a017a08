// What one viewer may do, and the hooks of the application mask.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"

namespace session {

struct Perms {
  bool Control = false;
  bool Clipboard = false;
  bool Upload = false;
  bool Download = false;
  bool System = false;
  std::vector<std::string> Apps;
  bool Approval = false;
  bool Audio = false;  // may hear the computer's sound

  bool operator==(const Perms&) const = default;
};

// Control, clipboard, files, secure desktops and sound; no application limit, no approval.
Perms fullPerms();

// The wire form: "control", "clipboard", "upload", "download", "system", "apps", "approval",
// "audio".
base::Json permsJSON(const Perms& p);
// Missing keys count as false or empty; members of the wrong type too.
Perms parsePerms(const base::Json& j);

// A viewer limited to some applications sees and controls only their windows. The session
// holds one only when Perms.Apps is not empty.
class appMask {
 public:
  virtual ~appMask() = default;
  // Takes a snapshot of the windows on the display rectangle (media loop); true when what the
  // viewer may see or do differs from the snapshot before.
  virtual bool refresh(int x, int y, int w, int h) = 0;
  // Blanks what the viewer may not see in an NV12 picture of w × h, captured at the scale.
  virtual void apply(std::span<uint8_t> nv12, int w, int h, int scale) = 0;
  // The normalised pointer position lies on a window of an allowed application.
  virtual bool allowsPoint(double x, double y) = 0;
  // The foreground window belongs to an allowed application.
  virtual bool keysAllowed() = 0;
};

// "OSLeft", "OSRight", "MetaLeft" or "MetaRight".
bool isWindowsKey(std::string_view code);

}  // namespace session
