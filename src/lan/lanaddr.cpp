/*
 * Takes listen addresses apart and compares secrets, in plain standard C++ with no system calls.
 */
#include <charconv>

#include "lan/lan.h"

namespace lan {

std::string portPart(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  return colon == std::string::npos ? addr : addr.substr(colon);
}

base::Result<std::pair<std::string, int>> splitListenAddr(const std::string& addr) {
  // The last colon separates the port, so IPv6 hosts work in brackets: "[::1]:8080" gives host
  // "::1" and port 8080.
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Format("listen address %s: missing port", addr.c_str()));
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  const std::string port = addr.substr(colon + 1);
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // from_chars stops at the first non-digit, so the end check refuses "80x". Port 0 is accepted.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 0 || p > 65535)
    return base::Fail(base::Format("listen address %s: bad port", addr.c_str()));
  return std::pair{host, p};
}

bool sameSecret(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, whatever differs first.
  const size_t n = std::max(a.size(), b.size());
  // Different lengths already count as a difference; the loop then only adds bits and never leaves
  // early.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace lan
