/*
 * Decides from environment variables whether a connection goes direct or through an HTTP proxy.
 * ProxyFor picks the variable for the kind of connection, lets NoProxyCovers rule the proxy out,
 * and only then has parseProxy split the proxy URL. The environment is reached through the lookup
 * function passed in, and no state is kept. Both sides of a no_proxy comparison pass through
 * normHost, so letter case, brackets and final dots do not matter.
 */
#include "net/proxy_env.h"

#include <vector>

#include "base/text.h"

namespace net {

namespace {

// Host names compare without letter case and without a final dot; IPv6 without brackets.
std::string normHost(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return base::LowerASCII(h);
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes, or gives nothing when one is cut short or not hex: "p%40ss" becomes
// "p@ss", "50%" fails. A "+" stays a plus.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

base::Result<Proxy> parseProxy(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Fail(base::Errorf("bad proxy URL %s: %.*s", base::Quote(text).c_str(),
                                   static_cast<int>(why.size()), why.data()));
  };
  std::string_view rest = text;
  if (auto p = rest.find("://"); p != std::string_view::npos) {
    std::string scheme = base::LowerASCII(rest.substr(0, p));
    if (scheme != "http") return bad("only http:// proxies are supported");
    rest.remove_prefix(p + 3);
  }
  // Only the authority counts; a path ("/") after it is ignored.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Proxy px;
  // The last '@' ends the user information and its first ':' splits it, both before decoding. In
  // "me:a:b%40c@proxy" the user is "me" and the password "a:b@c"; a colon in the user name has to
  // be written as %3A.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    auto colon = info.find(':');
    auto user = unescape(info.substr(0, colon));
    auto pass = colon == std::string_view::npos ? std::optional<std::string>("") : unescape(info.substr(colon + 1));
    if (!user || !pass) return bad("invalid escape in user information");
    px.user = *user;
    px.password = *pass;
  }
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("junk after host");
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return bad("missing host");
  if (port.empty()) port = "80";
  // At most five digits keep stoi from overflowing; 65535 passes, 65536 does not.
  if (!allDigits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535) return bad("invalid port");
  px.host = std::string(host);
  px.port = std::string(port);
  return px;
}

}  // namespace

bool NoProxyCovers(std::string_view list, std::string_view host, std::string_view port) {
  const std::string h = normHost(host);
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = base::TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // An optional port: "host:port" or "[v6]:port"; a bare IPv6 address has several colons.
    std::string_view eport;
    if (entry.front() == '[') {
      auto close = entry.find(']');
      if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
        eport = entry.substr(close + 2);
        entry = entry.substr(0, close + 1);
      }
    } else if (auto colon = entry.find(':'); colon != std::string_view::npos && entry.rfind(':') == colon) {
      eport = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
    // Ports compare as text; an entry without one fits every port.
    if (!eport.empty() && eport != port) continue;
    std::string e = normHost(entry);
    if (!e.empty() && e.front() == '*') e.erase(0, 1);  // "*.example.com"
    // "*.example.com" and ".example.com" both end up as "example.com", so they cover the domain
    // itself too.
    if (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (e.empty()) continue;
    if (h == e) return true;
    // The byte before the suffix must be a dot. For "api.example.com" and "example.com" that is
    // index 15 - 11 - 1 = 3, a dot; "myexample.com" has a 'y' at index 1 and is not covered.
    if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.') return true;
  }
  return false;
}

base::Result<std::optional<Proxy>> ProxyFor(bool secure, std::string_view host, std::string_view port,
                                            const EnvLookup& env) {
  auto first = [&](const char* a, const char* b) -> std::string {
    for (const char* name : {a, b}) {
      auto v = env(name);
      // A blank variable counts as unset, so the upper-case name is tried next.
      if (v && !base::TrimSpace(*v).empty()) return std::string(base::TrimSpace(*v));
    }
    return "";
  };
  const std::string url = secure ? first("https_proxy", "HTTPS_PROXY") : first("http_proxy", "HTTP_PROXY");
  if (url.empty()) return std::optional<Proxy>();
  // Checked before parsing, so a covered host goes direct even when the proxy URL is unusable.
  if (NoProxyCovers(first("no_proxy", "NO_PROXY"), host, port)) return std::optional<Proxy>();
  auto px = parseProxy(url);
  if (!px) return base::Fail(px.error());
  return std::optional<Proxy>(std::move(*px));
}

}  // namespace net
