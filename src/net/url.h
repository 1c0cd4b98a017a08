// Absolute URLs of the form scheme://[user@]host[:port][/path][?query][#fragment], split into
// their parts as written (no percent-decoding, so String() gives the same text back).
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace net {

struct URL {
  std::string scheme;    // lower-case
  std::string userinfo;  // without the '@'; empty: none
  std::string host;      // as written; IPv6 keeps its brackets
  std::string port;      // digits; empty: the scheme's default
  std::string path;
  std::string query;     // without the '?'; empty: none
  bool hasQuery = false;
  std::string fragment;  // without the '#'

  // The host without IPv6 brackets, for name resolution and certificate checks.
  std::string Hostname() const;
  // The port, or the scheme's default (80 for http/ws, 443 for https/wss, else empty).
  std::string PortOrDefault() const;
  // Path and query as sent in a request line: "/" for an empty path.
  std::string Target() const;
  // scheme://[userinfo@]host[:port]path[?query] (the fragment is left out).
  std::string String() const;
};

// Parses an absolute URL. The error names what is wrong without repeating the text:
// "missing protocol scheme", "invalid character \" \" in URL", "invalid port \":x\" after host".
base::Result<URL> ParseURL(std::string_view text);

// A reference (absolute, "//host/...", "/path", "path", "?query") resolved against an
// absolute base URL (RFC 3986, 5.2.2, without fragments); the result parses as a URL.
base::Result<URL> ResolveReference(const URL& base, std::string_view ref);

}  // namespace net
