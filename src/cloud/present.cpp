// The decisions of linking that need no network: how a link code is shown (the console box,
// the dashboard address, which URLs a browser may be given) and the retry delays.
#include <algorithm>

#include "base/text.h"
#include "cloud/link.h"

namespace cloud {

namespace {

// Drops every trailing slash, so that the callers can append "/dashboard" without doubling it; a
// text of slashes alone becomes empty.
std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Repeated calls from 2 s give 4, 8, 16 and then 30, where the delay stays.
std::chrono::seconds nextDelay(std::chrono::seconds d) { return std::min(d * 2, std::chrono::seconds(30)); }

// Rounds to the nearest minute, halves away from zero: 89 s gives 119 / 60 = 1, 90 s gives 120 /
// 60 = 2. Integer division truncates toward zero, so a negative lifetime is negated, rounded and
// negated back.
int64_t roundMinutes(std::chrono::seconds lifetime) {
  const int64_t s = lifetime.count();
  return s >= 0 ? (s + 30) / 60 : -((-s + 30) / 60);
}

std::string linkURL(const std::string& web, const std::string& code) {
  // Escaping keeps characters such as & or # in the code from ending the "add" parameter early.
  return trimSlashes(web) + "/dashboard?add=" + net::QueryEscape(code);
}

void printLinkCode(std::FILE* out, bool color, const std::string& code, const std::string& web, const std::string& name,
                   std::chrono::seconds lifetime) {
  // Without colour all four sequences are empty texts, so the same format strings serve both
  // cases.
  const char* accent = color ? "\x1b[1;38;2;91;147;255m" : "";
  const char* reset = color ? "\x1b[0m" : "";
  const char* bold = color ? "\x1b[1m" : "";
  const char* dim = color ? "\x1b[2m" : "";
  const std::string dashboard = trimSlashes(web) + "/dashboard";
  std::fprintf(out, "\n  %s\u2503%s %sLink this computer to your Kestrelvane account%s\n", accent, reset, bold, reset);
  std::fprintf(out, "  %s\u2503%s\n", accent, reset);
  std::fprintf(out, "  %s\u2503%s   Code   %s%s%s\n", accent, reset, accent, code.c_str(), reset);
  std::fprintf(out, "  %s\u2503%s\n", accent, reset);
  std::fprintf(out, "  %s\u2503%s   1. Open %s\n", accent, reset, dashboard.c_str());
  std::fprintf(out, "  %s\u2503%s   2. Choose \u201cAdd device\u201d and enter the code\n", accent, reset);
  std::fprintf(out, "  %s\u2503%s   %sThis computer will appear as \u201c%s\u201d. The code expires in %lld minutes.%s\n\n", accent,
               reset, dim, name.c_str(), static_cast<long long>(roundMinutes(lifetime)), reset);
  // A redirected stream may be fully buffered; without the flush the code could stay unseen while
  // linking waits for it.
  std::fflush(out);
}

bool browsableURL(std::string_view url) {
  // The unsigned type matters: as a signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  // Schemes are case-insensitive, so "HTTPS:" passes while "file:" is refused.
  const std::string scheme = base::LowerASCII(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

}  // namespace cloud
