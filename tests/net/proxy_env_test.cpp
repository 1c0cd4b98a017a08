/*
 * Checks how a proxy is chosen from environment variables and which hosts are exempt from it. The
 * lookup is passed in as a function, so the tests use a map and leave the process environment
 * alone. The result has two layers: an unusable proxy value is an error, while a success may still
 * be empty, which means a direct connection.
 */
#include "net/proxy_env.h"

#include <gtest/gtest.h>

#include <map>

namespace net {
namespace {

// The closure holds its own copy of the map, so it stays usable after the argument is gone.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyFor, PicksTheVariableOfTheScheme) {
  // The lowercase name wins over the uppercase one when both are set, so other:1 must not appear.
  auto env = envOf({{"https_proxy", "http://127.0.0.1:3128"},
                    {"HTTPS_PROXY", "http://other:1"},
                    {"HTTP_PROXY", "plain.example:8080/"}});
  auto secure = ProxyFor(true, "cloud.example", "443", env);
  ASSERT_TRUE(secure && *secure);
  EXPECT_EQ((*secure)->host, "127.0.0.1");
  EXPECT_EQ((*secure)->port, "3128");
  auto plain = ProxyFor(false, "cloud.example", "80", env);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->host, "plain.example");  // no scheme: http
  EXPECT_EQ((*plain)->port, "8080");

  // A blank value counts as no proxy, not as a malformed one.
  auto none = ProxyFor(true, "cloud.example", "443", envOf({{"https_proxy", "  "}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(ProxyFor, UserInformationAndRefusedProxies) {
  // Escapes must not act as separators: us%3Aer:p%40ss splits at the bare colon into us:er and
  // p@ss. The brackets of the IPv6 host are dropped.
  auto px = ProxyFor(true, "h", "443", envOf({{"HTTPS_PROXY", "http://us%3Aer:p%40ss@[::1]:3128"}}));
  ASSERT_TRUE(px && *px) << (px ? "" : px.error().Message());
  EXPECT_EQ((*px)->host, "::1");
  EXPECT_EQ((*px)->user, "us:er");
  EXPECT_EQ((*px)->password, "p@ss");
  EXPECT_EQ((*ProxyFor(true, "h", "443", envOf({{"HTTPS_PROXY", "http://p"}})))->port, "80");

  for (const char* bad : {"socks5://p:1080", "https://p:443", "http://p:x", "http://:3128", "http://u%zz@p:1"}) {
    SCOPED_TRACE(bad);
    auto r = ProxyFor(true, "h", "443", envOf({{"https_proxy", bad}}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("bad proxy URL")) << r.error().Message();
  }
}

// A name covers itself and its subdomains, but only at a dot: example covers a.example, ample does
// not. A port in the entry must match too.
TEST(NoProxyCovers, Table) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool covered;
  } cases[] = {
      {"", "a.example", "443", false},
      {"*", "a.example", "443", true},
      {"a.example", "a.example", "443", true},
      {"A.Example.", "a.example", "443", true},
      {"example", "a.example", "443", true},
      {".example", "a.example", "443", true},
      {"*.example", "a.example", "443", true},
      {".example", "example", "443", true},
      {"ample", "a.example", "443", false},
      {"b.example", "a.example", "443", false},
      {"other, a.example ,x", "a.example", "443", true},
      {"a.example:443", "a.example", "443", true},
      {"a.example:8443", "a.example", "443", false},
      {"127.0.0.1", "127.0.0.1", "8480", true},
      {"127.0.0.2", "127.0.0.1", "8480", false},
      {"::1", "::1", "8480", true},
      {"[::1]:8480", "::1", "8480", true},
      {"[::1]:1", "::1", "8480", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host);
    EXPECT_EQ(NoProxyCovers(c.list, c.host, c.port), c.covered);
  }
  auto direct = ProxyFor(true, "a.example", "443", envOf({{"https_proxy", "http://p:1"}, {"NO_PROXY", "example"}}));
  ASSERT_TRUE(direct);
  EXPECT_FALSE(*direct);
}

}  // namespace
}  // namespace net
