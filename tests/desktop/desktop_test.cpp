#include <gtest/gtest.h>

#include "desktop/desktop.h"

namespace desktop {
namespace {

TEST(DesktopTest, IsDefaultIgnoresCaseOnly) {
  struct tc {
    const char* name;
    bool want;
  };
  const tc cases[] = {{"Default", true}, {"default", true}, {"DEFAULT", true}, {"Winlogon", false},
                      {"", false},       {"Default ", false}, {"Defaul", false}};
  for (const auto& c : cases) EXPECT_EQ(IsDefault(c.name), c.want) << '"' << c.name << '"';
}

// Whatever the platform, a thread that follows the input desktop ends up on it and stays.
TEST(DesktopTest, FollowingTwiceMovesAtMostOnce) {
  auto first = FollowInputDesktop();
  ASSERT_TRUE(first) << first.error().Message();
  auto second = FollowInputDesktop();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(*second);
  EXPECT_TRUE(IsDefault(ThreadDesktopName())) << ThreadDesktopName();
  SetDPIAware();
}

}  // namespace
}  // namespace desktop
