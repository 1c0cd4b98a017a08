// The desktop portal's screen cast (Wayland desktops, Linux only): one portal session that the
// person at the computer granted, its PipeWire streams (one a monitor) and the connection to
// PipeWire that reads them. The grant is remembered through the restore token the portal hands
// back, kept in the agent's configuration folder, so later sessions start without asking.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "capture/capture.h"

namespace capture::portal {

// The person at the computer said no to sharing the screen (or closed the dialog).
extern const base::Error ErrRefused;

struct Stream {
  uint32_t Node = 0;  // the PipeWire node to read
  Display Where;      // name ("monitor <n>", or the output's name when the portal tells it), place and size
};

struct Options {
  // Remember the grant (persist until revoked) and use the stored token; false asks each time.
  bool Persist = true;
  // Where the restore token is kept; empty: $XDG_CONFIG_HOME/kestrelvane/screencast.token.
  std::string TokenPath;
};

class Session {
 public:
  virtual ~Session() = default;
  virtual const std::vector<Stream>& Streams() const = 0;
  // A new descriptor of the PipeWire connection (the caller closes it), -1 when closed.
  virtual int DupRemote() const = 0;
  // How the pointer reaches the picture ("embedded": drawn into it).
  virtual const std::string& CursorMode() const = 0;
  virtual void Close() = 0;
};

// Creates a session, selects monitors, starts it (the portal asks the person unless the stored
// token restores an earlier grant) and opens its PipeWire connection. A refusal is ErrRefused.
base::Result<std::unique_ptr<Session>> Open(const Options& opts);

// The session the capturers of this process share: opened on first use, closed when the last
// user lets it go. Its streams are remembered for List after it closed; a refusal is
// remembered until the next Shared call.
base::Result<std::shared_ptr<Session>> Shared();
base::Result<std::vector<Display>> LastDisplays();

// The token file's path from the environment (XDG_CONFIG_HOME, else HOME/.config).
base::Result<std::string> DefaultTokenPath();

// The displays of the streams, primary ones first.
std::vector<Display> DisplaysOf(const std::vector<Stream>& streams);

}  // namespace capture::portal
