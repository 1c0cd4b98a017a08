// Synthetic mouse and keyboard input for one viewer.
//
// An Injector turns a viewer's pointer, wheel, key and text events into system input. Pointer
// positions arrive normalised to the captured display (0 to 1 across and down) and are mapped
// onto the virtual screen; keys arrive as the browser's physical key code names ("KeyA",
// "ArrowUp") and are sent as scan codes. Every operation only queues events (bounded, never
// blocking the caller); one worker thread per injector owns the system side and sends them.
//
// The events are the injector's own, in no system's terms; each platform backend turns them
// into system input (SendInput records on Windows, XTest requests on X11).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/errors.h"

namespace input {

// Indices of the virtual screen's origin and size for Backend::Metric (the values of
// Windows' SM_XVIRTUALSCREEN ... SM_CYVIRTUALSCREEN).
inline constexpr int kVirtualX = 76;
inline constexpr int kVirtualY = 77;
inline constexpr int kVirtualWidth = 78;
inline constexpr int kVirtualHeight = 79;

// The largest absolute pointer coordinate: 0 is the virtual screen's left (top) edge, this its
// right (bottom) one.
inline constexpr int32_t kAbsoluteMax = 65535;

// One entry of the key map: a scan code, or a virtual key when vk is not 0.
struct key {
  uint16_t scan = 0;
  uint16_t vk = 0;
  bool extended = false;
};

enum class eventType : uint8_t {
  move,     // pointer to x, y
  button,   // button pressed (down) or released
  wheel,    // units of one wheel
  key,      // k pressed (down) or released
  unicode,  // one UTF-16 unit typed: pressed (down), then released
};

enum class mouseButton : uint8_t { left, middle, right, back, forward };

// One input event.
struct event {
  eventType type = eventType::move;
  int32_t x = 0, y = 0;  // move: absolute, 0 to kAbsoluteMax over the virtual screen
  mouseButton button = mouseButton::left;
  bool down = false;        // button, key, unicode
  bool horizontal = false;  // wheel: the horizontal wheel (positive: right); else vertical (positive: up)
  int32_t units = 0;        // wheel: 120 per notch
  key k;                    // key
  char16_t unit = 0;        // unicode

  static event Move(int32_t x, int32_t y) { return {.type = eventType::move, .x = x, .y = y}; }
  static event Button(mouseButton b, bool down) { return {.type = eventType::button, .button = b, .down = down}; }
  static event Wheel(bool horizontal, int32_t units) {
    return {.type = eventType::wheel, .horizontal = horizontal, .units = units};
  }
  static event Key(const key& k, bool down) { return {.type = eventType::key, .down = down, .k = k}; }
  static event Unicode(char16_t unit, bool down) { return {.type = eventType::unicode, .down = down, .unit = unit}; }
};

struct keyEntry {
  std::string_view name;
  key k;
};

// The 105 browser key code names the injector knows, in scan-code order.
std::span<const keyEntry> KeyMap();
// The key of a browser key code name, or nullptr for names not in the map.
const key* LookupKey(std::string_view code);
// The Linux input event code (KEY_*) of a key of the map, 0 when it names no known key. X11's
// key codes of the evdev keyboard and Wayland's keyboard keys are built from it.
unsigned InputCode(const key& k);

// The system side of an injector. Follow and Send are called on the worker thread only;
// Metric from any thread and must not block.
class Backend {
 public:
  virtual ~Backend() = default;
  // Moves the worker onto the desktop that receives input; true when it moved.
  virtual base::Result<bool> Follow() = 0;
  // Inserts one event; an error when the system inserted nothing.
  virtual base::Status Send(const event& ev) = 0;
  // The virtual screen's origin and size (kVirtualX ... kVirtualHeight), in pixels.
  virtual int Metric(int index) = 0;
  // The line logged (once per injector) when the system refuses input.
  virtual std::string BlockedWarning(const base::Error& cause) = 0;
};

struct BackendOptions {
  // Linux: the X display to inject into (empty: DISPLAY). Not used on Windows, nor on Wayland.
  std::string display;
};

// The platform's backend (SendInput on Windows; on Linux XTest, or on Wayland the compositor's
// virtual pointer and keyboard).
base::Result<std::unique_ptr<Backend>> NewBackend(const BackendOptions& opts = {});

class Injector {
 public:
  // Capacity of the event queue; events beyond it are dropped. The last kReleaseRoom places
  // take only releases, so that keys and buttons held down can always be let go.
  static constexpr size_t kQueueSize = 1024;
  static constexpr size_t kReleaseRoom = 128;
  // Wheel units one call takes in each direction (100 notches); more is cut to this.
  static constexpr int kMaxWheel = 12000;

  // An injector on the platform's backend, with its worker running.
  static base::Result<std::unique_ptr<Injector>> New(const BackendOptions& opts = {});
  // An injector on the given backend (tests use fakes).
  static std::unique_ptr<Injector> New(std::unique_ptr<Backend> backend);

  // Closes and waits for the worker to send what is queued.
  ~Injector();
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // The captured display's rectangle on the virtual screen.
  void SetTarget(int x, int y, int w, int h);
  // Absolute pointer move; x and y are normalised to the display (0 to 1, clamped).
  void Move(double x, double y);
  // The last normalised pointer position.
  std::pair<double, double> Pos();
  // Browser button numbers: 0 left, 1 middle, 2 right, 3 back, 4 forward; others are ignored.
  // A release of a button this injector does not hold is ignored.
  void Button(int b, bool down);
  // Wheel units (120 per notch): positive dy scrolls up, positive dx to the right. Each is
  // clamped to ±kMaxWheel.
  void Wheel(int dx, int dy);
  // A browser key code name ("KeyA"); names not in the key map are ignored, and so is the
  // release of a key this injector does not hold.
  void Key(std::string_view code, bool down);
  // Types UTF-8 text as Unicode characters. Text that does not fit the queue is cut after the
  // last whole character that fits (logged once per injector).
  void Text(std::string_view s);
  // Releases every key and button this injector holds down. A key or button whose release was
  // dropped (full queue) still counts as held, so a later ReleaseAll or Close lets it go.
  void ReleaseAll();
  // Releases everything, then closes the queue; the worker sends what is queued and ends.
  // (No event takes long: a wheel event makes at most 100 clicks.)
  // Safe to call more than once and from any thread; later operations do nothing visible.
  void Close();

 private:
  explicit Injector(std::unique_ptr<Backend> backend);

  // False when the event was dropped (queue full or closed).
  bool send(const event& ev);
  // Places the queue has left for events that are not releases.
  size_t pressRoom();
  void worker();

  std::unique_ptr<Backend> backend_;

  std::mutex mu_;  // guards the fields up to buttons_
  int x_ = 0, y_ = 0, w_ = 0, h_ = 0;
  double nx_ = 0, ny_ = 0;
  std::set<std::string, std::less<>> keys_;
  std::set<int> buttons_;

  std::mutex qmu_;  // guards the queue and closed_
  std::condition_variable qcv_;
  std::array<event, kQueueSize> queue_;
  size_t qhead_ = 0, qlen_ = 0;
  bool closed_ = false;
  bool textCutLogged_ = false;

  std::thread worker_;
};

}  // namespace input
