// Linux: the monitor of the default sink, through PulseAudio or PipeWire's Pulse server.
#include "audio/audio.h"

namespace audio {

Capture DefaultCapture() {
  Capture c;
  c.element = "pulsesrc";
  c.props = {
      {"device", "@DEFAULT_MONITOR@"},
      {"client-name", "Kestrelvane"},
      // The pipeline's clock stamps sound and picture alike: the source must not provide its own.
      {"provide-clock", "false"},
      {"buffer-time", "100000"},
      {"latency-time", "10000"},
  };
  c.what = "the default output's monitor (PulseAudio)";
  return c;
}

}  // namespace audio
