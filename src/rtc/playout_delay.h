// The playout-delay RTP header extension: the sender tells the receiver how long it may hold a
// frame before showing it. Ours says "no delay at all" (minimum 0, maximum 0), which makes a
// browser's jitter buffer hand each frame to the decoder and the screen as soon as it is whole.
// GStreamer has no element for it; this one is registered with the stack so that payloaders
// find it by its URI like any other header extension.
#pragma once

#define GST_USE_UNSTABLE_API 1

#include <gst/rtp/gstrtphdrext.h>

#include <cstddef>
#include <cstdint>

#include "rtc/sdp.h"

namespace rtc {

using sdp::kPlayoutDelayUri;
inline constexpr size_t kPlayoutDelaySize = 3;  // 12 bits minimum, 12 bits maximum, in 10 ms units

// Registers the extension's element (once; after gst_init). False when it cannot be.
bool RegisterPlayoutDelay();

// A new extension element (the caller holds its one reference), or null when it cannot be made.
GstRTPHeaderExtension* NewPlayoutDelay();

// The payload for a delay range in milliseconds (each clamped to 0 .. 40950, in 10 ms steps).
void PlayoutDelayBytes(uint8_t out[kPlayoutDelaySize], int minMs, int maxMs);

}  // namespace rtc
