// The quick-support code request: the answer's rules, and the request on the wire against a
// raw loopback HTTP server.
#include "quicksupport/code.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/useragent.h"
#include "rawhttp.h"

namespace quicksupport {
namespace {

using testsupport::RawHTTPServer;
using testsupport::RawRequest;
using testsupport::RawResponse;

// Only status 201 can succeed: the 200 row has both a code and a secret and still fails.
TEST(SupportStart, AnswersReadAsACodeOrAFailure) {
  struct Case {
    int status;
    std::string body;
    std::string err;  // empty: success
  };
  // One message serves a 201 answer that is no JSON object, lacks the code or the secret, or has a
  // code that is empty or a number.
  const std::string unreadable = "server sent an unreadable code";
  const Case cases[] = {
      {201, R"({"code":"123456789","display":"123 456 789","secret":"s"})", ""},
      {201, R"({"code":"123456789","secret":"s"})", ""},  // no display: the placeholder stays
      {201, R"({"code":"123456789","display":"123 456 789"})", unreadable},
      {201, R"({"code":"","display":"x","secret":"s"})", unreadable},
      {201, R"({"code":123456789,"secret":"s"})", unreadable},
      {201, "not json", unreadable},
      {201, R"(["code"])", unreadable},
      {200, R"({"code":"1","secret":"s"})", R"(server answered 200: {"code":"1","secret":"s"})"},
      {429, "  too many requests\n", "server answered 429: too many requests"},
      {500, "", "server answered 500: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = parseSupportStart(c.status, c.body);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Code, "123456789");
      EXPECT_EQ(r->Secret, "s");
    } else {
      ASSERT_FALSE(r);
      // For other statuses the body is quoted with the white space around it trimmed, so an empty
      // body leaves the message ending in a colon and a space.
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

TEST(SupportStart, RequestOnTheWire) {
  base::SetUserAgent("Kestrelvane-Agent/1.0.2 (windows)");
  RawHTTPServer srv([](const RawRequest&) {
    return RawResponse(201, R"({"code":"111222333","display":"111 222 333","secret":"sec"})");
  });
  // Slashes at the end of the server address must not double up: all three forms have to reach the
  // target /api/support/start.
  for (const std::string suffix : {"", "/", "///"}) {
    auto r = requestSupportCode(base::Context(), srv.URL() + suffix, "Desk \u00e9");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Display, "111 222 333");
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/api/support/start");
    EXPECT_EQ(q.Header("Content-Type"), "application/json");
    EXPECT_EQ(q.Header("User-Agent"), "Kestrelvane-Agent/1.0.2 (windows)");
    auto j = base::ParseJson(q.body);
    ASSERT_TRUE(j);
    // Comparing parsed JSON ignores key order and the way é is escaped, yet fails on an additional
    // field.
    EXPECT_EQ(*j, (base::Json{{"name", "Desk \u00e9"}, {"version", "1.0.2"}}));
  }

  // A transport error comes back as it is; a cancelled context ends the request.
  RawHTTPServer dropper([](const RawRequest&) { return std::string(); });
  EXPECT_FALSE(requestSupportCode(base::Context(), dropper.URL(), "x"));
  base::Context cancelled;
  cancelled.Cancel();
  // This server answers other requests normally, so the failure can only come from the cancelled
  // context.
  auto r = requestSupportCode(cancelled, srv.URL(), "x");
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace quicksupport
