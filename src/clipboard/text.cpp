/*
 * Converts clipboard text between UTF-8, UTF-16 and Latin-1. UTF-8 input goes through UTF-16 so
 * that it meets the same unit limit as UTF-16 input.
 */
#include "clipboard/text.h"

#include <algorithm>

#include "base/text.h"
#include "clipboard/clipboard.h"

namespace clipboard {

std::string TextFromUnits(std::u16string_view units) {
  units = units.substr(0, kMaxUnits);
  if (size_t end = units.find(u'\0'); end != std::u16string_view::npos) units = units.substr(0, end);
  return base::FromUTF16(units);
}

size_t MaxTextBytes() {
  // A UTF-16 unit takes at most three UTF-8 bytes; three more keep the last character whole.
  return 3 * kMaxUnits + 3;
}

std::string TextFromUTF8(std::string_view bytes) {
  bytes = bytes.substr(0, std::min(bytes.size(), MaxTextBytes()));
  if (size_t end = bytes.find('\0'); end != std::string_view::npos) bytes = bytes.substr(0, end);
  // The byte cut alone would let 3 * kMaxUnits + 3 ASCII characters through; TextFromUnits applies
  // the real limit.
  return TextFromUnits(base::ToUTF16(bytes));
}

std::string UTF8FromLatin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Without the cast, a byte such as 0xE9 would be negative where char is signed and give a wrong
  // code point.
  for (char c : bytes) base::AppendUTF8(out, static_cast<unsigned char>(c));
  return out;
}

std::string Latin1FromUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = base::NextCodePoint(text, &pos);
    out.push_back(cp <= 0xFF ? static_cast<char>(cp) : '?');
  }
  return out;
}

}  // namespace clipboard
