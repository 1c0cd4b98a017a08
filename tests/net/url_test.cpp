/*
 * Checks URL parsing, the exact error texts for malformed input, and the resolving of references
 * against a base. Parsed parts are compared one by one and then printed back, so a part lost in
 * parsing shows up in the round trip. Resolution takes an already parsed base and gives a URL of
 * the same kind, which is compared in printed form.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace net {
namespace {

// The scheme is lowercased, the host keeps its letter case, and the fragment is dropped.
TEST(ParseURL, SplitsAndPrintsBack) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* port;
    const char* target;
    const char* out;
  } cases[] = {
      {"http://example.com", "http", "example.com", "", "/", "http://example.com"},
      {"HTTPS://Example.com:8443/base/?a=1#frag", "https", "Example.com", "8443", "/base/?a=1",
       "https://Example.com:8443/base/?a=1"},
      {"ws://user:pw@127.0.0.1:80/x%20y", "ws", "127.0.0.1", "80", "/x%20y", "ws://user:pw@127.0.0.1:80/x%20y"},
      {"wss://[::1]:9000/p", "wss", "[::1]", "9000", "/p", "wss://[::1]:9000/p"},
      {"http://h/?", "http", "h", "", "/?", "http://h/?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->Target(), c.target);
    EXPECT_EQ(u->String(), c.out);
  }
  // The host field keeps the brackets of an IPv6 address; Hostname removes them.
  EXPECT_EQ(ParseURL("wss://[::1]/")->Hostname(), "::1");
  // The port field stays empty when the URL has none, and the default comes from the scheme.
  EXPECT_EQ(ParseURL("wss://h/")->PortOrDefault(), "443");
  EXPECT_EQ(ParseURL("ws://h/")->PortOrDefault(), "80");
  EXPECT_EQ(ParseURL("ws://user@h:81/")->userinfo, "user");
}

// In localhost:8480 the part before the colon reads as a scheme, hence the complaint about the
// slashes. Port 99999 is all digits but exceeds 65535.
TEST(ParseURL, RefusesMalformedText) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "missing protocol scheme"},
      {"example.com/x", "missing protocol scheme"},
      {"://x", "missing protocol scheme"},
      {"localhost:8480", "missing \"//\" after the scheme"},
      {"http://", "missing host"},
      {"http://:80/", "missing host"},
      {"http://h:8x/", "invalid port \":8x\" after host"},
      {"http://h:99999/", "invalid port \":99999\" after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://h/a b", "invalid character \" \" in URL"},
      {"http://h/\x7f", "invalid character \"\\x7f\" in URL"},
      {"http://h/%zz", "invalid URL escape \"%zz\""},
      {"http://h/?q=%4", "invalid URL escape \"%4\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace net

namespace net {
namespace {

// References resolved against a base, as the update check resolves the manifest's file name.
TEST(ResolveReference, Table) {
  // The base has a query and a fragment, and neither may reach a result. Its last segment is
  // replaced: ../files/a.exe starts from /kv/download/ and gives /kv/files/a.exe. Surplus ../
  // steps stop at the root.
  auto base = ParseURL("https://example.org/kv/download/agent.json?x=1#f");
  ASSERT_TRUE(base);
  const struct {
    const char* ref;
    const char* want;  // empty: an error
  } cases[] = {
      {"kestrelvane-agent-1.0.3.exe", "https://example.org/kv/download/kestrelvane-agent-1.0.3.exe"},
      {"../files/a.exe", "https://example.org/kv/files/a.exe"},
      {"../../../../a.exe", "https://example.org/a.exe"},
      {"./b/./c/../d.exe", "https://example.org/kv/download/b/d.exe"},
      {"/root.exe?v=2", "https://example.org/root.exe?v=2"},
      {"?only=query", "https://example.org/kv/download/agent.json?only=query"},
      {"//mirror.example.net/a.exe", "https://mirror.example.net/a.exe"},
      {"http://other.example/x.exe", "http://other.example/x.exe"},
      {"a b.exe", ""},
  };
  for (const auto& c : cases) {
    auto got = ResolveReference(*base, c.ref);
    if (*c.want == 0) {
      EXPECT_FALSE(got) << c.ref;
    } else {
      ASSERT_TRUE(got) << c.ref << ": " << got.error().Message();
      EXPECT_EQ(got->String(), c.want) << c.ref;
    }
  }
}

}  // namespace
}  // namespace net
