/*
 * Checks how desktop names are compared, how a thread follows the input desktop, and how the
 * display backend is chosen. The backend choice takes the environment values as arguments, so no
 * variables have to be set.
 */
#include <gtest/gtest.h>

#include "desktop/backend.h"
#include "desktop/desktop.h"

namespace desktop {
namespace {

// The whole name has to match: a trailing space or a missing letter makes it a different desktop.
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
  // Whether the first call moves the thread depends on where it started, so its value is not
  // checked, just its success.
  auto first = FollowInputDesktop();
  ASSERT_TRUE(first) << first.error().Message();
  auto second = FollowInputDesktop();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(*second);
  EXPECT_TRUE(IsDefault(ThreadDesktopName())) << ThreadDesktopName();
  SetDPIAware();
}

// The -backend option wins; otherwise a Wayland display or session type picks Wayland.
TEST(DesktopTest, ChooseBackendFromOptionAndEnvironment) {
  struct tc {
    const char *forced, *display, *type;
    backend want;
  };
  const tc cases[] = {
      {"", "", "", backend::x11},           {"", "", "x11", backend::x11},
      {"", "wayland-0", "", backend::wayland}, {"", "", "wayland", backend::wayland},
      {"x11", "wayland-0", "wayland", backend::x11}, {"wayland", "", "x11", backend::wayland},
  };
  for (const auto& c : cases) {
    auto got = ChooseBackend(c.forced, c.display, c.type);
    ASSERT_TRUE(got) << c.forced;
    EXPECT_EQ(*got, c.want) << c.forced << "|" << c.display << "|" << c.type;
  }
  // The option must match exactly. An unknown value is an error and does not fall back to the
  // environment.
  for (const char* bad : {"X11", "mir", "wayland "}) EXPECT_FALSE(ChooseBackend(bad, "", "")) << bad;
  EXPECT_STREQ(BackendName(backend::wayland), "wayland");
  EXPECT_STREQ(BackendName(backend::x11), "x11");
}

}  // namespace
}  // namespace desktop
