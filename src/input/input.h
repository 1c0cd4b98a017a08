// Synthetic mouse and keyboard input for one viewer.
//
// An Injector turns a viewer's pointer, wheel, key and text events into system input. Pointer
// positions arrive normalised to the captured display (0 to 1 across and down) and are mapped
// onto the virtual screen; keys arrive as the browser's physical key code names ("KeyA",
// "ArrowUp") and are sent as scan codes. Every operation only queues events (bounded, never
// blocking the caller); one worker thread per injector owns the system side and sends them.
//
// The event record is the 64-bit Windows INPUT record; each platform backend turns it into
// system input (SendInput on Windows, XTest on Linux).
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

// Record types and flags of the Windows INPUT record (MOUSEEVENTF_*, KEYEVENTF_*).
inline constexpr uint32_t kInputMouse = 0;
inline constexpr uint32_t kInputKeyboard = 1;

inline constexpr uint32_t kMouseMove = 0x0001;
inline constexpr uint32_t kMouseLeftDown = 0x0002;
inline constexpr uint32_t kMouseLeftUp = 0x0004;
inline constexpr uint32_t kMouseRightDown = 0x0008;
inline constexpr uint32_t kMouseRightUp = 0x0010;
inline constexpr uint32_t kMouseMiddleDown = 0x0020;
inline constexpr uint32_t kMouseMiddleUp = 0x0040;
inline constexpr uint32_t kMouseXDown = 0x0080;
inline constexpr uint32_t kMouseXUp = 0x0100;
inline constexpr uint32_t kMouseWheel = 0x0800;
inline constexpr uint32_t kMouseHWheel = 0x1000;
inline constexpr uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr uint32_t kMouseAbsolute = 0x8000;

inline constexpr uint32_t kKeyExtended = 0x0001;
inline constexpr uint32_t kKeyUp = 0x0002;
inline constexpr uint32_t kKeyUnicode = 0x0004;
inline constexpr uint32_t kKeyScanCode = 0x0008;

// System metric indices of the virtual screen (GetSystemMetrics' SM_XVIRTUALSCREEN ... SM_CYVIRTUALSCREEN).
inline constexpr int kVirtualX = 76;
inline constexpr int kVirtualY = 77;
inline constexpr int kVirtualWidth = 78;
inline constexpr int kVirtualHeight = 79;

struct mouseInput {
  int32_t dx = 0;
  int32_t dy = 0;
  uint32_t mouseData = 0;
  uint32_t dwFlags = 0;
  uint32_t time = 0;
  uint64_t dwExtraInfo = 0;
};

struct keybdInput {
  uint16_t wVk = 0;
  uint16_t wScan = 0;
  uint32_t dwFlags = 0;
  uint32_t time = 0;
  uint64_t dwExtraInfo = 0;
};

// One input record of 40 bytes, laid out as SendInput takes it on 64-bit Windows.
struct event {
  uint32_t type = kInputMouse;
  union {
    mouseInput mi;
    keybdInput ki;
  };
  event() : mi() {}
};
static_assert(sizeof(mouseInput) == 32 && sizeof(keybdInput) == 24 && sizeof(event) == 40);

// One entry of the key map: a scan code, or a virtual key when vk is not 0.
struct key {
  uint16_t scan = 0;
  uint16_t vk = 0;
  bool extended = false;
};

struct keyEntry {
  std::string_view name;
  key k;
};

// The 105 browser key code names the injector knows, in scan-code order.
std::span<const keyEntry> KeyMap();
// The key of a browser key code name, or nullptr for names not in the map.
const key* LookupKey(std::string_view code);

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
  // Linux: the X display to inject into (empty: DISPLAY). Not used on Windows.
  std::string display;
};

// The platform's backend (SendInput on Windows, XTest on Linux).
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

  // Each returns false when the event was dropped (queue full or closed).
  bool sendMouse(int32_t dx, int32_t dy, uint32_t data, uint32_t flags);
  bool sendKey(const key& k, bool down);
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
