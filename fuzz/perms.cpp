// The "perms" and "iceServers" values a viewer's join carries (raw JSON text): the input up to
// the first "\n--\n" is the perms, the rest the ICE servers, whose URLs then go through the form
// the WebRTC stack takes.
#include "base/json.h"
#include "fuzz.h"
#include "rtc/rtc.h"
#include "rtc/sdp.h"
#include "session/hub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parts = fuzz::split(fuzz::text(data, size));
  const std::string permsText(parts[0]);
  const rights::Perms p = session::parsePermsText(permsText);
  // A viewer limited to applications never gets the secure desktops.
  if (!p.Apps.empty()) FUZZ_CHECK(!p.System);
  // The wire form reads back as the same rights.
  FUZZ_CHECK(rights::parsePerms(rights::permsJSON(p)) == p);
  if (auto j = base::ParseJson(permsText)) (void)rights::parsePerms(*j);

  if (parts.size() < 2) return 0;
  const std::string iceText(parts[1]);
  for (const auto& server : session::parseICEServers(iceText)) {
    for (const auto& url : server.urls) (void)rtc::sdp::StackIceUrl(url, server.username, server.credential);
  }
  return 0;
}
