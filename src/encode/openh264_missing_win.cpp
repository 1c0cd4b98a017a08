// A Windows build without OpenH264 (no dependency chain given to CMake) has no fallback encoder.
#include "encode/openh264.h"

namespace encode {

base::Result<std::unique_ptr<Encoder>> newOpenH264(int, int, int, int, bool, int) {
  return base::Fail("OpenH264 is not part of this build");
}

}  // namespace encode
