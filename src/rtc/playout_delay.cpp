// The playout-delay header extension element (see playout_delay.h).
#include "rtc/playout_delay.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace rtc {
namespace {

// Adds a GStreamer RTP header extension element whose three bytes tell the receiver the shortest
// and longest delay before showing a frame. Registration has to come before creation, because
// NewPlayoutDelay finds the element by its URI; it therefore registers first itself. After that
// SetLipSync and Write meet only in the atomic maxMs: one thread stores the maximum, and the next
// packet written picks it up, always with a minimum of 0.
struct KvPlayoutDelay {
  GstRTPHeaderExtension parent;
  std::atomic<int> maxMs;  // GObject zero-fills instances: 0, no delay
};

struct KvPlayoutDelayClass {
  GstRTPHeaderExtensionClass parent_class;  // NOLINT(readability-identifier-naming): GObject's name
};

GType kv_playout_delay_get_type();

G_DEFINE_TYPE(KvPlayoutDelay, kv_playout_delay, GST_TYPE_RTP_HEADER_EXTENSION)

GstRTPHeaderExtensionFlags SupportedFlags(GstRTPHeaderExtension*) {
  return static_cast<GstRTPHeaderExtensionFlags>(GST_RTP_HEADER_EXTENSION_ONE_BYTE |
                                                 GST_RTP_HEADER_EXTENSION_TWO_BYTE);
}

gsize MaxSize(GstRTPHeaderExtension*, const GstBuffer*) { return kPlayoutDelaySize; }

gssize Write(GstRTPHeaderExtension* ext, const GstBuffer*, GstRTPHeaderExtensionFlags, GstBuffer*, guint8* data,
             gsize size) {
  if (data == nullptr || size < kPlayoutDelaySize) return -1;
  // Relaxed order is enough, since maxMs stands alone and no other data is published along with
  // it.
  PlayoutDelayBytes(data, 0, reinterpret_cast<KvPlayoutDelay*>(ext)->maxMs.load(std::memory_order_relaxed));
  return static_cast<gssize>(kPlayoutDelaySize);
}

// Receiving it changes nothing here; a well-formed one is accepted.
gboolean Read(GstRTPHeaderExtension*, GstRTPHeaderExtensionFlags, const guint8* data, gsize size, GstBuffer*) {
  return data != nullptr && size >= kPlayoutDelaySize;
}

void kv_playout_delay_class_init(KvPlayoutDelayClass* klass) {
  auto* ext = GST_RTP_HEADER_EXTENSION_CLASS(klass);
  ext->get_supported_flags = SupportedFlags;
  ext->get_max_size = MaxSize;
  ext->write = Write;
  ext->read = Read;
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "Playout delay",
                                        GST_RTP_HDREXT_ELEMENT_CLASS,
                                        "Asks the receiver to show frames without delay, or to keep them in sync with the sound", "Kestrelvane");
  gst_rtp_header_extension_class_set_uri(ext, kPlayoutDelayUri);
}

void kv_playout_delay_init(KvPlayoutDelay*) {}

}  // namespace

bool RegisterPlayoutDelay() {
  static bool ok = false;
  static std::once_flag once;
  // Concurrent first callers wait here until the one registration is done. Its result is kept, so
  // a failure is reported again on later calls and not retried.
  std::call_once(once, [] {
    ok = gst_element_register(nullptr, "kvplayoutdelay", GST_RANK_MARGINAL, kv_playout_delay_get_type());
  });
  return ok;
}

GstRTPHeaderExtension* NewPlayoutDelay() {
  if (!RegisterPlayoutDelay()) return nullptr;
  GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(kPlayoutDelayUri);
  // A new element may come floating or not: either way the caller gets exactly one reference.
  if (ext && g_object_is_floating(ext)) gst_object_ref_sink(ext);
  return ext;
}

void SetLipSync(GstRTPHeaderExtension* ext, bool on) {
  // The type check must precede the cast below, which would otherwise write maxMs into an element
  // of another type.
  if (ext == nullptr || !G_TYPE_CHECK_INSTANCE_TYPE(ext, kv_playout_delay_get_type())) return;
  reinterpret_cast<KvPlayoutDelay*>(ext)->maxMs.store(on ? kLipSyncMaxDelayMs : 0, std::memory_order_relaxed);
}

void PlayoutDelayBytes(uint8_t out[kPlayoutDelaySize], int minMs, int maxMs) {
  // Clamping to 40950 makes the largest unit count 4095, which just fits 12 bits. Division rounds
  // down, so 15 ms becomes 1 unit.
  const auto units = [](int ms) { return static_cast<unsigned>(std::clamp(ms, 0, 40950) / 10); };
  const unsigned lo = units(minMs), hi = units(maxMs);
  out[0] = static_cast<uint8_t>(lo >> 4);
  // The middle byte is shared: the low four bits of the minimum, then the high four of the
  // maximum. For 0 and 10000 ms, hi is 1000 (0x3E8) and the bytes are 00 03 E8.
  out[1] = static_cast<uint8_t>((lo & 0xf) << 4 | hi >> 8);
  out[2] = static_cast<uint8_t>(hi & 0xff);
}

}  // namespace rtc
