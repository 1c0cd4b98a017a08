// Capture on wlroots compositors through their screencopy protocol, where the portal cannot cast
// (xdg-desktop-portal-wlr 0.7 refuses to start without a GPU that offers DMA-BUF). Each Next asks
// the compositor for the next damaged frame into a shared-memory buffer of ours.
#include <sys/mman.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>

#include "base/log.h"
#include "capture/capture.h"
#include "capture/wayland.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"

namespace capture::wayland {

namespace {

// An output proxy with its place on the desktop, which onGeometry and onMode fill in after
// binding.
struct outputInfo {
  wl_output* out = nullptr;
  Display where;
};

// One Wayland connection that captures one output. connect comes first and is enough for displays;
// select then chooses the output and takes the first picture, after which Next can be called
// repeatedly. The listener callbacks run inside the dispatch calls of connect and Next, and leave
// their news in outputs_ and state_.
class screencopyCapturer final : public Capturer {
 public:
  ~screencopyCapturer() override { Close(); }

  // Connects and finds the outputs; the capture starts with select.
  base::Status connect() {
    dpy_ = wl_display_connect(nullptr);
    if (!dpy_) return base::Fail("cannot connect to the Wayland display");
    registry_ = wl_display_get_registry(dpy_);
    // libwayland keeps the pointer to the listener table rather than a copy, so the table must be
    // static. The removal of a global is ignored.
    static const wl_registry_listener rl = {onGlobal, [](void*, wl_registry*, uint32_t) {}};
    wl_registry_add_listener(registry_, &rl, this);
    // The first round trip brings the globals, and onGlobal binds them. The second brings the
    // geometry and mode events of the outputs bound during the first.
    wl_display_roundtrip(dpy_);
    wl_display_roundtrip(dpy_);
    if (!manager_ || !shm_) return base::Fail("the compositor offers no screencopy");
    return {};
  }

  std::vector<Display> displays() const {
    std::vector<Display> out;
    for (const auto& o : outputs_) out.push_back(o.where);
    SortPrimaryFirst(out);
    return out;
  }

  base::Status select(const Display& d) {
    // The display was found on another connection, whose proxies mean nothing here, so the output
    // is recognised by comparing its description.
    for (auto& o : outputs_)
      if (o.where == d) chosen_ = &o;
    if (!chosen_) return base::Fail("no such output");
    name_ = d.Name + " (Wayland screencopy)";
    // The first frame fixes the size.
    for (int i = 0; i < 20 && frame_.Width == 0; ++i) {
      auto got = Next(std::chrono::milliseconds(250));
      if (!got) return base::Fail(got.error());
    }
    if (frame_.Width == 0) return base::Fail("the compositor sends no picture");
    return {};
  }

  // True means a new picture in frame_, false that the time ran out. ErrAccessLost covers a broken
  // connection, a failed frame and a changed size.
  base::Result<bool> Next(std::chrono::nanoseconds timeout) override {
    if (!dpy_ || !chosen_) return base::Fail("capture closed");
    // After a timeout the frame object and state_ are still there, so this call resumes the same
    // request instead of starting over.
    if (!frameObj_) {
      state_ = {};
      // The 1 asks the compositor to draw the pointer into the picture.
      frameObj_ = zwlr_screencopy_manager_v1_capture_output(manager_, 1, chosen_->out);
      static const zwlr_screencopy_frame_v1_listener fl = {onBuffer, onFlags, onReady, onFailed,
                                                          onDamage, onDmabuf, onBufferDone};
      zwlr_screencopy_frame_v1_add_listener(frameObj_, &fl, this);
    }
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!state_.ready && !state_.failed) {
      // From version 3 on the compositor may describe several kinds of buffer and closes the list
      // with buffer_done. Older versions do not send that event, so the buffer event alone has to
      // do. copied keeps the request from being sent twice for one frame.
      if (state_.bufferKnown && !state_.copied && (state_.done || managerVersion_ < 3)) {
        if (auto st = ensureBuffer(); !st) return base::Fail(st.error());
        // copy_with_damage, known from version 2, waits until something changes. The first picture
        // uses the plain copy so that a still screen delivers one too.
        if (managerVersion_ >= 2 && frame_.Width != 0)
          zwlr_screencopy_frame_v1_copy_with_damage(frameObj_, buffer_);
        else
          zwlr_screencopy_frame_v1_copy(frameObj_, buffer_);
        state_.copied = true;
      }
      // Requests are merely buffered until flushed; polling without this could wait for an answer
      // to a question not yet sent.
      wl_display_flush(dpy_);
      // The cast rounds down, so 0.9 ms left becomes 0 and ends the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;  // the frame stays asked for: the next call goes on waiting
      // A nonzero result means events are already queued. They are dispatched first and the state
      // checked again, as they may hold the very event awaited.
      if (wl_display_prepare_read(dpy_) != 0) {
        if (wl_display_dispatch_pending(dpy_) < 0) return base::Fail(ErrAccessLost);
        continue;
      }
      pollfd p{wl_display_get_fd(dpy_), POLLIN, 0};
      // A successful prepare_read must be followed by either a read or a cancel; a timeout or an
      // interrupted poll takes the cancel.
      if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
        if (wl_display_read_events(dpy_) < 0) return base::Fail(ErrAccessLost);
      } else {
        wl_display_cancel_read(dpy_);
      }
      // Reading merely queues the events; it is this dispatch that runs the callbacks changing
      // state_.
      if (wl_display_dispatch_pending(dpy_) < 0) return base::Fail(ErrAccessLost);
    }
    // A frame object serves for one picture, so it goes away on success and failure alike, and the
    // next call asks for a new one.
    zwlr_screencopy_frame_v1_destroy(frameObj_);
    frameObj_ = nullptr;
    if (state_.failed) return base::Fail(ErrAccessLost);
    const int w = static_cast<int>(state_.width), h = static_cast<int>(state_.height);
    // The first picture fixes the size for good: 1920 by 1080 gives a stride of 7680 and 8294400
    // bytes. A later picture of another size ends the capture.
    if (frame_.Width == 0) {
      frame_.Width = w, frame_.Height = h, frame_.Stride = w * 4;
      frame_.Pix.assign(static_cast<size_t>(frame_.Stride) * h, 0);
    } else if (w != frame_.Width || h != frame_.Height) {
      return base::Fail(ErrAccessLost);
    }
    const uint8_t* src = static_cast<const uint8_t*>(data_);
    // The format names describe little-endian words: XRGB lies in memory as B, G, R, X, and XBGR
    // as R, G, B, X. Swapping bytes 0 and 2 brings the latter into the order of the former, so Pix
    // has one layout.
    const bool swap = state_.format == WL_SHM_FORMAT_XBGR8888 || state_.format == WL_SHM_FORMAT_ABGR8888;
    for (int r = 0; r < h; ++r) {
      // For a bottom-up picture of 1080 rows, row 0 is read from row 1079.
      const int sr = (state_.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) ? h - 1 - r : r;
      uint8_t* d = frame_.Pix.data() + static_cast<size_t>(r) * frame_.Stride;
      const uint8_t* s = src + static_cast<size_t>(sr) * state_.stride;
      // Copies the pixels alone, since the compositor's rows may be padded while those of frame_
      // are not.
      std::memcpy(d, s, static_cast<size_t>(w) * 4);
      if (swap)
        for (int x = 0; x < w; ++x) std::swap(d[x * 4], d[x * 4 + 2]);
    }
    return true;
  }

  const capture::Frame& Frame() const override { return frame_; }
  // The position comes from the output, the size from the picture. Without a chosen output the
  // rectangle is empty.
  Rect Bounds() const override {
    return chosen_ ? Rect{chosen_->where.X, chosen_->where.Y, frame_.Width, frame_.Height} : Rect{};
  }
  const std::string& Name() const override { return name_; }
  bool Rotated() const override { return false; }

  void Close() override {
    // dpy_ marks the capturer as open, so a second Close does nothing. The proxies below have to
    // be destroyed before the connection they belong to.
    if (!dpy_) return;
    if (frameObj_) zwlr_screencopy_frame_v1_destroy(frameObj_);
    if (buffer_) wl_buffer_destroy(buffer_);
    if (data_) munmap(data_, size_);
    if (manager_) zwlr_screencopy_manager_v1_destroy(manager_);
    for (auto& o : outputs_) wl_output_destroy(o.out);
    if (shm_) wl_shm_destroy(shm_);
    wl_registry_destroy(registry_);
    wl_display_disconnect(dpy_);
    dpy_ = nullptr;
    frameObj_ = nullptr, buffer_ = nullptr, data_ = nullptr, manager_ = nullptr, shm_ = nullptr;
    outputs_.clear();
    chosen_ = nullptr;
  }

 private:
  // The progress of one frame request, reset when Next creates a new frame object.
  struct frameState {
    uint32_t format = 0, width = 0, height = 0, stride = 0, flags = 0;
    bool bufferKnown = false, done = false, copied = false, ready = false, failed = false;
  };

  // Makes buffer_ and data_ fit the announced frame, and keeps the present ones while nothing
  // about it has changed.
  base::Status ensureBuffer() {
    // What the compositor says about its buffer is checked before any memory is sized by it.
    if (state_.width == 0 || state_.height == 0 || state_.width > 16384 || state_.height > 16384 ||
        state_.stride < state_.width * 4 || state_.stride > state_.width * 4 + 4096)
      return base::Fail("screencopy: an impossible buffer size");
    if (state_.format != WL_SHM_FORMAT_XRGB8888 && state_.format != WL_SHM_FORMAT_ARGB8888 &&
        state_.format != WL_SHM_FORMAT_XBGR8888 && state_.format != WL_SHM_FORMAT_ABGR8888)
      return base::Fail("screencopy: an unsupported pixel format");
    // At the limits above this is 69632 * 16384 = 1140850688 bytes, which still fits the int32_t
    // that the pool takes.
    const size_t need = static_cast<size_t>(state_.stride) * state_.height;
    // The stride needs no comparison of its own: equal total size and equal height imply it.
    if (buffer_ && need == size_ && bufW_ == state_.width && bufH_ == state_.height && bufFormat_ == state_.format)
      return {};
    if (buffer_) wl_buffer_destroy(buffer_), buffer_ = nullptr;
    // Unmapping needs the old size_, so size_ is updated after the new mapping has succeeded.
    if (data_) munmap(data_, size_), data_ = nullptr;
    const int fd = memfd_create("kestrelvane-screencopy", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(need)) != 0) {
      if (fd >= 0) close(fd);
      return base::Fail("screencopy: no shared memory");
    }
    data_ = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data_ == MAP_FAILED) {
      // Close unmaps whatever is not null, so MAP_FAILED must not stay here.
      data_ = nullptr;
      close(fd);
      return base::Fail("screencopy: no shared memory");
    }
    size_ = need, bufW_ = state_.width, bufH_ = state_.height, bufFormat_ = state_.format;
    wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<int32_t>(need));
    buffer_ = wl_shm_pool_create_buffer(pool, 0, static_cast<int32_t>(state_.width), static_cast<int32_t>(state_.height),
                                        static_cast<int32_t>(state_.stride), state_.format);
    // The buffer keeps the pool's memory alive on the compositor's side, and our mapping holds it
    // on this side, so both the pool and the descriptor can go.
    wl_shm_pool_destroy(pool);
    close(fd);
    return {};
  }

  static screencopyCapturer* self(void* d) { return static_cast<screencopyCapturer*>(d); }
  static void onBuffer(void* d, zwlr_screencopy_frame_v1*, uint32_t format, uint32_t w, uint32_t h, uint32_t stride) {
    auto& s = self(d)->state_;
    s.format = format, s.width = w, s.height = h, s.stride = stride, s.bufferKnown = true;
  }
  static void onFlags(void* d, zwlr_screencopy_frame_v1*, uint32_t flags) { self(d)->state_.flags = flags; }
  static void onReady(void* d, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) { self(d)->state_.ready = true; }
  static void onFailed(void* d, zwlr_screencopy_frame_v1*) { self(d)->state_.failed = true; }
  // Nothing is done with the damage, but the entry must exist: libwayland aborts when an event
  // meets a null handler. The same goes for onDmabuf.
  static void onDamage(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t, uint32_t) {}
  static void onDmabuf(void*, zwlr_screencopy_frame_v1*, uint32_t, uint32_t, uint32_t) {}
  static void onBufferDone(void* d, zwlr_screencopy_frame_v1*) { self(d)->state_.done = true; }

  static void onGlobal(void* data, wl_registry* reg, uint32_t name, const char* iface, uint32_t version) {
    auto* c = self(data);
    if (std::strcmp(iface, zwlr_screencopy_manager_v1_interface.name) == 0) {
      // Binding above version 3 could bring events that the listener table has no entry for. Next
      // consults this number to choose its requests.
      c->managerVersion_ = std::min(version, 3u);
      c->manager_ = static_cast<zwlr_screencopy_manager_v1*>(
          wl_registry_bind(reg, name, &zwlr_screencopy_manager_v1_interface, c->managerVersion_));
    } else if (std::strcmp(iface, wl_shm_interface.name) == 0) {
      c->shm_ = static_cast<wl_shm*>(wl_registry_bind(reg, name, &wl_shm_interface, 1));
    } else if (std::strcmp(iface, wl_output_interface.name) == 0) {
      // Version 2 brings the done and scale events, for which the listener below has its two empty
      // entries.
      auto* out = static_cast<wl_output*>(wl_registry_bind(reg, name, &wl_output_interface, std::min(version, 2u)));
      outputInfo o;
      o.out = out;
      // The names follow the order in which the compositor announces its outputs, starting at
      // "monitor 1".
      o.where.Name = "monitor " + std::to_string(c->outputs_.size() + 1);
      c->outputs_.push_back(o);
      static const wl_output_listener ol = {onGeometry, onMode, [](void*, wl_output*) {},
                                            [](void*, wl_output*, int32_t) {}};
      wl_output_add_listener(out, &ol, c);
    }
  }
  // The listeners carry the capturer as their data, so the output an event belongs to is looked up
  // by its proxy.
  outputInfo* find(wl_output* out) {
    for (auto& o : outputs_)
      if (o.out == out) return &o;
    return nullptr;
  }
  static void onGeometry(void* d, wl_output* out, int32_t x, int32_t y, int32_t, int32_t, int32_t, const char*,
                         const char*, int32_t) {
    if (auto* o = self(d)->find(out)) {
      o->where.X = x, o->where.Y = y;
      o->where.Primary = IsPrimary(x, y);
    }
  }
  static void onMode(void* d, wl_output* out, uint32_t flags, int32_t w, int32_t h, int32_t) {
    // An output may list several modes; the current one alone gives the size.
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    if (auto* o = self(d)->find(out)) o->where.W = w, o->where.H = h;
  }

  wl_display* dpy_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  zwlr_screencopy_manager_v1* manager_ = nullptr;
  uint32_t managerVersion_ = 1;
  std::vector<outputInfo> outputs_;
  outputInfo* chosen_ = nullptr;
  // Not null while a frame is asked for, which may span several calls of Next.
  zwlr_screencopy_frame_v1* frameObj_ = nullptr;
  frameState state_;
  wl_buffer* buffer_ = nullptr;
  void* data_ = nullptr;
  size_t size_ = 0;
  uint32_t bufW_ = 0, bufH_ = 0, bufFormat_ = 0;
  std::string name_;
  // A Width of 0 means that no picture has arrived yet; select and Next both rely on it.
  capture::Frame frame_;
};

}  // namespace

base::Result<std::vector<Display>> ScreencopyList() {
  screencopyCapturer c;
  if (auto st = c.connect(); !st) return base::Fail(st.error());
  return c.displays();
}

base::Result<std::unique_ptr<Capturer>> ScreencopyOpen(const std::string& name) {
  std::vector<Display> candidates;
  {
    // The block ends the probe's connection before a capturer opens its own.
    screencopyCapturer probe;
    if (auto st = probe.connect(); !st) return base::Fail(st.error());
    candidates = probe.displays();
  }
  return OpenBest(candidates, name, [&](size_t i) -> base::Result<std::unique_ptr<Capturer>> {
    auto c = std::make_unique<screencopyCapturer>();
    if (auto st = c->connect(); !st) return base::Fail(st.error());
    // select waits for a first picture, so a candidate that delivers none is reported to OpenBest
    // as failed.
    if (auto st = c->select(candidates[i]); !st) {
      c->Close();
      return base::Fail(st.error());
    }
    return std::unique_ptr<Capturer>(std::move(c));
  });
}

}  // namespace capture::wayland
