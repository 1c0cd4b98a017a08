/*
 * Checks that Linux reports Ctrl+Alt+Del as unavailable and that requesting it fails with a
 * readable message.
 */
#include <gtest/gtest.h>

#include "session/sas.h"

namespace session {
namespace {

TEST(SAS, NoServiceOnLinux) {
  EXPECT_FALSE(sasAvailable());
  auto st = requestSAS();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Ctrl+Alt+Del needs the installed Kestrelvane service");
}

}  // namespace
}  // namespace session
