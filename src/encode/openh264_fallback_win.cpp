// Windows without Media Foundation's software H.264 encoder encodes with OpenH264, as Linux does.
#include <mutex>
#include <string>

#include "base/log.h"
#include "encode/openh264.h"

namespace encode {

base::Result<std::unique_ptr<Encoder>> softwareFallback(int width, int height, int fps, int bitrate, bool high,
                                                        int quality, const base::Error& why) {
  static std::once_flag once;
  std::call_once(once, [&] {
    base::Logf("encoder: Microsoft's H.264 encoder is not available (%s); encoding with %s", why.Message().c_str(),
               kOpenH264Name);
  });
  auto enc = newOpenH264(width, height, fps, bitrate, high, quality);
  if (!enc) return base::Fail(base::Error::Join({why.Wrap("create H.264 encoder"), enc.error()}));
  return enc;
}

}  // namespace encode
