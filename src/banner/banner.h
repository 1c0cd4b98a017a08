// The session banner: a small dark bar at the top centre of the primary screen that tells the
// person at the computer a remote session is live, with a Disconnect button.
//
// One banner per process. Start makes its window (hidden) on a thread of its own, which the
// banner joins when destroyed; every other operation may be called from any thread and does
// nothing on a missing banner (nullptr), so callers simply pass on what Start returned. Nothing
// here blocks on the window's thread.
//
// The banner is a Bar window of the platform's window base (ui/window.h): on Windows a topmost
// popup kept out of screen capture where Windows allows it, on X11 an override-redirect window
// (X11 cannot keep it out of capture). It is as wide as its label needs (layout.h), within the
// primary monitor; only the viewer's e-mail address is ever shortened.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace banner {

class Banner;

// Makes the banner window, hidden. Returns nullptr (after logging why) when the window could not
// be made or was not ready within 3 seconds (the late thread is then stopped and joined). display names the X display on Linux (empty: the
// DISPLAY environment variable); Windows ignores it. Destroying the banner closes its window and
// ends its thread (processes normally keep it until they end).
std::shared_ptr<Banner> Start(const std::string& display = "");

// Shows the banner on top of other windows without activating it.
void Show(Banner* b);
// Hides the banner.
void Hide(Banner* b);
// Sets the line shown beside the dot (UTF-8); an empty text shows the default text.
void SetText(Banner* b, std::string text);
// Sets what the Disconnect button does, replacing an earlier action. The action runs on a
// thread of the banner's own, so it may take time (closing sessions) without freezing the
// window; a click while it still runs is dropped.
void OnDisconnect(Banner* b, std::function<void()> action);

}  // namespace banner
