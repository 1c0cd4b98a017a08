#include "net/url.h"

#include "base/text.h"

namespace net {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Percent escapes must be complete: "%zz" and a trailing "%" are refused.
base::Status checkEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return base::Fail(base::Errorf("invalid URL escape %s", base::Quote(s.substr(i, 3)).c_str()));
    }
    i += 2;
  }
  return {};
}

}  // namespace

std::string URL::Hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string URL::PortOrDefault() const {
  if (!port.empty()) return port;
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

std::string URL::Target() const {
  std::string t = path.empty() ? "/" : path;
  if (hasQuery) t += "?" + query;
  return t;
}

std::string URL::String() const {
  std::string s = scheme + "://";
  if (!userinfo.empty()) s += userinfo + "@";
  s += host;
  if (!port.empty()) s += ":" + port;
  s += path;
  if (hasQuery) s += "?" + query;
  return s;
}

base::Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u == 0x7f) {
      return base::Fail(base::Errorf("invalid character %s in URL", base::Quote(std::string_view(&c, 1)).c_str()));
    }
  }
  URL u;
  size_t i = 0;
  if (text.empty() || !isAlpha(text[0])) return base::Fail("missing protocol scheme");
  while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) i++;
  if (i >= text.size() || text[i] != ':') return base::Fail("missing protocol scheme");
  u.scheme = base::LowerASCII(text.substr(0, i));
  std::string_view rest = text.substr(i + 1);
  if (!rest.starts_with("//")) return base::Fail("missing \"//\" after the scheme");
  rest.remove_prefix(2);

  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  u.path = std::string(rest.substr(authority.size()));

  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ']' in host");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return base::Fail(base::Errorf("invalid port %s after host", base::Quote(after).c_str()));
      }
      port = after.substr(1);
      hasPort = true;
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    hasPort = true;
  }
  if (hasPort) {
    bool ok = port.size() <= 5;
    for (char c : port) ok = ok && isDigit(c);
    if (ok && !port.empty()) ok = std::stoi(std::string(port)) <= 65535;
    if (!ok) {
      return base::Fail(base::Errorf("invalid port %s after host", base::Quote(":" + std::string(port)).c_str()));
    }
  }
  if (host.empty()) return base::Fail("missing host");
  for (std::string_view part : {std::string_view(u.userinfo), host, std::string_view(u.path), std::string_view(u.query)}) {
    if (auto st = checkEscapes(part); !st) return base::Fail(st.error());
  }
  u.host = std::string(host);
  u.port = std::string(port);
  return u;
}

}  // namespace net
