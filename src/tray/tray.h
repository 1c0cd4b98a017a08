// The notification-area icon: one icon with a tooltip, a context menu and balloon
// notifications, which reports clicks back to its owner. It knows nothing of the agent: the
// owner gives it named icons, a function that builds the menu, and callbacks.
//
// Run makes a hidden window and runs its message loop on the calling thread until the icon is
// quit. Other threads change the icon, tooltip or notification through the Tray, which only
// stores the new values under its lock and posts a message to the window.
//
// Backends: tray_win.cpp (Shell_NotifyIconW). Other platforms have no tray icon: Run returns an
// error there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace tray {

// One menu entry. An item with ID 0 and empty Text is a separator; ID 0 is never reported.
struct Item {
  int ID = 0;
  std::string Text;
  bool Disabled = false;  // shown greyed
  bool Default = false;   // shown bold as the default item
  bool operator==(const Item&) const = default;
};

struct Options {
  std::map<std::string, std::string> Icons;  // name -> a complete ICO file
  std::string Icon;                          // name of the icon shown first
  std::string Tooltip;                       // tooltip shown first
  std::function<std::vector<Item>()> Menu;   // called each time the menu opens; empty: no menu
  std::function<void(int)> OnSelect;         // the chosen item's ID
  std::function<void()> OnClick;             // left click on the icon
  std::function<void()> OnNotify;            // click on a balloon notification
};

// A balloon notification.
struct note {
  std::string title;
  std::string text;
  bool operator==(const note&) const = default;
};

// Messages the Tray posts to its window.
enum class post { refresh, quit };

// The live icon. Every public operation is safe from any thread and never blocks on the
// window's thread.
class Tray {
 public:
  // poster delivers a message to the window; false when there is no window (any more).
  Tray(Options opts, std::function<bool(post)> poster);

  // Sets the icon (by name) and tooltip; posts a refresh only when one of them changed.
  void SetState(std::string icon, std::string tooltip);
  // Shows a balloon with the current icon, replacing one that is still pending; always posts.
  void Notify(std::string title, std::string text);
  // Removes the icon and ends Run.
  void Quit();

  // The current icon name and tooltip.
  std::pair<std::string, std::string> State() const;

  const Options& opts() const { return opts_; }

  // The window thread's side: what to apply, the pending notification taken (none left).
  struct snapshot {
    std::string icon;
    std::string tooltip;
    std::optional<note> pending;
  };
  snapshot take();
  // Puts a notification back as the pending one unless a newer one arrived meanwhile.
  void putBack(note n);
  // The window is gone: later operations post nothing.
  void detach();

 private:
  const Options opts_;
  mutable std::mutex mu_;
  std::string icon_;
  std::string tooltip_;
  std::optional<note> note_;
  std::function<bool(post)> poster_;
};

// Runs the icon on the calling thread until it is quit. ready (may be empty) is called once,
// on this thread, after the icon was added. An error only when the window cannot be made.
base::Status Run(Options options, const std::function<void(std::shared_ptr<Tray>)>& ready);

// The limits of the icon's texts, in UTF-16 units with the terminating zero.
inline constexpr size_t kTipUnits = 128;
inline constexpr size_t kTitleUnits = 64;
inline constexpr size_t kInfoUnits = 256;

// Converts text to UTF-16 into a field of n units, always terminated: text that does not fit is
// cut after the first units that fit (a surrogate pair is never split). Returns the units
// written before the terminator.
size_t copyUTF16(char16_t* field, size_t n, std::string_view text);

// The image of an ICO file for a square icon of the given size: the narrowest image at least
// that wide, else the widest; of equal widths the first. Directory entries that do not fit
// wholly in the data are not read. None when the file or the chosen image is unusable.
struct icoImage {
  size_t offset = 0;
  size_t length = 0;
  int width = 0;
  bool operator==(const icoImage&) const = default;
};
std::optional<icoImage> pickICOImage(std::string_view data, int size);

}  // namespace tray
