// The application mask: for a viewer limited to some applications, a grid of 16 × 16-pixel
// cells over the captured display that says where windows of those applications are on top.
// The media loop blanks the other cells of each picture; the control channel lets clicks,
// wheel events and typing through only where and while an allowed application is concerned.
//
// The grid is portable; the window stack comes from the platform (windowSystem:
// appmask_win.cpp walks the top-level windows, appmask_x11.cpp asks the window manager).
//
// Threads: refresh and apply run on the media loop's thread, allowsPoint and keysAllowed on the
// control channel's; the grid is guarded by one lock, and the window walk runs outside it so the
// control channel never waits for the window system. openApps opens its own window system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/json.h"

namespace appmask {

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

using maskClock = std::chrono::steady_clock;

inline constexpr int kMaskCell = 16;                           // pixels of a cell on the display
inline constexpr auto kMaskMaxAge = std::chrono::milliseconds(200);  // a grid is rebuilt at most this often
inline constexpr auto kExeCacheAge = std::chrono::seconds(10);       // process names are kept this long
inline constexpr int kMaxWalkedWindows = 4000;
inline constexpr size_t kMaxOpenApps = 60;
// Extended window styles as Windows names them; the Linux walker maps its windows onto them.
inline constexpr uint32_t kExTransparent = 0x20;  // click-through overlay: neither shows nor hides
inline constexpr uint32_t kExToolWindow = 0x80;   // palette, toolbar: not listed as an application

// One top-level window as the platform's walk reports it: its visible bounds on the virtual
// screen, its process and its extended style.
struct topWindow {
  uint64_t handle = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
  uint32_t pid = 0;
  uint32_t exStyle = 0;
  // The desktop itself (its wallpaper and icons): hidden like any window not allowed, but an
  // allowed window's edge may show a sliver of it (see gridBuilder).
  bool desktop = false;
};

// The desktop's windows as the platform sees them. One object belongs to one thread at a time.
class windowSystem {
 public:
  virtual ~windowSystem() = default;
  // Calls fn for the top-level windows, top of the Z order first, until it returns false:
  // only windows that are visible, not minimised or hidden, not cloaked, not of this process
  // and with a non-empty rectangle; at most kMaxWalkedWindows are examined.
  virtual void topLevelWindows(const std::function<bool(const topWindow&)>& fn) = 0;
  // The process of the foreground window (the one that receives typing); none when there is none.
  virtual std::optional<uint32_t> foregroundProcess() = 0;
  // The lower-cased file name of the process's executable; empty when it cannot be read.
  virtual std::string processName(uint32_t pid) = 0;
  // The window has an owner (a dialog of another window).
  virtual bool hasOwner(uint64_t window) = 0;
  // The window's title (at most 255 characters), UTF-8.
  virtual std::string title(uint64_t window) = 0;
};

// The platform's window system; an error when it cannot be reached (no X display).
base::Result<std::unique_ptr<windowSystem>> openWindowSystem();

// Process id to executable name, looked up on demand and forgotten as a whole once older than
// kExeCacheAge. Failed look-ups are kept as the empty name.
class exeCache {
 public:
  std::string name(windowSystem& ws, uint32_t pid, maskClock::time_point now);

 private:
  std::unordered_map<uint32_t, std::string> names_;
  std::optional<maskClock::time_point> at_;
};

// ⌊a / 16⌋ and ⌈a / 16⌉ for negative a too.
int floorDiv(int a, int b);
int ceilDiv(int a, int b);

// The cells of a display: row by row, true where the cell may be shown and used.
struct cellGrid {
  int bx = 0, by = 0;      // the display's origin on the virtual screen
  int cols = 0, rows = 0;  // display size / 16, rounded up
  std::vector<uint8_t> ok;

  bool empty() const { return cols == 0 || rows == 0; }
  bool operator==(const cellGrid&) const = default;
};

// Builds the grid of a display from windows given top first. A cell is decided by the highest
// window that claims it: a window not allowed hides every cell it touches; an allowed window
// shows every cell it touches, so that the whole window is seen: the cells wholly inside it at
// once, the cells on its edges unless a pixel of the cell outside it is shown by a window not
// allowed (one above it hid the cell already; one below it hides the cell when it reaches into
// the part that no allowed window covers). The desktop shows in such edge cells; cells no window
// claims stay hidden.
class gridBuilder {
 public:
  gridBuilder(int x, int y, int w, int h);
  // Returns false once every cell is decided (lower windows can change nothing).
  bool claim(int left, int top, int right, int bottom, bool allowed, bool desktop = false);
  cellGrid take() { return std::move(g_); }

 private:
  struct rect {
    int l, t, r, b;
  };
  enum : uint8_t { kOpen = 0, kDecided = 1, kEdge = 2 };  // kEdge: shown unless a lower window hides it
  void decide(size_t i, bool ok);

  cellGrid g_;
  std::vector<uint8_t> state_;
  // For edge cells: the parts of the cell that allowed windows cover (cell coordinates).
  std::unordered_map<size_t, std::vector<rect>> covered_;
  size_t undecided_ = 0;
};

// Paints the cells that are not ok black in an NV12 picture of w × h (luma 16, chroma 128);
// the picture was captured at scale 1 or 2, so a cell covers 16 / scale pixels of it.
void applyGrid(const cellGrid& g, std::span<uint8_t> nv12, int w, int h, int scale);
// The normalised position (0 to 1 on the display) lies in an ok cell; false on an empty grid.
bool gridAllows(const cellGrid& g, double nx, double ny);

// The mask of one viewer.
class windowMask final : public appMask {
 public:
  // allowed: executable names (trimmed and lower-cased here as well); now: the time source.
  windowMask(std::vector<std::string> allowed, std::unique_ptr<windowSystem> ws,
             std::function<maskClock::time_point()> now = [] { return maskClock::now(); });

  bool refresh(int x, int y, int w, int h) override;
  void apply(std::span<uint8_t> nv12, int w, int h, int scale) override;
  bool allowsPoint(double x, double y) override;
  bool keysAllowed() override;

  // A copy of the current grid (tests, benchmarks).
  cellGrid grid();

 private:
  bool isAllowed(const std::string& exe) const { return !exe.empty() && allowed_.count(exe) > 0; }

  const std::set<std::string> allowed_;
  const std::function<maskClock::time_point()> now_;

  std::mutex walkMu_;  // guards ws_, exes_ and at_ (the media loop's side)
  std::unique_ptr<windowSystem> ws_;
  exeCache exes_;
  std::optional<maskClock::time_point> at_;

  std::mutex mu_;  // guards the grid and fgOK_
  cellGrid grid_;
  bool fgOK_ = false;
};

// The mask for a viewer limited to these applications, on the platform's window system;
// nullptr (after logging why) when the window system cannot be reached.
std::shared_ptr<appMask> newAppMask(const std::vector<std::string>& apps);

// One open application for the dashboard: {"exe": name, "title": title}.
struct openApp {
  std::string exe;
  std::string title;
  bool operator==(const openApp&) const = default;
};
// The applications with a titled, unowned, non-tool window, in Z order (each with the title of
// its highest window), at most kMaxOpenApps.
std::vector<openApp> openApps(windowSystem& ws);
// The same on the platform's window system; empty when it cannot be reached.
std::vector<openApp> openApps();
// The "apps" list of the hub's reply.
base::Json openAppsJSON(const std::vector<openApp>& apps);

}  // namespace appmask
