// A static build carries its GStreamer plugins: exactly those that the pipeline and webrtcbin
// need (queues and capsfilter, appsrc, the H.264 payloader and RTP storage, the RTP session
// manager, ICE, DTLS, SRTP, SCTP and webrtcbin itself), and for the computer's sound Opus and the
// WASAPI source (with the converter and resampler) when the dependency chain provides them.
#include <gst/gst.h>

#include "rtc/plugins.h"

extern "C" {
GST_PLUGIN_STATIC_DECLARE(coreelements);
GST_PLUGIN_STATIC_DECLARE(app);
GST_PLUGIN_STATIC_DECLARE(rtp);
GST_PLUGIN_STATIC_DECLARE(rtpmanager);
GST_PLUGIN_STATIC_DECLARE(nice);
GST_PLUGIN_STATIC_DECLARE(dtls);
GST_PLUGIN_STATIC_DECLARE(srtp);
GST_PLUGIN_STATIC_DECLARE(sctp);
GST_PLUGIN_STATIC_DECLARE(webrtc);
#ifdef KV_GST_OPUS
GST_PLUGIN_STATIC_DECLARE(opus);
#endif
#ifdef KV_GST_WASAPI
GST_PLUGIN_STATIC_DECLARE(wasapi);
#endif
#ifdef KV_GST_AUDIOCONVERT
GST_PLUGIN_STATIC_DECLARE(audioconvert);
#endif
#ifdef KV_GST_AUDIORESAMPLE
GST_PLUGIN_STATIC_DECLARE(audioresample);
#endif
}

namespace rtc {

void RegisterStaticPlugins() {
  GST_PLUGIN_STATIC_REGISTER(coreelements);
  GST_PLUGIN_STATIC_REGISTER(app);
  GST_PLUGIN_STATIC_REGISTER(rtp);
  GST_PLUGIN_STATIC_REGISTER(rtpmanager);
  GST_PLUGIN_STATIC_REGISTER(nice);
  GST_PLUGIN_STATIC_REGISTER(dtls);
  GST_PLUGIN_STATIC_REGISTER(srtp);
  GST_PLUGIN_STATIC_REGISTER(sctp);
  GST_PLUGIN_STATIC_REGISTER(webrtc);
#ifdef KV_GST_OPUS
  GST_PLUGIN_STATIC_REGISTER(opus);
#endif
#ifdef KV_GST_WASAPI
  GST_PLUGIN_STATIC_REGISTER(wasapi);
#endif
#ifdef KV_GST_AUDIOCONVERT
  GST_PLUGIN_STATIC_REGISTER(audioconvert);
#endif
#ifdef KV_GST_AUDIORESAMPLE
  GST_PLUGIN_STATIC_REGISTER(audioresample);
#endif
}

}  // namespace rtc
