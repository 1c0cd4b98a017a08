// The Linux encoder is OpenH264's.
#include <mutex>

#include "base/log.h"
#include "encode/openh264.h"

namespace encode {

base::Result<std::unique_ptr<Encoder>> New(int width, int height, int fps, int bitrate, bool high, bool hardware,
                                           int quality) {
  // There is no hardware path on Linux: the flag is accepted, and said once to be of no use.
  if (hardware) {
    static std::once_flag noted;
    std::call_once(noted, [] {
      base::Logf("encoder: hardware H.264 encoders are not supported on Linux; using the software encoder");
    });
  }
  return newOpenH264(width, height, fps, bitrate, high, quality);
}

}  // namespace encode
