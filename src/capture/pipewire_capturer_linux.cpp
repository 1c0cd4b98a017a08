// Capture on Wayland desktops: a monitor's PipeWire stream from the portal's screen cast,
// read through GStreamer (pipewiresrc negotiates DMA-BUF or shared memory with the compositor
// and hands out mapped buffers), converted to BGRx and pulled from an app sink. The compositor
// sends a frame only when the screen changed, so Next waits on the sink.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <unistd.h>

#include <atomic>

#include "base/log.h"
#include "capture/capture.h"
#include "capture/portal.h"
#include "capture/wayland.h"

namespace capture {
namespace {

class pipewireCapturer final : public Capturer {
 public:
  pipewireCapturer(std::shared_ptr<portal::Session> s, portal::Stream st) : session_(std::move(s)), stream_(st) {
    name_ = stream_.Where.Name + " (Wayland portal, PipeWire)";
  }
  ~pipewireCapturer() override { Close(); }

  base::Status open() {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) return base::Fail("GStreamer: " + std::string(err ? err->message : "?"));
    const int fd = session_->DupRemote();
    if (fd < 0) return base::Fail("the screen cast has no PipeWire connection");
    // The source owns the descriptor from here on.
    const std::string desc = "pipewiresrc name=src always-copy=true fd=" + std::to_string(fd) +
                             " path=" + std::to_string(stream_.Node) +
                             " ! videoconvert ! video/x-raw,format=BGRx ! appsink name=sink max-buffers=1 drop=true sync=false";
    pipe_ = gst_parse_launch(desc.c_str(), &err);
    if (!pipe_ || err) {
      std::string m = err ? err->message : "cannot build the pipeline";
      if (err) g_error_free(err);
      if (!pipe_) ::close(fd);
      return base::Fail("GStreamer: " + m);
    }
    sink_ = gst_bin_get_by_name(GST_BIN(pipe_), "sink");
    if (gst_element_set_state(pipe_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return base::Fail("the PipeWire stream does not start");
    // The first picture fixes the frame's size.
    for (int i = 0; i < 50 && frame_.Width == 0; ++i) {
      auto got = pull(std::chrono::milliseconds(100));
      if (!got) return base::Fail(got.error());
    }
    if (frame_.Width == 0) return base::Fail("the PipeWire stream sends no picture");
    return {};
  }

  base::Result<bool> Next(std::chrono::nanoseconds timeout) override {
    if (!pipe_) return base::Fail("capture closed");
    return pull(timeout);
  }

  const capture::Frame& Frame() const override { return frame_; }
  Rect Bounds() const override {
    return {stream_.Where.X, stream_.Where.Y, frame_.Width ? frame_.Width : stream_.Where.W,
            frame_.Height ? frame_.Height : stream_.Where.H};
  }
  const std::string& Name() const override { return name_; }
  bool Rotated() const override { return false; }

  void Close() override {
    if (pipe_) {
      gst_element_set_state(pipe_, GST_STATE_NULL);
      if (sink_) gst_object_unref(sink_);
      gst_object_unref(pipe_);
      pipe_ = nullptr;
      sink_ = nullptr;
    }
    session_.reset();
  }

 private:
  // Errors and the end of the stream on the pipeline's bus: the stream is gone.
  base::Status checkBus() {
    GstBus* bus = gst_element_get_bus(pipe_);
    base::Status st;
    while (GstMessage* m = gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError* e = nullptr;
        gst_message_parse_error(m, &e, nullptr);
        base::Logf("screen cast: %s", e ? e->message : "stream error");
        if (e) g_error_free(e);
      }
      gst_message_unref(m);
      st = base::Fail(ErrAccessLost);
    }
    gst_object_unref(bus);
    return st;
  }

  base::Result<bool> pull(std::chrono::nanoseconds timeout) {
    if (auto st = checkBus(); !st) return base::Fail(st.error());
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), static_cast<GstClockTime>(
                                                                              std::max<int64_t>(timeout.count(), 0)));
    if (!sample) {
      if (gst_app_sink_is_eos(GST_APP_SINK(sink_))) return base::Fail(ErrAccessLost);
      return false;
    }
    GstVideoInfo info;
    const bool ok = gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstVideoFrame vf;
    if (!ok || !buf || !gst_video_frame_map(&vf, &info, buf, GST_MAP_READ)) {
      gst_sample_unref(sample);
      return base::Fail("screen cast: a picture that cannot be read");
    }
    const int w = GST_VIDEO_FRAME_WIDTH(&vf), h = GST_VIDEO_FRAME_HEIGHT(&vf);
    base::Result<bool> out = true;
    if (frame_.Width == 0) {
      frame_.Width = w;
      frame_.Height = h;
      frame_.Stride = w * 4;
      frame_.Pix.assign(static_cast<size_t>(frame_.Stride) * h, 0);
    }
    if (w != frame_.Width || h != frame_.Height) {
      out = base::Fail(ErrAccessLost);  // the monitor changed size
    } else {
      CopyRows(frame_.Pix.data(), static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0)), w, h,
               static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0)));
    }
    gst_video_frame_unmap(&vf);
    gst_sample_unref(sample);
    return out;
  }

  std::shared_ptr<portal::Session> session_;
  portal::Stream stream_;
  std::string name_;
  GstElement* pipe_ = nullptr;
  GstElement* sink_ = nullptr;
  capture::Frame frame_;
};

}  // namespace

namespace wayland {

namespace {
// The portal failed for a reason other than a refusal, and the compositor's screencopy serves.
std::atomic<bool> viaScreencopy{false};
}  // namespace

base::Result<std::vector<Display>> List() {
  if (viaScreencopy) return ScreencopyList();
  return portal::LastDisplays();
}

base::Result<std::unique_ptr<Capturer>> Open(const std::string& name) {
  if (viaScreencopy) return ScreencopyOpen(name);
  auto s = portal::Shared();
  if (!s && !base::Is(s.error(), portal::ErrRefused)) {
    // A refusal stands; a portal that cannot cast here (none running, or xdg-desktop-portal-wlr
    // 0.7 without a GPU) leaves wlroots' own screencopy, which needs no question.
    auto c = ScreencopyOpen(name);
    if (!c) return base::Fail(base::Error::Join({s.error().Wrap("portal"), c.error().Wrap("screencopy")}));
    base::Logf("screen cast: the portal cannot cast here (%s); capturing through the compositor's screencopy",
               s.error().Message().c_str());
    viaScreencopy = true;
    return c;
  }
  if (!s) return base::Fail(s.error());
  std::vector<Display> candidates;
  for (const auto& st : (*s)->Streams()) candidates.push_back(st.Where);
  return OpenBest(candidates, name, [&](size_t i) -> base::Result<std::unique_ptr<Capturer>> {
    auto c = std::make_unique<pipewireCapturer>(*s, (*s)->Streams()[i]);
    if (auto st = c->open(); !st) {
      c->Close();
      return base::Fail(st.error());
    }
    return std::unique_ptr<Capturer>(std::move(c));
  });
}

}  // namespace wayland
}  // namespace capture
