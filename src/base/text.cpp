/*
 * Converts text between encodings and renders strings and durations for people to read.
 * NextCodePoint is the one UTF-8 decoder: ToUTF16 and Quote call it in a loop, passing a position
 * that it moves forward by at least one byte, so the loops end on malformed input too. AppendUTF8
 * is its counterpart, used by FromUTF16. The case and trimming helpers work on single bytes and
 * leave those outside ASCII as they are.
 */
#include "base/text.h"

#include <cstdint>

#include "base/errors.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace base {

void AppendUTF8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// *pos must be below s.size(), since the first byte is read unchecked. The lead byte gives the
// length and its payload bits, and each following byte adds six more: E2 82 AC starts with 2,
// becomes 0x82, then 0x20AC.
char32_t NextCodePoint(std::string_view s, size_t* pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = *pos;
  const unsigned char b0 = p[i];
  if (b0 < 0x80) {
    *pos = i + 1;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms of ASCII, so the range begins at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  }
  // A truncated sequence costs one byte per call: E2 82 at the end of s gives U+FFFD twice.
  if (len == 0 || i + static_cast<size_t>(len) > n) {
    *pos = i + 1;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    const unsigned char b = p[i + static_cast<size_t>(k)];
    if ((b & 0xC0) != 0x80) {
      *pos = i + 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms: E0 80 80 decodes to 0, below the 0x800 that needs three bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    *pos = i + 1;
    return 0xFFFD;
  }
  *pos = i + static_cast<size_t>(len);
  return cp;
}

std::u16string ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t pos = 0;
  while (pos < s.size()) {
    char32_t cp = NextCodePoint(s, &pos);
    // Split into a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose upper ten bits give D83D
    // and lower ten DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string FromUTF16(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // Only a high surrogate directly followed by a low one is combined; the extra ++i then skips
    // the second unit.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    }
    AppendUTF8(out, u);  // a lone surrogate becomes U+FFFD
  }
  return out;
}

#ifdef _WIN32
std::wstring Wide(std::string_view s) {
  std::u16string u = ToUTF16(s);
  // wchar_t is 16 bits wide on Windows, so the units carry over one for one.
  return std::wstring(u.begin(), u.end());
}
std::string Narrow(std::wstring_view s) {
  return FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}
#endif

std::string Quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t pos = 0;
  while (pos < s.size()) {
    const size_t start = pos;
    const char32_t cp = NextCodePoint(s, &pos);
    // A real U+FFFD in the text takes three bytes, so an advance of one marks an undecodable byte,
    // written as \xff for FF.
    if (cp == 0xFFFD && pos - start == 1 && static_cast<unsigned char>(s[start]) >= 0x80) {
      out += "\\x";
      out += hex[static_cast<unsigned char>(s[start]) >> 4];
      out += hex[static_cast<unsigned char>(s[start]) & 0xF];
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      out += Format("\\x%02x", static_cast<unsigned>(cp));
    } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0xFEFF || (cp >= 0x2028 && cp <= 0x2029)) {
      out += Format("\\u%04x", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out += '"';
  return out;
}

namespace {
// Appends v / 10^prec with the fraction's trailing zeros dropped.
void appendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Negating the lowest int64_t would overflow, so 1 is added before the negation and again after
  // it, in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000) {
    out += std::to_string(u) + "ns";
  } else if (u < 1000000) {
    appendFrac(out, u, 3);
    out += "\u00b5s";
  } else if (u < 1000000000) {
    appendFrac(out, u, 6);
    out += "ms";
  } else {
    const uint64_t sec = u / 1000000000, fracNs = u % 1000000000;
    const uint64_t h = sec / 3600, m = (sec / 60) % 60, s = sec % 60;
    if (h > 0) out += std::to_string(h) + "h";
    // Once hours are shown, minutes are too, even when zero: 3600 seconds give "1h0m0s", and 90.5
    // seconds give "1m30.5s".
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    appendFrac(out, s * 1000000000 + fracNs, 9);
    out += "s";
  }
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The result points into the memory of s and is valid only as long as that is.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace base
