// The Windows desktop helpers, run under Wine or Windows: a thread moved onto another desktop
// follows the input desktop back.
#include <gtest/gtest.h>
#include <windows.h>

#include <thread>

#include "base/text.h"
#include "win/desktop.h"
#include "win/dll.h"

namespace win {
namespace {

std::string InputDesktopName() {
  HDESK d = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!d) return {};
  std::string name = desktopName(d);
  CloseDesktop(d);
  return name;
}

TEST(WinDesktopTest, AThreadOnAnotherDesktopFollowsTheInputDesktopBack) {
  std::string input = InputDesktopName();
  ASSERT_FALSE(input.empty());
  HDESK other = CreateDesktopW(L"kv-desktop-test", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
  ASSERT_NE(other, nullptr) << LastError().Message();

  // A fresh thread (no windows yet) can change its desktop.
  std::thread([&] {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(SetThreadDesktop(other)) << LastError().Message();
      EXPECT_EQ(ThreadDesktopName(), "kv-desktop-test");
      auto moved = FollowInputDesktop();
      ASSERT_TRUE(moved) << moved.error().Message();
      EXPECT_TRUE(*moved);
      EXPECT_EQ(ThreadDesktopName(), input);
      auto again = FollowInputDesktop();
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_FALSE(*again);
    }
  }).join();
  CloseDesktop(other);
}

TEST(WinDesktopTest, DesktopNameOfNothingIsEmpty) {
  EXPECT_EQ(desktopName(nullptr), "");
  EXPECT_FALSE(ThreadDesktopName().empty());
}

}  // namespace
}  // namespace win
