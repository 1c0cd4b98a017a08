// What one viewer may do: the rights a viewer is given, their wire form, and the keys that
// count as the Windows key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rights {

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

// "OSLeft", "OSRight", "MetaLeft" or "MetaRight".
bool isWindowsKey(std::string_view code);

}  // namespace rights
