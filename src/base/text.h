// Text helpers: UTF-8 and UTF-16, Go-style quoting, compact durations.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace base {

// UTF-8 to UTF-16. Invalid UTF-8 bytes become U+FFFD.
std::u16string ToUTF16(std::string_view s);
// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string FromUTF16(std::u16string_view s);
// Appends the UTF-8 form of one code point (U+FFFD for surrogates and values past U+10FFFF).
void AppendUTF8(std::string& out, char32_t cp);
// Decodes the next code point of s at *pos and advances; invalid bytes give U+FFFD and move one byte.
char32_t NextCodePoint(std::string_view s, size_t* pos);

#ifdef _WIN32
std::wstring Wide(std::string_view s);
std::string Narrow(std::wstring_view s);
#endif

// The text in double quotes with Go's escapes, as printed by %q: "unknown command \"x\"".
std::string Quote(std::string_view s);

// Compact duration text: "0s", "1.5s", "250ms", "10m0s", "1h2m3s".
std::string FormatDuration(std::chrono::nanoseconds d);

// s without white space (space, tab, line ends, vertical tab, form feed) at either end.
std::string_view TrimSpace(std::string_view s);

bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string LowerASCII(std::string_view s);

}  // namespace base
