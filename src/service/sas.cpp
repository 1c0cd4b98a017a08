/*
 * Adds the services bit (1) to the policy value: 2 becomes 3.
 */
#include "service/sas.h"

namespace service {

std::optional<uint32_t> sasPolicyToWrite(std::optional<uint32_t> found) {
  if (!found || *found == 0) return 1u;
  if (*found == 2) return 3u;
  return std::nullopt;
}

}  // namespace service
