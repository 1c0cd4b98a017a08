// GStreamer set-up and promise waiting for the WebRTC layer.
#include "rtc/gstreamer.h"

#include <gio/gnetworking.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <mutex>
#include <thread>

#include "rtc/plugins.h"
#include "rtc/rtc.h"

namespace rtc {
namespace {

using Clock = std::chrono::steady_clock;

thread_local int tl_callback_depth = 0;

// The ICE agent skips loopback interfaces, and with nothing else it gathers nothing and never
// completes. A host whose only network is loopback (an isolated test network, a machine
// without a network) still answers on loopback then.
void UseLoopbackWhenAlone(NiceAgent* agent) {
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  bool alone = ips == nullptr;
  g_list_free_full(ips, g_free);
  if (!alone) return;
  for (const char* ip : {"127.0.0.1", "::1"}) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (nice_address_set_from_string(&addr, ip)) nice_agent_add_local_address(agent, &addr);
  }
}

// Receive buffer of the connection's UDP sockets. The system default (208 KiB on Linux, 64 KiB
// on Windows) overflows while a file arrives at full speed or the stack's thread is held up for
// a moment, and every datagram dropped there costs SCTP a retransmission and half its window;
// browsers ask for 1 MiB as well. The system may grant less, which is only slower.
constexpr int kSocketReceiveBuffer = 1 << 20;

void EnlargeReceiveBuffers(NiceAgent* agent, guint streamId, gpointer) {
  for (guint component = 1; component <= 2; ++component) {
    GPtrArray* sockets = nice_agent_get_sockets(agent, streamId, component);
    if (sockets == nullptr) continue;
    for (guint i = 0; i < sockets->len; ++i) {
      auto* sock = static_cast<GSocket*>(g_ptr_array_index(sockets, i));
      if (g_socket_get_protocol(sock) != G_SOCKET_PROTOCOL_UDP) continue;
      g_socket_set_option(sock, SOL_SOCKET, SO_RCVBUF, kSocketReceiveBuffer, nullptr);
    }
    g_ptr_array_unref(sockets);
  }
}

}  // namespace

void InitGstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    RegisterStaticPlugins();
  });
}

std::jthread Prepare() {
  static std::once_flag once;
  std::jthread warm;
  std::call_once(once, [&warm] {
    warm = std::jthread([] {
      InitGstreamer();
      // Each element type is set up the first time one is made; a DTLS decoder also takes the
      // process's certificate, made then. The elements themselves are thrown away.
      for (const char* name : {"webrtcbin", "dtlsdec", "dtlssrtpenc", "dtlssrtpdec", "nicesrc", "nicesink", "rtpbin",
                               "srtpenc", "srtpdec", "sctpenc", "sctpdec", "appsrc", "rtph264pay"}) {
        if (GstElement* e = gst_element_factory_make(name, nullptr)) gst_object_unref(gst_object_ref_sink(e));
      }
    });
  });
  return warm;
}

bool HasProperty(gpointer obj, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(obj), name) != nullptr;
}

void ConfigureIceAgent(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  if (HasProperty(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
  if (HasProperty(ice, "agent")) {
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent != nullptr) {
      if (HasProperty(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
      if (HasProperty(agent, "ice-tcp")) g_object_set(agent, "ice-tcp", FALSE, nullptr);
      if (NICE_IS_AGENT(agent)) {
        UseLoopbackWhenAlone(NICE_AGENT(agent));
        g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(&EnlargeReceiveBuffers), nullptr);
      }
      g_object_unref(agent);
    }
  }
  gst_object_unref(ice);
}

bool UseCaptureTimeInReports(GstElement* webrtc) {
  GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
  if (rtpbin == nullptr) return false;
  const bool ok = HasProperty(rtpbin, "rtcp-sync-send-time");
  if (ok) g_object_set(rtpbin, "rtcp-sync-send-time", FALSE, nullptr);
  gst_object_unref(rtpbin);
  return ok;
}

std::string SdpText(const GstWebRTCSessionDescription* desc) {
  if (desc == nullptr || desc->sdp == nullptr) return {};
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

bool AnyDtlsTransportGone(GstElement* webrtc) {
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  if (transceivers == nullptr) return false;
  bool gone = false;
  for (guint i = 0; i < transceivers->len; i++) {
    auto* trans = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
    GstWebRTCRTPSender* sender = nullptr;
    g_object_get(trans, "sender", &sender, nullptr);
    if (sender == nullptr) continue;
    GstWebRTCDTLSTransport* dtls = nullptr;
    g_object_get(sender, "transport", &dtls, nullptr);
    if (dtls != nullptr) {
      GstWebRTCDTLSTransportState st = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
      g_object_get(dtls, "state", &st, nullptr);
      gone = gone || st == GST_WEBRTC_DTLS_TRANSPORT_STATE_CLOSED || st == GST_WEBRTC_DTLS_TRANSPORT_STATE_FAILED;
      gst_object_unref(dtls);
    }
    gst_object_unref(sender);
  }
  g_array_unref(transceivers);
  return gone;
}

bool InCallback() { return tl_callback_depth > 0; }
CallbackScope::CallbackScope() { tl_callback_depth++; }
CallbackScope::~CallbackScope() { tl_callback_depth--; }

Reply::Reply(std::chrono::milliseconds limit)
    : limit_(limit),
      promise_(gst_promise_new_with_change_func(&Reply::Changed, new std::shared_ptr<State>(state_), &Reply::Free)) {}

Reply::~Reply() {
  // A promise left pending (the connection closed meanwhile) is ended here: the stack may hold
  // it no longer and freeing a pending promise is a fault to GStreamer.
  bool done = false;
  {
    std::lock_guard lock(state_->mu);
    done = state_->done;
  }
  if (!done) gst_promise_interrupt(promise_);
  gst_promise_unref(promise_);
}

base::Result<const GstStructure*> Reply::Wait(const std::atomic<bool>& closed) {
  std::unique_lock lock(state_->mu);
  auto deadline = Clock::now() + limit_;
  while (!state_->done) {
    if (closed.load()) return base::Fail(ErrClosed);
    if (state_->cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100))) ==
            std::cv_status::timeout &&
        Clock::now() >= deadline) {
      // Interrupting runs the change function on this thread, which takes the lock.
      lock.unlock();
      gst_promise_interrupt(promise_);
      return base::Fail("the WebRTC stack did not answer");
    }
  }
  lock.unlock();
  if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return base::Fail("the WebRTC stack gave no reply");
  const GstStructure* s = gst_promise_get_reply(promise_);
  if (s != nullptr && gst_structure_has_field(s, "error")) {
    GError* err = nullptr;
    gst_structure_get(s, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return base::Fail(text);
  }
  return s;
}

void Reply::Changed(GstPromise*, gpointer data) {
  auto& st = *static_cast<std::shared_ptr<State>*>(data);
  std::lock_guard lock(st->mu);
  st->done = true;
  st->cv.notify_all();
}

void Reply::Free(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }

}  // namespace rtc
