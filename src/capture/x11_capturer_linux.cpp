// Screen capture on X11: one display per XRandR monitor, pixels through MIT-SHM, and the DAMAGE
// extension so that a still screen costs no copy. A thread of the capturer's own, on a connection
// of its own, reads the damage as it arrives: Next returns as soon as the screen changed, and on
// a screen that changes at a steady pace it waits for the next change when the last one is
// already old (WaitForNextChange), so that the picture taken is the newest there is.
#include "capture/capture.h"
#include "capture/x11.h"
#include "x11/connection.h"
#include "x11/wakeup.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

// Xlib's Status macro would shadow base::Status.
#undef Status

namespace capture {
namespace {

using XDisplay = ::Display;

base::Error XError(XDisplay* d, const char* step, int code) {
  char text[128] = "";
  XGetErrorText(d, code, text, sizeof text);
  return base::Errorf("%s: X error %d (%s)", step, code, text);
}

base::Error OpenDisplayError(const std::string& name) {
  return base::Errorf("cannot open X display \"%s\"", XDisplayName(name.empty() ? nullptr : name.c_str()));
}

// The monitors of the screen clipped to it, in the server's order, with Primary by the origin
// rule. A server without monitors (no RandR 1.5) has one display: the whole screen.
std::vector<Display> monitors(XDisplay* d) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes ra{};
  XGetWindowAttributes(d, root, &ra);
  std::vector<Display> out;
  int ev = 0, err = 0, major = 0, minor = 0;
  if (XRRQueryExtension(d, &ev, &err) && XRRQueryVersion(d, &major, &minor) && (major > 1 || minor >= 5)) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; i < n; ++i) {
      int x0 = std::max(m[i].x, 0), y0 = std::max(m[i].y, 0);
      int x1 = std::min(m[i].x + m[i].width, ra.width), y1 = std::min(m[i].y + m[i].height, ra.height);
      if (x1 <= x0 || y1 <= y0) continue;
      char* name = XGetAtomName(d, m[i].name);
      out.push_back(Display{name ? name : "", x0, y0, x1 - x0, y1 - y0, IsPrimary(x0, y0)});
      if (name) XFree(name);
    }
    if (m) XRRFreeMonitors(m);
  }
  if (out.empty()) out.push_back(Display{"screen", 0, 0, ra.width, ra.height, true});
  return out;
}

class X11Capturer final : public Capturer {
 public:
  X11Capturer(std::string xdisplay, const Display& d) : xdisplay_(std::move(xdisplay)), name_(d.Name) {
    bounds_ = Rect{d.X, d.Y, d.W, d.H};
  }
  ~X11Capturer() override { Close(); }

  // Opens its own connection and prepares the shared-memory image, the damage tracking and the
  // frame buffer.
  base::Status Init() {
    conn_ = ::x11::Connection::Open(xdisplay_);
    if (!conn_) return base::Fail(OpenDisplayError(xdisplay_));
    XDisplay* d = conn_->Get();
    root_ = DefaultRootWindow(d);
    int err = 0;
    if (!XShmQueryExtension(d)) return base::Fail("the X server has no MIT-SHM extension");
    if (!XDamageQueryExtension(d, &damageEvent_, &err)) return base::Fail("the X server has no DAMAGE extension");
    int fixesEvent = 0, fixesMajor = 0, fixesMinor = 0;
    if (!XFixesQueryExtension(d, &fixesEvent, &err) || !XFixesQueryVersion(d, &fixesMajor, &fixesMinor) ||
        fixesMajor < 2)
      return base::Fail("the X server has no XFIXES 2 extension");
    if (!XRRQueryExtension(d, &randrEvent_, &err)) return base::Fail("the X server has no RANDR extension");

    XWindowAttributes ra{};
    XGetWindowAttributes(d, root_, &ra);
    rootW_ = ra.width;
    rootH_ = ra.height;

    Visual* visual = DefaultVisual(d, DefaultScreen(d));
    img_ = XShmCreateImage(d, visual, DefaultDepth(d, DefaultScreen(d)), ZPixmap, nullptr, &shm_, bounds_.W,
                           bounds_.H);
    if (!img_) return base::Fail("XShmCreateImage failed");
    if (img_->bits_per_pixel != 32 || img_->byte_order != LSBFirst || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff)
      return base::Fail(base::Errorf("unsupported X pixel format (depth %d, %d bits per pixel)", img_->depth,
                                     img_->bits_per_pixel));
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img_->bytes_per_line) * img_->height, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return base::Fail(base::Error::Posix(errno).Wrap("shmget"));
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = nullptr;
      int e = errno;
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      return base::Fail(base::Error::Posix(e).Wrap("shmat"));
    }
    img_->data = shm_.shmaddr;
    shm_.readOnly = False;
    attached_ = XShmAttach(d, &shm_);
    int code = conn_->TakeError();
    // Marked for removal now: the segment goes away once both sides have detached.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached_ || code) {
      attached_ = false;
      return base::Fail(XError(d, "XShmAttach", code));
    }

    // The damage and the screen's changes are read on a connection of their own, by the watcher.
    watch_ = ::x11::Connection::Open(xdisplay_);
    if (!watch_) return base::Fail(OpenDisplayError(xdisplay_));
    XDisplay* w = watch_->Get();
    int wMajor = 0, wMinor = 0;
    if (!XDamageQueryExtension(w, &damageEvent_, &err) || !XFixesQueryVersion(w, &wMajor, &wMinor) ||
        !XRRQueryExtension(w, &randrEvent_, &err))
      return base::Fail("the X server's extensions differ between two connections");
    damage_ = XDamageCreate(w, root_, XDamageReportNonEmpty);
    region_ = XFixesCreateRegion(w, nullptr, 0);
    XRRSelectInput(w, root_, RRScreenChangeNotifyMask);
    XSelectInput(w, root_, StructureNotifyMask);
    if (int c = watch_->TakeError()) return base::Fail(XError(w, "XDamageCreate", c));
    // What the damage holds from before this point is in the whole picture the first Next takes.
    while (XPending(w) > 0) {
      XEvent ev;
      XNextEvent(w, &ev);
      if (ev.type == damageEvent_ + XDamageNotify) XDamageSubtract(w, damage_, None, None);
    }
    if (auto st = wake_.Open(); !st) return base::Fail(st.error().Wrap("capture wake-up"));

    frame_.Width = bounds_.W;
    frame_.Height = bounds_.H;
    frame_.Stride = bounds_.W * 4;
    frame_.Pix.assign(static_cast<size_t>(frame_.Stride) * frame_.Height, 0);
    dirty_ = true;  // the first Next hands out the whole current picture
    dirtyTop_ = 0;
    dirtyBottom_ = bounds_.H;
    watcher_ = std::thread([this] { watch(); });
    return {};
  }

  base::Result<bool> Next(std::chrono::nanoseconds timeout) override {
    if (!conn_) return base::Fail("the capturer is closed");
    if (lost_) return base::Fail(ErrAccessLost);
    using clock = std::chrono::steady_clock;
    // Bounded so that the deadline cannot overflow; a day is as good as forever here.
    timeout = std::clamp<std::chrono::nanoseconds>(timeout, std::chrono::nanoseconds::zero(), std::chrono::hours(24));
    const auto deadline = clock::now() + timeout;
    int top = 0, rows = 0;
    {
      std::unique_lock lock(mu_);
      for (;;) {
        // A changed monitor, or a lost X server (the user logged out), ends this capture.
        if (watchLost_ || conn_->Lost()) return accessLost();
        if (configChanged_) {
          configChanged_ = false;
          lock.unlock();
          const bool changed = geometryChanged(conn_->Get());
          lock.lock();
          if (changed) return accessLost();
          continue;
        }
        if (dirty_) break;
        if (!cv_.wait_until(lock, deadline, [&] { return dirty_ || configChanged_ || watchLost_; })) return false;
      }
      // The screen changes at a steady pace and the last change is old: the next one is due.
      const auto now = clock::now();
      const auto wait = WaitForNextChange(std::vector<std::chrono::nanoseconds>(gaps_.begin(), gaps_.end()),
                                          now - lastChange_);
      if (wait > std::chrono::nanoseconds::zero()) {
        const uint64_t seen = changes_;
        cv_.wait_until(lock, std::min(deadline, now + wait),
                       [&] { return changes_ != seen || configChanged_ || watchLost_; });
        if (watchLost_) return accessLost();
      }
      // Only the rows that changed since the last image: the others already hold what the
      // screen shows.
      top = dirtyTop_;
      rows = dirtyBottom_ - dirtyTop_;
      dirty_ = false;
      dirtyTop_ = bounds_.H;
      dirtyBottom_ = 0;
    }
    XDisplay* d = conn_->Get();
    if (rows <= 0) return false;
    if (!grabRows(d, top, rows)) {
      int code = conn_->TakeError();
      if (conn_->Lost() || geometryChanged(d)) return accessLost();
      return base::Fail(XError(d, "XShmGetImage", code));
    }
    copyOut(top, rows);
    return true;
  }

  const capture::Frame& Frame() const override { return frame_; }
  Rect Bounds() const override { return bounds_; }
  const std::string& Name() const override { return name_; }
  bool Rotated() const override { return false; }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (watcher_.joinable()) {
      stopping_ = true;
      wake_.Signal();
      watcher_.join();
    }
    if (XDisplay* w = watch_ ? watch_->Get() : nullptr; w && !watch_->Lost()) {
      if (damage_) XDamageDestroy(w, damage_);
      if (region_) XFixesDestroyRegion(w, region_);
      XSync(w, False);
    }
    watch_.reset();
    XDisplay* d = conn_ ? conn_->Get() : nullptr;
    if (d && !conn_->Lost()) {
      if (attached_) XShmDetach(d, &shm_);
      XSync(d, False);
    }
    if (img_) {
      img_->data = nullptr;  // the shared segment is not Xlib's to free
      XDestroyImage(img_);
      img_ = nullptr;
    }
    if (shm_.shmaddr) shmdt(shm_.shmaddr);
    shm_.shmaddr = nullptr;
    damage_ = 0;
    region_ = 0;
    attached_ = false;
    conn_.reset();
  }

 private:
  base::Result<bool> accessLost() {
    lost_ = true;
    return base::Fail(ErrAccessLost);
  }

  // The watcher: reads the damage and the screen's changes as they arrive on its connection,
  // until Close. Rows of this monitor that changed are marked for the next Next, with the time.
  void watch() {
    XDisplay* w = watch_->Get();
    while (!stopping_) {
      int top = bounds_.H, bottom = 0;
      bool config = false;
      while (!watch_->Lost() && XPending(w) > 0) {
        XEvent ev;
        XNextEvent(w, &ev);
        if (ev.type == damageEvent_ + XDamageNotify) {
          // Take the damage collected so far; a later change raises a new event.
          XDamageSubtract(w, damage_, None, region_);
          damagedRows(w, top, bottom);
        } else if (ev.type == randrEvent_ + RRScreenChangeNotify || ev.type == ConfigureNotify) {
          XRRUpdateConfiguration(&ev);
          config = true;
        }
      }
      const bool gone = watch_->Lost();
      if (gone || config || top < bottom) {
        const auto now = std::chrono::steady_clock::now();
        {
          std::lock_guard lock(mu_);
          watchLost_ = watchLost_ || gone;
          configChanged_ = configChanged_ || config;
          if (top < bottom) {
            dirty_ = true;
            dirtyTop_ = std::min(dirtyTop_, top);
            dirtyBottom_ = std::max(dirtyBottom_, bottom);
            if (changes_ > 0) {
              gaps_.push_back(now - lastChange_);
              if (gaps_.size() > kSteadyGaps) gaps_.pop_front();
            }
            lastChange_ = now;
            ++changes_;
          }
        }
        cv_.notify_all();
      }
      if (gone) return;
      if (!wake_.Wait(w)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Widens [top, bottom) by the rows of this monitor that the damage just taken touches.
  void damagedRows(XDisplay* w, int& top, int& bottom) {
    int n = 0;
    XRectangle* r = XFixesFetchRegion(w, region_, &n);
    for (int i = 0; i < n; ++i) {
      const bool hit = r[i].x < bounds_.X + bounds_.W && bounds_.X < r[i].x + r[i].width &&
                       r[i].y < bounds_.Y + bounds_.H && bounds_.Y < r[i].y + r[i].height;
      if (!hit) continue;
      top = std::min(top, std::max(0, r[i].y - bounds_.Y));
      bottom = std::max(bottom, std::min(bounds_.H, r[i].y + r[i].height - bounds_.Y));
    }
    if (r) XFree(r);
  }

  // Rows top .. top + rows - 1 of the monitor into the shared image, at their place in it.
  bool grabRows(XDisplay* d, int top, int rows) {
    if (top <= 0 && rows >= bounds_.H) return XShmGetImage(d, root_, img_, bounds_.X, bounds_.Y, AllPlanes);
    // A header for the band over the same shared memory: the server writes at the band's offset.
    XImage band = *img_;
    band.height = rows;
    band.data = img_->data + static_cast<size_t>(top) * img_->bytes_per_line;
    return XShmGetImage(d, root_, &band, bounds_.X, bounds_.Y + top, AllPlanes);
  }

  // True when the screen changed size or this monitor moved, changed size or went away.
  bool geometryChanged(XDisplay* d) {
    XWindowAttributes ra{};
    XGetWindowAttributes(d, root_, &ra);
    if (ra.width != rootW_ || ra.height != rootH_) return true;
    for (const Display& m : monitors(d))
      if (m.Name == name_) return Rect{m.X, m.Y, m.W, m.H} != bounds_;
    return true;
  }

  // Rows of the shared image into Pix; X leaves the fourth byte undefined, the frame has it opaque.
  void copyOut(int top, int rows) {
    const size_t w = static_cast<size_t>(frame_.Width);
    for (int y = top; y < top + rows; ++y) {
      const auto* src = reinterpret_cast<const uint8_t*>(img_->data) + static_cast<size_t>(y) * img_->bytes_per_line;
      uint8_t* dst = frame_.Pix.data() + static_cast<size_t>(y) * frame_.Stride;
      size_t x = 0;
#if defined(__SSE2__)
      const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
      for (; x + 4 <= w; x += 4) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x * 4), _mm_or_si128(px, opaque));
      }
#endif
      for (; x < w; ++x) {
        uint32_t px;
        std::memcpy(&px, src + x * 4, 4);
        px |= 0xff000000u;
        std::memcpy(dst + x * 4, &px, 4);
      }
    }
  }

  std::string xdisplay_;
  std::string name_;
  Rect bounds_;
  capture::Frame frame_;
  std::unique_ptr<::x11::Connection> conn_;   // Next's: the pictures
  std::unique_ptr<::x11::Connection> watch_;  // the watcher's: damage and screen changes
  ::x11::Wakeup wake_;
  std::thread watcher_;
  std::atomic<bool> stopping_{false};
  Window root_ = 0;
  int rootW_ = 0, rootH_ = 0;
  int damageEvent_ = 0, randrEvent_ = 0;
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
  bool attached_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  std::mutex mu_;  // guards what the watcher tells Next, below
  std::condition_variable cv_;
  bool dirty_ = false;
  int dirtyTop_ = 0, dirtyBottom_ = 0;  // rows [top, bottom) of the monitor changed since the last image
  bool configChanged_ = false;
  bool watchLost_ = false;
  uint64_t changes_ = 0;  // changes seen so far
  std::chrono::steady_clock::time_point lastChange_{};
  std::deque<std::chrono::nanoseconds> gaps_;  // between the last changes, oldest first
  bool lost_ = false;  // Next's own
  std::atomic<bool> closed_{false};
};

}  // namespace

namespace x11 {

base::Result<std::vector<Display>> List(const std::string& xdisplay) {
  auto c = ::x11::Connection::Open(xdisplay);
  if (!c) return base::Fail(OpenDisplayError(xdisplay));
  std::vector<Display> out = monitors(c->Get());
  SortPrimaryFirst(out);
  return out;
}

base::Result<std::unique_ptr<Capturer>> Open(const std::string& xdisplay, const std::string& name) {
  std::vector<Display> candidates;
  {
    auto c = ::x11::Connection::Open(xdisplay);
    if (!c) return base::Fail(OpenDisplayError(xdisplay));
    candidates = monitors(c->Get());
  }
  return OpenBest(candidates, name, [&](size_t i) -> base::Result<std::unique_ptr<Capturer>> {
    auto cap = std::make_unique<X11Capturer>(xdisplay, candidates[i]);
    if (auto st = cap->Init(); !st) {
      cap->Close();
      return base::Fail(st.error());
    }
    return std::unique_ptr<Capturer>(std::move(cap));
  });
}

}  // namespace x11


}  // namespace capture
