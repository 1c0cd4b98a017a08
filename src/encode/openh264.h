// OpenH264's software encoder (openh264.cpp): New on Linux, and on Windows the fallback when
// Media Foundation's software encoder cannot be created.
#pragma once

#include <memory>

#include "base/errors.h"
#include "encode/encoder.h"

namespace encode {

// The encoder's Name().
inline constexpr const char* kOpenH264Name = "OpenH264 software";

// New's contract without a hardware path.
base::Result<std::unique_ptr<Encoder>> newOpenH264(int width, int height, int fps, int bitrate, bool high,
                                                   int quality);

// How many threads (and as many slices, which the threads encode side by side) OpenH264 uses for
// a picture of this size on a computer with cpus logical processors: one up to 1080p, where a
// single thread keeps up and a single slice compresses best; above it one per processor, at
// most four.
int openh264Threads(int width, int height, unsigned cpus);

// Windows: the encoder to use when Media Foundation's software H.264 encoder cannot be created
// (Windows N editions without the Media Feature Pack, Wine); why is that failure. The first call
// of a process logs it.
base::Result<std::unique_ptr<Encoder>> softwareFallback(int width, int height, int fps, int bitrate, bool high,
                                                        int quality, const base::Error& why);

}  // namespace encode
