/*
 * Runs the path, drive and file helpers against the real Windows file system. The path checks work
 * on strings alone, while the last test goes through one file's life in order: create, write,
 * reopen, rename, hide. Each of its steps uses what the step before left on disk.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>

#include "files/files.h"

namespace files {
namespace {

namespace fs = std::filesystem;

TEST(FilesWin, KnownFoldersAndDrives) {
  auto desktop = userFolder("desktop");
  ASSERT_TRUE(desktop) << desktop.error().Message();
  EXPECT_TRUE(fs::is_directory(toPath(*desktop))) << *desktop;
  EXPECT_TRUE(desktop->ends_with("Desktop")) << *desktop;
  EXPECT_FALSE(userFolder("music"));
  auto drives = listDrives();
  ASSERT_FALSE(drives.empty());
  EXPECT_NE(std::find(drives.begin(), drives.end(), "C:\\"), drives.end());
  // The drive roots and the path check have to agree: a root from listDrives must be usable as a
  // path as it stands.
  for (const auto& d : drives) EXPECT_TRUE(acceptablePath(d)) << d;
}

TEST(FilesWin, AcceptablePaths) {
  // C:x.txt is refused because it is relative to the current folder of drive C. Device names count
  // with an extension too, so nul.txt fails, but console.txt passes as it merely begins with CON.
  const struct {
    const char* path;
    bool ok;
  } cases[] = {
      {"C:\\", true},
      {"C:\\Users\\me\\Desktop\\report.pdf", true},
      {"d:/data/x.txt", true},
      {"C:\\Users\\..\\Windows", false},
      {"C:\\.\\x", false},
      {"..\\x", false},
      {"Users\\x", false},
      {"C:x.txt", false},
      {"\\\\server\\share\\x", false},
      {"\\\\.\\PhysicalDrive0", false},
      {"\\\\?\\C:\\x", false},
      {"C:\\dir\\CON", false},
      {"C:\\dir\\nul.txt", false},
      {"C:\\dir\\com1", false},
      {"C:\\dir\\LPT9.log", false},
      {"C:\\dir\\console.txt", true},
      {"C:\\file.txt:stream", false},
      {"C:\\a*.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(acceptablePath(c.path), c.ok) << c.path;
}

TEST(FilesWin, FilesOnDisk) {
  const fs::path dir = fs::temp_directory_path() / "kv-files-win";
  // A file left by an earlier run would make the first openFile(a, true) fail.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path a = dir / toPath("\xc3\xa9t\xc3\xa9.txt");  // été.txt
  auto f = openFile(a, true);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(std::fwrite("abc", 1, 3, *f), 3u);
  EXPECT_TRUE(syncFile(*f));
  std::fclose(*f);
  EXPECT_FALSE(openFile(a, true));  // never over an existing file
  auto r = openFile(a, false);
  ASSERT_TRUE(r);
  char buf[4] = {};
  // Asking for four bytes and getting three shows that the file ends there, and leaves buf[3] zero
  // as the string's terminator.
  EXPECT_EQ(std::fread(buf, 1, 4, *r), 3u);
  std::fclose(*r);
  EXPECT_EQ(std::string(buf), "abc");

  const fs::path b = dir / "b.txt";
  std::ofstream(b) << "b";
  // The refused rename must leave a in place, since the next rename moves it.
  auto st = renameNoReplace(a, b);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrExists));
  EXPECT_TRUE(renameNoReplace(a, dir / "c.txt"));
  EXPECT_TRUE(fs::exists(dir / "c.txt"));

  EXPECT_FALSE(hiddenOrSystem(b));
  SetFileAttributesW(b.c_str(), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_TRUE(hiddenOrSystem(b));
  SetFileAttributesW(b.c_str(), FILE_ATTRIBUTE_NORMAL);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace files
