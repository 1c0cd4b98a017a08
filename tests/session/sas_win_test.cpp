#include <gtest/gtest.h>
#include <windows.h>

#include "session/sas.h"

namespace session {
namespace {

TEST(SAS, NeedsTheServicesEventAndSetsIt) {
  EXPECT_FALSE(sasAvailable());
  auto st = requestSAS();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Ctrl+Alt+Del needs the installed Kestrelvane service");

  // What the service makes at start: an auto-reset event it waits on.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, L"Global\\KestrelvaneSAS");
  ASSERT_NE(ev, nullptr);
  EXPECT_TRUE(sasAvailable());
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));  // only checking did not set it
  ASSERT_TRUE(requestSAS());
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  CloseHandle(ev);
  EXPECT_FALSE(sasAvailable());
}

}  // namespace
}  // namespace session
