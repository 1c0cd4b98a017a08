// GStreamer plugins that are linked into the program (Windows: one static executable) are
// registered here right after gst_init; where plugins are loaded from disk (Linux) this does
// nothing.
#pragma once

namespace rtc {

void RegisterStaticPlugins();

}  // namespace rtc
