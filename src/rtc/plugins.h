// GStreamer plugins that are linked into the program (static GStreamer: the one Windows
// executable) are registered right after gst_init (plugins_static.cpp); where GStreamer loads its
// plugins from disk (Linux, MSYS2) this does nothing (plugins_shared.cpp). CMake picks the file.
#pragma once

namespace rtc {

void RegisterStaticPlugins();

}  // namespace rtc
