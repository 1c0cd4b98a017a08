// Instants and their RFC 3339 text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace base {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Instant Now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

// "2026-12-15T02:47:38.5Z": UTC, fraction of up to nine digits without trailing zeros,
// no fraction when it is zero.
std::string FormatRFC3339(Instant t);

// Parses RFC 3339 text with "Z" or a numeric offset and an optional fraction.
Result<Instant> ParseRFC3339(std::string_view s);

}  // namespace base
