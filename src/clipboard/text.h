// Conversions between clipboard data and the text the clipboard interface returns (shared by the
// backends).
#pragma once

#include <string>
#include <string_view>

namespace clipboard {

// UTF-16 units of a clipboard block to text: the text ends at the first 0 unit and holds at most
// kMaxUnits units; unpaired surrogates become U+FFFD.
std::string TextFromUnits(std::u16string_view units);

// UTF-8 bytes of a clipboard transfer to text, with the same rules (the text ends at the first 0
// byte; invalid bytes become U+FFFD).
std::string TextFromUTF8(std::string_view bytes);

// The most UTF-8 bytes worth keeping of a transfer: enough for kMaxUnits units of any text.
size_t MaxTextBytes();

// ISO 8859-1 bytes (the X11 STRING type) to UTF-8, and back (characters past U+00FF become '?').
std::string UTF8FromLatin1(std::string_view bytes);
std::string Latin1FromUTF8(std::string_view text);

}  // namespace clipboard
