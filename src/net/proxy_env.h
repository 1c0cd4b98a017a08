// Which HTTP proxy a connection goes through, from the usual environment variables:
// https_proxy / HTTPS_PROXY for secure connections, http_proxy / HTTP_PROXY for plain ones
// (the lower-case name wins), and no_proxy / NO_PROXY for the hosts that go direct.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace net {

// An HTTP proxy reached with CONNECT.
struct Proxy {
  std::string host;  // without brackets for IPv6
  std::string port;
  std::string user;  // decoded user information for Basic authentication; empty: none
  std::string password;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy for a connection to host:port; secure selects the https variables. No proxy
// (nothing) when none is set or no_proxy covers the host. A proxy URL that cannot be used
// (not http://, bad port) is an error rather than a silent direct connection.
base::Result<std::optional<Proxy>> ProxyFor(bool secure, std::string_view host, std::string_view port,
                                            const EnvLookup& env);

// True when the no_proxy list covers host:port. Entries are separated by commas (blanks
// around them are ignored); "*" covers every host; an entry covers the host itself and, as a
// domain, every host below it (a leading dot is optional); "host:port" covers only that port.
bool NoProxyCovers(std::string_view list, std::string_view host, std::string_view port);

}  // namespace net
