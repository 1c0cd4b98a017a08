/*
 * Converts a viewer's rights to and from JSON so that whatever is absent or malformed reads as not
 * granted for the flags, and tests key codes for the Windows key.
 */
#include "rights/rights.h"

namespace rights {

Perms fullPerms() {
  Perms p;
  p.Control = p.Clipboard = p.Upload = p.Download = p.System = p.Audio = true;
  return p;
}

base::Json permsJSON(const Perms& p) {
  base::Json j;
  j["control"] = p.Control;
  j["clipboard"] = p.Clipboard;
  j["upload"] = p.Upload;
  j["download"] = p.Download;
  j["system"] = p.System;
  // No application limit goes out as null, not []; parsePerms takes only an array, so null comes
  // back as the empty list.
  j["apps"] = p.Apps.empty() ? base::Json(nullptr) : base::Json(p.Apps);
  j["approval"] = p.Approval;
  j["audio"] = p.Audio;
  return j;
}

Perms parsePerms(const base::Json& j) {
  Perms p;
  p.Control = base::Member<bool>(j, "control").value_or(false);
  p.Clipboard = base::Member<bool>(j, "clipboard").value_or(false);
  p.Upload = base::Member<bool>(j, "upload").value_or(false);
  p.Download = base::Member<bool>(j, "download").value_or(false);
  p.System = base::Member<bool>(j, "system").value_or(false);
  p.Approval = base::Member<bool>(j, "approval").value_or(false);
  p.Audio = base::Member<bool>(j, "audio").value_or(false);
  if (j.is_object()) {
    auto it = j.find("apps");
    // Entries that are not strings are dropped: ["a", 5] gives just "a".
    if (it != j.end() && it->is_array())
      for (const auto& a : *it)
        if (a.is_string()) p.Apps.push_back(a.get<std::string>());
  }
  return p;
}

// The match is exact, case included: "metaleft" does not count.
bool isWindowsKey(std::string_view code) {
  return code == "OSLeft" || code == "OSRight" || code == "MetaLeft" || code == "MetaRight";
}

}  // namespace rights
