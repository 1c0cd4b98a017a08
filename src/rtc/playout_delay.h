// The playout-delay RTP header extension: the sender tells the receiver how long it may hold a
// frame before showing it. Ours says "no delay at all" (minimum 0, maximum 0), which makes a
// browser's jitter buffer hand each frame to the decoder and the screen as soon as it is whole.
// While the viewer listens to the computer's sound, it says "as long as you need" instead, so
// that the browser may hold a picture until the sound played with it is heard (lip sync).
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

// The longest wait offered while lip sync is on: a browser's own default bound, so that the
// browser does what it would do without the extension.
inline constexpr int kLipSyncMaxDelayMs = 10000;

// Switches what the element writes from its next packet on: no delay (the start), or up to
// kLipSyncMaxDelayMs. Safe from any thread.
void SetLipSync(GstRTPHeaderExtension* ext, bool on);

// The payload for a delay range in milliseconds (each clamped to 0 .. 40950, in 10 ms steps).
void PlayoutDelayBytes(uint8_t out[kPlayoutDelaySize], int minMs, int maxMs);

}  // namespace rtc
