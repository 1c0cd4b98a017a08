// The Linux encoder is OpenH264's.
#include <mutex>

#include "base/log.h"
#include "encode/openh264.h"

namespace encode {

base::Result<std::unique_ptr<Encoder>> New(const Settings& s) {
  // There is no hardware path on Linux: the flag is accepted, and said once to be of no use.
  if (s.hardware) {
    static std::once_flag noted;
    std::call_once(noted, [] {
      base::Logf("encoder: hardware H.264 encoders are not supported on Linux; using the software encoder");
    });
  }
  return newOpenH264(s.width, s.height, s.fps, s.bitrate, s.high, s.quality);
}

}  // namespace encode
