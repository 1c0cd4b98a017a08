#include "rtc/plugins.h"

namespace rtc {

// GStreamer finds its plugins in the system's plugin folder.
void RegisterStaticPlugins() {}

}  // namespace rtc
