// Windows: the default render endpoint in loopback, through WASAPI.
#include "audio/audio.h"

namespace audio {

Capture DefaultCapture() {
  Capture c;
  c.element = "wasapisrc";
  c.props = {
      {"loopback", "true"},
      {"low-latency", "true"},
      // The pipeline's clock stamps sound and picture alike: the source must not provide its own.
      {"provide-clock", "false"},
  };
  c.what = "the default output in loopback (WASAPI)";
  return c;
}

}  // namespace audio
