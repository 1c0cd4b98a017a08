/*
 * Splits absolute URLs into parts, joins them again and resolves references against a base.
 * ParseURL cuts off the scheme, fragment, query and path in turn, then takes user information,
 * host and port from the authority; escapes are checked but stay encoded, so String can join the
 * parts as they are. ResolveReference works on a copy of the base. When the reference has a path,
 * removeDots cleans the merged one and the joined text goes through ParseURL once more.
 */
#include "net/url.h"

#include <vector>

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
  // hasQuery decides, not the text of the query, so a bare "?" survives.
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
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and be
    // refused as control characters.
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

  // The fragment goes first, since a '?' after '#' belongs to it. Cutting the query next keeps its
  // '/' and '@' out of the authority.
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

  // The last '@' counts, so one inside the user information does not move the host.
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
    // A colon with no digits after it is accepted and means the default port. At most five digits
    // keep stoi in range: 65535 passes, 65536 fails.
    bool ok = port.size() <= 5;
    for (char c : port) ok = ok && isDigit(c);
    if (ok && !port.empty()) ok = std::stoi(std::string(port)) <= 65535;
    if (!ok) {
      return base::Fail(base::Errorf("invalid port %s after host", base::Quote(":" + std::string(port)).c_str()));
    }
  }
  if (host.empty()) return base::Fail("missing host");
  // The fragment is left unchecked; String does not write it.
  for (std::string_view part : {std::string_view(u.userinfo), host, std::string_view(u.path), std::string_view(u.query)}) {
    if (auto st = checkEscapes(part); !st) return base::Fail(st.error());
  }
  u.host = std::string(host);
  u.port = std::string(port);
  return u;
}

namespace {

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string removeDots(const std::string& path) {
  // Traced for "/a/b/../c": the empty part before the first slash is skipped, a and b are pushed,
  // ".." pops b, c is pushed, and the join gives "/a/c". Other empty parts are kept, so "/a//b"
  // and the final slash of "/a/" survive.
  std::vector<std::string> out;
  size_t i = 0;
  const bool absolute = !path.empty() && path[0] == '/';
  std::string seg;
  bool trailing = false;
  while (i <= path.size()) {
    const size_t j = path.find('/', i);
    seg = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
    trailing = false;
    if (seg == "..") {
      // At the root nothing is left to pop, so "/../a" gives "/a".
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else if (!(seg.empty() && i == 0 && absolute)) {
      out.push_back(seg);
    }
    if (j == std::string::npos) break;
    i = j + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); k++) r += (k ? "/" : "") + out[k];
  // A path that ends in a dot segment names a directory: "/a/b/.." gives "/a/", not "/a".
  if (trailing && (r.empty() || r.back() != '/')) r += "/";
  return r;
}

}  // namespace

base::Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  const size_t colon = ref.find(':');
  // A colon ends a scheme only when it comes before the first separator, so those in "a/b:c" and
  // "?t=1:2" do not count.
  const size_t firstSep = ref.find_first_of("/?#");
  if (colon != std::string_view::npos && (firstSep == std::string_view::npos || colon < firstSep))
    return ParseURL(ref);  // has its own scheme
  if (ref.starts_with("//")) return ParseURL(base.scheme + ":" + std::string(ref));
  URL u = base;
  u.fragment.clear();
  std::string_view r = ref.substr(0, ref.find('#'));
  std::string_view query;
  bool hasQuery = false;
  if (const size_t q = r.find('?'); q != std::string_view::npos) {
    query = r.substr(q + 1);
    hasQuery = true;
    r = r.substr(0, q);
  }
  // Without a path of its own the reference keeps the base's path, and also its query unless it
  // brings one.
  if (r.empty()) {
    if (hasQuery) u.query = std::string(query), u.hasQuery = true;
    return u;
  }
  std::string path;
  if (r.front() == '/') {
    path = std::string(r);
  } else {
    const std::string& bp = base.path.empty() ? std::string("/") : base.path;
    // Drops what follows the base's last slash: "/a/b" with "c" gives "/a/c".
    path = bp.substr(0, bp.rfind('/') + 1) + std::string(r);
  }
  u.path = removeDots(path);
  u.query = std::string(query);
  u.hasQuery = hasQuery;
  // The result must still be a URL as the parser reads it (no blanks and the like).
  return ParseURL(u.String());
}

}  // namespace net
