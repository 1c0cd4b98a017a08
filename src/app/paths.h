// Where the agent keeps its program and data, how each role logs, and the status file
// through which the session process tells the tray what the agent is doing.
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

// The status file's record.
struct agentStatus {
  std::string Version;
  std::string State;
  std::string Code;
  std::optional<base::Instant> CodeExpires;
  std::string Device;
  std::string Detail;
  std::string Web;
  base::Instant Updated{};
};

std::string statusJSON(const agentStatus& s);
base::Result<agentStatus> parseStatus(std::string_view text);

// Sets Updated to now and writes the file through a temporary name and a rename.
base::Status writeStatus(agentStatus s);
base::Status writeStatusTo(const fs::path& path, agentStatus s);
base::Result<agentStatus> readStatus();
base::Result<agentStatus> readStatusFrom(const fs::path& path);

// The session process's writer of the status file.
class statusWriter {
 public:
  // Only Version and Web of base are used. An empty path means statusPath().
  explicit statusWriter(agentStatus base, fs::path path = {});
  void set(agentStatus status);
  // Every 30 seconds rewrites the file with the current status, until ctx ends.
  void heartbeat(const base::Context& ctx);
  agentStatus current();

 private:
  std::mutex mu_;
  agentStatus base_;
  agentStatus cur_;
  fs::path path_;
};

// Both paths name the same file after making them absolute and clean (letter case ignored
// on Windows). No file-system identity check.
bool sameFile(const fs::path& a, const fs::path& b);

// Platform pieces.
bool logStdout();
std::FILE* openFile(const fs::path& p, const char* mode);
bool samePathText(const fs::path& a, const fs::path& b);

}  // namespace app
