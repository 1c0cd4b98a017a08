/*
 * Lists the IPv4 addresses to show to viewers from the unicast addresses of each network adapter,
 * with the same filters for loopback and link-local addresses as on Linux.
 */
#include <winsock2.h>
// after winsock2.h
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

#include "lan/lan.h"

namespace lan {

std::vector<std::string> lanIPs() {
  std::vector<std::string> out;
  ULONG size = 16384;
  std::vector<unsigned char> buf;
  // Starts as "too small" so that the loop is entered. Each such failure stores the needed size in
  // size; as adapters can change between calls, up to three tries are made.
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int tries = 0; tries < 3 && rc == ERROR_BUFFER_OVERFLOW; ++tries) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Any other failure, or a third overflow, gives an empty list.
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      in_addr v4{};
      if (sa->sa_family == AF_INET) {
        v4 = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
      } else if (sa->sa_family == AF_INET6) {
        const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
        std::memcpy(&v4, &v6.s6_addr[12], 4);
      } else {
        continue;
      }
      const uint32_t host = ntohl(v4.s_addr);
      // The top 16 bits 0xA9FE are 169.254.
      if ((host >> 24) == 127 || (host >> 16) == 0xA9FE) continue;
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &v4, text, sizeof text)) out.emplace_back(text);
    }
  }
  return out;
}

}  // namespace lan
