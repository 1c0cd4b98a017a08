// The status file, through which the session process tells the tray what the agent is doing.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "appbase/paths.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/timefmt.h"

namespace app {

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

}  // namespace app
