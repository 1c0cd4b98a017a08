// The computer's sound in the Windows executable's GStreamer: the capture pipeline the audio
// sender builds (WASAPI loopback, conversion, Opus) is made from the plugins linked into the
// executable, and starting it either gives sound or fails with an error message, never hangs.
// Wine has no real loopback endpoint; a real machine is in docs/windows-verify/audio.md.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "audio/audio.h"
#include "rtc/gstreamer.h"

namespace {

TEST(AudioCaptureWindows, ThePipelineBuildsAndTheLoopbackSourceOpensOrFailsCleanly) {
  rtc::InitGstreamer();
  const audio::Capture c = audio::DefaultCapture();
  // The device's own format (often 32-bit float, any rate) needs converting to the encoder's.
  for (const char* name : {c.element.c_str(), "audioconvert", "audioresample", "opusenc", "rtpopuspay"}) {
    GstElementFactory* f = gst_element_factory_find(name);
    EXPECT_NE(f, nullptr) << name << " is not linked into the executable";
    if (f) gst_object_unref(f);
  }

  GstElement* pipe = gst_pipeline_new("sound");
  GstElement* src = gst_element_factory_make(c.element.c_str(), nullptr);
  GstElement* conv = gst_element_factory_make("audioconvert", nullptr);
  GstElement* res = gst_element_factory_make("audioresample", nullptr);
  GstElement* enc = gst_element_factory_make("opusenc", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  ASSERT_TRUE(pipe && src && conv && res && enc && sink);
  for (const auto& [k, v] : c.props) gst_util_set_object_arg(G_OBJECT(src), k.c_str(), v.c_str());
  gst_bin_add_many(GST_BIN(pipe), src, conv, res, enc, sink, nullptr);
  ASSERT_TRUE(gst_element_link_many(src, conv, res, enc, sink, nullptr));

  gst_element_set_state(pipe, GST_STATE_PLAYING);
  // Either sound flows (a buffer reaches the sink: the state change completes) or the source
  // says why it cannot open; both within seconds.
  GstBus* bus = gst_element_get_bus(pipe);
  GstMessage* m = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                             static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_ASYNC_DONE));
  ASSERT_NE(m, nullptr) << "neither sound nor an error within 10 s";
  if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gst_message_parse_error(m, &e, nullptr);
    EXPECT_NE(e, nullptr);
    if (e) {
      std::printf("loopback capture failed cleanly: %s\n", e->message);
      g_error_free(e);
    }
  } else {
    std::printf("loopback capture runs\n");
  }
  gst_message_unref(m);
  gst_object_unref(bus);
  EXPECT_EQ(gst_element_set_state(pipe, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  gst_object_unref(pipe);
}

}  // namespace
