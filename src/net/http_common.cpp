/*
 * Escapes query values and looks up response headers, treating letter case as an ASCII matter
 * only.
 */
#include <cctype>

#include "net/http.h"

#include "base/text.h"

namespace net {

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep both table indexes within 0 to 15: 0xE9 gives 14 and 9, so "%E9".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::EqualFoldASCII(k, name)) return v;
  // A missing header and an empty one look the same to the caller.
  return "";
}

}  // namespace net
