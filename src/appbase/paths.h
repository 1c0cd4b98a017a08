// Where the agent keeps its program and data, and how each role logs.
// Every path is computed afresh from the environment on each call.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/timefmt.h"

namespace app {

namespace fs = std::filesystem;

// Paths from and to UTF-8 text (the narrow form of a path is the ANSI code page on Windows).
inline fs::path utf8Path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
inline std::string pathText(const fs::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path installDir();
fs::path installedExe();
fs::path dataDir();
fs::path privateDir();
fs::path logDir();
fs::path teamKeyPath();
fs::path statusPath();
fs::path deviceIdentityPath();
// The per-user log folder of quick support; nothing when the user's folder is unknown.
std::optional<fs::path> userLogDir();

// Access rules of the data folders: an SDDL text on Windows, a mode on Linux.
struct accessRule {
  const char* sddl;
  fs::perms mode;
};
extern const accessRule kUsersReadAccess;   // data and log folders
extern const accessRule kAdminsOnlyAccess;  // private folder

// Creates the data, private and log folders and (re)applies their access rules.
base::Status prepareDataDirs();
// Applies the rule to one folder as its complete, protected access list.
base::Status setAccess(const fs::path& dir, const accessRule& rule);

// Logs to <log folder>/<name>.log (rotated once above 2 MiB) and to standard output when
// there is one. On failure logging stays as it was.
void logToFile(const std::string& name);
// The same file rules for a given path (logToFile's worker; tests use it directly).
void logToPath(const fs::path& path);
// Logs to <user log folder>/<name>.log alone, truncated at start.
void logToUserFile(const std::string& name);

inline constexpr uintmax_t kLogRotateSize = 2097152;

// Both paths name the same file after making them absolute and clean (letter case ignored
// on Windows). No file-system identity check.
bool sameFile(const fs::path& a, const fs::path& b);

// Platform pieces.
bool logStdout();
std::FILE* openFile(const fs::path& p, const char* mode);
bool samePathText(const fs::path& a, const fs::path& b);

}  // namespace app
