// Late binding: a present export is found once; a missing export or DLL is an error of the call
// that names both.
#include "win/dll.h"

#include <gtest/gtest.h>

namespace win {
namespace {

TEST(LateFunction, FoundOrNamedInTheError) {
  LateFunction<DWORD(WINAPI*)()> tick(L"kernel32.dll", "GetTickCount");
  auto fn = tick.Get();
  ASSERT_TRUE(fn) << fn.error().Message();
  EXPECT_GT((*fn)(), 0u);
  EXPECT_TRUE(tick.Exists());

  LateFunction<void(WINAPI*)()> missing(L"kernel32.dll", "NoSuchExportHere");
  EXPECT_FALSE(missing.Exists());
  auto err = missing.Get();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message().rfind("find NoSuchExportHere in kernel32.dll: ", 0), 0u) << err.error().Message();
  EXPECT_EQ(err.error().Code(base::Error::Domain::win32), ERROR_PROC_NOT_FOUND);

  LateFunction<void(WINAPI*)()> nodll(L"no-such-library.dll", "F");
  auto e2 = nodll.Get();
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Message().rfind("load no-such-library.dll: ", 0), 0u) << e2.error().Message();
}

}  // namespace
}  // namespace win
