// The Linux encoder is OpenH264's.
#include "encode/openh264.h"

namespace encode {

base::Result<std::unique_ptr<Encoder>> New(int width, int height, int fps, int bitrate, bool high, bool /*hardware*/,
                                           int quality) {
  // There is no hardware path on Linux: the hardware flag only allows one.
  return newOpenH264(width, height, fps, bitrate, high, quality);
}

}  // namespace encode
