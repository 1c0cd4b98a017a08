// The body of POST /api/offer.
#include "base/json.h"
#include "lan/lan.h"

namespace lan {

std::optional<std::string> offerSDP(std::string_view body) {
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return std::nullopt;
  if (base::Member<std::string>(*j, "type") != "offer") return std::nullopt;
  return base::Member<std::string>(*j, "sdp");
}

}  // namespace lan
