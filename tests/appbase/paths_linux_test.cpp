/*
 * Checks the Linux folder layout, path comparison and the modes of the data folders. The roots
 * come from environment variables, which each test sets or clears before asking for a path, so the
 * path functions must read them at every call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "appbase/paths.h"
#include "base/env.h"

namespace app {
namespace {

TEST(LinuxPaths, FoldersFollowTheRoots) {
  // Both overrides are cleared first, so that the built-in roots show.
  base::Setenv("KESTRELVANE_INSTALL_ROOT", std::nullopt);
  base::Setenv("KESTRELVANE_DATA_ROOT", std::nullopt);
  EXPECT_EQ(installedExe(), "/opt/kestrelvane/kestrelvane-agent");
  EXPECT_EQ(statusPath(), "/var/lib/kestrelvane/status.json");
  EXPECT_EQ(teamKeyPath(), "/var/lib/kestrelvane/private/team-key");
  base::Setenv("KESTRELVANE_DATA_ROOT", "/tmp/x");
  EXPECT_EQ(logDir(), "/tmp/x/kestrelvane/logs");
  base::Setenv("KESTRELVANE_DATA_ROOT", std::nullopt);
  base::Setenv("XDG_STATE_HOME", "/tmp/state");
  EXPECT_EQ(*userLogDir(), "/tmp/state/kestrelvane/logs");
  base::Setenv("XDG_STATE_HOME", std::nullopt);
}

TEST(LinuxPaths, SameFileIsCaseSensitive) {
  EXPECT_FALSE(sameFile("/opt/kestrelvane/agent", "/opt/Kestrelvane/agent"));
  // Doubled slashes, "." and a trailing slash make no difference.
  EXPECT_TRUE(sameFile("/opt//kestrelvane/./agent", "/opt/kestrelvane/agent/"));
}

TEST(LinuxPaths, PrepareDataDirsRestoresModes) {
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("kv-data-" + std::to_string(rd()));
  base::Setenv("KESTRELVANE_DATA_ROOT", root.string());
  ASSERT_TRUE(prepareDataDirs());
  // Opens the folder to everyone, so the second call must repair an existing folder, not just
  // create a missing one.
  ASSERT_EQ(chmod(privateDir().c_str(), 0777), 0);
  ASSERT_TRUE(prepareDataDirs());
  auto mode = [](const fs::path& p) {
    // Zeroed, so a failed stat yields mode 0, which matches no expected value.
    struct stat st {};
    stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dataDir()), 0755u);
  EXPECT_EQ(mode(privateDir()), 0700u);
  EXPECT_EQ(mode(logDir()), 0755u);
  fs::remove_all(root);
  base::Setenv("KESTRELVANE_DATA_ROOT", std::nullopt);
}

}  // namespace
}  // namespace app
