/*
 * Checks the Windows folder layout, path comparison without regard to letter case, and the
 * creation of the data folders. The folders derive from ProgramW6432, ProgramFiles and
 * ProgramData, so tests that change these variables save them first and put them back at the end.
 */
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include <random>

#include "appbase/paths.h"
#include "base/env.h"

namespace app {
namespace {

// One environment and the folders expected from it. nullopt stands for a variable that is absent,
// which is distinct from one set to an empty string; both must lead to the fallback.
struct EnvCase {
  std::optional<std::string> w6432, files, data;
  std::string install, dataDir;
};

// ProgramW6432 is preferred, then ProgramFiles, then the fixed path on drive C. In the second row
// the first is empty, so the install folder comes from "D:\\Other".
TEST(WindowsPaths, FoldersFromEnvironment) {
  const EnvCase cases[] = {
      {"D:\\Prog64", "D:\\Prog32", "E:\\Data", "D:\\Prog64\\Kestrelvane", "E:\\Data\\Kestrelvane"},
      {"", "D:\\Other", std::nullopt, "D:\\Other\\Kestrelvane", "C:\\ProgramData\\Kestrelvane"},
      {"", "", "", "C:\\Program Files\\Kestrelvane", "C:\\ProgramData\\Kestrelvane"},
  };
  auto saved = std::tuple{base::Getenv("ProgramW6432"), base::Getenv("ProgramFiles"), base::Getenv("ProgramData")};
  for (const auto& c : cases) {
    base::Setenv("ProgramW6432", c.w6432);
    base::Setenv("ProgramFiles", c.files);
    base::Setenv("ProgramData", c.data);
    EXPECT_EQ(pathText(installDir()), c.install);
    EXPECT_EQ(pathText(installedExe()), c.install + "\\kestrelvane-agent.exe");
    EXPECT_EQ(pathText(dataDir()), c.dataDir);
    EXPECT_EQ(pathText(teamKeyPath()), c.dataDir + "\\private\\team-key");
    EXPECT_EQ(pathText(statusPath()), c.dataDir + "\\status.json");
    EXPECT_EQ(pathText(logDir()), c.dataDir + "\\logs");
  }
  base::Setenv("ProgramW6432", std::get<0>(saved));
  base::Setenv("ProgramFiles", std::get<1>(saved));
  base::Setenv("ProgramData", std::get<2>(saved));
}

TEST(WindowsPaths, SameFileIgnoresLetterCase) {
  const fs::path exe = installedExe();
  std::wstring upper = exe.wstring();
  for (auto& ch : upper) ch = static_cast<wchar_t>(towupper(ch));
  EXPECT_TRUE(sameFile(exe, fs::path(upper).parent_path() / "." / fs::path(upper).filename()));
  // A letter outside ASCII differs in case as well, so folding only A to Z would not pass.
  EXPECT_TRUE(sameFile(L"C:\\Temp\\\u00c4gent.exe", L"c:\\temp\\\u00e4GENT.EXE"));
}

TEST(WindowsPaths, PrepareDataDirsUnderWine) {
  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("kv-data-" + std::to_string(rd()));
  auto saved = base::Getenv("ProgramData");
  // Moves the data root into the temporary folder, so that the machine's real data folder stays
  // untouched.
  base::Setenv("ProgramData", pathText(root));
  // Wine accepts the access lists; whether it keeps them as given only Windows can show.
  auto st = prepareDataDirs();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(fs::is_directory(privateDir()));
  EXPECT_TRUE(fs::is_directory(logDir()));
  // A second call must also succeed when the folders already exist.
  EXPECT_TRUE(prepareDataDirs());
  base::Setenv("ProgramData", saved);
  fs::remove_all(root);
}

TEST(WindowsPaths, LogFolderOfTheUser) {
  auto dir = userLogDir();
  ASSERT_TRUE(dir);
  // Only the last two parts are checked, since the folders above them depend on the user's
  // account.
  EXPECT_EQ(dir->filename(), "logs");
  EXPECT_EQ(dir->parent_path().filename(), "Kestrelvane");
}

}  // namespace
}  // namespace app
