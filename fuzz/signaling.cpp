// Messages from the signaling server, taken the way the viewer hub takes them: the message
// itself, then per kind the viewer, its rights and ICE servers, the offer's description and a
// trickled candidate, whose mid is looked up in the offer.
#include "base/json.h"
#include "cloud/signaling.h"
#include "fuzz.h"
#include "rtc/sdp.h"
#include "session/hub.h"
#include "session/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = cloud::ParseMessage(fuzz::text(data, size));
  if (!m) return 0;
  (void)cloud::quoteShort(m->T);
  if (auto v = base::ParseJson(m->Viewer)) (void)base::Member<std::string>(*v, "email");
  const rights::Perms p = session::parsePermsText(m->Perms);
  if (!p.Apps.empty()) FUZZ_CHECK(!p.System);
  for (const auto& s : session::parseICEServers(m->ICEServers))
    for (const auto& url : s.urls) (void)rtc::sdp::StackIceUrl(url, s.username, s.credential);
  std::string offer;
  if (auto desc = base::ParseJson(m->SDP)) {
    if (auto sdp = base::Member<std::string>(*desc, "sdp")) {
      offer = *sdp;
      (void)rtc::sdp::OfferSupportsHigh(offer);
      (void)rtc::sdp::ChooseH264(offer, true);
    }
  }
  if (auto c = base::ParseJson(m->Candidate); c && c->is_object()) {
    if (auto cand = session::parseCandidate(*c); cand && !cand->sdpMid.empty()) {
      for (int i = 0; i < 64; i++)
        if (rtc::sdp::MidOf(offer, i) == cand->sdpMid) break;
    }
  }
  // Echoed back in JSON (the hub's replies carry the sid and rid).
  (void)base::Json{{"t", "reply"}, {"rid", m->Rid}, {"sid", m->Sid}}.dump(-1, ' ', false,
                                                                         base::Json::error_handler_t::replace);
  return 0;
}
