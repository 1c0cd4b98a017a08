// The data-channel adapter: webrtcbin's channel signals to the layer's handlers.
#include "rtc/channel.h"

namespace rtc {

// The label is read once here, so Label needs no call into the stack later.
Channel::Channel(GstWebRTCDataChannel* ch, std::shared_ptr<const std::atomic<bool>> connectionClosed)
    : ch_(ch), connectionClosed_(std::move(connectionClosed)) {
  gchar* label = nullptr;
  g_object_get(ch_, "label", &label, nullptr);
  label_ = label ? label : "";
  g_free(label);
}

// The signals carry a raw pointer to this object, so they must be disconnected before it goes.
Channel::~Channel() {
  Detach();
  gst_object_unref(ch_);
}

void Channel::Attach() {
  g_signal_connect(ch_, "on-open", G_CALLBACK(&Channel::GstOpen), this);
  g_signal_connect(ch_, "on-close", G_CALLBACK(&Channel::GstClose), this);
  g_signal_connect(ch_, "on-message-string", G_CALLBACK(&Channel::GstText), this);
  g_signal_connect(ch_, "on-message-data", G_CALLBACK(&Channel::GstData), this);
  g_signal_connect(ch_, "on-buffered-amount-low", G_CALLBACK(&Channel::GstLow), this);
}

// Setting the flag under mu_ means that a later Get returns an empty function. A handler fetched
// earlier runs on with its copy, which is why the pipeline has to be stopped first.
void Channel::Detach() {
  std::lock_guard lock(mu_);
  if (detached_.exchange(true)) return;
  g_signal_handlers_disconnect_by_data(ch_, this);
}

bool Channel::IsOpen() const {
  return !Gone() && ReadyState() == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

base::Status Channel::SendText(std::string_view text) {
  if (!IsOpen()) return base::Fail(ErrClosed);
  // The view need not end in a zero byte, which the C call relies on.
  std::string s(text);
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(ch_, s.c_str(), &err)) return Failed(err);
  return {};
}

base::Status Channel::SendBinary(std::span<const uint8_t> data) {
  if (!IsOpen()) return base::Fail(ErrClosed);
  // g_bytes_new copies the data, so the caller's span is free again on return.
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* err = nullptr;
  bool ok = gst_webrtc_data_channel_send_data_full(ch_, bytes, &err);
  g_bytes_unref(bytes);
  if (!ok) return Failed(err);
  return {};
}

uint64_t Channel::BufferedAmount() const {
  guint64 n = 0;
  g_object_get(ch_, "buffered-amount", &n, nullptr);
  return n;
}

void Channel::SetBufferedAmountLowThreshold(uint64_t bytes) {
  // The cast matters: the property is read as 64 bits from a variable argument list.
  g_object_set(ch_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void Channel::Close() {
  if (Gone()) return;
  gst_webrtc_data_channel_close(ch_);
}

GstWebRTCDataChannelState Channel::ReadyState() const {
  // Counts as closed if the property cannot be read.
  GstWebRTCDataChannelState st = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(ch_, "ready-state", &st, nullptr);
  return st;
}

// Tests detached_ rather than Gone: the connection's closed flag is already set at this stage, and
// Close would do nothing.
bool Channel::BeginShutdown() {
  if (detached_ || ReadyState() != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return false;
  gst_webrtc_data_channel_close(ch_);
  return true;
}

// A detached channel counts as down, so a caller waiting for the handshake does not wait on it;
// one still connecting does not.
bool Channel::ShutDown() const { return detached_ || ReadyState() == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED; }

void Channel::DeliverOpenIfOpen() {
  if (IsOpen()) DeliverOpen();
}

// Takes over err and frees it. The channel may have closed between the first check and the send,
// so the state is read again and ErrClosed wins over the stack's text.
base::Status Channel::Failed(GError* err) {
  std::string text = err ? err->message : "send failed";
  if (err) g_error_free(err);
  if (!IsOpen()) return base::Fail(ErrClosed);
  return base::Fail(text);
}

// Both the "on-open" signal and DeliverOpenIfOpen lead here, perhaps at the same time; the
// exchange lets the first one through and no other, so the handler has to be set by then.
void Channel::DeliverOpen() {
  if (openDone_.exchange(true) || Gone()) return;
  // Get hands out a copy, so the handler runs without mu_ and may itself replace handlers. The
  // scope makes InCallback true on this thread meanwhile.
  if (auto fn = Get(openFn_)) {
    CallbackScope scope;
    fn();
  }
}

void Channel::GstOpen(GstWebRTCDataChannel*, gpointer data) { static_cast<Channel*>(data)->DeliverOpen(); }

void Channel::GstClose(GstWebRTCDataChannel*, gpointer data) {
  auto* self = static_cast<Channel*>(data);
  // Reported at most once, and not at all when the connection's own Close has begun.
  if (self->closeDone_.exchange(true) || self->Gone()) return;
  if (auto fn = self->Get(self->closeFn_)) {
    CallbackScope scope;
    fn();
  }
}

void Channel::GstText(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  auto* self = static_cast<Channel*>(data);
  if (self->Gone()) return;
  if (auto fn = self->Get(self->textFn_)) {
    CallbackScope scope;
    // The view points into the signal's string, so a handler must copy what it keeps; a null
    // string arrives as empty text.
    fn(str ? std::string_view(str) : std::string_view());
  }
}

void Channel::GstData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto* self = static_cast<Channel*>(data);
  if (self->Gone()) return;
  if (auto fn = self->Get(self->binaryFn_)) {
    gsize size = 0;
    // An empty message can come with null bytes or null data; either gives an empty span, with the
    // handler still called.
    const void* p = bytes ? g_bytes_get_data(bytes, &size) : nullptr;
    CallbackScope scope;
    fn(std::span<const uint8_t>(static_cast<const uint8_t*>(p), p ? size : 0));
  }
}

void Channel::GstLow(GstWebRTCDataChannel*, gpointer data) {
  auto* self = static_cast<Channel*>(data);
  if (self->Gone()) return;
  if (auto fn = self->Get(self->lowFn_)) {
    CallbackScope scope;
    fn();
  }
}

}  // namespace rtc
