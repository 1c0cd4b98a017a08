/*
 * Lists the IPv4 addresses to show to viewers by walking the system's interface list; a failed
 * query gives an empty list.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "lan/lan.h"

namespace lan {

std::vector<std::string> lanIPs() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Interfaces without an address are listed with a null pointer.
    if (!a->ifa_addr) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;  // other IPv6 addresses are not shown
      // A mapped address (::ffff:a.b.c.d) holds the IPv4 address in its last 4 of 16 bytes.
      std::memcpy(&v4, &v6.s6_addr[12], 4);
    } else {
      continue;
    }
    // In host order the first octet is the top byte, so the shifts below work on any machine.
    const uint32_t host = ntohl(v4.s_addr);
    if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;  // loopback, link-local
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v4, text, sizeof text)) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace lan
