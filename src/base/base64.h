// Base64 in its two forms: standard (with padding) and URL-safe (without padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"

namespace base {

std::string Base64(std::span<const uint8_t> data);
std::string Base64URL(std::span<const uint8_t> data);
inline std::string Base64(std::string_view data) {
  return Base64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Standard Base64 with padding; strict: no white space, padding required, nothing after it.
Result<std::vector<uint8_t>> DecodeBase64(std::string_view text);

}  // namespace base
