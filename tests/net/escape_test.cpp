/*
 * Checks query escaping: ASCII letters, digits and - _ . ~ pass through, a space becomes +, and
 * other bytes become uppercase %XX escapes.
 */
#include <gtest/gtest.h>

#include "net/http.h"

namespace net {
namespace {

TEST(QueryEscape, KeepsUnreservedAndEncodesTheRest) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABCD-1234", "ABCD-1234"}, {"AB CD", "AB+CD"}, {"a_b.c~d", "a_b.c~d"},
      {"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"}, {"é", "%C3%A9"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryEscape(in), want) << in;
}

}  // namespace
}  // namespace net
